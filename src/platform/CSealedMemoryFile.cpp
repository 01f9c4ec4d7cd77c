/*
 * Copies bytes into an anonymous memory file, seals it against change and offers a path to it.
 * Create sets m_fd only after every step has succeeded, so a failed call leaves the object empty.
 */
#include "platform/CSealedMemoryFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

int CSealedMemoryFile::Create(const char* name, const unsigned char* data, size_t size, bool executable)
{
    m_fd.reset();
    if (data == nullptr && size != 0)
        return EINVAL;
    const char* label = name != nullptr ? name : "sealed";
    constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    // A kernel with vm.memfd_noexec makes memory files without the flag
    // unexecutable; one that predates the flag refuses it with EINVAL.
    CScopedFd fd(memfd_create(label, kFlags | (executable ? MFD_EXEC : 0)));
    if (!fd && executable && errno == EINVAL)
        fd.reset(memfd_create(label, kFlags));
    if (!fd)
        return errno;
    size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (written < size) {
        const ssize_t rc = write(fd.get(), data + written, size - written);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return rc < 0 ? errno : EIO;
        written += static_cast<size_t>(rc);
    }
    // Sealing must follow the writing, which F_SEAL_WRITE would refuse; F_SEAL_SEAL then fixes the
    // set of seals.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return errno;
    m_fd = std::move(fd);
    return 0;
}

std::string CSealedMemoryFile::Path() const
{
    // "self" is whichever process opens the path.
    return m_fd ? "/proc/self/fd/" + std::to_string(m_fd.get()) : std::string();
}
