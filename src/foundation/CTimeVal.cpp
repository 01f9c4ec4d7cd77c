/*
 * Reads the monotonic clock and does the arithmetic behind deadlines. A deadline is a TimeStamp
 * plus a FromMilliseconds duration; subtracting a later TimeStamp from it leaves the time still to
 * wait. Comparison, borrow and formatting count on tv_usec lying within 0 to 999999, and both
 * operators keep it there when their operands do.
 */
#include "foundation/CTimeVal.h"

#include <time.h>

#include <cinttypes>
#include <climits>
#include <cstdio>

namespace {
#ifdef HVX_TEST_HOOKS
void (*g_testClock)(CTimeVal&) = nullptr;
#endif
constexpr int32_t kMicrosPerSecond = 1000000;
} // namespace

void CTimeVal::TimeStamp()
{
#ifdef HVX_TEST_HOOKS
    if (g_testClock != nullptr) {
        g_testClock(*this);
        return;
    }
#endif
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    tv_sec = now.tv_sec;
    tv_usec = static_cast<int32_t>(now.tv_nsec / 1000);
}

#ifdef HVX_TEST_HOOKS
void CTimeVal::SetClockForTesting(void (*clock)(CTimeVal&)) { g_testClock = clock; }
#endif

CTimeVal& CTimeVal::operator+=(const CTimeVal& other)
{
    // Summed in 64 bits, then carried: 1.700000 + 0.600000 gives 1300000 micros, so carry is 1 and
    // tv_usec 300000.
    int64_t micros = static_cast<int64_t>(tv_usec) + other.tv_usec;
    int64_t carry = 0;
    if (micros >= kMicrosPerSecond) {
        carry = micros / kMicrosPerSecond;
        micros %= kMicrosPerSecond;
    }
    tv_usec = static_cast<int32_t>(micros);
    int64_t seconds = 0;
    // Both additions are checked, so a deadline too far ahead sticks at INT64_MAX seconds instead
    // of wrapping into the past.
    if (__builtin_add_overflow(tv_sec, other.tv_sec, &seconds) || __builtin_add_overflow(seconds, carry, &seconds))
        seconds = INT64_MAX;
    tv_sec = seconds;
    return *this;
}

CTimeVal& CTimeVal::operator-=(const CTimeVal& other)
{
    if (CompareTime(other) <= 0) {
        tv_sec = 0;
        tv_usec = 0;
        return *this;
    }
    tv_sec -= other.tv_sec;
    // Borrows a second: 5.200000 - 3.700000 goes from 2 s to 1 s, and 1200000 - 700000 leaves
    // 500000 micros.
    if (tv_usec < other.tv_usec) {
        --tv_sec;
        tv_usec += kMicrosPerSecond;
    }
    tv_usec -= other.tv_usec;
    return *this;
}

int CTimeVal::CompareTime(const CTimeVal& other) const
{
    if (tv_sec != other.tv_sec)
        return tv_sec > other.tv_sec ? 1 : -1;
    if (tv_usec != other.tv_usec)
        return tv_usec > other.tv_usec ? 1 : -1;
    return 0;
}

unsigned long CTimeVal::GetMsecsRemaining(std::string& status) const
{
    status = "not running";
    if (IsZero())
        return 0xFFFFFFFFUL;
    CTimeVal now;
    now.TimeStamp();
    const int order = CompareTime(now);
    if (order < 0) {
        status = "already expired";
        return 0;
    }
    if (order == 0) {
        status = "exact expiration";
        return 0;
    }
    CTimeVal remaining = *this;
    remaining -= now;
    const unsigned long ms =
        static_cast<unsigned long>(remaining.tv_sec) * 1000UL + static_cast<unsigned long>(remaining.tv_usec) / 1000UL;
    status = ms != 0 ? "not done" : "less than one millisecond remaining";
    // The extra one covers the truncated fraction and keeps 0 for expired: 0.000400 s left returns
    // 1, 2.000400 s returns 2001.
    return ms + 1;
}

std::string CTimeVal::ToString() const
{
    // 93784 s and 56000 micros print as 1:02:03:04.056.
    const int64_t days = tv_sec / 86400;
    const int64_t hours = (tv_sec % 86400) / 3600;
    const int64_t minutes = (tv_sec % 3600) / 60;
    const int64_t seconds = tv_sec % 60;
    char text[64];
    snprintf(text, sizeof(text), "%" PRId64 ":%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03d", days, hours, minutes,
             seconds, static_cast<int>(tv_usec / 1000));
    return text;
}

CTimeVal CTimeVal::FromMilliseconds(unsigned long ms)
{
    const unsigned long seconds = ms / 1000UL;
    return CTimeVal(seconds > static_cast<unsigned long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(seconds),
                    static_cast<int32_t>((ms % 1000UL) * 1000UL));
}
