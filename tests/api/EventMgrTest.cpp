// Event delivery: what one ProcessEvents delivers and in which order, lists
// against single slots, the single-sign-on logout refusals, when the
// application hears EventAvailable, and the non-event model.
#include "api/EventMgr.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ApiTestSupport.h"
#include "api/EventInst.h"

using namespace apitest;

namespace {
class EventMgrTest : public ::testing::Test {
protected:
    ConnectPromptInfo Prompt(const std::string& message, ConnectPromptType type = CONNECT_PROMPT_CREDENTIALS)
    {
        ConnectPromptInfo prompt("Connect");
        prompt.setMessage(message);
        prompt.setConnectPromptType(type);
        return prompt;
    }
    void Notice(const std::string& text, MessageType type = MSGTYPE_INFO)
    {
        CUserNoticeData data(text, type, false, false, false, false);
        events.addMessage(data);
    }

    LogCapture log;
    FakeInternalsScope fakes;
    RecordingBase client;
    EventMgr events{&client};
};

using Strings = std::vector<std::string>;
} // namespace

TEST_F(EventMgrTest, OneProcessEventsDeliversEveryKindInPriorityOrder)
{
    // Queued lowest priority first.
    events.setServiceStatus({{VPN_FAULT_SERVICE, true}});
    events.setCertBlocked("CERT-B");
    events.setCertWarning("CERT-W", {"expired"}, true);
    events.setPreConnectReminder("Remember");
    events.setBanner("Welcome");
    events.setActiveHost("gw.example");
    VPNStats stats;
    stats.setStatValue("Bytes Sent: ", "42");
    events.setStats(&stats);
    events.setServiceReady();
    ConnectPromptInfo prompt = Prompt("Please log in");
    ASSERT_EQ(events.setConnectPromptInfo(prompt), 0);
    // States and notices are one queue, in the order produced.
    Notice("hello");
    ASSERT_EQ(events.setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false), 0);
    events.setWMHint(static_cast<WMHint>(5), static_cast<WMHintReason>(2));
    events.setExitNotice("bye", 3);
    events.setAttached();

    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(),
              (Strings{"exit bye 3", "hint 5 2", "notice hello 3", "state 1 0 Connected",
                       "prompt Please log in type 1 activity 1", "ready", "stats 42", "host gw.example",
                       "banner Welcome", "reminder Remember", "warning CERT-W [expired] import", "blocked CERT-B",
                       "status 1=0 2=1"}));
    EXPECT_FALSE(events.isEventAvailable());
}

TEST_F(EventMgrTest, QueuedKindsKeepEveryItemSlotsKeepTheLast)
{
    events.setAttached();
    for (int i = 0; i < 10; ++i)
        Notice("n" + std::to_string(i));
    events.setBanner("first");
    events.setBanner("second");
    events.setWMHint(static_cast<WMHint>(1), static_cast<WMHintReason>(1));
    events.setWMHint(static_cast<WMHint>(2), static_cast<WMHintReason>(2));
    events.setServiceStatus({{VPN_FAULT_SERVICE, true}});
    events.setServiceStatus({{VPN_FAULT_SERVICE_TYPE_1, false}, {VPN_FAULT_SERVICE, false}});
    EXPECT_EQ(client.eventAvailableCalls.load(), 1);

    events.ProcessEvents();
    Strings expected = {"hint 1 1", "hint 2 2"};
    for (int i = 0; i < 10; ++i)
        expected.push_back("notice n" + std::to_string(i) + " 3");
    expected.push_back("banner second");
    expected.push_back("status 2=0 3=0");
    EXPECT_EQ(client.delivered.What(), expected);
}

TEST_F(EventMgrTest, EventAvailableOncePerEmptyToNonEmptyAndOnlyWhenAttached)
{
    Notice("early 1");
    Notice("early 2");
    events.setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false);
    EXPECT_EQ(client.eventAvailableCalls.load(), 0);
    events.ProcessEvents(); // not attached: nothing goes out
    EXPECT_TRUE(client.delivered.What().empty());

    events.setAttached();
    EXPECT_EQ(client.eventAvailableCalls.load(), 1);
    Notice("while waiting");
    EXPECT_EQ(client.eventAvailableCalls.load(), 1);
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What().size(), 4u);

    Notice("later");
    Notice("later again");
    EXPECT_EQ(client.eventAvailableCalls.load(), 2);
    // Attaching again finds nothing owed.
    events.setAttached();
    EXPECT_EQ(client.eventAvailableCalls.load(), 2);
}

// A state report is one item: while one thread reports Connecting, another
// reports Connected with its notice; the first report's notice still comes
// before Connected, and nothing of the states goes out (nor is announced)
// until the first report ends.
TEST_F(EventMgrTest, AStateReportsNoticesComeBeforeALaterStateOfAnotherThread)
{
    events.setAttached();
    int calls = 0;
    {
        EventMgr::StateReport report(events);
        events.setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false);
        std::thread agent([&] {
            EventMgr::StateReport other(events);
            events.setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false);
            Notice("Connected to gw.test.");
        });
        agent.join();
        events.ProcessEvents();
        EXPECT_TRUE(client.delivered.What().empty()) << testing::PrintToString(client.delivered.What());
        Notice("Establishing VPN session...");
        calls = client.eventAvailableCalls.load();
    }
    EXPECT_EQ(client.eventAvailableCalls.load(), calls + 1) << "the report's end tells the application";
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"state 0 0 Connecting", "notice Establishing VPN session... 3",
                                                "state 1 0 Connected", "notice Connected to gw.test. 3"}));
    EXPECT_FALSE(events.isEventAvailable());
}

TEST_F(EventMgrTest, AnUnchangedStateIsQueuedOnlyWhenForced)
{
    events.setAttached();
    events.setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false);
    events.setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false);
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"state 1 0 Connected"}));
    EXPECT_EQ(events.getState(), VPNSTATE_CONNECTED);

    client.delivered.Clear();
    events.setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", true);
    events.notifyState();
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"state 1 0 Connected", "state 1 0 Connected"}));
}

TEST_F(EventMgrTest, StateTextEndsAtItsFirstNul)
{
    events.setAttached();
    events.setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, std::string("Connected\0junk", 14), false);
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"state 1 0 Connected"}));
}

TEST_F(EventMgrTest, SingleSignOnLogoutPromptRefusesDisconnectedAndOtherPrompts)
{
    events.setAttached();
    ConnectPromptInfo logout = Prompt("Logging out", CONNECT_PROMPT_SSO_LOGOUT);
    ConnectPromptInfo other = Prompt("Other");
    ASSERT_EQ(events.setConnectPromptInfo(logout), 0);
    EXPECT_EQ(events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false),
              EVENTMGR_ERROR_SSO_LOGOUT_PENDING);
    EXPECT_EQ(events.setConnectPromptInfo(other), EVENTMGR_ERROR_SSO_LOGOUT_PENDING);
    EXPECT_EQ(events.setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false), 0);

    // Delivered and not yet answered: still refused.
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"state 0 0 Connecting", "prompt Logging out type 6 activity 1"}));
    ASSERT_NE(events.getPendingConnectPromptInfo(), nullptr);
    EXPECT_EQ(events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false),
              EVENTMGR_ERROR_SSO_LOGOUT_PENDING);

    events.clearPendingConnectPromptInfo();
    EXPECT_EQ(events.getPendingConnectPromptInfo(), nullptr);
    EXPECT_EQ(events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false), 0);
    EXPECT_EQ(events.setConnectPromptInfo(other), 0);
}

TEST_F(EventMgrTest, DisconnectedWhileAPromptWaitsArrivesAfterThePrompt)
{
    events.setAttached();
    ConnectPromptInfo prompt = Prompt("Login");
    events.setConnectPromptInfo(prompt);
    events.setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false);
    events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false);
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(),
              (Strings{"prompt Login type 1 activity 1", "state 0 0 Connecting", "state 4 0 Disconnected"}));

    // A later state other than Disconnected lifts the hold.
    client.delivered.Clear();
    events.setConnectPromptInfo(prompt);
    events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", true);
    events.setState(VPNSTATE_CONNECTING, VPNSS_NORMAL, "Connecting", false);
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(),
              (Strings{"state 4 0 Disconnected", "state 0 0 Connecting", "prompt Login type 1 activity 1"}));
}

TEST_F(EventMgrTest, APromptHandedOverDuringAConnectRequestIsMarked)
{
    events.setAttached();
    fakes.control.connectRequestActive = true;
    ConnectPromptInfo prompt = Prompt("Login");
    events.setConnectPromptInfo(prompt);
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"prompt Login type 1 activity 2"}));
    // The held copy is the delivered one; the caller's set is untouched.
    ASSERT_NE(events.getPendingConnectPromptInfo(), nullptr);
    EXPECT_EQ(events.getPendingConnectPromptInfo()->getConnectActivity(), 2);
    EXPECT_EQ(prompt.getConnectActivity(), 1);
}

TEST_F(EventMgrTest, CertificateWarningAndBlockedKeepTheirOwnTexts)
{
    events.setAttached();
    events.setCertWarning("untrusted gw.example", {"name mismatch", "expired"}, false);
    events.setCertBlocked("blocked other.example");
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"warning untrusted gw.example [name mismatch] [expired]",
                                                "blocked blocked other.example"}));
}

TEST_F(EventMgrTest, WithdrawnStatisticsAreNotDelivered)
{
    events.setAttached();
    VPNStats stats;
    events.setStats(&stats);
    events.setStats(nullptr);
    events.ProcessEvents();
    EXPECT_TRUE(client.delivered.What().empty());
}

TEST_F(EventMgrTest, AfterShutdownNothingIsDeliveredAndItemsStay)
{
    events.setAttached();
    events.setShutdown();
    EXPECT_FALSE(events.isAttached());
    const int calls = client.eventAvailableCalls;
    Notice("late");
    EXPECT_EQ(client.eventAvailableCalls.load(), calls);
    events.ProcessEvents();
    EXPECT_TRUE(client.delivered.What().empty());
    EXPECT_TRUE(events.isMessageAvailable());
    EXPECT_TRUE(events.isEventAvailable());
}

TEST_F(EventMgrTest, AnItemACallbackProducesGoesBeforeLowerOnes)
{
    events.setAttached();
    Notice("first");
    Notice("second");
    events.setBanner("Welcome");
    client.insideCallback = [&] { events.setWMHint(static_cast<WMHint>(1), static_cast<WMHintReason>(5)); };
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(),
              (Strings{"notice first 3", "hint 1 5", "notice second 3", "banner Welcome"}));
}

// Notices and states come in the order produced, and a state's own notices
// right behind it, whether the notice before it came from another thread (the
// agent's message just before its state answer) or from the same one; a
// state held back behind a prompt holds back what came after it, not what came before.
TEST_F(EventMgrTest, NoticesAndStatesComeInTheOrderProduced)
{
    events.setAttached();
    std::thread agent([&] { Notice("agent's message"); });
    agent.join();
    {
        EventMgr::StateReport report(events);
        events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false);
        std::thread other([&] { Notice("another thread's, meanwhile"); });
        other.join();
        Notice("Ready to connect.");
    }
    Notice("after the report");
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(),
              (Strings{"notice agent's message 3", "state 4 0 Disconnected", "notice Ready to connect. 3",
                       "notice another thread's, meanwhile 3", "notice after the report 3"}));

    client.delivered.Clear();
    ConnectPromptInfo prompt = Prompt("Login");
    events.setConnectPromptInfo(prompt);
    Notice("before");
    {
        EventMgr::StateReport report(events);
        events.setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", true);
        Notice("Ready to connect.");
    }
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"notice before 3", "prompt Login type 1 activity 1",
                                                "state 4 0 Disconnected", "notice Ready to connect. 3"}));
    EXPECT_FALSE(events.isEventAvailable());
}

// A producer on another thread waits while a delivery runs: it adds its item
// only once the whole ProcessEvents call is over.
TEST_F(EventMgrTest, AnotherThreadsProducerWaitsWhileADeliveryRuns)
{
    events.setAttached();
    Notice("first");
    std::mutex orderMutex;
    Strings order;
    auto happened = [&](const char* what) {
        std::lock_guard<std::mutex> guard(orderMutex);
        order.push_back(what);
    };
    std::thread producer;
    client.insideCallback = [&] {
        producer = std::thread([&] {
            Notice("from another thread");
            happened("produced");
        });
        // Time enough for a producer that does not wait to be done.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        happened("callback returns");
    };
    events.ProcessEvents();
    producer.join();
    EXPECT_EQ(order, (Strings{"callback returns", "produced"}));
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(), (Strings{"notice first 3", "notice from another thread 3"}));
}

// Once shutdown has begun, a producer waiting for a delivery gives up: its
// item is dropped and logged, so a callback that shuts delivery down and then
// waits for that producer's thread (as a detach waits for the IPC thread) is
// not left waiting.
TEST_F(EventMgrTest, AWaitingProducerGivesUpOnceShutdownBegins)
{
    events.setAttached();
    Notice("first");
    std::promise<void> finished;
    std::future<void> producerFinished = finished.get_future();
    std::thread producer;
    bool finishedInTime = false;
    client.insideCallback = [&] {
        producer = std::thread([&] {
            events.setBanner("late");
            Notice("late");
            finished.set_value();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // it waits for this delivery now
        events.setShutdown();
        finishedInTime = producerFinished.wait_for(kLimit) == std::future_status::ready;
    };
    events.ProcessEvents();
    producer.join();
    EXPECT_TRUE(finishedInTime);
    EXPECT_EQ(client.delivered.What(), (Strings{"notice first 3"}));
    EXPECT_FALSE(events.isEventAvailable());
    EXPECT_TRUE(log.Contains("Event delivery is shutting down: banner dropped"));
    EXPECT_TRUE(log.Contains("Event delivery is shutting down: notice dropped"));
}

TEST_F(EventMgrTest, NoticesAreTranslatedAndKeepTheirSensitivity)
{
    events.setAttached();
    CUserNoticeData sensitive("secret-ish", MSGTYPE_ERROR, false, false, false, true);
    events.addMessage(sensitive);
    MsgWithArg message("Connected to %s.");
    message.addArgument("gw.example");
    CUserNoticeData catalogued("", MSGTYPE_INFO, false, false, false, false);
    catalogued.m_pMsgWithArg = &message;
    events.addMessage(catalogued);
    events.clearMessage();
    events.ProcessEvents();
    EXPECT_EQ(client.delivered.What(),
              (Strings{"notice secret-ish 0 sensitive", "notice Connected to gw.example. 3", "notice  3"}));
}

TEST(EventInstTest, ConstructorsFillTheirFields)
{
    EventInst notice(std::string("text"), MSGTYPE_WARN, true);
    EXPECT_EQ(std::string(notice.m_text), "text");
    EXPECT_EQ(notice.m_state, VPNSTATE_UNKNOWN);
    EXPECT_EQ(notice.m_hintReason, 6u);
    EXPECT_TRUE(notice.m_sensitive);
    EventInst state(VPNSTATE_PAUSED, VPNSS_SESSION_EXPIRING, "Paused");
    EXPECT_EQ(state.m_messageType, MSGTYPE_STATUS);
    EXPECT_EQ(state.m_subState, VPNSS_SESSION_EXPIRING);
    EXPECT_FALSE(state.m_sensitive);
    EventInst hint(static_cast<WMHint>(3), static_cast<WMHintReason>(4));
    EXPECT_EQ(hint.m_messageType, MSGTYPE_STATUS);
    EXPECT_EQ(hint.m_hint, 3u);
    EXPECT_TRUE(std::string(hint.m_text).empty());
}

// Without an EventAvailable of its own the application runs in the non-event
// model: each producing thread delivers at once, on itself.
TEST(EventMgrNonEventModelTest, DeliversOnTheProducingThread)
{
    LogCapture log;
    FakeInternalsScope fakes;
    RecordingBase client;
    client.eventModel = false;
    EventMgr* events = fakes.control.latest.load()->getEventMgr();
    ASSERT_NE(events, nullptr);
    events->setLockActive(false);
    events->setAttached();
    client.ProcessEvents(); // the preference load's hint from construction
    client.delivered.Clear();

    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> producers;
    std::vector<pthread_t> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            ids[t] = pthread_self();
            for (int i = 0; i < kEach; ++i) {
                CUserNoticeData data("t" + std::to_string(t) + " " + std::to_string(i), MSGTYPE_INFO, false, false,
                                     false, false);
                events->addMessage(data);
            }
        });
    }
    for (auto& producer : producers)
        producer.join();

    // Every notice arrives exactly once and none is left waiting.
    std::set<std::string> seen;
    for (const Delivery& delivery : client.delivered.All())
        EXPECT_TRUE(seen.insert(delivery.what).second) << "twice: " << delivery.what;
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_FALSE(events->isEventAvailable());

    // A single producer's items are delivered on the producer itself.
    client.delivered.Clear();
    pthread_t producer{};
    std::thread single([&] {
        producer = pthread_self();
        events->setBanner("inline");
    });
    single.join();
    const auto all = client.delivered.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].what, "banner inline");
    EXPECT_TRUE(pthread_equal(all[0].thread, producer));
    EXPECT_EQ(log.Count("The API is operating in non event model mode."), 1u);
}

namespace {
// A front-end whose state callback takes its time and keeps the last state
// it finished showing; it counts callbacks running at once.
class SlowStateClient : public RecordingBase {
public:
    std::atomic<int> inside{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<bool> slowEntered{false};
    std::mutex lastMutex;
    std::string lastShown;

    void StateCB(VPNState state, VPNSubState subState, std::string text) override
    {
        const int now = ++inside;
        int most = mostAtOnce.load();
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        if (state == VPNSTATE_CONNECTED) {
            slowEntered = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        RecordingBase::StateCB(state, subState, text);
        {
            std::lock_guard<std::mutex> guard(lastMutex);
            lastShown = text;
        }
        --inside;
    }
};
} // namespace

// Two threads produce while the first one's callback is still running (the
// application's thread inside connect, the IPC thread with the agent's
// news): the second item waits for the first callback to end and is then
// delivered, so callbacks never overlap and the front-end ends on the state
// produced last.
TEST(EventMgrNonEventModelTest, CallbacksOfTwoThreadsRunOneAtATimeInTheOrderProduced)
{
    LogCapture log;
    FakeInternalsScope fakes;
    SlowStateClient client;
    client.eventModel = false;
    EventMgr* events = fakes.control.latest.load()->getEventMgr();
    ASSERT_NE(events, nullptr);
    events->setLockActive(false);
    events->setAttached();
    client.ProcessEvents();
    client.delivered.Clear();

    std::thread application([&] { events->setState(VPNSTATE_CONNECTED, VPNSS_NORMAL, "Connected", false); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client.slowEntered && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(client.slowEntered);
    std::thread ipc([&] {
        events->setState(VPNSTATE_DISCONNECTING, VPNSS_NORMAL, "Disconnecting", false);
        events->setState(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, "Disconnected", false);
    });
    ipc.join();
    application.join();

    EXPECT_EQ(client.mostAtOnce.load(), 1);
    EXPECT_EQ(client.delivered.What(),
              (Strings{"state 1 0 Connected", "state 3 0 Disconnecting", "state 4 0 Disconnected"}));
    EXPECT_EQ(client.lastShown, "Disconnected");
    EXPECT_FALSE(events->isEventAvailable());
}
