/*
 * Opens a certificate helper over the stores that local policy leaves in use and sends client and
 * server certificate work through it. The constructor opens it; when that fails the helper pointer
 * stays null, and the calls that need it return an error, false or an empty list. Listing client
 * certificates fills one list of raw certificates and a second of CertObj wrappers built on those
 * that pass the filters, and both are released together while the helper still exists. Server
 * certificate calls hand raw bytes to the helper, with import and lookup using the store masks
 * settled when it was opened.
 */
#include "gateway/ApiCert.h"

#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceBase.h"
#include "config/PreferenceMgr.h"
#include "crypto/CCertHelper.h"
#include "crypto/CCertificate.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CAppLogCustomConfig.h"
#include "gateway/CertObj.h"
#include "http/CTransportCurlStatic.h"

namespace {
// The local policy record; the default one when it cannot be read.
LocalPXPolicyInfo ReadLocalPolicy()
{
    // Starts as the default record, which is what the caller gets when there is no preferences
    // instance.
    LocalPXPolicyInfo policy;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return policy;
    }
    const long rc = preferences->getLocalPolicyInfo(policy);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
        // A failed read may have filled part of the record, so it is replaced as a whole and no
        // half-read policy gets out.
        policy = LocalPXPolicyInfo();
    }
    return policy;
}

// The key type the IPsec method cannot use; CERT_KEY_TYPE_UNKNOWN, which no
// certificate reports, drops nothing.
eCertKeyType KeyTypeToDrop(USER_AUTH_METHOD method)
{
    // Each IKE method signs with one key type, so certificates of the other are the ones to drop:
    // the RSA method drops ECDSA keys and the ECDSA method drops RSA keys.
    switch (method) {
    case USER_AUTH_METHOD_IKE_RSA:
        return CERT_KEY_TYPE_ECDSA;
    case USER_AUTH_METHOD_IKE_ECDSA:
        return CERT_KEY_TYPE_RSA;
    default:
        return CERT_KEY_TYPE_UNKNOWN;
    }
}
} // namespace

// A failure to open is only logged here. What remains of it is the null m_pCertHelper that
// initialized() and the list methods test.
ApiCert::ApiCert() { OpenCertStore(); }

ApiCert::~ApiCert()
{
    // The lists must go before the helper: deleteCertList frees the raw certificates through it
    // and returns at once when it is null.
    deleteCertList();
    m_pCertHelper.reset();
}

std::string ApiCert::getUserName() { return CTransportCurlStatic::getUserName(); }

// Policy names the stores to leave out, so the mask is inverted: an exclusion of 0x4 gives
// 0xFFFFFFFB, which keeps each of the other bits.
unsigned int ApiCert::GetStoresInUse() { return ~ReadLocalPolicy().ExcludeCertStores(); }

void ApiCert::OpenCertStore()
{
    const std::string userName = getUserName();
    const unsigned int storeMask = GetStoresInUse();
    long rc = 0;
    // The constructor reports through rc, so an object exists even on failure. It is held locally
    // until rc is checked; the early return destroys it and leaves the member as it was.
    auto helper = std::make_unique<CCertHelper>(rc, storeMask, userName);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper", rc);
        return;
    }
    m_pCertHelper = std::move(helper);
    // Import and lookup of server certificates depend on bit 0x4 being in use. If policy excludes
    // it, a first opening leaves both masks at 0 and the two messages below are logged, while the
    // helper stays open for the other calls.
    if ((storeMask & sm_serverCertImportStoreList) != 0) {
        if (m_serverCertImportStore == 0)
            m_serverCertImportStore = sm_serverCertImportStoreList;
        m_serverCertFindStores |= sm_serverCertImportStoreList;
    }
    if (m_serverCertImportStore == 0)
        HVX_LOG_DEBUG('W', "No certificate store available for server certificate import.Untrusted server "
                           "certificatre import feature will not function.");
    if (m_serverCertFindStores == 0)
        HVX_LOG_DEBUG('E', "No certificate store available to find imported server certificate.");
}

bool ApiCert::initialized(const char* text) const
{
    // The server certificate methods call this before they touch the helper, and text is the
    // wording they want in the log. The client list methods test the pointer themselves and log
    // nothing.
    if (m_pCertHelper)
        return true;
    HVX_LOG_RC('E', "ApiCert", CERTIFICATE_ERROR_NOT_INITIALIZED, "%s", text);
    return false;
}

// ---- Client certificates ----

void ApiCert::getCertList(CERT_ENTRY* entry, CCertNameList* issuers, const std::string& storeName,
                          ConnectProtocolType, USER_AUTH_METHOD method, bool managementTunnel)
{
    if (!m_pCertHelper)
        return;
    // The previous list goes before the new query, so CertObj pointers from an earlier call are
    // invalid from here on, even when the query then fails.
    deleteCertList();

    // Each store name narrows this mask. The management tunnel's mask 0x2802 is the machine mask
    // 0x2882 without bit 0x80. An unknown name is logged and leaves ALL_STORES, the same search as
    // for AllStores.
    unsigned int storeMask = ALL_STORES;
    const char* description = "";
    if (storeName == PreferenceBase::SystemStore) {
        storeMask = managementTunnel ? MACHINE_STORES_MGMT_TUNNEL : MACHINE_STORES;
        description = managementTunnel ? " in the machine certificate store (system, vpn machine file)"
                                       : " in system stores";
    } else if (storeName == PreferenceBase::LoginStore) {
        storeMask = USER_STORES;
        description = " in user stores";
    } else if (storeName != PreferenceBase::AllStores) {
        HVX_LOG_DEBUG('E', "Unknown certificate store type");
    }

    const long rc = m_pCertHelper->GetClientCertificates(entry, issuers, m_certificates, storeMask);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::GetClientCertificates", rc);
        // Frees whatever the failed query had already put into m_certificates, so the caller finds
        // an empty list.
        deleteCertList();
        return;
    }

    const eCertKeyType drop = KeyTypeToDrop(method);
    for (auto it = m_certificates.begin(); it != m_certificates.end();) {
        CCertificate* certificate = *it;
        if (certificate == nullptr) {
            HVX_LOG_DEBUG('E', "NULL entry in embedded cert list");
            break;
        }
        CERT_PROPERTIES* properties = nullptr;
        const long read = certificate->GetProperties(properties);
        // A certificate whose properties cannot be read stays in the list, since there is no key
        // type to compare. Properties that came back together with an error are still freed.
        if (read != 0 || properties == nullptr) {
            HVX_LOG_RC('W', "CCertificate::GetProperties", read, nullptr);
            if (properties != nullptr)
                certificate->FreeProperties(properties);
            ++it;
            continue;
        }
        // The comparison is kept in a flag because the properties are freed on the next line,
        // before the flag is used.
        const bool unusable = properties->keyType == drop;
        certificate->FreeProperties(properties);
        if (unusable) {
            // FreeCertificates takes a list, so the one certificate is wrapped in a list of its
            // own. Its pointer must also leave m_certificates, or deleteCertList would free it a
            // second time.
            std::list<CCertificate*> dropped{certificate};
            m_pCertHelper->FreeCertificates(dropped);
            it = m_certificates.erase(it);
        } else {
            ++it;
        }
    }

    // Sorting comes before wrapping, so m_certList ends up in the sorted order.
    CCertHelper::SortCertList(m_certificates);
    for (CCertificate* certificate : m_certificates) {
        if (certificate == nullptr)
            continue;
        // The wrapper is held by a unique_ptr until it passes the validity check, so a rejected
        // one is deleted at the end of its turn. The raw certificate stays in m_certificates
        // either way and is freed with the rest.
        auto object = std::make_unique<CertObj>(certificate, CERT_OBJ_TYPE_CLIENT, false);
        if (object->isCertificateValid()) {
            // Ownership passes to the raw pointers in m_certList, which deleteCertList deletes.
            m_certList.push_back(object.release());
        } else {
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_CERTIFICATE, 3,
                            "Ignoring invalid client certificate. Certificate details:\n %s",
                            object->toString().c_str());
        }
    }
    HVX_LOG_DEBUG('I', "Number of certificates found%s: %u", description, static_cast<unsigned>(m_certList.size()));
}

std::list<CertObj*> ApiCert::getCertList(CERT_ENTRY* entry, const std::string& storeName,
                                         ConnectProtocolType protocol, USER_AUTH_METHOD method,
                                         bool managementTunnel)
{
    // No issuer names are passed on this path. After a failed query the returned copy is empty.
    getCertList(entry, nullptr, storeName, protocol, method, managementTunnel);
    return m_certList;
}

std::list<CertObj*> ApiCert::getCertList(const std::string& storeName)
{
    // An unknown method makes KeyTypeToDrop return CERT_KEY_TYPE_UNKNOWN, so this short form lists
    // certificates of either key type.
    return getCertList(nullptr, storeName, PROTOCOL_TYPE_UNKNOWN, USER_AUTH_METHOD_UNKNOWN, false);
}

std::list<CertObj*> ApiCert::getCertList(const std::string&, const std::string& storeName)
{
    return getCertList(storeName);
}

void ApiCert::deleteCertList()
{
    if (!m_pCertHelper)
        return;
    // The wrappers are deleted before the certificates they were built on, so none outlives its
    // certificate.
    for (CertObj* object : m_certList)
        delete object;
    m_certList.clear();
    m_pCertHelper->FreeCertificates(m_certificates);
    m_certificates.clear();
}

bool ApiCert::isClientThumbprintValid(const std::string& thumbprint)
{
    if (!m_pCertHelper)
        return false;
    // Looks only at the list the last getCertList built; before any such call the list is empty
    // and the answer is false.
    for (CertObj* object : m_certList)
        if (object != nullptr && object->getCertThumbprint() == thumbprint)
            return true;
    return false;
}

long ApiCert::PromptUserToSelectCert(CertObj*&) { return GLOBAL_ERROR_NOT_IMPLEMENTED; }

long ApiCert::RemoveCertOfType(const std::string& storeName, std::list<CertObj*>& list)
{
    // Works on the caller's own list, such as a copy from getCertList, and needs no helper. The
    // names accepted here are those for machine and user stores; the system and login names that
    // getCertList takes give CERTIFICATE_ERROR_BAD_PARAMETER.
    if (storeName == PreferenceBase::AllStores) {
        list.clear();
        return 0;
    }
    unsigned int stores = 0;
    if (storeName == PreferenceBase::MachineStore)
        stores = MACHINE_STORES;
    else if (storeName == PreferenceBase::UserStore)
        stores = USER_STORES;
    else
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // One shared bit is enough to drop an entry: with the machine mask 0x2882, store type 0x80
    // goes and 0x4 stays. Null entries are kept.
    list.remove_if([stores](CertObj* object) { return object != nullptr && (object->GetStoreType() & stores) != 0; });
    return 0;
}

// ---- Server certificates ----

long ApiCert::VerifyServerCertificate(const std::vector<unsigned char>& pkcs7, eCertContextID context,
                                      const std::string& host, unsigned int& confirmReasons,
                                      eCertVerifyRevocationType revocation, bool gatherReasons)
{
    if (!initialized("ApiCert not initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    // Without the preferences the pins cannot be known, so the call fails rather than verify
    // without them.
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    // Only the pins of this host and context go with the verification; other
    // contexts verify without pins.
    std::list<std::string> pins;
    if (context == CERT_CONTEXT_GATEWAY_SERVER || context == CERT_CONTEXT_IPSEC_SERVER)
        pins = preferences->GetCertificatePins(
            host, context == CERT_CONTEXT_GATEWAY_SERVER ? PROTOCOL_TYPE_SSL : PROTOCOL_TYPE_IPSEC);
    // The list is set even when it is empty. If setting it fails, the chain is not verified at
    // all, as the result would not reflect this host's pins.
    long rc = m_pCertHelper->SetCertificatePinList(pins);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper::SetCertificatePinList", rc);
        return rc;
    }
    (void)ReadLocalPolicy();
    rc = m_pCertHelper->VerifyServerCertificate(pkcs7, context, host.c_str(), confirmReasons, revocation,
                                                gatherReasons, sm_serverCertImportStoreList);
    // Nothing of this host's pins stays for a later verification.
    const long cleared = m_pCertHelper->SetCertificatePinList({});
    // A failure to clear the pins is only logged, so the caller still gets the result of the
    // verification itself.
    if (cleared != 0)
        HVX_LOG_ERROR("CCertHelper::SetCertificatePinList", cleared);
    if (rc != 0)
        HVX_LOG_ERROR("CCertUtils::VerifyServerCertificate", rc);
    return rc;
}

long ApiCert::GetServerCertificate(const std::vector<unsigned char>& pkcs7, std::vector<unsigned char>& der)
{
    if (!initialized("ApiCert not initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    const long rc = m_pCertHelper->GetServerCertificate(pkcs7, der);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::GetServerCertificate", rc);
    return rc;
}

long ApiCert::GetFingerprint(const std::vector<unsigned char>& der, std::string& text, eHashAlg algorithm)
{
    if (!initialized("ApiCert not initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    // Takes the bare DER certificate; GetFingerprintPKCS7 does the same for a PKCS7 bundle.
    const long rc = m_pCertHelper->GetCertThumbprint(der, text, algorithm);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::GetCertThumbprint", rc);
    return rc;
}

long ApiCert::GetFingerprintPKCS7(const std::vector<unsigned char>& pkcs7, std::string& text, eHashAlg algorithm)
{
    if (!initialized("ApiCert not initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    const long rc = m_pCertHelper->GetCertThumbprintPKCS7(pkcs7, text, algorithm);
    if (rc != 0)
        HVX_LOG_ERROR("CCertHelper::GetCertThumbprintPKCS7", rc);
    return rc;
}

long ApiCert::DeleteCertificate(const std::string& thumbprint)
{
    if (!initialized("ApiCert not initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    // The mask limits deletion to the user's stores. USER_STORES and MACHINE_STORES share no bit,
    // so no machine store is named here.
    return m_pCertHelper->DeleteCertificate(thumbprint, USER_STORES, getUserName());
}

long ApiCert::GetCertPKCS7(const std::string& certificateName, std::vector<unsigned char>& pkcs7)
{
    if (!initialized("ApiCert not initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    return m_pCertHelper->GetCertPKCS7(certificateName, pkcs7);
}

long ApiCert::ImportServerCert(const std::vector<unsigned char>& der)
{
    if (!initialized("ApiCert not Initialized"))
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    if (der.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // The target is the mask OpenCertStore settled: 0x4, or 0 when policy excludes that store.
    return m_pCertHelper->ImportCertificate(der, std::string(), CERT_TYPE_SERVER, m_serverCertImportStore, nullptr);
}

bool ApiCert::FindServerCert(const std::vector<unsigned char>& der)
{
    if (!initialized("ApiCert not Initialized"))
        return false;
    // False stands for a missing helper and for empty input as well as for a certificate that was
    // not found; the log tells them apart.
    if (der.empty()) {
        HVX_LOG_RC('E', "ApiCert::FindServerCert", CERTIFICATE_ERROR_BAD_PARAMETER, "Bad Parameter");
        return false;
    }
    return m_pCertHelper->FindCertInStore(der, m_serverCertFindStores, CERT_TYPE_SERVER);
}
