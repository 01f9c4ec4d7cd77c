/*
 * Keeps event-loop contexts in a process-wide vector indexed by instance id, and steps a context
 * through its events and timers. Creating a context counts as its first acquisition, each later
 * acquire adds one, and the last releaseInstance deletes it. One static lock guards the vector and
 * the counts; the stepping code does not take it. A step limits its wait by the next timer, lets
 * the event list wait and run callbacks, then checks the timers.
 */
#include "foundation/CExecutionContext.h"

#include <algorithm>
#include <exception>

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/qrn_select.h"

std::vector<CExecutionContext::INSTANCE_INFO> CExecutionContext::sm_InstanceVector;
CManualLock CExecutionContext::sm_AcquisitionLock(500);

namespace {
constexpr unsigned long kUnlimited = 0xFFFFFFFFUL;
constexpr unsigned long kDefaultWaitMs = 1000;
constexpr unsigned long kFirstBackOffMs = 10;
constexpr unsigned long kLongestBackOffMs = 1000;

// A power of two has a single bit set, so clearing the lowest set bit leaves 0: 8 & 7 is 0, while
// 6 & 5 is 4.
bool IsPowerOfTwo(unsigned n) { return n != 0 && (n & (n - 1)) == 0; }
} // namespace

CExecutionContext::CExecutionContext(long& result, INSTANCE_ID id) : m_instanceId(id)
{
    result = 0;
}

long CExecutionContext::CreateMultitonInstance(CExecutionContext*& instance, INSTANCE_ID id)
{
    CManualLockGuard guard(sm_AcquisitionLock);
    instance = nullptr;
    // The id is the index, so creating id 2 in an empty vector makes three slots, and slots 0 and
    // 1 stay null with a count of 0.
    if (sm_InstanceVector.size() < static_cast<size_t>(id) + 1) {
        try {
            sm_InstanceVector.resize(static_cast<size_t>(id) + 1);
        } catch (const std::exception&) {
            HVX_LOG_ERROR("std::vector::resize", EXECUTIONCONTEXT_ERROR_MEMALLOC_FAILED);
            return EXECUTIONCONTEXT_ERROR_MEMALLOC_FAILED;
        }
    }
    // Taken after the resize, which may move the slots, and valid only while the lock is held.
    INSTANCE_INFO& slot = sm_InstanceVector[id];
    if (slot.pInstance != nullptr || slot.uiAcquisitionCount != 0) {
        HVX_LOG_DEBUG('E', "Attempting to create a multiton instance class that already exists");
        return EXECUTIONCONTEXT_ERROR_ALREADY_INITIALIZED;
    }
    long rc = 0;
    slot.pInstance = new CExecutionContext(rc, id);
    slot.uiAcquisitionCount = 1;
    instance = slot.pInstance;
    return 0;
}

CExecutionContext* CExecutionContext::acquireInstance(INSTANCE_ID id)
{
    CManualLockGuard guard(sm_AcquisitionLock);
    if (id >= sm_InstanceVector.size() || sm_InstanceVector[id].pInstance == nullptr)
        return nullptr;
    ++sm_InstanceVector[id].uiAcquisitionCount;
    return sm_InstanceVector[id].pInstance;
}

CExecutionContext* CExecutionContext::acquireOrCreateInstance(INSTANCE_ID id, long& result)
{
    // Held across lookup and creation so that two threads cannot both find the slot empty. Both
    // calls below take the same lock again, so it has to allow that for its owning thread.
    CManualLockGuard guard(sm_AcquisitionLock);
    result = 0;
    if (CExecutionContext* context = acquireInstance(id))
        return context;
    CExecutionContext* created = nullptr;
    result = CreateMultitonInstance(created, id);
    return result == 0 ? created : nullptr;
}

unsigned int CExecutionContext::GetAcquisitionCount(INSTANCE_ID id)
{
    CManualLockGuard guard(sm_AcquisitionLock);
    if (id >= sm_InstanceVector.size())
        return 0;
    return sm_InstanceVector[id].uiAcquisitionCount;
}

void CExecutionContext::releaseInstance()
{
    CManualLockGuard guard(sm_AcquisitionLock);
    if (m_instanceId >= sm_InstanceVector.size()) {
        HVX_LOG_DEBUG('W', "Releasing an execution context instance that does not exist in the multiton vector");
        delete this;
        return;
    }
    INSTANCE_INFO& slot = sm_InstanceVector[m_instanceId];
    // The slot may belong to another context with the same id, so its pointer and count are left
    // alone and only this object is deleted.
    if (slot.pInstance != this) {
        HVX_LOG_DEBUG('W', "Releasing an execution context instance that does not match the multiton vector");
        delete this;
        return;
    }
    if (slot.uiAcquisitionCount > 1) {
        --slot.uiAcquisitionCount;
        return;
    }
    if (slot.uiAcquisitionCount == 0)
        HVX_LOG_DEBUG('E', "Releasing an execution context instance with a multiton acquisition count of zero");
    // Emptied under the lock before the delete, so no acquire can return the dying object and the
    // id can be created again. The guard outlives the object, which works because the lock is
    // static.
    slot = INSTANCE_INFO();
    delete this;
}

long CExecutionContext::WaitOnTimersAndEvents(unsigned long maxMs, bool unused)
{
    unsigned long wait = 0;
    if (maxMs != 0) {
        unsigned long untilTimer = 0;
        const long rc = m_timerList.TimeToExpired(untilTimer);
        if (rc != 0) {
            HVX_LOG_RC('W', "CTimerList::TimeToExpired", rc, "Defaulting to %d ms event wait",
                       static_cast<int>(kDefaultWaitMs));
            untilTimer = kDefaultWaitMs;
        }
        // The shortest limit wins: a timer due in 250 ms with maxMs 1000 gives a wait of 250. The
        // cap keeps the value within 32 bits for the cast below.
        wait = std::min(std::min(untilTimer, maxMs), kUnlimited);
    }

    long rc = m_eventList.WaitOnEvents(static_cast<unsigned int>(wait), unused);
    if (rc != 0 && rc != EVENT_ERROR_WAIT_TIMEOUT) {
        // A failed wait returns at once; repeated, it would spin the caller's
        // loop and flood the log with the same record.
        ++m_waitFailures;
        if (m_waitFailures == 1)
            HVX_LOG_ERROR("CEventList::WaitOnEvents", rc);
        else if (IsPowerOfTwo(m_waitFailures))
            HVX_LOG_RC('E', "CEventList::WaitOnEvents", rc, "failed %u times in a row", m_waitFailures);
        // The 1st failure gives 10 ms, the 4th 80 ms, and the 8th 1280 ms, cut to 1000. Stopping
        // at 7 doublings keeps the shift in range however long the failures go on.
        const unsigned doublings = std::min(m_waitFailures - 1, 7U);
        const unsigned long backOff = std::min(kFirstBackOffMs << doublings, kLongestBackOffMs);
        milliseconds_sleep(static_cast<int>(std::min(backOff, wait)));
        return rc;
    }
    // A time-out counts as a good wait and also ends the row of failures.
    m_waitFailures = 0;
    rc = m_timerList.CheckExpired();
    if (rc != 0) {
        HVX_LOG_ERROR("CTimerList::CheckExpired", rc);
        return rc;
    }
    return 0;
}

long CExecutionContext::WaitOnTimersAndEvents(bool noWait)
{
    return WaitOnTimersAndEvents(noWait ? 0UL : kUnlimited, false);
}
