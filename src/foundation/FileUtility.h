#pragma once
#include <string>
#include <vector>

// Reads of one file, named at construction.
class FileUtility {
public:
    explicit FileUtility(const std::string& path) : m_path(path) {}

    // Every byte of the file; result is 0 (a file that cannot be opened gives
    // an empty vector).
    std::vector<unsigned char> readBytes(long& result) const;
    // The whole file; GLOBAL_ERROR_UNKNOWN and an empty text when it cannot be opened.
    std::string readString(long& result) const;
    // The first line without its line end (LF, CR LF); empty when the file
    // cannot be read or is larger than limit bytes (logged).
    std::string readFirstLine(size_t limit) const;
    // The text after the last "." of name, lower-cased; empty without a "." and
    // for a name holding a NUL byte.
    static std::string getFileExtension(const std::string& name);

private:
    std::string m_path;
};

// Copies source to target. The copy is written to a temporary file in the
// target's folder and renamed over the target only when every byte arrived, so
// a failed copy leaves any former target as it was and is never reported as
// success. With failIfExists an existing target is left alone and the copy fails.
bool FileCopy(const std::string& source, const std::string& target, bool failIfExists);
// Copies source to target as FileCopy does, creating the target's folder,
// giving the copy the mode (-1: the mode of the target it replaces, if any)
// and the owner root:root before it appears, then removes the source when
// asked. The source is never removed unless the copy is complete.
bool FileMove(const std::string& source, const std::string& target, int mode, bool removeSource);
// Creates every missing folder of an absolute path (mode 0755 less the
// umask); false for a null, empty or relative path or when a component is
// not a folder.
bool MakeSureDirectoryPathExists(const char* path);
