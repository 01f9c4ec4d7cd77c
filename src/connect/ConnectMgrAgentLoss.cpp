// The end of a connect attempt whose agent went away: without the agent no
// tunnel can start, so the attempt ends as a cancel ends it, at once, and
// nothing the user answers to its forms afterwards reaches the gateway.
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"

bool ConnectMgr::agentConnectionLost(bool useThread)
{
    {
        CManualLockGuard guard(m_connectMgrLock);
        if (!m_bConnectRequestActive)
            return false;
        // Before any wait is woken: a wait about to begin sees it under its event's lock.
        m_bAgentLostInAttempt = true;
    }
    closeDnldrArgsWindow();
    HVX_LOG_DEBUG('W', "The agent went away during a connect attempt; the attempt ends.");
    if (!useThread) {
        // As the idle timer's cancel in this model: at once, on this thread.
        wakeAttemptWaits();
        const long rc = cancelUserAuth(false);
        if (rc != 0)
            HVX_LOG_RC('W', "ConnectMgr::cancelUserAuth", rc, nullptr);
        return true;
    }
    m_bAgentLossEndPending = true;
    // Ends a gateway transfer in flight and queues the cancel, which the
    // thread takes out of the queue and runs itself while no agent is there.
    const long rc = cancelUserAuth(true);
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::cancelUserAuth", rc, nullptr);
    wakeAttemptWaits();
    CManualLockGuard guard(m_connectMgrLock);
    if (m_pConnectEvent != nullptr)
        m_pConnectEvent->SetEvent(false);
    return true;
}

void ConnectMgr::endAttemptWithoutAgent()
{
    bool cancelQueued = false;
    {
        // The ended attempt's answers, polls and cancel: none is carried out later.
        CManualLockGuard guard(m_connectMgrLock);
        m_connectEventList.remove_if([&cancelQueued](ConnectEventId id) {
            cancelQueued = cancelQueued || id == ConnectEventAuthCancelled;
            return id == ConnectEventUserResponse || id == ConnectEventAuthCancelled || id == ConnectEventSsoPoll;
        });
    }
    if (cancelQueued || isConnectRequestActive())
        processAuthCancelledEvent();
}

bool ConnectMgr::dropAnswerOfLostAttempt()
{
    if (!m_bAgentLostInAttempt.load())
        return false;
    HVX_LOG_DEBUG('I', "The attempt ended when the agent went away; the answer is not sent.");
    return true;
}
