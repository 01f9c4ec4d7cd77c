#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"
#include "ipc/CStateTlv.h"

class CCEvent;
class CExecutionContext;
class CScopedFd;
class CScriptThread;

HVX_DECLARE_COMMON_CODES(SCRIPTINGMGR);
constexpr long SCRIPTINGMGR_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_SCRIPTINGMGR, 0x0A);
constexpr long SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND = MakeResultCode(FACILITY_SCRIPTINGMGR, 0x0B);
constexpr long SCRIPTINGMGR_ERROR_INSUFFICIENT_SCRIPT_DATA = MakeResultCode(FACILITY_SCRIPTINGMGR, 0x0C);
constexpr long SCRIPTINGMGR_ERROR_SCRIPT_IS_NOT_ENABLED = MakeResultCode(FACILITY_SCRIPTINGMGR, 0x0D);
constexpr long SCRIPTINGMGR_ERROR_UNRECOGNIZED_SCRIPT_EVENT = MakeResultCode(FACILITY_SCRIPTINGMGR, 0x0E);

// The process-wide manager of the administrator's scripts: it turns the
// agent's state reports into script events, holds the connect event back
// until the session is ready, and runs each script on a CScriptThread.
// Scripts run only from the install root's "vpn/script" folder, and only when
// that folder and the script belong to root or to the running user and are
// writable by nobody else.
//
// Created by the client's attach, on the thread that owns execution context 0
// before that context's thread runs; every operation below may be called from
// any thread (they serialise on one lock). Held-back events are retried on the
// thread that steps execution context 0.
class CScriptingMgr : public CRefCountedSingleton<CScriptingMgr> {
public:
    enum ScriptEvent : uint32_t {
        SCRIPT_EVENT_NONE = 0,
        SCRIPT_EVENT_ON_CONNECT = 1,
        SCRIPT_EVENT_ON_DISCONNECT = 2,
        SCRIPT_EVENT_ON_ENTER_CP_REMEDIATION = 3,
        SCRIPT_EVENT_ON_EXIT_CP_REMEDIATION = 4,
    };
    // Ready bits that the connect event waits for.
    static constexpr uint32_t READY_SESSION_INFO = 1;
    static constexpr uint32_t READY_PREFERENCES_RELOADED = 2;

    // Refuses with SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED while one exists;
    // needs execution context 0. The caller owns one acquisition.
    static long createSingletonInstance(CScriptingMgr*& instance, bool startBeforeLogonClient);

    // The agent's state changed (previous -> current).
    void TunnelStateChange(STATE previous, STATE current);
    // The network environment or the agent's ability to remediate a captive
    // portal changed.
    void NetworkStateChange(NETENV_STATE state, bool canRemediate);
    // From the session information (true for the invoked-by code "vg").
    void SetInvokedBySBL(bool invokedBySBL);
    // The preferences were reloaded for the connection.
    void PreferencesReloaded();
    // Whether the agent granted the full message set.
    void SetFullAgentConnection(bool full);
    // Whether an automatic certificate enrolment is due.
    void SetSCEPAutoEnrollment(bool autoEnrollment);
    // Script names the gateway chose; only plain file names are ever run.
    void SetOnConnectScriptName(const std::string& name);
    void SetOnDisconnectScriptName(const std::string& name);

    bool IsFullAgentConnection();
    bool IsInvokedBySBL();
    bool IsStartedBeforeLogon() const { return m_bStartBeforeLogonClient; }

    // The event callback on execution context 0: retries held-back events.
    static void processQueuedEventCB(void* context, int id);

private:
    friend class CRefCountedSingleton<CScriptingMgr>;

    struct ScriptCategoryState {
        ScriptEvent pendingEvent = SCRIPT_EVENT_NONE;
        std::unique_ptr<CScriptThread> pScriptThread;
        uint32_t requiredFlags = 0;
    };

    CScriptingMgr(long& result, bool startBeforeLogonClient);
    ~CScriptingMgr();
    CScriptingMgr(const CScriptingMgr&) = delete;
    CScriptingMgr& operator=(const CScriptingMgr&) = delete;

    void processQueuedEvent();
    long launchScript(ScriptCategoryState& category);
    long startScript(ScriptCategoryState& category, ScriptEvent event);
    bool isEnabled(ScriptEvent event);
    // Finds the script of event and opens it (script): the file checked is
    // the file started.
    long getScript(ScriptEvent event, std::string& scriptDir, std::string& scriptName, CScopedFd& script);
    std::string getScriptDir();
    void reapAbandonedScripts();
    void setReady(uint32_t bit);

    CInstanceSmartPtr<CExecutionContext> m_context; // owns the list m_pEvent is on
    std::unique_ptr<CCEvent> m_pEvent;
    ScriptCategoryState m_tunnelScripts;
    ScriptCategoryState m_captivePortalScripts;
    uint32_t m_readyFlags = 0;
    const bool m_bStartBeforeLogonClient;
    bool m_bFullAgentConnection = false;
    bool m_bSCEPAutoEnrollment = false;
    bool m_bInvokedBySBL = false;
    bool m_bInCaptivePortalRemediation = false;
    std::string m_onConnectScriptName;
    std::string m_onDisconnectScriptName;
    std::vector<int> m_abandonedScripts;
    CManualLock m_lock;

    // Scripts still running when an instance went away, taken over by the
    // next one so that they are reaped all the same; sm_instanceLock.
    static inline std::vector<int> sm_orphanedScripts;
};
