#include "crypto/CCertHelper.h"

#include <algorithm>
#include <memory>
#include <new>

#include "crypto/CCertNameList.h"
#include "crypto/CCertPKCS7.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

namespace {
// The DER of certificate, or an empty vector.
std::vector<unsigned char> DerOf(X509* certificate)
{
    unsigned int length = 0;
    unsigned char* der = nullptr;
    if (CCertHelper::X509ToDER(certificate, length, der) != 0)
        return {};
    std::vector<unsigned char> bytes(der, der + length);
    delete[] der;
    return bytes;
}

void LogVerifyFailure(char importance, long rc)
{
    if (IsCertAskUserCode(rc))
        HVX_LOG_RC(importance, "CCollectiveCertStore::VerifyServerCertificate", rc, "Ask User Error");
    else
        HVX_LOG_RC(importance, "CCollectiveCertStore::VerifyServerCertificate", rc, nullptr);
}
} // namespace

CCertHelper::CCertHelper(long& result, unsigned int storeMask, const std::string& userName)
{
    result = CCollectiveCertStore::AcquireStore(m_pStore, storeMask, userName, CERT_CONTEXT_ANY);
    if (result != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::AcquireStore", result);
}

CCertHelper::~CCertHelper() = default;

long CCertHelper::SetCertificatePinList(const std::list<std::string>& pins) const
{
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> guard(m_lock);
    m_pinList = pins;
    return 0;
}

// ---- Verification ----

void CCertHelper::beginVerification()
{
    // Whatever another caller of the collective store left behind serves
    // nobody else's verification.
    clearVerificationCertificates();
    std::list<std::vector<unsigned char>> pending;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pending.swap(m_verificationCerts);
    }
    for (const std::vector<unsigned char>& der : pending) {
        const long rc = addToStore(der);
        if (rc != 0)
            HVX_LOG_RC('W', "CCollectiveCertStore::AddVerificationCertificate", rc, nullptr);
    }
}

long CCertHelper::verifyHeld(X509* leaf, eCertContextID certContext, const char* serverName,
                             unsigned int& confirmReasons, eCertVerifyRevocationType revocation, bool gatherReasons,
                             unsigned int serverStoreMask, char importance)
{
    std::list<std::string> pins;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        pins = m_pinList;
    }
    m_pStore->SetCertificatePinList(pins);
    m_pStore->SetServerVerificationStoreMask(serverStoreMask);
    const long rc =
        m_pStore->VerifyServerCertificate(leaf, certContext, serverName, confirmReasons, revocation, gatherReasons);
    if (rc != 0)
        LogVerifyFailure(importance, rc);
    return rc;
}

void CCertHelper::clearVerificationCertificates()
{
    const long rc = m_pStore->ClearVerificationCertificates();
    if (rc != 0 && rc != CERTSTORE_ERROR_NOT_IMPLEMENTED)
        HVX_LOG_RC('W', "CCollectiveCertStore::ClearVerificationCertificates", rc, nullptr);
}

long CCertHelper::addToStore(const std::vector<unsigned char>& der)
{
    if (der.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    return m_pStore->AddVerificationCertificate(static_cast<unsigned int>(der.size()), der.data());
}

long CCertHelper::collectVerificationCerts(const X509_STORE_CTX* context, std::list<std::vector<unsigned char>>& ders)
{
    X509_STORE_CTX* own = const_cast<X509_STORE_CTX*>(context);
    X509* leaf = X509_STORE_CTX_get0_cert(own);
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(own);
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* member = sk_X509_value(untrusted, i);
        if (member == nullptr)
            return CERTSTORE_ERROR_NULL_POINTER;
        if (leaf != nullptr && X509_cmp(member, leaf) == 0)
            continue;
        unsigned int length = 0;
        unsigned char* der = nullptr;
        const long rc = X509ToDER(member, length, der);
        if (rc != 0) {
            HVX_LOG_ERROR("CCertHelper::X509ToDER", rc);
            return rc;
        }
        ders.emplace_back(der, der + length);
        delete[] der;
    }
    return 0;
}

long CCertHelper::openChain(const X509_STORE_CTX* context, std::list<std::unique_ptr<CCertificate>>& opened)
{
    X509_STORE_CTX* own = const_cast<X509_STORE_CTX*>(context);
    const auto openCertificate = [&](X509* member) -> long {
        const std::vector<unsigned char> der = DerOf(member);
        if (der.empty()) {
            HVX_LOG_ERROR("CCertHelper::X509ToDER", CERTSTORE_ERROR_PROVIDER_ERROR);
            return CERTSTORE_ERROR_PROVIDER_ERROR;
        }
        CCertificate* certificate = nullptr;
        long rc = m_pStore->OpenCertificate(static_cast<unsigned int>(der.size()), der.data(), certificate);
        std::unique_ptr<CCertificate> held(certificate);
        if (rc == 0 && !held)
            rc = CERTSTORE_ERROR_CERT_NOT_FOUND;
        if (rc != 0) {
            HVX_LOG_ERROR("CCollectiveCertStore::OpenCertificate", rc);
            return rc;
        }
        opened.push_back(std::move(held));
        return 0;
    };
    X509* leaf = X509_STORE_CTX_get0_cert(own);
    if (leaf == nullptr) {
        HVX_LOG_ERROR("X509_STORE_CTX_get0_cert", CERTSTORE_ERROR_NULL_POINTER);
        return CERTSTORE_ERROR_NULL_POINTER;
    }
    if (const long rc = openCertificate(leaf))
        return rc;
    // A failure among the peer's other certificates only shortens the chain.
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(own);
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* member = sk_X509_value(untrusted, i);
        if (member == nullptr) {
            HVX_LOG_RC('W', "sk_X509_value", CERTSTORE_ERROR_NULL_POINTER, nullptr);
            break;
        }
        if (openCertificate(member) != 0)
            break;
    }
    return 0;
}

long CCertHelper::AddVerificationCerts(const X509_STORE_CTX* context)
{
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::list<std::vector<unsigned char>> ders;
    const long rc = collectVerificationCerts(context, ders);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::collectVerificationCerts", rc);
        return rc;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_verificationCerts.splice(m_verificationCerts.end(), ders);
    return 0;
}

long CCertHelper::AddVerificationCert(unsigned int length, const unsigned char* der)
{
    if (der == nullptr || length == 0)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> guard(m_lock);
    m_verificationCerts.emplace_back(der, der + length);
    return 0;
}

long CCertHelper::VerifyServerCertificate(const X509_STORE_CTX* context, eCertContextID certContext,
                                          const char* serverName, std::string& thumbprint,
                                          unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                          bool gatherReasons, unsigned int serverStoreMask)
{
    thumbprint.clear();
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;

    X509_STORE_CTX* own = const_cast<X509_STORE_CTX*>(context);
    std::list<std::vector<unsigned char>> intermediates;
    long added = 0;
    if (X509_STORE_CTX_get0_untrusted(own) != nullptr) {
        added = collectVerificationCerts(context, intermediates);
        if (added != 0)
            HVX_LOG_RC('W', "CCertHelper::AddVerificationCerts", added, nullptr);
    }

    // The leaf as OpenSSL decoded it serves every step below.
    X509* leaf = X509_STORE_CTX_get0_cert(own);
    long result = 0;
    std::unique_ptr<CCertificate> opened;
    do {
        if (leaf == nullptr) {
            result = CERTSTORE_ERROR_BAD_PARAMETER;
            HVX_LOG_RC('W', "X509_STORE_CTX_get0_cert", result, nullptr);
            break;
        }
        CCertificate* certificate = nullptr;
        result = m_pStore->OpenCertificate(leaf, certificate);
        opened.reset(certificate);
        if (result != 0 || !opened) {
            if (result == 0)
                result = CERTSTORE_ERROR_CERT_NOT_FOUND;
            HVX_LOG_ERROR("CCollectiveCertStore::OpenCertificate", result);
            break;
        }
        result = opened->GetFingerprint(thumbprint, HASH_ALG_SHA1);
        if (result != 0)
            HVX_LOG_ERROR("CCertificate::GetFingerprint", result);
    } while (false);

    {
        // Intermediates, pins, stores and the verdict in one hold, so no
        // other handshake's verification comes in between.
        CCollectiveCertStore::CLockHold hold;
        beginVerification();
        for (const std::vector<unsigned char>& intermediate : intermediates) {
            const long rc = addToStore(intermediate);
            if (rc != 0) {
                HVX_LOG_RC('W', "CCertHelper::AddVerificationCerts", rc, nullptr);
                break;
            }
        }
        if (result == 0)
            result = verifyHeld(leaf, certContext, serverName, confirmReasons, revocation, gatherReasons,
                                serverStoreMask, 'W');
        clearVerificationCertificates();
    }
    return result;
}

long CCertHelper::VerifyServerCertificate(const std::vector<unsigned char>& pkcs7, eCertContextID certContext,
                                          const char* serverName, unsigned int& confirmReasons,
                                          eCertVerifyRevocationType revocation, bool gatherReasons,
                                          unsigned int serverStoreMask)
{
    if (pkcs7.empty()) {
        HVX_LOG_RC('E', "VerifyServerCertificate", CERTIFICATE_ERROR_BAD_PARAMETER,
                   "CCertHelper::VerifyServerCertificate parameter, PKCS7, is empty");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    long rc = 0;
    CCertPKCS7 bundle(rc, pkcs7);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7", rc);
        return rc;
    }
    STACK_OF(X509)* chain = nullptr;
    rc = bundle.GetX509Stack(chain);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7::GetX509Stack", rc);
        return rc;
    }
    if (chain == nullptr) {
        HVX_LOG_RC('E', "CCertPKCS7::GetX509Stack", CERTIFICATE_ERROR_NULL_POINTER, "certificate chain is NULL");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    rc = VerifyServerCertificate(chain, certContext, serverName, confirmReasons, revocation, gatherReasons,
                                 serverStoreMask);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::VerifyServerCertificate", rc);
    return rc;
}

long CCertHelper::VerifyServerCertificate(const STACK_OF(X509) * chain, eCertContextID certContext,
                                          const char* serverName, unsigned int& confirmReasons,
                                          eCertVerifyRevocationType revocation, bool gatherReasons,
                                          unsigned int serverStoreMask)
{
    if (chain == nullptr) {
        HVX_LOG_RC('E', "VerifyServerCertificate", CERTIFICATE_ERROR_NULL_POINTER,
                   "CCertHelper::VerifyServerCertificate was passed NULL to the STACKOF(X509)parameter");
        return CERTIFICATE_ERROR_NULL_POINTER;
    }
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;

    CCollectiveCertStore::CLockHold hold;
    beginVerification();
    long result = 0;
    X509* leaf = nullptr;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* member = sk_X509_value(chain, i);
        if (member == nullptr) {
            HVX_LOG_RC('E', "sk_X509_value", CERTIFICATE_ERROR_UNKNOWN, "sk_X509_value returned NULL");
            result = CERTIFICATE_ERROR_UNKNOWN;
            break;
        }
        std::vector<unsigned char> der = DerOf(member);
        if (der.empty()) {
            HVX_LOG_RC('E', "i2d_X509", CERTIFICATE_ERROR_UNKNOWN, "i2d_X509 returned 0");
            result = CERTIFICATE_ERROR_UNKNOWN;
            break;
        }
        if (i == 0) {
            leaf = member;
            continue;
        }
        result = addToStore(der);
        if (result != 0) {
            HVX_LOG_ERROR("CCollectiveCertStore::AddVerificationCertificate", result);
            break;
        }
    }
    if (result == 0)
        result = verifyHeld(leaf, certContext, serverName, confirmReasons, revocation, gatherReasons,
                            serverStoreMask, 'E');
    clearVerificationCertificates();
    return result;
}

long CCertHelper::VerifyServerCertificate(const std::list<const X509*>& chain, eCertContextID certContext,
                                          const char* serverName, unsigned int& confirmReasons,
                                          eCertVerifyRevocationType revocation, bool gatherReasons,
                                          unsigned int serverStoreMask)
{
    return withStoreCtx(chain, "CCertHelper::VerifyServerCertificate", [&](X509_STORE_CTX* context) {
        std::string thumbprint;
        return VerifyServerCertificate(context, certContext, serverName, thumbprint, confirmReasons, revocation,
                                       gatherReasons, serverStoreMask);
    });
}

long CCertHelper::withStoreCtx(const std::list<const X509*>& chain, const char* operation,
                               const std::function<long(X509_STORE_CTX*)>& run)
{
    if (chain.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    if (!context) {
        HVX_LOG_RC('E', "X509_STORE_CTX_new", CERTIFICATE_ERROR_MEMALLOC_FAILED, "Memory allocation failure.");
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    }
    initStoreCtx(chain, context.get());
    const long rc = run(context.get());
    if (rc != 0)
        HVX_LOG_ERROR(operation, rc);
    clearStoreCtx(context.get());
    return rc;
}

long CCertHelper::initStoreCtx(const std::list<const X509*>& chain, X509_STORE_CTX* context)
{
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    clearStoreCtx(context);
    X509_STORE_CTX_cleanup(context);
    X509* leaf = nullptr;
    X509StackPtr untrusted(sk_X509_new_null());
    if (!untrusted)
        return CERTIFICATE_ERROR_MEMALLOC_FAILED;
    for (const X509* member : chain) {
        if (member == nullptr)
            continue;
        X509* copy = X509_dup(member);
        if (copy == nullptr) {
            HVX_LOG_DEBUG('E', "X509_dup returned NULL");
            continue;
        }
        if (leaf == nullptr) {
            leaf = copy;
        } else if (sk_X509_push(untrusted.get(), copy) <= 0) {
            X509_free(copy);
        }
    }
    X509_STORE_CTX_set_cert(context, leaf);
    X509_STORE_CTX_set0_untrusted(context, untrusted.release());
    return 0;
}

long CCertHelper::clearStoreCtx(X509_STORE_CTX* context)
{
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    X509_free(X509_STORE_CTX_get0_cert(context));
    X509_STORE_CTX_set_cert(context, nullptr);
    sk_X509_pop_free(X509_STORE_CTX_get0_untrusted(context), X509_free);
    X509_STORE_CTX_set0_untrusted(context, nullptr);
    return 0;
}

long CCertHelper::X509ToDER(X509* certificate, unsigned int& length, unsigned char*& der)
{
    der = nullptr;
    length = 0;
    if (certificate == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    const int size = i2d_X509(certificate, nullptr);
    if (size <= 0) {
        HVX_LOG_RC('E', "i2d_X509", CERTSTORE_ERROR_PROVIDER_ERROR, "i2d_X509 returned %d", size);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    auto* buffer = new (std::nothrow) unsigned char[static_cast<size_t>(size)];
    if (buffer == nullptr)
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    unsigned char* cursor = buffer;
    const int written = i2d_X509(certificate, &cursor);
    if (written != size) {
        delete[] buffer;
        HVX_LOG_RC('E', "i2d_X509", CERTSTORE_ERROR_PROVIDER_ERROR, "i2d_X509 wrote %d of %d bytes", written, size);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    der = buffer;
    length = static_cast<unsigned int>(size);
    return 0;
}

long CCertHelper::FlushCachedCRLsIfNeeded(const std::list<const X509*>&, const std::string&, unsigned int)
{
    return 0;
}

long CCertHelper::flushCachedCRL(const std::string&) { return 0; }

// ---- Server certificates and thumbprints ----

long CCertHelper::GetCertificateChain(const std::vector<unsigned char>& pkcs7,
                                      std::list<std::vector<unsigned char>>& ders)
{
    long rc = 0;
    CCertPKCS7 bundle(rc, pkcs7);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7", rc);
        return rc;
    }
    rc = bundle.GetDERCertList(ders);
    if (rc != 0)
        HVX_LOG_ERROR("CCertPKCS7::GetDERCertList", rc);
    return rc;
}

long CCertHelper::GetServerCertificate(const std::vector<unsigned char>& pkcs7, std::vector<unsigned char>& der)
{
    std::list<std::vector<unsigned char>> chain;
    long rc = GetCertificateChain(pkcs7, chain);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::GetCertificateChain", rc);
        return rc;
    }
    if (chain.empty()) {
        HVX_LOG_RC('E', "GetServerCertificate", CERTIFICATE_ERROR_UNKNOWN, "No server certificate");
        return CERTIFICATE_ERROR_UNKNOWN;
    }
    der = std::move(chain.front());
    return 0;
}

long CCertHelper::GetCertThumbprint(std::vector<unsigned char> der, std::string& thumbprint, eHashAlg algorithm)
{
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    if (der.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    CCertificate* opened = nullptr;
    long rc = m_pStore->OpenCertificate(static_cast<unsigned int>(der.size()), der.data(), opened);
    std::unique_ptr<CCertificate> certificate(opened);
    if (rc != 0 || !certificate) {
        if (rc == 0)
            rc = CERTSTORE_ERROR_CERT_NOT_FOUND;
        HVX_LOG_ERROR("CCollectiveCertStore::OpenCertificate", rc);
        return rc;
    }
    rc = certificate->GetFingerprint(thumbprint, algorithm);
    if (rc != 0)
        HVX_LOG_ERROR("CCertificate::GetFingerprint", rc);
    return rc;
}

long CCertHelper::GetCertThumbprintPKCS7(std::vector<unsigned char> pkcs7, std::string& thumbprint,
                                         eHashAlg algorithm)
{
    thumbprint.clear();
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::vector<unsigned char> der;
    long rc = GetServerCertificate(pkcs7, der);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::GetServerCertificate", rc);
        return rc;
    }
    rc = GetCertThumbprint(std::move(der), thumbprint, algorithm);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::GetCertThumbprint", rc);
    return rc;
}

long CCertHelper::GetServerCertThumbprint(const X509_STORE_CTX* context, eHashAlg algorithm,
                                          std::string& thumbprint)
{
    thumbprint.clear();
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::vector<unsigned char> der = DerOf(X509_STORE_CTX_get0_cert(const_cast<X509_STORE_CTX*>(context)));
    if (der.empty()) {
        HVX_LOG_ERROR("CCertHelper::X509ToDER", CERTSTORE_ERROR_PROVIDER_ERROR);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    const long rc = GetCertThumbprint(std::move(der), thumbprint, algorithm);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::GetCertThumbprint", rc);
    return rc;
}

long CCertHelper::CheckServerCertThumbprint(const X509_STORE_CTX* context, const std::string& expected,
                                            eHashAlg algorithm)
{
    if (context == nullptr || expected.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::string actual;
    const long rc = GetServerCertThumbprint(context, algorithm, actual);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::GetServerCertThumbprint", rc);
        return rc;
    }
    return actual == expected ? 0 : CERTSTORE_ERROR_HASH_MISMATCH;
}

long CCertHelper::GetAcceptableIssuerList(const SSL* connection, CCertNameList*& out)
{
    if (connection == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    const STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(connection);
    if (names == nullptr || sk_X509_NAME_num(names) <= 0) {
        HVX_LOG_RC('W', "SSL_get_client_CA_list", CERTSTORE_ERROR_NULL_POINTER,
                   "The server named no acceptable certificate authorities");
        return CERTSTORE_ERROR_NULL_POINTER;
    }
    long rc = 0;
    out = new (std::nothrow) CCertNameList(rc);
    if (out == nullptr)
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    if (rc != 0) {
        HVX_LOG_ERROR("CCertNameList", rc);
        return rc;
    }
    rc = out->AddStack(names);
    if (rc != 0)
        HVX_LOG_ERROR("CCertNameList::AddStack", rc);
    return rc;
}

long CCertHelper::GetCertPKCS7(const X509_STORE_CTX* context, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    X509_STORE_CTX* own = const_cast<X509_STORE_CTX*>(context);
    long rc = 0;
    CCertPKCS7 bundle(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7", rc);
        return rc;
    }
    X509* leaf = X509_STORE_CTX_get0_cert(own);
    if (leaf == nullptr) {
        HVX_LOG_RC('E', "X509_STORE_CTX_get0_cert", CERTIFICATE_ERROR_UNKNOWN,
                   "CCertHelper::GetCertPKCS7 - missing peer certificate");
        return CERTIFICATE_ERROR_UNKNOWN;
    }
    rc = bundle.AddCertToPKCS7(leaf);
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(own);
    for (int i = 0; rc == 0 && i < sk_X509_num(untrusted); ++i) {
        X509* member = sk_X509_value(untrusted, i);
        if (member != nullptr && X509_cmp(member, leaf) != 0)
            rc = bundle.AddCertToPKCS7(member);
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7::AddCertToPKCS7", rc);
        return rc;
    }
    rc = bundle.GetPKCS7(bytes);
    if (rc != 0)
        HVX_LOG_ERROR("CCertPKCS7::GetPKCS7", rc);
    return rc;
}

// ---- Client certificates ----

long CCertHelper::Enumerate(eCertType type, std::list<CCertificate*>& certificates, unsigned int storeMask)
{
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (!certificates.empty())
        m_pStore->FreeCertList(certificates);
    long rc = m_pStore->Enumerate(type, certificates);
    if (rc != 0) {
        HVX_LOG_ERROR("CCollectiveCertStore::Enumerate", rc);
        return rc;
    }
    for (auto it = certificates.begin(); it != certificates.end();) {
        if (*it != nullptr && ((*it)->GetStoreType() & storeMask) == 0) {
            delete *it;
            it = certificates.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

long CCertHelper::GetClientCertificates(CERT_ENTRY* entry, CCertNameList* issuers,
                                        std::list<CCertificate*>& certificates, unsigned int storeMask)
{
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    if (!certificates.empty())
        m_pStore->FreeCertList(certificates);
    const bool selecting = entry != nullptr || issuers != nullptr;
    long rc = 0;
    {
        CCollectiveCertStore::CLockHold hold;
        m_pStore->SetClientCertStoreMask(storeMask);
        rc = selecting ? m_pStore->GetCertificates(entry, issuers, certificates)
                       : m_pStore->Enumerate(CERT_TYPE_CLIENT, certificates);
        m_pStore->SetClientCertStoreMask(0xFFFFFFFF);
    }
    if (rc != 0) {
        if (selecting)
            HVX_LOG_RC('W', "CCollectiveCertStore::GetCertificates", rc,
                       "No certificates were found using the specified certificate matching criteria");
        else
            HVX_LOG_RC('W', "CCollectiveCertStore::Enumerate", rc, nullptr);
    }
    return rc;
}

void CCertHelper::SortCertList(std::list<CCertificate*>& certificates)
{
    if (certificates.size() < 2)
        return;
    std::vector<CCertificate*> sorted(certificates.begin(), certificates.end());
    std::sort(sorted.begin(), sorted.end(), certPred<CCertificate*>);
    certificates.assign(sorted.begin(), sorted.end());
}

long CCertHelper::OpenClientCertificate(const std::string& thumbprint, CCertificate*& certificate,
                                        unsigned int storeMask)
{
    certificate = nullptr;
    std::list<CCertificate*> all;
    long rc = GetClientCertificates(nullptr, nullptr, all, storeMask);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::GetClientCertificates", rc);
        FreeCertificates(all);
        return rc;
    }
    for (auto it = all.begin(); it != all.end(); ++it) {
        std::string own;
        if (*it != nullptr && (*it)->GetFingerprint(own, HASH_ALG_SHA1) == 0 && own == thumbprint) {
            certificate = *it;
            all.erase(it);
            break;
        }
    }
    FreeCertificates(all);
    return certificate != nullptr ? 0 : CERTIFICATE_ERROR_NO_SUCH_ENTRY;
}

long CCertHelper::OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate)
{
    if (der == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    const long rc = m_pStore->OpenCertificate(length, der, certificate);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::OpenCertificate", rc);
    return rc;
}

long CCertHelper::OpenCertificate(X509* decoded, CCertificate*& certificate)
{
    if (decoded == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    const long rc = m_pStore->OpenCertificate(decoded, certificate);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::OpenCertificate", rc);
    return rc;
}

size_t CCertHelper::FreeCertificates(std::list<CCertificate*>& certificates)
{
    if (m_pStore.get() == nullptr)
        return 0;
    return m_pStore->FreeCertList(certificates);
}

long CCertHelper::DeleteCertificate(const std::string& thumbprint, unsigned int storeMask, const std::string& unused)
{
    if (storeMask == 0 || thumbprint.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    const long rc = m_pStore->DeleteCertificate(thumbprint, storeMask, unused);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::DeleteCertificate", rc);
    return rc;
}

long CCertHelper::ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                               const std::string& name, CCertificate*& certificate, unsigned int storeMask)
{
    if (der == nullptr || length == 0)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    const long rc = m_pStore->ImportPKCS12(length, der, password, name, certificate, storeMask);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::ImportPKCS12", rc);
    return rc;
}

long CCertHelper::ImportCertificate(const std::vector<unsigned char>& der, const std::string& password,
                                    eCertType type, unsigned int storeMask, CCertificate** certificate)
{
    if (der.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    const long rc = m_pStore->ImportCertificate(der, password, storeMask, type, certificate);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::ImportCertificate", rc);
    return rc;
}

bool CCertHelper::FindCertInStore(const std::vector<unsigned char>& der, unsigned int storeMask, eCertType type)
{
    if (der.empty()) {
        HVX_LOG_RC('E', "FindCertInStore", CERTSTORE_ERROR_BAD_PARAMETER, "Bad Parameter");
        return false;
    }
    if (m_pStore.get() == nullptr) {
        HVX_LOG_RC('E', "FindCertInStore", CERTSTORE_ERROR_NOT_INITIALIZED, "Not initialized");
        return false;
    }
    return m_pStore->FindCertInStore(der, storeMask, type);
}

bool CCertHelper::ExternalVerificationNeeded()
{
    return m_pStore.get() != nullptr && m_pStore->ExternalVerificationNeeded();
}

long CCertHelper::GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain)
{
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    return m_pStore->GetCertChain(certificate, chain);
}

// ---- Client chains ----

long CCertHelper::GetCertPKCS7(const std::string& thumbprint, std::vector<unsigned char>& bytes)
{
    CCertificate* opened = nullptr;
    long rc = OpenClientCertificate(thumbprint, opened, 0xFFFFFFFF);
    std::unique_ptr<CCertificate> certificate(opened);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::OpenClientCertificate", rc);
        return rc;
    }
    rc = GetCertPKCS7(certificate.get(), bytes);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::GetCertPKCS7", rc);
    return rc;
}

long CCertHelper::GetCertPKCS7(CCertificate* certificate, std::vector<unsigned char>& bytes)
{
    long rc = 0;
    CCertPKCS7 bundle(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7", rc);
        return rc;
    }
    rc = GetCertPKCS7(certificate, bundle);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::GetCertPKCS7", rc);
        return rc;
    }
    rc = bundle.GetPKCS7(bytes);
    if (rc != 0)
        HVX_LOG_ERROR("CCertPKCS7::GetPKCS7", rc);
    return rc;
}

long CCertHelper::GetCertPKCS7(CCertificate* certificate, CCertPKCS7& bundle)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (m_pStore.get() == nullptr)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    std::list<CCertificate*> chain;
    long rc = m_pStore->GetCertChain(certificate, chain);
    if (rc != 0) {
        HVX_LOG_ERROR("CCollectiveCertStore::GetCertChain", rc);
    } else if ((rc = bundle.Reset()) != 0) {
        HVX_LOG_ERROR("CCertPKCS7::Reset", rc);
    } else if ((rc = bundle.AddCertListToPKCS7(chain)) != 0) {
        HVX_LOG_ERROR("CCertPKCS7::AddCertListToPKCS7", rc);
    }
    m_pStore->FreeCertList(chain);
    return rc;
}

long CCertHelper::GetCertDERChain(const std::string& thumbprint, std::list<std::vector<unsigned char>>& ders,
                                  unsigned int storeMask)
{
    CCertificate* opened = nullptr;
    long rc = OpenClientCertificate(thumbprint, opened, storeMask);
    std::unique_ptr<CCertificate> certificate(opened);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::OpenClientCertificate", rc);
        return rc;
    }
    std::list<CCertificate*> chain;
    rc = m_pStore->GetCertChain(certificate.get(), chain);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::GetCertChain", rc);
    for (auto it = chain.begin(); rc == 0 && it != chain.end(); ++it) {
        if (*it == nullptr) {
            rc = CERTIFICATE_ERROR_NULL_POINTER;
            HVX_LOG_ERROR("CCollectiveCertStore::GetCertChain", rc);
            break;
        }
        unsigned int length = 0;
        rc = (*it)->GetCertDER(length, nullptr);
        if (rc != CERTIFICATE_ERROR_INSUFFICIENT_BUFFER) {
            if (rc == 0)
                rc = CERTIFICATE_ERROR_UNEXPECTED;
            HVX_LOG_ERROR("CCertificate::GetCertDER", rc);
            break;
        }
        std::vector<unsigned char> der(length);
        rc = (*it)->GetCertDER(length, der.data());
        if (rc != 0) {
            HVX_LOG_ERROR("CCertificate::GetCertDER", rc);
            break;
        }
        der.resize(length);
        ders.push_back(std::move(der));
    }
    m_pStore->FreeCertList(chain);
    return rc;
}
