#include "gateway/ApiCert.h"

#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "crypto/CCertHelper.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "net/CTransportCurlStatic.h"

namespace {
// Every store that holds the user's own certificates.
constexpr unsigned int kUserStores = 0xD74D;
} // namespace

ApiCert::ApiCert() { OpenCertStore(); }

ApiCert::~ApiCert() = default;

std::string ApiCert::getUserName() { return CTransportCurlStatic::getUserName(); }

unsigned int ApiCert::GetStoresInUse()
{
    LocalPXPolicyInfo policy;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::acquireInstance", PREFERENCEMGR_ERROR_NO_INSTANCE);
    } else {
        const long rc = preferences->getLocalPolicyInfo(policy);
        if (rc != 0) {
            HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
            policy = LocalPXPolicyInfo();
        }
    }
    return ~policy.ExcludeCertStores();
}

void ApiCert::OpenCertStore()
{
    const std::string userName = getUserName();
    const unsigned int storeMask = GetStoresInUse();
    long rc = 0;
    auto helper = std::make_unique<CCertHelper>(rc, storeMask, userName);
    if (rc != 0) {
        HVX_LOG_ERROR("CCertHelper", rc);
        return;
    }
    m_pCertHelper = std::move(helper);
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

long ApiCert::DeleteCertificate(const std::string& thumbprint)
{
    if (!m_pCertHelper) {
        HVX_LOG_DEBUG('E', "ApiCert not initialized");
        return CERTIFICATE_ERROR_NOT_INITIALIZED;
    }
    return m_pCertHelper->DeleteCertificate(thumbprint, kUserStores, getUserName());
}
