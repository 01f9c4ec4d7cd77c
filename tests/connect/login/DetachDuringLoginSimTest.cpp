// A detach while a login runs without the event model, where the login runs
// inside the application's connect() call and its form is answered inside
// UserPromptCB: from another thread while the downloader runs, and from
// inside a statistics callback that comes during connect(). Against
// hvx-agent-sim (answering at once and 300 ms late) and gateway-sim in the
// sandbox. Either way detach() and connect() return soon, and nothing is
// left waiting for a downloader that takes its time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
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
#include "TestDeadline.h"
#include "TrustedMachineCa.h"
#include "apitypes/ApiUtil.h"
#include "api/VPNStats.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)

namespace detach_during_login_sim_test {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
const std::string kPassword = "detach-Pw3";
// Far longer than any bound below: a detach that waits for the downloader to
// end by itself shows.
const char* const kDownloaderLingersMs = "40000";

// Answers the form inside UserPromptCB; its statistics callback detaches
// once while connect() runs and the downloader has started.
class DetachingClient : public loginsim::CredentialClient {
public:
    explicit DetachingClient(std::string downloaderRecord)
        : CredentialClient("alice", kPassword), m_downloaderRecord(std::move(downloaderRecord))
    {
        eventModel = false;
    }
    std::atomic<bool> inConnect{false};
    std::atomic<bool> detachInStats{false};
    std::atomic<bool> detachedInStats{false};

    void StatsCB(VPNStats& stats) override
    {
        RecordingClient::StatsCB(stats);
        std::error_code ignored;
        if (detachInStats && inConnect && !detachedInStats && fs::exists(m_downloaderRecord, ignored)) {
            detachedInStats = true;
            detach();
        }
    }

private:
    const std::string m_downloaderRecord;
};

class DetachDuringLoginSim : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n");
        m_downloader = std::make_unique<InstalledDownloaderStandIn>(Record(), m_folder / "downloader-running");
        ASSERT_TRUE(m_downloader->Ready()) << m_downloader->Output();
        setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", kDownloaderLingersMs, 1);
        ASSERT_TRUE(m_gateway.StartWithScenario(
            R"({"login": {"server_cert_hash": "0123456789ABCDEF0123456789ABCDEF01234567"}})",
            {"--user", "alice:" + kPassword}))
            << m_gateway.Errors();
        m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
        ASSERT_TRUE(m_trust->Ready());
        m_host = "gw.test:" + std::to_string(m_gateway.Port());
        installroot::WriteGatewayProfile(m_host);
        // Statistics every 100 ms (plus the agent's delay) from the attach on.
        std::string script;
        for (int i = 0; i < 600; ++i)
            script += "wait 100\nstatistics\n";
        WriteTextFile(m_folder / "stats.script", script);
        ASSERT_TRUE(m_sim.Start({"--state", "4", "--downloader-signal", m_folder / "downloader-running", "--delay-ms",
                                 GetParam(), "--script", m_folder / "stats.script"}))
            << m_sim.Errors();
        m_client = std::make_unique<DetachingClient>(Record());
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }
    void TearDown() override
    {
        if (m_connecting.joinable())
            m_connecting.join();
        if (m_client)
            m_client->detach();
        m_client.reset();
        unsetenv("HVX_FAKE_DOWNLOADER_SLEEP_MS");
    }

    std::string Record() const { return m_folder / "downloader-argv"; }

    // connect() on a thread of its own, as the application's thread.
    void Connect()
    {
        m_connected = m_connectResult.get_future();
        m_connecting = std::thread([this] {
            m_client->inConnect = true;
            const bool started = m_client->connect(m_host);
            m_client->inConnect = false;
            m_connectResult.set_value(started);
        });
    }
    bool ConnectReturnsWithin(std::chrono::milliseconds limit)
    {
        return m_connected.wait_for(limit) == std::future_status::ready;
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<TrustedMachineCa> m_trust;
    AgentSimProcess m_sim{m_folder};
    std::unique_ptr<InstalledDownloaderStandIn> m_downloader;
    std::string m_host;
    std::unique_ptr<DetachingClient> m_client;
    std::promise<bool> m_connectResult;
    std::future<bool> m_connected;
    std::thread m_connecting;
};
} // namespace

// From another thread once the agent has the tunnel up and the downloader
// lingers: detach() ends the downloader wait instead of waiting for it (and
// for the agent's thread, which must not be held up by the login meanwhile).
TEST_P(DetachDuringLoginSim, FromAnotherThreadWhileTheDownloaderRuns)
{
    TestDeadline bound(150);
    Connect();
    ASSERT_TRUE(m_sim.WaitForLogLine({"\"event\":\"downloader-may-end\""}, 90000)) << m_capture->All();
    // The agent's Connected is on its way to the client.
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(ConnectReturnsWithin(0ms)) << "the login did not wait for the downloader";
    const auto start = Clock::now();
    m_client->detach();
    const auto detachTook = Clock::now() - start;
    EXPECT_LT(detachTook, 10s);
    EXPECT_TRUE(ConnectReturnsWithin(10s)) << m_capture->All();
    EXPECT_LT(Clock::now() - start, 12s);
}

// From inside StatsCB while connect() runs: the statistics the agent sent
// during the downloader's run are delivered on the application's thread once
// the prompt callback returns, still inside connect(). The detach there ends
// (the agent's thread is not held up by the login) and connect() returns.
TEST_P(DetachDuringLoginSim, FromInsideTheStatisticsCallbackDuringConnect)
{
    TestDeadline bound(150);
    // Long enough for statistics to come while it runs, short enough for
    // connect() to end before the bound in any case.
    setenv("HVX_FAKE_DOWNLOADER_SLEEP_MS", "1500", 1);
    m_client->detachInStats = true;
    Connect();
    EXPECT_TRUE(ConnectReturnsWithin(120s)) << m_capture->All();
    EXPECT_TRUE(m_client->detachedInStats) << loginsim::AllDelivered(*m_client) << m_capture->All();
}

INSTANTIATE_TEST_SUITE_P(AgentDelays, DetachDuringLoginSim, ::testing::Values("0", "300"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param[0] == '0' ? "AgentAtOnce" : "Agent300msLate");
                         });

}  // namespace detach_during_login_sim_test
#endif
