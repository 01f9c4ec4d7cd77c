/*
 * Checks that CUnixImpersonate changes the effective user and group and gives them back, or gives
 * up root for good. The tests need root and are skipped without it; the fixture looks up the ids
 * of nobody to compare with. Because ids belong to the whole process, the permanent switch runs in
 * a forked child that reports through its exit code.
 */
#include "foundation/CUnixImpersonate.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CapturingLogSink.h"
#include "TestDeadline.h"
#include "foundation/CAppLog.h"

namespace {

class CUnixImpersonateTest : public ::testing::Test {
protected:
        void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "switching user needs root";
        const passwd* entry = getpwnam("nobody");
        ASSERT_NE(entry, nullptr);
        nobodyUid = entry->pw_uid;
        nobodyGid = entry->pw_gid;
    }

    TestDeadline deadline{30};
    ScopedLogCapture capture;
    TestLogFront front;
    uid_t nobodyUid = 0;
    gid_t nobodyGid = 0;
};

TEST_F(CUnixImpersonateTest, StartSwitchesTheEffectiveUserUntilStop)
{
    {
        CUnixImpersonate as("nobody");
        ASSERT_EQ(as.Start(), 0);
        EXPECT_EQ(geteuid(), nobodyUid);
        EXPECT_EQ(getegid(), nobodyGid);
        // The real user stays root, which is what allows the way back.
        EXPECT_EQ(getuid(), 0u);
        ASSERT_EQ(as.Stop(), 0);
        EXPECT_EQ(geteuid(), 0u);
        EXPECT_EQ(getegid(), 0u);
        // Left active on purpose, so that the end of the scope has to undo it.
        ASSERT_EQ(as.Start(), 0);
    }
    // The destructor returned to root.
    EXPECT_EQ(geteuid(), 0u);

    CUnixImpersonate unknown("hvx-no-such-user");
    EXPECT_EQ(unknown.Start(), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("username: hvx-no-such-user"));
    EXPECT_EQ(unknown.impersonate(nullptr, false), GLOBAL_ERROR_NULL_POINTER);
}

TEST_F(CUnixImpersonateTest, PermanentSwitchCannotBeUndone)
{
    // Done in a child: the switch is for good.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit, so it runs none of the exit handlers inherited from the test
    // program. Code 1 means the switch failed, 2 that root could be regained, 0 the expected
    // result.
    if (pid == 0) {
        CUnixImpersonate as("nobody");
        if (as.PermanentlyBecomeUser() != 0 || getuid() != nobodyUid || geteuid() != nobodyUid)
            _exit(1);
        _exit(seteuid(0) == 0 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this comes first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(CUnixImpersonateTest, ProcessOwnerAndAdminRights)
{
    std::string name;
    ASSERT_EQ(CUnixImpersonate::GetUsernameOwningProcess(static_cast<unsigned>(getpid()), name), 0);
    EXPECT_EQ(name, "root");
    // Far above the highest process id Linux hands out, so no such process exists.
    EXPECT_EQ(CUnixImpersonate::GetUsernameOwningProcess(0x7FFFFFF0u, name), GLOBAL_ERROR_NULL_POINTER);
    EXPECT_FALSE(CUnixImpersonate::UserHasAdminRights("nobody"));
    EXPECT_FALSE(CUnixImpersonate::UserHasAdminRights("hvx-no-such-user"));
}

} // namespace
