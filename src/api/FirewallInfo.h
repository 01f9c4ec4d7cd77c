#pragma once
#include <cstdint>
#include <ostream>
#include <string>

#include <hvx/foundation/LibraryExport.h>

enum FW_Interface : uint32_t;
enum FW_Permission : uint32_t;
enum FW_Protocol : uint32_t;

// One firewall rule of the session, shown as texts.
class HVX_EXPORT FirewallInfo {
public:
    FirewallInfo(FW_Interface interface, FW_Permission permission, FW_Protocol protocol, uint32_t srcPortStart,
                 uint32_t srcPortEnd, uint32_t dstPortStart, uint32_t dstPortEnd, const std::string& dstAddress,
                 uint32_t dstPrefixLength);
    FirewallInfo(const FirewallInfo& other) = default;

    std::string getInterface() const;
    std::string getPermission() const;
    std::string getProtocol() const;
    // "443" for one port, "1000-2000" for a range.
    std::string getSrcPortRange() const;
    std::string getDstPortRange() const;
    // "10.0.0.0/8".
    std::string getDstAddr() const;

private:
    uint32_t m_interface;
    uint32_t m_permission;
    uint32_t m_protocol;
    uint32_t m_srcPortStart;
    uint32_t m_srcPortEnd;
    uint32_t m_dstPortStart;
    uint32_t m_dstPortEnd;
    std::string m_dstAddress;
    uint32_t m_dstPrefixLength;
};

// The rule as one report line body (no line end).
HVX_EXPORT std::ostream& operator<<(std::ostream& out, FirewallInfo& rule);
