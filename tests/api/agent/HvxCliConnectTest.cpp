// hvxcli connect and disconnect, the real program against hvx-agent-sim in the
// sandbox: each refusal of a connect request before the gateway is contacted
// (whole output and exit status), and the disconnect of a running tunnel as the
// agent sees it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ApiTestSupport.h"
#include "HvxCliTestSupport.h"
#include "apitypes/ApiUtil.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
using hvxclitest::CliRun;
using hvxclitest::kRoot;

namespace {
class HvxCliConnect : public hvxclitest::HvxCliTest {};

// The order of the frames of the simulator's log that hold every fragment of
// one of the wanted lines, as indexes into wanted (-1: none of them).
std::vector<int> FrameOrder(const std::vector<std::string>& lines, const std::vector<std::vector<std::string>>& wanted)
{
    std::vector<int> order;
    for (const std::string& line : lines) {
        for (size_t i = 0; i < wanted.size(); ++i) {
            bool all = true;
            for (const std::string& fragment : wanted[i])
                all = all && line.find(fragment) != std::string::npos;
            if (all) {
                order.push_back(static_cast<int>(i));
                break;
            }
        }
    }
    return order;
}
} // namespace

// Every gate that refuses a connect before the connection manager takes it:
// the client says why, reports Disconnected (not where it asks the user to
// wait, nor over a running tunnel) and exits 1; the agent never hears of the
// gateway, nor of a disconnect, and the refused host does not become the
// default host.
TEST_F(HvxCliConnect, EachGateRefusesWithItsNotice)
{
    struct Case {
        const char* name;
        std::vector<std::string> simArgs; // empty: no agent at all
        std::string host;
        std::function<void()> before;
        std::string out;
    };
    // The default host first, and a second one that the refusal over a running tunnel names.
    std::filesystem::create_directories(kRoot + "/vpn/profile");
    WriteTextFile(kRoot + "/vpn/profile/gateways.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<Hosts>"
                  "<HostEntry><HostName>Gateway</HostName><HostAddress>gateway.test</HostAddress></HostEntry>"
                  "<HostEntry><HostName>Other</HostName><HostAddress>nosuch.test</HostAddress></HostEntry>"
                  "</Hosts>\n</Profile>\n");
    std::unique_ptr<apitest::RecordingClient> holder;
    const Case cases[] = {
        {"empty host", {"--state", "4"}, "", nullptr,
         "Current State (4): Disconnected\nNotice (Info): Ready to connect.\nNotice (Info): \n"
         "Notice (Unknown): Please enter a secure gateway to connect to.\n"},
        // The refusal's Disconnected comes while the Always On status prompt
        // waits: the states wait for the prompt, and the notice, produced
        // after the state of the attach, with them.
        {"Always On, host outside the profiles", {"--state", "4", "--policy", "4"}, "elsewhere.test", nullptr,
         "User Message: \nCurrent State (4): Disconnected\n"
         "Notice (Info): Connections to this secure gateway are not permitted.\n"},
        {"another application holds the connect capability", {"--state", "4"}, "gateway.test",
         [&] {
             holder = std::make_unique<apitest::RecordingClient>();
             ASSERT_TRUE(holder->attach(CLIENT_TYPE_GUI, true, true));
         },
         "Current State (4): Disconnected\nNotice (Info): Ready to connect.\n"
         "Notice (Error): Connect capability is unavailable. Another Veltrane Halvex application acquired it. "
         "Terminating the other application and restarting this application may resolve this issue. Otherwise, "
         "contact your system administrator.\n"},
        // The agent runs a tunnel: the connection manager does not start
        // another, and the refused host is named nowhere.
        {"agent busy with a tunnel", {"--state", "1"}, "nosuch.test", nullptr,
         "Current State (1): Connected\nNotice (Info): Connected to gateway.test.\n"
         "Notice (Error): Current state: Connected. A new connection will not be initiated.\n"},
        // The agent asked for proxy credentials before the client was ready: the
        // client holds that prompt, and a connect must wait for it to be answered.
        {"agent busy with its own proxy request",
         {"--state", "4", "--before-state", "proxy-auth proxy.test"}, "gateway.test", nullptr,
         "Current State (4): Disconnected\nNotice (Info): Ready to connect.\n"
         "Notice (Info): Agent is processing a connect request. Please wait.\n"},
        {"no agent", {}, "gateway.test", nullptr,
         "Notice (Warn): No connection to VPN service. Reattach failed.\nCurrent State (4): Disconnected\n"
         "Notice (Error): Connect capability is unavailable because the VPN service is unavailable.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSimProcess sim(m_folder);
        if (!c.simArgs.empty()) {
            ASSERT_TRUE(sim.Start(c.simArgs)) << sim.Errors();
        }
        if (c.before)
            c.before();
        const CliRun run = Run({"connect", c.host, "alice", "s3cret"});
        EXPECT_EQ(run.out, c.out) << run.err;
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(sim.LogLines({"\"id\":23,"}).empty()) << "the agent heard of a gateway";
        EXPECT_TRUE(sim.LogLines({"\"dir\":\"in\"", "\"id\":11,"}).empty()) << "the agent was told to disconnect";
        EXPECT_EQ(Run({"defaultHost"}).out, "Default host: Gateway\n");
        holder.reset();
        sim.Stop();
    }
}

// A disconnect of a running tunnel: the agent gets the disconnect command and
// reports Disconnecting and Disconnected, the client shows both and exits 0,
// and the connection manager's clean-up then tells the agent that no request
// runs any more (cancelled).
TEST_F(HvxCliConnect, DisconnectWalksTheTunnelDownAndEndsTheRequest)
{
    // The library reports Disconnecting itself right after it asks the agent,
    // then the agent does; the end of the request reports Disconnected once
    // more. The agent answers late, so that its Disconnecting cannot come
    // first (the library's own then repeats the state and says nothing).
    StartSim({"--state", "1", "--delay-ms", "300"});
    const CliRun run = Run({"disconnect"});
    // Each state's notice comes with it, before the next state.
    EXPECT_EQ(run.out, "Current State (1): Connected\nNotice (Info): Connected to gateway.test.\n"
                       "Current State (3): Disconnecting\nNotice (Info): Disconnect in progress, please wait...\n"
                       "Current State (3): Disconnecting\nNotice (Info): Disconnect in progress, please wait...\n"
                       "Current State (4): Disconnected\nNotice (Info): Ready to connect.\n"
                       "Notice (Info): Ready to connect.\n")
        << run.err;
    EXPECT_EQ(run.status, 0);
    ASSERT_TRUE(m_sim.WaitForLogLine({"\"dir\":\"in\"", "\"id\":32,"}, 5000)) << run.err;
    const std::vector<int> order =
        FrameOrder(m_sim.LogLines(), {{"\"dir\":\"in\"", "\"id\":11,"},
                                      {"\"dir\":\"out\"", "\"id\":15,", "\"t\":1,\"basic\":false,\"len\":4,\"hex\":\"03"},
                                      {"\"dir\":\"out\"", "\"id\":15,", "\"t\":1,\"basic\":false,\"len\":4,\"hex\":\"04"},
                                      {"\"dir\":\"in\"", "\"id\":32,"}});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}
#endif
