#pragma once
#include <vector>

// A verifier of the code signature of a file (implemented by the crypto layer).
class IVerifyFileSignature {
public:
    virtual ~IVerifyFileSignature() = default;

    virtual long IsValid(const char* path, const char* signer, unsigned long long killDate, const char* originalName,
                         const char* version) = 0;
    virtual long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                         const char* originalName, const char* version) = 0;
    virtual long GetTimestamp(const char* path, unsigned long long& timestamp) = 0;
};
