#include "connect/CScriptingMgr.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "foundation/CExecutionContext.h"
#include "foundation/InstallRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Transition {
    STATE previous;
    STATE current;
};

struct Options {
    std::string enableScripting = "true";
    std::string terminateOnNextEvent = "false";
    bool startBeforeLogon = false;
    bool fullAgentConnection = true;
    bool scepAutoEnrollment = false;
};

// Polls until done() or the time is up; true when done() held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The state letter of a process of ours: 'Z' once it ended unreaped, 0 once
// it is gone.
char ProcessState(int pid)
{
    const std::string stat = ReadTextFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A folder of its own in the sandbox's private install root: every folder
// above a script folder must be safe as well, which a shared /tmp is not.
class InstallRootFolder {
public:
    InstallRootFolder() = default;
    ~InstallRootFolder()
    {
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    InstallRootFolder(const InstallRootFolder&) = delete;
    InstallRootFolder& operator=(const InstallRootFolder&) = delete;
    // Only inside the sandbox, where the install root is private.
    void Make()
    {
        fs::create_directories(kInstallRoot);
        std::string pattern = std::string(kInstallRoot) + "/scripting.XXXXXX";
        const char* made = mkdtemp(pattern.data());
        m_path = made != nullptr ? made : "";
        if (!m_path.empty())
            chmod(m_path.c_str(), 0755);
    }
    const std::string& path() const { return m_path; }

private:
    static constexpr const char* kInstallRoot = "/opt/veltrane/halvex";
    std::string m_path;
};

class ScriptingMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* sandboxed = std::getenv("HVX_IN_SANDBOX");
        if (sandboxed == nullptr || std::string(sandboxed) != "1")
            GTEST_SKIP() << "needs the test sandbox (run it through ctest)";
        struct stat top {};
        if (stat("/", &top) != 0 || (top.st_uid != 0 && top.st_uid != geteuid()))
            GTEST_SKIP() << "the root folder is not root's in this user namespace, so no script may run";
        root.Make();
        ASSERT_FALSE(root.path().empty());
        HvxSetInstallRootForTesting(root.path());
        scriptDir = root.path() + "/vpn/script";
        fs::create_directories(scriptDir);
        fs::create_directories(root.path() + "/out");
        ASSERT_EQ(chmod(scriptDir.c_str(), 0755), 0);
        events = root.path() + "/out/events";
        ASSERT_EQ(CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API), 0);
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
    }

    void TearDown() override
    {
        StopManager();
        StopPreferences();
        if (paths != nullptr)
            paths->releaseInstance();
        if (context != nullptr)
            context->releaseInstance();
        HvxSetInstallRootForTesting("");
    }

    // Preferences from a profile, and a manager with the given environment.
    void Start(const Options& options = {})
    {
        StartPreferences(options);
        StartManager(options);
    }

    void StartPreferences(const Options& options)
    {
        StopPreferences();
        const std::string folder = root.path() + "/vpn/profile";
        fs::create_directories(folder);
        WriteTextFile(folder + "/scripts.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                      "<EnableScripting>" + options.enableScripting + "<TerminateScriptOnNextEvent>" +
                          options.terminateOnNextEvent +
                          "</TerminateScriptOnNextEvent></EnableScripting>\n"
                          "</ClientInitialization>\n<ServerList>\n</ServerList>\n</Profile>\n");
        ASSERT_EQ(PreferenceMgr::createSingletonInstance(prefs, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}), 0);
        ASSERT_EQ(prefs->loadPreferences("", "scripts.xml", true, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE), 0);
        std::string value;
        ASSERT_EQ(prefs->getPreferenceValue(PREF_ENABLE_SCRIPTING, value), 0);
        ASSERT_EQ(value, options.enableScripting);
        ASSERT_EQ(prefs->getPreferenceValue(PREF_TERMINATE_SCRIPT_ON_NEXT_EVENT, value), 0);
        ASSERT_EQ(value, options.terminateOnNextEvent);
    }

    void StopPreferences()
    {
        if (prefs != nullptr)
            prefs->releaseInstance();
        prefs = nullptr;
    }

    void StartManager(const Options& options = {})
    {
        StopManager();
        ASSERT_EQ(CScriptingMgr::createSingletonInstance(mgr, options.startBeforeLogon), 0);
        ASSERT_NE(mgr, nullptr);
        mgr->SetFullAgentConnection(options.fullAgentConnection);
        mgr->SetSCEPAutoEnrollment(options.scepAutoEnrollment);
    }

    // Joins every script thread: what was launched is logged by then.
    void StopManager()
    {
        if (mgr != nullptr)
            mgr->releaseInstance();
        mgr = nullptr;
    }

    // Runs the callbacks of execution context 0, as the IPC thread does.
    void Pump() { ASSERT_EQ(context->WaitOnTimersAndEvents(true), 0); }

    void SetReady(unsigned bits)
    {
        if (bits & CScriptingMgr::READY_SESSION_INFO)
            mgr->SetInvokedBySBL(false);
        if (bits & CScriptingMgr::READY_PREFERENCES_RELOADED)
            mgr->PreferencesReloaded();
        Pump();
    }

    void Feed(const std::vector<Transition>& transitions)
    {
        for (const Transition& t : transitions)
            mgr->TunnelStateChange(t.previous, t.current);
    }

    // A script that records its file name, argument count and working folder.
    std::string AddScript(const std::string& name, mode_t mode = 0755, const std::string& folder = "")
    {
        return AddScriptWithBody(name, "printf '%s %s %s\\n' '" + name + "' \"$#\" \"$(pwd)\" >> '" + events + "'\n",
                                 mode, folder);
    }

    std::string AddScriptWithBody(const std::string& name, const std::string& body, mode_t mode = 0755,
                                  const std::string& folder = "")
    {
        const std::string path = (folder.empty() ? scriptDir : folder) + "/" + name;
        WriteTextFile(path, "#!/bin/sh\n" + body);
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::vector<std::string> EventLines()
    {
        std::vector<std::string> lines;
        std::string text = ReadTextFileOrEmpty(events);
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }

    // File names of the scripts launched so far, in order; call once the
    // manager is stopped.
    std::vector<std::string> Launched()
    {
        std::vector<std::string> names;
        const std::string marker = "Launching script \"" + scriptDir + "/";
        for (const auto& record : capture->Records()) {
            const size_t at = record.text.find(marker);
            if (at == std::string::npos)
                continue;
            const size_t from = at + marker.size();
            names.push_back(record.text.substr(from, record.text.find('"', from) - from));
        }
        return names;
    }

    // The scripts of names have all written their line.
    void ExpectRan(std::vector<std::string> names)
    {
        ASSERT_TRUE(WaitUntil([&] { return EventLines().size() >= names.size(); })) << ReadTextFileOrEmpty(events);
        std::vector<std::string> ran;
        for (const std::string& line : EventLines())
            ran.push_back(line.substr(0, line.find(' ')));
        std::sort(ran.begin(), ran.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(ran, names);
    }

    void Reset()
    {
        StopManager();
        capture->Clear();
        fs::remove(events);
    }

    ScopedLogCapture capture;
    TestLogFront front;
    InstallRootFolder root;
    std::string scriptDir;
    std::string events;
    CExecutionContext* context = nullptr;
    CStoragePath* paths = nullptr;
    PreferenceMgr* prefs = nullptr;
    CScriptingMgr* mgr = nullptr;
};

TEST_F(ScriptingMgrTest, ScriptsStartOnTheirTransitionsOnly)
{
    constexpr unsigned kBoth = CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED;
    const struct {
        const char* name;
        unsigned readyBefore;
        std::vector<Transition> transitions;
        unsigned readyAfter;
        std::vector<std::string> launched;
    } cases[] = {
        {"connected after connecting", kBoth, {{STATE_CONNECTING, STATE_CONNECTED}}, 0, {"OnConnect.sh"}},
        {"connected after undefined", kBoth, {{STATE_UNDEFINED, STATE_CONNECTED}}, 0, {"OnConnect.sh"}},
        {"connected after reconnecting", kBoth, {{STATE_RECONNECTING, STATE_CONNECTED}}, 0, {}},
        {"connected after authenticating", kBoth, {{STATE_AUTHENTICATING, STATE_CONNECTED}}, 0, {}},
        {"disconnected after disconnecting", kBoth, {{STATE_DISCONNECTING, STATE_DISCONNECTED}}, 0,
         {"OnDisconnect.sh"}},
        {"disconnected after connected", kBoth, {{STATE_CONNECTED, STATE_DISCONNECTED}}, 0, {}},
        {"a whole session",
         kBoth,
         {{STATE_CONNECTING, STATE_CONNECTED},
          {STATE_CONNECTED, STATE_DISCONNECTING},
          {STATE_DISCONNECTING, STATE_DISCONNECTED}},
         0,
         {"OnConnect.sh", "OnDisconnect.sh"}},
        {"connected before the session is ready", 0, {{STATE_CONNECTING, STATE_CONNECTED}}, kBoth,
         {"OnConnect.sh"}},
        {"session information alone is not ready", 0, {{STATE_CONNECTING, STATE_CONNECTED}},
         CScriptingMgr::READY_SESSION_INFO, {}},
        {"authenticating drops a held-back connect",
         0,
         {{STATE_CONNECTING, STATE_CONNECTED}, {STATE_CONNECTED, STATE_AUTHENTICATING}},
         kBoth,
         {}},
    };
    AddScript("OnConnect.sh");
    AddScript("OnDisconnect.sh");
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        StartManager();
        SetReady(c.readyBefore);
        Feed(c.transitions);
        SetReady(c.readyAfter);
        ExpectRan(c.launched);
        StopManager();
        EXPECT_EQ(Launched(), c.launched);
    }
}

TEST_F(ScriptingMgrTest, ReadinessIsClearedByEachDisconnect)
{
    AddScript("OnConnect.sh");
    AddScript("OnDisconnect.sh");
    Start();
    SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
    Feed({{STATE_DISCONNECTING, STATE_DISCONNECTED}, {STATE_CONNECTING, STATE_CONNECTED}});
    ExpectRan({"OnDisconnect.sh"});
    // The next session's information releases its connect event.
    SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
    ExpectRan({"OnDisconnect.sh", "OnConnect.sh"});
}

TEST_F(ScriptingMgrTest, NothingRunsWhereScriptingIsNotEnabled)
{
    const struct {
        const char* name;
        Options options;
        bool runs;
    } cases[] = {
        {"enabled", {}, true},
        {"preference off", {.enableScripting = "false"}, false},
        {"diminished agent connection", {.fullAgentConnection = false}, false},
        {"client started before logon", {.startBeforeLogon = true}, false},
        {"certificate enrolment due", {.scepAutoEnrollment = true}, false},
    };
    AddScript("OnConnect.sh");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        Start(c.options);
        SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
        Feed({{STATE_CONNECTING, STATE_CONNECTED}});
        StopManager();
        EXPECT_EQ(Launched().size(), c.runs ? 1u : 0u);
    }
}

TEST_F(ScriptingMgrTest, ScriptIsFoundByPrefixOrByAPlainGatewayName)
{
    fs::create_directories(scriptDir + "/sub");
    AddScript("inside.sh", 0755, scriptDir + "/sub");
    AddScript("outside.sh", 0755, root.path() + "/vpn");
    const struct {
        const char* name;
        std::vector<std::string> files;
        std::string gatewayName;
        std::string launched;
        const char* warning;
    } cases[] = {
        {"prefix", {"OnConnect.sh"}, "", "OnConnect.sh", nullptr},
        {"prefix in another letter case", {"onconnect.sh", "ONCONNECT"}, "", "", nullptr},
        {"gateway name wins", {"OnConnect.sh", "mine.sh"}, "mine.sh", "mine.sh", nullptr},
        {"missing gateway name", {"OnConnect.sh"}, "missing.sh", "", "Unable to find headend configured OnConnect"},
        {"gateway name leaving the folder", {"OnConnect.sh"}, "../outside.sh", "", "Unable to find headend"},
        {"gateway name into a subfolder", {"OnConnect.sh"}, "sub/inside.sh", "", "Unable to find headend"},
        {"gateway name of a dot entry", {"OnConnect.sh"}, "..", "", "Unable to find headend"},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        for (const char* file : {"OnConnect.sh", "mine.sh", "onconnect.sh", "ONCONNECT"})
            fs::remove(scriptDir + "/" + std::string(file));
        for (const std::string& file : c.files)
            AddScript(file);
        StartManager();
        mgr->SetOnConnectScriptName(c.gatewayName);
        SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
        Feed({{STATE_CONNECTING, STATE_CONNECTED}});
        if (!c.launched.empty()) {
            // Started without a shell's help: its own path only, in its folder.
            ASSERT_TRUE(WaitUntil([&] { return !EventLines().empty(); }));
            EXPECT_EQ(EventLines()[0], c.launched + " 0 " + scriptDir);
        }
        StopManager();
        EXPECT_EQ(Launched(), c.launched.empty() ? std::vector<std::string>{} : std::vector{c.launched});
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture->Contains(c.warning));
        }
    }
}

TEST_F(ScriptingMgrTest, FirstMatchingFolderEntryRunsAndDisconnectForgetsGatewayNames)
{
    AddScript("OnConnect-b.sh");
    AddScript("OnConnect-a.sh");
    AddScript("OnDisconnect.sh");
    AddScript("gateway.sh");
    std::string first;
    DIR* folder = opendir(scriptDir.c_str());
    ASSERT_NE(folder, nullptr);
    for (const dirent* entry = readdir(folder); entry != nullptr && first.empty(); entry = readdir(folder))
        if (std::string(entry->d_name).rfind("OnConnect", 0) == 0)
            first = entry->d_name;
    closedir(folder);

    Start();
    mgr->SetOnConnectScriptName("gateway.sh");
    mgr->SetOnDisconnectScriptName("gateway.sh");
    constexpr unsigned kBoth = CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED;
    SetReady(kBoth);
    Feed({{STATE_CONNECTING, STATE_CONNECTED}, {STATE_CONNECTED, STATE_DISCONNECTING},
          {STATE_DISCONNECTING, STATE_DISCONNECTED}});
    SetReady(kBoth);
    Feed({{STATE_CONNECTING, STATE_CONNECTED}});
    ExpectRan({"gateway.sh", "gateway.sh", first});
    StopManager();
    EXPECT_EQ(Launched(), (std::vector<std::string>{"gateway.sh", "gateway.sh", first}));
}

TEST_F(ScriptingMgrTest, UnsafeScriptFoldersAndScriptsAreRefused)
{
    const std::string script = scriptDir + "/OnConnect.sh";
    const std::string elsewhere = root.path() + "/elsewhere";
    // A folder between the install root and the script folder.
    const std::string above = root.path() + "/vpn";
    const std::string aboveMoved = root.path() + "/vpn-moved";
    const struct {
        const char* name;
        std::function<int()> change; // 0 when made; else errno, and the row is skipped
        const char* reason;          // null: the script runs; empty: refused without a word
        const char* where = nullptr; // also logged, when given
    } cases[] = {
        {"safe", [] { return 0; }, nullptr},
        {"no script folder", [&] { return fs::remove_all(scriptDir) > 0 ? 0 : ENOENT; }, ""},
        {"folder writable by group", [&] { return chmod(scriptDir.c_str(), 0775) ? errno : 0; },
         "is writable by group or others"},
        {"folder writable by others", [&] { return chmod(scriptDir.c_str(), 0757) ? errno : 0; },
         "is writable by group or others"},
        {"folder of another user", [&] { return chown(scriptDir.c_str(), 4242, 4242) ? errno : 0; },
         "belongs to another user"},
        {"folder is a link",
         [&] {
             fs::rename(scriptDir, elsewhere);
             return symlink(elsewhere.c_str(), scriptDir.c_str()) ? errno : 0;
         },
         "is not a folder"},
        {"script writable by group", [&] { return chmod(script.c_str(), 0775) ? errno : 0; },
         "is writable by group or others"},
        {"script writable by others", [&] { return chmod(script.c_str(), 0757) ? errno : 0; },
         "is writable by group or others"},
        {"script of another user", [&] { return chown(script.c_str(), 4242, 4242) ? errno : 0; },
         "belongs to another user"},
        {"script is a link",
         [&] {
             fs::create_directories(elsewhere);
             fs::rename(script, elsewhere + "/OnConnect.sh");
             return symlink((elsewhere + "/OnConnect.sh").c_str(), script.c_str()) ? errno : 0;
         },
         "is not a regular file"},
        {"folder above writable by group", [&] { return chmod(above.c_str(), 0775) ? errno : 0; },
         "is writable by group or others", "above the script folder"},
        {"folder above writable by others", [&] { return chmod(above.c_str(), 0757) ? errno : 0; },
         "is writable by group or others", "above the script folder"},
        {"folder above of another user", [&] { return chown(above.c_str(), 4242, 4242) ? errno : 0; },
         "belongs to another user", "above the script folder"},
        {"folder above is a link",
         [&] {
             fs::rename(above, aboveMoved);
             return symlink(aboveMoved.c_str(), above.c_str()) ? errno : 0;
         },
         "is not a folder", "above the script folder"},
    };
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (fs::is_symlink(above)) {
            fs::remove(above);
            fs::rename(aboveMoved, above);
        }
        ASSERT_EQ(chmod(above.c_str(), 0755), 0);
        ASSERT_EQ(chown(above.c_str(), geteuid(), getegid()), 0);
        fs::remove_all(scriptDir);
        fs::remove_all(elsewhere);
        fs::create_directories(scriptDir);
        ASSERT_EQ(chmod(scriptDir.c_str(), 0755), 0);
        AddScript("OnConnect.sh");
        if (const int err = c.change(); err != 0) {
            std::printf("skipped '%s': %s\n", c.name, strerror(err)); // e.g. no other user in a user namespace
            continue;
        }
        StartManager();
        SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
        Feed({{STATE_CONNECTING, STATE_CONNECTED}});
        if (c.reason == nullptr)
            ExpectRan({"OnConnect.sh"});
        StopManager();
        EXPECT_EQ(Launched().size(), c.reason == nullptr ? 1u : 0u);
        if (c.reason != nullptr && *c.reason != '\0') {
            EXPECT_TRUE(capture->Contains(c.reason)) << capture->All();
            EXPECT_EQ(c.where != nullptr, capture->Contains("above the script folder")) << capture->All();
        } else {
            EXPECT_FALSE(capture->Contains("Not running script")) << capture->All();
        }
        EXPECT_EQ(EventLines().size(), c.reason == nullptr ? 1u : 0u);
    }
}

// Records like the capture and, once, runs a step when a record holds a text.
class HookingLogSink : public CapturingLogSink {
public:
    HookingLogSink(std::string when, std::function<void()> step) : m_when(std::move(when)), m_step(std::move(step))
    {
    }
    void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
               const char* text) override
    {
        std::function<void()> step;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_step && text != nullptr && std::string(text).find(m_when) != std::string::npos)
                step = std::move(m_step);
        }
        if (step)
            step();
        CapturingLogSink::Write(subsystem, category, type, text);
    }

private:
    const std::string m_when;
    std::mutex m_mutex;
    std::function<void()> m_step;
};

// The file started is the file that was checked: one put in its place after
// the check (here while the launch is being logged) is not run.
TEST_F(ScriptingMgrTest, TheCheckedScriptIsTheOneStarted)
{
    Start();
    const std::string script = AddScript("OnConnect.sh");
    const std::string impostor =
        AddScriptWithBody("impostor", "echo impostor >> '" + events + "'\n", 0755, root.path() + "/out");
    auto sink = std::make_shared<HookingLogSink>("Launching script", [&] {
        EXPECT_EQ(0, rename(impostor.c_str(), script.c_str())) << strerror(errno);
    });
    const std::shared_ptr<IOsLogSink> previous = os_log_set_sink(sink);
    StartManager();
    SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
    Feed({{STATE_CONNECTING, STATE_CONNECTED}});
    ExpectRan({"OnConnect.sh"});
    StopManager();
    os_log_set_sink(previous);
    EXPECT_TRUE(sink->Contains("Launching script")) << sink->All();
    EXPECT_NE(std::string::npos, ReadTextFileOrEmpty(script).find("echo impostor")) << "the file was not swapped";
}

class SleepingScriptTest : public ScriptingMgrTest {
protected:
    // Starts an OnConnect script that sleeps, then disconnects: the result is
    // the sleeping script's pid.
    int ConnectThenDisconnect(const std::string& terminateOnNextEvent)
    {
        const std::string pidFile = root.path() + "/out/pid";
        AddScriptWithBody("OnConnect.sh", "echo $$ > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" + pidFile +
                                              "'\nexec sleep 60\n");
        AddScript("OnDisconnect.sh");
        Start({.terminateOnNextEvent = terminateOnNextEvent});
        SetReady(CScriptingMgr::READY_SESSION_INFO | CScriptingMgr::READY_PREFERENCES_RELOADED);
        Feed({{STATE_CONNECTING, STATE_CONNECTED}});
        EXPECT_TRUE(WaitUntil([&] { return !ReadTextFileOrEmpty(pidFile).empty(); }));
        const int pid = std::atoi(ReadTextFileOrEmpty(pidFile).c_str());
        EXPECT_GT(pid, 0);
        Feed({{STATE_CONNECTED, STATE_DISCONNECTING}, {STATE_DISCONNECTING, STATE_DISCONNECTED}});
        ExpectRan({"OnDisconnect.sh"});
        return pid;
    }
};

TEST_F(SleepingScriptTest, IsTerminatedAtTheNextEventWhenThePreferenceSaysSo)
{
    const int pid = ConnectThenDisconnect("true");
    ASSERT_GT(pid, 0);
    // Killed and reaped before the disconnect script started.
    EXPECT_EQ(ProcessState(pid), 0);
    EXPECT_TRUE(capture->Contains("Terminating script \"" + scriptDir + "/OnConnect.sh\"."));
}

TEST_F(SleepingScriptTest, IsAbandonedOtherwiseAndReapedOnceItEnds)
{
    const int pid = ConnectThenDisconnect("false");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(capture->Contains("Abandoning script \"" + scriptDir + "/OnConnect.sh\"."));
    const char state = ProcessState(pid);
    EXPECT_TRUE(state != 0 && state != 'Z') << state;

    // The manager goes while the script still runs; the next one reaps it.
    StopManager();
    StartManager();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(pid) == 'Z'; }));
    mgr->TunnelStateChange(STATE_DISCONNECTED, STATE_CONNECTING);
    EXPECT_EQ(ProcessState(pid), 0);
}

TEST_F(ScriptingMgrTest, CaptivePortalScriptsAlternate)
{
    AddScript("OnEnterCPRemediation.sh");
    AddScript("OnExitCPRemediation.sh");
    Start(); // this category waits for no ready bit
    const struct {
        NETENV_STATE state;
        bool canRemediate;
    } reports[] = {
        {NETENV_CAPTIVE_PORTAL, true},  {NETENV_CAPTIVE_PORTAL, true},  {NETENV_DNS_FAILURE, true},
        {NETENV_DNS_FAILURE, false},    {NETENV_CAPTIVE_PORTAL, false}, {NETENV_CAPTIVE_PORTAL, true},
    };
    for (const auto& r : reports)
        mgr->NetworkStateChange(r.state, r.canRemediate);
    const std::vector<std::string> expected{"OnEnterCPRemediation.sh", "OnExitCPRemediation.sh",
                                            "OnEnterCPRemediation.sh"};
    ExpectRan(expected);
    StopManager();
    EXPECT_EQ(Launched(), expected);
}

TEST_F(ScriptingMgrTest, SingletonNeedsTheApiContextAndIsCreatedOnce)
{
    Start();
    CScriptingMgr* second = nullptr;
    EXPECT_EQ(CScriptingMgr::createSingletonInstance(second, false), SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(second, nullptr);
    StopManager();

    context->releaseInstance();
    context = nullptr;
    EXPECT_EQ(CScriptingMgr::createSingletonInstance(second, false), EXECUTIONCONTEXT_ERROR_NO_INSTANCE);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(CScriptingMgr::acquireInstance(), nullptr);
}

} // namespace
