// A cancel at each stage of a login, against hvx-agent-sim and gateway-sim in
// the sandbox: the attempt ends at once as a cancel (the agent hears 32, the
// application Disconnected), no later step of it runs (no start parameters,
// no Connected), and the next connect reaches the login form.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "InstalledDownloaderStandIn.h"
#include "LoginSimSupport.h"
#include "ScopedTempDir.h"
#include "TrustedMachineCa.h"
#include "api/AgentIfc.h"
#include "api/ApiUtil.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const std::string kPassword = "cancel-Pw5";
const std::string kToken = "cancel-token-7d02";

// Answers the login form while answer is set.
class StageClient : public loginsim::CredentialClient {
public:
    StageClient() : CredentialClient("alice", kPassword) {}
    std::atomic<bool> answer{false};
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        if (answer)
            CredentialClient::UserPromptCB(prompt);
        else
            RecordingClient::UserPromptCB(prompt);
    }
};

enum class Stage {
    BeforeTheInit,   // during the pause before the first request (a recent failure of the host)
    AtTheForm,       // the form is shown
    AnswerInFlight,  // the gateway took the answer and has not replied
    ConnectHostWait, // the agent has not answered the connect host
    DownloaderWait,  // the installed downloader runs
    TunnelStartWait, // the start parameters went out, the agent has not reported
    StalledGateway,  // the gateway took the init and never answers
};

struct Row {
    const char* name;
    Stage stage;
    std::vector<std::string> simArgs;
    const char* routes; // gateway-sim routes in front of its login dialogue
    bool answer;        // the client answers the form
};

const char* const kHangInit = R"([{"name": "stall", "when": {"doc_type": "init"}, "times": 1,
                                   "reply": {"action": "hang"}}])";
const char* const kHangAnswer = R"([{"name": "stall", "when": {"doc_type": "auth-reply"}, "times": 1,
                                     "reply": {"action": "hang"}}])";

std::vector<Row> Rows()
{
    return {
        {"before the init", Stage::BeforeTheInit, {"--connect-host-stop", "2:1"}, "[]", false},
        {"at the form", Stage::AtTheForm, {}, "[]", false},
        {"with an answer in flight", Stage::AnswerInFlight, {}, kHangAnswer, true},
        {"during the connect host wait", Stage::ConnectHostWait, {"--late-answer", "23:5000"}, "[]", false},
        {"during the downloader wait", Stage::DownloaderWait, {}, "[]", true},
        {"during the tunnel start wait", Stage::TunnelStartWait, {"--start-answer", "none"}, "[]", true},
        {"during a stalled gateway", Stage::StalledGateway, {}, kHangInit, false},
    };
}

class CancelSim : public ::testing::Test {
protected:
    void SetUp() override { AgentIfc::SetRequestWaitDivisorForTesting(1); }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
        // A downloader stand-in still waiting ends.
        WriteTextFile(Signal() + ".up", "up\n");
    }

    std::string Signal() const { return m_folder / "downloader-running"; }

    size_t AgentIn(unsigned id) const
    {
        return m_sim->LogLines({"\"dir\":\"in\"", "\"id\":" + std::to_string(id) + ","}).size();
    }
    size_t GatewayDocuments(const std::string& type) const
    {
        return m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"" + type + "\""}).size();
    }
    size_t Delivered(const std::string& prefix) const
    {
        size_t count = 0;
        for (const std::string& item : m_client->delivered.What())
            count += item.rfind(prefix, 0) == 0 ? 1 : 0;
        return count;
    }
    // Pumps the client's events until done holds; true when it did in time.
    template <class Done>
    bool PumpUntil(Done done, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            m_client->ProcessEvents();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string AllDelivered() { return loginsim::AllDelivered(*m_client); }

    // gateway-sim with routes before its login, the installed downloader
    // unless bypassed, and the agent; returns the host to connect to.
    std::string StartPeers(const char* routes, const std::vector<std::string>& extraSimArgs, bool bypass)
    {
        installroot::WriteLocalPolicy(std::string("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n") +
                                      (bypass ? "<BypassDownloader>true</BypassDownloader>\n" : ""));
        EXPECT_EQ(InstallDownloaderStandIn(), "");
        EXPECT_TRUE(m_gateway.StartWithScenario(
            std::string(R"({"login": {"server_cert_hash": "0123456789ABCDEF0123456789ABCDEF01234567"}, "routes": )") +
                routes + "}",
            {"--user", "alice:" + kPassword, "--session-token", kToken}))
            << m_gateway.Errors();
        m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
        EXPECT_TRUE(m_trust->Ready());
        const std::string host = "gw.test:" + std::to_string(m_gateway.Port());
        installroot::WriteGatewayProfile(host);
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        std::vector<std::string> simArgs = {"--state", "4"};
        simArgs.insert(simArgs.end(), extraSimArgs.begin(), extraSimArgs.end());
        EXPECT_TRUE(m_sim->Start(simArgs)) << m_sim->Errors();
        return host;
    }

    // Brings the attempt to the row's stage.
    void ReachStage(const Row& row, const std::string& host)
    {
        const auto reached = [&](auto done) { return PumpUntil(done, 60000); };
        switch (row.stage) {
        case Stage::BeforeTheInit:
            // A first attempt the agent refuses: the next one to the host waits before it starts.
            ASSERT_TRUE(reached([&] { return AgentIn(21) == 1; })) << m_capture->All();
            ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
            break;
        case Stage::AtTheForm:
            ASSERT_TRUE(reached([&] { return Delivered("prompt ") == 1; })) << m_capture->All();
            break;
        case Stage::AnswerInFlight:
        case Stage::StalledGateway:
            ASSERT_TRUE(reached([&] { return !m_gateway.LogLines({"\"how\":\"hang\""}).empty(); }))
                << m_capture->All();
            break;
        case Stage::ConnectHostWait:
            ASSERT_TRUE(reached([&] { return AgentIn(23) == 1; })) << m_capture->All();
            break;
        case Stage::DownloaderWait:
            ASSERT_TRUE(reached([&] { return fs::exists(Signal()); })) << AllDelivered() << m_capture->All();
            break;
        case Stage::TunnelStartWait:
            ASSERT_TRUE(reached([&] { return !m_sim->LogLines({"\"event\":\"start-params\""}).empty(); }))
                << m_capture->All();
            break;
        }
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<StageClient> m_client;
};

class CancelStageSim : public CancelSim, public ::testing::WithParamInterface<size_t> {};
} // namespace

TEST_P(CancelStageSim, TheAttemptEndsAtOnceAsACancel)
{
    const Row row = Rows()[GetParam()];
    SCOPED_TRACE(row.name);
    InstalledDownloaderStandIn downloader(m_folder / "downloader-argv", Signal());
    ASSERT_TRUE(downloader.Ready()) << downloader.Output();
    const std::string host = StartPeers(row.routes, row.simArgs, row.stage != Stage::DownloaderWait);
    if (HasFailure())
        return;
    m_client = std::make_unique<StageClient>();
    m_client->answer = row.answer;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ReachStage(row, host);
    if (HasFatalFailure())
        return;

    const size_t failures = AgentIn(21);
    const size_t announces = AgentIn(23);
    const size_t startParams = m_sim->LogLines({"\"event\":\"start-params\""}).size();
    const size_t disconnected = Delivered("state 4 ");
    const size_t connecting = Delivered("state 0 ");
    const size_t logouts = GatewayDocuments("logout");
    m_client->answer = false;
    const auto start = Clock::now();
    m_client->cancel();
    ASSERT_TRUE(PumpUntil([&] { return AgentIn(32) == 1 && Delivered("state 4 ") > disconnected; }, 10000))
        << AllDelivered() << m_capture->All();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));

    // A settling pump: nothing of the cancelled attempt follows.
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(AgentIn(21), failures) << "a cancel is not a failure";
    EXPECT_EQ(m_sim->LogLines({"\"event\":\"start-params\""}).size(), startParams) << "no start parameters";
    EXPECT_EQ(startParams, row.stage == Stage::TunnelStartWait ? 1u : 0u);
    EXPECT_EQ(Delivered("state 0 "), connecting) << AllDelivered();
    EXPECT_EQ(Delivered("state 1 "), 0u) << AllDelivered();
    EXPECT_EQ(AgentIn(23), announces) << "no host announced after the cancel";
    if (row.stage == Stage::BeforeTheInit || row.stage == Stage::ConnectHostWait) {
        EXPECT_EQ(GatewayDocuments("init"), 0u) << "the gateway is not contacted";
    }
    if (row.stage == Stage::AtTheForm || row.stage == Stage::AnswerInFlight) {
        // The session the gateway may have opened is logged out.
        EXPECT_TRUE(PumpUntil([&] { return GatewayDocuments("logout") > logouts; }, 10000)) << m_capture->All();
    }

    const size_t prompts = Delivered("prompt ");
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(PumpUntil([&] { return Delivered("prompt ") > prompts; }, 30000)) << AllDelivered()
                                                                                    << m_capture->All();
    const std::string log = m_capture->All();
    for (const std::string& secret : {kPassword, kToken})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Stages, CancelStageSim, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (char ch : std::string(Rows()[info.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// Without the event model the connect work runs on the application's call:
// a cancel from another thread ends that call's stalled exchange at once, and
// the call itself reports the cancel (no second report runs beside it).
TEST_F(CancelSim, WithoutTheEventModelACancelEndsTheConnectCallAtOnce)
{
    const std::string host = StartPeers(kHangInit, {}, true);
    if (HasFailure())
        return;
    m_client = std::make_unique<StageClient>();
    m_client->eventModel = false;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    std::atomic<bool> returned{false};
    std::thread call([&] {
        m_client->connect(host);
        returned = true;
    });
    const bool stalled = m_gateway.WaitForLogLine({GatewaySimProcess::Event("drop"), "\"how\":\"hang\""}, 30000);
    const size_t cancels = AgentIn(32);
    const auto start = Clock::now();
    if (stalled)
        m_client->cancel();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!returned && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto took = Clock::now() - start;
    call.join();
    ASSERT_TRUE(stalled) << m_capture->All();
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_TRUE(m_sim->WaitForLogLines({"\"dir\":\"in\"", "\"id\":32,"}, cancels + 1, 10000)) << m_capture->All();
    EXPECT_TRUE(loginsim::HeardInOrder(*m_client, {"state 4"}, 10000, false)) << AllDelivered();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(AgentIn(21), 0u) << "a cancel is not a failure";
    EXPECT_EQ(AgentIn(32), cancels + 1) << "one report of the cancel";

    const size_t prompts = Delivered("prompt ");
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(loginsim::HeardInOrder(*m_client, {"prompt "}, 30000, false)) << AllDelivered();
    EXPECT_GT(Delivered("prompt "), prompts);
}
#endif
