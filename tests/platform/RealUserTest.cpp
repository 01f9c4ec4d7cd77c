#include "platform/RealUser.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ScopedTempDir.h"
#include "SandboxGuard.h"

namespace {

// A password database of our own bound over /etc/passwd (the sandbox's mount
// namespace is private), holding the real user's entry with a home we choose.
class RealUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        m_file = m_dir.path() + "/passwd";
        SetHome("/home/first");
        ASSERT_EQ(mount(m_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
        m_bound = true;
    }
    void TearDown() override
    {
        if (m_bound)
            umount2("/etc/passwd", MNT_DETACH);
    }
    // Rewritten in place: the bind mount keeps pointing at the same file.
    void SetHome(const std::string& home)
    {
        WriteTextFile(m_file, "someone:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                                  "::" + home + ":/bin/sh\n");
    }
    static std::string Home()
    {
        std::string home;
        return RealUserHome(home) ? home : "<none>";
    }

    ScopedTempDir m_dir;
    std::string m_file;
    bool m_bound = false;
};

TEST_F(RealUserTest, EveryLookupOutsideAScopeReadsTheDatabase)
{
    EXPECT_EQ(Home(), "/home/first");
    SetHome("/home/second");
    EXPECT_EQ(Home(), "/home/second");
}

// Within a scope the answer is shared; a changed entry is seen by the next
// scope, never carried over from an earlier one.
TEST_F(RealUserTest, AScopeSharesOneLookupAndTheNextOneLooksAgain)
{
    {
        RealUserLookupScope scope;
        EXPECT_EQ(Home(), "/home/first");
        SetHome("/home/second");
        EXPECT_EQ(Home(), "/home/first");
        {
            RealUserLookupScope inner;
            EXPECT_EQ(Home(), "/home/first");
        }
        // The inner scope's end leaves the outer one in place.
        EXPECT_EQ(Home(), "/home/first");
    }
    EXPECT_EQ(Home(), "/home/second");
    RealUserLookupScope next;
    EXPECT_EQ(Home(), "/home/second");
    SetHome("/home/third");
    EXPECT_EQ(Home(), "/home/second");
}

// A scope belongs to its thread: another thread looks for itself.
TEST_F(RealUserTest, AScopeServesOnlyItsOwnThread)
{
    RealUserLookupScope scope;
    EXPECT_EQ(Home(), "/home/first");
    SetHome("/home/second");
    std::string other;
    std::thread([&] { other = Home(); }).join();
    EXPECT_EQ(other, "/home/second");
    EXPECT_EQ(Home(), "/home/first");
}

} // namespace
