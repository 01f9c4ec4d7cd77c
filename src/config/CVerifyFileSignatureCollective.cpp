/*
 * Puts a file to a fixed sequence of verifiers and accepts the first success, so one valid kind of
 * signature is enough. The constructor fills the list with pointers to two process-wide verifiers,
 * and both IsValid forms walk it through FirstSuccess. GetTimestamp has its own loop because it
 * replaces the verifiers' failure codes with a single one.
 */
#include "config/CVerifyFileSignatureCollective.h"

#include "config/CVerifyFileSignatureMac.h"
#include "config/CVerifyFileSignatureOpenSSL.h"
#include "foundation/CAppLog.h"

namespace {
// The verifiers keep no state, so one of each serves the whole process.
CVerifyFileSignatureMac& PlatformVerifier()
{
    // Built on first use and kept until the process exits, so the pointers in the lists stay
    // valid.
    static CVerifyFileSignatureMac verifier;
    return verifier;
}

CVerifyFileSignatureOpenSSL& TlvVerifier()
{
    static CVerifyFileSignatureOpenSSL verifier;
    return verifier;
}

// 0 at the first verifier that passes; otherwise the last one's failure.
template <class Check>
long FirstSuccess(const std::list<IVerifyFileSignature*>& verifiers, const Check& check)
{
    // Returned as it stands if the list is empty, so having no verifiers means refusal.
    long rc = CERTIFICATE_ERROR_UNKNOWN;
    for (IVerifyFileSignature* verifier : verifiers) {
        // Overwrites the previous failure; the earlier verifier's code does not reach the caller.
        rc = check(*verifier);
        if (rc == 0)
            return 0;
    }
    return rc;
}
} // namespace

CVerifyFileSignatureCollective::CVerifyFileSignatureCollective() { CreateVerifyFileSignList(); }

CVerifyFileSignatureCollective::~CVerifyFileSignatureCollective() { m_verifiers.clear(); }

void CVerifyFileSignatureCollective::CreateVerifyFileSignList()
{
    // Order matters: the verifier added last decides which failure code callers see.
    m_verifiers.push_back(&PlatformVerifier());
    m_verifiers.push_back(&TlvVerifier());
}

long CVerifyFileSignatureCollective::IsValid(const char* path, const char* signer, unsigned long long killDate,
                                             const char* originalName, const char* version)
{
    return FirstSuccess(m_verifiers, [&](IVerifyFileSignature& verifier) {
        return verifier.IsValid(path, signer, killDate, originalName, version);
    });
}

long CVerifyFileSignatureCollective::IsValid(const char* path, std::vector<const char*> signers,
                                             unsigned long long killDate, const char* originalName,
                                             const char* version)
{
    // Each verifier gets its own copy of the list.
    return FirstSuccess(m_verifiers, [&](IVerifyFileSignature& verifier) {
        return verifier.IsValid(path, signers, killDate, originalName, version);
    });
}

long CVerifyFileSignatureCollective::GetTimestamp(const char* path, unsigned long long& timestamp)
{
    timestamp = 0;
    for (IVerifyFileSignature* verifier : m_verifiers) {
        // A separate variable keeps anything a failing verifier stored out of the caller's result.
        unsigned long long found = 0;
        if (verifier->GetTimestamp(path, found) == 0) {
            timestamp = found;
            return 0;
        }
    }
    HVX_LOG_RC('E', "CVerifyFileSignatureCollective::GetTimestamp", CERTIFICATE_ERROR_NO_TIMESTAMP, "File (%s)",
               path != nullptr ? path : "");
    return CERTIFICATE_ERROR_NO_TIMESTAMP;
}
