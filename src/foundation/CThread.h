#pragma once
#include <pthread.h>

#include <atomic>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(THREAD);
constexpr long THREAD_ERROR_CREATE_FAILED = MakeResultCode(FACILITY_THREAD, 0x0A);
constexpr long THREAD_ERROR_INVALID_STACK_SIZE = MakeResultCode(FACILITY_THREAD, 0x0B);
constexpr long THREAD_ERROR_INVALID_CALLER = MakeResultCode(FACILITY_THREAD, 0x0C);
constexpr long THREAD_ERROR_INVALID_STATE = MakeResultCode(FACILITY_THREAD, 0x0D);
constexpr long THREAD_ERROR_POSIX_JOIN_FAILED = MakeResultCode(FACILITY_THREAD, 0x0E);
constexpr long THREAD_ERROR_WIN_GET_EXIT_CODE_THREAD_FAILED = MakeResultCode(FACILITY_THREAD, 0x0F);
constexpr long THREAD_ERROR_WIN_WAIT_FAILED = MakeResultCode(FACILITY_THREAD, 0x10);
constexpr long THREAD_ERROR_WIN_WAIT_TIMEOUT = MakeResultCode(FACILITY_THREAD, 0x11);
constexpr long THREAD_ERROR_COM_INIT_FAILED = MakeResultCode(FACILITY_THREAD, 0x12);
constexpr long THREAD_ERROR_UNKNOWN = MakeResultCode(FACILITY_THREAD, 0x13);

class IRunnable {
public:
    virtual long Run() = 0;
    virtual ~IRunnable() = default;
};

// A POSIX thread that runs an IRunnable (itself, for subclasses that override
// Run) and is joined by its creator to collect the run's result. In
// fire-and-forget mode a clone runs on a thread nobody joins and disposes of
// itself through Destroy. The object is used by its creator thread only.
//
// A subclass that runs itself must end and join its thread in its own
// destructor (JoinBeforeDestruction): by the time the base destructor runs,
// the subclass's members are gone while its Run may still read them. The base
// logs an error when it finds such a thread still running (and the test
// build aborts there).
class CThread : public IRunnable {
public:
    explicit CThread(unsigned int stackSize = 0);
    CThread(IRunnable& runnable, unsigned int stackSize = 0);
    CThread(long& result, IRunnable* runnable, unsigned int stackSize = 0);
    CThread(CThread& other);
    ~CThread() override;
    CThread& operator=(const CThread&) = delete;

    long Run() override { return 0; }
    virtual CThread* Clone() { return nullptr; }
    virtual void Destroy();

    long Start();
    long FireAndForget();
    // Joins the thread; only 0xFFFFFFFF (no limit) is accepted as timeout.
    long WaitForCompletion(unsigned int& exitCode, unsigned int timeoutMs);
    bool IsCurrentThread() const;
    // Ends the calling thread with exitCode when it is this object's thread.
    long TerminateSelf(unsigned int exitCode);
    void CacheCurrentThreadID();
    // The name the thread carries (at most 15 characters; the text must live
    // as long as this object), so a debugger shows which thread is which.
    // Set before Start; a clone keeps it.
    void SetName(const char* name) { m_name = name; }
    static pthread_t GetCurrentThreadID() { return pthread_self(); }
    // The destructor's step: waits for a thread that is still running (it is
    // never cancelled) and forgets it.
    void StaticKill();

protected:
    // For the destructor of a subclass that runs itself, once it has told its
    // Run to end: joins the thread unless it is not started or is the caller.
    void JoinBeforeDestruction();

private:
    using EntryPoint = void* (*)(void*);
    long createThread(EntryPoint entry, void* argument);
    static void* entryPoint(void* thread);
    static void* fireAndForgetEntryPoint(void* clone);
    static long invokeRun(IRunnable* runnable);

    bool m_started = false;
    IRunnable* m_pRunnable;
    const char* m_name = "hvx-thread";
    unsigned int m_stackSize;
    bool m_fireAndForget = false;
    pthread_t m_thread{};
    bool m_haveHandle = false;
    // From Start until the runnable's Run has returned.
    std::atomic<bool> m_running{false};
};
