#pragma once
// Distinguished-name filters: comma-separated rules such as
// CN=vpn.example.com,ISSUER-O*^example, all of which must hold. A token
// without a condition is another value of the rule before it.
#include <openssl/x509.h>

#include <list>

#include "crypto/CVerifyDNRuleContext.h"

class CVerifyDistName {
public:
    static long Verify(const char* filter, const X509* certificate);
    static long parseDNFilter(const char* filter, std::list<CVerifyDNRuleContext*>& rules);
    static long checkFilters(std::list<CVerifyDNRuleContext*>& rules, const X509* certificate);
    static void clearFilters(std::list<CVerifyDNRuleContext*>& rules);
};
