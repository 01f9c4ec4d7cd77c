#pragma once
// Small whole-file reads shared by the stand-ins and the foundation. Every
// descriptor is opened close-on-exec. Results are 0 or an errno value.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/CScopedFd.h"

// Opens path for reading (close-on-exec, never a controlling terminal).
int OpenForReading(const std::string& path, CScopedFd& fd);
// The same without waiting: a FIFO or device opens at once, for the caller to
// refuse after looking at the descriptor; followLinks false refuses a final
// symbolic link (ELOOP).
int OpenForReadingWithoutWaiting(const std::string& path, bool followLinks, CScopedFd& fd);
// The absolute path with every symbolic link and "." or ".." resolved
// (realpath); path itself when it cannot be resolved (it does not exist).
std::string ResolvedPath(const std::string& path);
// Reads exactly size bytes unless the file ends first; *got (when given) is
// what was read. A file that ends early gives EIO.
int ReadFully(int fd, void* buffer, size_t size, size_t* got = nullptr);
// The whole regular file, read to its end; EFBIG when it is larger than limit
// bytes, EINVAL when it is not a regular file (a FIFO included: never waited on).
int ReadWholeFile(const std::string& path, std::vector<unsigned char>& out, size_t limit);
int ReadWholeFile(const std::string& path, std::string& out, size_t limit);
// The same for a file already open (read from where the descriptor stands).
int ReadWholeFile(int fd, std::vector<unsigned char>& out, size_t limit);

// A file as stat sees it, for telling whether what was read from it still
// stands: another file put in its place, its bytes rewritten, its owner or
// mode changed, or its coming or going all make the identity differ.
struct FileIdentity {
    std::string path;
    bool exists = false;
    int error = 0; // why it was not there (errno), when it was not
    struct stat info {};

    // The identity of path now; followLinks false looks at a link itself.
    static FileIdentity Of(const std::string& path, bool followLinks);
    bool operator==(const FileIdentity& other) const;
};
