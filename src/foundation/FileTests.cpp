#include "foundation/FileTests.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/CAppLog.h"

namespace {
// The system's text for an errno, safe from any thread.
std::string ErrnoText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

bool StatPath(const std::string& path, struct stat& info, const char* what)
{
    if (stat(path.c_str(), &info) == 0)
        return true;
    const int error = errno;
    if (error != ENOENT)
        HVX_LOG_RC('E', "_tstat", error, "%s: %s\nError: %s", what, path.c_str(), ErrnoText(error).c_str());
    return false;
}
} // namespace

int unlink_file(const char* path)
{
    if (path == nullptr)
        return EINVAL;
    if (unlink(path) == 0)
        return 0;
    const int error = errno;
    if (error != ENOENT)
        HVX_LOG_RC('E', "unlink", error, "File: %s", path);
    return error;
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return StatPath(path, info, "File") && S_ISREG(info.st_mode);
}

bool directoryExists(const std::string& path)
{
    struct stat info;
    return StatPath(path, info, "Directory") && S_ISDIR(info.st_mode);
}

bool fileIsReadable(const std::string& path)
{
    struct stat info;
    if (!StatPath(path, info, "File"))
        return false;
    if (S_ISREG(info.st_mode) && info.st_size == 0) {
        HVX_LOG_DEBUG('W', "File (%s) is empty.", path.c_str());
        return false;
    }
    if (!S_ISREG(info.st_mode) || (info.st_mode & S_IRUSR) == 0) {
        HVX_LOG_DEBUG('W', "File (%s) is not readable or is not a regular file.", path.c_str());
        return false;
    }
    return true;
}
