/*
 * Carries connection requests to the connection manager and the user's answers back to the login
 * that waits for them. A request passes a series of refusals in connect() before ConnectMgr gets
 * it. Prompts, banners and certificate questions go out through the event manager; the replies
 * return through UserSubmit() or the response setters, are stored under m_responseLock, and wake
 * the connect thread in the event model. That lock has to be released before a call that may run
 * the rest of a login, because without the event model the login runs on the caller's own thread.
 */
#include <memory>
#include <mutex>
#include <optional>

#include "api/AgentIfc.h"
#include "api/ApiIpc.h"
#include "api/CUserNoticeData.h"
#include "api/ClientIfcBase.h"
#include "api/ClientIfcInternal.h"
#include "api/EventMgr.h"
#include "api/SCEPIfc.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/CertificateEnrollment.h"
#include "config/HostInitSettings.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "connect/ConnectMgr.h"
#include "foundation/ApiThread.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CStringUtils.h"
#include "foundation/MsgCatalog.h"
#include "gateway/CertObj.h"
#include "net/URL.h"
#include "proxy/ProxyIfc.h"

// Connection requests and the user's answers.
namespace {
constexpr VPNSubState kNoSubState = static_cast<VPNSubState>(0);
constexpr WMHint kHintShowConnecting = static_cast<WMHint>(5);
constexpr WMHintReason kReasonConnecting = static_cast<WMHintReason>(5);
constexpr ProxyType kProxyTypeNone = static_cast<ProxyType>(0);

// The numbers are those chosen in autoConnectIfEnabled() and in the one-argument connect(). A new
// reason needs a case here, or the log shows it as unknown.
const char* ConnectReasonText(unsigned connectType)
{
    switch (connectType) {
    case 0: return "by the VPN agent";
    case 1: return "because the auto connect on start preference is enabled";
    case 2: return "by the user";
    case 3: return "to establish a management VPN tunnel";
    default: return "for an unknown reason";
    }
}

// A value of 0, which connect() keeps when no profile manager is at hand, falls to "Unknown". The
// text is used for the log only.
const char* ProtocolName(ConnectProtocolType protocol)
{
    switch (static_cast<int>(protocol)) {
    case 1: return "SSL";
    case 2: return "IPsec";
    default: return "Unknown";
    }
}

// A host as the profiles' host check reads it, when it is no URL of its own.
URL RawHostURL(const std::string& host)
{
    URL raw;
    raw.m_protocol = URL::PROTOCOL_NO_SCHEME;
    raw.m_host = host;
    return raw;
}
} // namespace

void ClientIfcInternal::postNotice(const std::string& text, MessageType type, bool clearLast, bool force)
{
    CUserNoticeData data(text, type, clearLast, force, false, false);
    notice(data);
}

// Ends a refused request by reporting Disconnected, but only from Disconnected or Unknown. From
// Connected, for instance, it returns without a report.
void ClientIfcInternal::refuseConnect()
{
    const VPNState current = getCurrentVPNState();
    // A tunnel that runs or is on its way (the agent's, another
    // application's) is no part of this refused request: Disconnected would
    // misreport it, and the request clean-up it sets off would disconnect it.
    if (current != VPNSTATE_DISCONNECTED && current != VPNSTATE_UNKNOWN)
        return;
    setState(VPNSTATE_DISCONNECTED, current, kNoSubState, false, false, false);
}

// Answers false when the profiles cannot be reached, so under Always On an unreadable profile
// permits no host.
bool ClientIfcInternal::isHostAllowedByAlwaysOn(const std::string& host)
{
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return false;
    URL url;
    const long rc = url.setURL(host);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "Failed to parse URL '%s'.", host.c_str());
        // The text is tried as a URL first and as a plain host name second. With "gw/sales", the
        // parsed URL is looked up; if the profile does not list it, the whole text "gw/sales" is
        // compared as a host. A text that does not parse goes straight to the second form.
        url = RawHostURL(host);
    } else if (host.find('/') != std::string::npos && !profiles->IsHostInProfile(url)) {
        url = RawHostURL(host);
    }
    return profiles->IsHostInProfile(url);
}

bool ClientIfcInternal::connect(std::string host)
{
    // 2 stands for a request by the user, which makes the longer form wait for a running headend
    // selection.
    return connect(std::move(host), 2);
}

// Returns true only if the connection manager took the request. Without the event model that can
// mean the whole login ran inside this call, so a caller must not hold m_responseLock. The
// refusals differ on purpose: those that meet a request or tunnel already under way leave the
// state alone, the others also report Disconnected.
bool ClientIfcInternal::connect(std::string host, unsigned int connectType)
{
    // A cancel from here on ends the request this call makes.
    std::optional<ConnectMgr::ConnectCall> call;
    // Declared ahead of the lock object and therefore destroyed after it, so the call stays
    // registered until the lock has been given back.
    if (m_pConnectMgr)
        call.emplace(*m_pConnectMgr);
    // The user's own connect goes to the host a running selection picks, not
    // to the default it is about to replace. Before the lock: the report takes it.
    if (connectType == 2)
        waitForAHSResult();
    // A unique_lock and not a guard, because it has to be released before the login starts.
    std::unique_lock<CManualLock> response(m_responseLock);
    // Reset so that an error read after this call belongs to this request and not to an earlier
    // one.
    setLastVpnError(VPNError{});
    const char* reason = ConnectReasonText(connectType);
    unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    AgentIfc* agent = getAgentIfc(true);
    // Kept in a local because it decides twice: whether a refusal is shown to the user, and
    // whether the connection counts as automatic.
    const bool agentAsked = agent != nullptr && agent->isConnectRequestPending();

    if (host.empty()) {
        HVX_LOG_DEBUG('W', "Attempt to connect to empty host.");
        postNotice("Please enter a secure gateway to connect to.", MSGTYPE_EPHEMERAL_ALERT, true, true);
        refuseConnect();
        return false;
    }
    host = CStringUtils::removeLeadingAndTrailingWhitespaces(host);

    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        refuseConnect();
        return false;
    }
    // The null tests come before IsIpcConnected(), and the code below uses agent without a further
    // test because of this return.
    if (!hasConnectCapabilities() || agent == nullptr || agent->getApiIpc() == nullptr ||
        !agent->getApiIpc()->IsIpcConnected()) {
        HVX_LOG_DEBUG('I', "Connect button - no connect");
        notifyNoConnect();
        refuseConnect();
        return false;
    }
    // A cancel not yet reported would end a request made now with its own end.
    if (m_pConnectMgr && (m_pConnectMgr->isConnectRequestActive() || m_pConnectMgr->isCancelPending())) {
        // No notice for an agent request, which the user did not make. The active host is set back
        // to that of the running request, and refuseConnect() is left out because its Disconnected
        // would hit that request.
        if (!agentAsked)
            postNotice("Connect already in progress. Please wait.", MSGTYPE_ERROR, false, false);
        HVX_LOG_DEBUG('W', "Another connection request is active.");
        m_pEventMgr->setActiveHost(m_pConnectMgr->getConnectHost());
        return false;
    }
    if (connectType == 0 || connectType == 1) {
        HVX_LOG_DEBUG('I', "Connection initiated by agent; sending SHOWCONNECTING hint to UI.");
        setWMHint(kHintShowConnecting, kReasonConnecting);
    }
    if (!agent->isConnectedToAgent()) {
        HVX_LOG_DEBUG('W', "Connection attempt failed because the API is not connected to the VPN service.");
        postNotice("VPN Service not available.", MSGTYPE_WARN, false, false);
        refuseConnect();
        return false;
    }
    // The agent's own request is still running, so the state is left for it to report.
    if (agent->isAgentRequestPending()) {
        HVX_LOG_DEBUG('W', "Connect requested while agent is processing a connect request.");
        postNotice("Agent is processing a connect request. Please wait.", MSGTYPE_INFO, false, false);
        return false;
    }
    // With headend selection on, the caller's host gives way to the default host. If cached
    // results may not be used and no connect after a selection is due, a new selection starts and
    // this request ends as refused.
    if (isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION)) {
        if (IsAHSCachingRestricted() && !isAutoConnectPostAHS()) {
            startAHS(0, ProxyIfc(kProxyTypeNone, false));
            refuseConnect();
            return false;
        }
        host = getDefaultHostName();
    }
    // Comes after the headend selection step, so the host tested is the one that would really be
    // used.
    if (isOperatingMode(OM_ALWAYS_ON) && !isHostAllowedByAlwaysOn(host)) {
        HVX_LOG_DEBUG('W', "Always On enabled: SG '%s' not found in the profile, connection not allowed.",
                      host.c_str());
        postNotice("Connections to this secure gateway are not permitted.", MSGTYPE_INFO, false, false);
        refuseConnect();
        return false;
    }

    if (agent->isTunnelActive()) {
        // The connection manager starts no second tunnel, and the refused host
        // is not the tunnel's: announcing it would name it in the state notice
        // and make it the user's default host. The notice says why instead.
        HVX_LOG_DEBUG('W', "Connect to %s requested while a tunnel is active.", host.c_str());
        postNotice("Current state: " + agent->getStateText() + ". A new connection will not be initiated.",
                   MSGTYPE_ERROR, false, false);
        return false;
    }
    // A user's request with neither an agent request nor a running automatic connect gives false.
    m_bConnectStartedAutomatically = agentAsked || m_bAutoConnectRunning.load();
    ConnectProtocolType protocol{};
    {
        // The inner block gives the profile lease back before the host is announced and the login
        // begins.
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles))
            protocol = profiles->getProtocolType(host);
    }
    deliverActiveHost(host, protocol, false);
    CAppLog::LogMessage(MID_QRNAPI_I_CONNECTION_REQUESTED, ProtocolName(protocol), host.c_str(), reason);

    // Without the event model the whole login runs inside this call and
    // waits for the agent, whose thread takes this lock for its reports.
    response.unlock();
    bool endReported = false;
    // endReported comes back true when the login has already reported its own end, which decides
    // whether a refusal is still due below.
    if (m_pConnectMgr && m_pConnectMgr->connectRequest(host, isUsingEventModel(), true, &endReported))
        return true;
    HVX_LOG_DEBUG('E', "ConnectMgr::connectRequest failed");
    // A second Disconnected of a login that ended in this call would end a
    // request made since it was reported.
    if (!endReported)
        refuseConnect();
    return false;
}

bool ClientIfcInternal::hasMgmtCapabilities()
{
    return m_pAgentIfc && m_pAgentIfc->isMgmtAgentConnection();
}

// attach() does not let a management client ask for full capabilities, so such a client qualifies
// through the second test.
bool ClientIfcInternal::hasConnectCapabilities()
{
    return hasFullCapabilities() || hasMgmtCapabilities();
}

// Picks one of three reasons. A GUI client attached without full capabilities gets "not
// requested"; one that asked for them while the IPC is up is told that another application holds
// the capability; with the IPC down, the service is named as the cause.
void ClientIfcInternal::notifyNoConnect()
{
    const char* text = nullptr;
    const char* logged = nullptr;
    const bool notRequested = !m_bFullCapabilitiesRequested && !isOperatingMode(OM_MANAGEMENT_TUNNEL);
    if (notRequested) {
        text = "Connect capability is unavailable. The function was not requested by this application. Contact "
               "your system administrator.";
        logged = "Connect capability is unavailable. The function was not requested by this application.";
    } else if (m_pAgentIfc && m_pAgentIfc->getApiIpc() != nullptr && m_pAgentIfc->getApiIpc()->IsIpcConnected()) {
        text = "Connect capability is unavailable. Another Veltrane Halvex application acquired it. Terminating the "
               "other application and restarting this application may resolve this issue. Otherwise, contact your "
               "system administrator.";
        logged = "Connect capability is unavailable. Another Veltrane Halvex application acquired it.";
    } else {
        text = "Connect capability is unavailable because the VPN service is unavailable.";
        logged = text;
    }
    HVX_LOG_DEBUG('W', "%s", logged);
    // The application's own attach did not ask for the capability: in the
    // event model a queued notice would reach it only at its next
    // ProcessEvents, after connect() has already returned false with no
    // error, so the reason is delivered on the calling thread instead, as
    // attach() delivers its refusals. The non-event model delivers a posted
    // notice on this thread anyway.
    if (notRequested && isUsingEventModel() && !ApiThread::IsApiThread() && !isEventShutdown()) {
        // The direct callback does not pass through postNotice(), so the message is logged here.
        CAppLog::LogMessage(MID_QRNAPI_I_NOTICE, getNoticeTypeText(MSGTYPE_ERROR).c_str(), text);
        const std::string notice = text;
        m_pOwner->callApplication([&] { m_pOwner->NoticeCB(notice, MSGTYPE_ERROR, false); });
        return;
    }
    postNotice(text, MSGTYPE_ERROR, false, false);
}

// Asks the connection manager first, which may have a login to end, and turns to the agent only if
// no attempt was ended there.
void ClientIfcInternal::disconnect(VPNDisconnectReason reason)
{
    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    HVX_LOG_DEBUG('I', "Disconnect requested.");
    if (m_pConnectMgr) {
        // An error here is only logged, and the steps below still run, so a failing manager does
        // not keep the agent from being asked.
        const long rc = m_pConnectMgr->Disconnect(reason);
        if (rc != 0)
            HVX_LOG_RC('W', "ConnectMgr::Disconnect", rc, nullptr);
        // A login under way ends as a cancel ends it: at once, Disconnected.
        if (m_pConnectMgr->endAttemptOnDisconnect(isUsingEventModel()))
            return;
    }
    AgentIfc* agent = getAgentIfc(false);
    if (agent != nullptr && agent->disconnect()) {
        const VPNState current = getCurrentVPNState();
        // The agent has accepted the request but the tunnel may not be down yet, so Connected
        // becomes Disconnecting. A client already at Disconnected stays there, since no further
        // change would lead it out of Disconnecting.
        setState(current == VPNSTATE_DISCONNECTED ? VPNSTATE_DISCONNECTED : VPNSTATE_DISCONNECTING, current,
                 kNoSubState, true, false, false);
        return;
    }
    HVX_LOG_DEBUG('E', "VPN disconnect request failed.");
    postNotice("VPN disconnect request failed.", MSGTYPE_ERROR, false, false);
}

// Ends a login through the connection manager alone; without one there is nothing to cancel.
// Unlike disconnect(), it does not itself ask the agent to take a tunnel down.
void ClientIfcInternal::cancel()
{
    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    HVX_LOG_DEBUG('I', "Cancel requested.");
    if (!m_pConnectMgr)
        return;
    const long rc = m_pConnectMgr->cancelRequest(isUsingEventModel());
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::cancelUserAuth", rc, nullptr);
}

// Copies the answered prompt into m_pLastSubmittedPrompt and then sends it down the first branch
// that fits: logout, cancel, proxy for headend selection, continue message, enrollment, agent
// prompt. Whatever is left belongs to the running login and goes to userResponse(). The order
// matters, since a prompt can fit more than one branch; a cancelled agent prompt, for example,
// takes the cancel branch.
void ClientIfcInternal::UserSubmit()
{
    // Released before the answer is acted on: without the event model the
    // rest of the login runs inside this call (see connect).
    std::unique_lock<CManualLock> response(m_responseLock);
    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    ConnectPromptInfo* delivered = m_pEventMgr->getPendingConnectPromptInfo();
    if (delivered == nullptr) {
        HVX_LOG_DEBUG('E', "UserSubmit failed: NULL ConnectPromptInfo");
        return;
    }
    *m_pLastSubmittedPrompt = *delivered;
    // A reference to the stored copy, so changes made below are seen by getConnectPromptInfo() as
    // well. The event manager's pointer is not used after this.
    ConnectPromptInfo& submitted = *m_pLastSubmittedPrompt;
    const ConnectPromptType type = submitted.getConnectPromptType();
    // An automatically submitted single sign-on login prompt stays pending after its submission;
    // other prompts are cleared.
    if (!(submitted.isAutoSubmit() && type == CONNECT_PROMPT_SSO_AUTO_LOGIN))
        m_pEventMgr->clearPendingConnectPromptInfo();
    // The user has answered, so the idle timer must not end the login while the answer is
    // processed.
    if (m_pConnectMgr)
        m_pConnectMgr->cancelAuthIdleTimer();

    // The logout prompt has no data to pass on. Waking the thread that waits for it is enough.
    if (type == CONNECT_PROMPT_SSO_LOGOUT) {
        if (m_pConnectMgr)
            m_pConnectMgr->activateUserResponseEvent();
        return;
    }
    // A cancelled form has no token to decode and goes on to the cancel branch below.
    if (type == CONNECT_PROMPT_SSO_FORM && !submitted.isCanceled() && !decodeSSOToken())
        HVX_LOG_RC('E', "decodeSSOToken", GLOBAL_ERROR_UNEXPECTED, nullptr);
    // Cancelling the password for a certificate import does not cancel the login. That prompt
    // continues downwards and reaches the login as an answer.
    if (submitted.isCanceled() && type != CONNECT_PROMPT_CERT_IMPORT_PASSWORD) {
        response.unlock();
        if (m_pConnectMgr) {
            const long rc = m_pConnectMgr->cancelUserAuth(isUsingEventModel());
            if (rc != 0)
                HVX_LOG_RC('W', "ConnectMgr::cancelUserAuth", rc, nullptr);
        }
        return;
    }
    // With no host list yet, the proxy blocked the selection and not a login. The credentials
    // restart the selection and are also given to the connection manager.
    if (type == CONNECT_PROMPT_PROXY && isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION) && getAHSHostList().empty()) {
        ProxyIfc proxy(kProxyTypeNone, false);
        proxy.transferFromConnectPromptInfo(submitted);
        startAHS(3, proxy);
        if (m_pConnectMgr)
            m_pConnectMgr->setProxyCredentials(proxy);
        return;
    }
    if (type == CONNECT_PROMPT_MESSAGE_CONTINUE) {
        if (!isOperatingMode(OM_GUI))
            return;
        // In quarantine the user's continue means leaving the restricted connection; otherwise it
        // means connecting again.
        if (isOperatingMode(OM_QUARANTINED)) {
            response.unlock();
            disconnect(static_cast<VPNDisconnectReason>(0));
            return;
        }
        // Prefers the host of the last request, then the default. If both are empty, the same
        // prompt is shown again with a request to enter one.
        std::string host = m_pConnectMgr ? m_pConnectMgr->getConnectHost() : std::string();
        if (host.empty())
            host = getDefaultHostName();
        if (host.empty()) {
            submitted.setMessage("Please enter a secure gateway to connect to.");
            setUserPrompt(submitted);
            return;
        }
        response.unlock();
        if (!connect(host, 2))
            HVX_LOG_DEBUG('E', "Connect failed.");
        return;
    }
    // Proxy credentials are kept out of enrollment, which would otherwise swallow them in redirect
    // mode.
    if (type != CONNECT_PROMPT_PROXY && isSCEPRedirect()) {
        processSCEPRedirect();
        return;
    }
    // The agent asked, so the answer goes to the agent and not to the connection manager. The
    // password fields are cleared afterwards, even if there was no agent to send them to.
    if (submitted.isAgentRequest()) {
        AgentIfc* agent = getAgentIfc(false);
        if (agent != nullptr)
            agent->sendResponse(submitted);
        submitted.clearPasswordData();
        return;
    }
    // From here the login may continue inside userResponse(), and it reads the stored answer under
    // this same lock.
    response.unlock();
    if (m_pConnectMgr)
        m_pConnectMgr->userResponse(isUsingEventModel());
}

// Replaces the token in the stored prompt with its decoded form. Only a login in an external
// browser delivers an encoded token; for others the entry is left as it is and the result is true.
// UserSubmit() calls this with m_responseLock held.
bool ClientIfcInternal::decodeSSOToken()
{
    PromptEntry* sso = nullptr;
    // The first single sign-on entry counts. The pointer leads to the entry of the stored prompt,
    // so setValue() changes what the login reads later.
    for (PromptEntry* entry : m_pLastSubmittedPrompt->getListPromptEntry()) {
        if (entry != nullptr && entry->getPromptType() == PROMPT_SSO) {
            sso = entry;
            break;
        }
    }
    if (sso == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected null SSO entry");
        return false;
    }
    if (!sso->getSingleAttributes().bExternalBrowser)
        return true;
    if (sso->getTrueValue().empty()) {
        HVX_LOG_DEBUG('E', "Unexpected null SSO token value");
        return false;
    }
    AgentIfc* agent = getAgentIfc(true);
    std::string decoded;
    // A missing agent is turned into an error code so that both failures leave through the same
    // log line.
    const long rc = agent != nullptr ? agent->decodeSSOToken(sso->getTrueValue(), decoded) : GLOBAL_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_RC('E', "AgentIfc::decodeSSOToken", rc, nullptr);
        return false;
    }
    if (!sso->setValue(decoded)) {
        HVX_LOG_DEBUG('E', "Failed to set sso value");
        return false;
    }
    return true;
}

// Two ways lead to enrollment: the redirect mode, which decides alone, or a prompt in which the
// enrollment CA was chosen for a host whose profile has SCEP data. Without profiles the second way
// is closed.
bool ClientIfcInternal::isSCEPRedirect()
{
    if (isOperatingMode(OM_ENROLLMENT_REDIRECT))
        return true;
    if (!m_pLastSubmittedPrompt->useEnrollmentCA())
        return false;
    const std::string host = m_pConnectMgr ? m_pConnectMgr->getConnectHost() : std::string();
    // The lease lives until the method returns and so covers the use of the settings and
    // enrollment pointers taken from the profiles.
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return false;
    const HostInitSettings* settings = profiles->getHostInitSettings(host, false);
    const CertificateEnrollment* enrollment = settings != nullptr ? settings->getCertificateEnrollment() : nullptr;
    return enrollment != nullptr && enrollment->HasSCEPData();
}

void ClientIfcInternal::processSCEPRedirect()
{
    HVX_LOG_DEBUG('I', "Shunting SCEP info handling! %p", static_cast<void*>(m_pSCEPIfc.get()));
    if (!m_pSCEPIfc) {
        HVX_LOG_RC('E', "SCEPIfc", GLOBAL_ERROR_NULL_POINTER, nullptr);
        return;
    }
    // In redirect mode the prompt itself supplies the enrollment data. Otherwise the agent is only
    // told the host, and the prompt is not passed on.
    if (isOperatingMode(OM_ENROLLMENT_REDIRECT)) {
        const long rc = m_pSCEPIfc->ProcessSCEPInfoFromPrompt(*m_pLastSubmittedPrompt);
        if (rc != 0)
            HVX_LOG_RC('E', "SCEPIfc::ProcessSCEPInfoFromPrompt", rc, nullptr);
        return;
    }
    std::string host = m_pConnectMgr ? m_pConnectMgr->getConnectHost() : std::string();
    const long rc = m_pSCEPIfc->InformAgentLegacyRequest(host);
    if (rc != 0)
        HVX_LOG_RC('E', "SCEPIfc::InformatAgentManualRequest", rc, nullptr);
}

// With aggregate authentication the connection manager is given the new group, after the same
// capability and Always On tests that connect() makes. Without it no login is restarted: the
// pending prompt is shown again with the group set.
bool ClientIfcInternal::setNewTunnelGroup(const std::string& group)
{
    std::unique_lock<CManualLock> response(m_responseLock);
    if (m_pConnectMgr && m_pConnectMgr->isAggAuthEnabled()) {
        if (!isVPNServiceReady()) {
            HVX_LOG_DEBUG('W', "called when API service not ready\n");
            return false;
        }
        AgentIfc* agent = getAgentIfc(true);
        if (!hasConnectCapabilities() || agent == nullptr || agent->getApiIpc() == nullptr ||
            !agent->getApiIpc()->IsIpcConnected()) {
            HVX_LOG_DEBUG('I', "Tunnel group selection - no connect");
            notifyNoConnect();
            return false;
        }
        // Tested again because the group change can start a new login to this host, which does not
        // pass through connect().
        const std::string host = m_pConnectMgr->getConnectHost();
        if (isOperatingMode(OM_ALWAYS_ON) && !isHostAllowedByAlwaysOn(host)) {
            HVX_LOG_DEBUG('W', "Always On enabled: SG '%s' not found in the profile, connection not allowed.",
                          host.c_str());
            postNotice("Connections to this secure gateway are not permitted.", MSGTYPE_INFO, false, false);
            return false;
        }
        // The new group's login may run inside this call (see connect).
        response.unlock();
        const long rc = m_pConnectMgr->setNewTunnelGroup(group);
        if (rc != 0) {
            HVX_LOG_RC('E', "ConnectMgr::setNewTunnelGroup", rc, nullptr);
            return false;
        }
        return true;
    }
    ConnectPromptInfo* delivered = m_pEventMgr ? m_pEventMgr->getPendingConnectPromptInfo() : nullptr;
    if (delivered == nullptr) {
        HVX_LOG_DEBUG('E', "setNewTunnelGroup failed: NULL ConnectPromptInfo");
        return false;
    }
    // Works on a copy, so a group that setTunnelGroup() refuses leaves the pending prompt
    // unchanged.
    ConnectPromptInfo copy(*delivered);
    if (!copy.setTunnelGroup(group)) {
        HVX_LOG_DEBUG('E', "ConnectPromptInfo::setTunnelGroup failed");
        return false;
    }
    setUserPrompt(copy);
    return true;
}

void ClientIfcInternal::setBanner(const std::string& banner)
{
    // Cleared before the banner goes out. Cleared afterwards, it could wipe out the reply of a
    // user who answers quickly, and the login would go on waiting. The reminder and the
    // certificate questions below follow the same order.
    clearUserSetResponseFlag();
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Notice received when API service not ready");
        return;
    }
    m_pEventMgr->setBanner(banner);
}

void ClientIfcInternal::setPreConnectReminder(const std::string& reminder)
{
    clearUserSetResponseFlag();
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Notice received when API service not ready");
        return;
    }
    m_pEventMgr->setPreConnectReminder(reminder);
}

void ClientIfcInternal::setCertBlocked(const std::string& certificate)
{
    clearUserSetResponseFlag();
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Cert blocked error received when API service not ready");
        return;
    }
    m_pEventMgr->setCertBlocked(certificate);
}

void ClientIfcInternal::setCertWarning(const std::string& certificate, const std::list<std::string>& reasons,
                                       bool importAllowed)
{
    clearUserSetResponseFlag();
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Cert warning received when API service not ready");
        return;
    }
    m_pEventMgr->setCertWarning(certificate, reasons, importAllowed);
}

// The flag is cleared here too, but the answer returns through UserSubmit(), which wakes the
// connect thread without setting the flag.
void ClientIfcInternal::sendSSoLogoutPrompt(ConnectPromptInfo& prompt)
{
    clearUserSetResponseFlag();
    setUserPrompt(prompt);
}

// Values and flag change in one hold of the lock, so a reader that sees the flag set also sees the
// matching answer. A null import keeps the earlier import choice. setCertWarningResponse(true,
// false), for example, stores accept true, import false and flag true.
void ClientIfcInternal::storeUserResponse(bool accept, const bool* import)
{
    {
        CManualLockGuard guard(m_responseLock);
        m_bUserResponse = accept;
        if (import != nullptr)
            m_bCertImportResponse = *import;
        m_bUserResponseSet = true;
    }
    // Called after the lock is released, so the woken thread can take it at once to read the
    // answer.
    wakeConnectThreadForResponse();
}

// Without the event model the login runs on the caller's thread, so no connect thread waits for
// this event.
void ClientIfcInternal::wakeConnectThreadForResponse()
{
    if (isUsingEventModel() && m_pConnectMgr)
        m_pConnectMgr->activateUserResponseEvent();
}

void ClientIfcInternal::setBannerResponse(bool accept)
{
    storeUserResponse(accept, nullptr);
}

void ClientIfcInternal::setCertBlockedResponse(bool accept)
{
    storeUserResponse(accept, nullptr);
}

void ClientIfcInternal::setCertWarningResponse(bool accept, bool import)
{
    // The address of a parameter is enough, because storeUserResponse() copies the value before it
    // returns.
    storeUserResponse(accept, &import);
}

// A reminder can only be acknowledged, so m_bUserResponse keeps its older value. Code that waits
// for a reminder should look at isUserResponseSet() and not at getUserResponse().
void ClientIfcInternal::setPreConnectReminderResponse()
{
    {
        CManualLockGuard guard(m_responseLock);
        m_bUserResponseSet = true;
    }
    wakeConnectThreadForResponse();
}

void ClientIfcInternal::clearUserSetResponseFlag()
{
    CManualLockGuard guard(m_responseLock);
    m_bUserResponseSet = false;
}

// Means something only once isUserResponseSet() is true; before that it still holds the answer to
// an earlier question.
bool ClientIfcInternal::getUserResponse()
{
    CManualLockGuard guard(m_responseLock);
    return m_bUserResponse;
}

bool ClientIfcInternal::isUserResponseSet()
{
    CManualLockGuard guard(m_responseLock);
    return m_bUserResponseSet;
}

// Written only by the answer to a certificate warning, so after any other question it shows an
// older choice.
bool ClientIfcInternal::getCertImportResponse()
{
    CManualLockGuard guard(m_responseLock);
    return m_bCertImportResponse;
}

// The certificate-import warning belongs to another platform's store.
void ClientIfcInternal::linuxCertImportWarnUser() {}

void ClientIfcInternal::linuxCertImportWarnUserResponse(bool) {}

// Returned by value, copied under the lock, so a submission on another thread cannot replace the
// prompt in the middle of the read.
ConnectPromptInfo ClientIfcInternal::getConnectPromptInfo()
{
    CManualLockGuard guard(m_responseLock);
    return *m_pLastSubmittedPrompt;
}

// To be called once the login has used the answer, since later reads of the stored prompt find its
// password data cleared.
void ClientIfcInternal::resetConnectPromptPasswordData()
{
    CManualLockGuard guard(m_responseLock);
    m_pLastSubmittedPrompt->clearPasswordData();
}

void ClientIfcInternal::setProxyAuthPrompts(ProxyIfc* proxy, const std::string& text)
{
    if (proxy == nullptr) {
        HVX_LOG_RC('E', "ClientIfcInternal::setProxyAuthPrompts", GLOBAL_ERROR_NULL_POINTER, nullptr);
        return;
    }
    CManualLockGuard guard(m_responseLock);
    std::string connect;
    MsgCatalog::getMessage("Connect", connect);
    ConnectPromptInfo prompt(connect);
    prompt.setConnectActivity(1);
    if (text.empty()) {
        // The proxy fills the prompt first and its message is set afterwards, so the message is
        // not overwritten by the filling.
        proxy->setConnectPromptInfo(prompt);
        prompt.setMessage(proxy->getProxyMessage());
    } else {
        proxy->setConnectPromptInfo(prompt);
    }
    setUserPrompt(prompt);
}

// Without a connection manager the answer is false, as it is for the two queries that follow.
bool ClientIfcInternal::isLastConnectType(ConnectPromptType type)
{
    return m_pConnectMgr && m_pConnectMgr->isLastConnectType(type);
}

bool ClientIfcInternal::isConnectRequestActive()
{
    return m_pConnectMgr && m_pConnectMgr->isConnectRequestActive();
}

bool ClientIfcInternal::isConnectRequestCleanup()
{
    return m_pConnectMgr && m_pConnectMgr->isConnectRequestCleanup();
}

// An empty string means that there is no connection manager or that it has no current host.
std::string ClientIfcInternal::getConnectHost()
{
    return m_pConnectMgr ? m_pConnectMgr->GetConnectHostCurrent() : std::string();
}

// The flag has a lock of its own because hasFullCapabilities() reads it while connect() holds
// m_responseLock. That reader has released this lock again before it takes m_promptLock, so the
// two are not nested.
void ClientIfcInternal::setStandaloneConnection(bool standalone)
{
    CManualLockGuard guard(m_standaloneLock);
    m_bStandaloneConnection = standalone;
}

bool ClientIfcInternal::isStandaloneConnection()
{
    CManualLockGuard guard(m_standaloneLock);
    return m_bStandaloneConnection;
}

// The caller gives the certificate away in both cases and must not use or delete it after this
// call.
void ClientIfcInternal::setEnrollClientCert(CertObj* certificate)
{
    // It comes with its ownership, which nobody else would take.
    if (m_pConnectMgr)
        m_pConnectMgr->setEnrollClientCert(certificate);
    else
        delete certificate;
}

// Without a connection manager the URL is dropped, as there is no session whose logout could use
// it.
void ClientIfcInternal::setExternalSSOLogoutUrlFromAgent(const std::string& url)
{
    if (m_pConnectMgr)
        m_pConnectMgr->setExternalSSOLogoutUrlFromAgent(url);
}

// Signals the connection manager that the start of the tunnel has completed. A failure is only
// logged, so the caller does not learn of it.
void ClientIfcInternal::activateConnectMgrTunnelInitiationCompletionEvent()
{
    if (!m_pConnectMgr)
        return;
    const long rc = m_pConnectMgr->activateTunnelInitiationCompletionEvent();
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::activateTunnelInitiationCompletionEvent", rc, nullptr);
}

// False also when there is no connection manager, so an absent one never counts as a verified
// token.
bool ClientIfcInternal::IsQdkTokenVerified() const
{
    return m_pConnectMgr && m_pConnectMgr->IsQdkTokenVerified();
}
