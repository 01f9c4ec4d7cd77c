/*
 * Empties all three name lists so the object can be refilled.
 */
#include "crypto/CSubjectAltName.h"

void CSubjectAltName::Clear()
{
    m_emailAddrs.clear();
    m_dnsNames.clear();
    m_ipAddrs.clear();
}
