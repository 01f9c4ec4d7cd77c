#pragma once
#include <cstdint>
#include <vector>

#include "foundation/CEventList.h"
#include "foundation/CManualLock.h"
#include "foundation/CTimerList.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(EXECUTIONCONTEXT);
constexpr long EXECUTIONCONTEXT_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_EXECUTIONCONTEXT, 0x0A);
constexpr long EXECUTIONCONTEXT_ERROR_UNKNOWN = MakeResultCode(FACILITY_EXECUTIONCONTEXT, 0x0B);

// The event loop of one thread: an event list and a timer list under a
// process-wide instance id. Components acquire the context of the thread they
// run on, put their events and timers on its lists, and the owning thread
// steps it with WaitOnTimersAndEvents; every callback runs on that thread.
class CExecutionContext {
public:
    using INSTANCE_ID = unsigned int;
    static constexpr INSTANCE_ID INSTANCE_ID_API = 0;
    static constexpr INSTANCE_ID INSTANCE_ID_CONNECTION_MANAGER = 2;

    struct INSTANCE_INFO {
        CExecutionContext* pInstance = nullptr;
        uint32_t uiAcquisitionCount = 0;
    };

    // Refuses an id that exists with EXECUTIONCONTEXT_ERROR_ALREADY_INITIALIZED.
    static long CreateMultitonInstance(CExecutionContext*& instance, INSTANCE_ID id);
    static CExecutionContext* acquireInstance(INSTANCE_ID id);
    // Acquires the instance of id, made first when there is none; null (the
    // failure in result) when it cannot be made.
    static CExecutionContext* acquireOrCreateInstance(INSTANCE_ID id, long& result);
    static unsigned int GetAcquisitionCount(INSTANCE_ID id);
    void releaseInstance();

    // One step: waits on the events for at most maxMs or until the next timer
    // is due, runs the callbacks of signalled events, then the expired timers.
    // A time-out is the ordinary way to reach the timers and returns 0. A wait
    // that keeps failing is logged at the 1st, 2nd, 4th, 8th... failure in a
    // row, and each failed step sleeps (10 ms doubling to 1 s, never beyond
    // the step's own wait) so a caller's loop cannot spin on it.
    long WaitOnTimersAndEvents(unsigned long maxMs, bool unused);
    // maxMs 0 (a poll) when noWait, else no limit.
    long WaitOnTimersAndEvents(bool noWait);
    // Catches an integer passed where the bool form would silently take it.
    template <class T>
    long WaitOnTimersAndEvents(T) = delete;

    INSTANCE_ID GetInstanceId() const { return m_instanceId; }
    CEventList* GetEventList() { return &m_eventList; }
    CTimerList* GetTimerList() { return &m_timerList; }

private:
    CExecutionContext(long& result, INSTANCE_ID id);
    ~CExecutionContext() = default;
    CExecutionContext(const CExecutionContext&) = delete;
    CExecutionContext& operator=(const CExecutionContext&) = delete;

    INSTANCE_ID m_instanceId;
    CEventList m_eventList;
    CTimerList m_timerList;
    // Failed waits in a row; only the stepping thread touches it.
    unsigned m_waitFailures = 0;

    static std::vector<INSTANCE_INFO> sm_InstanceVector;
    static CManualLock sm_AcquisitionLock;
};
