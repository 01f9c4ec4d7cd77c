/*
 * Wraps one X.509 certificate with an optional PEM key file, verifies it as a peer's certificate
 * and signs with its key. Callers load the certificate through a constructor or Open, add chain
 * material with AddVerificationCert and anchors with SetTrusted, then call Verify, which releases
 * the anchors at its end. OpenSSL reports problems to a static callback that sees only the
 * context, so two static maps keyed by that context, guarded by one lock, carry data between it
 * and Verify. Signing takes a separate path: HashAndSign has the private key read afresh from its
 * file, decrypted with the stored password and matched against the certificate before use.
 */
#include "crypto/CFileCertificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/COpensslUtility.h"
#include "crypto/CSubjectAltName.h"
#include "crypto/CVerifyServerName.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CWipedBuffer.h"
#include "platform/PosixFile.h"

// Problems the callback let pass, as CERT_CONFIRM bits for the verification running on that
// context. Verify moves them into its confirmReasons and erases the entry, because the address
// means nothing once the context is freed.
std::map<X509_STORE_CTX*, unsigned int> CFileCertificate::sm_confirmReasonsForCtx;
// Set by Verify before the chain is checked, when the certificate being verified is itself among
// the anchors. The callback reads it to decide whether a missing issuer or a wrong purpose
// matters.
std::map<X509_STORE_CTX*, bool> CFileCertificate::sm_confirmLeafTrustedForCtx;
// Guards both maps, which all instances share. It must not be held across X509_verify_cert, since
// verify_callback takes it during that call.
CManualLock CFileCertificate::sm_verificationLock(500);

namespace {
// A private-key file is larger than this only by mistake.
constexpr size_t kKeyFileLimit = 1024 * 1024;

// The key file's bytes, refused when anyone but the user running this
// process owns it or when its group or others have any access: a private key
// that others can read or replace is not the user's own.
long ReadKeyFile(const std::string& path, CWipedBuffer& bytes)
{
    CScopedFd fd;
    int error = OpenForReading(path, fd);
    if (error != 0) {
        HVX_LOG_RC('E', "open", CERTIFICATE_ERROR_PROVIDER_ERROR, "BIO_new_file failed on %s. %s", path.c_str(),
                   std::strerror(error));
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced in between. Directories, pipes and devices are
    // turned away here.
    struct stat info;
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        HVX_LOG_RC('E', "fstat", CERTIFICATE_ERROR_PROVIDER_ERROR, "Private key file %s is not a regular file",
                   path.c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // The owner is compared with the effective user of the process. Mode 0600 or 0400 passes; 0640
    // is refused because the group read bit, 040, falls within the mask.
    if (info.st_uid != geteuid() || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        HVX_LOG_RC('E', "fstat", CERTIFICATE_ERROR_PROVIDER_ERROR,
                   "Private key file %s refused: it must belong to the user and allow no access to others (owner "
                   "%u, mode %03o)",
                   path.c_str(), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 0777));
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    bytes.clear();
    unsigned char chunk[4096];
    for (;;) {
        size_t got = 0;
        error = ReadFully(fd.get(), chunk, sizeof(chunk), &got);
        // The bytes are stored before the error is looked at, because the last, short chunk
        // arrives together with the end-of-file code. A 5000-byte file comes as 4096 bytes and
        // then 904 with EIO. The size is tested before appending, so bytes never grows past the
        // limit; a file of exactly 1048576 bytes is still accepted.
        const bool appended = bytes.size() + got <= kKeyFileLimit && bytes.append(chunk, got);
        // The stack buffer holds key material, so it is wiped on each pass, before any of the
        // returns below.
        CWipedBuffer::Wipe(chunk, sizeof(chunk));
        if (!appended) {
            bytes.clear();
            HVX_LOG_RC('E', "read", CERTIFICATE_ERROR_PROVIDER_ERROR, "Private key file %s is too large",
                       path.c_str());
            return CERTIFICATE_ERROR_PROVIDER_ERROR;
        }
        if (error == EIO)
            return 0; // the end of the file
        if (error != 0) {
            bytes.clear();
            HVX_LOG_RC('E', "read", CERTIFICATE_ERROR_PROVIDER_ERROR, "Failed to read %s. %s", path.c_str(),
                       std::strerror(error));
            return CERTIFICATE_ERROR_PROVIDER_ERROR;
        }
    }
}
} // namespace

// ---- Construction ----

CFileCertificate::CFileCertificate(long& result, unsigned int storeType) : m_storeType(storeType) { result = 0; }

// For a certificate without a key file. The empty key path makes GetCertType and GetProperties
// report it as a server certificate.
CFileCertificate::CFileCertificate(long& result, unsigned int storeType, X509* certificate)
    : CFileCertificate(result, storeType, certificate, std::string(), std::string())
{
}

// A constructor cannot return an error, so the outcome is in result, which the caller must check
// before using the object. On failure no certificate view is attached, and the methods that need
// one return an error of their own.
CFileCertificate::CFileCertificate(long& result, unsigned int storeType, X509* certificate,
                                   std::string certificatePath, std::string keyPath)
    : m_storeType(storeType), m_keyPath(std::move(keyPath)), m_certificatePath(std::move(certificatePath))
{
    result = 0;
    COpenSSLCertificate* view = new (std::nothrow) COpenSSLCertificate(certificate, result);
    // When the allocation fails the view's constructor never runs and result is still 0, so the
    // failure has to be set here.
    if (view == nullptr)
        result = CERTIFICATE_ERROR_MEMALLOC_FAILED;
    if (result != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", result);
        delete view;
        return;
    }
    m_pOSSLCert = view;
}

CFileCertificate::~CFileCertificate()
{
    // Both stacks hold a reference of their own to each certificate, which pop_free gives back. It
    // accepts a null stack, so an object that was never given certificates needs no test.
    sk_X509_pop_free(m_pIntermediates, X509_free);
    releaseTrusted();
    delete m_pOSSLCert;
    m_pOSSLCert = nullptr;
    SecureString<std::string>::Reset(static_cast<std::string&>(m_password));
}

// Replaces the certificate with one decoded from DER. The old one is deleted before decoding, so
// after a decoding failure the object has no certificate at all, whereas a bad parameter leaves
// the old one in place. The key path is not touched; getPrivateKey later checks that the key still
// fits.
long CFileCertificate::Open(unsigned int length, const unsigned char* der)
{
    if (length == 0 || der == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    delete m_pOSSLCert;
    m_pOSSLCert = nullptr;
    COpenSSLCertificate* view = nullptr;
    const long rc = COpenSSLCertUtils::GetOpenSSLCertFromDER(length, der, view);
    if (view == nullptr) {
        HVX_LOG_RC('E', "COpenSSLCertUtils::GetOpenSSLCertFromDER", rc, "m_pOSSLCert = NULL");
        return rc != 0 ? rc : CERTIFICATE_ERROR_NULL_POINTER;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetOpenSSLCertFromDER", rc);
        delete view;
        return rc;
    }
    m_pOSSLCert = view;
    return 0;
}

long CFileCertificate::DeleteFromStore() { return CERTIFICATE_ERROR_NOT_IMPLEMENTED; }

// Keeps the password for the next read of the key file; it is not tried here, so a wrong one shows
// up only in HashAndSign. Null keeps the earlier password, while an empty string replaces it.
long CFileCertificate::SetPassword(const char* password)
{
    if (password != nullptr)
        m_password = SecureString<std::string>(password);
    return 0;
}

// Adds a certificate that may help to build the chain but is not trusted for it: Verify passes
// this stack to OpenSSL as untrusted. Unlike the anchors, these certificates stay for later Verify
// calls. Bytes that do not decode are skipped and still return 0, so one bad entry does not stop a
// caller that adds several.
long CFileCertificate::AddVerificationCert(unsigned int length, const unsigned char* der)
{
    if (der == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (m_pIntermediates == nullptr) {
        m_pIntermediates = sk_X509_new_null();
        if (m_pIntermediates == nullptr)
            return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    const unsigned char* cursor = der;
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(length));
    // On success the stack takes over the reference from d2i_X509; if the push fails it is still
    // ours to free.
    if (certificate != nullptr && sk_X509_push(m_pIntermediates, certificate) <= 0)
        X509_free(certificate);
    // A failed decode leaves entries in the thread's OpenSSL error queue, which a later, unrelated
    // call could otherwise report as its own.
    ERR_clear_error();
    return 0;
}

unsigned int CFileCertificate::GetStoreType() const { return m_storeType; }

// ---- Readers that know the key file ----

long CFileCertificate::GetProperties(CERT_PROPERTIES*& properties)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    const long rc = m_pOSSLCert->GetProperties(properties);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertificate::GetProperties", rc);
    // Without a key file the certificate can only be a server's.
    if (properties != nullptr && properties->certType != CERT_TYPE_SERVER && m_keyPath.empty())
        properties->certType = CERT_TYPE_SERVER;
    return rc;
}

// The type from the certificate's own contents, corrected by whether a key file is known. A
// certificate that reads as a client's but has an empty key path is returned as CERT_TYPE_SERVER,
// and so is one of unknown type. On failure before the reading starts, type is CERT_TYPE_UNKNOWN.
long CFileCertificate::GetCertType(eCertType& type)
{
    type = CERT_TYPE_UNKNOWN;
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const long rc = m_pOSSLCert->GetCertType(type);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetCertType", rc);
        return rc;
    }
    if (type != CERT_TYPE_SERVER && m_keyPath.empty())
        type = CERT_TYPE_SERVER;
    return 0;
}

long CFileCertificate::GetSubjectAltName(CSubjectAltName& names)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const long rc = m_pOSSLCert->GetSubjectAltName(names);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertificate::GetSubjectAltName", rc);
    return rc;
}

long CFileCertificate::GetCNList(std::list<std::string>& names)
{
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NULL_POINTER;
    const long rc = m_pOSSLCert->GetCNList(names);
    if (rc != 0)
        HVX_LOG_ERROR("COpenSSLCertificate::GetCNList", rc);
    return rc;
}

// ---- Trust anchors ----

long CFileCertificate::SetTrusted(STACK_OF(X509) * certificates)
{
    // Must be called before each Verify, which drops the set when it finishes. The caller keeps
    // its own stack and references. An empty stack is accepted and means that nothing is trusted.
    // If a step below fails, the anchors added so far stay until the next release.
    if (certificates == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    releaseTrusted();
    m_pTrusted = sk_X509_new_null();
    if (m_pTrusted == nullptr)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (certificate == nullptr)
            continue;
        // Shared rather than copied: a copy would lose the trust settings of a
        // "TRUSTED CERTIFICATE" file, and a CA rejected for servers would pass.
        if (X509_up_ref(certificate) != 1)
            return CERTIFICATE_ERROR_PROVIDER_ERROR;
        // The stack now owns the reference taken above. If the push fails, that reference has to
        // be returned here or the certificate would leak.
        if (sk_X509_push(m_pTrusted, certificate) <= 0) {
            X509_free(certificate);
            return CERTIFICATE_ERROR_PROVIDER_ERROR;
        }
    }
    return 0;
}

void CFileCertificate::releaseTrusted()
{
    // The pointer is cleared after the release because this runs from SetTrusted, Verify and the
    // destructor; a stale pointer would be freed twice.
    sk_X509_pop_free(m_pTrusted, X509_free);
    m_pTrusted = nullptr;
}

// Tells whether this very certificate is one of the anchors, as when a server's own certificate is
// placed among the authority files. Digests of the whole encoded certificate are compared, so a
// separately loaded copy matches, while another certificate with the same subject does not.
// Without anchors or a certificate the answer is false.
bool CFileCertificate::isTrusted()
{
    if (m_pTrusted == nullptr)
        return false;
    X509* own = m_pOSSLCert != nullptr ? m_pOSSLCert->GetX509Cert() : nullptr;
    if (own == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL cert");
        return false;
    }
    unsigned char ownDigest[EVP_MAX_MD_SIZE];
    unsigned int ownLength = 0;
    if (X509_digest(own, EVP_sha1(), ownDigest, &ownLength) != 1)
        return false;
    for (int i = 0; i < sk_X509_num(m_pTrusted); ++i) {
        X509* trusted = sk_X509_value(m_pTrusted, i);
        if (trusted == nullptr) {
            HVX_LOG_DEBUG('E', "Unexpected NULL cert in trusted stack");
            continue;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(trusted, EVP_sha1(), digest, &length) == 1 && length == ownLength &&
            std::memcmp(digest, ownDigest, length) == 0)
            return true;
    }
    return false;
}

// ---- Verification ----

long CFileCertificate::Verify(eCertContextID context, bool, const char* serverName, unsigned int& confirmReasons)
{
    // Problems the user may accept are collected as bits in confirmReasons, and other failures go
    // into the return value. Bits are added to what the caller passed in, so it should start at 0:
    // a bit left over from before would turn a clean result into the ask-user code.
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    const std::string name = serverName != nullptr ? serverName : "";
    X509* leaf = m_pOSSLCert->GetX509Cert();
    long result = 0;

    // The store is created empty and no default paths are loaded, so with no anchors set the
    // system's own certificate authorities are not consulted.
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr verification(X509_STORE_CTX_new());
    if (!store) {
        HVX_LOG_ERROR("X509_STORE_new", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED);
        result = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED;
    } else if (!verification) {
        HVX_LOG_ERROR("X509_STORE_CTX_new", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED);
        result = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED;
    } else if (X509_STORE_CTX_init(verification.get(), store.get(), leaf, m_pIntermediates) != 1) {
        HVX_LOG_ERROR("X509_STORE_CTX_init", CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED);
        result = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED;
    } else {
        // The context's address serves as the key under which the callback and this method
        // exchange data. The stack given below is only borrowed by the context, so m_pTrusted must
        // stay alive until the context is freed.
        X509_STORE_CTX* key = verification.get();
        // The store's certificate-authority files are the only trust anchors.
        if (m_pTrusted != nullptr)
            X509_STORE_CTX_set0_trusted_stack(key, m_pTrusted);
        {
            // A context at the address of an earlier one starts afresh.
            CManualLockGuard guard(sm_verificationLock);
            sm_confirmReasonsForCtx.erase(key);
            sm_confirmLeafTrustedForCtx.erase(key);
            if (isTrusted())
                sm_confirmLeafTrustedForCtx[key] = true;
        }
        // These two contexts do not require the certificate to be issued for TLS servers; the
        // others do, and a mismatch reaches the callback as X509_V_ERR_INVALID_PURPOSE.
        const int purpose = context == CERT_CONTEXT_IPSEC_SERVER || context == CERT_CONTEXT_CODE_SIGNING
                                ? X509_PURPOSE_ANY
                                : X509_PURPOSE_SSL_SERVER;
        X509_STORE_CTX_set_purpose(key, purpose);
        X509_STORE_CTX_set_verify_cb(key, verify_callback);
        // A result of 1 does not mean there were no problems: the callback also answers 1 for
        // those it records. An expired certificate with an otherwise good chain gives 1 here and
        // CERT_CONFIRM_EXPIRED in the map.
        const int verified = X509_verify_cert(key);
        {
            // Collected whether or not the chain passed, so a caller also sees the reasons found
            // before a fatal error. Both entries are erased to keep the maps from filling with
            // addresses of freed contexts.
            CManualLockGuard guard(sm_verificationLock);
            const auto found = sm_confirmReasonsForCtx.find(key);
            if (found != sm_confirmReasonsForCtx.end()) {
                confirmReasons |= found->second;
                sm_confirmReasonsForCtx.erase(found);
            }
            sm_confirmLeafTrustedForCtx.erase(key);
        }

        // Reached when the callback refused an error, so there is nothing to ask the user: the
        // result is a plain failure and the name and pin checks are skipped.
        if (verified != 1) {
            const int error = X509_STORE_CTX_get_error(key);
            HVX_LOG_RC('E', "X509_verify_cert", static_cast<unsigned>(error), "%s",
                       X509_verify_cert_error_string(error));
            result = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED;
        } else if (context == CERT_CONTEXT_CODE_SIGNING) {
            // What a signature proves does not lapse with its certificate.
            confirmReasons &= ~CERT_CONFIRM_EXPIRED;
        } else if (context == CERT_CONTEXT_GATEWAY_SERVER) {
            // The names below end at their first NUL; a name that goes on
            // after one must not pass for the shorter name.
            result = m_pOSSLCert->AnalyzeForSecurityThreat();
            if (result != 0) {
                HVX_LOG_ERROR("COpenSSLCertificate::AnalyzeForSecurityThreat", result);
            } else {
                CSubjectAltName altNames;
                long rc = m_pOSSLCert->GetAltNameExtensions(altNames);
                // A failure to read either list of names is only a warning. VerifyCertName then
                // decides on whatever names were obtained.
                if (rc != 0)
                    HVX_LOG_RC('W', "COpenSSLCertificate::GetAltNameExtensions", rc, nullptr);
                std::list<std::string> commonNames;
                rc = COpenSSLCertUtils::GetDistNameListByNID(leaf, NID_commonName, commonNames);
                if (rc != 0)
                    HVX_LOG_RC('W', "COpenSSLCertUtils::GetDistNameListByNID", rc, nullptr);
                result = CVerifyServerName::VerifyCertName(name, altNames, commonNames);
                if (result == CERTIFICATE_ERROR_VERIFY_NAME_FAILED) {
                    confirmReasons |= CERT_CONFIRM_NAME_MISMATCH;
                    HVX_LOG_RC('W', "CVerifyServerName::VerifyCertName", result, "server name verification failed");
                } else if (result != 0) {
                    HVX_LOG_ERROR("CVerifyServerName::VerifyCertName", result);
                }
            }
        }

        // Pins are checked only on a chain that OpenSSL accepted, and only if the sole failure so
        // far is the name. The check needs the context's chain, so it has to come before the
        // context is freed.
        if (verified == 1 && !m_pinList.empty() && (result == 0 || result == CERTIFICATE_ERROR_VERIFY_NAME_FAILED)) {
            X509StackPtr chain(X509_STORE_CTX_get1_chain(key));
            if (!chain) {
                result = CERTIFICATE_ERROR_BUILD_CHAIN_FAILED;
                HVX_LOG_ERROR("X509_STORE_CTX_get1_chain", result);
            } else {
                // A matching pin vouches for the server even when its name did not match.
                result = verifyCertificatePinPolicy(chain.get());
                if (result != 0)
                    HVX_LOG_ERROR("CFileCertificate::verifyCertificatePinPolicy", result);
                if (result == CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED)
                    confirmReasons |= CERT_CONFIRM_PIN_MISMATCH;
            }
        }
    }
    // The context goes first because it points at the store, the leaf, the intermediates and the
    // anchors without owning them.
    verification.reset();
    store.reset();

    // Outside FIPS and strict mode, a success with open reasons becomes a question for the user.
    // For an expired gateway certificate, result is 0 and confirmReasons holds
    // CERT_CONFIRM_EXPIRED, so the ask-user code is returned; for code signing that bit was
    // cleared above and the result stays 0.
    if (!COpenSSLCertificate::InFipsMode() && !COpenSSLCertificate::InStrictMode()) {
        if (result == 0 && confirmReasons != 0)
            result = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER;
    } else if (result == 0 || IsCertAskUserCode(result)) {
        // A failed policy check replaces even an ask-user result, so in these modes the user's
        // consent cannot stand in for compliance. A result that was already a definite failure
        // skips the check.
        unsigned int flags = 0;
        const long fips = verifyFIPSPolicy(flags);
        if (fips != 0) {
            confirmReasons |= CERT_CONFIRM_NOT_FIPS_COMPLIANT;
            HVX_LOG_ERROR("verifyFIPSPolicy", fips);
            result = fips;
        } else if (result == 0 && confirmReasons != 0) {
            result = CERTIFICATE_ERROR_VERIFY_CHAIN_POLICY_FAILED_ASKUSER;
        }
    }
    // The FIPS check above still needs the anchors; the next Verify needs a new set.
    releaseTrusted();
    return result;
}

int CFileCertificate::verify_callback(int ok, X509_STORE_CTX* context)
{
    // Called by OpenSSL during X509_verify_cert, both for problems, with ok 0, and for
    // certificates that pass. Returning 1 lets verification go on and 0 ends it. It may run for
    // several verifications at once, so it finds its own data by context under the lock.
    if (context == nullptr) {
        HVX_LOG_DEBUG('E', "unexpected NULL pointer");
        return 0;
    }
    bool leafTrusted = false;
    {
        CManualLockGuard guard(sm_verificationLock);
        const auto found = sm_confirmLeafTrustedForCtx.find(context);
        leafTrusted = found != sm_confirmLeafTrustedForCtx.end() && found->second;
    }
    // Log is the starting value, so an error that no case names, such as a bad certificate
    // signature, keeps OpenSSL's own verdict and ends the verification.
    enum { Pass, Record, Clear, Log } action = Log;
    unsigned int reason = 0;
    const int error = X509_STORE_CTX_get_error(context);
    switch (error) {
    case X509_V_OK:
        action = Pass;
        break;
    // Validity dates are recorded even when the leaf is itself an anchor; being trusted does not
    // extend its dates.
    case X509_V_ERR_CERT_NOT_YET_VALID:
        action = Record;
        reason = CERT_CONFIRM_NOT_YET_VALID;
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        action = Record;
        reason = CERT_CONFIRM_EXPIRED;
        break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_INVALID_CA:
        action = Record;
        reason = CERT_CONFIRM_UNTRUSTED_SOURCE;
        break;
    // These errors say that no trusted issuer was found. If the leaf is itself an anchor it needs
    // no issuer, so the error is cleared; otherwise the user may be asked.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_UNTRUSTED:
        action = leafTrusted ? Clear : Record;
        reason = CERT_CONFIRM_UNTRUSTED_SOURCE;
        break;
    case X509_V_ERR_INVALID_PURPOSE:
        action = leafTrusted ? Clear : Record;
        reason = CERT_CONFIRM_WRONG_PURPOSE;
        break;
    // Only the case of a single certificate not issued by itself is turned into a question for the
    // user. With a longer chain, or a certificate that names itself as issuer, action stays Log
    // and the error is fatal.
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: {
        if (leafTrusted) {
            action = Clear;
            break;
        }
        // A lone certificate that names another issuer: its issuer is unknown.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
        X509* current = X509_STORE_CTX_get_current_cert(context);
        if (chain != nullptr && sk_X509_num(chain) == 1 && current != nullptr &&
            X509_check_issued(current, current) != X509_V_OK) {
            action = Record;
            reason = CERT_CONFIRM_UNTRUSTED_SOURCE;
        }
        break;
    }
    default:
        break;
    }
    switch (action) {
    case Pass:
        return ok;
    case Record: {
        CManualLockGuard guard(sm_verificationLock);
        // The first use creates the entry with 0, and later problems add their bits. A certificate
        // that is both expired and from an unknown issuer ends with both bits set.
        sm_confirmReasonsForCtx[context] |= reason;
        return 1;
    }
    case Clear:
        // The error is removed from the context as well, so that it does not remain as the outcome
        // of the verification.
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    case Log:
        break;
    }
    HVX_LOG_RC('E', "X509_verify_cert", static_cast<unsigned>(error), "%s", X509_verify_cert_error_string(error));
    return ok;
}

long CFileCertificate::verifyCertificatePinPolicy(const STACK_OF(X509) * chain)
{
    // One matching certificate anywhere in the chain is enough, so a pin may name the server, an
    // intermediate or the root. Members that cannot be read are skipped and cannot match; a chain
    // without a match, including an empty one, fails.
    CAppLog::LogMessage(MID_QRNCOMMONCRYPT_I_CERT_PIN_CHECK);
    if (chain == nullptr) {
        HVX_LOG_RC('E', "verifyCertificatePinPolicy", CERTIFICATE_ERROR_BAD_PARAMETER, "Certificate chain is NULL");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    std::map<std::string, std::string> mismatches;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        const X509* member = sk_X509_value(chain, i);
        if (member == nullptr) {
            HVX_LOG_DEBUG('W', "X509 certificate got from the chain is NULL");
            continue;
        }
        long rc = 0;
        COpenSSLCertificate certificate(member, rc);
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertificate::COpenSSLCertificate", rc);
            continue;
        }
        std::string pin;
        std::string commonNames;
        if (certificate.VerifyCertificatePinPolicy(m_pinList, pin, commonNames) == 0) {
            const std::string matched = "\n" + commonNames;
            CAppLog::LogMessage(MID_QRNCOMMONCRYPT_I_CERT_PIN_CHECK_SUCCESS, matched.c_str());
            return 0;
        }
        // Kept only for the log message. Two certificates with the same common names share one
        // entry, and the later one's pin is shown.
        mismatches[commonNames] = pin.empty() ? "Indeterminate" : pin;
    }
    std::string hashes;
    for (const auto& [commonNames, pin] : mismatches)
        hashes += "\n" + commonNames + " => " + pin;
    CAppLog::LogMessage(MID_QRNCOMMONCRYPT_E_CERT_PIN_CHECK_FAILURE, hashes.c_str());
    return CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED;
}

long CFileCertificate::verifyFIPSPolicy(unsigned int& flags)
{
    // The pool borrows its certificates: they are pushed without a new reference and remain owned
    // by the two member stacks, so freeing the pool must not free them.
    X509ShallowStackPtr pool(sk_X509_new_null());
    X509StackPtr chain(sk_X509_new_null());
    if (!pool || !chain)
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    for (STACK_OF(X509)* source : {m_pIntermediates, m_pTrusted})
        for (int i = 0; source != nullptr && i < sk_X509_num(source); ++i)
            if (sk_X509_push(pool.get(), sk_X509_value(source, i)) <= 0)
                return CERTIFICATE_ERROR_PROVIDER_ERROR;
    // The chain is built again from intermediates and anchors together, which is why Verify must
    // not release the anchors before this runs.
    const long built = COpenSSLCertUtils::GetCertChain(m_pOSSLCert->GetX509Cert(), pool.get(), chain.get());
    if (built == 0) {
        for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
            unsigned int certificateFlags = 0;
            const long rc = COpenSSLCertificate::IsFIPSCompliant(sk_X509_value(chain.get(), i), certificateFlags);
            if (rc != 0) {
                HVX_LOG_ERROR("COpenSSLCertificate::IsFIPSCompliant", rc);
                return CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT;
            }
            // Flags are gathered over the whole chain, so a single certificate with a flag set
            // makes the check below fail, whichever position it has.
            flags |= certificateFlags;
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 3,
                            "COpenSSLCertificate::IsFIPSCompliant on cert index %d returned 0x%08x", i,
                            certificateFlags);
        }
    } else {
        HVX_LOG_RC('W', "COpenSSLCertUtils::GetCertChain", built, nullptr);
        // Without a chain the check falls back to this object alone, and the same test of flags
        // follows.
        const long rc = IsFIPSCompliant(flags);
        if (rc != 0) {
            HVX_LOG_ERROR("IsFIPSCompliant", rc);
            return CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT;
        }
    }
    if (flags != 0) {
        HVX_LOG_DEBUG('I', "COpenSSLCertificate::IsFIPSCompliant reason 0x%08x", flags);
        return CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT;
    }
    return 0;
}

// ---- Signing ----

long CFileCertificate::HashAndSign(const unsigned char* data, unsigned int dataLength, unsigned char* signature,
                                   unsigned int& signatureLength, eHashAlg algorithm, eRSAPaddingType padding)
{
    // Signs data, which is hashed here and must not be hashed beforehand. The signature buffer may
    // be null only with a length of 0, which asks for the size needed; data must be given even
    // then.
    if (data == nullptr) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_BAD_PARAMETER, "NULL data pointer");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    if (signature == nullptr && signatureLength != 0) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_NULL_POINTER, "Invalid length request paramters");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    if (m_pOSSLCert == nullptr) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_NOT_INITIALIZED, "OpenSSL cert pointer is null");
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    }
    eCertKeyType keyType = CERT_KEY_TYPE_UNKNOWN;
    unsigned int keyBits = 0;
    unsigned int maximum = 0;
    long rc = m_pOSSLCert->GetKeyInfo(keyType, keyBits, maximum);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::GetKeyInfo", rc);
        return rc;
    }
    const EVP_MD* digest = COpenSSLCertUtils::HashEnumToOpenSSLMD(algorithm, keyType);
    if (digest == nullptr) {
        HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_BAD_PARAMETER,
                   "COpenSSLCertUtils::HashEnumToOpenSSLMD failed");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    // Answered before the key file is opened, so asking for the size needs no password. If
    // GetKeyInfo gives a maximum of 256, a first call with length 0 returns
    // CERTIFICATE_ERROR_INSUFFICIENT_BUFFER and sets the length to 256; a second call with 256
    // bytes goes on to sign.
    if (signatureLength < maximum) {
        signatureLength = maximum;
        return CERTIFICATE_ERROR_INSUFFICIENT_BUFFER;
    }
    EVP_PKEY* rawKey = nullptr;
    rc = getPrivateKey(rawKey);
    if (rc != 0) {
        HVX_LOG_ERROR("CFileCertificate::getPrivateKey", rc);
        return rc;
    }
    // From here the key is owned by this pointer and is freed on every return below.
    EvpPkeyPtr key(rawKey);
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    // keyContext belongs to the digest context and must not be freed separately. The padding can
    // be set only after this call and before signing.
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, digest, nullptr, key.get()) != 1) {
        const std::string error = COpensslUtility::GetLastOpenSSLError();
        HVX_LOG_RC('E', context ? "EVP_DigestSignInit" : "EVP_MD_CTX_new", CERTIFICATE_ERROR_UNEXPECTED, "%s",
                   error.c_str());
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    if (keyType == CERT_KEY_TYPE_RSA) {
        int ok = 0;
        if (padding == RSA_PADDING_PKCS1) {
            ok = EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING);
        } else if (padding == RSA_PADDING_PSS) {
            // The salt as long as the digest.
            ok = EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, RSA_PSS_SALTLEN_DIGEST) == 1;
        } else {
            HVX_LOG_RC('E', "HashAndSign", CERTIFICATE_ERROR_BAD_PARAMETER, "Invalid padding type");
            return CERTIFICATE_ERROR_BAD_PARAMETER;
        }
        if (ok != 1) {
            const std::string error = COpensslUtility::GetLastOpenSSLError();
            HVX_LOG_RC('E', "EVP_PKEY_CTX_set_rsa_padding", CERTIFICATE_ERROR_UNEXPECTED, "%s", error.c_str());
            return CERTIFICATE_ERROR_UNEXPECTED;
        }
    }
    std::vector<unsigned char> made(maximum);
    size_t madeLength = made.size();
    if (EVP_DigestSign(context.get(), made.data(), &madeLength, data, dataLength) != 1) {
        const std::string error = COpensslUtility::GetLastOpenSSLError();
        HVX_LOG_RC('E', "EVP_DigestSign", CERTIFICATE_ERROR_SIGN_FAILED, "%s", error.c_str());
        return CERTIFICATE_ERROR_SIGN_FAILED;
    }
    made.resize(madeLength);
    // OpenSSL encodes an ECDSA signature in DER, whose length varies, while callers receive the
    // raw form. RSA signatures are passed on unchanged.
    if (keyType == CERT_KEY_TYPE_ECDSA) {
        std::vector<unsigned char> raw;
        rc = COpenSSLCertUtils::GetRawSigFromECDSASig(keyBits, made, raw);
        if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::GetRawSigFromECDSASig", rc);
            return CERTIFICATE_ERROR_SIGN_FAILED;
        }
        made.swap(raw);
    }
    // The converted signature can differ in length from what OpenSSL wrote, so the size is tested
    // again before copying. On success signatureLength becomes the actual length, which may be
    // below the maximum.
    if (made.size() > signatureLength) {
        signatureLength = static_cast<unsigned int>(made.size());
        return CERTIFICATE_ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(signature, made.data(), made.size());
    signatureLength = static_cast<unsigned int>(made.size());
    return 0;
}

long CFileCertificate::getPrivateKey(EVP_PKEY*& key)
{
    // Reads the key file anew on each call, so a replaced file takes effect at once and no
    // decrypted key is kept in the object. The key must be null on entry, or its old value would
    // be leaked. On success the caller owns it.
    if (key != nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (m_pOSSLCert == nullptr)
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    CWipedBuffer bytes;
    long rc = ReadKeyFile(m_keyPath, bytes);
    if (rc != 0)
        return rc;
    // The BIO reads straight from bytes without copying, so bytes must outlive it; being declared
    // first, it is destroyed last. The cast to int is within range because ReadKeyFile limits the
    // size to 1 MiB.
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        HVX_LOG_RC('E', "BIO_new_mem_buf", CERTIFICATE_ERROR_PROVIDER_ERROR, "BIO_new_file failed on %s. %s",
                   m_keyPath.c_str(), COpensslUtility::GetLastOpenSSLError().c_str());
        return CERTIFICATE_ERROR_PROVIDER_ERROR;
    }
    // OpenSSL asks for a password only if the key is encrypted. Resetting the flag before each
    // read lets the failure below tell a wrong or missing password from a file that holds no
    // usable key.
    m_passwordAsked = false;
    key = PEM_read_bio_PrivateKey(bio.get(), nullptr, privateKeyPasswordCB, this);
    if (key == nullptr) {
        rc = m_passwordAsked ? CERTIFICATE_ERROR_BAD_PASSWORD : CERTIFICATE_ERROR_PROVIDER_ERROR;
        ERR_clear_error();
        HVX_LOG_RC('E', "PEM_read_bio_PrivateKey", rc, "Failed to read private key from file: %s",
                   m_keyPath.c_str());
        return rc;
    }
    // Compares the key with the certificate's public key. Without this, a mismatched pair of files
    // would yield signatures that the peer rejects, with no sign here of the cause.
    if (X509_check_private_key(m_pOSSLCert->GetX509Cert(), key) != 1) {
        EVP_PKEY_free(key);
        key = nullptr;
        ERR_clear_error();
        HVX_LOG_RC('E', "X509_check_private_key", CERTIFICATE_ERROR_PRIVKEY_VERIFY_FAILED,
                   "Private key in %s does not belong to the certificate", m_keyPath.c_str());
        return CERTIFICATE_ERROR_PRIVKEY_VERIFY_FAILED;
    }
    return 0;
}

int CFileCertificate::privateKeyPasswordCB(char* buffer, int size, int, void* certificate)
{
    if (buffer == nullptr || certificate == nullptr || size < 0) {
        HVX_LOG_DEBUG('E', "Bad Parameter");
        return 0;
    }
    CFileCertificate* self = static_cast<CFileCertificate*>(certificate);
    // Set before the password is looked at, so that an encrypted key with no password stored is
    // reported as CERTIFICATE_ERROR_BAD_PASSWORD too.
    self->m_passwordAsked = true;
    if (self->m_password.length() == 0) {
        HVX_LOG_DEBUG('I', "Password length is zero");
        return 0;
    }
    // OpenSSL takes the length from the return value, so no terminating NUL is written. The copy
    // is limited to the buffer: with size 8 and a 12-character password, 8 bytes are copied and 8
    // is returned.
    const size_t count = std::min(self->m_password.length(), static_cast<size_t>(size));
    std::memcpy(buffer, self->m_password.c_str(), count);
    return static_cast<int>(count);
}
