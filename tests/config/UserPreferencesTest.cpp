/*
 * Runs UserPreferences against real preference files in a sandbox and compares both the bytes on
 * disk and the values read back. A test opens an object through the fixture's Open, sets values,
 * stores them, then reads the file as text or opens a second object on it. Two kinds of change are
 * kept apart throughout: automatic preferences and the controllable preference tree, each with its
 * own store call and its own pending and stored copies. The storage path singleton has to exist
 * first, because the user folder is derived from it, while the global file sits at a fixed path.
 * Messages logged on the way are captured and checked as part of the expected behaviour.
 */
#include "config/UserPreferences.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "config/CStoragePath.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"

namespace {

// The global file is outside the user's home, so a test that needs it absent between steps has to
// remove it itself.
const std::string kGlobalFolder = "/opt/veltrane/halvex/vpn/";

// A cache as the headend selection writes it: entries without a root, a
// newline before every start tag, a text holding '&' as CDATA.
const std::string kCache = "\n<SelectionEntry>\n<DNS>corp.example|10.0.0.53;</DNS>\n<HeadendRTTInfo>\n"
                           "<Headend>vpn1.example.com</Headend>\n<RTT>25</RTT></HeadendRTTInfo>\n"
                           "<KnownHeadends><![CDATA[a&b;<c>]]></KnownHeadends>\n"
                           "<Expiration>1700000000</Expiration></SelectionEntry>";
// What reading gives back: from the first entry's start tag to the last one's end tag.
const std::string kCacheRead = kCache.substr(1);

// Builds the six restriction flags the constructor takes, indexed by option number: Restrict({1,
// 2}) gives false, true, true, false, false, false. An option indexes the vector directly, so it
// has to lie between 0 and 5.
std::vector<bool> Restrict(const std::vector<int>& options)
{
    std::vector<bool> flags(6, false);
    for (int option : options)
        flags[option] = true;
    return flags;
}

// Joins the names in list order with a blank after each one, so two children give a text such as
// "AlwaysOn TrustedDNSDomains " with its trailing blank. Comparing that text checks the order of
// the children as well as their names.
std::string ChildrenNames(const std::list<Preference*>& nodes)
{
    std::string names;
    for (const Preference* node : nodes)
        names += PreferenceBase::getPreferenceNameFromId(node->getPreferenceId()) + " ";
    return names;
}

class UserPreferencesTest : public ::testing::Test {
protected:
    // The sandbox check comes first because the tests write under /opt and mount over folders. The
    // path singleton follows, since home is asked from it. User paths are formed by plain
    // concatenation (home + ".vpn/"), so home has to end with a slash.
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
        home = paths->GetUserProgramDataPath("");
        userFolder = home + ".vpn/";
    }
    // GoogleTest calls this even when SetUp failed or skipped the test, so paths may still be null
    // here.
    void TearDown() override
    {
        if (paths != nullptr)
            paths->releaseInstance();
    }

    // An empty vector stands for option 0 alone, which the restriction table below shows to
    // withhold nothing. Each call constructs a new object, so what its getters return right
    // afterwards is what the constructor loaded.
    std::unique_ptr<UserPreferences> Open(PreferenceScope scope, std::vector<bool> restrictions = {})
    {
        return std::make_unique<UserPreferences>(scope, restrictions.empty() ? Restrict({0}) : restrictions, "");
    }
    std::string UserFile() const { return userFolder + ".pellion"; }
    std::string GlobalFile() const { return kGlobalFolder + ".pellion_global"; }
    // With the default parent the preference goes to the top level of the tree; otherwise it is
    // nested under the named one. The tests add a parent before its children.
    static void AddControllable(UserPreferences& file, const char* name, const char* value, const char* parent = "")
    {
        std::map<std::string, std::string> none;
        file.setControllablePreference(name, value, none, parent);
    }
    static std::string Read(const std::string& path) { return ReadTextFileOrEmpty(path); }
    // Gives the permission bits, or 0 when stat fails, so comparing with 0600 also fails for a
    // missing file. Because stat follows links, a test that cares about links has to check for
    // them separately.
    static mode_t Mode(const std::string& path)
    {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }

    // Declared ahead of front, so it is constructed before it and destroyed after it. Both exist
    // before SetUp runs.
    ScopedLogCapture capture;
    TestLogFront front;
    // Null until SetUp has created the singleton; the reference held here is given back in
    // TearDown.
    CStoragePath* paths = nullptr;
    std::string home;
    std::string userFolder;
};

// Compares the whole user file byte for byte, so a change in tag order, line breaks or escaping
// shows up here first. Values that were not set still appear, as empty elements such as
// DefaultSecondUser.
TEST_F(UserPreferencesTest, WritesTheDocumentedLayout)
{
    auto file = Open(PREF_SCOPE_USER);
    file->setDefaultUser("alice");
    file->setClientCertThumbprint("AB12");
    file->setMultiClientCertThumbprints({"T1", "T2"});
    file->setDefaultHostName("vpn.example.com");
    // Holds '&' and '<', which makes the writer wrap the value in CDATA; plain values such as
    // "alice" are written bare.
    file->setDefaultGroup("R&D <lab>");
    file->setProxyPort("8080");
    file->setSDITokenType(SDI_TOKEN_SOFTWARE);
    // The cache has a CDATA section of its own, so its "]]>" would end the section wrapped around
    // it. The expected text below shows how the writer splits it.
    file->setAHSCacheXML(kCache);
    AddControllable(*file, "AutoReconnect", "true");
    // The value set here is not the one written: "Do not reconnect" comes out as
    // "DisconnectOnSuspend" in the file.
    AddControllable(*file, "AutoReconnectBehavior", "Do not reconnect", "AutoReconnect");
    AddControllable(*file, "LocalLanAccess", "true");
    // Both stores are needed, as each writes its own kind of change. The automatic store that
    // follows keeps the tree stored here, so the final file holds both.
    ASSERT_TRUE(file->storeControllablePreferences());
    file->storeAutomaticPreferences();

    // The cache is cut two characters after the start of its "]]>". The first section then ends
    // with "<c>]]" and the second begins with ">", so neither holds the end marker and a parser
    // joins the two back into the original text. Writing the halves with find and substr keeps the
    // expectation in step with kCache.
    EXPECT_EQ(Read(UserFile()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionPreferences>\n"
              "<DefaultUser>alice</DefaultUser>\n<DefaultSecondUser></DefaultSecondUser>\n"
              "<ClientCertificateThumbprint>AB12</ClientCertificateThumbprint>\n"
              "<MultipleClientCertificateThumbprints>\n<Thumbprint>T1</Thumbprint>\n<Thumbprint>T2</Thumbprint>"
              "</MultipleClientCertificateThumbprints>\n"
              "<ServerCertificateThumbprint></ServerCertificateThumbprint>\n"
              "<DefaultHostName>vpn.example.com</DefaultHostName>\n<DefaultHostAddress></DefaultHostAddress>\n"
              "<DefaultGroup><![CDATA[R&D <lab>]]></DefaultGroup>\n<ProxyHost></ProxyHost>\n"
              "<ProxyPort>8080</ProxyPort>\n<SDITokenType>software</SDITokenType>\n"
              "<HeadendSelectionCache><![CDATA[" +
                  kCache.substr(0, kCache.find("]]>") + 2) + "]]><![CDATA[" + kCache.substr(kCache.find("]]>") + 2) +
                  "]]></HeadendSelectionCache>\n"
                  "<ControllablePreferences>\n<AutoReconnect>true\n"
                  "<AutoReconnectBehavior>DisconnectOnSuspend</AutoReconnectBehavior></AutoReconnect>\n"
                  "<LocalLanAccess>true</LocalLanAccess></ControllablePreferences>\n</PellionPreferences>\n");
    // A byte comparison would accept a layout that is not XML, so a separate parser has to accept
    // the file too.
    EXPECT_EQ(RunXmllint(UserFile()), 0);
    EXPECT_EQ(Mode(UserFile()), 0600u);
    // With no file in the legacy place directly under home, nothing may be created there.
    EXPECT_FALSE(std::filesystem::exists(home + ".pellion"));
}

// Every value comes back as written, the cache included, though other values
// hold its marker word and it holds '&' and '<'.
TEST_F(UserPreferencesTest, ValuesRoundTrip)
{
    {
        // The writing object lives in its own block, so it is gone before the second one opens the
        // file and no value can come from its memory.
        auto file = Open(PREF_SCOPE_GLOBAL);
        file->setDefaultUser("SelectionEntry user");
        file->setDefaultSecondUser("bob");
        file->setClientCertThumbprint("AB12");
        file->setMultiClientCertThumbprints({"T1", "T2"});
        file->setServerCertThumbprint("CD34");
        file->setDefaultHostName("vpn.example.com");
        file->setDefaultHostAddress("192.0.2.1");
        file->setDefaultGroup("<SelectionEntry>");
        file->setProxyHost("proxy.example.com");
        file->setProxyPort("3128");
        file->setSDITokenType(SDI_TOKEN_HARDWARE);
        file->setAHSCacheXML(kCache);
        // These five calls build one chain, each preference the parent of the next:
        // AutomaticVPNPolicy, AlwaysOn, ConnectFailurePolicy, AllowCaptivePortalRemediation,
        // CaptivePortalRemediationTimeout.
        AddControllable(*file, "AutomaticVPNPolicy", "true");
        AddControllable(*file, "AlwaysOn", "true", "AutomaticVPNPolicy");
        AddControllable(*file, "ConnectFailurePolicy", "Open", "AlwaysOn");
        AddControllable(*file, "AllowCaptivePortalRemediation", "true", "ConnectFailurePolicy");
        AddControllable(*file, "CaptivePortalRemediationTimeout", "7", "AllowCaptivePortalRemediation");
        // Added after the deep chain, as a second child of AutomaticVPNPolicy, so reading has to
        // climb back up four levels to attach it in the right place.
        AddControllable(*file, "TrustedDNSDomains", "corp.example", "AutomaticVPNPolicy");
        AddControllable(*file, "IPProtocolSupport", "IPv6");
        ASSERT_TRUE(file->storeControllablePreferences());
        file->storeAutomaticPreferences();
    }
    // The global file is readable by everyone, unlike the user file with its 0600.
    EXPECT_EQ(Mode(GlobalFile()), 0644u);
    EXPECT_EQ(RunXmllint(GlobalFile()), 0);

    auto file = Open(PREF_SCOPE_GLOBAL);
    EXPECT_EQ(file->getDefaultUser(), "SelectionEntry user");
    EXPECT_EQ(file->getDefaultSecondUser(), "bob");
    EXPECT_EQ(file->getClientCertThumbprint(), "AB12");
    EXPECT_EQ(file->getMultiClientCertThumbprints(), (std::list<std::string>{"T1", "T2"}));
    EXPECT_EQ(file->getServerCertThumbprint(), "CD34");
    EXPECT_EQ(file->getDefaultHostName(), "vpn.example.com");
    EXPECT_EQ(file->getDefaultHostAddress(), "192.0.2.1");
    EXPECT_EQ(file->getDefaultGroup(), "<SelectionEntry>");
    EXPECT_EQ(file->getProxyHost(), "proxy.example.com");
    EXPECT_EQ(file->getProxyPort(), "3128");
    EXPECT_EQ(file->getSDITokenType(), SDI_TOKEN_HARDWARE);
    // The newline before the first start tag is lost in reading, while the inner newlines and the
    // nested CDATA come back as they were.
    EXPECT_EQ(file->getAHSCacheXML(), kCacheRead);
    EXPECT_EQ(file->getAutomaticPreferenceValue(AUTO_PREF_AHS_CACHE), kCacheRead);
    // Loading values does not count as changing them; otherwise every open would lead to a
    // rewrite.
    EXPECT_FALSE(file->hasUpdates());

    PreferenceInfo* tree = file->getPendingPreferences();
    ASSERT_NE(tree, nullptr);
    // Nested nodes count too: two at the top level, AutomaticVPNPolicy and IPProtocolSupport, and
    // five below the first.
    EXPECT_EQ(tree->countPreferences(), 7u);
    EXPECT_EQ(tree->getPreferencesType(), PREF_SCOPE_GLOBAL);
    Preference* node = nullptr;
    ASSERT_TRUE(tree->getPreference(PREF_AUTOMATIC_VPN_POLICY, node));
    EXPECT_EQ(ChildrenNames(node->getChildren()), "AlwaysOn TrustedDNSDomains ");
    // The search reaches any depth; this node is the fifth level of the chain.
    ASSERT_TRUE(tree->getPreference(PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, node));
    EXPECT_EQ(node->getPreferenceValue(), "7");
    ASSERT_TRUE(tree->getPreference(PREF_CONNECT_FAILURE_POLICY, node));
    EXPECT_EQ(node->getPreferenceValue(), "Open");
    ASSERT_TRUE(tree->getPreference(PREF_IP_PROTOCOL_SUPPORT, node));
    EXPECT_EQ(node->getPreferenceValue(), "IPv6");

    // Rewriting what was read gives the same file, nested order included.
    const std::string before = Read(GlobalFile());
    // Nothing has changed since loading, and a store without updates writes nothing, so the flag
    // is raised by hand to force the rewrite.
    file->hasUpdates(true);
    ASSERT_TRUE(file->storeControllablePreferences());
    file->setAHSCacheXML(kCache); // as the headend selection would store it again
    file->storeAutomaticPreferences();
    EXPECT_EQ(Read(GlobalFile()), before);
}

// Opening a file again gives what it holds now, whether its last parse is
// taken or it is parsed again: what an object changed stays its own, and a
// rewrite in place, a removal or a file whose parse reported something is read
// (and reported) again.
TEST_F(UserPreferencesTest, ReopeningGivesWhatTheFileHoldsNow)
{
    {
        // Only automatic values are stored, so the tree in the file stays empty. The check after
        // the loop relies on that.
        auto file = Open(PREF_SCOPE_USER);
        file->setDefaultUser("alice");
        file->setClientCertThumbprint("AB12");
        file->setMultiClientCertThumbprints({"T1", "T2"});
        file->setSDITokenType(SDI_TOKEN_HARDWARE);
        file->setAHSCacheXML(kCache);
        file->storeAutomaticPreferences();
    }
    // A file just written is parsed each time; one that has stood a while is remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // Three opens, so that later ones can be served from a remembered parse. Every round changes
    // its object and drops it without storing; the next round still expects "alice", which fails
    // if objects share the remembered values.
    for (int open = 0; open < 3; ++open) {
        auto file = Open(PREF_SCOPE_USER);
        EXPECT_EQ(file->getDefaultUser(), "alice") << open;
        EXPECT_EQ(file->getClientCertThumbprint(), "AB12");
        EXPECT_EQ(file->getMultiClientCertThumbprints(), (std::list<std::string>{"T1", "T2"}));
        EXPECT_EQ(file->getSDITokenType(), SDI_TOKEN_HARDWARE);
        EXPECT_EQ(file->getAHSCacheXML(), kCacheRead);
        EXPECT_FALSE(file->hasUpdates());
        file->setDefaultUser("bob");
        file->setMultiClientCertThumbprints({});
        AddControllable(*file, "LocalLanAccess", "true");
    }
    // The loop added LocalLanAccess three times without storing it, so a count above 0 would mean
    // that a pending tree had leaked into the remembered one.
    EXPECT_EQ(Open(PREF_SCOPE_USER)->getPendingPreferences()->countPreferences(), 0u);

    // The same size, the same file: only its times and bytes differ.
    std::string text = Read(UserFile());
    // Both names have five letters, so the size cannot give the rewrite away.
    text.replace(text.find("alice"), 5, "carol");
    // Truncating keeps the same file rather than replacing it. The temporary stream is closed at
    // the end of this statement, so the text is on disk before the next open reads it.
    std::ofstream(UserFile(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(Open(PREF_SCOPE_USER)->getDefaultUser(), "carol");

    // With the file gone the remembered parse must not be used either, and the values fall back to
    // empty.
    std::filesystem::remove(UserFile());
    EXPECT_EQ(Open(PREF_SCOPE_USER)->getDefaultUser(), "");

    WriteFile(UserFile(), "<PellionPreferences><DefaultUser>dave</DefaultUser><Unknown>x</Unknown>"
                          "</PellionPreferences>");
    // Long enough for the file to qualify for being remembered, so the second round below tests
    // that a parse which reported something is repeated.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    for (int open = 0; open < 2; ++open) {
        // Without clearing, the message of the first round would satisfy the check in the second.
        capture->Clear();
        EXPECT_EQ(Open(PREF_SCOPE_USER)->getDefaultUser(), "dave");
        EXPECT_TRUE(capture->Contains("Attempt to set undefined preference <Unknown>.")) << open;
    }
}

// Checks, option by option, which groups of values reach the file. The setters are called the same
// way for every row, so the restriction vector alone makes the difference.
TEST_F(UserPreferencesTest, RestrictionsWithholdValues)
{
    // The four flags tell which group is expected in the written file. A null logged means that no
    // message is looked for.
    struct Row {
        std::vector<int> options;
        bool userNames, thumbprints, cache, others;
        const char* logged;
    };
    // Option 3 has the effect of 1 and 2 together, and 5 withholds every group. Options also
    // combine: {1, 2} withholds both names and thumbprints, and its row looks just for the
    // thumbprint message.
    const std::vector<Row> rows = {
        {{0}, true, true, true, true, nullptr},
        {{1}, false, true, true, true, "restricts caching user names preference information."},
        {{2}, true, false, true, true, "restricts caching certificates thumbprint preference information."},
        {{1, 2}, false, false, true, true, "restricts caching certificates thumbprint"},
        {{3}, false, false, true, true, "restricts caching user names, certificates thumbprint preference"},
        {{4}, true, true, false, true, "restricts caching automatic headend selection information."},
        {{5}, false, false, false, false, "restricts caching preference information."},
    };
    for (const auto& row : rows) {
        // The rows share one path, so the file of the previous row would otherwise be loaded and
        // mix its values into this one.
        std::filesystem::remove(GlobalFile());
        capture->Clear();
        auto file = Open(PREF_SCOPE_GLOBAL, Restrict(row.options));
        file->setDefaultUser("alice");
        file->setMultiClientCertThumbprints({"T1"});
        file->setServerCertThumbprint("CD34");
        file->setDefaultHostName("vpn.example.com");
        file->setAHSCacheXML(kCache);
        // Stays pending, as no controllable store follows; the automatic store must not write it.
        AddControllable(*file, "LocalLanAccess", "true");
        file->storeAutomaticPreferences();
        const std::string text = Read(GlobalFile());
        std::string label = "options";
        for (int option : row.options)
            label += " " + std::to_string(option);
        EXPECT_EQ(text.find("<DefaultUser>alice") != std::string::npos, row.userNames) << label;
        // The second user is not set in this test. Its element is still written, empty, when names
        // are allowed, so its presence alone shows whether the group was written.
        EXPECT_EQ(text.find("<DefaultSecondUser>") != std::string::npos, row.userNames) << label;
        EXPECT_EQ(text.find("<Thumbprint>T1") != std::string::npos, row.thumbprints) << label;
        EXPECT_EQ(text.find("<ServerCertificateThumbprint>CD34") != std::string::npos, row.thumbprints) << label;
        EXPECT_EQ(text.find("<HeadendSelectionCache>") != std::string::npos, row.cache) << label;
        EXPECT_EQ(text.find("<DefaultHostName>vpn") != std::string::npos, row.others) << label;
        // Not set either: an untouched token type is written as "none", so it stands for the
        // remaining values.
        EXPECT_EQ(text.find("<SDITokenType>none") != std::string::npos, row.others) << label;
        // The preference tree is written even when everything else is withheld;
        // this store writes the stored tree, still empty.
        EXPECT_NE(text.find("<ControllablePreferences></ControllablePreferences>"), std::string::npos) << label;
        if (row.logged != nullptr) {
            EXPECT_TRUE(capture->Contains(row.logged)) << label;
        }
        EXPECT_EQ(RunXmllint(GlobalFile()), 0) << label;
    }
}

// A restriction applies to writing, not to reading: a value already in the file is still loaded
// and returned, and the next set and store remove it from the file.
TEST_F(UserPreferencesTest, WithheldValuesMarkTheFileForRewriting)
{
    WriteFile(GlobalFile(), "<PellionPreferences><DefaultHostName>vpn.example.com</DefaultHostName>"
                            "</PellionPreferences>");
    auto file = Open(PREF_SCOPE_GLOBAL, Restrict({5}));
    EXPECT_EQ(file->getDefaultHostName(), "vpn.example.com");
    // Loading a value that may not be kept does not by itself ask for a rewrite; the setter call
    // below does.
    EXPECT_FALSE(file->hasUpdates());
    file->setDefaultHostName("vpn.example.com"); // unchanged, but must leave the file
    EXPECT_TRUE(file->hasUpdates());
    file->storeAutomaticPreferences();
    // Under option 5 nothing is left but the root and the empty preference tree.
    EXPECT_EQ(Read(GlobalFile()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionPreferences>\n"
                                  "<ControllablePreferences></ControllablePreferences>\n</PellionPreferences>\n");

    auto unrestricted = Open(PREF_SCOPE_GLOBAL);
    // The value equals what is already held and nothing withholds it, so no update is recorded.
    // This is the counterpart to the restricted set above.
    unrestricted->setDefaultHostName("");
    EXPECT_FALSE(unrestricted->hasUpdates());
}

// Each store writes its own kind of pending change and keeps the other as
// last stored.
TEST_F(UserPreferencesTest, StoresWritePendingAndStoredCopies)
{
    auto file = Open(PREF_SCOPE_USER);
    file->setDefaultUser("alice");
    file->storeAutomaticPreferences();
    // From here on the stored copy says "alice" and the pending one "bob". The next two stores
    // show which copy each of them writes.
    file->setDefaultUser("bob");
    file->setServerCertThumbprint("CD34");
    AddControllable(*file, "LocalLanAccess", "true");
    ASSERT_TRUE(file->storeControllablePreferences());
    std::string text = Read(UserFile());
    EXPECT_NE(text.find("<DefaultUser>alice</DefaultUser>"), std::string::npos);
    // The server thumbprint is an exception to the rule above: it was set after the last automatic
    // store, like "bob", yet the controllable store writes it while the user name stays at its
    // stored value.
    EXPECT_NE(text.find("<ServerCertificateThumbprint>CD34<"), std::string::npos);
    EXPECT_NE(text.find("<LocalLanAccess>true<"), std::string::npos);

    // Now the roles are swapped: the pending "bob" is written, and the tree comes from its stored
    // copy.
    file->storeAutomaticPreferences();
    text = Read(UserFile());
    EXPECT_NE(text.find("<DefaultUser>bob</DefaultUser>"), std::string::npos);
    EXPECT_NE(text.find("<LocalLanAccess>true<"), std::string::npos);

    // Dropping pending automatic changes returns to the stored ones.
    file->setDefaultGroup("Staff");
    // Goes back to the last stored values rather than to empty ones: the group was not stored and
    // returns to "", while "bob" was stored and stays.
    file->clearPendingPreferences();
    EXPECT_EQ(file->getDefaultGroup(), "");
    EXPECT_EQ(file->getDefaultUser(), "bob");
    EXPECT_FALSE(file->hasUpdates());

    // Nothing to write: nothing written, success.
    std::filesystem::remove(UserFile());
    // The file was removed first, so even an identical rewrite would be noticed by its
    // reappearance.
    EXPECT_TRUE(file->storeControllablePreferences());
    file->storeAutomaticPreferences();
    EXPECT_FALSE(std::filesystem::exists(UserFile()));
}

// A user file directly under home, not in .vpn/, is used for both reading and writing as long as
// the newer place has none.
TEST_F(UserPreferencesTest, LegacyLocationIsReadAndWrittenInPlace)
{
    WriteFile(home + ".pellion", "<PellionPreferences><DefaultUser>legacy</DefaultUser></PellionPreferences>");
    auto file = Open(PREF_SCOPE_USER);
    EXPECT_EQ(file->getDefaultUser(), "legacy");
    file->setDefaultUser("moved on");
    file->storeAutomaticPreferences();
    EXPECT_NE(Read(home + ".pellion").find("<DefaultUser>moved on<"), std::string::npos);
    // The store must not leave a second copy in the new place, because that copy would win from
    // the next open on.
    EXPECT_FALSE(std::filesystem::exists(UserFile()));

    // Once the new file exists, the legacy one is ignored.
    WriteFile(UserFile(), "<PellionPreferences><DefaultUser>new</DefaultUser></PellionPreferences>");
    EXPECT_EQ(Open(PREF_SCOPE_USER)->getDefaultUser(), "new");
}

// Reads a file with several oddities at once and checks that each is dropped or reported without
// costing its neighbours their values.
TEST_F(UserPreferencesTest, OlderAndOddFilesAreRead)
{
    // The root has a foreign name and the host uses the tag DefaultHost; both are accepted. The
    // first thumbprint is empty and is left out of the list.
    WriteFile(GlobalFile(), "<?xml version=\"1.0\"?>\n<SomethingElse>\n<DefaultHost>old.example.com</DefaultHost>\n"
                            "<SDITokenType>Software</SDITokenType>\n<Unknown>x</Unknown>\n"
                            "<ProxyHost flavour=\"a\">p</ProxyHost>\n"
                            "<MultipleClientCertificateThumbprints><Thumbprint></Thumbprint><Thumbprint>T9</Thumbprint>"
                            "</MultipleClientCertificateThumbprints>\n"
                            "<ControllablePreferences>\n<EnableScripting>true\n"
                            "<AutoReconnectBehavior>Reconnect</AutoReconnectBehavior></EnableScripting>\n"
                            "<AutoReconnect>false</AutoReconnect>\n<LocalLanAccess></LocalLanAccess>"
                            "</ControllablePreferences>\n</SomethingElse>\n");
    auto file = Open(PREF_SCOPE_GLOBAL);
    EXPECT_EQ(file->getDefaultHostName(), "old.example.com");
    // Token names are matched by exact case: "Software" is reported and becomes none, though
    // "software" is valid.
    EXPECT_EQ(file->getSDITokenType(), SDI_TOKEN_NONE);
    EXPECT_TRUE(capture->Contains("Invalid sdi token - Software"));
    EXPECT_TRUE(capture->Contains("Attempt to set undefined preference <Unknown>."));
    EXPECT_TRUE(capture->Contains("Unknown attribute: name=\"flavour\"  value=\"a\""));
    // The unknown attribute is logged, but the element's own value is kept.
    EXPECT_EQ(file->getProxyHost(), "p");
    EXPECT_EQ(file->getMultiClientCertThumbprints(), (std::list<std::string>{"T9"}));
    EXPECT_TRUE(capture->Contains("Invalid structure. The allowed structure is AutoReconnect parent of "
                                  "AutoReconnectBehavior"));
    PreferenceInfo* tree = file->getPendingPreferences();
    Preference* node = nullptr;
    // EnableScripting survives although the child nested in it was refused for having the wrong
    // parent. That child is dropped, not moved under AutoReconnect, as the last check on the tree
    // shows.
    EXPECT_TRUE(tree->getPreference(PREF_ENABLE_SCRIPTING, node));
    EXPECT_FALSE(tree->getPreference(PREF_LOCAL_LAN_ACCESS, node)) << "an empty last leaf is not read back";
    EXPECT_TRUE(tree->getPreference(PREF_AUTO_RECONNECT, node));
    EXPECT_FALSE(tree->getPreference(PREF_AUTO_RECONNECT_BEHAVIOR, node));

    // Rewriting settles the file on the current form: the host moves from DefaultHost to
    // DefaultHostName, and the rejected token type is saved as "none".
    file->hasUpdates(true);
    file->storeAutomaticPreferences();
    const std::string text = Read(GlobalFile());
    EXPECT_NE(text.find("<DefaultHostName>old.example.com</DefaultHostName>"), std::string::npos);
    EXPECT_EQ(text.find("<DefaultHost>"), std::string::npos);
    EXPECT_NE(text.find("<SDITokenType>none</SDITokenType>"), std::string::npos);
}

TEST_F(UserPreferencesTest, MalformedFileKeepsWhatWasReadBeforeTheFault)
{
    // The text breaks off inside DefaultGroup, after DefaultUser has been closed.
    WriteFile(GlobalFile(), "<PellionPreferences><DefaultUser>alice</DefaultUser><DefaultGroup>Staff");
    auto file = Open(PREF_SCOPE_GLOBAL);
    EXPECT_EQ(file->getDefaultUser(), "alice");
    EXPECT_TRUE(capture->Contains("loadPreferences"));
    // Nothing was backed up: a controllable store writes the stored (empty) values.
    file->hasUpdates(true);
    // The getter returns "alice" from the partial read, but that value did not reach the stored
    // copy, which is the one this store writes. The element therefore comes out empty.
    ASSERT_TRUE(file->storeControllablePreferences());
    EXPECT_NE(Read(GlobalFile()).find("<DefaultUser></DefaultUser>"), std::string::npos);
}

TEST_F(UserPreferencesTest, GenericAccessorsAndTokenKinds)
{
    auto file = Open(PREF_SCOPE_GLOBAL);
    EXPECT_EQ(file->setAutomaticPreferenceValue(AUTO_PREF_AHS_CACHE, "<SelectionEntry/>"), 0);
    EXPECT_EQ(file->getAHSCacheXML(), "<SelectionEntry/>");
    // The value 1 is not an id these accessors handle: the setter returns an error and the getter
    // an empty string.
    EXPECT_EQ(file->setAutomaticPreferenceValue(static_cast<AutoPreferenceId>(1), "x"), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(file->getAutomaticPreferenceValue(static_cast<AutoPreferenceId>(1)), "");
    // The overloads convert both ways, from text to token type and back.
    EXPECT_EQ(file->convertSDITokenType("software"), SDI_TOKEN_SOFTWARE);
    EXPECT_EQ(file->convertSDITokenType(""), SDI_TOKEN_NONE);
    EXPECT_EQ(file->convertSDITokenType(SDI_TOKEN_HARDWARE), "hardware");
    // A value outside the enumeration still gives a writable name, "none", and is logged with its
    // number.
    EXPECT_EQ(file->convertSDITokenType(static_cast<SDITokenType>(7)), "none");
    EXPECT_TRUE(capture->Contains("Invalid sdi type - 7"));
    EXPECT_FALSE(file->hasClientCertThumbprint());
    // A pending thumbprint already counts; no store is needed.
    file->setClientCertThumbprint("AB");
    EXPECT_TRUE(file->hasClientCertThumbprint());
}

// A write that fails part-way leaves the old file whole and no temporary
// file behind.
TEST_F(UserPreferencesTest, FailedWritesLeaveTheOldFile)
{
    // The folder has to exist before a file system can be mounted on it.
    std::filesystem::create_directories(userFolder);
    {
        // Only 16 KiB, so a small file fits and the large group below does not.
        ScopedTinyTmpfs tiny(userFolder, 16 * 1024);
        ASSERT_TRUE(tiny.Mounted());
        auto file = Open(PREF_SCOPE_USER);
        file->setDefaultUser("alice");
        file->storeAutomaticPreferences();
        const std::string before = Read(UserFile());
        ASSERT_NE(before.find("alice"), std::string::npos);

        // 64 KiB against a 16 KiB file system, so the write has to fail for lack of room.
        file->setDefaultGroup(std::string(64 * 1024, 'g')); // no room for it
        file->storeAutomaticPreferences();
        EXPECT_TRUE(capture->Contains("Write of user preferences failed."));
        EXPECT_EQ(Read(UserFile()), before);
        // Exactly one entry, the preference file itself, shows that no temporary file was left.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(userFolder), {}), 1);

        // A read-only folder: the same.
        file->setDefaultGroup("Staff");
        // Remounting changes the existing mount to read-only and keeps its content, so the old
        // file is still there to compare with.
        ASSERT_EQ(mount(nullptr, userFolder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        capture->Clear();
        // The group set above matters here: with nothing pending this call would return true
        // without trying to write. Failure shows in its return value, while the automatic store is
        // checked through the log.
        EXPECT_FALSE(file->storeControllablePreferences());
        file->storeAutomaticPreferences();
        EXPECT_TRUE(capture->Contains("Write of user preferences failed."));
        EXPECT_EQ(Read(UserFile()), before);
        EXPECT_EQ(Open(PREF_SCOPE_USER)->getDefaultUser(), "alice");
    }
}

// Every login stores the user's choices again: a store that would write what
// the file holds leaves it as it is; a changed choice is written.
TEST_F(UserPreferencesTest, AStoreOfUnchangedChoicesLeavesTheFile)
{
    auto file = Open(PREF_SCOPE_USER);
    file->setDefaultUser("alice");
    file->setDefaultHostName("vpn.example.com");
    file->storeAutomaticPreferences();
    const std::string written = Read(UserFile());
    // Access time and modification time, both set far in the past, so a rewrite shows in the
    // modification time however quickly the test runs.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, UserFile().c_str(), old, 0), 0);
    // Looks at the modification time, old[1]. It is also false when stat fails, so the comparison
    // of the content below is needed to rule out a missing file.
    const auto modified = [&] {
        struct stat info {};
        return stat(UserFile().c_str(), &info) == 0 && info.st_mtim.tv_sec != old[1].tv_sec;
    };

    file->setDefaultUser("alice");
    file->storeAutomaticPreferences();
    auto reopened = Open(PREF_SCOPE_USER);
    reopened->setDefaultHostName("vpn.example.com");
    // Raised by hand, since the host name set above equals the loaded one. Even with the flag up,
    // the store has to notice that the file already holds the same text.
    reopened->hasUpdates(true);
    reopened->storeAutomaticPreferences();
    EXPECT_FALSE(modified());
    EXPECT_EQ(Read(UserFile()), written);

    file->setDefaultUser("bob");
    file->storeAutomaticPreferences();
    EXPECT_TRUE(modified());
    EXPECT_NE(Read(UserFile()).find("<DefaultUser>bob</DefaultUser>"), std::string::npos);
}

// A link planted where the user file goes is replaced, never written through.
TEST_F(UserPreferencesTest, WritesDoNotFollowLinks)
{
    ScopedTempDir elsewhere;
    const std::string target = elsewhere / "target";
    WriteTextFile(target, "precious");
    std::filesystem::create_directories(userFolder);
    // The link already stands at the file's path when the object is opened and when it stores.
    std::filesystem::create_symlink(target, UserFile());
    auto file = Open(PREF_SCOPE_USER);
    file->setDefaultUser("alice");
    file->storeAutomaticPreferences();
    EXPECT_EQ(Read(target), "precious");
    // The link itself was replaced by a plain file with its own 0600 mode, and the target kept its
    // text.
    EXPECT_FALSE(std::filesystem::is_symlink(UserFile()));
    EXPECT_NE(Read(UserFile()).find("alice"), std::string::npos);
    EXPECT_EQ(Mode(UserFile()), 0600u);

    // Anything else that is not a plain file is refused.
    std::filesystem::remove(UserFile());
    // A FIFO is a test of what the writer accepts at the path: it has to log the refusal and leave
    // the FIFO in place instead of replacing it as it did the link.
    ASSERT_EQ(mkfifo(UserFile().c_str(), 0600), 0);
    file->setDefaultUser("bob");
    file->storeAutomaticPreferences();
    EXPECT_TRUE(capture->Contains("Not a regular file"));
    EXPECT_TRUE(std::filesystem::is_fifo(UserFile()));
}

} // namespace
