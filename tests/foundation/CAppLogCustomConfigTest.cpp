// The per-component debug levels read from the install root's
// "debuglogconfig.json". These tests write the real path, so they run only in
// the test sandbox, where /opt is a private, empty tmpfs.
#include "foundation/CAppLogCustomConfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "TestChild.h"
#include "foundation/CAppLog.h"

namespace {

const std::string kConfigPath = "/opt/veltrane/halvex/debuglogconfig.json";

// Starts a test with no configuration file and with a log capture in place. The file is read when
// a CAppLog is constructed, so a test writes the file first, creates the front end next, and then
// looks at the levels and the captured records.
class CustomConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This check stands before the first change to the disk, and a skip in SetUp keeps the
        // test body from running.
        const char* sandbox = getenv("HVX_IN_SANDBOX");
        if (sandbox == nullptr || std::string(sandbox) != "1")
            GTEST_SKIP() << "writes the real install root; runs only in the test sandbox";
        mkdir("/opt/veltrane", 0755);
        mkdir("/opt/veltrane/halvex", 0755);
        // The path may hold a file or, after the directory test, a folder. unlink removes the one
        // and rmdir the other; the call that does not apply fails, and its result is ignored.
        unlink(kConfigPath.c_str());
        rmdir(kConfigPath.c_str());
    }

    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the mode changes. chmod sets the exact mode whatever the umask is, and also when the file
    // already existed.
    static void WriteConfig(const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(kConfigPath, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(chmod(kConfigPath.c_str(), mode), 0);
    }

    // Every configured level that is not 0.
    static std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL> SetLevels()
    {
        std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL> set;
        // The scan runs past 28, the highest component number these tests name, so a level set on
        // a wrong number would show up too.
        for (CUST_LOG_COMPONENT c = 0; c <= 30; ++c)
            if (CAppLog::GetLogLevel(c) != 0)
                set[c] = CAppLog::GetLogLevel(c);
        return set;
    }

    ScopedLogCapture capture;
};

// One configuration file and its expected effect. The levels map lists just the components that
// are not 0, so an empty map means everything is off; the two text lists hold fragments that must
// or must not appear in the log.
struct FileCase {
    const char* name;
    std::optional<std::string> content; // none: no file
    mode_t mode;
    std::map<CUST_LOG_COMPONENT, CUST_LOG_LEVEL> levels;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
};

TEST_F(CustomConfigTest, FileSwitchesLevelsPerComponent)
{
    const std::string path = kConfigPath;
    // A number out of range costs just its own entry: 7 and -1 leave certificate and vpn_curl at 0
    // while vpn_saml keeps 3. A value that is not an integer rejects the file, so vpn_api loses
    // its 3 as well. Digits in a string count as a number, and the last of two equal keys wins, so
    // vpn_api ends at 1 and not 2. The settings are logged by component number (13, 21, 26), not
    // in file order.
    const FileCase cases[] = {
        {"missing", std::nullopt, 0644, {},
         {"Custom debug logging is disabled. Configuration json file is not present."},
         {"Return Code:"}},
        {"known and unknown names", R"({"vpn_api": 3, "foo": 2})", 0644, {{13, 3}},
         {"Skipping entry because of unknown component: foo.",
          "Custom debug log configuration file settings 'vpn_api : 3'"},
         {}},
        {"strings, duplicates, table order", R"({"vpn_ipc": "1", "vpn_api": 2, "certificate": "2", "vpn_api": 1})",
         0644, {{13, 1}, {21, 1}, {26, 2}},
         {"Custom debug log configuration file settings 'vpn_api : 1, vpn_ipc : 1, certificate : 2'"},
         {}},
        {"out of range", R"({"certificate": 7, "vpn_curl": -1, "vpn_saml": 3})", 0644, {{9, 3}},
         {"Unexpected value for component \"certificate\". Default value will be used.",
          "Unexpected value for component \"vpn_curl\". Default value will be used."},
         {}},
        {"not an integer rejects the whole file", R"({"vpn_api": 3, "certificate": "x"})", 0644, {},
         {"Failed to parse configuration file (", "Invoked Function: CAppLogCustomConfig::loadConfigurationFromFile",
          "Description: APPLOGCUSTOMCONFIG_ERROR_UNEXPECTED"},
         {"settings '"}},
        {"fraction rejects the whole file", R"({"vpn_api": 2.5})", 0644, {},
         {"Failed to parse configuration file ("}, {}},
        {"malformed", R"({"vpn_api": )", 0644, {}, {"Failed to parse configuration file ("}, {}},
        {"empty object", "{}", 0644, {}, {"Custom debug log configuration file settings ''"}, {}},
        {"empty file", "", 0644, {},
         {"File (" + path + ") is empty.",
          "The configuration file for customizing debug logs is empty or is not readable.",
          "Invoked Function: CAppLogCustomConfig::getConfigurationFileContents",
          "Description: APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_READABLE"},
         {}},
        {"no owner read permission", R"({"vpn_api": 3})", 0200, {},
         {"File (" + path + ") is not readable or is not a regular file.",
          "Description: APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_READABLE"},
         {}},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the row that has no file would find the one a previous row or test left.
        unlink(kConfigPath.c_str());
        if (c.content)
            WriteConfig(*c.content, c.mode);
        capture->Clear();
        long rc = -1;
        // This front end goes away at the end of the pass. If it lived on, the next row's front
        // end would share its configuration and not read the new file.
        CAppLog front(rc, "hvx_tunapi");
        EXPECT_EQ(SetLevels(), c.levels);
        for (const std::string& text : c.logged)
            EXPECT_TRUE(capture->Contains(text)) << text << "\n" << capture->All();
        for (const std::string& text : c.notLogged)
            EXPECT_FALSE(capture->Contains(text)) << text << "\n" << capture->All();
    }
}

// The file raises what the log records: one another user could have
// written, or one in a folder others may write, is not read and the refusal
// is logged; every level stays off.
TEST_F(CustomConfigTest, AFileOthersCouldChangeIsNotRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root (the sandbox)";
    const std::string root = "/opt/veltrane/halvex";
    // Each row spoils one thing about a file that is otherwise good. The plant step returns 0 on
    // success, and the refusal is the text expected after the fixed start of the log message.
    const struct {
        const char* what;
        std::function<int()> plant;
        std::string refusal; // empty: read
    } rows[] = {
        {"as placed", [] { return 0; }, ""},
        {"owned by another user", [] { return chown(kConfigPath.c_str(), 4321, 4321); }, "it belongs to another user"},
        {"writable by its group", [] { return chmod(kConfigPath.c_str(), 0664); }, "it is writable by group or others"},
        {"the install root writable by all", [&] { return chmod(root.c_str(), 0777); },
         "the install root " + root + " is refused: it is writable by group or others"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An earlier row may have changed the root's mode, so it is set again before the file is
        // made.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        // Truncating the old file would keep its owner, 4321 after the second row; deleting it
        // gives the next row a file owned by this process.
        unlink(kConfigPath.c_str());
        WriteConfig(R"({"vpn_api": 3})");
        ASSERT_EQ(row.plant(), 0);
        capture->Clear();
        long rc = -1;
        CAppLog front(rc, "hvx_tunapi");
        // Levels must be off exactly when a refusal is expected. The first row, which has none,
        // proves that the same content is read when nothing is wrong.
        EXPECT_EQ(SetLevels().empty(), !row.refusal.empty()) << capture->All();
        if (!row.refusal.empty()) {
            EXPECT_TRUE(capture->Contains("Refused the debug log configuration " + kConfigPath + ": " + row.refusal))
                << capture->All();
        }
    }
    // The last row leaves the root at 0777, and mkdir in SetUp does not alter an existing folder,
    // so later tests in the same sandbox would have their files refused.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
}

TEST_F(CustomConfigTest, DirectoryAtThePathCountsAsNoFile)
{
    // The next SetUp removes this folder with rmdir.
    ASSERT_EQ(mkdir(kConfigPath.c_str(), 0755), 0);
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");
    EXPECT_TRUE(capture->Contains("Custom debug logging is disabled."));
    EXPECT_TRUE(SetLevels().empty());
}

TEST_F(CustomConfigTest, FileIsReadOnlyWhenTheFrontEndIsCreated)
{
    WriteConfig(R"({"vpn_api": 1})");
    long rc = -1;
    {
        CAppLog front(rc, "hvx_tunapi");
        WriteConfig(R"({"vpn_api": 3})");
        // The first front end loaded level 1. Neither the rewritten file nor a second front end
        // changes that while the first one lives; the 3 is picked up after both are gone and a new
        // one is created.
        CAppLog second(rc, "hvx_tunapi");
        EXPECT_EQ(CAppLog::GetLogLevel(13), 1);
    }
    EXPECT_EQ(CAppLog::GetLogLevel(13), 0); // no front end, no configuration
    CAppLog again(rc, "hvx_tunapi");
    EXPECT_EQ(CAppLog::GetLogLevel(13), 3);
}

TEST_F(CustomConfigTest, VerboseRecordsFollowTheLevels)
{
    WriteConfig(R"({"vpn_api": 2, "certificate": 1})");
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");

    // A record passes when its level is at least 1 and no higher than the component's setting, so
    // vpn_api at 2 admits 1 and 2 but not 0 or 3. The result is the name to print in the record,
    // or an empty string when it is not to be written.
    EXPECT_EQ(CAppLog::IsLogVerboseMessage(13, 0), "");
    EXPECT_EQ(CAppLog::IsLogVerboseMessage(13, 1), "vpn_api");
    EXPECT_EQ(CAppLog::IsLogVerboseMessage(13, 2), "vpn_api");
    EXPECT_EQ(CAppLog::IsLogVerboseMessage(13, 3), "");
    EXPECT_EQ(CAppLog::IsLogVerboseMessage(21, 1), "");
    // The names come out in the caller's order, less the components whose setting is too low: 21
    // is off, 13 is at 2 and 26 at 1, so level 1 names two components and level 2 just vpn_api.
    EXPECT_EQ(CAppLog::IsLogAggVerboseMessage({21, 13, 26}, 1), "vpn_api certificate");
    EXPECT_EQ(CAppLog::IsLogAggVerboseMessage({21, 13, 26}, 2), "vpn_api");
    EXPECT_EQ(CAppLog::IsLogAggVerboseMessage({21, 13, 26}, 3), "");
    EXPECT_EQ(CAppLog::IsLogAggVerboseMessage({13, 26}, 0), "");

    capture->Clear();
    // The statement that computes the line number must stay directly below this one, because it
    // takes __LINE__ - 1 as the place of this call.
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "state %d", 4);
    const int line = __LINE__ - 1;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "%s", "too detailed");
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_IPC, 1, "%s", "switched off");
    auto records = capture->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text,
              "[CLL=2][vpn_api] CAppLogCustomConfigTest.cpp:" + std::to_string(line) + "(TestBody) state 4");
}

TEST_F(CustomConfigTest, ComponentNamesAndNumbers)
{
    // The object is used on its own here, without a front end.
    CAppLogCustomConfig config; // no file: every level 0
    EXPECT_EQ(config.GetComponentID("px_profiles"), 16);
    EXPECT_EQ(config.GetComponentID("vpn_ipsec_ikev2"), 1);
    EXPECT_EQ(config.GetComponentID("process_control"), 28);
    // A name that is not in the table gives 0, and a number without a name, such as 14, gives
    // "unknown"; the numbering has gaps.
    EXPECT_EQ(config.GetComponentID("nothing"), 0);
    EXPECT_EQ(config.GetComponentName(14), "unknown");
    EXPECT_EQ(config.GetComponentName(3), "vpn_dtls_mtu");
    EXPECT_EQ(config.GetConfiguration().size(), 26u);
    for (const auto& [component, level] : config.GetConfiguration())
        EXPECT_EQ(level, 0) << component;
}

// A file the owner may read but this process cannot open: only reachable
// without root's override, so the check runs as "nobody" in a child.
TEST_F(CustomConfigTest, UnopenableFileIsReported)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    WriteConfig(R"({"vpn_api": 3})", 0400);
    // Giving up root cannot be undone within the process, so it happens in a child. The child
    // answers with a number: 0 for the expected log and level, 1 for anything else, 10 when it
    // could not switch user.
    const int result = RunInChild([this] {
        // The group has to change first, since after setuid the process no longer has the right to
        // change it.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 10;
        long rc = -1;
        CAppLog front(rc, "hvx_tunapi");
        const bool ok = capture->Contains("Unable to open the configuration file for customizing debug logs.") &&
                        capture->Contains("Description: APPLOGCUSTOMCONFIG_ERROR_UNABLE_TO_OPEN_CONFIG_FILE") &&
                        CAppLog::GetLogLevel(13) == 0;
        return ok ? 0 : 1;
    });
    if (result == 10)
        GTEST_SKIP() << "cannot switch to user nobody here";
    EXPECT_EQ(result, 0);
}

} // namespace
