#pragma once
#include <vector>

// A verifier of a file's code signature. The foundation's process launcher
// holds one (not owned); the certificate layer implements it.
class IVerifyFileSignature {
public:
    virtual ~IVerifyFileSignature() = default;

    // 0 when the file at path carries a valid code signature by signer (null:
    // any signer), with the original name or code identifier when one is
    // given, signed no earlier than killDate (seconds since 1970); otherwise a
    // result code, logged by the verifier. A given version cannot be checked
    // on this platform and fails.
    virtual long IsValid(const char* path, const char* signer, unsigned long long killDate, const char* originalName,
                         const char* version) = 0;
    // The same for each signer in order until one passes; an empty list is
    // one check without a signer. The result is that of the last check.
    virtual long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                         const char* originalName, const char* version) = 0;
    // The signing time of the file, in seconds since 1970.
    virtual long GetTimestamp(const char* path, unsigned long long& timestamp) = 0;

protected:
    // The list form of a verifier, through its own single-signer form.
    long IsValidForEachSigner(const char* path, const std::vector<const char*>& signers, unsigned long long killDate,
                              const char* originalName, const char* version)
    {
        if (signers.empty())
            return IsValid(path, static_cast<const char*>(nullptr), killDate, originalName, version);
        long rc = 0;
        for (const char* signer : signers) {
            rc = IsValid(path, signer, killDate, originalName, version);
            if (rc == 0)
                return 0;
        }
        return rc;
    }
};
