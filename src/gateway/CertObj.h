#pragma once
// The API's handle on one client certificate: the certificates the API lists,
// the one chosen for client authentication, the one checked for expiry and the
// one an enrollment imported. It answers validity, expiry, description, store,
// smart-card, PIN, signing and certificate-information questions. One thread at
// a time.
#include <string>
#include <vector>

#include "crypto/CertificateTypes.h"
#include "foundation/SecureString.h"

class CCertHelper;
class CCertificate;
class CCertificateInfoTlv;

// The API's certificate kind; the client certificate is the only one made.
enum CertType : unsigned int { CERT_OBJ_TYPE_CLIENT = 1 };

class CertObj {
public:
    // Opens the client certificate whose SHA-1 thumbprint text is exactly
    // thumbprint from every store (kind 1 only); m_lastResult tells whether it
    // was found.
    CertObj(std::string thumbprint, CertType type, bool flag);
    // Wraps a certificate the caller keeps owning.
    CertObj(CCertificate* certificate, CertType type, bool flag);
    // Imports a PKCS #12 blob into the stores of storeMask and wraps the
    // imported certificate; m_lastResult holds the import's code.
    CertObj(unsigned char* data, unsigned int length, std::string& password, std::string& name,
            unsigned int storeMask);
    virtual ~CertObj();

    CertObj(const CertObj&) = delete;
    CertObj& operator=(const CertObj&) = delete;

    CCertHelper* getCertHelperInstance();
    const std::string& getCertThumbprint();
    void* getCertificateContext() const { return nullptr; }
    // The wrapped certificate (not handed over), or null.
    CCertificate* getClientCertificate() const { return m_pCertificate; }
    bool isCertificateValid();
    long getDaysUntilExpired();
    std::string toString();
    unsigned int getCertificateError();
    long isSmartCardCert(bool& fromSmartCard);
    std::string getStoreText() const;
    bool operator==(const CertObj& other) const { return m_pCertificate == other.m_pCertificate; }
    void setCertPin(std::string pin);
    unsigned int GetStoreType() const;
    // Signs data (hashed with alg) with PKCS #1 v1.5 for RSA keys.
    long HashAndSignData(const std::vector<unsigned char>& data, std::vector<unsigned char>& signature, eHashAlg alg);
    long GetCertificateInfo(CCertificateInfoTlv& info, bool withChain);
    // The same for multiple-certificate authentication, with the store, the
    // signature's hash algorithm and signature and the PKCS #7 in Base64.
    long GetCertificateInfo(CCertificateInfoTlv& info, const std::string& store, const std::string& hashAlgorithm,
                            const std::string& signatureBase64, bool withChain);

    long m_lastResult = 0;

private:
    CCertHelper* m_pCertHelper = nullptr;
    CertType m_certType;
    bool m_flag;
    SecureString<std::string> m_certPin;
    CCertificate* m_pCertificate = nullptr;
    bool m_borrowed = false;
    std::string m_thumbprint;
};
