/*
 * Carries what the client has to tell the application: notices, prompts, window hints and agent
 * events. Notices, prompts and hints end in the event manager, after a check that event delivery
 * is not shut down, while event notifications go to the owner through callApplication. Agent
 * messages enter at handleIpcMessage, which picks the connection manager, the SCEP handler or the
 * notification path by message ID. The notice path also remembers whether the last delivered
 * notice with text was a state message, and this decides what passes while error notices are
 * suppressed.
 */
#include <atomic>

#include "api/CUserNoticeData.h"
#include "api/ClientIfcBase.h"
#include "api/ClientIfcInternal.h"
#include "api/EventMgr.h"
#include "api/SCEPIfc.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CStringUtils.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CIpcMessage.h"

// Notices, prompts and agent messages.
namespace {
// Never reset: the application hears once per process that the agent is out of reach.
std::atomic<bool> g_agentAttachMessageShown{false};

constexpr WMHint kHintShow = static_cast<WMHint>(1);
constexpr WMHintReason kReasonPrompt = static_cast<WMHintReason>(5);
// A prompt of this type gets no window hint from setUserPrompt; the other types get kHintShow with
// kReasonPrompt.
constexpr ConnectPromptType kPromptMessageWithButton = static_cast<ConnectPromptType>(4);
constexpr WMHintReason kReasonServiceFailure = static_cast<WMHintReason>(2);
constexpr const char* kLostAgentNotice = "Lost connection to VPN service.";

const char* Flag(bool value)
{
    return value ? "TRUE" : "FALSE";
}
} // namespace

// The words are fixed and untranslated, and the code here puts them only into log lines. A type
// without a case gives "unknown", so a new MessageType needs its own case to be told apart in the
// log.
std::string ClientIfcInternal::getNoticeTypeText(MessageType type)
{
    switch (type) {
    case MSGTYPE_ERROR: return "error";
    case MSGTYPE_ALERT: return "alert";
    case MSGTYPE_WARN: return "warning";
    case MSGTYPE_INFO: return "information";
    case MSGTYPE_STATUS: return "status";
    case MSGTYPE_URL_ERROR: return "url_error";
    case MSGTYPE_ANNOUNCEMENT: return "announcement";
    case MSGTYPE_EPHEMERAL_ALERT: return "ephemeral_alert";
    case MSGTYPE_CRITICAL: return "critical";
    default: return "unknown";
    }
}

// May lower the type inside data, so the caller's object can come back changed. A notice stopped
// on the way neither clears the earlier message nor changes the remembered state flag.
void ClientIfcInternal::notice(CUserNoticeData& data)
{
    std::string text;
    // An empty notice is still delivered. The flag only keeps it from changing
    // m_bPreviousNoticeWasStateMsg at the end.
    bool empty = false;
    if (data.m_pMsgWithArg != nullptr) {
        MsgCatalog::getMessage(*data.m_pMsgWithArg, text, true);
        empty = data.m_pMsgWithArg->isMessageEmpty();
    } else {
        text = data.m_text;
        empty = text.empty();
    }
    // Only the log is masked: the application gets the notice in full.
    const std::string logged = data.m_sensitiveMsg ? "****" : text;

    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W',
                      "Notice received while API service not ready, message '%s', type '%s', Clear last msg '%s', "
                      "Force '%s', State msg '%s', Sensitive msg '%s'",
                      logged.c_str(), getNoticeTypeText(data.m_type).c_str(), Flag(data.m_clearLastMsg),
                      Flag(data.m_force), Flag(data.m_stateMsg), Flag(data.m_sensitiveMsg));
        return;
    }
    // Written before suppression can lower the type: this line shows the type as raised, the
    // verbose line further down the type as decided.
    CAppLog::LogMessage(MID_QRNAPI_I_NOTICE, getNoticeTypeText(data.m_type).c_str(), logged.c_str());

    bool permit = true;
    const bool suppressed = isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    const bool previousWasState = m_bPreviousNoticeWasStateMsg.load();
    if (suppressed) {
        // Errors become warnings whether sensitive or not, alerts only when they are not
        // sensitive. A sensitive alert keeps its type and, unless forced, has to pass the state
        // message test below.
        if (data.m_type == MSGTYPE_ERROR ||
            (!data.m_sensitiveMsg && (data.m_type == MSGTYPE_EPHEMERAL_ALERT || data.m_type == MSGTYPE_ALERT)))
            data.m_type = MSGTYPE_WARN;
        // Looks at the type after lowering, so an error is a warning by now and passes. An
        // unforced information notice passes only as a state message that follows another one:
        // with previousWasState true and m_stateMsg true it is shown, with either of them false it
        // is dropped.
        if (!data.m_force && data.m_type != MSGTYPE_WARN && data.m_type != MSGTYPE_CRITICAL)
            permit = previousWasState && data.m_stateMsg;
    }
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3,
                    "Notice: message '%s', type '%s', Clear last msg '%s', Force '%s', State msg '%s', Sensitive msg "
                    "'%s', Error suppressed mode '%s', Previous msg a state msg '%s', Permit display of msg '%s'",
                    logged.c_str(), getNoticeTypeText(data.m_type).c_str(), Flag(data.m_clearLastMsg),
                    Flag(data.m_force), Flag(data.m_stateMsg), Flag(data.m_sensitiveMsg), Flag(suppressed),
                    Flag(previousWasState), Flag(permit));
    if (!permit)
        return;
    // Clearing comes before adding, so that it is aimed at the earlier message and not at this
    // one.
    if (data.m_clearLastMsg)
        m_pEventMgr->clearMessage();
    m_pEventMgr->addMessage(data);
    // A state message, an empty notice and a second state message still count as two state
    // messages in a row.
    if (!empty)
        m_bPreviousNoticeWasStateMsg = data.m_stateMsg;
}

void ClientIfcInternal::ExitNotice(const std::string& text, int code)
{
    std::string translated;
    MsgCatalog::getMessage(text.c_str(), translated);
    {
        // Stored before the shutdown check, so the text is kept even when the event manager cannot
        // take it. The lock covers the assignment alone and is free again before the event manager
        // is called.
        CManualLockGuard guard(m_promptLock);
        m_exitNoticeText = translated;
    }
    HVX_LOG_DEBUG('I', "%s", translated.c_str());
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Exit notice received when API service not ready.\n%s", translated.c_str());
        return;
    }
    // The event manager gets the text as it was passed in, not the translation stored above.
    m_pEventMgr->setExitNotice(text, code);
}

void ClientIfcInternal::setUserPrompt(ConnectPromptInfo& prompt)
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Received when API service not ready");
        return;
    }
    // Set before the hand-over below, so that the event manager receives the prompt with its
    // activity already marked.
    if (m_pConnectMgr && m_pConnectMgr->isConnectRequestActive())
        prompt.setConnectActivity(2);
    {
        // Delivered (without the event model, on this thread) only once the
        // prompt lock is released: the application may answer inside the
        // callback and run the rest of the login there, while the agent's
        // thread needs that lock for the agent's reports.
        EventMgr::NotifyLater deliverAfterwards(*m_pEventMgr);
        // The queue lock before the prompt lock, for the prompt and its hint
        // together: the prompt's callback runs under the queue lock and may
        // call what takes the prompt lock (setNewTunnelGroup does).
        EventMgr::QueueHold queue(*m_pEventMgr);
        if (!queue) {
            HVX_LOG_DEBUG('W', "Event delivery is shutting down: prompt dropped");
            return;
        }
        // The locals end in reverse order: the prompt lock is released first, then the queue hold,
        // and deliverAfterwards goes last. Reordering these declarations would change which locks
        // are held when the application is called.
        CManualLockGuard guard(m_promptLock);
        const long rc = m_pEventMgr->setConnectPromptInfo(prompt);
        if (rc != 0) {
            // Expected while a single-sign-on logout prompt waits.
            HVX_LOG_RC(rc == EVENTMGR_ERROR_SSO_LOGOUT_PENDING ? 'I' : 'E', "EventMgr::setConnectPromptInfo", rc,
                       nullptr);
            // A refused prompt leaves the whole function here: no window hint, no log entry, and
            // the connection manager is not told that a prompt is waiting.
            return;
        }
        if (prompt.getConnectPromptType() != kPromptMessageWithButton)
            m_pEventMgr->setWMHint(kHintShow, kReasonPrompt);
    }
    if (!prompt.getMessage().empty())
        CAppLog::LogMessage(MID_QRNAPI_I_NOTICE, "prompt", prompt.getMessage().c_str());
    // A login left at this prompt ends once the idle time runs out.
    if (m_pConnectMgr)
        m_pConnectMgr->onUserPromptRequested(prompt);
}

void ClientIfcInternal::insertStateToConnectPrompt(ConnectPromptInfo& prompt)
{
    insertNetworkStatusEntry(prompt, getCurrentVPNState(), getCurrentVPNSubState(), getCurrentNetEnvState());
}

void ClientIfcInternal::insertNetworkStatusEntry(ConnectPromptInfo& prompt, VPNState state, VPNSubState subState,
                                                 NETENV_STATE environment)
{
    // The network control state is read here and not passed in, so a caller that supplies other
    // states still gets the present control state in the text.
    prompt.insertPromptEntry(new PromptEntry(PromptEntry::NetAccess,
                                             getNetworkStatusText(state, subState, environment,
                                                                  getCurrentNetCtrlState()),
                                             PROMPT_LABEL, std::string(), {}));
}

void ClientIfcInternal::setWMHint(WMHint hint, WMHintReason reason)
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Received when API service not ready.");
        return;
    }
    m_pEventMgr->setWMHint(hint, reason);
}

void ClientIfcInternal::setServiceStatus(const VpnApprovalStatus& status)
{
    // Only the existence of the event manager is checked. Unlike in setWMHint, a shutdown does not
    // stop the status at this point.
    if (m_pEventMgr)
        m_pEventMgr->setServiceStatus(status);
}

void ClientIfcInternal::displayAgentAttachMessage()
{
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together only one gets false and goes on. The flag stays set whatever notice() then does
    // with the message.
    if (g_agentAttachMessageShown.exchange(true))
        return;
    CUserNoticeData data("Unable to proceed.\nCannot contact the VPN service.", MSGTYPE_ERROR, true, false, false,
                         false);
    notice(data);
}

// Returns whether the message was taken: false for null, an unknown ID, a missing connection
// manager or a handler that reports an error. An event notification counts as taken even when its
// content cannot be read, because processEventNotification returns nothing.
bool ClientIfcInternal::handleIpcMessage(CIpcMessage* message)
{
    if (message == nullptr) {
        HVX_LOG_DEBUG('E', "NULL IPC Message");
        return false;
    }
    const auto id = static_cast<IPC_MESSAGE_ID>(message->messageId);
    switch (id) {
    case IPC_MSG_USER_AUTHENTICATION:
    case IPC_MSG_REQUEST_DNLDR_ARGS:
    case IPC_MSG_REDIRECT:
    case IPC_MSG_API_CMD_WARN_CERT_EXPIRY:
    case IPC_MSG_REQUEST_DNLDR_ARGS_MGMT:
    {
        ConnectMgr* manager = getConnectMgr();
        if (manager == nullptr) {
            HVX_LOG_RC('E', "ClientIfcInternal::handleIpcMessage", CONNECTMGR_ERROR_NULL_POINTER,
                       "no connection manager for agent message '%s'",
                       CStringUtils::IpcMessageIdToString(id, false).c_str());
            return false;
        }
        const long rc = manager->SetInboundIpcMessage(message, isUsingEventModel());
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::SetInboundIpcMessage", rc);
        return rc == 0;
    }
    case IPC_MSG_SCEP:
        return processSCEPIpcMessage(message);
    case IPC_MSG_EVENT_NOTIFICATION:
        processEventNotification(message);
        return true;
    default:
        HVX_LOG_DEBUG('E', "Unknown IPC message ID '%s'", CStringUtils::IpcMessageIdToString(id, false).c_str());
        return false;
    }
}

bool ClientIfcInternal::processSCEPIpcMessage(CIpcMessage* message)
{
    // A missing handler is turned into an error code, so it shares the log line and the false
    // result with a handler that fails.
    const long rc = m_pSCEPIfc ? m_pSCEPIfc->ProcessIpcMessage(message) : SCEPIFC_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPIfc::processIpcMessage", rc);
        return false;
    }
    return true;
}

void ClientIfcInternal::processEventNotification(CIpcMessage* message)
{
    if (message == nullptr) {
        HVX_LOG_DEBUG('E', "NULL IPC Message");
        return;
    }
    long rc = 0;
    // The constructor reports failure through rc, so an object exists even after a failed parse.
    // rc has to be checked before the notification is passed on.
    auto notification = std::make_shared<CEventNotificationTlv>(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CEventNotificationTlv::CEventNotificationTlv", rc);
        return;
    }
    m_pOwner->callApplication([&] { m_pOwner->EventNotificationInternalCB(notification); });
}

// If no attempt was under way and the application was told of a tunnel state, Disconnected is
// reported here and the notice follows. If an attempt ended itself, told still holds the state
// from before: the notice is posted, but Disconnected is not reported a second time.
void ClientIfcInternal::agentConnectionLost()
{
    // Read first: the end of an attempt may report Disconnected at once.
    const VPNState told = isEventShutdown() ? VPNSTATE_UNKNOWN : m_pEventMgr->getState();
    // An attempt under way ends as a cancel ends it, with its own Disconnected.
    const bool attemptEnds = m_pConnectMgr && m_pConnectMgr->agentConnectionLost(isUsingEventModel());
    // A tunnel state the application was told (up, coming up, going down)
    // has no agent behind it any more: it ends as the agent's own failure
    // ends it, Disconnected and a notice, and nothing is sent to the absent
    // agent. The agent's first report once it is back stands.
    if (isEventShutdown() || told == VPNSTATE_DISCONNECTED || told == VPNSTATE_UNKNOWN)
        return;
    HVX_LOG_DEBUG('W', "The agent went away while the application held state %d.", static_cast<int>(told));
    if (!attemptEnds)
        reportState(VPNSTATE_DISCONNECTED, told, VPNSS_NORMAL, true, false, false, false);
    postNotice(kLostAgentNotice, MSGTYPE_INFO, false, false);
    if (isOperatingMode(OM_GUI))
        setWMHint(kHintShow, kReasonServiceFailure);
}

void ClientIfcInternal::signalDisconnectedToEventNtfctnThread()
{
    long rc = 0;
    // No agent message stands behind this one. An empty notification gets its event code by hand,
    // then takes the same way to the application as one that processEventNotification has read.
    auto notification = std::make_shared<CEventNotificationTlv>(rc);
    if (rc == 0)
        rc = notification->SetEventCode(CEventNotificationTlv::EVENT_VPN_DISCONNECTED);
    if (rc != 0) {
        HVX_LOG_ERROR("CEventNotificationTlv::CEventNotificationTlv", rc);
        return;
    }
    m_pOwner->callApplication([&] { m_pOwner->EventNotificationInternalCB(notification); });
}
