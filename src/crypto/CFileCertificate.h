#pragma once
// The certificate of a PEM-file store. A client certificate knows its PEM
// file and its private-key file and signs with that key; a server certificate
// handed to the store is verified by OpenSSL against the store's
// certificate-authority files, then for the server name and the pins, and in
// FIPS or strict mode for FIPS compliance.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "crypto/CCertificate.h"
#include "foundation/CManualLock.h"
#include "foundation/SecureString.h"

class CFileCertificate : public CCertificate {
public:
    // Empty, for Open.
    CFileCertificate(long& result, unsigned int storeType);
    // Over a duplicate of certificate.
    CFileCertificate(long& result, unsigned int storeType, X509* certificate);
    CFileCertificate(long& result, unsigned int storeType, X509* certificate, std::string certificatePath,
                     std::string keyPath);
    ~CFileCertificate() override;

    using CCertificate::GetCertificateInfo;

    long Open(unsigned int length, const unsigned char* der) override;
    long DeleteFromStore() override;
    long SetPassword(const char* password) override;
    // Soft errors of the chain (dates, missing or untrusted issuers, a wrong
    // purpose) become confirm reasons and the check goes on to its end.
    long Verify(eCertContextID context, bool flag, const char* serverName, unsigned int& confirmReasons) override;
    long AddVerificationCert(unsigned int length, const unsigned char* der) override;
    long GetProperties(CERT_PROPERTIES*& properties) override;
    long GetCertType(eCertType& type) override;
    unsigned int GetStoreType() const override;
    long HashAndSign(const unsigned char* data, unsigned int dataLength, unsigned char* signature,
                     unsigned int& signatureLength, eHashAlg algorithm, eRSAPaddingType padding) override;
    long GetSubjectAltName(CSubjectAltName& names) override;
    long GetCNList(std::list<std::string>& names) override;

    // The only trust anchors of the next Verify (held, with their trust settings).
    long SetTrusted(STACK_OF(X509) * certificates);
    // True when this certificate is itself one of the trusted ones.
    bool isTrusted();

    // OpenSSL's verification callback.
    static int verify_callback(int ok, X509_STORE_CTX* context);

private:
    long verifyCertificatePinPolicy(const STACK_OF(X509) * chain);
    long verifyFIPSPolicy(unsigned int& flags);
    // key: null on entry; the caller frees it.
    long getPrivateKey(EVP_PKEY*& key);
    static int privateKeyPasswordCB(char* buffer, int size, int writing, void* certificate);
    void releaseTrusted();

    unsigned int m_storeType;
    STACK_OF(X509) * m_pIntermediates = nullptr;
    STACK_OF(X509) * m_pTrusted = nullptr;
    std::string m_keyPath;
    SecureString<std::string> m_password;
    bool m_passwordAsked = false;
    std::string m_certificatePath;

    // What a verification's callback gathers, by verification context; each
    // entry lives from the start of one Verify to its end.
    static std::map<X509_STORE_CTX*, unsigned int> sm_confirmReasonsForCtx;
    static std::map<X509_STORE_CTX*, bool> sm_confirmLeafTrustedForCtx;
    static CManualLock sm_verificationLock;
};
