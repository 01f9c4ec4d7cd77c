#pragma once
#include <string>

// Whole binary files in one call; results of facility GLOBAL.
class CBinaryFile {
public:
    // Largest file Read accepts: 100 MiB.
    static constexpr unsigned MAX_FILE_SIZE = 104857600;

    // On success data is a new[] buffer of exactly size bytes that the caller
    // frees with delete[]. A file above MAX_FILE_SIZE gives BAD_HANDLE with size
    // set and data untouched.
    static long Read(const std::string& path, unsigned char*& data, unsigned& size);
    // Replaces the file's contents as a whole: a write that fails part-way
    // gives BAD_HANDLE and leaves the former file as it was.
    static long Write(const std::string& path, const unsigned char* data, unsigned size);
};
