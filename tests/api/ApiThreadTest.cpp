// Library threads are recognised as such from their first instruction on,
// and only while their thread object exists.
#include "foundation/ApiThread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>

#include "ApiTestSupport.h"

namespace {
struct Probe : ApiRunnable {
    std::atomic<bool> sawItself{false};
    std::atomic<bool> ran{false};
    std::string name; // read after the join
    void run() override
    {
        sawItself = ApiThread::IsApiThread();
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        ran = true;
    }
};
} // namespace

TEST(ApiThreadTest, AStartedThreadKnowsItIsALibraryThread)
{
    apitest::LogCapture log;
    Probe probe;
    {
        ApiThread thread(&probe, "hvx-probe");
        ASSERT_TRUE(thread.StartThread());
        EXPECT_FALSE(thread.StartThread()) << "started twice";
        thread.JoinThread();
        EXPECT_TRUE(probe.ran);
        EXPECT_TRUE(probe.sawItself);
        EXPECT_EQ(probe.name, "hvx-probe") << "a debugger shows the thread by this name";
        EXPECT_FALSE(ApiThread::IsApiThread());
        thread.JoinThread();
        EXPECT_TRUE(log.Contains("Join called on invalid thread id or thread handle."));
    }
    // Destroyed without a join: the object waits for its thread.
    Probe unjoined;
    {
        ApiThread thread(&unjoined, "hvx-unjoined");
        ASSERT_TRUE(thread.StartThread());
    }
    EXPECT_TRUE(unjoined.ran);
}
