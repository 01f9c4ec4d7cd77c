#pragma once
#include <vector>

#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(TIMERLIST);
constexpr long TIMERLIST_ERROR_TIMER_NOT_FOUND = MakeResultCode(FACILITY_TIMERLIST, 0x0A);
constexpr long TIMERLIST_ERROR_UNKNOWN = MakeResultCode(FACILITY_TIMERLIST, 0x0B);

class CTimer;

// The timers of one execution context. The thread that steps the context
// fires them; other threads may start and stop timers on it. Every change of
// the list and of its timers' deadlines happens under the list's own lock,
// which is never held while a callback runs (callbacks take their owners'
// locks, and owners stop timers under those). The running set is sorted
// lazily, only when timers are about to fire.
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

    // Recursive; held by CTimer around its own start and stop, and by callers
    // that read a timer's state from another thread.
    CManualLock& GetLock() { return m_lock; }

private:
    long checkRunningEntry(const CTimer* timer) const;

    CManualLock m_lock;
    bool m_sorted = true;
    std::vector<CTimer*> m_timers;
    std::vector<CTimer*> m_running;
};
