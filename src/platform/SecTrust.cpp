/*
 * Implements the trust objects callers hold: each keeps the certificates and policy it was made
 * with, and the outcome of its last evaluation. Creation only gathers input. SecTrustEvaluate and
 * SecTrustEvaluateWithError run the evaluator afresh each time, while the getters reuse the stored
 * outcome and run it just when there is none yet. An evaluation replaces the outcome and the
 * evidence records together, so evidence pointers handed out earlier end with it. Test builds can
 * put another evaluator in place of the OpenSSL one.
 */
#include "platform/SecTrust.h"

#include <mutex>

#include "platform/SecRuntime.h"

struct HvxSecTrust : HvxCFObject {
    HvxSecTrust() : HvxCFObject(SecTrustGetTypeID()) {}
    HvxSecTrustInput input;
    // Set by the first evaluation and never cleared, even when that evaluation reported a failure,
    // so the getters do not retry.
    bool evaluated = false;
    HvxSecTrustOutcome outcome;
    // The evidence records handed out, pointing into outcome.
    std::vector<CSSM_TP_APPLE_EVIDENCE_INFO> evidence;
};

namespace {

#ifdef HVX_TEST_HOOKS
using Evaluator = std::function<void(const HvxSecTrustInput&, HvxSecTrustOutcome&)>;

std::mutex& EvaluatorLock()
{
    // Allocated once and never destroyed, so it stays usable while static objects are torn down at
    // exit.
    static std::mutex* lock = new std::mutex();
    return *lock;
}
Evaluator& TestEvaluator()
{
    static Evaluator* evaluator = new Evaluator();
    return *evaluator;
}
#endif

HvxSecTrust* TrustOf(SecTrustRef trust) { return HvxCFCast<HvxSecTrust>(trust, SecTrustGetTypeID()); }

void Evaluate(HvxSecTrust& trust)
{
#ifdef HVX_TEST_HOOKS
    Evaluator evaluator;
    {
        // The evaluator is copied under the lock but called outside it, so a slow one blocks
        // nobody and one that installs another does not deadlock.
        std::lock_guard<std::mutex> guard(EvaluatorLock());
        evaluator = TestEvaluator();
    }
    if (evaluator) {
        trust.outcome = HvxSecTrustOutcome();
        evaluator(trust.input, trust.outcome);
    } else
#endif
        HvxSecTrustEvaluateChain(trust.input, trust.outcome);
    trust.evidence.clear();
    // Iterates by reference because each record points into the certificate's own statusCodes; a
    // copy would leave it dangling. With a leaf that has one code and a root that has none, the
    // records hold count 1 with a pointer, then count 0 with null.
    for (HvxSecTrustCertificate& certificate : trust.outcome.chain)
        trust.evidence.push_back(CSSM_TP_APPLE_EVIDENCE_INFO{
            certificate.statusBits, static_cast<uint32_t>(certificate.statusCodes.size()),
            certificate.statusCodes.empty() ? nullptr : certificate.statusCodes.data()});
    trust.evaluated = true;
}

HvxSecTrust* Evaluated(SecTrustRef ref)
{
    HvxSecTrust* trust = TrustOf(ref);
    if (trust != nullptr && !trust->evaluated)
        Evaluate(*trust);
    return trust;
}

// Appends to both vectors together, keeping them equal in length and order: the OpenSSL evaluator
// uses the decoded certificates only when the two sizes match, and otherwise decodes the DER
// again.
bool AppendCertificate(CFTypeRef value, HvxSecTrustInput& input)
{
    const HvxSecCertificate* certificate = HvxSecCertificateOf(value);
    if (certificate == nullptr)
        return false;
    input.certificates.push_back(certificate->der);
    input.parsed.push_back(HvxShareX509(certificate->x509.get()));
    return true;
}

} // namespace

// Takes a reference of its own, so the caller keeps the one it had, and the last shared_ptr copy
// gives this one back through X509_free.
HvxSharedX509 HvxShareX509(X509* certificate)
{
    if (certificate == nullptr || X509_up_ref(certificate) != 1)
        return nullptr;
    return HvxSharedX509(certificate, X509_free);
}

CFTypeID SecTrustGetTypeID()
{
    static const CFTypeID type = HvxCFRegisterTypeID();
    return type;
}

OSStatus SecTrustCreateWithCertificates(CFTypeRef certificates, CFTypeRef policies, SecTrustRef* trust)
{
    if (trust == nullptr || certificates == nullptr || policies == nullptr)
        return errSecParam;
    *trust = nullptr;
    auto* made = new HvxSecTrust();
    bool valid = true;
    if (CFGetTypeID(certificates) == CFArrayGetTypeID()) {
        const auto array = static_cast<CFArrayRef>(certificates);
        for (CFIndex i = 0; i < CFArrayGetCount(array) && valid; ++i)
            valid = AppendCertificate(CFArrayGetValueAtIndex(array, i), made->input);
    } else {
        valid = AppendCertificate(certificates, made->input);
    }
    CFTypeRef policy = policies;
    if (CFGetTypeID(policies) == CFArrayGetTypeID())
        policy = CFArrayGetValueAtIndex(static_cast<CFArrayRef>(policies), 0);
    const HvxSecPolicy* object = HvxSecPolicyOf(policy);
    // One check after all the parsing, so a single release covers each way the input can be
    // unusable, an empty certificate array included.
    if (!valid || made->input.certificates.empty() || object == nullptr) {
        CFRelease(made);
        return errSecParam;
    }
    made->input.policy = static_cast<HvxSecPolicyKind>(object->kind);
    made->input.hasServerName = object->hasServerName;
    made->input.serverName = object->serverName;
    *trust = made;
    return errSecSuccess;
}

OSStatus SecTrustEvaluate(SecTrustRef ref, SecTrustResultType* result)
{
    HvxSecTrust* trust = TrustOf(ref);
    if (trust == nullptr || result == nullptr)
        return errSecParam;
    // Runs even when an outcome exists. The result is written whatever the status: a chain that
    // could not be evaluated gives OtherError along with the failure status.
    Evaluate(*trust);
    *result = trust->outcome.result;
    return trust->outcome.evaluateStatus;
}

bool SecTrustEvaluateWithError(SecTrustRef ref, CFErrorRef* error)
{
    if (error != nullptr)
        *error = nullptr;
    HvxSecTrust* trust = TrustOf(ref);
    if (trust != nullptr)
        Evaluate(*trust);
    const SecTrustResultType result = trust != nullptr ? trust->outcome.result : kSecTrustResultInvalid;
    if (trust != nullptr && trust->outcome.evaluateStatus == errSecSuccess &&
        (result == kSecTrustResultProceed || result == kSecTrustResultUnspecified))
        return true;
    if (error != nullptr) {
        // The first cause that applies wins: a bad reference, then a failed evaluation, then the
        // overall code. An expired leaf under a good anchor evaluates with errSecSuccess, so the
        // error carries CSSMERR_TP_CERT_EXPIRED. errSecNotTrusted is left for a refusal that has
        // no code.
        const OSStatus code = trust == nullptr                                  ? errSecParam
                              : trust->outcome.evaluateStatus != errSecSuccess ? trust->outcome.evaluateStatus
                              : trust->outcome.cssmResultCode != CSSM_OK       ? trust->outcome.cssmResultCode
                                                                               : errSecNotTrusted;
        CFStringRef text = SecCopyErrorMessageString(code, nullptr);
        *error = HvxSecCopyError(code, HvxCFStringText(text).c_str());
        CFRelease(text);
    }
    return false;
}

OSStatus SecTrustGetTrustResult(SecTrustRef ref, SecTrustResultType* result)
{
    HvxSecTrust* trust = Evaluated(ref);
    if (trust == nullptr || result == nullptr)
        return errSecParam;
    // Separate from evaluateStatus, which the OpenSSL evaluator alone sets on failure: after such
    // a failure this call still succeeds and gives OtherError.
    if (trust->outcome.trustResultStatus != errSecSuccess)
        return trust->outcome.trustResultStatus;
    *result = trust->outcome.result;
    return errSecSuccess;
}

OSStatus SecTrustGetCssmResultCode(SecTrustRef ref, OSStatus* resultCode)
{
    HvxSecTrust* trust = Evaluated(ref);
    if (trust == nullptr || resultCode == nullptr)
        return errSecParam;
    if (trust->outcome.cssmResultStatus != errSecSuccess)
        return trust->outcome.cssmResultStatus;
    *resultCode = trust->outcome.cssmResultCode;
    return errSecSuccess;
}

// Each out pointer may be null when the caller does not want that part. The chain is a new array
// the caller releases, whereas the evidence records stay owned by the trust object.
OSStatus SecTrustGetResult(SecTrustRef ref, SecTrustResultType* result, CFArrayRef* certChain,
                           CSSM_TP_APPLE_EVIDENCE_INFO** statusChain)
{
    HvxSecTrust* trust = Evaluated(ref);
    if (trust == nullptr)
        return errSecParam;
    if (trust->outcome.resultStatus != errSecSuccess)
        return trust->outcome.resultStatus;
    if (result != nullptr)
        *result = trust->outcome.result;
    if (certChain != nullptr) {
        CFMutableArrayRef chain = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (const HvxSecTrustCertificate& entry : trust->outcome.chain) {
            // The evaluation encoded each certificate of the chain already.
            SecCertificateRef certificate = nullptr;
            // Picks the constructor by what the entry holds, reusing the decoded certificate and
            // its encoding where present. An evaluator may fill in only one of them.
            if (!entry.parsed)
                certificate = HvxSecCertificateMake(entry.der.data(), entry.der.size());
            else if (entry.der.empty())
                certificate = HvxSecCertificateMake(entry.parsed.get());
            else
                certificate = HvxSecCertificateMake(entry.parsed.get(), entry.der);
            if (certificate == nullptr) {
                // Releasing the array also releases the certificates already appended. By now
                // *result may have been written, but *certChain is untouched.
                CFRelease(chain);
                return errSecDecode;
            }
            CFArrayAppendValue(chain, certificate);
            // The array's callbacks retained the certificate, so the reference from making it is
            // dropped here.
            CFRelease(certificate);
        }
        *certChain = chain;
    }
    if (statusChain != nullptr)
        *statusChain = trust->evidence.empty() ? nullptr : trust->evidence.data();
    return errSecSuccess;
}

#ifdef HVX_TEST_HOOKS
void HvxSecTrustSetEvaluatorForTesting(Evaluator evaluator)
{
    // Takes effect for evaluations that start afterwards; one already running keeps its copy, and
    // stored outcomes stay as they are.
    std::lock_guard<std::mutex> guard(EvaluatorLock());
    TestEvaluator() = std::move(evaluator);
}
#endif
