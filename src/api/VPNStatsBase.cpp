#include "api/VPNStatsBase.h"

#include "api/ProtocolInfo.h"
#include "foundation/UITranslator.h"

CManualLock& VPNStatsBase::statsLock()
{
    static CManualLock* lock = new CManualLock(500); // outlives every object, even at exit
    return *lock;
}

VPNStatsBase::VPNStatsBase() = default;

VPNStatsBase::VPNStatsBase(const VPNStatsBase& other)
{
    *this = other;
}

VPNStatsBase& VPNStatsBase::operator=(const VPNStatsBase& other)
{
    CManualLockGuard guard(statsLock());
    if (this != &other) {
        m_statisticsMap = other.m_statisticsMap;
        m_sessionMap = other.m_sessionMap;
        clearProtocolInfo();
        for (const ProtocolInfo* record : other.m_protocolInfo)
            if (record != nullptr)
                m_protocolInfo.push_back(new ProtocolInfo(record));
    }
    return *this;
}

VPNStatsBase::~VPNStatsBase()
{
    clearProtocolInfo();
}

std::list<ProtocolInfo*>& VPNStatsBase::getProtocolInfo()
{
    CManualLockGuard guard(statsLock());
    return m_protocolInfo;
}

void VPNStatsBase::clearProtocolInfo()
{
    CManualLockGuard guard(statsLock());
    for (ProtocolInfo* record : m_protocolInfo)
        delete record;
    m_protocolInfo.clear();
}

std::string VPNStatsBase::getStatValue(const std::string& label) const
{
    CManualLockGuard guard(statsLock());
    auto statistic = m_statisticsMap.find(label);
    if (statistic != m_statisticsMap.end())
        return statistic->second;
    auto session = m_sessionMap.find(label);
    if (session != m_sessionMap.end() && !session->second.empty())
        return session->second;
    return UITranslator::Translate(UITranslator::NotAvailable);
}

void VPNStatsBase::setStatValue(const std::string& label, const std::string& value)
{
    setStatValue(m_statisticsMap, label, value);
}

void VPNStatsBase::setStatValue(std::map<std::string, std::string>& map, const std::string& label,
                                const std::string& value)
{
    CManualLockGuard guard(statsLock());
    map.erase(label);
    map.emplace(label, value);
}
