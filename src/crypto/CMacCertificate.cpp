/*
 * Wraps one certificate of the macOS keychains: opens it, verifies it through the platform's trust
 * evaluation, checks pins and signs with its key. An OpenSSL parse of the certificate answers
 * questions about names and key. Beside it stands an identity, needed for signing and deleting, or
 * a bare platform certificate, needed by Verify. Certificates given to AddVerificationCert before
 * Verify help to build the chain. Verify evaluates, lets examineTrust sort out the doubtful
 * results, then runs the FIPS and pin checks. Reason bits gather in confirmReasons, while return
 * codes mostly report that a step could not be carried out.
 */
#include "crypto/CMacCertificate.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CoreFoundationUtils.h"

#define MAC_CERT_TRACE(...) HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 3, __VA_ARGS__)

namespace {

// The platform's text for a status, for the log.
std::string StatusText(OSStatus status)
{
    // The Copy call hands over a reference that must be released here. It can return null when
    // there is no text, and CFRelease must not be given null.
    CFStringRef text = SecCopyErrorMessageString(status, nullptr);
    std::string out = CoreFoundationUtils::CFStringToSTDString(text);
    if (text != nullptr)
        CFRelease(text);
    return out;
}

// What one status code of a certificate's evidence means.
enum class StatusKind {
    NoError,
    Reason,         // always the reason bit
    Revoked,        // 0x40 when revocation counts
    RevocationInfo, // 0x800 when revocation counts
};
// One range of status codes, both ends included; a single code has first equal to last. The text
// is null for the two revocation kinds, because ReasonOfStatus words their log lines itself,
// depending on the flag.
struct StatusRow {
    uint32_t first;
    uint32_t last;
    StatusKind kind;
    unsigned int reason;
    const char* text;
};
// The ranges do not overlap, so the order of the rows does not affect a lookup. A code without a
// row makes examineTrust give up with an error, so adding a row here turns a hard failure into a
// reason bit that is reported to the caller.
const StatusRow kStatusRows[] = {
    {0, 0, StatusKind::NoError, 0, "Status code: no error"},
    {0x80010802, 0x80010802, StatusKind::Reason, CERT_CONFIRM_FIPS_SIGNATURE_ALGORITHM,
     "Status code: Unsupported signature algorithm"},
    {0x80010918, 0x80010918, StatusKind::Reason, CERT_CONFIRM_FIPS_KEY_SIZE, "Status code: Unsupported key size"},
    {0x8001210A, 0x8001210A, StatusKind::Reason, CERT_CONFIRM_EXPIRED, "Status code: expired"},
    {0x8001210B, 0x8001210B, StatusKind::Reason, CERT_CONFIRM_NOT_YET_VALID, "Status code: not yet valid"},
    {0x8001210C, 0x8001210D, StatusKind::Revoked, CERT_CONFIRM_REVOKED, nullptr},
    {0x80012112, 0x80012112, StatusKind::Reason, CERT_CONFIRM_UNTRUSTED_SOURCE, "Status code: untrusted source"},
    {0x80012116, 0x80012116, StatusKind::Reason, CERT_CONFIRM_UNTRUSTED_SOURCE, "Status code: untrusted source"},
    {0x8001212A, 0x8001212A, StatusKind::Reason, CERT_CONFIRM_UNTRUSTED_SOURCE, "Status code: untrusted source"},
    {0x80012400, 0x80012400, StatusKind::Reason, CERT_CONFIRM_NAME_MISMATCH, "Status code: name mismatch"},
    {0x80012406, 0x80012407, StatusKind::Reason, CERT_CONFIRM_WRONG_PURPOSE, "Status code: Invalid usage"},
    {0x8001241E, 0x8001241E, StatusKind::Reason, CERT_CONFIRM_WRONG_PURPOSE, "Status code: Invalid usage"},
    {0x8001240B, 0x8001240E, StatusKind::RevocationInfo, CERT_CONFIRM_NO_REVOCATION_INFO, nullptr},
    {0x80012412, 0x80012414, StatusKind::RevocationInfo, CERT_CONFIRM_NO_REVOCATION_INFO, nullptr},
    {0x8001241F, 0x8001241F, StatusKind::RevocationInfo, CERT_CONFIRM_NO_REVOCATION_INFO, nullptr},
    {0x80012421, 0x80012421, StatusKind::RevocationInfo, CERT_CONFIRM_NO_REVOCATION_INFO, nullptr},
    {0x80012423, 0x80012424, StatusKind::RevocationInfo, CERT_CONFIRM_NO_REVOCATION_INFO, nullptr},
    {0x80012428, 0x8001242D, StatusKind::RevocationInfo, CERT_CONFIRM_NO_REVOCATION_INFO, nullptr},
};

const StatusRow* FindStatusRow(CSSM_RETURN code)
{
    // Layer error codes have the top bit set and are negative as signed numbers. Compared unsigned
    // they fall into the ranges above: 0x8001240D, for instance, lies between 0x8001240B and
    // 0x8001240E.
    const uint32_t value = static_cast<uint32_t>(code);
    for (const StatusRow& row : kStatusRows)
        if (value >= row.first && value <= row.last)
            return &row;
    return nullptr;
}

// The reason bit a status code of the evidence raises (0 for none), with
// its log line.
unsigned int ReasonOfStatus(const StatusRow& row, bool revocationFlag)
{
    switch (row.kind) {
    case StatusKind::NoError:
        break;
    case StatusKind::Reason:
        MAC_CERT_TRACE("%s", row.text);
        return row.reason;
    case StatusKind::Revoked:
        // The flag decides whether the same code counts: 0x8001210C raises CERT_CONFIRM_REVOKED
        // when it is set and leaves only a log line when it is not.
        if (revocationFlag) {
            HVX_LOG_DEBUG('E', "Status code: Certificate is revoked. Certificate verification failed. User will not "
                               "be prompted");
            return row.reason;
        }
        HVX_LOG_DEBUG('W', "Status code: Certificate is revoked, but revocation errors are being ignored");
        return 0;
    case StatusKind::RevocationInfo:
        if (revocationFlag) {
            HVX_LOG_DEBUG('W', "Status code: Unable to check revocation. Will prompt user.");
            return row.reason;
        }
        MAC_CERT_TRACE("Status code: Unable to check revocation, but revocation errors are being ignored");
        return 0;
    }
    // Only the NoError kind gets this far, as the other kinds return inside the switch. Its row
    // has a text, which the trace needs.
    MAC_CERT_TRACE("%s", row.text);
    return 0;
}

// The platform signing algorithm for a key and the digest and padding asked
// for. For ECDSA the curve, not the digest, decides.
long getKeyAlg(eCertKeyType keyType, unsigned int keyBits, eHashAlg hash, eRSAPaddingType padding,
               auto_cfref<CFStringRef>& algorithm)
{
    // Emptied first, so that after any failure the caller holds null and not an algorithm from an
    // earlier call.
    algorithm.adopt(nullptr);
    SecKeyAlgorithm chosen = nullptr;
    if (keyType == CERT_KEY_TYPE_ECDSA) {
        // The requested hash is not looked at here: a 384-bit key asked to sign with SHA-256 still
        // gets the SHA384 algorithm. HashAndSign therefore adjusts the digest before it signs.
        switch (keyBits) {
        case 256: chosen = kSecKeyAlgorithmECDSASignatureDigestX962SHA256; break;
        case 384: chosen = kSecKeyAlgorithmECDSASignatureDigestX962SHA384; break;
        case 521: chosen = kSecKeyAlgorithmECDSASignatureDigestX962SHA512; break;
        default: break;
        }
    } else if (keyType == CERT_KEY_TYPE_RSA) {
        if (padding == RSA_PADDING_PKCS1) {
            switch (hash) {
            case HASH_ALG_SHA1: chosen = kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA1; break;
            case HASH_ALG_SHA256: chosen = kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256; break;
            case HASH_ALG_SHA384: chosen = kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384; break;
            case HASH_ALG_SHA512: chosen = kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512; break;
            default: break;
            }
        } else if (padding == RSA_PADDING_PSS) {
            // There is no SHA-1 case for PSS, unlike PKCS1 above, so that pairing ends in the
            // error below.
            switch (hash) {
            case HASH_ALG_SHA256: chosen = kSecKeyAlgorithmRSASignatureDigestPSSSHA256; break;
            case HASH_ALG_SHA384: chosen = kSecKeyAlgorithmRSASignatureDigestPSSSHA384; break;
            case HASH_ALG_SHA512: chosen = kSecKeyAlgorithmRSASignatureDigestPSSSHA512; break;
            default: break;
            }
        }
    } else {
        HVX_LOG_RC('E', "getKeyAlg", CERTIFICATE_ERROR_BAD_PARAMETER, "Unknown key type %u",
                   static_cast<unsigned>(keyType));
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // Reached by a known key type with an unsupported combination, such as a 224-bit ECDSA key. An
    // unknown key type has already returned with CERTIFICATE_ERROR_BAD_PARAMETER.
    if (chosen == nullptr) {
        HVX_LOG_RC('E', "getKeyAlg", CERTIFICATE_ERROR_UNEXPECTED,
                   "No signing algorithm for key type %u, %u bits, hash %u, padding %u",
                   static_cast<unsigned>(keyType), keyBits, static_cast<unsigned>(hash),
                   static_cast<unsigned>(padding));
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    // The algorithm constants belong to the Security framework. The extra retain balances the
    // release that the holder does later.
    algorithm.adopt(static_cast<CFStringRef>(CFRetain(chosen)));
    return 0;
}

// The DER bytes of a certificate of an array, or null (logged); rc is set
// only for a null element.
CFDataRef CopyDataAt(CFArrayRef certificates, CFIndex index, long& rc)
{
    // Reset on each call, so that the caller can tell the two kinds of null apart: a null element
    // sets rc, while a certificate whose bytes cannot be copied returns null with rc 0. The
    // element itself stays owned by the array; only the returned data must be released.
    rc = 0;
    const auto certificate = static_cast<SecCertificateRef>(CFArrayGetValueAtIndex(certificates, index));
    if (certificate == nullptr) {
        rc = CERTIFICATE_ERROR_PROVIDER_ERROR;
        HVX_LOG_ERROR("CFArrayGetValueAtIndex", rc);
        return nullptr;
    }
    CFDataRef data = SecCertificateCopyData(certificate);
    if (data == nullptr)
        HVX_LOG_RC('E', "SecCertificateCopyData", CERTIFICATE_ERROR_PROVIDER_ERROR, "SecCertificateCopyData failed");
    return data;
}

} // namespace

// Makes an empty certificate that one of the Open methods fills later. Until then Verify, signing
// and the name queries return an error.
CMacCertificate::CMacCertificate(long& result, unsigned int storeType) : m_storeType(storeType) { result = 0; }

// A null identity is no error here: the object stays empty and result is 0. The constructor from a
// certificate reference rejects null instead.
CMacCertificate::CMacCertificate(long& result, unsigned int storeType, SecIdentityRef identity)
    : m_storeType(storeType)
{
    result = 0;
    if (identity == nullptr)
        return;
    result = openOpenSSLCert(identity);
    if (result != 0) {
        HVX_LOG_ERROR("CMacCertificate::openOpenSSLCert", result);
        return;
    }
    // Retained only once the OpenSSL parse has succeeded, so an object whose opening failed holds
    // no identity. The caller keeps its own reference and must still release it.
    m_identity = static_cast<SecIdentityRef>(CFRetain(identity));
}

// Does not keep the reference it is given. It copies the DER bytes and has Open build a platform
// certificate of its own from them, so both internal forms come from the same bytes.
CMacCertificate::CMacCertificate(long& result, unsigned int storeType, SecCertificateRef certificate)
    : m_storeType(storeType)
{
    if (certificate == nullptr) {
        result = CERTIFICATE_ERROR_BAD_PARAMETER;
        HVX_LOG_RC('E', "CMacCertificate", result, "NULL certificate reference");
        return;
    }
    auto_cfref<CFDataRef> data(SecCertificateCopyData(certificate));
    if (data.get() == nullptr) {
        result = CERTIFICATE_ERROR_PROVIDER_ERROR;
        HVX_LOG_RC('E', "SecCertificateCopyData", result, "SecCertificateCopyData failed");
        return;
    }
    result = Open(static_cast<unsigned int>(CFDataGetLength(data)), CFDataGetBytePtr(data));
    if (result != 0)
        HVX_LOG_ERROR("CMacCertificate::Open", result);
}

CMacCertificate::~CMacCertificate()
{
    // CFRelease must not be called with null, and an object normally holds just some of these
    // references, so each one is tested.
    if (m_identity != nullptr)
        CFRelease(m_identity);
    if (m_certificate != nullptr)
        CFRelease(m_certificate);
    delete m_pOSSLCert;
    m_pOSSLCert = nullptr;
    // The array holds the only reference of each of its certificates.
    if (m_verificationCerts != nullptr)
        CFRelease(m_verificationCerts);
}

// Fills only the OpenSSL side from the identity's certificate. The platform certificate is not
// set, so an object opened only this way can sign but is refused by Verify.
long CMacCertificate::openOpenSSLCert(SecIdentityRef identity)
{
    SecCertificateRef certificate = nullptr;
    const OSStatus status = SecIdentityCopyCertificate(identity, &certificate);
    // Takes over the copied reference before the status is looked at, so every return below
    // releases it.
    auto_cfref<SecCertificateRef> held(certificate);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecIdentityCopyCertificate", static_cast<unsigned>(status), "%s",
                   StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // A success status without a certificate counts as a failure too, since the next call needs a
    // reference.
    if (certificate == nullptr) {
        HVX_LOG_RC('E', "SecIdentityCopyCertificate", CERTIFICATE_ERROR_PROVIDER_ERROR,
                   "SecIdentityCopyCertificate returned nil certificate reference but no error code");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    auto_cfref<CFDataRef> data(SecCertificateCopyData(certificate));
    if (data.get() == nullptr) {
        HVX_LOG_RC('E', "SecCertificateCopyData", CERTIFICATE_ERROR_PROVIDER_ERROR, "SecCertificateCopyData failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    const long rc = OpenOpenSSLCert(static_cast<unsigned int>(CFDataGetLength(data)), CFDataGetBytePtr(data));
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::OpenOpenSSLCert", rc);
    return rc;
}

// Null bytes or a failed copy return before anything is released, so the object then keeps what it
// held. Once releaseHeld has run the old contents are gone, even if the new bytes turn out not to
// be a certificate.
long CMacCertificate::Open(unsigned int length, const unsigned char* der)
{
    if (der == nullptr) {
        HVX_LOG_RC('E', "Open", CERTIFICATE_ERROR_NULL_POINTER, "NULL certificate bytes");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    auto_cfref<CFDataRef> data(CFDataCreate(nullptr, der, static_cast<CFIndex>(length)));
    if (data.get() == nullptr) {
        HVX_LOG_RC('E', "CFDataCreate", CERTIFICATE_ERROR_PROVIDER_ERROR, "CFDataCreate failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    releaseHeld();
    // Gives null when the bytes are not a DER certificate, so this is also the first check of the
    // input's format.
    m_certificate = SecCertificateCreateWithData(nullptr, data);
    if (m_certificate == nullptr) {
        HVX_LOG_RC('E', "SecCertificateCreateWithData", CERTIFICATE_ERROR_PROVIDER_ERROR,
                   "SecCertificateCreateWithData failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The second parse, of the same bytes, feeds the name, key and FIPS queries. Verify needs both
    // forms to be present.
    const long rc = OpenOpenSSLCert(length, der);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::OpenOpenSSLCert", rc);
    return rc;
}

// Same steps as for DER bytes, but with only the null test ahead of releaseHeld. A failed
// conversion therefore leaves the object without the platform certificate it held before.
long CMacCertificate::Open(X509* certificate)
{
    if (certificate == nullptr) {
        HVX_LOG_RC('E', "Open", CERTIFICATE_ERROR_NULL_POINTER, "NULL certificate");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    releaseHeld();
    // The object owns this reference: releaseHeld or the destructor releases it.
    m_certificate = HvxSecCertificateMake(certificate);
    if (m_certificate == nullptr) {
        HVX_LOG_RC('E', "HvxSecCertificateMake", CERTIFICATE_ERROR_PROVIDER_ERROR, "HvxSecCertificateMake failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    const long rc = OpenOpenSSLCert(certificate);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::OpenOpenSSLCert", rc);
    return rc;
}

// Clears the way for a new certificate. The pointers are set to null as well as released, because
// the destructor tests them again and the Open that follows may fail. Certificates added by
// AddVerificationCert stay and count for the next Verify too.
void CMacCertificate::releaseHeld()
{
    if (m_certificate != nullptr) {
        CFRelease(m_certificate);
        m_certificate = nullptr;
        delete m_pOSSLCert;
        m_pOSSLCert = nullptr;
    }
    // A certificate opened from bytes is a bare one: a key held from before
    // would no longer belong to it.
    if (m_identity != nullptr) {
        CFRelease(m_identity);
        m_identity = nullptr;
    }
}

// Works only on an object made from an identity, as a bare certificate has no keychain item to
// name. The object itself is left unchanged: after a successful delete it still holds its identity
// reference and its parse.
long CMacCertificate::DeleteFromStore()
{
    if (m_identity == nullptr) {
        HVX_LOG_RC('E', "DeleteFromStore", CERTIFICATE_ERROR_NULL_POINTER, "Only an identity can be deleted");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    SecCertificateRef certificate = nullptr;
    OSStatus status = SecIdentityCopyCertificate(m_identity, &certificate);
    auto_cfref<SecCertificateRef> held(certificate);
    // A missing certificate is treated like an error status, because the delete call below needs a
    // valid item.
    if (status != errSecSuccess || certificate == nullptr) {
        HVX_LOG_RC('E', "SecIdentityCopyCertificate", static_cast<unsigned>(status), "%s",
                   StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The private key goes with the certificate.
    status = SecKeychainItemDelete(certificate);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecKeychainItemDelete", static_cast<unsigned>(status), "%s", StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

// The password is ignored and the call reports success.
long CMacCertificate::SetPassword(const char*) { return 0; }

// Adds one certificate that Verify offers to the platform for building the chain. Duplicates are
// not filtered out, and the order of the calls is kept.
long CMacCertificate::AddVerificationCert(unsigned int length, const unsigned char* der)
{
    if (length == 0 || der == nullptr) {
        HVX_LOG_RC('E', "AddVerificationCert", CERTIFICATE_ERROR_BAD_PARAMETER, "No certificate bytes");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    if (m_verificationCerts == nullptr) {
        // Created on first use, so null means that none was added. Capacity 0 sets no limit, and
        // these callbacks make the array retain what is appended and release it when the array
        // goes.
        m_verificationCerts = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        if (m_verificationCerts == nullptr) {
            HVX_LOG_RC('E', "CFArrayCreateMutable", ENOMEM, nullptr);
            return CERTIFICATE_ERROR_PROVIDER_ERROR;
        }
    }
    auto_cfref<CFDataRef> data(CFDataCreate(nullptr, der, static_cast<CFIndex>(length)));
    if (data.get() == nullptr) {
        HVX_LOG_RC('E', "CFDataCreate", CERTIFICATE_ERROR_PROVIDER_ERROR, "CFDataCreate failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    auto_cfref<SecCertificateRef> certificate(SecCertificateCreateWithData(nullptr, data));
    if (certificate.get() == nullptr) {
        HVX_LOG_RC('E', "SecCertificateCreateWithData", CERTIFICATE_ERROR_PROVIDER_ERROR,
                   "SecCertificateCreateWithData failed");
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The array takes its own reference here, so the local holder can drop its one on return.
    CFArrayAppendValue(m_verificationCerts, certificate.get());
    return 0;
}

unsigned int CMacCertificate::GetStoreType() const { return m_storeType; }

long CMacCertificate::FromSmartcard(bool& fromSmartcard)
{
    // Judged by the store the certificate was opened for, not by asking the key or the token. The
    // type must equal this one value; a combination of store bits gives false.
    fromSmartcard = m_storeType == CERT_STORE_MAC_SCARD;
    return 0;
}

// Needs only the OpenSSL parse, so it works for identities and bare certificates alike.
long CMacCertificate::GetSubjectAltName(CSubjectAltName& names)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const long rc = m_pOSSLCert->GetSubjectAltName(names);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertificate::GetSubjectAltName", rc);
    return rc;
}

long CMacCertificate::GetCNList(std::list<std::string>& names)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const long rc = m_pOSSLCert->GetCNList(names);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertificate::GetCNList", rc);
    return rc;
}

// ---- Verification ----

long CMacCertificate::getSecurityPolicy(eCertContextID context, const char* serverName,
                                        auto_cfref<SecPolicyRef>& policy)
{
    // Emptied first, so the caller sees a policy only if every step below succeeded.
    policy.adopt(nullptr);
    // Code signing is anchored only in the install's code-signing anchors,
    // never in the machine's CA certificates. An IPsec gateway's chain is
    // held to a TLS gateway's strength and revocation.
    const CSSM_OID* identifier = context == CERT_CONTEXT_GATEWAY_SERVER ? &CSSMOID_APPLE_TP_SSL
                                 : context == CERT_CONTEXT_IPSEC_SERVER ? &CSSMOID_APPLE_TP_IP_SEC
                                 : context == CERT_CONTEXT_CODE_SIGNING ? &CSSMOID_APPLE_TP_CODE_SIGNING
                                                                        : &CSSMOID_APPLE_X509_BASIC;
    // The platform hands out its policies through a search by certificate type and identifier. The
    // first policy found is the one used.
    auto_cfref<SecPolicySearchRef> search;
    OSStatus status = SecPolicySearchCreate(CSSM_CERT_X_509v3, identifier, nullptr, &search.ref());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecPolicySearchCreate", static_cast<unsigned>(status), "%s", StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    SecPolicyRef found = nullptr;
    status = SecPolicySearchCopyNext(search, &found);
    auto_cfref<SecPolicyRef> held(found);
    // An empty result is handled like an error status, as there would be no policy to evaluate
    // against.
    if (status != errSecSuccess || found == nullptr) {
        HVX_LOG_RC('E', "SecPolicySearchCopyNext", static_cast<unsigned>(status), "%s", StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // Only the gateway context ties the policy to a server name; in the other contexts serverName
    // is not used by this method.
    if (context == CERT_CONTEXT_GATEWAY_SERVER) {
        CSSM_APPLE_TP_SSL_OPTIONS options = {};
        options.Version = CSSM_APPLE_TP_SSL_OPTS_VERSION;
        // The length leaves out the terminating zero: "gateway" gives 7. Without a name the policy
        // gets length 0 and a null pointer.
        options.ServerNameLen = serverName != nullptr ? static_cast<uint32_t>(std::strlen(serverName)) : 0;
        options.ServerName = serverName;
        options.Flags = 0;
        CSSM_DATA value = {sizeof(options), reinterpret_cast<uint8_t*>(&options)};
        status = SecPolicySetValue(found, &value);
        if (status != errSecSuccess) {
            HVX_LOG_RC('E', "SecPolicySetValue", static_cast<unsigned>(status), "%s", StatusText(status).c_str());
            return CERTIFICATE_ERROR_PROVIDER_ERROR;
        }
    }
    // Handed out only after the options are in place, so no caller gets a gateway policy that
    // lacks its server name.
    policy = held;
    return 0;
}

// A return of 0 does not mean that the certificate was accepted: the caller must also look at
// confirmReasons, where a refusal leaves its bits. Bits are added to what the caller brought,
// except that code signing clears the expired bit. Other results mean that a step could not run,
// that a status code was unknown or that no pin matched.
long CMacCertificate::Verify(eCertContextID context, bool revocationFlag, const char* serverName,
                             unsigned int& confirmReasons)
{
    MAC_CERT_TRACE("Performing verification of Mac certificate");
    // Both forms are needed: the platform certificate for the evaluation, the OpenSSL parse for
    // the FIPS check when there is no chain. An object opened from an identity lacks the first and
    // stops here.
    if (m_certificate == nullptr || m_pOSSLCert == nullptr) {
        HVX_LOG_RC('E', "Verify", CERTIFICATE_ERROR_NULL_POINTER, "No certificate reference to verify");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    MAC_CERT_TRACE("Getting security policy");
    auto_cfref<SecPolicyRef> policy;
    long rc = getSecurityPolicy(context, serverName, policy);
    if (rc != 0) {
        HVX_LOG_ERROR("MacCertificate::getSecurityPolicy", rc);
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    MAC_CERT_TRACE("Got security policy. Getting trust info");
    auto_cfref<CFMutableArrayRef> input(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
    if (input.get() == nullptr) {
        HVX_LOG_RC('E', "CFArrayCreateMutable", ENOMEM, nullptr);
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The certificate to verify must come first, because the platform takes the first element as
    // the one under test. The rest only help to build the chain and do not become trusted by being
    // in the array.
    CFArrayAppendValue(input, m_certificate);
    for (CFIndex i = 0; m_verificationCerts != nullptr && i < CFArrayGetCount(m_verificationCerts); ++i)
        CFArrayAppendValue(input, CFArrayGetValueAtIndex(m_verificationCerts, i));

    auto_cfref<SecTrustRef> trust;
    OSStatus status = SecTrustCreateWithCertificates(input.get(), policy.get(), &trust.ref());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecTrustCreateWithCertificates", static_cast<unsigned>(status),
                   "Failed to create trust object (%d). %s", static_cast<int>(status), StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    MAC_CERT_TRACE("Got trust info. Evaluating trust info");
    CFErrorRef evaluationError = nullptr;
    // The boolean alone does not settle the outcome. The result type read below tells a plain
    // refusal from a failure that a prompt may override.
    const bool passed = SecTrustEvaluateWithError(trust, &evaluationError);
    auto_cfref<CFErrorRef> heldError(evaluationError);
    if (evaluationError != nullptr)
        HVX_LOG_DEBUG('W', "SecTrustEvaluateWithError failed: %s",
                      CoreFoundationUtils::CFErrorToString(evaluationError).c_str());
    MAC_CERT_TRACE("SecTrustEvaluateWithError returned %s", passed ? "true" : "false");
    SecTrustResultType trustType = kSecTrustResultInvalid;
    status = SecTrustGetTrustResult(trust, &trustType);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecTrustGetTrustResult", static_cast<unsigned>(status), "Failed to get trust result (%d). %s",
                   static_cast<int>(status), StatusText(status).c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    MAC_CERT_TRACE("Trust info evaluated. secTrustType: %d", static_cast<int>(trustType));
    // With passed false and a type of Proceed, for example, the type becomes Invalid, the switch
    // takes its default branch and the certificate is marked as explicitly distrusted.
    if (!passed && (trustType == kSecTrustResultProceed || trustType == kSecTrustResultUnspecified)) {
        // An evaluation that failed to run has no verdict to pass on.
        HVX_LOG_DEBUG('E', "Trust evaluation failed but reported result type %d; treated as a refusal",
                      static_cast<int>(trustType));
        trustType = kSecTrustResultInvalid;
    }

    auto_cfref<CFArrayRef> chain;
    switch (trustType) {
    // Proceed means that trust settings accept the certificate, Unspecified that its chain is
    // valid and no setting says otherwise. Both count as accepted and raise no reason bit here.
    case kSecTrustResultProceed:
    case kSecTrustResultUnspecified: {
        MAC_CERT_TRACE("Certificate is valid.");
        SecTrustResultType again = kSecTrustResultInvalid;
        CSSM_TP_APPLE_EVIDENCE_INFO* evidence = nullptr;
        // The chain is fetched only for the FIPS and pin checks further down, so failing to get it
        // is just a warning. Both checks have a fallback for a null chain.
        status = SecTrustGetResult(trust, &again, &chain.ref(), &evidence);
        if (status != errSecSuccess) {
            HVX_LOG_RC('W', "SecTrustGetResult", static_cast<unsigned>(status), "Failed to get trust result (%d). %s",
                       static_cast<int>(status), StatusText(status).c_str());
            chain.adopt(nullptr);
        }
        break;
    }
    case kSecTrustResultConfirm:
    case kSecTrustResultRecoverableTrustFailure:
        // An ordinary refusal comes back as 0 with reason bits set, so the FIPS and pin checks
        // still run. Only a status code that no table knows returns an error and ends the
        // verification here.
        rc = examineTrust(trust, trustType, context, revocationFlag, chain, confirmReasons);
        if (rc != 0)
            return rc;
        break;
    // The user cannot override these results. The chain is not fetched for them, so the checks
    // after the switch work without one.
    case kSecTrustResultDeny:
    case kSecTrustResultFatalTrustFailure:
    case kSecTrustResultOtherError: {
        OSStatus code = 0;
        status = SecTrustGetCssmResultCode(trust, &code);
        if (status != errSecSuccess) {
            HVX_LOG_RC('E', "SecTrustGetCssmResultCode", static_cast<unsigned>(status),
                       "Failed to get CSSM result (%d). %s", static_cast<int>(status), StatusText(status).c_str());
            // The evaluation refused the certificate; only the detail is
            // missing.
            confirmReasons |= CERT_CONFIRM_UNSPECIFIED | CERT_CONFIRM_EXPLICITLY_DISTRUSTED;
            break;
        }
        MAC_CERT_TRACE("cssm_result: %d", static_cast<int>(code));
        // A revoked or suspended certificate gets the revoked bit in addition to the distrusted
        // one set below. revocationFlag plays no part here, since the platform itself has already
        // refused.
        if (code == CSSMERR_TP_CERT_REVOKED || code == CSSMERR_TP_CERT_SUSPENDED) {
            confirmReasons |= CERT_CONFIRM_REVOKED;
            HVX_LOG_DEBUG('E', "Certificate is revoked. Certificate verification failed. User will not be prompted.");
        }
        confirmReasons |= CERT_CONFIRM_EXPLICITLY_DISTRUSTED;
        HVX_LOG_DEBUG('E', "Certificate is explicitly not trusted. Certificate verification failed. User will not be "
                           "prompted.");
        break;
    }
    // Takes every other type, including the Invalid that was set above when an evaluation failed.
    default:
        confirmReasons |= CERT_CONFIRM_EXPLICITLY_DISTRUSTED;
        HVX_LOG_DEBUG('E', "Certificate is explicitly not trusted. Certificate verification failed. User will not be "
                           "prompted.");
        break;
    }

    // Either mode turns the check on; the separate variable only chooses the wording of the log
    // line.
    const bool fips = COpenSSLCertificate::InFipsMode();
    if (fips || COpenSSLCertificate::InStrictMode()) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 1, "Performing FIPS compliance check on certificate%s",
                        fips ? "." : " due to Strict Certificate Trust configuration.");
        // With a chain its certificates are checked one after the other. Without one only the base
        // class's check of this certificate is made.
        const long compliance = chain.get() != nullptr ? verifyFIPSPolicy(chain, confirmReasons)
                                                       : CCertificate::IsFIPSCompliant(confirmReasons);
        if (compliance != 0) {
            // Recorded as a reason bit and not returned, so the pin check still runs and can add
            // its own result.
            confirmReasons |= CERT_CONFIRM_NOT_FIPS_COMPLIANT;
            HVX_LOG_RC('E', "verifyFIPSPolicy", static_cast<unsigned>(compliance),
                       "FIPS compliance check failed. Certificate verification failed. User will not be prompted.");
        } else {
            MAC_CERT_TRACE("FIPS compliance check successful.");
        }
    }

    // Without configured pins there is nothing to compare, and the certificate is not held to any.
    if (!m_pinList.empty()) {
        CFArrayRef pinned = chain.get();
        if (pinned == nullptr) {
            HVX_LOG_DEBUG('I', "Certificate chain is not available. Performing pin checks on the certificates "
                               "received from headend.");
            // The received certificates stand in for the chain: this one and those from
            // AddVerificationCert, so with two added there are three candidates for a match.
            pinned = input.get();
        }
        rc = verifyCertificatePinPolicy(pinned);
        // Unlike the FIPS check, a failed pin check also makes Verify return an error. The
        // mismatch bit is set only when the comparison ran and found no match, not when the check
        // itself could not start.
        if (rc != 0) {
            HVX_LOG_ERROR("CMacCertificate::verifyCertificatePinPolicy", rc);
            if (rc == CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED)
                confirmReasons |= CERT_CONFIRM_PIN_MISMATCH;
            return rc;
        }
    }
    return 0;
}

long CMacCertificate::examineTrust(SecTrustRef trust, SecTrustResultType trustType, eCertContextID context,
                                   bool revocationFlag, auto_cfref<CFArrayRef>& chain, unsigned int& confirmReasons)
{
    // Handles the results that may call for a prompt. It leaves the chain for the checks that
    // follow in Verify; if the result code or the evidence cannot be read, the chain stays null
    // and they use their fallbacks.
    MAC_CERT_TRACE("Certificate may require a user prompt. Examining certificate.");
    // The bits this examination finds, for the root test below; those the
    // caller brought stay in confirmReasons as they are.
    unsigned int found = 0;
    const auto raise = [&](unsigned int bits) {
        found |= bits;
        confirmReasons |= bits;
    };
    // Returns 0 on purpose: the reason bits carry the refusal, and Verify goes on to its remaining
    // checks.
    const auto unsuccessful = []() {
        HVX_LOG_DEBUG('W', "Examination of certificate completed unsuccessfully. Certificate verification failed.");
        return 0L;
    };
    // In contrast to the helper above this yields an error code, which makes Verify return at
    // once. Bits raised before it stay in confirmReasons.
    const auto unexpected = []() {
        HVX_LOG_RC('E', "Verify", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED,
                   "Unexpected status code. Certificate verification failed. User will not be prompted.");
        return CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED;
    };

    OSStatus code = 0;
    OSStatus status = SecTrustGetCssmResultCode(trust, &code);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecTrustGetCssmResultCode", static_cast<unsigned>(status),
                   "Failed to get CSSM result (%d). %s", static_cast<int>(status), StatusText(status).c_str());
        raise(CERT_CONFIRM_UNSPECIFIED);
        return unsuccessful();
    }
    MAC_CERT_TRACE("CSSM result: %d", static_cast<int>(code));
    // Looks at the code for the evaluation as a whole. A code that has a row in the table but no
    // case here, such as 0x80012400 for a name mismatch, raises nothing at this point; its bit
    // comes from the status codes of the single certificates below.
    switch (static_cast<uint32_t>(code)) {
    case 0x8001210A:
        raise(CERT_CONFIRM_EXPIRED);
        MAC_CERT_TRACE("Certificate is expired.");
        break;
    case 0x8001210B:
        raise(CERT_CONFIRM_NOT_YET_VALID);
        MAC_CERT_TRACE("Certificate isn't valid yet.");
        break;
    case 0x80012112:
    case 0x8001212A:
        raise(CERT_CONFIRM_UNTRUSTED_SOURCE);
        MAC_CERT_TRACE("Certificate is from an untrusted source.");
        break;
    case 0x8001240D:
        // The same rule as in ReasonOfStatus: without the flag, missing revocation information is
        // only traced.
        if (revocationFlag) {
            raise(CERT_CONFIRM_NO_REVOCATION_INFO);
            HVX_LOG_DEBUG('W', "Status code: Unable to check revocation. Will prompt user.");
        } else {
            MAC_CERT_TRACE("Status code: Unable to check revocation, but revocation errors are being ignored");
        }
        break;
    default:
        // A code no table knows could hide anything: it is never taken for
        // a certificate that merely needs a prompt.
        if (FindStatusRow(code) == nullptr)
            return unexpected();
        break;
    }

    // The evidence is an array parallel to the chain, with entry i describing certificate i. It
    // belongs to the trust object and must not be freed here, while the chain is a reference of
    // our own.
    CSSM_TP_APPLE_EVIDENCE_INFO* evidence = nullptr;
    SecTrustResultType again = kSecTrustResultInvalid;
    status = SecTrustGetResult(trust, &again, &chain.ref(), &evidence);
    // Stays 0 unless the call succeeded and gave a chain, so a null array is never counted.
    // Missing evidence is accepted only for an empty chain, where no entry would be read.
    const CFIndex count = status == errSecSuccess && chain.get() != nullptr ? CFArrayGetCount(chain) : 0;
    if (status != errSecSuccess || chain.get() == nullptr || (count > 0 && evidence == nullptr)) {
        HVX_LOG_RC('E', "SecTrustGetResult", static_cast<unsigned>(status), "Failed to get trust result (%d). %s",
                   static_cast<int>(status), StatusText(status).c_str());
        // Dropped so that Verify does not take a chain from a failed reading for a usable one.
        chain.adopt(nullptr);
        raise(CERT_CONFIRM_UNSPECIFIED);
        return unsuccessful();
    }
    MAC_CERT_TRACE("Number of certificates in trust array: %d", static_cast<int>(count));
    // The array runs from the verified certificate to the end of the chain, and one bad
    // certificate anywhere in it is enough to raise a bit.
    for (CFIndex i = 0; i < count; ++i) {
        const CSSM_TP_APPLE_EVIDENCE_INFO& info = evidence[i];
        MAC_CERT_TRACE("Examining certificate %d", static_cast<int>(i + 1));
        MAC_CERT_TRACE("Examining status bits. StatusBits: %d", static_cast<int>(info.StatusBits));
        // The two validity bits are looked at as alternatives: if a certificate has both, only the
        // expired reason is raised here.
        if ((info.StatusBits & CSSM_CERT_STATUS_EXPIRED) != 0) {
            MAC_CERT_TRACE("Certificate is expired.");
            raise(CERT_CONFIRM_EXPIRED);
        } else if ((info.StatusBits & CSSM_CERT_STATUS_NOT_VALID_YET) != 0) {
            MAC_CERT_TRACE("Certificate is not valid yet.");
            raise(CERT_CONFIRM_NOT_YET_VALID);
        }
        MAC_CERT_TRACE("Examining status codes. Number of status codes: %d", static_cast<int>(info.NumStatusCodes));
        // The pointer is tested along with the count, so an entry that announces codes but has no
        // array is passed over without a read through null.
        for (uint32_t j = 0; j < info.NumStatusCodes && info.StatusCodes != nullptr; ++j) {
            const CSSM_RETURN statusCode = info.StatusCodes[j];
            if (statusCode != CSSM_OK)
                cssmPerror("Server Certificate Verification", statusCode);
            const StatusRow* row = FindStatusRow(statusCode);
            // A single unknown code ends the whole examination, even if every other code was
            // harmless.
            if (row == nullptr)
                return unexpected();
            // A result of 0, for no error or an ignored revocation problem, leaves both sets of
            // bits as they were.
            raise(ReasonOfStatus(*row, revocationFlag));
        }
    }
    MAC_CERT_TRACE("Finished examining trust array.");

    // Must come before the root test, which reads found. The condition and the clearing use
    // confirmReasons, so an expired bit that the caller brought goes as well. If expiry was the
    // only finding, found becomes 0 and a chain that ends in a root can still pass.
    if (context == CERT_CONTEXT_CODE_SIGNING && (confirmReasons & CERT_CONFIRM_EXPIRED) != 0) {
        MAC_CERT_TRACE("Certificate expiration is being ignored for code signing.");
        found &= ~CERT_CONFIRM_EXPIRED;
        confirmReasons &= ~CERT_CONFIRM_EXPIRED;
    }

    // The last entry is the top of the chain. The count is tested first because an empty chain
    // would otherwise read before the start of the evidence; such a chain goes to the else branch
    // and counts as untrusted.
    if (count > 0 && (evidence[count - 1].StatusBits & CSSM_CERT_STATUS_IS_ROOT) != 0) {
        // Success needs a root, no finding and a type other than Confirm. Bits that the caller
        // brought do not stand in the way, since only found is tested.
        if (found == 0 && trustType != kSecTrustResultConfirm) {
            MAC_CERT_TRACE("Examination of certificate completed successfully. Certificate is valid.");
            return 0;
        }
        // Only Confirm gets here without a finding. The general bit is raised so that the caller
        // has a reason to prompt and does not take the 0 below for acceptance.
        if (found == 0) {
            raise(CERT_CONFIRM_UNSPECIFIED);
            HVX_LOG_DEBUG('W', "Certificate is valid, but the OS indicated that a prompt is required. Will prompt the "
                               "user");
        }
    } else {
        // Added to whatever was found before, so an expired certificate without a root reports
        // both reasons.
        raise(CERT_CONFIRM_UNTRUSTED_SOURCE);
        HVX_LOG_DEBUG('W', "Certificate does not chain to a trusted root.");
    }
    return unsuccessful();
}

long CMacCertificate::verifyFIPSPolicy(CFArrayRef chain, unsigned int& confirmReasons)
{
    if (chain == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    long rc = 0;
    // One parser object serves the whole chain; each Open in the loop loads the next certificate
    // into it.
    COpenSSLCertificate certificate(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", rc);
        return rc;
    }
    for (CFIndex i = 0; i < CFArrayGetCount(chain); ++i) {
        auto_cfref<CFDataRef> data(CopyDataAt(chain, i, rc));
        if (rc != 0)
            return rc;
        if (data.get() == nullptr)
            continue;
        rc = certificate.Open(static_cast<unsigned int>(CFDataGetLength(data)), CFDataGetBytePtr(data));
        if (rc != 0) {
            HVX_LOG_ERROR("Open", rc);
            return rc;
        }
        // The check adds its own reasons to confirmReasons. The first certificate that fails ends
        // the loop, so later ones add no details, and Verify then sets the general FIPS bit on
        // top.
        rc = certificate.IsFIPSCompliant(confirmReasons);
        if (rc != 0) {
            HVX_LOG_ERROR("IsFIPSCompliant", rc);
            return rc;
        }
    }
    return 0;
}

long CMacCertificate::verifyCertificatePinPolicy(CFArrayRef certificates)
{
    CAppLog::LogMessage(MID_QRNCOMMONCRYPT_I_CERT_PIN_CHECK);
    if (certificates == nullptr) {
        HVX_LOG_RC('E', "verifyCertificatePinPolicy", CERTIFICATE_ERROR_BAD_PARAMETER, "NULL certificate array");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // Only a match makes this method return 0. An empty array, or one in which no certificate can
    // be read, ends in the same failure as a mismatch.
    long rc = 0;
    COpenSSLCertificate certificate(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", rc);
        return rc;
    }
    // Common-name text to pin of every certificate that did not match.
    std::map<std::string, std::string> mismatches;
    for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
        auto_cfref<CFDataRef> data(CopyDataAt(certificates, i, rc));
        // Unlike the FIPS check, an unreadable entry does not stop the loop, whatever rc says: it
        // cannot match, but another certificate still may.
        if (data.get() == nullptr)
            continue;
        rc = certificate.Open(static_cast<unsigned int>(CFDataGetLength(data)), CFDataGetBytePtr(data));
        if (rc != 0) {
            HVX_LOG_ERROR("Open", rc);
            continue;
        }
        std::string pin;
        std::string commonNames;
        // One match is enough, wherever in the array it stands, so a pin may name the server's
        // certificate or one of its issuers. The rest are then not looked at, and mismatches
        // collected so far are not logged.
        if (certificate.VerifyCertificatePinPolicy(m_pinList, pin, commonNames) == 0) {
            const std::string matched = "\n" + commonNames;
            CAppLog::LogMessage(MID_QRNCOMMONCRYPT_I_CERT_PIN_CHECK_SUCCESS, matched.c_str());
            return 0;
        }
        // Certificates with the same common-name text share one entry, and the last one wins. This
        // affects only the log message, not the result.
        mismatches[commonNames] = pin.empty() ? "Indeterminate" : pin;
    }
    // The map is sorted by name, so entries for Leaf with an empty pin and for CA with the pin
    // 1234 give a line "CA => 1234" followed by "Leaf => Indeterminate".
    std::string hashes;
    for (const auto& [commonNames, pin] : mismatches)
        hashes += "\n" + commonNames + " => " + pin;
    CAppLog::LogMessage(MID_QRNCOMMONCRYPT_E_CERT_PIN_CHECK_FAILURE, hashes.c_str());
    return CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED;
}

// ---- Signing ----

long CMacCertificate::HashAndSign(const unsigned char* data, unsigned int dataLength, unsigned char* signature,
                                  unsigned int& signatureLength, eHashAlg algorithm, eRSAPaddingType padding)
{
    // A null signature is allowed only with length 0. That is the way to ask for the size: the
    // call returns CERTIFICATE_ERROR_INSUFFICIENT_BUFFER and puts the size needed into
    // signatureLength.
    if (data == nullptr || (signature == nullptr && signatureLength != 0)) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_BAD_PARAMETER, "Invalid data or signature buffer");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    if (m_pOSSLCert == nullptr) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_NULL_POINTER, "OpenSSL cert pointer is null");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    // 64 bytes hold a SHA-512 digest, the longest of the hashes that getKeyAlg knows. The length
    // goes in as the capacity and comes back as the real size, so for SHA-256 the vector is cut to
    // 32 below.
    std::vector<unsigned char> digest(64);
    unsigned int digestLength = static_cast<unsigned int>(digest.size());
    long rc = hashData(data, dataLength, algorithm, digest.data(), digestLength);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::hashData", rc);
        return rc;
    }
    digest.resize(digestLength);

    eCertKeyType keyType = CERT_KEY_TYPE_UNKNOWN;
    unsigned int keyBits = 0;
    unsigned int maximum = 0;
    rc = m_pOSSLCert->GetKeyInfo(keyType, keyBits, maximum);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetKeyInfo", rc);
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    // If the key's maximum is 256, a caller that passes 0 or 128 gets 256 back and must call again
    // with a buffer of that size. This comes before the identity test, so a bare certificate can
    // still report the size although it cannot sign.
    if (signatureLength < maximum) {
        signatureLength = maximum;
        return CERTIFICATE_ERROR_INSUFFICIENT_BUFFER;
    }
    if (m_identity == nullptr) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_SIGN_FAILED, "A certificate without identity cannot sign");
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    SecKeyRef key = nullptr;
    // Yields a reference to the key, not its bytes. The platform does the signing, which is why
    // keys kept on a token can be used in the same way.
    const OSStatus status = SecIdentityCopyPrivateKey(m_identity, &key);
    auto_cfref<SecKeyRef> heldKey(key);
    if (status != errSecSuccess || key == nullptr) {
        HVX_LOG_RC('E', "SecIdentityCopyPrivateKey", static_cast<unsigned>(status), "%s", StatusText(status).c_str());
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    auto_cfref<CFStringRef> keyAlgorithm;
    // Every failure from here on is reported as CERTIFICATE_ERROR_SIGN_FAILED; the more exact code
    // appears only in the log.
    rc = getKeyAlg(keyType, keyBits, algorithm, padding, keyAlgorithm);
    if (rc != 0) {
        HVX_LOG_ERROR("getKeyAlg", rc);
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    // The algorithm follows the curve, so a 384-bit key used with SHA-256 would pair a 32-byte
    // digest with an algorithm meant for 48 bytes. The adjustment has to happen before the digest
    // is copied into toSign.
    if (keyType == CERT_KEY_TYPE_ECDSA) {
        rc = COpenSSLCertUtils::AdjustECDSADigest(digest, keyBits, algorithm);
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::AdjustECDSADigest", rc);
            return CERTIFICATE_ERROR_SIGN_FAILED;
        }
    }
    // A key, above all one on a token, may support only some algorithms. Asking first gives a
    // clear log line in place of a failed signing call.
    if (!SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeSign, keyAlgorithm)) {
        HVX_LOG_RC('E', "SecKeyIsAlgorithmSupported", CERTIFICATE_ERROR_SIGN_FAILED,
                   "SecKeyIsAlgorithmSupported returned false");
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    auto_cfref<CFDataRef> toSign(CFDataCreate(nullptr, digest.data(), static_cast<CFIndex>(digest.size())));
    if (toSign.get() == nullptr) {
        HVX_LOG_RC('E', "CFDataCreate", CERTIFICATE_ERROR_SIGN_FAILED, "CFDataCreate failed");
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    CFErrorRef error = nullptr;
    auto_cfref<CFDataRef> made(SecKeyCreateSignature(key, keyAlgorithm, toSign, &error));
    // The error is owned by this method as well; the holder releases it on both the failing and
    // the successful path.
    auto_cfref<CFErrorRef> heldError(error);
    if (made.get() == nullptr) {
        HVX_LOG_RC('E', "SecKeyCreateSignature", CERTIFICATE_ERROR_SIGN_FAILED, "SecKeyCreateSignature failed: %s",
                   CoreFoundationUtils::CFErrorToString(error).c_str());
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    std::vector<unsigned char> bytes(CFDataGetBytePtr(made), CFDataGetBytePtr(made) + CFDataGetLength(made));
    // The platform returns an ECDSA signature as a DER sequence of two integers, whose length
    // varies. The caller gets the raw form instead; RSA signatures are passed on as they are.
    if (keyType == CERT_KEY_TYPE_ECDSA) {
        std::vector<unsigned char> raw;
        rc = COpenSSLCertUtils::GetRawSigFromECDSASig(keyBits, bytes, raw);
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::GetRawSigFromECDSASig", rc);
            return CERTIFICATE_ERROR_SIGN_FAILED;
        }
        bytes.swap(raw);
    }
    // signatureLength still holds the caller's capacity here, so this test keeps the copy below
    // within the buffer. It comes after the conversion because the raw form is what gets copied.
    if (bytes.size() > signatureLength) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_SIGN_FAILED,
                   "SecTransform/SecKeyCreateSignature returned more data than expected");
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    std::memcpy(signature, bytes.data(), bytes.size());
    // Set to the real size only on success, which may be less than the capacity the caller passed.
    signatureLength = static_cast<unsigned int>(bytes.size());
    return 0;
}

long CMacCertificate::GetClientSignCapabilities(std::string& algorithms, bool& supported)
{
    // Both outputs are reset first, so after an error the caller finds an empty list and false.
    algorithms.clear();
    supported = false;
    if (m_pOSSLCert == nullptr) {
        HVX_LOG_RC('E', "GetClientSignCapabilities", CERTIFICATE_ERROR_NULL_POINTER, "OpenSSL cert pointer is null");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    // The parse alone could tell the key type, but only the private key can say which algorithms
    // it supports, so a bare certificate is refused.
    if (m_identity == nullptr) {
        HVX_LOG_RC('E', "GetClientSignCapabilities", CERTIFICATE_ERROR_NULL_POINTER, "SecIdentityRef pointer is null");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    eCertKeyType keyType = CERT_KEY_TYPE_UNKNOWN;
    unsigned int keyBits = 0;
    unsigned int maximum = 0;
    const long rc = m_pOSSLCert->GetKeyInfo(keyType, keyBits, maximum);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetKeyInfo", rc);
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    SecKeyRef key = nullptr;
    const OSStatus status = SecIdentityCopyPrivateKey(m_identity, &key);
    auto_cfref<SecKeyRef> heldKey(key);
    if (status != errSecSuccess || key == nullptr) {
        HVX_LOG_RC('E', "SecIdentityCopyPrivateKey", static_cast<unsigned>(status), "%s", StatusText(status).c_str());
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    struct Capability {
        eCertKeyType keyType;
        unsigned int keyBits; // 0: any
        SecKeyAlgorithm algorithm;
        const char* entry;
        bool setsFlag;
    };
    // The order of the rows is the order in which entries are added, with PKCS1 before PSS for
    // RSA. The last column decides whether an entry sets supported: an RSA key that can do only
    // PKCS1 gives a filled list and a return of 0, but supported stays false.
    const Capability capabilities[] = {
        {CERT_KEY_TYPE_RSA, 0, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256, "RSA+SHA256", false},
        {CERT_KEY_TYPE_RSA, 0, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA384, "RSA+SHA384", false},
        {CERT_KEY_TYPE_RSA, 0, kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA512, "RSA+SHA512", false},
        {CERT_KEY_TYPE_RSA, 0, kSecKeyAlgorithmRSASignatureDigestPSSSHA256, "RSA-PSS+SHA256", true},
        {CERT_KEY_TYPE_RSA, 0, kSecKeyAlgorithmRSASignatureDigestPSSSHA384, "RSA-PSS+SHA384", true},
        {CERT_KEY_TYPE_RSA, 0, kSecKeyAlgorithmRSASignatureDigestPSSSHA512, "RSA-PSS+SHA512", true},
        {CERT_KEY_TYPE_ECDSA, 256, kSecKeyAlgorithmECDSASignatureDigestX962SHA256, "ECDSA+SHA256", true},
        {CERT_KEY_TYPE_ECDSA, 384, kSecKeyAlgorithmECDSASignatureDigestX962SHA384, "ECDSA+SHA384", true},
        {CERT_KEY_TYPE_ECDSA, 521, kSecKeyAlgorithmECDSASignatureDigestX962SHA512, "ECDSA+SHA512", true},
    };
    for (const Capability& capability : capabilities) {
        // Leaves the rows that fit the key: all six RSA rows for an RSA key of any size, but a
        // single row for a 256-bit ECDSA key, which can therefore offer only ECDSA+SHA256.
        if (capability.keyType != keyType || (capability.keyBits != 0 && capability.keyBits != keyBits))
            continue;
        if (SecKeyIsAlgorithmSupported(key, kSecKeyOperationTypeSign, capability.algorithm)) {
            AddSigalgToList(capability.entry, algorithms);
            supported = supported || capability.setsFlag;
        }
    }
    // Happens when the key refuses every algorithm asked about, or when no row fits it, as with an
    // ECDSA key of 224 bits.
    if (algorithms.empty()) {
        HVX_LOG_RC('E', "GetClientSignCapabilities", CERTIFICATE_ERROR_UNEXPECTED, "No supported signing algorithm");
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    return 0;
}
