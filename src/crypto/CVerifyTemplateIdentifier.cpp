/*
 * Checks a certificate against a comma-separated template filter. Verify turns the filter into a
 * list of heap-allocated rules with parseTIFilter, asks each of them through checkFilters, and
 * deletes them with clearFilters on success and failure alike. The list holds raw owning pointers,
 * so whoever calls parseTIFilter directly must call clearFilters afterwards, even when parsing
 * failed.
 */
#include "crypto/CVerifyTemplateIdentifier.h"

#include <new>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

namespace {
// The line comes from the caller, since __LINE__ in here would name this helper instead.
void LogCode(const char* function, int line, char importance, const char* invoked, long code)
{
    CAppLog::LogReturnCode(function, __FILE__, static_cast<unsigned>(line), importance, invoked,
                           static_cast<unsigned>(code), CVerifyTIRuleContext::describe(code), nullptr);
}
} // namespace

// Appends to rules without clearing it first, and leaves the rules built before an error in it.
// "VPN=,Mail,1.2>" gives two rules: "=" with the values VPN and Mail, and ">" with 1.2.
long CVerifyTemplateIdentifier::parseTIFilter(const char* filter, std::list<CVerifyTIRuleContext*>& rules)
{
    if (filter == nullptr)
        return VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER;
    std::vector<std::string> tokens = CStringUtils::tokenize(filter, ',');
    // Nothing after the last comma ends the filter: a trailing comma is
    // accepted and an empty filter has no rules.
    if (tokens.back().empty())
        tokens.pop_back();
    // The rule that takes the following tokens without a condition. It does not own the rule; the
    // list does.
    CVerifyTIRuleContext* current = nullptr;
    for (const std::string& token : tokens) {
        // An empty token between two commas is an error, unlike the one after a trailing comma.
        if (token.empty())
            return VERIFYTEMPLATEIDENTIFIER_ERROR_PARSER_FAIL;
        if (CVerifyTIRuleContext::HasConditional(token)) {
            long rc = 0;
            auto* rule = new (std::nothrow)
                CVerifyTIRuleContext(rc, CStringUtils::removeLeadingAndTrailingWhitespacesA(token));
            // When the allocation fails the constructor never runs and rc is still 0, so the code
            // has to be set here.
            if (rule == nullptr)
                rc = VERIFYTEMPLATEIDENTIFIER_ERROR_MEMALLOC_FAILED;
            if (rc != 0) {
                // The rule is not in the list yet, so clearFilters would not reach it.
                delete rule;
                LogCode(__FUNCTION__, __LINE__, 'E', "CVerifyTIRuleContext::CVerifyTIRuleContext", rc);
                return rc;
            }
            rules.push_back(rule);
            current = rule;
        } else if (current != nullptr) {
            const long rc = current->AddRuleValue(token);
            if (rc != 0) {
                LogCode(__FUNCTION__, __LINE__, 'E', "CVerifyTIRuleContext::AddRuleValue", rc);
                return rc;
            }
        } else {
            // A plain value came first, with no rule to join.
            HVX_LOG_DEBUG('I', "CVerifyTIRuleContext::AddRuleValue");
            return VERIFYTEMPLATEIDENTIFIER_ERROR_NULL_POINTER;
        }
    }
    return 0;
}

long CVerifyTemplateIdentifier::checkFilters(std::list<CVerifyTIRuleContext*>& rules, const X509* certificate)
{
    // An empty list is refused, because the loop below would otherwise report success without
    // having tested anything.
    if (certificate == nullptr || rules.empty())
        return VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER;
    for (CVerifyTIRuleContext* rule : rules) {
        if (rule == nullptr) {
            HVX_LOG_DEBUG('I', "Context cannot be null when checking filters");
            return VERIFYTEMPLATEIDENTIFIER_ERROR_NULL_POINTER;
        }
        // The first rule that does not hold decides the answer, and later rules are not asked.
        const long rc = rule->CheckRule(certificate);
        if (rc != 0)
            return rc;
    }
    return 0;
}

void CVerifyTemplateIdentifier::clearFilters(std::list<CVerifyTIRuleContext*>& rules)
{
    for (CVerifyTIRuleContext* rule : rules)
        delete rule;
    // Removes the dangling pointers, so a second call on the same list does no harm.
    rules.clear();
}

long CVerifyTemplateIdentifier::Verify(const char* filter, const X509* certificate)
{
    if (filter == nullptr || certificate == nullptr)
        return VERIFYTEMPLATEIDENTIFIER_ERROR_BAD_PARAMETER;
    std::list<CVerifyTIRuleContext*> rules;
    long rc = parseTIFilter(filter, rules);
    if (rc != 0) {
        LogCode(__FUNCTION__, __LINE__, 'E', "CVerifyTemplateIdentifier::parseTIFilter", rc);
        clearFilters(rules);
        return rc;
    }
    rc = checkFilters(rules, certificate);
    // A failed match is an ordinary answer and is not logged as an error here.
    if (rc != 0 && rc != VERIFYTEMPLATEIDENTIFIER_ERROR_FAILED_MATCH)
        LogCode(__FUNCTION__, __LINE__, 'E', "CVerifyTemplateIdentifier::checkFilters", rc);
    clearFilters(rules);
    return rc;
}
