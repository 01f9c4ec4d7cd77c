#pragma once
#include <pthread.h>

#include <cstdint>

// Recursive mutex with a hold count; never logs, never fails.
class CManualLock {
public:
    explicit CManualLock(unsigned long unused = 0);
    virtual ~CManualLock();
    CManualLock(const CManualLock&) = delete;
    CManualLock& operator=(const CManualLock&) = delete;

    uint64_t Lock();
    uint64_t Unlock();
    bool TryLock();

private:
    pthread_mutex_t m_mutex;
    uint64_t m_holdCount = 0;
};

// Scoped hold of a CManualLock.
class CManualLockGuard {
public:
    explicit CManualLockGuard(CManualLock& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CManualLockGuard() { m_lock.Unlock(); }
    CManualLockGuard(const CManualLockGuard&) = delete;
    CManualLockGuard& operator=(const CManualLockGuard&) = delete;

private:
    CManualLock& m_lock;
};
