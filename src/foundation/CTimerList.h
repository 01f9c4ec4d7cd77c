#pragma once
#include <vector>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(TIMERLIST);
constexpr long TIMERLIST_ERROR_TIMER_NOT_FOUND = MakeResultCode(FACILITY_TIMERLIST, 0x0A);
constexpr long TIMERLIST_ERROR_UNKNOWN = MakeResultCode(FACILITY_TIMERLIST, 0x0B);

class CTimer;

// The timers of one execution context. No lock: only the thread that steps the
// context (or one holding the timers' owner's lock while it does not) uses it.
// The running set is sorted lazily, only when timers are about to fire.
class CTimerList {
public:
    CTimerList() = default;
    ~CTimerList();
    CTimerList(const CTimerList&) = delete;
    CTimerList& operator=(const CTimerList&) = delete;

    long AddTimer(CTimer* timer);
    long RemoveTimer(CTimer* timer);
    long addTimerToRunning(CTimer* timer);
    long removeTimerFromRunning(CTimer* timer);
    // Fires every timer whose deadline has passed, earliest first.
    long CheckExpired();
    // Milliseconds until the earliest deadline; 0xFFFFFFFF when nothing runs.
    long TimeToExpired(unsigned long& ms);

    static int compareTimers(const CTimer** first, const CTimer** second);

private:
    long checkRunningEntry(const CTimer* timer) const;

    bool m_sorted = true;
    std::vector<CTimer*> m_timers;
    std::vector<CTimer*> m_running;
};
