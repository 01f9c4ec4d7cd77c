#pragma once
// The one certificate store the rest of the system talks to: a process-wide,
// counted instance that owns one member store per store-type bit it was asked
// for (keychain stores, PEM-file stores) and answers every store operation by
// asking its members. A server verification checks the certificate itself
// (parsing, threats, name, dates, usage) and then walks the member stores in
// a fixed priority order, merging their confirm reasons into one verdict.
//
// One recursive, process-wide lock (the collective lock) is held for every
// walk over the members, including every member's verification; it is taken
// inside whatever the caller holds and before the PEM certificates'
// verification lock. Pins and the peer's intermediates are handed in by the
// caller inside one hold of the lock (CLockHold) and never outlive the
// verification that uses them.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "crypto/CCertStore.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"

class COpenSSLCertificate;

class CCollectiveCertStore : public CCertStore {
public:
    struct INSTANCE_INFO {
        CCollectiveCertStore* instance = nullptr;
        unsigned int acquisitionCount = 0;
        CCertStore* lentStore = nullptr;
        CManualLock lock;
    };

    // Holds the collective lock for a scope, so that several operations
    // (setting pins and masks, adding intermediates, verifying, clearing)
    // run as one against every other user of the instance.
    class CLockHold {
    public:
        CLockHold();
        ~CLockHold();
        CLockHold(const CLockHold&) = delete;
        CLockHold& operator=(const CLockHold&) = delete;
    };

    // Creates the instance or opens the stores of storeMask it lacks, counts
    // one acquisition into holder and records storeMask as the stores the
    // context may use.
    static long AcquireStore(CInstanceSmartPtr<CCollectiveCertStore>& holder, unsigned int storeMask,
                             const std::string& userName, eCertContextID context);
    // Drops one acquisition; the last destroys the instance and its members.
    void releaseInstance();
    static unsigned int GetAcquisitionCount();
    // The stores recorded for context; false when none are.
    static bool GetAllowedStores(eCertContextID context, unsigned int& storeMask);

    long OpenStores(unsigned int storeMask, const std::string& userName);
    long addMacStore(const std::string& userName, unsigned int storeType);
    long addFileStore(const std::string& userName, unsigned int storeType);
    bool haveStore(unsigned int storeType);
    // The member store types in member order.
    std::list<unsigned int> GetMemberStoreTypes();
    // Lends one member store with the collective lock, which stays held by
    // the calling thread until it gives the store back.
    long GetCertStoreWithCollectiveLock(unsigned int storeType, CCertStore*& store);
    long ReleaseCollectiveLock(const CCertStore* store);
    static void logStore(unsigned int storeType);
    long filterCertTypes(eCertType type, std::list<CCertificate*>& certificates);
    long filterFIPS(std::list<CCertificate*>& certificates);

    using CCertStore::OpenCertificate;
    using CCertStore::VerifyServerCertificate;

    long Enumerate(eCertType type, std::list<CCertificate*>& certificates) override;
    long GetCertificates(CERT_ENTRY* entry, CCertNameList* issuers, std::list<CCertificate*>& certificates);
    long OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate) override;
    long DeleteCertificate(const std::string& thumbprint, unsigned int storeMask, const std::string& unused);
    // The longest chain any member builds; the earliest member on a tie.
    long GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain) override;
    // Self-signed certificates are not added.
    long AddVerificationCertificate(unsigned int length, const unsigned char* der) override;
    long ClearVerificationCertificates() override;
    // Uses the pins set in the same hold of the lock and empties them, so no
    // verification ever finds another caller's pins.
    long VerifyServerCertificate(unsigned int length, const unsigned char* der, eCertContextID context,
                                 const char* serverName, unsigned int& confirmReasons,
                                 eCertVerifyRevocationType revocation, bool gatherReasons) override;
    long OpenCertificate(X509* certificate, CCertificate*& opened) override;
    long VerifyServerCertificate(X509* certificate, eCertContextID context, const char* serverName,
                                 unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                 bool gatherReasons) override;
    long ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                      const std::string& name, CCertificate*& certificate) override;
    // The self-issued certificates of the file are left out.
    long ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                      const std::string& name, CCertificate*& certificate, unsigned int storeMask);
    long ImportCertificate(const std::vector<unsigned char>& der, const std::string& password, eCertType type,
                           CCertificate** certificate) override;
    long ImportCertificate(const std::vector<unsigned char>& der, const std::string& password,
                           unsigned int storeMask, eCertType type, CCertificate** certificate);
    bool FindCertInStore(const std::vector<unsigned char>& der, eCertType type) override;
    bool FindCertInStore(const std::vector<unsigned char>& der, unsigned int storeMask, eCertType type);
    bool ExternalVerificationNeeded() override;
    long GetSystemCertRevocationFlag(bool& checkRevocation) override;

    // Pins of the next verification in the same hold of the lock.
    void SetCertificatePinList(const std::list<std::string>& pins);
    // The stores a server context's verification may consult.
    void SetServerVerificationStoreMask(unsigned int storeMask);
    unsigned int GetServerVerificationStoreMask();
    // The stores an enumeration of client certificates consults.
    void SetClientCertStoreMask(unsigned int storeMask);

#ifdef HVX_TEST_HOOKS
    // Makes the member stores in place of the keychain and PEM-file stores;
    // an empty function restores them.
    using MemberStoreFactory =
        std::function<CCertStore*(long& result, const std::string& userName, unsigned int storeType)>;
    static void SetMemberStoreFactoryForTesting(MemberStoreFactory factory);
#endif

private:
    struct MemberStore {
        unsigned int storeType;
        CCertStore* store;
    };

    CCollectiveCertStore(long& result, unsigned int storeMask, const std::string& userName);
    ~CCollectiveCertStore() override;

    CCertStore* memberOfType(unsigned int storeType) const;
    // Makes and appends a member store of storeType unless one exists.
    long addStore(const std::string& userName, unsigned int storeType, bool keychain);
    // The first member's certificate that open gives (only the keychains'
    // when they are a member).
    long openInMembers(const std::function<long(CCertStore&, CCertificate*&)>& openOne, CCertificate*& certificate);
    // The verification of a leaf that open gives, each chosen store asked
    // through verifyInStore.
    long verifyServer(const std::function<long(COpenSSLCertificate&)>& openOne,
                      const std::function<long(CCertStore&, unsigned int&)>& verifyInStore, eCertContextID context,
                      const char* serverName, unsigned int& confirmReasons, bool gatherReasons);
    // The certificate handed back by an import: a keychain store's wins.
    static void keepImported(CCertificate*& kept, CCertificate* imported, unsigned int storeType);

    std::list<MemberStore> m_stores;
    std::list<unsigned int> m_priorityList;
    unsigned int m_serverVerificationStoreMask = CERT_STORE_MAC;
    unsigned int m_clientCertStoreMask = 0xFFFFFFFF;

    static INSTANCE_INFO sm_InstanceInfo;
    static std::map<eCertContextID, unsigned int> sm_ContextIdToAllowedStoresMap;
};
