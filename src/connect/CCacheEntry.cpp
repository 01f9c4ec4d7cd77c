/*
 * Copies out one network's measurements and renders them as text; the candidate set is left out of
 * that text.
 */
#include "connect/CCacheEntry.h"

long CCacheEntry::GetHeadendList(std::vector<CHeadendRTT>& list) const
{
    list = m_headendList;
    return 0;
}

std::string CCacheEntry::toString() const
{
    std::string text = "headend list: \n";
    for (const CHeadendRTT& rtt : m_headendList) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        // Each record's text already ends in a newline, so only the tab is added.
        text += "\t" + rtt.toString();
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    return text + "timestamp: " + std::to_string(m_timestamp) + "\n";
}
