// The posture module in a whole login: gateway-sim demands it and serves its
// files behind the posture cookie, the library is fetched (or taken from the
// cache), decompressed, checked and run, or the legacy stub is run; the
// gateway's wait page then accepts the token, the login completes and the
// signed downloader stand-in brings the tunnel up through hvx-agent-sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY) && defined(HVX_TEST_QDK) && \
    defined(HVX_TEST_QDK_STUB)

namespace posture_sim_test {
namespace {
namespace fs = std::filesystem;
const std::string kRoot = "/opt/veltrane/halvex";
const std::string& kCached = kInstalledDownloader;
const std::string kPassword = "posture-Pw8";
const std::string kSessionToken = "posture-session-41d";
const std::string kTicket = "qdk-ticket-0e7";
const std::string kToken = "qdk-token-c52";
const std::string kLibraryPath = "/prelvik/install/binaries/libqdk.dylib.gz";

using codesign::Quote;
using codesign::VpnTempFolders;

class PostureSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(kRoot + "/vpn/profile");
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n");
        ASSERT_EQ(InstallDownloaderStandIn(), "");
        m_signal = m_folder / "downloader-running";
        setenv("HVX_FAKE_DOWNLOADER_SIGNAL", m_signal.c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_RECORD", (m_folder / "downloader-argv").c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", "1500", 1);
        setenv("HVX_FAKE_DOWNLOADER_EXIT", "0", 1);
        setenv("HVX_QDK_RECORD", Calls().c_str(), 1);
        setenv("HVX_QDK_WHERE", Where().c_str(), 1);
        setenv("HVX_QDK_STUB_RECORD", Argv().c_str(), 1);
        for (const char* name :
             {"HVX_QDK_INIT_RC", "HVX_QDK_PRELOGIN_RC", "HVX_QDK_RUN_RC", "HVX_QDK_STUB_EXIT", "HVX_QDK_SCAN_MS"})
            unsetenv(name);

        // The gateway's posture files: version, paths file, the compressed
        // library with the signature of what it holds, and the stub.
        m_posture = m_folder / "posture";
        fs::create_directories(m_posture);
        WriteTextFile(m_posture + "/update.txt", "4.2.0\n");
        WriteTextFile(m_posture + "/paths.txt", "mac_arm:/elsewhere\ndarwin_x64_appid:" + kLibraryPath + "\n");
        ASSERT_EQ(Run("gzip -c " + Quote(HVX_TEST_QDK) + " > " + Quote(m_posture + "/libqdk.dylib.gz")), "");
        fs::copy_file(std::string(HVX_TEST_QDK) + ".sig", m_posture + "/libqdk.dylib.gz.sig");
        fs::copy_file(HVX_TEST_QDK_STUB, m_posture + "/inst.sh");
        ASSERT_EQ(codesign::Run("sign " + Quote(HVX_CODESIGN_IDENTITY) + " qdkstub " + Quote(m_posture + "/inst.sh")),
                  "");
        m_tempBefore = VpnTempFolders();
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(CacheDir(), ignored);
    }

    static std::string Run(const std::string& command)
    {
        std::string output;
        const int rc = RunBounded(command + " 2>&1", output, 60);
        return rc == 0 ? std::string() : output + " (exit " + std::to_string(rc) + ")";
    }
    static std::string CacheDir() { return std::string(std::getenv("HOME")) + "/.veltrane/vpn/cache/lib64_appid/"; }
    std::string Calls() const { return m_folder / "qdk-calls"; }
    std::string Where() const { return m_folder / "qdk-where"; }
    std::string Argv() const { return m_folder / "stub-argv"; }

    // One login through the posture module up to the tunnel; the notices and
    // the captured log are left for the test.
    // routes: scenario rules that answer before the posture files.
    // whileRunning, when given, takes over once the connect request went out
    // (and detaches); nothing else is then checked.
    void Login(std::vector<std::string> expected, bool tunnel = true, const std::string& routes = "[]",
               const std::function<void(GatewaySimProcess&, AgentSimProcess&, apitest::RecordingClient&)>&
                   whileRunning = nullptr)
    {
        GatewaySimProcess gateway{m_folder};
        const std::string scenario = R"({"login": {"server_cert_hash": "0123456789ABCDEF0123456789ABCDEF01234567"},
            "routes": )" + routes + R"(,
            "posture": {"token": ")" + kToken + R"(", "ticket": ")" + kTicket + R"(", "folder": ")" +
                                     m_posture + R"("}})";
        ASSERT_TRUE(gateway.StartWithScenario(scenario, {"--user", "alice:" + kPassword, "--session-token",
                                                         kSessionToken}))
            << gateway.Errors();
        TrustedMachineCa trust(gateway.CaPath());
        ASSERT_TRUE(trust.Ready());
        const std::string host = "gw.test:" + std::to_string(gateway.Port());
        WriteTextFile(kRoot + "/vpn/profile/host.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                          host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
        AgentSimProcess sim(m_folder);
        ASSERT_TRUE(sim.Start({"--state", "4", "--downloader-signal", m_signal})) << sim.Errors();
        loginsim::CredentialClient client("alice", kPassword);
        ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        ASSERT_TRUE(client.connect(host)) << m_capture->All();
        if (whileRunning) {
            whileRunning(gateway, sim, client);
            return;
        }
        if (tunnel)
            expected.insert(expected.end(), {"state 0", "state 1"});
        // A loaded sanitizer build stretches the login well past a minute;
        // only a login that stopped delivering fails early.
        EXPECT_TRUE(loginsim::HeardInOrderWhileDelivering(client, expected, 45000, 150000))
            << loginsim::AllDelivered(client) << m_capture->All();
        m_delivered = loginsim::AllDelivered(client);
        client.detach();
        m_gatewayLog = gateway.LogLines();
        // The token check asked the gateway's wait page.
        if (tunnel) {
            EXPECT_GE(Requests("/+VLTRE+/prelvik/wait.html"), 1u);
        }
    }
    size_t Requests(const std::string& path) const
    {
        size_t count = 0;
        for (const std::string& line : m_gatewayLog)
            if (line.find(GatewaySimProcess::Event("request")) != std::string::npos &&
                line.find("\"path\":\"" + path + "\"") != std::string::npos)
                ++count;
        return count;
    }
    void NoSecretsLogged()
    {
        const std::string log = m_capture->All();
        for (const std::string& secret : {kPassword, kSessionToken, kTicket, kToken})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    std::string m_signal;
    std::string m_posture;
    std::vector<std::string> m_tempBefore;
    std::vector<std::string> m_gatewayLog;
    std::string m_delivered;
};

const std::vector<std::string> kLibraryNotices = {
    "Posture Assessment: Required for access", "Posture Assessment: Checking for updates...",
    "Posture Assessment: Updating...",         "Posture Assessment: Initiating...",
    "Posture Assessment: Active",              "Posture Assessment: Initiating...",
};

TEST_F(PostureSim, LibraryIsFetchedDecompressedCachedAndRun)
{
    // A gunzip found through the search path would fail the decompression.
    const std::string decoy = m_folder / "decoy";
    fs::create_directories(decoy);
    WriteTextFile(decoy + "/gunzip", "#!/bin/sh\nexit 1\n");
    fs::permissions(decoy + "/gunzip", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (decoy + ":" + path).c_str(), 1);
    Login(kLibraryNotices);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(Requests(kLibraryPath), 1u);
    EXPECT_EQ(ReadTextFileOrEmpty(CacheDir() + "update.txt"), "4.2.0");
    EXPECT_TRUE(fs::is_regular_file(CacheDir() + "libqdk.dylib"));
    EXPECT_TRUE(fs::is_regular_file(CacheDir() + "libqdk.dylib.sig"));
    EXPECT_FALSE(fs::exists(CacheDir() + "libqdk.dylib.gz"));
    const std::vector<std::string> calls = ReadTextFileLines(Calls());
    ASSERT_GE(calls.size(), 3u) << ReadTextFileOrEmpty(Calls());
    EXPECT_EQ(calls[0], "init");
    EXPECT_EQ(calls[1], "arg 37 " + kTicket);
    for (const char* call : {"prelogin", "run", "cb 3 4", "cb 1 16"})
        EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "arg 50 "), calls.end());
    NoSecretsLogged();
}

TEST_F(PostureSim, CachedLibraryRunsWhenTheVersionMatches)
{
    fs::create_directories(CacheDir());
    fs::copy_file(HVX_TEST_QDK, CacheDir() + "libqdk.dylib");
    fs::copy_file(std::string(HVX_TEST_QDK) + ".sig", CacheDir() + "libqdk.dylib.sig");
    WriteTextFile(CacheDir() + "update.txt", "4.2.0");
    // Nothing to download: a fetch would fail the login.
    fs::remove(m_posture + "/libqdk.dylib.gz");
    Login({"Posture Assessment: Checking for updates...", "Posture Assessment: Initiating...",
           "Posture Assessment: Active"});
    EXPECT_EQ(m_delivered.find("Posture Assessment: Updating..."), std::string::npos);
    EXPECT_EQ(Requests(kLibraryPath), 0u);
    EXPECT_TRUE(m_capture->Contains("Launching QDK using the locally installed version."));
    EXPECT_NE(ReadTextFileOrEmpty(Calls()).find("run\n"), std::string::npos);
}

TEST_F(PostureSim, TemporaryFolderWhenTheCacheCannotTakeTheDownload)
{
    // A folder where the download would go: the cache cannot be written.
    fs::create_directories(CacheDir() + "libqdk.dylib.gz");
    Login(kLibraryNotices);
    EXPECT_GE(Requests(kLibraryPath), 1u);
    EXPECT_FALSE(fs::exists(CacheDir() + "update.txt"));
    // The module ran from a new temporary folder, which is left for it; the test removes it. The module
    // was loaded from its sealed copy, named by the file's path ("/memfd:<path> (deleted)"): other tests
    // running beside this one make such folders too.
    std::string loaded = ReadTextFileOrEmpty(Where());
    const std::string memfd = "/memfd:", deleted = " (deleted)";
    if (loaded.rfind(memfd, 0) == 0)
        loaded.erase(0, memfd.size());
    if (loaded.size() > deleted.size() && loaded.compare(loaded.size() - deleted.size(), deleted.size(), deleted) == 0)
        loaded.erase(loaded.size() - deleted.size());
    const std::string folder = fs::path(loaded).parent_path();
    ASSERT_EQ(folder.rfind("/tmp/vpn", 0), 0u) << ReadTextFileOrEmpty(Where());
    EXPECT_EQ(fs::path(loaded).filename(), "libqdk.dylib") << loaded;
    EXPECT_EQ(std::find(m_tempBefore.begin(), m_tempBefore.end(), folder), m_tempBefore.end()) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder + "/libqdk.dylib")) << folder;
    EXPECT_TRUE(fs::is_regular_file(folder + "/libqdk.dylib.sig")) << folder;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    EXPECT_NE(ReadTextFileOrEmpty(Calls()).find("run\n"), std::string::npos);
}

TEST_F(PostureSim, LegacyStubRunsWithAtMostSeventeenTokens)
{
    // The platform's line is the last one and has no line end: the stub form.
    WriteTextFile(m_posture + "/paths.txt", "darwin_x64_appid:" + kLibraryPath);
    Login(kLibraryNotices);
    EXPECT_EQ(Requests(kLibraryPath), 0u);
    EXPECT_EQ(Requests("/prelvik/install/binaries/"), 1u);
    EXPECT_EQ(ReadTextFileOrEmpty(CacheDir() + "update.txt"), "4.2.0");
    const std::vector<std::string> argv = ReadTextFileLines(Argv());
    ASSERT_EQ(argv.size(), 17u) << ReadTextFileOrEmpty(Argv());
    EXPECT_EQ(argv[0], "-ticket");
    EXPECT_EQ(argv[1], "\"" + kTicket + "\"");
    EXPECT_EQ(argv[16], "-connectparam");
    EXPECT_FALSE(fs::exists(Calls()));
    EXPECT_TRUE(m_capture->Contains("QDK Command Line: -ticket \"********\""));
    NoSecretsLogged();
}
TEST_F(PostureSim, VersionFileThatIsNotTextIsNoVersion)
{
    // The version comes back as binary data: no text reply, so no version,
    // and the reply before it is not taken for one.
    Login({"Posture Assessment: Checking for updates...",
           "Posture Assessment Failed: Unable to get the available QDK version from the secure gateway."},
          false,
          R"([{"when": {"path": "/prelvik/install/binaries/update.txt"},
               "reply": {"body": "4.2.0\n", "content_type": "application/octet-stream"}}])");
    EXPECT_FALSE(fs::exists(CacheDir() + "update.txt"));
    EXPECT_FALSE(fs::exists(Calls()));
}

TEST_F(PostureSim, ModuleOfAnotherSignerIsNeverRunAndTheUserIsTold)
{
    // The signature served beside the library is that of another file.
    fs::copy_file(HVX_TEST_QDK_STUB, m_folder / "other", fs::copy_options::overwrite_existing);
    ASSERT_EQ(codesign::Run("sign " + Quote(HVX_CODESIGN_IDENTITY) + " qdk " + Quote(m_folder / "other")),
              "");
    fs::copy_file(m_folder / "other.sig", m_posture + "/libqdk.dylib.gz.sig", fs::copy_options::overwrite_existing);
    Login({"Posture Assessment: Updating...", "Posture Assessment: Failed",
           "Posture Assessment Failed: QDK library signature verification failed."},
          false);
    EXPECT_FALSE(fs::exists(Calls()));
    EXPECT_EQ(Requests("/+VLTRE+/prelvik/wait.html"), 0u);
    NoSecretsLogged();
}
} // namespace
// A gateway whose wait page never accepts the token: the posture wait polls
// it, and a detach ends that wait within about a second.
// The paths file names the module on another host: the posture cookie goes
// only to the gateway, so the module is never asked for there and the
// posture assessment fails.
TEST_F(PostureSim, ModuleNamedOnAnotherHostIsNeverFetched)
{
    Login({"Posture Assessment: Updating...", "Posture Assessment: Failed"}, false,
          R"([{"when": {"path": "/CACHE/prelvik/paths.txt"},
               "reply": {"body": "darwin_x64_appid:https://gw2.test:{port})" + kLibraryPath + R"(\n"}}])");
    EXPECT_EQ(Requests("/CACHE/prelvik/paths.txt"), 1u);
    for (const std::string& line : m_gatewayLog) {
        if (line.find(GatewaySimProcess::Event("request")) != std::string::npos) {
            EXPECT_EQ(line.find("gw2.test"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(Requests(kLibraryPath), 0u);
    EXPECT_FALSE(fs::exists(Calls()));
    EXPECT_NE(m_capture->All().find("The posture module is on another host; it is not requested."),
              std::string::npos);
    NoSecretsLogged();
}

TEST_F(PostureSim, DetachEndsThePostureTokenWait)
{
    const std::string neverAccepted =
        R"([{"name": "wait", "when": {"path": "/+VLTRE+/prelvik/wait.html"}, "reply": {"body": "wait"}}])";
    Login({}, false, neverAccepted,
          [this](GatewaySimProcess& gateway, AgentSimProcess&, apitest::RecordingClient& client) {
        // The form is answered while events are pumped; then the wait polls.
        const std::vector<std::string> poll = {GatewaySimProcess::Event("request"),
                                               "\"path\":\"/+VLTRE+/prelvik/wait.html\""};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (!gateway.WaitForLogLines(poll, 2, 50) && std::chrono::steady_clock::now() < deadline)
            client.ProcessEvents();
        ASSERT_TRUE(gateway.WaitForLogLines(poll, 2, 0)) << m_capture->All();
        const auto start = std::chrono::steady_clock::now();
        client.detach();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    });
}

// A second client object made, refused and deleted while the first logs in,
// while its posture scan runs (the module's own thread still in it) and once
// its tunnel is up: the first finishes its login, its disconnect reaches the
// agent and its Disconnected comes back, and nothing is logged as leaked.
TEST_F(PostureSim, ASecondClientMadeRefusedAndDeletedHarmsNothing)
{
    setenv("HVX_QDK_SCAN_MS", "2000", 1);
    Login({}, true, "[]", [this](GatewaySimProcess&, AgentSimProcess& sim, apitest::RecordingClient& client) {
        const auto second = [this] {
            apitest::RecordingClient other;
            EXPECT_FALSE(other.attach(CLIENT_TYPE_GUI, true, true));
        };
        const auto pumpUntil = [&client](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                client.ProcessEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return done();
        };
        const auto called = [this](const char* call) {
            const std::vector<std::string> calls = ReadTextFileLines(Calls());
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        };
        second(); // the login has begun
        ASSERT_TRUE(pumpUntil([&] { return called("run"); })) << loginsim::AllDelivered(client) << m_capture->All();
        EXPECT_FALSE(called("cb 1 16")) << "the scan ended before the second client came";
        second(); // the module's scan thread runs
        ASSERT_TRUE(pumpUntil([&] { return loginsim::HeardAll(client.delivered.What(), {"state 0", "state 1"}); }))
            << loginsim::AllDelivered(client) << m_capture->All();
        EXPECT_TRUE(called("cb 1 16"));
        second(); // the tunnel is up
        client.disconnect();
        EXPECT_TRUE(sim.WaitForLogLine({"\"dir\":\"in\"", "\"id\":11,"}, 10000)) << m_capture->All();
        EXPECT_TRUE(pumpUntil([&] {
            return loginsim::HeardAll(client.delivered.What(), {"state 0", "state 1", "state 4"});
        })) << loginsim::AllDelivered(client);
        client.detach();
        EXPECT_FALSE(m_capture->Contains("Memory Leak!")) << m_capture->All();
    });
}

}  // namespace posture_sim_test
#endif
