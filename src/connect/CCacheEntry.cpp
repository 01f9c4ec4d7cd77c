#include "connect/CCacheEntry.h"

long CCacheEntry::GetHeadendList(std::vector<CHeadendRTT>& list) const
{
    list = m_headendList;
    return 0;
}

std::string CCacheEntry::toString() const
{
    std::string text = "headend list: \n";
    for (const CHeadendRTT& rtt : m_headendList)
        text += "\t" + rtt.toString();
    return text + "timestamp: " + std::to_string(m_timestamp) + "\n";
}
