/*
 * Checks a certificate's key-usage bits against a rule of digits. Verify rejects an empty rule or
 * an empty bit set, has parseKU turn the digits into a mask, and requires all bits of that mask.
 */
#include "crypto/CVerifyKeyUsage.h"

#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

namespace {
// The bit each rule digit selects, digit 0 first.
constexpr unsigned long kDigitBits[] = {0x8000, 0x0001, 0x0002, 0x0004, 0x0008, 0x0010, 0x0020, 0x0040, 0x0080};
} // namespace

long CVerifyKeyUsage::Verify(std::string rule, unsigned long certificateBits)
{
    if (rule.empty()) {
        HVX_LOG_DEBUG('E', "Required Key Usage is empty");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    if (certificateBits == 0) {
        HVX_LOG_DEBUG('W', "No certificate Key Usage");
        return CERTIFICATE_ERROR_VERIFY_KEYUSAGE_NOT_FOUND;
    }
    unsigned long required = 0;
    const long rc = parseKU(rule, required);
    if (rc != 0) {
        HVX_LOG_ERROR("CVerifyKeyUsage::parseKU", rc);
        return rc;
    }
    // Only missing bits matter: with 0x8080 required and 0x0080 present, 0x8000 is left over and
    // the check fails. Extra certificate bits are ignored.
    if ((required & ~certificateBits) != 0) {
        HVX_LOG_DEBUG('W', "Key usage verification failed");
        return CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED;
    }
    return 0;
}

long CVerifyKeyUsage::parseKU(std::string rule, unsigned long& requiredBits)
{
    if (rule.empty()) {
        HVX_LOG_DEBUG('E', "Key Usage is empty");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    requiredBits = 0;
    for (const std::string& item : CStringUtils::tokenize(rule, ',')) {
        // The range check also keeps the index below within the nine table entries.
        if (item.size() != 1 || item[0] < '0' || item[0] > '8')
            return CERTIFICATE_ERROR_VERIFY_KEYUSAGE_FAILED;
        // Repeated digits are harmless; "0,8" gives 0x8000 | 0x0080 = 0x8080.
        requiredBits |= kDigitBits[item[0] - '0'];
    }
    return 0;
}
