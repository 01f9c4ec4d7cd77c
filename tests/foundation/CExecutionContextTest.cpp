#include "foundation/CExecutionContext.h"

#include <gtest/gtest.h>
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

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::vector<std::string> g_order;
void OnEvent(void*, int id) { g_order.push_back("event" + std::to_string(id)); }
void OnTimer(void*, unsigned long id) { g_order.push_back("timer" + std::to_string(id)); }

// Each test runs in its own process, so the multiton starts empty.
class CExecutionContextTest : public ::testing::Test {
protected:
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
    EXPECT_EQ(context->WaitOnTimersAndEvents(false), 0);
    EXPECT_LT(ElapsedMs(start), 10000);
    other.join();
    EXPECT_EQ(g_order, (std::vector<std::string>{"event1"}));
}

TEST_F(CExecutionContextTest, TimerDueWithinTheStepFiresInThatStep)
{
    long rc = -1;
    CTimer timer(rc, context->GetTimerList(), OnTimer, nullptr, 1);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(timer.StartTimer(30), 0);
    const auto start = Clock::now();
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
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), 0); // nothing signalled: returns after one poll
    EXPECT_TRUE(g_order.empty());

    ASSERT_EQ(timer.StartTimer(0), 0);
    ASSERT_EQ(event.SetEvent(true), 0);
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), 0);
    EXPECT_EQ(g_order, (std::vector<std::string>{"event2", "timer1"}));
}

TEST_F(CExecutionContextTest, SocketReadinessRunsCallbackOnTheSteppingThread)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread::id callbackThread;
    struct Reader : IEventCB {
        int socket;
        std::thread::id* where;
        void OnEventSignaled(void*, unsigned long) override
        {
            char byte;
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
    ASSERT_EQ(timer.StartTimer(0), 0);
    // A descriptor with no direction cannot be waited on by a list.
    CCEvent broken(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, nullptr, 2, 5,
                   CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(context->WaitOnTimersAndEvents(true), EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE);
    EXPECT_TRUE(g_order.empty());
    EXPECT_TRUE(capture->Contains("CEventList::WaitOnEvents"));
}

TEST_F(CExecutionContextTest, CreatingAnExistingIdIsRefused)
{
    CExecutionContext* again = context;
    EXPECT_EQ(CExecutionContext::CreateMultitonInstance(again, CExecutionContext::INSTANCE_ID_API),
              EXECUTIONCONTEXT_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(capture->Contains("Attempting to create a multiton instance class that already exists"));
    EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_API), 1u);
}

TEST_F(CExecutionContextTest, HigherIdGrowsTheVectorWithEmptySlots)
{
    CExecutionContext* five = nullptr;
    ASSERT_EQ(CExecutionContext::CreateMultitonInstance(five, 5), 0);
    EXPECT_EQ(five->GetInstanceId(), 5u);
    for (CExecutionContext::INSTANCE_ID id = 1; id < 5; ++id) {
        EXPECT_EQ(CExecutionContext::acquireInstance(id), nullptr);
        EXPECT_EQ(CExecutionContext::GetAcquisitionCount(id), 0u);
    }
    EXPECT_EQ(CExecutionContext::GetAcquisitionCount(6), 0u);
    five->releaseInstance();
}

TEST_F(CExecutionContextTest, LastOfThreeReleasesDeletesAndTheIdCanBeCreatedAgain)
{
    CExecutionContext* two = nullptr;
    ASSERT_EQ(CExecutionContext::CreateMultitonInstance(two, CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 0);
    {
        CInstanceSmartPtr<CExecutionContext> first(
            CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER));
        ASSERT_EQ(first.get(), two);
        CExecutionContext* second =
            CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER);
        EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 3u);
        second->releaseInstance();
        two->releaseInstance();
        EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 1u);
    }
    EXPECT_EQ(CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER), 0u);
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
    context->releaseInstance();
    context = nullptr;
    EXPECT_TRUE(capture->Contains("Deletion of timer list containing 1 timers"));
    EXPECT_TRUE(capture->Contains("Deletion of event list containing '1' events"));
    // Both outlive their lists and go without touching them.
    EXPECT_EQ(event.GetEventList(), nullptr);
}

} // namespace
