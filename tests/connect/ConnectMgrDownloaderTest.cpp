// The package downloader: which copy runs, its one quoted argument, what its
// exit codes become, a detach during its wait, and the arguments the agent is
// answered with while it runs. The installed copy is a signed stand-in program
// placed in a private install root with the build's code-signing anchor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "CodesignScript.h"
#include "GatewaySimProcess.h"
#include "InstalledDownloaderStandIn.h"
#include "LoopbackProxyPolicy.h"
#include "PrivateInstallRoot.h"
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"
#include "api/AgentIfc.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "connect/ConnectMgr.h"
#include "foundation/ApiThread.h"
#include "foundation/CProcessApi.h"
#include "foundation/InstallRoot.h"
#include "gateway/AggAuth.h"
#include "gateway/ConnectIfc.h"
#include "gateway/ConnectIfcData.h"
#include "gateway/XmlAggAuthMgr.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CRedirectTlv.h"
#include "ipc/UserAuthenticationTlv.h"
#include "platform/SecKeychain.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr long kUnexpected = 0xFE3D0009;
constexpr long kNoRemote = 0xFE3D0018;
constexpr long kHttpNotAllowed = 0xFE3D000F;
constexpr long kInterrupted = 0xFE2B002C;

using codesign::Quote;
using codesign::VpnTempFolders;

// The agent as the downloader's arguments see it: its state, and what it was sent.
class CapturingAgent : public AgentIfc {
public:
    explicit CapturingAgent(ClientIfcBase* client) : AgentIfc(client) {}
    bool IsIpcThreadRunning() override { return true; }
    bool isConnectedToAgent() override { return true; }
    STATE getCurrentState() override { return state.load(); }
    long SendIpcMessageToAgent(CIpcMessage& message) override
    {
        CIpcMessage* copy = nullptr;
        if (message.copyIpcMessage(copy) != 0)
            return -1;
        std::lock_guard<std::mutex> guard(mutex);
        sent.push_back(copy);
        return 0;
    }
    ~CapturingAgent() override
    {
        for (CIpcMessage* message : sent)
            message->destroyIpcMessage();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return sent.size();
    }
    std::atomic<STATE> state{STATE_CONNECTING};
    std::mutex mutex;
    std::vector<CIpcMessage*> sent;
};

// The attribute types of a sent message, in order (heads are big-endian
// type and length; bit 15 marks a basic value without payload).
std::vector<unsigned> AttributeTypes(const CIpcMessage& frame)
{
    std::vector<unsigned> types;
    const unsigned char* body = frame.body();
    size_t at = 0;
    while (at + 4 <= frame.bodyLength) {
        const unsigned type = (body[at] << 8) | body[at + 1];
        const unsigned length = (body[at + 2] << 8) | body[at + 3];
        types.push_back(type & 0x7FFFu);
        at += 4 + ((type & 0x8000u) != 0 ? 0 : length);
    }
    EXPECT_EQ(at, frame.bodyLength);
    return types;
}

CIpcMessage* Request(IPC_MESSAGE_ID id)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(CIpcMessage::buildIpcMessage(frame, 0, id, static_cast<IPC_MESSAGE_TYPE>(12), CIpcResponseInfo(), false),
              0);
    return frame;
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!PrivateInstallRoot::Available())
            GTEST_SKIP() << "needs the test sandbox, where the install root and its anchors are ours";
        ASSERT_EQ(m_installRoot.Make("dl", HVX_CODESIGN_IDENTITY), "");
        m_root = m_installRoot.Path();
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(m_paths), 0);

        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            return std::make_unique<apitest::FakeInternals>(owner, m_control);
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        m_agent = std::make_unique<CapturingAgent>(m_client.get());
        m_mgr = std::make_unique<ConnectMgr>(*m_client, *m_agent);
        m_client->setOperatingMode(OM_CLI);
        setenv("HVX_FAKE_DOWNLOADER_RECORD", Argv().c_str(), 1);
        unsetenv("HVX_FAKE_DOWNLOADER_EXIT");
        unsetenv("HVX_FAKE_DOWNLOADER_SLEEP_MS");
        m_tempBefore = VpnTempFolders();
    }
    void TearDown() override
    {
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
        StopPreferences();
        if (m_paths != nullptr)
            m_paths->releaseInstance();
    }

    ConnectIfcData& Record() { return m_mgr->ConnectIfcDataForTesting(); }
    std::string Argv() const { return m_root + "argv"; }
    std::string Cached() const { return m_root + "bin/tunfetcher.app/Contents/MacOS/tunfetcher"; }

    // The signed stand-in at the installed downloader's place.
    void InstallDownloader(bool withSignature = true)
    {
        fs::create_directories(fs::path(Cached()).parent_path());
        fs::copy_file(HVX_FAKE_DOWNLOADER, Cached(), fs::copy_options::overwrite_existing);
        if (withSignature)
            fs::copy_file(std::string(HVX_FAKE_DOWNLOADER) + ".sig", Cached() + ".sig",
                          fs::copy_options::overwrite_existing);
    }
    // What a login leaves in the record for the downloader.
    void LoggedIn(bool aggregate = true)
    {
        Record().setURL("https://gateway.test/");
        Record().setAuthCookie("COOKIE-1");
        Record().m_aggAuthFlag = aggregate ? "1" : "";
        if (!aggregate)
            Record().setConfigCookie("bu:/pkg&sh:AB12");
    }
    void LoadPreferences(const std::string& autoUpdate)
    {
        StopPreferences();
        const std::string folder = m_root + "vpn/profile";
        fs::create_directories(folder);
        // A new name each time: a profile already loaded is not read again.
        const std::string name = "dl" + std::to_string(++m_profiles) + ".xml";
        WriteTextFile(folder + "/" + name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n"
                                          "<ClientInitialization>\n<AutoUpdate>" + autoUpdate +
                                              "</AutoUpdate>\n</ClientInitialization>\n<ServerList>\n"
                                              "</ServerList>\n</Profile>\n");
        // The client made the instance already.
        m_prefs = PreferenceMgr::acquireInstance();
        ASSERT_NE(m_prefs, nullptr);
        ASSERT_EQ(m_prefs->loadPreferences("", name, true, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE), 0);
        // "False" may be refused as a switch value; either way it is not "false".
        std::string value;
        ASSERT_EQ(m_prefs->getPreferenceValue(PREF_AUTO_UPDATE, value), 0);
        ASSERT_EQ(value == "false", autoUpdate == "false");
    }
    void StopPreferences()
    {
        if (m_prefs != nullptr)
            m_prefs->releaseInstance();
        m_prefs = nullptr;
    }
    bool Logged(const std::string& text)
    {
        for (const auto& record : m_log->Records())
            if (record.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    ScopedLogCapture m_log;
    TestLogFront m_front;
    PrivateInstallRoot m_installRoot;
    std::string m_root;
    CStoragePath* m_paths = nullptr;
    PreferenceMgr* m_prefs = nullptr;
    int m_profiles = 0;
    apitest::FakeControl m_control;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<CapturingAgent> m_agent;
    std::unique_ptr<ConnectMgr> m_mgr;
    std::vector<std::string> m_tempBefore;

    // The temporary folders this test made and left. Tests running beside it
    // (the downloader tests launch one after another) make and remove their
    // own all the time, so a folder new at the check counts only if it is
    // still there a while later: one this test left never goes.
    std::vector<std::string> TempFoldersLeft() const
    {
        std::vector<std::string> left;
        for (const std::string& folder : VpnTempFolders())
            if (std::find(m_tempBefore.begin(), m_tempBefore.end(), folder) == m_tempBefore.end())
                left.push_back(folder);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            std::error_code error;
            std::erase_if(left, [&](const std::string& folder) { return !fs::exists(folder, error); });
        }
        return left;
    }
};

TEST_F(DownloaderTest, CommandLineByClientKindAndRecord)
{
    struct Case {
        uint32_t modes;
        bool cached;
        std::string expected;
    } cases[] = {
        {OM_CLI, true, "\"-ipc\ttc\t-cd\""},
        {OM_CLI, false, "\"-ipc\ttc\""},
        {OM_GUI | OM_CLI, true, "\"-ipc\tgc\t-cd\""},
        {OM_STARTED_BEFORE_LOGON | OM_GUI, false, "\"-ipc\tvg\""},
        {0, true, "\"-ipc\tmc\t-cd\""},
    };
    LoggedIn();
    for (const Case& c : cases) {
        m_client->unsetOperatingMode(static_cast<OperatingMode>(OM_CLI | OM_GUI | OM_STARTED_BEFORE_LOGON));
        if (c.modes != 0)
            m_client->setOperatingMode(static_cast<OperatingMode>(c.modes));
        EXPECT_EQ(m_mgr->buildDownloaderCmdLine(c.cached), c.expected) << c.modes;
    }
    // Without what the downloader needs there is no command line.
    Record().clearAuthCookie();
    EXPECT_EQ(m_mgr->buildDownloaderCmdLine(true), "");
    LoggedIn(false);
    Record().clearConfigCookie();
    EXPECT_EQ(m_mgr->buildDownloaderCmdLine(true), "");
}

TEST_F(DownloaderTest, CopyChoiceByUpdateSettingAndVersions)
{
    struct Case {
        const char* name;
        const char* autoUpdate;
        const char* available;
        const char* installed;  // null: no version file
        bool cached;
    } cases[] = {
        {"updates off, newer on the gateway", "false", "4.10.2", "4.10.1", true},
        {"'False' is not off", "False", "4.10.2", "4.10.1", false},
        {"same version with line end", "true", "4.10.1\r\n", "4.10.1\n", true},
        {"newer on the gateway", "true", "4.10.2", "4.10.1", false},
        {"older on the gateway", "true", "4.9", "4.10", true},
        {"missing component is 0", "true", "4.10.0", "4.10", true},
        {"no version file", "true", "4.10.1", nullptr, false},
        {"empty version file", "true", "4.10.1", "\r\n", false},
    };
    LoggedIn(false);
    Record().m_basePackageURI = "/pkg";
    for (const Case& c : cases) {
        LoadPreferences(c.autoUpdate);
        std::error_code ignored;
        fs::remove(m_root + "update.txt", ignored);
        if (c.installed != nullptr)
            WriteTextFile(m_root + "update.txt", c.installed);
        Record().setAvailableVersion(c.available);
        EXPECT_EQ(m_mgr->useCachedDownloader(), c.cached) << c.name;
    }
    // Aggregate authentication without a package location: the installed copy at once.
    Record().m_aggAuthFlag = "1";
    Record().m_basePackageURI.clear();
    Record().clearAvailableVersion();
    EXPECT_TRUE(m_mgr->useCachedDownloader());
}

TEST_F(DownloaderTest, ExitCodesOfTheInstalledCopy)
{
    struct Case {
        const char* name;
        bool install;
        bool signature;
        const char* exit;
        bool aggregateWithoutPackage;
        long result;
        const char* logged;
    } cases[] = {
        {"exit 0", true, true, "0", true, 0, "Cached Downloader terminated normally"},
        {"exit 3", true, true, "3", true, kUnexpected, "Cached Downloader terminated abnormally"},
        {"exit 1", true, true, "1", true, kUnexpected, "Cached Downloader terminated abnormally"},
        {"exit 2, no package location", true, true, "2", true, kNoRemote,
         "Cached Downloader terminated - get new Downloader"},
        {"missing program", false, true, "0", true, kUnexpected, "tchar.h::_tstat"},
        {"unsigned program", true, false, "0", true, kUnexpected, "ProcessApi::Launch"},
    };
    for (const Case& c : cases) {
        std::error_code ignored;
        fs::remove_all(m_root + "bin", ignored);
        fs::remove(Argv(), ignored);
        if (c.install)
            InstallDownloader(c.signature);
        setenv("HVX_FAKE_DOWNLOADER_EXIT", c.exit, 1);
        LoggedIn(c.aggregateWithoutPackage);
        EXPECT_EQ(m_mgr->launchDownloader(), c.result) << c.name;
        EXPECT_TRUE(Logged(c.logged)) << c.name;
        const bool ran = c.install && c.signature;
        EXPECT_EQ(fs::exists(Argv()), ran) << c.name;
        // Exactly one argument, quotes and tabs as they are: no shell came between.
        if (ran) {
            EXPECT_EQ(ReadTextFileOrEmpty(Argv()), "\"-ipc\ttc\t-cd\"\n") << c.name;
        }
    }
}

TEST_F(DownloaderTest, ExitTwoLeadsToOneRemoteAttemptThatLeavesNoFolder)
{
    InstallDownloader();
    setenv("HVX_FAKE_DOWNLOADER_EXIT", "2", 1);
    LoggedIn(false);
    Record().m_basePackageURI = "/pkg";
    Record().setAvailableVersion("4.10.1");
    WriteTextFile(m_root + "update.txt", "4.10.1\n");
    // No gateway behind the record: the fetch of the script fails.
    const long rc = m_mgr->launchDownloader();
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, kUnexpected);
    EXPECT_TRUE(Logged("ConnectIfc::getDownloader"));
    EXPECT_TRUE(fs::exists(Argv()));
    const std::vector<std::string> left = TempFoldersLeft();
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);

    // A gateway that forbids HTTP access is not asked at all.
    ASSERT_NE(m_mgr->getConnectIfc(), nullptr);
    m_mgr->getConnectIfc()->setHttpNotAllowed(true);
    EXPECT_EQ(m_mgr->launchDownloader(), kHttpNotAllowed);
}

// The script is fetched, but the connection lacks the session cookie the
// downloader needs: nothing runs, the launch fails with 0xFE3D0009, and the
// script and its folder go.
TEST_F(DownloaderTest, AFetchedScriptWithoutACommandLineIsNotRun)
{
    const std::string tree = m_root + "tree";
    fs::create_directories(tree + "/pkg/Darwin_i386");
    fs::create_directories(tree + "/pkg/binaries");
    WriteTextFile(tree + "/pkg/index.html", "<html>package</html>");
    WriteTextFile(tree + "/pkg/Darwin_i386/index.html", "<html>darwin</html>");
    WriteTextFile(tree + "/pkg/binaries/tunfetcher.sh", "#!/bin/sh\nexit 0\n");
    ScopedTempDir folder;
    GatewaySimProcess gateway(folder);
    ASSERT_TRUE(gateway.Start({"--login", "--files", tree})) << gateway.Errors();
    TrustedMachineCa trust(gateway.CaPath());
    ASSERT_TRUE(trust.Ready());
    LoopbackProxyPolicy direct;
    CPublicProxies* proxies = nullptr;
    ASSERT_EQ(CPublicProxies::CreateSingletonInstance(proxies, &direct), 0);

    // Logged in through the connection manager's own exchange.
    Record().setURL("https://gw.test:" + std::to_string(gateway.Port()) + "/");
    ASSERT_EQ(Record().updateHostAddresses("127.0.0.1", ""), 0);
    Record().m_protocolType = PROTOCOL_TYPE_SSL;
    Record().m_aggAuthFlag = "1";
    Record().setOpcode(OPERATION_POST);
    AggAuth documents;
    Record().m_aggAuthRequest = static_cast<const std::string&>(documents.CreateInitXML(AGGAUTH_VERSION_2));
    ConnectIfc* exchange = m_mgr->getConnectIfc();
    ASSERT_NE(exchange, nullptr);
    ASSERT_EQ(exchange->connect(Record()), 0);
    XmlAggAuthMgr form;
    ASSERT_EQ(documents.processXML(Record().getResponseString(), form, false), 0);
    AggAuth::Document reply;
    documents.CreateAuthReplyXML({{"username", "alice"}, {"password", "any"}}, reply);
    Record().m_aggAuthRequest = static_cast<const std::string&>(reply);
    ASSERT_EQ(exchange->send(Record()), 0);
    ASSERT_EQ(exchange->getState(), ConnectIfc::STATE_AUTHENTICATED);

    Record().clearAuthCookie();
    Record().m_basePackageURI = "/pkg";
    // No installed version file: the gateway's copy, not the installed one.
    Record().setAvailableVersion("4.10.2");
    InstallDownloader();
    EXPECT_EQ(m_mgr->launchDownloader(), kUnexpected);
    proxies->releaseInstance();

    EXPECT_EQ(gateway.LogLines({GatewaySimProcess::Event("request"), "binaries/tunfetcher.sh"}).size(), 1u);
    EXPECT_FALSE(fs::exists(Argv()));
    EXPECT_FALSE(Logged("Launching Remote Downloader"));
    std::string script;
    for (const auto& record : m_log->Records()) {
        const size_t at = record.text.find("'/tmp/vpn");
        if (at != std::string::npos && record.text.find("is not launched") != std::string::npos)
            script = record.text.substr(at + 1, record.text.find('\'', at + 1) - at - 1);
    }
    ASSERT_NE(script, "") << m_log->All();
    EXPECT_FALSE(fs::exists(fs::path(script).parent_path())) << script;
}

class DetachDuringTheWait : public DownloaderTest, public ::testing::WithParamInterface<STATE> {
protected:
    void TearDown() override
    {
        unsetenv("HVX_FAKE_DOWNLOADER_PID");
        DownloaderTest::TearDown();
    }
};

// The stop of the connect thread ends the wait at once. A downloader whose
// tunnel is not up yet is stopped with its attempt; one that has brought it
// up (the agent reports Connected) is left to end by itself.
TEST_P(DetachDuringTheWait, EndsTheInstalledCopysWait)
{
    const STATE agent = GetParam();
    InstallDownloader();
    setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", "4000", 1);
    setenv("HVX_FAKE_DOWNLOADER_PID", (m_root + "pid").c_str(), 1);
    m_agent->state = agent;
    LoggedIn();
    auto launch = std::async(std::launch::async, [this] { return m_mgr->launchDownloader(); });
    // Once it runs (its start is slow on a loaded machine), the stop of the connect thread ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int pid = 0;
    while ((pid = StandInPid(m_root + "pid")) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(pid, 0);
    const auto stopped = std::chrono::steady_clock::now();
    m_mgr->stopEventLoop();
    // Before the downloader's own 4 s end, with room for a loaded machine.
    ASSERT_EQ(launch.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 3s);
    EXPECT_EQ(launch.get(), kInterrupted);
    EXPECT_TRUE(Logged("Cached downloader wait interrupted."));
    EXPECT_EQ(ProcessGone(pid), agent != STATE_CONNECTED);
    const std::vector<std::string> left = TempFoldersLeft();
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
    if (!ProcessGone(pid)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AgentStates, DetachDuringTheWait, ::testing::Values(STATE_CONNECTING, STATE_CONNECTED),
                         [](const ::testing::TestParamInfo<STATE>& info) {
                             return info.param == STATE_CONNECTED ? "TunnelUp" : "TunnelNotUp";
                         });

// --- The downloader's arguments ---------------------------------------------------

TEST_F(DownloaderTest, ArgumentsInTheAggregateAuthForm)
{
    LoggedIn();
    m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_SSL);
    Record().updateHostAddresses("192.0.2.1", "192.0.2.2");
    ASSERT_TRUE(m_mgr->OpenDnldrArgsWindowForTesting());
    CIpcMessage* request = Request(IPC_MSG_REQUEST_DNLDR_ARGS);
    ASSERT_EQ(m_mgr->processDnldrArgsRequest(*request), 0);
    request->destroyIpcMessage();
    ASSERT_EQ(m_agent->Count(), 1u);
    CIpcMessage& sent = *m_agent->sent[0];
    EXPECT_EQ(sent.messageId, IPC_MSG_DOWNLOADER_ARGS);
    EXPECT_EQ(AttributeTypes(sent), (std::vector<unsigned>{1, 2, 3, 4, 15, 34, 28, 29, 14, 13, 17, 18, 32}));
    long rc = 0;
    CDnldrArgsTlv args(rc, sent);
    std::string text;
    EXPECT_EQ(args.GetGatewayPrimaryIPAddress(text), 0);
    EXPECT_EQ(text, "192.0.2.1");
    DnldrOperatingMode mode {};
    EXPECT_EQ(args.GetOperatingMode(mode), 0);
    EXPECT_EQ(mode, DNLDR_OPERATING_MODE_CONFIG_XML);
}

// The logout URL of a sign-on in the external browser (here the one the
// agent reported) goes with the aggregate-auth form, before the profile name.
TEST_F(DownloaderTest, ArgumentsCarryTheExternalSignOnsLogoutUrl)
{
    LoggedIn();
    m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_SSL);
    m_mgr->setExternalSSOLogoutUrlFromAgent("https://idp.test/out");
    ASSERT_TRUE(m_mgr->OpenDnldrArgsWindowForTesting());
    CIpcMessage* request = Request(IPC_MSG_REQUEST_DNLDR_ARGS);
    EXPECT_EQ(m_mgr->processDnldrArgsRequest(*request), 0);
    request->destroyIpcMessage();
    ASSERT_EQ(m_agent->Count(), 1u);
    EXPECT_EQ(AttributeTypes(*m_agent->sent[0]),
              (std::vector<unsigned>{1, 2, 3, 4, 15, 33, 34, 28, 29, 14, 13, 17, 18, 32}));
    long rc = 0;
    CDnldrArgsTlv args(rc, *m_agent->sent[0]);
    std::string text;
    EXPECT_EQ(args.GetExternalSSOLogoutUrl(text), 0);
    EXPECT_EQ(text, "https://idp.test/out");
}

TEST_F(DownloaderTest, ArgumentsInTheCookieFormAfterAFallBack)
{
    LoggedIn(false);
    Record().setConfigCookie("bu:/pkg&sh:AB12&m:posture&fu:/p.xml&fh:FF");
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_SSL);
    Record().updateHostAddresses("192.0.2.1", "192.0.2.2");
    Record().m_bUsePeerPrimaryAddr = false;
    // While a tunnel start waits for them the agent's thread answers them at once.
    ASSERT_TRUE(m_mgr->OpenDnldrArgsWindowForTesting());
    for (IPC_MESSAGE_ID id : {IPC_MSG_REQUEST_DNLDR_ARGS, IPC_MSG_REQUEST_DNLDR_ARGS_MGMT}) {
        CIpcMessage* request = Request(id);
        EXPECT_EQ(m_mgr->SetInboundIpcMessage(request, false), 0) << id;
        request->destroyIpcMessage();
    }
    ASSERT_EQ(m_agent->Count(), 2u);
    // Both requests are answered alike.
    EXPECT_EQ(m_agent->sent[0]->frameLength(), m_agent->sent[1]->frameLength());
    EXPECT_EQ(0, memcmp(m_agent->sent[0]->body(), m_agent->sent[1]->body(), m_agent->sent[0]->bodyLength));
    EXPECT_EQ(AttributeTypes(*m_agent->sent[0]),
              (std::vector<unsigned>{2, 4, 5, 6, 8, 9, 10, 11, 15, 28, 29, 14, 13, 17, 18, 32}));
    long rc = 0;
    CDnldrArgsTlv args(rc, *m_agent->sent[0]);
    std::string text;
    EXPECT_EQ(args.GetL10nURI(text), 0); // no "lu": sent empty
    EXPECT_EQ(text, "");
    EXPECT_EQ(args.GetSessionToken(text), 0);
    EXPECT_EQ(text, "COOKIE-1");
    EXPECT_EQ(args.GetGatewayPrimaryIPAddress(text), 0);
    EXPECT_EQ(text, "192.0.2.2");
    EXPECT_EQ(args.GetGatewaySecondaryIPAddress(text), 0);
    EXPECT_EQ(text, "192.0.2.1");
}

// An IKEv2 login without aggregate authentication: the token, profile
// location and hash of the agent's authentication-complete request, no
// cookie fields, the standard operating mode.
TEST_F(DownloaderTest, ArgumentsInTheIkev2Form)
{
    LoggedIn(false);
    Record().setURL("ipsec.test");
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_IKEV2);
    ConnectMgr::IKE_CONNECTION_INFO& ike = m_mgr->IkeConnectionInfoForTesting();
    ike.sessionToken = SecureString<std::string>(std::string("IKE-TOKEN-9"));
    ike.profileLocation = "/profiles/ipsec.xml";
    ike.profileHash = "A1B2";
    Record().updateHostAddresses("192.0.2.1", "");
    ASSERT_TRUE(m_mgr->OpenDnldrArgsWindowForTesting());
    CIpcMessage* request = Request(IPC_MSG_REQUEST_DNLDR_ARGS);
    ASSERT_EQ(m_mgr->processDnldrArgsRequest(*request), 0);
    request->destroyIpcMessage();
    ASSERT_EQ(m_agent->Count(), 1u);
    EXPECT_EQ(AttributeTypes(*m_agent->sent[0]), (std::vector<unsigned>{2, 9, 10, 4, 15, 28, 29, 14, 13, 17, 18, 32}));
    long rc = 0;
    CDnldrArgsTlv args(rc, *m_agent->sent[0]);
    const std::pair<long (CDnldrArgsTlv::*)(std::string&) const, const char*> expected[] = {
        {&CDnldrArgsTlv::GetSessionToken, "IKE-TOKEN-9"}, {&CDnldrArgsTlv::GetProfileURI, "/profiles/ipsec.xml"},
        {&CDnldrArgsTlv::GetProfileHash, "A1B2"},         {&CDnldrArgsTlv::GetGatewayURL, "https://ipsec.test"},
        {&CDnldrArgsTlv::GetGatewaySecondaryIPAddress, ""}};
    for (const auto& [getter, value] : expected) {
        std::string text;
        EXPECT_EQ((args.*getter)(text), 0) << value;
        EXPECT_EQ(text, value);
    }
    DnldrOperatingMode mode{};
    EXPECT_EQ(args.GetOperatingMode(mode), 0);
    EXPECT_EQ(mode, DNLDR_OPERATING_MODE_STANDARD);
}

TEST_F(DownloaderTest, NothingIsSentWhenTheRequestCannotBeAnswered)
{
    LoggedIn(false);
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_SSL);
    CIpcMessage* request = Request(IPC_MSG_REQUEST_DNLDR_ARGS);
    // No tunnel start waits for them.
    EXPECT_EQ(m_mgr->SetInboundIpcMessage(request, true), kUnexpected);
    EXPECT_TRUE(m_mgr->isIpcMsgQueueEmpty()) << "nor are they left for the connect thread";
    ASSERT_TRUE(m_mgr->OpenDnldrArgsWindowForTesting());
    // The tunnel is already up.
    m_agent->state = STATE_CONNECTED;
    EXPECT_EQ(m_mgr->processDnldrArgsRequest(*request), kUnexpected);
    m_agent->state = STATE_CONNECTING;
    // No login of a known kind.
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_NONE);
    EXPECT_EQ(m_mgr->processDnldrArgsRequest(*request), kUnexpected);
    request->destroyIpcMessage();
    EXPECT_EQ(m_agent->Count(), 0u);
}

// Requests arrive at random moments of an attempt: only those that come while
// the downloader runs are answered, and the answer never reads the record
// while the connect thread changes it.
TEST_F(DownloaderTest, RequestsAtRandomMomentsOfALaunch)
{
    InstallDownloader();
    setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", "300", 1);
    LoggedIn();
    Record().setConfigCookie("bu:/pkg&sh:AB12");
    m_mgr->SetConnectionTypeForTesting(ConnectMgr::CONNECTION_TYPE_SSL);
    std::atomic<bool> done{false};
    std::thread ipc([&] {
        std::mt19937 random(12345);
        while (!done.load()) {
            CIpcMessage* request = Request(IPC_MSG_REQUEST_DNLDR_ARGS);
            m_mgr->SetInboundIpcMessage(request, true);
            request->destroyIpcMessage();
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
        }
    });
    for (int round = 0; round < 3; ++round) {
        Record().setAuthCookie("COOKIE-" + std::to_string(round));
        EXPECT_EQ(m_mgr->launchDownloader(), 0);
    }
    done = true;
    ipc.join();
    EXPECT_GT(m_agent->Count(), 0u);
}

// --- The agent's messages for the connect thread -------------------------------------

TEST_F(DownloaderTest, RedirectSetsTheGatewayAndDropsTheCertificateHash)
{
    Record().setURL("https://old.test/group");
    long rc = 0;
    CRedirectTlv redirect(rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(redirect.SetRedirectAddress("new.gateway.test"), 0);
    ASSERT_EQ(redirect.SetPrimaryIPAddress("192.0.2.7"), 0);
    ASSERT_EQ(redirect.SetSecondaryIPAddress(""), 0);
    CIpcMessage* frame = nullptr;
    ASSERT_EQ(redirect.getIpcMessage(frame), 0);
    Record().setServerCertThumbprint("AB12");
    EXPECT_EQ(m_mgr->SetInboundIpcMessage(frame, false), 0);
    EXPECT_EQ(Record().getURL(), "https://new.gateway.test/");
    EXPECT_STREQ(Record().getPeerPrimaryAddr().getIPAddrStr(), "192.0.2.7");
    EXPECT_TRUE(Record().getServerCertThumbprint().empty());
    frame->destroyIpcMessage();

    // An address that is no host changes nothing.
    CRedirectTlv bad(rc);
    ASSERT_EQ(bad.SetRedirectAddress("evil.test/path@x"), 0);
    ASSERT_EQ(bad.getIpcMessage(frame), 0);
    EXPECT_NE(m_mgr->processIpcMessage(frame), 0);
    EXPECT_EQ(Record().getURL(), "https://new.gateway.test/");
    frame->destroyIpcMessage();
}

CIpcMessage* Redirect(const std::string& address)
{
    long rc = 0;
    CRedirectTlv redirect(rc);
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(redirect.SetRedirectAddress(address), 0);
    EXPECT_EQ(redirect.SetPrimaryIPAddress("192.0.2.9"), 0);
    EXPECT_EQ(redirect.getIpcMessage(frame), 0);
    return frame;
}

CIpcMessage* UserAuth()
{
    long rc = 0;
    UserAuthenticationTlv request(rc, CIpcResponseInfo(), nullptr);
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(request.SetTypeAsAggAuth(), 0);
    EXPECT_EQ(request.getIpcMessage(frame), 0);
    return frame;
}

CIpcMessage* CertExpiry()
{
    long rc = 0;
    CApiCommandTlv command(rc, IPC_MSG_API_CMD_WARN_CERT_EXPIRY);
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(command.SetStringParam("0123456789ABCDEF0123456789ABCDEF01234567"), 0);
    EXPECT_EQ(command.getIpcMessage(frame), 0);
    return frame;
}

// Messages that come before the connect thread wait in the queue; each later
// connect event handles the oldest one, so the order holds.
TEST_F(DownloaderTest, AgentMessagesBeforeAndAfterTheThreadStartsKeepTheirOrder)
{
    auto hand = [this](CIpcMessage* frame) {
        EXPECT_EQ(m_mgr->SetInboundIpcMessage(frame, true), 0);
        frame->destroyIpcMessage();
    };
    hand(UserAuth());
    hand(Redirect("first.test"));
    EXPECT_FALSE(m_mgr->isIpcMsgQueueEmpty());

    ApiThread thread(m_mgr.get(), "test-connect");
    ASSERT_TRUE(thread.StartThread());
    ASSERT_EQ(m_mgr->WaitForConnectThreadToStart(), 0);
    hand(CertExpiry());
    hand(Redirect("second.test"));
    hand(UserAuth());
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The expiry warning names a certificate no store holds; its handler says so.
    const char* const expiryHandled = "failed to retrieve client certificate with thumbprint";
    while (!Logged(expiryHandled) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    m_mgr->stopEventLoop();
    thread.JoinThread();

    size_t userAuth = SIZE_MAX, expiry = SIZE_MAX, index = 0;
    for (const auto& record : m_log->Records()) {
        // Without the agent session's value protection here the request does
        // not parse; the handler's record of that shows it was taken.
        if (userAuth == SIZE_MAX && record.text.find("CUserAuthenticationTlv::CUserAuthenticationTlv") != std::string::npos)
            userAuth = index;
        if (expiry == SIZE_MAX && record.text.find(expiryHandled) != std::string::npos)
            expiry = index;
        ++index;
    }
    ASSERT_NE(userAuth, SIZE_MAX);
    ASSERT_NE(expiry, SIZE_MAX);
    EXPECT_LT(userAuth, expiry);
    // The first redirect was handled between them; the second still waits.
    EXPECT_EQ(Record().getURL(), "https://first.test/");
    EXPECT_FALSE(m_mgr->isIpcMsgQueueEmpty());
}
} // namespace
#endif
