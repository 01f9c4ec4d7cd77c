#include "api/ClientIfcInternal.h"
#include "api/ClientIfcInternalNotBuilt.h"
#include "api/AgentIfc.h"
#include "api/EventMgr.h"
#include "api/VPNStats.h"
#include "config/PreferenceMgr.h"
#include "foundation/CAppLog.h"

namespace {
// The statistics requests need a running event queue; an unreachable agent
// is made known to the application but does not stop them.
AgentIfc* statisticsAgent(ClientIfcInternal& internals)
{
    EventMgr* events = internals.getEventMgr();
    if (events == nullptr || !events->isAttached()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return nullptr;
    }
    return internals.getAgentIfc(false);
}
} // namespace

// Hosts, preferences, statistics and other requests.
std::list<std::string> ClientIfcInternal::getHostNames()
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getDefaultHostName()
{
    HVX_NOT_BUILT({});
}

void ClientIfcInternal::setDefaultHost(std::string&)
{
    HVX_NOT_BUILT();
}

std::string ClientIfcInternal::getMgmtTunnelHostname()
{
    HVX_NOT_BUILT({});
}

VPN_TUNNEL_SCOPE ClientIfcInternal::getVpnTunnelScope()
{
    HVX_NOT_BUILT(static_cast<VPN_TUNNEL_SCOPE>(2));
}

PreferenceInfo* ClientIfcInternal::getPreferences()
{
    HVX_NOT_BUILT(nullptr);
}

bool ClientIfcInternal::savePreferences()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::syncProfileChange(const std::string&)
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::requestImportLocalization(std::string, const std::vector<unsigned char>&)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::startStats()
{
    if (AgentIfc* agent = statisticsAgent(*this))
        agent->setStatsDeliveryEnabled(true);
}

void ClientIfcInternal::stopStats()
{
    if (AgentIfc* agent = statisticsAgent(*this))
        agent->setStatsDeliveryEnabled(false);
}

void ClientIfcInternal::resetStats()
{
    if (AgentIfc* agent = statisticsAgent(*this))
        agent->resetStats();
}

void ClientIfcInternal::getStats()
{
    if (AgentIfc* agent = statisticsAgent(*this)) {
        VPNStats stats = agent->getStats();
        setStats(stats);
    }
}

void ClientIfcInternal::setStats(VPNStats& stats)
{
    if (!m_pEventMgr || m_pEventMgr->isShutdown()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    m_pEventMgr->setStats(&stats);
}

void ClientIfcInternal::exportStats(const std::string& path)
{
    if (AgentIfc* agent = getAgentIfc(false))
        agent->exportStats(path);
}

bool ClientIfcInternal::isOperatingMode(OperatingMode mode)
{
    CManualLockGuard guard(m_operatingModeLock);
    return (m_operatingModes & mode) != 0;
}

void ClientIfcInternal::setOperatingMode(OperatingMode mode)
{
    CManualLockGuard guard(m_operatingModeLock);
    m_operatingModes |= mode;
}

void ClientIfcInternal::unsetOperatingMode(OperatingMode mode)
{
    CManualLockGuard guard(m_operatingModeLock);
    m_operatingModes &= ~static_cast<uint32_t>(mode);
}

void ClientIfcInternal::setLastVpnError(VPNError)
{
    HVX_NOT_BUILT();
}

VPNError ClientIfcInternal::getLastVpnError()
{
    HVX_NOT_BUILT(static_cast<VPNError>(1));
}

long ClientIfcInternal::getLastDisconnectTime()
{
    HVX_NOT_BUILT(0);
}

void ClientIfcInternal::resetLastDisconnectTime(long)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isAvailable()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isVPNServiceReady()
{
    return m_pEventMgr && m_pEventMgr->isAttached();
}

bool ClientIfcInternal::isEventShutdown()
{
    return !m_pEventMgr || m_pEventMgr->isShutdown();
}

bool ClientIfcInternal::isUsingEventModel()
{
    return m_bUsingEventModel;
}

bool ClientIfcInternal::suppressConnectionErrorPopups()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isConnected(bool quiet)
{
    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return false;
    }
    AgentIfc* agent = getAgentIfc(quiet);
    return agent != nullptr && agent->isTunnelActive();
}

void ClientIfcInternal::processMinimize()
{
    std::string minimize;
    if (readPreference(PREF_MINIMIZE_ON_CONNECT, minimize, 'W') && minimize == "true" && !m_bQuarantineMsgPending)
        setWMHint(static_cast<WMHint>(0), static_cast<WMHintReason>(5));
}

void ClientIfcInternal::RefreshPreferences()
{
    PreferenceMgr* preferences = getPreferenceMgr();
    if (preferences == nullptr)
        return;
    const long rc = preferences->loadPreferences(PreferenceMgr::EmptyString, preferences->getCurrentProfile(), false,
                                                 preferences->getTunnelScope(), ProfileMgr::NONE);
    if (rc != 0)
        HVX_LOG_RC('W', "PreferenceMgr::loadPreferences", rc, nullptr);
}
