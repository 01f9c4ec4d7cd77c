// The agent dies (killed or stopped) while the application holds a tunnel
// state, in both event models: the application hears Disconnected with a
// failure notice at once, isConnected() says false and the statistics hold no
// figures of the lost session while the agent is away, a disconnect is not
// refused, and once the agent is back its own report stands.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <signal.h>

#include <algorithm>

#include "AgentTestSupport.h"
#include "apitypes/ApiUtil.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace agent_lost_sim_test {

using namespace agenttest;

namespace {

const std::string kLostNotice = "notice Lost connection to VPN service. " + std::to_string(MSGTYPE_INFO);

struct Row {
    const char* name;
    bool eventModel;
    const char* held;     // the agent's state when it dies
    int signal;           // how it dies
    const char* restart;  // the state the agent reports once back
};

// Each held state dies by each signal, each model sees both ends of the outage.
const Row kRows[] = {
    {"event model, tunnel up, killed, the tunnel survived", true, "1", SIGKILL, "1"},
    {"event model, connecting, stopped, the attempt ended", true, "0", SIGTERM, "4"},
    {"no event model, tunnel up, stopped, the tunnel ended", false, "1", SIGTERM, "4"},
    {"no event model, connecting, killed, then connected", false, "0", SIGKILL, "1"},
};

class AgentLostSim : public ::testing::Test {
protected:
    void SetUp() override { WriteSandboxPolicy(kTrustAnyApplication); }

    // Pumps (event model) until the delivery count of prefix reaches count.
    bool HeardCount(apitest::RecordingClient& client, const std::string& prefix, size_t count, int timeoutMs)
    {
        return WaitUntil(
            [&] {
                if (client.eventModel)
                    client.ProcessEvents();
                return Delivered(client, prefix) >= count;
            },
            timeoutMs);
    }
    static size_t Delivered(apitest::RecordingClient& client, const std::string& prefix)
    {
        const std::vector<std::string> items = client.delivered.What();
        return static_cast<size_t>(std::count_if(items.begin(), items.end(), [&](const std::string& item) {
            return item.rfind(prefix, 0) == 0;
        }));
    }
    static std::string LastStats(apitest::RecordingClient& client)
    {
        std::string last;
        for (const std::string& item : client.delivered.What())
            if (item.rfind("stats ", 0) == 0)
                last = item;
        return last;
    }
    static std::string All(apitest::RecordingClient& client)
    {
        return testing::PrintToString(client.delivered.What());
    }

    ScopedLogCapture m_capture;
    TestLogFront m_front;
};

} // namespace

TEST_F(AgentLostSim, TheTunnelStateEndsWithTheAgentAndItsNextReportStands)
{
    FastReattach fast(100);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        ScopedTempDir folder;
        auto sim = std::make_unique<AgentSimProcess>(folder);
        ASSERT_TRUE(sim->Start({"--state", row.held})) << sim->Errors();
        apitest::RecordingClient client;
        client.eventModel = row.eventModel;
        ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        const std::string held = std::string("state ") + row.held + " ";
        ASSERT_TRUE(HeardCount(client, held, 1, 10000)) << All(client);
        const bool up = std::string(row.held) == "1";
        if (up) {
            // The session's figures, as the agent reported them.
            client.getStats();
            ASSERT_TRUE(HeardCount(client, "stats ", 1, 10000)) << All(client);
            ASSERT_NE(LastStats(client), "stats 0");
        }
        EXPECT_TRUE(client.isConnected(true));
        client.delivered.Clear();

        const auto died = Clock::now();
        kill(sim->Pid(), row.signal);
        ASSERT_TRUE(HeardCount(client, "state 4 ", 1, 10000)) << All(client) << m_capture->All();
        EXPECT_LT(Clock::now() - died, std::chrono::milliseconds(1000)) << All(client);
        EXPECT_TRUE(HeardCount(client, kLostNotice, 1, 1000)) << All(client);
        sim->Stop();

        // Through the outage: no tunnel, no figures of the lost session, and a disconnect is no failure.
        EXPECT_FALSE(client.isConnected(true));
        if (up) {
            const size_t stats = Delivered(client, "stats ");
            client.getStats();
            ASSERT_TRUE(HeardCount(client, "stats ", stats + 1, 5000)) << All(client);
            EXPECT_EQ(LastStats(client), "stats 0") << All(client);
        }
        client.disconnect();
        HeardCount(client, "never", 1, 300);
        EXPECT_EQ(Delivered(client, "notice VPN disconnect request failed."), 0u) << All(client);
        EXPECT_EQ(Delivered(client, "state 0 "), 0u) << All(client);
        EXPECT_EQ(Delivered(client, "state 1 "), 0u) << All(client);
        EXPECT_FALSE(client.isConnected(true));

        // Back: its first report is what the application hears.
        sim = std::make_unique<AgentSimProcess>(folder);
        ASSERT_TRUE(sim->Start({"--state", row.restart})) << sim->Errors();
        const std::string back = std::string("state ") + row.restart + " ";
        if (std::string(row.restart) == "4") {
            ASSERT_TRUE(WaitUntil([&] { return !sim->LogLines({"\"dir\":\"out\"", "\"id\":15,"}).empty(); }))
                << m_capture->All();
            HeardCount(client, "never", 1, 300);
            EXPECT_FALSE(client.isConnected(true));
        } else {
            ASSERT_TRUE(HeardCount(client, back, 1, 10000)) << All(client) << m_capture->All();
            EXPECT_TRUE(client.isConnected(true));
        }
        EXPECT_TRUE(sim->LogLines({"\"dir\":\"in\"", "\"id\":11,"}).empty()) << "the agent was told to disconnect";
        client.detach();
    }
}

}  // namespace agent_lost_sim_test
#endif
