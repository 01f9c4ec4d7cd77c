/*
 * Presents several certificate stores as one shared, counted instance. AcquireStore creates the
 * instance or adds stores to it, records which store mask a context may use, and hands it to a
 * holder; the last release destroys it. Each operation takes the static lock and walks the member
 * stores, merging their answers by its own rule. Server verification is the most involved walk: it
 * judges name, dates and usage itself, then consults the allowed stores in priority order and
 * combines their reasons into one status. Pins set beforehand are used up by the next
 * verification.
 */
#include "crypto/CCollectiveCertStore.h"

#include <memory>
#include <new>

#include "crypto/CCertPKCS12OpenSSL.h"
#include "crypto/CFileCertStore.h"
#include "crypto/CMacCertStore.h"
#include "crypto/COpenSSLCertUtils.h"
#include "crypto/COpenSSLCertificate.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"

// One record for the whole process: the lock, the single instance, its acquisition count and the
// store currently lent out. The lock has to be recursive, because AcquireStore holds it while
// OpenStores and addStore take it again.
CCollectiveCertStore::INSTANCE_INFO CCollectiveCertStore::sm_InstanceInfo;
// The store mask last acquired for each context. Verification reads it to decide which stores may
// vouch for a certificate, and the final release empties it.
std::map<eCertContextID, unsigned int> CCollectiveCertStore::sm_ContextIdToAllowedStoresMap;

namespace {
// The order in which a verification consults the member stores.
constexpr unsigned int kPriorityOrder[] = {0x1,   0x40,  0x2,   0x80,  0x4,  0x2000, 0x100,  0x400,
                                           0x800, 0x8,   0x200, 0x4000, 0x10, 0x20,   0x1000, 0x8000};

// The stores that take imports.
constexpr unsigned int kImportStores = 0x540F;

// Reasons of a member store that end the walk: the chain is bad in a way
// no later store can mend.
constexpr unsigned int kFinalReasons = 0x3F5C0;

// Pairs a store bit with its log name. Lookup stops at the first entry whose bit is set, so the
// table's order matters when a value has several bits.
struct StoreName {
    unsigned int bit;
    const char* name;
};
// The names of the store log records, in the order they are tested.
constexpr StoreName kStoreNames[] = {
    {0x1, "CERT_STORE_MSCAPI_USER"},
    {0x2, "CERT_STORE_MSCAPI_MACHINE"},
    {0x4, "CERT_STORE_MAC"},
    {0x8, "CERT_STORE_NSS"},
    {0x10, "CERT_STORE_OSSL"},
    {0x20, "CERT_STORE_OSSL_PKCS12"},
    {0x40, "CERT_STORE_MSCAPI_SCARD_USER"},
    {0x80, "CERT_STORE_MSCAPI_SCARD_MACHINE"},
    {0x100, "CERT_STORE_MAC_SCARD"},
    {0x2000, "CERT_STORE_MAC_SYSTEM"},
    {0x200, "CERT_STORE_APPLE_SSLVPN"},
    {0x400, "CERT_STORE_FILE_USER"},
    {0x800, "CERT_STORE_FILE_MACHINE"},
    {0x1000, "CERT_STORE_SNAK"},
    {0x8000, "CERT_STORE_YUBIKEY"},
    {0x4000, "CERT_STORE_WINAPP"},
};

// Member results that end a verification's walk at once.
bool IsStopCode(long code)
{
    // These codes end the walk even if the store named no reason. verifyServer remembers the code
    // so that it can still be returned when the gathered reasons amount to success.
    switch (code) {
    case CERTIFICATE_ERROR_VERIFY_REVOKED:
    case CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT:
    case CERTIFICATE_ERROR_VERIFY_SERVERCERT_FAILED_UNRECOVERABLE:
    case CERTIFICATE_ERROR_EXPLICITLY_DISTRUSTED:
    case CERTIFICATE_ERROR_VERIFY_SIGNATURE_ALGORITHM_FAILED:
    case CERTIFICATE_ERROR_VERIFY_KEYSIZE_FAILED:
    case CERTIFICATE_ERROR_VERIFY_MALFORMED:
    case CERTIFICATE_ERROR_VERIFY_SIGNATURE:
    case CERTIFICATE_ERROR_VERIFY_INVALID_NAME:
    case CERTIFICATE_ERROR_VERIFY_INVALID_POLICY:
        return true;
    default:
        return false;
    }
}

// Only these contexts have a server name and dates checked here, use the server verification mask
// and keep the pins. A new server context has to be added here to get all of that.
bool IsServerContext(eCertContextID context)
{
    return context == CERT_CONTEXT_GATEWAY_SERVER || context == CERT_CONTEXT_IPSEC_SERVER;
}

#ifdef HVX_TEST_HOOKS
// The factory is a local static, so it is constructed on first use and does not depend on the
// order in which other static objects are initialised.
CCollectiveCertStore::MemberStoreFactory& TestFactory()
{
    static CCollectiveCertStore::MemberStoreFactory factory;
    return factory;
}
#endif
} // namespace

// Holds the collective lock for as long as the object lives. Nested holds on one thread are fine,
// because the lock counts them.
CCollectiveCertStore::CLockHold::CLockHold() { sm_InstanceInfo.lock.Lock(); }
CCollectiveCertStore::CLockHold::~CLockHold() { sm_InstanceInfo.lock.Unlock(); }

#ifdef HVX_TEST_HOOKS
void CCollectiveCertStore::SetMemberStoreFactoryForTesting(MemberStoreFactory factory)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    TestFactory() = std::move(factory);
}
#endif

// ---- The instance ----

CCollectiveCertStore::CCollectiveCertStore(long& result, unsigned int storeMask, const std::string& userName)
    : CCertStore(storeMask)
{
    // A constructor cannot return a code, so the outcome goes to result. The priority list is
    // filled either way, and the creator has to delete the object when result is not 0.
    result = OpenStores(storeMask, userName);
    for (unsigned int bit : kPriorityOrder)
        m_priorityList.push_back(bit);
}

// Members belong to the instance, so a store pointer obtained from it must not be used after the
// final release.
CCollectiveCertStore::~CCollectiveCertStore()
{
    for (MemberStore& member : m_stores)
        delete member.store;
    m_stores.clear();
}

long CCollectiveCertStore::AcquireStore(CInstanceSmartPtr<CCollectiveCertStore>& holder, unsigned int storeMask,
                                        const std::string& userName, eCertContextID context)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    CCollectiveCertStore* instance = sm_InstanceInfo.instance;
    if (instance != nullptr) {
        // An instance that exists must have at least one holder. Zero means the bookkeeping is
        // broken, so the call refuses instead of handing out an object whose lifetime is unknown.
        if (sm_InstanceInfo.acquisitionCount == 0) {
            HVX_LOG_RC('E', "AcquireStore", CERTSTORE_ERROR_UNEXPECTED,
                       "Attempt to acquire a collective cert store instance that already exists but with a zero "
                       "acquisition count");
            return CERTSTORE_ERROR_UNEXPECTED;
        }
        // Only store types that are not yet members get opened. The call fails if none of the
        // requested types is available, and then neither the count nor the context's mask changes.
        const long rc = instance->OpenStores(storeMask, userName);
        if (rc != 0) {
            HVX_LOG_ERROR("CCollectiveCertStore::OpenStores", rc);
            return rc;
        }
    } else {
        sm_InstanceInfo.acquisitionCount = 0;
        long rc = 0;
        instance = new (std::nothrow) CCollectiveCertStore(rc, storeMask, userName);
        // When allocation fails the constructor never ran and rc is still 0, so the error has to
        // be set here.
        if (instance == nullptr)
            rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        if (rc != 0) {
            HVX_LOG_ERROR("CCollectiveCertStore", rc);
            delete instance;
            return rc;
        }
        sm_InstanceInfo.instance = instance;
    }
    // Counted before the holder lets go of what it held, which may be this
    // very instance's last acquisition.
    ++sm_InstanceInfo.acquisitionCount;
    holder.AttachInstance(instance);

    auto allowed = sm_ContextIdToAllowedStoresMap.find(context);
    if (allowed != sm_ContextIdToAllowedStoresMap.end() && allowed->second != storeMask)
        HVX_LOG_DEBUG('I', "Changing cert stores for context ID %d from 0x%x to 0x%x", static_cast<int>(context),
                      allowed->second, storeMask);
    // The newest mask replaces the context's earlier one; the two are not merged. Members opened
    // for the old mask stay open but are no longer consulted for this context.
    sm_ContextIdToAllowedStoresMap[context] = storeMask;
    return 0;
}

// Gives back one acquisition. With a count of 3 the first two calls only lower it, and the third
// clears the shared state and deletes the instance.
void CCollectiveCertStore::releaseInstance()
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    // An object that is not the shared instance has no count to lower, so it is simply deleted and
    // the shared record is left as it is.
    if (this != sm_InstanceInfo.instance) {
        HVX_LOG_DEBUG('W', "Releasing a collective cert store instance that does not match the instance pointer");
        delete this;
        return;
    }
    if (sm_InstanceInfo.acquisitionCount > 1) {
        --sm_InstanceInfo.acquisitionCount;
        return;
    }
    if (sm_InstanceInfo.acquisitionCount == 0)
        HVX_LOG_DEBUG('W', "Releasing a collective cert store instance with an acquisition count of zero");
    // The shared record is reset before the object goes, all under the lock, so another thread
    // sees either a live instance or none and then creates a new one.
    sm_InstanceInfo.instance = nullptr;
    sm_InstanceInfo.acquisitionCount = 0;
    sm_ContextIdToAllowedStoresMap.clear();
    // The guard still unlocks after this line. That works because the lock is static and not part
    // of the deleted object.
    delete this;
}

unsigned int CCollectiveCertStore::GetAcquisitionCount()
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    return sm_InstanceInfo.instance != nullptr ? sm_InstanceInfo.acquisitionCount : 0;
}

// False means that the context has no recorded mask, and storeMask is then left untouched. There
// is no fallback to CERT_CONTEXT_ANY here, unlike in verifyServer.
bool CCollectiveCertStore::GetAllowedStores(eCertContextID context, unsigned int& storeMask)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    auto allowed = sm_ContextIdToAllowedStoresMap.find(context);
    if (allowed == sm_ContextIdToAllowedStoresMap.end())
        return false;
    storeMask = allowed->second;
    return true;
}

// ---- Member stores ----

long CCollectiveCertStore::OpenStores(unsigned int storeMask, const std::string& userName)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    // Says which opener a store bit needs: the keychain store class or the file store class.
    struct Kind {
        unsigned int bit;
        bool keychain;
    };
    // The order here becomes the order of m_stores for newly opened members, and with it the order
    // in which enumeration, imports and searches visit them. Verification uses m_priorityList
    // instead.
    static constexpr Kind kKinds[] = {{CERT_STORE_MAC_SCARD, true},
                                      {CERT_STORE_MAC, true},
                                      {CERT_STORE_MAC_SYSTEM, true},
                                      {CERT_STORE_FILE_USER, false},
                                      {CERT_STORE_FILE_MACHINE, false}};
    bool opened = false;
    for (const Kind& kind : kKinds) {
        if ((storeMask & kind.bit) == 0)
            continue;
        const long rc = kind.keychain ? addMacStore(userName, kind.bit) : addFileStore(userName, kind.bit);
        // One unavailable store must not cost the caller the others, so it is logged and skipped.
        // Asking for a keychain and a file store where only the file store opens still returns 0.
        if (rc != 0) {
            HVX_LOG_RC('W', kind.keychain ? "CCollectiveCertStore::addMacStore" : "CCollectiveCertStore::addFileStore",
                       rc, "store type %u", kind.bit);
            continue;
        }
        opened = true;
    }
    return opened ? 0 : CERTSTORE_ERROR_NO_STORE;
}

long CCollectiveCertStore::addMacStore(const std::string& userName, unsigned int storeType)
{
    return addStore(userName, storeType, true);
}

long CCollectiveCertStore::addFileStore(const std::string& userName, unsigned int storeType)
{
    return addStore(userName, storeType, false);
}

// Opens one store and appends it to the members. A type that is already a member succeeds without
// being reopened, so the userName of the first opening stays in effect for it.
long CCollectiveCertStore::addStore(const std::string& userName, unsigned int storeType, bool keychain)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    if (memberOfType(storeType) != nullptr)
        return 0;
    long rc = 0;
    CCertStore* store = nullptr;
#ifdef HVX_TEST_HOOKS
    // With the test hook compiled in, the keychain choice below is the else branch of this test;
    // without the hook it stands as a statement of its own. Keep the two forms in step when
    // editing.
    if (TestFactory())
        store = TestFactory()(rc, userName, storeType);
    else
#endif
        if (keychain)
        store = new (std::nothrow) CMacCertStore(rc, userName, storeType);
    else
        store = new (std::nothrow) CFileCertStore(rc, userName, storeType);
    // Null with rc still 0 means that allocation failed. A test factory may also return null
    // together with its own code, which is kept.
    if (store == nullptr && rc == 0)
        rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
    if (rc != 0) {
        HVX_LOG_ERROR(keychain ? "CMacCertStore" : "CFileCertStore", rc);
        // A store whose constructor reported failure still exists as an object, so it is deleted
        // here and never becomes a member.
        delete store;
        return rc;
    }
    m_stores.push_back({storeType, store});
    return 0;
}

// Takes no lock itself; its callers hold it. The type is compared as a whole, so pass a single
// store bit rather than a mask.
CCertStore* CCollectiveCertStore::memberOfType(unsigned int storeType) const
{
    for (const MemberStore& member : m_stores)
        if (member.storeType == storeType)
            return member.store;
    return nullptr;
}

bool CCollectiveCertStore::haveStore(unsigned int storeType)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    return memberOfType(storeType) != nullptr;
}

std::list<unsigned int> CCollectiveCertStore::GetMemberStoreTypes()
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    std::list<unsigned int> types;
    for (const MemberStore& member : m_stores)
        types.push_back(member.storeType);
    return types;
}

// Lends out one member and keeps the collective lock held until ReleaseCollectiveLock gets the
// same pointer back. Only one store can be lent at a time; a second request from the same thread
// is refused, while other threads wait at the guard.
long CCollectiveCertStore::GetCertStoreWithCollectiveLock(unsigned int storeType, CCertStore*& store)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    if (sm_InstanceInfo.lentStore != nullptr)
        return CERTSTORE_ERROR_COLLECTIVE_ALREADY_LOCKED_FOR_STORE;
    CCertStore* member = memberOfType(storeType);
    if (member == nullptr)
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    store = member;
    // Recorded so that the release can check that the right store comes back.
    sm_InstanceInfo.lentStore = member;
    // The extra hold stays with this thread until the store comes back.
    sm_InstanceInfo.lock.Lock();
    return 0;
}

// Has to run on the thread that borrowed the store, since that thread owns the extra hold. A wrong
// or null pointer is refused and leaves the lock held.
long CCollectiveCertStore::ReleaseCollectiveLock(const CCertStore* store)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    if (store == nullptr || store != sm_InstanceInfo.lentStore)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    sm_InstanceInfo.lentStore = nullptr;
    // Removes the hold left by the lending call. The guard's own hold goes on return, and only
    // then can other threads enter.
    sm_InstanceInfo.lock.Unlock();
    return 0;
}

void CCollectiveCertStore::logStore(unsigned int storeType)
{
    const char* name = nullptr;
    for (const StoreName& entry : kStoreNames) {
        if ((storeType & entry.bit) != 0) {
            name = entry.name;
            break;
        }
    }
    if (name != nullptr)
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 1, "%s (%u)", name, storeType);
    else
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 1, "other (%u)", storeType);
}

// ---- Client certificates ----

long CCollectiveCertStore::Enumerate(eCertType type, std::list<CCertificate*>& certificates)
{
    // The lock covers the whole walk and both filters, so members cannot be added or removed
    // midway.
    CManualLockGuard guard(sm_InstanceInfo.lock);
    bool found = false;
    for (const MemberStore& member : m_stores) {
        // m_clientCertStoreMask limits client certificates only; other types are collected from
        // every member.
        if (type == CERT_TYPE_CLIENT && (member.storeType & m_clientCertStoreMask) == 0) {
            HVX_LOG_DEBUG('I', "Ignoring the store (%u) for client certificates.", member.storeType);
            continue;
        }
        logStore(member.storeType);
        const long rc = member.store->Enumerate(type, certificates);
        // A store that looked and had nothing counts as having answered. The result can therefore
        // be 0 with an empty list, and CERT_NOT_FOUND means that no store gave a usable answer.
        if (rc == 0 || rc == CERTSTORE_ERROR_CERT_NOT_FOUND)
            found = true;
        else if (rc != CERTSTORE_ERROR_NOT_IMPLEMENTED)
            HVX_LOG_RC('W', "CCertStore::Enumerate", rc, "Cert store type: %i", static_cast<int>(member.storeType));
    }
    // Both filters work on the complete list, including entries the caller passed in. They can
    // empty it without changing the return value.
    long rc = filterCertTypes(type, certificates);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::filterCertTypes", rc);
    rc = filterFIPS(certificates);
    if (rc != 0)
        HVX_LOG_ERROR("CCollectiveCertStore::filterFIPS", rc);
    return found ? 0 : CERTSTORE_ERROR_CERT_NOT_FOUND;
}

// Deletes and removes certificates whose type differs from the requested one. Null entries are
// stepped over and stay in the list.
long CCollectiveCertStore::filterCertTypes(eCertType type, std::list<CCertificate*>& certificates)
{
    for (auto it = certificates.begin(); it != certificates.end();) {
        CCertificate* certificate = *it;
        if (certificate == nullptr) {
            ++it;
            continue;
        }
        CERT_PROPERTIES* properties = nullptr;
        const long rc = certificate->GetProperties(properties);
        bool drop = false;
        // An unsupported key type makes just this certificate unusable, so it is dropped and the
        // filtering goes on.
        if (rc == CERTIFICATE_ERROR_BAD_KEYTYPE) {
            drop = true;
        } else if (rc != 0) {
            HVX_LOG_ERROR("CCertificate::GetProperties", rc);
            if (properties != nullptr)
                certificate->FreeProperties(properties);
            return rc;
        } else {
            drop = properties->certType != type;
        }
        // The record has to be freed before the certificate is deleted below, because the release
        // runs through that certificate.
        if (properties != nullptr)
            certificate->FreeProperties(properties);
        if (drop) {
            delete certificate;
            // Erasing invalidates the iterator, so the loop continues from the one erase returns.
            it = certificates.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

// Does nothing outside FIPS mode. In FIPS mode a certificate stays only if its check succeeds and
// does not set the non-compliance reason; a check that fails counts as non-compliant.
long CCollectiveCertStore::filterFIPS(std::list<CCertificate*>& certificates)
{
    if (!COpenSSLCertificate::InFipsMode())
        return 0;
    HVX_LOG_DEBUG('I', "Filtering FIPS compliant client certificates");
    for (auto it = certificates.begin(); it != certificates.end();) {
        CCertificate* certificate = *it;
        unsigned int reasons = 0;
        if (certificate != nullptr &&
            (certificate->IsFIPSCompliant(reasons) != 0 || (reasons & CERT_CONFIRM_NOT_FIPS_COMPLIANT) != 0)) {
            delete certificate;
            it = certificates.erase(it);
        } else {
            ++it;
        }
    }
    HVX_LOG_DEBUG('I', "Filtering FIPS compliant certificates complete");
    return 0;
}

// Adds nothing but the lock around the base class's search, so the members stay the same from its
// first step to its last.
long CCollectiveCertStore::GetCertificates(CERT_ENTRY* entry, CCertNameList* issuers,
                                           std::list<CCertificate*>& certificates)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    return CCertStore::GetCertificates(entry, issuers, certificates);
}

long CCollectiveCertStore::OpenCertificate(unsigned int length, const unsigned char* der,
                                           CCertificate*& certificate)
{
    if (der == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    return openInMembers(
        [&](CCertStore& store, CCertificate*& opened) { return store.OpenCertificate(length, der, opened); },
        certificate);
}

long CCollectiveCertStore::OpenCertificate(X509* decoded, CCertificate*& certificate)
{
    if (decoded == nullptr)
        return CERTSTORE_ERROR_BAD_PARAMETER;
    return openInMembers(
        [&](CCertStore& store, CCertificate*& opened) { return store.OpenCertificate(decoded, opened); },
        certificate);
}

// Tries the members in order and returns the first success. If all fail, the code of the last
// store tried is returned, and CERT_NOT_FOUND if there was none to try.
long CCollectiveCertStore::openInMembers(const std::function<long(CCertStore&, CCertificate*&)>& openOne,
                                         CCertificate*& certificate)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    // The user's keychains answer alone when they are a member.
    const bool keychainOnly = memberOfType(CERT_STORE_MAC) != nullptr;
    long rc = CERTSTORE_ERROR_CERT_NOT_FOUND;
    for (const MemberStore& member : m_stores) {
        if (keychainOnly && member.storeType != CERT_STORE_MAC)
            continue;
        rc = openOne(*member.store, certificate);
        if (rc == 0)
            return 0;
        HVX_LOG_RC('W', "CCertStore::OpenCertificate", rc, "store type %u", member.storeType);
    }
    return rc;
}

// Removes the certificate with this SHA-1 thumbprint from each member the mask selects. One
// successful deletion is enough for 0, even if another store failed, so 0 does not mean that every
// copy is gone.
long CCollectiveCertStore::DeleteCertificate(const std::string& thumbprint, unsigned int storeMask,
                                             const std::string&)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    bool deleted = false;
    for (const MemberStore& member : m_stores) {
        if ((member.storeType & storeMask) == 0)
            continue;
        CCertificate* found = nullptr;
        if (member.store->OpenCertificate(thumbprint, found, HASH_ALG_SHA1) != 0 || found == nullptr)
            continue;
        const long rc = found->DeleteFromStore();
        if (rc != 0)
            HVX_LOG_ERROR("CCertificate::DeleteFromStore", rc);
        else
            deleted = true;
        // Only the object in memory is freed here; the stored certificate was handled by
        // DeleteFromStore.
        delete found;
    }
    return deleted ? 0 : CERTSTORE_ERROR_CERT_DELETE_FAILED;
}

long CCollectiveCertStore::GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    chain.clear();
    long rc = CERTSTORE_ERROR_CERT_NOT_FOUND;
    for (const MemberStore& member : m_stores) {
        std::list<CCertificate*> work;
        rc = member.store->GetCertChain(certificate, work);
        // The longest chain wins and a tie keeps the earlier one: lengths 2, 3 and 3 leave the
        // second store's chain. The losing list is freed each time, since its certificates belong
        // to this method.
        if (rc == 0 && work.size() > chain.size()) {
            FreeCertList(chain);
            chain.swap(work);
        } else {
            FreeCertList(work);
        }
    }
    return rc;
}

// ---- Server verification ----

long CCollectiveCertStore::AddVerificationCertificate(unsigned int length, const unsigned char* der)
{
    COpenSSLCertificate* parsed = nullptr;
    long rc = COpenSSLCertUtils::GetOpenSSLCertFromDER(length, der, parsed);
    // Takes ownership before the result is checked, so the parsed certificate is freed on every
    // return below.
    std::unique_ptr<COpenSSLCertificate> certificate(parsed);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::GetOpenSSLCertFromDER", rc);
        return rc;
    }
    bool selfSigned = false;
    rc = COpenSSLCertUtils::IsSelfSigned(certificate->GetX509Cert(), selfSigned);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertUtils::IsSelfSigned", rc);
        return rc;
    }
    // A root the peer sends along proves nothing; the stores have their own.
    if (selfSigned)
        return 0;
    // Parsing and the self-signed test touch no shared state, so the lock is taken only for the
    // walk over the members.
    CManualLockGuard guard(sm_InstanceInfo.lock);
    for (const MemberStore& member : m_stores) {
        rc = member.store->AddVerificationCertificate(length, der);
        if (rc != 0)
            HVX_LOG_RC('W', "CCertStore::AddVerificationCertificate", rc, "length : %d", static_cast<int>(length));
    }
    return rc;
}

// Asks each member even after a failure, so that no store keeps old helper certificates because
// another one failed. Stores without this feature do not count as failures; otherwise the last
// error is returned.
long CCollectiveCertStore::ClearVerificationCertificates()
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    long result = 0;
    for (const MemberStore& member : m_stores) {
        const long rc = member.store->ClearVerificationCertificates();
        if (rc != 0 && rc != CERTSTORE_ERROR_NOT_IMPLEMENTED) {
            HVX_LOG_RC('W', "CCertStore::ClearVerificationCertificates", rc, "store type %u", member.storeType);
            result = rc;
        }
    }
    return result;
}

// The pins wait in the instance until the next verifyServer call takes them, whichever context
// that call is for. Set them again before each verification that needs them.
void CCollectiveCertStore::SetCertificatePinList(const std::list<std::string>& pins)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    CCertStore::SetCertificatePinList(pins);
}

// Narrows the stores for gateway and IPsec server contexts on top of the context's own mask. It
// cannot add a store that the context does not allow.
void CCollectiveCertStore::SetServerVerificationStoreMask(unsigned int storeMask)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    m_serverVerificationStoreMask = storeMask;
}

unsigned int CCollectiveCertStore::GetServerVerificationStoreMask()
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    return m_serverVerificationStoreMask;
}

// Takes effect at the next Enumerate call for client certificates. The certificates already handed
// out are unaffected.
void CCollectiveCertStore::SetClientCertStoreMask(unsigned int storeMask)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    m_clientCertStoreMask = storeMask;
}

long CCollectiveCertStore::VerifyServerCertificate(unsigned int length, const unsigned char* der,
                                                   eCertContextID context, const char* serverName,
                                                   unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                                   bool gatherReasons)
{
    // The certificate form appears in these two lambdas only, so both overloads share one set of
    // rules. Members are called with a final false, and the collecting of reasons happens in
    // verifyServer.
    return verifyServer(
        [&](COpenSSLCertificate& certificate) { return certificate.Open(length, der); },
        [&](CCertStore& store, unsigned int& reasons) {
            return store.VerifyServerCertificate(length, der, context, serverName, reasons, revocation, false);
        },
        context, serverName, confirmReasons, gatherReasons);
}

long CCollectiveCertStore::VerifyServerCertificate(X509* decoded, eCertContextID context, const char* serverName,
                                                   unsigned int& confirmReasons, eCertVerifyRevocationType revocation,
                                                   bool gatherReasons)
{
    return verifyServer(
        [&](COpenSSLCertificate& certificate) { return certificate.Share(decoded); },
        [&](CCertStore& store, unsigned int& reasons) {
            return store.VerifyServerCertificate(decoded, context, serverName, reasons, revocation, false);
        },
        context, serverName, confirmReasons, gatherReasons);
}

// Runs in three stages: open and analyse the certificate, judge name, dates and usage, then walk
// the allowed stores. With gatherReasons false the first failed check ends it; with true the
// failures are collected and the stores are still asked.
long CCollectiveCertStore::verifyServer(const std::function<long(COpenSSLCertificate&)>& openOne,
                                        const std::function<long(CCertStore&, unsigned int&)>& verifyInStore,
                                        eCertContextID context, const char* serverName,
                                        unsigned int& confirmReasons, bool gatherReasons)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    confirmReasons = 0;
    // The pins serve this verification alone: neither the instance nor a
    // member keeps them for the next caller, whatever way this one ends.
    std::list<std::string> pins;
    // Swapping empties the instance's list at once, so the early returns below use up the pins
    // too.
    pins.swap(m_pinList);
    // Its destructor clears the members' pins on every way out of the function, which saves a
    // cleanup call at each return.
    struct ForgetMemberPins {
        std::list<MemberStore>& stores;
        ~ForgetMemberPins()
        {
            for (MemberStore& member : stores)
                member.store->SetCertificatePinList({});
        }
    } forgetMemberPins{m_stores};

    // CERT_CONTEXT_ANY may be recorded by AcquireStore as a fallback, but a verification has to
    // say which use it is for.
    if (context == CERT_CONTEXT_ANY) {
        HVX_LOG_RC('E', "VerifyServerCertificate", CERTIFICATE_ERROR_BAD_PARAMETER,
                   "CERT_CONTEXT_ANY is not supported for verification.");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }
    long rc = 0;
    std::unique_ptr<COpenSSLCertificate> certificate(new (std::nothrow) COpenSSLCertificate(rc));
    if (!certificate || rc != 0) {
        if (!certificate)
            rc = CERTIFICATE_ERROR_MEMALLOC_FAILED;
        HVX_LOG_ERROR("COpenSSLCertificate", rc);
        return rc;
    }
    rc = openOne(*certificate);
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::Open", rc);
        confirmReasons = CERT_CONFIRM_NOT_FIPS_COMPLIANT;
        return rc;
    }
    rc = certificate->AnalyzeForSecurityThreat();
    if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::AnalyzeForSecurityThreat", rc);
        return rc;
    }

    // Reasons collected so far as bits, from the checks here and from the stores. The final status
    // is derived from them.
    unsigned int gathered = 0;
    // A failed check either ends the verification with its reason or adds
    // the reason and lets the stores have their say.
    auto failedCheck = [&](unsigned int reason) {
        if (!gatherReasons) {
            confirmReasons = reason;
            return true;
        }
        gathered |= reason;
        return false;
    };
    // A server context without a name to compare is a caller's mistake and ends with an error, not
    // with a mismatch reason.
    if (IsServerContext(context)) {
        if (serverName == nullptr) {
            HVX_LOG_RC('E', "VerifyServerCertificate", CERTSTORE_ERROR_BAD_PARAMETER,
                       "Server name is NULL and a policy check is required");
            return CERTSTORE_ERROR_BAD_PARAMETER;
        }
        rc = COpenSSLCertUtils::VerifyCertName(certificate->GetX509Cert(), serverName);
        // Only a true mismatch is a finding that can be gathered. Any other error means the check
        // itself did not work, so it ends the verification in both modes.
        if (rc == CERTIFICATE_ERROR_VERIFY_NAME_FAILED) {
            if (failedCheck(CERT_CONFIRM_NAME_MISMATCH))
                return rc;
        } else if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::VerifyCertName", rc);
            return rc;
        }
        rc = COpenSSLCertUtils::VerifyCertDate(certificate->GetX509Cert());
        // An expired certificate returns CERTIFICATE_ERROR_EXPIRED with CERT_CONFIRM_EXPIRED when
        // reasons are not gathered. When they are, the bit is noted and the walk goes on.
        if (rc == CERTIFICATE_ERROR_NOT_VALID_YET || rc == CERTIFICATE_ERROR_EXPIRED) {
            if (failedCheck(rc == CERTIFICATE_ERROR_EXPIRED ? CERT_CONFIRM_EXPIRED : CERT_CONFIRM_NOT_YET_VALID))
                return rc;
        } else if (rc != 0) {
            HVX_LOG_ERROR("COpenSSLCertUtils::VerifyCertDate", rc);
            return rc;
        }
    }
    // Usage is checked in every context, unlike name and dates.
    rc = certificate->VerifyUsagePolicy(context);
    if (rc == CERTIFICATE_ERROR_VERIFY_POLICY_FAILED) {
        if (failedCheck(CERT_CONFIRM_WRONG_PURPOSE))
            return rc;
    } else if (rc != 0) {
        HVX_LOG_ERROR("COpenSSLCertificate::VerifyIPSecPolicy", rc);
        return rc;
    }

    // A context without its own mask uses the one recorded for CERT_CONTEXT_ANY. If that is
    // missing too, the verification fails instead of trying all members.
    auto allowed = sm_ContextIdToAllowedStoresMap.find(context);
    if (allowed == sm_ContextIdToAllowedStoresMap.end())
        allowed = sm_ContextIdToAllowedStoresMap.find(CERT_CONTEXT_ANY);
    if (allowed == sm_ContextIdToAllowedStoresMap.end()) {
        HVX_LOG_RC('E', "VerifyServerCertificate", CERTIFICATE_ERROR_UNEXPECTED, "No store type defined for context ID %d",
                   static_cast<int>(context));
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    if (m_priorityList.empty()) {
        HVX_LOG_RC('E', "VerifyServerCertificate", CERTIFICATE_ERROR_UNEXPECTED, "Unexpected empty priority list");
        return CERTIFICATE_ERROR_UNEXPECTED;
    }
    // The context's mask is the starting point: 0x404 allowed and 0x4 as the server mask leave
    // only 0x4. Other contexts skip the server mask and drop the pins, which apply to servers
    // only.
    unsigned int candidates = allowed->second;
    if (IsServerContext(context))
        candidates &= m_serverVerificationStoreMask;
    else
        pins.clear();
    // Each member starts without pins, so one that is reached after the pins were satisfied does
    // not check any.
    for (MemberStore& member : m_stores)
        member.store->SetCertificatePinList({});

    bool consulted = false;
    bool trustedSomewhere = false;
    bool pinsSatisfied = false;
    long stoppedBy = 0;
    for (unsigned int bit : m_priorityList) {
        if (candidates == 0)
            break;
        if ((candidates & bit) == 0)
            continue;
        // Removing the bit lets the loop end as soon as all candidates have been considered,
        // whether or not they are open as members.
        candidates &= ~bit;
        CCertStore* store = memberOfType(bit);
        if (store == nullptr)
            continue;
        consulted = true;
        logStore(bit);
        // The pins need to match in one store only, so they are handed out until some store
        // reports no mismatch.
        if (!pinsSatisfied)
            store->SetCertificatePinList(pins);
        unsigned int storeReasons = 0;
        rc = verifyInStore(*store, storeReasons);

        // The name was judged above, once for all stores.
        storeReasons &= ~CERT_CONFIRM_NAME_MISMATCH;
        gathered |= storeReasons;
        // One store that trusts the chain outweighs the others. If the first reports an untrusted
        // source and the second does not, the bit is cleared, and the flag keeps later stores from
        // bringing it back.
        if ((storeReasons & CERT_CONFIRM_UNTRUSTED_SOURCE) == 0)
            trustedSomewhere = true;
        if (trustedSomewhere)
            gathered &= ~CERT_CONFIRM_UNTRUSTED_SOURCE;
        if ((storeReasons & CERT_CONFIRM_PIN_MISMATCH) == 0)
            pinsSatisfied = true;
        if (pinsSatisfied) {
            gathered &= ~CERT_CONFIRM_PIN_MISMATCH;
            pins.clear();
        }
        // Has no flag of its own, so after each store this bit shows what the latest consulted
        // store said about revocation.
        if ((storeReasons & CERT_CONFIRM_NO_REVOCATION_INFO) == 0)
            gathered &= ~CERT_CONFIRM_NO_REVOCATION_INFO;

        if (IsStopCode(rc)) {
            stoppedBy = rc;
            break;
        }
        // A pin failure is passed over before the final-reason test, because a later store may
        // build a chain that does match.
        if (rc == CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED)
            continue;
        if ((storeReasons & kFinalReasons) != 0)
            break;
        // These codes stand for findings a user could be asked about. Their reasons are already
        // gathered, and a later store may still clear some of them.
        if (IsCertAskUserCode(rc))
            continue;
        // Any other failure is returned at once, with confirmReasons still 0. Callers therefore
        // have to go by the return code and not take zero reasons as success.
        if (rc != 0) {
            HVX_LOG_ERROR("CCertStore::VerifyServerCertificate", rc);
            return rc;
        }
        // A store without complaints settles the matter if nothing else is open. A name mismatch
        // gathered earlier keeps the bits non-zero, so the walk continues.
        if (gathered == 0)
            break;
    }
    // If none of the allowed stores is open, nobody vouched for the certificate. Without this bit
    // an empty walk would look like a success.
    if (!consulted)
        gathered |= CERT_CONFIRM_UNTRUSTED_SOURCE;
    // The checks above already gave the exact date problem, so the stores' general date reason
    // would only repeat it.
    if ((gathered & (CERT_CONFIRM_EXPIRED | CERT_CONFIRM_NOT_YET_VALID)) != 0)
        gathered &= ~CERT_CONFIRM_INVALID_DATE;
    confirmReasons = gathered;
    rc = GetStatusCodeFromConfirmReasons(gathered);
    // A store that refused the chain outright without naming a reason must
    // not leave a success behind.
    if (rc == 0 && stoppedBy != 0)
        rc = stoppedBy;
    return rc;
}

// ---- Imports and searches ----

void CCollectiveCertStore::keepImported(CCertificate*& kept, CCertificate* imported, unsigned int storeType)
{
    // Settles which of several imported copies the caller receives. The first one stays unless the
    // keychain store delivers one, which replaces it; the copy not chosen is deleted here.
    if (imported == nullptr)
        return;
    if (kept == nullptr) {
        kept = imported;
    } else if (storeType == CERT_STORE_MAC) {
        delete kept;
        kept = imported;
    } else {
        delete imported;
    }
}

long CCollectiveCertStore::ImportPKCS12(unsigned int, const unsigned char*, const std::string&, const std::string&,
                                        CCertificate*&)
{
    // Importing through the collective needs a store mask, so this form without one declines; use
    // the overload below.
    return CERTSTORE_ERROR_NOT_IMPLEMENTED;
}

// Unpacks the file once, strips the root, re-encodes it and gives that same result to each
// selected store. Success in one store is normally enough, and the certificate handed back belongs
// to the caller.
long CCollectiveCertStore::ImportPKCS12(unsigned int length, const unsigned char* der, const std::string& password,
                                        const std::string& name, CCertificate*& certificate, unsigned int storeMask)
{
    if (der == nullptr || length == 0) {
        HVX_LOG_RC('E', "ImportPKCS12", CERTSTORE_ERROR_BAD_PARAMETER, "DER is empty");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    long rc = 0;
    // The object is given up with Release rather than delete, hence the custom deleter. It covers
    // all the early returns below.
    std::unique_ptr<CCertPKCS12OpenSSL, void (*)(CCertPKCS12OpenSSL*)> pkcs12(
        new (std::nothrow) CCertPKCS12OpenSSL(rc, std::vector<unsigned char>(der, der + length), password),
        [](CCertPKCS12OpenSSL* object) {
            if (object != nullptr)
                object->Release();
        });
    if (!pkcs12)
        rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS12OpenSSL", rc);
        return rc;
    }
    rc = pkcs12->StripRoot();
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS12Base::StripRoot", rc);
        // A wrong password is the caller's to ask for again, not a broken file.
        if (pkcs12->IsPasswordRejected())
            rc = CERTSTORE_ERROR_BAD_PKCS12_PASSWORD;
        return rc;
    }
    std::vector<unsigned char> stripped;
    rc = pkcs12->GetPKCS12Der(stripped);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertPKCS12Base::GetPKCS12Der", rc);
        return rc;
    }
    // The stores work from the bytes in stripped, so the decoded file is given up before waiting
    // for the lock.
    pkcs12.reset();

    CManualLockGuard guard(sm_InstanceInfo.lock);
    HVX_LOG_DEBUG('I', "Importing PKCS12 certificate...");
    // The starting value is a failure, so a mask that selects no member does not pass for an
    // import.
    long result = CERTSTORE_ERROR_CERT_IMPORT_FAILED;
    certificate = nullptr;
    for (const MemberStore& member : m_stores) {
        // A store has to be selected by the caller and also accept imports. The user file store,
        // 0x400, is in 0x540F and passes; the machine file store, 0x800, is not and is skipped
        // whatever the mask says.
        if ((member.storeType & kImportStores & storeMask) == 0)
            continue;
        CCertificate* imported = nullptr;
        rc = member.store->ImportPKCS12(static_cast<unsigned int>(stripped.size()), stripped.data(), password, name,
                                        imported);
        if (rc == 0) {
            result = 0;
            keepImported(certificate, imported, member.storeType);
            continue;
        }
        delete imported;
        if (rc == CERTSTORE_ERROR_NOT_IMPLEMENTED)
            continue;
        HVX_LOG_RC('W', "CCertStore::ImportPKCS12", rc, "store type %u", member.storeType);
        // These codes tell the caller something it can act on, so they replace the general
        // failure. They also replace an earlier store's 0, which is why a certificate may have to
        // be dropped after the loop.
        if (rc == CERTSTORE_ERROR_BAD_PASSWORD || rc == CERTSTORE_ERROR_BAD_PKCS12_PASSWORD ||
            rc == CERTSTORE_ERROR_VERIFY_TOUCHID_NO_PIN_SET || rc == CERTSTORE_ERROR_OPERATION_NOT_SUPPORTED)
            result = rc;
    }
    // A failed import hands back nothing for the caller to forget.
    if (result != 0 && certificate != nullptr) {
        delete certificate;
        certificate = nullptr;
    }
    return result;
}

long CCollectiveCertStore::ImportCertificate(const std::vector<unsigned char>& der, const std::string& password,
                                             eCertType type, CCertificate** certificate)
{
    // Without a mask the import is offered to the store types this object was created with, as
    // kept by the base class.
    return ImportCertificate(der, password, m_storeType, type, certificate);
}

// Offers the DER to each selected member that takes imports. The certificate pointer may be null
// when the caller needs only the outcome; members are then asked for no object either.
long CCollectiveCertStore::ImportCertificate(const std::vector<unsigned char>& der, const std::string& password,
                                             unsigned int storeMask, eCertType type, CCertificate** certificate)
{
    if (der.empty())
        return CERTSTORE_ERROR_BAD_PARAMETER;
    HVX_LOG_DEBUG('I', "Importing DER certificate...");
    CManualLockGuard guard(sm_InstanceInfo.lock);
    long result = CERTSTORE_ERROR_CERT_IMPORT_FAILED;
    if (certificate != nullptr)
        *certificate = nullptr;
    for (const MemberStore& member : m_stores) {
        if ((member.storeType & kImportStores & storeMask) == 0)
            continue;
        CCertificate* imported = nullptr;
        const long rc = member.store->ImportCertificate(der, password, type, certificate != nullptr ? &imported : nullptr);
        if (rc == 0) {
            result = 0;
            if (certificate != nullptr)
                keepImported(*certificate, imported, member.storeType);
            continue;
        }
        delete imported;
        HVX_LOG_RC('W', "CCertStore::ImportCertificate", rc, "store type %u", member.storeType);
        // A wrong password is reported as such, so the caller can ask again; other failures leave
        // the general import error in place.
        if (rc == CERTSTORE_ERROR_BAD_PASSWORD) {
            HVX_LOG_RC('E', "CCertStore::ImportCertificate", rc, "Bad password");
            result = rc;
        }
    }
    return result;
}

bool CCollectiveCertStore::FindCertInStore(const std::vector<unsigned char>& der, eCertType type)
{
    // Searches the store types given at construction, which can be fewer than the members opened
    // by later acquisitions.
    return FindCertInStore(der, m_storeType, type);
}

// Stops at the first selected member that has the certificate. False also stands for empty input,
// which is logged to tell it apart from a plain miss.
bool CCollectiveCertStore::FindCertInStore(const std::vector<unsigned char>& der, unsigned int storeMask,
                                           eCertType type)
{
    if (der.empty()) {
        HVX_LOG_RC('E', "FindCertInStore", CERTSTORE_ERROR_BAD_PARAMETER, "Bad Parameter");
        return false;
    }
    CManualLockGuard guard(sm_InstanceInfo.lock);
    for (const MemberStore& member : m_stores)
        if ((member.storeType & storeMask) != 0 && member.store->FindCertInStore(der, type))
            return true;
    return false;
}

bool CCollectiveCertStore::ExternalVerificationNeeded()
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    bool needed = false;
    for (const MemberStore& member : m_stores) {
        if (member.store == nullptr) {
            HVX_LOG_DEBUG('W', "NULL encountered in CertStore list");
            continue;
        }
        // Once one store says yes the others are no longer asked; the loop runs on only to report
        // null members.
        needed = needed || member.store->ExternalVerificationNeeded();
    }
    return needed;
}

// The collective has no system-wide revocation setting of its own, so it answers false with
// success and asks no member.
long CCollectiveCertStore::GetSystemCertRevocationFlag(bool& checkRevocation)
{
    CManualLockGuard guard(sm_InstanceInfo.lock);
    checkRevocation = false;
    return 0;
}
