#pragma once
#include <sys/stat.h>

#include <string>

// Look before reading: each logs a failed system call other than ENOENT.
int unlink_file(const char* path);
bool fileExists(const std::string& path);
bool directoryExists(const std::string& path);
bool fileIsReadable(const std::string& path);
