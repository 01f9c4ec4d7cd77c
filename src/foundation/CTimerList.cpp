/*
 * Keeps the attached timers in m_timers and the started ones in m_running, and fires those that
 * are due. Starting a timer only appends it and may clear m_sorted; CheckExpired sorts when it
 * needs the order, then takes timers from the front. While m_sorted is true, the front has the
 * earliest deadline. Each timer's m_running flag mirrors its presence in the running set, so both
 * change together under m_lock.
 */
#include "foundation/CTimerList.h"

#include <algorithm>

#include "foundation/CAppLog.h"
#include "foundation/CTimer.h"

CTimerList::~CTimerList()
{
    if (m_timers.empty())
        return;
    HVX_LOG_DEBUG('E', "Deletion of timer list containing %d timers", static_cast<int>(m_timers.size()));
    // The timers outlive the list; they keep their deadlines.
    for (CTimer* timer : m_timers) {
        // With this pointer cleared, the timer's destructor will not call RemoveTimer on a list
        // that is gone.
        timer->m_pTimerList = nullptr;
        timer->m_running = false;
    }
}

long CTimerList::AddTimer(CTimer* timer)
{
    if (timer == nullptr)
        return TIMERLIST_ERROR_BAD_PARAMETER;
    CManualLockGuard guard(m_lock);
    // Attached before it is stored, so a timer refused here leaves the list unchanged.
    const long rc = timer->setTimerList(this);
    if (rc != 0) {
        HVX_LOG_ERROR("CTimer::setTimerList", rc);
        return rc;
    }
    timer->m_running = false;
    m_timers.push_back(timer);
    return 0;
}

long CTimerList::RemoveTimer(CTimer* timer)
{
    if (timer == nullptr)
        return TIMERLIST_ERROR_BAD_PARAMETER;
    CManualLockGuard guard(m_lock);
    auto found = std::find(m_timers.begin(), m_timers.end(), timer);
    if (found == m_timers.end())
        return TIMERLIST_ERROR_TIMER_NOT_FOUND;
    m_timers.erase(found);
    const long rc = removeTimerFromRunning(timer);
    if (rc != 0)
        HVX_LOG_ERROR("CTimerList::removeTimerFromRunning", rc);
    // Cleared last, because removeTimerFromRunning rejects a timer whose m_pTimerList is not this
    // list.
    timer->m_pTimerList = nullptr;
    return rc;
}

long CTimerList::addTimerToRunning(CTimer* timer)
{
    CManualLockGuard guard(m_lock);
    if (timer == nullptr || timer->m_pTimerList != this)
        return TIMERLIST_ERROR_BAD_PARAMETER;
    // A restart finds the timer already in the set and must not add a second entry; only its
    // deadline has changed.
    if (!timer->m_running) {
        m_running.push_back(timer);
        timer->m_running = true;
    }
    // A restarted timer has a new deadline, so a larger set is no longer in order.
    m_sorted = m_running.size() == 1;
    return 0;
}

long CTimerList::removeTimerFromRunning(CTimer* timer)
{
    CManualLockGuard guard(m_lock);
    if (timer == nullptr || timer->m_pTimerList != this)
        return TIMERLIST_ERROR_BAD_PARAMETER;
    if (!timer->m_running)
        return 0;
    timer->m_running = false;
    auto found = std::find(m_running.begin(), m_running.end(), timer);
    if (found == m_running.end())
        return TIMERLIST_ERROR_TIMER_NOT_FOUND;
    // A sorted set is closed up with erase to keep its order. An unsorted one has no order to
    // lose, so the last entry fills the gap without shifting: removing B from {A, B, C, D} leaves
    // {A, D, C}.
    if (m_sorted || found + 1 == m_running.end()) {
        m_running.erase(found);
    } else {
        *found = m_running.back();
        m_running.pop_back();
    }
    if (m_running.size() <= 1)
        m_sorted = true;
    return 0;
}

int CTimerList::compareTimers(const CTimer** first, const CTimer** second)
{
    if (first == nullptr || second == nullptr)
        return 0;
    // Null and idle entries go last. The sort tests only for a result below 0, so two such entries
    // count as equal although this returns 1 for them in either order.
    if (*first == nullptr || (*first)->m_deadline.IsZero())
        return 1;
    if (*second == nullptr || (*second)->m_deadline.IsZero())
        return -1;
    return (*first)->m_deadline.CompareTime((*second)->m_deadline);
}

// The integrity checks of an entry of the running set.
long CTimerList::checkRunningEntry(const CTimer* timer) const
{
    if (timer == nullptr) {
        HVX_LOG_DEBUG('E', "Timer running list contains a NULL timer pointer");
        return TIMERLIST_ERROR_NULL_POINTER;
    }
    if (timer->m_deadline.IsZero()) {
        HVX_LOG_DEBUG('E', "Timer running list contains a timer that is not running");
        return TIMER_ERROR_TIMER_NOT_RUNNING;
    }
    return 0;
}

long CTimerList::CheckExpired()
{
    // Read once for the whole pass, so a timer that its callback restarts for a later time waits
    // for another pass instead of keeping this loop going.
    CTimeVal now;
    now.TimeStamp();
    for (;;) {
        CTimer* timer = nullptr;
        {
            // The lock is taken anew for each timer and dropped before its callback, which may
            // start or stop timers. That is why the emptiness, order and front are looked at again
            // every round.
            CManualLockGuard guard(m_lock);
            if (m_running.empty())
                return 0;
            if (!m_sorted) {
                std::sort(m_running.begin(), m_running.end(), [](const CTimer* a, const CTimer* b) {
                    return compareTimers(&a, &b) < 0;
                });
                m_sorted = true;
            }
            timer = m_running.front();
            const long check = checkRunningEntry(timer);
            if (check != 0)
                return check;
            if (timer->m_deadline.CompareTime(now) > 0)
                return 0;
            timer->m_running = false;
            m_running.erase(m_running.begin());
            if (m_running.size() <= 1)
                m_sorted = true;
            // Cleared here, so the callback may start the timer again and a
            // stop from another thread from now on finds it idle.
            timer->m_deadline = CTimeVal();
        }
        // invokeCallback rather than processExpiredTimer, which would clear the deadline again
        // without the lock and could erase a restart made by another thread.
        const long rc = timer->invokeCallback();
        if (rc != 0) {
            HVX_LOG_ERROR("CTimer::processExpiredTimer", rc);
            return rc;
        }
    }
}

long CTimerList::TimeToExpired(unsigned long& ms)
{
    CManualLockGuard guard(m_lock);
    if (m_running.empty()) {
        ms = 0xFFFFFFFFUL;
        return 0;
    }
    const CTimer* earliest = m_running.front();
    long rc = checkRunningEntry(earliest);
    if (rc != 0)
        return rc;
    // Only the minimum is needed, so an unsorted set is scanned once and left as it is; sorting
    // waits for CheckExpired.
    if (!m_sorted) {
        for (size_t i = 1; i < m_running.size(); ++i) {
            rc = checkRunningEntry(m_running[i]);
            if (rc != 0)
                return rc;
            if (m_running[i]->m_deadline.CompareTime(earliest->m_deadline) < 0)
                earliest = m_running[i];
        }
    }
    rc = earliest->TimeToExpired(ms);
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::TimeToExpired", rc);
    return rc;
}
