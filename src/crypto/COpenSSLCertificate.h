#pragma once
// A certificate over an OpenSSL certificate object: the inner view of every
// stored certificate, and a certificate of its own wherever only DER bytes or
// an OpenSSL object are at hand. It has no store and no private key: it
// cannot be deleted, verified as a chain or used to sign.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "crypto/CCertificate.h"

class COpenSSLCertificate : public CCertificate {
public:
    explicit COpenSSLCertificate(long& result);
    // Keeps its own duplicate of certificate.
    COpenSSLCertificate(const X509* certificate, long& result);
    ~COpenSSLCertificate() override;

    using CCertificate::GetCertificateInfo;
    using CCertificate::GetFingerprint;

    long Open(unsigned int length, const unsigned char* der) override;
    long DeleteFromStore() override;
    long SetPassword(const char* password) override;
    long Verify(eCertContextID context, bool flag, const char* serverName, unsigned int& confirmReasons) override;
    long AddVerificationCert(unsigned int length, const unsigned char* der) override;
    long GetCertDER(unsigned int& length, unsigned char* buffer) override;
    long GetCertDERAlloc(unsigned int& length, unsigned char*& buffer) override;
    long GetSubjDistNameDER(unsigned int& length, unsigned char* buffer) override;
    long GetSubjDistNameDERAlloc(unsigned int& length, unsigned char*& buffer) override;
    long GetIssuerDistNameDER(unsigned int& length, unsigned char* buffer) override;
    long GetIssuerDistNameDERAlloc(unsigned int& length, unsigned char*& buffer) override;
    long GetProperties(CERT_PROPERTIES*& properties) override;
    long FreeProperties(CERT_PROPERTIES*& properties) override;
    long GetEntry(CERT_ENTRY*& entry) override;
    long GetFingerprint(CERT_HASH& hash, eHashAlg algorithm) override;
    long GetCertType(eCertType& type) override;
    long VerifySignature(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                         unsigned int signatureLength) override;
    long VerifyKeyUsage(const char* rule) override;
    long VerifyExtKeyUsage(const char* rule) override;
    long VerifyDistName(const char* rule) override;
    long VerifyTemplateIdentifier(const char* rule) override;
    long VerifySignDate(uint64_t time) override;
    long IsFIPSCompliant(unsigned int& confirmReasons) override;
    long GetEKUFromCert(std::list<std::string>& usages) override;
    long GetKUFromCert(uint64_t& bits) override;
    long GetClientSignCapabilities(std::string& algorithms, bool& supported) override;
    unsigned int GetStoreType() const override;
    long HashAndSign(const unsigned char* data, unsigned int dataLength, unsigned char* signature,
                     unsigned int& signatureLength, eHashAlg algorithm, eRSAPaddingType padding) override;
    long GetSubjectAltName(CSubjectAltName& names) override;
    long GetCNList(std::list<std::string>& names) override;
    virtual long Open(const X509* certificate);
    // Over certificate itself, a reference of it taken: nothing is decoded
    // or copied. Nothing here changes a certificate once opened.
    long Share(X509* certificate);
    // A SHA-256 signature over a buffer, in OpenSSL's classic form (PKCS #1
    // v1.5 for RSA keys, DER for EC keys).
    virtual long VerifyBufferSignature(const unsigned char* data, unsigned int dataLength,
                                       const unsigned char* signature, unsigned int signatureLength);
    // Names with an embedded NUL read as one host to a person and as another
    // to a string comparison.
    virtual long AnalyzeForSecurityThreat();

    // Key type, length in bits and largest signature in bytes.
    long GetKeyInfo(eCertKeyType& type, unsigned int& bits, unsigned int& size);
    long GetAltNameExtensions(CSubjectAltName& names);
    // Still owned by this certificate.
    X509* GetX509Cert() const { return m_pX509; }
    // The key usage and extended key usage a gateway's server certificate
    // must carry for context.
    long VerifyUsagePolicy(eCertContextID context);
    // pin: this certificate's pin; commonNames: its common names for the log.
    long VerifyCertificatePinPolicy(const std::list<std::string>& pins, std::string& pin, std::string& commonNames);
    long VerifyKeySize(unsigned int minimumBits);

    static bool InFipsMode();
    static bool InStrictMode();
    static long IsFIPSCompliant(const X509* certificate, unsigned int& confirmReasons);
    // True when a NUL stands anywhere but last.
    static bool nullPrefixExists(const ASN1_STRING* text);

private:
    long getNameDERAlloc(const X509_NAME* name, unsigned int& length, unsigned char*& buffer);
    long fillProperties(CERT_PROPERTIES& properties);
    long getCrlDistributionPoints(std::list<std::string>& uris);
    long verifyRsaSignature(const unsigned char* data, unsigned int dataLength, const unsigned char* signature,
                            unsigned int signatureLength);
    long verifyEcdsaSignature(unsigned int keyBits, const unsigned char* data, unsigned int dataLength,
                              const unsigned char* signature, unsigned int signatureLength);

    X509* m_pX509 = nullptr;
    unsigned int m_storeType;
};
