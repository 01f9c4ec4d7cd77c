#include "net/CNetInterfaceBase.h"

#include <cstdio>

#include "foundation/CAppLog.h"

namespace {

bool SameFamily(const CIPAddr& a, const CIPAddr& b) { return a.isIPv6() == b.isIPv6(); }

void AppendServersOfFamily(const CNetInterfaceBase::CInterfaceInfo& entry, const CIPAddr& address,
                           std::vector<CIPAddr>& servers)
{
    for (const CIPAddr& server : entry.dnsServers) {
        if (SameFamily(server, address))
            servers.push_back(server);
    }
}

} // namespace

long CNetInterfaceBase::GetDhcpServerAddress(const CIPAddr&, CIPAddr&)
{
    return NETINTERFACE_ERROR_NOT_IMPLEMENTED;
}

long CNetInterfaceBase::GetPhysicalOrDhcpEnabledAdapterNames(std::vector<std::string>&)
{
    return NETINTERFACE_ERROR_NOT_IMPLEMENTED;
}

long CNetInterfaceBase::GetAssociatedInterfaceName(unsigned long, std::string&) const
{
    return NETINTERFACE_ERROR_NOT_IMPLEMENTED;
}

long CNetInterfaceBase::EnumerateInterfaceAddr(CIPAddrList& addresses)
{
    addresses.ClearMatching(ADDR_FAMILY_ANY);
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return rc;
    }
    for (const CInterfaceInfo& entry : interfaces)
        addresses.AddAddress(entry.address);
    return 0;
}

long CNetInterfaceBase::EnumeratePhysicalInterfaceIndexes(std::set<unsigned int>& indexes)
{
    indexes.clear();
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return rc;
    }
    for (const CInterfaceInfo& entry : interfaces) {
        if (entry.physical != 0)
            indexes.insert(static_cast<unsigned int>(entry.address.isIPv6() ? entry.ipv6Index : entry.ipv4Index));
    }
    return 0;
}

long CNetInterfaceBase::GetDnsServers(const CIPAddr& address, std::vector<CIPAddr>& servers)
{
    servers.clear();
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, true, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return NETINTERFACE_ERROR_IF_ENUM_FAILED;
    }
    for (const CInterfaceInfo& entry : interfaces) {
        if (entry.address == address) {
            AppendServersOfFamily(entry, address, servers);
            break;
        }
    }
    return 0;
}

long CNetInterfaceBase::GetDnsServers(const CIPAddrList& addresses, std::vector<CIPAddr>& servers)
{
    servers.clear();
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, true, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return rc;
    }
    for (const CInterfaceInfo& entry : interfaces) {
        if (addresses.Contains(entry.address))
            AppendServersOfFamily(entry, entry.address, servers);
    }
    return 0;
}

bool CNetInterfaceBase::IsValidInterface(const CIPAddr& address)
{
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return false;
    }
    for (const CInterfaceInfo& entry : interfaces) {
        if (entry.address == address)
            return true;
    }
    return false;
}

bool CNetInterfaceBase::AreValidInterfaces(std::map<CIPAddr, bool>& addresses)
{
    for (auto& [address, valid] : addresses)
        valid = false;
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return false;
    }
    bool all = true;
    for (auto& [address, valid] : addresses) {
        for (const CInterfaceInfo& entry : interfaces) {
            if (entry.address == address) {
                valid = true;
                break;
            }
        }
        all = all && valid;
    }
    return all;
}

long CNetInterfaceBase::GetAdapterAddresses(unsigned int index, ADDR_FAMILY family, CIPAddrList& addresses)
{
    addresses.ClearMatching(ADDR_FAMILY_ANY);
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return rc;
    }
    const bool ipv4 = family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV4;
    const bool ipv6 = family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV6;
    for (const CInterfaceInfo& entry : interfaces) {
        const bool isIPv6 = entry.address.isIPv6();
        if ((!isIPv6 && ipv4 && entry.ipv4Index == index) || (isIPv6 && ipv6 && entry.ipv6Index == index))
            addresses.AddAddress(entry.address);
    }
    return 0;
}

long CNetInterfaceBase::GetIndex(const CIPAddr& address, unsigned int& index)
{
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return rc;
    }
    for (const CInterfaceInfo& entry : interfaces) {
        if (entry.address == address) {
            index = static_cast<unsigned int>(entry.address.isIPv6() ? entry.ipv6Index : entry.ipv4Index);
            return 0;
        }
    }
    return NETINTERFACE_ERROR_INTERFACE_NOT_AVAILABLE;
}

long CNetInterfaceBase::GetLoopbackInfo(unsigned int& index, std::string& name)
{
    std::vector<CInterfaceInfo> interfaces;
    const long rc = EnumerateInterfaces(interfaces, false, false, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::getInterfaces", rc);
        return rc;
    }
    long ignored = 0;
    const CIPAddr loopback(ignored, "127.0.0.1");
    for (const CInterfaceInfo& entry : interfaces) {
        if (entry.address == loopback) {
            name = entry.name;
            index = static_cast<unsigned int>(entry.ipv4Index);
            return 0;
        }
    }
    return NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND;
}

long CNetInterfaceBase::EnumerateActiveInterfaces(std::vector<CInterfaceInfo>& interfaces, bool skipIPv6LinkLocal)
{
    interfaces.clear();
    std::vector<CInterfaceInfo> all;
    const long rc = EnumerateInterfaces(all, true, true, false);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterfaceBase::EnumerateInterfaces", rc);
        return rc;
    }
    for (const CInterfaceInfo& entry : all) {
        if (skipIPv6LinkLocal && entry.address.isIPv6() && entry.address.IsLinkLocalAddress())
            continue;
        interfaces.push_back(entry);
    }
    return 0;
}

void CNetInterfaceBase::UseCachedAdapterAddresses() { m_bUseCachedAdapterAddresses = true; }

void CNetInterfaceBase::ClearCachedAdapterAddresses() {}

bool CNetInterfaceBase::IsOSGeneratedDnsServer(const CIPAddr& address)
{
    if (!address.isIPv6())
        return false;
    for (const char* text : {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"}) {
        long ignored = 0;
        if (address == CIPAddr(ignored, text))
            return true;
    }
    return false;
}

void CNetInterfaceBase::convertMacCharArrayToTstring(const unsigned char* bytes, unsigned int length,
                                                     std::string& text) const
{
    text.clear();
    for (unsigned int i = 0; bytes != nullptr && i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        if (i != 0)
            text += '-';
        text += pair;
    }
}
