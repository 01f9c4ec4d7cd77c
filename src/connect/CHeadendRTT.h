#pragma once
#include <cstdint>
#include <string>

// One headend ("host" or "host:port") with its measured round-trip time.
// Records order by round-trip time alone.
class CHeadendRTT {
public:
    CHeadendRTT() = default;
    CHeadendRTT(std::string headend, unsigned int rtt);

    std::string GetHeadend() const { return m_headend; }
    unsigned int GetRTT() const { return m_rtt; }
    // "headend: <text>, rtt: <ms>" and a newline.
    std::string toString() const;

    bool operator<(const CHeadendRTT& other) const { return m_rtt < other.m_rtt; }

private:
    std::string m_headend;
    uint32_t m_rtt = 0; // milliseconds
};
