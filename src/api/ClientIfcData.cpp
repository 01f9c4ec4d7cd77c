#include "api/ClientIfcData.h"

#include "api/ApiUtil.h"
#include "api/ClientIfcBase.h"
#include "api/CSharedAccessLock.h"
#include "foundation/CAppLog.h"
#include "foundation/CThread.h"

ClientIfcData::ClientIfcData(ClientIfcBase* client) : m_pClient(client)
{
    std::unique_ptr<CSharedAccessLock::CWaitNotify> waitNotify = std::make_unique<CSharedAccessLock::CWaitNotify>();
    m_pAppApiAccessLock =
        std::make_shared<CSharedAccessLock>("App API Access", &CThread::GetCurrentThreadID, waitNotify);
    // Marks the internals as serving the public client; attach refuses otherwise.
    m_pClient->setStandaloneConnection(true);
    m_pClient->hasFullCapabilities();
    m_pClient->setStandaloneConnection(false);
}

ClientIfcData::~ClientIfcData() = default;

bool ClientIfcData::attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect)
{
    if (m_bAttached) {
        HVX_LOG_DEBUG('I', "Already attached");
        return true;
    }
    m_clientType = type;
    m_bAttached = m_pClient->attach(type, requestFullCapabilities, suppressAutoConnect, false);
    if (!m_bAttached) {
        HVX_LOG_DEBUG('E', "ClientIfcBase::attach failure");
        return false;
    }
    m_bFullCapabilitiesGiven = m_pClient->hasFullCapabilities();
    HVX_LOG_DEBUG('I', "Given full capabilities: '%s'", m_bFullCapabilitiesGiven ? "YES" : "NO");
    return true;
}

void ClientIfcData::detach()
{
    if (!m_bAttached)
        return;
    m_bAttached = false;
    m_bFullCapabilitiesGiven = false;
    m_pClient->detach();
}

void ClientIfcData::EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification)
{
    const long result = enqueueEventNtfctn(notification);
    if (result != 0)
        HVX_LOG_RC('E', "ClientIfcData::enqueueEventNtfctn", result, "Event Notification message processing failure");
}

long ClientIfcData::enqueueEventNtfctn(const std::shared_ptr<CEventNotificationTlv>&)
{
    if (m_clientType == CLIENT_TYPE_MGMT)
        return 0;
    HVX_LOG_DEBUG('E', "Event Notification message processing is not currently active");
    return GLOBAL_ERROR_NOT_INITIALIZED;
}
