// The client side of automatic headend selection against hvx-agent-sim: when
// a request runs a selection or reuses the last one, what the result does
// (host list, automatic connect, the answer to the agent's host-selection
// request), switching the feature off, and restricted caching. The gateways
// are delaying relays on loopback addresses of the sandbox's namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "DelayRelay.h"
#include "SandboxGuard.h"
#include "config/PreferenceMgr.h"
#include "connect/CHeadendSelection.h"
#include "foundation/InstallRoot.h"
#include "ipc/IpcMessageIds.h"
#include "proxy/ProxyIfc.h"
#ifdef HVX_AGENT_SIM_PATH
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"
#endif

using namespace agenttest;

namespace {

#ifdef HVX_AGENT_SIM_PATH

// The recording internals, with the connect that a finished selection starts recorded too.
class SelectionInternals : public RecordingInternals {
public:
    SelectionInternals(ClientIfcBase* owner, Heard& heard) : RecordingInternals(owner, heard), m_heardHere(heard) {}
    bool connect(std::string host, unsigned int reason) override
    {
        m_heardHere.Add("connect " + host + " " + std::to_string(reason) + (isAutoConnectPostAHS() ? " after" : ""));
        return true;
    }

private:
    Heard& m_heardHere;
};

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteTextFile(path, bytes);
}

std::string ProfilePath() { return HvxInstallRoot() + "/vpn/profile/corp.xml"; }
std::string PolicyPath() { return HvxInstallRoot() + "/PellionLocalPolicy.xml"; }
std::string GlobalPath() { return HvxInstallRoot() + "/vpn/.pellion_global"; }

class HeadendSelectionSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<SelectionInternals>(owner, m_heard);
            m_internals = internals.get();
            return internals;
        });
        ASSERT_TRUE(m_backend.Start("127.0.0.1"));
        // Far apart, so that a slow build's own overhead on every probe never hides
        // the difference from the stickiness rule.
        m_slow = std::make_unique<relaytest::DelayRelay>(m_backend.Port(), 600);
        m_fast = std::make_unique<relaytest::DelayRelay>(m_backend.Port(), 10);
        ASSERT_TRUE(m_slow->Start("127.0.0.2"));
        ASSERT_TRUE(m_fast->Start("127.0.0.3"));
    }
    void TearDown() override
    {
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
        std::error_code ignored;
        for (const std::string& path : {ProfilePath(), PolicyPath(), GlobalPath()})
            std::filesystem::remove(path, ignored);
    }

    std::string FastAddress() const { return "127.0.0.3:" + std::to_string(m_fast->Port()); }
    void WriteProfile(const std::string& selection, const std::string& autoConnect = "false")
    {
        WriteFile(ProfilePath(),
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                  "<EnableAutomaticServerSelection>" + selection + "</EnableAutomaticServerSelection>\n"
                  "<AutoConnectOnStart>" + autoConnect + "</AutoConnectOnStart>\n"
                  "</ClientInitialization>\n<ServerList>\n"
                  "<HostEntry><HostName>Slow</HostName><HostAddress>127.0.0.2:" + std::to_string(m_slow->Port()) +
                  "</HostAddress></HostEntry>\n"
                  "<HostEntry><HostName>Fast</HostName><HostAddress>" + FastAddress() + "</HostAddress></HostEntry>\n"
                  "</ServerList>\n</Profile>\n");
    }
    // Starts the simulator, a client attached to it, and loads the profile.
    void Attach(std::vector<std::string> simArgs = {})
    {
        m_sim = std::make_unique<AgentSimProcess>(m_simFolder);
        ASSERT_TRUE(m_sim->Start(simArgs)) << m_sim->Errors();
        m_client = std::make_unique<apitest::RecordingBase>();
        ASSERT_NE(m_internals, nullptr);
        ASSERT_EQ(0, m_internals->getPreferenceMgr()->loadPreferences("", "corp.xml", false, VPN_TUNNEL_SCOPE_USER,
                                                                      ProfileMgr::NONE));
        AgentIfc* agent = m_internals->getAgentIfc(true);
        ASSERT_TRUE(agent->AgentAttach(true, false));
        ASSERT_TRUE(WaitUntil([&] { return agent->isConnectedToAgent(); }));
    }
    // Waits for the running selection to report. The next request may come at
    // once: the selection no longer holds the cache by then.
    bool WaitDone() { return WaitUntil([&] { return m_internals->getAHSState() == 2; }, 20000); }
    size_t Selections() { return m_log.Count("Starting OGS processing during"); }

    apitest::LogCapture m_log;
    Heard m_heard;
    SelectionInternals* m_internals = nullptr;
    relaytest::HttpResponder m_backend;
    std::unique_ptr<relaytest::DelayRelay> m_slow;
    std::unique_ptr<relaytest::DelayRelay> m_fast;
    ScopedTempDir m_simFolder;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<apitest::RecordingBase> m_client;
};

TEST_F(HeadendSelectionSim, RequestsRunOrReuseASelectionByState)
{
    WriteProfile("true");
    ASSERT_NO_FATAL_FAILURE(Attach());
    ClientIfcInternal& client = *m_internals;
    ASSERT_TRUE(WaitUntil([&] { return client.getCurrentVPNState() == VPNSTATE_DISCONNECTED; }));

    // Switching on while disconnected on a reachable network selects at once.
    client.handleAHSPreferences(2);
    EXPECT_TRUE(client.isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION));
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(client.getAHSHostList(), (std::vector<std::string>{"Fast", "Slow"}));
    EXPECT_EQ(client.getDefaultHostName(), "Fast");
    EXPECT_TRUE(m_log.Contains("OGS saving cache to preferences."));
    EXPECT_EQ(Selections(), 1u);

    struct Case {
        unsigned int type;
        bool runs;
    };
    // Connect, launch and (unrestricted) disconnect reuse a finished selection;
    // reconnection, preferences and proxy authentication select again.
    const std::vector<Case> cases = {{0, false}, {4, false}, {5, false}, {2, true}, {1, true}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("attempt type " + std::to_string(c.type));
        const size_t before = Selections();
        const size_t reused = m_log.Count("OGS was already performed, previous selection will be used.");
        client.startAHS(c.type, ProxyIfc(PROXY_TYPE_NONE, false));
        EXPECT_TRUE(client.isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION)) << "a request right after a report";
        ASSERT_TRUE(WaitDone());
        EXPECT_EQ(Selections(), before + (c.runs ? 1 : 0));
        EXPECT_EQ(m_log.Count("OGS was already performed, previous selection will be used."), reused + (c.runs ? 0 : 1));
        EXPECT_EQ(client.getAHSHostList().front(), "Fast");
    }

    // Switching off keeps the state and empties the list; the user's own default is back.
    WriteProfile("false");
    ASSERT_EQ(0, client.getPreferenceMgr()->loadPreferences("", "corp.xml", false, VPN_TUNNEL_SCOPE_USER,
                                                            ProfileMgr::NONE));
    client.handleAHSPreferences(2);
    EXPECT_FALSE(client.isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION));
    EXPECT_TRUE(m_log.Contains("OGS is disabled"));
    EXPECT_TRUE(client.getAHSHostList().empty());
    EXPECT_EQ(client.getAHSState(), 2u);
    EXPECT_NE(client.getDefaultHostName(), "Automatic Selection");
    // While off, nothing starts one.
    const size_t before = Selections();
    client.startAHS(1, ProxyIfc(PROXY_TYPE_NONE, false));
    EXPECT_EQ(Selections(), before);
}

TEST_F(HeadendSelectionSim, AgentsHostSelectionRequestIsAnsweredWithTheSelectedAddress)
{
    WriteProfile("true");
    // The request comes once the client is attached and the feature on.
    ASSERT_NO_FATAL_FAILURE(Attach({"--send", "wait 1500", "--send", "host-selection"}));
    m_internals->setOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
    ASSERT_TRUE(m_sim->WaitForLogLine({"\"answer\"", "\"id\":" + std::to_string(IPC_MSG_API_CMD_HOST_SELECTION),
                                       "\"host\":\"" + FastAddress() + "\""},
                                      20000))
        << m_sim->Errors();
    EXPECT_TRUE(m_log.Contains("Starting OGS processing during reconnection attempt"));
    EXPECT_EQ(m_internals->getAHSHostList().front(), "Fast");
}

TEST_F(HeadendSelectionSim, RestrictedCachingSelectsForEachConnectAndForgetsOnDisconnect)
{
    WriteFile(PolicyPath(), "<?xml version=\"1.0\"?>\n<PellionLocalPolicy>\n"
                            "<RestrictPreferenceCaching>AutomaticServerSelection</RestrictPreferenceCaching>\n"
                            "</PellionLocalPolicy>\n");
    WriteProfile("true");
    ASSERT_NO_FATAL_FAILURE(Attach());
    ClientIfcInternal& client = *m_internals;
    ASSERT_TRUE(client.IsAHSCachingRestricted());
    ASSERT_TRUE(WaitUntil([&] { return client.getCurrentVPNState() == VPNSTATE_DISCONNECTED; }));
    client.setOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);

    // Launch without the automatic connect: nothing to select for.
    client.startAHS(4, ProxyIfc(PROXY_TYPE_NONE, false));
    EXPECT_EQ(client.getAHSState(), 0u);
    EXPECT_EQ(Selections(), 0u);

    // A connect selects, and the selection's end makes the connect.
    client.startAHS(0, ProxyIfc(PROXY_TYPE_NONE, false));
    ASSERT_TRUE(WaitDone());
    EXPECT_TRUE(m_heard.WaitFor("connect Fast 1 after")) << testing::PrintToString(m_heard.Items());
    EXPECT_FALSE(client.isAutoConnectPostAHS());

    // A disconnect forgets the restricted result: the next connect selects again.
    client.startAHS(5, ProxyIfc(PROXY_TYPE_NONE, false));
    EXPECT_EQ(client.getAHSState(), 0u);
    client.startAHS(0, ProxyIfc(PROXY_TYPE_NONE, false));
    ASSERT_TRUE(WaitDone());
    EXPECT_EQ(Selections(), 2u);
}

#endif

} // namespace
