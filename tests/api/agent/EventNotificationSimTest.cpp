// Policy and profile change notifications sent by hvx-agent-sim, through the
// real internals and the public client: they settle into one rebuild that
// attaches again, the application's calls wait for it while the library's
// own are refused, and a policy change that needs a restart is announced
// afterwards. Times are checked with a tolerance.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <future>

#include "AgentTestSupport.h"
#include "CapturingLogSink.h"
#include "foundation/ApiThread.h"
#include "apitypes/ApiUtil.h"
#include "api/ClientIfcData.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

using namespace agenttest;

namespace {

using Ms = std::chrono::milliseconds;

const char* const kRestartNotice =
    "notice Policy settings were updated and a system restart is required for all updates to take effect. Please "
    "restart your computer as soon as possible. 6";

// The real internals, counted; from the second one made on (a rebuild), Init
// waits at the gate when one is set, so the rebuild holds its locks.
struct RebuildControl {
    std::atomic<int> created{0};
    std::atomic<apitest::Gate*> initGate{nullptr};
    apitest::Gate initEntered;
};

class CountedInternals : public ClientIfcInternal {
public:
    CountedInternals(ClientIfcBase* owner, RebuildControl& control) : ClientIfcInternal(owner), m_control(control)
    {
        ++m_control.created;
    }
    void Init() override
    {
        ClientIfcInternal::Init();
        apitest::Gate* gate = m_control.initGate.load();
        if (gate != nullptr && m_control.created.load() > 1) {
            m_control.initEntered.Open();
            gate->Wait();
        }
    }

private:
    RebuildControl& m_control;
};

class EventNotificationSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteSandboxPolicy(kTrustAnyApplication);
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            return std::make_unique<CountedInternals>(owner, m_control);
        });
    }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
    }
    // The simulator runs the script lines once the client's first state request is answered.
    void StartAndAttach(const std::vector<std::string>& scriptLines)
    {
        std::vector<std::string> args = {"--state", "4"};
        for (const std::string& line : scriptLines)
            args.insert(args.end(), {"--send", line});
        ASSERT_TRUE(m_sim.Start(args)) << m_sim.Errors();
        m_client = std::make_unique<apitest::RecordingClient>();
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }
    // When the simulator wrote (out) or read (in) each frame of id, in ms since it started.
    std::vector<long> FrameTimes(const char* direction, unsigned id) const
    {
        std::vector<long> times;
        const std::string dir = std::string("\"dir\":\"") + direction + "\"";
        const std::string wanted = "\"id\":" + std::to_string(id) + ",";
        for (const std::string& line : m_sim.LogLines()) {
            const size_t ms = line.find("\"ms\":");
            if (ms != std::string::npos && line.find(dir) != std::string::npos &&
                line.find(wanted) != std::string::npos)
                times.push_back(std::stol(line.substr(ms + 5)));
        }
        return times;
    }
    // Registrations the simulator read: one per attach.
    size_t Attaches() const { return FrameTimes("in", 0).size(); }
    // Calls ProcessEvents on this thread, as the application does, until condition holds (bounded).
    template <class Condition>
    bool PumpUntil(Condition condition, int timeoutMs = 15000)
    {
        return WaitUntil(
            [&] {
                m_client->ProcessEvents();
                return condition();
            },
            timeoutMs);
    }
    size_t Heard(const std::string& what)
    {
        const auto items = m_client->delivered.What();
        return static_cast<size_t>(std::count(items.begin(), items.end(), what));
    }
    size_t Logged(const std::string& text)
    {
        size_t count = 0;
        for (const auto& record : m_capture->Records())
            count += record.text.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    std::string Record() const
    {
        std::string text;
        for (const std::string& line : m_sim.LogLines())
            text += line + "\n";
        return text;
    }

    ScopedLogCapture m_capture;
    TestLogFront m_front;
    ScopedTempDir m_folder;
    AgentSimProcess m_sim{m_folder};
    RebuildControl m_control;
    std::unique_ptr<apitest::RecordingClient> m_client;
};

// A profile change and, 400 ms later, a policy change that needs a restart:
// one rebuild about a second after the second notification, attached again
// with automatic connect suppressed, the state heard again, then the notice.
TEST_F(EventNotificationSim, ChangesFromTheAgentSettleIntoOneRebuildAndTheRestartNotice)
{
    StartAndAttach({"wait 200", "event 2", "wait 400", "event 1 1"});
    ASSERT_TRUE(PumpUntil([&] { return Heard(kRestartNotice) == 1; })) << m_capture->All() << Record();
    // The notice follows the rebuild's re-attach.
    EXPECT_EQ(1u, Logged("Application Transmigration completed"));
    EXPECT_EQ(2u, Attaches()) << Record();

    const std::vector<long> notified = FrameTimes("out", 45);
    const std::vector<long> attached = FrameTimes("in", 0);
    ASSERT_EQ(2u, notified.size()) << Record();
    ASSERT_EQ(2u, attached.size());
    const long settled = attached[1] - notified[1];
    EXPECT_GE(settled, static_cast<long>(ClientIfcData::DEBOUNCE_MS)) << Record();
    // The rebuild starts (the old connection closes) one window after the last
    // notification, not two; the re-attach after it is left unbounded, since
    // it only measures how busy the machine is.
    const std::vector<long> closed = FrameTimes("in", 13);
    ASSERT_FALSE(closed.empty()) << Record();
    EXPECT_LT(closed[0] - notified[1], static_cast<long>(2 * ClientIfcData::DEBOUNCE_MS) - 100) << Record();

    EXPECT_EQ(1u, Logged("Received profile file changed notification, 'Starting' debounce"));
    EXPECT_EQ(1u, Logged("Received local policy file changed notification, 'Restarting' debounce"));
    EXPECT_EQ(1u, Logged("Security policy settings were updated."));
    EXPECT_EQ(1u, Logged("Client profiles were updated"));
    EXPECT_EQ(1u, Logged("Re-attaching to VPN Agent IPC as 'Client Type GUI', 'with' full capabilities requested, "
                         "and auto connect suppressed"));
    // The new internals' state reached the application as well: Disconnected twice.
    EXPECT_EQ(2u, Heard("state 4 0 Disconnected")) << testing::PrintToString(m_client->delivered.What());

    // Nothing further comes of the two notifications.
    std::this_thread::sleep_for(Ms(1500));
    m_client->ProcessEvents();
    EXPECT_EQ(2, m_control.created.load());
    EXPECT_EQ(2u, Attaches());
    EXPECT_EQ(1u, Heard(kRestartNotice));
    EXPECT_EQ(1u, Logged("Commencing transmigration"));
}

// While the rebuild runs, the application's calls wait for it and then get the
// new internals' answer; a call from one of the library's own threads is
// refused at once with its refusal value.
TEST_F(EventNotificationSim, PublicCallsDuringTheRebuildWaitOrAreRefused)
{
    apitest::Gate release;
    m_control.initGate = &release;
    StartAndAttach({"wait 100", "event 2"});
    ASSERT_TRUE(m_control.initEntered.Wait()) << m_capture->All();

    auto applicationCall = std::async(std::launch::async, [&] { return m_client->isVPNServiceAvailable(); });
    EXPECT_EQ(std::future_status::timeout, applicationCall.wait_for(Ms(300)));

    std::atomic<int> onLibraryThread{-1};
    struct Runnable : ApiRunnable {
        std::function<void()> body;
        void run() override { body(); }
    } runnable;
    runnable.body = [&] { onLibraryThread = m_client->isVPNServiceAvailable() ? 1 : 0; };
    ApiThread thread(&runnable, "test-library");
    ASSERT_TRUE(thread.StartThread());
    thread.JoinThread();
    EXPECT_EQ(0, onLibraryThread.load());
    EXPECT_TRUE(m_capture->Contains("GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE")) << m_capture->All();

    release.Open();
    ASSERT_EQ(std::future_status::ready, applicationCall.wait_for(Ms(15000)));
    EXPECT_TRUE(applicationCall.get());
    EXPECT_EQ(2u, Attaches()) << Record();
}

} // namespace
#endif
