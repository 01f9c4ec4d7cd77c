/*
 * Runs an IRunnable on a POSIX thread and hands its result to whoever joins it. Start passes
 * through createThread, GatedEntry and entryPoint to Run; WaitForCompletion joins, unpacks the
 * result and resets the object so that it can be started again. FireAndForget instead runs a clone
 * on a detached thread, which ends by calling the clone's Destroy. m_started lasts from creation
 * until the join, not just until Run returns, and m_haveHandle tells whether m_thread may be used.
 */
#include "foundation/CThread.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/CAppLog.h"

namespace {
constexpr unsigned int kInfinite = 0xFFFFFFFFU;

// Holds a new thread back until its creator has stored the thread's handle, so
// the thread's own first calls (IsCurrentThread, WaitForCompletion on itself)
// see it.
struct StartGate {
    // Locked by the creator before pthread_create and released once the handle is stored. Passing
    // through it also makes those writes visible to the new thread.
    std::mutex open;
    void* (*entry)(void*);
    void* argument;
};

void* GatedEntry(void* gate)
{
    auto* g = static_cast<StartGate*>(gate);
    g->open.lock();
    g->open.unlock();
    // The fields are copied out so that the gate can be freed before the entry runs. The entry may
    // not return at all, when TerminateSelf ends the thread, and a later delete would then be
    // skipped.
    void* (*entry)(void*) = g->entry;
    void* argument = g->argument;
    delete g;
    return entry(argument);
}
} // namespace

CThread::CThread(unsigned int stackSize) : m_pRunnable(this), m_stackSize(stackSize) {}

// The runnable is borrowed: nothing here deletes it, so it must outlive the run.
CThread::CThread(IRunnable& runnable, unsigned int stackSize) : m_pRunnable(&runnable), m_stackSize(stackSize) {}

CThread::CThread(long& result, IRunnable* runnable, unsigned int stackSize)
    : m_pRunnable(runnable), m_stackSize(stackSize)
{
    // A constructor returns no code, so the outcome goes into result. invokeRun calls through the
    // pointer unchecked, so the object may be started only when result is 0.
    result = 0;
    if (runnable == nullptr) {
        HVX_LOG_DEBUG('E', "IRunnable is NULL");
        result = THREAD_ERROR_BAD_PARAMETER;
    }
}

// A copy of an object that runs itself runs the copy, not the original.
CThread::CThread(CThread& other)
    : IRunnable(), m_pRunnable(other.m_pRunnable == &other ? this : other.m_pRunnable),
      m_name(other.m_name), m_stackSize(other.m_stackSize)
{
}

CThread::~CThread()
{
    // Only an object that runs itself is reported; a separate runnable's members do not vanish
    // with this object.
    if (m_pRunnable == this && m_running && m_started && m_haveHandle && !m_fireAndForget && !IsCurrentThread()) {
        // The subclass part of this object is already destroyed while its Run
        // still executes: a fault of the subclass.
        HVX_LOG_DEBUG('E', "Thread object destroyed while its own Run is still executing, Reference: '%p'; "
                           "its subclass must join the thread in its own destructor",
                      static_cast<void*>(this));
#ifdef HVX_TEST_HOOKS
        std::fprintf(stderr, "CThread %p destroyed while its own Run is still executing\n", static_cast<void*>(this));
        std::abort();
#endif
    }
    // entryPoint still writes m_running after Run has returned, so the members must outlast the
    // thread; this call waits for it.
    StaticKill();
}

// Disposes of nothing. A subclass whose Clone returns an object must override this as well,
// because the fire-and-forget path relies on it to dispose of the clone.
void CThread::Destroy() { HVX_LOG_DEBUG('E', "IRunnable::Destroy not Implemented"); }

long CThread::createThread(EntryPoint entry, void* argument)
{
    // Stays true after Run has ended until the thread is joined, so a finished but unjoined thread
    // also blocks a new start.
    if (m_started)
        return THREAD_ERROR_INVALID_STATE;
    // Set before the thread exists because a clone may already be gone when pthread_create
    // returns. The failure paths below take it back, so that creation can be tried again.
    m_started = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A stack size of 0 keeps the platform's default; pthread_attr_setstacksize rejects sizes
    // below the system minimum.
    if (m_stackSize != 0 && pthread_attr_setstacksize(&attributes, m_stackSize) != 0) {
        pthread_attr_destroy(&attributes);
        m_started = false;
        HVX_LOG_DEBUG('E', "Invalid stack size");
        return THREAD_ERROR_INVALID_STACK_SIZE;
    }
    // A fire-and-forget clone may be gone as soon as its thread exists: it is
    // created detached and nothing of it is touched after the creation.
    const bool fireAndForget = m_fireAndForget;
    // Kept for the log line at the end, which prints the address without touching the object.
    const void* self = this;
    int rc;
    if (fireAndForget) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        // The creator drops this handle; the clone's own thread records it through
        // CacheCurrentThreadID.
        pthread_t detached;
        rc = pthread_create(&detached, &attributes, entry, argument);
    } else {
        auto* gate = new StartGate{{}, entry, argument};
        gate->open.lock();
        pthread_t thread;
        rc = pthread_create(&thread, &attributes, GatedEntry, gate);
        if (rc == 0) {
            m_thread = thread;
            m_haveHandle = true;
        }
        // After a successful creation the gate belongs to the new thread, which may delete it as
        // soon as it is unlocked, so it must not be used from here on. After a failure no thread
        // exists to free it, and it must be unlocked before its mutex is destroyed.
        gate->open.unlock();
        if (rc != 0)
            delete gate;
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        // Valid for a clone too: no thread was created, so nothing has disposed of it.
        m_started = false;
        HVX_LOG_ERROR("pthread_create", rc);
        return THREAD_ERROR_CREATE_FAILED;
    }
    HVX_LOG_DEBUG('I', "A thread has been successfully created, Reference: '%p', System ID: '%d', Fire and Forget: '%s'",
                  self, 0, fireAndForget ? "YES" : "NO");
    return 0;
}

long CThread::Start()
{
    // Set before the thread exists, so a destructor right after Start sees it.
    m_running = true;
    const long rc = createThread(entryPoint, this);
    if (rc != 0)
        m_running = false;
    return rc;
}

long CThread::FireAndForget()
{
    if (m_started)
        return THREAD_ERROR_INVALID_STATE;
    CThread* clone = Clone();
    if (clone == nullptr)
        return THREAD_ERROR_NOT_IMPLEMENTED;
    clone->m_fireAndForget = true;
    // Success means only that the thread exists; a failing Run is logged but not reported to the
    // caller. From here the clone belongs to its thread and must not be touched. This object
    // itself stays unstarted.
    const long rc = clone->createThread(fireAndForgetEntryPoint, clone);
    if (rc != 0)
        clone->Destroy(); // no thread will dispose of it
    return rc;
}

long CThread::invokeRun(IRunnable* runnable)
{
    const long rc = runnable->Run();
    if (rc != 0)
        HVX_LOG_ERROR("IRunnable::Run", rc);
    return rc;
}

void* CThread::entryPoint(void* thread)
{
    auto* self = static_cast<CThread*>(thread);
    // Linux refuses names longer than 15 characters, and the result is ignored, so such a thread
    // simply keeps its previous name.
    pthread_setname_np(pthread_self(), self->m_name);
    const long rc = invokeRun(self->m_pRunnable);
    self->m_running = false;
    // The result travels inside the pointer value and WaitForCompletion narrows it to unsigned
    // int, so a Run result of -1 arrives as 4294967295.
    return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
}

void* CThread::fireAndForgetEntryPoint(void* clone)
{
    CThread* thread = static_cast<CThread*>(clone);
    pthread_setname_np(pthread_self(), thread->m_name);
    // No creator stores the handle in this mode, so the thread does it before Run, where
    // IsCurrentThread may be needed.
    thread->CacheCurrentThreadID();
    invokeRun(thread);
    // The clone may be gone after this call, so nothing may use it afterwards.
    thread->Destroy();
    return nullptr;
}

long CThread::WaitForCompletion(unsigned int& exitCode, unsigned int timeoutMs)
{
    if (!m_started)
        return THREAD_ERROR_INVALID_STATE;
    // A thread that joined itself would wait for its own end.
    if (IsCurrentThread()) {
        HVX_LOG_DEBUG('E', "Thread attempting to wait for completion of itself, Reference: '%p', System ID: '%d'",
                      static_cast<void*>(this), 0);
        return THREAD_ERROR_INVALID_CALLER;
    }
    if (timeoutMs != kInfinite)
        return THREAD_ERROR_BAD_PARAMETER;
    if (!m_haveHandle)
        return THREAD_ERROR_INVALID_STATE;
    void* exitValue = nullptr;
    const int rc = pthread_join(m_thread, &exitValue);
    if (rc != 0) {
        HVX_LOG_ERROR("pthread_join", rc);
        return THREAD_ERROR_POSIX_JOIN_FAILED;
    }
    exitCode = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(exitValue));
    // Cleared only after a successful join, since a handle must not be joined twice. The object
    // can then be started again, and StaticKill finds nothing left to do.
    m_started = false;
    m_haveHandle = false;
    m_thread = pthread_t();
    HVX_LOG_DEBUG('I', "Thread has successfully completed execution, Reference: '%p', System ID: '%d'",
                  static_cast<void*>(this), 0);
    return 0;
}

// Without a stored handle m_thread is just a zero-initialized value that identifies no thread, so
// m_haveHandle is tested first.
bool CThread::IsCurrentThread() const { return m_haveHandle && pthread_equal(m_thread, pthread_self()) != 0; }

long CThread::TerminateSelf(unsigned int exitCode)
{
    if (!IsCurrentThread())
        return THREAD_ERROR_INVALID_CALLER;
    // pthread_exit does not return to entryPoint, which would otherwise clear this flag. The exit
    // code reaches the joiner the same way as a Run result.
    m_running = false;
    pthread_exit(reinterpret_cast<void*>(static_cast<uintptr_t>(exitCode)));
}

void CThread::CacheCurrentThreadID()
{
    m_thread = pthread_self();
    m_haveHandle = true;
}

void CThread::JoinBeforeDestruction()
{
    if (!m_started || m_fireAndForget || IsCurrentThread())
        return;
    unsigned int exitCode = 0;
    // Blocks until Run ends, however long that takes. Success clears m_started, so the base
    // destructor has no thread left to wait for.
    const long rc = WaitForCompletion(exitCode, kInfinite);
    if (rc != 0)
        HVX_LOG_ERROR("CThread::WaitForCompletion", rc);
}

void CThread::StaticKill()
{
    if (!m_started)
        return;
    // A fire-and-forget thread was created detached and owns itself.
    if (!m_fireAndForget && m_haveHandle) {
        if (IsCurrentThread()) {
            // A thread cannot join itself; detaching lets the system release its resources when it
            // ends.
            pthread_detach(m_thread);
        } else {
            // Cancelling would unwind C++ frames and could leave locks held:
            // wait for the run to end instead.
            HVX_LOG_DEBUG('W', "Waiting for unexpectedly running thread to end, Reference: '%p'",
                          static_cast<void*>(this));
            const int rc = pthread_join(m_thread, nullptr);
            if (rc != 0)
                HVX_LOG_ERROR("pthread_join", rc);
        }
    }
    // Reset even when the join failed, so a second call does nothing.
    m_started = false;
    m_haveHandle = false;
    m_thread = pthread_t();
}
