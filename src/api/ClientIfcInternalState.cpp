/*
 * Turns what the agent reports about the session and the network into what the application shows:
 * a queued state, a prompt, notices and status texts. setState takes a reported state, holds back
 * a Disconnected that does not end the connect attempt, queues the rest with the event manager and
 * then lets the prompt and error methods speak about it. setNetworkStates stores the network
 * values under m_networkStateLock, derives operating modes from them and replays the current state
 * through setState as a UI refresh, so the modes must be set before the replay. The text builders
 * read the same modes and network values. deliverActiveHost names the gateway and, with a tunnel
 * up, reloads the preferences and runs that refresh again.
 */
#include <ctime>

#include "api/AgentIfc.h"
#include "api/CUserNoticeData.h"
#include "api/ClientIfcInternal.h"
#include "api/EventMgr.h"
#include "api/VPNStats.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/PreferenceBase.h"
#include "config/PreferenceMgr.h"
#include "connect/CScriptingMgr.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "foundation/UITranslator.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CStateTlv.h"
#include "proxy/ProxyIfc.h"

namespace {
// Values 1 and 2 both count as no network in IsNoNetwork, but the reconnecting texts tell them
// apart: 2 waits for a usable interface, 1 for connectivity. Merging them would lose that
// difference.
constexpr NETENV_STATE kNoNetwork1 = static_cast<NETENV_STATE>(1);
constexpr NETENV_STATE kNoNetwork2 = static_cast<NETENV_STATE>(2);
constexpr NETENV_STATE kAccessible32 = static_cast<NETENV_STATE>(32);
constexpr NETENV_STATE kAccessible64 = static_cast<NETENV_STATE>(64);
// The one failure reason that leads to the backup servers in setState and to the error text in
// setCurrentStateErrorMessage.
constexpr CONNECT_FAILURE_REASON kFailureUnreachable = static_cast<CONNECT_FAILURE_REASON>(1);
constexpr const char* kRemediationRequired = "Remediation Required";

// Lets a catalogue lookup be used inside an expression. The English text is the lookup key, so a
// changed wording at a caller needs a matching catalogue entry.
std::string Catalogued(const char* text)
{
    std::string translated;
    MsgCatalog::getMessage(text, translated);
    return translated;
}

// The detail is put in place of the first "%s" of the translated text: a
// translation is never used as a printf format.
std::string WithDetail(const char* format, const std::string& detail)
{
    std::string text = UITranslator::Translate(format);
    const size_t at = text.find("%s");
    // A translation without "%s" is returned unchanged and the detail is dropped. With "Connected
    // (%s)" and the detail "abc" the two characters at position 11 are replaced, giving "Connected
    // (abc)".
    if (at != std::string::npos)
        text.replace(at, 2, detail);
    return text;
}

bool IsNoNetwork(NETENV_STATE environment)
{
    return environment == kNoNetwork1 || environment == kNoNetwork2;
}

bool IsAccessible(NETENV_STATE environment)
{
    return environment == kAccessible32 || environment == kAccessible64;
}

// The statistics' answers that the state notices need.
struct SessionFacts {
    bool hasSessionInfo = false;
    std::string dapMessage;
    // True when the message differs from the translated "not available" text. An empty message
    // counts as available too, so a user of it that needs real text must also test for empty.
    bool dapAvailable = false;
    std::string serverHost;
};

SessionFacts ReadSessionFacts(AgentIfc* agent)
{
    SessionFacts facts;
    // Without an agent the defaults stand: no session information, no message available, empty
    // host. Callers need no null test of their own.
    if (agent == nullptr)
        return facts;
    const VPNStats stats = agent->getStats();
    facts.hasSessionInfo = stats.hasSessionInfo();
    facts.dapMessage = stats.getStatValue(VPNStats::DAPMessage);
    // The comparison is with the translated text, so it depends on the statistic being given in
    // the same language.
    facts.dapAvailable = facts.dapMessage != UITranslator::Translate(UITranslator::NotAvailable);
    // The host is left empty without session information, which getStateMessage takes as a gateway
    // it cannot name.
    if (facts.hasSessionInfo)
        facts.serverHost = stats.getStatValue(VPNStats::ServerHostName);
    return facts;
}

} // namespace

// State reporting.
void ClientIfcInternal::setState(VPNState state, VPNState previousState, VPNSubState subState, bool bUpdateStateMsg,
                                 bool bOnlyUpdateUI, bool bProcessingInitialState)
{
    const NETENV_STATE environment = getCurrentNetEnvState();
    ConnectMgr* connectMgr = m_pConnectMgr.get();
    // Taken before setConnectRequestComplete is called further down, because the later test on a
    // repeated Disconnected needs to know whether a request was active on entry.
    const bool requestActive = connectMgr != nullptr && connectMgr->isConnectRequestActive();
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 1,
                    "setState state=%i previousState=%i subState=%i bUpdateStateMsg=%i bOnlyUpdateUI=%i "
                    "bProcessingInitialState=%i quarantineMode=%i connectRequestActive=%i currentNES=%i "
                    "usingEventModel=%i",
                    state, previousState, subState, bUpdateStateMsg, bOnlyUpdateUI, bProcessingInitialState,
                    isOperatingMode(OM_QUARANTINED), requestActive, environment, isUsingEventModel());

    // An unknown state reaches the application as Disconnected, and with its text.
    const VPNState reported = state == VPNSTATE_UNKNOWN ? VPNSTATE_DISCONNECTED : state;
    // A quarantined session is Connected to the event manager but carries the remediation text.
    // Other states take their text from reported, so Unknown reads as Disconnected here as well.
    const std::string stateText = state == VPNSTATE_CONNECTED && isOperatingMode(OM_QUARANTINED)
                                      ? UITranslator::Translate(kRemediationRequired)
                                      : getStateText(reported, subState, environment, std::string());
    CAppLog::LogMessage(MID_QRNAPI_I_STATE, stateText.c_str(), getNetEnvText(environment, false).c_str(),
                        getNetCtrlText(getCurrentNetCtrlState()).c_str(), getNetTypeText(getCurrentNetType()).c_str());

    // The test comes after the logging, so a state that arrives during shutdown still leaves its
    // trace in the log although nothing else happens with it.
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Received when API service not ready.");
        return;
    }

    // Stays zero unless the agent is asked below. A UI refresh or another state therefore cannot
    // match kFailureUnreachable, which is 1.
    CONNECT_FAILURE_REASON failure{};
    // A held state is neither queued nor spoken about. With queue alone false, the state is not
    // queued again but its prompts and error text still follow.
    bool held = false;
    bool queue = true;
    if (state == VPNSTATE_DISCONNECTED) {
        // Returns before the request is completed, so the enrollment that is still pending keeps
        // its connect request.
        if (requestActive && connectMgr->hasPendingEnrollmentCertRequest()) {
            HVX_LOG_DEBUG('W', "Supressing disconnected state since we have a connect request active!");
            return;
        }
        // Tells whether this Disconnected ends the connect attempt. A report of the agent does; a
        // UI refresh does so only in a restricted network.
        bool complete = true;
        if (!bOnlyUpdateUI) {
            if (AgentIfc* agent = getAgentIfc(true))
                failure = agent->GetConnectionFailure(true);
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "cfr=%i", static_cast<int>(failure));
            // In a restricted network the backup hosts are tried only when the environment is 4;
            // in an unrestricted one the environment does not matter.
            const bool usable =
                !isOperatingMode(OM_NETWORK_RESTRICTED) || environment == static_cast<NETENV_STATE>(4);
            // With backup hosts at hand an unreachable gateway is not the end of the request. The
            // method returns before completion and queueing, so the application does not see this
            // Disconnected.
            if (usable && connectMgr != nullptr && connectMgr->hasBackupServers() && failure == kFailureUnreachable) {
                // Always through the connect thread (it runs in both event
                // models): the next host's connect-host notice waits for the
                // agent's answer, which only this thread could read.
                const long rc = connectMgr->AttemptBackupServers(true);
                if (rc != 0)
                    HVX_LOG_ERROR("ConnectMgr::AttemptBackupServers", rc);
                return;
            }
        } else {
            complete = isOperatingMode(OM_NETWORK_RESTRICTED);
            // The agent has the session and has not reported yet: its
            // Disconnected of before is not the attempt's outcome.
            AgentIfc* agent = getAgentIfc(true);
            if (agent != nullptr && agent->isSessionHandedOver() && m_pEventMgr->getState() == VPNSTATE_CONNECTING) {
                HVX_LOG_DEBUG('I', "Connecting until the agent reports the session handed over.");
                return;
            }
        }
        // A repeat of Disconnected without a request changes nothing: the disconnect time and
        // failure reason stay as they were. Connected to Disconnected passes, and so does
        // Disconnected to Disconnected with a request active, which is a failed attempt.
        if (complete && !(previousState == VPNSTATE_DISCONNECTED && !requestActive) && connectMgr != nullptr) {
            setLastDisconnectTime(static_cast<long>(time(nullptr)));
            // The reason is stored before the request is completed, so that it is in place for
            // whatever the completion sets off.
            connectMgr->SetConnectFailureReasonFromAgent(failure);
            if (connectMgr->setConnectRequestComplete(isUsingEventModel())) {
                // After a sign-on through the SSO form the Disconnected is held back, unless the
                // user cancelled or the previous state is Unknown, as with a first report.
                held = isLastConnectType(CONNECT_PROMPT_SSO_FORM) && previousState != VPNSTATE_UNKNOWN &&
                       !connectMgr->isAuthCancelled();
                unsetOperatingMode(OM_ENROLLMENT_REDIRECT);
            }
        }
        // The event manager already stands at Disconnected, so a second one during a request is
        // not queued. Its texts are still given, because queued below starts as true.
        if ((m_pEventMgr->getState() == VPNSTATE_DISCONNECTED && requestActive) || held)
            queue = false;
    } else if (state == VPNSTATE_DISCONNECTING && m_pEventMgr->getState() == VPNSTATE_DISCONNECTED) {
        // A late Disconnecting would take the application back from a Disconnected it has already
        // been told about.
        return;
    }

    // The state goes to the application together with what is said about
    // it below, never behind a later state that another thread reports meanwhile.
    EventMgr::StateReport report(*m_pEventMgr);
    // False only when the event manager refuses the state. Prompts and notices are then left out,
    // so nothing is said about a state the application did not get.
    bool queued = true;
    if (queue) {
        const long rc = m_pEventMgr->setState(reported, subState, stateText, true);
        // A pending SSO logout is an expected refusal and is logged as information, not as an
        // error. It still counts as not queued.
        if (rc == EVENTMGR_ERROR_SSO_LOGOUT_PENDING)
            HVX_LOG_RC('I', "EventMgr::setState", rc, nullptr);
        else if (rc != 0)
            HVX_LOG_ERROR("EventMgr::setState", rc);
        queued = rc == 0;
    }

    if (state == VPNSTATE_DISCONNECTED || state == VPNSTATE_UNKNOWN) {
        // The hint is given after an orderly disconnect or a start from Unknown. Going straight
        // from Connected to Disconnected gives none.
        if (previousState == VPNSTATE_DISCONNECTING || previousState == VPNSTATE_UNKNOWN)
            setWMHint(static_cast<WMHint>(3), static_cast<WMHintReason>(3));
        // Clearing the flag lets the next session ask for the legacy enrollment again.
        CManualLockGuard guard(m_stateLock);
        m_bLegacyEnrollRequested = false;
    } else if (state == VPNSTATE_CONNECTED && previousState != VPNSTATE_CONNECTED) {
        // This branch runs on the change into Connected. A Connected that follows a Connected
        // skips the preference refresh, the minimising and the reset of the last error.
        m_lastDisconnectTime = 1;
        RefreshPreferences();
        processMinimize();
        setLastVpnError(static_cast<VPNError>(0));
        CManualLockGuard guard(m_stateLock);
        // m_stateLock stays held while these calls run, so they must not wait for a thread that
        // needs it. When requestLegacyAutoEnrollment returns false the method ends here: the
        // Connected is already queued, but no prompt, notice or tunnel exit follows.
        if (!m_bLegacyEnrollRequested && !bOnlyUpdateUI && connectMgr != nullptr &&
            connectMgr->ShouldAutoSCEPEnroll(true) && !requestLegacyAutoEnrollment())
            return;
    }

    if (!held && queued) {
        // The state as it came in is passed, not reported. An Unknown was queued as Disconnected
        // but must not bring up the prompts and texts of a disconnect.
        setCurrentStatePrompts(state, previousState, subState, bUpdateStateMsg, bProcessingInitialState);
        setCurrentStateErrorMessage(state, failure);
    }

    if (isOperatingMode(OM_MANAGEMENT_TUNNEL) && !bOnlyUpdateUI) {
        // A Disconnected that follows Unknown is the state found at the start, not a tunnel that
        // ended, so it does not exit.
        if (state == VPNSTATE_DISCONNECTED && previousState != VPNSTATE_UNKNOWN)
            ExitNotice("The management tunnel has been terminated, exiting.", 100007);
        else if (state == VPNSTATE_CONNECTED)
            ExitNotice("The management tunnel has been established, exiting.", 100006);
        // In management mode an agent report also skips the idle timer and the headend selection
        // below.
        return;
    }

    if ((state == VPNSTATE_DISCONNECTED || state == VPNSTATE_CONNECTED) && connectMgr != nullptr)
        connectMgr->cancelAuthIdleTimer();
    // A UI refresh must not start a selection. Neither does a Disconnected that went to the backup
    // servers or was dropped, since those returned earlier.
    if (!bOnlyUpdateUI && state == VPNSTATE_DISCONNECTED && isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION))
        startAHS(5, ProxyIfc(PROXY_TYPE_NONE, false));
}

void ClientIfcInternal::setCurrentStatePrompts(VPNState state, VPNState previousState, VPNSubState subState,
                                               bool bUpdateStateMsg, bool bProcessingInitialState)
{
    // Read afresh and compared with the previous environment, which setNetworkStates shifts on
    // each call. A second call with the same environment therefore looks like no change here.
    const NETENV_STATE environment = getCurrentNetEnvState();
    bool noticeWorthy = true;
    if (!bProcessingInitialState) {
        const bool cancelled = m_pConnectMgr && m_pConnectMgr->isAuthCancelled();
        // The same state in the same environment is silent unless the user cancelled the login.
        // Reconnecting is the exception: a new sub-state, such as normal to indefinite delay, has
        // its own text and is worth a notice.
        if (state == previousState && !cancelled && environment == getPreviousNetEnvState()) {
            noticeWorthy = state == VPNSTATE_RECONNECTING && subState != getPreviousVPNSubState();
        }
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 3,
                        "VPNstate new[%d] previous[%d] netEnvState new[%d] previous[%d] notice worthy '%s'", state,
                        previousState, environment, getPreviousNetEnvState(), noticeWorthy ? "YES" : "NO");
    }

    // Leaving Connected forgets that the gateway was named, so the next session is announced
    // again.
    if (state != VPNSTATE_CONNECTED)
        m_bConnectedNoticeGiven = false;

    MsgWithArg message;
    std::string extraText;
    ConnectPromptInfo prompt(Catalogued(UITranslator::Connect));
    bool showStatus = false;
    bool extraNotice = false;

    if (state == VPNSTATE_DISCONNECTED) {
        // A restricted network shows its status even during a connect request. Always-on alone
        // waits until no request is active, so the status prompt does not replace one that belongs
        // to the login.
        if (isOperatingMode(OM_NETWORK_RESTRICTED))
            showStatus = true;
        else if (isOperatingMode(OM_ALWAYS_ON))
            showStatus = !isConnectRequestActive();
        // No gateway is named yet, so a fixed text goes out as the active host. It is passed with
        // isName false and still goes through the profile lookup, which must cope with a text that
        // is no address.
        if (isOperatingMode(OM_ALWAYS_ON) && isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION))
            deliverActiveHost("Automatic Selection", static_cast<ConnectProtocolType>(0), false);
    } else if (state == VPNSTATE_CONNECTED) {
        const SessionFacts facts = ReadSessionFacts(getAgentIfc(false));
        // Said with the first Connected that can name the gateway (the
        // request's host, or the session information's), and again only when
        // something changed: a repeat of Connected (a refresh, the session
        // information arriving after a Connected that already said it) is silent.
        const bool named = facts.hasSessionInfo || (m_pConnectMgr && !m_pConnectMgr->GetConnectHostCurrent().empty());
        // Example: a first Connected without a name is silent and leaves the flag false. The
        // refresh that brings the session information is a repeat, but exchange returns false, so
        // it is announced. The next repeat gets true and stays silent.
        if (!named)
            noticeWorthy = false;
        else if (noticeWorthy)
            m_bConnectedNoticeGiven = true;
        else
            noticeWorthy = !m_bConnectedNoticeGiven.exchange(true);
        // Only a step straight from Connecting counts as a new session, so Reconnecting to
        // Connected does not bring up the security text again.
        const bool fresh = previousState == VPNSTATE_CONNECTING && facts.dapAvailable;
        m_bQuarantineMsgPending = false;
        if (isOperatingMode(OM_QUARANTINED)) {
            m_bQuarantineMsgPending = fresh;
            // The test for empty is needed besides dapAvailable, which is true for an empty
            // message and would give an empty banner.
            if (facts.dapAvailable && !facts.dapMessage.empty()) {
                prompt.addPromptEntry(new PromptEntry(PromptEntry::Banner,
                                                      Catalogued("Quarantine Remediation Messages"), PROMPT_BANNER,
                                                      facts.dapMessage, {}));
            }
            // Under always-on the button offers Reconnect and the connect manager is told so
            // through SetQuarantinedReconnect. Otherwise the button disconnects and the user
            // connects again himself. Either message keeps the usual "Connected" text from being
            // chosen below.
            if (isOperatingMode(OM_ALWAYS_ON)) {
                prompt.setSubmitButtonName(Catalogued("Reconnect"));
                message.setMessage("To attempt a normal connection, select Reconnect.");
                if (m_pConnectMgr)
                    m_pConnectMgr->SetQuarantinedReconnect(true);
            } else {
                prompt.setSubmitButtonName(Catalogued("Disconnect"));
                message.setMessage("To attempt a normal connection please reconnect.");
            }
            showStatus = true;
        } else {
            extraNotice = fresh;
            extraText = Catalogued("Security policies were applied to your session, access to some resources may "
                                   "be blocked. Your system administrator provided the following information to "
                                   "help you understand and remedy the security conditions:") +
                        "\n\n" + facts.dapMessage;
        }
        // Once connected, the answers submitted last are cleared. The call resets the prompt
        // object itself; the pointer stays set.
        CManualLockGuard guard(m_promptLock);
        if (m_pLastSubmittedPrompt)
            m_pLastSubmittedPrompt->reset();
    }

    // The quarantine texts set above are not state messages. With one of them present,
    // getStateMessage is not asked and could not overwrite it.
    const bool isStateMsg = message.isMessageEmpty() && bUpdateStateMsg && noticeWorthy;
    MessageType type = MSGTYPE_INFO;
    if (isStateMsg)
        type = getStateMessage(state, previousState, subState, environment, message);

    // The status prompt goes out on each call that asks for it, even when the state is no news.
    // Its message travels inside the prompt, so no separate notice is sent. With an empty text the
    // network status entry still shows.
    if (showStatus) {
        insertNetworkStatusEntry(prompt, state, subState, environment);
        std::string text;
        if (!message.isMessageEmpty())
            MsgCatalog::getMessage(message, text);
        prompt.setMessage(text);
        prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
        setUserPrompt(prompt);
        // getStateMessage reads this flag in quiet mode, so it is changed only when something was
        // really said.
        if (!message.isMessageEmpty())
            m_bPreviousNoticeWasStateMsg = isStateMsg;
    } else if (noticeWorthy && bUpdateStateMsg && (state != VPNSTATE_DISCONNECTED || !isConnectRequestActive()) &&
               !message.isMessageEmpty()) {
        CUserNoticeData notice(std::string(), type, false, false, isStateMsg, false);
        // The notice points at the local message, so it must not be kept beyond this call.
        notice.m_pMsgWithArg = &message;
        this->notice(notice);
    }

    if (extraNotice) {
        // The alert must get through even in quiet mode. The mode is lifted for this one notice
        // and put back only if it was on before.
        const bool suppressed = isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        // Text of the gateway: it travels as the notice's text, never as a format.
        CUserNoticeData notice(extraText, MSGTYPE_ALERT, false, false, false, false);
        this->notice(notice);
        if (suppressed)
            setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    }
}

void ClientIfcInternal::setCurrentStateErrorMessage(VPNState state, CONNECT_FAILURE_REASON failure)
{
    std::string text;
    // Of the failures only an unreachable gateway has a text here. Reconnecting goes on with an
    // empty text, so it speaks only when a captive portal is found. Anything else clears the
    // portal flag and ends.
    if (state == VPNSTATE_DISCONNECTED && failure == kFailureUnreachable) {
        text = Catalogued("Could not connect to server.  Please verify Internet connectivity and server address.");
    } else if (state != VPNSTATE_RECONNECTING) {
        m_bCaptivePortalShown = false;
        return;
    }

    MessageType type = MSGTYPE_ERROR;
    if (getCurrentNetEnvState() == NETENV_CAPTIVE_PORTAL) {
        // With a connect started by the user the portal is announced once. A second Disconnected
        // then keeps the unreachable text, and a second Reconnecting says nothing. With an
        // automatic start the portal text is given each time.
        if (!(m_bCaptivePortalShown && !m_bConnectStartedAutomatically)) {
            m_bCaptivePortalShown = true;
            setWMHint(static_cast<WMHint>(1), static_cast<WMHintReason>(5));
            text = getCaptivePortalDetectedMsg();
            type = MSGTYPE_CRITICAL;
        }
    } else {
        // Outside a portal the flag is cleared, so the next portal is announced again.
        m_bCaptivePortalShown = false;
    }
    if (text.empty())
        return;

    // An error after an automatic start is sent in quiet mode. The mode is switched off afterwards
    // only when it was switched on here, so a mode set by others survives.
    const bool quiet = !isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED) && m_bConnectStartedAutomatically;
    if (quiet)
        setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    CUserNoticeData notice(text, type, false, false, true, false);
    this->notice(notice);
    if (quiet)
        unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
}

MessageType ClientIfcInternal::getStateMessage(VPNState state, VPNState previousState, VPNSubState subState,
                                               NETENV_STATE environment, MsgWithArg& message)
{
    // Fills message and returns its severity. A message left empty means there is nothing to say,
    // and setCurrentStatePrompts then sends no notice.
    const bool trusted = getCurrentNetType() == NETWORK_TYPE_TRUSTED;
    switch (state) {
    case VPNSTATE_CONNECTING:
        message.setMessage("Establishing VPN session...");
        break;
    case VPNSTATE_CONNECTED: {
        std::string host = m_pConnectMgr ? m_pConnectMgr->GetConnectHostCurrent() : std::string();
        // The connect request may know no host, for example when the session was not started by
        // it. The session information is the second source, and without both the text names no
        // gateway.
        if (host.empty())
            host = ReadSessionFacts(getAgentIfc(true)).serverHost;
        if (host.empty()) {
            message.setMessage("Connected to secure gateway.");
        } else {
            message.setMessage("Connected to %1$s.");
            message.addArgument(host);
        }
        break;
    }
    case VPNSTATE_RECONNECTING:
        if (subState == VPNSS_MTU_ADJUSTMENT_PENDING) {
            message.setMessage("Optimizing connection...");
        } else if (subState == VPNSS_INDEFINITE_DELAY) {
            // An indefinite delay in any other environment leaves the message empty. getStateText
            // gives an empty string for the same case.
            if (environment == kNoNetwork2)
                message.setMessage("Reconnecting, waiting for a usable network interface...");
            else if (environment == kNoNetwork1)
                message.setMessage("Reconnecting, waiting for network connectivity...");
        } else {
            message.setMessage("Reconnecting to %1$s...");
            message.addArgument(m_pConnectMgr ? m_pConnectMgr->GetConnectHostCurrent() : std::string());
        }
        break;
    case VPNSTATE_DISCONNECTING:
        HVX_LOG_DEBUG('I', "Disconnect in progress.");
        message.setMessage("Disconnect in progress, please wait...");
        break;
    case VPNSTATE_DISCONNECTED:
        // Network trouble comes before the end of the session: a user without a network is told to
        // check it even if a session has just ended.
        if (IsNoNetwork(environment)) {
            message.setMessage("Verify your network connection.");
        } else if (environment == NETENV_DNS_FAILURE) {
            message.setMessage("Network error. Unable to lookup host names.");
        } else if (environment == NETENV_CAPTIVE_PORTAL) {
            if (!policyAllowsCaptivePortalRemediation()) {
                message.setMessage("Access restricted by Pellion protection settings.");
            } else {
                const NETCTRL_STATE control = getCurrentNetCtrlState();
                const bool productBrowser = (control == NETCTRL_RESTRICTED || control == NETCTRL_BLOCKED) &&
                                            isPXBrowserForCPRemediation();
                message.setMessage(productBrowser ? "Use the Veltrane Halvex - Web Browser to gain access."
                                                  : "Use a browser to gain access.");
                // The one case that returns a warning. A portal that the policy does not let the
                // user deal with stays at information level.
                return MSGTYPE_WARN;
            }
        } else if (isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED) && !m_bPreviousNoticeWasStateMsg) {
            // Quiet mode: nothing to say after a notice that was not about the state.
        } else if (m_pEventMgr && m_pEventMgr->isAttached() &&
                   (previousState == VPNSTATE_CONNECTING || previousState == VPNSTATE_CONNECTED ||
                    previousState == VPNSTATE_RECONNECTING || previousState >= VPNSTATE_PAUSING)) {
            // The test above compares with >= and so relies on the order of the enumerators:
            // VPNSTATE_PAUSING and everything after it count as a session that has ended.
            HVX_LOG_DEBUG('I', "VPN session ended.");
            message.setMessage("VPN session ended.");
        } else {
            message.setMessage(trusted ? "On a trusted network." : "Ready to connect.");
        }
        break;
    case VPNSTATE_PAUSING:
        message.setMessage("Pausing VPN session...");
        break;
    case VPNSTATE_PAUSED:
        message.setMessage(trusted ? "On a trusted network - VPN session paused." : "VPN session paused.");
        break;
    default:
        break;
    }
    return MSGTYPE_INFO;
}

void ClientIfcInternal::setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type,
                                         bool browserForRemediation, bool refreshState)
{
    {
        // One lock covers all the values, so a reader that copies them together gets a matching
        // set. It is released before the mode changes and setState, whose getters take the same
        // lock.
        CManualLockGuard guard(m_networkStateLock);
        // Shifted on each call, even without a change. From 2 to 64 the previous value is 2 and
        // the state is news; a refresh with 64 makes both 64 and is silent.
        m_previousNetEnvState = m_currentNetEnvState;
        m_currentNetEnvState = environment;
        m_netCtrlState = control;
        m_netType = type;
        m_bPXBrowserForCPRemediation = browserForRemediation;
    }

    // An environment that fits neither group leaves the restricted mode as it was and is only
    // logged.
    if (IsNoNetwork(environment) || environment == NETENV_DNS_FAILURE || environment == NETENV_CAPTIVE_PORTAL)
        setOperatingMode(OM_NETWORK_RESTRICTED);
    else if (environment == NETENV_AUTHENTICATING_PROXY || IsAccessible(environment))
        unsetOperatingMode(OM_NETWORK_RESTRICTED);
    else
        HVX_LOG_DEBUG('E', "Unknown Network Environment state: %d", static_cast<int>(environment));

    // Without always-on, disconnecting is allowed. With it, a trusted network whose policy is not
    // "Connect" allows it too; otherwise the preference must read exactly "true". An untrusted
    // network with "false" thus forbids it.
    bool disconnectAllowed = true;
    if (isOperatingMode(OM_ALWAYS_ON)) {
        std::string trustedPolicy;
        std::string allowDisconnect;
        readPreference(PREF_TRUSTED_NETWORK_POLICY, trustedPolicy, 'W');
        readPreference(PREF_ALLOW_VPN_DISCONNECT, allowDisconnect, 'W');
        if (type == NETWORK_TYPE_TRUSTED && trustedPolicy != "Connect")
            disconnectAllowed = true;
        else
            disconnectAllowed = allowDisconnect == "true";
    }
    if (disconnectAllowed)
        setOperatingMode(OM_DISCONNECT_ALLOWED);
    else
        unsetOperatingMode(OM_DISCONNECT_ALLOWED);

    if (type == NETWORK_TYPE_TRUSTED)
        setOperatingMode(OM_ON_TRUSTED_NETWORK);
    else
        unsetOperatingMode(OM_ON_TRUSTED_NETWORK);

    // The modes above are updated in any case; only the report to the application is left out.
    if (!refreshState || isOperatingMode(OM_MANAGEMENT_TUNNEL))
        return;
    AgentIfc* agent = getAgentIfc(true);
    // During authentication a DNS failure updates the modes but does not disturb the login with a
    // refresh.
    if (agent != nullptr && agent->getCurrentState() == STATE_AUTHENTICATING && environment == NETENV_DNS_FAILURE &&
        isOperatingMode(OM_NETWORK_RESTRICTED))
        return;
    const VPNState current = getCurrentVPNState();
    // Current and previous state are the same, so only a changed environment, a cancelled login or
    // a Connected not yet announced gives a notice. As a UI refresh it does not fetch the agent's
    // failure reason or try backup servers.
    setState(current, current, getCurrentVPNSubState(), true, true, false);
}

void ClientIfcInternal::refreshOperatingModeForCurrentNetStates()
{
    // The values are copied under one lock and handed over after it is released, because
    // setNetworkStates takes the same lock itself.
    NETENV_STATE environment;
    NETCTRL_STATE control;
    NETWORK_TYPE type;
    bool browser;
    {
        CManualLockGuard guard(m_networkStateLock);
        environment = m_currentNetEnvState;
        control = m_netCtrlState;
        type = m_netType;
        browser = m_bPXBrowserForCPRemediation;
    }
    setNetworkStates(environment, control, type, browser, true);
}

std::string ClientIfcInternal::getNetworkStatusText(VPNState state, VPNSubState subState, NETENV_STATE environment,
                                                    NETCTRL_STATE control)
{
    if (state == VPNSTATE_CONNECTED) {
        if (isOperatingMode(OM_QUARANTINED))
            return Catalogued("Quarantined") + Catalogued(" - ") + UITranslator::Translate(kRemediationRequired);
        return getStateText(state, subState, environment, std::string());
    }
    const bool alwaysOn = isOperatingMode(OM_ALWAYS_ON);
    // The network texts are for a Disconnected that is restricted or under always-on; otherwise
    // the plain state text is enough.
    if (state != VPNSTATE_DISCONNECTED || !(isOperatingMode(OM_NETWORK_RESTRICTED) || alwaysOn))
        return getStateText(state, subState, environment, std::string());

    std::string text = getNetCtrlText(control);
    // The access control text is kept only under always-on with an accessible network. In other
    // cases the environment says more, such as a DNS failure.
    if (!IsAccessible(environment) || !alwaysOn) {
        text = getNetEnvText(environment, false);
        if (environment == NETENV_CAPTIVE_PORTAL && getCurrentNetType() == NETWORK_TYPE_TRUSTED)
            text = Catalogued("Network Access: Blocked");
        return text;
    }
    const bool lastRequestFailed = m_pConnectMgr && m_pConnectMgr->isConnectRequestFailed();
    // After a failed request with disconnecting not allowed, the failure policy chooses the text.
    // Any policy but "Closed" gives "Trying to Reach VPN Server". "Closed" gives "Limited Local
    // Access" when the last local rules apply, otherwise "Network Access: Denied".
    if (!isOperatingMode(OM_DISCONNECT_ALLOWED) && lastRequestFailed) {
        std::string policy;
        readPreference(PREF_CONNECT_FAILURE_POLICY, policy, 'W');
        if (policy != "Closed")
            return Catalogued("Trying to Reach VPN Server");
        std::string applyLastRules;
        readPreference(PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES, applyLastRules, 'W');
        return Catalogued(applyLastRules == "true" ? "Limited Local Access" : "Network Access: Denied");
    }
    if (getCurrentNetCtrlState() == NETCTRL_RESTRICTED)
        return Catalogued("VPN Connection Required");
    return text;
}

// State queries.
VPNState ClientIfcInternal::getCurrentVPNState()
{
    // Not ready gives Unknown instead of a guess at Disconnected. The sub-state queries below
    // answer normal in the same case.
    if (isEventShutdown() || !m_pAgentIfc) {
        HVX_LOG_DEBUG('W', "API service not ready");
        return VPNSTATE_UNKNOWN;
    }
    return AgentIfc::convertToVPNState(m_pAgentIfc->getCurrentState());
}

VPNSubState ClientIfcInternal::getCurrentVPNSubState()
{
    if (isEventShutdown() || !m_pAgentIfc)
        return VPNSS_NORMAL;
    return AgentIfc::convertToVPNSubState(m_pAgentIfc->getCurrentSubState());
}

VPNSubState ClientIfcInternal::getPreviousVPNSubState()
{
    if (isEventShutdown() || !m_pAgentIfc)
        return VPNSS_NORMAL;
    return AgentIfc::convertToVPNSubState(m_pAgentIfc->getPreviousSubState());
}

// Gives the agent's own state without converting it to a VPNState; without an agent it is
// undefined.
STATE ClientIfcInternal::getCurrentState()
{
    if (isEventShutdown() || !m_pAgentIfc)
        return STATE_UNDEFINED;
    return m_pAgentIfc->getCurrentState();
}

// Returns nothing: the event manager is asked to notify the state.
void ClientIfcInternal::getState()
{
    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "API service not ready.");
        return;
    }
    m_pEventMgr->notifyState();
}

std::string ClientIfcInternal::getStateText()
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready");
        // During shutdown the agent is not asked, and the text is the one for Unknown.
        return getStateText(VPNSTATE_UNKNOWN, VPNSS_NORMAL, getCurrentNetEnvState(), std::string());
    }
    return getStateText(getCurrentVPNState(), getCurrentVPNSubState(), getCurrentNetEnvState(), std::string());
}

// This and the getters below take the lock for one value each. Two calls in a row may fall on
// either side of an update, so code that needs a matching set copies it under one lock, as
// refreshOperatingModeForCurrentNetStates does.
NETENV_STATE ClientIfcInternal::getCurrentNetEnvState()
{
    CManualLockGuard guard(m_networkStateLock);
    return m_currentNetEnvState;
}

NETENV_STATE ClientIfcInternal::getPreviousNetEnvState()
{
    CManualLockGuard guard(m_networkStateLock);
    return m_previousNetEnvState;
}

NETCTRL_STATE ClientIfcInternal::getCurrentNetCtrlState()
{
    CManualLockGuard guard(m_networkStateLock);
    return m_netCtrlState;
}

NETWORK_TYPE ClientIfcInternal::getCurrentNetType()
{
    CManualLockGuard guard(m_networkStateLock);
    return m_netType;
}

bool ClientIfcInternal::isPXBrowserForCPRemediation()
{
    CManualLockGuard guard(m_networkStateLock);
    return m_bPXBrowserForCPRemediation;
}

bool ClientIfcInternal::CanRemediateCaptivePortal()
{
    // False only when always-on and a restricted network control come together.
    return !isOperatingMode(OM_ALWAYS_ON) || getCurrentNetCtrlState() != NETCTRL_RESTRICTED;
}

bool ClientIfcInternal::policyAllowsCaptivePortalRemediation()
{
    if (!isOperatingMode(OM_ALWAYS_ON))
        return true;
    std::string policy;
    // The remediation preference counts only under always-on with the failure policy "Closed". A
    // preference that cannot be read allows the remediation, here and below. With "Closed" and
    // "false" it is refused.
    if (!readPreference(PREF_CONNECT_FAILURE_POLICY, policy, 'W') || policy != "Closed")
        return true;
    std::string allow;
    if (!readPreference(PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION, allow, 'E'))
        return true;
    return allow == "true";
}

std::string ClientIfcInternal::getCaptivePortalDetectedMsg()
{
    // The getters called below take m_networkStateLock while this lock is held. Code that needs
    // both must take them in this order, or two threads can block each other.
    CManualLockGuard guard(m_responseLock);
    // The text is put together from two catalogue entries. The space at the end of the first keeps
    // the sentences apart, so a translation must keep it.
    std::string text =
        Catalogued(getCurrentNetType() == NETWORK_TYPE_TRUSTED
                       ? "The service provider in your current location is restricting access to the secure gateway. "
                       : "The service provider in your current location is restricting access to the Internet. ");
    const NETCTRL_STATE control = getCurrentNetCtrlState();
    if (!policyAllowsCaptivePortalRemediation()) {
        text += Catalogued("The Veltrane Halvex protection settings must be lowered for you to log on with the "
                           "service provider. Your current enterprise security policy does not allow this.");
    } else if ((control == NETCTRL_RESTRICTED || control == NETCTRL_BLOCKED) && isPXBrowserForCPRemediation()) {
        text += Catalogued("You need to log on with the service provider before you can establish a VPN session, "
                           "using the Veltrane Halvex - Web Browser.");
    } else {
        text += Catalogued("You need to log on with the service provider before you can establish a VPN session. "
                           "You can try this by visiting any website with your browser.");
    }
    return text;
}

void ClientIfcInternal::deliverActiveHost(const std::string& host, ConnectProtocolType protocol, bool isName)
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Received when API service not ready.");
        return;
    }
    const bool management = isOperatingMode(OM_MANAGEMENT_TUNNEL);
    std::string currentDefault;
    // A management tunnel has its own default host, apart from the user's. Without user
    // preferences the default stays empty, and any name then counts as a change below.
    if (management) {
        currentDefault = getMgmtTunnelHostname();
    } else if (const std::shared_ptr<UserPreferences> user = getUserPreferences()) {
        currentDefault = user->getDefaultHostName();
    }
    // Without a profile manager the name stays as delivered. The lease lives in the inner block,
    // so it is given back before the event manager is called.
    std::string name = host;
    if (!isName) {
        ProfileMgrLease profiles;
        if (getProfileMgr(profiles))
            name = profiles->GetHostNameFromAddress(host, protocol);
    }
    // The application learns the host even without a tunnel; everything after the next test needs
    // an active one.
    m_pEventMgr->setActiveHost(name);

    AgentIfc* agent = getAgentIfc(false);
    if (agent == nullptr || !agent->isTunnelActive())
        return;
    // Set before the notice, because getStateMessage asks the connect manager for the host it
    // names.
    if (m_pConnectMgr)
        m_pConnectMgr->SetConnectHost(name);
    // Our own connection manager brought the tunnel up and has done the rest.
    if (isStandaloneConnection())
        return;

    // Only these kinds of connection store the automatic preferences and run the final refresh.
    // Others still get the default host, the notice and the loaded preferences.
    const bool capable = agent->isFullAgentConnection() || agent->isMgmtAgentConnection();
    if (name != currentDefault) {
        setDefaultHost(name);
        if (capable) {
            if (const std::shared_ptr<UserPreferences> user = getUserPreferences())
                user->storeAutomaticPreferences();
        }
    }
    postStateNotice();

    if (PreferenceMgr* preferences = getPreferenceMgr()) {
        // Uses the host as delivered, not the name looked up for display, with the scope that fits
        // the tunnel.
        const long rc = preferences->loadPreferencesForHost(
            host, management ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER);
        if (rc != 0)
            HVX_LOG_ERROR("PreferenceMgr::loadPreferencesForHost", rc);
    }
    if (!capable)
        return;
    CInstanceSmartPtr<CScriptingMgr> scripting(CScriptingMgr::acquireInstance());
    if (scripting == nullptr)
        HVX_LOG_ERROR("CInstanceSmartPtr<ispScriptingMgr>", SCRIPTINGMGR_ERROR_NO_INSTANCE);
    else if (scripting->IsInvokedBySBL())
        scripting->PreferencesReloaded();
    // The preferences just loaded may change whether a disconnect is allowed, so the modes are
    // worked out again. A missing scripting manager does not prevent this.
    refreshOperatingModeForCurrentNetStates();
}

void ClientIfcInternal::postStateNotice()
{
    MsgWithArg message;
    const VPNState state = getCurrentVPNState();
    // No earlier state is known here, so Unknown and the normal sub-state are passed and the text
    // describes the present state alone.
    const MessageType type = getStateMessage(state, VPNSTATE_UNKNOWN, VPNSS_NORMAL, getCurrentNetEnvState(), message);
    CUserNoticeData stateNotice(std::string(), type, false, false, true, false);
    stateNotice.m_pMsgWithArg = &message;
    notice(stateNotice);
    // Without this the refresh at the end of deliverActiveHost would find the Connected not yet
    // announced and name the gateway a second time.
    if (state == VPNSTATE_CONNECTED)
        m_bConnectedNoticeGiven = true;
}

// Texts.
std::string ClientIfcInternal::getStateText(VPNState state, VPNSubState subState, NETENV_STATE environment,
                                            const std::string& detail)
{
    const char* text = "Unknown";
    switch (state) {
    case VPNSTATE_CONNECTING:
        text = "Connecting";
        break;
    case VPNSTATE_CONNECTED:
        // Only Connected makes use of the detail; for the other states it is ignored.
        if (!detail.empty())
            return WithDetail(subState == VPNSS_SESSION_EXPIRING ? "Connected (%s - session expiring soon)"
                                                                 : "Connected (%s)",
                              detail);
        text = subState == VPNSS_SESSION_EXPIRING ? "Connected (session expiring soon)" : "Connected";
        break;
    case VPNSTATE_RECONNECTING:
        // An indefinite delay has a text only for the two no-network values. In another
        // environment the result is an empty string, so callers must be ready for one.
        if (subState == VPNSS_MTU_ADJUSTMENT_PENDING)
            text = "Reconnecting (optimizing connection)";
        else if (subState != VPNSS_INDEFINITE_DELAY)
            text = "Reconnecting";
        else if (environment == kNoNetwork2)
            text = "Reconnecting (waiting for a usable network interface)";
        else if (environment == kNoNetwork1)
            text = "Reconnecting (waiting for network connectivity)";
        else
            return std::string();
        break;
    case VPNSTATE_DISCONNECTING:
        text = "Disconnecting";
        break;
    case VPNSTATE_DISCONNECTED:
        // A sub-state without a text of its own falls back to the plain "Disconnected".
        switch (subState) {
        case VPNSS_DISABLED: text = "Disconnected (disabled)"; break;
        case VPNSS_TRUSTED_NETWORK: text = "Disconnected (trusted network)"; break;
        case VPNSS_USER_TUNNEL_ACTIVE: text = "Disconnected (user tunnel active)"; break;
        case VPNSS_LAUNCH_FAILED: text = "Disconnected (process launch failed)"; break;
        case VPNSS_CONNECT_FAILED: text = "Disconnected (connect failed)"; break;
        case VPNSS_BAD_VPN_CONFIG: text = "Disconnected (invalid VPN configuration)"; break;
        case VPNSS_SOFTWARE_UPDATE_PENDING: text = "Disconnected (software update pending)"; break;
        default: text = "Disconnected"; break;
        }
        break;
    case VPNSTATE_PAUSING:
        text = "Pausing";
        break;
    case VPNSTATE_PAUSED:
        text = "Paused";
        break;
    case VPNSTATE_SSO_POLLING:
        text = "Single sign-on waiting";
        break;
    default:
        break;
    }
    return Catalogued(text);
}

std::string ClientIfcInternal::getNetCtrlText(NETCTRL_STATE control)
{
    switch (control) {
    case NETCTRL_RESTRICTED: return Catalogued("Network Access: Restricted");
    case NETCTRL_BLOCKED: return Catalogued("Network Access: Blocked");
    case NETCTRL_AVAILABLE: return Catalogued("Network Access: Available");
    default: return Catalogued("Network Access: Unknown");
    }
}

std::string ClientIfcInternal::getNetTypeText(NETWORK_TYPE type)
{
    switch (type) {
    case NETWORK_TYPE_TRUSTED: return Catalogued("Trusted");
    case NETWORK_TYPE_UNTRUSTED: return Catalogued("Untrusted");
    case NETWORK_TYPE_UNDEFINED: return Catalogued("Undefined");
    default: return Catalogued("Unknown");
    }
}

std::string ClientIfcInternal::getNetEnvText(NETENV_STATE environment, bool brief)
{
    // Preset so that a value none of the tests below knows still gives a text, in the short or the
    // long form.
    const char* text = brief ? "Unknown" : "Network Access: Unknown";
    if (IsNoNetwork(environment))
        text = brief ? "Unavailable" : "No Network Connectivity";
    else if (environment == NETENV_DNS_FAILURE)
        text = brief ? "No DNS" : "Limited Access - DNS Failure";
    else if (environment == NETENV_CAPTIVE_PORTAL)
        text = brief ? "Web Auth" : "Web Authentication Required";
    else if (environment == NETENV_AUTHENTICATING_PROXY)
        text = brief ? "Auth Proxy" : "Authenticating Proxy Detected";
    else if (IsAccessible(environment))
        text = brief ? "Available" : "Network Accessible";
    return Catalogued(text);
}

std::string ClientIfcInternal::getQuarantinedStatusText()
{
    return Catalogued(kRemediationRequired);
}

std::string ClientIfcInternal::getNetworkStatusSimpleText(NETENV_STATE environment, NETCTRL_STATE control)
{
    // The environment is shown only when access is available, since a limit set by the network
    // control matters more. Available with environment 64 gives "Available"; blocked with 64 gives
    // "Network Access: Blocked".
    return control == NETCTRL_AVAILABLE ? getNetEnvText(environment, true) : getNetCtrlText(control);
}

bool ClientIfcInternal::readPreference(PreferenceId id, std::string& value, char importance)
{
    PreferenceMgr* preferences = getPreferenceMgr();
    // A missing preference manager is turned into an error code, so it takes the same path as a
    // failed read: logged with the caller's importance and answered with false.
    const long rc =
        preferences != nullptr ? preferences->getPreferenceValue(id, value) : PREFERENCEMGR_ERROR_NULL_POINTER;
    if (rc == 0)
        return true;
    // The preference's name is logged as an argument of "%s", so it is not read as a format
    // itself.
    CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, importance, "PreferenceMgr::getPreferenceValue",
                           static_cast<unsigned>(rc), nullptr, "%s",
                           PreferenceBase::getPreferenceNameFromId(id).c_str());
    return false;
}
