// A cancel or a disconnect at each stage of a login, against hvx-agent-sim and
// gateway-sim in the sandbox, in both event models and with an agent that
// answers at once, 300 ms or 1 s late: the attempt ends at once as a cancel
// (the agent hears 32, the application Disconnected and then no other state),
// no later step of it runs (no start parameters, no downloader arguments, no
// Connected), its running downloader is stopped, a session the agent already
// took is taken back with a disconnect, and the next connect reaches the login form.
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
#include "apitypes/ApiUtil.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)

namespace cancel_stage_sim_test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
const std::string kPassword = "cancel-Pw5";
const std::string kToken = "cancel-token-7d02";

// Answers the login form while answer is set, and notes when it last heard
// Disconnected (a call without the event model may go on after delivering it).
class StageClient : public loginsim::CredentialClient {
public:
    StageClient() : CredentialClient("alice", kPassword) {}
    std::atomic<bool> answer{false};
    std::atomic<Clock::rep> disconnectedAt{0};
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        if (answer)
            CredentialClient::UserPromptCB(prompt);
        else
            RecordingClient::UserPromptCB(prompt);
    }
    void StateCB(VPNState state, VPNSubState subState, std::string text) override
    {
        if (state == VPNSTATE_DISCONNECTED)
            disconnectedAt = Clock::now().time_since_epoch().count();
        RecordingClient::StateCB(state, subState, std::move(text));
    }
    // How long after start the application heard Disconnected last.
    Clock::duration HeardDisconnectedAfter(Clock::time_point start) const
    {
        return Clock::time_point(Clock::duration(disconnectedAt.load())) - start;
    }
};

enum class Stage {
    BeforeTheInit,    // during the pause before the first request (a recent failure of the host)
    ConnectHostWait,  // the agent has not answered the connect host
    StalledGateway,   // the gateway took the init and never answers
    AtTheForm,        // the form is shown
    AnswerInFlight,   // the gateway took the answer and has not replied
    DownloaderRuns,   // the installed downloader runs; the agent asks for its arguments only later
    ArgumentsAnswered, // the agent has the downloader's arguments; the tunnel is not up
    DownloaderEnded,  // the downloader ended after its arguments; the agent has not reported yet
    TunnelStartWait,  // the start parameters went out, the tunnel is not up
};

enum class Action { Cancel, Disconnect };

struct Row {
    const char* name;
    Stage stage;
    std::vector<std::string> simArgs;
    const char* routes;  // gateway-sim routes in front of its login dialogue
    bool answer;         // the client answers the form
    bool downloader;     // the tunnel starts through the downloader (else the start parameters)
    bool handedOver;     // the agent has the session when the attempt ends
    unsigned onlyDelayMs; // the stage needs an agent this late (0: it exists with every agent)
};

const char* const kHangInit = R"([{"name": "stall", "when": {"doc_type": "init"}, "times": 1,
                                   "reply": {"action": "hang"}}])";
const char* const kHangAnswer = R"([{"name": "stall", "when": {"doc_type": "auth-reply"}, "times": 1,
                                     "reply": {"action": "hang"}}])";
// Far beyond any reaction of the test: the stage lasts until the test acted.
const std::string kLongMs = "3000";
// How soon the user hears the end. ThreadSanitizer runs the library several
// times slower, and the end may wait for a step the connect work is in.
#if defined(__SANITIZE_THREAD__)
constexpr auto kEndHeardWithin = std::chrono::milliseconds(2000);
#else
constexpr auto kEndHeardWithin = std::chrono::milliseconds(1000);
#endif

std::vector<Row> Rows()
{
    return {
        {"before the init", Stage::BeforeTheInit, {"--connect-host-stop", "2:1"}, "[]", false, false, false, 0},
        {"during the connect host wait", Stage::ConnectHostWait, {"--late-answer", "23:5000"}, "[]", false, false,
         false, 0},
        {"during a stalled gateway", Stage::StalledGateway, {}, kHangInit, false, false, false, 0},
        {"at the form", Stage::AtTheForm, {}, "[]", false, false, false, 0},
        {"with an answer in flight", Stage::AnswerInFlight, {}, kHangAnswer, true, false, false, 0},
        {"while the downloader waits for its arguments", Stage::DownloaderRuns, {"--downloader-ask-ms", kLongMs},
         "[]", true, true, false, 0},
        {"once the agent has the arguments", Stage::ArgumentsAnswered, {"--connected-ms", kLongMs}, "[]", true, true,
         true, 0},
        // Late enough that a loaded machine acts before the agent's Connecting.
        {"after the downloader ended before the agent reported", Stage::DownloaderEnded, {}, "[]", true, true, true,
         3000},
        {"during the tunnel start wait", Stage::TunnelStartWait, {"--connected-ms", kLongMs}, "[]", true, false, true,
         0},
    };
}

struct Probe {
    Row row;
    Action action;
    unsigned delayMs; // how late the agent answers
    bool eventModel;
};

std::vector<Probe> Probes()
{
    std::vector<Probe> probes;
    for (const Row& row : Rows())
        for (Action action : {Action::Cancel, Action::Disconnect})
            for (unsigned delayMs : row.onlyDelayMs != 0 ? std::vector<unsigned>{row.onlyDelayMs}
                                                         : std::vector<unsigned>{0u, 300u, 1000u})
                for (bool eventModel : {true, false})
                    probes.push_back({row, action, delayMs, eventModel});
    return probes;
}

std::string ProbeName(const Probe& probe)
{
    std::string name;
    for (char ch : std::string(probe.row.name))
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    name += probe.action == Action::Cancel ? "_cancel_" : "_disconnect_";
    name += "agent_" + std::to_string(probe.delayMs) + "ms_";
    name += probe.eventModel ? "event_model" : "no_event_model";
    return name;
}

// Passes every record on to the sink it replaces, for its scope, and notes
// when one holds the text: cheaper to poll than the whole capture.
class WatchingLogSink : public IOsLogSink {
public:
    explicit WatchingLogSink(std::string text) : m_text(std::move(text)) {}
    bool IsEnabled(os_log_type_t type) override { return m_next->IsEnabled(type); }
    void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
               const char* text) override
    {
        m_next->Write(subsystem, category, type, text);
        if (std::string(text).find(m_text) != std::string::npos) {
            lastSeen = Clock::now();
            seen = true;
            ++count;
        }
    }
    // Installs sink until the result goes.
    static std::shared_ptr<void> Install(const std::shared_ptr<WatchingLogSink>& sink)
    {
        sink->m_next = os_log_set_sink(sink);
        return std::shared_ptr<void>(nullptr, [sink](void*) { os_log_set_sink(sink->m_next); });
    }
    std::atomic<bool> seen{false};
    std::atomic<Clock::time_point> lastSeen{};
    std::atomic<int> count{0};

private:
    const std::string m_text;
    std::shared_ptr<IOsLogSink> m_next;
};

// Holds the thread that logs the first line with text after a line with
// armedBy (or after Arm, with armedBy empty) for holdMs, the way a busy
// machine would: the moment between the two stays open for another thread,
// which may act while holding is set.
class HoldingLogSink : public IOsLogSink {
public:
    HoldingLogSink(std::string armedBy, std::string text, int holdMs)
        : m_armedBy(std::move(armedBy)), m_text(std::move(text)), m_holdMs(holdMs)
    {
    }
    bool IsEnabled(os_log_type_t type) override { return m_next->IsEnabled(type); }
    void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
               const char* text) override
    {
        m_next->Write(subsystem, category, type, text);
        const std::string line(text);
        if (!m_armedBy.empty() && line.find(m_armedBy) != std::string::npos) {
            m_armed = true;
        } else if (line.find(m_text) != std::string::npos && m_armed.exchange(false)) {
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(m_holdMs));
            holding = false;
        }
    }
    void Arm() { m_armed = true; }
    // Waits (bounded) until a thread is held.
    bool WaitUntilHolding(int timeoutMs) const
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!holding && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return holding;
    }
    std::atomic<bool> holding{false};
    static std::shared_ptr<void> Install(const std::shared_ptr<HoldingLogSink>& sink)
    {
        sink->m_next = os_log_set_sink(sink);
        return std::shared_ptr<void>(nullptr, [sink](void*) { os_log_set_sink(sink->m_next); });
    }

private:
    const std::string m_armedBy;
    const std::string m_text;
    const int m_holdMs;
    std::atomic<bool> m_armed{false};
    std::shared_ptr<IOsLogSink> m_next;
};

void PrintTo(const Probe& probe, std::ostream* out)
{
    *out << ProbeName(probe);
}

class CancelSim : public ::testing::Test {
protected:
    void SetUp() override { AgentIfc::SetRequestWaitDivisorForTesting(1); }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        JoinCall(60000);
        m_client.reset();
        // A downloader stand-in still waiting ends.
        WriteTextFile(Signal() + ".up", "up\n");
    }

    std::string Signal() const { return m_folder / "downloader-running"; }

    size_t AgentIn(unsigned id) const
    {
        return m_sim->LogLines({"\"dir\":\"in\"", "\"id\":" + std::to_string(id) + ","}).size();
    }
    size_t SimEvents(const std::string& name) const { return m_sim->LogLines({"\"event\":\"" + name + "\""}).size(); }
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
    bool Logged(const std::string& text) { return m_capture->Contains(text); }
    // Pumps the client's events (in the event model) until done holds; true when it did in time.
    template <class Done>
    bool PumpUntil(Done done, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            if (m_client->eventModel)
                m_client->ProcessEvents();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string AllDelivered() { return loginsim::AllDelivered(*m_client); }

    // Holds a failure's notice to the agent (logged at this level) for holdMs,
    // for the rest of the test: the failed request is no longer active and
    // its end not yet reported.
    std::shared_ptr<HoldingLogSink> HoldFailureNotices(int holdMs)
    {
        const std::string debugConfig = installroot::kRoot + "/debuglogconfig.json";
        WriteTextFile(debugConfig, "{\"vpn_api\": \"1\"}\n");
        m_debugConfig = std::shared_ptr<void>(nullptr, [debugConfig](void*) { std::filesystem::remove(debugConfig); });
        const auto holding =
            std::make_shared<HoldingLogSink>("Connection failed.", "CNotifyAgentPreTunnelTlv request message ID", holdMs);
        m_holdingFailureNotices = HoldingLogSink::Install(holding);
        return holding;
    }

    // Without the event model connect() runs the login on the calling thread:
    // it runs on a thread of its own while the test acts.
    void Connect(const std::string& host)
    {
        if (m_client->eventModel) {
            EXPECT_TRUE(m_client->connect(host)) << m_capture->All();
            return;
        }
        JoinCall(60000);
        m_callDone = false;
        m_call = std::thread([this, host] {
            m_client->connect(host);
            m_callDone = true;
        });
    }
    // True when the connect call running on its own thread (if any) has returned in time.
    bool JoinCall(int timeoutMs)
    {
        if (!m_call.joinable())
            return true;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_callDone && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_callDone)
            return false;
        m_call.join();
        return true;
    }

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
        std::vector<std::string> simArgs = {"--state", "4", "--downloader-signal", Signal()};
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
            ASSERT_TRUE(JoinCall(30000));
            m_initiating->seen = false;
            Connect(host);
            ASSERT_TRUE(reached([&] { return Logged("Delaying the connection initiation") || m_initiating->seen; }))
                << m_capture->All();
            if (!Logged("Delaying the connection initiation")) {
                // The pause follows a failure less than 3 whole seconds old: a
                // machine that took longer to start the next attempt has no pause to cancel.
                const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(m_initiating->lastSeen.load() -
                                                                                       m_failed->lastSeen.load());
                ASSERT_TRUE(m_failed->seen) << "the first attempt failed\n" << m_capture->All();
                if (gap.count() >= 1900)
                    GTEST_SKIP() << "the next attempt began " << gap.count() << " ms after the failure";
                FAIL() << "no pause " << gap.count() << " ms after the failure\n" << m_capture->All();
            }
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
        case Stage::DownloaderRuns:
            ASSERT_TRUE(reached([&] { return SimEvents("downloader-running") == 1; })) << AllDelivered()
                                                                                        << m_capture->All();
            break;
        case Stage::ArgumentsAnswered:
            ASSERT_TRUE(reached([&] { return SimEvents("dnldr-args") == 1; })) << AllDelivered() << m_capture->All();
            break;
        case Stage::DownloaderEnded:
            // The agent reports seconds after the arguments: act well within it.
            ASSERT_TRUE(reached([&] { return m_downloaderEnded->seen.load(); })) << m_capture->All();
            break;
        case Stage::TunnelStartWait:
            ASSERT_TRUE(reached([&] { return SimEvents("start-params") == 1; })) << m_capture->All();
            break;
        }
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<StageClient> m_client;
    std::thread m_call;
    std::atomic<bool> m_callDone{true};
    std::shared_ptr<WatchingLogSink> m_downloaderEnded =
        std::make_shared<WatchingLogSink>("Cached Downloader terminated normally");
    std::shared_ptr<void> m_watching = WatchingLogSink::Install(m_downloaderEnded);
    std::shared_ptr<WatchingLogSink> m_failed = std::make_shared<WatchingLogSink>("Connection failed.");
    std::shared_ptr<void> m_watchingFailures = WatchingLogSink::Install(m_failed);
    std::shared_ptr<WatchingLogSink> m_initiating =
        std::make_shared<WatchingLogSink>("VPN connection to the secure gateway");
    std::shared_ptr<void> m_watchingStarts = WatchingLogSink::Install(m_initiating);
    std::shared_ptr<void> m_debugConfig;
    std::shared_ptr<void> m_holdingFailureNotices;
};

class CancelStageSim : public CancelSim, public ::testing::WithParamInterface<Probe> {};
} // namespace

TEST_P(CancelStageSim, TheAttemptEndsAtOnceAsACancel)
{
    const Probe probe = GetParam();
    const Row& row = probe.row;
    SCOPED_TRACE(ProbeName(probe));
    InstalledDownloaderStandIn downloader(m_folder / "downloader-argv", Signal());
    ASSERT_TRUE(downloader.Ready()) << downloader.Output();
    std::vector<std::string> simArgs = row.simArgs;
    simArgs.insert(simArgs.end(), {"--delay-ms", std::to_string(probe.delayMs)});
    const std::string host = StartPeers(row.routes, simArgs, !row.downloader);
    if (HasFailure())
        return;
    m_client = std::make_unique<StageClient>();
    m_client->answer = row.answer;
    m_client->eventModel = probe.eventModel;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    Connect(host);
    ReachStage(row, host);
    if (HasFatalFailure() || IsSkipped())
        return;

    const size_t failures = AgentIn(21);
    // Without the event model the agent heard the initial Disconnected's clean-up already.
    const size_t cancels = AgentIn(32);
    const size_t announces = AgentIn(23);
    const size_t startParams = SimEvents("start-params");
    const size_t answers = SimEvents("dnldr-args");
    const size_t disconnected = Delivered("state 4 ");
    const size_t logouts = GatewayDocuments("logout");
    const bool downloaderRuns = row.stage == Stage::DownloaderRuns || row.stage == Stage::ArgumentsAnswered;
    const int downloaderPid = downloaderRuns ? StandInPid(StandInPidFile(Signal())) : 0;
    if (downloaderRuns) {
        ASSERT_GT(downloaderPid, 0) << m_capture->All();
    }
    m_client->answer = false;
    const auto start = Clock::now();
    if (probe.action == Action::Cancel)
        m_client->cancel();
    else
        m_client->disconnect();
    ASSERT_TRUE(PumpUntil([&] { return AgentIn(32) > cancels && Delivered("state 4 ") > disconnected; }, 10000))
        << AllDelivered() << m_capture->All();
    EXPECT_LT(m_client->HeardDisconnectedAfter(start), kEndHeardWithin);
    if (downloaderRuns) {
        // Stopped with its attempt, before the end was reported.
        EXPECT_TRUE(ProcessGone(downloaderPid)) << m_capture->All();
    }
    const size_t endAt = m_client->delivered.What().size();
    EXPECT_TRUE(JoinCall(10000)) << "the connect call returns";

    if (row.stage == Stage::DownloaderRuns) {
        // The downloader asks after the end: it is not answered.
        EXPECT_TRUE(PumpUntil([&] { return !m_sim->LogLines({"\"dir\":\"out\"", "REQUEST_DNLDR_ARGS"}).empty(); },
                              10000))
            << m_capture->All();
    }
    // A settling pump, past the agent's answers to what the end sent.
    PumpUntil([] { return false; }, static_cast<int>(500 + 2 * probe.delayMs));
    EXPECT_EQ(AgentIn(21), failures) << "a cancel is not a failure";
    EXPECT_EQ(AgentIn(32), cancels + 1) << "one report of the cancel";
    EXPECT_EQ(SimEvents("start-params"), startParams) << "no start parameters";
    EXPECT_EQ(startParams, row.stage == Stage::TunnelStartWait ? 1u : 0u);
    EXPECT_EQ(SimEvents("dnldr-args"), answers) << "no downloader arguments";
    EXPECT_EQ(AgentIn(23), announces) << "no host announced after the end";
    // The agent gives back a session it had; it is not asked otherwise.
    EXPECT_EQ(AgentIn(11) > 0, row.handedOver) << m_capture->All();
    // The application hears Disconnected last: nothing of the ended attempt follows it.
    const std::vector<std::string> delivered = m_client->delivered.What();
    EXPECT_EQ(Delivered("state 1 "), 0u) << AllDelivered();
    for (size_t i = endAt; i < delivered.size(); ++i)
        EXPECT_TRUE(delivered[i].rfind("state ", 0) != 0 || delivered[i].rfind("state 4 ", 0) == 0)
            << delivered[i] << "\n" << AllDelivered();
    if (row.stage == Stage::BeforeTheInit || row.stage == Stage::ConnectHostWait) {
        EXPECT_EQ(GatewayDocuments("init"), 0u) << "the gateway is not contacted";
    }
    if (row.stage == Stage::AtTheForm || row.stage == Stage::AnswerInFlight) {
        // The session the gateway may have opened is logged out.
        EXPECT_TRUE(PumpUntil([&] { return GatewayDocuments("logout") > logouts; }, 10000)) << m_capture->All();
    }

    const size_t prompts = Delivered("prompt ");
    Connect(host);
    EXPECT_TRUE(PumpUntil([&] { return Delivered("prompt ") > prompts; }, 30000)) << AllDelivered()
                                                                                    << m_capture->All();
    const std::string log = m_capture->All();
    for (const std::string& secret : {kPassword, kToken})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Stages, CancelStageSim, ::testing::ValuesIn(Probes()),
                         [](const ::testing::TestParamInfo<Probe>& info) { return ProbeName(info.param); });

const char* const kSlowLogout = R"([{"name": "slow", "when": {"doc_type": "logout"},
                                     "reply": {"delay_ms": 2000, "document": {"type": "complete"}}}])";
const char* const kSilentLogout = R"([{"name": "silent", "when": {"doc_type": "logout"},
                                       "reply": {"action": "hang"}}])";

class CancelAtTheForm : public CancelSim, public ::testing::WithParamInterface<bool> {
protected:
    // The login form of an attempt against a gateway whose logout answers as routes say.
    std::string ShowTheForm(const char* routes)
    {
        const std::string host = StartPeers(routes, {}, true);
        if (HasFailure())
            return host;
        m_client = std::make_unique<StageClient>();
        m_client->eventModel = GetParam();
        EXPECT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
        Connect(host);
        EXPECT_TRUE(PumpUntil([&] { return Delivered("prompt ") == 1; }, 60000)) << m_capture->All();
        EXPECT_TRUE(JoinCall(30000));
        return host;
    }
    // Without the event model a cancel at the form runs on the calling thread
    // (the logout too): it runs on a thread of its own here.
    void Cancel()
    {
        if (m_client->eventModel) {
            m_client->cancel();
            return;
        }
        m_callDone = false;
        m_call = std::thread([this] {
            m_client->cancel();
            m_callDone = true;
        });
    }
};

// The user hears the end at once, whatever the gateway does with the logout
// sent after it; the logout gives up after a few seconds, and the next
// connect reaches the form.
TEST_P(CancelAtTheForm, ASilentGatewayDelaysNeitherTheEndNorTheNextAttempt)
{
    const std::string host = ShowTheForm(kSilentLogout);
    if (HasFailure())
        return;
    const size_t cancels = AgentIn(32);
    const size_t disconnected = Delivered("state 4 ");
    const auto start = Clock::now();
    Cancel();
    ASSERT_TRUE(PumpUntil([&] { return AgentIn(32) > cancels && Delivered("state 4 ") > disconnected; }, 60000))
        << AllDelivered() << m_capture->All();
    EXPECT_LT(m_client->HeardDisconnectedAfter(start), kEndHeardWithin);
    // Without the event model the call that delivered it returns as soon: the library's thread logs out.
    EXPECT_TRUE(JoinCall(static_cast<int>(kEndHeardWithin.count()))) << "the cancel call returns at once";

    // A connect as soon as the end was heard is taken while the logout still
    // waits for the gateway, and reaches the form once that gave up.
    const size_t prompts = Delivered("prompt ");
    std::atomic<int> accepted{-1};
    std::thread next([&] { accepted = m_client->connect(host) ? 1 : 0; });
    EXPECT_TRUE(m_gateway.WaitForLogLine({GatewaySimProcess::Event("drop"), "\"how\":\"hang\""}, 10000))
        << "the logout went out";
    EXPECT_TRUE(PumpUntil([&] { return Delivered("prompt ") > prompts; }, 15000)) << AllDelivered()
                                                                                    << m_capture->All();
    next.join();
    EXPECT_EQ(accepted, 1) << AllDelivered();
    EXPECT_EQ(Delivered("notice Connect already in progress. Please wait."), 0u) << AllDelivered();
}

// A connect made after the cancel and before its end (Disconnected) was
// reported is refused with a notice until then; once accepted it is not
// swallowed by the end of the cancelled attempt, and reaches the form.
TEST_P(CancelAtTheForm, AConnectBeforeTheCancelsEndIsRefusedOrReachesTheForm)
{
    // The logout of the cancelled attempt takes a while.
    const std::string host = ShowTheForm(kSlowLogout);
    if (HasFailure())
        return;
    const size_t prompts = Delivered("prompt ");
    Cancel();
    bool accepted = false;
    size_t refused = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (!accepted && Clock::now() < deadline) {
        accepted = m_client->connect(host);
        refused += accepted ? 0 : 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(accepted) << m_capture->All();
    EXPECT_TRUE(PumpUntil([&] { return Delivered("prompt ") > prompts; }, 30000)) << AllDelivered()
                                                                                    << m_capture->All();
    if (refused > 0) {
        EXPECT_TRUE(PumpUntil([&] { return Delivered("notice Connect already in progress. Please wait.") > 0; },
                              10000))
            << AllDelivered();
    }
    EXPECT_TRUE(JoinCall(15000));
}

INSTANTIATE_TEST_SUITE_P(Models, CancelAtTheForm, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EventModel" : "NoEventModel";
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

// A cancel made while connect() is still on its way to its request (held
// here at its "requested" record, after an earlier attempt was cancelled)
// ends that request as it starts: the agent hears the cancel once and
// nothing else of it, the gateway nothing, the application Disconnected and
// no form; the next connect reaches the form without a pause.
class CancelAsConnectStarts : public CancelSim, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelAsConnectStarts, TheRequestEndsAsItStarts)
{
    const std::string host = StartPeers("[]", {}, true);
    if (HasFailure())
        return;
    m_client = std::make_unique<StageClient>();
    m_client->eventModel = GetParam();
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    Connect(host);
    ASSERT_TRUE(PumpUntil([&] { return Delivered("prompt ") == 1; }, 60000)) << m_capture->All();
    ASSERT_TRUE(JoinCall(30000));
    size_t cancels = AgentIn(32);
    size_t disconnected = Delivered("state 4 ");
    m_client->cancel();
    ASSERT_TRUE(PumpUntil([&] { return AgentIn(32) > cancels && Delivered("state 4 ") > disconnected; }, 10000))
        << AllDelivered() << m_capture->All();

    cancels = AgentIn(32);
    disconnected = Delivered("state 4 ");
    const size_t announces = AgentIn(23);
    const size_t inits = GatewayDocuments("init");
    const auto holding = std::make_shared<HoldingLogSink>("", "has been requested", 300);
    const std::shared_ptr<void> installed = HoldingLogSink::Install(holding);
    holding->Arm();
    std::thread canceller([&] {
        if (holding->WaitUntilHolding(30000))
            m_client->cancel();
    });
    Connect(host);
    canceller.join();
    ASSERT_TRUE(PumpUntil([&] { return AgentIn(32) > cancels && Delivered("state 4 ") > disconnected; }, 10000))
        << AllDelivered() << m_capture->All();
    EXPECT_TRUE(JoinCall(10000)) << "the connect call returns";
    // Past the agent's answers to what the end sent.
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(AgentIn(32), cancels + 1) << "one report of the cancel";
    EXPECT_EQ(AgentIn(21), 0u) << "a cancel is not a failure";
    EXPECT_EQ(AgentIn(23), announces) << "no host announced";
    EXPECT_EQ(GatewayDocuments("init"), inits) << "the gateway is not contacted";
    EXPECT_EQ(Delivered("prompt "), 1u) << AllDelivered();

    Connect(host);
    EXPECT_TRUE(PumpUntil([&] { return Delivered("prompt ") == 2; }, 30000)) << AllDelivered() << m_capture->All();
    EXPECT_FALSE(Logged("Delaying the connection initiation")) << "a cancel is no failure to wait after";
}

INSTANTIATE_TEST_SUITE_P(Models, CancelAsConnectStarts, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "EventModel" : "NoEventModel";
                         });

// While a failed attempt tells the agent of its end (held here just before
// the notice goes out, the request no longer active), a cancel finds nothing
// to end: the agent hears the failure alone and the application one
// Disconnected. A connect made meanwhile (to the same gateway by its
// profile name, which has no pause after the failure) tells the agent
// nothing before that notice, without the event model too, where it runs on
// the caller's thread.
struct FailureRow {
    const char* name;
    bool eventModel;
    bool connect; // else a cancel
};

void PrintTo(const FailureRow& row, std::ostream* out)
{
    *out << row.name;
}

class WhileAFailureIsReported : public CancelSim, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(WhileAFailureIsReported, TheAttemptEndsOnceAndFirst)
{
    const FailureRow row = GetParam();
    const std::string host = StartPeers("[]", {"--connect-host-stop", "2:1"}, true);
    if (HasFailure())
        return;
    const std::shared_ptr<HoldingLogSink> holding = HoldFailureNotices(400);
    m_client = std::make_unique<StageClient>();
    m_client->eventModel = row.eventModel;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    // What the attach brought is heard first.
    PumpUntil([] { return false; }, 300);
    const size_t cancels = AgentIn(32);
    const size_t disconnected = Delivered("state 4 ");
    Connect(host);
    ASSERT_TRUE(holding->WaitUntilHolding(60000)) << m_capture->All();
    std::thread other;
    const std::shared_ptr<void> joined(nullptr, [&other](void*) {
        if (other.joinable())
            other.join();
    });
    if (row.connect)
        other = std::thread([&] { m_client->connect("Gateway"); });
    else
        m_client->cancel();
    // The new request's Disconnected (it is active) is not the failure's to report.
    ASSERT_TRUE(PumpUntil(
        [&] { return AgentIn(21) == 1 && (row.connect ? AgentIn(23) == 2 : Delivered("state 4 ") > disconnected); },
        10000))
        << AllDelivered() << m_capture->All();
    if (row.connect) {
        // The agent's frames in, in order: the old attempt's failure before the new one's host.
        std::vector<std::string> in;
        for (const std::string& line : m_sim->LogLines({"\"dir\":\"in\""}))
            for (const char* id : {"\"id\":21,", "\"id\":23,"})
                if (line.find(id) != std::string::npos)
                    in.push_back(id);
        EXPECT_EQ(in, (std::vector<std::string>{"\"id\":23,", "\"id\":21,", "\"id\":23,"}))
            << m_capture->All();
    }
    EXPECT_TRUE(JoinCall(10000));
    PumpUntil([] { return false; }, 500);
    if (!row.connect) {
        EXPECT_EQ(AgentIn(32), cancels) << "the failure is the attempt's one end";
        EXPECT_EQ(Delivered("state 4 "), disconnected + 1) << AllDelivered();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, WhileAFailureIsReported,
                         ::testing::Values(FailureRow{"CancelEventModel", true, false},
                                           FailureRow{"CancelNoEventModel", false, false},
                                           FailureRow{"ConnectNoEventModel", false, true}),
                         [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

// The user may ask again as soon as a failed attempt is no longer active,
// before its end is reported: that request goes on, the failure's
// Disconnected ends only its own request.
TEST_F(CancelSim, ARequestMadeWhileAFailureIsReportedGoesOn)
{
    const std::string host = StartPeers("[]", {"--connect-host-stop", "2"}, true);
    if (HasFailure())
        return;
    HoldFailureNotices(300);
    m_client = std::make_unique<StageClient>();
    m_client->eventModel = true;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    Connect(host);
    for (int failures = 1; failures <= 3; ++failures) {
        SCOPED_TRACE(failures);
        ASSERT_TRUE(PumpUntil([&] { return m_failed->count.load() >= failures; }, 60000)) << m_capture->All();
        // Asked again and again from the failure on, until the library takes it.
        bool accepted = false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!accepted && Clock::now() < deadline)
            accepted = m_client->connect(host);
        ASSERT_TRUE(accepted) << AllDelivered();
        // It reaches the agent's connect-host step, after the pause a recent failure brings.
        ASSERT_TRUE(PumpUntil([&] { return AgentIn(23) > static_cast<size_t>(failures); }, 30000))
            << AllDelivered() << m_capture->All();
    }
}

}  // namespace cancel_stage_sim_test
#endif
