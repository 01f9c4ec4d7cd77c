#pragma once
// One rule of a distinguished-name filter: an attribute of the subject or
// the issuer, a condition, and alternative values. A value that begins with
// "^" is compared without regard to case.
#include <openssl/x509.h>

#include <list>
#include <string>
#include <vector>

class CVerifyDNRuleContext {
public:
    CVerifyDNRuleContext(long& result, const std::string& ruleText);
    ~CVerifyDNRuleContext() = default;
    CVerifyDNRuleContext(const CVerifyDNRuleContext&) = delete;
    CVerifyDNRuleContext& operator=(const CVerifyDNRuleContext&) = delete;

    static bool HasConditional(const std::string& token);
    long AddRuleValue(const std::string& value);
    long CheckRule(const X509* certificate);
    bool testRule(const X509* certificate, const std::string& value);
    long parseRule(const std::string& ruleText);

    struct NameToNID {
        const char* name;
        int nid;
        bool issuer;
    };
    static const NameToNID sm_NameToNIDTable[32];
    // Searched in this order: contains not, not equal, equal, contains.
    static const std::vector<std::string> sm_sFilterConditions;

private:
    enum Condition { CONTAINS_NOT = 0, NOT_EQUAL = 1, EQUAL = 2, CONTAINS = 3, NO_CONDITION = 4 };

    int m_attributeIndex = -1;
    std::list<std::string> m_values;
    int m_condition = NO_CONDITION;
};
