#include "foundation/ApiThread.h"

#include <cerrno>

#include "foundation/CAppLog.h"

std::set<pthread_t> ApiThread::sm_ThreadIdSet;
CManualLock ApiThread::sm_ThreadIdSetLock;

ApiThread::ApiThread(ApiRunnable* runnable, const char* name) : m_runnable(runnable), m_name(name) {}

ApiThread::~ApiThread()
{
    if (!m_started)
        return;
    // The thread reads this object until it ends: an owner that forgot to join
    // must not leave it running over freed memory.
    if (!m_joined) {
        if (pthread_equal(m_thread, pthread_self()))
            pthread_detach(m_thread);
        else
            pthread_join(m_thread, nullptr);
    }
    CManualLockGuard guard(sm_ThreadIdSetLock);
    sm_ThreadIdSet.erase(m_thread);
}

void ApiThread::remember(pthread_t thread)
{
    CManualLockGuard guard(sm_ThreadIdSetLock);
    sm_ThreadIdSet.insert(thread);
}

bool ApiThread::StartThread()
{
    if (m_started || m_runnable == nullptr)
        return false;
    const int error = pthread_create(&m_thread, nullptr, &ApiThread::threadProcedure, this);
    if (error != 0) {
        HVX_LOG_RC('E', "::pthread_create", error, nullptr);
        return false;
    }
    m_started = true;
    remember(m_thread);
    return true;
}

void* ApiThread::threadProcedure(void* self)
{
    auto* thread = static_cast<ApiThread*>(self);
    // The new thread may call into the library before its creator has
    // recorded it; it records itself first so it is never taken for an
    // application thread.
    remember(pthread_self());
    pthread_setname_np(pthread_self(), thread->m_name);
    thread->m_running.store(true);
    thread->m_runnable->run();
    thread->m_running.store(false);
    return nullptr;
}

void ApiThread::JoinThread()
{
    if (!m_started || m_joined || pthread_equal(m_thread, pthread_self())) {
        HVX_LOG_DEBUG('W', "Join called on invalid thread id or thread handle.");
        return;
    }
    pthread_join(m_thread, nullptr);
    m_joined = true;
}

bool ApiThread::IsApiThread()
{
    CManualLockGuard guard(sm_ThreadIdSetLock);
    return sm_ThreadIdSet.count(pthread_self()) != 0;
}
