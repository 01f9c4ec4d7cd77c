/*
 * Wraps a recursive pthread mutex and counts its holds: Lock and TryLock take the mutex and then
 * record the hold through noteHold, while Unlock and the destructor ask heldByCaller before giving
 * one back.
 */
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
    // Only the owner's holds can be given back; another thread's would fail.
    if (heldByCaller()) {
        while (m_holdCount > 0) {
            if (--m_holdCount == 0)
                m_owned.store(false);
            pthread_mutex_unlock(&m_mutex);
        }
    }
    pthread_mutex_destroy(&m_mutex);
}

bool CManualLock::heldByCaller() const
{
    // m_owner keeps the last holder's id after release, so m_owned has to be tested too.
    return m_owned.load() && pthread_equal(m_owner.load(), pthread_self());
}

void CManualLock::noteHold()
{
    if (++m_holdCount == 1) {
        m_owner.store(pthread_self());
        m_owned.store(true);
    }
}

uint64_t CManualLock::Lock()
{
    pthread_mutex_lock(&m_mutex);
    noteHold();
    return m_holdCount;
}

uint64_t CManualLock::Unlock()
{
    if (!heldByCaller() || m_holdCount == 0)
        return 0;
    // Count and flag change before the mutex is released, because afterwards another thread may be
    // writing them; the local copy is returned.
    const uint64_t count = --m_holdCount;
    if (count == 0)
        m_owned.store(false);
    pthread_mutex_unlock(&m_mutex);
    return count;
}

bool CManualLock::TryLock()
{
    if (pthread_mutex_trylock(&m_mutex) != 0)
        return false;
    noteHold();
    return true;
}
