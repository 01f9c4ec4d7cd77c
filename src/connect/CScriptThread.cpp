/*
 * Starts a script as a child process and blocks a thread until the child exits or the interrupt
 * event is set. Run does the launch and the wait; Release, called by the owner, sets the event,
 * joins, and collects the pid that Run left behind. The join orders the two threads' use of that
 * pid, so it needs no lock.
 */
#include "connect/CScriptThread.h"

#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CProcessApi.h"

CScriptThread::CScriptThread(long& result, const std::string& scriptDir, const std::string& scriptName,
                             bool terminateOnNextEvent, CScopedFd script)
    : m_scriptDir(scriptDir), m_scriptName(scriptName), m_bTerminateOnNextEvent(terminateOnNextEvent),
      m_script(std::move(script))
{
    SetName("hvx-script");
    result = 0;
    long rc = 0;
    m_pInterruptEvent = std::make_unique<CCEvent>(rc, -1, CCEvent::EVENT_HANDLE_NONE, "Script Interrupt Event");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
        m_pInterruptEvent.reset();
        result = rc;
    }
}

CScriptThread::~CScriptThread()
{
    int abandonedPid = 0;
    Release(abandonedPid, true);
}

long CScriptThread::Run()
{
    const std::string path = m_scriptDir + "/" + m_scriptName;
    CAppLog::LogMessage(MID_QRNAPI_SCRIPT_LAUNCH, path.c_str());

    CProcessApi process;
    CProcessApi::ProcessAttributes attributes;
    attributes.workingDirectory = m_scriptDir.c_str();
    attributes.programFd = m_script.get();
    const std::vector<const char*> arguments{path.c_str(), nullptr};
    long rc = process.Launch(attributes, arguments);
    // Closed whether or not the launch worked, so the descriptor is not held for as long as the
    // script runs.
    m_script.reset();
    if (rc != 0) {
        HVX_LOG_ERROR("CProcessApi::Launch", rc);
        return rc;
    }
    const int pid = attributes.pid;

    unsigned exitCode = 0;
    rc = process.WaitForProcess(pid, exitCode, m_pInterruptEvent.get(), false, CProcessApi::kInfinite);
    if (rc == 0) {
        CAppLog::LogMessage(MID_QRNAPI_SCRIPT_EXIT, path.c_str(), static_cast<int>(exitCode));
        return 0;
    }
    if (rc != PROCESS_API_ERROR_WAIT_INTERRUPTED) {
        HVX_LOG_ERROR("CProcessApi::WaitForProcess", rc);
        return rc;
    }
    // Both branches return the interrupted code, but only the abandon branch records a pid for
    // Release to hand on.
    if (m_bTerminateOnNextEvent) {
        CAppLog::LogMessage(MID_QRNAPI_SCRIPT_TERMINATE, path.c_str());
        rc = process.Terminate(pid);
        if (rc != 0)
            HVX_LOG_ERROR("CProcessApi::Terminate", rc);
    } else {
        CAppLog::LogMessage(MID_QRNAPI_SCRIPT_ABANDON, path.c_str());
        m_abandonedPid = pid;
    }
    return SCRIPTTHREAD_ERROR_INTERRUPT_EVENT_SET;
}

long CScriptThread::Release(int& abandonedPid, bool destroying)
{
    abandonedPid = 0;
    // Cleared before the event is set, because Run reads the flag as soon as its wait breaks; in
    // the other order the script could still be killed.
    if (destroying)
        m_bTerminateOnNextEvent = false;
    if (m_pInterruptEvent != nullptr) {
        const long rc = m_pInterruptEvent->SetEvent();
        if (rc != 0)
            HVX_LOG_ERROR("CCEvent::SetEvent", rc);
    }
    unsigned exitCode = 0;
    long rc = WaitForCompletion(exitCode, CProcessApi::kInfinite);
    if (rc == THREAD_ERROR_INVALID_STATE) {
        rc = 0; // never started, or joined before
    } else if (rc != 0) {
        HVX_LOG_ERROR("CThread::WaitForCompletion", rc);
        return rc;
    }
    // Zeroed once read, so a second Release, such as the destructor's after the owner's, reports
    // 0.
    abandonedPid = m_abandonedPid;
    m_abandonedPid = 0;
    return rc;
}
