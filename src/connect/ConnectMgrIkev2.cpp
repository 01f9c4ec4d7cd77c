// An IKEv2 connection: the library hands the agent the start parameters and
// the agent runs the exchange with the gateway itself, relaying the login
// back; its authentication-complete request ends the login and is answered
// with the outcome of the profile synchronisation or the downloader.
#include <chrono>
#include <thread>

#include "config/HostProfile.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "connect/CScriptingMgr.h"
#include "connect/ConnectMgr.h"
#include "connect/SDIMgr.h"
#include "crypto/CDataCrypt.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/MsgWithArg.h"
#include "gateway/ConnectIfc.h"
#include "ipc/CIpcMessage.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
constexpr VPNSubState kNoSubState = static_cast<VPNSubState>(0);
constexpr long kScriptingMgrNoInstance = static_cast<long>(0xFE39000A);

// The text has to equal one of the five names exactly. Anything else gives
// USER_AUTH_METHOD_STANDARD without a log entry, so a setting this client does not know still
// leads to a connection attempt.
USER_AUTH_METHOD AuthMethodFromText(const std::string& text)
{
    // The table holds the addresses of HostProfile's strings, so their contents are read at the
    // comparison and not when the table is set up.
    static const std::pair<const std::string*, USER_AUTH_METHOD> kMethods[] = {
        {&HostProfile::AuthMethodIKE_RSA, USER_AUTH_METHOD_IKE_RSA},
        {&HostProfile::AuthMethodIKE_ECDSA, USER_AUTH_METHOD_IKE_ECDSA},
        {&HostProfile::AuthMethodEAP_MD5, USER_AUTH_METHOD_EAP_MD5},
        {&HostProfile::AuthMethodEAP_MSCHAPv2, USER_AUTH_METHOD_EAP_MSCHAPV2},
        {&HostProfile::AuthMethodEAP_GTC, USER_AUTH_METHOD_EAP_GTC},
    };
    for (const auto& [name, method] : kMethods)
        if (*name == text)
            return method;
    return USER_AUTH_METHOD_STANDARD;
}

// With these two methods connectIkev2 leaves ikeIdentity unset. The three EAP methods and the
// standard fallback send the identity from the profile.
bool SendsIkeIdentity(USER_AUTH_METHOD method)
{
    return method != USER_AUTH_METHOD_IKE_RSA && method != USER_AUTH_METHOD_IKE_ECDSA;
}
} // namespace

// Works in three stages: get the agent's answer, load the host's preferences and profile, hand
// over the start parameters. Zero means that the agent took the parameters, or that the delayed
// request of the management tunnel case was started. It does not mean a finished login, whose end
// arrives later in processAuthCompleteRequest.
long ConnectMgr::connectIkev2(const std::string& host, bool reconnect, bool notifyAgent)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "Connecting to host '%s', Notify Agent '%s'", host.c_str(),
                    notifyAgent ? "YES" : "NO");
    long rc = 0;
    // With notifyAgent set the agent is told about the host now and the callback's result counts.
    // Without it no notification is sent from here and the result comes from
    // processNotifyAgentConnectResponse. A denial is not logged there as an error, because the
    // branch below deals with it.
    if (notifyAgent) {
        rc = NotifyAgentOfConnectHostCB(hostAddressFromName(host), true);
    } else {
        rc = processNotifyAgentConnectResponse(false);
        if (rc != 0 && rc != CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT)
            HVX_LOG_ERROR("ConnectMgr::processNotifyAgentConnectResponse", rc);
    }
    // The stop reason picks the outcome, tested in this order: start again after a delay, go on to
    // a backup server, or tell the user that the gateway cannot be reached.
    if (rc == CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT || rc == CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT) {
        // Without an answer there is no stop reason, only an earlier answer's.
        const auto reason = m_agentConnectResponse.valid ? m_agentConnectResponse.connectStopReason
                                                         : CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_INVALID;
        if (reason == CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE) {
            HVX_LOG_DEBUG('I', "Delaying the IKEv2 VPN connection as the management tunnel is terminating");
            std::this_thread::sleep_for(std::chrono::milliseconds(MGMT_TUNNEL_DELAY_MS));
            // The old request has to stop counting as active before connectRequest starts a new
            // one for the same host. The sleep above blocks the calling thread for its whole
            // length.
            setConnectRequestActive(false);
            return connectRequest(getConnectHost(), m_ClientCallsCB.isUsingEventModel(), true)
                       ? 0
                       : CONNECTMGR_ERROR_UNKNOWN;
        }
        // SERVER_UNREACHABLE goes straight to the message below even when backup servers are
        // configured. With no answer from the agent the reason is INVALID, so the backup servers
        // are tried.
        if (reason != CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON_SERVER_UNREACHABLE && hasBackupServers())
            return AttemptBackupServers(m_ClientCallsCB.isUsingEventModel());
        m_connectFailureKind = CONNECT_FAILURE_KIND_GATEWAY;
        MsgWithArg unable("Unable to contact %1$s.");
        unable.addArgument(host);
        m_ClientCallsCB.notice(unable, MSGTYPE_WARN);
        HVX_LOG_DEBUG('E', "Unable to contact %s\n%s", host.c_str(),
                      maskedReply(m_ConnectIfcData.getResponseString()).c_str());
        if (!m_ConnectIfcData.m_lastError.empty())
            showConnectError(m_ConnectIfcData.m_lastError, m_ConnectIfcData.m_bLastErrorCaptivePortal);
        return rc;
    }

    IConnectAgent::START_PARAMS params;
    m_ClientCallsCB.setStandaloneConnection(true);
    setConnectionType(CONNECTION_TYPE_IKEV2);
    // Whatever an earlier attempt left in the SDI manager and in the aggregate marker is dropped
    // before the new parameters go out.
    if (m_pSDIMgr != nullptr)
        m_pSDIMgr->reset(SDIMgr::RESET_ALL);
    setIkeAttemptState(2);
    m_AggAuth.m_aggAuthMarker.clear();
    m_ConnectIfcData.setOpcode(OPERATION_POST);

    // On a first connect, host is the key for preferences and profile, and the address for the
    // agent comes from that profile. On a reconnect the two roles part: the settings are looked up
    // under getConnectHost(), while host itself, for example the next backup server, is sent as
    // sgUrl.
    const std::string profileHost = reconnect ? getConnectHost() : host;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    rc = preferences->loadPreferencesForHost(profileHost, m_ClientCallsCB.getVpnTunnelScope());
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::loadPreferencesForHost", rc);
        return rc;
    }
    // The entry found is copied because the lease on the profile manager ends with the block and
    // the pointer should not be used after it. With no entry this object keeps its initial values
    // and has to pass the protocol check like a found one.
    HostProfile profile(false);
    {
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles)) {
            if (const HostProfile* found = profiles->getHostProfile(profileHost))
                profile = *found;
        }
    }
    // The parameters below are marked PROTOCOL_TYPE_IPSEC without another look at the profile, so
    // a profile with a different primary protocol has to be turned away here.
    if (profile.getPrimaryProtocol() != HostProfile::ProtocolIPsec) {
        HVX_LOG_RC('E', "ConnectMgr::connectIkev2", GLOBAL_ERROR_UNKNOWN, "Protocol not IPsec in connectIkev2");
        return GLOBAL_ERROR_UNKNOWN;
    }

    params.profileName = preferences->getCurrentProfile();
    params.vpnType = PROTOCOL_TYPE_IPSEC;
    params.authMethod = AuthMethodFromText(profile.getAuthMethodDuringIKENegotiation());
    if (SendsIkeIdentity(params.authMethod))
        params.ikeIdentity = profile.getIKEIdentity();
    params.sgUrl = reconnect ? host : profile.getHostAddress();
    getGatewayAddressTexts(params.primarySgIpAddr, params.secondarySgIpAddr);
    params.invokedByCode = getInvokedByCode();
    params.sgFriendlyHostName = getConnectHost();
    m_ConnectIfcData.setURL(params.sgUrl);
    rc = m_AgentIfc.SendStartParams(params);
    // Cleared before rc is looked at, so the failure return leaves no filled parameters behind
    // either.
    IConnectAgent::ClearStartParams(params);
    if (rc != 0) {
        HVX_LOG_ERROR("AgentIfc::SendStartParams", rc);
        return rc;
    }
    return 0;
}

// The name from getNextBackupServer() is used as it comes, so the caller has to make sure that a
// server is left. Record, current host and group settings are switched to it before connectIkev2
// runs.
long ConnectMgr::connectToNextIkev2BackupHost()
{
    const std::string next = getNextBackupServer();
    // The message names the old and the new host, so it has to come before setHost replaces the
    // old one.
    showBackupServerAttemptMsg(m_ConnectIfcData.getHost(), next);
    m_ConnectIfcData.setHost(next);
    setConnectHostCurrent(next);
    std::string group;
    std::string groupUrl;
    getGroupInfo(group, groupUrl, false);
    if (!groupUrl.empty())
        m_AggAuth.SetInitXMLParameters(group, groupUrl);

    const long rc = connectIkev2(next, true, true);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::connectIkev2", rc);
        // Failure handling runs before the state becomes disconnected. Its own error is just a
        // warning; the caller gets the code from connectIkev2.
        const long failureRc = HandleConnectFailures(m_ConnectIfcData.getURL());
        if (failureRc != 0)
            HVX_LOG_RC('W', "ConnectMgr::HandleConnectFailures", failureRc, nullptr);
        m_ClientCallsCB.setState(VPNSTATE_DISCONNECTED, m_ClientCallsCB.getCurrentVPNState(), kNoSubState, true,
                                 false);
    }
    return rc;
}

// Two outcomes are kept apart. The variable result is the login's outcome and travels to the
// agent; the return value says whether that answer could be sent. A refused banner, for example,
// sets CONNECTMGR_ERROR_USER_REJECTED_BANNER, skips the address update and the profile work,
// leaves the downloader window closed, and still returns 0 once the answer is out.
long ConnectMgr::processAuthCompleteRequest()
{
    const std::string host = getConnectHost();
    HostProfile hostProfile(false);
    {
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles)) {
            if (const HostProfile* found = profiles->getHostProfile(host))
                hostProfile = *found;
        }
    }
    long result = 0;
    std::string profileName;
    std::string profileHash;
    std::string primary;
    std::string secondary;
    std::string banner;
    // With aggregate authentication the profile's name and hash come from the gateway's
    // configuration and the agent's request adds the two addresses. Otherwise the request carries
    // everything, including the session token and the banner.
    if (isAggAuthEnabled()) {
        std::string profileURL;
        const long rc = getProfileConfiguredOnSG(profileName, profileHash, profileURL);
        if (rc != 0)
            HVX_LOG_RC('W', "ConnectMgr::getProfileConfiguredOnSG", rc, nullptr);
        result = readPendingUserAuth("UserAuthenticationTlv::GetAuthCompleteRequest",
                                     [&](const UserAuthenticationTlv& request) {
                                         return request.GetAuthCompleteRequest(primary, secondary);
                                     });
    } else {
        IKE_CONNECTION_INFO& info = m_ikeConnectionInfo;
        std::string token;
        result = readPendingUserAuth("UserAuthenticationTlv::GetAuthCompleteRequest",
                                     [&](const UserAuthenticationTlv& request) {
                                         return request.GetAuthCompleteRequest(token, info.sessionId, info.data,
                                                                               info.profileLocation, info.profileHash,
                                                                               primary, secondary, banner);
                                     });
        // The plain local string is reset as soon as the secure member holds the token, even after
        // a failed read, so the returns further down need no cleanup of their own.
        info.sessionToken = SecureString<std::string>(token);
        SecureString<std::string>::Reset(token);
        profileName = info.profileLocation;
        profileHash = info.profileHash;
        // Failing to show the banner counts as a refusal, just like the user's no; an empty banner
        // asks nothing. The check comes before the preferences are stored, so a refused login
        // stores none.
        if (result == 0 && !banner.empty()) {
            const long rc = bannerRequest(banner, false);
            if (rc != 0)
                HVX_LOG_RC('W', "ConnectMgr::bannerRequest", rc, nullptr);
            if (rc != 0 || !m_ClientCallsCB.getUserResponse())
                result = CONNECTMGR_ERROR_USER_REJECTED_BANNER;
        }
        if (result == 0) {
            if (std::shared_ptr<UserPreferences> user = getUserPreferences())
                user->storeAutomaticPreferences();
        }
    }
    if (result == CONNECTMGR_ERROR_NOT_INITIALIZED)
        return result; // nothing to answer

    if (result == 0) {
        // In management tunnel mode a fixed name replaces the gateway's. An empty name stays
        // empty, so the later steps can still tell that no profile was given.
        const std::string syncName = m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL) && !profileName.empty()
                                         ? PreferenceMgr::MgmtTunnelProfileName
                                         : profileName;
        result = m_ConnectIfcData.updateHostAddresses(primary, secondary);
        if (result != 0)
            HVX_LOG_ERROR("ConnectIfcData::updateHostAddresses", result);
        else
            result = finishIkev2Login(syncName, profileHash, host, hostProfile);
    }

    // The agent's own downloader may ask for its arguments once it has the
    // answer; the record stays as it is until the window closes.
    if (result == 0)
        openDnldrArgsWindow();
    const long rc = sendAuthCompleteResponseToAgent(result);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::sendAuthCompleteResponseToAgent", rc);
    return rc;
}

// One of three ways is taken: local policy skips the downloads and just synchronises, aggregate
// authentication runs the downloader, and any other login does neither. What follows runs even if
// that step failed, so the scripts are told and the request stops being active. The step's error
// is returned and becomes the answer to the agent.
long ConnectMgr::finishIkev2Login(const std::string& profileName, const std::string& profileHash,
                                  const std::string& host, HostProfile& hostProfile)
{
    LocalPXPolicyInfo policy;
    readLocalPolicy(policy);
    m_ClientCallsCB.notice("Establishing VPN session...", MSGTYPE_INFO);
    cancelAuthIdleTimer();
    m_tunnelProfileName.clear();
    const bool alternative = useLocalProfileAsAlternative(profileName);

    long result = 0;
    if (policy.BypassDownloader()) {
        HVX_LOG_DEBUG('I', "Skipping updates due to local policy configuration.");
        result = verifyAndSync(std::string(), profileName, profileHash);
        if (result != 0)
            HVX_LOG_ERROR("ConnectMgr::verifyAndSync", result);
    } else if (isAggAuthEnabled()) {
        // The gateway's downloads need the authenticated state.
        if (ConnectIfc* exchange = getConnectIfc())
            exchange->setState(ConnectIfc::STATE_AUTHENTICATED);
        result = launchDownloader();
        if (result != 0)
            HVX_LOG_ERROR("ConnectMgr::launchDownloader", result);
        if (result != 0 && !m_downloaderRefusal.empty())
            m_ClientCallsCB.notice(m_downloaderRefusal, MSGTYPE_ERROR);
    } else {
        HVX_LOG_DEBUG('I', "Skipping updates due to headend configuration.");
    }
    if (!alternative) {
        // A failed reload is logged as a warning and leaves result alone, so the login can still
        // succeed with the preferences loaded earlier.
        const long rc = reloadPreferencesAfterUpdates(profileName, host, hostProfile);
        if (rc != 0)
            HVX_LOG_RC('W', "ConnectMgr::reloadPreferencesAfterUpdates", rc, nullptr);
    }
    CInstanceSmartPtr<CScriptingMgr> scripts(CScriptingMgr::acquireInstance());
    if (scripts.get() != nullptr)
        scripts->PreferencesReloaded();
    else
        HVX_LOG_ERROR("CInstanceSmartPtr<ispScriptingMgr>", kScriptingMgrNoInstance);
    m_ClientCallsCB.refreshOperatingModeForCurrentNetStates();
    setConnectRequestActive(false);
    return result;
}
