#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

// Recursive mutex with a hold count; never logs, never fails. Each Lock needs
// its Unlock. Also a standard Lockable (lock/unlock/try_lock), so it works with
// std::unique_lock and std::condition_variable_any; a wait there releases one
// level only, so a thread must not wait while it holds the lock recursively.
class CManualLock {
public:
    explicit CManualLock(unsigned long unused = 0);
    virtual ~CManualLock();
    CManualLock(const CManualLock&) = delete;
    CManualLock& operator=(const CManualLock&) = delete;

    // The new hold count.
    uint64_t Lock();
    // The new hold count; 0 and nothing done when the calling thread holds none.
    uint64_t Unlock();
    bool TryLock();

    void lock() { Lock(); }
    void unlock() { Unlock(); }
    bool try_lock() { return TryLock(); }

private:
    bool heldByCaller() const;
    void noteHold();

    pthread_mutex_t m_mutex;
    uint64_t m_holdCount = 0;
    // Set while some thread holds the mutex, so a thread that holds nothing
    // cannot release another thread's hold or corrupt its count.
    std::atomic<pthread_t> m_owner{};
    std::atomic<bool> m_owned{false};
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
