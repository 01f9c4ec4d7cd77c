/*
 * Refuses every file: a null path or a zero killDate gives the bad-parameter code, and anything
 * else gives the verification failure. The file is never opened, and signer, originalName and
 * version are ignored.
 */
#include "crypto/CVerifyFileSignatureCollective.h"

#include "foundation/CAppLog.h"

long CVerifyFileSignatureCollective::IsValid(const char* path, const char*, unsigned long long killDate, const char*,
                                             const char*)
{
    if (path == nullptr || killDate == 0) {
        HVX_LOG_RC('E', "CVerifyFileSignatureCollective::IsValid", VERIFY_FILE_SIGNATURE_ERROR_BAD_PARAMETER,
                   "Invalid parameter for validating file signature");
        return VERIFY_FILE_SIGNATURE_ERROR_BAD_PARAMETER;
    }
    HVX_LOG_RC('E', "CVerifyFileSignatureCollective::IsValid", CERTIFICATE_ERROR_SIGN_VERIFY_FAILED,
               "No code signature can be verified on this platform. File (%s)", path);
    return CERTIFICATE_ERROR_SIGN_VERIFY_FAILED;
}
