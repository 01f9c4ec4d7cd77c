// The client internals with the real preference manager, local policy and
// profiles, in the sandbox's private install root and home: the preference
// manager's listener, the hosts and default host, the preferences the
// application edits and saves (against hvx-agent-sim), availability.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "AgentTestSupport.h"
#include "CountingPreferenceListener.h"
#include "SandboxGuard.h"
#include "config/CStoragePath.h"
#include "connect/ConnectMgr.h"
#include "config/Preference.h"
#include "config/PreferenceMgr.h"
#include "foundation/InstallRoot.h"
#ifdef HVX_AGENT_SIM_PATH
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"
#endif

namespace internals_preferences_test {

using namespace agenttest;

namespace {

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteTextFile(path, bytes);
}

std::string ProfilePath() { return HvxInstallRoot() + "/vpn/profile/corp.xml"; }
std::string PolicyPath() { return HvxInstallRoot() + "/PellionLocalPolicy.xml"; }

std::string HostEntryXml(const std::string& name, const std::string& address, const std::string& more = "")
{
    return "<HostEntry><HostName>" + name + "</HostName><HostAddress>" + address + "</HostAddress>" + more +
           "</HostEntry>";
}

void WriteProfile(const std::string& settings, const std::string& hosts = "")
{
    WriteFile(ProfilePath(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n" +
                                 settings + "\n</ClientInitialization>\n<ServerList>\n" + hosts +
                                 "\n</ServerList>\n</Profile>\n");
}

void WritePolicy(const std::string& elements)
{
    WriteFile(PolicyPath(), "<?xml version=\"1.0\"?>\n<PellionLocalPolicy>\n" + elements + "\n</PellionLocalPolicy>\n");
}

// The user's ".vpn" folder, where the user preference file and the marker live.
std::string UserVpnFolder()
{
    CStoragePath* paths = nullptr;
    if (CStoragePath::CreateSingletonInstance(paths) != 0)
        paths = CStoragePath::acquireInstance();
    const std::string folder = paths->GetPreferencePath(true, PREFERENCE_SUBPATH_VPN, "", false);
    paths->releaseInstance();
    return folder;
}

std::string UserFile() { return UserVpnFolder() + ".pellion"; }

void WriteUserFile(const std::string& top, const std::string& controllable = "")
{
    WriteFile(UserFile(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionPreferences>\n" + top +
                              "\n<ControllablePreferences>" + controllable +
                              "</ControllablePreferences>\n</PellionPreferences>\n");
}

class InternalsPreferences : public ::testing::Test {
protected:
    void SetUp() override { HVX_REQUIRE_SANDBOX(); }
    void TearDown() override
    {
        std::error_code ignored;
        for (const std::string& path : {ProfilePath(), PolicyPath(), UserFile()})
            std::filesystem::remove(path, ignored);
    }
    RecordingInternals& Internals() { return *m_scope.latest.load(); }

    apitest::LogCapture m_log; // first: it moves the install root to a folder of its own
    InternalsScope m_scope;
};

// The first client makes and loads the manager; a later one shares it,
// re-reading the local policy instead of making another.
TEST_F(InternalsPreferences, FirstClientMakesTheManagerLaterOnesShareItAndRereadThePolicy)
{
    WriteProfile("<AutoConnectOnStart UserControllable=\"true\">true</AutoConnectOnStart>");
    ASSERT_EQ(0u, PreferenceMgr::GetAcquisitionCount());
    {
        apitest::RecordingBase first;
        PreferenceMgr* mgr = Internals().getPreferenceMgr();
        ASSERT_NE(nullptr, mgr);
        EXPECT_EQ(1u, PreferenceMgr::GetAcquisitionCount());
        std::string value;
        EXPECT_EQ(0, mgr->getPreferenceValue(PREF_AUTO_CONNECT_ON_START, value));
        EXPECT_EQ("true", value);
        EXPECT_FALSE(Internals().isOperatingMode(OM_STRICT_CERTIFICATE_TRUST));
        // The load told the application to refresh what it shows.
        EXPECT_EQ(std::vector<std::string>{"hint 4 6"}, Internals().heardAtInit.Items());

        WritePolicy("<StrictCertificateTrust>true</StrictCertificateTrust>");
        CountingPreferenceListener listener;
        ASSERT_EQ(0, mgr->AddPreferenceUpdateCB(&listener));
        {
            apitest::RecordingBase second;
            EXPECT_EQ(mgr, Internals().getPreferenceMgr());
            EXPECT_EQ(2u, PreferenceMgr::GetAcquisitionCount());
            EXPECT_TRUE(Internals().isOperatingMode(OM_STRICT_CERTIFICATE_TRUST));
            EXPECT_EQ(1, listener.loads.load()); // the policy reload, nothing more
            EXPECT_FALSE(m_log.Contains("PreferenceMgr::createSingletonInstance"));
        }
        // Another holder remains: only logged.
        EXPECT_TRUE(m_log.Contains("PreferenceMgr instance leak, acquisition count is 1"));
        mgr->RemovePreferenceUpdateCB(&listener);
    }
    EXPECT_EQ(0u, PreferenceMgr::GetAcquisitionCount());
    EXPECT_EQ(1u, m_log.Count("PreferenceMgr instance leak"));
}

TEST_F(InternalsPreferences, LocalPolicyModesAreSetAtConstruction)
{
    WritePolicy("<FipsMode>true</FipsMode>\n<StrictCertificateTrust>true</StrictCertificateTrust>");
    apitest::RecordingBase client;
    EXPECT_TRUE(Internals().isOperatingMode(OM_FIPS));
    EXPECT_TRUE(Internals().isOperatingMode(OM_STRICT_CERTIFICATE_TRUST));
}

// The marker of an older version's "allow untrusted servers" choice is
// consumed once; it lowers the preference only where the user may change it
// and local policy does not insist on strict certificate trust.
TEST_F(InternalsPreferences, UntrustedServersMarkerIsConsumedAndLowersOnlyWhatTheUserControls)
{
    const std::string controllable = "<BlockUntrustedServers UserControllable=\"true\">true</BlockUntrustedServers>";
    const std::string fixed = "<BlockUntrustedServers UserControllable=\"false\">true</BlockUntrustedServers>";
    struct Case {
        const char* name;
        std::string profile;
        bool profileSelected; // else the merged settings of every profile, as at a first start
        std::string policy;
        std::string stored; // the user file's controllable preferences
        const char* expected; // the effective value afterwards
        bool writtenToUserFile;
    } cases[] = {
        {"controllable and not stored", controllable, false, "", "", "false", true},
        {"controllable in the selected profile", controllable, true, "", "", "false", true},
        {"already stored", controllable, false, "", "<BlockUntrustedServers>true</BlockUntrustedServers>", "true",
         false},
        {"strict certificate trust", controllable, false, "<StrictCertificateTrust>true</StrictCertificateTrust>", "",
         "true", false},
        {"not user controllable in the selected profile", fixed, true, "", "", "true", false},
    };
    const std::string marker = UserVpnFolder() + "AllowUntrustedServers";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProfile(c.profile);
        if (c.policy.empty())
            std::filesystem::remove(PolicyPath());
        else
            WritePolicy(c.policy);
        WriteUserFile("", c.stored);
        WriteFile(marker, "");
        // A manager made earlier in the process, with the profile selected.
        PreferenceMgr* earlier = nullptr;
        if (c.profileSelected) {
            ASSERT_EQ(0, PreferenceMgr::createSingletonInstance(earlier, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}));
            ASSERT_EQ(0, earlier->loadPreferences("", "corp.xml", false, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE));
        }
        {
            apitest::RecordingBase client;
            ASSERT_NE(nullptr, Internals().getPreferenceMgr());
            std::string value;
            EXPECT_EQ(0, Internals().getPreferenceMgr()->getPreferenceValue(PREF_BLOCK_UNTRUSTED_SERVERS, value));
            EXPECT_EQ(c.expected, value);
        }
        if (earlier != nullptr)
            earlier->releaseInstance();
        EXPECT_FALSE(std::filesystem::exists(marker));
        const std::string text = ReadTextFileOrEmpty(UserFile());
        EXPECT_EQ(c.writtenToUserFile, text.find("<BlockUntrustedServers>false") != std::string::npos) << text;
    }
    // Without a marker nothing is written.
    WriteProfile(controllable);
    std::filesystem::remove(PolicyPath());
    WriteUserFile("");
    {
        apitest::RecordingBase client;
    }
    EXPECT_EQ(std::string::npos, ReadTextFileOrEmpty(UserFile()).find("BlockUntrustedServers"));
}

// A remembered default host that the profiles no longer list is forgotten at
// construction (name, address and group); one they list, in any case, stays.
TEST_F(InternalsPreferences, DefaultHostThatNoProfileListsIsForgotten)
{
    const std::string hosts = "<HostEntry><HostName>Corp</HostName><HostAddress>vpn.example.com</HostAddress></HostEntry>";
    struct Case {
        const char* remembered;
        std::string hosts;
        bool forgotten;
    } cases[] = {
        {"Gone", hosts, true},
        {"CORP", hosts, false},
        {"Gone", "", false}, // the profiles list no host at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.remembered) + (c.hosts.empty() ? " without hosts" : " with hosts"));
        WriteProfile("", c.hosts);
        WriteUserFile(std::string("<DefaultHostName>") + c.remembered +
                      "</DefaultHostName>\n<DefaultHostAddress>10.0.0.1</DefaultHostAddress>\n"
                      "<DefaultGroup>staff</DefaultGroup>");
        {
            apitest::RecordingBase client;
        }
        const std::string text = ReadTextFileOrEmpty(UserFile());
        EXPECT_EQ(!c.forgotten, text.find(std::string("<DefaultHostName>") + c.remembered) != std::string::npos)
            << text;
        EXPECT_EQ(!c.forgotten, text.find("10.0.0.1") != std::string::npos) << text;
        EXPECT_EQ(!c.forgotten, text.find("staff") != std::string::npos) << text;
    }
}

// Loads on another thread call every listener; clients going away meanwhile
// are no longer called once their teardown begins (the sanitizers watch).
TEST_F(InternalsPreferences, ClientsComeAndGoWhileAnotherThreadLoads)
{
    WriteProfile("<AutoConnectOnStart UserControllable=\"true\">true</AutoConnectOnStart>");
    apitest::RecordingBase keeper;
    PreferenceMgr* mgr = Internals().getPreferenceMgr();
    ASSERT_NE(nullptr, mgr);
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        while (!stop)
            mgr->reloadLocalPolicy();
    });
    for (int i = 0; i < 20; ++i)
        apitest::RecordingBase client;
    stop = true;
    loader.join();
    EXPECT_EQ(1u, PreferenceMgr::GetAcquisitionCount());
}

// The host list and the default host: the user's choice as the profile writes
// it (matched by name or address, in any case), else the first profile host.
TEST_F(InternalsPreferences, DefaultHostIsTheUsersChoiceAsTheProfileWritesIt)
{
    WriteProfile("", HostEntryXml("Corp", "vpn.example.com") + HostEntryXml("Lab", "lab.example.com"));
    WriteUserFile("");
    apitest::RecordingBase client;
    EXPECT_EQ((std::list<std::string>{"Corp", "Lab"}), Internals().getHostNames());
    EXPECT_EQ("Corp", Internals().getDefaultHostName());
    struct Case {
        const char* given;
        const char* expected; // the default host afterwards
    } cases[] = {
        {"lab", "Lab"},
        {"CORP", "Corp"},
        {"LAB.example.com", "Lab"},
        {"unknown.example.com", "Lab"}, // no match: unchanged
        {"", "Lab"},
    };
    for (const Case& c : cases) {
        std::string given = c.given;
        Internals().setDefaultHost(given);
        EXPECT_EQ(c.expected, Internals().getDefaultHostName()) << c.given;
    }
    EXPECT_TRUE(m_scope.heard.Items().empty());
}

TEST_F(InternalsPreferences, WithoutHostsInTheProfilesTheDefaultHostIsTakenAsGiven)
{
    WriteProfile("");
    WriteUserFile("");
    apitest::RecordingBase client;
    EXPECT_TRUE(Internals().getHostNames().empty());
    EXPECT_EQ("", Internals().getDefaultHostName());
    std::string typed = "Typed.Example.com";
    Internals().setDefaultHost(typed);
    EXPECT_EQ("Typed.Example.com", Internals().getDefaultHostName());
}

// Internals whose preferences never loaded: every host and preference request
// answers empty or refuses, changes nothing and says why.
TEST_F(InternalsPreferences, WithoutPreferenceManagerRequestsAnswerEmpty)
{
    ASSERT_EQ(0u, PreferenceMgr::GetAcquisitionCount());
    Heard heard;
    RecordingInternals internals(nullptr, heard); // never initialised
    ASSERT_EQ(nullptr, internals.getPreferenceMgr());
    EXPECT_TRUE(internals.getHostNames().empty());
    EXPECT_TRUE(internals.getHostEntries().empty());
    EXPECT_EQ("", internals.getDefaultHostName());
    EXPECT_EQ("", internals.getMgmtTunnelHostname());
    std::string host = "vpn.example.com";
    internals.setDefaultHost(host);
    PreferenceInfo* edited = internals.getPreferences();
    ASSERT_NE(nullptr, edited);
    EXPECT_EQ(0u, edited->countPreferences());
    EXPECT_FALSE(internals.savePreferences());
    EXPECT_TRUE(internals.isAvailable()); // an unreadable preference does not disable the VPN
    EXPECT_FALSE(internals.syncProfileChange("corp.xml"));
    EXPECT_EQ(1u, heard.Count("notice 0 Unable to proceed. Error getting preferences."));
    EXPECT_GE(heard.Count("notice 0 Unable to proceed. Unexpected error occurred."), 1u);
}

TEST_F(InternalsPreferences, ServiceDisableMakesTheVpnUnavailable)
{
    struct Case {
        const char* setting;
        bool available;
    } cases[] = {
        {"<ServiceDisable>true</ServiceDisable>", false},
        {"<ServiceDisable>false</ServiceDisable>", true},
        {"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        WriteProfile(c.setting);
        apitest::RecordingBase client;
        Internals().setOperatingMode(OM_VPN_DISABLED); // stale from an earlier answer
        EXPECT_EQ(c.available, Internals().isAvailable());
        EXPECT_EQ(!c.available, Internals().isOperatingMode(OM_VPN_DISABLED));
    }
}

// The management tunnel's host is the first entry that carries a group,
// outright or as the path of its name or address.
TEST_F(InternalsPreferences, ManagementTunnelHostIsTheFirstEntryWithAGroup)
{
    struct Case {
        std::string hosts;
        const char* expected;
    } cases[] = {
        {HostEntryXml("Plain", "plain.example.com") + HostEntryXml("Path", "path.example.com/mgmt") +
             HostEntryXml("Grouped", "group.example.com", "<UserGroup>machines</UserGroup>"),
         "Path"},
        {HostEntryXml("Plain", "plain.example.com") +
             HostEntryXml("Grouped", "group.example.com", "<UserGroup>machines</UserGroup>"),
         "Grouped"},
        {HostEntryXml("Plain", "plain.example.com"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        apitest::RecordingBase client;
        PreferenceMgr* mgr = Internals().getPreferenceMgr();
        ASSERT_NE(nullptr, mgr);
        const std::string path =
            ProfileMgr::getProfileDir(VPN_TUNNEL_SCOPE_MANAGEMENT) + PreferenceMgr::MgmtTunnelProfileName;
        WriteFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ServerList>\n" + c.hosts +
                            "\n</ServerList>\n</Profile>\n");
        ASSERT_EQ(0, mgr->loadPreferences("", PreferenceMgr::MgmtTunnelProfileName, false,
                                          VPN_TUNNEL_SCOPE_MANAGEMENT, ProfileMgr::NONE));
        EXPECT_EQ(c.expected, Internals().getMgmtTunnelHostname());
        Internals().setOperatingMode(OM_MANAGEMENT_TUNNEL);
        EXPECT_EQ(c.expected, Internals().getDefaultHostName());
        std::filesystem::remove(path);
    }
}

std::vector<std::string> EditedNames(PreferenceInfo& set)
{
    std::list<std::pair<Preference*, unsigned int>> all;
    set.getAllPreferencesSorted(all);
    std::vector<std::string> names;
    for (const auto& [preference, depth] : all)
        names.push_back(std::string(depth, '-') + PreferenceBase::getPreferenceNameFromId(preference->getPreferenceId()));
    return names;
}

const char* const kEditableProfile =
    "<MinimizeOnConnect UserControllable=\"true\">true</MinimizeOnConnect>\n"
    "<AutoReconnect UserControllable=\"true\">true"
    "<AutoReconnectBehavior UserControllable=\"true\">DisconnectOnSuspend</AutoReconnectBehavior></AutoReconnect>\n"
    "<PPPExclusion UserControllable=\"true\">Override"
    "<PPPExclusionServerIP UserControllable=\"true\">192.0.2.7</PPPExclusionServerIP></PPPExclusion>\n"
    "<BlockUntrustedServers UserControllable=\"true\">true</BlockUntrustedServers>";

// The application edits check boxes and combo boxes only: a tree holding any
// other kind of entry goes whole. Where certificate trust may not be lowered,
// the untrusted-server choice is not offered.
TEST_F(InternalsPreferences, EditedSetHoldsOnlyChoicesTheUserMayMake)
{
    const auto has = [](const std::vector<std::string>& names, const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    struct Case {
        const char* name;
        const char* policy;
        OperatingMode mode;
        bool untrustedServersOffered;
    } cases[] = {
        {"plain", "", static_cast<OperatingMode>(0), true},
        {"strict certificate trust", "<StrictCertificateTrust>true</StrictCertificateTrust>",
         static_cast<OperatingMode>(0), false},
        {"always on", "", OM_ALWAYS_ON, false},
        {"started before logon", "", OM_STARTED_BEFORE_LOGON, false},
    };
    WriteProfile(kEditableProfile);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePolicy(c.policy);
        apitest::RecordingBase client;
        PreferenceMgr* mgr = Internals().getPreferenceMgr();
        ASSERT_NE(nullptr, mgr);
        ASSERT_EQ(0, mgr->loadPreferences("", "corp.xml", false, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE));
        PreferenceInfo offered;
        ASSERT_EQ(0, mgr->getPreferenceInfo(PREF_SCOPE_USER_OR_GLOBAL, offered));
        const std::vector<std::string> before = EditedNames(offered);
        ASSERT_TRUE(has(before, "PPPExclusion") && has(before, "-PPPExclusionServerIP")) << testing::PrintToString(before);
        if (c.mode != 0)
            Internals().setOperatingMode(c.mode);

        PreferenceInfo* edited = Internals().getPreferences();
        ASSERT_NE(nullptr, edited);
        const std::vector<std::string> names = EditedNames(*edited);
        for (const char* kept : {"MinimizeOnConnect", "AutoReconnect", "-AutoReconnectBehavior"})
            EXPECT_TRUE(has(names, kept)) << kept << " in " << testing::PrintToString(names);
        for (const char* dropped : {"PPPExclusion", "-PPPExclusionServerIP"})
            EXPECT_FALSE(has(names, dropped)) << dropped << " in " << testing::PrintToString(names);
        EXPECT_EQ(c.untrustedServersOffered, has(names, "BlockUntrustedServers")) << testing::PrintToString(names);
    }
}

// A save needs the set that getPreferences handed out: without one (never
// fetched, or consumed by the last save) nothing is written or sent.
TEST_F(InternalsPreferences, SaveWithoutEditedSetChangesNothing)
{
    WriteProfile(kEditableProfile);
    WriteUserFile("");
    const std::string before = ReadTextFileOrEmpty(UserFile());
    apitest::RecordingBase client;
    EXPECT_FALSE(Internals().savePreferences());
    EXPECT_EQ(before, ReadTextFileOrEmpty(UserFile()));
    EXPECT_TRUE(m_scope.heard.Items().empty());
}

// The agent cannot be asked to reload: the user's file is written all the
// same, and the application hears that the save failed.
TEST_F(InternalsPreferences, SaveWithoutAgentWritesTheUserFileAndReportsFailure)
{
    WriteProfile(kEditableProfile);
    WriteUserFile("");
    apitest::RecordingBase client;
    PreferenceInfo* edited = Internals().getPreferences();
    Preference* minimize = nullptr;
    ASSERT_TRUE(edited->getPreference(PREF_MINIMIZE_ON_CONNECT, minimize));
    ASSERT_TRUE(minimize->setPreferenceValue("false"));
    EXPECT_FALSE(Internals().savePreferences());
    EXPECT_NE(std::string::npos, ReadTextFileOrEmpty(UserFile()).find("<MinimizeOnConnect>false"));
    EXPECT_TRUE(m_scope.heard.WaitFor(
        "notice 0 Error saving preferences. Please retry, or restart Veltrane Halvex."));
}

#ifdef HVX_AGENT_SIM_PATH
// Against the agent: the edited values reach the user file, the agent is
// asked to reload the preferences, and its acknowledgement is handled, a
// failure being told to the application.
TEST_F(InternalsPreferences, SaveAsksTheAgentToReloadAndHandlesItsAcknowledgement)
{
    WriteProfile(kEditableProfile);
    for (const char* ack : {"0", "3"}) {
        SCOPED_TRACE(std::string("acknowledged with ") + ack);
        WriteUserFile("");
        ScopedTempDir folder;
        AgentSimProcess sim(folder);
        ASSERT_TRUE(sim.Start({"--preference-ack", ack})) << sim.Errors();
        const auto updatesSent = [&sim] {
            const std::string wanted = "\"id\":" + std::to_string(IPC_MSG_PREFERENCE_UPDATE) + ",";
            size_t count = 0;
            for (const std::string& line : sim.LogLines())
                count += line.find("\"dir\":\"in\"") != std::string::npos && line.find(wanted) != std::string::npos;
            return count;
        };
        apitest::RecordingBase client;
        ASSERT_EQ(0, Internals().getPreferenceMgr()->loadPreferences("", "corp.xml", false, VPN_TUNNEL_SCOPE_USER,
                                                                     ProfileMgr::NONE));
        ASSERT_TRUE(m_scope.Agent()->AgentAttach(true, false));
        ASSERT_TRUE(WaitUntil([&] { return m_scope.Agent()->isConnectedToAgent(); }));
        m_scope.heard.Clear();

        PreferenceInfo* edited = Internals().getPreferences();
        Preference* behavior = nullptr;
        ASSERT_TRUE(edited->getPreference(PREF_AUTO_RECONNECT_BEHAVIOR, behavior));
        ASSERT_TRUE(behavior->setPreferenceValue("ReconnectAfterResume"));
        ASSERT_TRUE(Internals().savePreferences());
        EXPECT_NE(std::string::npos,
                  ReadTextFileOrEmpty(UserFile()).find("<AutoReconnectBehavior>ReconnectAfterResume"));
        EXPECT_TRUE(WaitUntil([&] { return updatesSent() == 1; })) << sim.Errors();
        const std::string failure = "notice 0 Failed to update preferences.";
        if (std::string(ack) == "0") {
            // The acknowledgement comes after the request; give it time to be (not) told.
            EXPECT_TRUE(sim.WaitForLogLine({"\"dir\":\"out\"", "\"id\":" + std::to_string(IPC_MSG_ACK_AGENT_PREFUPDT_RESULT)}, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(0u, m_scope.heard.Count(failure));
        } else {
            EXPECT_TRUE(m_scope.heard.WaitFor(failure));
        }
        // The edited set went with the save: a second save sends nothing.
        EXPECT_FALSE(Internals().savePreferences());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(1u, updatesSent());
    }
}

// The host the agent reports for a tunnel that someone else brought up
// becomes the user's default host, as the profile names it, and the
// application hears where it is connected. Without a tunnel nothing changes.
TEST_F(InternalsPreferences, HostOfATunnelUpElsewhereBecomesTheDefaultHost)
{
    WriteProfile("", HostEntryXml("Corp", "vpn.example.com") + HostEntryXml("Gateway", "gateway.test"));
    for (const bool tunnel : {true, false}) {
        SCOPED_TRACE(tunnel ? "tunnel up" : "no tunnel");
        WriteUserFile("<DefaultHostName>Corp</DefaultHostName>");
        ScopedTempDir folder;
        AgentSimProcess sim(folder);
        ASSERT_TRUE(sim.Start({"--state", tunnel ? "1" : "4"})) << sim.Errors();
        apitest::RecordingBase client;
        AgentIfc* agent = m_scope.Agent();
        ASSERT_TRUE(agent->AgentAttach(true, false));
        ASSERT_TRUE(WaitUntil([&] { return agent->getCurrentState() == (tunnel ? STATE_CONNECTED : STATE_DISCONNECTED); }));
        m_scope.heard.Clear();

        // As the IPC thread reports it: an address, no friendly name.
        Internals().deliverActiveHost("GATEWAY.test", PROTOCOL_TYPE_UNKNOWN, false);
        const std::string stored = ReadTextFileOrEmpty(UserFile());
        EXPECT_EQ(tunnel, stored.find("<DefaultHostName>Gateway<") != std::string::npos) << stored;
        EXPECT_EQ(tunnel ? "Gateway" : "Corp", Internals().getDefaultHostName());
        // The state notice (its text made from the connect host) is heard once.
        EXPECT_EQ(tunnel ? "Gateway" : "", Internals().getConnectMgr()->GetConnectHostCurrent());
        EXPECT_EQ(tunnel ? 1u : 0u, m_scope.heard.Count("notice 3 ")) << testing::PrintToString(m_scope.heard.Items());
    }
}
#endif

} // namespace

}  // namespace internals_preferences_test
