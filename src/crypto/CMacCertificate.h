#pragma once
// A certificate of the keychains. It is either an identity (a certificate
// with its private key, found in a keychain or imported), which can sign and
// be deleted, or a bare certificate opened from DER bytes, which can be
// verified by the platform's trust evaluation. Everything that only reads the
// certificate is answered by the inner OpenSSL view.
#include <list>
#include <string>

#include "crypto/CCertificate.h"
#include "foundation/auto_cfref.h"
#include "platform/Security.h"

class CMacCertificate : public CCertificate {
public:
    // Empty, for Open.
    CMacCertificate(long& result, unsigned int storeType);
    // Over identity (retained); a null identity leaves it empty.
    CMacCertificate(long& result, unsigned int storeType, SecIdentityRef identity);
    // Over a copy of certificate's DER bytes.
    CMacCertificate(long& result, unsigned int storeType, SecCertificateRef certificate);
    ~CMacCertificate() override;

    using CCertificate::GetCertificateInfo;
    using CCertificate::GetFingerprint;

    long Open(unsigned int length, const unsigned char* der) override;
    // Over certificate itself (a reference taken, nothing decoded again).
    long Open(X509* certificate);
    long DeleteFromStore() override;
    long SetPassword(const char* password) override;
    // revocationFlag: whether revocation problems count. Problems with the
    // certificate are reported as reason bits with result 0; the result
    // fails only when the check itself could not run, for an answer of the
    // evaluation that is not understood, or for a failed pin check.
    long Verify(eCertContextID context, bool revocationFlag, const char* serverName,
                unsigned int& confirmReasons) override;
    long AddVerificationCert(unsigned int length, const unsigned char* der) override;
    long GetClientSignCapabilities(std::string& algorithms, bool& supported) override;
    unsigned int GetStoreType() const override;
    long HashAndSign(const unsigned char* data, unsigned int dataLength, unsigned char* signature,
                     unsigned int& signatureLength, eHashAlg algorithm, eRSAPaddingType padding) override;
    long FromSmartcard(bool& fromSmartcard) override;
    long GetSubjectAltName(CSubjectAltName& names) override;
    long GetCNList(std::list<std::string>& names) override;

    // Null for an identity; still owned by this certificate.
    SecCertificateRef GetSecCertificateRef() const { return m_certificate; }

private:
    // Lets go of the certificate, its view and its identity.
    void releaseHeld();
    long openOpenSSLCert(SecIdentityRef identity);
    long getSecurityPolicy(eCertContextID context, const char* serverName, auto_cfref<SecPolicyRef>& policy);
    // Reads the outcome of a trust evaluation that asks for a closer look;
    // the chain and its evidence are fetched into chain and evidence. 0, or
    // CHAIN_POLICY_FAILED for a status the tables do not know.
    long examineTrust(SecTrustRef trust, SecTrustResultType trustType, eCertContextID context, bool revocationFlag,
                      auto_cfref<CFArrayRef>& chain, unsigned int& confirmReasons);
    long verifyFIPSPolicy(CFArrayRef chain, unsigned int& confirmReasons);
    long verifyCertificatePinPolicy(CFArrayRef certificates);

    const unsigned int m_storeType;
    SecIdentityRef m_identity = nullptr;
    SecCertificateRef m_certificate = nullptr;
    CFMutableArrayRef m_verificationCerts = nullptr;
};
