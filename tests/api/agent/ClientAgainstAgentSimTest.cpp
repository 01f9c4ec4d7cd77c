// The public client against hvx-agent-sim, as an application sees it: a
// connect() refused for a missing capability is explained before it returns,
// the library's threads carry names and end with detach(), an agent whose
// key-exchange key is weak is never given the session key, statistics
// deliveries stop and start, and detach() leaves the tunnel up.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AgentTestSupport.h"
#include "apitypes/ApiUtil.h"
#include "ipc/IpcMessageIds.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace client_against_agent_sim_test {

using namespace agenttest;

namespace {

class ClientAgainstAgentSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteSandboxPolicy(kTrustAnyApplication);
        ASSERT_TRUE(m_sim.Start({"--state", "4"})) << m_sim.Errors();
    }

    ScopedLogCapture m_capture;
    TestLogFront m_front;
    ScopedTempDir m_folder;
    AgentSimProcess m_sim{m_folder};
};

size_t Count(const std::vector<std::string>& items, const std::string& wanted)
{
    return static_cast<size_t>(std::count(items.begin(), items.end(), wanted));
}

// The names of this process's threads, as a debugger or top shows them.
size_t ThreadsNamed(const std::string& name)
{
    size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    return count;
}

TEST_F(ClientAgainstAgentSim, AMissingConnectCapabilityIsExplainedBeforeConnectReturns)
{
    const std::string notRequested =
        "notice Connect capability is unavailable. The function was not requested by this application. Contact your "
        "system administrator. " +
        std::to_string(MSGTYPE_ERROR);
    for (const bool eventModel : {true, false}) {
        SCOPED_TRACE(eventModel ? "event model" : "non-event model");
        apitest::RecordingClient client;
        client.eventModel = eventModel;
        ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, false, true)) << m_capture->All();
        EXPECT_FALSE(client.hasFullCapabilities());

        EXPECT_FALSE(client.connect("gateway.test"));
        EXPECT_EQ(1u, Count(client.delivered.What(), notRequested)) << "not told at once";
        client.ProcessEvents();
        EXPECT_EQ(1u, Count(client.delivered.What(), notRequested)) << "told twice";
        client.detach();
    }
}

TEST_F(ClientAgainstAgentSim, LibraryThreadsAreNamedAndEndWithDetach)
{
    auto client = std::make_unique<apitest::RecordingClient>();
    ASSERT_TRUE(client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    EXPECT_EQ(1u, ThreadsNamed("hvx-notify"));
    EXPECT_EQ(1u, ThreadsNamed("hvx-ipc"));

    client->detach();
    // A joined thread may linger in /proc for a moment.
    EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("hvx-notify") == 0 && ThreadsNamed("hvx-ipc") == 0; }, 2000))
        << "still running after detach: " << ThreadsNamed("hvx-notify") << " hvx-notify, "
        << ThreadsNamed("hvx-ipc") << " hvx-ipc";
    client.reset();
}

// A connect refused while the agent runs a tunnel leaves that tunnel alone:
// the application hears its state again, never Disconnected, and the agent
// gets no disconnect.
TEST_F(ClientAgainstAgentSim, AConnectRefusedWhileATunnelRunsLeavesItUp)
{
    m_sim.Stop();
    const std::vector<std::string> resetIn = {"\"dir\":\"in\"", "\"id\":10,"};
    for (const bool eventModel : {true, false}) {
        SCOPED_TRACE(eventModel ? "event model" : "non-event model");
        ScopedTempDir folder;
        AgentSimProcess busy{folder};
        ASSERT_TRUE(busy.Start({"--state", "1"})) << busy.Errors();
        apitest::RecordingClient client;
        client.eventModel = eventModel;
        ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        client.ProcessEvents();
        client.delivered.Clear();

        EXPECT_FALSE(client.connect("gateway.test"));
        // Sent after the refusal on the same connection: whatever the refusal
        // had sent the agent arrives before it.
        client.resetStats();
        ASSERT_TRUE(busy.WaitForLogLine(resetIn)) << m_capture->All();
        client.ProcessEvents();
        EXPECT_TRUE(busy.LogLines({"\"dir\":\"in\"", "\"id\":11,"}).empty()) << "the agent was told to disconnect";
        for (const std::string& item : client.delivered.What()) {
            if (item.rfind("state ", 0) == 0) {
                EXPECT_EQ("state 1 0 Connected", item);
            }
        }
        client.detach();
    }
}

// An agent whose key-exchange key is weak never gets a session key: the
// library gives up on that connection once the first attach's wait for the
// exchange has passed, reports it as an agent it cannot reach and keeps trying
// on the reattach schedule, with the same refusal each time. A client that
// only watches needs no key exchange and is served.
TEST_F(ClientAgainstAgentSim, AnAgentOfferingAWeakKeyIsNeverGivenTheSessionKey)
{
    m_sim.Stop();
    const std::string keyAnswer = "\"id\":" + std::to_string(IPC_MSG_KEY_EXCHANGE) + ",";
    const struct {
        const char* key;
        const char* logged;
    } rows[] = {{"1024", "Agent public key refused: modulus of 1024 bits, at least 2048 required"},
                {"2048:3", "Agent public key refused: unusual public exponent"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        ScopedTempDir folder;
        AgentSimProcess weak{folder};
        ASSERT_TRUE(weak.Start({"--state", "4", "--offer-key", row.key, "--delay-ms", "100"})) << weak.Errors();
        {
            apitest::RecordingClient client;
            ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << "an ordinary client keeps trying";
            EXPECT_TRUE(m_capture->Contains(row.logged)) << m_capture->All();
            EXPECT_TRUE(m_capture->Contains("Failed to exchange keys for obfuscating IPC"));
            client.ProcessEvents();
            const std::vector<std::string> heard = client.delivered.What();
            EXPECT_EQ(1u, Count(heard, "notice No connection to VPN service. Reattach failed. 2"))
                << testing::PrintToString(heard);
            EXPECT_EQ(1u, Count(heard, "state 4 0 Disconnected"));
            EXPECT_FALSE(client.isConnected(true));
            EXPECT_FALSE(client.connect("gateway.test"));
            client.detach();
        }
        EXPECT_TRUE(weak.LogLines({"\"dir\":\"in\"", keyAnswer}).empty()) << "the session key went out";
        EXPECT_TRUE(weak.LogLines({"keys-exchanged"}).empty());
        {
            apitest::RecordingClient watcher;
            ASSERT_TRUE(watcher.attach(CLIENT_TYPE_GUI, false, true));
            EXPECT_TRUE(weak.WaitForLogLine({"\"dir\":\"in\"", "\"id\":15,"}, 10000)) << "no state request";
            watcher.detach();
        }
    }
}

// The statistics are the figures the agent reported last. stopStats() ends
// the deliveries but not the updates: getStats() still delivers, the kept
// figures included what the agent reported meanwhile; startStats() brings the
// deliveries back. Non-event model, so every delivery shows as its own
// callback (the event queue keeps only the newest copy).
TEST_F(ClientAgainstAgentSim, StatisticsDeliveriesStopAndStartWhileTheFiguresStayCurrent)
{
    m_sim.Stop();
    ScopedTempDir folder;
    AgentSimProcess up{folder};
    ASSERT_TRUE(up.Start({"--state", "1"})) << up.Errors();
    const auto stats = [](apitest::RecordingClient& client) {
        std::vector<std::string> items;
        for (const std::string& item : client.delivered.What())
            if (item.rfind("stats ", 0) == 0)
                items.push_back(item);
        return items;
    };
    const std::vector<std::string> statisticsOut = {"\"dir\":\"out\"", "\"id\":4,"};
    apitest::RecordingClient client;
    client.eventModel = false;
    ASSERT_TRUE(client.attach(CLIENT_TYPE_CLI, false, true)) << m_capture->All();
    ASSERT_TRUE(WaitUntil([&] { return Count(stats(client), "stats 5000") > 0; }, 5000)) << m_capture->All();

    client.stopStats();
    client.delivered.Clear();
    const size_t before = up.LogLines(statisticsOut).size();
    client.resetStats();
    ASSERT_TRUE(up.WaitForLogLines(statisticsOut, before + 1)) << "the agent sent no new figures";
    int asked = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            ++asked;
            client.getStats();
            const std::vector<std::string> items = stats(client);
            return !items.empty() && items.back() == "stats 0";
        },
        5000))
        << testing::PrintToString(stats(client));
    // A delivery of the reset's figures would come on the library's thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(static_cast<size_t>(asked), stats(client).size()) << testing::PrintToString(stats(client));

    client.startStats();
    client.delivered.Clear();
    client.resetStats();
    EXPECT_TRUE(WaitUntil([&] { return !stats(client).empty(); }, 5000)) << "no delivery after startStats";
    EXPECT_EQ((std::vector<std::string>{"stats 0"}), stats(client));
    client.detach();
}

// detach() ends this client's connection, not the agent's tunnel: the agent
// hears the client close and no disconnect, and a client attached later hears
// the tunnel up.
TEST_F(ClientAgainstAgentSim, DetachLeavesTheTunnelUp)
{
    m_sim.Stop();
    ScopedTempDir folder;
    AgentSimProcess up{folder};
    ASSERT_TRUE(up.Start({"--state", "1"})) << up.Errors();
    {
        apitest::RecordingClient client;
        ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        client.detach();
    }
    ASSERT_TRUE(up.WaitForLogLine({"\"dir\":\"in\"", "\"id\":13,"})) << "the client did not close";
    EXPECT_TRUE(up.LogLines({"\"dir\":\"in\"", "\"id\":11,"}).empty()) << "the agent was told to disconnect";

    apitest::RecordingClient later;
    ASSERT_TRUE(later.attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    later.ProcessEvents();
    EXPECT_EQ(1u, Count(later.delivered.What(), "state 1 0 Connected"))
        << testing::PrintToString(later.delivered.What());
    later.detach();
}

} // namespace

}  // namespace client_against_agent_sim_test
#endif
