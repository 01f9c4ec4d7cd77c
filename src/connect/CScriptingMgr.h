#pragma once
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(SCRIPTINGMGR);
constexpr long SCRIPTINGMGR_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_SCRIPTINGMGR, 0x0A);

// The process-wide manager of the user scripts run on connect and disconnect.
// What exists so far is the counted singleton and the session marks the
// client internals set; launching scripts comes with the script thread.
class CScriptingMgr : public CRefCountedSingleton<CScriptingMgr> {
public:
    // Refuses with SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED while one exists.
    static long createSingletonInstance(CScriptingMgr*& instance, bool startedBeforeLogon);

    // Whether the library holds the agent's full connection.
    void SetFullAgentConnection(bool full);
    bool IsFullAgentConnection();
    void SetInvokedBySBL(bool invoked);
    bool IsInvokedBySBL();
    bool IsStartedBeforeLogon() const { return m_bStartedBeforeLogon; }

private:
    friend class CRefCountedSingleton<CScriptingMgr>;
    explicit CScriptingMgr(bool startedBeforeLogon) : m_bStartedBeforeLogon(startedBeforeLogon) {}
    ~CScriptingMgr() = default;

    const bool m_bStartedBeforeLogon;
    CManualLock m_lock;
    bool m_bFullAgentConnection = false;
    bool m_bInvokedBySBL = false;
};
