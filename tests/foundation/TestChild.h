#pragma once
// Runs a body in a forked child and waits a bounded time for its exit status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "ChildWait.h"

// The child's exit status, or -1 when it did not exit normally in time.
inline int RunInChild(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
        _exit(body());
    return WaitForChildExit(child, limit);
}

// For the scope: SIGUSR1 blocked on this thread and SIGUSR2 ignored, as in a
// caller with its own signal handling; children must not start that way.
class CallerSignalState {
public:
    CallerSignalState()
    {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &m_mask);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR2, &ignore, &m_usr2);
    }
    ~CallerSignalState()
    {
        sigaction(SIGUSR2, &m_usr2, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    CallerSignalState(const CallerSignalState&) = delete;
    CallerSignalState& operator=(const CallerSignalState&) = delete;

    // Whether a /proc/<pid>/status text shows SIGUSR1 blocked or SIGUSR2 ignored.
    static bool Inherited(const std::string& status)
    {
        return MaskHas(status, "SigBlk:", SIGUSR1) || MaskHas(status, "SigIgn:", SIGUSR2);
    }

private:
    static bool MaskHas(const std::string& status, const char* field, int number)
    {
        const size_t at = status.find(field);
        if (at == std::string::npos)
            return true;  // no such line: count it as a failure
        const unsigned long long mask = std::stoull(status.substr(at + std::strlen(field)), nullptr, 16);
        return (mask >> (number - 1)) & 1;
    }

    sigset_t m_mask;
    struct sigaction m_usr2;
};
