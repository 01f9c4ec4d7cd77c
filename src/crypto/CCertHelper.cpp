#include "crypto/CCertHelper.h"

#include <openssl/err.h>

#include <new>
#include <vector>

#include "crypto/CCertPKCS7.h"
#include "crypto/CFileCertificate.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "crypto/CertResultCodes.h"
#include "crypto/OpensslPtr.h"
#include "foundation/CAppLog.h"

namespace {
// Issuer chains are short; a longer walk is a loop of names.
constexpr int kMaxIssuerLookups = 32;

bool Holds(STACK_OF(X509) * stack, const X509* certificate)
{
    for (int i = 0; i < sk_X509_num(stack); ++i)
        if (X509_cmp(sk_X509_value(stack, i), certificate) == 0)
            return true;
    return false;
}

// The store's certificates that issue the certificates given, and their own
// issuers in turn, in the order of the walk up from the leaf.
X509StackPtr StoreIssuersOf(const X509* leaf, STACK_OF(X509) * intermediates)
{
    X509StackPtr found(sk_X509_new_null());
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr lookup(X509_STORE_CTX_new());
    if (!found || !store || !lookup || X509_STORE_set_default_paths(store.get()) != 1 ||
        X509_STORE_CTX_init(lookup.get(), store.get(), nullptr, nullptr) != 1) {
        HVX_LOG_DEBUG('E', "The machine's CA certificates cannot be read");
        ERR_clear_error();
        return found;
    }
    std::vector<const X509_NAME*> pending;
    std::vector<const X509_NAME*> asked;
    pending.push_back(X509_get_issuer_name(leaf));
    for (int i = 0; i < sk_X509_num(intermediates); ++i)
        if (const X509* member = sk_X509_value(intermediates, i))
            pending.push_back(X509_get_issuer_name(member));
    for (int round = 0; !pending.empty() && round < kMaxIssuerLookups; ++round) {
        const X509_NAME* name = pending.front();
        pending.erase(pending.begin());
        bool seen = false;
        for (const X509_NAME* earlier : asked)
            seen = seen || X509_NAME_cmp(earlier, name) == 0;
        if (seen)
            continue;
        asked.push_back(name);
        X509StackPtr matches(X509_STORE_CTX_get1_certs(lookup.get(), name));
        while (matches && sk_X509_num(matches.get()) > 0) {
            X509Ptr match(sk_X509_shift(matches.get()));
            if (!match || Holds(found.get(), match.get()))
                continue;
            if (sk_X509_push(found.get(), match.get()) <= 0)
                break;
            X509* kept = match.release();
            if (X509_NAME_cmp(X509_get_issuer_name(kept), X509_get_subject_name(kept)) != 0)
                pending.push_back(X509_get_issuer_name(kept));
        }
    }
    ERR_clear_error();
    return found;
}
} // namespace

CCertHelper::CCertHelper(long& result, unsigned int storeMask, const std::string&)
    : m_storeMask(storeMask), m_hasStore((storeMask & CERT_STORE_MAC) != 0)
{
    result = 0;
}

CCertHelper::~CCertHelper() = default;

long CCertHelper::X509ToDER(X509* certificate, unsigned int& length, unsigned char*& der)
{
    if (certificate == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    const long rc = COpenSSLCertUtils::GetDERFromX509(certificate, length, der);
    if (rc != 0) {
        HVX_LOG_ERROR("i2d_X509", CERTSTORE_ERROR_PROVIDER_ERROR);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

long CCertHelper::OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& out)
{
    out = nullptr;
    if (der == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (!m_hasStore)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    long rc = 0;
    auto* certificate = new (std::nothrow) COpenSSLCertificate(rc);
    if (certificate == nullptr)
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    if (rc == 0)
        rc = certificate->Open(length, der);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::Open", rc);
        delete certificate;
        return rc;
    }
    out = certificate;
    return 0;
}

long CCertHelper::SetCertificatePinList(const std::list<std::string>& pins) const
{
    if (!m_hasStore)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    m_pins = pins;
    return 0;
}

long CCertHelper::VerifyServerCertificate(const X509_STORE_CTX* context, eCertContextID certContext,
                                          const char* serverName, std::string& thumbprint,
                                          unsigned int& confirmReasons, eCertVerifyRevocationType, bool gatherReasons,
                                          unsigned int serverStoreMask)
{
    thumbprint.clear();
    if (context == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    if (!m_hasStore || (serverStoreMask & CERT_STORE_MAC) == 0)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    STACK_OF(X509)* untrusted = X509_STORE_CTX_get0_untrusted(context);
    if (leaf == nullptr)
        return CERTIFICATE_ERROR_VERIFY_MALFORMED;

    long rc = 0;
    CFileCertificate certificate(rc, CERT_STORE_MAC, leaf);
    if (rc != 0) {
        HVX_LOG_ERROR("CFileCertificate::CFileCertificate", rc);
        return rc;
    }
    rc = certificate.GetFingerprint(thumbprint, HASH_ALG_SHA1);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertificate::GetFingerprint", rc);
        return rc;
    }
    for (int i = 0; i < sk_X509_num(untrusted); ++i) {
        X509* member = sk_X509_value(untrusted, i);
        if (member == nullptr || X509_cmp(member, leaf) == 0)
            continue;
        unsigned int length = 0;
        unsigned char* der = nullptr;
        rc = X509ToDER(member, length, der);
        if (rc == 0)
            rc = certificate.AddVerificationCert(length, der);
        delete[] der;
        if (rc != 0)
            HVX_LOG_RC('W', "CCertHelper::AddVerificationCerts", rc, nullptr);
    }
    X509StackPtr anchors = StoreIssuersOf(leaf, untrusted);
    if (anchors && (rc = certificate.SetTrusted(anchors.get())) != 0) {
        HVX_LOG_ERROR("CFileCertificate::SetTrusted", rc);
        return rc;
    }
    certificate.SetCertificatePinList(m_pins);
    rc = certificate.Verify(certContext, gatherReasons, serverName, confirmReasons);
    if (rc != 0)
        HVX_LOG_RC('W', "CCertificate::Verify", rc, "%s", IsCertAskUserCode(rc) ? "Ask User Error" : "");
    return rc;
}

long CCertHelper::GetCertPKCS7(CCertificate* certificate, CCertPKCS7& bundle)
{
    if (certificate == nullptr)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    if (!m_hasStore)
        return CERTSTORE_ERROR_NOT_INITIALIZED;
    long rc = bundle.Reset();
    if (rc == 0)
        rc = bundle.AddCertToPKCS7(certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS7::AddCertToPKCS7", rc);
        return rc;
    }
    X509* own = X509_new();
    rc = own != nullptr ? COpenSSLCertUtils::GetX509(certificate, own) : CERTIFICATE_ERROR_MEMALLOC_FAILED;
    X509Ptr holder(own);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetX509", rc);
        return rc;
    }
    X509StackPtr issuers = StoreIssuersOf(holder.get(), nullptr);
    for (int i = 0; issuers && i < sk_X509_num(issuers.get()); ++i) {
        rc = bundle.AddCertToPKCS7(sk_X509_value(issuers.get(), i));
        if (rc != 0) {
            HVX_LOG_ERROR("CCertPKCS7::AddCertToPKCS7", rc);
            return rc;
        }
    }
    return 0;
}
