/*
 * Stores the constructor's arguments unchanged in a host record; nothing is checked or normalised,
 * so empty strings are kept as given, and the initialisers follow the class's member order because
 * that is the order in which C++ runs them.
 */
#include "config/HostEntry.h"

HostEntry::HostEntry(const std::string& name, const std::string& host, const std::string& userGroup,
                     const std::string& profileName, const CertAuthMode& certAuthMode, const std::string& certHash,
                     const std::string& certCommonName, const bool& activeOnImport,
                     const ConnectProtocolType& connectionProtocol, const USER_AUTH_METHOD& ipsecAuthMethod,
                     const std::string& ikeIdentity)
    : m_profileName(profileName),
      m_userGroup(userGroup),
      m_name(name),
      m_host(host),
      m_certAuthMode(certAuthMode),
      m_certHash(certHash),
      m_certCommonName(certCommonName),
      m_activeOnImport(activeOnImport),
      m_connectionProtocol(connectionProtocol),
      m_ikeIdentity(ikeIdentity),
      m_ipsecAuthMethod(ipsecAuthMethod)
{
}
