// How a connect attempt moves on or ends: backup hosts, connect errors shown
// to the user, the failure or cancel reported to the agent, the clean-up when
// the agent reports the request's end, the cancel of authentication and the
// disconnect request.
#include <chrono>

#include "apitypes/ConnectPromptInfo.h"
#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "connect/SDIMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/MsgWithArg.h"
#include "gateway/ConnectIfc.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"

namespace {
constexpr VPNSubState kNoSubState = static_cast<VPNSubState>(0);
constexpr NETENV_STATE kNetEnvWebAuthRequired = static_cast<NETENV_STATE>(8);
// The headend ranking adds its places 2 to 5.
constexpr size_t kMaxRankedBackups = 4;
} // namespace

void ConnectMgr::setBackupHostList(std::string& host)
{
    // Built aside and swapped in: the agent's thread asks whether there are any.
    std::list<std::string> backups;
    {
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles)) {
            const HostProfile* profile = profiles->getHostProfile(host);
            if (profile != nullptr)
                backups = profile->getBackupServerList();
            if (backups.empty()) {
                if (const HostInitSettings* settings = profiles->getHostInitSettings(host, false);
                    settings != nullptr && !settings->getBackupServers().empty())
                    backups.assign(settings->getBackupServers().begin(), settings->getBackupServers().end());
            }
            const std::vector<std::string> ranked = m_ClientCallsCB.getAHSHostList();
            for (size_t i = 1; ranked.size() >= 2 && i < ranked.size() && i <= kMaxRankedBackups; ++i) {
                const HostProfile* rankedProfile = profiles->getHostProfile(ranked[i]);
                backups.push_back(rankedProfile != nullptr ? rankedProfile->getHostAddress() : ranked[i]);
            }
        }
    }
    CManualLockGuard guard(m_connectMgrLock);
    m_backupServerList.swap(backups);
}

std::string ConnectMgr::getNextBackupServer()
{
    CManualLockGuard guard(m_connectMgrLock);
    if (m_backupServerList.empty())
        return {};
    std::string next = m_backupServerList.front();
    m_backupServerList.pop_front();
    return next;
}

bool ConnectMgr::hasBackupServers()
{
    CManualLockGuard guard(m_connectMgrLock);
    return !m_backupServerList.empty();
}

void ConnectMgr::showBackupServerAttemptMsg(const std::string& current, const std::string& next)
{
    HVX_LOG_DEBUG('W', "Failed to contact %s.  Attempting to contact %s", current.c_str(), next.c_str());
    MsgWithArg message("Failed contacting %1$s.  Trying backup %2$s");
    message.addArgument(current);
    message.addArgument(next);
    m_ClientCallsCB.notice(message, MSGTYPE_WARN);
}

long ConnectMgr::AttemptBackupServers(bool useThread)
{
    if (!hasBackupServers())
        return CONNECTMGR_ERROR_NO_BACKUP_HOSTS;
    if (useThread) {
        activateConnectEvent(ConnectEventIkev2BackupHost);
        return 0;
    }
    const long rc = connectToNextIkev2BackupHost();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::connectToNextIkev2BackupHost", rc);
        return rc;
    }
    return 0;
}

void ConnectMgr::showConnectError(const std::string& text, bool critical)
{
    std::string shown = text;
    MessageType type = critical ? MSGTYPE_CRITICAL : MSGTYPE_ERROR;
    if (m_ClientCallsCB.isOperatingMode(OM_NETWORK_RESTRICTED)) {
        HVX_LOG_DEBUG('W', "Attempt to connect failed when Agent detected a network issue.");
        const NETENV_STATE environment = m_ClientCallsCB.getCurrentNetEnvState();
        if (environment == kNetEnvWebAuthRequired) {
            shown = m_ClientCallsCB.getCaptivePortalDetectedMsg();
            type = MSGTYPE_CRITICAL;
        } else if (environment == static_cast<NETENV_STATE>(1) || environment == static_cast<NETENV_STATE>(2)) {
            shown = "Could not connect to server.  Please verify Internet connectivity and server address.";
            type = MSGTYPE_ERROR;
        }
    }
    if (type == MSGTYPE_ERROR && m_ClientCallsCB.suppressConnectionErrorPopups()) {
        m_ClientCallsCB.setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        type = MSGTYPE_WARN;
    }
    m_ClientCallsCB.notice(shown, type);
}

long ConnectMgr::HandleConnectFailures(const std::string& hostAddress)
{
    long rc = 0;
    if (isAuthCancelled()) {
        // The cancel's own handling tells the agent; this attempt failed only because of it.
        m_connectFailureKind = CONNECT_FAILURE_KIND_NONE;
        HVX_LOG_DEBUG('I', "Connect attempt to %s ended by a cancel.", hostAddress.c_str());
        return 0;
    }
    if (m_connectFailureKind == CONNECT_FAILURE_KIND_GATEWAY) {
        setConnectRequestFailed(true);
        m_connectFailureKind = CONNECT_FAILURE_KIND_NONE;
        rc = notifyAgentConnectFailed(hostAddress, false);
    } else {
        m_connectFailureKind = CONNECT_FAILURE_KIND_NONE;
        rc = notifyAgentConnectFailed(hostAddress, true);
    }
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::notifyAgentConnectFailed", rc);
    return rc;
}

long ConnectMgr::sendConnectEndNotice(bool cancelled, const std::string* hostAddress)
{
    const IPC_MESSAGE_ID id = cancelled ? IPC_MSG_NAPT_CONNECT_CANCELED : IPC_MSG_NAPT_CONNECT_FAILURE;
    long rc = 0;
    CNotifyAgentPreTunnelTlv notification(rc, id);
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv", rc);
        return rc;
    }
    if (hostAddress != nullptr) {
        rc = notification.SetHostAddress(*hostAddress);
        if (rc != 0) {
            HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::SetHostAddress", rc);
            return rc;
        }
        rc = notification.SetProfileName(getActiveProfile());
        if (rc != 0) {
            HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::SetProfileName", rc);
            return rc;
        }
    }
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 1, "CNotifyAgentPreTunnelTlv request message ID '%s'",
                    CStringUtils::IpcMessageIdToString(id, false).c_str());
    rc = m_AgentIfc.sendPreTunnelNotification(notification);
    if (rc != 0)
        HVX_LOG_ERROR("AgentIfc::sendPreTunnelNotification", rc);
    return rc;
}

long ConnectMgr::notifyAgentConnectFailed(const std::string& hostAddress, bool cancelled)
{
    return sendConnectEndNotice(cancelled, &hostAddress);
}

bool ConnectMgr::setConnectRequestComplete(bool useThread)
{
    {
        CManualLockGuard guard(m_connectMgrLock);
        if (isCleaningAnEarlierRequest() ||
            (m_reportingEndSerial.has_value() && *m_reportingEndSerial != m_connectRequestSerial)) {
            HVX_LOG_DEBUG('I', "The clean-up of an earlier request reported Disconnected; the current request goes on.");
            return false;
        }
        setConnectRequestCleanup(true);
        HVX_LOG_DEBUG('I', "Connect request complete. Proceeding to cleanup.");
        if (useThread) {
            // One step: a request made once this one is inactive is never taken for it.
            m_cleanupRequestSerial = m_connectRequestSerial;
            if (!activateConnectEvent(ConnectEventDisconnected))
                setConnectRequestCleanup(false);
            m_ClientCallsCB.setStandaloneConnection(false);
            setConnectRequestActive(false);
            return true;
        }
    }
    // Outside the lock: the clean-up reads the prompt, whose lock is
    // taken before this one (connect holds it while it asks this manager).
    disconnectedCleanup(true);
    CManualLockGuard guard(m_connectMgrLock);
    setConnectRequestCleanup(false);
    m_ClientCallsCB.setStandaloneConnection(false);
    setConnectRequestActive(false);
    return true;
}

bool ConnectMgr::isCleaningAnEarlierRequest() const
{
    return m_cleaningRequestSerial.has_value() && *m_cleaningRequestSerial != m_connectRequestSerial;
}

void ConnectMgr::processDisconnectedEvent()
{
    bool newerRequest = false;
    {
        CManualLockGuard guard(m_connectMgrLock);
        const uint64_t ended = m_cleanupRequestSerial.value_or(m_connectRequestSerial);
        newerRequest = ended != m_connectRequestSerial;
        m_cleanupRequestSerial.reset();
        m_cleaningRequestSerial = ended;
    }
    // The application may connect again as soon as it hears Disconnected,
    // before or while this thread runs the ended request's clean-up: neither
    // its cancel nor the Disconnected that the cancel reports may end the
    // new request.
    if (newerRequest)
        HVX_LOG_DEBUG('I', "A new connect request began before the clean-up of the last one; it is not cancelled.");
    disconnectedCleanup(true, !newerRequest);
    CManualLockGuard guard(m_connectMgrLock);
    m_cleaningRequestSerial.reset();
}

void ConnectMgr::disconnectedCleanup(bool mayReconnect, bool cancelAuth)
{
    closeDnldrArgsWindow();
    cleanAfterConnect();
    handleSsoLogout();
    if (cancelAuth) {
        const long rc = cancelUserAuth(false);
        if (rc != 0)
            HVX_LOG_RC('W', "ConnectMgr::cancelUserAuth", rc, nullptr);
    }
    if (mayReconnect && isQuarantinedReconnect()) {
        m_ClientCallsCB.notice("Reconnecting...", MSGTYPE_INFO);
        SetQuarantinedReconnect(false);
        // Through the connect thread in both models: without the event model
        // this is the IPC thread, which must not run a login.
        if (!connectRequest(getConnectHost(), true, false))
            HVX_LOG_DEBUG('W', "ConnectMgr::connectRequest() failed to reconnect");
    }
    freeQdkApi("DISCONNECTED state received");
}

bool ConnectMgr::promptNoticeFlag(bool otherwise)
{
    const ConnectPromptInfo answered = m_ClientCallsCB.getConnectPromptInfo();
    return answered.isCanceled() ? true : otherwise;
}

void ConnectMgr::reportRequestEnd(bool noticeFlag)
{
    m_ClientCallsCB.setState(VPNSTATE_DISCONNECTED, m_ClientCallsCB.getCurrentVPNState(), kNoSubState, noticeFlag,
                             false);
    CManualLockGuard guard(m_connectMgrLock);
    m_reportingEndSerial.reset();
}

long ConnectMgr::finishCancel(bool underWay, bool noticeFlag, bool logout)
{
    // The agent gives back a session it was handed; then the user and the
    // agent hear of the end, and only then is the gateway told, bounded: a
    // silent gateway delays nothing the user waits for.
    m_AgentIfc.endAttempt(underWay);
    HVX_LOG_DEBUG('I', "Authentication cancelled");
    const bool eventModel = m_ClientCallsCB.isUsingEventModel();
    {
        CManualLockGuard guard(m_connectMgrLock);
        m_reportingEndSerial = m_connectRequestSerial;
        // A request made once the user heard the end runs on this thread after this handling.
        if (eventModel)
            m_bCancelPending = false;
    }
    // The agent hears of the end before the application hears Disconnected,
    // upon which it may detach at once.
    const bool failure = m_connectFailureReason.load() == static_cast<CONNECT_FAILURE_REASON>(1);
    const long rc = sendConnectEndNotice(!failure, nullptr);
    m_bUsePrimaryAddress = true;
    // Without the event model this may be the application's call: the
    // connect thread logs out, and a request made once the user heard the
    // end waits for that (awaitLastAttemptEnd) rather than being refused.
    const bool queued = !eventModel && queueCancelLogout(logout, rc == 0);
    if (queued) {
        CManualLockGuard guard(m_connectMgrLock);
        m_bCancelPending = false;
    }
    reportRequestEnd(noticeFlag);
    if (queued)
        return rc;
    finishCancelAfterReport(logout, rc == 0);
    CManualLockGuard guard(m_connectMgrLock);
    m_bCancelPending = false;
    return rc;
}

void ConnectMgr::logoutAfterCancel()
{
    // Only the deadline ends it: an application that detaches or exits once
    // it heard Disconnected still has the gateway session logged out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CANCEL_LOGOUT_MS);
    if (ConnectIfc* gateway = m_pConnectIfc.load()) {
        gateway->setAbortFlags(nullptr, nullptr);
        gateway->setAbortDeadline(deadline);
    }
    const long rc = requestLogout("User canceled authentication.");
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::requestLogout", rc);
    if (ConnectIfc* gateway = m_pConnectIfc.load()) {
        gateway->setAbortDeadline(std::nullopt);
        gateway->setAbortFlags(&m_bStopRequested, &m_bTransferCancel);
    }
}

void ConnectMgr::wakeAttemptWaits()
{
    // A wait for the user (banner, certificate or logout dialog) counts as a rejection.
    activateUserResponseEvent();
    setCancelWaitEvent();
    activateTunnelInitiationCompletionEvent();
    m_AgentIfc.setConnectAttemptCancelled(true);
}

long ConnectMgr::cancelUserAuth(bool useThread)
{
    bool handOver = useThread;
    {
        CManualLockGuard guard(m_connectMgrLock);
        if (isAuthCancelled() || isCleaningAnEarlierRequest())
            return 0;
        // A failed attempt reports its own end: it is told once.
        if (!m_bConnectRequestActive && m_reportingEndSerial == m_connectRequestSerial) {
            HVX_LOG_DEBUG('I', "The attempt has already ended; the cancel has nothing to end.");
            return 0;
        }
        setAuthCancelled(true);
        m_bCancelPending = true;
        if (!useThread && m_inlineWork != 0) {
            m_bCancelHandedOver = true;
            handOver = true;
        }
    }
    // From here on the agent's request for the downloader's arguments is
    // refused; one being answered is out first.
    closeDnldrArgsWindow();
    if (handOver) {
        // The record belongs to the thread doing the connect work: it drops
        // the single sign-on data itself when it handles the cancel.
        // Meanwhile its gateway transfer in flight and its waits end.
        m_bTransferCancel = true;
        wakeAttemptWaits();
        if (useThread && !activateConnectEvent(ConnectEventAuthCancelled)) {
            CManualLockGuard guard(m_connectMgrLock);
            m_bCancelPending = false;
        }
        return 0;
    }
    wakeAttemptWaits();
    if (!m_ConnectIfcData.hasAuthCookie())
        cleanupSsoData();
    bool underWay = false;
    {
        // A request made meanwhile is not this cancel's.
        CManualLockGuard guard(m_connectMgrLock);
        underWay = m_bConnectRequestActive;
        if (!isCleaningAnEarlierRequest())
            setConnectRequestActive(false);
    }
    const bool noticeFlag = promptNoticeFlag(!m_ClientCallsCB.isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED));
    return finishCancel(underWay, noticeFlag,
                        isAggAuthEnabled() && m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_SSL);
}

bool ConnectMgr::endAttemptOnDisconnect(bool useThread)
{
    {
        CManualLockGuard guard(m_connectMgrLock);
        if (m_bCancelPending)
            return true;
        if (!m_bConnectRequestActive && !m_AgentIfc.isSessionHandedOver())
            return false;
    }
    // Once the agent reported the tunnel up the login is over, even while this
    // thread has yet to finish its wait for it: an ordinary disconnect.
    const STATE agent = m_AgentIfc.getCurrentState();
    if (agent == STATE_CONNECTED || agent == STATE_RECONNECTING || agent == STATE_PAUSED)
        return false;
    HVX_LOG_DEBUG('I', "Disconnect requested during a connect attempt; the attempt ends as a cancel.");
    const long rc = cancelUserAuth(useThread);
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::cancelUserAuth", rc, nullptr);
    return true;
}

bool ConnectMgr::isCancelPending()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_bCancelPending;
}

void ConnectMgr::processAuthCancelledEvent()
{
    closeDnldrArgsWindow();
    if (!m_ConnectIfcData.hasAuthCookie())
        cleanupSsoData();
    bool noticeFlag = true;
    if (isLastConnectType(CONNECT_PROMPT_SSO_AUTO_LOGIN) && isConnectRequestActive())
        noticeFlag = !m_ConnectIfcData.isSsoAuthPollTimeExpired();
    stopAuthPollTimer();
    const bool underWay = isConnectRequestActive();
    setConnectRequestActive(false);
    // The transfer the cancel ended is over: the logout may go out (a stop still ends it).
    m_bTransferCancel = false;
    noticeFlag = promptNoticeFlag(noticeFlag && isAuthCancelled());
    finishCancel(underWay, noticeFlag, isAggAuthEnabled());
}

long ConnectMgr::Disconnect(VPNDisconnectReason reason)
{
    setVpnDisconnectReason(reason);
    return resetConnectMgr();
}

long ConnectMgr::resetConnectMgr()
{
    bool wasIkev2 = false;
    {
        CManualLockGuard guard(m_connectMgrLock);
        wasIkev2 = m_connectionType == CONNECTION_TYPE_IKEV2;
        if (wasIkev2)
            m_ikeAttemptState = 1;
        m_connectionType = CONNECTION_TYPE_NONE;
    }
    m_connectFailureReason.store(static_cast<CONNECT_FAILURE_REASON>(0));
    // The agent is asked outside the lock: its reply may take the client's locks.
    return wasIkev2 && !m_AgentIfc.disconnect() ? CONNECTMGR_ERROR_UNKNOWN : 0;
}

uint32_t ConnectMgr::getConnectionType()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_connectionType;
}

void ConnectMgr::setConnectionType(uint32_t type)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_connectionType = type;
}

void ConnectMgr::setIkeAttemptState(uint32_t state)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_ikeAttemptState = state;
}

void ConnectMgr::resetConnection(bool unsetSuppression)
{
    closeDnldrArgsWindow();
    dropConnectIfc();
    m_ConnectPromptInfo.reset();
    delete m_pSDIMgr;
    m_pSDIMgr = new SDIMgr(m_ClientCallsCB);
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        user->clearPendingPreferences();
    m_ConnectIfcData.reset();
    m_bannerText.clear();
    setLocalRequest(nullptr);
    m_tunnelProfileName.clear();
    if (unsetSuppression)
        m_ClientCallsCB.unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
}
