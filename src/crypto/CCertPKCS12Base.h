#pragma once
// One PKCS #12 file and its password. The password is kept encrypted through
// a data crypt and decrypted only for the moment it is needed; every clear
// copy is wiped as soon as it has served. Besides opening a file and writing
// it back, the object splits it into its parts, rebuilds it from parts and
// strips its self-issued (root) certificates. An object belongs to one thread
// at a time.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "crypto/IDataCrypt.h"
#include "foundation/ResultCodes.h"

class CCertificate;

HVX_DECLARE_COMMON_CODES(CERTPKCS12);
constexpr long CERTPKCS12_ERROR_OPENSSL_LIB = MakeResultCode(FACILITY_CERTPKCS12, 0x0A);
constexpr long CERTPKCS12_ERROR_UNKNOWN = MakeResultCode(FACILITY_CERTPKCS12, 0x0B);

class CCertPKCS12Base {
public:
    // Without a factory the password is kept as a plain copy, still wiped
    // when it goes.
    CCertPKCS12Base(long& result, IDataCrypt::PFDataCryptCreate factory);
    CCertPKCS12Base(const CCertPKCS12Base&) = delete;
    CCertPKCS12Base& operator=(const CCertPKCS12Base&) = delete;

    // The virtual operations stand in the order every implementation keeps.
    virtual void Release() = 0;
    virtual long GetPKCS12Der(std::vector<unsigned char>& der) = 0;
    // The key in its type's traditional DER form; the other certificates of
    // the file split into CA and self-issued ones, in file order.
    virtual long GetPKCS12Cracked(std::vector<unsigned char>& certificate, std::vector<unsigned char>& privateKey,
                                  std::list<std::vector<unsigned char>>& caCertificates,
                                  std::list<std::vector<unsigned char>>& rootCertificates) = 0;
    // Builds the file from its parts.
    virtual long OpenPKCS12(const std::string& password, const std::vector<unsigned char>& certificate,
                            const std::vector<unsigned char>& privateKey,
                            const std::list<std::vector<unsigned char>>& caCertificates,
                            const std::list<std::vector<unsigned char>>& rootCertificates) = 0;
    // The password is not checked here; a wrong one shows when the file is split.
    virtual long OpenPKCS12(const std::string& password, const std::vector<unsigned char>& der) = 0;
    virtual long CreateCertificate(CCertificate*& certificate) const = 0;
    virtual long ReleaseCertificate(CCertificate*& certificate) const = 0;
    virtual ~CCertPKCS12Base();

    long SetPassword(const std::string& password);
    // password is wiped before it receives the text; its caller wipes it
    // again (SecureString) as soon as it is done.
    long GetPassword(std::string& password);
    void ClearPassword();

    // Rebuilds the file without its self-issued certificates.
    long StripRoot();
    long IsRootCert(std::vector<unsigned char> der, bool& isRoot);
    long isRootCert(std::vector<unsigned char> der, CCertificate* certificate, bool& isRoot);

private:
    unsigned char* m_password = nullptr;
    uint32_t m_passwordLength = 0;
    IDataCrypt* m_pDataCrypt = nullptr;
};
