/*
 * Open settles the real target, checks its type and creates the temporary file; Write fills it;
 * Commit flushes, closes and moves it into place. SetMode and SetOwner act on the same descriptor,
 * so they belong between Open and Commit. A non-empty m_temp means a temporary name still has to
 * be removed, which Abort does for the destructor and for each new Open. m_inPlace marks the other
 * route, where writes reach the target directly and Commit only closes it.
 */
#include "platform/CAtomicFile.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

// The file a write through path lands in: a symbolic link is followed to its
// target, as opening the path for writing would.
std::string ResolveTarget(const std::string& path)
{
    // Renaming over a link would replace the link and not the file behind it. realpath fails for a
    // dangling link, and the path is then returned as given.
    struct stat info;
    if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved) != nullptr)
            return resolved;
    }
    return path;
}

// The name stays in the target's folder because rename cannot cross file systems. "/etc/a.conf"
// gives "/etc/.a.conf.tmp" plus six characters.
std::string TempPathFor(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    unsigned char random[6] = {};
    // GRND_NONBLOCK makes the call fail instead of waiting when the system's random pool is not
    // ready yet; the fallback then mixes a counter, the process id and the clock.
    if (getrandom(random, sizeof(random), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(random))) {
        // Uniqueness, not secrecy: O_EXCL guards the creation anyway.
        static std::atomic<unsigned long> counter{0};
        unsigned long mix = (counter++ << 20) ^ static_cast<unsigned long>(getpid()) ^
                            static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (auto& byte : random) {
            byte = static_cast<unsigned char>(mix);
            mix >>= 8;
        }
    }
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    for (unsigned char byte : random)
        suffix += alphabet[byte % (sizeof(alphabet) - 1)];
    return folder + "." + base + ".tmp" + suffix;
}

} // namespace

CAtomicFile::~CAtomicFile() { Abort(); }

int CAtomicFile::Open(const std::string& target, unsigned flags, mode_t mode)
{
    Abort();
    if (target.empty())
        return EINVAL;
    m_flags = flags;
    m_target = (flags & REPLACE_LINK) ? target : ResolveTarget(target);

    // With REPLACE_LINK the link itself is examined, so even a dangling one counts as existing.
    struct stat existing;
    const bool exists = ((flags & REPLACE_LINK) ? lstat(m_target.c_str(), &existing)
                                                : stat(m_target.c_str(), &existing)) == 0;
    // This is only an early answer: the target can still appear before Commit, which enforces the
    // rule again during the rename.
    if (exists && (flags & NO_REPLACE))
        return EEXIST;
    if (exists && S_ISDIR(existing.st_mode))
        return EISDIR;
    // A link can show up here only under REPLACE_LINK, and it takes the temporary-file route so
    // that the rename replaces it.
    if (exists && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        m_inPlace = true;
        m_fd.reset(open(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
        return m_fd ? 0 : errno;
    }

    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temp = TempPathFor(m_target);
        m_fd.reset(open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
        if (m_fd)
            break;
        // Only a name collision is worth another random name; other errors would recur. errno is
        // saved before further calls can change it.
        if (errno != EEXIST) {
            const int error = errno;
            m_temp.clear();
            return error;
        }
    }
    if (!m_fd) {
        // The last name tried belongs to a file created by someone else; forgetting it keeps Abort
        // from unlinking that file.
        m_temp.clear();
        return EEXIST;
    }
    if (exists && S_ISREG(existing.st_mode) && (flags & PRESERVE_EXISTING)) {
        // Only a privileged writer can give the file back to its owner; anyone
        // else replaces it as its own, as a fresh file would be.
        if (existing.st_uid != geteuid() || existing.st_gid != getegid())
            (void)SetOwner(existing.st_uid, existing.st_gid);
        // After the owner: chown clears set-id bits.
        const int rc = SetMode(existing.st_mode & 07777);
        // Giving up here keeps a file with the wrong permissions from taking the target's place.
        if (rc != 0) {
            Abort();
            return rc;
        }
    }
    return 0;
}

int CAtomicFile::Write(const void* data, size_t size)
{
    if (!m_fd)
        return EBADF;
    const char* next = static_cast<const char*>(data);
    // write may accept fewer bytes than asked, so the loop moves on by what was taken. A signal
    // that interrupts it before any byte is written leads to a retry of the same range.
    while (size > 0) {
        const ssize_t written = write(m_fd.get(), next, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Without this exit, a zero result would repeat forever.
        if (written == 0)
            return EIO;
        next += written;
        size -= static_cast<size_t>(written);
    }
    return 0;
}

int CAtomicFile::SetMode(mode_t mode)
{
    if (!m_fd)
        return EBADF;
    return fchmod(m_fd.get(), mode) == 0 ? 0 : errno;
}

int CAtomicFile::SetOwner(uid_t uid, gid_t gid)
{
    if (!m_fd)
        return EBADF;
    return fchown(m_fd.get(), uid, gid) == 0 ? 0 : errno;
}

int CAtomicFile::Commit()
{
    if (!m_fd)
        return EBADF;
    if (m_inPlace) {
        m_inPlace = false;
        // close reports deferred write errors (NFS, full disks).
        return m_fd.close();
    }
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete contents.
    int rc = fsync(m_fd.get()) == 0 ? 0 : errno;
    if (rc == EINVAL)
        rc = 0; // a file system without fsync
    // Closed even when the flush failed; the earlier error takes precedence over one from close.
    const int closed = m_fd.close();
    if (rc == 0)
        rc = closed;
    if (rc == 0) {
        if (m_flags & NO_REPLACE) {
            // The check for an existing target and the rename are one atomic step here.
            if (renameat2(AT_FDCWD, m_temp.c_str(), AT_FDCWD, m_target.c_str(), RENAME_NOREPLACE) != 0) {
                rc = errno;
                if (rc == EINVAL || rc == ENOSYS) {
                    // No RENAME_NOREPLACE on this file system: link refuses an existing name too.
                    rc = link(m_temp.c_str(), m_target.c_str()) == 0 ? 0 : errno;
                    // link leaves the file with two names, so the temporary one is removed.
                    if (rc == 0)
                        unlink(m_temp.c_str());
                }
            }
        } else if (rename(m_temp.c_str(), m_target.c_str()) != 0) {
            rc = errno;
        }
    }
    if (rc != 0)
        unlink(m_temp.c_str());
    // The temporary name is finished with on success and failure alike, so the destructor's Abort
    // must not unlink it again.
    m_temp.clear();
    return rc;
}

void CAtomicFile::Abort()
{
    m_fd.reset();
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
        m_temp.clear();
    }
    m_inPlace = false;
}

int CAtomicFile::WriteWhole(const std::string& target, const void* data, size_t size, unsigned flags, mode_t mode)
{
    // An early failure needs no cleanup here, as the destructor discards the temporary file.
    CAtomicFile file;
    int rc = file.Open(target, flags, mode);
    if (rc == 0)
        rc = file.Write(data, size);
    if (rc == 0)
        rc = file.Commit();
    return rc;
}
