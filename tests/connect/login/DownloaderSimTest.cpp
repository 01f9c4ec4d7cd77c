// The default tunnel start: after the login the installed downloader (a signed
// stand-in) or a script fetched from gateway-sim runs, tells hvx-agent-sim
// that it runs, the simulator asks for its arguments and, with the library's
// answer, reports Connecting then Connected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "CodesignScript.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "InstalledDownloaderStandIn.h"
#include "LoginSimSupport.h"
#include "PidNamespace.h"
#include "ScopedTempDir.h"
#include "SignedFileMaker.h"
#include "TrustedMachineCa.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
#include "crypto/CertResultCodes.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY) && defined(HVX_DOWNLOADER_SIGNER)

namespace downloader_sim_test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const std::string kRoot = "/opt/veltrane/halvex";
const std::string& kCached = kInstalledDownloader;
const std::string kPassword = "dnldr-Pw3";
const std::string kToken = "dnldr-token-5e21";
const std::string kFailed =
    "Veltrane Halvex was not able to establish a connection to the specified secure gateway. Please try "
    "connecting again.";
const std::string kInstalledRefused = "The installed VPN downloader was refused: another user could change it or a "
                                      "folder above it. The log says why in the record \"Refused the installed "
                                      "downloader\".";
const std::string kRemoteRefused = "The VPN downloader fetched from the secure gateway was refused: its code signature "
                                   "did not check out.";
const std::string kMemoryRefused = "The installed VPN downloader could not be started: this system refuses to run "
                                   "programs from memory files (vm.memfd_noexec).";
const char* const kFakeVariables[] = {"HVX_FAKE_DOWNLOADER_RECORD", "HVX_FAKE_DOWNLOADER_SIGNAL",
                                      "HVX_FAKE_DOWNLOADER_PID",    "HVX_FAKE_DOWNLOADER_AWAIT",
                                      "HVX_FAKE_DOWNLOADER_SLEEP_MS", "HVX_FAKE_DOWNLOADER_EXIT"};

class LoginClient : public loginsim::CredentialClient {
public:
    LoginClient() : CredentialClient("alice", kPassword) {}
};

using codesign::Quote;

std::string Hex8(long code)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%.8lX", static_cast<unsigned long>(code) & 0xFFFFFFFFUL);
    return text;
}

// The default local policy's downloader path, with the installed downloader in
// place under the build's code-signing anchor, against gateway-sim and the agent.
class DownloaderSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(kRoot + "/vpn/profile");
        // The test program itself is no signed application.
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n");
        ASSERT_EQ(InstallDownloaderStandIn(), "");
        for (const char* name : kFakeVariables)
            unsetenv(name);
    }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        if (m_call.joinable())
            m_call.join();
        m_client.reset();
        for (const char* name : kFakeVariables)
            unsetenv(name);
    }

    std::string Signal() const { return m_folder / "downloader-running"; }

    // gateway-sim's login with a certificate hash of its configuration and args.
    void StartGateway(const std::vector<std::string>& args)
    {
        std::vector<std::string> all = {"--user", "alice:" + kPassword};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(
            m_gateway.StartWithScenario(R"({"login": {"server_cert_hash": "0123456789ABCDEF0123456789ABCDEF01234567"}})",
                                        all))
            << m_gateway.Errors();
        m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
        ASSERT_TRUE(m_trust->Ready());
        m_host = "gw.test:" + std::to_string(m_gateway.Port());
        WriteTextFile(kRoot + "/vpn/profile/host.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                          m_host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
    }

    // The agent, then a graphical client that logs in. Without the event
    // model the login runs on the connect call, on a thread of its own.
    void Connect(const std::vector<std::string>& simArgs, bool eventModel = true)
    {
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        std::vector<std::string> args = {"--state", "4"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_TRUE(m_sim->Start(args)) << m_sim->Errors();
        m_client = std::make_unique<LoginClient>();
        m_client->eventModel = eventModel;
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        if (!eventModel) {
            m_callDone = false;
            m_call = std::thread([this] {
                m_client->connect(m_host);
                m_callDone = true;
            });
            return;
        }
        ASSERT_TRUE(m_client->connect(m_host)) << m_capture->All();
    }

    bool HeardInOrder(const std::vector<std::string>& texts, int timeoutMs = 60000)
    {
        return loginsim::HeardInOrder(*m_client, texts, timeoutMs, m_client->eventModel);
    }
    std::string AllDelivered() { return loginsim::AllDelivered(*m_client); }

    // Pumps events until the library logged text; true when it did in time.
    bool WaitLogged(const std::string& text, int timeoutMs = 30000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_capture->Contains(text) && Clock::now() < deadline)
            HeardInOrder({"never delivered"}, 20);
        return m_capture->Contains(text);
    }

    std::vector<std::string> DownloaderAnswers() const { return m_sim->LogLines({"\"event\":\"dnldr-args\""}); }

    void ExpectNoSecretLogged()
    {
        const std::string log = m_capture->All();
        for (const std::string& secret : {kPassword, kToken})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<LoginClient> m_client;
    std::string m_host;
    std::thread m_call;
    std::atomic<bool> m_callDone{true};
};

// A package on gateway-sim newer than the installed one, whose downloader
// script runs the same stand-in with its own record and signal files.
class RemoteDownloaderSim : public DownloaderSim {
protected:
    // signer: the signing certificate's common name (the team is another one).
    void ServePackage(const std::string& signer, const std::string& installed)
    {
        const std::string tree = m_folder / "tree";
        fs::create_directories(tree + "/pkg/Darwin_i386");
        fs::create_directories(tree + "/pkg/binaries");
        WriteTextFile(tree + "/pkg/index.html", "<html>package</html>");
        WriteTextFile(tree + "/pkg/Darwin_i386/index.html", "<html>darwin</html>");
        WriteTextFile(tree + "/pkg/binaries/update.txt", "4.10.2\n");
        WriteTextFile(kRoot + "/update.txt", installed + "\n");

        const std::string script = tree + "/pkg/binaries/tunfetcher.sh";
        WriteTextFile(script, SignedFileMaker::UnsignedScript(
                                  "HVX_FAKE_DOWNLOADER_RECORD=" + Quote(RemoteArgv()) +
                                  " HVX_FAKE_DOWNLOADER_SIGNAL=" + Quote(Signal()) +
                                  " HVX_FAKE_DOWNLOADER_PID=" + Quote(StandInPidFile(Signal())) +
                                  " HVX_FAKE_DOWNLOADER_AWAIT=" + Quote(Signal() + ".up") +
                                  " HVX_FAKE_DOWNLOADER_EXIT=0 exec " + Quote(HVX_FAKE_DOWNLOADER) + " \"$@\"\n"));
        SignedFileMaker maker(signer, "SIGNTEAM");
        ASSERT_TRUE(maker.Ready());
        std::string error;
        ASSERT_TRUE(maker.Sign(script, script, "tunfetcher.sh", 0, &error)) << error;
        // The signer chains to an anchor of the install: only its name can be wrong.
        fs::create_directories(kRoot + "/keychains/codesigning");
        fs::copy_file(maker.RootPemPath(), kRoot + "/keychains/codesigning/script-signer.pem",
                      fs::copy_options::overwrite_existing);
        StartGateway({"--files", tree, "--base-package-uri", "/pkg", "--session-token", kToken});
    }

    std::string CachedArgv() const { return m_folder / "cached-argv"; }
    std::string RemoteArgv() const { return m_folder / "remote-argv"; }

    // The script's folder, as the launch logged it ("" when it logged none).
    std::string ScriptFolder()
    {
        const std::string log = m_capture->All();
        const std::string marker = "'/tmp/vpn";
        const size_t at = log.find(marker);
        if (at == std::string::npos)
            return "";
        const size_t end = log.find("/tunfetcher.sh'", at);
        return end == std::string::npos ? "" : log.substr(at + 1, end - at - 1);
    }

    // The code the tunnel start failed with, as the connect sequence logged it.
    std::string TunnelFailureCode()
    {
        const std::string log = m_capture->All();
        const size_t at = log.find("Invoked Function: ConnectMgr::initiateTunnel");
        if (at == std::string::npos)
            return "";
        const size_t open = log.find("(0x", at);
        return open == std::string::npos ? "" : log.substr(open + 1, 10);
    }

    size_t ScriptFetches() const
    {
        return m_gateway.LogLines({GatewaySimProcess::Event("request"), "binaries/tunfetcher.sh"}).size();
    }
};

struct RemoteRow {
    const char* name;
    std::string signer;      // common name of the script's signer
    std::string installed;   // installed package version (the gateway has 4.10.2)
    const char* cachedExit;  // exit code of the installed copy
    bool connected;
    long result;             // what the tunnel start failed with; 0: it did not
};

std::vector<RemoteRow> RemoteRows()
{
    return {
        {"newer package, right signer", HVX_DOWNLOADER_SIGNER, "4.10.1", "0", true, 0},
        {"installed copy exits 2, then one remote run", HVX_DOWNLOADER_SIGNER, "4.10.2", "2", true, 0},
        {"wrong signer", "Other Signer", "4.10.1", "0", false, CERTIFICATE_ERROR_UNTRUSTED_CERT_DISALLOWED},
    };
}

class RemoteDownloaderTable : public RemoteDownloaderSim, public ::testing::WithParamInterface<size_t> {};

// Passes every record on to the sink it replaces, for its scope, and holds
// the thread that logs the first record holding `line` (after one holding
// armedBy, if given) until hold() returns.
class HoldingLogSink : public IOsLogSink {
public:
    HoldingLogSink(std::string line, std::function<void()> hold, std::string armedBy = "")
        : m_line(std::move(line)), m_hold(std::move(hold)), m_armedBy(std::move(armedBy)), m_armed(m_armedBy.empty())
    {
    }
    bool IsEnabled(os_log_type_t type) override { return m_next->IsEnabled(type); }
    void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
               const char* text) override
    {
        m_next->Write(subsystem, category, type, text);
        const std::string record(text);
        if (!m_armedBy.empty() && record.find(m_armedBy) != std::string::npos)
            m_armed = true;
        else if (m_armed && record.find(m_line) != std::string::npos && !m_held.exchange(true))
            m_hold();
    }
    // Installs sink until the result goes.
    static std::shared_ptr<void> Install(const std::shared_ptr<HoldingLogSink>& sink)
    {
        sink->m_next = os_log_set_sink(sink);
        return std::shared_ptr<void>(nullptr, [sink](void*) { os_log_set_sink(sink->m_next); });
    }

private:
    const std::string m_line;
    const std::function<void()> m_hold;
    const std::string m_armedBy;
    std::atomic<bool> m_armed;
    std::atomic<bool> m_held{false};
    std::shared_ptr<IOsLogSink> m_next;
};

struct LaunchRow {
    const char* name;
    std::string installed; // installed package version (the gateway has 4.10.2)
    std::string launched;  // what the library logs once the downloader runs
};

std::vector<LaunchRow> LaunchRows()
{
    return {{"InstalledCopy", "4.10.2", "Successfully launched the cached downloader"},
            {"FetchedScript", "4.10.1", "Successfully launched the downloader."}};
}

class DownloaderLaunchTable : public RemoteDownloaderSim, public ::testing::WithParamInterface<size_t> {};

struct PlantedRow {
    const char* name;
    std::function<int()> plant; // on the installed stand-in or a folder above it
    std::string refusal;        // what the log says of it
};

std::vector<PlantedRow> PlantedRows()
{
    const std::string contents = fs::path(kCached).parent_path().parent_path().string();
    return {
        {"OwnedByAnotherUser", [] { return chown(kCached.c_str(), 4321, 4321); }, "it belongs to another user"},
        {"WritableByItsGroup", [] { return chmod(kCached.c_str(), 0775); }, "it is writable by group or others"},
        {"FolderAboveWritableByAll", [contents] { return chmod(contents.c_str(), 0777); },
         "the folder " + contents + " above it is writable by group or others"},
    };
}

class PlantedDownloaderTable : public DownloaderSim, public ::testing::WithParamInterface<size_t> {};
} // namespace

TEST_F(DownloaderSim, TheInstalledDownloaderBringsTheTunnelUp)
{
    const std::string argv = m_folder / "downloader-argv";
    setenv("HVX_FAKE_DOWNLOADER_SIGNAL", Signal().c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_AWAIT", (Signal() + ".up").c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_RECORD", argv.c_str(), 1);
    StartGateway({"--session-token", kToken});
    Connect({"--downloader-signal", Signal()});
    EXPECT_TRUE(HeardInOrder({"state 0", "state 1"})) << AllDelivered() << m_capture->All();

    // One argument, quotes and tabs as they are.
    EXPECT_EQ(ReadTextFileOrEmpty(argv), "\"-ipc\tgc\t-cd\"\n");
    const std::vector<std::string> answers = DownloaderAnswers();
    ASSERT_EQ(answers.size(), 1u) << m_capture->All();
    EXPECT_NE(answers[0].find("\"form\":\"aggregate-auth\",\"complete\":true"), std::string::npos) << answers[0];
    // It ends once the tunnel is up, and the attempt with it.
    EXPECT_TRUE(WaitLogged("Cached Downloader terminated normally")) << m_capture->All();
    m_client->detach();
    ExpectNoSecretLogged();
}

// Each row: the package the gateway serves and how its script is signed,
// against the outcome the user sees, the code the tunnel start ended with,
// and what ran. The script's folder goes whatever the outcome.
TEST_P(RemoteDownloaderTable, TheDownloaderFetchedFromTheGateway)
{
    const RemoteRow row = RemoteRows()[GetParam()];
    SCOPED_TRACE(row.name);
    setenv("HVX_FAKE_DOWNLOADER_RECORD", CachedArgv().c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_EXIT", row.cachedExit, 1);
    ServePackage(row.signer, row.installed);
    Connect({"--downloader-signal", Signal()});

    EXPECT_TRUE(HeardInOrder({"state 0", row.connected ? "state 1" : "state 4"})) << AllDelivered()
                                                                                   << m_capture->All();
    if (!row.connected) {
        // A script whose signature does not hold is told as refused.
        EXPECT_TRUE(HeardInOrder({kRemoteRefused})) << AllDelivered();
    }
    // A short settling pump: nothing contrary arrives after the outcome.
    HeardInOrder({"never delivered"}, 300);
    const std::string delivered = AllDelivered();
    EXPECT_EQ(delivered.find(row.connected ? "Connection attempt has failed." : "state 1"), std::string::npos)
        << delivered;
    EXPECT_EQ(TunnelFailureCode(), row.result == 0 ? "" : Hex8(row.result)) << m_capture->All();

    EXPECT_EQ(ScriptFetches(), 1u);
    // The installed copy runs only when the package is not newer; the script
    // only when its signature holds.
    const bool cachedRan = row.installed == "4.10.2";
    EXPECT_EQ(ReadTextFileOrEmpty(CachedArgv()), cachedRan ? "\"-ipc\tgc\t-cd\"\n" : "");
    EXPECT_EQ(ReadTextFileOrEmpty(RemoteArgv()), row.connected ? "\"-ipc\tgc\"\n" : "");
    EXPECT_EQ(DownloaderAnswers().size(), row.connected ? 1u : 0u);

    // The script ends once the tunnel is up, and its wait with it.
    if (row.connected) {
        EXPECT_TRUE(WaitLogged("Downloader terminated normally.")) << m_capture->All();
    }
    const std::string folder = ScriptFolder();
    ASSERT_NE(folder, "") << m_capture->All();
    // The folder goes as the launch returns, just after its last log line.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (fs::exists(folder) && Clock::now() < deadline)
        HeardInOrder({"never delivered"}, 20);
    EXPECT_FALSE(fs::exists(folder)) << folder;
    ExpectNoSecretLogged();
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoteDownloaderTable, ::testing::Range<size_t>(0, RemoteRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (char ch : std::string(RemoteRows()[info.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// A detach while the fetched script runs ends the wait at once, stops the
// script and still removes its folder.
TEST_F(RemoteDownloaderSim, DetachDuringTheRemoteWait)
{
    ServePackage(HVX_DOWNLOADER_SIGNER, "4.10.1");
    // The agent never asks for the arguments, so the tunnel never comes up.
    Connect({});
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(Signal()) && Clock::now() < deadline)
        HeardInOrder({"never delivered"}, 20);
    ASSERT_TRUE(fs::exists(Signal())) << AllDelivered() << m_capture->All();
    const std::string folder = ScriptFolder();
    ASSERT_NE(folder, "");
    const int script = StandInPid(StandInPidFile(Signal()));
    ASSERT_GT(script, 0);

    const auto start = Clock::now();
    m_client->detach();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(m_capture->All().find("Downloader wait interrupted."), std::string::npos);
    EXPECT_TRUE(ProcessGone(script)) << m_capture->All();
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_EQ(TunnelFailureCode(), "");
}

// The downloader may ask for its arguments as soon as it runs, before the
// connect thread begins its wait for it (held here right after the launch, as
// a busy machine may hold it): the request is answered at once, not left for
// the connect thread, which would take it only once the downloader gave up
// waiting for the tunnel; and the tunnel comes up.
TEST_P(DownloaderLaunchTable, AnArgumentRequestBeforeTheWaitIsAnsweredAtOnce)
{
    const LaunchRow row = LaunchRows()[GetParam()];
    SCOPED_TRACE(row.name);
    setenv("HVX_FAKE_DOWNLOADER_SIGNAL", Signal().c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_AWAIT", (Signal() + ".up").c_str(), 1);
    ServePackage(HVX_DOWNLOADER_SIGNER, row.installed);
    std::atomic<bool> answeredWhileHeld{false};
    auto hold = [&] {
        // Until the answer, or long after the request went out.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::optional<Clock::time_point> asked;
        while (Clock::now() < deadline && (!asked || Clock::now() < *asked + std::chrono::seconds(10))) {
            if (!DownloaderAnswers().empty()) {
                answeredWhileHeld = true;
                return;
            }
            if (!asked && !m_sim->LogLines({"\"dir\":\"out\"", "\"name\":\"REQUEST_DNLDR_ARGS\""}).empty())
                asked = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    const auto installed = HoldingLogSink::Install(std::make_shared<HoldingLogSink>(row.launched, hold));
    Connect({"--downloader-signal", Signal()});

    EXPECT_TRUE(HeardInOrder({"state 0", "state 1"}, 30000)) << AllDelivered() << m_capture->All();
    EXPECT_TRUE(answeredWhileHeld);
    EXPECT_EQ(DownloaderAnswers().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DownloaderLaunchTable, ::testing::Range<size_t>(0, LaunchRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return LaunchRows()[info.param].name; });

// An agent that reports late: the downloader has its arguments and has
// ended before the agent says Connecting.
struct LateAgentRow {
    const char* name;
    unsigned delayMs;
    bool eventModel;
};

std::vector<LateAgentRow> LateAgentRows()
{
    return {{"Agent300msLateEventModel", 300, true},
            {"Agent3sLateEventModel", 3000, true},
            {"Agent300msLateNoEventModel", 300, false},
            {"Agent3sLateNoEventModel", 3000, false}};
}

class LateAgentTable : public DownloaderSim, public ::testing::WithParamInterface<size_t> {};

// The login succeeded: between the hand-over and the agent's first report
// the application stays at Connecting, and then hears the tunnel come up.
TEST_P(LateAgentTable, AHandOverReportedLateIsNoFailure)
{
    const LateAgentRow row = LateAgentRows()[GetParam()];
    setenv("HVX_FAKE_DOWNLOADER_SIGNAL", Signal().c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_AWAIT", (Signal() + ".up").c_str(), 1);
    StartGateway({"--session-token", kToken});
    Connect({"--downloader-signal", Signal(), "--delay-ms", std::to_string(row.delayMs)}, row.eventModel);
    EXPECT_TRUE(HeardInOrder({"state 0", "state 1"})) << AllDelivered() << m_capture->All();
    EXPECT_TRUE(WaitLogged("Cached Downloader terminated normally")) << m_capture->All();
    HeardInOrder({"never delivered"}, 300);
    const std::vector<std::string> delivered = m_client->delivered.What();
    bool connecting = false;
    for (const std::string& item : delivered) {
        connecting = connecting || item.rfind("state 0 ", 0) == 0;
        if (connecting) {
            EXPECT_NE(item.rfind("state 4 ", 0), 0u) << AllDelivered();
        }
    }
    EXPECT_EQ(AllDelivered().find("Connection attempt has failed."), std::string::npos) << AllDelivered();
    EXPECT_EQ(DownloaderAnswers().size(), 1u);
}

class LostAgentSim : public DownloaderSim, public ::testing::WithParamInterface<bool> {};

// The agent reports Connecting, the downloader it took the session for ends,
// and the agent dies before it reported the tunnel up: the application hears
// Disconnected soon, not Connecting for good.
TEST_P(LostAgentSim, AnAgentLostBeforeItReportedEndsTheWaitAtConnecting)
{
    setenv("HVX_FAKE_DOWNLOADER_SIGNAL", Signal().c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_AWAIT", (Signal() + ".up").c_str(), 1);
    StartGateway({"--session-token", kToken});
    std::atomic<bool> ended{false};
    const auto watching = HoldingLogSink::Install(
        std::make_shared<HoldingLogSink>("Cached Downloader terminated normally", [&] { ended = true; }));
    // Connecting a second after the arguments, Connected two seconds after
    // that; the downloader ends between the two.
    Connect({"--downloader-signal", Signal(), "--delay-ms", "1000", "--connected-ms", "2000"}, GetParam());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!ended && Clock::now() < deadline)
        HeardInOrder({"never delivered"}, 5);
    ASSERT_TRUE(ended) << AllDelivered() << m_capture->All();
    kill(m_sim->Pid(), SIGKILL);
    const auto killed = Clock::now();
    const size_t before = m_client->delivered.What().size();
    const auto disconnectedAfterTheKill = [&] {
        const std::vector<std::string> delivered = m_client->delivered.What();
        return std::any_of(delivered.begin() + static_cast<long>(before), delivered.end(),
                           [](const std::string& item) { return item.rfind("state 4 ", 0) == 0; });
    };
    while (!disconnectedAfterTheKill() && Clock::now() < killed + std::chrono::seconds(10))
        HeardInOrder({"never delivered"}, 5);
    EXPECT_TRUE(disconnectedAfterTheKill()) << AllDelivered() << m_capture->All();
    // Counted from the kill, with room for a loaded machine; the first
    // re-attach, which would also end it, comes only after two seconds.
    EXPECT_LT(Clock::now() - killed, std::chrono::milliseconds(1500));
    EXPECT_TRUE(HeardInOrder({"state 0", "state 4"}, 1000)) << AllDelivered();
    EXPECT_EQ(AllDelivered().find("state 1 "), std::string::npos) << AllDelivered();
}

INSTANTIATE_TEST_SUITE_P(Rows, LateAgentTable, ::testing::Range<size_t>(0, LateAgentRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return LateAgentRows()[info.param].name; });
INSTANTIATE_TEST_SUITE_P(Models, LostAgentSim, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "EventModel" : "NoEventModel";
});

// An installed downloader that another user could have changed, or that lies
// in a folder others may write, is not run: the refusal is logged and the
// attempt fails as for a downloader that cannot run.
TEST_P(PlantedDownloaderTable, AnInstalledDownloaderOthersCouldChangeDoesNotRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root (the sandbox)";
    const PlantedRow row = PlantedRows()[GetParam()];
    const std::string argv = m_folder / "downloader-argv";
    setenv("HVX_FAKE_DOWNLOADER_RECORD", argv.c_str(), 1);
    ASSERT_EQ(row.plant(), 0);
    StartGateway({"--session-token", kToken});
    Connect({"--downloader-signal", Signal()});
    EXPECT_TRUE(HeardInOrder({"state 0", "state 4"})) << AllDelivered() << m_capture->All();
    EXPECT_TRUE(WaitLogged("Refused the installed downloader " + kCached + ": " + row.refusal)) << m_capture->All();
    EXPECT_TRUE(HeardInOrder({kInstalledRefused})) << AllDelivered();
    EXPECT_EQ(AllDelivered().find(kFailed), std::string::npos) << AllDelivered();
    EXPECT_EQ(ReadTextFileOrEmpty(argv), "");
    EXPECT_TRUE(DownloaderAnswers().empty());
    EXPECT_EQ(AllDelivered().find("state 1"), std::string::npos) << AllDelivered();
}

// Where the kernel makes memory files unexecutable unless made as such, the
// installed downloader's verified copy still runs and the tunnel comes up;
// where it allows none at all, the user is told that this system refuses to
// run it, not to try again.
TEST_F(DownloaderSim, TheVerifiedCopyRunsWhereTheKernelGuardsMemoryFiles)
{
    for (const int setting : {1, 2}) {
        SCOPED_TRACE("vm.memfd_noexec " + std::to_string(setting));
        memfdnoexec::Run(setting, [&] {
            setenv("HVX_FAKE_DOWNLOADER_SIGNAL", Signal().c_str(), 1);
            setenv("HVX_FAKE_DOWNLOADER_AWAIT", (Signal() + ".up").c_str(), 1);
            setenv("HVX_FAKE_DOWNLOADER_RECORD", (m_folder / "downloader-argv").c_str(), 1);
            StartGateway({"--session-token", kToken});
            Connect({"--downloader-signal", Signal()});
            if (setting == 1) {
                EXPECT_TRUE(HeardInOrder({"state 0", "state 1"})) << AllDelivered() << m_capture->All();
            } else {
                EXPECT_TRUE(HeardInOrder({"state 0", "state 4"})) << AllDelivered() << m_capture->All();
                EXPECT_TRUE(HeardInOrder({kMemoryRefused})) << AllDelivered();
                EXPECT_TRUE(m_capture->Contains("cannot be run: this system refuses to execute programs from memory "
                                                "files"))
                    << m_capture->All();
                EXPECT_TRUE(DownloaderAnswers().empty());
            }
            TearDown();
            m_sim.reset();
            m_gateway.Stop();
            m_trust.reset();
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PlantedDownloaderTable, ::testing::Range<size_t>(0, PlantedRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return PlantedRows()[info.param].name; });

namespace {
// The installed downloader runs and the agent asks for its arguments only
// much later (or never): the attempt is still waiting for it when it ends.
class RunningDownloaderSim : public DownloaderSim {
protected:
    void SetUp() override
    {
        DownloaderSim::SetUp();
        m_standIn = std::make_unique<InstalledDownloaderStandIn>(m_folder / "downloader-argv", Signal());
        ASSERT_TRUE(m_standIn->Ready()) << m_standIn->Output();
        StartGateway({"--session-token", kToken});
    }
    void TearDown() override
    {
        DownloaderSim::TearDown();
        m_standIn.reset();
    }

    // The running downloader's process id, once it has written it; 0 when it did not in time.
    int AwaitDownloader(int timeoutMs = 60000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int pid = 0;
        while ((pid = StandInPid(PidFile())) == 0 && Clock::now() < deadline)
            HeardInOrder({"never delivered"}, 10);
        return pid;
    }
    std::string PidFile() const { return StandInPidFile(Signal()); }
    size_t Delivered(const std::string& prefix) const
    {
        size_t count = 0;
        for (const std::string& item : m_client->delivered.What())
            count += item.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }

    std::unique_ptr<InstalledDownloaderStandIn> m_standIn;
};

enum class AttemptEnd { CancelThenLogInAgain, AgentKilled, TunnelFailedThenLogInAgain, TunnelFailed };

struct EndRow {
    const char* name;
    AttemptEnd end;
    bool eventModel;
};

std::vector<EndRow> EndRows()
{
    return {{"CancelThenLogInAgain", AttemptEnd::CancelThenLogInAgain, true},
            {"AgentKilledEventModel", AttemptEnd::AgentKilled, true},
            {"AgentKilledNoEventModel", AttemptEnd::AgentKilled, false},
            {"TunnelFailedThenLogInAgain", AttemptEnd::TunnelFailedThenLogInAgain, true},
            {"TunnelFailedNoEventModel", AttemptEnd::TunnelFailed, false}};
}

class AttemptEndTable : public RunningDownloaderSim, public ::testing::WithParamInterface<size_t> {};

struct SpawnRow {
    const char* name;
    std::string heldAt; // what the launching thread logs when the cancel comes
    bool spawned;       // the downloader already runs then
    bool eventModel;
};

std::vector<SpawnRow> SpawnRows()
{
    // Checked after the last look at the attempt before the launch, and before the fork.
    const std::string verified = "Code-signing verification succeeded";
    const std::string launched = "Successfully launched the cached downloader";
    return {{"BeforeTheForkEventModel", verified, false, true},
            {"BeforeTheForkNoEventModel", verified, false, false},
            {"AfterTheFork", launched, true, true}};
}

class SpawnInstantTable : public RunningDownloaderSim, public ::testing::WithParamInterface<size_t> {};

// Notes, as the agent's Connected is delivered, whether the downloader had already ended.
class ConnectedClient : public LoginClient {
public:
    explicit ConnectedClient(const std::atomic<bool>& downloaderEnded) : m_downloaderEnded(downloaderEnded) {}
    void StateCB(VPNState state, VPNSubState subState, std::string text) override
    {
        if (state == VPNSTATE_CONNECTED && !connectedHeard.exchange(true))
            heardWhileDownloaderRan = !m_downloaderEnded.load();
        LoginClient::StateCB(state, subState, std::move(text));
    }
    std::atomic<bool> connectedHeard{false};
    std::atomic<bool> heardWhileDownloaderRan{false};

private:
    const std::atomic<bool>& m_downloaderEnded;
};

using ConnectedWhileTheDownloaderRuns = DownloaderSim;
} // namespace

// The attempt ends while its downloader runs (a cancel, the agent's loss, or
// the agent's failed tunnel after it had the downloader's arguments): the
// downloader is stopped and collected before the application hears
// Disconnected, and the next login is not held up by it (it would take the
// "tunnel up" file the next downloader waits for, as it takes the caller's
// output).
TEST_P(AttemptEndTable, NoDownloaderOutlivesItsAttempt)
{
    const EndRow row = EndRows()[GetParam()];
    SCOPED_TRACE(row.name);
    const bool again = row.end == AttemptEnd::CancelThenLogInAgain || row.end == AttemptEnd::TunnelFailedThenLogInAgain;
    const bool tunnelFails = row.end == AttemptEnd::TunnelFailedThenLogInAgain || row.end == AttemptEnd::TunnelFailed;
    // The agent asks a downloader for its arguments 2 s after it runs (never,
    // when the test ends the attempt); the first tunnel they start fails.
    std::vector<std::string> simArgs = {"--downloader-signal", Signal(), "--downloader-ask-ms",
                                        again || tunnelFails ? "2000" : "600000"};
    if (tunnelFails)
        simArgs.insert(simArgs.end(), {"--downloader-failure", "1:1"});
    Connect(simArgs, row.eventModel);
    const int first = AwaitDownloader();
    ASSERT_GT(first, 0) << AllDelivered() << m_capture->All();

    const size_t ends = Delivered("state 4 ");
    if (row.end == AttemptEnd::CancelThenLogInAgain)
        m_client->cancel();
    else if (row.end == AttemptEnd::AgentKilled)
        kill(m_sim->Pid(), SIGKILL);
    const auto disconnected = [&] { return Delivered("state 4 ") > ends; };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!disconnected() && Clock::now() < deadline)
        HeardInOrder({"never delivered"}, 5);
    ASSERT_TRUE(disconnected()) << AllDelivered() << m_capture->All();
    EXPECT_TRUE(ProcessGone(first)) << m_capture->All();
    const auto returned = Clock::now() + std::chrono::seconds(5);
    while (!m_callDone && Clock::now() < returned)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(m_callDone) << "the connect call returns";
    if (!again)
        return;

    ASSERT_TRUE(loginsim::ConnectWhenReady(*m_client, m_host, 10000)) << AllDelivered() << m_capture->All();
    EXPECT_TRUE(HeardInOrder({"state 1"}, 30000)) << AllDelivered() << m_capture->All();
    // Its downloader ends once the tunnel is up, at once.
    EXPECT_TRUE(WaitLogged("Cached Downloader terminated normally", 10000)) << m_capture->All();
    const int second = StandInPid(PidFile());
    EXPECT_NE(second, first);
    EXPECT_TRUE(ProcessGone(second));
}

INSTANTIATE_TEST_SUITE_P(Rows, AttemptEndTable, ::testing::Range<size_t>(0, EndRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return EndRows()[info.param].name; });

// A cancel whose call has returned while the launching thread is between the
// attempt's last check and the fork, or just after the fork: no downloader
// is started after it, and one already started is stopped before the
// application hears Disconnected.
TEST_P(SpawnInstantTable, ACancelAtTheSpawnInstant)
{
    const SpawnRow row = SpawnRows()[GetParam()];
    SCOPED_TRACE(row.name);
    std::atomic<bool> cancelled{false};
    std::atomic<size_t> heardBefore{0};
    const auto holding = HoldingLogSink::Install(std::make_shared<HoldingLogSink>(
        row.heldAt,
        [&] {
            heardBefore = m_client->delivered.What().size();
            // Once it runs: a child ended before it got that far shows nothing.
            const auto running = Clock::now() + std::chrono::seconds(10);
            while (row.spawned && StandInPid(PidFile()) == 0 && Clock::now() < running)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // From another thread, as the application would; its call has returned when this goes on.
            std::thread([&] { m_client->cancel(); }).join();
            cancelled = true;
        },
        "Launching Cached Downloader"));
    Connect({"--downloader-signal", Signal(), "--downloader-ask-ms", "600000"}, row.eventModel);
    const auto endHeard = [&] {
        const std::vector<std::string> delivered = m_client->delivered.What();
        return cancelled && std::any_of(delivered.begin() + static_cast<long>(std::min(heardBefore.load(), delivered.size())),
                                        delivered.end(),
                                        [](const std::string& item) { return item.rfind("state 4 ", 0) == 0; });
    };
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!endHeard() && Clock::now() < deadline)
        HeardInOrder({"never delivered"}, 5);
    ASSERT_TRUE(cancelled) << AllDelivered() << m_capture->All();
    ASSERT_TRUE(endHeard()) << AllDelivered() << m_capture->All();
    if (row.spawned) {
        const int pid = StandInPid(PidFile());
        ASSERT_GT(pid, 0) << m_capture->All();
        EXPECT_TRUE(ProcessGone(pid)) << m_capture->All();
    } else {
        // A downloader forked late would have written its pid by now.
        HeardInOrder({"never delivered"}, 500);
        EXPECT_EQ(StandInPid(PidFile()), 0) << m_capture->All();
    }
    EXPECT_EQ(Delivered("state 1 "), 0u) << AllDelivered();
}

INSTANTIATE_TEST_SUITE_P(Rows, SpawnInstantTable, ::testing::Range<size_t>(0, SpawnRows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) { return SpawnRows()[info.param].name; });

// The downloader goes on for a while after the agent has brought the tunnel
// up: the agent's Connected reaches the application when the agent reports
// it, not when the downloader ends, also without the event model, where the
// form is answered (and the login goes on, downloader wait included) inside
// UserPromptCB.
TEST_F(ConnectedWhileTheDownloaderRuns, WithoutTheEventModelTheAgentsConnectedIsDeliveredAtOnce)
{
    InstalledDownloaderStandIn standIn(m_folder / "downloader-argv", Signal());
    ASSERT_TRUE(standIn.Ready()) << standIn.Output();
    setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", "3000", 1);
    StartGateway({"--session-token", kToken});
    std::atomic<bool> ended{false};
    const auto watching = HoldingLogSink::Install(
        std::make_shared<HoldingLogSink>("Cached Downloader terminated normally", [&] { ended = true; }));
    m_sim = std::make_unique<AgentSimProcess>(m_folder);
    ASSERT_TRUE(m_sim->Start({"--state", "4", "--downloader-signal", Signal()})) << m_sim->Errors();
    auto client = std::make_unique<ConnectedClient>(ended);
    ConnectedClient& connected = *client;
    m_client = std::move(client);
    m_client->eventModel = false;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    m_call = std::thread([this] { m_client->connect(m_host); });
    EXPECT_TRUE(HeardInOrder({"state 0", "state 1"}, 30000)) << AllDelivered() << m_capture->All();
    EXPECT_TRUE(connected.heardWhileDownloaderRan) << AllDelivered() << m_capture->All();
}

}  // namespace downloader_sim_test
#endif
