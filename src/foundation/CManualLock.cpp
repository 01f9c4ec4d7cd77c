#include "foundation/CManualLock.h"

CManualLock::CManualLock(unsigned long)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CManualLock::~CManualLock()
{
    while (m_holdCount > 0) {
        --m_holdCount;
        pthread_mutex_unlock(&m_mutex);
    }
    pthread_mutex_destroy(&m_mutex);
}

uint64_t CManualLock::Lock()
{
    pthread_mutex_lock(&m_mutex);
    return ++m_holdCount;
}

uint64_t CManualLock::Unlock()
{
    if (m_holdCount == 0)
        return 0;
    uint64_t count = --m_holdCount;
    pthread_mutex_unlock(&m_mutex);
    return count;
}

bool CManualLock::TryLock()
{
    if (pthread_mutex_trylock(&m_mutex) != 0)
        return false;
    ++m_holdCount;
    return true;
}
