/*
 * Exercises the scoped holder for a counted singleton by reading the acquisition count and a
 * deletion counter after each step. Creation leaves the creator with one hold, holders add and
 * drop their own, and a final explicit releaseInstance deletes the object. The instance is shared
 * by the whole process, so a hold left behind by one test would make creation fail in a later one.
 */
#include "foundation/CInstanceSmartPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/ResultCodes.h"

namespace {

// Outlives each test, so the fixture zeroes it. The destructor runs on whichever thread drops the
// last hold, hence the atomic.
std::atomic<int> g_deleted{0};

// A singleton in the house style, as the classes held by CInstanceSmartPtr are.
class CTestSingleton : public CRefCountedSingleton<CTestSingleton> {
public:
    static long createSingletonInstance(CTestSingleton*& out)
    {
        // Held across both the check and the registration, so two callers cannot both find the
        // slot free.
        CManualLockGuard guard(sm_instanceLock);
        // Returns before touching out, which is why a refused caller's pointer stays null.
        if (!isFree())
            return GLOBAL_ERROR_ALREADY_INITIALIZED;
        out = new CTestSingleton();
        registerInstance(out);
        return 0;
    }
    ~CTestSingleton() { ++g_deleted; }

private:
    friend class CRefCountedSingleton<CTestSingleton>;
    CTestSingleton() = default;
};

class CInstanceSmartPtrTest : public ::testing::Test {
protected:
    void SetUp() override { g_deleted = 0; }
};

TEST_F(CInstanceSmartPtrTest, HoldersShareAndTheLastReleaseDeletes)
{
    CTestSingleton* created = nullptr;
    ASSERT_EQ(CTestSingleton::createSingletonInstance(created), 0);
    CTestSingleton* again = nullptr;
    EXPECT_EQ(CTestSingleton::createSingletonInstance(again), GLOBAL_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(again, nullptr);
    {
        CInstanceSmartPtr<CTestSingleton> first(CTestSingleton::acquireInstance());
        CInstanceSmartPtr<CTestSingleton> second(CTestSingleton::acquireInstance());
        EXPECT_EQ(first.get(), created);
        EXPECT_EQ(second.get(), created);
        // One hold from creation plus one for each holder gives 3; leaving the block takes it back
        // to 1.
        EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 3u);
    }
    EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 1u);
    EXPECT_EQ(g_deleted, 0);
    created->releaseInstance();
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 0u);
    EXPECT_EQ(CTestSingleton::acquireInstance(), nullptr);

    // Once gone, it can be created again.
    ASSERT_EQ(CTestSingleton::createSingletonInstance(created), 0);
    created->releaseInstance();
    // The counter is not reset within a test, so the second deletion brings it to 2.
    EXPECT_EQ(g_deleted, 2);
}

TEST_F(CInstanceSmartPtrTest, NullAcquisitionHoldsNothingAndReleasesNothing)
{
    {
        CInstanceSmartPtr<CTestSingleton> holder(CTestSingleton::acquireInstance());
        EXPECT_EQ(holder.get(), nullptr);
        EXPECT_FALSE(holder);
    }
    EXPECT_EQ(g_deleted, 0);
}

TEST_F(CInstanceSmartPtrTest, AttachInstanceReleasesThePreviousOnce)
{
    CTestSingleton* created = nullptr;
    ASSERT_EQ(CTestSingleton::createSingletonInstance(created), 0);
    {
        CInstanceSmartPtr<CTestSingleton> holder;
        holder.AttachInstance(CTestSingleton::acquireInstance());
        EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 2u);
        // The argument is acquired first, raising the count to 3, and dropping the previous hold
        // returns it to 2. Both pointers are equal, so skipping the release for an unchanged
        // pointer would leave 3.
        holder.AttachInstance(CTestSingleton::acquireInstance());
        EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 2u);
        // Attaching null gives up the hold at once, and the holder's destructor then has nothing
        // left to release.
        holder.AttachInstance(nullptr);
        EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 1u);
    }
    EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 1u);
    created->releaseInstance();
    EXPECT_EQ(g_deleted, 1);
}

TEST_F(CInstanceSmartPtrTest, CountStaysExactAcrossThreads)
{
    CTestSingleton* created = nullptr;
    ASSERT_EQ(CTestSingleton::createSingletonInstance(created), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) {
                CInstanceSmartPtr<CTestSingleton> holder(CTestSingleton::acquireInstance());
                // The creator's hold outlasts the threads, so an acquisition here cannot find the
                // instance gone.
                ASSERT_NE(holder.get(), nullptr);
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 8 threads times 2000 rounds make 16000 acquire and release pairs, which must cancel out
    // exactly.
    EXPECT_EQ(CTestSingleton::GetAcquisitionCount(), 1u);
    EXPECT_EQ(g_deleted, 0);
    created->releaseInstance();
    EXPECT_EQ(g_deleted, 1);
}

} // namespace
