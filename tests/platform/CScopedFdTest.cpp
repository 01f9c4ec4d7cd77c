/*
 * Checks descriptor ownership by asking the kernel whether a raw number is still open after its
 * owner is destroyed, reset, moved from, released or closed. The raw number is copied out before
 * each change, because an emptied owner can no longer tell it.
 */
#include "platform/CScopedFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utility>

namespace {
// Descriptor numbers are reused, so the answer for a closed one holds only until something else is
// opened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenNull() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(CScopedFdTest, ClosesOnDestructionAndReset)
{
    int fd = OpenNull();
    ASSERT_GE(fd, 0);
    { CScopedFd owner(fd); }
    EXPECT_FALSE(IsOpen(fd));

    CScopedFd owner(OpenNull());
    const int first = owner.get();
    // Opened while first is still held, so the two numbers differ.
    const int second = OpenNull();
    owner.reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    // Resetting to the descriptor already held must not close it.
    owner.reset(second);
    EXPECT_TRUE(IsOpen(second));
}

TEST(CScopedFdTest, ReleaseAndMoveHandOverWithoutClosing)
{
    CScopedFd owner(OpenNull());
    const int fd = owner.get();
    CScopedFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), fd);
    CScopedFd assigned;
    assigned = std::move(moved);
    // Self-assignment must neither close nor forget the descriptor.
    assigned = std::move(assigned);
    EXPECT_EQ(assigned.get(), fd);
    EXPECT_EQ(assigned.release(), fd);
    EXPECT_FALSE(assigned.valid());
    EXPECT_TRUE(IsOpen(fd));
    close(fd);
}

TEST(CScopedFdTest, CloseReportsAndForgets)
{
    CScopedFd owner(OpenNull());
    const int fd = owner.get();
    EXPECT_EQ(owner.close(), 0);
    EXPECT_FALSE(IsOpen(fd));
    EXPECT_EQ(owner.get(), -1);
    // Closing an empty owner counts as success.
    EXPECT_EQ(owner.close(), 0);
}

TEST(CScopedFdTest, MakePipeGivesConnectedCloseOnExecEnds)
{
    CScopedFd readEnd, writeEnd;
    ASSERT_EQ(CScopedFd::MakePipe(readEnd, writeEnd), 0);
    EXPECT_TRUE(fcntl(readEnd.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(writeEnd.get(), F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(writeEnd.get(), "x", 1), 1);
    // With the only write end closed, the second read below returns 0 instead of blocking.
    writeEnd.reset();
    char c = 0;
    EXPECT_EQ(read(readEnd.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(read(readEnd.get(), &c, 1), 0);
}
} // namespace
