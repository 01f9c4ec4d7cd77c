/*
 * Arms, stops and fires a single timer, whose state is a deadline that is zero while idle.
 * Construction attaches the timer to a list through AddTimer, which calls back into setTimerList.
 * Start and stop change the deadline and the list's running set together under the list's lock.
 * Without a list, the timer fires only through its own CheckExpired.
 */
#include "foundation/CTimer.h"

#include "foundation/CAppLog.h"
#include "foundation/CTimerList.h"

CTimer::CTimer(long& result, CTimerList* list, Callback callback, void* context, unsigned long timerId)
    : m_pCallbackFunction(callback), m_pContext(context), m_timerId(timerId)
{
    result = basicConstructor(list);
}

CTimer::CTimer(long& result, CTimerList* list, ITimerCB* callback, void* context, unsigned long timerId)
    : m_pCallbackObject(callback), m_pContext(context), m_timerId(timerId)
{
    result = basicConstructor(list);
}

long CTimer::basicConstructor(CTimerList* list)
{
    if (list != nullptr) {
        const long rc = list->AddTimer(this);
        if (rc != 0) {
            HVX_LOG_ERROR("CTimerList::AddTimer", rc);
            HVX_LOG_ERROR("CTimer::basicConstructor", rc);
            return rc;
        }
    }
    // Reached with no callback only when there is no list, because setTimerList already turns such
    // a timer away with TIMER_ERROR_NO_CALLBACK.
    if (m_pCallbackObject == nullptr && m_pCallbackFunction == nullptr)
        return TIMER_ERROR_BAD_PARAMETER;
    return 0;
}

CTimer::~CTimer()
{
    if (m_pTimerList != nullptr) {
        const long rc = m_pTimerList->RemoveTimer(this);
        if (rc != 0)
            HVX_LOG_ERROR("CTimerList::RemoveTimer", rc);
    }
}

long CTimer::setTimerList(CTimerList* list)
{
    if (list != nullptr) {
        // Refuses even the same list again, so a timer cannot get into m_timers twice.
        if (m_pTimerList != nullptr)
            return TIMER_ERROR_TIMER_IS_ALREADY_ON_A_LIST;
        if (m_pCallbackObject == nullptr && m_pCallbackFunction == nullptr)
            return TIMER_ERROR_NO_CALLBACK;
    }
    m_pTimerList = list;
    return 0;
}

long CTimer::StartTimer(unsigned long ms)
{
    CTimerList* list = m_pTimerList;
    // Stands in when there is no list, so that the guard below has a lock to hold either way.
    CManualLock unlisted;
    CManualLockGuard guard(list != nullptr ? list->GetLock() : unlisted);
    // The deadline must be set before the timer joins the running set, which is ordered by it. At
    // 10.700000, a start of 1500 ms gives 12.200000.
    m_deadline.TimeStamp();
    m_deadline += CTimeVal::FromMilliseconds(ms);
    if (m_pTimerList != nullptr) {
        const long rc = m_pTimerList->addTimerToRunning(this);
        if (rc != 0) {
            HVX_LOG_ERROR("CTimerList::addTimerToRunning", rc);
            m_deadline = CTimeVal();
            return rc;
        }
    }
    return 0;
}

long CTimer::StopTimer()
{
    CTimerList* list = m_pTimerList;
    CManualLock unlisted;
    CManualLockGuard guard(list != nullptr ? list->GetLock() : unlisted);
    // Cleared under the same lock as the removal, since a running entry with a zero deadline
    // counts as corrupt. A callback that the list has already begun is not waited for.
    m_deadline = CTimeVal();
    if (m_pTimerList != nullptr) {
        const long rc = m_pTimerList->removeTimerFromRunning(this);
        if (rc != 0) {
            HVX_LOG_ERROR("CTimerList::removeTimerFromRunning", rc);
            return rc;
        }
    }
    return 0;
}

long CTimer::CheckExpired()
{
    if (m_deadline.IsZero())
        return TIMER_ERROR_TIMER_NOT_RUNNING;
    CTimeVal now;
    now.TimeStamp();
    if (m_deadline.CompareTime(now) > 0)
        return 0;
    if (m_pTimerList != nullptr) {
        const long rc = m_pTimerList->removeTimerFromRunning(this);
        if (rc != 0) {
            HVX_LOG_ERROR("CTimerList::removeTimerFromRunning", rc);
            return rc;
        }
    }
    const long rc = processExpiredTimer();
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::processExpiredTimer", rc);
    return rc;
}

long CTimer::processExpiredTimer()
{
    // Cleared first, so the callback may start this timer again.
    m_deadline = CTimeVal();
    return invokeCallback();
}

long CTimer::invokeCallback()
{
    if (m_pCallbackObject != nullptr)
        m_pCallbackObject->OnTimerExpired(m_pContext, m_timerId);
    else if (m_pCallbackFunction != nullptr)
        m_pCallbackFunction(m_pContext, m_timerId);
    else
        return TIMER_ERROR_NO_CALLBACK;
    return 0;
}

long CTimer::TimeToExpired(unsigned long& ms) const
{
    if (m_deadline.IsZero())
        return TIMER_ERROR_TIMER_NOT_RUNNING;
    CTimeVal now;
    now.TimeStamp();
    CTimeVal remaining = m_deadline;
    remaining -= now;
    // The added 999 rounds up: 1 microsecond left gives 1 ms, 2.000400 s gives 2001, exactly 2 s
    // gives 2000. A deadline already past was clamped to zero by the subtraction and gives 0.
    ms = static_cast<unsigned long>(remaining.tv_sec) * 1000UL +
         (static_cast<unsigned long>(remaining.tv_usec) + 999UL) / 1000UL;
    return 0;
}
