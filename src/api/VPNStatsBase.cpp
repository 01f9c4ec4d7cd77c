#include "api/VPNStatsBase.h"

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
    }
    return *this;
}

VPNStatsBase::~VPNStatsBase() = default;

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
