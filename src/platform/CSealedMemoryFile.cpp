#include "platform/CSealedMemoryFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

int CSealedMemoryFile::Create(const char* name, const unsigned char* data, size_t size)
{
    m_fd.reset();
    if (data == nullptr && size != 0)
        return EINVAL;
    CScopedFd fd(memfd_create(name != nullptr ? name : "sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return errno;
    size_t written = 0;
    while (written < size) {
        const ssize_t rc = write(fd.get(), data + written, size - written);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return rc < 0 ? errno : EIO;
        written += static_cast<size_t>(rc);
    }
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return errno;
    m_fd = std::move(fd);
    return 0;
}

std::string CSealedMemoryFile::Path() const
{
    return m_fd ? "/proc/self/fd/" + std::to_string(m_fd.get()) : std::string();
}
