// The last step of a completed login: the agent brings the tunnel up, either
// through the package downloader or, when local policy bypasses it, from the
// start parameters the library sends itself.
#include <atomic>

#include "config/CCustomAttributes.h"
#include "config/HostProfile.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CProcessApi.h"
#include "gateway/CConfigCookie.h"
#include "gateway/CertObj.h"
#include "proxy/CPublicProxies.h"
#include "proxy/ProxyIfc.h"

namespace {
constexpr unsigned kTunnelWaitMs = 180000;
#ifdef HVX_TEST_HOOKS
std::atomic<unsigned> g_tunnelWaitMsForTesting{0};
#endif
} // namespace

unsigned ConnectMgr::tunnelWaitMs()
{
#ifdef HVX_TEST_HOOKS
    if (const unsigned ms = g_tunnelWaitMsForTesting.load())
        return ms;
#endif
    return kTunnelWaitMs;
}

unsigned ConnectMgr::tunnelWaitLeftMs()
{
    std::lock_guard<std::mutex> guard(m_downloaderRunMutex);
    if (!m_handedOverAt)
        return tunnelWaitMs();
    const auto passed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *m_handedOverAt);
    return passed.count() >= tunnelWaitMs() ? 0 : tunnelWaitMs() - static_cast<unsigned>(passed.count());
}

bool ConnectMgr::isTunnelBoundPassed()
{
    return tunnelWaitLeftMs() == 0 && m_AgentIfc.isSessionHandedOver();
}

long ConnectMgr::initiateTunnel()
{
    if (m_pPublicProxies != nullptr) {
        m_pPublicProxies->releaseInstance();
        m_pPublicProxies = nullptr;
    }

    std::string sgProfile;
    std::string profileHash;
    std::string profileURL;
    long rc = getProfileConfiguredOnSG(sgProfile, profileHash, profileURL);
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::getProfileConfiguredOnSG", rc, nullptr);
    const std::string profileName = m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL) && !sgProfile.empty()
                                        ? PreferenceMgr::MgmtTunnelProfileName
                                        : sgProfile;

    const std::string host = getConnectHost();
    HostProfile hostProfile(false);
    {
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles))
            hostProfile = *profiles->getHostProfile(host);
    }

    LocalPXPolicyInfo policy;
    readLocalPolicy(policy);

    m_tunnelProfileName.clear();
    const bool alternative = useLocalProfileAsAlternative(sgProfile);
    auto reloadPreferences = [&] {
        // A cancelled attempt ends at once: nothing of it is reloaded.
        if (alternative || isAttemptEnded())
            return;
        const long reloadRc = reloadPreferencesAfterUpdates(profileName, host, hostProfile);
        if (reloadRc != 0)
            HVX_LOG_RC('W', "ConnectMgr::reloadPreferencesAfterUpdates", reloadRc, nullptr);
    };

    if (isAttemptEnded() || !awaitTakenBackSessionEnd()) {
        HVX_LOG_DEBUG('I', "The connect attempt was cancelled; the tunnel is not started.");
        return PROCESS_API_ERROR_WAIT_INTERRUPTED;
    }
    if (!policy.BypassDownloader()) {
        long result = launchDownloader();
        if (result == 0)
            result = awaitTunnelAfterDownloader();
        reloadPreferences();
        return result;
    }

    rc = verifyAndSync(std::string(), profileName, profileHash);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::verifyAndSync", rc);
        return rc;
    }
    reloadPreferences();

    IConnectAgent::START_PARAMS params;
    rc = fillStartParams(params, alternative ? m_tunnelProfileName : profileName);
    if (rc != 0) {
        IConnectAgent::ClearStartParams(params);
        return rc;
    }
    // Made before the parameters go out, so an agent that reports at once is
    // not missed; a cancel that came first refuses it, and nothing goes out.
    rc = createTunnelInitiationCompletionEvent();
    // The agent may ask for the downloader's arguments while it starts the tunnel.
    if (rc == 0 && !openDnldrArgsWindow())
        rc = PROCESS_API_ERROR_WAIT_INTERRUPTED;
    if (rc != 0 && isAttemptEnded()) {
        HVX_LOG_DEBUG('I', "The connect attempt was cancelled; the tunnel is not started.");
        deleteTunnelInitiationCompletionEvent();
        IConnectAgent::ClearStartParams(params);
        return PROCESS_API_ERROR_WAIT_INTERRUPTED;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("createTunnelInitiationCompletionEvent()", rc);
        deleteTunnelInitiationCompletionEvent();
        IConnectAgent::ClearStartParams(params);
        return rc;
    }
    // The start parameters carry the session: an end of the attempt from here
    // on takes it back. Marked first, since the agent's reports may come at once.
    m_AgentIfc.sessionHandedOver();
    rc = m_AgentIfc.SendStartParams(params);
    IConnectAgent::ClearStartParams(params);
    if (rc != 0) {
        HVX_LOG_ERROR("AgentIfc::SendStartParams", rc);
        closeDnldrArgsWindow();
        deleteTunnelInitiationCompletionEvent();
        return rc;
    }
    rc = waitForTunnelInitiationCompletion(tunnelWaitMs());
    deleteTunnelInitiationCompletionEvent();
    return tunnelWaitResult(rc);
}

long ConnectMgr::awaitTunnelAfterDownloader()
{
    // Reported up or down already (or never handed over); the IPC thread
    // would read the report only after this wait.
    if (!m_AgentIfc.isSessionHandedOver() || m_AgentIfc.isIpcThread())
        return 0;
    HVX_LOG_DEBUG('I', "The downloader ended; waiting for the agent to report the tunnel.");
    // The bound runs from the hand-over, the downloader's time included.
    const bool reported = awaitAgentReport(tunnelWaitLeftMs(), true,
                                           [this] { return !m_AgentIfc.isSessionHandedOver(); }, nullptr);
    // A stop or a lost agent ends the wait as it ends the start parameters' wait.
    return tunnelWaitResult(reported || isAttemptOver() ? 0 : EVENT_ERROR_WAIT_TIMEOUT);
}

long ConnectMgr::tunnelWaitResult(long rc)
{
    if (isAuthCancelled()) {
        // The cancel's own handling tells the agent and logs the session out.
        HVX_LOG_DEBUG('I', "Tunnel initiation wait ended by a cancel.");
        return PROCESS_API_ERROR_WAIT_INTERRUPTED;
    }
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
        return rc;
    }
    if (m_AgentIfc.getCurrentState() != STATE_CONNECTED) {
        HVX_LOG_DEBUG('E', "Tunnel was not in connected state at the end if initiateTunnel(), ignoring (handled "
                           "elsewhere)");
        // Not a success: the agent's disconnect (or the stop) is reported on
        // its own path, so the caller only drops the session's cookies.
        return PROCESS_API_ERROR_WAIT_INTERRUPTED;
    }
    return 0;
}

void ConnectMgr::readLocalPolicy(LocalPXPolicyInfo& policy)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return;
    }
    const long rc = preferences->getLocalPolicyInfo(policy);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
        policy = LocalPXPolicyInfo();
    }
}

bool ConnectMgr::useLocalProfileAsAlternative(const std::string& sgProfile)
{
    if (!sgProfile.empty() || !isAggAuthEnabled())
        return false;
    const XmlHierarchicalElement* custom = m_AggAuth.getCustomPart();
    if (custom == nullptr || !CCustomAttributes(*custom).UseLocalProfileAsAlternative())
        return false;
    HVX_LOG_DEBUG('I', "Using local profile as default");
    m_tunnelProfileName = getActiveProfile();
    return true;
}

long ConnectMgr::fillStartParams(IConnectAgent::START_PARAMS& params, const std::string& profileName)
{
    ConnectIfcData& record = m_ConnectIfcData;
    params.profileName = profileName;
    params.vpnType = record.m_protocolType;

    std::string cookie = record.getAuthCookie();
    long rc = CConfigCookie::UnescapeCookie(cookie);
    if (rc != 0) {
        SecureString<std::string>::Reset(cookie);
        HVX_LOG_ERROR("CConfigCookie::UnescapeCookie", rc);
        return rc;
    }
    params.sgCookie = SecureString<std::string>(cookie);
    SecureString<std::string>::Reset(cookie);

    bool fromConfigPart = false;
    rc = readGatewayBaseConfig(params.cfgModules, params.cfgServerCertTp, fromConfigPart);
    if (rc != 0)
        return rc;
    if (fromConfigPart && params.cfgServerCertTp.empty()) {
        HVX_LOG_RC('E', "ConnectMgr::initiateTunnel", CONNECTMGR_ERROR_PARSING_CONFIG_XML,
                   "No server cert hash in aggregate config xml.");
        return CONNECTMGR_ERROR_PARSING_CONFIG_XML;
    }

    params.proxyString = record.getCachedProxyString();
    params.proxyType = 0;
    if (const ProxyIfc* proxy = record.getProxy()) {
        params.proxyHost = proxy->m_host;
        params.proxyPort = proxy->m_port;
        params.proxyRealm = proxy->m_realm;
        params.proxyType = static_cast<uint16_t>(proxy->getProxyType());
        params.proxyMessage = proxy->getProxyMessage();
        // The message protects these under the session key.
        params.proxyUser = SecureString<std::string>(proxy->getProxyUser());
        params.proxyPassword = SecureString<std::string>(proxy->getProxyPswd());
        params.proxyAuthority = SecureString<std::string>(proxy->getProxyAuthority());
    }

    params.sgUrl = record.getURL();
    getGatewayAddressTexts(params.primarySgIpAddr, params.secondarySgIpAddr);
    params.invokedByCode = getInvokedByCode();

    if (CertObj* certificate = record.getClientAuthCert()) {
        rc = certificate->GetCertificateInfo(params.certificateInfo, true);
        if (rc != 0) {
            HVX_LOG_ERROR("CertObj::GetCertificateInfo", rc);
            return rc;
        }
    }
    if (record.m_bMultiCertRequested) {
        if (CertObj* certificate = record.getAggAuthClientCert()) {
            rc = certificate->GetCertificateInfo(params.aggAuthCertificateInfo, true);
            if (rc != 0) {
                HVX_LOG_ERROR("CertObj::GetCertificateInfo", rc);
                return rc;
            }
        }
    }
    params.sgFriendlyHostName = getConnectHost();
    return 0;
}

#ifdef HVX_TEST_HOOKS
void ConnectMgr::SetTunnelWaitMsForTesting(unsigned ms)
{
    g_tunnelWaitMsForTesting.store(ms);
}
#endif
