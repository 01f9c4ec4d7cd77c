/*
 * Turns the numeric fields of one firewall rule into the texts that reports show. The constructor
 * only stores what it is given; the getters translate on demand, and the stream operator strings
 * their results together.
 */
#include "api/FirewallInfo.h"

#include "ipc/CSessionInfoTlv.h"

namespace {
// Equal ends collapse to one number, so 443 and 443 give "443". The ends are not put in order:
// 2000 and 1000 give "2000-1000".
std::string PortRange(uint32_t start, uint32_t end)
{
    return start == end ? std::to_string(start) : std::to_string(start) + "-" + std::to_string(end);
}
} // namespace

// Nothing is checked here: a value outside the known enumerators is stored as it is and shows up
// later as the getter's default text.
FirewallInfo::FirewallInfo(FW_Interface interface, FW_Permission permission, FW_Protocol protocol,
                           uint32_t srcPortStart, uint32_t srcPortEnd, uint32_t dstPortStart, uint32_t dstPortEnd,
                           const std::string& dstAddress, uint32_t dstPrefixLength)
    : m_interface(interface), m_permission(permission), m_protocol(protocol), m_srcPortStart(srcPortStart),
      m_srcPortEnd(srcPortEnd), m_dstPortStart(dstPortStart), m_dstPortEnd(dstPortEnd), m_dstAddress(dstAddress),
      m_dstPrefixLength(dstPrefixLength)
{
}

// "Uknown" and "UKNOWN" are the texts reports have always shown; keep them.
std::string FirewallInfo::getInterface() const
{
    switch (m_interface) {
    case FW_INTERFACE_PUBLIC:
        return "Public";
    case FW_INTERFACE_PRIVATE:
        return "Private";
    default:
        return "Uknown";
    }
}

std::string FirewallInfo::getPermission() const
{
    switch (m_permission) {
    case FW_PERMISSION_ALLOW:
        return "Allow";
    case FW_PERMISSION_DENY:
        return "Deny";
    default:
        return "Uknown";
    }
}

std::string FirewallInfo::getProtocol() const
{
    switch (m_protocol) {
    case FW_PROTOCOL_TCP:
        return "TCP";
    case FW_PROTOCOL_UDP:
        return "UDP";
    case FW_PROTOCOL_ICMP:
        return "ICMP";
    case FW_PROTOCOL_ANY:
        return "ANY";
    default:
        return "UKNOWN";
    }
}

std::string FirewallInfo::getSrcPortRange() const
{
    return PortRange(m_srcPortStart, m_srcPortEnd);
}

std::string FirewallInfo::getDstPortRange() const
{
    return PortRange(m_dstPortStart, m_dstPortEnd);
}

std::string FirewallInfo::getDstAddr() const
{
    return m_dstAddress + "/" + std::to_string(m_dstPrefixLength);
}

std::ostream& operator<<(std::ostream& out, FirewallInfo& rule)
{
    for (const std::string& text : {rule.getInterface(), rule.getPermission(), rule.getProtocol(),
                                    rule.getSrcPortRange(), rule.getDstAddr(), rule.getDstPortRange()})
        out << text << ' ';
    return out;
}
