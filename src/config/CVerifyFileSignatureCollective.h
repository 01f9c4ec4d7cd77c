#pragma once
#include <list>
#include <vector>

#include "crypto/CertResultCodes.h"
#include "foundation/IVerifyFileSignature.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(VERIFY_FILE_SIGNATURE);

// The file-signature check callers use: the platform code signature first,
// then the code-sign block of a signed script or XML file; the first that
// passes wins. It refers to the process-wide verifiers, which it does not own.
class CVerifyFileSignatureCollective : public IVerifyFileSignature {
public:
    CVerifyFileSignatureCollective();
    ~CVerifyFileSignatureCollective() override;
    CVerifyFileSignatureCollective(const CVerifyFileSignatureCollective&) = delete;
    CVerifyFileSignatureCollective& operator=(const CVerifyFileSignatureCollective&) = delete;

    // 0 when path carries a valid signature of signer made at or after
    // killDate (seconds since 1970); otherwise the last verifier's failure.
    long IsValid(const char* path, const char* signer, unsigned long long killDate, const char* originalName,
                 const char* version) override;
    long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                 const char* originalName, const char* version) override;
    // The first signing time a verifier finds; CERTIFICATE_ERROR_NO_TIMESTAMP
    // and 0 when none does.
    long GetTimestamp(const char* path, unsigned long long& timestamp) override;

private:
    void CreateVerifyFileSignList();

    std::list<IVerifyFileSignature*> m_verifiers;
};
