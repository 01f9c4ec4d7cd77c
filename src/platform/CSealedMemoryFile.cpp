#include "platform/CSealedMemoryFile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

CSealedMemoryFile::~CSealedMemoryFile() { close(); }

void CSealedMemoryFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int CSealedMemoryFile::Create(const char* name, const unsigned char* data, size_t size)
{
    close();
    if (data == nullptr && size != 0)
        return EINVAL;
    const int fd = memfd_create(name != nullptr ? name : "sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return errno;
    size_t written = 0;
    while (written < size) {
        const ssize_t rc = write(fd, data + written, size - written);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0) {
            const int error = rc < 0 ? errno : EIO;
            ::close(fd);
            return error;
        }
        written += static_cast<size_t>(rc);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    m_fd = fd;
    return 0;
}

std::string CSealedMemoryFile::Path() const
{
    return m_fd >= 0 ? "/proc/self/fd/" + std::to_string(m_fd) : std::string();
}
