/*
 * Answers process queries out of /proc: the request is checked first, then records are gathered,
 * one for a single pid or one for each numeric folder, and as many whole records as fit are copied
 * to the caller's buffer. Nothing is kept between calls, so a size query and the fetch after it
 * may see different processes, and a caller must be ready for ENOMEM even with the size it was
 * just told.
 */
#include "platform/sysctl.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PosixFile.h"

namespace {

char StateOf(char linuxState)
{
    switch (linuxState) {
    case 'R': return SRUN;
    case 'S':
    case 'D':
    case 'I':
    case 'W':
    case 'P': return SSLEEP;
    case 'T':
    case 't': return SSTOP;
    default: return SZOMB; // Z, X and anything unknown count as gone
    }
}

// The record of pid; false when the process does not exist (or just ended).
bool ReadProcess(pid_t pid, kinfo_proc& record)
{
    const std::string folder = "/proc/" + std::to_string(pid);
    std::string stat;
    if (ReadWholeFile(folder + "/stat", stat, 4096) != 0)
        return false;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const size_t open = stat.find('(');
    // The last parenthesis ends the name, so "42 (a) b) S 1" gives the name "a) b" and the state
    // S; searching forward would stop inside the name.
    const size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
        return false;
    // Zeroing also terminates p_comm: at most 16 bytes are copied into its 17.
    memset(&record, 0, sizeof(record));
    record.p_pid = pid;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    memcpy(record.p_comm, comm.data(), std::min(comm.size(), MAXCOMLEN));
    std::vector<std::string> fields; // fields from the state on: state is 0, ppid 1, starttime 19
    size_t pos = close + 2;
    while (pos < stat.size() && fields.size() < 20) {
        const size_t end = std::min(stat.find(' ', pos), stat.size());
        fields.push_back(stat.substr(pos, end - pos));
        pos = end + 1;
    }
    if (fields.size() < 20 || fields[0].empty())
        return false;
    record.p_stat = StateOf(fields[0][0]);
    record.p_ppid = static_cast<pid_t>(strtol(fields[1].c_str(), nullptr, 10));
    record.p_starttime = strtoull(fields[19].c_str(), nullptr, 10);

    std::string status;
    if (ReadWholeFile(folder + "/status", status, 65536) != 0)
        return false;
    // The newline ties the match to the start of a line. Of the ids on that line strtoul reads the
    // first, the real one, and stops at the blank after it.
    const size_t uid = status.find("\nUid:");
    if (uid == std::string::npos)
        return false;
    record.p_ruid = static_cast<uid_t>(strtoul(status.c_str() + uid + 5, nullptr, 10));
    return true;
}

std::vector<kinfo_proc> AllProcesses()
{
    std::vector<kinfo_proc> records;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return records;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(entry->d_name, &end, 10);
        // Names such as "self" leave end at the start and "12x" leaves it short of the terminator,
        // so just whole positive numbers pass.
        if (end == entry->d_name || *end != '\0' || pid <= 0)
            continue;
        kinfo_proc record;
        if (ReadProcess(static_cast<pid_t>(pid), record))
            records.push_back(record);
    }
    closedir(proc);
    return records;
}

} // namespace

int sysctl(int* name, unsigned namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
{
    if (name == nullptr || oldlenp == nullptr || namelen < 3 || name[0] != CTL_KERN || name[1] != KERN_PROC) {
        errno = name == nullptr || oldlenp == nullptr ? EFAULT : ENOENT;
        return -1;
    }
    if (newp != nullptr || newlen != 0) {
        errno = EPERM;
        return -1;
    }
    std::vector<kinfo_proc> records;
    if (name[2] == KERN_PROC_ALL) {
        records = AllProcesses();
        if (records.empty()) {
            errno = ENOENT; // no /proc
            return -1;
        }
    } else if (name[2] == KERN_PROC_PID && namelen == 4) {
        // A missing process is no error here: no record is added, and the call succeeds with
        // *oldlenp 0.
        kinfo_proc record;
        if (name[3] > 0 && ReadProcess(static_cast<pid_t>(name[3]), record))
            records.push_back(record);
    } else {
        errno = ENOENT;
        return -1;
    }
    const size_t needed = records.size() * sizeof(kinfo_proc);
    if (oldp == nullptr) {
        *oldlenp = needed;
        return 0;
    }
    // With room for two and a half records and three found, two are copied and the result is
    // ENOMEM.
    const size_t fit = std::min(records.size(), *oldlenp / sizeof(kinfo_proc));
    if (fit > 0)
        memcpy(oldp, records.data(), fit * sizeof(kinfo_proc));
    *oldlenp = fit * sizeof(kinfo_proc);
    if (fit < records.size()) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}
