#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A verifier of the code signature of a file.
class IVerifyFileSignature {
public:
    virtual ~IVerifyFileSignature() = default;

    // 0 when the file at path carries a valid code signature made by one of
    // signers (tried in order; an empty list is checked once without a signer),
    // with the code identifier when one is given, signed no earlier than
    // killDate (seconds since 1970); otherwise a result code, logged by the
    // verifier. A zero killDate or a null path is a bad parameter; a given
    // fileVersion is not implemented on this platform.
    virtual long IsValid(const char* path, const std::vector<std::string>& signers, uint64_t killDate,
                         const char* codeIdentifier, const char* fileVersion) = 0;
};
