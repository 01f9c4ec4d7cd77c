#pragma once
#include "crypto/CertResultCodes.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(VERIFY_FILE_SIGNATURE);

// Checks the code signature of a file before the library trusts it. This
// platform has no code signatures of programs, so no program passes: a caller
// that requires a signed program refuses rather than trusting an unsigned one.
class CVerifyFileSignatureCollective {
public:
    // 0 when path carries a valid signature of signer made before killDate
    // (seconds since 1970); otherwise the failure.
    long IsValid(const char* path, const char* signer, unsigned long long killDate, const char* originalName,
                 const char* version);
};
