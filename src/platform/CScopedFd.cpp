/*
 * Closes, replaces and creates owned file descriptors, so that each open one has a single owner.
 */
#include "platform/CScopedFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void CScopedFd::reset(int fd) noexcept
{
    // Resetting to the descriptor already held must not close it, or a dead number would be kept.
    if (m_fd >= 0 && m_fd != fd)
        ::close(m_fd);
    m_fd = fd;
}

int CScopedFd::close() noexcept
{
    if (m_fd < 0)
        return 0;
    const int fd = release();
    // EINTR still releases the descriptor on Linux: not a failure.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

int CScopedFd::MakePipe(CScopedFd& readEnd, CScopedFd& writeEnd, int extraFlags) noexcept
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | extraFlags) != 0)
        return errno;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return 0;
}
