// The client internals with the real preference manager, local policy and
// profiles, in the sandbox's private install root and home.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "AgentTestSupport.h"
#include "CountingPreferenceListener.h"
#include "SandboxGuard.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "foundation/InstallRoot.h"

using namespace agenttest;

namespace {

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteTextFile(path, bytes);
}

std::string ProfilePath() { return HvxInstallRoot() + "/vpn/profile/corp.xml"; }
std::string PolicyPath() { return HvxInstallRoot() + "/PellionLocalPolicy.xml"; }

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

} // namespace
