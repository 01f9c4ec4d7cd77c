#pragma once
// Whether a server certificate was issued for the name the client used to
// reach the server: its DNS and IP subject alternative names, or its common
// names where it has none of the relevant kind, with one wildcard allowed in
// the left-most label. Stateless; safe on any thread.
#include <list>
#include <string>

#include "crypto/CSubjectAltName.h"

class CVerifyServerName {
public:
    static long VerifyCertName(const std::string& serverName, const CSubjectAltName& altNames,
                               const std::list<std::string>& commonNames);
    // 0 when serverName matches pattern, which holds one "*" that ends its
    // left-most label. The "*" stands for the rest of exactly one non-empty
    // label: *.example.com matches vpn.example.com, not a.b.example.com.
    static long compareWildcardCertName(const std::string& serverName, const std::string& pattern);

private:
    // IPv4 dotted decimal, or IPv6 text optionally followed by "/" and a
    // prefix length of at most 128.
    static bool isIPAddressLiteral(const std::string& text);
};
