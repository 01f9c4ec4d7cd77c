#include "connect/CScriptingMgr.h"

#include "foundation/CAppLog.h"

long CScriptingMgr::createSingletonInstance(CScriptingMgr*& instance, bool startedBeforeLogon)
{
    instance = nullptr;
    CManualLockGuard guard(sm_instanceLock);
    if (!isFree()) {
        HVX_LOG_ERROR("CScriptingMgr::createSingletonInstance", SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED);
        return SCRIPTINGMGR_ERROR_ALREADY_INITIALIZED;
    }
    instance = new CScriptingMgr(startedBeforeLogon);
    registerInstance(instance);
    return 0;
}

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

void CScriptingMgr::SetInvokedBySBL(bool invoked)
{
    CManualLockGuard guard(m_lock);
    m_bInvokedBySBL = invoked;
}

bool CScriptingMgr::IsInvokedBySBL()
{
    CManualLockGuard guard(m_lock);
    return m_bInvokedBySBL;
}
