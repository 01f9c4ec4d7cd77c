/*
 * Wraps open, read and stat so that failures come back as errno values and interrupted reads are
 * retried. The whole-file readers that take a path open it without waiting; they and the one that
 * takes a descriptor share a template that checks file type and size before reading. A failed
 * whole-file read leaves the output empty, so no partial content gets out. FileIdentity keeps a
 * stat snapshot, and comparing two of them shows a change in between.
 */
#include "platform/PosixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

int OpenForReading(const std::string& path, CScopedFd& fd)
{
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return fd ? 0 : errno;
}

int OpenForReadingWithoutWaiting(const std::string& path, bool followLinks, CScopedFd& fd)
{
    const int noFollow = followLinks ? 0 : O_NOFOLLOW;
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | noFollow));
    return fd ? 0 : errno;
}

std::string ResolvedPath(const std::string& path)
{
    // Given a null buffer, realpath allocates the result with malloc, hence the free below.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return path;
    std::string text = resolved;
    free(resolved);
    return text;
}

int ReadFully(int fd, void* buffer, size_t size, size_t* got)
{
    size_t filled = 0;
    int rc = 0;
    while (filled < size) {
        // read may return less than asked for, so each pass continues at filled: a request for 100
        // bytes that gets 60 asks for 40 next.
        const ssize_t n = read(fd, static_cast<char*>(buffer) + filled, size - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = errno;
            break;
        }
        if (n == 0) {
            rc = EIO;
            break;
        }
        filled += static_cast<size_t>(n);
    }
    // Set on failure as well, so after EIO the caller knows how much of the buffer was filled.
    if (got != nullptr)
        *got = filled;
    return rc;
}

namespace {
// Reads to the end rather than trusting the size that stat gives: files under
// /proc report 0, and a file may grow while it is read.
template <typename Buffer>
int ReadWholeOpen(int fd, Buffer& out, size_t limit)
{
    out.clear();
    int rc = 0;
    struct stat info;
    if (fstat(fd, &info) != 0)
        rc = errno;
    else if (!S_ISREG(info.st_mode))
        rc = EINVAL;
    else if (static_cast<unsigned long long>(info.st_size) > limit)
        rc = EFBIG;
    // Only a hint for the allocation, bounded by the limit check above; the loop decides the real
    // length.
    if (rc == 0)
        out.reserve(static_cast<size_t>(info.st_size));
    char chunk[65536];
    while (rc == 0) {
        // The size is tested before the insert, so out never exceeds limit. A file of exactly
        // limit bytes passes, because the next read returns 0.
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            rc = errno;
        else if (n == 0)
            break;
        else if (out.size() + static_cast<size_t>(n) > limit)
            rc = EFBIG;
        else
            out.insert(out.end(), chunk, chunk + n);
    }
    if (rc != 0)
        out.clear();
    return rc;
}

template <typename Buffer>
int ReadWhole(const std::string& path, Buffer& out, size_t limit)
{
    out.clear();
    CScopedFd fd;
    const int rc = OpenForReadingWithoutWaiting(path, true, fd);
    return rc != 0 ? rc : ReadWholeOpen(fd.get(), out, limit);
}
} // namespace

int ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, size_t limit)
{
    return ReadWhole(path, out, limit);
}

int ReadWholeFile(const std::string& path, std::string& out, size_t limit)
{
    return ReadWhole(path, out, limit);
}

int ReadWholeFile(int fd, std::vector<unsigned char>& out, size_t limit) { return ReadWholeOpen(fd, out, limit); }

FileIdentity FileIdentity::Of(const std::string& path, bool followLinks)
{
    FileIdentity identity;
    identity.path = path;
    identity.exists = (followLinks ? stat(path.c_str(), &identity.info) : lstat(path.c_str(), &identity.info)) == 0;
    if (!identity.exists) {
        identity.error = errno;
        // Zeroed so that two looks at a missing file compare equal.
        identity.info = {};
    }
    return identity;
}

// The error code takes no part, so two failed looks at the same path are equal whatever the
// reasons.
bool FileIdentity::operator==(const FileIdentity& other) const
{
    const struct stat& a = info;
    const struct stat& b = other.info;
    // The change time as well: copies that keep times (cp -p, rsync -t) can
    // set the modification time back, never the change time.
    return path == other.path && exists == other.exists && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
