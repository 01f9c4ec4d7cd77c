// The shared access lock driven by scripted threads: every request kind in
// every state, re-entry, the order of exclusive waiters and bundled shared
// groups, the refusal codes, and a randomized run that checks exclusion.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "LockScript.h"
#include "api/CAutoReleaseSharedAccessLock.h"
#include "foundation/ResultCodes.h"

using lockscript::Script;
using LockKind = CSharedAccessLock::LockRequestType;

namespace {
constexpr long kGranted = 0;
constexpr long kNotAvailable = GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE; // 0xFE00000D
constexpr long kUnexpected = GLOBAL_ERROR_UNEXPECTED;               // 0xFE000009
// Must differ from every code above, because the table test compares with it to choose between
// expecting sleep and expecting a result.
constexpr long kWaits = 1;                                          // not a code: the request sleeps

// The table test walks this list and the stress test draws from it with a modulus of 5, so a new
// kind also needs that number and the width of KindCase changed.
constexpr LockKind kAllKinds[] = {CSharedAccessLock::EXCLUSIVE, CSharedAccessLock::SHARED,
                                  CSharedAccessLock::PRIORITY_SHARED, CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE,
                                  CSharedAccessLock::SHARED_FAIL_IF_EXCLUSIVE};

// The state the lock is brought into before thread T makes its request. "Other" is thread A,
// "Self" is T, and the waiting exclusive request comes from X.
enum class Setup {
    Unlocked,
    SharedByOther,
    SharedByOtherExclusiveWaiting,
    ExclusiveByOther,
    ExclusiveByOtherExclusiveWaiting,
    SharedBySelf,
    ExclusiveBySelf,
};

const char* SetupName(Setup setup)
{
    switch (setup) {
    case Setup::Unlocked:
        return "unlocked";
    case Setup::SharedByOther:
        return "shared by another thread";
    case Setup::SharedByOtherExclusiveWaiting:
        return "shared by another thread, an exclusive request waiting";
    case Setup::ExclusiveByOther:
        return "exclusive by another thread";
    case Setup::ExclusiveByOtherExclusiveWaiting:
        return "exclusive by another thread, an exclusive request waiting";
    case Setup::SharedBySelf:
        return "shared by the requesting thread";
    case Setup::ExclusiveBySelf:
        return "exclusive by the requesting thread";
    }
    return "?";
}

// Returns void because the ASSERT macros need it. A failed one leaves only this function, so the
// calling test goes on with an incomplete setup and may report a second failure.
void Prepare(Script& script, Setup setup)
{
    switch (setup) {
    case Setup::Unlocked:
        return;
    case Setup::SharedByOther:
    case Setup::SharedByOtherExclusiveWaiting:
        ASSERT_TRUE(script.Gets('A', CSharedAccessLock::SHARED));
        break;
    case Setup::ExclusiveByOther:
    case Setup::ExclusiveByOtherExclusiveWaiting:
        ASSERT_TRUE(script.Gets('A', CSharedAccessLock::EXCLUSIVE));
        break;
    case Setup::SharedBySelf:
        ASSERT_TRUE(script.Gets('T', CSharedAccessLock::SHARED));
        return;
    case Setup::ExclusiveBySelf:
        ASSERT_TRUE(script.Gets('T', CSharedAccessLock::EXCLUSIVE));
        return;
    }
    // Reached only by the cases that break out of the switch. X asks after A holds the lock; in
    // the other order X would be granted at once and nothing would wait.
    if (setup == Setup::SharedByOtherExclusiveWaiting || setup == Setup::ExclusiveByOtherExclusiveWaiting) {
        ASSERT_TRUE(script.Queues('X', CSharedAccessLock::EXCLUSIVE));
    }
}

struct KindCase {
    Setup setup;
    // The enumerator's value is the column: exclusive, shared, priority shared, then the fail-fast
    // exclusive and fail-fast shared kinds.
    long expected[5]; // by request kind 0..4
};

// What thread T's request of each kind does, in each state of the lock.
const KindCase kKindCases[] = {
    {Setup::Unlocked, {kGranted, kGranted, kGranted, kGranted, kGranted}},
    // A fail-fast exclusive request waits behind shared holders; only an
    // exclusive holder or waiter makes it fail.
    {Setup::SharedByOther, {kWaits, kGranted, kGranted, kWaits, kGranted}},
    {Setup::SharedByOtherExclusiveWaiting, {kWaits, kWaits, kGranted, kNotAvailable, kNotAvailable}},
    {Setup::ExclusiveByOther, {kWaits, kWaits, kWaits, kNotAvailable, kNotAvailable}},
    {Setup::ExclusiveByOtherExclusiveWaiting, {kWaits, kWaits, kWaits, kNotAvailable, kNotAvailable}},
    // A shared holder can never upgrade.
    {Setup::SharedBySelf, {kUnexpected, kGranted, kGranted, kUnexpected, kGranted}},
    {Setup::ExclusiveBySelf, {kGranted, kGranted, kGranted, kGranted, kGranted}},
};
} // namespace

TEST(CSharedAccessLockTest, EveryKindInEveryState)
{
    // Seven setups times five kinds make 35 cases, each with a new Script so that no hold or
    // sleeping request carries over to the next.
    for (const KindCase& row : kKindCases) {
        for (LockKind kind : kAllKinds) {
            // The checks below are the same lines for every case, so this text is what tells which
            // pair failed.
            SCOPED_TRACE(std::string(SetupName(row.setup)) + ", request " +
                         CSharedAccessLock::GetLockRequestTypeStr(kind));
            Script script;
            Prepare(script, row.setup);
            script.Request('T', kind);
            // For a lock held exclusively by A, a SHARED request reads column 1 and must sleep,
            // while SHARED_FAIL_IF_EXCLUSIVE reads column 4 and must end with kNotAvailable.
            const long expected = row.expected[kind];
            if (expected == kWaits)
                EXPECT_TRUE(script.Waits('T'));
            else
                EXPECT_TRUE(script.Ends('T', expected));
        }
    }
}

TEST(CSharedAccessLockTest, RefusalsLeaveTheHoldAsItWas)
{
    Script script;
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::SHARED));
    // Waiting could never end here: the exclusive grant needs A's shared level gone, and A would
    // be asleep and unable to release it. The lock therefore answers with an error at once.
    script.Request('A', CSharedAccessLock::EXCLUSIVE);
    ASSERT_TRUE(script.Ends('A', kUnexpected));

    // A still holds one shared level: B's exclusive request waits until A's
    // single release.
    ASSERT_TRUE(script.Queues('B', CSharedAccessLock::EXCLUSIVE));
    EXPECT_TRUE(script.Releases('A'));
    EXPECT_TRUE(script.Ends('B', kGranted));
    // A has nothing left to give back, but B now holds the lock, so the answer is the code for a
    // thread without a hold and not the one for a free lock.
    script.Release('A');
    EXPECT_TRUE(script.Ends('A', GLOBAL_ERROR_RESOURCE_NOT_ALLOCATED));
}

TEST(CSharedAccessLockTest, InvalidKindIsRefusedWithoutTouchingTheLock)
{
    Script script;
    // Called straight on the test thread, since a refused request does not sleep. The valid kinds
    // are 0 to 4, so 5 is the first number past them.
    EXPECT_EQ(script.Lock().Lock(static_cast<LockKind>(5)), GLOBAL_ERROR_BAD_PARAMETER);
    // Still unlocked: an exclusive request is granted at once.
    EXPECT_TRUE(script.Gets('B', CSharedAccessLock::EXCLUSIVE));
}

TEST(CSharedAccessLockTest, ExclusiveReentryNeedsOneReleasePerLevel)
{
    Script script;
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::EXCLUSIVE));
    // Shared requests by the exclusive holder add levels to its hold: one exclusive plus three
    // shared makes four.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(script.Gets('A', CSharedAccessLock::SHARED));
    ASSERT_TRUE(script.Queues('B', CSharedAccessLock::SHARED));
    // Three releases take A from four levels to one, and B must sleep through all of them, because
    // the remaining level is still exclusive.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(script.Releases('A'));
        EXPECT_TRUE(script.Busy('B')) << "granted after release " << i + 1;
    }
    // The fourth release brings the count to 0 and lets B in.
    EXPECT_TRUE(script.Releases('A'));
    EXPECT_TRUE(script.Ends('B', kGranted));
}

TEST(CSharedAccessLockTest, ExclusiveWaitersAreServedInArrivalOrder)
{
    Script script;
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::EXCLUSIVE));
    for (char name : {'B', 'C', 'D'})
        ASSERT_TRUE(script.Queues(name, CSharedAccessLock::EXCLUSIVE));
    // Follows the chain A, B, C, D. Each release must wake the request that arrived next, and that
    // thread then becomes the one to release.
    char holder = 'A';
    for (char next : {'B', 'C', 'D'}) {
        ASSERT_TRUE(script.Releases(holder));
        ASSERT_TRUE(script.Ends(next, kGranted)) << next << " should follow " << holder;
        holder = next;
    }
}

TEST(CSharedAccessLockTest, SharedWaitersBehindAnExclusiveHolderFormOneGroup)
{
    Script script;
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::EXCLUSIVE));
    ASSERT_TRUE(script.Queues('B', CSharedAccessLock::SHARED));
    ASSERT_TRUE(script.Queues('C', CSharedAccessLock::SHARED));
    ASSERT_TRUE(script.Queues('E', CSharedAccessLock::EXCLUSIVE));

    // Both members of the group get in together; E only after both left.
    ASSERT_TRUE(script.Releases('A'));
    // B has not released when C's grant is checked, so this passes only if both were let in
    // together and not one after the other.
    EXPECT_TRUE(script.Ends('B', kGranted));
    EXPECT_TRUE(script.Ends('C', kGranted));
    ASSERT_TRUE(script.Releases('B'));
    EXPECT_TRUE(script.Busy('E'));
    ASSERT_TRUE(script.Releases('C'));
    EXPECT_TRUE(script.Ends('E', kGranted));
}

TEST(CSharedAccessLockTest, LaterSharedRequestsJoinTheWaitingGroupAndExclusiveOnesQueueBehindIt)
{
    // Pending: exclusive B, shared group {C}; D (priority) and E join {C},
    // F is appended after it.
    Script script;
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::EXCLUSIVE));
    ASSERT_TRUE(script.Queues('B', CSharedAccessLock::EXCLUSIVE));
    ASSERT_TRUE(script.Queues('C', CSharedAccessLock::SHARED));
    // The priority kind gains nothing while the holder is exclusive: D cannot pass B and simply
    // shares C's place in the queue.
    ASSERT_TRUE(script.Queues('D', CSharedAccessLock::PRIORITY_SHARED));
    ASSERT_TRUE(script.Queues('E', CSharedAccessLock::SHARED));
    ASSERT_TRUE(script.Queues('F', CSharedAccessLock::EXCLUSIVE));

    ASSERT_TRUE(script.Releases('A'));
    ASSERT_TRUE(script.Ends('B', kGranted));
    ASSERT_TRUE(script.Releases('B'));
    for (char member : {'C', 'D', 'E'})
        EXPECT_TRUE(script.Ends(member, kGranted)) << member;
    // F is checked before each release, so the last round shows that even a single remaining
    // member, E, keeps it out.
    for (char member : {'C', 'D', 'E'}) {
        EXPECT_TRUE(script.Busy('F'));
        ASSERT_TRUE(script.Releases(member));
    }
    EXPECT_TRUE(script.Ends('F', kGranted));
}

TEST(CSharedAccessLockTest, PrioritySharedPassesAWaitingExclusiveRequest)
{
    Script script;
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::SHARED));
    ASSERT_TRUE(script.Queues('B', CSharedAccessLock::EXCLUSIVE));
    // The lock is only held shared, yet C has to queue behind B. Otherwise a steady stream of
    // shared requests could keep an exclusive one waiting forever.
    ASSERT_TRUE(script.Queues('C', CSharedAccessLock::SHARED));
    ASSERT_TRUE(script.Gets('D', CSharedAccessLock::PRIORITY_SHARED));

    // B goes next, then C.
    ASSERT_TRUE(script.Releases('A'));
    // D's grant counts as a full hold, so A's release alone is not enough for B.
    EXPECT_TRUE(script.Busy('B'));
    ASSERT_TRUE(script.Releases('D'));
    ASSERT_TRUE(script.Ends('B', kGranted));
    // C came after B, so it stays asleep until B's exclusive hold ends.
    EXPECT_TRUE(script.Busy('C'));
    ASSERT_TRUE(script.Releases('B'));
    EXPECT_TRUE(script.Ends('C', kGranted));
}

// The refusal depends on the lock as well as the caller: releasing a free lock gives kUnexpected,
// while releasing one that only others hold gives the not-allocated code. Other tests here rely on
// the first to show that a lock is free.
TEST(CSharedAccessLockTest, UnlockRefusals)
{
    Script script;
    // Nothing held at all.
    script.Release('B');
    EXPECT_TRUE(script.Ends('B', kUnexpected));
    // Held by another thread.
    ASSERT_TRUE(script.Gets('A', CSharedAccessLock::SHARED));
    script.Release('B');
    EXPECT_TRUE(script.Ends('B', GLOBAL_ERROR_RESOURCE_NOT_ALLOCATED));
    // A's hold is intact: an exclusive request still waits for it.
    EXPECT_TRUE(script.Queues('C', CSharedAccessLock::EXCLUSIVE));
}

TEST(CSharedAccessLockTest, LogRecordsFollowTheStepsAtTheirLevels)
{
    // Made before the script and kept beyond the inner block, so the records of the lock's
    // creation and destruction are both captured.
    apitest::LogCapture log(R"({"shared_access_lock": 2})");
    {
        Script script;
        ASSERT_TRUE(script.Gets('A', CSharedAccessLock::EXCLUSIVE));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(script.Gets('A', CSharedAccessLock::SHARED));
        ASSERT_TRUE(script.Queues('B', CSharedAccessLock::SHARED));
        ASSERT_TRUE(script.Queues('C', CSharedAccessLock::SHARED));
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(script.Releases('A'));
        ASSERT_TRUE(script.Ends('B', kGranted));
        ASSERT_TRUE(script.Ends('C', kGranted));
        // A holds four levels, so its four releases give three records with levels left and one
        // that reaches 0. They are counted while B and C still hold, before any release of theirs
        // could add to the numbers.
        EXPECT_EQ(log.Count("' 'gives up lock', Ref Count '"), 3u);
        EXPECT_EQ(log.Count("' 'fully releases lock', Ref Count '0', state 'UNLOCKED'"), 1u);
        // B now has a shared level, so this attempt to upgrade is refused and leaves the
        // re-entrant request record that is looked for below.
        script.Request('B', CSharedAccessLock::EXCLUSIVE);
        ASSERT_TRUE(script.Ends('B', kUnexpected));
    }
    EXPECT_TRUE(log.Contains("Shared Access Lock 'Script Lock' created"));
    EXPECT_EQ(log.Count("Re-entrant Exclusive Access granted"), 3u);
    // B opens a new entry in the pending list and C joins it, so the two requests leave different
    // records.
    EXPECT_TRUE(log.ContainsRecord({"'Script Lock': Thread", "added Request Type 'SHARED' to Pending Requests List"}));
    EXPECT_TRUE(log.ContainsRecord({"bundled Request Type 'SHARED' in Pending Requests List shared requests"}));
    EXPECT_TRUE(log.Contains("EXCLUSIVE RE-ENTRANT REQUEST by thread"));
    EXPECT_TRUE(log.Contains("Shared Access Lock 'Script Lock' destroyed"));
    // Level 3 records stay out at level 2.
    EXPECT_FALSE(log.Contains("waiting on lock"));
    EXPECT_FALSE(log.Contains("granted Lock Request Type"));
}

TEST(CSharedAccessLockTest, NamesOfKindsAndStates)
{
    EXPECT_EQ(CSharedAccessLock::GetLockRequestTypeStr(CSharedAccessLock::PRIORITY_SHARED), "PRIORITY_SHARED");
    EXPECT_EQ(CSharedAccessLock::GetLockRequestTypeStr(CSharedAccessLock::SHARED_FAIL_IF_EXCLUSIVE),
              "SHARED_FAIL_IF_EXCLUSIVE");
    // The numbers 7 here and 3 below lie outside the named values and must give a text, not fail.
    EXPECT_EQ(CSharedAccessLock::GetLockRequestTypeStr(static_cast<LockKind>(7)), "UNKNOWN");
    EXPECT_EQ(CSharedAccessLock::GetLockStateStr(CSharedAccessLock::HELD_SHARED), "HELD_SHARED");
    EXPECT_EQ(CSharedAccessLock::GetLockStateStr(static_cast<CSharedAccessLock::LockState>(3)), "UNKNOWN");
}

TEST(CAutoReleaseSharedAccessLockTest, ReleasesOnlyWhatItTook)
{
    std::unique_ptr<CSharedAccessLock::CWaitNotify> waitNotify = std::make_unique<CSharedAccessLock::CWaitNotify>();
    auto lock = std::make_shared<CSharedAccessLock>("Guarded", &CThread::GetCurrentThreadID, waitNotify);
    {
        // The guards are destroyed in reverse order, so inner gives back its shared level first
        // and guard the exclusive level after it.
        CAutoReleaseSharedAccessLock guard(lock);
        ASSERT_EQ(guard.Lock(CSharedAccessLock::EXCLUSIVE), 0);
        // Re-entry through a second guard is released by that guard.
        CAutoReleaseSharedAccessLock inner(lock);
        EXPECT_EQ(inner.Lock(CSharedAccessLock::SHARED), 0);
    }
    // Both levels are gone: the lock is free again.
    EXPECT_EQ(lock->Unlock(), GLOBAL_ERROR_UNEXPECTED);
    {
        CAutoReleaseSharedAccessLock holder(lock);
        ASSERT_EQ(holder.Lock(CSharedAccessLock::SHARED), 0);
        CAutoReleaseSharedAccessLock refused(lock);
        EXPECT_EQ(refused.Lock(CSharedAccessLock::EXCLUSIVE), GLOBAL_ERROR_UNEXPECTED);
        // The refused guard releases nothing; the holder's level is released once.
    }
    EXPECT_EQ(lock->Unlock(), GLOBAL_ERROR_UNEXPECTED);
    // Without a lock to work on, the guard must report failure and not claim a hold.
    CAutoReleaseSharedAccessLock empty(nullptr);
    EXPECT_NE(empty.Lock(CSharedAccessLock::SHARED), 0);
}

// Many threads with random request kinds and random re-entry: no exclusive
// holder ever overlaps another holder, and every thread finishes.
TEST(CSharedAccessLockTest, RandomizedStressKeepsExclusion)
{
    std::unique_ptr<CSharedAccessLock::CWaitNotify> waitNotify = std::make_unique<CSharedAccessLock::CWaitNotify>();
    // The lock is used directly and not through a Script, because here the threads run freely and
    // the scheduler decides the order.
    CSharedAccessLock lock("Stress", &CThread::GetCurrentThreadID, waitNotify);
    std::atomic<int> exclusiveHolders{0};
    std::atomic<int> sharedHolders{0};
    std::atomic<int> violations{0};
    std::atomic<int> grants{0};
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;

    auto work = [&](unsigned seed) {
        // Each thread has its own generator with a fixed seed, so its draws repeat from run to run
        // even though the interleaving does not.
        std::mt19937 random(seed);
        for (int round = 0; round < kRounds; ++round) {
            const LockKind kind = kAllKinds[random() % 5];
            const long result = lock.Lock(kind);
            if (result != 0) {
                // A thread holds nothing at the start of a round, so an upgrade refusal cannot
                // occur. Only the two fail-fast kinds may be turned away; any other error is a
                // violation.
                const bool failFast = kind == CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE ||
                                      kind == CSharedAccessLock::SHARED_FAIL_IF_EXCLUSIVE;
                if (!failFast)
                    ++violations;
                continue;
            }
            ++grants;
            const bool exclusive =
                kind == CSharedAccessLock::EXCLUSIVE || kind == CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE;
            if (exclusive) {
                // fetch_add returns the count from before, so a lone exclusive holder sees 0 and a
                // second one at the same time would see 1.
                if (exclusiveHolders.fetch_add(1) != 0 || sharedHolders.load() != 0)
                    ++violations;
            } else {
                // Both sides raise their own counter first and look at the other one second.
                // Should a shared and an exclusive holder overlap, at least one of them sees the
                // other; looking first could let both miss it.
                sharedHolders.fetch_add(1);
                if (exclusiveHolders.load() != 0)
                    ++violations;
            }
            // Re-entry with a shared kind is always granted to a holder.
            const int extra = static_cast<int>(random() % 3);
            // Zero to two further levels. They must be granted even while an exclusive request
            // waits, since that request waits for this very thread and neither could go on.
            // Exclusive kinds are left out because a shared holder would be refused.
            for (int i = 0; i < extra; ++i)
                if (lock.Lock(random() % 2 ? CSharedAccessLock::SHARED : CSharedAccessLock::PRIORITY_SHARED) != 0)
                    ++violations;
            if (random() % 4 == 0)
                std::this_thread::yield();
            // Gives back only the extra levels, so the first one still protects the thread while
            // its counter is up.
            for (int i = 0; i < extra; ++i)
                if (lock.Unlock() != 0)
                    ++violations;
            // The counter drops before the last Unlock. In the other order the next holder could
            // get in, see the old count and report an overlap that never happened.
            if (exclusive)
                exclusiveHolders.fetch_sub(1);
            else
                sharedHolders.fetch_sub(1);
            if (lock.Unlock() != 0)
                ++violations;
        }
    };

    // The threads are joined in a separate task, so the test thread stays free to notice a
    // deadlock by the time limit.
    auto finished = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        // The seeds run from 1234 to 1241, one for each of the eight threads.
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back(work, 1234u + static_cast<unsigned>(i));
        for (auto& thread : threads)
            thread.join();
    });
    if (finished.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "stress: threads still blocked after 90 s\n");
        // Ends the process without running destructors. A normal return would block in the
        // destructor of the future, which waits for a task that is itself joining stuck threads.
        std::_Exit(1);
    }
    EXPECT_EQ(violations.load(), 0);
    // Guards against a pass in which hardly anything was granted. Of 8 * 1500 = 12000 rounds more
    // than 6000 must succeed; three of the five kinds wait and are not refused, which alone gives
    // about 7200.
    EXPECT_GT(grants.load(), kThreads * kRounds / 2);
    EXPECT_EQ(lock.Unlock(), GLOBAL_ERROR_UNEXPECTED); // free again
}
