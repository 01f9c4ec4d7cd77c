// What each message of the agent turns into: frames built with the message
// classes go through the IPC client's dispatcher, and the client internals
// record what reaches them.
#include <gtest/gtest.h>

#include <functional>

// Before the support headers: <sys/mount.h> defines BLOCK_SIZE.
#include "crypto/CSingletonObfuscationMgr.h"

#include "AgentTestSupport.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "ipc/CExtensibleStats.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CIPCTLV.h"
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

using namespace agenttest;

namespace {

// The internals with every operation the handlers reach recorded, and the
// answers the handlers ask for under the test's control.
class MessageInternals : public RecordingInternals {
public:
    // The record belongs to the creator and is held here by reference, so it has to outlive these
    // internals. In the fixture it sits in the MessageScope, which is declared before the client
    // and is therefore destroyed after it.
    MessageInternals(ClientIfcBase* owner, Heard& heard) : RecordingInternals(owner, heard), m_heard(heard) {}

    // A notice becomes one line: type, text, then " (clear)" when the last message is to be
    // cleared. Plain text comes from m_text; when a message with arguments is attached, the
    // catalogue call is given the same string to fill in. A user message of kind 1 with the text
    // "a" is thus heard as "notice 0 a (clear)".
    void notice(CUserNoticeData& data) override
    {
        std::string text = data.m_text;
        if (data.m_pMsgWithArg != nullptr)
            MsgCatalog::getMessage(*data.m_pMsgWithArg, text, true);
        m_heard.Add("notice " + std::to_string(data.m_type) + " " + text + (data.m_clearLastMsg ? " (clear)" : ""));
    }
    // The return value tells the caller whether the message was taken. It comes from
    // takesForwarded, which starts as true, so a forwarded frame counts as handled unless a test
    // says otherwise.
    bool handleIpcMessage(CIpcMessage* message) override
    {
        m_heard.Add("forward " + std::to_string(message->messageId));
        return takesForwarded;
    }
    void startAHS(unsigned int attemptType, const ProxyIfc&) override
    {
        m_heard.Add("ahs " + std::to_string(attemptType));
    }
    // Entry names are appended in list order, each after a space, so the expected strings pin both
    // which fields the prompt has and their order. Entry values are left out of the record.
    void setUserPrompt(ConnectPromptInfo& prompt) override
    {
        std::string names;
        for (const PromptEntry* entry : prompt.getListPromptEntry())
            names += " " + entry->getPromptName();
        m_heard.Add("prompt " + std::to_string(prompt.getConnectPromptType()) + names);
    }
    // The values are stored before the call is recorded, and the three getters below return them.
    // A later report is therefore compared with what the previous one applied, as in the real
    // internals' role. The suffixes appear for true flags alone: environment 64 with a refresh
    // reads "network 64 2 1 refresh".
    void setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type, bool browser,
                          bool refresh) override
    {
        environmentNow = environment;
        controlNow = control;
        typeNow = type;
        m_heard.Add("network " + std::to_string(environment) + " " + std::to_string(control) + " " +
                    std::to_string(type) + (browser ? " browser" : "") + (refresh ? " refresh" : ""));
    }
    NETENV_STATE getCurrentNetEnvState() override { return environmentNow; }
    NETCTRL_STATE getCurrentNetCtrlState() override { return controlNow; }
    NETWORK_TYPE getCurrentNetType() override { return typeNow; }
    bool isPXBrowserForCPRemediation() override { return false; }
    bool CanRemediateCaptivePortal() override { return false; }
    void deliverActiveHost(const std::string& host, ConnectProtocolType, bool isName) override
    {
        m_heard.Add("host " + host + (isName ? " named" : ""));
    }
    void setStats(VPNStats&) override { m_heard.Add("stats"); }
    void signalDisconnectedToEventNtfctnThread() override { m_heard.Add("signal disconnected"); }
    bool suppressConnectionErrorPopups() override { return suppressPopups; }
    bool isVPNServiceReady() override { return serviceReady; }

    // The answers are atomics so that a test can change them while another thread of the client
    // reads them. They start at the undisturbed case: messages taken, popups allowed, service
    // ready. Fresh() makes new internals, so a changed answer has to be set again after it.
    std::atomic<bool> takesForwarded{true};
    std::atomic<bool> suppressPopups{false};
    std::atomic<bool> serviceReady{true};
    // The starting environment 1 and the undefined network type differ from what ReceiveState
    // sends (32 and untrusted), so the first report brings new network values. The control state
    // already matches.
    std::atomic<NETENV_STATE> environmentNow{static_cast<NETENV_STATE>(1)};
    std::atomic<NETCTRL_STATE> controlNow{NETCTRL_AVAILABLE};
    std::atomic<NETWORK_TYPE> typeNow{NETWORK_TYPE_UNDEFINED};

private:
    Heard& m_heard;
};

using FramePtr = std::unique_ptr<CIpcMessage, void (*)(CIpcMessage*)>;

// The frame has to be released with destroyIpcMessage, not delete, hence the custom deleter.
// Callers pass a local body that is gone before the frame is used, so the frame must stand on its
// own. A failed build is recorded as a test failure but does not stop the caller.
FramePtr Frame(const CIPCTLV& body)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, body.getIpcMessage(frame));
    return FramePtr(frame, [](CIpcMessage* built) {
        if (built != nullptr)
            built->destroyIpcMessage();
    });
}

// A body of the given id and type made of raw attributes (basic values, then texts).
FramePtr RawFrame(IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, std::vector<std::pair<unsigned short, unsigned short>> basics,
                  std::vector<std::pair<unsigned short, std::string>> texts = {})
{
    // Attributes go in exactly as listed, repeats included, with all basic values ahead of all
    // texts. Nothing checks them for sense, which allows bodies such as a user message with kind
    // 11, with no kind, or with a count larger than its texts.
    long rc = 0;
    CIPCTLV body(rc, id, type);
    EXPECT_EQ(0, rc);
    for (const auto& [attribute, value] : basics)
        EXPECT_EQ(0, body.AddAttribute(attribute, value));
    for (const auto& [attribute, text] : texts)
        EXPECT_EQ(0, body.addStringValue(attribute, text));
    return Frame(body);
}

// Every client made in the scope gets the message internals.
class MessageScope {
public:
    // The factory is global and captures this scope's address, so the scope must stay where it is
    // and outlive each client made under it. The destructor removes the factory, so later tests
    // get the usual internals again.
    MessageScope()
    {
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            // The client owns the internals; latest is a borrowed pointer to the newest ones and
            // is valid until that client is destroyed. A second client made in the scope would
            // take it over.
            auto internals = std::make_unique<MessageInternals>(owner, heard);
            latest = internals.get();
            return internals;
        });
    }
    ~MessageScope() { SetClientIfcInternalFactoryForTesting(nullptr); }

    Heard heard;
    MessageInternals* latest = nullptr;
};

class AgentMessages : public ::testing::Test {
protected:
    void SetUp() override { Fresh(); }
    // A new client with new internals and an empty record.
    void Fresh()
    {
        // The old client goes first, so whatever its shutdown records is wiped by the Clear that
        // follows. Making the new client runs the factory, which updates latest. The agent and IPC
        // pointers belong to the former internals and have to be fetched again each time.
        m_client.reset();
        m_scope.heard.Clear();
        m_client = std::make_unique<apitest::RecordingBase>();
        ASSERT_NE(nullptr, m_scope.latest);
        m_agent = m_scope.latest->getAgentIfc(true);
        ASSERT_NE(nullptr, m_agent);
        m_ipc = m_agent->getApiIpc();
        ASSERT_NE(nullptr, m_ipc);
    }
    // The client is destroyed here while the factory, the record and the log capture are still
    // alive, since its shutdown may still write to them.
    void TearDown() override { m_client.reset(); }

    MessageInternals& Internals() { return *m_scope.latest; }
    // The frame is only lent. With a temporary argument it is destroyed as soon as this call's
    // full expression ends, so handling has to be done with it, or have copied what it needs, by
    // then.
    void Receive(const FramePtr& frame) { m_ipc->ReceiveForTesting(frame.get()); }
    // A state report as the agent sends it.
    void ReceiveState(STATE state, VPNCON_SUBSTATE subState = VPNCON_SUBSTATE_NORMAL,
                      NETENV_STATE environment = static_cast<NETENV_STATE>(32))
    {
        // All the network values are filled in, so that a test varies nothing but what it passes.
        // Repeating a call with the same arguments gives an identical report, and passing another
        // environment is the way to provoke a network change.
        long rc = 0;
        CStateTlv report(rc);
        ASSERT_EQ(0, rc);
        report.setSessionState(state);
        report.setSessionSubState(subState);
        report.setNetEnvState(environment);
        report.setNetCtrlState(NETCTRL_AVAILABLE);
        report.setNetType(NETWORK_TYPE_UNTRUSTED);
        report.setACBrowserForCPRemediation(false);
        Receive(Frame(report));
    }
    std::vector<std::string> Heard() { return m_scope.heard.Items(); }

    // Members are destroyed in reverse order: the client before the scope that holds its record
    // and factory, and the log capture last. The two raw pointers at the end own nothing and are
    // valid as long as the current client.
    apitest::LogCapture m_log;
    MessageScope m_scope;
    std::unique_ptr<apitest::RecordingBase> m_client;
    AgentIfc* m_agent = nullptr;
    ApiIpc* m_ipc = nullptr;
};

FramePtr Ack(IPC_MESSAGE_ID id, int value)
{
    // Value 0 stands for success and another value for a refusal: 7 for the pre-tunnel result
    // leads to the error notice and a disconnected state, while 0 leaves no trace in the record.
    long rc = 0;
    CAcknowledge ack(rc, id, IPC_RESPONSE_AS_MESSAGE);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, ack.setAckValue(value));
    return Frame(ack);
}

FramePtr UserMessage(unsigned kind, const std::string& text)
{
    // The text is added as not to be translated, so it should reach the notice unchanged, percent
    // signs included. Kinds 0 and 11 are not built here but with RawFrame.
    long rc = 0;
    CUserMessageTlv message(rc, static_cast<USER_MESSAGE_TYPE>(kind));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, message.AddMessage(text, false));
    // The message count: the class has no setter for it.
    EXPECT_EQ(0, message.AddAttribute(7, 1));
    return Frame(message);
}

FramePtr Terminate(uint32_t reason, uint64_t delayMs)
{
    // The reason decides the outcome and the delay decides when: reason 1 with 5000 ms merely
    // leaves a terminate request pending, whereas reasons 2 and 8 with delay 0 take effect during
    // the call.
    long rc = 0;
    CTerminateTlv terminate(rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, terminate.SetReasonCode(static_cast<CTerminateTlv::REASON_CODE>(reason)));
    EXPECT_EQ(0, terminate.SetDelayLimit(delayMs));
    return Frame(terminate);
}

FramePtr ServiceFault(uint32_t type, bool status)
{
    // The type is cast from a plain number so that a test can also send one without a meaning of
    // its own; 9 is reported as status 2, while 1 and 2 become 3 and 4.
    long rc = 0;
    CServiceFaultTlv fault(rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, fault.SetType(static_cast<CServiceFaultTlv::TLV_FAULT_TYPE>(type)));
    EXPECT_EQ(0, fault.SetStatus(status));
    return Frame(fault);
}

FramePtr Command(IPC_MESSAGE_ID id)
{
    // A command carries little beyond its id, which also makes it the carrier for WithId.
    long rc = 0;
    CApiCommandTlv command(rc, id, IPC_RESPONSE_AS_MESSAGE);
    EXPECT_EQ(0, rc);
    return Frame(command);
}

FramePtr WithId(FramePtr frame, unsigned id)
{
    // Only the id in the finished frame changes; the body stays that of the original command. That
    // is enough for messages that are forwarded or rejected by id before their body is read. The
    // field is one byte wide, so an id above 255 would wrap.
    frame->messageId = static_cast<uint8_t>(id);
    return frame;
}

// Every kind of agent message and what it becomes.
TEST_F(AgentMessages, EachKindIsDispatchedToItsEffect)
{
    // The frame is a function rather than a ready frame, so it is built inside the loop, after the
    // client and the log have been renewed. An empty heard list is a claim too: nothing may reach
    // the internals.
    struct Row {
        const char* what;
        std::function<FramePtr()> frame;
        std::vector<std::string> heard;
        const char* logged;                // a record the handling leaves, or null
        std::function<bool(AgentIfc&, ApiIpc&)> check; // further effect, or null
    };
    const std::vector<Row> rows = {
        {"tunnel start acknowledged", [] { return Ack(IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT, 0); }, {}, nullptr, nullptr},
        {"tunnel start refused", [] { return Ack(IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT, 7); },
         {"notice 0 Error initiating VPN session.", "state 4 0"},
         "Error initiating VPN session: received failed ACK value '7'", nullptr},
        {"preference update refused", [] { return Ack(IPC_MSG_ACK_AGENT_PREFUPDT_RESULT, 1); },
         {"notice 0 Failed to update preferences."}, "Agent Preference Update", nullptr},
        {"depot incapable", [] { return Ack(IPC_MSG_ACK_DEPOT_INCAPABLE, 0); }, {"state 4 0"},
         "Depot incapable of ACK.", nullptr},
        {"statistics before any session information",
         [] {
             // Had the values been passed on, setStats would have left a "stats" entry; the empty
             // expectation shows that they are not while no session information has come.
             long rc = 0;
             CStatisticsTlv statistics(rc);
             CExtensibleStats values(rc);
             statistics.SetStatisticsInfo(values);
             return Frame(statistics);
         },
         {}, nullptr, nullptr},
        {"user message", [] { return UserMessage(2, "Look %s %n here"); }, {"notice 2 Look %s %n here"}, nullptr,
         nullptr},
        {"proxy credentials wanted",
         [] {
             // With the NTLM scheme and no realm, the prompt gains proxyauthority in place of
             // proxyrealm. No gateway name is set, so no "host" entry comes before the prompt,
             // unlike the requests made by ProxyRequestFrame.
             long rc = 0;
             CProxyAuthentication request(rc, IPC_RESPONSE_AS_MESSAGE);
             request.SetServerName("proxy.test");
             request.SetScheme("NTLM");
             return Frame(request);
         },
         {"prompt 2 proxyhostdata proxyuser proxypswd proxyauthority"}, "type: NTLM",
         [](AgentIfc& agent, ApiIpc& ipc) {
             // Beyond the prompt, the request has to stay open: the agent keeps the proxy it was
             // told of and the IPC client keeps the request, since the user's later answer needs
             // both.
             return agent.getProxy() != nullptr && agent.getProxy()->getProxyType() == PROXY_TYPE_NTLM &&
                    ipc.HasProxyRequestForTesting();
         }},
        {"local LAN asked",
         [] {
             // The question is answered without the user: a message with the same id is queued for
             // the agent, and nothing is shown.
             long rc = 0;
             CLocalLAN request(rc, IPC_RESPONSE_AS_MESSAGE);
             return Frame(request);
         },
         {}, nullptr,
         [](AgentIfc&, ApiIpc& ipc) { return ipc.QueuedIdsForTesting() == std::vector<unsigned>{IPC_MSG_LOCALLAN}; }},
        {"termination for a service failure", [] { return Terminate(2, 0); },
         {"state 4 0", "notice 3 The VPN service has failed. Contact your help desk."}, nullptr,
         [](AgentIfc& agent, ApiIpc& ipc) {
             // After a service failure the connection is gone at once, but attaching again is left
             // as a deferred action, to be picked up outside the handler. Reading the action also
             // resets it, so it can be checked just once.
             return !agent.isConnectedToAgent() &&
                    ipc.getAndResetDeferredIpcCallbackAction() == ApiIpc::DEFERRED_REATTACH;
         }},
        {"termination once the user tunnel started", [] { return Terminate(8, 0); },
         {"exit 0 Exiting. User tunnel started."}, nullptr, nullptr},
        {"termination at shutdown waits for the delay", [] { return Terminate(1, 5000); }, {},
         "Processing Agent terminate reason '1'",
         [](AgentIfc& agent, ApiIpc&) { return agent.isTerminateRequestPending(); }},
        {"termination that cannot be read",
         [] {
             // The type is altered after the frame is complete, so the id still leads to the
             // terminate handling but unpacking fails. The client then exits with a messaging
             // error instead of acting on reason 2.
             FramePtr frame = Terminate(2, 0);
             frame->type = 1;
             return frame;
         },
         {"exit 0 Exiting. Messaging problems during VPN service shutdown."}, "unpacking IPC message", nullptr},
        {"first state report",
         [] {
             // As this is the first report for a new client, the state is heard as "initial 4 0"
             // and not as "state 4 0". The network values come before it, and the automatic
             // headend selection follows last, so the expected order matters.
             long rc = 0;
             CStateTlv report(rc);
             report.setSessionState(STATE_DISCONNECTED);
             report.setNetEnvState(static_cast<NETENV_STATE>(32));
             report.setNetCtrlState(NETCTRL_AVAILABLE);
             report.setNetType(NETWORK_TYPE_UNTRUSTED);
             report.setACBrowserForCPRemediation(false);
             return Frame(report);
         },
         {"network 32 2 1", "initial 4 0", "stats", "stats", "signal disconnected", "stats", "ahs 5"}, nullptr,
         nullptr},
        {"session information",
         [] {
             long rc = 0;
             CSessionInfoTlv info(rc);
             info.setSGHostName("gateway.test");
             return Frame(info);
         },
         {"host gateway.test"}, nullptr, nullptr},
        {"connect-interface data without a record", [] { return RawFrame(IPC_MSG_CONNECTIFCDATA, static_cast<IPC_MESSAGE_TYPE>(IpcCatalogueType(IPC_MSG_CONNECTIFCDATA)), {}); },
         {}, "Agent connect data received without connection data to fill", nullptr},
        {"agent asks to connect", [] { return Command(IPC_MSG_API_CMD_INITIATE_CONNECT); }, {}, nullptr,
         [](AgentIfc& agent, ApiIpc&) { return agent.isConnectRequestPending(); }},
        {"agent asks for a headend", [] { return Command(IPC_MSG_API_CMD_HOST_SELECTION); }, {"ahs 1"}, nullptr,
         nullptr},
        {"connect-host answer nobody waits for",
         [] {
             // The answer is well formed; what it lacks is a caller waiting for it. It must end in
             // a log record and leave the internals untouched.
             long rc = 0;
             CNotifyAgentPreTunnelTlv answer(rc, IPC_MSG_NAPT_CONNECT_HOST);
             return Frame(answer);
         },
         {}, "AgentIfc::processAgentConnectNotifyResponseTLV", nullptr},
        {"connect failure",
         [] {
             // The reason is stored, not announced: the internals hear nothing, and the value 5 is
             // read back from the agent.
             long rc = 0;
             CConnectFailureTlv failure(rc);
             failure.SetFailureReason(static_cast<CONNECT_FAILURE_REASON>(5));
             return Frame(failure);
         },
         {}, nullptr, [](AgentIfc& agent, ApiIpc&) { return agent.GetConnectionFailure(true) == 5u; }},
        {"single-sign-on token answer without a request",
         [] {
             // The token is chosen to be recognizable, because the loop below searches the log for
             // it after each row. An answer without a request is dropped without revealing it.
             long rc = 0;
             CNotifyAgentPreTunnelTlv answer(rc, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN);
             answer.SetDecodedSSOToken("secret-token");
             return Frame(answer);
         },
         {}, nullptr, nullptr},
        {"service fault of type 1", [] { return ServiceFault(1, true); }, {"status 3=1"}, nullptr, nullptr},
        {"service fault of type 2", [] { return ServiceFault(2, false); }, {"status 4=0"}, nullptr, nullptr},
        {"service fault of another type", [] { return ServiceFault(9, true); }, {"status 2=1"}, nullptr, nullptr},
        {"event notification",
         [] {
             long rc = 0;
             CEventNotificationTlv event(rc);
             event.SetEventCode(CEventNotificationTlv::EVENT_PROFILE_CHANGED);
             return Frame(event);
         },
         {"forward 45"}, nullptr, nullptr},
        {"user authentication", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 24); },
         {"forward 24"}, nullptr, nullptr},
        {"downloader arguments asked", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 25); },
         {"forward 25"}, nullptr, nullptr},
        {"certificate enrollment", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 27); },
         {"forward 27"}, nullptr, nullptr},
        {"redirect", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 28); }, {"forward 28"}, nullptr,
         nullptr},
        {"certificate expiry warning", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 34); },
         {"forward 34"}, nullptr, nullptr},
        {"management downloader arguments", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 38); },
         {"forward 38"}, nullptr, nullptr},
        {"downloader result", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 9); }, {},
         "Received unrecognized message ID 'ACK_DOWNLOADERRESULT", nullptr},
        {"preference update from the agent", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 17); },
         {}, "Received unrecognized message ID 'PREFERENCE_UPDATE", nullptr},
        {"id beyond the known ones", [] { return WithId(Command(IPC_MSG_API_CMD_INITIATE_CONNECT), 47); }, {},
         "Received unrecognized message ID 'UNKNOWN", nullptr},
    };
    // A new client for each row keeps a pending request, a held proxy or a first-report flag of
    // one row from changing the next. The log is cleared after Fresh(), so records from the change
    // of clients cannot satisfy a row's expected text.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        m_log.Clear();
        Receive(row.frame());
        // The whole list is compared, so an extra, missing or reordered call fails the row. The
        // log is checked more loosely, by a substring, and a null there makes no claim.
        EXPECT_EQ(row.heard, Heard());
        if (row.logged != nullptr) {
            EXPECT_TRUE(m_log.Contains(row.logged)) << m_log.All();
        }
        if (row.check) {
            EXPECT_TRUE(row.check(*m_agent, *m_ipc));
        }
        EXPECT_FALSE(m_log.Contains("secret-token"));
    }
}

// The notice each user-message kind becomes, the forms of its text, and the
// error kinds that may be suppressed.
TEST_F(AgentMessages, UserMessages)
{
    // suppressPopups is the answer the handler gets when it asks; suppressedMode is the operating
    // mode expected afterwards, and it is compared just for the error kinds that lead to a notice.
    struct Row {
        const char* what;
        std::function<FramePtr()> frame;
        bool suppressPopups;
        std::vector<std::string> heard;
        bool suppressedMode; // operating mode 0x2000 afterwards
    };
    // Raw bodies need the message type that belongs to this id, or they would fail in unpacking
    // before their attributes are looked at. It is taken from the catalogue instead of being
    // written out.
    const auto type = static_cast<IPC_MESSAGE_TYPE>(IpcCatalogueType(IPC_MSG_USER_MESSAGE));
    const std::vector<Row> rows = {
        {"kind 1 clears the last message", [] { return UserMessage(1, "a"); }, false, {"notice 0 a (clear)"}, false},
        {"kind 2", [] { return UserMessage(2, "a"); }, false, {"notice 2 a"}, false},
        {"kind 3", [] { return UserMessage(3, "a"); }, false, {"notice 3 a"}, false},
        {"kind 4", [] { return UserMessage(4, "a"); }, false, {"notice 4 a"}, false},
        {"kind 5", [] { return UserMessage(5, "a"); }, false, {"notice 0 a"}, false},
        {"kind 5 suppressed still shows and marks the mode", [] { return UserMessage(5, "a"); }, true,
         {"notice 0 a"}, true},
        {"kind 6 is dropped", [] { return UserMessage(6, "a"); }, false, {}, false},
        {"kind 7", [] { return UserMessage(7, "a"); }, false, {"notice 0 a"}, false},
        {"kind 7 suppressed is dropped", [] { return UserMessage(7, "a"); }, true, {}, false},
        {"kind 8", [] { return UserMessage(8, "a"); }, false, {"notice 1 a"}, false},
        {"kind 9", [] { return UserMessage(9, "a"); }, false, {"notice 7 a"}, false},
        {"kind 10", [] { return UserMessage(10, "a"); }, false, {"notice 8 a"}, false},
        {"kind 0", [type] { return RawFrame(IPC_MSG_USER_MESSAGE, type, {{1, 0}, {7, 1}, {6, 0}}, {{5, "a"}}); },
         false, {"notice 3 a"}, false},
        {"kind 11", [type] { return RawFrame(IPC_MSG_USER_MESSAGE, type, {{1, 11}, {7, 1}, {6, 0}}, {{5, "a"}}); },
         false, {"notice 3 a"}, false},
        {"no kind", [type] { return RawFrame(IPC_MSG_USER_MESSAGE, type, {{7, 1}, {6, 0}}, {{5, "a"}}); }, false,
         {"notice 3 a"}, false},
        {"three texts, the last unreadable",
         [type] {
             // The count says three but two texts are present, so the loop over the count meets a
             // gap. "one " and "two" are joined and the third place is filled with "(missing
             // value)", which gives "one two(missing value)".
             return RawFrame(IPC_MSG_USER_MESSAGE, type, {{1, 2}, {7, 3}, {6, 0}, {6, 0}}, {{5, "one "}, {5, "two"}});
         },
         false, {"notice 2 one two(missing value)"}, false},
        // Text parts marked for translation are looked up in the catalogue;
        // one that no catalogue has stays as it is.
        {"texts marked for translation",
         [type] {
             return RawFrame(IPC_MSG_USER_MESSAGE, type, {{1, 3}, {7, 2}, {6, 1}, {6, 1}},
                             {{5, "Tunnel "}, {5, "ready."}});
         },
         false, {"notice 3 Tunnel ready."}, false},
        {"translated and plain texts",
         [] {
             // Translation is chosen per part, and the parts are joined afterwards as plain text:
             // "Look ", "%s " and "here" give "Look %s here". The "%s" must not be taken for a
             // placeholder. The count is again added by hand.
             long rc = 0;
             CUserMessageTlv message(rc, static_cast<USER_MESSAGE_TYPE>(2));
             EXPECT_EQ(0, rc);
             EXPECT_EQ(0, message.AddMessage("Look ", true));
             EXPECT_EQ(0, message.AddMessage("%s ", false));
             EXPECT_EQ(0, message.AddMessage("here", true));
             EXPECT_EQ(0, message.AddAttribute(7, 3));
             return Frame(message);
         },
         false, {"notice 2 Look %s here"}, false},
        {"text with arguments, one of them missing",
         [type] {
             // Here the first text is a pattern and the others are its arguments. Three are
             // announced and two given, so the placeholders become "first", "second" and "(missing
             // value)", and the closing full stop is kept.
             return RawFrame(IPC_MSG_USER_MESSAGE, type, {{1, 2}, {4, 3}},
                             {{2, "%s gone %s %s."}, {3, "first"}, {3, "second"}});
         },
         false, {"notice 2 first gone second (missing value)."}, false},
        {"text without arguments stands as it is",
         [type] { return RawFrame(IPC_MSG_USER_MESSAGE, type, {{1, 3}}, {{2, "100% %s"}}); }, false,
         {"notice 3 100% %s"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Fresh();
        // These settings go on the new internals, so they have to follow Fresh(). The mode is set
        // before each message: a plain kind 5 or 7 must then be seen to clear it, which could not
        // be told apart from doing nothing if it began cleared.
        Internals().suppressPopups = row.suppressPopups;
        Internals().setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
        Receive(row.frame());
        EXPECT_EQ(row.heard, Heard()) << m_log.All();
        // Kinds other than 5 and 7 leave the mode alone; 5 and 7 set or clear it.
        const bool errorKind = std::string(row.what).rfind("kind 5", 0) == 0 || std::string(row.what).rfind("kind 7", 0) == 0;
        // Error rows are found by how their description begins, so renaming one changes what is
        // checked. The dropped kind 7 has an empty heard list and is passed over here; its mode
        // value in the table is not compared.
        if (errorKind && !row.heard.empty()) {
            EXPECT_EQ(row.suppressedMode, Internals().isOperatingMode(OM_ERROR_NOTICES_SUPPRESSED));
        }
    }
}

TEST_F(AgentMessages, StateReportsFollowTheTransitionRules)
{
    // The rules are tried first on the static function, without a client. Staying in one state
    // counts as a change while connected or reconnecting if the sub-state differs (connected 0 to
    // 2), but not while disconnected or paused. A connected session cannot fall back to connecting
    // or authenticating, and a disconnected one cannot start disconnecting.
    const auto env = static_cast<NETENV_STATE>(32);
    struct Row {
        STATE from;
        STATE to;
        uint32_t fromSub;
        uint32_t toSub;
        bool valid;
    } rows[] = {
        {STATE_CONNECTED, STATE_CONNECTED, 0, 0, false},
        {STATE_CONNECTED, STATE_CONNECTED, 0, 2, true},
        {STATE_RECONNECTING, STATE_RECONNECTING, 1, 0, true},
        {STATE_DISCONNECTED, STATE_DISCONNECTED, 0, 1, false},
        {STATE_PAUSED, STATE_PAUSED, 0, 4, false},
        {STATE_CONNECTED, STATE_CONNECTING, 0, 0, false},
        {STATE_CONNECTED, STATE_AUTHENTICATING, 0, 0, false},
        {STATE_DISCONNECTED, STATE_DISCONNECTING, 0, 0, false},
        {STATE_CONNECTED, STATE_DISCONNECTING, 0, 0, true},
        {STATE_DISCONNECTED, STATE_CONNECTING, 0, 0, true},
        {STATE_CONNECTING, STATE_CONNECTED, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
        EXPECT_EQ(row.valid, ApiIpc::isValidStateTransition(row.from, row.to, static_cast<VPNCON_SUBSTATE>(row.fromSub),
                                                            static_cast<VPNCON_SUBSTATE>(row.toSub), env));
    }
    // The log is not cleared between rows, so this asks that at least one of the refused
    // transitions was logged.
    EXPECT_TRUE(m_log.Contains("Bad state transition detected."));

    // Connected, then a step back to connecting: refused, yet the new network values are applied.
    ReceiveState(STATE_CONNECTED);
    // The first report leaves its own network and initial-state entries, which would hide what the
    // second one causes.
    m_scope.heard.Clear();
    ReceiveState(STATE_CONNECTING, VPNCON_SUBSTATE_NORMAL, static_cast<NETENV_STATE>(64));
    EXPECT_EQ((std::vector<std::string>{"network 64 2 1 refresh"}), Heard());
    EXPECT_EQ(STATE_CONNECTED, m_agent->getCurrentState());

    // A sub-state change while connected is forwarded; adjusting the MTU twice is not.
    m_scope.heard.Clear();
    // The environment stays at 64, the value applied just before, so no network entry is expected.
    // Of the two equal reports the first changes the sub-state from normal to 512, and the second
    // changes nothing: one entry for two frames.
    ReceiveState(STATE_CONNECTED, VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING, static_cast<NETENV_STATE>(64));
    ReceiveState(STATE_CONNECTED, VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING, static_cast<NETENV_STATE>(64));
    EXPECT_EQ((std::vector<std::string>{"state 1 512"}), Heard());
}

TEST_F(AgentMessages, TheFirstReportAfterEachAttachIsTheInitialState)
{
    // The first report is heard in full and then discarded, so the comparison below covers the
    // repeated one alone.
    ReceiveState(STATE_DISCONNECTED);
    m_scope.heard.Clear();
    // The same state again changes nothing the application would see.
    ReceiveState(STATE_DISCONNECTED);
    EXPECT_EQ(std::vector<std::string>{}, Heard());
}

TEST_F(AgentMessages, StartBeforeLogonEndsWithExitNotices)
{
    // The mode has to be set before the first report. Disconnecting comes first so that the
    // following disconnected report is a real transition, heard as "state 4 0", and not the
    // initial state; the exit notice follows from that transition.
    Internals().setOperatingMode(OM_STARTED_BEFORE_LOGON);
    ReceiveState(STATE_DISCONNECTING);
    m_scope.heard.Clear();
    ReceiveState(STATE_DISCONNECTED);
    EXPECT_EQ((std::vector<std::string>{"state 4 0", "exit 100010 VPN disconnected.  Continuing with login.",
                                        "ahs 5"}),
              Heard());

    // Connected, and then the session information: the login goes on.
    Fresh();
    // Fresh() replaced the internals and the mode with them, so it is set again. Being connected
    // is not enough for the exit notice: the record is cleared after that report, and the notice
    // has to come with the session information.
    Internals().setOperatingMode(OM_STARTED_BEFORE_LOGON);
    ReceiveState(STATE_CONNECTED);
    m_scope.heard.Clear();
    long rc = 0;
    CSessionInfoTlv info(rc);
    info.setSGHostName("gateway.test");
    Receive(Frame(info));
    const auto heard = Heard();
    // back() on an empty vector is undefined, so an empty record has to end the test here. Only
    // the last entry is fixed; what the session information causes before it is left open.
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ("exit 100002 VPN established.  Continuing with login.", heard.back());
}

// A session key in the process-wide key store, so proxy credentials can be protected.
struct SessionKey {
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow;
    // the null check then guards the key generation. The holder keeps the key store for the
    // lifetime of this object, so a test must keep it in scope until the credentials have been
    // sent.
    SessionKey()
    {
        CSingletonObfuscationMgr* keys = nullptr;
        EXPECT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(keys));
        holder.AttachInstance(keys);
        unsigned keyRef = 0;
        if (keys != nullptr) {
            EXPECT_EQ(0, keys->GenerateSymmetricKey(keyRef));
        }
    }
    CInstanceSmartPtr<CSingletonObfuscationMgr> holder;
};

auto ProxyRequestFrame(const char* realm, const char* scheme)
{
    // A null realm or scheme is left out of the message altogether, which is not the same as
    // sending it empty. The gateway name is always set, and it causes the "host gateway.test"
    // entry.
    long rc = 0;
    CProxyAuthentication message(rc, IPC_RESPONSE_AS_MESSAGE);
    message.SetServerName("proxy.test");
    if (realm != nullptr)
        message.SetRealm(realm);
    if (scheme != nullptr)
        message.SetScheme(scheme);
    message.SetSGDomainName("gateway.test");
    return Frame(message);
}

TEST_F(AgentMessages, ProxyRequests)
{
    const auto request = ProxyRequestFrame;
    // A realm always means Basic.
    Receive(request("corp", "NTLM"));
    // The realm wins over the NTLM scheme sent with it: the prompt asks for proxyrealm and has no
    // proxyauthority, and the stored proxy type is Basic.
    EXPECT_EQ((std::vector<std::string>{"host gateway.test", "prompt 2 proxyhostdata proxyrealm proxyuser proxypswd"}),
              Heard());
    ASSERT_NE(nullptr, m_agent->getProxy());
    EXPECT_EQ(PROXY_TYPE_BASIC, m_agent->getProxy()->getProxyType());

    // Not ready yet: the prompt waits and is offered once the service is.
    Fresh();
    // Set after Fresh(), whose new internals start as ready. The gateway host is still delivered
    // at once; only the prompt is held back.
    Internals().serviceReady = false;
    Receive(request(nullptr, nullptr));
    EXPECT_EQ((std::vector<std::string>{"host gateway.test"}), Heard());
    EXPECT_TRUE(m_agent->isAgentRequestPending());
    EXPECT_TRUE(m_ipc->HasPendingProxyPromptForTesting());
    // A step while the service is still not ready must neither offer the prompt nor lose it, so
    // the record stays at its single host entry. The step after the service becomes ready shows
    // the prompt and ends both pending marks.
    m_ipc->AfterStepForTesting();
    EXPECT_EQ(1u, Heard().size());
    Internals().serviceReady = true;
    m_ipc->AfterStepForTesting();
    EXPECT_EQ("prompt 2 proxyhostdata proxyuser proxypswd", Heard().back());
    EXPECT_FALSE(m_ipc->HasPendingProxyPromptForTesting());
    EXPECT_FALSE(m_agent->isAgentRequestPending());

    // Once the user has given credentials, the next request is answered at once.
    const SessionKey key;
    // The session key above has to exist before the credentials are set, because they are
    // protected as they are stored. createCrypto comes first for the same reason.
    ProxyIfc answered(PROXY_TYPE_BASIC, true);
    answered.createCrypto();
    ASSERT_EQ(0, answered.setProxyUser("user"));
    ASSERT_EQ(0, answered.setProxyPswd("proxy-password"));
    m_agent->setProxy(&answered);
    m_scope.heard.Clear();
    // Neither a prompt nor the already known host is reported this time; the stored credentials go
    // straight into the queue as a proxy message, and the log reports success without the
    // password.
    Receive(request(nullptr, nullptr));
    EXPECT_EQ(std::vector<std::string>{}, Heard());
    EXPECT_EQ(std::vector<unsigned>{IPC_MSG_PROXYAUTH}, m_ipc->QueuedIdsForTesting());
    EXPECT_TRUE(m_log.Contains("Successfully sent proxy data to agent."));
    EXPECT_FALSE(m_log.Contains("proxy-password"));
}

// The user's answer to the agent's proxy prompt is sent once, protected, and
// only while the agent's request and the proxy it named are held.
TEST_F(AgentMessages, TheUsersProxyAnswerReachesTheAgentOnce)
{
    // Without a request from the agent there is no proxy to answer for, so the call ends in an
    // error record and an empty queue.
    m_ipc->processProxyAuth();
    EXPECT_TRUE(m_log.Contains("Unable to process remote proxy request.  Please try again."));
    EXPECT_EQ(std::vector<unsigned>{}, m_ipc->QueuedIdsForTesting());

    const SessionKey key;

    Receive(ProxyRequestFrame(nullptr, nullptr));
    ASSERT_NE(nullptr, m_agent->getProxy());
    // The prompt is filled by the held proxy itself, so the answers have exactly the entries that
    // were asked for. The ASSERTs matter because the entries are dereferenced right after.
    ConnectPromptInfo answers("Connect");
    m_agent->getProxy()->setConnectPromptInfo(answers);
    ASSERT_NE(nullptr, answers.getPromptEntry("proxyuser"));
    ASSERT_NE(nullptr, answers.getPromptEntry("proxypswd"));
    answers.getPromptEntry("proxyuser")->setValue("user");
    answers.getPromptEntry("proxypswd")->setValue("proxy-password");

    // Answers to another kind of prompt are not the agent's.
    answers.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    // A credentials answer must not use up the request: nothing is queued and the proxy stays
    // held, so the proper answer below can still be sent from the same object.
    m_agent->sendResponse(answers);
    EXPECT_EQ(std::vector<unsigned>{}, m_ipc->QueuedIdsForTesting());
    ASSERT_NE(nullptr, m_agent->getProxy());

    answers.setConnectPromptType(CONNECT_PROMPT_PROXY);
    // Sending ends the exchange: the message is queued and the agent lets go of the proxy, which
    // is the condition that stops a second answer.
    m_agent->sendResponse(answers);
    EXPECT_EQ(std::vector<unsigned>{IPC_MSG_PROXYAUTH}, m_ipc->QueuedIdsForTesting());
    EXPECT_TRUE(m_log.Contains("Successfully sent proxy data to agent."));
    EXPECT_FALSE(m_log.Contains("proxy-password"));
    EXPECT_EQ(nullptr, m_agent->getProxy());

    // The same answers again find no proxy held, so the queue still contains the one message from
    // before.
    m_agent->sendResponse(answers);
    EXPECT_EQ(std::vector<unsigned>{IPC_MSG_PROXYAUTH}, m_ipc->QueuedIdsForTesting());
}

} // namespace
