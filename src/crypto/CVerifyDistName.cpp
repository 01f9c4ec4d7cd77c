/*
 * Checks a certificate's names against a comma-separated filter. Verify has parseDNFilter build a
 * list of rules, has checkFilters apply them all, and releases them with clearFilters on both
 * outcomes. The list holds owning raw pointers, so a direct caller of parseDNFilter must call
 * clearFilters itself, even after a failure, since rules parsed before the error stay in the list.
 */
#include "crypto/CVerifyDistName.h"

#include <new>

#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

long CVerifyDistName::parseDNFilter(const char* filter, std::list<CVerifyDNRuleContext*>& rules)
{
    if (filter == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    long result = 0;
    CVerifyDNRuleContext* current = nullptr;
    // Every piece counts, the last one too: an empty filter or a trailing
    // comma is an empty token.
    for (const std::string& token : CStringUtils::tokenize(filter, ',')) {
        if (token.empty())
            return CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED;
        // A token with a condition opens a new rule and any other token extends the current one:
        // "CN=a,b,O=c" gives a CN rule with the values a and b, then an O rule with c.
        if (CVerifyDNRuleContext::HasConditional(token)) {
            long rc = 0;
            auto* rule = new (std::nothrow) CVerifyDNRuleContext(rc, token);
            if (rule == nullptr)
                rc = CERTIFICATE_ERROR_MEMALLOC_FAILED;
            if (rc != 0) {
                // The constructor reports errors through rc, so a failed rule still exists here
                // and is not yet in the list that clearFilters would free.
                delete rule;
                HVX_LOG_ERROR("CVerifyDNRuleContext::CVerifyDNRuleContext", rc);
                return rc;
            }
            rules.push_back(rule);
            current = rule;
            result = 0;
        } else if (current != nullptr) {
            result = current->AddRuleValue(token);
            if (result != 0)
                HVX_LOG_ERROR("CVerifyDNRuleContext::AddRuleValue", result);
        } else {
            // A value before any rule has nothing to join.
            result = CERTIFICATE_ERROR_NULL_POINTER;
        }
    }
    return result;
}

long CVerifyDistName::checkFilters(std::list<CVerifyDNRuleContext*>& rules, const X509* certificate)
{
    // An empty rule list is an error, so it can never count as a match.
    if (certificate == nullptr || rules.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    for (CVerifyDNRuleContext* rule : rules) {
        if (rule == nullptr)
            return CERTIFICATE_ERROR_NULL_POINTER;
        const long rc = rule->CheckRule(certificate);
        // Rules are joined by "and", so the first that fails decides the result; the values inside
        // one rule are alternatives.
        if (rc != 0)
            return rc;
    }
    return 0;
}

void CVerifyDistName::clearFilters(std::list<CVerifyDNRuleContext*>& rules)
{
    for (CVerifyDNRuleContext* rule : rules)
        delete rule;
    rules.clear();
}

long CVerifyDistName::Verify(const char* filter, const X509* certificate)
{
    if (filter == nullptr || certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    std::list<CVerifyDNRuleContext*> rules;
    long rc = parseDNFilter(filter, rules);
    if (rc != 0) {
        // This code covers both a filter that cannot be parsed and a certificate that does not
        // match, so callers cannot tell the two apart by it.
        if (rc != CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED)
            HVX_LOG_ERROR("CVerifyDistName::parseDNFilter", rc);
        clearFilters(rules);
        return rc;
    }
    rc = checkFilters(rules, certificate);
    if (rc != 0 && rc != CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED)
        HVX_LOG_ERROR("CVerifyDistName::checkFilters", rc);
    clearFilters(rules);
    return rc;
}
