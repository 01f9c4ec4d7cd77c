#pragma once
// The one rule for files and folders that run code or carry policy: whoever
// can change one of them, or a folder above it, can run code as this process
// or set its policy. Each entry on the way from "/" down must belong to root
// or to this process's own user (who could change it anyway) and be writable
// by neither group nor others (a sticky folder such as /tmp excepted: others
// cannot replace what is in it, and what they add there is theirs and
// refused); a symbolic link is refused, as its own owner and mode say
// nothing of its target.
#include <string>

#include "foundation/CScopedFd.h"

struct ProtectedPathFault {
    std::string entry;  // the path walked up to the entry at fault
    std::string reason; // why, e.g. "belongs to another user"; empty when none
    bool missing = false;
    bool ok() const { return reason.empty(); }
};

// Why the open entry may not be trusted, or empty.
std::string ProtectedEntryFault(int fd, bool folder);
// Opens name inside the open folder at without following a link (a file its
// owner may only execute is opened for its path) and checks it: the reason,
// or empty.
std::string OpenProtectedEntry(int at, const std::string& name, bool folder, CScopedFd& opened);
// Opens the absolute path (a folder when folder is true) from "/" down, each
// entry checked; opened holds it when the fault is empty.
ProtectedPathFault OpenProtectedPath(const std::string& path, bool folder, CScopedFd& opened);
// Logs why path, the entry what names, is refused.
void LogProtectedPathRefusal(const std::string& path, const char* what, const ProtectedPathFault& fault);
// OpenProtectedPath that logs a refusal of the entry what names ("local
// policy" ...). True when path may be used; false when it is missing (not
// logged) or refused.
bool CheckProtectedPath(const std::string& path, bool folder, const char* what, bool* missing = nullptr);
// The same, opened holding the entry when it may be used.
bool CheckProtectedPath(const std::string& path, bool folder, const char* what, CScopedFd& opened,
                        bool* missing = nullptr);
