// The client internals against hvx-agent-sim, a separate process in the
// sandbox's network namespace; every wait is bounded.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <cstdio>
#include <filesystem>
#include <thread>

#include "AgentTestSupport.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CIPCTLV.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/IIpcResponseCB.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

using namespace agenttest;

namespace {

std::string HexOf(const std::string& text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

void WriteTextFileWithFolders(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteTextFile(path, text);
}

class AgentSim : public ::testing::Test {
protected:
    // One simulator run: its own folder, frame log and process.
    struct SimRun {
        ScopedTempDir folder;
        AgentSimProcess process{folder};
    };

    void TearDown() override
    {
        m_client.reset();
        m_runs.clear();
    }
    // A new simulator (each with its own frame log); m_sim names the latest.
    void StartSim(const std::vector<std::string>& args = {})
    {
        m_runs.push_back(std::make_unique<SimRun>());
        ASSERT_TRUE(Sim().Start(args)) << Sim().Errors();
    }
    AgentSimProcess& Sim() const { return m_runs.back()->process; }
    void MakeClient() { m_client = std::make_unique<apitest::RecordingBase>(); }
    AgentIfc* Agent() { return m_scope.Agent(); }
    std::string Record() const
    {
        if (m_runs.empty())
            return "(no simulator)";
        std::string text;
        for (const std::string& line : Sim().LogLines())
            text += line + "\n";
        return text + Sim().Errors();
    }
    // The frames of id the simulator read, in order.
    std::vector<std::string> FramesIn(unsigned id) const
    {
        std::vector<std::string> frames;
        const std::string wanted = "\"id\":" + std::to_string(id) + ",";
        for (const std::string& line : Sim().LogLines())
            if (line.find("\"dir\":\"in\"") != std::string::npos && line.find(wanted) != std::string::npos)
                frames.push_back(line);
        return frames;
    }

    apitest::LogCapture m_log;
    std::vector<std::unique_ptr<SimRun>> m_runs;
    InternalsScope m_scope;
    std::unique_ptr<apitest::RecordingBase> m_client;
};

TEST_F(AgentSim, AttachWithEachCapabilityValue)
{
    struct Row {
        bool full;
        bool management;
        const char* granted;  // the negotiation reply's bitmap, as the frame log shows it
        const char* keyEvent; // the simulator's key-exchange record, or null when no keys are needed
    } rows[] = {
        {true, false, "1d150000", "\"scope\":0"},
        {false, true, "191d0000", "\"scope\":1"},
        {false, false, "19050000", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.granted);
        StartSim();
        MakeClient();
        EXPECT_TRUE(Agent()->AgentAttach(row.full, row.management)) << Record();
        EXPECT_EQ(row.full, Agent()->isFullAgentConnection());
        EXPECT_EQ(row.management, Agent()->isMgmtAgentConnection());
        EXPECT_TRUE(Sim().WaitForLogLine({"\"dir\":\"out\"", "\"id\":0,", row.granted}));
        if (row.keyEvent != nullptr)
            EXPECT_TRUE(Sim().WaitForLogLine({"keys-exchanged", row.keyEvent})) << Record();
        else
            EXPECT_FALSE(Sim().WaitForLogLine({"keys-exchanged"}, 200));
        // The agent's own state is the first the client hears; no placeholder comes before it.
        const auto heard = m_scope.heard.Items();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ("status 1=0", heard[0]);
        ASSERT_GE(heard.size(), 2u);
        EXPECT_EQ("initial 4 0", heard[1]);
        EXPECT_TRUE(m_log.Contains("Attached to Agent IPC"));
        m_client.reset();
        // Detach says goodbye to the agent.
        EXPECT_EQ(1u, FramesIn(13).size()) << Record();
        Sim().Stop();
        m_scope.heard.Clear();
        m_log.Clear();
    }
}

TEST_F(AgentSim, AgentReportingConnectedIsTheInitialState)
{
    StartSim({"--state", "1"});
    MakeClient();
    ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
    EXPECT_EQ(1u, m_scope.heard.Count("initial 1 0"));
    EXPECT_EQ(0u, m_scope.heard.Count("initial -1 0"));
    EXPECT_TRUE(Agent()->isTunnelActive());
}

// The agent's unsolicited messages, pushed by the simulator once attached,
// each reaching the client as its effect.
TEST_F(AgentSim, AgentMessagesReachTheClient)
{
    StartSim({"--send", "user-message 2 Careful now", "--send", "ack 3 5", "--send", "ack 18 1", "--send",
              "service-fault 2 1", "--send", "local-lan", "--send", "state 1"});
    MakeClient();
    ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
    ASSERT_TRUE(Sim().WaitForLogLine({"script-done"})) << Record();
    for (const char* heard : {"notice 2 Careful now", "notice 0 Error initiating VPN session.", "state 4 0",
                              "notice 0 Failed to update preferences.", "status 4=1", "state 1 0"})
        EXPECT_TRUE(m_scope.heard.WaitFor(heard)) << heard << "\n" << Record();
    // Local LAN access is always wanted: the answer carries the flag 1.
    EXPECT_TRUE(Sim().WaitForLogLine(
        {"\"dir\":\"in\"", "\"id\":7,", "\"response\":true", "\"t\":1,\"basic\":true,\"len\":2,\"hex\":\"0001\""}))
        << Record();
    // Connected without session information: the library asks for it.
    EXPECT_TRUE(Sim().WaitForLogLine({"\"dir\":\"in\"", "\"id\":16,"})) << Record();

    // A termination with a delay: information now, the exit notice once the delay has passed. It may come
    // once attached, or be read while the attach still waits for the state (as a busy machine delivers it
    // together with the state answer).
    for (const char* when : {"--send", "--before-state"}) {
        SCOPED_TRACE(when);
        m_client.reset();
        Sim().Stop();
        m_scope.heard.Clear();
        StartSim({when, "terminate 7 100"});
        MakeClient();
        ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
        EXPECT_TRUE(m_scope.heard.WaitFor("exit 100001 Exiting. Bypassing start before logon.")) << Record();
        EXPECT_EQ(1u, m_scope.heard.Count("notice 3 Exiting. Bypassing start before logon."));
    }
}

TEST_F(AgentSim, AgentStartedLaterIsAttachedOnTheReattachTimer)
{
    FastReattach fast(100);
    MakeClient();
    EXPECT_FALSE(Agent()->AgentAttach(true, false));
    ASSERT_TRUE(m_scope.heard.WaitFor("notice 2 No connection to VPN service. Reattaching..."));
    StartSim();
    ASSERT_TRUE(m_scope.heard.WaitFor("initial 4 0")) << Record();
    EXPECT_TRUE(Agent()->isConnectedToAgent());
    EXPECT_TRUE(m_log.WaitForRecord({"Re-attached to Agent IPC in '", "attempt(s), Total IPC outage was"}));
    EXPECT_TRUE(Sim().WaitForLogLine({"keys-exchanged"}));
}

TEST_F(AgentSim, AgentStoppedMidSessionIsReattached)
{
    FastReattach fast(100);
    StartSim();
    MakeClient();
    ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
    Sim().Stop();
    ASSERT_TRUE(m_scope.heard.WaitFor("notice 2 Lost connection to VPN service. Reattaching..."));
    EXPECT_TRUE(m_scope.heard.WaitFor("notice 2 Lost connection to VPN service. Reattach failed."));
    StartSim();
    ASSERT_TRUE(m_scope.heard.WaitFor("initial 4 0", 2)) << Record();
    EXPECT_TRUE(m_log.WaitForRecord({"Re-attached to Agent IPC in '"}));
    EXPECT_TRUE(Agent()->isConnectedToAgent());
    EXPECT_TRUE(Agent()->isFullAgentConnection());
}

// Each misbehaviour of the simulator ends in its documented result, never a
// crash or a hang: the attach call returns, detach ends the thread.
TEST_F(AgentSim, FaultFlagsGiveTheirResults)
{
    FastReattach fast(100);
    struct Row {
        std::vector<std::string> flags;
        bool attached;
        const char* heard; // something the client must hear
        const char* logged;
        bool sendAfterAttach = false; // one more message reaches the agent after the attach
    } rows[] = {
        {{"--delay-ms", "300"}, true, "initial 4 0", "Attached to Agent IPC"},
        // The simulator closes the connection after reading the library's answer.
        {{"--refuse-key-exchange"}, false, "notice 2 Lost connection to VPN service. Reattach failed.",
         "Agent IPC connection lost while waiting for the initial VPN state"},
        {{"--bad-header-length"}, false, "notice 2 Lost connection to VPN service. Reattaching...",
         "Agent IPC connection lost while waiting for the initial VPN state"},
        {{"--drop-after", "4"}, true, "notice 2 Lost connection to VPN service. Reattaching...",
         "IPC Read Callback", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flags[0]);
        StartSim(row.flags);
        MakeClient();
        EXPECT_EQ(row.attached, Agent()->AgentAttach(true, false)) << Record();
        if (row.sendAfterAttach) {
            long rc = 0;
            CIPCTLV body(rc, IPC_MSG_CMD_RESETSTATS, IpcCatalogueType(IPC_MSG_CMD_RESETSTATS));
            CIpcMessage* frame = nullptr;
            ASSERT_EQ(0, body.getIpcMessage(frame));
            EXPECT_EQ(0, Agent()->SendIpcMessageToAgent(*frame));
            frame->destroyIpcMessage();
        }
        EXPECT_TRUE(m_scope.heard.WaitFor(row.heard)) << Record();
        EXPECT_TRUE(m_log.WaitForRecord({row.logged})) << m_log.All();
        m_client.reset();
        Sim().Stop();
        m_scope.heard.Clear();
        m_log.Clear();
    }
}

// The preferences of every scope go to the agent with the profile's name and
// the remembered headend-selection cache count; without a connection the
// application hears that saving failed.
TEST_F(AgentSim, SaveGlobalPreferencesHandsTheAgentEveryPreference)
{
    WriteTextFileWithFolders(HvxInstallRoot() + "/vpn/profile/corp.xml",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                             "<AutoConnectOnStart UserControllable=\"true\">true</AutoConnectOnStart>\n"
                             "</ClientInitialization>\n</Profile>\n");
    MakeClient();
    EXPECT_FALSE(Agent()->saveGlobalPreferences());
    EXPECT_TRUE(m_log.Contains("Error requesting the agent to update global preferences."));
    EXPECT_EQ(1u, m_scope.heard.Count("notice 0 Error saving preferences. Please retry, or restart Veltrane Halvex."));
    m_client.reset();

    StartSim();
    MakeClient();
    ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
    ASSERT_TRUE(Agent()->saveGlobalPreferences());
    ASSERT_TRUE(Sim().WaitForLogLine({"\"dir\":\"out\"", "\"id\":18,"})) << Record();
    const std::vector<std::string> frames = FramesIn(17);
    ASSERT_EQ(1u, frames.size()) << Record();
    // AutoConnectOnStart (6) as the profile sets it, not the default "false".
    EXPECT_NE(std::string::npos,
              frames[0].find("\"hex\":\"06000000\"},{\"t\":3,\"basic\":false,\"len\":5,\"hex\":\"" +
                             HexOf("true") + "00\"}"))
        << frames[0];
}

// Messages the connection manager prepares reach the agent as they are; the
// host selection answers the agent's pending request, never an absent one.
TEST_F(AgentSim, PreparedMessagesAndHostSelectionReachTheAgent)
{
    StartSim();
    MakeClient();
    ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();

    Agent()->setHostSelection("vpn.example.com");
    EXPECT_TRUE(m_log.Contains("MESSAGE_ID_API_CMD_HOST_SELECTION request message is NULL"));
    long rc = 0;
    CApiCommandTlv request(rc, IPC_MSG_API_CMD_HOST_SELECTION, reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x55}));
    CIpcMessage* frame = nullptr;
    ASSERT_EQ(0, request.getIpcMessage(frame));
    Agent()->getApiIpc()->setPendingHostSelectionRequest(*frame);
    frame->destroyIpcMessage();
    Agent()->setHostSelection("");
    EXPECT_TRUE(m_log.Contains("Selected host is empty."));
    Agent()->setHostSelection("vpn.example.com");
    Agent()->setHostSelection("vpn.example.com"); // the same request answered again

    CNotifyAgentPreTunnelTlv notice(rc, IPC_MSG_NAPT_CONNECT_FAILURE);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0, Agent()->sendPreTunnelNotification(notice));

    CStartParameters parameters(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(Agent()->getApiIpc()->sendStartParams(parameters));
    ASSERT_TRUE(m_scope.heard.WaitFor("state 1 0")) << Record();

    ASSERT_TRUE(WaitUntil([&] { return FramesIn(IPC_MSG_API_CMD_HOST_SELECTION).size() == 2; })) << Record();
    for (const std::string& answer : FramesIn(IPC_MSG_API_CMD_HOST_SELECTION)) {
        EXPECT_NE(std::string::npos, answer.find("\"response\":true")) << answer;
        EXPECT_NE(std::string::npos, answer.find(HexOf("vpn.example.com"))) << answer;
    }
    EXPECT_EQ(1u, FramesIn(IPC_MSG_NAPT_CONNECT_FAILURE).size()) << Record();
    EXPECT_EQ(1u, FramesIn(IPC_MSG_STARTPARMS).size()) << Record();
}

// Three producer threads queue numbered messages; the simulator reads each
// producer's messages in its order, all written by the IPC thread.
TEST_F(AgentSim, ProducersMessagesArriveInEachProducersOrder)
{
    StartSim();
    MakeClient();
    ASSERT_TRUE(Agent()->AgentAttach(true, false)) << Record();
    constexpr int kProducers = 3;
    constexpr int kEach = 20;
    std::vector<std::thread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([this, producer] {
            for (int i = 0; i < kEach; ++i) {
                long rc = 0;
                CIPCTLV body(rc, IPC_MSG_CMD_RESETSTATS, IpcCatalogueType(IPC_MSG_CMD_RESETSTATS));
                const uint32_t mark = static_cast<uint32_t>(producer << 8 | i);
                body.AddAttribute(1, sizeof(mark), reinterpret_cast<const unsigned char*>(&mark));
                CIpcMessage* frame = nullptr;
                ASSERT_EQ(0, body.getIpcMessage(frame));
                EXPECT_EQ(0, Agent()->SendIpcMessageToAgent(*frame));
                frame->destroyIpcMessage();
            }
        });
    }
    for (auto& thread : producers)
        thread.join();
    ASSERT_TRUE(WaitUntil([&] { return FramesIn(10).size() == kProducers * kEach; })) << Record();
    int next[kProducers] = {};
    for (const std::string& frame : FramesIn(10)) {
        const size_t at = frame.find("\"hex\":\"");
        ASSERT_NE(std::string::npos, at) << frame;
        unsigned bytes[4] = {};
        ASSERT_EQ(4, std::sscanf(frame.c_str() + at + 7, "%2x%2x%2x%2x", &bytes[0], &bytes[1], &bytes[2], &bytes[3]));
        const int producer = static_cast<int>(bytes[1]);
        ASSERT_LT(producer, kProducers);
        EXPECT_EQ(next[producer], static_cast<int>(bytes[0])) << "producer " << producer;
        next[producer] = static_cast<int>(bytes[0]) + 1;
    }
    // The key-exchange answer and the state request came first.
    EXPECT_EQ(static_cast<unsigned>(kProducers * kEach + 2), Agent()->getApiIpc()->WrittenCountForTesting());
}

TEST_F(AgentSim, HundredClientsWithTheAgentPresentLeaveNothingBehind)
{
    StartSim();
    {
        MakeClient();
        Agent()->AgentAttach(true, false);
        m_client.reset();
    }
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    for (int i = 0; i < 100; ++i) {
        MakeClient();
        EXPECT_TRUE(Agent()->AgentAttach(i % 3 == 0, i % 3 == 1)) << Record();
        m_client.reset();
    }
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
    EXPECT_EQ(descriptors, CountEntries("/proc/self/fd"));
    EXPECT_EQ(0u, PreferenceMgr::GetAcquisitionCount());
    EXPECT_FALSE(m_log.Contains("Memory Leak!"));
    EXPECT_FALSE(m_log.Contains("PreferenceMgr instance leak"));
}

} // namespace
#endif
