// The default tunnel start: after the login the installed downloader (a signed
// stand-in) runs, tells hvx-agent-sim that it runs, the simulator asks for its
// arguments and, with the library's answer, reports Connecting then Connected.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "LoginSimSupport.h"
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"
#include "api/ApiUtil.h"
#include "api/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)
namespace {
namespace fs = std::filesystem;
const std::string kRoot = "/opt/veltrane/halvex";
const std::string kCached = kRoot + "/bin/tunfetcher.app/Contents/MacOS/tunfetcher";
const std::string kPassword = "dnldr-Pw3";
const std::string kToken = "dnldr-token-5e21";

class LoginClient : public loginsim::CredentialClient {
public:
    LoginClient() : CredentialClient("alice", kPassword) {}
};

std::string Quote(const std::string& text) { return "'" + text + "'"; }
} // namespace

TEST(DownloaderSim, TheInstalledDownloaderBringsTheTunnelUp)
{
    ScopedTempDir folder;
    ScopedLogCapture capture;
    fs::create_directories(kRoot + "/vpn/profile");
    // The default local policy path: the downloader is not bypassed.
    WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                  "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                  "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n");
    std::string output;
    ASSERT_EQ(RunBounded(Quote(std::string(HVX_SOURCE_DIR) + "/scripts/codesign") + " install-anchor " +
                             Quote(HVX_CODESIGN_IDENTITY) + " " + Quote(kRoot) + " 2>&1",
                         output, 60),
              0)
        << output;
    fs::create_directories(fs::path(kCached).parent_path());
    fs::copy_file(HVX_FAKE_DOWNLOADER, kCached, fs::copy_options::overwrite_existing);
    fs::copy_file(std::string(HVX_FAKE_DOWNLOADER) + ".sig", kCached + ".sig", fs::copy_options::overwrite_existing);
    const std::string signal = folder / "downloader-running";
    const std::string argv = folder / "downloader-argv";
    setenv("HVX_FAKE_DOWNLOADER_SIGNAL", signal.c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_RECORD", argv.c_str(), 1);
    setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", "1500", 1);
    setenv("HVX_FAKE_DOWNLOADER_EXIT", "0", 1);

    GatewaySimProcess gateway{folder};
    ASSERT_TRUE(gateway.StartWithScenario(R"({"login": {"server_cert_hash": "0123456789ABCDEF0123456789ABCDEF01234567"}})",
                                          {"--user", "alice:" + kPassword, "--session-token", kToken}))
        << gateway.Errors();
    TrustedMachineCa trust(gateway.CaPath());
    ASSERT_TRUE(trust.Ready());
    const std::string host = "gw.test:" + std::to_string(gateway.Port());
    WriteTextFile(kRoot + "/vpn/profile/host.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                  "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                      host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");

    AgentSimProcess sim(folder);
    ASSERT_TRUE(sim.Start({"--state", "4", "--downloader-signal", signal})) << sim.Errors();
    LoginClient client;
    ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << capture->All();
    ASSERT_TRUE(client.connect(host)) << capture->All();
    EXPECT_TRUE(loginsim::HeardInOrder(client, {"state 0", "state 1"}, 60000))
        << loginsim::AllDelivered(client) << capture->All();

    // One argument, quotes and tabs as they are.
    EXPECT_EQ(ReadTextFileOrEmpty(argv), "\"-ipc\tgc\t-cd\"\n");
    const std::vector<std::string> answers = sim.LogLines({"\"event\":\"dnldr-args\""});
    ASSERT_EQ(answers.size(), 1u) << capture->All();
    EXPECT_NE(answers[0].find("\"form\":\"aggregate-auth\",\"complete\":true"), std::string::npos) << answers[0];
    client.detach();
    const std::string log = capture->All();
    for (const std::string& secret : {kPassword, kToken})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
#endif
