#pragma once
// An anonymous in-memory file holding fixed bytes. Once made it is sealed:
// nobody, this process included, can write, grow or shrink it. Path() names
// it for code that only takes a path; every open of that path reads exactly
// these bytes for as long as the object lives. Results are 0 or an errno value.
#include <cstddef>
#include <string>

#include "platform/CScopedFd.h"

class CSealedMemoryFile {
public:
    CSealedMemoryFile() = default;
    CSealedMemoryFile(const CSealedMemoryFile&) = delete;
    CSealedMemoryFile& operator=(const CSealedMemoryFile&) = delete;

    // name is a label for diagnostics; a code signature of a copy named by
    // the absolute path of the file it copies is looked for beside that file
    // (HvxSecCodeSignaturePath). A second Create replaces the first. An
    // executable copy is asked for as such where the kernel knows the flag
    // (EACCES where it allows no executable memory files at all).
    int Create(const char* name, const unsigned char* data, size_t size, bool executable = false);
    bool IsOpen() const { return m_fd.valid(); }
    void Close() { m_fd.reset(); }
    // Empty while nothing was made.
    std::string Path() const;

private:
    CScopedFd m_fd;
};
