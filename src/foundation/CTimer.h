#pragma once
#include "foundation/CTimeVal.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(TIMER);
constexpr long TIMER_ERROR_NO_CALLBACK = MakeResultCode(FACILITY_TIMER, 0x0A);
constexpr long TIMER_ERROR_TIMER_IS_ALREADY_ON_A_LIST = MakeResultCode(FACILITY_TIMER, 0x0B);
constexpr long TIMER_ERROR_TIMER_NOT_RUNNING = MakeResultCode(FACILITY_TIMER, 0x0C);
constexpr long TIMER_ERROR_UNKNOWN = MakeResultCode(FACILITY_TIMER, 0x0D);

class CTimerList;

class ITimerCB {
public:
    virtual void OnTimerExpired(void* context, unsigned long timerId) = 0;
    virtual ~ITimerCB() = default;
};

// A one-shot millisecond timer on a CTimerList. The thread that steps the list
// fires it by calling its callback once per start.
class CTimer {
public:
    using Callback = void (*)(void* context, unsigned long timerId);

    CTimer(long& result, CTimerList* list, Callback callback, void* context, unsigned long timerId);
    CTimer(long& result, CTimerList* list, ITimerCB* callback, void* context, unsigned long timerId);
    ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Arms the timer ms milliseconds from now; starting a started timer moves its deadline.
    long StartTimer(unsigned long ms);
    long StopTimer();
    // For a timer tested on its own: fires it when its deadline has passed.
    long CheckExpired();
    long processExpiredTimer();
    // Whole milliseconds until the deadline, rounded up so that a wait of that
    // length ends at or after it.
    long TimeToExpired(unsigned long& ms) const;
    long setTimerList(CTimerList* list);

    // Started and neither fired nor stopped since.
    bool IsRunning() const { return !m_deadline.IsZero(); }
    const CTimeVal& GetDeadline() const { return m_deadline; }

    // A callback that does nothing, for timers that only end a wait.
    static void EmptyOnTimerExpired(void*, unsigned long) {}

private:
    friend class CTimerList;
    long basicConstructor(CTimerList* list);
    // The callback alone; the deadline is the caller's.
    long invokeCallback();

    CTimerList* m_pTimerList = nullptr;
    bool m_running = false;
    ITimerCB* m_pCallbackObject = nullptr;
    Callback m_pCallbackFunction = nullptr;
    void* m_pContext = nullptr;
    unsigned long m_timerId = 0;
    CTimeVal m_deadline;
};
