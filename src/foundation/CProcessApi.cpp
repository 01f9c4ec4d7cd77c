#include "foundation/CProcessApi.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/ChildDescriptors.h"
#include "foundation/IVerifyFileSignature.h"
#include "foundation/SysUtils.h"
#include "platform/CScopedFd.h"
#include "platform/CSealedMemoryFile.h"
#include "platform/PosixFile.h"
#include "platform/responsibility.h"
#include "platform/sysctl.h"

extern char** environ;

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr unsigned kPollPauseMs = 20;
constexpr auto kTerminateGrace = std::chrono::seconds(5);
// Execute permission for anyone: what makes a file on the search path a candidate.
constexpr mode_t kAnyExecuteBit = S_IXUSR | S_IXGRP | S_IXOTH;
// Descriptor flags without FD_CLOEXEC: the descriptor survives exec.
constexpr int kKeptAcrossExec = 0;

// A relative path is taken from the working directory, as the child would after chdir.
std::string FromWorkingDirectory(const std::string& path, const char* workingDirectory)
{
    if (path.empty() || path[0] == '/' || workingDirectory == nullptr || *workingDirectory == '\0')
        return path;
    std::string full = workingDirectory;
    if (full.back() != '/')
        full += '/';
    return full + path;
}

// The file execvp would run for a name without "/": the first executable
// regular file on the search path. Empty with err set when there is none.
std::string SearchPath(const std::string& name, const std::string& searchPathValue, const char* workingDirectory,
                       int& err)
{
    err = ENOENT;
    size_t start = 0;
    for (;;) {
        const size_t colon = searchPathValue.find(':', start);
        std::string dir = searchPathValue.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) {
            // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic push
            #pragma GCC diagnostic ignored "-Wrestrict"
            #endif
            dir = ".";
            #if defined(__GNUC__) && !defined(__clang__)
            #pragma GCC diagnostic pop
            #endif
        }
        const std::string candidate = FromWorkingDirectory(dir + "/" + name, workingDirectory);
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (st.st_mode & kAnyExecuteBit)
                return candidate;
            err = EACCES;
        }
        if (colon == std::string::npos)
            return std::string();
        start = colon + 1;
    }
}

// Opens the file a child will execute; err is set when it cannot be opened.
int OpenForExec(const std::string& path, int& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_PATH | O_CLOEXEC);  // execute-only file
    err = fd < 0 ? errno : 0;
    return fd;
}

bool IsScript(int fd)
{
    char head[2] = {};
    return pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// The child's environment: the caller's (none when switching user) with the
// attributes' entries set over it; an entry without "=" removes the name.
std::vector<std::string> ChildEnvironment(const CProcessApi::ProcessAttributes& attributes, bool switchUser)
{
    std::vector<std::string> env;
    if (!switchUser)
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            env.emplace_back(*e);
    for (char** e = attributes.environment; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        std::erase_if(env, [&](const std::string& have) {
            return have.compare(0, name.size(), name) == 0 && have.size() > name.size() && have[name.size()] == '=';
        });
        if (entry.find('=') != std::string::npos)
            env.push_back(entry);
    }
    return env;
}

std::string EnvironmentValue(const std::vector<std::string>& env, const char* name)
{
    const size_t len = strlen(name);
    for (const auto& e : env)
        if (e.compare(0, len, name) == 0 && e.size() > len && e[len] == '=')
            return e.substr(len + 1);
    return std::string();
}

// The account the child becomes, looked up before fork.
struct ChildUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool LookUpUser(const char* name, ChildUser& user)
{
    passwd entry {};
    passwd* found = nullptr;
    std::vector<char> storage(16384);
    const int rc = getpwnam_r(name, &entry, storage.data(), storage.size(), &found);
    if (found == nullptr) {
        const long code = rc != 0 ? GLOBAL_ERROR_UNEXPECTED : GLOBAL_ERROR_NULL_POINTER;
        HVX_LOG_RC('E', "getpwnam", code, "error: %s; username: %s", rc != 0 ? strerror(rc) : "no such user", name);
        return false;
    }
    user.uid = entry.pw_uid;
    user.gid = entry.pw_gid;
    int count = 32;
    user.groups.resize(static_cast<size_t>(count));
    while (getgrouplist(entry.pw_name, entry.pw_gid, user.groups.data(), &count) == -1) {
        if (count <= static_cast<int>(user.groups.size())) {
            HVX_LOG_RC('E', "initgroups", GLOBAL_ERROR_UNEXPECTED, "username: %s", name);
            return false;
        }
        user.groups.resize(static_cast<size_t>(count));
    }
    user.groups.resize(static_cast<size_t>(count));
    return true;
}

// What a launch has found out about its program before the child exists.
struct LaunchPlan {
    std::vector<const char*> argv;  // ends with a null pointer
    std::string programPath;        // the program as named, for messages
    std::string programFile;        // the file found for it; empty when none
    CScopedFd programFd;            // that file, opened once: the child executes it
    int openErr = 0;                // why the program could not be found or opened
    bool switchUser = false;
    std::vector<std::string> env;
    CScopedFd argumentFd;           // the verified argument's file, passed to the child
    std::string argumentFdPath;     // the child's name for it, kept alive for argv
};

// Everything the child needs, ready before fork: between fork and exec it
// may call only async-signal-safe functions.
struct ChildSetup {
    const char* const* argv = nullptr;
    std::vector<char*> envp;
    bool switchUser = false;
    bool userReady = true;
    ChildUser user;
    const char* workingDirectory = nullptr;
    bool doubleFork = false;
    int execFd = -1;
    bool keepExecFd = false;  // the interpreter of a script reads it from /dev/fd
    int argumentFd = -1;
    int missingStatus = PROCESS_API_CHILD_EXEC_FAILED;
    // Where a child that cannot execute a verified copy writes why (errno);
    // closed by a successful exec.
    int reportFd = -1;
    ChildDescriptors descriptors;
};

// Step 1: the argument vector, the child's environment and the program file,
// found the way execvp would and opened once.
long ResolveProgram(const CProcessApi::ProcessAttributes& attributes, const std::vector<const char*>& arguments,
                    LaunchPlan& plan)
{
    if (arguments.empty() || arguments[0] == nullptr) {
        HVX_LOG_RC('E', "CProcessApi::Launch", PROCESS_API_ERROR_BAD_PARAMETER, "no program to launch");
        return PROCESS_API_ERROR_BAD_PARAMETER;
    }
    plan.argv = arguments;
    if (plan.argv.back() != nullptr)
        plan.argv.push_back(nullptr);
    if (attributes.programDirectory != nullptr) {
        plan.programPath = attributes.programDirectory;
        if (plan.programPath.empty() || plan.programPath.back() != '/')
            plan.programPath += '/';
    }
    plan.programPath += plan.argv[0];

    plan.switchUser = attributes.runAsUser && attributes.userName != nullptr;
    plan.env = ChildEnvironment(attributes, plan.switchUser);
    if (attributes.programFd >= 0) {
        // Nothing is looked up by name: the file the caller checked is the one run.
        plan.programFile = plan.programPath;
        plan.programFd.reset(fcntl(attributes.programFd, F_DUPFD_CLOEXEC, 0));
        plan.openErr = plan.programFd.valid() ? 0 : errno;
        return 0;
    }
    if (plan.programPath.find('/') != std::string::npos) {
        plan.programFile = FromWorkingDirectory(plan.programPath, attributes.workingDirectory);
    } else {
        std::string searchPathValue = EnvironmentValue(plan.env, "PATH");
        if (searchPathValue.empty()) {
            char defaultPath[256] = {};
            confstr(_CS_PATH, defaultPath, sizeof defaultPath);
            searchPathValue = defaultPath;
        }
        plan.programFile = SearchPath(plan.programPath, searchPathValue, attributes.workingDirectory, plan.openErr);
    }
    if (!plan.programFile.empty())
        plan.programFd.reset(OpenForExec(plan.programFile, plan.openErr));
    return 0;
}

// Logs that the system will not run the verified copy of shownPath and why;
// the launch's result is the errno.
long ExecRefused(const char* shownPath, int error)
{
    HVX_LOG_RC('E', "fexecve", static_cast<unsigned>(error),
               "The verified copy of %s cannot be run: this system refuses to execute programs from memory files "
               "(the kernel setting vm.memfd_noexec, or a security policy)",
               shownPath);
    return error;
}

bool IsExecRefusal(int error) { return error == EACCES || error == EPERM; }

// A sealed in-memory copy of the open file fd, named after the file so that
// its signature is the one it is checked with; executable when it is to be
// run itself. Logged when it fails.
long SealedCopyOf(int fd, const char* shownPath, bool executable, CSealedMemoryFile& copy, CScopedFd& sealed)
{
    const std::string descriptor = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX + 1] = {};
    const ssize_t length = readlink(descriptor.c_str(), target, PATH_MAX);
    // The open file's bytes, through a readable descriptor of its own (the
    // caller's may only name it).
    CScopedFd readable(length > 0 && target[0] == '/' ? open(descriptor.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    std::vector<unsigned char> bytes;
    int error = readable ? 0 : (errno != 0 ? errno : EINVAL);
    for (unsigned char buffer[65536]; error == 0;) {
        const ssize_t got = read(readable.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    if (error == 0) {
        error = copy.Create(target, bytes.data(), bytes.size(), executable);
        if (executable && IsExecRefusal(error))
            return ExecRefused(shownPath, error);
    }
    if (error == 0) {
        sealed.reset(open(copy.Path().c_str(), O_RDONLY | O_CLOEXEC));
        error = sealed ? 0 : errno;
    }
    if (error != 0) {
        HVX_LOG_RC('E', "CSealedMemoryFile::Create", PROCESS_API_ERROR_UNEXPECTED, "%s: %s", shownPath,
                   strerror(error));
        return PROCESS_API_ERROR_UNEXPECTED;
    }
    return 0;
}

// Step 2: the code signature of the very bytes the child will be given (the
// program, or the argument chosen for it): a sealed copy of the file, checked
// and then handed to the child, so a file rewritten meanwhile changes
// nothing that runs.
long VerifyProgram(IVerifyFileSignature* verifier, const CProcessApi::ProcessAttributes& attributes, LaunchPlan& plan)
{
    if (verifier == nullptr) {
        HVX_LOG_RC('E', "CProcessApi::Launch", PROCESS_API_ERROR_BAD_HANDLE, "no signature verifier for %s",
                   plan.programPath.c_str());
        return PROCESS_API_ERROR_BAD_HANDLE;
    }
    const size_t argCount = plan.argv.size() - 1;
    const bool verifyArgument = attributes.verifyArgument != 0 && attributes.verifyArgument < argCount;
    const std::string verifiedPath =
        verifyArgument ? FromWorkingDirectory(plan.argv[attributes.verifyArgument], attributes.workingDirectory)
                       : plan.programFile;
    const char* shownPath = verifyArgument ? verifiedPath.c_str() : plan.programPath.c_str();
    int fd = plan.programFd.get();
    if (verifyArgument) {
        plan.argumentFd.reset(open(verifiedPath.c_str(), O_RDONLY | O_CLOEXEC));
        plan.openErr = plan.argumentFd.valid() ? 0 : errno;
        fd = plan.argumentFd.get();
    }
    if (fd < 0) {
        HVX_LOG_RC('E', "open", PROCESS_API_ERROR_BAD_PARAMETER, "cannot open %s for verification: %s", shownPath,
                   strerror(plan.openErr));
        return PROCESS_API_ERROR_BAD_PARAMETER;
    }
    CSealedMemoryFile copy;
    CScopedFd sealed;
    const long sealRc = SealedCopyOf(fd, shownPath, !verifyArgument, copy, sealed);
    if (sealRc != 0)
        return sealRc;
    (verifyArgument ? plan.argumentFd : plan.programFd) = std::move(sealed);
    fd = verifyArgument ? plan.argumentFd.get() : plan.programFd.get();
    std::vector<const char*> signers;
    if (attributes.firstSigner != nullptr)
        signers.push_back(attributes.firstSigner);
    if (attributes.secondSigner != nullptr)
        signers.push_back(attributes.secondSigner);
    const std::string descriptorPath = "/proc/self/fd/" + std::to_string(fd);
    const long rc = verifier->IsValid(descriptorPath.c_str(), signers, attributes.killDate,
                                      attributes.codeIdentifier, attributes.fileVersion);
    if (rc != 0) {
        HVX_LOG_RC('E', "VerifyFileSignature IsValid", rc, "%s", shownPath);
        return rc;
    }
    if (verifyArgument) {
        plan.argumentFdPath = "/dev/fd/" + std::to_string(fd);
        plan.argv[attributes.verifyArgument] = plan.argumentFdPath.c_str();
    }
    return 0;
}

// Step 3: the user to become, the environment block and the descriptors to
// keep, all made ready in the parent.
ChildSetup PrepareChild(const CProcessApi::ProcessAttributes& attributes, LaunchPlan& plan)
{
    ChildSetup child;
    child.argv = plan.argv.data();
    child.switchUser = plan.switchUser;
    if (child.switchUser)
        child.userReady = LookUpUser(attributes.userName, child.user);
    child.envp.reserve(plan.env.size() + 1);
    for (std::string& entry : plan.env)
        child.envp.push_back(entry.data());
    child.envp.push_back(nullptr);
    child.workingDirectory = attributes.workingDirectory;
    child.doubleFork = attributes.doubleFork;
    child.execFd = plan.programFd.get();
    child.keepExecFd = child.execFd >= 0 && IsScript(child.execFd);
    child.argumentFd = plan.argumentFd.get();
    child.descriptors.Keep(child.execFd);  // stays close-on-exec unless the interpreter needs it
    child.descriptors.Keep(child.argumentFd);
    child.missingStatus =
        plan.openErr == ENOENT ? PROCESS_API_CHILD_PROGRAM_MISSING : PROCESS_API_CHILD_EXEC_FAILED;
    return child;
}

// In the child (or the grandchild of a double fork): becomes what the setup
// says and executes the program; only async-signal-safe calls.
[[noreturn]] void RunChild(const ChildSetup& child)
{
    if (child.doubleFork) {
        const pid_t grandchild = fork();
        if (grandchild == -1)
            _exit(PROCESS_API_CHILD_SETUP_FAILED);
        if (grandchild != 0)
            _exit(0);
    }
    if (!child.userReady)
        _exit(PROCESS_API_CHILD_SETUP_FAILED);
    if (child.switchUser &&
        (setgroups(child.user.groups.size(), child.user.groups.data()) != 0 || setgid(child.user.gid) != 0 ||
         setuid(child.user.uid) != 0))
        _exit(PROCESS_API_CHILD_SETUP_FAILED);
    if (child.workingDirectory != nullptr && chdir(child.workingDirectory) != 0) {
        // a working directory that cannot be entered is ignored
    }
    ResetChildSignals();
    child.descriptors.Apply();
    if (child.keepExecFd)
        fcntl(child.execFd, F_SETFD, kKeptAcrossExec);
    if (child.argumentFd >= 0)
        fcntl(child.argumentFd, F_SETFD, kKeptAcrossExec);
    if (child.execFd < 0)
        _exit(child.missingStatus);
    fexecve(child.execFd, const_cast<char* const*>(child.argv), child.envp.data());
    const int error = errno;
    if (child.reportFd >= 0) {
        ssize_t ignored = write(child.reportFd, &error, sizeof error);
        (void)ignored;
    }
    _exit(error == ENOENT ? PROCESS_API_CHILD_PROGRAM_MISSING : PROCESS_API_CHILD_EXEC_FAILED);
}

// Step 4: the fork itself. For a verified copy the child reports a failed
// exec through execReport (ExecErrorOf), so that a system refusing to run
// it is told as such.
long SpawnChild(ChildSetup& child, bool reportExec, pid_t& pid, CScopedFd& execReport)
{
    execReport.reset();
    int report[2] = {-1, -1};
    if (reportExec && pipe2(report, O_CLOEXEC) != 0)
        report[0] = report[1] = -1;
    CScopedFd reportRead(report[0]);
    CScopedFd reportWrite(report[1]);
    child.reportFd = reportWrite.get();
    child.descriptors.Keep(child.reportFd);
    pid = fork();
    if (pid == -1) {
        const int err = errno;
        HVX_LOG_RC('E', "fork", PROCESS_API_ERROR_UNKNOWN, "%d: %s", err, strerror(err));
        return PROCESS_API_ERROR_UNKNOWN;
    }
    if (pid == 0)
        RunChild(child);
    execReport = std::move(reportRead);
    return 0;
}

// The errno of the child's failed exec; 0 once it executed (the pipe closes
// at the exec, or at the child's end, with nothing written).
int ExecErrorOf(const CScopedFd& execReport)
{
    int execError = 0;
    if (execReport && ReadFully(execReport.get(), &execError, sizeof execError) != 0)
        execError = 0;
    return execError;
}

} // namespace

CProcessApi::~CProcessApi() { m_pids.clear(); }

long CProcessApi::SetVerifyFileSignature(IVerifyFileSignature* verifier)
{
    if (verifier == nullptr)
        return PROCESS_API_ERROR_BAD_PARAMETER;
    m_verifier = verifier;
    return 0;
}

long CProcessApi::Launch(ProcessAttributes& attributes, const char* program, ...)
{
    std::vector<const char*> arguments{program};
    if (program != nullptr) {
        va_list args;
        va_start(args, program);
        for (const char* arg = va_arg(args, const char*); arg != nullptr; arg = va_arg(args, const char*))
            arguments.push_back(arg);
        va_end(args);
    }
    arguments.push_back(nullptr);
    return Launch(attributes, arguments);
}

long CProcessApi::Launch(ProcessAttributes& attributes, const std::vector<const char*>& arguments)
{
    attributes.pid = 0;
    LaunchPlan plan;
    long rc = ResolveProgram(attributes, arguments, plan);
    if (rc == 0 && attributes.verifySignature)
        rc = VerifyProgram(m_verifier, attributes, plan);
    if (rc != 0)
        return rc;
    ChildSetup child = PrepareChild(attributes, plan);
    SpawnGate* const gate = attributes.spawnGate;
    if (gate != nullptr && !gate->Enter())
        return PROCESS_API_ERROR_WAIT_INTERRUPTED;
    pid_t pid = 0;
    CScopedFd execReport;
    rc = SpawnChild(child, attributes.verifySignature, pid, execReport);
    if (gate != nullptr)
        gate->Leave();
    if (rc != 0)
        return rc;
    // Read outside the gate: its hold covers the fork, not the child's exec.
    const int execError = ExecErrorOf(execReport);
    const bool refused = IsExecRefusal(execError);
    if (attributes.doubleFork || refused)
        ReapChild(pid, nullptr, PROCESS_API_ERROR_UNKNOWN);
    if (refused)
        return ExecRefused(plan.programPath.c_str(), execError);
    if (!attributes.doubleFork)
        attributes.pid = pid;
    return 0;
}

void CProcessApi::SetWaitPause(std::function<void()> pause)
{
    m_waitPause = std::move(pause);
}

void CProcessApi::ResetWaitTimer(bool suspend)
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitSuspended = suspend;
    m_waitStart = std::chrono::steady_clock::now();
}

long CProcessApi::WaitForProcess(int pid, unsigned& exitCode, CCEvent* cancelEvent, bool, unsigned timeoutMs)
{
    if (pid <= 0)
        return PROCESS_API_ERROR_BAD_PARAMETER;
    exitCode = 1;
    int status = 0;
    bool timedOut = false;
    if (cancelEvent == nullptr && timeoutMs == kInfinite) {
        if (!ReapChild(pid, &status, PROCESS_API_ERROR_UNKNOWN))
            return PROCESS_API_ERROR_UNKNOWN;
    } else {
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            m_waitStart = std::chrono::steady_clock::now();
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                if (timeoutMs != kInfinite && !m_waitSuspended &&
                    std::chrono::steady_clock::now() - m_waitStart >= std::chrono::milliseconds(timeoutMs)) {
                    timedOut = true;
                    break;
                }
            }
            const pid_t rc = waitpid(pid, &status, WNOHANG);
            if (rc == pid)
                break;
            if (rc == -1 && errno != EINTR) {
                const int err = errno;
                HVX_LOG_DEBUG('E', "waitpid failed: %s", strerror(err));
                return PROCESS_API_ERROR_UNKNOWN;
            }
            if (m_waitPause)
                m_waitPause();
            if (cancelEvent == nullptr) {
                std::this_thread::sleep_for(kPollPause);
                continue;
            }
            const long waitRc = cancelEvent->WaitEvent(kPollPauseMs);
            if (waitRc == 0)
                return PROCESS_API_ERROR_WAIT_INTERRUPTED;
            if (waitRc != EVENT_ERROR_WAIT_TIMEOUT) {
                HVX_LOG_RC('E', "CCEvent::WaitEvent", waitRc, "cancel event of the wait for %d", pid);
                return PROCESS_API_ERROR_UNKNOWN;
            }
        }
    }
    if (timedOut || !WIFEXITED(status))
        return PROCESS_API_ERROR_WAIT_TIMEOUT;
    exitCode = static_cast<unsigned>(WEXITSTATUS(status));
    return 0;
}

long CProcessApi::Terminate(int pid)
{
    return Terminate(pid, static_cast<unsigned>(std::chrono::milliseconds(kTerminateGrace).count()));
}

long CProcessApi::Terminate(int pid, unsigned graceMs)
{
    // Only a child not collected yet: the pid of one that was (by an earlier
    // wait, or one that saw it end by a signal) may name another process now.
    int status = 0;
    pid_t reaped = -1;
    do
        reaped = pid > 0 ? waitpid(pid, &status, WNOHANG) : -1;
    while (reaped == -1 && errno == EINTR);
    if (reaped == pid)
        return 0;
    if (reaped == -1) {
        HVX_LOG_RC('E', "waitpid", PROCESS_API_ERROR_UNKNOWN, "pid %d is no child of this process left to end",
                   pid);
        return PROCESS_API_ERROR_UNKNOWN;
    }
    if (kill(pid, SIGTERM) != 0) {
        const int err = errno;
        HVX_LOG_RC('E', "kill", PROCESS_API_ERROR_UNKNOWN, "pid %d: %s", pid, strerror(err));
        return PROCESS_API_ERROR_UNKNOWN;
    }
    // A child that ignores SIGTERM is killed after a grace period rather than
    // blocking the caller for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        const pid_t rc = waitpid(pid, &status, WNOHANG);
        if (rc == pid || (rc == -1 && errno != EINTR))
            return 0;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            ReapChild(pid, nullptr, PROCESS_API_ERROR_UNKNOWN);
            return 0;
        }
        std::this_thread::sleep_for(kPollPause);
    }
}

long CProcessApi::IsRunning(int pid)
{
    int status = 0;
    const pid_t rc = waitpid(pid, &status, WNOHANG);
    if (rc == pid)
        return PROCESS_API_ERROR_NOTRUNNING;
    if (rc == 0)
        return 0;
    return PROCESS_API_ERROR_UNKNOWN;
}

int CProcessApi::GetCurrentProcessId() { return static_cast<int>(getpid()); }

long CProcessApi::SetThreadPriority(int& priority)
{
    errno = 0;
    const int previous = getpriority(PRIO_PROCESS, 0);
    if (previous == -1 && errno != 0) {
        const int err = errno;
        HVX_LOG_RC('W', "getpriority", PROCESS_API_ERROR_GET_THREAD_PRIORITY_FAILED, "%s", strerror(err));
        return PROCESS_API_ERROR_GET_THREAD_PRIORITY_FAILED;
    }
    if (setpriority(PRIO_PROCESS, 0, priority) != 0) {
        const int err = errno;
        HVX_LOG_RC('W', "setpriority", PROCESS_API_ERROR_SET_THREAD_PRIORITY_FAILED, "%s", strerror(err));
        return PROCESS_API_ERROR_SET_THREAD_PRIORITY_FAILED;
    }
    priority = previous;
    return 0;
}

long CProcessApi::GetProcessPathName(int pid, char* buffer, int length)
{
    if (buffer == nullptr || length <= 0) {
        HVX_LOG_DEBUG('E', "Invalid buffer or buffer length");
        return PROCESS_API_ERROR_BAD_PARAMETER;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buffer, static_cast<size_t>(length));
    if (n < 0 || n >= length) {
        buffer[0] = '\0';
        HVX_LOG_RC('E', "readlink", PROCESS_API_ERROR_PROCESS_NOT_FOUND, "PID '%d', Buffer Length '%d'", pid, length);
        return PROCESS_API_ERROR_PROCESS_NOT_FOUND;
    }
    buffer[n] = '\0';
    return 0;
}

namespace {
// Every process, freed by the caller with free(); null on failure (logged).
kinfo_proc* ListProcesses(size_t& count, const char* caller)
{
    kinfo_proc* list = nullptr;
    count = 0;
    const int err = GetBSDProcessList(&list, &count);
    if (err != 0) {
        HVX_LOG_RC('E', "GetBSDProcessList", PROCESS_API_ERROR_ENUM_FAILED, "%s: %s", caller, strerror(err));
        free(list);
        return nullptr;
    }
    return list;
}

bool ExecutablePathIs(pid_t pid, const char* path)
{
    char buffer[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 && strcmp(buffer, path) == 0;
}

// Milliseconds since the process started.
uint64_t AgeMs(const kinfo_proc& process)
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long ticks = sysconf(_SC_CLK_TCK);
    const uint64_t startedMs = ticks > 0 ? process.p_starttime * 1000 / static_cast<uint64_t>(ticks) : 0;
    const uint64_t nowMs = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    return nowMs > startedMs ? nowMs - startedMs : 0;
}

// The browser-engine networking helper working for owner (or this process), or 0.
int NetworkingHelperFor(const kinfo_proc* list, size_t count, int owner)
{
    for (size_t i = 0; i < count; ++i) {
        const kinfo_proc& process = list[i];
        if (strstr(kBrowserNetworkingHelperPath, process.p_comm) == nullptr ||
            !ExecutablePathIs(process.p_pid, kBrowserNetworkingHelperPath))
            continue;
        const pid_t responsible = responsibility_get_pid_responsible_for_pid(process.p_pid);
        if (responsible == -1) {
            const int err = errno;
            HVX_LOG_DEBUG('W', "Couldn't get the process responsible for WebKit process with path %s and PID %d[%d-%s]",
                          kBrowserNetworkingHelperPath, process.p_pid, err, strerror(err));
            continue;
        }
        if (responsible == owner || responsible == getpid())
            return process.p_pid;
    }
    return 0;
}

bool KillAndCollect(pid_t pid)
{
    if (kill(pid, SIGKILL) != 0)
        return false;
    // Only this process's own children can be collected; others give ECHILD at once.
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return true;
}
} // namespace

bool CProcessApi::GetProcessInfo(kinfo_proc** info, int pid)
{
    if (info == nullptr)
        return false;
    *info = static_cast<kinfo_proc*>(calloc(1, sizeof(kinfo_proc)));
    if (*info == nullptr)
        return false;
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
    size_t length = sizeof(kinfo_proc);
    if (sysctl(name, 4, *info, &length, nullptr, 0) == 0 && length > 0)
        return true;
    free(*info);
    *info = nullptr;
    return false;
}

bool CProcessApi::ProcessIsAlive(int pid)
{
    kinfo_proc* info = nullptr;
    if (!GetProcessInfo(&info, pid))
        return false;
    const bool alive = info->p_stat == SIDL || info->p_stat == SRUN || info->p_stat == SSLEEP;
    free(info);
    return alive;
}

int CProcessApi::GetWebKitProcessForBrowser(int browserPid)
{
    size_t count = 0;
    kinfo_proc* list = ListProcesses(count, "GetWebKitProcessForBrowser");
    if (list == nullptr)
        return 0;
    const int helper = NetworkingHelperFor(list, count, browserPid);
    free(list);
    return helper;
}

long CProcessApi::TerminateBrowserWithWebKitProcess(const char* browserPath, unsigned long& killed,
                                                    unsigned long& withoutWebKit)
{
    killed = 0;
    withoutWebKit = 0;
    if (browserPath == nullptr)
        return PROCESS_API_ERROR_BAD_PARAMETER;
    size_t count = 0;
    kinfo_proc* list = ListProcesses(count, "TerminateBrowserWithWebKitProcess");
    if (list == nullptr)
        return PROCESS_API_ERROR_ENUM_FAILED;
    long rc = 0;
    for (size_t i = 0; i < count; ++i) {
        const kinfo_proc& process = list[i];
        if (process.p_comm[0] == '\0' || strstr(browserPath, process.p_comm) == nullptr ||
            !ExecutablePathIs(process.p_pid, browserPath))
            continue;
        if (NetworkingHelperFor(list, count, process.p_pid) == 0) {
            ++withoutWebKit;
        } else if (KillAndCollect(process.p_pid)) {
            ++killed;
        } else {
            rc = PROCESS_API_ERROR_TERMINATE_FAILED;
            HVX_LOG_RC('E', "kill", rc, "browser process with PID %d", process.p_pid);
        }
    }
    free(list);
    return rc;
}

long CProcessApi::TerminateProcessByName(const char* path, unsigned long& killed, unsigned long minAgeMs,
                                         unsigned long* youngestAgeMs)
{
    killed = 0;
    if (youngestAgeMs != nullptr)
        *youngestAgeMs = 0;
    if (path == nullptr)
        return PROCESS_API_ERROR_BAD_PARAMETER;
    size_t count = 0;
    kinfo_proc* list = ListProcesses(count, "TerminateProcessByName");
    if (list == nullptr)
        return PROCESS_API_ERROR_ENUM_FAILED;
    long rc = 0;
    for (size_t i = 0; i < count; ++i) {
        const kinfo_proc& process = list[i];
        if (!ExecutablePathIs(process.p_pid, path))
            continue;
        const uint64_t age = AgeMs(process);
        if (minAgeMs != 0 && age < minAgeMs) {
            if (youngestAgeMs != nullptr && (*youngestAgeMs == 0 || age < *youngestAgeMs))
                *youngestAgeMs = static_cast<unsigned long>(age);
            continue;
        }
        if (KillAndCollect(process.p_pid)) {
            ++killed;
        } else {
            rc = PROCESS_API_ERROR_TERMINATE_FAILED;
            const int err = errno;
            HVX_LOG_RC('E', "kill", rc, "PID %d: %s", process.p_pid, strerror(err));
        }
    }
    free(list);
    return rc;
}
