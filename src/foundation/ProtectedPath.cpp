/*
 * Walks an absolute path from the root folder down and judges each entry through its open
 * descriptor, not its name. OpenProtectedPath splits the path and opens each name relative to the
 * folder opened before it; OpenEntry does one such step, and ProtectedEntryFault looks at type,
 * owner and mode. The first fault ends the walk. CheckProtectedPath turns the outcome into a yes
 * or no and logs refusals.
 */
#include "foundation/ProtectedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/CAppLog.h"

std::string ProtectedEntryFault(int fd, bool folder)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::string("cannot be examined: ") + strerror(errno);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "is not a folder" : "is not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "belongs to another user";
    // Others may add entries to a sticky folder (the checks below refuse
    // them) but may not rename or remove ours.
    const bool sticky = folder && (st.st_mode & S_ISVTX) != 0;
    // A folder with mode 1777 passes and one with 0777 is refused. On a regular file the sticky
    // bit changes nothing.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        return "is writable by group or others";
    return "";
}

namespace {
// OpenProtectedEntry with the errno of a failed open (0 when it opened).
std::string OpenEntry(int at, const std::string& name, bool folder, CScopedFd& opened, int& error)
{
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the type check can
    // refuse it.
    const int more = O_NOFOLLOW | O_NONBLOCK | (folder ? O_DIRECTORY : 0);
    opened.reset(openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | more));
    // O_PATH needs no read permission on the file itself, and fstat still works on such a
    // descriptor, though its contents cannot be read through it.
    if (!opened && errno == EACCES && !folder)
        opened.reset(openat(at, name.c_str(), O_PATH | O_CLOEXEC | more));
    error = opened ? 0 : errno;
    if (!opened) {
        // A link stopped by O_NOFOLLOW gives ELOOP and a non-folder under O_DIRECTORY gives
        // ENOTDIR, so both are reported as the wrong type.
        if (error == ELOOP || error == ENOTDIR)
            return folder ? "is not a folder" : "is not a regular file";
        return std::string("cannot be opened: ") + strerror(error);
    }
    return ProtectedEntryFault(opened.get(), folder);
}
} // namespace

std::string OpenProtectedEntry(int at, const std::string& name, bool folder, CScopedFd& opened)
{
    int error = 0;
    return OpenEntry(at, name, folder, opened, error);
}

ProtectedPathFault OpenProtectedPath(const std::string& path, bool folder, CScopedFd& opened)
{
    // Emptied first, so that a refused path never leaves an earlier descriptor in the caller's
    // hands.
    opened.reset();
    ProtectedPathFault fault;
    std::vector<std::string> names;
    // Starts after the leading slash and drops empty and "." parts: "/etc//a/./b/" gives etc, a,
    // b.
    for (size_t start = 1; start < path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(name);
        start = end + 1;
    }
    fault.entry = "/";
    CScopedFd current;
    if (path.empty() || path[0] != '/') {
        fault.entry = path;
        fault.reason = "is not an absolute path";
        return fault;
    }
    current.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fault.reason = current ? ProtectedEntryFault(current.get(), true) : std::string("cannot be opened: ") + strerror(errno);
    for (size_t index = 0; fault.reason.empty() && index < names.size(); ++index) {
        // The entry already begins with "/", so the first name needs no separator: "/", "/etc",
        // "/etc/a".
        fault.entry += (index == 0 ? "" : "/") + names[index];
        const bool last = index + 1 == names.size();
        CScopedFd next;
        if (names[index] == "..") {
            fault.reason = "is not a plain folder name";
        } else {
            int error = 0;
            fault.reason = OpenEntry(current.get(), names[index], !last || folder, next, error);
            // Also set when a folder on the way is absent; the reason is filled in as well, so
            // ok() is false for a missing path.
            fault.missing = error == ENOENT;
        }
        // The parent must stay open until its child has been opened relative to it, so it is
        // replaced only now.
        current = std::move(next);
    }
    if (fault.reason.empty())
        opened = std::move(current);
    return fault;
}

void LogProtectedPathRefusal(const std::string& path, const char* what, const ProtectedPathFault& fault)
{
    // The walked entry has no trailing slash, so a path given as "/etc/a/" is compared with one
    // added.
    if (fault.entry == path || fault.entry + "/" == path)
        HVX_LOG_RC('E', "CheckProtectedPath", GLOBAL_ERROR_UNEXPECTED, "Refused the %s %s: it %s", what,
                   path.c_str(), fault.reason.c_str());
    else
        HVX_LOG_RC('E', "CheckProtectedPath", GLOBAL_ERROR_UNEXPECTED, "Refused the %s %s: the folder %s above it %s",
                   what, path.c_str(), fault.entry.c_str(), fault.reason.c_str());
}

bool CheckProtectedPath(const std::string& path, bool folder, const char* what, bool* missing)
{
    CScopedFd opened;
    return CheckProtectedPath(path, folder, what, opened, missing);
}

bool CheckProtectedPath(const std::string& path, bool folder, const char* what, CScopedFd& opened, bool* missing)
{
    const ProtectedPathFault fault = OpenProtectedPath(path, folder, opened);
    if (missing != nullptr)
        *missing = fault.missing;
    if (!fault.ok() && !fault.missing)
        LogProtectedPathRefusal(path, what, fault);
    return fault.ok();
}
