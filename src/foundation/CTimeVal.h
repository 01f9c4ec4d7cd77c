#pragma once
#include <cstdint>
#include <string>

// A point on the monotonic clock (or a duration) in seconds and microseconds,
// for deadlines and waits. {0, 0} stands for "no time" wherever a deadline is
// kept. A change of the wall clock never moves a deadline.
class CTimeVal {
public:
    CTimeVal() = default;
    CTimeVal(int64_t seconds, int32_t microseconds) : tv_sec(seconds), tv_usec(microseconds) {}

    // Now, on the monotonic clock.
    void TimeStamp();

    CTimeVal& operator+=(const CTimeVal& other);
    // Never goes below {0, 0}.
    CTimeVal& operator-=(const CTimeVal& other);
    // 1 when this value is later, -1 when earlier, 0 when equal.
    int CompareTime(const CTimeVal& other) const;
    bool IsZero() const { return tv_sec == 0 && tv_usec == 0; }

    // Milliseconds from now until this value plus one, with a status text;
    // 0xFFFFFFFF ("not running") for {0, 0}, 0 when already reached.
    unsigned long GetMsecsRemaining(std::string& status) const;

    // D:HH:MM:SS.mmm
    std::string ToString() const;

    // A duration of ms milliseconds.
    static CTimeVal FromMilliseconds(unsigned long ms);

#ifdef HVX_TEST_HOOKS
    // Test build only: replaces the clock TimeStamp reads; null restores it.
    static void SetClockForTesting(void (*clock)(CTimeVal& now));
#endif

    int64_t tv_sec = 0;
    int32_t tv_usec = 0;
};
