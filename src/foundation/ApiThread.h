#pragma once
#include <pthread.h>

#include <atomic>
#include <set>

#include "foundation/CManualLock.h"

// What a library thread runs.
class ApiRunnable {
public:
    virtual ~ApiRunnable() = default;
    virtual void run() = 0;
};

// A thread of the library (IPC, connect, event notification, headend
// selection). Every thread it starts is remembered until the object goes, so
// public calls can recognise the library's own threads and skip the
// "App API Access" lock for them. The thread carries its name (at most 15
// characters, kept by the caller for the thread's life), so a debugger or
// /proc/<pid>/task/*/comm shows which is which.
class ApiThread {
public:
    ApiThread(ApiRunnable* runnable, const char* name);
    virtual ~ApiThread();
    ApiThread(const ApiThread&) = delete;
    ApiThread& operator=(const ApiThread&) = delete;

    bool StartThread();
    // Joins a started thread, unless it is the calling thread. The destructor
    // joins one that nobody joined.
    void JoinThread();
    bool IsRunning() const { return m_running.load(); }
    // Whether the thread was started, and whether it was joined since; read
    // them where the start and the join are kept apart by the caller.
    bool IsStarted() const { return m_started; }
    bool IsJoined() const { return m_joined; }
    // Whether the calling thread is this one (which cannot join itself).
    bool IsCallingThread() const { return m_started && pthread_equal(m_thread, pthread_self()); }

    static bool IsApiThread();

private:
    static void* threadProcedure(void* self);
    static void remember(pthread_t thread);

    ApiRunnable* m_runnable;
    const char* m_name;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_joined = false;
    std::atomic<bool> m_running{false};

    static std::set<pthread_t> sm_ThreadIdSet;
    static CManualLock sm_ThreadIdSetLock;
};
