#pragma once
// The certificate store over PEM files: a user's folder or the machine's,
// each with "client/" (every certificate's key in "client/private/"), "ca/"
// and "server/". Folders are read afresh by every call; nothing is cached.
// It supplies client certificates that have a key file, reads the
// certificate-authority files as trust anchors and chain material, and
// verifies server certificates. It cannot import, delete or search.
#include <openssl/x509.h>

#include <list>
#include <string>
#include <vector>

#include "crypto/CCertStore.h"

class CFileCertificate;

class CFileCertStore : public CCertStore {
public:
    // storeType: CERT_STORE_FILE_USER (userName's home) or CERT_STORE_FILE_MACHINE.
    CFileCertStore(long& result, std::string userName, unsigned int storeType);
    ~CFileCertStore() override;

    using CCertStore::OpenCertificate;

    long Enumerate(eCertType type, std::list<CCertificate*>& certificates) override;
    long OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate) override;
    long GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain) override;
    long AddVerificationCertificate(unsigned int length, const unsigned char* der) override;
    long VerifyServerCertificate(unsigned int length, const unsigned char* der, eCertContextID context,
                                 const char* serverName, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons) override;
    long ClearVerificationCertificates() override;
    long ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                      const std::string& name, CCertificate*& certificate) override;
    long ImportCertificate(const std::vector<unsigned char>& der, const std::string& password, eCertType type,
                           CCertificate** certificate) override;
    bool FindCertInStore(const std::vector<unsigned char>& der, eCertType type) override;
    bool ExternalVerificationNeeded() override;

    // The machine-wide store folder.
    static const char* const MACHINE_STORE_FOLDER;

private:
    long determineStoreLocation();
    // Certificates of type into certificates; certificate-authority files
    // go into authorities instead (when given).
    long enumerateCert(std::list<CCertificate*>& certificates, STACK_OF(X509) * authorities, eCertType type);
    long x509StackFromPEMFile(const std::string& path, STACK_OF(X509) * authorities);
    long certObjFromPEMFile(const std::string& certificatePath, const std::string& keyPath, unsigned int storeType,
                            CFileCertificate*& certificate);

    // Handed to the certificate's Verify; never set.
    bool m_verifyFlag = false;
    std::string m_userName;
    std::string m_storeFolder; // ends in "/"
    std::list<std::vector<unsigned char>> m_verificationCerts;
};
