/*
 * Ties one level of a shared access lock to a scope: a granted Lock is remembered in m_locked, and
 * the destructor gives that level back.
 */
#include "api/CAutoReleaseSharedAccessLock.h"

#include "foundation/CAppLog.h"

CAutoReleaseSharedAccessLock::CAutoReleaseSharedAccessLock(std::shared_ptr<CSharedAccessLock> lock)
    : m_lock(std::move(lock))
{
}

CAutoReleaseSharedAccessLock::~CAutoReleaseSharedAccessLock()
{
    if (m_locked) {
        // Unlock identifies the holder by the calling thread, so the guard must be destroyed on
        // the thread that locked it.
        const long result = m_lock->Unlock();
        if (result != 0)
            CAppLog::LogReturnCode("~CAutoReleaseSharedAccessLock", __FILE__, __LINE__, 'E',
                                   "CSharedAccessUnlock::Unlock", static_cast<unsigned>(result), nullptr, nullptr);
    }
    m_lock.reset();
}

long CAutoReleaseSharedAccessLock::Lock(CSharedAccessLock::LockRequestType type)
{
    if (!m_lock)
        return GLOBAL_ERROR_NULL_POINTER;
    // A guard holds at most one level; a second Lock on it would leak the first.
    if (m_locked)
        return GLOBAL_ERROR_ALREADY_INITIALIZED;
    const long result = m_lock->Lock(type);
    m_locked = result == 0;
    return result;
}
