#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/CManualLock.h"

// A named, re-entrant reader/writer lock. Waiting requests form a first-in
// first-out list in which waiting shared requests are bundled into groups; the
// fail-fast kinds refuse at once instead of waiting behind an exclusive holder
// or an exclusive waiter, so a library thread never blocks behind a rebuild of
// the client internals that itself waits for that thread.
class CSharedAccessLock {
public:
    enum LockRequestType : uint32_t {
        EXCLUSIVE = 0,
        SHARED = 1,
        PRIORITY_SHARED = 2,
        EXCLUSIVE_FAIL_IF_EXCLUSIVE = 3,
        SHARED_FAIL_IF_EXCLUSIVE = 4,
    };
    enum LockState : uint32_t {
        UNLOCKED = 0,
        HELD_EXCLUSIVE = 1,
        HELD_SHARED = 2,
    };

    // The lock waits and wakes only through these two virtuals, so a caller may
    // hand in a derived object (tests use one to see who waits).
    class CWaitNotify : public std::condition_variable_any {
    public:
        CWaitNotify() = default;
        virtual ~CWaitNotify() = default;
        virtual void notify_all() { std::condition_variable_any::notify_all(); }
        virtual void wait(std::unique_lock<CManualLock>& lock) { std::condition_variable_any::wait(lock); }
    };

    // One waiting exclusive request, or a group of waiting shared requests.
    class PendingRequests {
    public:
        PendingRequests(bool exclusive, pthread_t thread) : m_exclusive(exclusive), m_threads{thread} {}
        virtual ~PendingRequests() = default;

        bool m_exclusive;
        std::set<pthread_t> m_threads;
    };

    using ThreadIdFunction = pthread_t (*)();

    CSharedAccessLock(const std::string& name, ThreadIdFunction threadId, std::unique_ptr<CWaitNotify>& waitNotify);
    virtual ~CSharedAccessLock();
    CSharedAccessLock(const CSharedAccessLock&) = delete;
    CSharedAccessLock& operator=(const CSharedAccessLock&) = delete;

    // Blocks until the request is granted (0) or refused (a result code); no time-out.
    long Lock(LockRequestType type);
    // Gives up one level of the calling thread's hold.
    long Unlock();

    static std::string GetLockRequestTypeStr(LockRequestType type);
    static std::string GetLockStateStr(LockState state);

private:
    bool acquireLock(long& result, pthread_t thread, LockRequestType type);
    bool acquireWhenHeldShared(long& result, pthread_t thread, LockRequestType type);
    bool acquireWhenHeldExclusive(long& result, pthread_t thread, LockRequestType type);
    bool acquireWhenUnlocked(long& result, pthread_t thread, LockRequestType type);
    bool queueRequest(long& result, pthread_t thread, LockRequestType type);
    bool grant(pthread_t thread);
    void removeFromFront(pthread_t thread);
    bool isFrontMember(pthread_t thread) const;
    bool refuseIncompatible(long& result, pthread_t thread, LockRequestType type, const PendingRequests& entry,
                            const char* separator);

    std::string m_name;
    ThreadIdFunction m_threadId;
    CManualLock m_lock;
    std::unique_ptr<CWaitNotify> m_waitNotify;
    LockState m_state = UNLOCKED;
    std::map<pthread_t, uint32_t> m_possessors;
    std::list<PendingRequests> m_pendingRequests;
};
