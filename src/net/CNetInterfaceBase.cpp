/*
 * Answers each address, index and DNS query by taking one list of interface entries from the
 * platform class and scanning it by address or by index. The shared enumeration helper logs a
 * failure, so the queries only choose how to react to it. Some stop there; others go on with
 * whatever entries were delivered and return the code, so a filled result does not prove success.
 * Apart from the cache flag the class keeps no state between calls, and pointers into an entry
 * list must not outlive the query that made it.
 */
#include "net/CNetInterfaceBase.h"

#include <cstdio>

#include "foundation/CAppLog.h"

long CNetInterfaceBase::enumerate(std::vector<CInterfaceInfo>& interfaces, bool withDns, bool excludeLoopback,
                                  const char* callee)
{
    // The code goes back unchanged after logging, so callers need not log it again.
    const long rc = EnumerateInterfaces(interfaces, withDns, excludeLoopback, false);
    if (rc != 0)
        HVX_LOG_ERROR(callee, rc);
    return rc;
}

// The pointer refers into the caller's vector and dies with it or when it reallocates.
const CNetInterfaceBase::CInterfaceInfo* CNetInterfaceBase::findAddress(const std::vector<CInterfaceInfo>& interfaces,
                                                                         const CIPAddr& address)
{
    for (const CInterfaceInfo& entry : interfaces) {
        if (entry.address == address)
            return &entry;
    }
    return nullptr;
}

uint64_t CNetInterfaceBase::indexOf(const CInterfaceInfo& entry)
{
    // The field of the other family holds 0, so reading the wrong one would match no real
    // interface.
    return entry.address.isIPv6() ? entry.ipv6Index : entry.ipv4Index;
}

namespace {

// The entry's DNS servers of address's family, appended in order.
void AppendServersOfFamily(const CNetInterfaceBase::CInterfaceInfo& entry, const CIPAddr& address,
                           std::vector<CIPAddr>& servers)
{
    for (const CIPAddr& server : entry.dnsServers) {
        if (server.isIPv6() == address.isIPv6())
            servers.push_back(server);
    }
}

} // namespace

// This default and the two below leave their outputs untouched; a platform class overrides those
// it can answer.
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
    const long rc = enumerate(interfaces, false, true);
    for (const CInterfaceInfo& entry : interfaces)
        addresses.AddAddress(entry.address);
    return rc;
}

long CNetInterfaceBase::EnumeratePhysicalInterfaceIndexes(std::set<unsigned int>& indexes)
{
    indexes.clear();
    std::vector<CInterfaceInfo> interfaces;
    const long rc = enumerate(interfaces, false, true);
    for (const CInterfaceInfo& entry : interfaces) {
        // An interface with several addresses has several entries, and the set folds them: index 4
        // with an IPv4 and an IPv6 address is stored once.
        if (entry.physical != 0)
            indexes.insert(static_cast<unsigned int>(indexOf(entry)));
    }
    return rc;
}

long CNetInterfaceBase::GetDnsServers(const CIPAddr& address, std::vector<CIPAddr>& servers)
{
    servers.clear();
    std::vector<CInterfaceInfo> interfaces;
    // DNS details have to be requested here, since dnsServers stays empty otherwise. Any failure
    // becomes one fixed code, while the list overload below returns the enumeration's own.
    if (enumerate(interfaces, true, true) != 0)
        return NETINTERFACE_ERROR_IF_ENUM_FAILED;
    if (const CInterfaceInfo* entry = findAddress(interfaces, address))
        AppendServersOfFamily(*entry, address, servers);
    return 0;
}

long CNetInterfaceBase::GetDnsServers(const CIPAddrList& addresses, std::vector<CIPAddr>& servers)
{
    servers.clear();
    std::vector<CInterfaceInfo> interfaces;
    const long rc = enumerate(interfaces, true, true);
    for (const CInterfaceInfo& entry : interfaces) {
        // Servers are not deduplicated: if two listed addresses have entries naming the same
        // server, it appears twice.
        if (addresses.Contains(entry.address))
            AppendServersOfFamily(entry, entry.address, servers);
    }
    return rc;
}

bool CNetInterfaceBase::IsValidInterface(const CIPAddr& address)
{
    std::vector<CInterfaceInfo> interfaces;
    // A failed enumeration also reads as not valid, as does a loopback address, because loopback
    // is left out.
    return enumerate(interfaces, false, true) == 0 && findAddress(interfaces, address) != nullptr;
}

bool CNetInterfaceBase::AreValidInterfaces(std::map<CIPAddr, bool>& addresses)
{
    // Clearing first means a failed enumeration leaves no stale true from the caller.
    for (auto& [address, valid] : addresses)
        valid = false;
    std::vector<CInterfaceInfo> interfaces;
    if (enumerate(interfaces, false, true) != 0)
        return false;
    bool all = true;
    for (auto& [address, valid] : addresses) {
        valid = findAddress(interfaces, address) != nullptr;
        // The loop does not stop at the first miss, because each key still needs its own answer.
        // An empty map yields true.
        all = all && valid;
    }
    return all;
}

long CNetInterfaceBase::GetAdapterAddresses(unsigned int index, ADDR_FAMILY family, CIPAddrList& addresses)
{
    addresses.ClearMatching(ADDR_FAMILY_ANY);
    std::vector<CInterfaceInfo> interfaces;
    const long rc = enumerate(interfaces, false, true);
    // A family other than these three sets neither flag, so the list stays empty while the return
    // code is still the enumeration's.
    const bool ipv4 = family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV4;
    const bool ipv6 = family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV6;
    for (const CInterfaceInfo& entry : interfaces) {
        const bool isIPv6 = entry.address.isIPv6();
        if ((isIPv6 ? ipv6 : ipv4) && indexOf(entry) == index)
            addresses.AddAddress(entry.address);
    }
    return rc;
}

long CNetInterfaceBase::GetIndex(const CIPAddr& address, unsigned int& index)
{
    std::vector<CInterfaceInfo> interfaces;
    // On this failure and the one below, index keeps the caller's value.
    if (const long rc = enumerate(interfaces, false, true); rc != 0)
        return rc;
    const CInterfaceInfo* entry = findAddress(interfaces, address);
    if (entry == nullptr)
        return NETINTERFACE_ERROR_INTERFACE_NOT_AVAILABLE;
    index = static_cast<unsigned int>(indexOf(*entry));
    return 0;
}

long CNetInterfaceBase::GetLoopbackInfo(unsigned int& index, std::string& name)
{
    std::vector<CInterfaceInfo> interfaces;
    if (const long rc = enumerate(interfaces, false, false, "CNetInterface::getInterfaces"); rc != 0)
        return rc;
    long ignored = 0;
    const CInterfaceInfo* entry = findAddress(interfaces, CIPAddr(ignored, "127.0.0.1"));
    if (entry == nullptr)
        return NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND;
    name = entry->name;
    // The matched address is IPv4, so its index is in ipv4Index.
    index = static_cast<unsigned int>(entry->ipv4Index);
    return 0;
}

long CNetInterfaceBase::EnumerateActiveInterfaces(std::vector<CInterfaceInfo>& interfaces, bool skipIPv6LinkLocal)
{
    interfaces.clear();
    std::vector<CInterfaceInfo> all;
    const long rc = enumerate(all, true, true);
    for (const CInterfaceInfo& entry : all) {
        if (!(skipIPv6LinkLocal && entry.address.isIPv6() && entry.address.IsLinkLocalAddress()))
            interfaces.push_back(entry);
    }
    return rc;
}

void CNetInterfaceBase::UseCachedAdapterAddresses() { m_bUseCachedAdapterAddresses = true; }

// The base holds no cache to empty, and the flag stays set.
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
    // Null bytes give an empty text whatever the length.
    for (unsigned int i = 0; bytes != nullptr && i < length; ++i) {
        // Two digits and the terminator: a byte never exceeds ff, so nothing is cut off.
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        if (i != 0)
            text += '-';
        text += pair;
    }
}
