// The client's lifetime against an agent that never stops talking: in the
// sandbox, hvx-agent-sim sends a notice every millisecond while probe
// applications attach, are destroyed, detach from inside their own callbacks
// or delete themselves there, and while an attach waits for an agent that
// never answers. What a probe's callbacks touch lives on the heap, so a
// callback that runs once the probe's part of the object is gone shows up
// under AddressSanitizer and ThreadSanitizer. Every run is bounded: a hang
// ends the test program instead of holding CI.
#include <gtest/gtest.h>

#ifdef HVX_AGENT_SIM_PATH
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Before the support headers: <sys/mount.h> defines BLOCK_SIZE.
#include "crypto/CSingletonObfuscationMgr.h"

#include "ApiTestSupport.h"
#include "hvx/ClientIfc.h"
#include "platform/os_log.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"
#include "SandboxGuard.h"
#include "TestDeadline.h"

namespace client_lifetime_sim_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRoot = "/opt/veltrane/halvex";
constexpr int kDestructions = 100;

// Keeps only the records a test looks for: the notice stream would
// otherwise fill memory with thousands of them.
class FilteringSink : public IOsLogSink {
public:
    explicit FilteringSink(std::vector<std::string> wanted) : m_wanted(std::move(wanted)) {}
    bool IsEnabled(os_log_type_t) override { return true; }
    void Write(const std::string&, const std::string&, os_log_type_t, const char* text) override
    {
        const std::string record = text != nullptr ? text : "";
        for (const std::string& fragment : m_wanted) {
            if (record.find(fragment) != std::string::npos) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_kept.push_back(record);
                return;
            }
        }
    }
    size_t Count(const std::string& fragment)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t count = 0;
        for (const std::string& record : m_kept)
            count += record.find(fragment) != std::string::npos ? 1 : 0;
        return count;
    }

private:
    const std::vector<std::string> m_wanted;
    std::mutex m_mutex;
    std::vector<std::string> m_kept;
};

// Calls ProcessEvents on its own thread whenever the flag that EventAvailable
// sets is up, the way an application's event loop does.
class Pump {
public:
    Pump(std::atomic<bool>& waiting, std::function<void()> processEvents)
        : m_waiting(waiting), m_processEvents(std::move(processEvents)), m_thread([this] { run(); })
    {
    }
    ~Pump() { Stop(); }
    Pump(const Pump&) = delete;
    Pump& operator=(const Pump&) = delete;
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        while (!m_stop) {
            if (m_waiting.exchange(false))
                m_processEvents();
            else
                std::this_thread::sleep_for(1ms);
        }
    }

    std::atomic<bool>& m_waiting;
    std::function<void()> m_processEvents;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// How a probe is built.
struct ProbeKind {
    bool eventModel;
    bool twoLevels;   // the application class derives from another application class
    bool detachFirst; // each level's destructor calls detach() first
};

// Who delivers a probe's events: the library on its own threads (the
// non-event model), the probe's own pump, or the test calling ProcessEvents.
enum class Events { LIBRARY, OWN_PUMP, CALLER };

// An application: every callback records into what the object keeps on the
// heap. In the event model the level that owns the pump has EventAvailable,
// which only raises a flag; the other levels pass it on. Its own clean-up
// takes a moment.
class ProbeApp : public ClientIfc {
public:
    ProbeApp(Events events, bool detachFirst) : m_events(events), m_detachFirst(detachFirst)
    {
        if (events == Events::OWN_PUMP)
            m_pump = std::make_unique<Pump>(m_eventsWaiting, [this] { ProcessEvents(); });
    }
    ~ProbeApp() override
    {
        if (m_detachFirst)
            detach();
        if (m_pump)
            m_pump->Stop();
        std::this_thread::sleep_for(1ms);
    }
    size_t Notices() const { return m_notices.load(); }
    size_t EmptyNotices() const { return m_emptyNotices.load(); }
    // What a library thread reaches once this object's EventAvailable is gone.
    void CallLibraryEventAvailable() { ClientIfc::EventAvailable(); }
    // Runs inside the next NoticeCB (of that text, when given), on whichever
    // thread delivers it.
    void RunInsideNextNotice(std::function<void(ProbeApp&)> action, std::string text = "")
    {
        std::lock_guard<std::mutex> guard(m_hookMutex);
        m_hook = std::move(action);
        m_hookText = std::move(text);
    }

protected:
    void record(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_recordMutex);
        m_record->push_back(what);
    }
    void StatsCB(VPNStats&) override { record("stats"); }
    void StateCB(VPNState state, VPNSubState, std::string text) override
    {
        record("state " + std::to_string(state) + " " + text);
    }
    void BannerCB(const std::string& banner) override { record("banner " + banner); }
    void NoticeCB(const std::string& notice, MessageType, bool) override
    {
        std::function<void(ProbeApp&)> hook;
        {
            std::lock_guard<std::mutex> guard(m_hookMutex);
            if (m_hookText.empty() || m_hookText == notice) {
                hook = std::move(m_hook);
                m_hook = nullptr;
            }
        }
        if (hook) {
            hook(*this); // may destroy this object
            return;
        }
        // A callback takes its time; what it touches must still be there.
        std::this_thread::sleep_for(100us);
        record("notice " + notice);
        ++m_notices;
        if (notice.empty())
            ++m_emptyNotices;
    }
    void ServiceReadyCB() override { record("ready"); }
    void UserPromptCB(ConnectPromptInfo&) override { record("prompt"); }
    void CertBlockedCB(const std::string&) override { record("blocked"); }
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override { record("warning"); }
    void EventAvailable() override
    {
        if (m_events == Events::LIBRARY)
            ClientIfc::EventAvailable();
        else
            m_eventsWaiting = true;
    }

private:
    const Events m_events;
    const bool m_detachFirst;
    std::atomic<bool> m_eventsWaiting{false};
    std::mutex m_recordMutex;
    std::unique_ptr<std::vector<std::string>> m_record = std::make_unique<std::vector<std::string>>();
    std::atomic<size_t> m_notices{0};
    std::atomic<size_t> m_emptyNotices{0};
    std::mutex m_hookMutex;
    std::function<void(ProbeApp&)> m_hook;
    std::string m_hookText;
    std::unique_ptr<Pump> m_pump;
};

// The second level keeps notices of its own; in the event model it is the
// level with EventAvailable and the pump.
class ProbeAppWithOwnNotices : public ProbeApp {
public:
    ProbeAppWithOwnNotices(bool eventModel, bool detachFirst)
        : ProbeApp(Events::LIBRARY, detachFirst), m_eventModel(eventModel), m_detachFirst(detachFirst)
    {
        if (eventModel)
            m_pump = std::make_unique<Pump>(m_eventsWaiting, [this] { ProcessEvents(); });
    }
    ~ProbeAppWithOwnNotices() override
    {
        if (m_detachFirst)
            detach();
        if (m_pump)
            m_pump->Stop();
    }

protected:
    void NoticeCB(const std::string& notice, MessageType type, bool sensitive) override
    {
        {
            std::lock_guard<std::mutex> guard(m_ownMutex);
            m_own->push_back(notice);
        }
        ProbeApp::NoticeCB(notice, type, sensitive);
    }
    void EventAvailable() override
    {
        if (m_eventModel)
            m_eventsWaiting = true;
        else
            ProbeApp::EventAvailable();
    }

private:
    const bool m_eventModel;
    const bool m_detachFirst;
    std::atomic<bool> m_eventsWaiting{false};
    std::mutex m_ownMutex;
    std::unique_ptr<std::vector<std::string>> m_own = std::make_unique<std::vector<std::string>>();
    std::unique_ptr<Pump> m_pump;
};

std::unique_ptr<ProbeApp> MakeProbe(const ProbeKind& kind)
{
    if (kind.twoLevels)
        return std::make_unique<ProbeAppWithOwnNotices>(kind.eventModel, kind.detachFirst);
    return std::make_unique<ProbeApp>(kind.eventModel ? Events::OWN_PUMP : Events::LIBRARY, kind.detachFirst);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ClientLifetime : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        // No program here can show a code signature: let untrusted ones attach.
        std::filesystem::create_directories(kRoot);
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                      "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n");
        // One key pair for every client of the test, made once.
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_keys));
        m_previousSink = os_log_set_sink(m_sink);
        m_sinkInstalled = true;
    }
    void TearDown() override
    {
        m_sim.Stop();
        if (m_sinkInstalled)
            os_log_set_sink(m_previousSink);
        if (m_keys != nullptr)
            m_keys->releaseInstance();
    }
    void StartSim(const std::vector<std::string>& args) { ASSERT_TRUE(m_sim.Start(args)) << m_sim.Errors(); }

    // Probes of kind attach, hear the notice stream and are destroyed while it goes on.
    void DestroyDuringTheStream(const ProbeKind& kind, int times)
    {
        size_t notices = 0;
        for (int i = 0; i < times; ++i) {
            TestDeadline bound(60);
            std::unique_ptr<ProbeApp> probe = MakeProbe(kind);
            ASSERT_TRUE(probe->attach(CLIENT_TYPE_CLI, true, true)) << "probe " << i;
            // Destroyed once it hears the stream, at the latest after a while.
            WaitUntil([&] { return probe->Notices() >= 3; }, 2000ms);
            notices += probe->Notices();
            EXPECT_EQ(0u, probe->EmptyNotices()) << "a notice lost its text";
            probe.reset();
        }
        EXPECT_GT(notices, 0u) << "the stream never reached a probe";
    }

    ScopedTempDir m_folder;
    AgentSimProcess m_sim{m_folder};
    CSingletonObfuscationMgr* m_keys = nullptr;
    std::shared_ptr<FilteringSink> m_sink = std::make_shared<FilteringSink>(std::vector<std::string>{
        "still running after", "Event delivery is shutting down", "Attach ended by a detach",
        "The application's EventAvailable is gone", "Probe notice", "Memory Leak!"});
    std::shared_ptr<IOsLogSink> m_previousSink;
    bool m_sinkInstalled = false;
};

} // namespace

// Destroyed a hundred times in each model while the agent talks, one- and
// two-level classes alternating, each level calling detach() first in its
// destructor: no callback reaches a half-destroyed probe.
TEST_F(ClientLifetime, EventModelProbesDestroyedDuringANoticeStream)
{
    StartSim({"--state", "4", "--notices-every-ms", "1", "--log", "/dev/null"});
    DestroyDuringTheStream({true, false, true}, kDestructions / 2);
    DestroyDuringTheStream({true, true, true}, kDestructions / 2);
    EXPECT_EQ(0u, m_sink->Count("still running after"));
}

TEST_F(ClientLifetime, NonEventModelProbesDestroyedDuringANoticeStream)
{
    StartSim({"--state", "4", "--notices-every-ms", "1", "--log", "/dev/null"});
    DestroyDuringTheStream({false, false, true}, kDestructions / 2);
    DestroyDuringTheStream({false, true, true}, kDestructions / 2);
    EXPECT_EQ(0u, m_sink->Count("still running after"));
}

static size_t EntriesIn(const char* folder)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

// An event-model attach starts the connect thread and its detach stops and
// joins it: a hundred cycles leave no thread and no descriptor behind (and
// nothing allocated, which LeakSanitizer checks when the program ends).
TEST_F(ClientLifetime, HundredAttachDetachCyclesLeaveNoThreadOrDescriptor)
{
    StartSim({"--state", "4", "--log", "/dev/null"});
    auto cycle = [](size_t& threadsWhileAttached) {
        TestDeadline bound(60);
        auto probe = std::make_unique<ProbeApp>(Events::OWN_PUMP, true);
        ASSERT_TRUE(probe->attach(CLIENT_TYPE_CLI, true, true));
        threadsWhileAttached = EntriesIn("/proc/self/task");
        probe->detach();
        probe.reset();
    };
    size_t attached = 0;
    cycle(attached); // the first client makes what lives for the whole process
    const size_t threads = EntriesIn("/proc/self/task");
    const size_t descriptors = EntriesIn("/proc/self/fd");
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        cycle(attached);
        // The IPC thread, the connect thread and the probe's pump.
        EXPECT_GE(attached, threads + 3);
        EXPECT_EQ(threads, EntriesIn("/proc/self/task"));
    }
    EXPECT_EQ(threads, EntriesIn("/proc/self/task"));
    EXPECT_EQ(descriptors, EntriesIn("/proc/self/fd"));
}

// Event-model probes that leave the detach to the library: their own
// EventAvailable only raises a flag, so what remains is the library's part,
// which must never deliver through the half-destroyed object on one of its
// threads (the default EventAvailable it reaches once the probe's is gone).
// Not under ThreadSanitizer: a virtual call on a library thread while the
// object is being destroyed is a race it reports whatever the library does,
// which is why the rule is to detach first.
TEST_F(ClientLifetime, EventModelProbesLeavingTheDetachToTheLibrary)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "a race of the application's own making";
#endif
    StartSim({"--state", "4", "--notices-every-ms", "1", "--log", "/dev/null"});
    DestroyDuringTheStream({true, false, false}, kDestructions / 4);
    DestroyDuringTheStream({true, true, false}, kDestructions / 4);
}

// detach() waits for a callback that runs on another thread, and no callback
// runs once it has returned.
TEST_F(ClientLifetime, DetachWaitsForACallbackRunningOnAnotherThread)
{
    StartSim({"--state", "4", "--send", "user-message 3 Probe notice", "--log", "/dev/null"});
    TestDeadline bound(60);
    ProbeApp probe(Events::OWN_PUMP, true);
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto happened = [&](const char* what) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(what);
    };
    std::atomic<bool> inside{false};
    // The agent's last message: nothing of the library waits for this
    // delivery. Set before the attach, which the message may follow closely.
    probe.RunInsideNextNotice(
        [&](ProbeApp&) {
            inside = true;
            std::this_thread::sleep_for(300ms);
            happened("callback returns");
        },
        "Probe notice");
    ASSERT_TRUE(probe.attach(CLIENT_TYPE_CLI, true, true));
    ASSERT_TRUE(WaitUntil([&] { return inside.load(); }, 20000ms)) << "no notice arrived";
    probe.detach();
    happened("detach returns");
    std::lock_guard<std::mutex> guard(orderMutex);
    EXPECT_EQ(order, (std::vector<std::string>{"callback returns", "detach returns"}));
}

// The library's own EventAvailable, which its threads reach once an
// event-model application's override is gone, delivers nothing on the
// calling thread: the queue waits for the application's ProcessEvents.
TEST_F(ClientLifetime, TheLibrarysEventAvailableNeverDeliversToAnEventModelApplication)
{
    StartSim({"--state", "4", "--send", "user-message 3 Probe notice", "--log", "/dev/null"});
    TestDeadline bound(60);
    ProbeApp probe(Events::CALLER, true);
    ASSERT_TRUE(probe.attach(CLIENT_TYPE_CLI, true, true));
    ASSERT_TRUE(WaitUntil([&] { return m_sink->Count("Probe notice") != 0; }, 20000ms)) << "no notice arrived";
    std::this_thread::sleep_for(50ms); // from its log record into the queue
    probe.CallLibraryEventAvailable();
    EXPECT_EQ(0u, probe.Notices());
    EXPECT_EQ(1u, m_sink->Count("The application's EventAvailable is gone"));
    probe.ProcessEvents();
    EXPECT_NE(0u, probe.Notices());
}

// From inside a notice callback, while the agent keeps sending: detach()
// returns (the library's threads waiting for the delivery give up), and a
// callback may delete its own client.
TEST_F(ClientLifetime, DetachOrDeleteFromInsideACallbackWhileTheAgentSends)
{
    StartSim({"--state", "4", "--notices-every-ms", "1", "--log", "/dev/null"});
    for (bool deleteIt : {false, true}) {
        for (int i = 0; i < 20; ++i) {
            SCOPED_TRACE(std::string(deleteIt ? "delete" : "detach") + " " + std::to_string(i));
            TestDeadline bound(60);
            // Pumped on this thread, as the command-line client does.
            auto probe = std::make_unique<ProbeApp>(Events::CALLER, true);
            ASSERT_TRUE(probe->attach(CLIENT_TYPE_CLI, true, true));
            std::atomic<bool> done{false};
            probe->RunInsideNextNotice([&](ProbeApp& self) {
                // Long enough for the IPC thread to wait for this delivery
                // with the next notice.
                std::this_thread::sleep_for(50ms);
                if (deleteIt)
                    probe.reset(); // this very object
                else
                    self.detach();
                done = true;
            });
            const auto deadline = Clock::now() + 30s;
            while (!done && Clock::now() < deadline) {
                probe->ProcessEvents();
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(done) << "no notice arrived";
            EXPECT_EQ(deleteIt, probe == nullptr);
            if (!deleteIt) {
                // Detached for good: nothing more is delivered.
                const size_t heard = probe->Notices();
                std::this_thread::sleep_for(20ms);
                probe->ProcessEvents();
                EXPECT_EQ(heard, probe->Notices());
                EXPECT_FALSE(probe->attach(CLIENT_TYPE_CLI, true, true));
            }
            probe.reset();
        }
    }
}

// An agent that takes the connection and never answers: the attach that
// waits for the first attempt ends within its bound, and the application
// hears Disconnected.
TEST_F(ClientLifetime, AttachToASilentAgentEndsWithinItsBound)
{
    StartSim({"--delay-ms", "600000", "--log", "/dev/null"});
    TestDeadline bound(60);
    apitest::RecordingClient client;
    const auto start = Clock::now();
    EXPECT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true)) << "an ordinary client keeps trying in the background";
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 30s);
    client.ProcessEvents();
    const auto heard = client.delivered.What();
    EXPECT_NE(std::find(heard.begin(), heard.end(), "state 4 0 Disconnected"), heard.end());
    client.detach();
}

// A detach from another thread ends an attach that waits for a silent agent:
// the attach returns false (the bound alone would have let it succeed).
TEST_F(ClientLifetime, DetachFromAnotherThreadEndsARunningAttach)
{
    StartSim({"--delay-ms", "600000"});
    TestDeadline bound(60);
    apitest::RecordingClient client;
    std::promise<bool> attached;
    std::future<bool> result = attached.get_future();
    std::thread attaching([&] { attached.set_value(client.attach(CLIENT_TYPE_GUI, true, true)); });
    // The attach is under way once the agent has its registration.
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"dir\":\"in\"", "\"id\":0,"}, 20000)) << m_sim.Errors();
    client.detach();
    const bool ended = result.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(ended);
    if (ended) {
        EXPECT_FALSE(result.get());
    }
    attaching.join();
    EXPECT_EQ(1u, m_sink->Count("Attach ended by a detach"));
    EXPECT_FALSE(client.attach(CLIENT_TYPE_GUI, true, true));
}

// One attached client per process: a second one's attach is refused with an
// error notice while the first is attached, and once the first has detached
// it attaches for real: it registers with the agent and asks for its state.
TEST_F(ClientLifetime, ASecondClientIsRefusedWhileOneIsAttached)
{
    StartSim({"--state", "4"});
    TestDeadline bound(60);
    apitest::RecordingClient first;
    apitest::RecordingClient second;
    ASSERT_TRUE(first.attach(CLIENT_TYPE_GUI, true, true));
    EXPECT_FALSE(second.attach(CLIENT_TYPE_GUI, true, true));
    const auto heard = second.delivered.What();
    EXPECT_NE(std::find(heard.begin(), heard.end(),
                        "notice Another client is attached in this process. Detach it before attaching this one. 0"),
              heard.end())
        << testing::PrintToString(heard);
    first.detach();
    // Its registration, and the state request that follows the key exchange.
    const std::vector<std::string> stateRequest = {"\"dir\":\"in\"", "\"id\":15,"};
    const size_t requests = m_sim.LogLines(stateRequest).size();
    EXPECT_TRUE(second.attach(CLIENT_TYPE_GUI, true, true));
    EXPECT_TRUE(m_sim.WaitForLogLines(stateRequest, requests + 1, 10000)) << "the second client never reached the agent";
    second.detach();
}

// A second client object beside an attached one touches nothing of the
// first: made, refused and deleted again and again while the agent streams
// notices to the first, it leaves the first one's agent connection serving
// (its disconnect reaches the agent, whose Disconnected comes back) and logs
// no leak.
TEST_F(ClientLifetime, ASecondClientMadeRefusedAndDeletedLeavesTheFirstServing)
{
    StartSim({"--state", "1", "--notices-every-ms", "5"});
    TestDeadline bound(120);
    ProbeApp first(Events::CALLER, true);
    ASSERT_TRUE(first.attach(CLIENT_TYPE_GUI, true, true));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("second client " + std::to_string(i));
        auto second = std::make_unique<apitest::RecordingClient>();
        EXPECT_FALSE(second->attach(CLIENT_TYPE_GUI, true, true));
        first.ProcessEvents();
        second.reset();
        first.ProcessEvents();
    }
    const size_t before = first.Notices();
    EXPECT_TRUE(WaitUntil([&] {
        first.ProcessEvents();
        return first.Notices() > before + 5;
    }, 10000ms)) << "the first client no longer hears the agent";
    // The agent's Disconnecting and Disconnected are read by the first one's IPC thread.
    EXPECT_TRUE(first.isConnected(true));
    first.disconnect();
    EXPECT_TRUE(m_sim.WaitForLogLine({"\"dir\":\"in\"", "\"id\":11,"}, 10000))
        << "the disconnect never reached the agent";
    EXPECT_TRUE(WaitUntil([&] { return !first.isConnected(true); }, 10000ms));
    first.detach();
    EXPECT_EQ(0u, m_sink->Count("Memory Leak!"));
}

}  // namespace client_lifetime_sim_test
#endif
