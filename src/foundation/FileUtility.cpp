#include "foundation/FileUtility.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "platform/CAtomicFile.h"
#include "platform/PosixFile.h"

namespace {

constexpr size_t kCopyChunk = 4096;

struct CopyOptions {
    bool setMode = false;
    mode_t mode = 0;
    bool ownByRoot = false;
};

bool CopyInto(const std::string& source, const std::string& target, bool failIfExists, const CopyOptions& options)
{
    if (failIfExists) {
        struct stat existing;
        if (lstat(target.c_str(), &existing) == 0) {
            HVX_LOG_DEBUG('E', "File already exists: %s", target.c_str());
            return false;
        }
    }
    CScopedFd in;
    if (OpenForReading(source, in) != 0) {
        HVX_LOG_RC('E', "fstream::open", GLOBAL_ERROR_UNEXPECTED, "%s", source.c_str());
        return false;
    }
    CAtomicFile out;
    int rc = out.Open(target, CAtomicFile::REPLACE_LINK | (failIfExists ? static_cast<unsigned>(CAtomicFile::NO_REPLACE) : 0u));
    if (rc != 0) {
        if (rc == EEXIST)
            HVX_LOG_DEBUG('E', "File already exists: %s", target.c_str());
        else
            HVX_LOG_RC('E', "fstream::open", GLOBAL_ERROR_UNEXPECTED, "%s", target.c_str());
        return false;
    }
    char chunk[kCopyChunk];
    for (;;) {
        const ssize_t got = read(in.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            rc = errno;
            HVX_LOG_RC('E', "fstream::read", GLOBAL_ERROR_UNEXPECTED, "%s", source.c_str());
            break;
        }
        if (got == 0)
            break;
        rc = out.Write(chunk, static_cast<size_t>(got));
        if (rc != 0) {
            HVX_LOG_RC('E', "fstream::write", rc, "%s", target.c_str());
            break;
        }
    }
    in.reset();
    if (rc == 0 && options.ownByRoot && (rc = out.SetOwner(0, 0)) != 0)
        HVX_LOG_RC('E', "chown", rc, "%s", target.c_str());
    // After chown, which clears set-id bits.
    if (rc == 0 && options.setMode && (rc = out.SetMode(options.mode)) != 0)
        HVX_LOG_RC('E', "chmod", rc, "%s", target.c_str());
    if (rc != 0) {
        out.Abort();
        return false;
    }
    rc = out.Commit();
    if (rc == EEXIST) {
        HVX_LOG_DEBUG('E', "File already exists: %s", target.c_str());
        return false;
    }
    if (rc != 0) {
        HVX_LOG_RC('E', "rename", rc, "%s", target.c_str());
        return false;
    }
    return true;
}

} // namespace

std::vector<unsigned char> FileUtility::readBytes(long& result) const
{
    result = 0;
    std::vector<unsigned char> bytes;
    ReadWholeFile(m_path, bytes, SIZE_MAX);
    return bytes;
}

std::string FileUtility::readString(long& result) const
{
    std::string text;
    const int rc = ReadWholeFile(m_path, text, SIZE_MAX);
    result = rc == 0 ? GLOBAL_SUCCESS : GLOBAL_ERROR_UNKNOWN;
    if (rc != 0)
        HVX_LOG_RC('E', "open", rc, "%s", m_path.c_str());
    return text;
}

std::string FileUtility::readFirstLine(size_t limit) const
{
    std::string text;
    const int rc = ReadWholeFile(m_path, text, limit);
    if (rc != 0) {
        if (rc != ENOENT)
            HVX_LOG_RC('W', "ReadWholeFile", rc, "%s", m_path.c_str());
        return {};
    }
    text.resize(std::min(text.find('\n'), text.size()));
    while (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

std::string FileUtility::getFileExtension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    // Lower-casing ends at a NUL: such a name has no extension to compare.
    if (dot == std::string::npos || CStringUtils::containsNul(name))
        return std::string();
    return CStringUtils::toLower(name.substr(dot + 1));
}

bool FileCopy(const std::string& source, const std::string& target, bool failIfExists)
{
    return CopyInto(source, target, failIfExists, CopyOptions());
}

bool FileMove(const std::string& source, const std::string& target, int mode, bool removeSource)
{
    CopyOptions options;
    options.ownByRoot = true;
    struct stat existing;
    const bool targetExists = stat(target.c_str(), &existing) == 0;
    // Only keeping the present mode needs the target's status; with a mode
    // given, a target that cannot be inspected is simply replaced.
    if (!targetExists && errno != ENOENT && mode == -1) {
        HVX_LOG_RC('E', "stat", errno, "%s", target.c_str());
        return false;
    }
    if (mode == -1 && targetExists) {
        options.setMode = true;
        options.mode = existing.st_mode & 07777;
    } else if (mode != -1) {
        options.setMode = true;
        options.mode = static_cast<mode_t>(mode) & 07777;
    }

    const size_t slash = target.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        HVX_LOG_DEBUG('E', "Invalid target path: %s", target.c_str());
        return false;
    }
    const std::string folder = target.substr(0, slash);
    if (!MakeSureDirectoryPathExists(folder.c_str()))
        return false;

    // Moving a file onto itself must not end with removing it.
    struct stat from;
    if (targetExists && stat(source.c_str(), &from) == 0 && from.st_dev == existing.st_dev &&
        from.st_ino == existing.st_ino) {
        HVX_LOG_DEBUG('E', "Source and target are the same file: %s", target.c_str());
        return false;
    }

    if (!CopyInto(source, target, false, options)) {
        HVX_LOG_RC('E', "FileCopy", GLOBAL_ERROR_UNEXPECTED, "%s", target.c_str());
        return false;
    }
    if (removeSource && unlink(source.c_str()) != 0) {
        HVX_LOG_RC('E', "remove", errno, "%s", source.c_str());
        return false;
    }
    return true;
}

bool MakeSureDirectoryPathExists(const char* path)
{
    if (path == nullptr || path[0] != '/')
        return false;
    // Empty pieces (doubled or trailing separators) are skipped, as a strtok
    // scan skips them, without strtok's process-wide state.
    std::string prefix;
    for (const std::string& component : CStringUtils::tokenize(path, '/')) {
        if (component.empty())
            continue;
        prefix += "/" + component;
        struct stat info;
        if (stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                HVX_LOG_DEBUG('E', "Not a directory: %s", prefix.c_str());
                return false;
            }
            continue;
        }
        // Never world- or group-writable, whatever the umask.
        if (mkdir(prefix.c_str(), 0755) != 0 && !(errno == EEXIST && stat(prefix.c_str(), &info) == 0 &&
                                                  S_ISDIR(info.st_mode))) {
            HVX_LOG_RC('E', "mkdir", errno, "%s", prefix.c_str());
            return false;
        }
    }
    return true;
}
