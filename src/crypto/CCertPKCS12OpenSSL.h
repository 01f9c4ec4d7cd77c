#pragma once
// A PKCS #12 file over OpenSSL, its password protected through the process's
// data protection manager (which must exist when the object is made).
// Rebuilt files use triple-DES for the key and certificate bags and a SHA-1
// MAC of one iteration, the form the keychain import expects.
#include <openssl/pkcs12.h>

#include "crypto/CCertPKCS12Base.h"

class CCertPKCS12OpenSSL : public CCertPKCS12Base {
public:
    CCertPKCS12OpenSSL(long& result, const std::vector<unsigned char>& der, const std::string& password);
    ~CCertPKCS12OpenSSL() override;

    // Releases what pkcs12 held and makes a new object; null after a failure.
    static long Create(CCertPKCS12Base*& pkcs12, const std::vector<unsigned char>& der,
                       const std::string& password);

    void Release() override;
    long GetPKCS12Der(std::vector<unsigned char>& der) override;
    long GetPKCS12Cracked(std::vector<unsigned char>& certificate, std::vector<unsigned char>& privateKey,
                          std::list<std::vector<unsigned char>>& caCertificates,
                          std::list<std::vector<unsigned char>>& rootCertificates) override;
    long OpenPKCS12(const std::string& password, const std::vector<unsigned char>& certificate,
                    const std::vector<unsigned char>& privateKey,
                    const std::list<std::vector<unsigned char>>& caCertificates,
                    const std::list<std::vector<unsigned char>>& rootCertificates) override;
    long OpenPKCS12(const std::string& password, const std::vector<unsigned char>& der) override;
    long CreateCertificate(CCertificate*& certificate) const override;

    // True when the file carries an integrity check that its password fails.
    bool IsPasswordRejected();
    long ReleaseCertificate(CCertificate*& certificate) const override;

private:
    PKCS12* m_pPKCS12 = nullptr;
};
