/*
 * Runs a command line through /bin/sh in a forked child and collects its standard output through a
 * pipe. The Execute overloads end in one of two helpers: one reads to end of file with no time
 * limit, the other polls against a deadline and kills the command's process group when time runs
 * out. Both start the child with startShell and then close their own copy of the write end,
 * because end of file comes only when no process holds one. The command's exit status is not
 * returned, so a result of 0 does not mean that the command succeeded.
 */
#include "foundation/CCommandShell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "foundation/CAppLog.h"
#include "foundation/ChildDescriptors.h"
#include "foundation/SysUtils.h"

extern char** environ;

// Held by ExecuteTimeoutHelper from making the pipe until this process has closed its write end,
// so no other timed run can fork a child that inherits that end.
std::mutex CCommandShell::sm_forkMutex;

namespace {
constexpr size_t kChunk = 1024;
constexpr auto kKillGrace = std::chrono::seconds(5);
constexpr auto kReapPause = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

// Collects the child when it has ended; true once it has been reaped.
bool Reaped(pid_t pid)
{
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs, so callers can poll. An
    // interrupted call also gives false and is tried again on the next round.
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == -1 && errno != EINTR) {
        const int err = errno;
        HVX_LOG_RC('E', "waitpid", GLOBAL_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
        return true;  // nothing left that can be collected
    }
    return rc == pid;
}

// Kills the command's process group (the shell and everything it started)
// and collects the shell within the grace period.
void KillAndReap(const char* command, pid_t pid)
{
    // A negative pid addresses the process group of that number. It exists only if the child was
    // started with ownProcessGroup set, so children of the untimed helper must not come here.
    kill(-pid, SIGKILL);
    const auto killedAt = Clock::now();
    while (!Reaped(pid)) {
        if (Clock::now() - killedAt >= kKillGrace) {
            HVX_LOG_DEBUG('E', "External Command: \"%s\" did not respond to SIGKILL within the termiation timeout period.",
                          command);
            return;
        }
        std::this_thread::sleep_for(kReapPause);
    }
}
} // namespace

AutoPipe::AutoPipe(long& result)
{
    // A constructor has no return value, so the outcome goes into result. Callers must check it
    // before they use either end.
    result = 0;
    const int err = CScopedFd::MakePipe(m_ends[READ_END], m_ends[WRITE_END]);
    if (err != 0) {
        result = GLOBAL_ERROR_UNEXPECTED;
        HVX_LOG_RC('E', "pipe", result, "%d: %s", err, strerror(err));
    }
}

long AutoPipe::Close(const PIPE_END& end)
{
    const int err = m_ends[end].close();
    if (err != 0) {
        HVX_LOG_RC('E', "close", GLOBAL_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return 0;
}

CCommandShell::CCommandShell(const char* command) : m_command(command != nullptr ? command : "") {}

long CCommandShell::Execute(std::string& output, unsigned timeoutSec)
{
    if (m_command.empty())
        return GLOBAL_ERROR_NOT_INITIALIZED;
    std::ostringstream out;
    const long rc = Execute(m_command.c_str(), out, timeoutSec);
    // Assigned whatever rc is, so after a timeout the caller still gets the output read up to
    // then. Only the empty-command return above leaves output untouched.
    output = out.str();
    return rc;
}

long CCommandShell::Execute(std::ofstream& file, unsigned timeoutSec)
{
    if (m_command.empty())
        return GLOBAL_ERROR_NOT_INITIALIZED;
    return Execute(m_command.c_str(), file, timeoutSec);
}

long CCommandShell::Execute(std::list<std::string>& lines) { return Execute(m_command.c_str(), lines); }

long CCommandShell::Execute(const char* command, std::list<std::string>& lines)
{
    if (command == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    std::ostringstream out;
    const long rc = ExecuteNoTimeoutHelper(command, out);
    // Lines are added only after a complete read; output cut short by a read error is dropped and
    // the list stays as it was.
    if (rc == 0)
        ExtractLines(out.str(), lines);
    return rc;
}

long CCommandShell::Execute(const char* command, std::ostream& out, unsigned timeoutSec)
{
    if (command == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    return timeoutSec == 0 ? ExecuteNoTimeoutHelper(command, out) : ExecuteTimeoutHelper(command, out, timeoutSec);
}

long CCommandShell::ExecuteAndLogResults()
{
    const auto start = Clock::now();
    std::list<std::string> lines;
    const long rc = Execute(lines);
    if (rc != 0) {
        HVX_LOG_ERROR("CCommandShell::Execute", rc);
        return rc;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::string joined;
    for (const auto& line : lines)
        joined += line + "\n";
    HVX_LOG_DEBUG('I', "Command '%s' took %u ms. Output: %s", m_command.c_str(), static_cast<unsigned>(ms),
                  joined.c_str());
    return 0;
}

void CCommandShell::ExtractLines(const std::string& text, std::list<std::string>& lines)
{
    size_t start = 0;
    // Text after the last newline is not added. For "a\r\nb\nc" the first newline is at 2 and
    // gives "a" once the carriage return is cut, the next at 4 gives "b", and "c" is left out.
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        std::string line = text.substr(start, nl - start);
        const size_t cr = line.find('\r');
        if (cr != std::string::npos)
            line.erase(cr);
        lines.push_back(std::move(line));
        start = nl + 1;
    }
}

long CCommandShell::startShell(const char* command, AutoPipe& pipe, bool ownProcessGroup, pid_t& pid)
{
    // Everything the child needs is made before fork: it may only call
    // async-signal-safe functions until exec.
    const char* argv[] = {"sh", "-c", command, nullptr};
    ChildDescriptors descriptors;
    const int writeEnd = pipe[AutoPipe::WRITE_END];
    // A failed exec does not show up here: the parent still gets 0, and the child just exits with
    // status 1 and no output.
    pid = fork();
    if (pid == -1) {
        const int err = errno;
        HVX_LOG_RC('E', "fork", GLOBAL_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
        return GLOBAL_ERROR_UNEXPECTED;
    }
    if (pid == 0) {
        // The new group takes the child's pid as its id, which is what lets KillAndReap reach the
        // shell and its descendants in that group with one signal.
        if (ownProcessGroup)
            setpgid(0, 0);
        // If descriptor 1 was free in this process, the pipe itself may have received that number.
        // dup2 onto the same number does nothing and would leave close-on-exec set, so exec would
        // close the output; clearing the flag keeps it open. In the other case the copy made by
        // dup2 has the flag clear already.
        if (writeEnd == STDOUT_FILENO) {
            if (fcntl(STDOUT_FILENO, F_SETFD, 0) != 0)
                _exit(1);
        } else if (dup2(writeEnd, STDOUT_FILENO) == -1) {
            _exit(1);
        }
        ResetChildSignals();
        descriptors.Apply();
        execve("/bin/sh", const_cast<char* const*>(argv), environ);
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited
        // from the parent, which exit would run and flush a second time.
        _exit(1);
    }
    // The result is ignored on purpose: once the child has passed exec this call fails, but by
    // then the child has made the group itself.
    if (ownProcessGroup)
        setpgid(pid, pid);  // also from this side, so a kill never races the child's own call
    return 0;
}

long CCommandShell::ExecuteNoTimeoutHelper(const char* command, std::ostream& out)
{
    long rc = 0;
    AutoPipe pipe(rc);
    if (rc != 0)
        return rc;
    pid_t pid = -1;
    rc = startShell(command, pipe, false, pid);
    if (rc != 0)
        return rc;
    pipe.Close(AutoPipe::WRITE_END);
    char chunk[kChunk];
    for (;;) {
        const ssize_t n = read(pipe[AutoPipe::READ_END], chunk, sizeof chunk);
        if (n > 0) {
            out.write(chunk, n);
            continue;
        }
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        const int err = errno;
        rc = GLOBAL_ERROR_UNEXPECTED;
        HVX_LOG_RC('E', "read", rc, "%d: %s", err, strerror(err));
        break;
    }
    // Closed before the child is collected: after a read error, a child still writing then gets
    // SIGPIPE or a write error instead of blocking on a full pipe.
    pipe.Close(AutoPipe::READ_END);
    ReapChild(pid, nullptr, GLOBAL_ERROR_UNEXPECTED);
    return rc;
}

long CCommandShell::ExecuteTimeoutHelper(const char* command, std::ostream& out, unsigned timeoutSec)
{
    long rc = 0;
    pid_t pid = -1;
    std::unique_lock<std::mutex> forkLock(sm_forkMutex);
    AutoPipe pipe(rc);
    if (rc != 0)
        return rc;
    rc = startShell(command, pipe, true, pid);
    if (rc != 0)
        return rc;
    pipe.Close(AutoPipe::WRITE_END);
    forkLock.unlock();

    // One deadline covers both reading the output and waiting for the exit. It uses the steady
    // clock, so setting the system time does not move it.
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
    // Rounded up: a command is never stopped before its time is up.
    auto remainingMs = [&] { return static_cast<long long>(MillisecondsUntil(deadline)); };
    char chunk[kChunk];
    bool open = true;
    while (open && remainingMs() > 0) {
        pollfd fd = {pipe[AutoPipe::READ_END], POLLIN, 0};
        const int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(remainingMs(), 100)));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            HVX_LOG_RC('E', "poll", GLOBAL_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
            KillAndReap(command, pid);
            return GLOBAL_ERROR_UNEXPECTED;
        }
        if (ready == 0)
            continue;
        // POLLHUP is not treated as an error: it means the last writer has gone, and the read
        // below takes what is left in the pipe before it returns 0.
        if (fd.revents & (POLLERR | POLLNVAL)) {
            HVX_LOG_RC('E', "poll", GLOBAL_ERROR_UNEXPECTED, "pipe reports %#x", static_cast<unsigned>(fd.revents));
            KillAndReap(command, pid);
            return GLOBAL_ERROR_UNEXPECTED;
        }
        const ssize_t n = read(fd.fd, chunk, sizeof chunk);
        if (n > 0) {
            out.write(chunk, n);
        } else if (n == 0) {
            open = false;
        } else if (errno != EINTR) {
            const int err = errno;
            HVX_LOG_RC('E', "read", GLOBAL_ERROR_UNEXPECTED, "%d: %s", err, strerror(err));
            open = false;
        }
    }
    pipe.Close(AutoPipe::READ_END);
    // Output still open at the deadline is a command still running, even when
    // the shell itself has ended and only something it started keeps the
    // pipe; otherwise the command has the rest of its time to finish.
    while (open || !Reaped(pid)) {
        // With a limit of 5 s and output that ends after 2 s, the shell has about 3 s left to
        // exit. While open is set Reaped is not called, so the child stays uncollected and its pid
        // cannot be reused before the group is killed.
        if (open || remainingMs() == 0) {
            HVX_LOG_DEBUG('E', "External Command: \"%s\" has timed out.", command);
            KillAndReap(command, pid);
            return GLOBAL_ERROR_UNEXPECTED;
        }
        std::this_thread::sleep_for(kReapPause);
    }
    return 0;
}
