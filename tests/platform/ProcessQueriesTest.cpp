/*
 * Compares the sysctl and proc_pidpath calls with what Linux itself says about the test's own
 * process, through getpid, getppid and /proc. The process list is read in two calls, one for the
 * size and one for the records, while the other tests use fixed buffers to reach the short-buffer,
 * no-such-process and refused-write answers.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PosixFile.h"
#include "platform/libproc.h"
#include "platform/sysctl.h"

namespace {

TEST(ProcessQueries, ListHoldsThisProcessAsItIs)
{
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
    size_t length = 0;
    ASSERT_EQ(sysctl(name, 3, nullptr, &length, nullptr, 0), 0);
    ASSERT_GT(length, 0u);
    // Processes may start between the two calls, so 16 spare records keep the second from running
    // out of room.
    std::vector<kinfo_proc> records(length / sizeof(kinfo_proc) + 16);
    length = records.size() * sizeof(kinfo_proc);
    ASSERT_EQ(sysctl(name, 3, records.data(), &length, nullptr, 0), 0);
    // The call has set length to the bytes it filled, which drops the unused records.
    records.resize(length / sizeof(kinfo_proc));

    const kinfo_proc* self = nullptr;
    for (const auto& record : records)
        if (record.p_pid == getpid())
            self = &record;
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->p_ppid, getppid());
    EXPECT_EQ(self->p_ruid, getuid());
    // A process reading its own state is running at that moment.
    EXPECT_EQ(self->p_stat, SRUN);
    std::string comm;
    ASSERT_EQ(ReadWholeFile("/proc/self/comm", comm, 64), 0);
    // The kernel ends comm with a newline that p_comm does not carry.
    EXPECT_EQ(std::string(self->p_comm) + "\n", comm);
}

TEST(ProcessQueries, SmallBufferGivesWhatFitsAndEnomem)
{
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
    kinfo_proc one;
    size_t length = sizeof(one);
    // The sandbox runs at least its shell and this test.
    EXPECT_EQ(sysctl(name, 3, &one, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(length, sizeof(one));
}

TEST(ProcessQueries, OneProcessByPid)
{
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, getpid()};
    kinfo_proc record;
    size_t length = sizeof(record);
    ASSERT_EQ(sysctl(name, 4, &record, &length, nullptr, 0), 0);
    ASSERT_EQ(length, sizeof(record));
    EXPECT_EQ(record.p_pid, getpid());

    name[3] = INT_MAX; // no such process: success without data
    length = sizeof(record);
    EXPECT_EQ(sysctl(name, 4, &record, &length, nullptr, 0), 0);
    EXPECT_EQ(length, 0u);

    int unknown[] = {CTL_KERN, 99, 0};
    EXPECT_EQ(sysctl(unknown, 3, nullptr, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    int value = 1;
    // Passing a new value makes this a write, which is refused.
    EXPECT_EQ(sysctl(name, 4, nullptr, &length, &value, sizeof(value)), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(ProcessQueries, ExecutablePath)
{
    char expected[PROC_PIDPATHINFO_MAXSIZE];
    // readlink adds no terminator, so one byte is kept back for it.
    const ssize_t length = readlink("/proc/self/exe", expected, sizeof(expected) - 1);
    ASSERT_GT(length, 0);
    expected[length] = '\0';
    char path[PROC_PIDPATHINFO_MAXSIZE];
    EXPECT_EQ(proc_pidpath(getpid(), path, sizeof(path)), length);
    EXPECT_STREQ(path, expected);
    // Too small for the path: the result is 0, not a shortened path.
    char tiny[4];
    EXPECT_EQ(proc_pidpath(getpid(), tiny, sizeof(tiny)), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(proc_pidpath(INT_MAX, path, sizeof(path)), 0);
}

} // namespace
