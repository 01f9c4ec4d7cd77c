#pragma once
#include <vector>

#include "foundation/IVerifyFileSignature.h"
#include "platform/SecPolicy.h"
#include "platform/SecStaticCode.h"

// Checks the platform code signature of a program: anchored in the install's
// code-signing anchors, made by the expected team (the signing certificate's
// organisational unit) for the expected identifier, with a signing time no
// earlier than the kill date.
class CVerifyFileSignatureMac : public IVerifyFileSignature {
public:
    long IsValid(const char* path, const char* signer, unsigned long long killDate, const char* originalName,
                 const char* version) override;
    long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                 const char* originalName, const char* version) override;
    // The signature's signing time; CERTIFICATE_ERROR_NO_TIMESTAMP when it has none.
    long GetTimestamp(const char* path, unsigned long long& timestamp) override;

private:
    long checkValidity(const char* path, const char* signer, const char* identifier);
    long checkKillDate(const char* path, unsigned long long killDate, unsigned long long timestamp);
    long copySecStaticCodeFromPath(const char* path, SecStaticCodeRef* code);
    long getSigningInfo(const char* path, CFDictionaryRef* information);
    // The basic X.509 policy, retained for the caller; the verification
    // itself anchors in the code-signing policy.
    long getSecurityPolicy(const char* unused, SecPolicyRef& policy);

    friend class FileSignaturePolicyTest;
};
