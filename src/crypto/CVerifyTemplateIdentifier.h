#pragma once
// Certificate-template filters: comma-separated rules, each a template value
// followed by "=", "!" or ">", all of which must hold. A token without a
// condition is another value of the rule before it.
#include <openssl/x509.h>

#include <list>

#include "crypto/CVerifyTIRuleContext.h"

class CVerifyTemplateIdentifier {
public:
    // 0 when every rule holds; VERIFYTEMPLATEIDENTIFIER_ERROR_FAILED_MATCH
    // when one does not. An empty filter has no rules and is refused.
    static long Verify(const char* filter, const X509* certificate);
    static long parseTIFilter(const char* filter, std::list<CVerifyTIRuleContext*>& rules);
    static long checkFilters(std::list<CVerifyTIRuleContext*>& rules, const X509* certificate);
    static void clearFilters(std::list<CVerifyTIRuleContext*>& rules);
};
