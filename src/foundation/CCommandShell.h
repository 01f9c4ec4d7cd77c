#pragma once
#include <fstream>
#include <list>
#include <mutex>
#include <ostream>
#include <string>

#include <sys/types.h>

#include "platform/CScopedFd.h"
#include "foundation/ResultCodes.h"

// The two ends of a close-on-exec pipe, closed when it goes.
class AutoPipe {
public:
    enum PIPE_END { READ_END = 0, WRITE_END = 1 };

    explicit AutoPipe(long& result);
    ~AutoPipe() = default;
    AutoPipe(const AutoPipe&) = delete;
    AutoPipe& operator=(const AutoPipe&) = delete;

    // A failed close is logged and reported; the end is forgotten either way,
    // since its number may already belong to someone else.
    long Close(const PIPE_END& end);
    int operator[](PIPE_END end) const { return m_ends[end].get(); }

private:
    CScopedFd m_ends[2];
};

// Runs one constant shell command line through /bin/sh and collects what it
// writes to its standard output. Never build the line from outside data: a
// program with data arguments is launched as an argument vector (CProcessApi).
class CCommandShell {
public:
    CCommandShell() = default;
    explicit CCommandShell(const char* command);
    virtual ~CCommandShell() = default;

    // timeoutSec 0 waits for the command without limit; otherwise a command
    // still running after timeoutSec seconds is killed (GLOBAL_ERROR_UNEXPECTED).
    long Execute(std::string& output, unsigned timeoutSec);
    long Execute(std::ofstream& file, unsigned timeoutSec);
    long Execute(std::list<std::string>& lines);
    static long Execute(const char* command, std::list<std::string>& lines);
    static long Execute(const char* command, std::ostream& out, unsigned timeoutSec);

    long ExecuteAndLogResults();

    // Appends every newline-terminated piece of text, cut at its first carriage return.
    static void ExtractLines(const std::string& text, std::list<std::string>& lines);

private:
    static long ExecuteNoTimeoutHelper(const char* command, std::ostream& out);
    static long ExecuteTimeoutHelper(const char* command, std::ostream& out, unsigned timeoutSec);
    // Forks /bin/sh -c command with its standard output on the pipe's write end.
    static long startShell(const char* command, AutoPipe& pipe, bool ownProcessGroup, pid_t& pid);

    static std::mutex sm_forkMutex;

    std::string m_command;
};
