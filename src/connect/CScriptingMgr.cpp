/*
 * Turns tunnel and captive portal changes into runs of user scripts. A state change queues one
 * event in its category and launchScript tries it at once; if the category's ready flags are
 * incomplete the event stays queued, and each flag that arrives signals m_pEvent, whose callback
 * tries both categories again. startScript then ends the category's previous script thread, has
 * getScript find and open the file, and hands the open descriptor to a new CScriptThread. Scripts
 * left running are kept as pids, reaped on later state changes and passed between instances
 * through sm_orphanedScripts.
 */
#include "connect/CScriptingMgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "connect/CScriptThread.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CScopedFd.h"
#include "foundation/FileTests.h"
#include "foundation/ProtectedPath.h"

namespace {

// Gives the start of the file name that getScript searches for. An event without a script of its
// own gives null, which getScript reports as unrecognized.
const char* Prefix(CScriptingMgr::ScriptEvent event)
{
    switch (event) {
    case CScriptingMgr::SCRIPT_EVENT_ON_CONNECT:
        return "OnConnect";
    case CScriptingMgr::SCRIPT_EVENT_ON_DISCONNECT:
        return "OnDisconnect";
    case CScriptingMgr::SCRIPT_EVENT_ON_ENTER_CP_REMEDIATION:
        return "OnEnterCPRemediation";
    case CScriptingMgr::SCRIPT_EVENT_ON_EXIT_CP_REMEDIATION:
        return "OnExitCPRemediation";
    default:
        return nullptr;
    }
}

// A name the gateway chose may only name a file inside the script folder.
bool IsPlainFileName(const std::string& name)
{
    // The NUL test matters because the name is later passed on as a C string: "a\0b" would be
    // checked whole but opened as "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Opens the script folder from the root down, each folder on the way
// checked like the script folder itself: whoever can change one of them can
// put another folder or script in place. Logs and returns false when one may
// not be used.
bool OpenScriptFolder(const std::string& path, CScopedFd& folder)
{
    const ProtectedPathFault fault = OpenProtectedPath(path, true, folder);
    if (fault.ok())
        return true;
    // Tells a fault in the script folder itself from one in a folder above it. A path given with a
    // trailing slash still counts as the folder itself: entry "/x/script" matches path
    // "/x/script/".
    if (fault.entry != path && fault.entry + "/" != path)
        HVX_LOG_DEBUG('W', "Not running scripts: the folder %s above the script folder %s %s", fault.entry.c_str(),
                      path.c_str(), fault.reason.c_str());
    else
        HVX_LOG_DEBUG('W', "Not running scripts: the script folder %s %s", path.c_str(), fault.reason.c_str());
    return false;
}

// Reads a switch preference: on only when its value is exactly "true".
long ReadSwitch(PreferenceId id, const char* name, bool& on)
{
    // Set first, so that a caller which gets an error code also sees the switch as off.
    on = false;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    std::string value;
    const long rc = preferences->getPreferenceValue(id, value);
    if (rc != 0) {
        HVX_LOG_RC('E', "PreferenceMgr::getPreference", rc, "%s", name);
        return rc;
    }
    on = value == "true";
    return 0;
}

} // namespace

long CScriptingMgr::createSingletonInstance(CScriptingMgr*& instance, bool startBeforeLogonClient)
{
    instance = nullptr;
    CManualLockGuard guard(sm_instanceLock);
    if (!isFree()) {
        HVX_LOG_ERROR("CScriptingMgr::createSingletonInstance", SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED);
        return SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED;
    }
    long rc = 0;
    auto* created = new CScriptingMgr(rc, startBeforeLogonClient);
    if (rc != 0) {
        HVX_LOG_ERROR("CScriptingMgr::CScriptingMgr", rc);
        delete created;
        return rc;
    }
    instance = created;
    // Registered only once construction has succeeded, so a half-built manager cannot be found
    // through acquireInstance.
    registerInstance(instance);
    return 0;
}

// Runs under sm_instanceLock (from createSingletonInstance).
CScriptingMgr::CScriptingMgr(long& result, bool startBeforeLogonClient)
    : m_bStartBeforeLogonClient(startBeforeLogonClient)
{
    result = 0;
    m_tunnelScripts.requiredFlags = READY_SESSION_INFO | READY_PREFERENCES_RELOADED;
    // Takes over the scripts an earlier instance left running. They are still children of this
    // process and need a waitpid from someone.
    m_abandonedScripts.swap(sm_orphanedScripts);
    m_context.AttachInstance(CExecutionContext::acquireInstance(CExecutionContext::INSTANCE_ID_API));
    if (m_context.get() == nullptr) {
        result = EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
        HVX_LOG_ERROR("CInstanceSmartPtr<CExecutionContext>", result);
        return;
    }
    long rc = 0;
    // The callback gets no object pointer; it looks the manager up when it runs.
    m_pEvent = std::make_unique<CCEvent>(rc, m_context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS,
                                         &CScriptingMgr::processQueuedEventCB, nullptr, 0, -1,
                                         CCEvent::EVENT_HANDLE_NONE, "Scripting Event");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
        m_pEvent.reset();
        result = rc;
    }
}

CScriptingMgr::~CScriptingMgr()
{
    // The event is destroyed before the categories are emptied, since its callback starts scripts
    // in them.
    m_pEvent.reset();
    for (ScriptCategoryState* category : {&m_tunnelScripts, &m_captivePortalScripts}) {
        if (category->pScriptThread == nullptr)
            continue;
        int pid = 0;
        // Released as destroying, so a running script survives whatever the
        // TerminateScriptOnNextEvent preference said when it started.
        category->pScriptThread->Release(pid, true);
        category->pScriptThread.reset();
        if (pid != 0)
            m_abandonedScripts.push_back(pid);
    }
    reapAbandonedScripts();
    CManualLockGuard guard(sm_instanceLock);
    sm_orphanedScripts.insert(sm_orphanedScripts.end(), m_abandonedScripts.begin(), m_abandonedScripts.end());
}

// Collects abandoned scripts that have exited, without blocking. waitpid returns 0 while a child
// still runs, which keeps its pid on the list; the pid itself (exited) or -1 (nothing to wait for)
// removes it. If 101 has exited and 102 still runs, only 102 remains.
void CScriptingMgr::reapAbandonedScripts()
{
    std::erase_if(m_abandonedScripts, [](int pid) {
        // waitpid with pid 0 would wait for any child in the process group and could take the exit
        // status of an unrelated one.
        if (pid == 0)
            return true;
        const pid_t rc = waitpid(pid, nullptr, WNOHANG);
        if (rc == -1) {
            const int err = errno;
            HVX_LOG_RC('W', "waitpid", SCRIPTINGMGR_ERROR_UNEXPECTED, "pid %d: %s", pid, strerror(err));
        }
        return rc != 0;
    });
}

void CScriptingMgr::TunnelStateChange(STATE previous, STATE current)
{
    CManualLockGuard guard(m_lock);
    reapAbandonedScripts();
    if (m_tunnelScripts.pendingEvent != SCRIPT_EVENT_NONE && current != STATE_AUTHENTICATING)
        HVX_LOG_DEBUG('W', "Ignoring queued scripting event (%d) which was never processed.",
                      static_cast<int>(m_tunnelScripts.pendingEvent));
    // Connected counts as a new connection when it follows connecting, or when no earlier state
    // was known. Coming from another state it runs no script.
    if (current == STATE_CONNECTED && (previous == STATE_CONNECTING || previous == STATE_UNDEFINED)) {
        m_tunnelScripts.pendingEvent = SCRIPT_EVENT_ON_CONNECT;
        launchScript(m_tunnelScripts);
    } else if (current == STATE_DISCONNECTED && previous == STATE_DISCONNECTING) {
        m_tunnelScripts.pendingEvent = SCRIPT_EVENT_ON_DISCONNECT;
        launchScript(m_tunnelScripts);
    } else if (current == STATE_AUTHENTICATING) {
        // A new connection is beginning. An event still queued from the last one is dropped, or it
        // would run later on the new connection's ready flags and script names.
        m_tunnelScripts.pendingEvent = SCRIPT_EVENT_NONE;
    }
}

void CScriptingMgr::NetworkStateChange(NETENV_STATE state, bool canRemediate)
{
    CManualLockGuard guard(m_lock);
    reapAbandonedScripts();
    // Only a portal that can be remediated counts as entered. If canRemediate turns false while
    // the portal is still there, enter becomes false and the exit script is due. Repeated reports
    // of the same condition stop at the comparison below, so each change launches at most one
    // script.
    const bool enter = state == NETENV_CAPTIVE_PORTAL && canRemediate;
    if (enter == m_bInCaptivePortalRemediation)
        return;
    m_bInCaptivePortalRemediation = enter;
    if (m_captivePortalScripts.pendingEvent != SCRIPT_EVENT_NONE)
        HVX_LOG_DEBUG('W', "Ignoring queued scripting event %d for %s.",
                      static_cast<int>(m_captivePortalScripts.pendingEvent),
                      enter ? "EnterCPRemediationScript" : "ExitCPRemediationScript");
    m_captivePortalScripts.pendingEvent =
        enter ? SCRIPT_EVENT_ON_ENTER_CP_REMEDIATION : SCRIPT_EVENT_ON_EXIT_CP_REMEDIATION;
    launchScript(m_captivePortalScripts);
}

// Callers hold m_lock. The launch is left to the event's callback, which takes the lock itself, so
// a setter does not start a script directly.
void CScriptingMgr::setReady(uint32_t bit)
{
    m_readyFlags |= bit;
    if (m_pEvent == nullptr)
        return;
    const long rc = m_pEvent->SetEvent();
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::SetEvent", rc);
}

void CScriptingMgr::SetInvokedBySBL(bool invokedBySBL)
{
    CManualLockGuard guard(m_lock);
    m_bInvokedBySBL = invokedBySBL;
    // Raised after the value is stored. A queued tunnel event needs this flag and the one from
    // PreferencesReloaded, in either order: the first to arrive leaves it queued, the second lets
    // it run.
    setReady(READY_SESSION_INFO);
}

void CScriptingMgr::PreferencesReloaded()
{
    CManualLockGuard guard(m_lock);
    setReady(READY_PREFERENCES_RELOADED);
}

// Raises no event: the value is read when a script is about to launch. An event launched while it
// is false is dropped by launchScript, not kept until it turns true.
void CScriptingMgr::SetFullAgentConnection(bool full)
{
    CManualLockGuard guard(m_lock);
    m_bFullAgentConnection = full;
}

bool CScriptingMgr::IsFullAgentConnection()
{
    CManualLockGuard guard(m_lock);
    return m_bFullAgentConnection;
}

bool CScriptingMgr::IsInvokedBySBL()
{
    CManualLockGuard guard(m_lock);
    return m_bInvokedBySBL;
}

void CScriptingMgr::SetSCEPAutoEnrollment(bool autoEnrollment)
{
    CManualLockGuard guard(m_lock);
    m_bSCEPAutoEnrollment = autoEnrollment;
}

// The name has to be set before the connect event launches, as getScript reads it only then.
// Launching the disconnect event clears it, so it must be set again for each connection.
void CScriptingMgr::SetOnConnectScriptName(const std::string& name)
{
    CManualLockGuard guard(m_lock);
    m_onConnectScriptName = name;
}

void CScriptingMgr::SetOnDisconnectScriptName(const std::string& name)
{
    CManualLockGuard guard(m_lock);
    m_onDisconnectScriptName = name;
}

void CScriptingMgr::processQueuedEventCB(void*, int)
{
    // Fetched afresh on each call, so a callback that finds no registered manager ends here
    // instead of using a stale pointer.
    CInstanceSmartPtr<CScriptingMgr> manager(acquireInstance());
    if (manager.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<ispScriptingMgr>", SCRIPTINGMGR_ERROR_NO_INSTANCE);
        return;
    }
    manager->processQueuedEvent();
}

void CScriptingMgr::processQueuedEvent()
{
    CManualLockGuard guard(m_lock);
    launchScript(m_tunnelScripts);
    launchScript(m_captivePortalScripts);
}

// Tries the category's queued event; callers hold m_lock. Only missing ready flags leave it queued
// for another try. Once they are complete the event is used up, even if scripting is disabled, no
// script is found or the start fails.
long CScriptingMgr::launchScript(ScriptCategoryState& category)
{
    const ScriptEvent event = category.pendingEvent;
    if (event == SCRIPT_EVENT_NONE)
        return 0;
    // Every required bit must be set, not just one: with session info present but preferences not
    // yet reloaded, the masked value differs from requiredFlags and the event waits.
    if (category.requiredFlags != 0 && (m_readyFlags & category.requiredFlags) != category.requiredFlags)
        return SCRIPTINGMGR_ERROR_INSUFFICIENT_SCRIPT_DATA;

    const long rc = isEnabled(event) ? startScript(category, event) : SCRIPTINGMGR_ERROR_SCRIPT_IS_NOT_ENABLED;
    if (event == SCRIPT_EVENT_ON_DISCONNECT) {
        // The next connection starts without this one's readiness and names.
        m_readyFlags &= ~category.requiredFlags;
        m_onConnectScriptName.clear();
        m_onDisconnectScriptName.clear();
    }
    category.pendingEvent = SCRIPT_EVENT_NONE;
    return rc;
}

long CScriptingMgr::startScript(ScriptCategoryState& category, ScriptEvent event)
{
    // The previous script of this category is given up before the new one is looked for, even if
    // none is then found. Release joins the thread, so its wait is over before the object goes. A
    // script of the other category is not touched.
    if (category.pScriptThread != nullptr) {
        int pid = 0;
        category.pScriptThread->Release(pid, false);
        category.pScriptThread.reset();
        if (pid != 0)
            m_abandonedScripts.push_back(pid);
    }
    std::string scriptDir;
    std::string scriptName;
    CScopedFd script;
    long rc = getScript(event, scriptDir, scriptName, script);
    if (rc != 0)
        return rc;
    bool terminateOnNextEvent = false;
    // Read at launch and fixed for this script: it decides what happens to it when the next event
    // of its category arrives. If it cannot be read, the script is not started.
    rc = ReadSwitch(PREF_TERMINATE_SCRIPT_ON_NEXT_EVENT, "TerminateScriptOnNextEvent", terminateOnNextEvent);
    if (rc != 0)
        return rc;
    auto thread = std::make_unique<CScriptThread>(rc, scriptDir, scriptName, terminateOnNextEvent, std::move(script));
    if (rc != 0) {
        HVX_LOG_ERROR("CScriptThread::CScriptThread", rc);
        return rc;
    }
    rc = thread->Start();
    if (rc != 0) {
        HVX_LOG_ERROR("CScriptThread::Start", rc);
        return rc;
    }
    // Stored only after a successful start. On the failures above, the thread object is destroyed
    // and the category stays without one.
    category.pScriptThread = std::move(thread);
    return 0;
}

bool CScriptingMgr::isEnabled(ScriptEvent)
{
    bool enabled = false;
    // An unreadable preference counts as disabled.
    if (ReadSwitch(PREF_ENABLE_SCRIPTING, "EnableScripting", enabled) != 0)
        return false;
    return enabled && m_bFullAgentConnection && !m_bStartBeforeLogonClient && !m_bSCEPAutoEnrollment;
}

std::string CScriptingMgr::getScriptDir()
{
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return "";
    }
    // No separator is added, so the data path has to end with one.
    return paths->GetVpnGlobalDataPath() + "script";
}

// Finds the script for an event and leaves it open in script. A name configured by the gateway is
// used alone, with no fallback to the search; without one, the folder is searched by prefix.
// scriptName is filled only on success, scriptDir even on failure.
long CScriptingMgr::getScript(ScriptEvent event, std::string& scriptDir, std::string& scriptName, CScopedFd& script)
{
    scriptName.clear();
    script.reset();
    scriptDir = getScriptDir();
    const char* prefix = Prefix(event);
    if (prefix == nullptr)
        return SCRIPTINGMGR_ERROR_UNRECOGNIZED_SCRIPT_EVENT;
    // No folder is the ordinary case of no scripts installed.
    if (scriptDir.empty() || !directoryExists(scriptDir))
        return SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND;
    CScopedFd folder;
    if (!OpenScriptFolder(scriptDir, folder))
        return SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND;

    // The last alternative is a temporary, so the whole expression yields a copy, which the const
    // reference keeps alive to the end of the function. Captive portal events have no configured
    // name and go on to the search.
    const std::string& configured = event == SCRIPT_EVENT_ON_CONNECT      ? m_onConnectScriptName
                                     : event == SCRIPT_EVENT_ON_DISCONNECT ? m_onDisconnectScriptName
                                                                           : std::string();
    std::string found;
    if (!configured.empty()) {
        // A name that is not a plain file name counts as a missing file.
        struct stat st {};
        if (!IsPlainFileName(configured) || fstatat(folder.get(), configured.c_str(), &st, 0) != 0 ||
            !S_ISREG(st.st_mode)) {
            HVX_LOG_DEBUG('W', "Unable to find headend configured %s script %s", prefix,
                          (scriptDir + "/" + configured).c_str());
            return SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND;
        }
        found = configured;
    } else {
        // The listing reads the folder that was checked, not the path again.
        std::unique_ptr<DIR, int (*)(DIR*)> listing(nullptr, &closedir);
        // A second descriptor is opened because the listing takes over the one it is given and
        // closes it; folder is still needed to open the script below.
        const int listed = openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed >= 0) {
            listing.reset(fdopendir(listed));
            // A failed fdopendir leaves the descriptor with the caller.
            if (listing == nullptr)
                ::close(listed);
        }
        if (listing == nullptr)
            return SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND;
        const size_t prefixLength = strlen(prefix);
        // The first match in directory order wins, and readdir does not sort. For "OnConnect" both
        // "OnConnect.sh" and "OnConnect2.sh" match, while "OnDisconnect.sh" does not. If the match
        // is refused below, the search does not go on to another.
        for (const dirent* entry = readdir(listing.get()); entry != nullptr; entry = readdir(listing.get())) {
            if (strncmp(entry->d_name, prefix, prefixLength) == 0) {
                found = entry->d_name;
                break;
            }
        }
        if (found.empty())
            return SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND;
    }

    // Checked as opened: the thread starts this very file.
    const std::string reason = OpenProtectedEntry(folder.get(), found, false, script);
    // An empty reason means the file was accepted.
    if (!reason.empty()) {
        HVX_LOG_DEBUG('W', "Not running script %s/%s: it %s", scriptDir.c_str(), found.c_str(), reason.c_str());
        script.reset();
        return SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND;
    }
    scriptName = found;
    return 0;
}
