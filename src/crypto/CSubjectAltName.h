#pragma once
// A certificate's subject alternative names as text, each list in extension
// order. IP addresses are written as the address value writes them: IPv4
// dotted decimal, IPv6 as eight upper-case hexadecimal groups without "::".
#include <list>
#include <string>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(SUBJECTALTNAME);
constexpr long SUBJECTALTNAME_ERROR_UNKNOWN = MakeResultCode(FACILITY_SUBJECTALTNAME, 0x0A);

class CSubjectAltName {
public:
    CSubjectAltName() = default;
    virtual ~CSubjectAltName() = default;

    void Clear();

    std::list<std::string> m_emailAddrs;
    std::list<std::string> m_dnsNames;
    std::list<std::string> m_ipAddrs;
};
