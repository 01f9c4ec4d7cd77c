#pragma once
// Stand-in for the process-path query of libproc, answered from /proc.
#include <cstdint>

constexpr uint32_t PROC_PIDPATHINFO_MAXSIZE = 4096;

// Writes the full path of pid's executable, NUL-terminated, into buffer and
// returns its length; 0 with errno set when it cannot be read or does not fit.
int proc_pidpath(int pid, void* buffer, uint32_t size);
