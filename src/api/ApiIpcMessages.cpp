// The agent's messages as the IPC thread receives them: one handler per kind,
// each turning what the agent reports into state changes, notices, prompts
// and exit notices through AgentIfc.
#include <algorithm>

#include "api/AgentIfc.h"
#include "api/ApiIpc.h"
#include "apitypes/ConnectPromptInfo.h"
#include "connect/CScriptingMgr.h"
#include "crypto/CDataCrypt.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CLocalLAN.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/CProxyAuthentication.h"
#include "ipc/CServiceFaultTlv.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"
#include "ipc/CTerminateTlv.h"
#include "ipc/CUserMessageTlv.h"
#include "proxy/ProxyIfc.h"

namespace {
// Takes the place of a message part or argument that could not be read, so the rest of the notice
// still goes out.
constexpr const char* kMissingValue = "(missing value)";
constexpr const char* kScriptingMgrName = "CInstanceSmartPtr<ispScriptingMgr>";
// Exit codes for the ends of a client started before logon. The bypass code waits in
// m_terminationExitCode for the delayed exit, while the other two go straight to exitNotice.
// Ordinary exits in these handlers use 0.
constexpr int kExitSblBypassed = 100001;
constexpr int kExitSblConnected = 100002;
constexpr int kExitSblDisconnected = 100010;
// Only the first ten arguments of a catalogued text are ever substituted.
constexpr unsigned kMaxMessageArguments = 10;
constexpr WMHintReason kReasonServiceFailure = static_cast<WMHintReason>(2);

// An absent attribute is an ordinary case for the optional fields read here: callers keep their
// default and LogReadFailure stays silent. Other failures are logged as real read errors.
bool IsMissing(long rc)
{
    return rc == TLV_ERROR_NO_ATTRIBUTE;
}

// Reads that end on "no more data" have read what there was.
long Settled(long rc)
{
    return rc == TLV_ERROR_NO_MORE_DATA ? 0 : rc;
}

// A getter's failure, unless the attribute is simply absent.
void LogReadFailure(long rc, const char* getter, char importance = 'E')
{
    if (rc != 0 && !IsMissing(rc))
        HVX_LOG_RC(importance, getter, rc, nullptr);
}

// Decides, for a disconnected client, whether processStateTlv calls startAHS. The environment is
// compared as a whole value, not tested bit by bit.
bool IsNetworkUsable(NETENV_STATE environment)
{
    return environment == NETENV_AUTHENTICATING_PROXY || environment == 32 || environment == 64;
}

// DelayedExit leaves text, exit code and a pending flag for the thread's loop. ImmediateExit calls
// exitNotice from within the handler. FailureNotice does not ask the application to exit: it
// reports the failure and asks for a re-attach.
enum class TerminateHandling { DelayedExit, ImmediateExit, FailureNotice };

// The text points at a string literal, so a rule can be returned and copied by value without
// anyone owning the characters.
struct TerminateRule {
    const char* text;
    TerminateHandling handling;
};

// REASON_UNKNOWN has no case of its own and takes the default. Since processTerminate substitutes
// it for a reason it cannot read, such a notice leads to a failure notice and a re-attach, not to
// an exit.
TerminateRule RuleForReason(CTerminateTlv::REASON_CODE reason)
{
    switch (reason) {
    case CTerminateTlv::REASON_SYSTEM_SHUTDOWN:
        return {"Exiting.  System shutting down.", TerminateHandling::DelayedExit};
    case CTerminateTlv::REASON_SERVICE_FAILURE:
        return {"The VPN service has failed. Contact your help desk.", TerminateHandling::FailureNotice};
    case CTerminateTlv::REASON_SERVICE_STOPPED:
        return {"The VPN service was stopped", TerminateHandling::FailureNotice};
    case CTerminateTlv::REASON_USER_LOGOFF:
        return {"Exiting.  User logging off.", TerminateHandling::DelayedExit};
    case CTerminateTlv::REASON_SOFTWARE_UPDATE:
        return {"Exiting.  Upgrade in progress.", TerminateHandling::DelayedExit};
    case CTerminateTlv::REASON_SOFTWARE_UNINSTALL:
        return {"Exiting.  Uninstall in progress.", TerminateHandling::DelayedExit};
    case CTerminateTlv::REASON_SBL_BYPASS:
        return {"Exiting. Bypassing start before logon.", TerminateHandling::DelayedExit};
    case CTerminateTlv::REASON_USER_TUNNEL_STARTED:
        return {"Exiting. User tunnel started.", TerminateHandling::ImmediateExit};
    default:
        return {"The VPN service shutdown for unspecified reason.", TerminateHandling::FailureNotice};
    }
}

// The notice a user-message kind becomes; false for a kind that is dropped.
bool NoticeForKind(uint32_t kind, MessageType& type, bool& clearLast)
{
    // Reset before the switch, so a value left by the caller cannot survive; only kind 1 turns it
    // on.
    clearLast = false;
    switch (kind) {
    case 1:
        type = MSGTYPE_ERROR;
        clearLast = true;
        return true;
    case 2: type = MSGTYPE_WARN; return true;
    case 4: type = MSGTYPE_STATUS; return true;
    // These two become errors like kind 1 but leave clearLast off. They are also the only kinds
    // that processUserMessage may suppress.
    case 5:
    case 7: type = MSGTYPE_ERROR; return true;
    // The type is left as the caller had it, so it means nothing once false is returned.
    case 6: return false;
    case 8: type = MSGTYPE_ALERT; return true;
    case 9: type = MSGTYPE_EPHEMERAL_ALERT; return true;
    case 10: type = MSGTYPE_CRITICAL; return true;
    // Kind 3, which processUserMessage substitutes for an unreadable kind, ends here and is shown
    // as information.
    default: type = MSGTYPE_INFO; return true;
    }
}

// Types 1 and 2 have faults of their own and the rest share the general one: type 3, for instance,
// gives VPN_FAULT_SERVICE.
vpn_fault_t FaultForType(uint32_t type)
{
    return type == 1 ? VPN_FAULT_SERVICE_TYPE_1 : type == 2 ? VPN_FAULT_SERVICE_TYPE_2 : VPN_FAULT_SERVICE;
}
} // namespace

// Dispatches each received message by its id to one handler, which runs to its end before the next
// step of the IPC thread. No branch releases the message here, and a handler that needs it after
// returning, as host selection does, keeps a copy.
void ApiIpc::OnIpcMessageReceived(long result, CIpcMessage* message, void*)
{
    // Tested before the result, so that a read error arriving while the connection is being ended
    // does not ask for a re-attach.
    if (isTerminating())
        return;
    if (result != 0) {
        HVX_LOG_RC('E', "CIpcTransport::*IpcRead", result, "IPC Read Callback");
        // The re-attach is only recorded. The thread's loop carries it out later, rather than here
        // inside a callback of the very transport that it would replace.
        setDeferredIpcCallbackAction(DEFERRED_REATTACH);
        return;
    }
    // A successful read without a message is logged and skipped; unlike a failed read, it leaves
    // the connection alone.
    if (message == nullptr) {
        HVX_LOG_DEBUG('E', "NULL IPC message");
        return;
    }
    const auto id = static_cast<IPC_MESSAGE_ID>(message->messageId);
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "Received message ID '%s'",
                    CStringUtils::IpcMessageIdToString(id, false).c_str());
    switch (id) {
    case IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT:
    case IPC_MSG_ACK_AGENT_PREFUPDT_RESULT:
        processAcknowledgement(message);
        break;
    case IPC_MSG_STATISTICS:
        processVpnStatus(message);
        break;
    case IPC_MSG_USER_MESSAGE:
        processUserMessage(message);
        break;
    case IPC_MSG_PROXYAUTH:
        processProxyAuth(message);
        break;
    case IPC_MSG_LOCALLAN:
        processLocalLan(message);
        break;
    // Despite the name, this id carries the agent's termination notice: processTerminate reads its
    // body as a CTerminateTlv.
    case IPC_MSG_BAD_VPN_CONFIG:
        processTerminate(message);
        break;
    case IPC_MSG_ACK_DEPOT_INCAPABLE:
        HVX_LOG_DEBUG('E', "Depot incapable of ACK.");
        // The state is set directly, without processStateTlv, so this branch runs neither the
        // script notification nor onStateChanged.
        m_pAgentIfc->setState(STATE_DISCONNECTED, VPNCON_SUBSTATE_NORMAL, false);
        break;
    case IPC_MSG_STATE: {
        long rc = 0;
        // When the report cannot be built the case ends here, leaving the held state and
        // m_bInitialStateReceived untouched, so the next readable report can still count as the
        // first.
        auto state = std::make_shared<CStateTlv>(rc, *message);
        if (rc != 0) {
            HVX_LOG_ERROR("CStateTlv::CStateTlv", rc);
            break;
        }
        processStateTlv(state);
        break;
    }
    case IPC_MSG_SESSION_INFO:
        processSessionInfo(message);
        // Must follow processSessionInfo, which sets or clears OM_QUARANTINED. With the order
        // reversed, a session just reported as quarantined could pass the check and end the
        // client. It also runs when the information could not be read, and then goes by the modes
        // already held.
        checkStartBeforeLogonEnd();
        break;
    case IPC_MSG_CONNECTIFCDATA:
        processAgentConnectIfcResponse(message);
        break;
    case IPC_MSG_API_CMD_INITIATE_CONNECT:
        processInitiateVpn(message);
        break;
    case IPC_MSG_API_CMD_HOST_SELECTION:
        processHostSelection(message);
        break;
    case IPC_MSG_NAPT_CONNECT_HOST:
        processNotifyConnectHost(message);
        break;
    case IPC_MSG_USER_AUTHENTICATION:
    case IPC_MSG_REQUEST_DNLDR_ARGS:
    case IPC_MSG_SCEP:
    case IPC_MSG_REDIRECT:
    case IPC_MSG_API_CMD_WARN_CERT_EXPIRY:
    case IPC_MSG_REQUEST_DNLDR_ARGS_MGMT:
        forwardToClient(message, nullptr);
        break;
    case IPC_MSG_KEY_EXCHANGE:
        processKeyExchange(message);
        break;
    case IPC_MSG_CONNECT_FAILURE:
        processConnectFailure(message);
        break;
    case IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN:
        processDecodeSSOTokenResponse(message);
        break;
    case IPC_MSG_EVENT_NOTIFICATION:
        forwardToClient(message, "Unable to process event notification IPC message");
        break;
    case IPC_MSG_SERVICE_FAULT:
        processFaultsStatus(message);
        break;
    default:
        HVX_LOG_DEBUG('E', "Received unrecognized message ID '%s'",
                      CStringUtils::IpcMessageIdToString(id, false).c_str());
        break;
    }
}

// The message is passed on without being read here. A null failureText selects the plain error
// log, and a given text goes through "%s", so it is never taken as a format itself.
void ApiIpc::forwardToClient(CIpcMessage* message, const char* failureText)
{
    const long rc = m_pAgentIfc->forwardIPCMessage(message);
    if (rc == 0)
        return;
    if (failureText != nullptr)
        HVX_LOG_RC('E', "ApiIpc::forwardIPCMessage", rc, "%s", failureText);
    else
        HVX_LOG_ERROR("ApiIpc::forwardIPCMessage", rc);
}

// Handles both acknowledgement kinds. The constructor's failure and the getter's failure end up in
// the same rc, so below a non-zero rc means that value was not read and must not be judged.
void ApiIpc::processAcknowledgement(CIpcMessage* message)
{
    const auto id = static_cast<IPC_MESSAGE_ID>(message->messageId);
    int value = 0;
    long rc = 0;
    CAcknowledge ack(rc, *message, id);
    if (rc != 0)
        HVX_LOG_ERROR("CAcknowledge::CAcknowledge", rc);
    else if ((rc = ack.getAckValue(value)) != 0)
        HVX_LOG_ERROR("CAcknowledge::getAckValue", rc);

    // An unreadable answer to a preference update is only logged, and even a refused update leaves
    // the tunnel state alone, since no tunnel start depends on it.
    if (id == IPC_MSG_ACK_AGENT_PREFUPDT_RESULT) {
        if (rc == 0 && value != 0) {
            HVX_LOG_RC('E', "Agent Preference Update", value, nullptr);
            m_pAgentIfc->sendNotice("Failed to update preferences.", MSGTYPE_ERROR, false);
        }
        return;
    }
    // The result of starting the tunnel: an unreadable one counts as a failure.
    if (rc == 0 && value == 0)
        return;
    // The notice needs a value the agent really sent. A value of 5 gives the notice, the log line
    // and Disconnected; an unreadable acknowledgement gives Disconnected alone; a value of 0 has
    // already returned above.
    if (rc == 0) {
        m_pAgentIfc->sendNotice("Error initiating VPN session.", MSGTYPE_ERROR, false);
        HVX_LOG_DEBUG('E', "Error initiating VPN session: received failed ACK value '%d'", value);
    }
    m_pAgentIfc->setState(STATE_DISCONNECTED, VPNCON_SUBSTATE_NORMAL, false);
}

void ApiIpc::processVpnStatus(CIpcMessage* message)
{
    long rc = 0;
    CStatisticsTlv statistics(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CStatisticsTlv::CStatisticsTlv", rc);
        return;
    }
    // Figures that arrive early are not lost: m_stats holds them, and a later delivery, such as
    // the one that answers a request for session information, includes them.
    m_stats.setConnectionStatistics(&statistics);
    // Kept, but not shown before the session they belong to is known.
    if (m_stats.hasSessionInfo())
        m_pAgentIfc->deliverStats(m_stats);
}

// Works in three steps: the kind picks the notice type, connection errors may then be suppressed,
// and the text is taken from one of two forms. Those are a list of parts to be joined or, when
// there is none, a single text with optional arguments.
void ApiIpc::processUserMessage(CIpcMessage* message)
{
    long rc = 0;
    CUserMessageTlv tlv(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CUserMessageTlv::CUserMessageTlv", rc);
        return;
    }
    USER_MESSAGE_TYPE kind{};
    rc = Settled(tlv.getMessageType(kind));
    if (rc != 0) {
        LogReadFailure(rc, "CUserMessageTlv::getMessageType");
        // An absent or unreadable kind does not cost the user the message: 3 has no case in
        // NoticeForKind and so comes out as information.
        kind = static_cast<USER_MESSAGE_TYPE>(3);
    }
    MessageType type = MSGTYPE_INFO;
    bool clearLast = false;
    if (!NoticeForKind(kind, type, clearLast))
        return;

    // Suppression is weighed for these two kinds alone; errors of kind 1 skip the block and leave
    // the mode bit as it was.
    if (kind == 5 || kind == 7) {
        const bool suppressPopups = m_pAgentIfc->suppressConnectionErrorPopups();
        // Outside always-on mode the setting alone decides. In always-on mode the last connect
        // type must match as well and the network must not be at a captive portal. With the
        // setting on and always-on active behind a captive portal, the result is false and the
        // error is shown.
        const bool suppress = m_pAgentIfc->isOperatingMode(OM_ALWAYS_ON)
                                  ? m_pAgentIfc->isLastConnectType(static_cast<ConnectPromptType>(0)) &&
                                        suppressPopups &&
                                        m_pAgentIfc->getCurrentNetEnvState() != NETENV_CAPTIVE_PORTAL
                                  : suppressPopups;
        if (suppress) {
            // Suppression alone does not drop the message; suppressTerminateErrorPopup must also
            // agree for this kind. If it does not, the mode bit is set and the notice continues to
            // sendNotice.
            if (m_pAgentIfc->suppressTerminateErrorPopup(static_cast<int>(kind)))
                return;
            m_pAgentIfc->setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        } else {
            // Clears what an earlier suppressed error may have set, so the bit describes the
            // latest error of these kinds.
            m_pAgentIfc->unsetOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        }
    }

    // The list form is tried first. A count that is zero, absent or unreadable moves on to the
    // single text below instead of ending the handler.
    unsigned short count = 0;
    rc = Settled(tlv.GetMessageCount(count));
    LogReadFailure(rc, "CUserMessageTlv::GetMessageCount");
    if (rc == 0 && count != 0) {
        std::string text;
        // Parts are joined without a separator, so any spacing must come with them: "A" and "B"
        // give "AB". Each part says whether it is a catalogue key to translate, and an unreadable
        // part becomes the missing-value text without stopping the loop.
        for (unsigned index = 0; index < count; ++index) {
            std::string part;
            bool translate = true;
            if (Settled(tlv.GetMessage(index, part, translate)) != 0)
                part = kMissingValue;
            else if (translate)
                MsgCatalog::getMessage(part.c_str(), part);
            text += part;
        }
        m_pAgentIfc->sendNotice(text, type, clearLast);
        return;
    }

    unsigned short arguments = 0;
    rc = Settled(tlv.getArgumentCount(arguments));
    if (rc != 0) {
        LogReadFailure(rc, "CUserMessageTlv::getArgumentCount");
        // With no usable count the text is sent without substitution instead of being lost.
        arguments = 0;
    }
    std::string text;
    rc = Settled(tlv.getMessageText(text));
    if (rc != 0) {
        HVX_LOG_ERROR("CUserMessageTlv::getMessageText", rc);
        // There is nothing to show without the text, so the notice is dropped here, whereas a lost
        // part or argument is merely replaced.
        return;
    }
    if (arguments == 0) {
        m_pAgentIfc->sendNotice(text, type, clearLast);
        return;
    }
    // The agent's text is a catalogue key whose placeholders take the
    // arguments by position; it never becomes a printf format.
    MsgWithArg catalogued(text.c_str());
    // With 12 arguments, indexes 0 to 9 are read and the last two are ignored.
    const unsigned used = std::min<unsigned>(arguments, kMaxMessageArguments);
    for (unsigned index = 0; index < used; ++index) {
        std::string argument;
        rc = Settled(tlv.getMessageArg(index, argument));
        if (rc != 0) {
            HVX_LOG_ERROR("CUserMessageTlv::getMessageArg", rc);
            // The gap must be filled because placeholders go by position. If the second of three
            // arguments is unreadable, skipping it would move the third into the second
            // placeholder.
            argument = kMissingValue;
        }
        catalogued.addArgument(argument);
    }
    m_pAgentIfc->sendNotice(catalogued, type, clearLast);
}

void ApiIpc::processProxyAuth(CIpcMessage* message)
{
    if (message == nullptr) {
        HVX_LOG_DEBUG('E', "NULL IPC Message");
        return;
    }
    // Held to the end of the handler, so a thread handing over the user's answer under the same
    // lock cannot meet the new proxy together with the old request.
    std::lock_guard<std::recursive_mutex> hold(m_proxyLock);
    // Dropped before the new message is read: if that fails, no request is left, and an answer
    // cannot go to one that has been superseded.
    m_pProxyRequest.reset();
    long rc = 0;
    auto request = std::make_unique<CProxyAuthentication>(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CProxyAuthentication::CProxyAuthentication", rc);
        return;
    }
    // Credentials the user already gave in this session answer at once.
    ProxyIfc* held = m_pAgentIfc->getProxy();
    // The request is only lent to sendProxyData. It is released on return and m_pProxyRequest
    // stays empty, because no user's answer is awaited.
    if (held != nullptr && !held->getEncryptedProxyUserBlob().empty()) {
        sendProxyData(held, request.get());
        return;
    }

    std::string domain;
    rc = request->GetSGDomainName(domain);
    LogReadFailure(rc, "CProxyAuthentication::GetSGDomainName");
    // An empty, unreadable or unchanged domain leaves the active host alone. The name kept here is
    // compared again when session information arrives.
    if (rc == 0 && !domain.empty() && domain != m_activeHostName) {
        m_activeHostName = domain;
        m_pAgentIfc->setActiveHost(domain, static_cast<ConnectProtocolType>(0), false);
    }
    std::string server;
    LogReadFailure(request->GetServerName(server), "CProxyAuthentication::GetServerName");
    std::string realm;
    LogReadFailure(request->GetRealm(realm), "CProxyAuthentication::GetRealm");
    // A realm means Basic, whatever scheme comes with it.
    std::string scheme = "Basic";
    // A realm with scheme "NTLM" still gives Basic, because the scheme is not even read. Without a
    // realm "NTLM" selects NTLM, and a scheme that cannot be read leaves "Basic" in place.
    if (realm.empty()) {
        std::string read;
        rc = request->GetScheme(read);
        LogReadFailure(rc, "CProxyAuthentication::GetScheme");
        if (rc == 0)
            scheme = read;
    }
    // The match is exact and case-sensitive; whatever else the agent names gets the basic proxy
    // type.
    const bool ntlm = scheme == "NTLM";
    std::string error;
    LogReadFailure(request->GetErrorMessage(error), "CProxyAuthentication::GetErrorMessage");
    HVX_LOG_DEBUG('I', "web-launch proxy request:\n\ttype: %s\n\tserver: %s\n\trealm: %s", scheme.c_str(),
                  server.c_str(), realm.c_str());

    // Host, realm and any error text are set before the proxy is given to the prompt and the agent
    // interface.
    ProxyIfc proxy(ntlm ? PROXY_TYPE_NTLM : PROXY_TYPE_BASIC, true);
    proxy.m_host = server;
    proxy.m_realm = realm;
    if (!error.empty())
        proxy.setProxyMessage(error);
    std::string submit;
    MsgCatalog::getMessage("Connect", submit);
    ConnectPromptInfo prompt(submit);
    proxy.setConnectPromptInfo(prompt);
    m_pAgentIfc->setProxy(&proxy);
    // Proxy and request are both stored before the prompt goes out, so that the user's answer
    // finds the pair it belongs to.
    m_pProxyRequest = std::move(request);
    // A prompt that is not accepted yet is copied, as the local one ends with this call, and
    // offerPendingProxyPrompt tries it again later.
    if (!m_pAgentIfc->sendProxyPrompts(prompt))
        m_pPendingProxyPrompt = std::make_unique<ConnectPromptInfo>(prompt);
}

// Runs after the steps of the IPC thread, so a refusal costs nothing: the prompt is kept and
// offered again until sendProxyPrompts accepts it.
void ApiIpc::offerPendingProxyPrompt()
{
    if (!m_pPendingProxyPrompt || !m_pAgentIfc->isAgentRequestPending())
        return;
    if (m_pAgentIfc->sendProxyPrompts(*m_pPendingProxyPrompt))
        m_pPendingProxyPrompt.reset();
}

void ApiIpc::processLocalLan(CIpcMessage* message)
{
    long rc = 0;
    CLocalLAN request(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CLocalLAN::CLocalLAN", rc);
        return;
    }
    // Built from the request's response information, which ties the reply to the message it
    // answers. The flag the agent sent is not looked at.
    CLocalLAN reply(rc, static_cast<const CIpcResponseInfo&>(request));
    if (rc != 0) {
        HVX_LOG_ERROR("CLocalLAN::CLocalLAN", rc);
        return;
    }
    // The library always wants local LAN access.
    rc = Settled(reply.SetLocalLANFlag(true));
    // No reply is queued when the flag cannot be set, so the agent never gets an answer without
    // it.
    if (rc != 0) {
        HVX_LOG_ERROR("CLocalLAN::SetLocalLANFlag", rc);
        return;
    }
    queueBody(reply, "CLocalLAN", "Unable to set LocalLan preference");
}

void ApiIpc::processTerminate(CIpcMessage* message)
{
    long rc = 0;
    CTerminateTlv tlv(rc, *message);
    if (rc != 0) {
        HVX_LOG_RC('E', "CTerminateTlv::CTerminateTlv", rc, "unpacking IPC message");
        // A notice that cannot be unpacked at all ends the client at once. That differs from a
        // readable notice with an unreadable reason, which is handled as unspecified.
        m_pAgentIfc->exitNotice("Exiting. Messaging problems during VPN service shutdown.", 0);
        return;
    }
    CTerminateTlv::REASON_CODE reason = CTerminateTlv::REASON_UNKNOWN;
    rc = tlv.GetReasonCode(reason);
    if (rc != 0) {
        LogReadFailure(rc, "CTerminateTlv::GetReasonCode", 'W');
        // Set again because a failed read need not have left the variable as it was, and the rule
        // and the log line below both depend on it.
        reason = CTerminateTlv::REASON_UNKNOWN;
    }
    // An absent or unreadable limit leaves m_terminationDelayMs at the value it already had.
    uint64_t delayMs = 0;
    rc = tlv.GetDelayLimit(delayMs);
    if (rc == 0)
        m_terminationDelayMs = static_cast<unsigned long>(delayMs);
    else
        LogReadFailure(rc, "CTerminateTlv::GetDelayLimit", 'W');

    const TerminateRule rule = RuleForReason(reason);
    HVX_LOG_DEBUG('I', "Processing Agent terminate reason '%d' as '%s'", static_cast<int>(reason),
                  CTerminateTlv::GetReasonCodeText(reason));
    switch (rule.handling) {
    case TerminateHandling::DelayedExit:
        // The handler only stores what the exit needs; the thread's loop sends the notice after
        // the callback. The pending flag is set last, once text, type and exit code are in place.
        // The agent interface is told at once that an exit is coming.
        m_terminationText = rule.text;
        m_terminationType = MSGTYPE_INFO;
        m_terminationExitCode = reason == CTerminateTlv::REASON_SBL_BYPASS ? kExitSblBypassed : 0;
        m_pAgentIfc->setTerminateRequestPending(true);
        m_bTerminationNoticePending = true;
        break;
    case TerminateHandling::ImmediateExit:
        m_pAgentIfc->exitNotice(rule.text, 0);
        break;
    case TerminateHandling::FailureNotice:
        // Marks a deliberate stop, as opposed to a failed service. Both still get the failure
        // notice and the deferred re-attach below.
        if (reason == CTerminateTlv::REASON_SERVICE_STOPPED)
            m_bStoppedByAgent = true;
        m_pAgentIfc->sendFailureNotice(rule.text, kReasonServiceFailure);
        setDeferredIpcCallbackAction(DEFERRED_REATTACH);
        break;
    }
}

// Compares the held state with the reported one and returns true only when the report should be
// applied. The environment plays no part in the decision; it only completes the state texts in the
// log.
bool ApiIpc::isValidStateTransition(STATE current, STATE next, VPNCON_SUBSTATE currentSubState,
                                    VPNCON_SUBSTATE nextSubState, NETENV_STATE environment)
{
    // An exact repeat is ordinary and is refused without a log line. Connected with a new
    // sub-state passes this test and the next one, while Disconnected with a new sub-state is
    // refused by the next.
    if (current == next && currentSubState == nextSubState)
        return false;
    // A sub-state change matters only while the tunnel is up or coming back.
    if (current == next && current != STATE_CONNECTED && current != STATE_RECONNECTING)
        return false;
    // These reports run against the held state: a tunnel that is up does not go back to
    // connecting, and one that is down has nothing to disconnect. Connected to Reconnecting is not
    // listed and stays valid.
    if ((current == STATE_CONNECTED && (next == STATE_CONNECTING || next == STATE_AUTHENTICATING)) ||
        (current == STATE_DISCONNECTED && next == STATE_DISCONNECTING)) {
        HVX_LOG_DEBUG('W', "Bad state transition detected. Current state: '%s', New state: '%s'",
                      AgentIfc::getStateText(current, currentSubState, environment).c_str(),
                      AgentIfc::getStateText(next, nextSubState, environment).c_str());
        return false;
    }
    return true;
}

// Applies one state report in separate parts: network, tunnel and management tunnel. Each part is
// compared with what the agent interface holds, so a report that is no valid tunnel transition can
// still update the other two.
void ApiIpc::processStateTlv(std::shared_ptr<CStateTlv>& report)
{
    STATE state = STATE_DISCONNECTED;
    VPNCON_SUBSTATE subState = VPNCON_SUBSTATE_NORMAL;
    STATE mgmtState = STATE_UNDEFINED;
    VPNCON_SUBSTATE mgmtSubState = VPNCON_SUBSTATE_NORMAL;
    NETENV_STATE environment{};
    NETCTRL_STATE control{};
    NETWORK_TYPE type{};
    // Does two jobs at once: it records the report in the statistics and fills the locals that the
    // rest of the method compares. If it fails, the held states stay as they are.
    if (!m_stats.setStateInfo(report.get(), state, subState, mgmtState, mgmtSubState, environment, control, type)) {
        HVX_LOG_ERROR("VPNStats::setStateInfo", APIIPC_ERROR_UNEXPECTED);
        return;
    }
    // An agent that leaves the flag out does not want the library's browser.
    bool browser = false;
    const long rc = report->getPXBrowserForCPRemediation(browser);
    if (rc != 0 && !IsMissing(rc)) {
        HVX_LOG_ERROR("CStateTlv::getPXBrowserForCPRemediation", rc);
        return;
    }
    // Read before the flag is set. The first report has nothing meaningful to be compared with, so
    // it keeps the defaults below and is applied as both a valid transition and a network change.
    const bool first = !m_bInitialStateReceived;
    m_bInitialStateReceived = true;

    AgentIfc& agent = *m_pAgentIfc;
    // All held values are copied before any setter runs. Reading them later would compare the
    // report with itself, and the script and onStateChanged would lose the previous state.
    const STATE currentState = agent.getCurrentState();
    const VPNCON_SUBSTATE currentSubState = agent.getCurrentSubState();
    const NETENV_STATE currentEnvironment = agent.getCurrentNetEnvState();
    const NETCTRL_STATE currentControl = agent.getCurrentNetCtrlState();
    const NETWORK_TYPE currentType = agent.getCurrentNetType();
    const bool currentBrowser = agent.isPXBrowserForCPRemediation();
    const bool management = agent.isMgmtAgentConnection();
    const bool mgmtChanged =
        mgmtState != agent.getCurrentMgmtTunState() || mgmtSubState != agent.getCurrentMgmtTunSubState();

    bool valid = true;
    bool networkChanged = true;
    bool resend = false;
    if (!first) {
        valid = isValidStateTransition(currentState, state, currentSubState, subState, environment);
        // The browser flag counts as part of the network state, so a change of that flag alone is
        // passed on too.
        networkChanged = environment != currentEnvironment || control != currentControl || type != currentType ||
                         browser != currentBrowser;
        // The management tunnel coming up takes the network away on purpose:
        // the application need not hear the old state again for it.
        resend = !(networkChanged && !management && environment == currentEnvironment && type == currentType &&
                   currentControl == NETCTRL_AVAILABLE && control == NETCTRL_RESTRICTED && mgmtChanged &&
                   mgmtState == STATE_CONNECTED);
        // Leaves only when all three parts are unchanged. If Connected is repeated but the network
        // control differs, valid is false and networkChanged is true, so the network part still
        // runs.
        if (!networkChanged && !mgmtChanged && !valid)
            return;
    }

    if (networkChanged) {
        // Asked before and after setNetworkStates, because the new states can alter the answer.
        // Scripts hear of a new environment or a changed answer, not of a change in control or
        // type alone.
        const bool couldRemediate = agent.CanRemediateCaptivePortal();
        // With a valid transition the new state is set further down, so the old one is not sent
        // again first. Otherwise resend decides.
        agent.setNetworkStates(environment, control, type, browser, valid ? false : resend);
        const bool canRemediate = agent.CanRemediateCaptivePortal();
        if (environment != currentEnvironment || canRemediate != couldRemediate) {
            CInstanceSmartPtr<CScriptingMgr> scripting(CScriptingMgr::acquireInstance());
            if (scripting.get() != nullptr)
                scripting->NetworkStateChange(environment, canRemediate);
            else
                HVX_LOG_ERROR(kScriptingMgrName, SCRIPTINGMGR_ERROR_NO_INSTANCE);
        }
    }

    // While the adjustment is pending both before and after, the tunnel state is not set, even if
    // the main state differs: Connected to Reconnecting with both sub-states pending is held back.
    const bool mtuPending =
        currentSubState == VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING && subState == VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING;
    if (valid && !mtuPending) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 2, "Setting state '%s' from agent",
                        AgentIfc::getStateText(state, subState, environment).c_str());
        // A report held back (a session taken back) changes nothing here either.
        if (agent.setState(state, subState, first) && state != currentState) {
            // A change of sub-state alone stops at setState; the script and onStateChanged get
            // only real changes of the main state, as a pair of old and new.
            CInstanceSmartPtr<CScriptingMgr> scripting(CScriptingMgr::acquireInstance());
            if (scripting.get() != nullptr)
                scripting->TunnelStateChange(currentState, state);
            else
                HVX_LOG_ERROR(kScriptingMgrName, SCRIPTINGMGR_ERROR_NO_INSTANCE);
            onStateChanged(currentState, state);
        }
    }

    // A client attached as the management agent skips this, so its held management tunnel state is
    // not updated from here.
    if (mgmtChanged && !management) {
        agent.setMgmtTunState(mgmtState, mgmtSubState);
        agent.deliverStats(m_stats);
    }
    // Goes by the reported state and not by whether a transition took place, so a network that
    // becomes usable while the client is already disconnected also starts it.
    if (state == STATE_DISCONNECTED && IsNetworkUsable(environment))
        agent.startAHS(5);
}

// Runs after the agent interface has accepted the new state, and decides which figures to deliver,
// whether session information must be requested, and whether a client started before logon is
// finished.
void ApiIpc::onStateChanged(STATE previous, STATE state)
{
    AgentIfc& agent = *m_pAgentIfc;
    const bool startedBeforeLogon = agent.isOperatingMode(OM_STARTED_BEFORE_LOGON);
    switch (state) {
    case STATE_CONNECTING:
    case STATE_DISCONNECTING:
    case STATE_AUTHENTICATING:
        agent.deliverStats(m_stats);
        break;
    case STATE_CONNECTED:
    case STATE_RECONNECTING:
    case STATE_PAUSING:
    case STATE_PAUSED:
        // Without session information the figures are not delivered yet. The request is queued,
        // and processSessionInfo delivers them when the answer comes.
        if (!m_stats.hasSessionInfo()) {
            if (!requestSessionInfo())
                HVX_LOG_DEBUG('E', "ApiIpc::requestSessionInfo failed");
        } else if (state != STATE_CONNECTED) {
            agent.deliverStats(m_stats);
        } else if (startedBeforeLogon && !agent.isOperatingMode(OM_QUARANTINED)) {
            HVX_LOG_DEBUG('I', "Connected during SBL and session info doesn't have quarantine, exiting.");
            agent.exitNotice("VPN established.  Continuing with login.", kExitSblConnected);
        }
        break;
    case STATE_DISCONNECTED:
        // Only a disconnect that passed through Disconnecting ends the client here. Connected
        // straight to Disconnected before logon counts as a lost session: its statistics are ended
        // and the client stays.
        if (startedBeforeLogon && previous == STATE_DISCONNECTING) {
            HVX_LOG_DEBUG('I', "User disconnected during SBL, exiting.");
            agent.exitNotice("VPN disconnected.  Continuing with login.", kExitSblDisconnected);
            break;
        }
        // The figures are delivered, exported and cleared before the other thread is told of the
        // disconnect.
        endSessionStatistics();
        agent.signalDisconnectedToEventNtfctnThread();
        break;
    case STATE_SSOPOLLING:
        break;
    default:
        HVX_LOG_DEBUG('E', "Unknown VPN connection state.");
        break;
    }
}

void ApiIpc::endSessionStatistics()
{
    // An empty name makes the next session's information set the active host again, even when it
    // is the same host.
    m_activeHostName.clear();
    // The order matters: the figures are marked as disconnected, then delivered and exported, and
    // only then cleared. Clearing first would export a session without its figures.
    m_stats.setDisconnected();
    m_pAgentIfc->unsetOperatingMode(OM_QUARANTINED);
    m_pAgentIfc->deliverStats(m_stats);
    if (!exportStats(std::string()))
        HVX_LOG_DEBUG('E', "ApiIpc::ExportStats Failed");
    if (m_stats.ClearVPNSessionStats())
        m_pAgentIfc->deliverStats(m_stats);
    else
        HVX_LOG_DEBUG('W', "Failed to clear VPN session statistics");
}

void ApiIpc::processSessionInfo(CIpcMessage* message)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "processSessionInfo");
    long rc = 0;
    CSessionInfoTlv info(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CSessionInfoTlv::CSessionInfoTlv", rc);
        return;
    }
    AgentIfc& agent = *m_pAgentIfc;
    // Bits the agent reports are only ever added here.
    unsigned mode = 0;
    rc = info.GetClientOperatingMode(mode);
    LogReadFailure(rc, "CSessionInfoTlv::GetClientOperatingMode", 'W');
    if (rc == 0) {
        if (mode & OM_FIPS)
            agent.setOperatingMode(OM_FIPS);
        if (mode & OM_TRUSTED_NETWORK_DETECTION)
            agent.setOperatingMode(OM_TRUSTED_NETWORK_DETECTION);
    }
    // Unlike the bits above, this mode follows the agent both ways. An unreadable value leaves the
    // mode as it was, and processUserMessage uses it to decide on suppressing errors.
    ALWAYS_ON_VPN alwaysOn = ALWAYS_ON_VPN_OFF;
    rc = info.GetAlwaysOnVPN(alwaysOn);
    LogReadFailure(rc, "CSessionInfoTlv::GetAlwaysOnVPN", 'W');
    if (rc == 0) {
        if (alwaysOn == ALWAYS_ON_VPN_ON)
            agent.setOperatingMode(OM_ALWAYS_ON);
        else
            agent.unsetOperatingMode(OM_ALWAYS_ON);
    }
    // The address is optional, so its absence is no error. It is handed on only in a client with a
    // user interface and a full agent connection.
    std::string logoutUrl;
    rc = info.GetExternalSSOLogoutUrl(logoutUrl);
    if (IsMissing(rc)) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "no external sso logout url received from sessionInfo");
    } else if (rc != 0) {
        HVX_LOG_RC('W', "CSessionInfoTlv::GetExternalSSOLogoutUrl", rc, nullptr);
    } else {
        const bool full = agent.isFullAgentConnection();
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 1, "GetExternalSSOLogoutUrl url=%s isFullAgent=%i",
                        logoutUrl.c_str(), full ? 1 : 0);
        if (agent.isOperatingMode(OM_GUI) && full)
            agent.setExternalSSOLogoutUrl(logoutUrl);
    }

    // An unreadable scope falls through as the user tunnel's.
    CSessionInfoTlv::SESSION_INFO_SCOPE scope = CSessionInfoTlv::SESSION_INFO_SCOPE_USER_TUNNEL;
    rc = info.GetSessionInfoScope(scope);
    LogReadFailure(rc, "CSessionInfoTlv::GetSessionInfoScope", 'W');
    if (rc == 0 && scope == CSessionInfoTlv::SESSION_INFO_SCOPE_MGMT_TUNNEL) {
        // The management tunnel's information stops here, before it can touch quarantine, scripts
        // or the active host. m_bSessionInfoRequested stays set too, so an open request still
        // waits for the user tunnel's information.
        m_stats.setTNDInfo(info);
        agent.deliverStats(m_stats);
        return;
    }

    // Must come before the host comparison below, which reads the server's name back from these
    // statistics.
    m_stats.setSessionInfo(&info);
    QUARANTINE_STATE quarantine = QUARANTINE_STATE_NONE;
    rc = info.GetQuarantineState(quarantine);
    LogReadFailure(rc, "CSessionInfoTlv::GetQuarantineState", 'W');
    if (rc == 0) {
        if (quarantine == QUARANTINE_STATE_QUARANTINED)
            agent.setOperatingMode(OM_QUARANTINED);
        else
            agent.unsetOperatingMode(OM_QUARANTINED);
    }
    std::string invokedBy = "xx";
    rc = info.GetInvokedByCode(invokedBy);
    LogReadFailure(rc, "CSessionInfoTlv::GetInvokedByCode", 'W');
    // Saved because rc is used again. Only "vg" counts as started before logon, and a code that
    // was not read leaves the script manager's setting alone.
    const bool invokedByRead = rc == 0;
    CInstanceSmartPtr<CScriptingMgr> scripting(CScriptingMgr::acquireInstance());
    if (scripting.get() == nullptr) {
        HVX_LOG_ERROR(kScriptingMgrName, SCRIPTINGMGR_ERROR_NO_INSTANCE);
    } else {
        if (invokedByRead)
            scripting->SetInvokedBySBL(invokedBy == "vg");
        std::string script;
        if (info.GetOnConnectScriptName(script) == 0)
            scripting->SetOnConnectScriptName(script);
        // Cleared between the two reads, so the connect script's name cannot pass for the
        // disconnect script's.
        script.clear();
        if (info.GetOnDisconnectScriptName(script) == 0)
            scripting->SetOnDisconnectScriptName(script);
    }

    bool activeHostUpdated = false;
    const std::string serverHost = m_stats.getStatValue(VPNStats::ServerHostName);
    // The test for an empty name is not redundant: if the server's name is empty too, the names
    // are equal, but the active host is still set.
    if ((m_activeHostName.empty() || m_activeHostName != serverHost) && !agent.isStandaloneConnection()) {
        m_activeHostName = serverHost;
        ConnectProtocolType protocol{};
        LogReadFailure(info.GetVpnProtocol(protocol), "CSessionInfoTlv::GetVpnProtocol", 'W');
        std::string friendlyName;
        rc = info.GetSGFriendlyHostName(friendlyName);
        // Tells setActiveHost whether it gets a friendly name or the server's host name standing
        // in for one.
        const bool friendlyFound = rc == 0;
        if (!friendlyFound) {
            LogReadFailure(rc, "CSessionInfoTlv::GetSGFriendlyHostName", 'W');
            friendlyName = m_activeHostName;
        }
        agent.setActiveHost(friendlyName, protocol, friendlyFound);
        activeHostUpdated = true;
    }

    // Unrequested information updates the statistics without being delivered here. The flag is
    // cleared first, so one request leads to one delivery.
    if (m_bSessionInfoRequested) {
        m_bSessionInfoRequested = false;
        agent.deliverStats(m_stats);
        // Only a state that asked for the information comes again with it:
        // not one the client set since (the user's disconnect, a session taken back).
        if (!activeHostUpdated && AgentIfc::IsTunnelUp(agent.getCurrentState())) {
            HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 2, "Setting state '%s' from requested session info",
                            agent.getStateText().c_str());
            // Sets the values the agent interface already holds: nothing changes, but the state is
            // announced again now that its session information is there.
            agent.setState(agent.getCurrentState(), agent.getCurrentSubState(), false);
        }
    }
}

// Counterpart of the Connected branch in onStateChanged, as the state and the information can come
// in either order. If Connected comes first, the exit happens here once the information arrives;
// if the information comes first, onStateChanged makes the exit.
void ApiIpc::checkStartBeforeLogonEnd()
{
    AgentIfc& agent = *m_pAgentIfc;
    if (agent.isOperatingMode(OM_STARTED_BEFORE_LOGON) && agent.getCurrentState() == STATE_CONNECTED &&
        !agent.isOperatingMode(OM_QUARANTINED)) {
        HVX_LOG_DEBUG('I', "Connected during SBL and session info received without quarantine, exiting.");
        agent.exitNotice("VPN established.  Continuing with login.", kExitSblConnected);
    }
}

void ApiIpc::processAgentConnectIfcResponse(CIpcMessage* message)
{
    AgentIfc& agent = *m_pAgentIfc;
    {
        // The lock covers finding and filling the record, so it cannot be taken away halfway
        // through.
        CManualLockGuard guard(agent.getConnectIfcDataLock());
        ConnectIfcData* data = agent.getConnectIfcData();
        if (data == nullptr) {
            HVX_LOG_DEBUG('W', "Agent connect data received without connection data to fill");
            return;
        }
        long rc = 0;
        CConnectIfcDataTLV answer(rc, *message, CDataCrypt::CreateDataCrypt);
        if (rc != 0) {
            HVX_LOG_ERROR("CConnectIfcDataTLV::CConnectIfcDataTLV", rc);
            // An answer that cannot be read returns without marking the record or raising the
            // event.
            return;
        }
        // A failure leaves the record filled as far as the reading got.
        rc = data->populateDataFromTlv(answer);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectIfcData::populateDataFromTlv", rc);
        // Set even after a partial read, because it says that an answer came, not that it was
        // complete.
        data->m_bAgentResponseReceived = true;
    }
    // Raised after the inner block has released the lock, so the thread it wakes can take the
    // record at once.
    agent.activateAgentConnectResponseEvent();
}

void ApiIpc::processInitiateVpn(CIpcMessage* message)
{
    long rc = 0;
    // Built only to check that the message is a well-formed command of this kind; nothing is read
    // from it.
    CApiCommandTlv command(rc, *message, IPC_MSG_API_CMD_INITIATE_CONNECT);
    if (rc != 0) {
        HVX_LOG_ERROR("CApiCommandTlv::CApiCommandTlv", rc);
        return;
    }
    m_pAgentIfc->requestConnect();
}

void ApiIpc::processHostSelection(CIpcMessage* message)
{
    long rc = 0;
    CApiCommandTlv command(rc, *message, IPC_MSG_API_CMD_HOST_SELECTION);
    if (rc != 0) {
        HVX_LOG_ERROR("CApiCommandTlv::CApiCommandTlv", rc);
        CManualLockGuard guard(m_lock);
        // An unreadable request also discards the one held before, under the lock, so a later host
        // selection does not answer an outdated request.
        if (m_pHostSelectionRequest != nullptr)
            m_pHostSelectionRequest->destroyIpcMessage();
        m_pHostSelectionRequest = nullptr;
        return;
    }
    // Stored before startAHS, so that the selection it leads to finds the request to answer.
    setPendingHostSelectionRequest(*message);
    m_pAgentIfc->startAHS(1);
}

void ApiIpc::processNotifyConnectHost(CIpcMessage* message)
{
    long rc = 0;
    CNotifyAgentPreTunnelTlv answer(rc, *message, IPC_MSG_NAPT_CONNECT_HOST);
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv", rc);
        return;
    }
    // A late or mismatching answer is ignored there.
    m_pAgentIfc->activateAgentConnectNotifyResponseEvent(answer);
}

void ApiIpc::processDecodeSSOTokenResponse(CIpcMessage* message)
{
    long rc = 0;
    CNotifyAgentPreTunnelTlv answer(rc, *message, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN);
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::CNotifyAgentPreTunnelTlv", rc);
        return;
    }
    std::string token; // a secret: handed over, never logged
    rc = answer.GetDecodedSSOToken(token);
    if (rc != 0) {
        HVX_LOG_ERROR("CNotifyAgentPreTunnelTlv::GetDecodedSSOToken", rc);
        return;
    }
    // Moved so that this function need not keep a second copy of the token.
    m_pAgentIfc->onSSOTokenDecoded(std::move(token));
}

void ApiIpc::processConnectFailure(CIpcMessage* message)
{
    if (message == nullptr) {
        HVX_LOG_DEBUG('E', "Bad Parameter");
        return;
    }
    long rc = 0;
    CConnectFailureTlv failure(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CConnectFailureTlv::CConnectFailureTlv", rc);
        return;
    }
    CONNECT_FAILURE_REASON reason{};
    rc = failure.GetFailureReason(reason);
    if (rc != 0) {
        HVX_LOG_ERROR("CConnectFailureTlv::GetFailureReason", rc);
        // Without a readable reason, the failure held by the agent interface stays as it was.
        return;
    }
    m_pAgentIfc->SetConnectionFailure(reason);
}

void ApiIpc::processFaultsStatus(CIpcMessage* message)
{
    long rc = 0;
    CServiceFaultTlv fault(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CServiceFaultTlv::CServiceFaultTlv", rc);
        return;
    }
    CServiceFaultTlv::TLV_FAULT_TYPE type{};
    if ((rc = fault.GetType(type)) != 0) {
        HVX_LOG_ERROR("CServiceFaultTlv::GetType", rc);
        return;
    }
    bool status = false;
    // Both type and status must be read. Going on after a failure would report the default false
    // as if the agent had sent it.
    if ((rc = fault.GetStatus(status)) != 0) {
        HVX_LOG_ERROR("CServiceFaultTlv::GetStatus", rc);
        return;
    }
    m_pAgentIfc->sendServiceStatus({{FaultForType(type), status}});
}
