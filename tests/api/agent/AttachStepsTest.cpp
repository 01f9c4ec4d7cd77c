// What attach refuses and what it starts, for one setup per row: the
// internals are real, the agent is hvx-agent-sim (or absent), the profile
// and local policy are files of the sandbox's install root.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "CapturingLogSink.h"
#include "apitypes/ApiUtil.h"
#include "config/PreferenceMgr.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace attach_steps_test {

namespace {

using agenttest::kTrustAnyApplication;
const std::string& kRoot = agenttest::kSandboxRoot;

void WriteProfile(const std::string& clientInitialization)
{
    std::filesystem::create_directories(kRoot + "/vpn/profile");
    WriteTextFile(kRoot + "/vpn/profile/test.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>" +
                      clientInitialization +
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName>"
                      "<HostAddress>gateway.test</HostAddress></HostEntry></Hosts>\n</Profile>\n");
}

void WritePolicy(const std::string& body)
{
    agenttest::WriteSandboxPolicy(body);
}

// Internals whose preference manager is gone, as when it could not be loaded.
class NoPreferencesInternals : public ClientIfcInternal {
public:
    using ClientIfcInternal::ClientIfcInternal;
    void Init() override
    {
        ClientIfcInternal::Init();
        m_pPreferenceMgr.AttachInstance(nullptr);
    }
};

class WithoutPreferences {
public:
    WithoutPreferences()
    {
        SetClientIfcInternalFactoryForTesting(
            [](ClientIfcBase* owner) { return std::make_unique<NoPreferencesInternals>(owner); });
    }
    ~WithoutPreferences() { SetClientIfcInternalFactoryForTesting(nullptr); }
};

struct Row {
    const char* name;
    std::function<void()> setUp;           // files, before the client is made
    std::vector<std::string> simArgs;      // empty with simPresent false: no agent
    bool simPresent;
    ClientType type;
    bool full;
    bool suppressAutoConnect;
    bool attached;
    bool agentContacted;
    std::vector<std::string> delivered;    // what the application heard, in order
    std::vector<std::string> logged;       // log texts that must appear
    std::vector<std::string> notLogged;
    OperatingMode mode;                    // a mode attach must have set (0: none checked)
    bool withoutPreferences = false;       // the preference manager could not be loaded
    bool connectsOnItsOwn = false;         // an automatic connect runs beside the checks
};

class AttachSteps : public ::testing::Test {
protected:
    void RunRow(const Row& row)
    {
        ScopedLogCapture capture;
        long rc = 0;
        CAppLog front(rc, "hvx_tunapi");
        WritePolicy(kTrustAnyApplication);
        if (row.setUp)
            row.setUp();
        ScopedTempDir folder;
        AgentSimProcess sim(folder);
        if (row.simPresent) {
            ASSERT_TRUE(sim.Start(row.simArgs)) << sim.Errors();
        }
        std::unique_ptr<WithoutPreferences> seam;
        if (row.withoutPreferences)
            seam = std::make_unique<WithoutPreferences>();

        apitest::RecordingClient client;
        const bool attached = client.attach(row.type, row.full, row.suppressAutoConnect);
        EXPECT_EQ(attached, row.attached) << row.name << "\n" << capture->All();
        if (row.simPresent) {
            EXPECT_EQ(sim.WaitForLogLine({"\"dir\":\"in\""}, row.agentContacted ? 10000 : 300), row.agentContacted)
                << row.name;
        }
        if (row.mode != 0) {
            EXPECT_TRUE(client.isOperatingMode(row.mode)) << row.name;
        }
        // Direct callbacks are already there; queued ones come with ProcessEvents.
        client.ProcessEvents();
        // States, service ready, errors and exit notices; the rest depends on the client type.
        std::vector<std::string> heard;
        for (const auto& item : client.delivered.What()) {
            const bool error = item.rfind("notice", 0) == 0 && item.size() > 2 && item.substr(item.size() - 2) == " 0";
            if (item.rfind("state", 0) == 0 || item == "ready" || item.rfind("exit", 0) == 0 || error)
                heard.push_back(item);
        }
        // The automatic connect's own attempt may end before the queued events
        // are taken: its Disconnected may come among them.
        if (row.connectsOnItsOwn && !heard.empty()) {
            const std::string first = heard.front();
            heard.erase(std::remove(heard.begin() + 1, heard.end(), first), heard.end());
        }
        // Without preferences the refusal is a queued notice, which comes with the notices' own build.
        if (!row.withoutPreferences) {
            EXPECT_EQ(heard, row.delivered) << row.name;
        }
        for (const auto& text : row.logged)
            EXPECT_TRUE(capture->Contains(text)) << row.name << ": " << text << "\n" << capture->All();
        for (const auto& text : row.notLogged)
            EXPECT_FALSE(capture->Contains(text)) << row.name << ": " << text;
        client.detach();
    }
};

const OperatingMode kNoMode = static_cast<OperatingMode>(0);

// The library's threads of this process, by name.
std::vector<std::string> LibraryThreads()
{
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("hvx-", 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST_F(AttachSteps, RefusalsAndWhatIsStarted)
{
    // The agent's first state stops the idle timer: the timer is there from the attach's start.
    const std::string kNullIdleTimer = "Unexpected NULL auth idle timer";
    const std::vector<Row> rows = {
        {"ordinary client", nullptr, {"--state", "4"}, true, CLIENT_TYPE_CLI, true, true, true, true,
         {"state 4 0 Disconnected", "ready"}, {"'Client Type CLI' IPC attachment to Agent 'succeeded'."},
         {kNullIdleTimer}, OM_CLI},
        {"ordinary client, no agent", nullptr, {}, false, CLIENT_TYPE_GUI, false, true, true, false,
         {"state 4 0 Disconnected", "ready"}, {"'Client Type GUI' IPC attachment to Agent 'failed'."},
         {kNullIdleTimer}, OM_GUI},
        {"management client asking full capabilities", nullptr, {"--state", "4"}, true, CLIENT_TYPE_MGMT, true,
         true, false, false, {}, {"Full capabilities not allowed for mananagement tunnel client"}, {}, kNoMode},
        {"management client, no agent", nullptr, {}, false, CLIENT_TYPE_MGMT, false, true, false, false, {},
         {"The VPN service is not responding or is not available."}, {}, OM_MANAGEMENT_TUNNEL},
        {"service disabled", [] { WriteProfile("<ServiceDisable>true</ServiceDisable>"); }, {"--state", "4"}, true,
         CLIENT_TYPE_CLI, true, true, false, false, {}, {"VPN has been set to disabled"}, {}, OM_VPN_DISABLED},
        {"preferences missing", nullptr, {"--state", "4"}, true, CLIENT_TYPE_CLI, true, true, false, false,
         {}, {}, {}, kNoMode, true},
        {"untrusted application", [] { WritePolicy("<RestrictIPCToTrustedApps>true</RestrictIPCToTrustedApps>"); },
         {"--state", "4"}, true, CLIENT_TYPE_CLI, true, true, false, false,
         {"notice Application did not meet code signing requirements. 0"}, {}, {}, kNoMode},
        {"automatic connect on start", [] { WriteProfile("<AutoConnectOnStart>true</AutoConnectOnStart>"); },
         {"--state", "4"}, true, CLIENT_TYPE_GUI, true, false, true, true, {"state 4 0 Disconnected", "ready"},
         {"has been requested because the auto connect on start preference is enabled."}, {}, OM_GUI, false, true},
        {"automatic connect suppressed", [] { WriteProfile("<AutoConnectOnStart>true</AutoConnectOnStart>"); },
         {"--state", "4"}, true, CLIENT_TYPE_GUI, true, true, true, true, {"state 4 0 Disconnected", "ready"}, {},
         {"autoConnectIfEnabled() failed", "has been requested because the auto connect on start preference"},
         OM_GUI},
    };
    for (const Row& row : rows) {
        RunRow(row);
        std::filesystem::remove_all(kRoot);
        std::filesystem::create_directories(kRoot);
    }
}

// A failing switch to FIPS mode reaches the application directly, as a notice
// and as an exit notice with the same text, and refuses the attach.
TEST_F(AttachSteps, AFailedFipsSwitchRefusesWithNoticeAndExitNotice)
{
    WritePolicy(std::string("<FipsMode>true</FipsMode>") + kTrustAnyApplication);
    ScopedTempDir folder;
    AgentSimProcess sim(folder);
    ASSERT_TRUE(sim.Start({"--state", "4"})) << sim.Errors();
    apitest::RecordingClient client;
    if (client.attach(CLIENT_TYPE_CLI, true, true)) {
        client.detach();
        GTEST_SKIP() << "this machine has a FIPS provider";
    }
    const std::vector<std::string> heard = client.delivered.What();
    ASSERT_EQ(heard.size(), 2u);
    const std::string text = heard[0].substr(std::string("notice ").size(), heard[0].size() - 9);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(heard[0], "notice " + text + " 0");
    EXPECT_EQ(heard[1], "exit " + text + " 0");
}

// Only the public client may attach; and never again after a detach.
TEST_F(AttachSteps, ImproperUseIsRefused)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    WritePolicy(kTrustAnyApplication);
    {
        apitest::RecordingBase base;
        EXPECT_FALSE(base.attach(CLIENT_TYPE_GUI, true, true, false));
        EXPECT_TRUE(capture->Contains("Improper use of API. ClientIfc is the intended interface to the API."));
    }
    apitest::RecordingClient client;
    ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true));
    client.detach();
    EXPECT_FALSE(client.attach(CLIENT_TYPE_GUI, true, true));
}
// A refused attach leaves what it had started (the event-notification
// thread, the agent connection and the connect thread when the refusal came
// late, the process's one-client claim) until detach(), which ends it as it
// ends an accepted attach: no library thread is left, the next client of the
// process is not refused for the claim, and this one stays refused. Before
// attach, after the refusal and after detach, connect() is refused with no
// callback at all. The agent answers late.
TEST_F(AttachSteps, DetachAfterARefusedAttachEndsWhatItStarted)
{
    struct Refusal {
        const char* name;
        std::function<void()> setUp;
        ClientType type;
        bool full;
        const char* logged;
    } refusals[] = {
        {"service disabled", [] { WriteProfile("<ServiceDisable>true</ServiceDisable>"); }, CLIENT_TYPE_GUI, true,
         "VPN has been set to disabled"},
        // After the agent connection and the connect thread, where this machine has no FIPS provider.
        {"FIPS mode", [] { WritePolicy(std::string("<FipsMode>true</FipsMode>") + kTrustAnyApplication); },
         CLIENT_TYPE_GUI, true, "CFipsVerifier::EnableFips"},
    };
    const std::vector<std::string> threadsBefore = LibraryThreads();
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        ScopedLogCapture capture;
        TestLogFront front;
        WritePolicy(kTrustAnyApplication);
        if (refusal.setUp)
            refusal.setUp();
        ScopedTempDir folder;
        AgentSimProcess sim(folder);
        ASSERT_TRUE(sim.Start({"--state", "4", "--delay-ms", "300"})) << sim.Errors();
        {
            apitest::RecordingClient client;
            auto connectRefusedSilently = [&](const char* when) {
                EXPECT_FALSE(client.connect("gateway.test")) << when;
                client.ProcessEvents();
                EXPECT_FALSE(client.isVPNServiceAvailable()) << when;
            };
            connectRefusedSilently("before attach");
            if (client.attach(refusal.type, refusal.full, true)) {
                EXPECT_STREQ("FIPS mode", refusal.name) << "attached";
                client.detach();
                continue;
            }
            EXPECT_TRUE(capture->Contains(refusal.logged)) << capture->All();
            const size_t heardAtRefusal = client.delivered.What().size();
            connectRefusedSilently("after the refused attach");
            client.detach();
            EXPECT_EQ(threadsBefore, LibraryThreads()) << "left running after detach";
            connectRefusedSilently("after detach");
            EXPECT_FALSE(client.attach(refusal.type, refusal.full, true));
            EXPECT_TRUE(capture->Contains("Improper use of API. Attach may not be called after detach."));
            const std::vector<std::string> heard = client.delivered.What();
            EXPECT_EQ(heardAtRefusal, heard.size()) << testing::PrintToString(heard);

            // The next client of the process is refused for its own reasons at most.
            apitest::RecordingClient next;
            next.attach(CLIENT_TYPE_GUI, true, true);
            next.detach();
            EXPECT_FALSE(capture->Contains("Another client is attached in this process")) << refusal.name;
        }
        EXPECT_EQ(threadsBefore, LibraryThreads());
        std::filesystem::remove_all(kRoot);
        std::filesystem::create_directories(kRoot);
    }
}

}  // namespace attach_steps_test
#endif
