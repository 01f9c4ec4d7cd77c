// Library threads are recognised as such from their first instruction on,
// and only while their thread object exists.
#include "api/ApiThread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ApiTestSupport.h"

namespace {
struct Probe : ApiRunnable {
    std::atomic<bool> sawItself{false};
    std::atomic<bool> ran{false};
    void run() override
    {
        sawItself = ApiThread::IsApiThread();
        ran = true;
    }
};
} // namespace

TEST(ApiThreadTest, AStartedThreadKnowsItIsALibraryThread)
{
    apitest::LogCapture log;
    Probe probe;
    {
        ApiThread thread(&probe);
        ASSERT_TRUE(thread.StartThread());
        EXPECT_FALSE(thread.StartThread()) << "started twice";
        thread.JoinThread();
        EXPECT_TRUE(probe.ran);
        EXPECT_TRUE(probe.sawItself);
        EXPECT_FALSE(ApiThread::IsApiThread());
        thread.JoinThread();
        EXPECT_TRUE(log.Contains("Join called on invalid thread id or thread handle."));
    }
    // Destroyed without a join: the object waits for its thread.
    Probe unjoined;
    {
        ApiThread thread(&unjoined);
        ASSERT_TRUE(thread.StartThread());
    }
    EXPECT_TRUE(unjoined.ran);
}
