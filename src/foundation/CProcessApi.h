#pragma once
#include <cstdint>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "foundation/ResultCodes.h"

class CCEvent;
class IVerifyFileSignature;
struct kinfo_proc;

HVX_DECLARE_COMMON_CODES(PROCESS_API);
constexpr long PROCESS_API_ERROR_NOTRUNNING = MakeResultCode(FACILITY_PROCESS_API, 0x0A);
constexpr long PROCESS_API_ERROR_GET_THREAD_PRIORITY_FAILED = MakeResultCode(FACILITY_PROCESS_API, 0x2A);
constexpr long PROCESS_API_ERROR_SET_THREAD_PRIORITY_FAILED = MakeResultCode(FACILITY_PROCESS_API, 0x2B);
constexpr long PROCESS_API_ERROR_WAIT_INTERRUPTED = MakeResultCode(FACILITY_PROCESS_API, 0x2C);
constexpr long PROCESS_API_ERROR_WAIT_TIMEOUT = MakeResultCode(FACILITY_PROCESS_API, 0x2D);
constexpr long PROCESS_API_ERROR_PROCESS_NOT_FOUND = MakeResultCode(FACILITY_PROCESS_API, 0x35);
constexpr long PROCESS_API_ERROR_ENUM_FAILED = MakeResultCode(FACILITY_PROCESS_API, 0x38);
constexpr long PROCESS_API_ERROR_TERMINATE_FAILED = MakeResultCode(FACILITY_PROCESS_API, 0x39);
constexpr long PROCESS_API_ERROR_UNKNOWN = MakeResultCode(FACILITY_PROCESS_API, 0x3A);

// Exit statuses of a child that never reached its program.
constexpr int PROCESS_API_CHILD_SETUP_FAILED = 255;    // user switch or environment
constexpr int PROCESS_API_CHILD_PROGRAM_MISSING = 0xEE; // 238
constexpr int PROCESS_API_CHILD_EXEC_FAILED = 0xEF;     // 239

// Starts child programs and waits for them.
class CProcessApi {
public:
    // Signatures made before this time (seconds since 1970, 2020-01-01) are refused.
    static constexpr uint64_t kDefaultKillDate = 1577836800ULL;
    static constexpr unsigned kInfinite = 0xFFFFFFFFu;

    // Asked just before the fork, which then happens inside its hold: whoever
    // closes the gate meanwhile waits for the fork, so it either prevents the
    // spawn or finds the child already there.
    class SpawnGate {
    public:
        virtual ~SpawnGate() = default;
        // Takes the hold; false (nothing held) refuses the spawn.
        virtual bool Enter() = 0;
        virtual void Leave() = 0;
    };

    struct ProcessAttributes {
        bool runAsUser = false;
        bool browserFlag = false;            // set by the browser launch; not read here
        const char* programDirectory = nullptr;
        const char* workingDirectory = nullptr;
        const char* text = nullptr;          // set by the browser launch; not read here
        int reserved = 0;
        bool browserFlag2 = false;           // set by the browser launch; not read here
        bool verifySignature = false;        // the child runs a sealed copy of the bytes verified
        bool reserved2 = false;
        const char* userName = nullptr;
        char** environment = nullptr;        // NAME=value entries added to the child's environment
        bool doubleFork = false;
        const char* secondSigner = nullptr;
        const char* firstSigner = nullptr;
        const char* codeIdentifier = nullptr;
        uint64_t killDate = kDefaultKillDate;
        const char* fileVersion = nullptr;
        uint32_t verifyArgument = 0;         // argument whose file is verified; 0: the program
        int programFd = -1;                  // the program, already opened (and checked) by the caller: the
                                             // child executes this very file; arguments[0] only names it
        SpawnGate* spawnGate = nullptr;      // not owned; a refusal fails the launch with
                                             // PROCESS_API_ERROR_WAIT_INTERRUPTED
        int pid = 0;                         // out: 0 for a double fork or a failed launch
    };

    CProcessApi() = default;
    virtual ~CProcessApi();
    CProcessApi(const CProcessApi&) = delete;
    CProcessApi& operator=(const CProcessApi&) = delete;

    // The last argument must be a null pointer. A verified program whose
    // sealed copy the system refuses to execute (no executable memory files)
    // starts nothing: the result is that errno, EACCES or EPERM, logged.
    virtual long Launch(ProcessAttributes& attributes, const char* program, ...);
    // arguments[0] names the program.
    virtual long Launch(ProcessAttributes& attributes, const std::vector<const char*>& arguments);

    // The verifier is not owned.
    long SetVerifyFileSignature(IVerifyFileSignature* verifier);

    // timeoutMs kInfinite waits without limit; exitCode is 1 unless the child exited.
    long WaitForProcess(int pid, unsigned& exitCode, CCEvent* cancelEvent, bool unused, unsigned timeoutMs);
    // Restarts the time-out window of a running wait, and suspends or resumes it.
    void ResetWaitTimer(bool suspend);
    // Called on the waiting thread between two looks at the child while a
    // wait with a cancel event or a time-out runs; empty for none.
    void SetWaitPause(std::function<void()> pause);
    // SIGTERM, SIGKILL once the grace (5 s by default) has passed, then the child is reaped.
    long Terminate(int pid);
    long Terminate(int pid, unsigned graceMs);
    long IsRunning(int pid);

    static int GetCurrentProcessId();
    static long SetThreadPriority(int& priority);
    static long GetProcessPathName(int pid, char* buffer, int length);
    // The kernel's record of pid in a new *info that the caller frees with free().
    static bool GetProcessInfo(kinfo_proc** info, int pid);
    static bool ProcessIsAlive(int pid);

    // The browser engine's networking helper working for browserPid, or 0.
    static int GetWebKitProcessForBrowser(int browserPid);
    // Kills every process running browserPath that has such a helper; counts
    // those killed and those without a helper.
    static long TerminateBrowserWithWebKitProcess(const char* browserPath, unsigned long& killed,
                                                  unsigned long& withoutWebKit);
    // Kills every process running path that is at least minAgeMs old; the age
    // of the youngest one spared goes to *youngestAgeMs.
    static long TerminateProcessByName(const char* path, unsigned long& killed, unsigned long minAgeMs,
                                       unsigned long* youngestAgeMs);

private:
    std::list<int> m_pids;               // not used on this platform
    int m_unused = 0;
    IVerifyFileSignature* m_verifier = nullptr;
    // A time point, not whole milliseconds: truncated ends let a wait time out early.
    std::chrono::steady_clock::time_point m_waitStart;
    bool m_waitSuspended = false;
    std::mutex m_waitMutex;
    std::function<void()> m_waitPause; // the waiting thread's own
};
