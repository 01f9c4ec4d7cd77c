/*
 * Exercises the life cycle of CThread with real threads: start, join, exit code, ending itself,
 * destruction during a run, and a fire-and-forget clone. The work comes either from a separate
 * IRunnable or from a subclass that overrides Run, and the small types here leave their findings
 * in members that the test reads once the run is over. Start has to succeed before
 * WaitForCompletion is accepted, and a completed join makes the thread startable again. Some
 * outcomes are confirmed through the captured log.
 */
#include "foundation/CThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

class CThreadTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the capture exists before the
    // front is built and outlasts it.
    ScopedLogCapture capture;
    TestLogFront front;
};

// The thread works on the caller's object, not a copy: setting result to 0 between two runs
// changes the second exit code. The runnable must therefore outlive the thread.
struct Returns : IRunnable {
    long result;
    explicit Returns(long value) : result(value) {}
    long Run() override { return result; }
};

TEST_F(CThreadTest, StartsIsJoinedAndReportsTheExitCode)
{
    Returns runnable(THREAD_ERROR_UNEXPECTED);
    CThread thread(runnable);
    unsigned int exitCode = 0;
    // Nothing has been started, so there is nothing to join. The same error returns at the end of
    // the test, because a successful join uses up the run.
    EXPECT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), THREAD_ERROR_INVALID_STATE);
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_EQ(thread.Start(), THREAD_ERROR_INVALID_STATE);
    ASSERT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), 0);
    EXPECT_EQ(exitCode, static_cast<unsigned int>(THREAD_ERROR_UNEXPECTED));
    EXPECT_TRUE(capture->Contains("IRunnable::Run"));
    EXPECT_TRUE(capture->Contains("Thread has successfully completed execution"));
    EXPECT_TRUE(capture->Contains("System ID: '0', Fire and Forget: 'NO'"));

    // Joined: it can run again.
    runnable.result = 0;
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), 0);
    EXPECT_EQ(exitCode, 0u);
    EXPECT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), THREAD_ERROR_INVALID_STATE);
}

struct ReadsItsName : IRunnable {
    std::string name; // read after the join
    long Run() override
    {
        char buffer[16] = {};
        // The name is read from inside the running thread, through its own handle. Linux limits
        // thread names to 16 bytes including the NUL, which is the buffer's size.
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        return 0;
    }
};

TEST_F(CThreadTest, ThreadsCarryTheirNameSoADebuggerTellsThemApart)
{
    struct Case {
        const char* given; // null: none set
        const char* shown;
    };
    for (const Case& c : {Case{nullptr, "hvx-thread"}, Case{"hvx-script", "hvx-script"}}) {
        ReadsItsName runnable;
        CThread thread(runnable);
        if (c.given != nullptr)
            thread.SetName(c.given);
        ASSERT_EQ(thread.Start(), 0);
        unsigned int exitCode = 1;
        ASSERT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), 0);
        EXPECT_EQ(runnable.name, c.shown);
    }
}

// Runs until told to stop, or for at most two seconds.
struct Waits : IRunnable {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    long Run() override
    {
        // The deadline keeps a test from hanging if nobody sets stop.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        finished = true;
        return 0;
    }
};

TEST_F(CThreadTest, OnlyAnUnlimitedWaitIsAccepted)
{
    Waits runnable;
    CThread thread(runnable);
    ASSERT_EQ(thread.Start(), 0);
    unsigned int exitCode = 7;
    // A finite timeout is refused at once, not waited out: the run ends by itself after two
    // seconds, so a wait of up to 5000 ms would have left finished true. The thread stays joinable
    // afterwards.
    EXPECT_EQ(thread.WaitForCompletion(exitCode, 5000), THREAD_ERROR_BAD_PARAMETER);
    EXPECT_FALSE(runnable.finished);
    runnable.stop = true;
    EXPECT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), 0);
    EXPECT_TRUE(runnable.finished);
}

TEST_F(CThreadTest, DestroyingARunningThreadWaitsForItInsteadOfCancelling)
{
    Waits runnable;
    {
        // Leaving this block runs the destructor while the thread is busy. Nobody sets stop, so
        // the destructor waits until the two-second limit ends the run; the runnable lives outside
        // the block so that it can be read afterwards.
        CThread thread(runnable);
        ASSERT_EQ(thread.Start(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A cancelled run would never have reached its end.
    EXPECT_TRUE(runnable.finished);
    EXPECT_TRUE(capture->Contains("Waiting for unexpectedly running thread to end"));
}

struct SelfAware : CThread {
    long waitResult = 0;
    long terminateResult = 0;
    long Run() override
    {
        unsigned int code = 0;
        // Waiting for itself would never end, so the call has to return an error for the run to
        // get any further.
        waitResult = WaitForCompletion(code, 0xFFFFFFFFU);
        TerminateSelf(0xABCD);
        return 1; // not reached
    }
};

TEST_F(CThreadTest, ThreadCannotJoinItselfButCanEndItself)
{
    SelfAware thread;
    ASSERT_EQ(thread.Start(), 0);
    // Called from the test's thread, this is refused and does not disturb the run, which still
    // ends with its own code 0xABCD.
    EXPECT_EQ(thread.TerminateSelf(1), THREAD_ERROR_INVALID_CALLER);
    unsigned int exitCode = 0;
    ASSERT_EQ(thread.WaitForCompletion(exitCode, 0xFFFFFFFFU), 0);
    EXPECT_EQ(thread.waitResult, THREAD_ERROR_INVALID_CALLER);
    EXPECT_EQ(exitCode, 0xABCDu);
    EXPECT_TRUE(capture->Contains("Thread attempting to wait for completion of itself"));
}

TEST_F(CThreadTest, CreationFailures)
{
    Returns runnable(0);
    // The constructor accepts a stack size of one byte; the error appears only at Start, and the
    // failed start leaves nothing to join.
    CThread tiny(runnable, 1);
    EXPECT_EQ(tiny.Start(), THREAD_ERROR_INVALID_STACK_SIZE);
    EXPECT_TRUE(capture->Contains("Invalid stack size"));
    unsigned int exitCode = 0;
    EXPECT_EQ(tiny.WaitForCompletion(exitCode, 0xFFFFFFFFU), THREAD_ERROR_INVALID_STATE);

    long rc = 0;
    // A constructor cannot return a value, so the error for the null runnable comes back through
    // rc.
    CThread none(rc, nullptr);
    EXPECT_EQ(rc, THREAD_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("IRunnable is NULL"));

    CThread noClone;
    EXPECT_EQ(noClone.FireAndForget(), THREAD_ERROR_NOT_IMPLEMENTED);
}

// Runs itself and reads its own members until told to stop.
class ReadsItsMembers : public CThread {
public:
    ~ReadsItsMembers() override
    {
        // The order matters: joining before setting the stop flag would sit out the two-second
        // limit. The join belongs in this destructor because the members Run reads are destroyed
        // before the base destructor begins.
        if (m_joinsInItsDestructor) {
            m_stop = true;
            JoinBeforeDestruction();
        }
    }
    explicit ReadsItsMembers(bool joinsInItsDestructor) : m_joinsInItsDestructor(joinsInItsDestructor) {}
    long Run() override
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!m_stop && std::chrono::steady_clock::now() < until) {
            for (int value : m_values)
                m_sum += value;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return 0;
    }
    long Sum() const { return m_sum; }

private:
    const bool m_joinsInItsDestructor;
    std::vector<int> m_values = std::vector<int>(64, 1);
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_sum{0};
};

TEST_F(CThreadTest, ASubclassThatJoinsInItsDestructorIsDestroyedSafelyWhileRunning)
{
    auto thread = std::make_unique<ReadsItsMembers>(true);
    ASSERT_EQ(thread->Start(), 0);
    // The pause gives the new thread time to enter its loop, so that destruction meets a run in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.reset();
    EXPECT_FALSE(capture->Contains("still executing"));
}

// Without that join the subclass's members are gone while its Run reads them:
// the base says so, and the test build stops there rather than run on.
TEST(CThreadDeathTest, ASubclassDestroyedWhileItsRunExecutesIsLoud)
{
    // This style starts the test program afresh for the child process instead of continuing from a
    // plain fork, which matters when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child, so its abort does not end the test program. If Start fails or
    // the destructor returns normally, the child survives and the expectation fails.
    EXPECT_DEATH(
        {
            auto thread = std::make_unique<ReadsItsMembers>(false);
            if (thread->Start() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                thread.reset();
            }
        },
        // Under ThreadSanitizer the run's read of freed members is caught first.
        "destroyed while its own Run is still executing|ThreadSanitizer: data race");
}

// The test never gets a pointer to the clone, so the clone reports through this global; it must be
// set before FireAndForget.
std::promise<long>* g_cloneRan = nullptr;

struct Forgotten : CThread {
    long Run() override { return 42; }
    CThread* Clone() override { return new Forgotten(*this); }
    void Destroy() override
    {
        // The signal comes from Destroy, so it shows that the clone was disposed of as well as
        // run. Once it is set the test may finish and its promise disappear, so the pointer must
        // not be used after this.
        g_cloneRan->set_value(42);
        delete this;
    }
};

TEST_F(CThreadTest, FireAndForgetRunsAndDisposesOfAClone)
{
    std::promise<long> ran;
    g_cloneRan = &ran;
    Forgotten original;
    ASSERT_EQ(original.FireAndForget(), 0);
    auto done = ran.get_future();
    // The limit turns a clone that is never destroyed into a failure instead of a hang.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(done.get(), 42);
    unsigned int exitCode = 0;
    // Only the clone ran; the original was never started and has nothing to join.
    EXPECT_EQ(original.WaitForCompletion(exitCode, 0xFFFFFFFFU), THREAD_ERROR_INVALID_STATE);
    EXPECT_TRUE(capture->Contains("Fire and Forget: 'YES'"));
}

} // namespace
