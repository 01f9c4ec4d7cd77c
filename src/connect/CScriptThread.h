#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "foundation/CScopedFd.h"
#include "foundation/CThread.h"
#include "foundation/ResultCodes.h"

class CCEvent;

HVX_DECLARE_COMMON_CODES(SCRIPTTHREAD);
constexpr long SCRIPTTHREAD_ERROR_INTERRUPT_EVENT_SET = MakeResultCode(FACILITY_SCRIPTTHREAD, 0x0A);

// Runs one user script as a child process (no shell: the file itself is
// executed with its path as the only argument) and waits for it. The wait
// ends early when the owner releases the thread; the script is then killed
// or left running, as chosen at construction.
class CScriptThread : public CThread {
public:
    // script, when open, is the file started (the one its owner checked);
    // otherwise the file is opened by its path.
    CScriptThread(long& result, const std::string& scriptDir, const std::string& scriptName,
                  bool terminateOnNextEvent, CScopedFd script = CScopedFd());
    // Releases as destroying: a script still running is left running.
    ~CScriptThread() override;
    CScriptThread(const CScriptThread&) = delete;
    CScriptThread& operator=(const CScriptThread&) = delete;

    long Run() override;

    // Interrupts the wait and joins the thread. abandonedPid receives the pid
    // of a script left running (its owner must reap it), else 0; it is handed
    // out once. When destroying, the script is never killed.
    long Release(int& abandonedPid, bool destroying);

private:
    const std::string m_scriptDir;
    const std::string m_scriptName;
    // Read by the script's thread once the interrupt arrives.
    std::atomic<bool> m_bTerminateOnNextEvent;
    std::unique_ptr<CCEvent> m_pInterruptEvent;
    CScopedFd m_script; // closed once the child is started
    int m_abandonedPid = 0; // written by the thread, read after the join
};
