/*
 * Checks arithmetic, ordering, text form and clock reading of CTimeVal against literal seconds and
 * microseconds. The table tests loop over their rows. The test of remaining time installs a clock
 * that copies the global g_now, which the fixture sets to 1000 seconds before each test; the
 * fixture removes that clock afterwards, so the last test meets the real monotonic one.
 */
#include "foundation/CTimeVal.h"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>

namespace {

CTimeVal g_now;
void FakeClock(CTimeVal& now) { now = g_now; }

class CTimeValTest : public ::testing::Test {
protected:
    void SetUp() override { g_now = CTimeVal(1000, 0); }
    void TearDown() override { CTimeVal::SetClockForTesting(nullptr); }
};

TEST_F(CTimeValTest, ArithmeticCarriesBorrowsSaturatesAndFloors)
{
    // In the borrowing row one second is lent: 1000100 - 200 = 999900, and 2 seconds stay. In the
    // saturating row 900000 + 200000 carries a second past INT64_MAX, so the seconds stop there
    // while the remaining 100000 microseconds are kept.
    struct Case {
        CTimeVal a;
        CTimeVal b;
        bool add;
        CTimeVal expected;
    } cases[] = {
        {{1, 400000}, {2, 600000}, true, {4, 0}},            // exactly one second of microseconds carries
        {{1, 999999}, {0, 2}, true, {2, 1}},
        {{INT64_MAX - 1, 900000}, {1, 200000}, true, {INT64_MAX, 100000}}, // saturates
        {{5, 100}, {2, 200}, false, {2, 999900}},            // borrows
        {{2, 0}, {5, 0}, false, {0, 0}},                     // later from earlier floors at zero
        {{3, 7}, {3, 7}, false, {0, 0}},
    };
    for (const auto& c : cases) {
        CTimeVal value = c.a;
        if (c.add)
            value += c.b;
        else
            value -= c.b;
        EXPECT_EQ(value.tv_sec, c.expected.tv_sec) << c.a.tv_sec << "." << c.a.tv_usec;
        EXPECT_EQ(value.tv_usec, c.expected.tv_usec) << c.a.tv_sec << "." << c.a.tv_usec;
    }
}

TEST_F(CTimeValTest, CompareTimeOrdersSecondsThenMicroseconds)
{
    EXPECT_EQ(CTimeVal(2, 0).CompareTime(CTimeVal(1, 999999)), 1);
    EXPECT_EQ(CTimeVal(1, 5).CompareTime(CTimeVal(1, 6)), -1);
    EXPECT_EQ(CTimeVal(1, 5).CompareTime(CTimeVal(1, 5)), 0);
}

TEST_F(CTimeValTest, ToStringIsDaysHoursMinutesSecondsMillis)
{
    EXPECT_EQ(CTimeVal(86400 + 3600 + 60 + 1, 5000).ToString(), "1:01:01:01.005");
    // Microseconds are cut, not rounded: 999999 gives 999 ms and no extra second.
    EXPECT_EQ(CTimeVal(0, 999999).ToString(), "0:00:00:00.999");
    EXPECT_EQ(CTimeVal(12 * 86400 + 23 * 3600 + 59 * 60 + 59, 0).ToString(), "12:23:59:59.000");
}

TEST_F(CTimeValTest, GetMsecsRemainingReportsStatus)
{
    CTimeVal::SetClockForTesting(FakeClock);
    // With now at 1000.000000, 2500 microseconds left count as 3 ms and 400 as 1. A zero deadline
    // means not running, not long expired.
    struct Case {
        CTimeVal deadline;
        unsigned long ms;
        const char* status;
    } cases[] = {
        {{0, 0}, 0xFFFFFFFFUL, "not running"},
        {{1000, 2500}, 3, "not done"},
        {{1000, 400}, 1, "less than one millisecond remaining"},
        {{1000, 0}, 0, "exact expiration"},
        {{999, 999999}, 0, "already expired"},
        {{1002, 0}, 2001, "not done"},
    };
    for (const auto& c : cases) {
        std::string status;
        EXPECT_EQ(c.deadline.GetMsecsRemaining(status), c.ms) << c.status;
        EXPECT_EQ(status, c.status);
    }
}

TEST_F(CTimeValTest, TimeStampReadsTheMonotonicClock)
{
    // Deadlines must not follow changes of the wall clock.
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    CTimeVal now;
    now.TimeStamp();
    clock_gettime(CLOCK_MONOTONIC, &after);
    // Nanoseconds are cut to microseconds, so all three readings may be equal; hence both
    // comparisons admit equality.
    const CTimeVal low(before.tv_sec, static_cast<int32_t>(before.tv_nsec / 1000));
    const CTimeVal high(after.tv_sec, static_cast<int32_t>(after.tv_nsec / 1000));
    EXPECT_GE(now.CompareTime(low), 0);
    EXPECT_LE(now.CompareTime(high), 0);
}

} // namespace
