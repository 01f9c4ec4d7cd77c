#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "connect/CHeadendRTT.h"

// The measurements of one network: the headends with their round-trip times,
// when they were measured (seconds since the epoch, 0 until stamped) and the
// candidate set they were measured for (each candidate's lower-cased headend
// text followed by ";").
class CCacheEntry {
public:
    CCacheEntry() = default;
    explicit CCacheEntry(const std::vector<CHeadendRTT>& list) : m_headendList(list) {}

    void SetHeadendList(const std::vector<CHeadendRTT>& list) { m_headendList = list; }
    // Always 0.
    long GetHeadendList(std::vector<CHeadendRTT>& list) const;
    size_t GetListSize() const { return m_headendList.size(); }
    void AddHeadend(const CHeadendRTT& rtt) { m_headendList.push_back(rtt); }

    void SetTimestamp(unsigned long timestamp) { m_timestamp = timestamp; }
    unsigned long GetTimestamp() const { return m_timestamp; }
    void SetKnownHeadends(const std::string& knownHeadends) { m_knownHeadends = knownHeadends; }
    std::string GetKnownHeadends() const { return m_knownHeadends; }

    // "headend list:", each record on a line of its own after a tab, then
    // "timestamp: <seconds>".
    std::string toString() const;

private:
    std::vector<CHeadendRTT> m_headendList;
    unsigned long m_timestamp = 0;
    std::string m_knownHeadends;
};
