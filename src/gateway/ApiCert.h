#pragma once
// The library's doorway to the certificate stores for the login: it opens the
// certificate layer over the stores local policy leaves in use. So far it
// carries what certificate enrollment needs of it, the deletion of an enrolled
// certificate; the client-certificate lists and the server-certificate
// decisions of the login grow here.
#include <memory>
#include <string>

#include "foundation/ResultCodes.h"

class CCertHelper;

class ApiCert {
public:
    // The store bit of the user's keychain: server certificates the user
    // chose to trust are imported there.
    static constexpr unsigned int sm_serverCertImportStoreList = 0x4;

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
    // Deletes the certificate with that SHA-1 thumbprint text from the user's stores.
    long DeleteCertificate(const std::string& thumbprint);

private:
    std::unique_ptr<CCertHelper> m_pCertHelper; // null when the layer could not be opened
    unsigned int m_serverCertImportStore = 0;
    unsigned int m_serverCertFindStores = 0;
};
