#pragma once
#include <sys/stat.h>

#include <string>

// Look before reading. Each logs a failed system call other than ENOENT; a
// missing file is an ordinary false.

// 0, the errno of a failed unlink, or EINVAL for a null path.
int unlink_file(const char* path);
// True for a regular file only.
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
// True for a regular, non-empty file with the owner's read permission.
bool fileIsReadable(const std::string& path);
