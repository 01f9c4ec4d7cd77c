// The event-notification thread of the public client: policy and profile
// change notifications settle, wait for a disconnected VPN and no connect
// request, then rebuild the internals and attach them again. The internals
// are the test double; times are checked with a tolerance.
#include <gtest/gtest.h>

#include <future>

#include "ApiTestSupport.h"
#include "foundation/ApiThread.h"
#include "apitypes/ApiUtil.h"

using namespace apitest;

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

std::shared_ptr<CEventNotificationTlv> Notification(uint32_t code, uint32_t restart = 0)
{
    long rc = 0;
    auto notification = std::make_shared<CEventNotificationTlv>(rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, notification->SetEventCode(static_cast<CEventNotificationTlv::EVENT_CODE>(code)));
    if (code == CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED) {
        EXPECT_EQ(0, notification->SetSystemRestartReason(static_cast<SYSTEM_RESTART_REASON>(restart)));
    }
    return notification;
}

template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs = 10000)
{
    const auto deadline = Clock::now() + Ms(timeoutMs);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(Ms(5));
    }
    return true;
}

class EventNotificationTest : public ::testing::Test {
protected:
    void Attach(ClientType type = CLIENT_TYPE_GUI)
    {
        ASSERT_TRUE(client.attach(type, true, false));
        ASSERT_EQ(1, fakes.control.created.load());
    }
    void Notify(uint32_t code, uint32_t restart = 0)
    {
        fakes.control.latest.load()->deliverNotification(Notification(code, restart));
    }
    bool WaitForRebuilds(int count, int timeoutMs = 10000)
    {
        return WaitUntil([&] { return fakes.control.created.load() == 1 + count; }, timeoutMs);
    }
    size_t Count(const std::string& call)
    {
        const auto log = fakes.control.Log();
        return static_cast<size_t>(std::count(log.begin(), log.end(), call));
    }

    // Detach first, as an application must: a rebuild may still be attaching
    // again and calling the client when a test ends.
    ~EventNotificationTest() override { client.detach(); }

    LogCapture log{R"({"px_profiles": 3})"};
    FakeInternalsScope fakes;
    RecordingClient client;
};

TEST_F(EventNotificationTest, ChangesSettleIntoOneRebuildAfterTheLastNotification)
{
    Attach();
    const auto start = Clock::now();
    Notify(CEventNotificationTlv::EVENT_PROFILE_CHANGED);
    std::this_thread::sleep_for(Ms(500));
    Notify(CEventNotificationTlv::EVENT_PROFILE_CHANGED);
    ASSERT_TRUE(WaitForRebuilds(1));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 2500);
    // Attached again as before, without the automatic connect and the event-model probe.
    ASSERT_TRUE(WaitUntil([&] { return Count("attach 0 111") == 1; }));
    EXPECT_TRUE(log.Contains("Received profile file changed notification, 'Starting' debounce"));
    EXPECT_TRUE(log.Contains("Received profile file changed notification, 'Restarting' debounce"));
    EXPECT_TRUE(log.Contains("Client profiles were updated"));
    EXPECT_TRUE(WaitUntil(
        [&] { return log.Contains("Transmigration re-attachment to VPN Agent IPC yielded the original capabilities"); }));
    std::this_thread::sleep_for(Ms(1200));
    EXPECT_EQ(2, fakes.control.created.load());
}

TEST_F(EventNotificationTest, APolicyChangeNeedingARestartIsAnnouncedAfterTheRebuild)
{
    Attach();
    Notify(CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED, SYSTEM_RESTART_REQUIRED);
    ASSERT_TRUE(WaitForRebuilds(1));
    const std::string announcement =
        "notice 'Policy settings were updated and a system restart is required for all updates to take effect. "
        "Please restart your computer as soon as possible.' 6 - 0000";
    ASSERT_TRUE(WaitUntil([&] { return Count(announcement) == 1; }));
    const auto calls = fakes.control.Log();
    EXPECT_LT(std::find(calls.begin(), calls.end(), "attach 0 111"), std::find(calls.begin(), calls.end(), announcement));
    EXPECT_TRUE(log.Contains("Security policy settings were updated."));

    // Without the restart reason nothing is announced.
    Notify(CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED, SYSTEM_RESTART_NONE);
    ASSERT_TRUE(WaitForRebuilds(2));
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(1u, Count(announcement));
    EXPECT_TRUE(log.Contains("Policy settings were updated"));
}

// While the VPN is up the change waits, without spinning; the disconnect
// notification restarts the settling at two seconds.
TEST_F(EventNotificationTest, WhileConnectedTheRebuildWaitsForTheDisconnect)
{
    Attach();
    fakes.control.agentState = STATE_CONNECTED;
    Notify(CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED);
    std::this_thread::sleep_for(Ms(3000));
    EXPECT_EQ(1, fakes.control.created.load());
    EXPECT_TRUE(log.Contains("Event notification debounce completed, but not disconnected. Current state is"));
    // A few wake-ups in three seconds, not a busy loop.
    EXPECT_LE(log.Count("Notification event wait timeout is"), 10u);

    // The state changes only once the notification is taken: a state re-check
    // that saw it first would rightly rebuild at once, without the settling.
    const auto start = Clock::now();
    Notify(CEventNotificationTlv::EVENT_VPN_DISCONNECTED);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("debounce with twice the delay"); }));
    fakes.control.agentState = STATE_DISCONNECTED;
    ASSERT_TRUE(WaitForRebuilds(1));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start).count();
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 2800);
}

TEST_F(EventNotificationTest, NotificationsWithoutAChangeToApplyDoNothing)
{
    Attach();
    Notify(CEventNotificationTlv::EVENT_VPN_DISCONNECTED); // nothing pending: ignored
    Notify(9);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Unsupported event code '9'"); }));
    std::this_thread::sleep_for(Ms(2500));
    EXPECT_EQ(1, fakes.control.created.load());
    EXPECT_FALSE(log.Contains("debounce with twice the delay"));
}

TEST_F(EventNotificationTest, NotificationsBeforeAttachAndForTheManagementClient)
{
    Notify(CEventNotificationTlv::EVENT_PROFILE_CHANGED);
    EXPECT_TRUE(log.ContainsRecord({"ClientIfcData::enqueueEventNtfctn", "Event Notification message processing failure"}));
    EXPECT_TRUE(log.Contains("Event Notification message processing is not currently active"));

    RecordingClient management;
    ASSERT_TRUE(management.attach(CLIENT_TYPE_MGMT, false, false));
    EXPECT_FALSE(log.Contains("Starting Event Notification Monitoring thread"));
    log.Clear();
    const int created = fakes.control.created.load();
    fakes.control.latest.load()->deliverNotification(Notification(CEventNotificationTlv::EVENT_PROFILE_CHANGED));
    std::this_thread::sleep_for(Ms(1500));
    EXPECT_EQ(created, fakes.control.created.load());
    EXPECT_FALSE(log.Contains("Event Notification message processing failure"));
}

TEST_F(EventNotificationTest, AnActiveConnectRequestDelaysTheRebuildUntilItEnds)
{
    Attach();
    fakes.control.connectRequestActive = true;
    Notify(CEventNotificationTlv::EVENT_PROFILE_CHANGED);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Delaying transmigration for active connect request completion, "
                                                    "Iteration Count '0'"); }));
    std::this_thread::sleep_for(Ms(500));
    EXPECT_EQ(1, fakes.control.created.load());
    EXPECT_EQ(1u, log.Count("Delaying transmigration")); // logged once a minute
    const auto end = Clock::now();
    fakes.control.connectRequestActive = false;
    ASSERT_TRUE(WaitForRebuilds(1));
    EXPECT_LT(Clock::now() - end, Ms(600));
    EXPECT_TRUE(log.Contains("Transmigration was delayed, Iteration Count '"));
}

// The rebuild holds "App API Access": the application's calls wait for it,
// the library's own threads are refused at once instead of waiting.
TEST_F(EventNotificationTest, CallsDuringTheRebuildWaitOrAreRefused)
{
    Attach();
    Gate release;
    fakes.control.initGate = &release;
    Notify(CEventNotificationTlv::EVENT_PROFILE_CHANGED);
    ASSERT_TRUE(fakes.control.initEntered.Wait());

    auto applicationCall = std::async(std::launch::async, [&] { return client.getHostNames(); });
    EXPECT_EQ(std::future_status::timeout, applicationCall.wait_for(Ms(300)));

    std::list<std::string> onLibraryThread = {"unset"};
    struct Runnable : ApiRunnable {
        std::function<void()> body;
        void run() override { body(); }
    } runnable;
    runnable.body = [&] { onLibraryThread = client.getHostNames(); };
    ApiThread thread(&runnable, "test-library");
    ASSERT_TRUE(thread.StartThread());
    thread.JoinThread();
    EXPECT_TRUE(onLibraryThread.empty());
    EXPECT_TRUE(log.Contains("GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE"));

    release.Open();
    ASSERT_EQ(std::future_status::ready, applicationCall.wait_for(Ms(5000)));
    EXPECT_EQ((std::list<std::string>{"alpha", "beta"}), applicationCall.get());
    fakes.control.initGate = nullptr;
}

// A rebuild whose attach failed is not the end of the change: the next
// notification rebuilds again.
TEST_F(EventNotificationTest, AFailedReattachIsRetriedOnTheNextNotification)
{
    Attach();
    fakes.control.attachResult = false;
    Notify(CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED, SYSTEM_RESTART_REQUIRED);
    ASSERT_TRUE(WaitForRebuilds(1));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("ClientIfcBase::attach failed"); }));
    std::this_thread::sleep_for(Ms(100));
    EXPECT_EQ(0u, Count("notice 'Policy settings were updated and a system restart is required for all updates to "
                        "take effect. Please restart your computer as soon as possible.' 6 - 0000"));

    fakes.control.attachResult = true;
    Notify(CEventNotificationTlv::EVENT_VPN_DISCONNECTED);
    ASSERT_TRUE(WaitForRebuilds(2));
    ASSERT_TRUE(WaitUntil([&] {
        return Count("notice 'Policy settings were updated and a system restart is required for all updates to "
                     "take effect. Please restart your computer as soon as possible.' 6 - 0000") == 1;
    }));
    EXPECT_EQ(2u, Count("attach 0 111"));
}

// An application's client whose own part tells the test when it is gone: its
// first member is destroyed last, just before the library's part.
class DyingClient : public ClientIfc {
public:
    explicit DyingClient(Gate& gone) : m_notifier{&gone} {}

private:
    struct Notifier {
        Gate* gone;
        ~Notifier() { gone->Open(); }
    } m_notifier;
    HVX_RECORDING_CALLBACKS(ClientIfc)
};

// The application destroys its client while a rebuild is under way. By the
// time the library's destructor runs, the application's overrides are gone:
// the rebuild must neither call them (a pure virtual call) nor leave the
// destructor waiting without end, whether it is still making the new
// internals or already attaching them.
TEST(EventNotificationTeardown, DestroyingTheClientDuringARebuildReachesNoCallback)
{
    struct Row {
        const char* stage;
        Gate* FakeControl::*gate;
        Gate FakeControl::*entered;
    };
    for (const Row& row : {Row{"making the internals", &FakeControl::initGate, &FakeControl::initEntered},
                           Row{"attaching them", &FakeControl::attachGate, &FakeControl::attachEntered}}) {
        SCOPED_TRACE(row.stage);
        LogCapture log{R"({"px_profiles": 3})"};
        FakeInternalsScope fakes;
        Gate gone;
        Gate release;
        auto client = std::make_unique<DyingClient>(gone);
        ASSERT_TRUE(client->attach(CLIENT_TYPE_GUI, true, false));
        fakes.control.*row.gate = &release;
        fakes.control.latest.load()->deliverNotification(Notification(CEventNotificationTlv::EVENT_PROFILE_CHANGED));
        ASSERT_TRUE((fakes.control.*row.entered).Wait());

        auto destroyed = std::async(std::launch::async, [&] { client.reset(); });
        ASSERT_TRUE(gone.Wait());
        // Into the library's part of the destructor before the rebuild goes on.
        std::this_thread::sleep_for(Ms(200));
        release.Open();
        ASSERT_EQ(std::future_status::ready, destroyed.wait_for(Ms(10000)));
        destroyed.get();
        EXPECT_TRUE(log.Contains("Event Notification Monitoring thread terminated"));
    }
}

} // namespace
