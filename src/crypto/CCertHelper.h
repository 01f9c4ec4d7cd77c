#pragma once
// The certificate facade through which the HTTPS transport and the API's
// certificate layer use certificates. Each facade holds one acquisition of
// the collective store and offers on top of it: verification of a server's
// chain (an OpenSSL verification context during the TLS handshake, a PKCS #7
// bundle, a stack or a list), server thumbprints, the acceptable issuers a
// TLS server names, selection, sorting, opening, import and deletion of
// client certificates and their chains as PKCS #7 or DER.
//
// A facade keeps the pins and intermediates meant for its verifications
// itself and hands them to the collective store inside the one hold of the
// collective lock that verifies, so concurrent handshakes never see another
// peer's pins or intermediates. Its calls run on the caller's thread.
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/CCertificate.h"
#include "crypto/CCollectiveCertStore.h"
#include "crypto/CertificateTypes.h"
#include "foundation/CInstanceSmartPtr.h"

class CCertNameList;
class CCertPKCS7;
class CHostLocator;

class CCertHelper {
public:
    CCertHelper(long& result, unsigned int storeMask, const std::string& userName);
    ~CCertHelper();
    CCertHelper(const CCertHelper&) = delete;
    CCertHelper& operator=(const CCertHelper&) = delete;

    // Server certificates. thumbprint: the leaf's SHA-1 fingerprint text.
    long VerifyServerCertificate(const X509_STORE_CTX* context, eCertContextID certContext, const char* serverName,
                                 std::string& thumbprint, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons,
                                 unsigned int serverStoreMask);
    long VerifyServerCertificate(const std::vector<unsigned char>& pkcs7, eCertContextID certContext,
                                 const char* serverName, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons,
                                 unsigned int serverStoreMask);
    // The first element is the server's certificate.
    long VerifyServerCertificate(const STACK_OF(X509) * chain, eCertContextID certContext, const char* serverName,
                                 unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                 bool gatherReasons, unsigned int serverStoreMask);
    long VerifyServerCertificate(const std::list<const X509*>& chain, eCertContextID certContext,
                                 const char* serverName, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons,
                                 unsigned int serverStoreMask);
    // Intermediates for this facade's next verification (which uses and
    // forgets them); the leaf of the context is left out.
    long AddVerificationCerts(const X509_STORE_CTX* context);
    long AddVerificationCert(unsigned int length, const unsigned char* der);

    long GetServerCertificate(const std::vector<unsigned char>& pkcs7, std::vector<unsigned char>& der);
    static long GetCertificateChain(const std::vector<unsigned char>& pkcs7,
                                    std::list<std::vector<unsigned char>>& ders);
    long GetServerCertThumbprint(const X509_STORE_CTX* context, eHashAlg algorithm, std::string& thumbprint);
    // Compared exactly, case included.
    long CheckServerCertThumbprint(const X509_STORE_CTX* context, const std::string& expected, eHashAlg algorithm);
    long GetCertThumbprintPKCS7(std::vector<unsigned char> pkcs7, std::string& thumbprint,
                                eHashAlg algorithm = HASH_ALG_SHA1);
    long GetCertThumbprint(std::vector<unsigned char> der, std::string& thumbprint, eHashAlg algorithm = HASH_ALG_SHA1);
    // out: a new list the caller deletes.
    long GetAcceptableIssuerList(const SSL* connection, CCertNameList*& out);
    // The peer's chain as a PKCS #7 bundle, leaf first.
    static long GetCertPKCS7(const X509_STORE_CTX* context, std::vector<unsigned char>& bytes);
    // The revocation-list distribution points of the chain, leaf first, one
    // locator per distinct place (port 80 unless the point names one); not
    // resolved here.
    long GetCertCDPsFromChain(const X509_STORE_CTX* context, std::list<CHostLocator>& locators);
    long GetCertCDPsFromChain(const std::list<const X509*>& chain, std::list<CHostLocator>& locators);

    // der: new[], released by the caller with delete[].
    static long X509ToDER(X509* certificate, unsigned int& length, unsigned char*& der);
    // Copies of the list's certificates: the first as the context's
    // certificate, the others as its untrusted ones.
    static long initStoreCtx(const std::list<const X509*>& chain, X509_STORE_CTX* context);
    static long clearStoreCtx(X509_STORE_CTX* context);
    long FlushCachedCRLsIfNeeded(const std::list<const X509*>& chain, const std::string& serverName,
                                 unsigned int flags);
    long flushCachedCRL(const std::string& url);

    // Client certificates and stores.
    long Enumerate(eCertType type, std::list<CCertificate*>& certificates, unsigned int storeMask);
    long GetClientCertificates(CERT_ENTRY* entry, CCertNameList* issuers, std::list<CCertificate*>& certificates,
                               unsigned int storeMask);
    // Elliptic-curve keys first, then longer keys, then later expiry.
    static void SortCertList(std::list<CCertificate*>& certificates);
    template <typename T>
    static bool certPred(T first, T second);
    long OpenClientCertificate(const std::string& thumbprint, CCertificate*& certificate, unsigned int storeMask);
    long OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate);
    // Over the decoded certificate itself, nothing decoded again.
    long OpenCertificate(X509* decoded, CCertificate*& certificate);
    size_t FreeCertificates(std::list<CCertificate*>& certificates);
    long DeleteCertificate(const std::string& thumbprint, unsigned int storeMask, const std::string& unused);
    long ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                      const std::string& name, CCertificate*& certificate, unsigned int storeMask);
    long ImportCertificate(const std::vector<unsigned char>& der, const std::string& password, eCertType type,
                           unsigned int storeMask, CCertificate** certificate);
    bool FindCertInStore(const std::vector<unsigned char>& der, unsigned int storeMask, eCertType type);
    bool ExternalVerificationNeeded();
    long GetCertPKCS7(const std::string& thumbprint, std::vector<unsigned char>& bytes);
    long GetCertPKCS7(CCertificate* certificate, std::vector<unsigned char>& bytes);
    long GetCertPKCS7(CCertificate* certificate, CCertPKCS7& bundle);
    long GetCertDERChain(const std::string& thumbprint, std::list<std::vector<unsigned char>>& ders,
                         unsigned int storeMask);
    long GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain);
    // The pins of this facade's verifications, until replaced.
    long SetCertificatePinList(const std::list<std::string>& pins) const;

private:
    // The peer's intermediates of context as DER, leaf left out.
    static long collectVerificationCerts(const X509_STORE_CTX* context, std::list<std::vector<unsigned char>>& ders);
    // Inside a hold of the collective lock: forgets what earlier callers
    // left, hands over this facade's pending intermediates.
    void beginVerification();
    // Inside the same hold: pins, stores, the collective verification and
    // the clearing of the intermediates.
    long verifyHeld(X509* leaf, eCertContextID certContext, const char* serverName, unsigned int& confirmReasons,
                    eCertVerifyRevocationType revocation, bool gatherReasons, unsigned int serverStoreMask,
                    char importance);
    void clearVerificationCertificates();
    long addToStore(const std::vector<unsigned char>& der);
    // Runs run over a verification context holding copies of chain (the
    // first as its certificate); its failure is logged as operation's.
    static long withStoreCtx(const std::list<const X509*>& chain, const char* operation,
                             const std::function<long(X509_STORE_CTX*)>& run);
    // Opens the leaf of context and then its untrusted certificates through
    // the collective store; the caller deletes them.
    long openChain(const X509_STORE_CTX* context, std::list<std::unique_ptr<CCertificate>>& opened);

    CInstanceSmartPtr<CCollectiveCertStore> m_pStore;
    // Guards the two lists below against callers sharing a facade.
    mutable std::mutex m_lock;
    mutable std::list<std::string> m_pinList;
    std::list<std::vector<unsigned char>> m_verificationCerts;
};

template <typename T>
bool CCertHelper::certPred(T first, T second)
{
    // A certificate whose properties cannot be read goes last.
    struct Key {
        bool readable = false;
        int keyRank = 2;
        unsigned int keyLength = 0;
        uint64_t notAfter = 0;
    };
    auto keyOf = [](T certificate) {
        Key key;
        CERT_PROPERTIES* properties = nullptr;
        if (certificate != nullptr && certificate->GetProperties(properties) == 0 && properties != nullptr) {
            key.readable = true;
            key.keyRank = properties->keyType == CERT_KEY_TYPE_ECDSA ? 0
                          : properties->keyType == CERT_KEY_TYPE_RSA ? 1
                                                                      : 2;
            key.keyLength = properties->keyLength;
            key.notAfter = properties->notAfter;
        }
        if (properties != nullptr)
            certificate->FreeProperties(properties);
        return key;
    };
    const Key a = keyOf(first);
    const Key b = keyOf(second);
    if (a.readable != b.readable)
        return a.readable;
    if (a.keyRank != b.keyRank)
        return a.keyRank < b.keyRank;
    if (a.keyLength != b.keyLength)
        return a.keyLength > b.keyLength;
    return a.notAfter > b.notAfter;
}
