#pragma once
// Replaces a file as a whole. Writes go to a temporary file in the target's
// folder, which is renamed over the target only after every byte was written
// and flushed, so a failed or interrupted write never leaves half a file and
// never loses the old one. A target that exists and is not a regular file
// (a device such as /dev/null) is written in place: there is nothing to rename.
// Results are 0 or an errno value.
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/CScopedFd.h"

class CAtomicFile {
public:
    enum Flags : unsigned {
        // Give the new file the mode and owner of the file it replaces.
        PRESERVE_EXISTING = 0x1,
        // Fail with EEXIST instead of replacing an existing target.
        NO_REPLACE = 0x2,
        // A symbolic link at the target is replaced, not followed.
        REPLACE_LINK = 0x4,
    };

    CAtomicFile() = default;
    ~CAtomicFile(); // discards an uncommitted file
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;

    // mode is the creation mode of a new file (the umask applies).
    int Open(const std::string& target, unsigned flags = 0, mode_t mode = 0666);
    // Writes all of data, retrying short writes.
    int Write(const void* data, size_t size);
    int SetMode(mode_t mode);
    int SetOwner(uid_t uid, gid_t gid);
    // Flushes, closes and renames over the target.
    int Commit();
    // Closes and removes the temporary file; the target is left as it was.
    void Abort();

    int Descriptor() const { return m_fd.get(); }
    const std::string& Target() const { return m_target; }

    // Open, Write and Commit in one step.
    static int WriteWhole(const std::string& target, const void* data, size_t size, unsigned flags = 0,
                          mode_t mode = 0666);

private:
    CScopedFd m_fd;
    unsigned m_flags = 0;
    bool m_inPlace = false;
    std::string m_target;
    std::string m_temp;
};
