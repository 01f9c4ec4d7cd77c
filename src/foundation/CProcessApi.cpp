#include "foundation/CProcessApi.h"

#include <fcntl.h>
#include <grp.h>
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

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/ChildDescriptors.h"
#include "foundation/IVerifyFileSignature.h"
#include "foundation/SysUtils.h"
#include "platform/responsibility.h"
#include "platform/sysctl.h"

extern char** environ;

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr unsigned kPollPauseMs = 20;
constexpr auto kTerminateGrace = std::chrono::seconds(5);

class ScopedFd {
public:
    ScopedFd() = default;
    ~ScopedFd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// A relative path is taken from the working directory, as the child would after chdir.
std::string fromWorkingDirectory(const std::string& path, const char* workingDirectory)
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
std::string searchPath(const std::string& name, const std::string& searchPathValue, const char* workingDirectory,
                       int& err)
{
    err = ENOENT;
    size_t start = 0;
    for (;;) {
        const size_t colon = searchPathValue.find(':', start);
        std::string dir = searchPathValue.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty())
            dir = ".";
        const std::string candidate = fromWorkingDirectory(dir + "/" + name, workingDirectory);
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (st.st_mode & 0111)
                return candidate;
            err = EACCES;
        }
        if (colon == std::string::npos)
            return std::string();
        start = colon + 1;
    }
}

// Opens the file a child will execute; err is set when it cannot be opened.
int openForExec(const std::string& path, int& err)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), O_PATH | O_CLOEXEC);  // execute-only file
    err = fd < 0 ? errno : 0;
    return fd;
}

bool isScript(int fd)
{
    char head[2] = {};
    return pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
}

// The child's environment: the caller's (none when switching user) with the
// attributes' entries set over it; an entry without "=" removes the name.
std::vector<std::string> childEnvironment(const CProcessApi::ProcessAttributes& attributes, bool switchUser)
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

std::string environmentValue(const std::vector<std::string>& env, const char* name)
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

bool lookUpUser(const char* name, ChildUser& user)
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

} // namespace

CProcessApi::~CProcessApi() { m_pids.clear(); }

uint32_t CProcessApi::nowMs()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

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
    if (arguments.empty() || arguments[0] == nullptr) {
        HVX_LOG_RC('E', "CProcessApi::Launch", PROCESS_API_ERROR_BAD_PARAMETER, "no program to launch");
        return PROCESS_API_ERROR_BAD_PARAMETER;
    }
    std::vector<const char*> argv = arguments;
    if (argv.back() != nullptr)
        argv.push_back(nullptr);
    const size_t argCount = argv.size() - 1;

    std::string programPath;
    if (attributes.programDirectory != nullptr) {
        programPath = attributes.programDirectory;
        if (programPath.empty() || programPath.back() != '/')
            programPath += '/';
    }
    programPath += argv[0];

    if (attributes.verifySignature && m_verifier == nullptr) {
        HVX_LOG_RC('E', "CProcessApi::Launch", PROCESS_API_ERROR_BAD_HANDLE, "no signature verifier for %s",
                   programPath.c_str());
        return PROCESS_API_ERROR_BAD_HANDLE;
    }

    const bool switchUser = attributes.runAsUser && attributes.userName != nullptr;
    std::vector<std::string> env = childEnvironment(attributes, switchUser);

    // The program file is found and opened once here; the child executes this
    // very descriptor, so what was verified is what runs.
    int openErr = 0;
    std::string programFile;
    if (programPath.find('/') != std::string::npos) {
        programFile = fromWorkingDirectory(programPath, attributes.workingDirectory);
    } else {
        std::string searchPathValue = environmentValue(env, "PATH");
        if (searchPathValue.empty()) {
            char defaultPath[256] = {};
            confstr(_CS_PATH, defaultPath, sizeof defaultPath);
            searchPathValue = defaultPath;
        }
        programFile = searchPath(programPath, searchPathValue, attributes.workingDirectory, openErr);
    }
    ScopedFd programFd;
    if (!programFile.empty())
        programFd.reset(openForExec(programFile, openErr));

    ScopedFd argumentFd;
    std::string argumentFdPath;
    if (attributes.verifySignature) {
        const bool verifyArgument = attributes.verifyArgument != 0 && attributes.verifyArgument < argCount;
        const std::string verifiedPath =
            verifyArgument ? fromWorkingDirectory(argv[attributes.verifyArgument], attributes.workingDirectory)
                           : programFile;
        int fd = programFd.get();
        if (verifyArgument) {
            argumentFd.reset(open(verifiedPath.c_str(), O_RDONLY | O_CLOEXEC));
            openErr = argumentFd.get() < 0 ? errno : 0;
            fd = argumentFd.get();
        }
        if (fd < 0) {
            HVX_LOG_RC('E', "open", PROCESS_API_ERROR_BAD_PARAMETER, "cannot open %s for verification: %s",
                       verifyArgument ? verifiedPath.c_str() : programPath.c_str(), strerror(openErr));
            return PROCESS_API_ERROR_BAD_PARAMETER;
        }
        std::vector<std::string> signers;
        if (attributes.firstSigner != nullptr)
            signers.emplace_back(attributes.firstSigner);
        if (attributes.secondSigner != nullptr)
            signers.emplace_back(attributes.secondSigner);
        const std::string descriptorPath = "/proc/self/fd/" + std::to_string(fd);
        const long rc = m_verifier->IsValid(descriptorPath.c_str(), signers, attributes.killDate,
                                            attributes.codeIdentifier, attributes.fileVersion);
        if (rc != 0) {
            HVX_LOG_RC('E', "VerifyFileSignature IsValid", rc, "%s",
                       verifyArgument ? verifiedPath.c_str() : programPath.c_str());
            return rc;
        }
        if (verifyArgument)
            argumentFdPath = "/dev/fd/" + std::to_string(fd);
    }
    if (!argumentFdPath.empty())
        argv[attributes.verifyArgument] = argumentFdPath.c_str();

    // Everything the child needs is prepared before fork: between fork and
    // exec it may call only async-signal-safe functions.
    ChildUser user;
    bool userReady = true;
    if (switchUser)
        userReady = lookUpUser(attributes.userName, user);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const int execFd = programFd.get();
    const bool keepExecFd = execFd >= 0 && isScript(execFd);  // the interpreter reads it from /dev/fd
    ChildDescriptors descriptors;
    descriptors.Keep(execFd);  // stays close-on-exec unless the interpreter needs it
    descriptors.Keep(argumentFd.get());
    const int keptArgumentFd = argumentFd.get();
    const char* workingDirectory = attributes.workingDirectory;
    const bool doubleFork = attributes.doubleFork;
    const int missingStatus = openErr == ENOENT ? PROCESS_API_CHILD_PROGRAM_MISSING : PROCESS_API_CHILD_EXEC_FAILED;

    const pid_t pid = fork();
    if (pid == -1) {
        const int err = errno;
        HVX_LOG_RC('E', "fork", PROCESS_API_ERROR_UNKNOWN, "%d: %s", err, strerror(err));
        return PROCESS_API_ERROR_UNKNOWN;
    }
    if (pid == 0) {
        if (doubleFork) {
            const pid_t grandchild = fork();
            if (grandchild == -1)
                _exit(PROCESS_API_CHILD_SETUP_FAILED);
            if (grandchild != 0)
                _exit(0);
        }
        if (!userReady)
            _exit(PROCESS_API_CHILD_SETUP_FAILED);
        if (switchUser) {
            if (setgroups(user.groups.size(), user.groups.data()) != 0 || setgid(user.gid) != 0 ||
                setuid(user.uid) != 0)
                _exit(PROCESS_API_CHILD_SETUP_FAILED);
        }
        if (workingDirectory != nullptr && chdir(workingDirectory) != 0) {
            // a working directory that cannot be entered is ignored
        }
        descriptors.Apply();
        if (keepExecFd)
            fcntl(execFd, F_SETFD, 0);
        if (keptArgumentFd >= 0)
            fcntl(keptArgumentFd, F_SETFD, 0);
        if (execFd < 0)
            _exit(missingStatus);
        fexecve(execFd, const_cast<char* const*>(argv.data()), envp.data());
        _exit(errno == ENOENT ? PROCESS_API_CHILD_PROGRAM_MISSING : PROCESS_API_CHILD_EXEC_FAILED);
    }

    if (doubleFork) {
        ReapChild(pid, nullptr, PROCESS_API_ERROR_UNKNOWN);
        attributes.pid = 0;
    } else {
        attributes.pid = pid;
    }
    return 0;
}

void CProcessApi::ResetWaitTimer(bool suspend)
{
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waitSuspended = suspend;
    m_waitStart = nowMs();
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
            m_waitStart = nowMs();
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_waitMutex);
                if (timeoutMs != kInfinite && !m_waitSuspended && nowMs() - m_waitStart >= timeoutMs) {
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
    if (kill(pid, SIGTERM) != 0) {
        const int err = errno;
        HVX_LOG_RC('E', "kill", PROCESS_API_ERROR_UNKNOWN, "pid %d: %s", pid, strerror(err));
        return PROCESS_API_ERROR_UNKNOWN;
    }
    // A child that ignores SIGTERM is killed after a grace period rather than
    // blocking the caller for good.
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    int status = 0;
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
kinfo_proc* listProcesses(size_t& count, const char* caller)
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

bool executablePathIs(pid_t pid, const char* path)
{
    char buffer[4096] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 && strcmp(buffer, path) == 0;
}

// Milliseconds since the process started.
uint64_t ageMs(const kinfo_proc& process)
{
    timespec now {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const long ticks = sysconf(_SC_CLK_TCK);
    const uint64_t startedMs = ticks > 0 ? process.p_starttime * 1000 / static_cast<uint64_t>(ticks) : 0;
    const uint64_t nowMs = static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
    return nowMs > startedMs ? nowMs - startedMs : 0;
}

// The browser-engine networking helper working for owner (or this process), or 0.
int networkingHelperFor(const kinfo_proc* list, size_t count, int owner)
{
    for (size_t i = 0; i < count; ++i) {
        const kinfo_proc& process = list[i];
        if (strstr(kBrowserNetworkingHelperPath, process.p_comm) == nullptr ||
            !executablePathIs(process.p_pid, kBrowserNetworkingHelperPath))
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

bool killAndCollect(pid_t pid)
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
    kinfo_proc* list = listProcesses(count, "GetWebKitProcessForBrowser");
    if (list == nullptr)
        return 0;
    const int helper = networkingHelperFor(list, count, browserPid);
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
    kinfo_proc* list = listProcesses(count, "TerminateBrowserWithWebKitProcess");
    if (list == nullptr)
        return PROCESS_API_ERROR_ENUM_FAILED;
    long rc = 0;
    for (size_t i = 0; i < count; ++i) {
        const kinfo_proc& process = list[i];
        if (process.p_comm[0] == '\0' || strstr(browserPath, process.p_comm) == nullptr ||
            !executablePathIs(process.p_pid, browserPath))
            continue;
        if (networkingHelperFor(list, count, process.p_pid) == 0) {
            ++withoutWebKit;
        } else if (killAndCollect(process.p_pid)) {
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
    kinfo_proc* list = listProcesses(count, "TerminateProcessByName");
    if (list == nullptr)
        return PROCESS_API_ERROR_ENUM_FAILED;
    long rc = 0;
    for (size_t i = 0; i < count; ++i) {
        const kinfo_proc& process = list[i];
        if (!executablePathIs(process.p_pid, path))
            continue;
        const uint64_t age = ageMs(process);
        if (minAgeMs != 0 && age < minAgeMs) {
            if (youngestAgeMs != nullptr && (*youngestAgeMs == 0 || age < *youngestAgeMs))
                *youngestAgeMs = static_cast<unsigned long>(age);
            continue;
        }
        if (killAndCollect(process.p_pid)) {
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
