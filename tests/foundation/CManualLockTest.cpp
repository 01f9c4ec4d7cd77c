/*
 * Checks a recursive lock whose Lock and Unlock return the number of holds the calling thread has
 * left. The owner can always lock again, so whether the lock is free is judged by trying it from
 * another thread.
 */
#include "foundation/CManualLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

// Waits for the attempt to finish, and a successful one is undone on the thread that made it, so
// the lock's state is unchanged afterwards.
bool TryFromAnotherThread(CManualLock& lock)
{
    return std::async(std::launch::async, [&] {
               const bool taken = lock.TryLock();
               if (taken)
                   lock.Unlock();
               return taken;
           })
        .get();
}

TEST(CManualLockTest, RecursiveHoldsCountUp)
{
    CManualLock lock(500);
    EXPECT_EQ(lock.Unlock(), 0u); // nothing held: nothing done
    EXPECT_EQ(lock.Lock(), 1u);
    EXPECT_EQ(lock.Lock(), 2u);
    EXPECT_FALSE(TryFromAnotherThread(lock));
    EXPECT_EQ(lock.Unlock(), 1u);
    EXPECT_FALSE(TryFromAnotherThread(lock));
    EXPECT_EQ(lock.Unlock(), 0u);
    EXPECT_TRUE(TryFromAnotherThread(lock));
    EXPECT_TRUE(lock.TryLock());
    EXPECT_EQ(lock.Unlock(), 0u);
}

TEST(CManualLockTest, ThreadThatHoldsNothingCannotReleaseTheOwner)
{
    CManualLock lock;
    lock.Lock();
    // Returns 0 for the calling thread, although the owner still has one hold.
    const uint64_t released = std::async(std::launch::async, [&] { return lock.Unlock(); }).get();
    EXPECT_EQ(released, 0u);
    EXPECT_FALSE(TryFromAnotherThread(lock));
    EXPECT_EQ(lock.Unlock(), 0u);
    EXPECT_TRUE(TryFromAnotherThread(lock));
}

TEST(CManualLockTest, DestroyingReleasesTheOwnersHolds)
{
    auto* lock = new CManualLock;
    lock->Lock();
    lock->Lock();
    delete lock; // must neither hang nor leave the mutex locked
}

TEST(CManualLockTest, WorksWithStandardLocksAndConditions)
{
    CManualLock lock;
    std::condition_variable_any ready;
    bool flag = false;
    std::thread setter([&] {
        // May run before or after the wait begins. The flag covers a notification sent early, and
        // the wait gives up the lock so that this thread can take it.
        std::unique_lock<CManualLock> hold(lock);
        flag = true;
        ready.notify_all();
    });
    {
        std::unique_lock<CManualLock> hold(lock);
        EXPECT_TRUE(ready.wait_for(hold, std::chrono::seconds(10), [&] { return flag; }));
    }
    setter.join();
    EXPECT_TRUE(TryFromAnotherThread(lock));
}

} // namespace
