/*
 * Resolves a pid to its executable's path through the exe link in /proc.
 */
#include "platform/libproc.h"

#include <unistd.h>

#include <cerrno>
#include <string>

int proc_pidpath(int pid, void* buffer, uint32_t size)
{
    if (buffer == nullptr || size == 0 || pid <= 0) {
        errno = EINVAL;
        return 0;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char* out = static_cast<char*>(buffer);
    const ssize_t length = readlink(link.c_str(), out, size);
    if (length < 0)
        return 0;
    // readlink cuts silently and adds no NUL, so a length equal to size may be a cut path.
    if (static_cast<uint32_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return 0;
    }
    out[length] = '\0';
    return static_cast<int>(length);
}
