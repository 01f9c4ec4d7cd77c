/*
 * Lists, opens, verifies and imports certificates through the macOS Security framework.
 * Enumeration wraps each identity a query returns in a CMacCertificate; opening, chain building
 * and verification wrap encoded bytes, an X509 or a framework reference the same way. Verification
 * certificates are collected in the store first and handed, with the pin list, to each server
 * certificate verified afterwards. Imports and lookups work on one keychain, which
 * openUserKeychain picks from the store name. The store keeps no pointer to the certificates it
 * hands out, so the caller has to delete them.
 */
#include "crypto/CMacCertStore.h"

#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/CMacCertUtils.h"
#include "crypto/CMacCertificate.h"
#include "foundation/CAppLog.h"
#include "foundation/CoreFoundationUtils.h"

namespace {

// The longest login keychain path and default keychain path the store opens.
constexpr size_t kMaxKeychainPath = 1024;

// A query for every identity, as references; key and value add one more
// criterion.
CFDictionaryRef CreateIdentityQuery(CFStringRef key, CFTypeRef value)
{
    // Keys and values pair up by position, and both arrays must match the count of 4 passed below.
    // The type callbacks make the dictionary retain its entries, so a search list given as value
    // lives as long as the query.
    const void* keys[] = {kSecClass, kSecReturnRef, kSecMatchLimit, key};
    const void* values[] = {kSecClassIdentity, kCFBooleanTrue, kSecMatchLimitAll, value};
    return CFDictionaryCreate(nullptr, keys, values, 4, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}

} // namespace

CMacCertStore::CMacCertStore(long& result, const std::string& storeName, unsigned int storeType)
    : CCertStore(storeType), m_storeName(storeName)
{
    const CSSM_RETURN started = CMacCertUtils::StartAPI();
    if (started != CSSM_OK) {
        HVX_LOG_ERROR("CMacCertUtils::StartAPI", started);
        result = CERTSTORE_ERROR_PROVIDER_ERROR;
        return;
    }
    // Set only once the start has succeeded; the destructor reads it to keep each ShutdownAPI
    // paired with a successful StartAPI.
    m_apiStarted = true;
    // A failed registration is only a warning: the result is still 0 and the store remains usable.
    const OSStatus status = SecKeychainAddCallback(KeyChainStatusChangeNoticeCB, 0xFFFFFFFF, nullptr);
    if (status != errSecSuccess)
        HVX_LOG_RC('W', "SecKeychainAddCallback", static_cast<unsigned>(status), nullptr);
    result = 0;
}

CMacCertStore::~CMacCertStore()
{
    ClearVerificationCertificates();
    // A store whose start failed must not stop another store's start.
    if (m_apiStarted) {
        const CSSM_RETURN stopped = CMacCertUtils::ShutdownAPI();
        if (stopped != CSSM_OK)
            HVX_LOG_ERROR("CMacCertUtils::ShutdownAPI", stopped);
    }
}

// Static and registered with a null context, so a call needs no live store object. It only
// acknowledges the event.
OSStatus CMacCertStore::KeyChainStatusChangeNoticeCB(SecKeychainEvent, SecKeychainCallbackInfo*, void*)
{
    return errSecSuccess;
}

bool CMacCertStore::ExternalVerificationNeeded() { return true; }

// ---- Listing identities ----

long CMacCertStore::Enumerate(eCertType, std::list<CCertificate*>& certificates)
{
    // Each store type maps to one preferences domain, whose keychain search list is walked further
    // down. An unknown type returns before anything is queried. The certificate type argument is
    // unnamed and does not narrow the listing.
    SecPreferencesDomain domain;
    switch (m_storeType) {
    case CERT_STORE_MAC:
        domain = kSecPreferencesDomainUser;
        HVX_LOG_DEBUG('I', "Enumerate CERT_STORE_MAC(%u)/kSecPreferencesDomainUser", m_storeType);
        break;
    case CERT_STORE_MAC_SYSTEM:
        domain = kSecPreferencesDomainSystem;
        HVX_LOG_DEBUG('I', "Enumerate CERT_STORE_MAC_SYSTEM(%u)/kSecPreferencesDomainSystem", m_storeType);
        break;
    case CERT_STORE_MAC_SCARD:
        domain = kSecPreferencesDomainDynamic;
        HVX_LOG_DEBUG('I', "Enumerate CERT_STORE_MAC_SCARD(%u)/kSecPreferencesDomainDynamic", m_storeType);
        break;
    default:
        HVX_LOG_RC('E', "Enumerate", CERTSTORE_ERROR_BAD_PARAMETER, "Unknown cert store: %d",
                   static_cast<int>(m_storeType));
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }

    long rc = 0;
    // Tokens are queried before the keychains, so a token's identity is already on the list when
    // the dynamic keychain offers it again, and the later one is dropped. A failure here does not
    // stop the walk through the keychains.
    if (m_storeType == CERT_STORE_MAC_SCARD) {
        rc = enumCertsFromExternalTokens(certificates);
        if (rc != 0 && rc != CERTSTORE_ERROR_CERT_NOT_FOUND)
            HVX_LOG_ERROR("CMacCertStore::enumCertsFromExternalTokens", rc);
    }
    CFArrayRef searchList = nullptr;
    const OSStatus status = SecKeychainCopyDomainSearchList(domain, &searchList);
    // The Copy call passes ownership of the list to the caller; the holder releases it at every
    // exit.
    auto_cfref<CFArrayRef> heldList(searchList);
    if (status != errSecSuccess || searchList == nullptr) {
        HVX_LOG_RC('E', "SecKeychainCopyDomainkeychainList", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    for (CFIndex i = 0; i < CFArrayGetCount(searchList); ++i) {
        // Borrowed from the array, so it is valid only while heldList lives and must not be
        // released here.
        const auto keychain = static_cast<SecKeychainRef>(CFArrayGetValueAtIndex(searchList, i));
        // Each keychain is queried on its own, so one that is empty or fails does not keep the
        // others from being listed. Finding nothing is a normal outcome and is not logged as an
        // error.
        rc = enumCertsFromKeychain(keychain, certificates);
        if (rc != 0 && rc != CERTSTORE_ERROR_CERT_NOT_FOUND)
            HVX_LOG_ERROR("CMacCertStore::enumCertsFromKeychain", rc);
    }
    HVX_LOG_DEBUG('I', "Enumerated certs in store %u, found %u certs", m_storeType,
                  static_cast<unsigned>(certificates.size()));
    return rc;
}

long CMacCertStore::enumCertsFromExternalTokens(std::list<CCertificate*>& certificates)
{
    // The token access group restricts the query to identities that live on external tokens such
    // as smart cards.
    auto_cfref<CFDictionaryRef> query(CreateIdentityQuery(kSecAttrAccessGroup, kSecAttrAccessGroupToken));
    if (query.get() == nullptr) {
        HVX_LOG_RC('E', "CFDictionaryCreate", CERTSTORE_ERROR_CERT_NOT_FOUND, "CFDictionaryCreate returned NULL");
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    return enumIdentities(query, certificates);
}

long CMacCertStore::enumCertsFromKeychain(SecKeychainRef keychain, std::list<CCertificate*>& certificates)
{
    // A list of one confines the query to this keychain. Without it each pass of Enumerate would
    // search the default keychain list and find the same identities again.
    const void* only[] = {keychain};
    auto_cfref<CFArrayRef> searchList(CFArrayCreate(nullptr, only, 1, &kCFTypeArrayCallBacks));
    if (searchList.get() == nullptr) {
        HVX_LOG_RC('E', "CFArrayCreate", CERTSTORE_ERROR_CERT_NOT_FOUND, "CFArrayCreate returned NULL");
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    auto_cfref<CFDictionaryRef> query(CreateIdentityQuery(kSecMatchSearchList, searchList.get()));
    if (query.get() == nullptr) {
        HVX_LOG_RC('E', "CFDictionaryCreate", CERTSTORE_ERROR_CERT_NOT_FOUND, "CFDictionaryCreate returned NULL");
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    return enumIdentities(query, certificates);
}

long CMacCertStore::enumIdentities(CFDictionaryRef query, std::list<CCertificate*>& certificates)
{
    // Results are appended to whatever the list already holds, because Enumerate runs this several
    // times over the same list.
    CFTypeRef found = nullptr;
    const OSStatus status = SecItemCopyMatching(query, &found);
    auto_cfref<CFTypeRef> heldFound(found);
    // The type check protects the cast to an array below. A query without matches also comes
    // through here, as a status other than success, which is why the entry is a warning.
    if (status != errSecSuccess || found == nullptr || CFGetTypeID(found) != CFArrayGetTypeID() ||
        CFArrayGetCount(static_cast<CFArrayRef>(found)) == 0) {
        HVX_LOG_RC('W', "SecItemCopyMatching", CERTSTORE_ERROR_CERT_NOT_FOUND,
                   "SecItemCopyMatching returned no results (ret = %d)", static_cast<int>(status));
        return CERTSTORE_ERROR_CERT_NOT_FOUND;
    }
    const auto identities = static_cast<CFArrayRef>(found);
    // A token's identity is offered by the dynamic keychains too; the
    // smart-card store lists it once.
    const bool dropDuplicates = m_storeType == CERT_STORE_MAC_SCARD;
    long rc = 0;
    for (CFIndex i = 0; i < CFArrayGetCount(identities); ++i) {
        const auto identity = static_cast<SecIdentityRef>(CFArrayGetValueAtIndex(identities, i));
        rc = 0;
        // The nothrow form gives null when memory runs out. The constructor has then not run and
        // rc is still 0, so the error code is set by hand. An identity that fails is skipped and
        // the loop goes on; deleting a null pointer does nothing.
        CMacCertificate* certificate = new (std::nothrow) CMacCertificate(rc, m_storeType, identity);
        if (certificate == nullptr)
            rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        if (rc != 0) {
            HVX_LOG_ERROR("CMacCertificate", rc);
            delete certificate;
            continue;
        }
        // The comparison covers the whole list, including entries from earlier queries. For stores
        // other than the smart-card one the comparison is never made, so an identity present in
        // two keychains is listed twice.
        bool duplicate = false;
        for (const CCertificate* listed : certificates)
            duplicate = duplicate || (dropDuplicates && certificate->IsX509Same(listed));
        if (duplicate) {
            HVX_LOG_DEBUG('I', "Duplicate identity found on token, ignoring one from dynamic keychain");
            delete certificate;
            continue;
        }
        certificates.push_back(certificate);
    }
    return rc;
}

// ---- Opening and chains ----

long CMacCertStore::OpenCertificate(unsigned int length, const unsigned char* der, CCertificate*& certificate)
{
    // Cleared first, so the caller finds null after any failure.
    certificate = nullptr;
    if (length == 0 || der == nullptr) {
        HVX_LOG_RC('E', "OpenCertificate", CERTSTORE_ERROR_BAD_PARAMETER, "No certificate bytes");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    return openWith([&](CMacCertificate& opened) { return opened.Open(length, der); }, certificate);
}

long CMacCertStore::OpenCertificate(X509* decoded, CCertificate*& certificate)
{
    certificate = nullptr;
    if (decoded == nullptr) {
        HVX_LOG_RC('E', "OpenCertificate", CERTSTORE_ERROR_BAD_PARAMETER, "No certificate");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    return openWith([&](CMacCertificate& opened) { return opened.Open(decoded); }, certificate);
}

// Common part of both OpenCertificate overloads: creates an empty certificate, lets openOne fill
// it, and hands it out only if both steps succeeded. On failure the output stays null, as the
// overloads set it beforehand.
long CMacCertStore::openWith(const std::function<long(CMacCertificate&)>& openOne, CCertificate*& certificate)
{
    long rc = 0;
    CMacCertificate* opened = new (std::nothrow) CMacCertificate(rc, m_storeType);
    if (opened == nullptr) {
        HVX_LOG_ERROR("CMacCertificate", CERTSTORE_ERROR_MEMALLOC_FAILED);
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CMacCertificate", rc);
    } else {
        rc = openOne(*opened);
        if (rc != 0)
            HVX_LOG_ERROR("CMacCertificate::Open", rc);
    }
    // One cleanup serves both a failed construction and a failed open.
    if (rc != 0) {
        delete opened;
        return rc;
    }
    certificate = opened;
    return 0;
}

// Gets the chain by letting the framework evaluate trust for this one certificate under the basic
// X.509 policy. The verification certificates held by the store are not passed in, so the other
// members are whatever the framework finds itself.
long CMacCertStore::GetCertChain(CCertificate* certificate, std::list<CCertificate*>& chain)
{
    if (certificate == nullptr) {
        HVX_LOG_RC('E', "GetCertChain", CERTSTORE_ERROR_BAD_PARAMETER, "NULL certificate");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    CMacCertificate* converted = nullptr;
    long rc = ConvertToCertSubClass<CMacCertificate>(certificate, converted);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertStore::ConvertToCertSubClass", rc);
        return rc;
    }
    // The converted copy goes at every exit.
    std::unique_ptr<CMacCertificate> held(converted);
    if (converted->GetSecCertificateRef() == nullptr) {
        HVX_LOG_ERROR("CMacCertificate::GetSecCertificateRef", CERTSTORE_ERROR_NULL_POINTER);
        return CERTSTORE_ERROR_NULL_POINTER;
    }

    auto_cfref<SecPolicySearchRef> search;
    OSStatus status = SecPolicySearchCreate(CSSM_CERT_X_509v3, &CSSMOID_APPLE_X509_BASIC, nullptr, &search.ref());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecPolicySearchCreate", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    auto_cfref<SecPolicyRef> policy;
    // The search can match several policies; the first one is enough.
    status = SecPolicySearchCopyNext(search, &policy.ref());
    if (status != errSecSuccess || policy.get() == nullptr) {
        HVX_LOG_RC('E', "SecPolicySearchCopyNext", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    auto_cfref<SecTrustRef> trust;
    status = SecTrustCreateWithCertificates(converted->GetSecCertificateRef(), policy.get(), &trust.ref());
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecTrustCreateWithCertificates", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    // Only the chain the evaluation builds is wanted, not its verdict.
    SecTrustResultType result = kSecTrustResultInvalid;
    // The status says only whether the evaluation could run. An untrusted certificate still gives
    // errSecSuccess, with the verdict in result, so its chain is returned as well.
    status = SecTrustEvaluate(trust, &result);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecTrustEvaluate", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    auto_cfref<CFArrayRef> built;
    // Filled with a pointer into the trust object, which keeps ownership, so it is not freed here.
    CSSM_TP_APPLE_EVIDENCE_INFO* evidence = nullptr;
    status = SecTrustGetResult(trust, &result, &built.ref(), &evidence);
    if (status != errSecSuccess || built.get() == nullptr) {
        HVX_LOG_RC('E', "SecTrustGetResult", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    // From the root end down, each inserted at the front: the leaf comes first.
    for (CFIndex i = CFArrayGetCount(built) - 1; i >= 0; --i) {
        // For a built array of leaf, intermediate and root, i runs 2, 1, 0: the root goes in
        // first, then the intermediate before it, then the leaf before both. The reference is
        // borrowed from the array.
        const auto member = static_cast<SecCertificateRef>(CFArrayGetValueAtIndex(built, i));
        rc = 0;
        CMacCertificate* made = new (std::nothrow) CMacCertificate(rc, m_storeType, member);
        if (made == nullptr)
            rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        if (rc != 0) {
            HVX_LOG_ERROR("CMacCertificate", rc);
            delete made;
            FreeCertList(chain);
            return rc;
        }
        chain.push_front(made);
    }
    return 0;
}

// ---- Verification ----

long CMacCertStore::AddVerificationCertificate(unsigned int length, const unsigned char* der)
{
    if (length == 0 || der == nullptr) {
        HVX_LOG_RC('E', "AddVerificationCertificate", CERTSTORE_ERROR_BAD_PARAMETER, "No certificate bytes");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    // A certificate already held byte for byte is accepted without being stored twice. Comparing
    // the lengths first keeps memcmp within both buffers.
    for (const CERT_ODO& held : m_verificationCerts)
        if (held.length == length && std::memcmp(held.data.data(), der, length) == 0)
            return 0;
    CERT_ODO added;
    added.length = length;
    // The bytes are copied, so the caller may free its buffer as soon as this returns.
    added.data.assign(der, der + length);
    m_verificationCerts.push_back(std::move(added));
    return 0;
}

// Certificates collected so far no longer reach later verifications. The destructor calls this as
// well.
long CMacCertStore::ClearVerificationCertificates()
{
    m_verificationCerts.clear();
    return 0;
}

// The revocation type and the last flag are unnamed and have no influence on the check.
long CMacCertStore::VerifyServerCertificate(unsigned int length, const unsigned char* der, eCertContextID context,
                                            const char* serverName, unsigned int& confirmReasons,
                                            eCertVerifyRevocationType, bool)
{
    if (length == 0 || der == nullptr) {
        HVX_LOG_RC('E', "VerifyServerCertificate", CERTSTORE_ERROR_BAD_PARAMETER, "No certificate bytes");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    CCertificate* opened = nullptr;
    const long rc = OpenCertificate(length, der, opened);
    // The open result is passed on unchecked, so that both overloads share one error path; after a
    // failed open the pointer is null.
    return verifyOpened(rc, opened, context, serverName, confirmReasons);
}

long CMacCertStore::VerifyServerCertificate(X509* decoded, eCertContextID context, const char* serverName,
                                            unsigned int& confirmReasons, eCertVerifyRevocationType, bool)
{
    CCertificate* opened = nullptr;
    // A null X509 is rejected inside OpenCertificate, so no check is needed here.
    const long rc = OpenCertificate(decoded, opened);
    return verifyOpened(rc, opened, context, serverName, confirmReasons);
}

long CMacCertStore::verifyOpened(long openResult, CCertificate* opened, eCertContextID context,
                                 const char* serverName, unsigned int& confirmReasons)
{
    // Takes ownership at once, so the temporary certificate is deleted on every return.
    std::unique_ptr<CCertificate> certificate(opened);
    if (openResult != 0) {
        HVX_LOG_ERROR("CMacCertStore::OpenCertificate", openResult);
        return openResult;
    }
    // A held certificate that cannot be added costs only a warning; verification goes on without
    // it and decides on what remains.
    for (const CERT_ODO& held : m_verificationCerts) {
        const long added = certificate->AddVerificationCert(held.length, held.data.data());
        if (added != 0)
            HVX_LOG_RC('W', "CMacCertificate::AddVerificationCert", static_cast<unsigned>(added), nullptr);
    }
    // Has to happen before Verify, so that the pins are in place when the check runs.
    certificate->SetCertificatePinList(m_pinList);
    const long rc = certificate->Verify(context, false, serverName, confirmReasons);
    // Codes that IsCertAskUserCode accepts call for a decision by the user rather than report a
    // failure, so they are returned without an error entry, along with confirmReasons.
    if (rc != 0 && !IsCertAskUserCode(rc))
        HVX_LOG_ERROR("CMacCertificate::Verify", rc);
    return rc;
}

// ---- The login keychain ----

long CMacCertStore::openUserKeychain(SecKeychainRef& keychain)
{
    // With an empty store name the default keychain is used; otherwise the name is taken as a user
    // account and that user's login keychain is opened. After success the caller owns the
    // reference and gives it back through closeKeychain; after failure it is null.
    keychain = nullptr;
    std::string path;
    if (m_storeName.empty()) {
        SecKeychainRef defaultKeychain = nullptr;
        OSStatus status = SecKeychainCopyDefault(&defaultKeychain);
        if (status != errSecSuccess || defaultKeychain == nullptr) {
            HVX_LOG_RC('E', "SecKeychainCopyDefault", static_cast<unsigned>(status), nullptr);
            return CERTSTORE_ERROR_PROVIDER_ERROR;
        }
        // Zero-filled, with room for 1024 characters and a terminator. The length variable carries
        // the capacity in and the path's length out.
        char buffer[kMaxKeychainPath + 1] = {};
        uint32_t pathLength = sizeof(buffer);
        status = SecKeychainGetPath(defaultKeychain, &pathLength, buffer);
        // Released before the status is looked at, so neither outcome leaks it. Only the path is
        // needed from here on.
        closeKeychain(defaultKeychain);
        if (status != errSecSuccess) {
            HVX_LOG_RC('E', "SecKeychainGetPath", static_cast<unsigned>(status), nullptr);
            return CERTSTORE_ERROR_PROVIDER_ERROR;
        }
        path = buffer;
    } else {
        passwd entry {};
        passwd* user = nullptr;
        // getpwnam_r places the strings of the entry in this buffer, and pw_dir points into it, so
        // it has to live until the path has been built.
        std::vector<char> storage(16384);
        const int error = getpwnam_r(m_storeName.c_str(), &entry, storage.data(), storage.size(), &user);
        // For an unknown user getpwnam_r may return 0 with a null result, so ENOENT is logged in
        // that case instead of a misleading 0.
        if (user == nullptr || user->pw_dir == nullptr || user->pw_dir[0] == '\0') {
            HVX_LOG_RC('E', "getpwname", static_cast<unsigned>(error != 0 ? error : ENOENT), "No home folder for %s",
                       m_storeName.c_str());
            return CERTSTORE_ERROR_NULL_POINTER;
        }
        path = HvxSecLoginKeychainPath(user->pw_dir);
        // Applies the same 1024-character limit that the buffer sets for the default keychain.
        if (path.size() > kMaxKeychainPath) {
            HVX_LOG_RC('E', "SecKeychainOpen", CERTSTORE_ERROR_PROVIDER_ERROR, "Keychain path too long");
            return CERTSTORE_ERROR_PROVIDER_ERROR;
        }
    }
    // SecKeychainOpen can give a reference even when the keychain file does not exist, so a
    // missing file may show up only in the calls that use it.
    const OSStatus status = SecKeychainOpen(path.c_str(), &keychain);
    if (status != errSecSuccess || keychain == nullptr) {
        HVX_LOG_RC('E', "SecKeychainOpen", static_cast<unsigned>(status), "%s", path.c_str());
        keychain = nullptr;
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

void CMacCertStore::closeKeychain(SecKeychainRef& keychain)
{
    // CFRelease must not be given null. Resetting the caller's variable afterwards makes a second
    // close harmless.
    if (keychain != nullptr)
        CFRelease(keychain);
    keychain = nullptr;
}

// Imports the contents of the file into the keychain chosen by openUserKeychain, then wraps the
// identities among the imported items. The second string is unnamed and unused.
long CMacCertStore::ImportPKCS12(unsigned int length, const unsigned char* data, const std::string& password,
                                 const std::string&, CCertificate*& certificate)
{
    if (length == 0 || data == nullptr) {
        HVX_LOG_RC('E', "ImportPKCS12", CERTSTORE_ERROR_BAD_PARAMETER, "No PKCS12 data");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    // Checked before the keychain is opened, so this refusal has nothing to release.
    if ((m_storeType & CERT_STORE_MAC_SCARD) != 0) {
        HVX_LOG_RC('E', "ImportPKCS12", CERTSTORE_ERROR_UNEXPECTED, "A smart card store takes no imports");
        return CERTSTORE_ERROR_UNEXPECTED;
    }
    SecKeychainRef keychain = nullptr;
    long rc = openUserKeychain(keychain);
    if (rc != 0) {
        HVX_LOG_ERROR("CMacCertStore::openKeychain", rc);
        return rc;
    }
    auto_cfref<CFDataRef> imported(CFDataCreate(nullptr, data, static_cast<CFIndex>(length)));
    // The file extension is a hint for the importer, in line with the format and item type set
    // below.
    auto_cfref<CFStringRef> extension(CFStringCreateWithCString(nullptr, "p12", kCFStringEncodingISOLatin1));
    auto_cfref<CFStringRef> passphrase(
        CFStringCreateWithCString(nullptr, password.c_str(), kCFStringEncodingISOLatin1));
    if (imported.get() == nullptr || extension.get() == nullptr || passphrase.get() == nullptr) {
        HVX_LOG_RC('E', "CFStringCreateWithCString", ENOMEM, nullptr);
        closeKeychain(keychain);
        return CERTSTORE_ERROR_MEMALLOC_FAILED;
    }
    // Both variables go in as the expected kind and may come back changed to what the importer
    // detected, so they cannot be constants.
    SecExternalFormat format = kSecFormatPKCS12;
    SecExternalItemType itemType = kSecItemTypeAggregate;
    SecKeyImportExportParameters parameters = {};
    parameters.version = 0;
    parameters.flags = 0;
    parameters.passphrase = passphrase.get();
    parameters.keyUsage = CSSM_KEYUSE_ANY;
    // The permanent attribute stores the private key in the keychain, and the sensitive one keeps
    // it from being read out in the clear.
    parameters.keyAttributes = CSSM_KEYATTR_PERMANENT | CSSM_KEYATTR_SENSITIVE;
    CFArrayRef items = nullptr;
    const OSStatus status =
        SecKeychainItemImport(imported, extension, &format, &itemType, 0, &parameters, keychain, &items);
    auto_cfref<CFArrayRef> heldItems(items);
    // Closed ahead of the status check, so none of the returns below has to release the keychain.
    // The imported items are held separately.
    closeKeychain(keychain);
    if (status != errSecSuccess) {
        HVX_LOG_RC('E', "SecKeychainItemImport", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_CERT_IMPORT_FAILED;
    }
    // Only the last identity of the file is handed out.
    CMacCertificate* last = nullptr;
    for (CFIndex i = 0; items != nullptr && i < CFArrayGetCount(items); ++i) {
        CFTypeRef item = CFArrayGetValueAtIndex(items, i);
        // An import can also return items that are not identities, such as plain certificates;
        // these are passed over, and the check makes the cast below valid.
        if (CFGetTypeID(item) != SecIdentityGetTypeID())
            continue;
        rc = 0;
        CMacCertificate* made =
            new (std::nothrow) CMacCertificate(rc, m_storeType, static_cast<SecIdentityRef>(item));
        if (made == nullptr)
            rc = CERTSTORE_ERROR_MEMALLOC_FAILED;
        // The previous object goes before the new one is judged, so at most one survives the loop.
        // With identities A and B, A is made and kept, then B is made, A is deleted and B is
        // handed out. If making B fails, A is already gone and nothing leaks.
        delete last;
        last = nullptr;
        if (rc != 0) {
            HVX_LOG_ERROR("CMacCertificate", rc);
            delete made;
            certificate = nullptr;
            return rc;
        }
        last = made;
    }
    if (last != nullptr)
        certificate = last;
    return 0;
}

long CMacCertStore::ImportCertificate(const std::vector<unsigned char>& der, const std::string&, eCertType,
                                      CCertificate**)
{
    if (der.empty()) {
        HVX_LOG_RC('E', "ImportCertificate", CERTSTORE_ERROR_BAD_PARAMETER, "No certificate bytes");
        return CERTSTORE_ERROR_BAD_PARAMETER;
    }
    // A temporary object parses the bytes and supplies the framework reference, so input that does
    // not open is turned away before the keychain is touched. The unnamed parameters take no part.
    long rc = 0;
    CMacCertificate certificate(rc, m_storeType);
    if (rc != 0) {
        HVX_LOG_ERROR("CMacCertificate", rc);
        return rc;
    }
    rc = certificate.Open(static_cast<unsigned int>(der.size()), der.data());
    if (rc != 0) {
        HVX_LOG_ERROR("CMacCertificate::Open", rc);
        return rc;
    }
    if (certificate.GetSecCertificateRef() == nullptr) {
        HVX_LOG_ERROR("CMacCertificate::GetSecCertificateRef", CERTSTORE_ERROR_NULL_POINTER);
        return CERTSTORE_ERROR_NULL_POINTER;
    }
    SecKeychainRef keychain = nullptr;
    rc = openUserKeychain(keychain);
    if (rc != 0) {
        HVX_LOG_ERROR("CMacCertStore::openKeychain", rc);
        return rc;
    }
    // Adds the certificate alone; no private key is involved.
    const OSStatus status = SecCertificateAddToKeychain(certificate.GetSecCertificateRef(), keychain);
    closeKeychain(keychain);
    // A certificate that is already in the keychain counts as imported, so repeating an import
    // succeeds.
    if (status != errSecSuccess && status != errSecDuplicateItem) {
        HVX_LOG_RC('E', "SecCertificateAddToKeychain", static_cast<unsigned>(status), nullptr);
        return CERTSTORE_ERROR_PROVIDER_ERROR;
    }
    return 0;
}

// Looks for a certificate with exactly the same encoded bytes. Since every error also answers
// false, that answer means either absent or not searchable, and the log tells which.
bool CMacCertStore::FindCertInStore(const std::vector<unsigned char>& der, eCertType)
{
    if (der.empty()) {
        HVX_LOG_DEBUG('E', "Bad Paramter");
        return false;
    }
    SecKeychainRef keychain = nullptr;
    const long rc = openUserKeychain(keychain);
    if (rc != 0) {
        HVX_LOG_ERROR("CMacCertStore::openKeychain", rc);
        return false;
    }
    SecKeychainSearchRef search = nullptr;
    // The null attribute list sets no filter, so the search goes through all certificates of this
    // keychain.
    OSStatus status = SecKeychainSearchCreateFromAttributes(keychain, kSecCertificateItemClass, nullptr, &search);
    closeKeychain(keychain);
    auto_cfref<SecKeychainSearchRef> heldSearch(search);
    if (status != errSecSuccess || search == nullptr) {
        HVX_LOG_RC('E', "SecKeychainSearchCreateFromAttributes", static_cast<unsigned>(status), nullptr);
        return false;
    }
    for (;;) {
        SecKeychainItemRef item = nullptr;
        status = SecKeychainSearchCopyNext(search, &item);
        // Releases this round's item at the end of the round, including the one that matches.
        auto_cfref<CFTypeRef> heldItem(item);
        void* bytes = nullptr;
        uint32_t length = 0;
        // Content is read only after an item was found, so the single check below covers both
        // calls. The end of the search is also reported as a status other than success, and it is
        // what ends the loop when nothing matches.
        if (status == errSecSuccess)
            status = SecKeychainItemCopyContent(item, nullptr, nullptr, &length, &bytes);
        if (status != errSecSuccess) {
            HVX_LOG_RC('W', "SecKeychainItemCopyContent", static_cast<unsigned>(status), nullptr);
            return false;
        }
        // The length test comes first, so memcmp never reads past the shorter buffer.
        const bool same = length == der.size() && std::memcmp(bytes, der.data(), length) == 0;
        // The content was allocated for this round and has to be freed in each one, which is why
        // the comparison is finished and stored before the return.
        SecKeychainItemFreeContent(nullptr, bytes);
        if (same)
            return true;
    }
}
