#pragma once
// Stand-in for the kernel's process queries through sysctl, answered from
// /proc: kern.proc.all ({CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}) lists every
// process, kern.proc.pid ({CTL_KERN, KERN_PROC, KERN_PROC_PID, pid}) gives one
// (no data when it does not exist). Nothing else is answered, nothing is set.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr int CTL_KERN = 1;
constexpr int KERN_PROC = 14;
constexpr int KERN_PROC_ALL = 0;
constexpr int KERN_PROC_PID = 1;

constexpr size_t MAXCOMLEN = 16;

// Process states (p_stat). Linux R is SRUN; S, D and I are SSLEEP; T and t
// SSTOP; Z and X SZOMB.
enum : char {
    SIDL = 1,
    SRUN = 2,
    SSLEEP = 3,
    SSTOP = 4,
    SZOMB = 5,
};

// One process.
struct kinfo_proc {
    pid_t p_pid;
    pid_t p_ppid;
    uid_t p_ruid;  // real user id
    char p_stat;
    char p_comm[MAXCOMLEN + 1]; // short command name, NUL-terminated
    uint64_t p_starttime;       // clock ticks after boot
};

// As the system call: 0, or -1 with errno. With oldp null, *oldlenp receives
// the size needed; with too small a buffer the records that fit are written,
// *oldlenp says how many bytes, and the result is ENOMEM.
int sysctl(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
