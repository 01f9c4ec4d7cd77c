/*
 * Drives CTimer and CTimerList with a hand-moved clock, so no test waits for real time. Timers are
 * started relative to g_now, Advance moves g_now, and CheckExpired then runs the callbacks, which
 * mostly append the timer's id to g_fired. Both globals are shared by the tests and reset in
 * SetUp. The tests cover firing order, restarting from a callback, the time to the next deadline,
 * refused arguments and timers that outlive their list.
 */
#include "foundation/CTimer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "foundation/CTimerList.h"

namespace c_timer_test {

namespace {

CTimeVal g_now;
void FakeClock(CTimeVal& now) { now = g_now; }
// Moves the clock only: nothing fires until a test calls CheckExpired.
void Advance(unsigned long ms) { g_now += CTimeVal::FromMilliseconds(ms); }

std::vector<unsigned long> g_fired;
void Record(void*, unsigned long id) { g_fired.push_back(id); }

class CTimerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = CTimeVal(5000, 0);
        g_fired.clear();
        CTimeVal::SetClockForTesting(FakeClock);
    }
    void TearDown() override { CTimeVal::SetClockForTesting(nullptr); }

    std::unique_ptr<CTimer> MakeTimer(CTimerList* list, unsigned long id)
    {
        // Starts as a failure, so a constructor that forgot to report its result would be noticed.
        long rc = -1;
        auto timer = std::make_unique<CTimer>(rc, list, Record, nullptr, id);
        // EXPECT rather than ASSERT, because ASSERT can be used only in functions that return
        // void.
        EXPECT_EQ(rc, 0);
        return timer;
    }

    // Members are destroyed in reverse order, so the list goes while the log front and the capture
    // still exist. Timers local to a test body are gone before any of them.
    ScopedLogCapture capture;
    TestLogFront front;
    CTimerList list;
};

TEST_F(CTimerTest, OneShotTimersFireOnceInDeadlineOrder)
{
    auto t30 = MakeTimer(&list, 30);
    auto t10 = MakeTimer(&list, 10);
    auto t20 = MakeTimer(&list, 20);
    auto t40 = MakeTimer(&list, 40);
    ASSERT_EQ(t30->StartTimer(30), 0);
    ASSERT_EQ(t10->StartTimer(10), 0);
    ASSERT_EQ(t20->StartTimer(20), 0);
    ASSERT_EQ(t40->StartTimer(40), 0);
    ASSERT_EQ(t10->StopTimer(), 0); // out of an unsorted set: the last one moves into its place
    ASSERT_EQ(t10->StopTimer(), 0); // stopping a stopped timer succeeds
    ASSERT_EQ(t10->StartTimer(10), 0);

    // 25 ms pass the deadlines at 10 and 20 but not the one at 30. The ids come out by deadline,
    // although 30 was started first and 10 last.
    Advance(25);
    ASSERT_EQ(list.CheckExpired(), 0);
    EXPECT_EQ(g_fired, (std::vector<unsigned long>{10, 20}));
    EXPECT_FALSE(t10->IsRunning());
    EXPECT_TRUE(t30->IsRunning());

    Advance(100);
    ASSERT_EQ(list.CheckExpired(), 0);
    // A second pass at the same time must add nothing, as fired timers have stopped.
    ASSERT_EQ(list.CheckExpired(), 0);
    EXPECT_EQ(g_fired, (std::vector<unsigned long>{10, 20, 30, 40}));
}

TEST_F(CTimerTest, ZeroMillisecondTimerFiresInNextPass)
{
    auto timer = MakeTimer(&list, 7);
    ASSERT_EQ(timer->StartTimer(0), 0);
    ASSERT_EQ(list.CheckExpired(), 0);
    EXPECT_EQ(g_fired, (std::vector<unsigned long>{7}));
}

// Restarts its timer on the first expiry only; the second one leaves it stopped, so the test can
// count exactly two.
struct Restarter : ITimerCB {
    CTimer* timer = nullptr;
    int fired = 0;
    void OnTimerExpired(void*, unsigned long) override
    {
        if (++fired == 1)
            timer->StartTimer(50);
    }
};

TEST_F(CTimerTest, RestartFromOwnCallbackFiresAfterNewInterval)
{
    Restarter restarter;
    long rc = -1;
    CTimer timer(rc, &list, &restarter, nullptr, 1);
    ASSERT_EQ(rc, 0);
    // Set after construction, since the timer needs the callback object first and the callback
    // needs the timer.
    restarter.timer = &timer;
    ASSERT_EQ(timer.StartTimer(10), 0);
    Advance(100); // both the old and the new deadline have passed, yet one pass fires once
    ASSERT_EQ(list.CheckExpired(), 0);
    EXPECT_EQ(restarter.fired, 1);
    EXPECT_TRUE(timer.IsRunning());
    unsigned long ms = 0;
    ASSERT_EQ(list.TimeToExpired(ms), 0);
    // The restart counts from the time of the callback: started at 5000.100, the new deadline is
    // 5000.150 and the full 50 ms remain.
    EXPECT_EQ(ms, 50u);
    Advance(50);
    ASSERT_EQ(list.CheckExpired(), 0);
    EXPECT_EQ(restarter.fired, 2);
}

TEST_F(CTimerTest, TimeToExpiredFindsEarliestAndRoundsUp)
{
    unsigned long ms = 0;
    ASSERT_EQ(list.TimeToExpired(ms), 0);
    // With nothing running the call succeeds and reports the largest 32-bit value, which a caller
    // must not take for a real deadline.
    EXPECT_EQ(ms, 0xFFFFFFFFUL);

    auto late = MakeTimer(&list, 1);
    auto early = MakeTimer(&list, 2);
    ASSERT_EQ(late->StartTimer(900), 0);
    ASSERT_EQ(early->StartTimer(300), 0); // unsorted: found by scanning
    ASSERT_EQ(list.TimeToExpired(ms), 0);
    EXPECT_EQ(ms, 300u);

    g_now += CTimeVal(0, 297500); // 2.5 ms left: a wait of 3 ms ends past the deadline
    ASSERT_EQ(list.TimeToExpired(ms), 0);
    EXPECT_EQ(ms, 3u);

    // The early timer is now 7.5 ms overdue and has not been fired, since no pass ran; the result
    // stops at 0 instead of wrapping round.
    Advance(10);
    ASSERT_EQ(list.TimeToExpired(ms), 0);
    EXPECT_EQ(ms, 0u);

    long rc = -1;
    CTimer alone(rc, nullptr, Record, nullptr, 3);
    EXPECT_EQ(alone.TimeToExpired(ms), TIMER_ERROR_TIMER_NOT_RUNNING);
}

TEST_F(CTimerTest, ConstructionResults)
{
    long rc = 0;
    // The cast picks the constructor, as a bare nullptr would fit both kinds of callback.
    CTimer noCallback(rc, nullptr, static_cast<CTimer::Callback>(nullptr), nullptr, 1);
    EXPECT_EQ(rc, TIMER_ERROR_BAD_PARAMETER);

    CTimer noCallbackOnList(rc, &list, static_cast<ITimerCB*>(nullptr), nullptr, 2);
    EXPECT_EQ(rc, TIMER_ERROR_NO_CALLBACK);
    EXPECT_TRUE(capture->Contains("CTimer::basicConstructor"));
    // Not on the list: starting it leaves the list with nothing to run.
    noCallbackOnList.StartTimer(10);
    unsigned long ms = 0;
    ASSERT_EQ(list.TimeToExpired(ms), 0);
    EXPECT_EQ(ms, 0xFFFFFFFFUL);

    auto timer = MakeTimer(&list, 3);
    CTimerList other;
    // A timer belongs to one list at a time, and a list refuses to remove or run a timer it does
    // not hold.
    EXPECT_EQ(other.AddTimer(timer.get()), TIMER_ERROR_TIMER_IS_ALREADY_ON_A_LIST);
    EXPECT_EQ(other.AddTimer(nullptr), TIMERLIST_ERROR_BAD_PARAMETER);
    EXPECT_EQ(other.RemoveTimer(timer.get()), TIMERLIST_ERROR_TIMER_NOT_FOUND);
    EXPECT_EQ(other.addTimerToRunning(timer.get()), TIMERLIST_ERROR_BAD_PARAMETER);
}

TEST_F(CTimerTest, TimerOnItsOwnFiresThroughCheckExpired)
{
    long rc = -1;
    CTimer timer(rc, nullptr, Record, nullptr, 9);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(timer.CheckExpired(), TIMER_ERROR_TIMER_NOT_RUNNING);
    ASSERT_EQ(timer.StartTimer(20), 0);
    // Before the deadline a running timer reports success and does not call back; only a stopped
    // one is an error.
    EXPECT_EQ(timer.CheckExpired(), 0);
    EXPECT_TRUE(g_fired.empty());
    // Exactly at the deadline counts as expired.
    Advance(20);
    EXPECT_EQ(timer.CheckExpired(), 0);
    EXPECT_EQ(g_fired, (std::vector<unsigned long>{9}));
}

TEST_F(CTimerTest, DeletedListDetachesTimersKeepingDeadlines)
{
    auto list2 = std::make_unique<CTimerList>();
    auto a = MakeTimer(list2.get(), 1);
    auto b = MakeTimer(list2.get(), 2);
    ASSERT_EQ(a->StartTimer(100), 0);
    // The list goes first while both timers live on. The logged count is 2 although only one was
    // started, as it covers the timers held, not those running.
    list2.reset();
    EXPECT_TRUE(capture->Contains("Deletion of timer list containing 2 timers"));
    EXPECT_TRUE(a->IsRunning());
    EXPECT_EQ(a->GetDeadline().CompareTime(CTimeVal(5000, 100000)), 0);
    // Detached: the timers can join another list and go without touching the old one.
    EXPECT_EQ(list.AddTimer(b.get()), 0);
}

} // namespace

}  // namespace c_timer_test
