// The library's IPC connection against hvx-agent-sim, a separate process in
// the sandbox's network namespace; every wait is bounded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ContextFixture.h"
#include "IpcTestSupport.h"
#include "LibraryClient.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CExtensibleStats.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/CPreferenceUpdateTlv.h"
#include "ipc/CSessionCommandTlv.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/CStatisticsTlv.h"
#include "ipc/CUserMessageTlv.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace {

// Upper limit in milliseconds for a single wait, generous because a separate process has to
// answer.
constexpr int kWaitMs = 10000;

// One simulator process and the library clients that talk to it. A test starts the simulator,
// creates and attaches a client, waits until a message id has arrived often enough, and then
// parses the stored bytes of that message again to look inside.
class AgentSimTest : public ContextFixture {
protected:
    void TearDown() override
    {
        // Clients go before the simulator is stopped, so their connections are not still open when
        // the process ends, and before the base fixture takes down what they may rely on.
        m_clients.clear();
        // Tests that run their own local simulators never start this one, and then there is
        // nothing to stop.
        if (m_sim.Started()) {
            // A result other than 0 fails the test even if its body passed, so a simulator that
            // went wrong unnoticed shows up here with its error output.
            EXPECT_EQ(0, m_sim.Stop()) << m_sim.Errors();
        }
        ContextFixture::TearDown();
    }

    void StartSim(const std::vector<std::string>& args = {})
    {
        // ASSERT_TRUE returns from this helper only; the calling test is marked as failed but is
        // not left.
        ASSERT_TRUE(m_sim.Start(args)) << m_sim.Errors();
    }

    LibraryClient& NewClient()
    {
        // Holding the clients by pointer keeps returned references valid when the vector grows,
        // which matters to a test that uses two clients side by side. The references end with the
        // clear in TearDown.
        m_clients.push_back(std::make_unique<LibraryClient>());
        return *m_clients.back();
    }

    // The attach as the library's agent interface runs it: negotiation, the
    // key exchange when the grant needs keys, then the state request.
    ::testing::AssertionResult Attach(LibraryClient& client, unsigned capability, const std::string& name)
    {
        // Each step that fails returns its own text, with the code in hexadecimal, so the
        // ASSERT_TRUE around the call tells how far the attach came.
        if (const long rc = client.Connect(); rc != 0)
            return ::testing::AssertionFailure() << "connect " << std::hex << rc;
        if (const long rc = client.Negotiate(capability, name); rc != 0)
            return ::testing::AssertionFailure() << "negotiate " << std::hex << rc;
        // Waiting for a stop as well ends the wait early when the connection is lost. The wait
        // then succeeds without a negotiation, so the condition that matters is tested once more.
        if (!StepUntil([&] { return client.Negotiated() || client.Stopped(); }, kWaitMs) || !client.Negotiated())
            return ::testing::AssertionFailure() << "no negotiation reply";
        // Asked only after the negotiation, because the answer depends on what was granted. A
        // client without need of keys skips the whole wait through the short circuit.
        if (client.NeedsKeys() &&
            (!StepUntil([&] { return client.KeysExchanged() || client.Stopped(); }, kWaitMs) ||
             !client.KeysExchanged()))
            return ::testing::AssertionFailure() << "no key exchange (" << std::hex << client.keyExchangeResult
                                                 << ")\n" << SimRecord();
        // This sends the request and does not wait for the answer. Tests that need the state call
        // WaitFor afterwards.
        if (const long rc = client.RequestState(); rc != 0)
            return ::testing::AssertionFailure() << "state request " << std::hex << rc;
        return ::testing::AssertionSuccess();
    }
    // What the simulator logged and wrote to standard error, for a failure message.
    std::string SimRecord() const
    {
        std::string text;
        for (const std::string& line : m_sim.LogLines())
            text += line + "\n";
        return text + m_sim.Errors();
    }
    // The count is the total since the client was created, not the number of new messages. After
    // one statistics message, a caller waiting for the next has to ask for 2. Counting again after
    // the wait makes a connection that stopped too early a failure, while one that stopped after
    // delivering enough still passes.
    bool WaitFor(LibraryClient& client, unsigned id, size_t count = 1)
    {
        return StepUntil([&] { return client.Count(id) >= count || client.Stopped(); }, kWaitMs) &&
               client.Count(id) >= count;
    }
    static STATE StateOf(const LibraryClient::Received& received)
    {
        Frame frame = FrameFromBytes(received.frame);
        long rc = 0;
        CStateTlv state(rc, *frame);
        STATE value = STATE_UNDEFINED;
        // EXPECT is used because ASSERT needs a function returning void. If parsing fails, the
        // undefined state is returned and the caller's comparison fails too.
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, state.getSessionState(value));
        return value;
    }
    // What the client was told, without the attach's own key exchange.
    static std::vector<unsigned> Ids(const LibraryClient& client)
    {
        std::vector<unsigned> ids;
        // Arrival order is kept, so a test can compare the whole conversation at once. Leaving out
        // the key exchange gives clients with and without keys the same list.
        for (const auto& r : client.received) {
            if (r.id != IPC_MSG_KEY_EXCHANGE)
                ids.push_back(r.id);
        }
        return ids;
    }

    // The order of these members matters: the simulator is built from the folder, so the folder
    // has to be constructed first and, being declared first, is removed last.
    ScopedTempDir m_dir;
    AgentSimProcess m_sim{m_dir};
    std::vector<std::unique_ptr<LibraryClient>> m_clients;
};

} // namespace

// Attaches three clients one after the other to the same simulator and checks each attach from
// both ends: what the client received and what the simulator logged.
TEST_F(AgentSimTest, AttachesWithEachCapability)
{
    StartSim();
    struct Row {
        unsigned capability;
        const char* name;
        int scope; // -1: no key exchange
    };
    // Full capability leads to a key exchange with scope 0 and management capability to one with
    // scope 1, while the diminished client gets by without keys.
    const Row rows[] = {
        {kFullCapability, "gui", 0},
        {kManagementCapability, "mgmt", 1},
        {kDiminishedCapability, "cli", -1},
    };
    unsigned peer = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The simulator numbers its connections from 1 in order of arrival, and this counter
        // follows along.
        ++peer;
        LibraryClient& client = NewClient();
        ASSERT_TRUE(Attach(client, row.capability, row.name));
        EXPECT_EQ(row.capability, client.granted);
        EXPECT_EQ("undefined", client.principal);
        // Find returns a pointer that is dereferenced next, so the message must be known to have
        // arrived.
        ASSERT_TRUE(WaitFor(client, IPC_MSG_STATE));
        const LibraryClient::Received& state = *client.Find(IPC_MSG_STATE);
        EXPECT_EQ(0x84U, state.type); // the answer to the request
        EXPECT_EQ(STATE_DISCONNECTED, StateOf(state));
        Frame frame = FrameFromBytes(state.frame);
        long rc = 0;
        CStateTlv report(rc, *frame);
        // Starts as the opposite of the expected value, so the false below has to come from the
        // report.
        bool ownBrowser = true;
        EXPECT_EQ(0, report.getACBrowserForCPRemediation(ownBrowser));
        EXPECT_FALSE(ownBrowser);

        // Log lines of earlier rows are still there, so each search is tied to its own connection.
        // The comma at the end keeps peer 1 from matching a number such as 10.
        const std::string self = "\"peer\":" + std::to_string(peer) + ",";
        if (row.scope >= 0) {
            // The simulator unwrapped the very key this library made.
            EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"keys-exchanged\"", self,
                                              "\"scope\":" + std::to_string(row.scope),
                                              "\"keyRef\":" + std::to_string(client.keyRef)}))
                << m_sim.Errors();
            EXPECT_FALSE(client.scopeRefused);
        } else {
            // Attach passes over the key exchange for this client, so its absence has to be
            // checked separately.
            EXPECT_EQ(nullptr, client.Find(IPC_MSG_KEY_EXCHANGE));
        }
        EXPECT_TRUE(m_sim.WaitForLogLine({"\"dir\":\"out\"", self, "\"name\":\"STATE\"", "\"response\":true"}));
        // Closing this way tells the peer: the simulator must log an incoming IPC_CLOSING frame
        // from this connection.
        client.Close();
        EXPECT_TRUE(m_sim.WaitForLogLine({"\"dir\":\"in\"", self, "\"name\":\"IPC_CLOSING\""}));
    }
}

TEST_F(AgentSimTest, FrameLogHasOneJsonLinePerFrameAndHidesCredentials)
{
    StartSim();
    LibraryClient& client = NewClient();
    // The quotes in the name make the log escape them, and the frames below are searched for the
    // escaped form.
    ASSERT_TRUE(Attach(client, kFullCapability, "gui \"main\""));
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATE));
    // The log belongs to another process, so receiving the answer does not prove its line is
    // written yet. Without this wait the copy taken next could lack the sixth frame.
    ASSERT_TRUE(m_sim.WaitForLogLine({"\"name\":\"STATE\"", "\"dir\":\"out\""}));

    const std::vector<std::string> lines = m_sim.LogLines();
    std::vector<std::string> frames;
    // Sequence numbers start at 1 and have no gaps, whether a line records a frame or an event.
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_EQ(0U, line.find("{\"seq\":" + std::to_string(i + 1) + ",\"ms\":")) << line;
        EXPECT_EQ('}', line.back()) << line;
        // Lines without a direction record events, such as completed key exchanges. They use up
        // sequence numbers but are not frames.
        if (line.find("\"dir\":") != std::string::npos)
            frames.push_back(line);
    }
    // Registration in and out, key exchange out and back, state request and answer.
    ASSERT_EQ(6U, frames.size());
    // The application name is still empty here because this is the frame that brings it; the
    // reply, logged next, already shows it.
    EXPECT_NE(std::string::npos,
              frames[0].find("\"dir\":\"in\",\"peer\":1,\"app\":\"\",\"id\":0,\"name\":\"MESSAGE_TYPE_BITMAP\","
                             "\"type\":5,\"response\":false,\"cookie\":\"0000000000000000\",\"requestId\":0,"
                             "\"peerId\":0,\"headerLength\":26,"));
    EXPECT_NE(std::string::npos, frames[0].find("{\"t\":1,\"basic\":false,\"len\":4,\"hex\":\"1d150000\"}"));
    EXPECT_NE(std::string::npos, frames[1].find("\"dir\":\"out\",\"peer\":1,\"app\":\"gui \\\"main\\\"\""));
    EXPECT_NE(std::string::npos, frames[2].find("\"name\":\"KEY_EXCHANGE\",\"type\":12,\"response\":false"));
    EXPECT_NE(std::string::npos, frames[3].find("\"name\":\"KEY_EXCHANGE\",\"type\":12,\"response\":true"));
    // Both halves of the key exchange are logged with lengths and no bytes. The registration frame
    // above does show its bytes, so their absence here is a choice by message and not a log
    // without hex.
    for (int i : {2, 3}) {
        EXPECT_EQ(std::string::npos, frames[i].find("\"hex\"")) << frames[i];
        EXPECT_NE(std::string::npos, frames[i].find("\"len\":")) << frames[i];
    }
    EXPECT_NE(std::string::npos, frames[4].find("\"dir\":\"in\",\"peer\":1,\"app\":\"gui \\\"main\\\"\",\"id\":15,"
                                                "\"name\":\"STATE\",\"type\":4,\"response\":false,"
                                                "\"cookie\":\"ffffffffffffffff\""));
    // The answer bears the same cookie as the request logged before it, which ties the two
    // together.
    EXPECT_NE(std::string::npos, frames[5].find("\"id\":15,\"name\":\"STATE\",\"type\":4,\"response\":true,"
                                                "\"cookie\":\"ffffffffffffffff\""));
}

// Follows one session from the start parameters through connecting and connected to disconnected,
// with a reset of the counters in between. Message indexes run on through the whole test, so an
// added step shifts those after it.
TEST_F(AgentSimTest, StartParametersWalkToConnectedAndDisconnectWalksDown)
{
    StartSim();
    LibraryClient& client = NewClient();
    ASSERT_TRUE(Attach(client, kFullCapability, "gui"));
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATE));

    long rc = 0;
    CStartParameters start(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, client.Send(start));
    // Statistics come last in the walk, so once they are here the complete order can be compared.
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATISTICS));
    // Acknowledged, then Connecting, Connected and what the client shows of the session.
    EXPECT_EQ((std::vector<unsigned>{IPC_MSG_STATE, IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT, IPC_MSG_STATE, IPC_MSG_STATE,
                                     IPC_MSG_SESSION_INFO, IPC_MSG_STATISTICS}),
              Ids(client));
    Frame ackFrame = FrameFromBytes(client.Find(IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT)->frame);
    CAcknowledge ack(rc, *ackFrame, IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT);
    // Starts at -1 so that 0, the value for success, must have been read from the message.
    int value = -1;
    ASSERT_EQ(0, ack.getAckValue(value));
    EXPECT_EQ(0, value);
    // Index 0 is the answer to the attach, so the walk begins at index 1.
    EXPECT_EQ(STATE_CONNECTING, StateOf(*client.Find(IPC_MSG_STATE, 1)));
    EXPECT_EQ(STATE_CONNECTED, StateOf(*client.Find(IPC_MSG_STATE, 2)));

    Frame statsFrame = FrameFromBytes(client.Find(IPC_MSG_STATISTICS)->frame);
    CStatisticsTlv statsMessage(rc, *statsFrame);
    CExtensibleStats stats(rc);
    ASSERT_EQ(0, statsMessage.GetStatisticsInfo(stats));
    // Values other than zero here give meaning to the zeros expected after the reset.
    EXPECT_EQ(5000U, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_SENT));
    EXPECT_EQ(6000U, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_RECEIVED));
    EXPECT_EQ(125U, stats.getStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED));

    // Resetting the counters answers with zeros.
    CSessionCommandTlv reset(rc, IPC_MSG_CMD_RESETSTATS);
    ASSERT_EQ(0, client.Send(reset));
    // The walk already delivered one statistics message, so the answer to the reset is the second,
    // at index 1.
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATISTICS, 2));
    Frame zeroFrame = FrameFromBytes(client.Find(IPC_MSG_STATISTICS, 1)->frame);
    CStatisticsTlv zeroMessage(rc, *zeroFrame);
    CExtensibleStats zero(rc);
    ASSERT_EQ(0, zeroMessage.GetStatisticsInfo(zero));
    EXPECT_EQ(0U, zero.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_SENT));

    CSessionCommandTlv disconnect(rc, IPC_MSG_CMD_DISCONNECT);
    ASSERT_EQ(0, client.Send(disconnect));
    // Three states have arrived so far: the attach answer, connecting and connected. Disconnecting
    // and disconnected make five, at indexes 3 and 4.
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATE, 5));
    EXPECT_EQ(STATE_DISCONNECTING, StateOf(*client.Find(IPC_MSG_STATE, 3)));
    EXPECT_EQ(STATE_DISCONNECTED, StateOf(*client.Find(IPC_MSG_STATE, 4)));
}

TEST_F(AgentSimTest, AnswersTheLibrarysRequests)
{
    // State 1 makes the simulator begin as connected, so no start parameters are needed.
    StartSim({"--state", "1"});
    LibraryClient& client = NewClient();
    ASSERT_TRUE(Attach(client, kFullCapability, "gui"));
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATE));
    // With the tunnel up the session and its counters come before the state.
    EXPECT_EQ((std::vector<unsigned>{IPC_MSG_SESSION_INFO, IPC_MSG_STATISTICS, IPC_MSG_STATE}), Ids(client));
    EXPECT_EQ(STATE_CONNECTED, StateOf(*client.Find(IPC_MSG_STATE)));

    long rc = 0;
    CSessionInfoTlv sessionRequest(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, client.Send(sessionRequest));
    // The attach already brought one session report, so the requested one is the second.
    ASSERT_TRUE(WaitFor(client, IPC_MSG_SESSION_INFO, 2));
    const LibraryClient::Received& session = *client.Find(IPC_MSG_SESSION_INFO, 1);
    // 0x88 is type 8 with the response bit set, which marks the report as an answer to the
    // request.
    EXPECT_EQ(0x88U, session.type);
    Frame sessionFrame = FrameFromBytes(session.frame);
    CSessionInfoTlv info(rc, *sessionFrame);
    std::string text;
    ASSERT_EQ(0, info.getSGAddr(text));
    EXPECT_EQ("127.0.0.1", text);
    ASSERT_EQ(0, info.getClientIPv4Addr(text));
    EXPECT_EQ("192.0.2.10", text);

    CPreferenceUpdateTlv preferences(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, client.Send(preferences));
    // The answer comes as an acknowledgement with an id of its own and not as another preference
    // message, so that is the id to wait for.
    ASSERT_TRUE(WaitFor(client, IPC_MSG_ACK_AGENT_PREFUPDT_RESULT));

    CNotifyAgentPreTunnelTlv connectHost(rc, IPC_MSG_NAPT_CONNECT_HOST, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, connectHost.SetHostAddress("vpn.example.test"));
    ASSERT_EQ(0, connectHost.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_USER));
    ASSERT_EQ(0, client.Send(connectHost));
    ASSERT_TRUE(WaitFor(client, IPC_MSG_NAPT_CONNECT_HOST));
    Frame hostFrame = FrameFromBytes(client.Find(IPC_MSG_NAPT_CONNECT_HOST)->frame);
    CNotifyAgentPreTunnelTlv hostAnswer(rc, *hostFrame, IPC_MSG_NAPT_CONNECT_HOST);
    ASSERT_EQ(0, rc);
    // False beforehand, so the permission to go on must come from the answer.
    bool proceed = false;
    ASSERT_EQ(0, hostAnswer.GetHostAddress(text));
    EXPECT_EQ("vpn.example.test", text);
    ASSERT_EQ(0, hostAnswer.GetConnectContinue(proceed));
    EXPECT_TRUE(proceed);
    ASSERT_EQ(0, hostAnswer.GetPrimaryHostIPAddress(text));
    EXPECT_EQ("127.0.0.1", text);
    // The string still holds the address from the call before, so finding it empty proves that the
    // getter wrote to it.
    ASSERT_EQ(0, hostAnswer.GetProxyString(text));
    EXPECT_EQ("", text);

    CNotifyAgentPreTunnelTlv sso(rc, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, sso.SetEncodedSSOToken("encoded-token"));
    ASSERT_EQ(0, client.Send(sso));
    ASSERT_TRUE(WaitFor(client, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN));
    Frame ssoFrame = FrameFromBytes(client.Find(IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN)->frame);
    CNotifyAgentPreTunnelTlv ssoAnswer(rc, *ssoFrame, IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN);
    // The simulator returns the token as it was sent, so the decoded text equals the encoded one.
    ASSERT_EQ(0, ssoAnswer.GetDecodedSSOToken(text));
    EXPECT_EQ("encoded-token", text);
    // A wait of 0 looks at the log as it stands. The answer has already arrived, and a line that
    // should not exist would otherwise cost the full waiting time.
    EXPECT_FALSE(m_sim.WaitForLogLine({"encoded-token"}, 0)); // not even as hex: only lengths
    // The same 13 characters written as 26 hex digits, the form in which the log shows the bytes
    // of other frames.
    EXPECT_FALSE(m_sim.WaitForLogLine({"656e636f6465642d746f6b656e"}, 0));

    // A request nobody simulates is answered incapable, carrying its id.
    long built = 0;
    // Built from the base class directly, since the request needs no content, just an id the
    // simulator has no answer for.
    CIPCTLV other(built, IPC_MSG_LAUNCH_CLIENT_APP, static_cast<IPC_MESSAGE_TYPE>(1), IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, client.Send(other));
    ASSERT_TRUE(WaitFor(client, IPC_MSG_ACK_DEPOT_INCAPABLE));
    Frame incapableFrame = FrameFromBytes(client.Find(IPC_MSG_ACK_DEPOT_INCAPABLE)->frame);
    CAcknowledge incapable(rc, *incapableFrame, IPC_MSG_ACK_DEPOT_INCAPABLE);
    // For this acknowledgement the value is the id of the refused request and not a result code,
    // so 0 would be wrong here.
    int value = 0;
    ASSERT_EQ(0, incapable.getAckValue(value));
    EXPECT_EQ(IPC_MSG_LAUNCH_CLIENT_APP, value);
}

TEST_F(AgentSimTest, ScriptRunsOnceTheFirstStateIsAnswered)
{
    // Contains a comment, an empty line and two commands. The comment and the empty line must be
    // skipped, as the list of received ids below would show otherwise.
    WriteTextFile(m_dir / "script", "# notices for the client\nuser-message 2 Hello from the agent\n\nwait 300\n");
    // Commands from the file run before those given with --send, so the 300 ms wait separates the
    // user message from the event.
    StartSim({"--script", m_dir / "script", "--send", "event 1 1", "--send", "statistics", "--send", "state 5"});
    LibraryClient& client = NewClient();
    ASSERT_TRUE(Attach(client, kDiminishedCapability, "cli"));
    // Read after the state request was sent. The simulator may already have answered and begun the
    // script by then, so a little of its wait can lie before this moment.
    const auto answered = Clock::now();
    ASSERT_TRUE(WaitFor(client, IPC_MSG_STATE, 2));
    // 50 ms less than the script's wait, to allow for the part that passed before the clock was
    // read.
    EXPECT_GE(ElapsedMs(answered), 250);
    EXPECT_EQ((std::vector<unsigned>{IPC_MSG_STATE, IPC_MSG_USER_MESSAGE, IPC_MSG_EVENT_NOTIFICATION,
                                     IPC_MSG_STATISTICS, IPC_MSG_STATE}),
              Ids(client));

    long rc = 0;
    Frame noticeFrame = FrameFromBytes(client.Find(IPC_MSG_USER_MESSAGE)->frame);
    CUserMessageTlv notice(rc, *noticeFrame);
    USER_MESSAGE_TYPE kind = USER_MESSAGE_TYPE_FIRST;
    ASSERT_EQ(0, notice.getMessageType(kind));
    EXPECT_EQ(2U, kind);
    std::string text;
    // Set to true first, so that false must come from the message.
    bool translate = true;
    ASSERT_EQ(0, notice.GetMessage(0, text, translate));
    EXPECT_EQ("Hello from the agent", text);
    EXPECT_FALSE(translate);

    Frame eventFrame = FrameFromBytes(client.Find(IPC_MSG_EVENT_NOTIFICATION)->frame);
    CEventNotificationTlv event(rc, *eventFrame);
    // Both variables start with values other than those expected, so each of the two numbers in
    // "event 1 1" has to arrive.
    CEventNotificationTlv::EVENT_CODE code = CEventNotificationTlv::EVENT_PROFILE_CHANGED;
    SYSTEM_RESTART_REASON restart = SYSTEM_RESTART_NONE;
    ASSERT_EQ(0, event.GetEventCode(code));
    ASSERT_EQ(0, event.GetSystemRestartReason(restart));
    EXPECT_EQ(CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED, code);
    EXPECT_EQ(SYSTEM_RESTART_REQUIRED, restart);
    EXPECT_EQ(STATE_PAUSING, StateOf(*client.Find(IPC_MSG_STATE, 1)));
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"event\":\"script-done\""}));

    // The script ran once: a second client sees only its state answer (the
    // tunnel is up while pausing, so the session and counters come first).
    LibraryClient& second = NewClient();
    ASSERT_TRUE(Attach(second, kDiminishedCapability, "cli2"));
    ASSERT_TRUE(WaitFor(second, IPC_MSG_STATE));
    // Longer than the 300 ms wait in the script, so a second run would have had time to deliver
    // its messages and lengthen the list below.
    StepFor(400);
    EXPECT_EQ((std::vector<unsigned>{IPC_MSG_SESSION_INFO, IPC_MSG_STATISTICS, IPC_MSG_STATE}), Ids(second));
}

// Each fault gives the library its documented failure, promptly, and the
// simulator keeps running.
// The pairs a run keeps serve the next run; a kept file that is no pair is
// made anew, and a role nobody attached as keeps nothing.
TEST_F(AgentSimTest, KeptKeyPairsServeTheNextRunAndAGarbledOneIsMadeAnew)
{
    // Lies in the fixture's folder, which outlasts both runs, while each run has a fresh folder
    // for everything else.
    const std::filesystem::path kept = m_dir / "kept";
    std::filesystem::create_directories(kept);
    // The first run finds a file that cannot be read as a key and has to replace it.
    std::ofstream(kept / "user.der") << "not a key";
    const auto keptBytes = [&] {
        std::ifstream file(kept / "user.der", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    std::string first;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ScopedTempDir folder;
        AgentSimProcess sim(folder);
        ASSERT_TRUE(sim.Start({"--kept-keys", kept.string()})) << sim.Errors();
        LibraryClient client;
        ASSERT_EQ(0, client.Connect());
        // Full capability uses the user scope, so user.der is the file this attach needs.
        ASSERT_EQ(0, client.Negotiate(kFullCapability, "cli"));
        ASSERT_TRUE(StepUntil([&] { return client.KeysExchanged() || client.Stopped(); }, kWaitMs));
        EXPECT_TRUE(client.KeysExchanged()) << std::hex << client.keyExchangeResult;
        client.Close(false);
        // The file is read only after the process has ended, so a write during shutdown would be
        // included.
        ASSERT_EQ(0, sim.Stop()) << sim.Errors();
        if (run == 0)
            first = keptBytes();
        EXPECT_NE("not a key", first);
        // In the first run this compares the file with itself. In the second it shows that the
        // pair was used again and not replaced.
        EXPECT_EQ(first, keptBytes());
    }
    // The mode is compared exactly, so read access for the group or for others would fail the
    // test.
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(kept / "user.der").permissions());
    // No client with management capability attached, so no pair for that role may have been
    // written.
    EXPECT_FALSE(std::filesystem::exists(kept / "management.der"));
}

// Runs one simulator per fault and expects the matching error at the client, the matching line in
// the log, and a simulator that still stops normally.
TEST_F(AgentSimTest, FaultFlagsGiveTheLibraryItsDocumentedErrors)
{
    struct Row {
        std::vector<std::string> args;
        unsigned capability;
        long failure;        // 0: attach completes
        const char* logLine; // a record the simulator must write
    };
    // The first row claims a header length of 25 where an ordinary frame has 26. Refusing the key
    // exchange needs a client with full capability, since a diminished one never asks for keys.
    // The delay is no error: that attach has to succeed, only later.
    const Row rows[] = {
        {{"--bad-header-length"}, kDiminishedCapability, IPCTRANSPORT_ERROR_BAD_ID_TAG, "\"headerLength\":25"},
        {{"--drop-after", "2"}, kDiminishedCapability, IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN, "\"event\":\"dropping\""},
        {{"--refuse-key-exchange"}, kFullCapability, IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN,
         "\"event\":\"key-exchange-refused\""},
        {{"--delay-ms", "1200"}, kDiminishedCapability, 0, "\"name\":\"STATE\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[0]);
        ScopedTempDir folder;
        AgentSimProcess sim(folder);
        ASSERT_TRUE(sim.Start(row.args)) << sim.Errors();
        LibraryClient client;
        // Taken before connecting, so a delay at whatever point of the attach is counted.
        const auto started = Clock::now();
        ASSERT_EQ(0, client.Connect());
        ASSERT_EQ(0, client.Negotiate(row.capability, "gui"));
        // Either outcome is accepted here, because some faults end the connection before a
        // negotiation can complete.
        ASSERT_TRUE(StepUntil([&] { return client.Negotiated() || client.Stopped(); }, kWaitMs));
        // A client that needs keys sends no state request in this test. In the row that refuses
        // the exchange it simply waits for the connection to end.
        if (client.Negotiated() && !client.NeedsKeys()) {
            ASSERT_EQ(0, client.RequestState());
        }
        ASSERT_TRUE(StepUntil([&] { return client.Stopped() || client.Count(IPC_MSG_STATE) > 0; }, kWaitMs));
        if (row.failure == 0) {
            EXPECT_TRUE(client.failures.empty());
            EXPECT_GE(ElapsedMs(started), 1200);
        } else {
            ASSERT_FALSE(client.failures.empty());
            // Just the first failure is compared, as it is the one the fault caused directly;
            // later entries are left open.
            EXPECT_EQ(row.failure, client.failures[0]);
            EXPECT_EQ(0U, client.Count(IPC_MSG_STATE));
        }
        EXPECT_TRUE(sim.WaitForLogLine({row.logLine}));
        client.Close(false);
        // A fault given to a client must not bring the simulator down, so each run has to end with
        // 0.
        EXPECT_EQ(0, sim.Stop()) << sim.Errors();
    }
}

TEST(AgentSimCommandLine, HelpAndRefusals)
{
    const std::string sim = HVX_AGENT_SIM_PATH;
    std::string output;
    int status = RunBounded(sim + " --help", output);
    // The exit code has meaning only if the process ended by itself, so that is tested first;
    // death by a signal would fail here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(std::string::npos, output.find("usage: hvx-agent-sim"));
    // One example for each kind of refusal: a state out of range, an option without its value, a
    // bad message type, an unknown command, an unreadable script and an unknown option. The single
    // quotes make the shell pass the user message as one argument.
    for (const char* bad : {" --state 10", " --delay-ms", " --send 'user-message 11 x'", " --send bogus",
                            " --script /nonexistent/script", " --frobnicate"}) {
        SCOPED_TRACE(bad);
        // Standard error is merged into the captured output so that the usage text is found there
        // too. The help call above goes without this.
        status = RunBounded(sim + bad + " 2>&1", output);
        // Refused arguments must give exactly 2, which sets them apart from the 0 of the help.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_NE(std::string::npos, output.find("usage: hvx-agent-sim"));
    }
}
