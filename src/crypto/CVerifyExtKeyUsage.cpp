/*
 * Checks a certificate's extended key usages against a rule of usage names or dotted identifiers.
 * Verify and VerifyMatchOne both start with prepare, which checks the arguments and turns the rule
 * into a list of dotted identifiers through parseEKUs and getEKUObjFromStr. Verify then wants each
 * non-empty identifier present, while VerifyMatchOne is content with one. Comparison is on text,
 * so the certificate's usages must be supplied in dotted form as well.
 */
#include "crypto/CVerifyExtKeyUsage.h"

#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

// Names are matched exactly, including case, so "serverAuth" is found and "serverauth" is not.
const CVerifyExtKeyUsage::NameToOid CVerifyExtKeyUsage::sm_NameToOidTable[11] = {
    {"serverAuth", "1.3.6.1.5.5.7.3.1"},
    {"clientAuth", "1.3.6.1.5.5.7.3.2"},
    {"codeSign", "1.3.6.1.5.5.7.3.3"},
    {"emailProtect", "1.3.6.1.5.5.7.3.4"},
    {"ipsecEndSystem", "1.3.6.1.5.5.7.3.5"},
    {"ipsecTunnel", "1.3.6.1.5.5.7.3.6"},
    {"ipsecUser", "1.3.6.1.5.5.7.3.7"},
    {"timeStamp", "1.3.6.1.5.5.7.3.8"},
    {"OCSPSign", "1.3.6.1.5.5.7.3.9"},
    {"dvcs", "1.3.6.1.5.5.7.3.10"},
    {"ikeIntermediate", "1.3.6.1.5.5.8.2.2"},
};

long CVerifyExtKeyUsage::getEKUObjFromStr(std::string item, std::string& identifier)
{
    identifier.clear();
    if (item.empty()) {
        HVX_LOG_DEBUG('E', "Extended Key Usage is empty");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // A dot alone marks an item as an identifier, which is passed on as written with no check of
    // its form. No name in the table may therefore contain a dot.
    if (item.find('.') != std::string::npos) {
        identifier = item;
        return 0;
    }
    for (const NameToOid& row : sm_NameToOidTable) {
        if (item == row.name) {
            identifier = row.oid;
            break;
        }
    }
    return 0;
}

long CVerifyExtKeyUsage::parseEKUs(std::string rule, std::list<std::string>& usages)
{
    usages.clear();
    if (rule.empty()) {
        HVX_LOG_DEBUG('E', "Extended Key usage is empty");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // For example, "clientAuth,,1.3.6.1.5.5.8.2.2" yields two entries: 1.3.6.1.5.5.7.3.2 from the
    // table and the dotted item unchanged.
    for (const std::string& item : CStringUtils::tokenize(rule, ',')) {
        if (item.empty())
            continue;
        std::string identifier;
        const long rc = getEKUObjFromStr(item, identifier);
        if (rc != 0) {
            HVX_LOG_ERROR("CVerifyExtKeyUsage::getEKUObjFromStr", rc);
            return rc;
        }
        // An unknown name is added as an empty string, so whoever walks this list has to skip
        // empty entries.
        usages.push_back(identifier);
    }
    return 0;
}

bool CVerifyExtKeyUsage::compareEKU(const std::string& required, const std::list<std::string>& certificateUsages)
{
    for (const std::string& usage : certificateUsages) {
        if (usage.empty()) {
            HVX_LOG_DEBUG('W', "Cert EKU object is empty");
            continue;
        }
        // Whole strings are compared, never prefixes: 1.3.6.1.5.5.7.3.1 must not match
        // 1.3.6.1.5.5.7.3.10.
        if (usage == required)
            return true;
    }
    return false;
}

bool CVerifyExtKeyUsage::compareEKUs(const std::list<std::string>& required,
                                     const std::list<std::string>& certificateUsages)
{
    for (const std::string& identifier : required) {
        if (identifier.empty()) {
            HVX_LOG_DEBUG('W', "Test EKU object is empty");
            continue;
        }
        // The first identifier missing from the certificate settles the result, and only that one
        // is logged. Further usages in the certificate do no harm.
        if (!compareEKU(identifier, certificateUsages)) {
            HVX_LOG_DEBUG('E', "EKU not found in certificate: %s", identifier.c_str());
            return false;
        }
    }
    return true;
}

long CVerifyExtKeyUsage::prepare(const std::string& rule, const std::list<std::string>& certificateUsages,
                                 std::list<std::string>& required)
{
    if (rule.empty()) {
        HVX_LOG_DEBUG('E', "Extended Key Usage is empty");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // A certificate without usages gets its own code, so callers can tell "none present" from
    // "present but not matching". This comes before the parse, so the rule's items are not looked
    // at in that case.
    if (certificateUsages.empty()) {
        HVX_LOG_DEBUG('W', "No extended key usage");
        return CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_NOT_FOUND;
    }
    const long rc = parseEKUs(rule, required);
    if (rc != 0)
        HVX_LOG_ERROR("CVerifyExtKeyUsage::parseEKU", rc);
    return rc;
}

long CVerifyExtKeyUsage::Verify(std::string rule, const std::list<std::string>& certificateUsages)
{
    std::list<std::string> required;
    const long rc = prepare(rule, certificateUsages, required);
    if (rc != 0)
        return rc;
    if (!compareEKUs(required, certificateUsages)) {
        HVX_LOG_DEBUG('W', "Extended key usage verification failed");
        return CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED;
    }
    return 0;
}

long CVerifyExtKeyUsage::VerifyMatchOne(std::string rule, const std::list<std::string>& certificateUsages)
{
    std::list<std::string> required;
    const long rc = prepare(rule, certificateUsages, required);
    if (rc != 0)
        return rc;
    for (const std::string& identifier : required) {
        if (identifier.empty()) {
            HVX_LOG_DEBUG('W', "Test EKU object is empty");
            continue;
        }
        // One hit is enough, so the order of the items affects only how soon the search ends.
        if (compareEKU(identifier, certificateUsages))
            return 0;
    }
    HVX_LOG_DEBUG('W', "Unable to find any of the following extended key usages in the certificate: %s", rule.c_str());
    return CERTIFICATE_ERROR_VERIFY_ENHKEYUSAGE_FAILED;
}
