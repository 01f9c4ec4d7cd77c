#pragma once
// The library's doorway to the certificate stores for the login: it opens the
// certificate layer over the stores local policy leaves in use, lists the
// user's client certificates, verifies the gateway's chain with the profile's
// pins, computes fingerprints, and imports or finds the server certificates
// the user chose to trust. One thread at a time.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "crypto/CertificateTypes.h"
#include "foundation/ResultCodes.h"
#include "ipc/IpcMessageIds.h"
#include "net/CProtocolTranslator.h"

class CCertHelper;
class CCertificate;
class CCertNameList;
class CertObj;
struct CERT_ENTRY;

class ApiCert {
public:
    // The store bit of the user's keychain: server certificates the user
    // chose to trust are imported there.
    static constexpr unsigned int sm_serverCertImportStoreList = 0x4;
    static constexpr unsigned int USER_STORES = 0xD74D;
    static constexpr unsigned int MACHINE_STORES = 0x2882;
    // The management tunnel never presents a smart-card certificate.
    static constexpr unsigned int MACHINE_STORES_MGMT_TUNNEL = 0x2802;
    static constexpr unsigned int ALL_STORES = 0xFFFFFFFF;

    ApiCert();
    virtual ~ApiCert();
    ApiCert(const ApiCert&) = delete;
    ApiCert& operator=(const ApiCert&) = delete;

    void OpenCertStore();
    // The login name of the process's user, empty when unknown.
    static std::string getUserName();
    // The stores local policy leaves in use (all but the excluded ones; the
    // default policy when it cannot be read).
    static unsigned int GetStoresInUse();

    // Rebuilds the certificate list. storeName: "System", "Login" or "All".
    // The protocol is not used.
    void getCertList(CERT_ENTRY* entry, CCertNameList* issuers, const std::string& storeName,
                     ConnectProtocolType protocol, USER_AUTH_METHOD method, bool managementTunnel);
    // The same, returning a copy of the list; the pointers stay owned here
    // until the next getCertList.
    std::list<CertObj*> getCertList(CERT_ENTRY* entry, const std::string& storeName, ConnectProtocolType protocol,
                                    USER_AUTH_METHOD method, bool managementTunnel);
    std::list<CertObj*> getCertList(const std::string& storeName);
    std::list<CertObj*> getCertList(const std::string& unused, const std::string& storeName);
    void deleteCertList();
    // Exact text comparison with the thumbprints of the current list.
    bool isClientThumbprintValid(const std::string& thumbprint);
    // Not offered: the caller asks the user itself.
    long PromptUserToSelectCert(CertObj*& certificate);

    // The profile's pins for host go with this verification only (contexts 1
    // and 2); they are never left for a later one.
    long VerifyServerCertificate(const std::vector<unsigned char>& pkcs7, eCertContextID context,
                                 const std::string& host, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons);
    long GetServerCertificate(const std::vector<unsigned char>& pkcs7, std::vector<unsigned char>& der);
    long GetFingerprint(const std::vector<unsigned char>& der, std::string& text, eHashAlg algorithm);
    long GetFingerprintPKCS7(const std::vector<unsigned char>& pkcs7, std::string& text, eHashAlg algorithm);
    // Deletes the certificate with that SHA-1 thumbprint text from the user's stores.
    long DeleteCertificate(const std::string& thumbprint);
    long GetCertPKCS7(const std::string& certificateName, std::vector<unsigned char>& pkcs7);
    long ImportServerCert(const std::vector<unsigned char>& der);
    bool FindServerCert(const std::vector<unsigned char>& der);
    // Drops from list (without deleting them) the certificates of the named
    // stores: "Machine", "User" or "All".
    static long RemoveCertOfType(const std::string& storeName, std::list<CertObj*>& list);

#ifdef HVX_TEST_HOOKS
    unsigned int ServerCertImportStoreForTesting() const { return m_serverCertImportStore; }
    unsigned int ServerCertFindStoresForTesting() const { return m_serverCertFindStores; }
#endif

private:
    bool initialized(const char* text) const;

    std::unique_ptr<CCertHelper> m_pCertHelper; // null when the layer could not be opened
    std::list<CertObj*> m_certList;
    std::list<CCertificate*> m_certificates;
    unsigned int m_serverCertImportStore = 0;
    unsigned int m_serverCertFindStores = 0;
};
