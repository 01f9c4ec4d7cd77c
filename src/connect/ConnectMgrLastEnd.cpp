// What is left of an attempt's end once the next request may start, and the
// cancel made while a connect() call is still on its way to its request.
// Without the event model a new request runs on the caller's thread beside
// the thread that ends the last attempt: its work waits until that end is
// done (the failure's notice to the agent, the cancel's gateway logout), so
// the record has one user and the agent hears the old end first.
#include <chrono>

#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"

ConnectMgr::ConnectCall::ConnectCall(ConnectMgr& manager) : m_manager(manager)
{
    CManualLockGuard guard(m_manager.m_connectMgrLock);
    ++m_manager.m_startingConnectCalls;
}

ConnectMgr::ConnectCall::~ConnectCall()
{
    CManualLockGuard guard(m_manager.m_connectMgrLock);
    // A cancel that found no request to end (the call was refused) is dropped.
    if (--m_manager.m_startingConnectCalls == 0)
        m_manager.m_bCancelBeforeStart = false;
}

long ConnectMgr::cancelRequest(bool useThread)
{
    {
        CManualLockGuard guard(m_connectMgrLock);
        if (!m_bConnectRequestActive && !m_bCancelPending && m_startingConnectCalls != 0) {
            // The request takes it as it becomes active (connectRequest).
            HVX_LOG_DEBUG('I', "Cancel requested while a connect call has no active request; a request it "
                               "starts ends at once.");
            m_bCancelBeforeStart = true;
            return 0;
        }
    }
    return cancelUserAuth(useThread);
}

void ConnectMgr::finishCancelAfterReport(bool send, bool clear)
{
    if (send) {
        m_ConnectIfcData.clearQDKData();
        logoutAfterCancel();
    }
    if (clear) {
        m_AggAuth.Clear();
        m_ConnectIfcData.clearAuthCookie();
        cancelAuthIdleTimer();
    }
}

bool ConnectMgr::queueCancelLogout(bool send, bool clear)
{
    CManualLockGuard guard(m_connectMgrLock);
    // The thread deletes the event under this lock before it runs what is
    // still queued: a job queued while it exists is never left behind.
    if (m_pConnectEvent == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> lastEnd(m_lastEndMutex);
        m_cancelLogout = CancelLogout::Queued;
        m_bCancelLogoutSend = send;
        m_bCancelLogoutClear = clear;
    }
    m_pConnectEvent->SetEvent(false);
    return true;
}

bool ConnectMgr::runQueuedCancelLogout()
{
    bool send = false;
    bool clear = false;
    {
        std::lock_guard<std::mutex> lastEnd(m_lastEndMutex);
        if (m_cancelLogout != CancelLogout::Queued)
            return false;
        m_cancelLogout = CancelLogout::Running;
        send = m_bCancelLogoutSend;
        clear = m_bCancelLogoutClear;
    }
    finishCancelAfterReport(send, clear);
    {
        std::lock_guard<std::mutex> lastEnd(m_lastEndMutex);
        m_cancelLogout = CancelLogout::None;
    }
    m_lastEndDone.notify_all();
    return true;
}

void ConnectMgr::endNoticeOwed(bool owed)
{
    {
        std::lock_guard<std::mutex> lastEnd(m_lastEndMutex);
        m_bEndNoticeOwed = owed;
    }
    if (!owed)
        m_lastEndDone.notify_all();
}

void ConnectMgr::awaitLastAttemptEnd()
{
    // A connect made on the connect thread (a reconnect, a callback there)
    // cannot leave the queued logout to it.
    if (isConnectThread())
        runQueuedCancelLogout();
    // The logout ends at its own deadline; the bound only guards against a
    // thread that no longer runs.
    const auto bound = std::chrono::milliseconds(CANCEL_LOGOUT_MS + LAST_END_MARGIN_MS);
    std::unique_lock<std::mutex> lastEnd(m_lastEndMutex);
    const auto done = [this] { return !m_bEndNoticeOwed && m_cancelLogout == CancelLogout::None; };
    if (done())
        return;
    HVX_LOG_DEBUG('I', "The new request waits for the end of the last attempt.");
    if (m_lastEndDone.wait_for(lastEnd, bound, done))
        return;
    lastEnd.unlock();
    HVX_LOG_DEBUG('W', "The end of the last attempt is not done after %u ms; the new request goes on.",
                  CANCEL_LOGOUT_MS + LAST_END_MARGIN_MS);
    // A logout nobody took is not left to run beside the new request.
    runQueuedCancelLogout();
}
