#include "connect/ConnectMgr.h"

#include <chrono>
#include <mutex>

#include "foundation/CAppLog.h"

ConnectMgr::ConnectMgr(ClientIfcBase& client, AgentIfc& agentIfc) : m_client(client), m_agentIfc(agentIfc) {}

ConnectMgr::~ConnectMgr() = default;

void ConnectMgr::run()
{
    std::unique_lock<CManualLock> lock(m_queueLock);
    m_bStarted = true;
    m_queueChanged.notify_all();
    for (;;) {
        m_queueChanged.wait_for(lock, std::chrono::milliseconds(EVENT_WAIT_MS),
                                [this] { return !m_queue.empty() || m_bStopping; });
        if (m_queue.empty()) {
            if (m_bStopping)
                break;
            continue;
        }
        const ConnectEvent event = m_queue.front();
        m_queue.pop_front();
        if (event == CONNECT_EVENT_STOP)
            break;
        HVX_LOG_DEBUG('W', "Connect event %d is not handled by this connection manager", static_cast<int>(event));
    }
    m_bStarted = false;
}

long ConnectMgr::WaitForConnectThreadToStart()
{
    std::unique_lock<CManualLock> lock(m_queueLock);
    if (m_queueChanged.wait_for(lock, std::chrono::milliseconds(THREAD_START_WAIT_MS), [this] { return m_bStarted; }))
        return 0;
    HVX_LOG_ERROR("ConnectMgr::WaitForConnectThreadToStart", CONNECTMGR_ERROR_THREAD_START_TIMEOUT);
    return CONNECTMGR_ERROR_THREAD_START_TIMEOUT;
}

void ConnectMgr::stopEventLoop()
{
    queueEvent(CONNECT_EVENT_STOP, true);
}

void ConnectMgr::queueEvent(ConnectEvent event, bool atFront)
{
    std::lock_guard<CManualLock> lock(m_queueLock);
    if (event == CONNECT_EVENT_STOP)
        m_bStopping = true;
    if (atFront)
        m_queue.push_front(event);
    else
        m_queue.push_back(event);
    m_queueChanged.notify_all();
}

bool ConnectMgr::connectRequest(const std::string& host, bool, bool)
{
    HVX_LOG_RC('E', "ConnectMgr::connectRequest", CONNECTMGR_ERROR_CONNECT_NOT_AVAILABLE,
               "Connect request for '%s' refused: the gateway login is not available in this build", host.c_str());
    return false;
}

long ConnectMgr::activateTunnelInitiationCompletionEvent()
{
    return 0;
}

std::string ConnectMgr::GetConnectHostCurrent() const
{
    CManualLockGuard guard(m_hostLock);
    return m_connectHost;
}

void ConnectMgr::SetConnectHost(const std::string& host)
{
    CManualLockGuard guard(m_hostLock);
    m_connectHost = host;
}
