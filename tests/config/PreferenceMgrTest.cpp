/*
 * Drives the preference manager from end to end against real files in a sandboxed install tree. A
 * test writes profile, user, global or policy files, creates the singleton, loads, and then
 * compares the effective value with what the single file layers hold in memory and on disk.
 * Loading merges the layers, notifies listeners and replaces the parsed files, so most checks
 * follow the order write, create, load, read. The manager is a reference-counted singleton: it
 * must be released before the next one is created, within a test as well as between tests. The
 * last part runs reloads, reads and listener changes in parallel to show that the locks do not
 * block each other.
 */
#include "config/PreferenceMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "CountingPreferenceListener.h"
#include "config/CMgmtTunnelUtil.h"
#include "config/CStoragePath.h"
#include "config/Preference.h"
#include "config/XmlLocalPXPolMgr.h"
#include "net/CIPv6Util.h"
#include "proxy/CPublicProxies.h"

namespace {

// These are absolute install paths, not paths relative to a test folder, which is why the fixture
// asks for the sandbox before it touches them.
const std::string kVpnFolder = "/opt/veltrane/halvex/vpn/";
const std::string kProfileFolder = kVpnFolder + "profile/";
const std::string kMgmtProfileFolder = kVpnFolder + "profile/mgmttun/";
const std::string kGlobalFile = kVpnFolder + ".pellion_global";
const std::string kPolicyFile = "/opt/veltrane/halvex/PellionLocalPolicy.xml";

// Wraps the two variable parts of a profile: settings go into ClientInitialization and host
// entries into ServerList. Both are inserted as raw XML, so the caller supplies well-formed
// elements.
std::string Profile(const std::string& settings, const std::string& hosts = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n" + settings +
           "\n</ClientInitialization>\n<ServerList>\n" + hosts + "\n</ServerList>\n</Profile>\n";
}

// The user file and the global file share this format, so one helper serves both; the path decides
// which layer the content belongs to.
std::string PreferenceFile(const std::string& controllable)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionPreferences>\n<ControllablePreferences>" +
           controllable + "</ControllablePreferences>\n</PellionPreferences>\n";
}

using CountingListener = CountingPreferenceListener;

// Answers as the client internals do for the management tunnel.
class MgmtTunnelListener : public CountingListener {
public:
    bool IsPreferenceOverridable(PreferenceId id) override { return CMgmtTunnelUtil::IsPreferenceOverridable(id); }
    void OverridePreferenceValue(PreferenceId id, std::string& value, bool& changed) override
    {
        CMgmtTunnelUtil::OverridePreferenceValue(id, value, changed);
    }
};

// Stands in for the platform's IPv6 query so that a test can choose the answer. The result is a
// status code, so enabled maps to 0 and disabled to an error, not to true and false.
class FakeIPv6Support : public IIPv6Support {
public:
    explicit FakeIPv6Support(bool enabled) : m_enabled(enabled) {}
    long ipv6Enabled() override { return m_enabled ? 0 : GLOBAL_ERROR_UNEXPECTED; }
    long ipv6EnabledOnVA() override { return ipv6Enabled(); }

private:
    bool m_enabled;
};

// Tests create the manager themselves, because files have to be written and options chosen before
// that. Whatever mgr still points to at the end is released in TearDown, so a test that releases
// it early without creating another sets the pointer to null.
class PreferenceMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come first, since the steps after it create folders below the real install path.
        HVX_REQUIRE_SANDBOX();
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
        userFile = paths->GetUserProgramDataPath("") + ".vpn/.pellion";
        // Creates the missing parents as well, so the plain profile folder and the vpn folder
        // exist after this one call.
        std::filesystem::create_directories(kMgmtProfileFolder);
    }
    void TearDown() override
    {
        // googletest runs TearDown even when SetUp stopped early, so both pointers may still be
        // null here. The manager goes before the storage paths, in the reverse order of creation.
        if (mgr != nullptr)
            mgr->releaseInstance();
        if (paths != nullptr)
            paths->releaseInstance();
        // Tests install the address of a local object; clearing it keeps a dangling pointer from
        // reaching the next test.
        CIPv6Util::SetIPv6Support(nullptr);
    }

    // With these arguments creation alone loads nothing, and reads fail as not loaded until Load
    // is called. The management tunnel test passes false as the fifth argument instead and finds a
    // load already done.
    void Create(bool privileged = false, VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_USER,
                IPreferenceUpdateCB* listener = nullptr)
    {
        ASSERT_EQ(PreferenceMgr::createSingletonInstance(mgr, privileged, listener, scope, true, {}), 0);
        ASSERT_NE(mgr, nullptr);
    }
    // The defaults mean no user name, no profile asked for and no forced reload. A load that finds
    // nothing changed succeeds without reloading, so tests that need a reload pass force.
    long Load(const std::string& profile = "", bool force = false, VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_USER,
              const std::string& user = "")
    {
        return mgr->loadPreferences(user, profile, force, scope, ProfileMgr::NONE);
    }
    // Returns the effective value after all layers are merged; ValueIn looks into a single file's
    // nodes instead. A failure is recorded with the preference's name and the test goes on.
    std::string Value(PreferenceId id)
    {
        std::string value;
        EXPECT_EQ(mgr->getPreferenceValue(id, value), 0) << PreferenceBase::getPreferenceNameFromId(id);
        return value;
    }
    // Reads one file's nodes in memory, without merging. The marker for a missing node keeps it
    // apart from a node with an empty value.
    static std::string ValueIn(UserPreferences& file, PreferenceId id)
    {
        Preference* node = nullptr;
        return file.getPendingPreferences()->getPreference(id, node) ? node->getPreferenceValue() : "<none>";
    }
    // The shared pointer keeps the parsed file alive for the caller even if a later load replaces
    // it in the manager.
    std::shared_ptr<UserPreferences> File(PreferenceScope scope)
    {
        std::shared_ptr<UserPreferences> file;
        EXPECT_EQ(mgr->getParsedPreferenceFile(scope, file), 0);
        return file;
    }

    ScopedLogCapture capture;
    TestLogFront front;
    CStoragePath* paths = nullptr;
    PreferenceMgr* mgr = nullptr;
    std::string userFile;
};

// ---------------------------------------------------------------- layers

TEST_F(PreferenceMgrTest, FileValuesCountOnlyWhereTheProfileLetsTheUserControl)
{
    // The global file says true in all cases, while the user file and the profile vary, so a false
    // result in the first case can have come only from the user file.
    WriteFile(kGlobalFile, PreferenceFile("<AutoConnectOnStart>true</AutoConnectOnStart>"));
    const std::string userChoice = PreferenceFile("<AutoConnectOnStart>false</AutoConnectOnStart>");
    struct Case {
        const char* name;
        std::string profile;
        std::string user;
        std::vector<std::pair<PreferenceId, const char*>> effective;
        const char* globalInMemory; // AutoConnectOnStart among the global file's nodes; null: not checked
    } cases[] = {
        // The user file wins, and the global node takes the user's value in memory.
        {"user-controllable", "<AutoConnectOnStart UserControllable=\"true\">true</AutoConnectOnStart>", userChoice,
         {{PREF_AUTO_CONNECT_ON_START, "false"}}, "false"},
        // Not user-controllable: both file values are dropped at load.
        {"locked", "<AutoConnectOnStart UserControllable=\"false\">true</AutoConnectOnStart>", userChoice,
         {{PREF_AUTO_CONNECT_ON_START, "true"}}, "<none>"},
        // A locked child under a user-controllable parent: the user's file
        // sets the parent, never the child.
        {"locked child",
         "<AutoReconnect UserControllable=\"true\">true<AutoReconnectBehavior UserControllable=\"false\">"
         "DisconnectOnSuspend</AutoReconnectBehavior></AutoReconnect>",
         PreferenceFile("<AutoReconnect>false<AutoReconnectBehavior>ReconnectAfterResume</AutoReconnectBehavior>"
                        "</AutoReconnect>"),
         {{PREF_AUTO_RECONNECT, "false"}, {PREF_AUTO_RECONNECT_BEHAVIOR, "DisconnectOnSuspend"}}, nullptr},
    };
    // Each case gets its own manager, so nothing merged or dropped in one case carries over into
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(userFile, c.user);
        WriteFile(kProfileFolder + "corp.xml", Profile(c.profile));
        Create();
        ASSERT_EQ(Load("corp.xml"), 0);
        for (const auto& [id, value] : c.effective)
            EXPECT_EQ(Value(id), value) << PreferenceBase::getPreferenceNameFromId(id);
        if (c.globalInMemory != nullptr) {
            EXPECT_EQ(ValueIn(*File(PREF_SCOPE_GLOBAL), PREF_AUTO_CONNECT_ON_START), c.globalInMemory);
        }
        // A preference no file holds comes from the profile layer: its value or the table's default.
        EXPECT_EQ(Value(PREF_MINIMIZE_ON_CONNECT), "true");
        // Setting the pointer to null matters for the last round: TearDown would otherwise release
        // the same reference again.
        mgr->releaseInstance();
        mgr = nullptr;
    }
    // The files on disk were not rewritten.
    EXPECT_NE(ReadTextFileOrEmpty(kGlobalFile).find("<AutoConnectOnStart>true<"), std::string::npos);
    EXPECT_NE(ReadTextFileOrEmpty(userFile).find("<AutoReconnectBehavior>ReconnectAfterResume<"), std::string::npos);
}

TEST_F(PreferenceMgrTest, ReadsFailAsNotLoadedBeforeALoadAndNotFoundForInvalidPreferences)
{
    Create();
    // A value from before the call makes it visible that a failed read clears the output.
    std::string value = "stale";
    EXPECT_EQ(mgr->getPreferenceValue(PREF_AUTO_UPDATE, value), PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED);
    EXPECT_EQ(value, "");
    std::shared_ptr<UserPreferences> file;
    EXPECT_EQ(mgr->getParsedPreferenceFile(PREF_SCOPE_USER, file), PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED);
    // The two files differ here: asking for the user file before a load is an error, while the
    // global file succeeds with a null pointer. Callers therefore have to check the pointer as
    // well as the code.
    EXPECT_EQ(mgr->getParsedPreferenceFile(PREF_SCOPE_GLOBAL, file), 0);
    EXPECT_EQ(file, nullptr);
    // The combined scope does not name one file, so it is refused with a different error than a
    // missing load.
    EXPECT_EQ(mgr->getParsedPreferenceFile(PREF_SCOPE_USER_OR_GLOBAL, file), PREFERENCEMGR_ERROR_UNEXPECTED);
    ProfileMgrLease lease;
    EXPECT_EQ(mgr->getProfileMgr(lease), PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED);
    EXPECT_FALSE(lease);

    ASSERT_EQ(Load(), 0);
    // Not valid on this platform: in no layer, and no log record.
    capture->Clear();
    EXPECT_EQ(mgr->getPreferenceValue(PREF_RSA_SECURID_INTEGRATION, value), PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND);
    EXPECT_FALSE(capture->Contains("RSASecurIDIntegration"));
    EXPECT_EQ(mgr->getProfileMgr(lease), 0);
    EXPECT_TRUE(lease);
}

TEST_F(PreferenceMgrTest, HandedOutNodesAndFilesOutliveTheNextLoad)
{
    WriteFile(userFile, PreferenceFile("<MinimizeOnConnect>false</MinimizeOnConnect>"));
    Create();
    ASSERT_EQ(Load(), 0);
    std::shared_ptr<const Preference> node;
    ASSERT_EQ(mgr->getPreference(PREF_MINIMIZE_ON_CONNECT, node), 0);
    std::shared_ptr<UserPreferences> file = File(PREF_SCOPE_USER);
    // Forced, because an unforced load with nothing changed would keep the same objects and prove
    // nothing about their lifetime.
    ASSERT_EQ(Load("", true), 0);
    // The old file is still held here, so its address cannot have been reused, and a different
    // pointer really means a new object.
    EXPECT_NE(File(PREF_SCOPE_USER), file);
    // Both still readable (the sanitizers would catch a freed one).
    EXPECT_EQ(node->getPreferenceValue(), "false");
    EXPECT_EQ(ValueIn(*file, PREF_MINIMIZE_ON_CONNECT), "false");
}

// ---------------------------------------------------------------- update and save

TEST_F(PreferenceMgrTest, UpdateAndSaveWritesTheUserFile)
{
    Create();
    ASSERT_EQ(Load(), 0);
    // The update changes the parsed file in memory and the effective value; the disk is written by
    // savePreferences.
    ASSERT_EQ(mgr->updatePreference(PREF_MINIMIZE_ON_CONNECT, "false", false), 0);
    EXPECT_EQ(Value(PREF_MINIMIZE_ON_CONNECT), "false");
    EXPECT_TRUE(mgr->IsPrefStoredControllablePref(PREF_MINIMIZE_ON_CONNECT));
    ASSERT_EQ(mgr->savePreferences(PREF_SCOPE_USER), 0);
    EXPECT_NE(ReadTextFileOrEmpty(userFile).find("<MinimizeOnConnect>false</MinimizeOnConnect>"), std::string::npos);
    // Checks with an outside parser that the written file is well-formed XML, which the text
    // search above cannot tell.
    EXPECT_EQ(RunXmllint(userFile), 0);

    // A fresh manager reads the saved value back.
    mgr->releaseInstance();
    Create();
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Value(PREF_MINIMIZE_ON_CONNECT), "false");
    // A value in the file is changed without asking the profile again.
    ASSERT_EQ(mgr->updatePreference(PREF_MINIMIZE_ON_CONNECT, "true", false), 0);
    EXPECT_EQ(Value(PREF_MINIMIZE_ON_CONNECT), "true");
}

TEST_F(PreferenceMgrTest, GlobalSaveNeedsAPrivilegedManager)
{
    Create();
    ASSERT_EQ(Load(), 0);
    // AutoConnectOnStart may live in either file: it goes to both.
    ASSERT_EQ(mgr->updatePreference(PREF_AUTO_CONNECT_ON_START, "true", false), 0);
    EXPECT_EQ(ValueIn(*File(PREF_SCOPE_GLOBAL), PREF_AUTO_CONNECT_ON_START), "true");
    EXPECT_EQ(ValueIn(*File(PREF_SCOPE_USER), PREF_AUTO_CONNECT_ON_START), "true");
    // The update of the global nodes in memory was accepted above; it is the write to disk that
    // needs the privilege. The refusal leaves no file behind.
    EXPECT_EQ(mgr->savePreferences(PREF_SCOPE_GLOBAL), PREFERENCEMGR_ERROR_NOT_IN_PRIVILEGED_MODE);
    EXPECT_TRUE(capture->Contains("Attempt to write global preferences while not in privileged mode."));
    EXPECT_FALSE(std::filesystem::exists(kGlobalFile));
    mgr->releaseInstance();

    // Privileged and without a user name: no user file, the global one written.
    Create(true);
    ASSERT_EQ(Load(), 0);
    std::shared_ptr<UserPreferences> none;
    EXPECT_EQ(mgr->getParsedPreferenceFile(PREF_SCOPE_USER, none), PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED);
    ASSERT_EQ(mgr->updatePreference(PREF_AUTO_CONNECT_ON_START, "true", false), 0);
    EXPECT_EQ(mgr->savePreferences(PREF_SCOPE_USER), PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED);
    ASSERT_EQ(mgr->savePreferences(PREF_SCOPE_GLOBAL), 0);
    EXPECT_NE(ReadTextFileOrEmpty(kGlobalFile).find("<AutoConnectOnStart>true</AutoConnectOnStart>"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(userFile));
}

TEST_F(PreferenceMgrTest, UpdateFollowsTheProfilesPermission)
{
    // IPProtocolSupport (global only): not allowed by the table's default.
    Create();
    ASSERT_EQ(Load(), 0);
    // Asking for the value already in effect succeeds without storing anything, as the next check
    // shows.
    EXPECT_EQ(mgr->updatePreference(PREF_IP_PROTOCOL_SUPPORT, "IPv4,IPv6", false), 0); // the profile's value
    EXPECT_FALSE(mgr->IsPrefStoredControllablePref(PREF_IP_PROTOCOL_SUPPORT));
    // The last argument asks for the value to be stored even though it equals the current one.
    // That needs the profile's permission, just as the different value on the next line does.
    EXPECT_EQ(mgr->updatePreference(PREF_IP_PROTOCOL_SUPPORT, "IPv4,IPv6", true), PREFERENCEMGR_ERROR_NOT_ALLOWED);
    EXPECT_EQ(mgr->updatePreference(PREF_IP_PROTOCOL_SUPPORT, "IPv4", false), PREFERENCEMGR_ERROR_NOT_ALLOWED);
    EXPECT_TRUE(capture->Contains("Attempt to allow user control."));
    mgr->releaseInstance();

    // The same preference with the profile's permission added: the forced update that failed above
    // now succeeds.
    WriteFile(kProfileFolder + "corp.xml",
              Profile("<IPProtocolSupport UserControlAllowed=\"true\">IPv4,IPv6</IPProtocolSupport>"));
    Create();
    ASSERT_EQ(Load("corp.xml"), 0);
    ASSERT_EQ(mgr->updatePreference(PREF_IP_PROTOCOL_SUPPORT, "IPv4,IPv6", true), 0);
    EXPECT_EQ(ValueIn(*File(PREF_SCOPE_GLOBAL), PREF_IP_PROTOCOL_SUPPORT), "IPv4,IPv6");
    // This preference belongs to the global file only, unlike AutoConnectOnStart, which goes to
    // both.
    EXPECT_EQ(ValueIn(*File(PREF_SCOPE_USER), PREF_IP_PROTOCOL_SUPPORT), "<none>");
}

TEST_F(PreferenceMgrTest, NestedUpdateStoresItsParentFirst)
{
    Create();
    ASSERT_EQ(Load(), 0);
    // Only the child is updated, but a set refuses a child whose parent is missing, so
    // AutoReconnect is stored along with it, carrying the value true.
    ASSERT_EQ(mgr->updatePreference(PREF_AUTO_RECONNECT_BEHAVIOR, PreferenceBase::DisconnectOnSuspend, false), 0);
    const auto user = File(PREF_SCOPE_USER);
    EXPECT_EQ(ValueIn(*user, PREF_AUTO_RECONNECT), "true");
    EXPECT_EQ(ValueIn(*user, PREF_AUTO_RECONNECT_BEHAVIOR), PreferenceBase::DisconnectOnSuspend);
    ASSERT_EQ(mgr->savePreferences(PREF_SCOPE_USER), 0);
    // The parent's own value comes before its child element, separated by a line break, so the
    // search text has to contain that break.
    EXPECT_NE(ReadTextFileOrEmpty(userFile).find(
                  "<AutoReconnect>true\n<AutoReconnectBehavior>DisconnectOnSuspend</AutoReconnectBehavior>"),
              std::string::npos)
        << ReadTextFileOrEmpty(userFile);
}

TEST_F(PreferenceMgrTest, ARefusedValueIsReportedAsAFailure)
{
    Create();
    ASSERT_EQ(Load(), 0);
    // Missing from the files: nothing is added.
    EXPECT_EQ(mgr->updatePreference(PREF_AUTO_RECONNECT_BEHAVIOR, "Sometimes", false), PREFERENCEMGR_ERROR_UNEXPECTED);
    EXPECT_FALSE(mgr->IsPrefStoredControllablePref(PREF_AUTO_RECONNECT_BEHAVIOR));
    // Already in a file: the old value stays.
    ASSERT_EQ(mgr->updatePreference(PREF_AUTO_RECONNECT_BEHAVIOR, PreferenceBase::DisconnectOnSuspend, false), 0);
    EXPECT_EQ(mgr->updatePreference(PREF_AUTO_RECONNECT_BEHAVIOR, "Sometimes", false), PREFERENCEMGR_ERROR_UNEXPECTED);
    EXPECT_EQ(Value(PREF_AUTO_RECONNECT_BEHAVIOR), PreferenceBase::DisconnectOnSuspend);
}

TEST_F(PreferenceMgrTest, ChangeableSetListsUserControllablePreferencesInProfileOrder)
{
    // The order differs from the alphabet on purpose, and one preference is locked, so both the
    // sorting and the filtering can be seen in the result.
    WriteFile(kProfileFolder + "corp.xml",
              Profile("<LocalLanAccess UserControllable=\"true\">true</LocalLanAccess>\n"
                      "<AutoConnectOnStart UserControllable=\"true\">false</AutoConnectOnStart>\n"
                      "<AutoUpdate UserControllable=\"false\">true</AutoUpdate>"));
    WriteFile(userFile, PreferenceFile("<AutoConnectOnStart>true</AutoConnectOnStart>"));
    Create();
    ASSERT_EQ(Load("corp.xml"), 0);
    PreferenceInfo info;
    ASSERT_EQ(mgr->getPreferenceInfo(PREF_SCOPE_USER_OR_GLOBAL, info), 0);
    std::string listed;
    for (const Preference* node : info.getListPreferences())
        listed += PreferenceBase::getPreferenceNameFromId(node->getPreferenceId()) + "=" + node->getPreferenceValue() + " ";
    // AutoUpdate is not user-controllable; the effective value comes from the user file.
    EXPECT_NE(listed.find("LocalLanAccess=true AutoConnectOnStart=true "), std::string::npos) << listed;
    EXPECT_EQ(listed.find("AutoUpdate"), std::string::npos) << listed;
    EXPECT_EQ(info.getPreferenceHeading(), "Preferences");
}

// ---------------------------------------------------------------- loads and listeners

TEST_F(PreferenceMgrTest, ListenersAreCalledAfterLoadsThatReload)
{
    CountingListener listener;
    // Passing the listener at creation registers it, so adding it again on the next line is
    // already a duplicate.
    Create(false, VPN_TUNNEL_SCOPE_USER, &listener);
    EXPECT_EQ(mgr->AddPreferenceUpdateCB(&listener), PREFERENCEMGR_ERROR_DUPLICATE_CB_IFC);
    EXPECT_EQ(mgr->AddPreferenceUpdateCB(nullptr), PREFERENCEMGR_ERROR_BAD_PARAMETER);
    EXPECT_EQ(mgr->RemovePreferenceUpdateCB(nullptr), PREFERENCEMGR_ERROR_BAD_PARAMETER);

    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(listener.loads, 1);
    EXPECT_TRUE(capture->Contains("Current Preference Settings:"));
    // No profile selected, none asked for: nothing reloads.
    capture->Clear();
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(listener.loads, 1);
    EXPECT_TRUE(capture->Contains("Using default preferences."));

    WriteFile(kProfileFolder + "corp.xml", Profile("<AutoUpdate>false</AutoUpdate>"));
    ASSERT_EQ(Load("corp.xml"), 0); // a new profile file and a new selection
    EXPECT_EQ(listener.loads, 2);
    EXPECT_TRUE(capture->Contains("Loading preferences for the current user from profile corp.xml"));
    EXPECT_EQ(Value(PREF_AUTO_UPDATE), "false");
    // The full path and the bare file name lead to the same selection, so the profile counts as
    // unchanged and the listeners are not called.
    ASSERT_EQ(Load(kProfileFolder + "corp.xml"), 0); // the same file by its path
    EXPECT_EQ(listener.loads, 2);
    // Nothing changed here either; force alone causes the reload and the third call.
    ASSERT_EQ(Load("corp.xml", true), 0);
    EXPECT_EQ(listener.loads, 3);
    EXPECT_EQ(mgr->getCurrentProfile(), "corp.xml");

    ASSERT_EQ(mgr->RemovePreferenceUpdateCB(&listener), 0);
    // Forced again, so that the unchanged count shows the removal at work and not a load that was
    // skipped.
    ASSERT_EQ(Load("corp.xml", true), 0);
    EXPECT_EQ(listener.loads, 3);
    EXPECT_TRUE(capture->Contains("Callback interface address set is empty."));
}

TEST_F(PreferenceMgrTest, LoadingForAHostSelectsItsProfile)
{
    WriteFile(kProfileFolder + "corp.xml",
              Profile("<AutoUpdate>false</AutoUpdate>",
                      "<HostEntry><HostName>Corp</HostName><HostAddress>vpn.example.com</HostAddress></HostEntry>"));
    // The two profiles disagree on AutoUpdate, so reading false below shows that the host led to
    // corp.xml.
    WriteFile(kProfileFolder + "lab.xml", Profile("<AutoUpdate>true</AutoUpdate>"));
    CountingListener listener;
    Create(false, VPN_TUNNEL_SCOPE_USER, &listener);
    // No load yet: the profiles are read first.
    ASSERT_EQ(mgr->loadPreferencesForHost("Corp", VPN_TUNNEL_SCOPE_USER), 0);
    EXPECT_EQ(mgr->getCurrentProfile(), "corp.xml");
    EXPECT_EQ(Value(PREF_AUTO_UPDATE), "false");
    EXPECT_EQ(listener.loads, 1);
    // A host no profile names: the merged settings of all profiles.
    ASSERT_EQ(mgr->loadPreferencesForHost("elsewhere.example.com", VPN_TUNNEL_SCOPE_USER), 0);
    // An empty name means that no single profile is selected; it is not an error.
    EXPECT_EQ(mgr->getCurrentProfile(), "");
    EXPECT_EQ(listener.loads, 2);
    ProfileMgrLease lease;
    ASSERT_EQ(mgr->getProfileMgr(lease), 0);
    // The lookup by host returns the full path, whereas getCurrentProfile returns the file name
    // alone.
    EXPECT_EQ(lease->getProfileNameFromHost("Corp"), kProfileFolder + "corp.xml");
}

// Counts the profile manager's folder reads.
class CountingProfilesCB : public IProfilesCB {
public:
    ProfileMgr::PROFILE_MONITOR_ACTION PrepForInBandProfileFileChanges(int) override { return ProfileMgr::NONE; }
    // The manager reports through this callback when it reads the folder, so the counter tells a
    // repeated read from a reused result even if the merged values are the same.
    void OnLoadingProfiles(ProfileMgr::PROFILE_MONITOR_ACTION) override { ++reads; }
    int reads = 0;
};

TEST_F(PreferenceMgrTest, LoadingForAHostReadsTheProfilesOnceAndMergesWhatChanged)
{
    const std::string corp = kProfileFolder + "corp.xml";
    const std::string hosts =
        "<HostEntry><HostName>Corp</HostName><HostAddress>vpn.example.com</HostAddress></HostEntry>";
    WriteFile(corp, Profile("<AutoUpdate>false</AutoUpdate>", hosts));
    auto reads = std::make_shared<CountingProfilesCB>();
    CountingListener listener;
    // Calls the factory directly because Create has no parameter for this callback. The test keeps
    // its own shared pointer in order to read and reset the counter.
    ASSERT_EQ(PreferenceMgr::createSingletonInstance(mgr, false, &listener, VPN_TUNNEL_SCOPE_USER, true, reads), 0);
    ASSERT_EQ(mgr->loadPreferencesForHost("Corp", VPN_TUNNEL_SCOPE_USER), 0);
    ASSERT_EQ(Value(PREF_AUTO_UPDATE), "false");

    // Nothing changed: one read of the folder, no reload.
    reads->reads = 0;
    // The baseline for both steps that follow: unchanged files must leave the count alone, and the
    // changed profile must raise it by exactly one.
    const int loads = listener.loads;
    ASSERT_EQ(mgr->loadPreferencesForHost("Corp", VPN_TUNNEL_SCOPE_USER), 0);
    EXPECT_EQ(reads->reads, 1);
    EXPECT_EQ(listener.loads, loads);

    // The selected profile changed on disk: that one read finds it and the load merges it.
    WriteFile(corp, Profile("<AutoUpdate>true</AutoUpdate>", hosts));
    // Two writes in quick succession could get the same timestamp. Moving the time five seconds
    // ahead makes the new version differ from the old one whatever the clock's resolution.
    std::filesystem::last_write_time(corp, std::filesystem::last_write_time(corp) + std::chrono::seconds(5));
    reads->reads = 0;
    // The earlier load has logged the same heading, so the capture is emptied to tie the check to
    // this load.
    capture->Clear();
    ASSERT_EQ(mgr->loadPreferencesForHost("Corp", VPN_TUNNEL_SCOPE_USER), 0);
    EXPECT_EQ(reads->reads, 1);
    EXPECT_EQ(listener.loads, loads + 1);
    EXPECT_EQ(Value(PREF_AUTO_UPDATE), "true");
    EXPECT_TRUE(capture->Contains("Current Preference Settings:"));
    // One line per preference, the effective value after the name (the capture joins lines with blanks).
    EXPECT_TRUE(capture->Contains(" AutoReconnectBehavior: ReconnectAfterResume AutoUpdate: true "));

    // A plain load still reads the folder itself.
    reads->reads = 0;
    ASSERT_EQ(Load("corp.xml"), 0);
    EXPECT_EQ(reads->reads, 1);
}

TEST_F(PreferenceMgrTest, ALeaseKeepsTheManagerAliveAfterTheLastOtherReferenceGoes)
{
    WriteFile(kProfileFolder + "corp.xml",
              Profile("", "<HostEntry><HostName>Corp</HostName><HostAddress>vpn.example.com</HostAddress></HostEntry>"));
    Create();
    ASSERT_EQ(mgr->loadPreferencesForHost("Corp", VPN_TUNNEL_SCOPE_USER), 0);
    ProfileMgrLease lease;
    ASSERT_EQ(mgr->getProfileMgr(lease), 0);
    ProfileMgrLease moved;
    // Moving hands over the one hold on the manager and leaves the source empty, so it is ended
    // once and not twice.
    moved = std::move(lease);
    EXPECT_FALSE(lease);
    // The caller's reference goes first; the lease still reads the profiles
    // and, when it ends, lets go of the lock before the manager is destroyed.
    mgr->releaseInstance();
    mgr = nullptr;
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->getProfileNameFromHost("Corp"), kProfileFolder + "corp.xml");
    // Assigning an empty lease ends the one held. It was the last reference, so the manager is
    // destroyed within this statement.
    moved = ProfileMgrLease();
    EXPECT_FALSE(moved);
    // A null result proves that the manager is gone. If one is returned after all, the call has
    // added a reference, which is given back so that the failure stays within this test.
    PreferenceMgr* again = PreferenceMgr::acquireInstance();
    EXPECT_EQ(again, nullptr);
    if (again != nullptr)
        again->releaseInstance();
}

// A listener that leaves during its own callback.
class LeavingListener : public CountingListener {
public:
    explicit LeavingListener(PreferenceMgr* mgr) : m_mgr(mgr) {}
    void OnLoadPreferencesComplete() override
    {
        CountingListener::OnLoadPreferencesComplete();
        // Changes the manager's set of listeners while the manager is still working through it.
        m_mgr->RemovePreferenceUpdateCB(this);
    }

private:
    PreferenceMgr* m_mgr;
};

TEST_F(PreferenceMgrTest, AListenerMayLeaveFromItsCallback)
{
    Create();
    // Two listeners are needed: the second must still be called after the first has removed
    // itself, which a loop over the live set could not guarantee.
    LeavingListener first(mgr), second(mgr);
    ASSERT_EQ(mgr->AddPreferenceUpdateCB(&first), 0);
    ASSERT_EQ(mgr->AddPreferenceUpdateCB(&second), 0);
    ASSERT_EQ(Load(), 0);
    // Forced so that a real notification takes place; a listener still registered would then count
    // 2.
    ASSERT_EQ(Load("", true), 0);
    EXPECT_EQ(first.loads, 1);
    EXPECT_EQ(second.loads, 1);
}

TEST_F(PreferenceMgrTest, ManagementTunnelListenerForcesItsValues)
{
    // The profile and the user file set the opposite of the forced values, so each false below
    // must come from the listener and not from a file or a default.
    const std::string settings = "<AutoUpdate>true</AutoUpdate>\n<AutoConnectOnStart UserControllable=\"true\">true"
                                 "</AutoConnectOnStart>\n<EnableScripting>true</EnableScripting>";
    WriteFile(kMgmtProfileFolder + "VpnMgmtTunProfile.xml", Profile(settings));
    WriteFile(userFile, PreferenceFile("<AutoConnectOnStart>true</AutoConnectOnStart>"));
    MgmtTunnelListener listener;
    // No call to Load follows: creation with these arguments has already loaded the management
    // profile and called the listener once.
    ASSERT_EQ(PreferenceMgr::createSingletonInstance(mgr, false, &listener, VPN_TUNNEL_SCOPE_MANAGEMENT, false, {}), 0);
    EXPECT_EQ(listener.loads, 1);
    EXPECT_EQ(mgr->getTunnelScope(), VPN_TUNNEL_SCOPE_MANAGEMENT);
    EXPECT_EQ(mgr->getCurrentProfile(), "VpnMgmtTunProfile.xml");
    EXPECT_EQ(Value(PREF_AUTO_UPDATE), "false");
    EXPECT_EQ(Value(PREF_ENABLE_SCRIPTING), "false");
    EXPECT_EQ(Value(PREF_AUTO_CONNECT_ON_START), "false"); // forced in the user file's node
    EXPECT_EQ(Value(PREF_BLOCK_UNTRUSTED_SERVERS), "true");
    EXPECT_EQ(Value(PREF_AUTO_RECONNECT_BEHAVIOR), PreferenceBase::ReconnectAfterResume);
    EXPECT_TRUE(capture->Contains("Overrided value for preference AutoUpdate (from true to false)"));
    // Forced in memory only.
    EXPECT_NE(ReadTextFileOrEmpty(userFile).find("<AutoConnectOnStart>true<"), std::string::npos);

    PreferenceMgr* second = nullptr;
    // The refusal does not depend on the arguments, which differ from those of the running
    // instance, and the output pointer stays null, so there is nothing to release.
    EXPECT_EQ(PreferenceMgr::createSingletonInstance(second, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}),
              PREFERENCEMGR_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(second, nullptr);
}

// Needs no fixture, because the functions are static and touch neither files nor the manager.
TEST(CMgmtTunnelUtilTest, ForcesNineteenValues)
{
    int forced = 0;
    // Visits each id below PREF_UNKNOWN, including those not valid on this platform, so the total
    // is the same everywhere.
    for (uint32_t id = 0; id < PREF_UNKNOWN; ++id)
        forced += CMgmtTunnelUtil::IsPreferenceOverridable(static_cast<PreferenceId>(id)) ? 1 : 0;
    EXPECT_EQ(forced, 19);
    std::string value = "true";
    bool changed = false;
    CMgmtTunnelUtil::OverridePreferenceValue(PREF_AUTO_UPDATE, value, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(value, "false");
    // The value is false from the call before, so nothing changes now. The flag reports a
    // difference, not whether the preference is forced, and it is reset from its earlier true.
    CMgmtTunnelUtil::OverridePreferenceValue(PREF_AUTO_UPDATE, value, changed);
    EXPECT_FALSE(changed);
    value = "x";
    // This preference is not forced, so even a meaningless value passes through untouched.
    CMgmtTunnelUtil::OverridePreferenceValue(PREF_LOCAL_LAN_ACCESS, value, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(value, "x");
    CMgmtTunnelUtil::OverridePreferenceValue(PREF_CERTIFICATE_STORE_MAC, value, changed);
    EXPECT_EQ(value, "System");
}

// ---------------------------------------------------------------- derived values

TEST_F(PreferenceMgrTest, SupportedIPProtocols)
{
    struct Case {
        bool ipv6;
        const char* setting;
        ADDR_FAMILY primary;
        ADDR_FAMILY secondary;
        bool onlyOverridden;
        bool overridden;
    } cases[] = {
        {true, "IPv4", ADDR_FAMILY_IPV4, ADDR_FAMILY_NONE, false, false},
        {true, "IPv6", ADDR_FAMILY_IPV6, ADDR_FAMILY_NONE, false, false},
        {true, "IPv4,IPv6", ADDR_FAMILY_IPV4, ADDR_FAMILY_IPV6, false, false},
        {true, "IPv6,IPv4", ADDR_FAMILY_IPV6, ADDR_FAMILY_IPV4, false, false},
        {false, "IPv4", ADDR_FAMILY_IPV4, ADDR_FAMILY_NONE, false, false},
        {false, "IPv6", ADDR_FAMILY_IPV4, ADDR_FAMILY_NONE, true, false},
        {false, "IPv6,IPv4", ADDR_FAMILY_IPV4, ADDR_FAMILY_NONE, false, true},
        {false, "IPv4,IPv6", ADDR_FAMILY_IPV4, ADDR_FAMILY_NONE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + (c.ipv6 ? " with IPv6" : " without IPv6"));
        FakeIPv6Support support(c.ipv6);
        // Installed before the manager is created, so the whole round sees the same answer.
        CIPv6Util::SetIPv6Support(&support);
        WriteFile(kProfileFolder + "corp.xml",
                  Profile(std::string("<IPProtocolSupport>") + c.setting + "</IPProtocolSupport>"));
        Create();
        ASSERT_EQ(Load("corp.xml"), 0);
        // The start values match no expected result for the families, and the flags start as true,
        // so an output that was never written shows up.
        ADDR_FAMILY primary = ADDR_FAMILY_ANY, secondary = ADDR_FAMILY_ANY;
        bool onlyOverridden = true, overridden = true;
        ASSERT_EQ(mgr->GetSupportedIPProtocols(primary, secondary, onlyOverridden, overridden), 0);
        EXPECT_EQ(primary, c.primary);
        EXPECT_EQ(secondary, c.secondary);
        EXPECT_EQ(onlyOverridden, c.onlyOverridden);
        EXPECT_EQ(overridden, c.overridden);
        // Must happen before the end of the loop body, where the local object behind this pointer
        // is destroyed.
        CIPv6Util::SetIPv6Support(nullptr);
        mgr->releaseInstance();
        mgr = nullptr;
    }
    EXPECT_TRUE(capture->Contains("The endpoint does not fully support IPv6. IPProtocolSupport value IPv6,IPv4 is "
                                  "being overridden and only IPv4 will be used."));
}

TEST_F(PreferenceMgrTest, PublicProxiesAskTheManagerOfTheMoment)
{
    FakeIPv6Support support(true);
    CIPv6Util::SetIPv6Support(&support);
    WriteFile(kProfileFolder + "corp.xml",
              Profile("<IPProtocolSupport>IPv6,IPv4</IPProtocolSupport>\n<ProxySettings>Override\n"
                      "<PublicProxyServerAddress>10.0.0.9:8080</PublicProxyServerAddress>\n</ProxySettings>"));
    // The proxies are created before there is a preference manager, so they cannot have kept a
    // pointer to one and have to look it up at each call.
    CPublicProxies* proxies = nullptr;
    ASSERT_EQ(CPublicProxies::CreateSingletonInstance(proxies, nullptr), 0);
    Create();
    ASSERT_EQ(Load("corp.xml"), 0);

    ADDR_FAMILY first = ADDR_FAMILY_ANY;
    ADDR_FAMILY second = ADDR_FAMILY_ANY;
    EXPECT_EQ(proxies->GetProxySupportedIPProtocols(first, second), 0);
    EXPECT_EQ(first, ADDR_FAMILY_IPV6);
    EXPECT_EQ(second, ADDR_FAMILY_IPV4);
    EXPECT_EQ(proxies->ObtainProxySettings(false), 0);
    EXPECT_EQ(proxies->DetermineProxyServers(nullptr, false), 0);
    // The entry is closed by a semicolon even though it is the only one.
    EXPECT_EQ(proxies->GetProxyServerList(), "10.0.0.9:8080;");

    // The manager is gone: the proxies say so instead of reading a stale one.
    mgr->releaseInstance();
    mgr = nullptr;
    // Each call gets the no-instance error again, so callers can tell a missing manager from a
    // setting that is absent.
    EXPECT_EQ(proxies->GetProxySupportedIPProtocols(first, second), PREFERENCEMGR_ERROR_NO_INSTANCE);
    EXPECT_EQ(proxies->ObtainProxySettings(false), PREFERENCEMGR_ERROR_NO_INSTANCE);
    EXPECT_TRUE(capture->Contains("CInstanceSmartPtr<PreferenceMgr>"));
    // TearDown does not know this singleton, so the test has to release it.
    proxies->releaseInstance();
}

TEST_F(PreferenceMgrTest, AlwaysOnSettingsFromTheEffectiveValues)
{
    WriteFile(kProfileFolder + "corp.xml",
              Profile("<AutomaticVPNPolicy>true\n<AlwaysOn>true\n"
                      "<ConnectFailurePolicy>Open\n<AllowCaptivePortalRemediation>true\n"
                      "<CaptivePortalRemediationTimeout>12</CaptivePortalRemediationTimeout>\n"
                      "</AllowCaptivePortalRemediation>\n"
                      "<ApplyLastVPNLocalResourceRules>true</ApplyLastVPNLocalResourceRules>\n"
                      "</ConnectFailurePolicy>\n"
                      "<AllowedHosts>Portal.Example.COM, 10.20.0.0/16,, 10.20.0.0/16 ,not a host!</AllowedHosts>\n"
                      "</AlwaysOn>\n</AutomaticVPNPolicy>"));
    Create();
    ASSERT_EQ(Load("corp.xml"), 0);
    // The outputs start with values that differ from the expected ones, and the host list holds an
    // entry, so the checks also show that old content is replaced.
    bool failOpen = false, applyLast = false, remediation = false;
    unsigned long timeout = 99;
    std::list<std::string> hosts = {"stale"};
    CNetworkList networks;
    // Loading may log on its own account; from here on the records come from reading the settings.
    capture->Clear();
    mgr->GetAlwaysOnPreferences(failOpen, applyLast, remediation, timeout, hosts, networks);
    EXPECT_TRUE(failOpen);
    EXPECT_TRUE(applyLast);
    EXPECT_TRUE(remediation);
    EXPECT_EQ(timeout, 12u);
    // The AllowedHosts text is split at commas and trimmed. Portal.Example.COM becomes a
    // lower-case host, the two equal networks become one entry, the empty item between the commas
    // is passed over, and the last item is neither host nor network and goes to the log.
    EXPECT_EQ(hosts, std::list<std::string>{"portal.example.com"});
    EXPECT_EQ(networks.GetCount(), 1u);
    // The repeated network is not logged; the bad item is.
    EXPECT_FALSE(capture->Contains("10.20.0.0/16"));
    EXPECT_TRUE(capture->Contains("not a host!"));
}

TEST_F(PreferenceMgrTest, CertificatePinsForBothTunnelScopes)
{
    const std::string settings = "<CertificatePinning>true</CertificatePinning>\n"
                                 "<CertificatePinList><Pin>pin-global</Pin></CertificatePinList>";
    const std::string hosts = "<HostEntry><HostName>Corp</HostName><HostAddress>vpn.example.com</HostAddress>"
                              "<CertificatePinList><Pin>pin-host-1</Pin><Pin>pin-host-2</Pin></CertificatePinList>"
                              "</HostEntry>";
    // The order counts: the pins of the matching host come first, in file order, followed by those
    // for the whole profile.
    const std::list<std::string> expected = {"pin-host-1", "pin-host-2", "pin-global"};
    struct Case {
        VPN_TUNNEL_SCOPE scope;
        std::string folder;
        std::string name;
    } cases[] = {
        {VPN_TUNNEL_SCOPE_USER, kProfileFolder, "corp.xml"},
        {VPN_TUNNEL_SCOPE_MANAGEMENT, kMgmtProfileFolder, "VpnMgmtTunProfile.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(c.folder + c.name, Profile(settings, hosts));
        // The scope is needed at creation and again at each load, since it decides in which folder
        // the profile is looked for.
        Create(false, c.scope);
        // Found through the address while no profile is selected...
        ASSERT_EQ(Load("", false, c.scope), 0);
        EXPECT_EQ(mgr->GetCertificatePins("vpn.example.com", PROTOCOL_TYPE_SSL), expected);
        // ...and in the selected profile, which lives in the scope's own folder.
        ASSERT_EQ(Load(c.name, false, c.scope), 0);
        EXPECT_EQ(mgr->GetCertificatePins("vpn.example.com", PROTOCOL_TYPE_SSL), expected);
        // No host entry matches this address, so the pins for the whole profile remain.
        EXPECT_EQ(mgr->GetCertificatePins("other.example.com", PROTOCOL_TYPE_SSL),
                  std::list<std::string>{"pin-global"});
        mgr->releaseInstance();
        mgr = nullptr;
    }
    // Pinning off: nothing.
    WriteFile(kProfileFolder + "corp.xml", Profile("<CertificatePinList><Pin>p</Pin></CertificatePinList>", hosts));
    Create();
    ASSERT_EQ(Load("corp.xml"), 0);
    EXPECT_TRUE(mgr->GetCertificatePins("vpn.example.com", PROTOCOL_TYPE_SSL).empty());
}

// ---------------------------------------------------------------- local policy

TEST_F(PreferenceMgrTest, LocalPolicyIsReadAndLimitsWhatTheFilesRemember)
{
    Create();
    // The two calls fail with different codes before a load, because neither has policy data to
    // work on yet.
    EXPECT_EQ(mgr->reloadLocalPolicy(), PREFERENCEMGR_ERROR_NULL_POINTER);
    std::string folder, file;
    EXPECT_EQ(mgr->GetLocalPolicyLocation(folder, file), PREFERENCEMGR_ERROR_NOT_INITIALIZED);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(mgr->GetAdministrativeDomain(), "Undefined");
    EXPECT_FALSE(mgr->FipsModeModifiedOnDisk());

    // Written after the load, so the values checked below can only have arrived through
    // reloadLocalPolicy.
    WriteFile(kPolicyFile, "<?xml version=\"1.0\"?>\n<PellionLocalPolicy>\n"
                           "<RestrictPreferenceCaching>Credentials</RestrictPreferenceCaching>\n"
                           "<UpdatePolicy><AuthorizedServerList><ServerName>vpn.example.com</ServerName>"
                           "</AuthorizedServerList></UpdatePolicy>\n</PellionLocalPolicy>\n");
    CountingListener listener;
    // Registered after the load, so the single call counted below is the one from the policy
    // reload.
    ASSERT_EQ(mgr->AddPreferenceUpdateCB(&listener), 0);
    ASSERT_EQ(mgr->reloadLocalPolicy(), 0);
    EXPECT_EQ(listener.loads, 1);
    EXPECT_EQ(mgr->GetAdministrativeDomain(), "Admin Defined");
    LocalPXPolicyInfo policy;
    ASSERT_EQ(mgr->getLocalPolicyInfo(policy), 0);
    EXPECT_TRUE(policy.RestrictPrefCaching()[RESTRICT_PREF_CACHING_CREDENTIALS]);
    EXPECT_EQ(mgr->GetLocalPolicyLocation(folder, file), 0);
    EXPECT_EQ(file, "PellionLocalPolicy.xml");

    // The user file no longer remembers user names.
    File(PREF_SCOPE_USER)->setDefaultUser("alice");
    // No load lies between these two lines, so both calls reach the same parsed file: the user
    // name is set in memory, and the new restriction keeps it from being written.
    File(PREF_SCOPE_USER)->storeAutomaticPreferences();
    EXPECT_EQ(ReadTextFileOrEmpty(userFile).find("alice"), std::string::npos);
}

TEST_F(PreferenceMgrTest, LegacyUserFileIsCopiedToTheNewPlace)
{
    const std::string legacy = paths->GetUserProgramDataPath("") + ".pellion";
    WriteFile(legacy, PreferenceFile("<MinimizeOnConnect>false</MinimizeOnConnect>"));
    // Creation alone does the copying; there is no Load in this test. The old file stays where it
    // was.
    Create();
    EXPECT_EQ(ReadTextFileOrEmpty(userFile), ReadTextFileOrEmpty(legacy));
    EXPECT_TRUE(std::filesystem::exists(legacy));
}

// ---------------------------------------------------------------- threads

// Calls back into the manager from every listener slot.
class ReenteringListener : public MgmtTunnelListener {
public:
    explicit ReenteringListener(PreferenceMgr* mgr) : m_mgr(mgr) {}
    void OnLoadPreferencesComplete() override
    {
        std::string value;
        // Would hang if the manager still held the lock that reads need while it calls its
        // listeners. The result is not used; returning at all is the point.
        m_mgr->getPreferenceValue(PREF_AUTO_UPDATE, value);
        CountingListener::OnLoadPreferencesComplete();
    }

private:
    PreferenceMgr* m_mgr;
};

TEST_F(PreferenceMgrTest, PolicyReloadsRaceReadersAndListenerChangesWithoutDeadlock)
{
    WriteFile(kProfileFolder + "corp.xml", Profile("<AutoConnectOnStart UserControllable=\"true\">true"
                                                   "</AutoConnectOnStart>\n<AutoUpdate>true</AutoUpdate>"));
    // The user value false differs from the profile's true, so a reader that saw a half-merged
    // state would get true and count a failure.
    WriteFile(userFile, PreferenceFile("<AutoConnectOnStart>false</AutoConnectOnStart>"));
    Create();
    ReenteringListener resident(mgr);
    ASSERT_EQ(mgr->AddPreferenceUpdateCB(&resident), 0);
    ASSERT_EQ(Load("corp.xml"), 0);

    constexpr int kReloads = 60;
    // Atomic because one thread sets it while two others poll it without a lock.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto reloader = std::async(std::launch::async, [&] {
        for (int i = 0; i < kReloads; ++i)
            if (mgr->reloadLocalPolicy() != 0)
                ++failures;
        // Set after the last reload, failed or not, so the other two loops run alongside all the
        // reloads and are certain to end.
        done = true;
    });
    auto reader = std::async(std::launch::async, [&] {
        while (!done) {
            std::string value;
            // This value must be false at any moment: the user file says so, and the forced value
            // agrees. That is why it can be compared while reloads are running, unlike AutoUpdate
            // below.
            if (mgr->getPreferenceValue(PREF_AUTO_CONNECT_ON_START, value) != 0 || value != "false")
                ++failures;
            std::shared_ptr<const Preference> node;
            // Forced values arrive just after a load: read, but not compared.
            if (mgr->getPreference(PREF_AUTO_UPDATE, node) != 0 || node == nullptr)
                ++failures;
            else
                node->getPreferenceValue();
            // A local shared pointer keeps the file valid while it is read, even if a reload
            // replaces it in between.
            std::shared_ptr<UserPreferences> file;
            if (mgr->getParsedPreferenceFile(PREF_SCOPE_USER, file) == 0 && file != nullptr)
                file->getDefaultUser();
            mgr->GetCertificatePins("vpn.example.com", PROTOCOL_TYPE_SSL);
        }
    });
    auto listeners = std::async(std::launch::async, [&] {
        while (!done) {
            CountingListener passing;
            if (mgr->AddPreferenceUpdateCB(&passing) != 0)
                ++failures;
            std::this_thread::yield();
            // Has to come before the end of the loop body, because the listener is a local object
            // and must no longer be registered when it is destroyed.
            mgr->RemovePreferenceUpdateCB(&passing);
            mgr->updatePreference(PREF_AUTO_CONNECT_ON_START, "false", false);
            // A load of its own takes the listener lock, then the manager lock.
            if (mgr->loadPreferences("", "corp.xml", true, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE) != 0)
                ++failures;
        }
    });
    // A deadlock would leave the threads hanging: fail at once instead of
    // waiting for the test runner's time-out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto* task : {&reloader, &reader, &listeners}) {
        if (task->wait_until(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "preference manager threads did not finish: deadlock";
            // Returning normally would not help: the futures from std::async wait for their
            // threads when destroyed, so the test would hang there. _Exit ends the process without
            // running destructors.
            std::_Exit(1);
        }
    }
    EXPECT_EQ(failures, 0);
    // The 60 reloads and the first load give at least 61 calls. The forced loads of the third
    // thread add a number that varies from run to run, hence no exact comparison.
    EXPECT_GE(resident.loads, kReloads + 1);
}

} // namespace
