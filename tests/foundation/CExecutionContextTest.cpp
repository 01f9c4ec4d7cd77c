/*
 * Tests a context that joins a timer list and an event list behind one stepping call, and the
 * counted sharing of contexts by id. A step waits until an event is signalled, a timer falls due
 * or its limit ends, then runs event callbacks before expired timers on the calling thread. The
 * callbacks note themselves in g_order. The fixture creates one context and gives back that
 * acquisition at the end; events and timers local to a test are destroyed before that. An id has
 * to be created before it can be acquired, and each acquisition needs its own release.
 */
#include "foundation/CExecutionContext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CTimer.h"

namespace c_execution_context_test {

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Events and timers write to the same sequence, with a prefix that tells them apart, so their
// relative order can be checked.
std::vector<std::string> g_order;
void OnEvent(void*, int id) { g_order.push_back("event" + std::to_string(id)); }
void OnTimer(void*, unsigned long id) { g_order.push_back("timer" + std::to_string(id)); }

// Each test runs in its own process, so the multiton starts empty.
class CExecutionContextTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the bodies use context without
    // checking it. TearDown still runs then, hence its test for null.
    void SetUp() override
    {
        g_order.clear();
        ASSERT_EQ(CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API), 0);
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override
    {
        if (context != nullptr)
            context->releaseInstance();
    }

    ScopedLogCapture capture;
    TestLogFront front;
    CExecutionContext* context = nullptr;
};

TEST_F(CExecutionContextTest, SetEventOnAnotherThreadWakesTheSteppingThread)
{
    long rc = -1;
    CCEvent wake(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 1, -1,
                 CCEvent::EVENT_HANDLE_NONE, "Wake");
    ASSERT_EQ(rc, 0);
    CTimer guard(rc, context->GetTimerList(), OnTimer, nullptr, 9); // bounds the step if the wake is lost
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(guard.StartTimer(10000), 0);

    std::thread other([&wake] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        wake.SetEvent(true);
    });
    const auto start = Clock::now();
    // Without a limit of its own, this step could only be ended by the event or by the guard
    // timer.
    EXPECT_EQ(context->WaitOnTimersAndEvents(false), 0);
    EXPECT_LT(ElapsedMs(start), 10000);
    other.join();
    // The guard's absence from the sequence proves that the event ended the step.
    EXPECT_EQ(g_order, (std::vector<std::string>{"event1"}));
}

TEST_F(CExecutionContextTest, TimerDueWithinTheStepFiresInThatStep)
{
    long rc = -1;
    CTimer timer(rc, context->GetTimerList(), OnTimer, nullptr, 1);
    ASSERT_EQ(rc, 0);
    // Read before the start: a thread preempted between the two would
    // otherwise see the timer fire less than 30 ms after its reading.
    const auto start = Clock::now();
    ASSERT_EQ(timer.StartTimer(30), 0);
    // The limit of 1000 ms is only an upper bound: the wait is cut short to the timer's 30 ms, and
    // the timer runs before the step returns.
    EXPECT_EQ(context->WaitOnTimersAndEvents(1000UL, false), 0);
    const long elapsed = ElapsedMs(start);
    EXPECT_EQ(g_order, (std::vector<std::string>{"timer1"}));
    EXPECT_GE(elapsed, 30);
    EXPECT_LT(elapsed, 1000);
}

TEST_F(CExecutionContextTest, PollStepRunsExpiredTimersAfterSignalledEvents)
{
    long rc = -1;
    CTimer timer(rc, context->GetTimerList(), OnTimer, nullptr, 1);
    CCEvent event(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 2, -1,
                  CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // The timer is on the list but not started, so it does not fire either.
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), 0); // nothing signalled: returns after one poll
    EXPECT_TRUE(g_order.empty());

    // A timer of 0 ms is due at once, so both are ready in the same poll. The timer was created
    // and started first, yet the event runs first.
    ASSERT_EQ(timer.StartTimer(0), 0);
    ASSERT_EQ(event.SetEvent(true), 0);
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), 0);
    EXPECT_EQ(g_order, (std::vector<std::string>{"event2", "timer1"}));
}

TEST_F(CExecutionContextTest, SocketReadinessRunsCallbackOnTheSteppingThread)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // A default id equals that of no running thread, so the comparison at the end also fails if
    // the callback never ran.
    std::thread::id callbackThread;
    struct Reader : IEventCB {
        int socket;
        std::thread::id* where;
        void OnEventSignaled(void*, unsigned long) override
        {
            char byte;
            // Uses up the byte, so the socket does not stay ready.
            ASSERT_EQ(read(socket, &byte, 1), 1);
            *where = std::this_thread::get_id();
        }
    } reader;
    reader.socket = pair[1];
    reader.where = &callbackThread;
    long rc = -1;
    CCEvent event(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, &reader, nullptr, 1, pair[1],
                  CCEvent::EVENT_HANDLE_READ, nullptr);
    ASSERT_EQ(rc, 0);
    std::thread peer([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
    });
    EXPECT_EQ(context->WaitOnTimersAndEvents(10000UL, false), 0);
    peer.join();
    EXPECT_EQ(callbackThread, std::this_thread::get_id());
    close(pair[0]);
    close(pair[1]);
}

TEST_F(CExecutionContextTest, FailedWaitIsReturnedAndTimersWait)
{
    long rc = -1;
    CTimer timer(rc, context->GetTimerList(), OnTimer, nullptr, 1);
    // Already due when the step begins, so only the failed wait can keep it from firing.
    ASSERT_EQ(timer.StartTimer(0), 0);
    // A descriptor with no direction cannot be waited on by a list.
    CCEvent broken(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 2, 5,
                   CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // The error ends the step before its timer part, which is why g_order stays empty.
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE);
    EXPECT_TRUE(g_order.empty());
    EXPECT_TRUE(capture->Contains("CEventList::WaitOnEvents"));
}

// A wait that fails at once, step after step, must neither spin the caller's
// loop nor write a record per step.
TEST_F(CExecutionContextTest, RepeatedWaitFailuresAreLoggedAndRetriedWithBackOff)
{
    long rc = -1;
    // Held by pointer so that it can be destroyed in the middle of the test, which also takes it
    // off the list.
    auto broken = std::make_unique<CCEvent>(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent,
                                            nullptr, 2, 5, CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // Looks through the captured records anew on each call, so it reflects any Clear made in
    // between.
    auto failureRecords = [&] {
        size_t count = 0;
        for (const auto& record : capture->Records())
            count += record.text.find("CEventList::WaitOnEvents") != std::string::npos ? 1 : 0;
        return count;
    };
    const auto start = Clock::now();
    for (int step = 0; step < 64; ++step)
        ASSERT_EQ(context->WaitOnTimersAndEvents(20UL, false), EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE);
    // Failures 1, 2, 4, ... 64 are logged; every failed step sleeps up to its own wait.
    EXPECT_EQ(failureRecords(), 7u) << capture->All();
    EXPECT_TRUE(capture->Contains("failed 64 times in a row")) << capture->All();
    // The pause is 10 ms after the first failure and 20 ms after the second; from then on the
    // step's own 20 ms limit caps it. That adds up to 10 + 20 + 1240 = 1270 ms, less 50 ms of
    // tolerance.
    EXPECT_GE(ElapsedMs(start), 10 + 20 + 62 * 20 - 50);

    // A step that waits again starts the count afresh.
    broken.reset();
    CCEvent wake(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 1, -1,
                 CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // A poll that finds nothing is still a wait that worked, so it ends the run of failures.
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), 0);
    context->GetEventList()->RemoveEvent(&wake);
    broken = std::make_unique<CCEvent>(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 2,
                                       5, CCEvent::EVENT_HANDLE_NONE, nullptr);
    capture->Clear();
    EXPECT_EQ(context->WaitOnTimersAndEvents(20UL, false), EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE);
    // As the first failure of a new run it is logged at once, and without a repeat count. Had the
    // old count gone on, this would be number 65 and leave no record.
    EXPECT_EQ(failureRecords(), 1u);
    EXPECT_FALSE(capture->Contains("times in a row"));
}

// An application may hold a thousand descriptors before it makes its first
// event: a socket numbered far past FD_SETSIZE is waited on like any other.
TEST_F(CExecutionContextTest, WaitsOnADescriptorNumberedAbove1024)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Descriptor 2048 needs a limit above that number; 2100 leaves room for the others. The limit
    // is only ever raised.
    if (limit.rlim_cur < 2100) {
        if (limit.rlim_max < 2100)
            GTEST_SKIP() << "needs 2100 descriptors";
        limit.rlim_cur = 2100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int high = 2048;
    ASSERT_EQ(dup3(pair[1], high, O_CLOEXEC), high);
    close(pair[1]);
    // Collects what it reads, so the test can tell that the one byte arrived exactly once.
    struct Reader : IEventCB {
        int socket = -1;
        std::string got;
        void OnEventSignaled(void*, unsigned long) override
        {
            char byte = 0;
            if (read(socket, &byte, 1) == 1)
                got += byte;
        }
    } reader;
    reader.socket = high;
    long rc = -1;
    CCEvent event(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, &reader, nullptr, 1, high,
                  CCEvent::EVENT_HANDLE_READ, nullptr);
    ASSERT_EQ(rc, 0);
    CTimer timer(rc, context->GetTimerList(), OnTimer, nullptr, 7);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(timer.StartTimer(30), 0);
    std::thread peer([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
    });
    // The byte is due after about 20 ms and the timer after 30 ms, so they may fall into one step
    // or two. The loop goes on until both have been seen, and stops at the first error or after 20
    // steps.
    long stepped = 0;
    for (int step = 0; step < 20 && stepped == 0 && (reader.got.empty() || g_order.empty()); ++step)
        stepped = context->WaitOnTimersAndEvents(1000UL, false);
    peer.join();
    EXPECT_EQ(stepped, 0);
    EXPECT_EQ(reader.got, "x");
    EXPECT_EQ(g_order, (std::vector<std::string>{"timer7"}));
    // The event leaves the list before its socket is closed, so the list never holds a dead
    // descriptor.
    context->GetEventList()->RemoveEvent(&event);
    close(high);
    close(pair[0]);
}

TEST_F(CExecutionContextTest, CreatingAnExistingIdIsRefused)
{
    // Starts out non-null to show that a refused creation sets the caller's pointer to null.
    CExecutionContext* again = context;
    EXPECT_EQ(CExecutionContext::CreateMultitonInstance(again, CExecutionContext::INSTANCE_ID_API),
              EXECUTIONCONTEXT_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(capture->Contains("Attempting to create a multiton instance class that already exists"));
    // The refused attempt does not count as an acquisition; only the fixture's own remains.
    EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_API), 1u);
}

TEST_F(CExecutionContextTest, HigherIdGrowsTheVectorWithEmptySlots)
{
    CExecutionContext* five = nullptr;
    ASSERT_EQ(CExecutionContext::CreateMultitonInstance(five, 5), 0);
    EXPECT_EQ(five->GetInstanceId(), 5u);
    // Ids 1 to 4 were never created: creating 5 makes room for them but no contexts, so acquiring
    // one gives null.
    for (CExecutionContext::INSTANCE_ID id = 1; id < 5; ++id) {
        EXPECT_EQ(CExecutionContext::acquireInstance(id), nullptr);
        EXPECT_EQ(CExecutionContext::GetAcquisitionCount(id), 0u);
    }
    // An id beyond the highest created one is answered with 0 as well.
    EXPECT_EQ(CExecutionContext::GetAcquisitionCount(6), 0u);
    five->releaseInstance();
}

TEST_F(CExecutionContextTest, LastOfThreeReleasesDeletesAndTheIdCanBeCreatedAgain)
{
    CExecutionContext* two = nullptr;
    ASSERT_EQ(CExecutionContext::CreateMultitonInstance(two, CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 0);
    {
        // Takes over the acquisition made here and gives it back when the block ends.
        CInstanceSmartPtr<CExecutionContext> first(
            CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER));
        ASSERT_EQ(first.get(), two);
        CExecutionContext* second =
            CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER);
        // Creation counts as the first acquisition, the smart pointer holds the second and this
        // pointer the third.
        EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 3u);
        second->releaseInstance();
        // The creator lets go before the smart pointer does; whoever releases last deletes the
        // context, not whoever created it.
        two->releaseInstance();
        EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 1u);
    }
    EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 0u);
    // The slot is empty again after the deletion, so acquiring gives null until the id is created
    // anew.
    EXPECT_EQ(CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), nullptr);
    ASSERT_EQ(CExecutionContext::CreateMultitonInstance(two, CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 0);
    two->releaseInstance();
}

TEST_F(CExecutionContextTest, DeletingAContextWithEventsAndTimersReportsThem)
{
    long rc = -1;
    CTimer timer(rc, context->GetTimerList(), OnTimer, nullptr, 1);
    CCEvent event(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 2, -1,
                  CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // This is the only acquisition, so the context and both its lists are deleted while the timer
    // and the event still exist.
    context->releaseInstance();
    // Keeps TearDown from releasing the deleted context a second time.
    context = nullptr;
    EXPECT_TRUE(capture->Contains("Deletion of timer list containing 1 timers"));
    EXPECT_TRUE(capture->Contains("Deletion of event list containing '1' events"));
    // Both outlive their lists and go without touching them.
    EXPECT_EQ(event.GetEventList(), nullptr);
}

} // namespace

}  // namespace c_execution_context_test
