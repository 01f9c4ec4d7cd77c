/*
 * Parses one rule of a distinguished-name filter and tests certificates against it. The
 * constructor hands the text to parseRule, which picks the condition, looks the attribute up in
 * the table and stores the first value; AddRuleValue may then append alternatives. CheckRule tries
 * the stored values in order through testRule and succeeds at the first that holds. Construction
 * reports failure through its result argument, so callers must look at that before using the
 * object.
 */
#include "crypto/CVerifyDNRuleContext.h"

#include <openssl/objects.h>
#include <strings.h>

#include "crypto/COpenSSLCertUtils.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/TTokenParser.h"

// Maps rule names to OpenSSL attribute identifiers, once for the subject and once with the ISSUER-
// prefix for the issuer. SP and ST are two spellings of the same attribute, and SN is the surname,
// not a serial number. A parsed rule keeps the row's index, not a copy of the row.
const CVerifyDNRuleContext::NameToNID CVerifyDNRuleContext::sm_NameToNIDTable[32] = {
    {"CN", NID_commonName, false},
    {"SN", NID_surname, false},
    {"GN", NID_givenName, false},
    {"N", NID_pkcs9_unstructuredName, false},
    {"I", NID_initials, false},
    {"GENQ", NID_generationQualifier, false},
    {"DNQ", NID_dnQualifier, false},
    {"C", NID_countryName, false},
    {"L", NID_localityName, false},
    {"SP", NID_stateOrProvinceName, false},
    {"ST", NID_stateOrProvinceName, false},
    {"O", NID_organizationName, false},
    {"OU", NID_organizationalUnitName, false},
    {"T", NID_title, false},
    {"EA", NID_pkcs9_emailAddress, false},
    {"DC", NID_domainComponent, false},
    {"ISSUER-CN", NID_commonName, true},
    {"ISSUER-SN", NID_surname, true},
    {"ISSUER-GN", NID_givenName, true},
    {"ISSUER-N", NID_pkcs9_unstructuredName, true},
    {"ISSUER-I", NID_initials, true},
    {"ISSUER-GENQ", NID_generationQualifier, true},
    {"ISSUER-DNQ", NID_dnQualifier, true},
    {"ISSUER-C", NID_countryName, true},
    {"ISSUER-L", NID_localityName, true},
    {"ISSUER-SP", NID_stateOrProvinceName, true},
    {"ISSUER-ST", NID_stateOrProvinceName, true},
    {"ISSUER-O", NID_organizationName, true},
    {"ISSUER-OU", NID_organizationalUnitName, true},
    {"ISSUER-T", NID_title, true},
    {"ISSUER-EA", NID_pkcs9_emailAddress, true},
    {"ISSUER-DC", NID_domainComponent, true},
};

// A string's index here is stored as m_condition, so this order must match the Condition enum.
// "!*" has to precede "!" and "*", since a text holding "!*" holds both of those too.
const std::vector<std::string> CVerifyDNRuleContext::sm_sFilterConditions = {"!*", "!", "=", "*"};

CVerifyDNRuleContext::CVerifyDNRuleContext(long& result, const std::string& ruleText)
{
    if (ruleText.empty()) {
        result = CERTIFICATE_ERROR_BAD_PARAMETER;
        return;
    }
    result = parseRule(ruleText);
    if (result != 0)
        HVX_LOG_ERROR("CVerifyDNRuleContext::parseRule", result);
}

bool CVerifyDNRuleContext::HasConditional(const std::string& token)
{
    for (const std::string& condition : sm_sFilterConditions)
        if (token.find(condition) != std::string::npos)
            return true;
    return false;
}

long CVerifyDNRuleContext::AddRuleValue(const std::string& value)
{
    // Every stored value is non-empty, which testRule also demands before it reads the first
    // character.
    if (value.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    m_values.push_back(value);
    return 0;
}

long CVerifyDNRuleContext::parseRule(const std::string& ruleText)
{
    // Conditions are tried by rank, not by their place in the text. "O=a*b" holds both "=" and
    // "*", but "=" comes up first at index 2, so the rule is EQUAL.
    for (size_t index = 0; index < sm_sFilterConditions.size(); ++index) {
        const std::string& condition = sm_sFilterConditions[index];
        if (ruleText.find(condition) == std::string::npos)
            continue;
        TTokenParser<char> parser(ruleText);
        std::string name;
        std::string value;
        parser.NextTokenStr(name, condition);
        parser.RestOfStr(value);
        for (size_t row = 0; row < std::size(sm_NameToNIDTable); ++row) {
            // Attribute names match in any letter case, so "cn" finds the CN row.
            if (strcasecmp(sm_NameToNIDTable[row].name, name.c_str()) != 0)
                continue;
            m_attributeIndex = static_cast<int>(row);
            m_condition = static_cast<int>(index);
            const long rc = AddRuleValue(value);
            if (rc != 0)
                HVX_LOG_RC('W', "CVerifyDNRuleContext::AddRuleValue", rc, nullptr);
            return rc;
        }
        // The first condition found is final: an unknown attribute name fails the rule without
        // trying the remaining conditions.
        HVX_LOG_RC('E', "CTokenParser::NextToken", CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED, "Failed to parse: %s",
                   name.c_str());
        return CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED;
    }
    HVX_LOG_RC('E', "CTokenParser::NextToken", CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED, "Failed to parse: %s",
               ruleText.c_str());
    return CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED;
}

bool CVerifyDNRuleContext::testRule(const X509* certificate, const std::string& value)
{
    // The index stays at -1 until parseRule has found a row, so this also keeps an unparsed rule
    // from indexing the table.
    if (certificate == nullptr || value.empty() || m_attributeIndex < 0)
        return false;
    const NameToNID& row = sm_NameToNIDTable[m_attributeIndex];
    const X509_NAME* name = row.issuer ? X509_get_issuer_name(certificate) : X509_get_subject_name(certificate);
    if (name == nullptr) {
        HVX_LOG_ERROR("X509_get_some_name", CERTIFICATE_ERROR_NULL_POINTER);
        return false;
    }
    // The position is carried from one lookup to the next, so an attribute that occurs several
    // times, such as OU, is examined entry by entry until a lookup returns non-zero.
    int position = -1;
    std::string entry;
    while (COpenSSLCertUtils::GetDistNameStringByNID(name, row.nid, entry, position) == 0) {
        std::string wanted = value;
        // "^" is stripped and both sides are lower-cased, so "^Example" equals "EXAMPLE". The work
        // is done on a fresh copy, because value is needed unchanged for the next entry.
        if (wanted[0] == '^') {
            wanted = CStringUtils::toLower(wanted.substr(1));
            entry = CStringUtils::toLower(entry);
        }
        // The positive conditions succeed at the first matching entry, while the negative ones
        // fail there. A negative condition must therefore see all entries before it can hold, and
        // it also holds when the name lacks the attribute.
        switch (m_condition) {
        case EQUAL:
            if (entry == wanted)
                return true;
            break;
        case CONTAINS:
            if (entry.find(wanted) != std::string::npos)
                return true;
            break;
        case NOT_EQUAL:
            if (entry == wanted)
                return false;
            break;
        case CONTAINS_NOT:
            if (entry.find(wanted) != std::string::npos)
                return false;
            break;
        default:
            return false;
        }
    }
    // No entry matched: the negative conditions hold.
    return m_condition == NOT_EQUAL || m_condition == CONTAINS_NOT;
}

long CVerifyDNRuleContext::CheckRule(const X509* certificate)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    for (const std::string& value : m_values)
        if (testRule(certificate, value))
            return 0;
    return CERTIFICATE_ERROR_VERIFY_DISTNAME_FAILED;
}
