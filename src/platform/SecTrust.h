#pragma once
// Security stand-in: trust evaluation of a certificate chain under a policy,
// done by OpenSSL. Anchors: the machine's CA certificates where OpenSSL finds
// them by default (on Debian /etc/ssl/certs: looked up by name among its hash
// links, or read from the CA bundle file where the folder has none) and the
// system keychain's anchors/, or, under the code-signing policy, only the
// install's code-signing anchors. No certificate of the system keychain's distrusted/
// is accepted under any policy. A server chain (the SSL and IPsec policies)
// must meet OpenSSL's security level 2 on every certificate (a weak key is
// CSSMERR_CSP_UNSUPPORTED_KEY_SIZE, a weak signature digest
// CSSMERR_CSP_INVALID_ALGORITHM); server and code-signing chains are checked
// against the revocation lists beside their anchors (and, for servers, the
// machine CA folder's <hash>.r<n>), a list counting only when its issuer's
// key in the chain verifies it. The anchors and distrusted certificates are
// read once per process and again at the first evaluation after one of their
// files changes; evaluations may run on several threads at once.
//
// The outcome, as the evaluation reports it:
//   Proceed            the chain ends in an anchor of the system keychain
//   Unspecified        the chain ends in one of the machine's CA certificates
//                      (or, for code signing, a code-signing anchor)
//   RecoverableTrustFailure  the chain has only the faults listed with their
//                      codes in cssm.h (dates, names, usages, authorities,
//                      key sizes, no trusted anchor)
//   Deny               a certificate of the chain is distrusted or revoked
//   FatalTrustFailure  any other fault: it fails closed
//   OtherError         the evaluation itself could not run
// The overall code is the anchor fault when there is one (CSSMERR_TP_NOT_TRUSTED,
// CSSMERR_TP_INVALID_ANCHOR_CERT), else the first certificate fault from the
// leaf up; each certificate of the built chain (leaf first) has its status
// bits and codes.
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CFArray.h"
#include "platform/CFError.h"
#include "platform/SecBase.h"
#include "platform/cssm.h"

typedef uint32_t SecTrustResultType;
enum : SecTrustResultType {
    kSecTrustResultInvalid = 0,
    kSecTrustResultProceed = 1,
    kSecTrustResultConfirm = 2,
    kSecTrustResultDeny = 3,
    kSecTrustResultUnspecified = 4,
    kSecTrustResultRecoverableTrustFailure = 5,
    kSecTrustResultFatalTrustFailure = 6,
    kSecTrustResultOtherError = 7,
};

CFTypeID SecTrustGetTypeID();
// A trust object over certificates (one SecCertificateRef, or an array with
// the leaf first and the others as possible intermediates) and policies (one
// SecPolicyRef or an array whose first is used).
OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust);
// Evaluates (again) and gives the result type.
OSStatus SecTrustEvaluate(SecTrustRef trust, SecTrustResultType* result);
// Evaluates (again); true for Proceed and Unspecified. Otherwise *error
// (when given) is an error of domain kCFErrorDomainOSStatus with the overall
// code, retained for the caller.
bool SecTrustEvaluateWithError(SecTrustRef trust, CFErrorRef* error);
// The results of the last evaluation (one is run first when none was).
OSStatus SecTrustGetTrustResult(SecTrustRef trust, SecTrustResultType* result);
OSStatus SecTrustGetCssmResultCode(SecTrustRef trust, OSStatus* resultCode);
// The built chain (leaf first, retained for the caller) and one evidence
// record per chain certificate (valid as long as the trust object and until
// its next evaluation).
OSStatus SecTrustGetResult(SecTrustRef trust, SecTrustResultType* result, CFArrayRef* certChain,
                           CSSM_TP_APPLE_EVIDENCE_INFO** statusChain);

// The evaluator behind the trust objects, for a test double of it.
enum HvxSecPolicyKind {
    kHvxSecPolicyBasic,
    kHvxSecPolicySSL,
    kHvxSecPolicyCodeSigning,
    kHvxSecPolicyIPsec,
};
// A certificate object shared by reference (X509_up_ref), freed with the last.
using HvxSharedX509 = std::shared_ptr<X509>;
HvxSharedX509 HvxShareX509(X509* certificate);
struct HvxSecTrustInput {
    std::vector<std::vector<unsigned char>> certificates; // DER, leaf first
    // The same certificates already decoded, when the caller had them
    // (empty otherwise), so the evaluation does not decode them again.
    std::vector<HvxSharedX509> parsed;
    HvxSecPolicyKind policy = kHvxSecPolicyBasic;
    bool hasServerName = false;
    std::string serverName;
    // The time the chain must be valid at, in seconds since 1970; 0: now.
    long long verifyTime = 0;
};
struct HvxSecTrustCertificate {
    std::vector<unsigned char> der;
    CSSM_TP_APPLE_CERT_STATUS statusBits = 0;
    std::vector<CSSM_RETURN> statusCodes;
    HvxSharedX509 parsed = nullptr; // the same certificate decoded, or null
};
struct HvxSecTrustOutcome {
    SecTrustResultType result = kSecTrustResultInvalid;
    CSSM_RETURN cssmResultCode = CSSM_OK;
    std::vector<HvxSecTrustCertificate> chain; // leaf first
    // What the calls answer besides (a double may make any of them fail).
    OSStatus evaluateStatus = errSecSuccess;
    OSStatus trustResultStatus = errSecSuccess;
    OSStatus cssmResultStatus = errSecSuccess;
    OSStatus resultStatus = errSecSuccess;
};
// The evaluator over OpenSSL described above.
void HvxSecTrustEvaluateChain(const HvxSecTrustInput& input, HvxSecTrustOutcome& outcome);

#ifdef HVX_TEST_HOOKS
// Test build only: trust objects evaluate with evaluator from now on (an
// empty one restores the real evaluator).
void HvxSecTrustSetEvaluatorForTesting(std::function<void(const HvxSecTrustInput&, HvxSecTrustOutcome&)> evaluator);
#endif
