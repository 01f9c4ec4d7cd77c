#pragma once
// Questions about the local machine's network interfaces: their addresses,
// masks, indexes, kinds and DNS settings. The platform class answers the
// reading (EnumerateInterfaces and the rest of the pure operations); every
// other query here is built on that enumeration. No locks: one user at a time.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"
#include "net/CIPAddr.h"
#include "net/CIPAddrList.h"

HVX_DECLARE_COMMON_CODES(NETINTERFACE);
constexpr long NETINTERFACE_ERROR_GETADAPTERINFO_FAILED = MakeResultCode(FACILITY_NETINTERFACE, 0x0A);
constexpr long NETINTERFACE_ERROR_INTERFACE_NOT_AVAILABLE = MakeResultCode(FACILITY_NETINTERFACE, 0x0F);
constexpr long NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND = MakeResultCode(FACILITY_NETINTERFACE, 0x13);
constexpr long NETINTERFACE_ERROR_GATEWAY_NOT_FOUND = MakeResultCode(FACILITY_NETINTERFACE, 0x16);
constexpr long NETINTERFACE_ERROR_SERVICE_ID_NOT_FOUND = MakeResultCode(FACILITY_NETINTERFACE, 0x17);
constexpr long NETINTERFACE_ERROR_GLOBAL_IP_CONFIG_NOT_FOUND = MakeResultCode(FACILITY_NETINTERFACE, 0x1A);
constexpr long NETINTERFACE_ERROR_IF_ENUM_FAILED = MakeResultCode(FACILITY_NETINTERFACE, 0x1B);
constexpr long NETINTERFACE_ERROR_MATCHING_ROUTE_NOT_FOUND = MakeResultCode(FACILITY_NETINTERFACE, 0x1E);
constexpr long NETINTERFACE_ERROR_UNKNOWN = MakeResultCode(FACILITY_NETINTERFACE, 0x1F);

class CNetInterfaceBase {
public:
    // One enumerated interface address.
    struct CInterfaceInfo {
        CIPAddr address;
        std::string dnsDomain;              // filled only when DNS details were asked for
        std::vector<CIPAddr> dnsServers;    // likewise
        bool valid = false;
        std::string mac;                    // "00-1a-2b-3c-4d-5e", empty without a link-layer address
        uint64_t ipv4Index = 0;             // the interface index for an IPv4 address, else 0
        uint64_t ipv6Index = 0;             // the interface index for an IPv6 address, else 0
        uint32_t prefixLength = 0;
        char name[260] = {};
        unsigned char pointToPoint = 0;
        unsigned char physical = 0;
        unsigned char internalCoprocessor = 0;
        unsigned char bridge = 0;
        unsigned char awdl = 0;
        unsigned char usbDirectLink = 0;
        unsigned char deviceTunnel = 0;
    };

    CNetInterfaceBase() = default;
    virtual ~CNetInterfaceBase() = default;
    CNetInterfaceBase(const CNetInterfaceBase&) = delete;
    CNetInterfaceBase& operator=(const CNetInterfaceBase&) = delete;

    virtual long GetGatewayAddress(const CIPAddr& local, CIPAddr& gateway) = 0;
    virtual long GetDhcpServerAddress(const CIPAddr& local, CIPAddr& server);
    virtual long GetPhysicalOrDhcpEnabledAdapterNames(std::vector<std::string>& names);
    virtual long GetAssociatedIPMask(const CIPAddr& address, CIPAddr& mask) = 0;
    virtual long GetAssociatedInterfaceName(const CIPAddr& address, std::string& name) = 0;
    virtual long GetAssociatedInterfaceName(unsigned long index, std::string& name) const;
    // The third flag is not used.
    virtual long EnumerateInterfaces(std::vector<CInterfaceInfo>& interfaces, bool withDns, bool excludeLoopback,
                                     bool unused) = 0;
    virtual long EnumerateInterfaceAddr(CIPAddrList& addresses);
    virtual long EnumeratePhysicalInterfaceIndexes(std::set<unsigned int>& indexes);
    // The DNS servers of the interface holding address, of address's family;
    // 0 with none when no interface holds it.
    virtual long GetDnsServers(const CIPAddr& address, std::vector<CIPAddr>& servers);
    virtual long GetDnsServers(const CIPAddrList& addresses, std::vector<CIPAddr>& servers);
    virtual bool IsValidInterface(const CIPAddr& address);
    // Every value becomes whether its key is a local address; true when all are.
    virtual bool AreValidInterfaces(std::map<CIPAddr, bool>& addresses);
    virtual long GetAdapterAddresses(unsigned int index, ADDR_FAMILY family, CIPAddrList& addresses);
    virtual long GetIndex(const CIPAddr& address, unsigned int& index);
    virtual long GetLoopbackInfo(unsigned int& index, std::string& name);
    virtual long EnumerateActiveInterfaces(std::vector<CInterfaceInfo>& interfaces, bool skipIPv6LinkLocal);
    // The first read fills a cache that later queries reuse.
    virtual void UseCachedAdapterAddresses();
    virtual void ClearCachedAdapterAddresses();
    virtual long EnableInterface(unsigned long index) const = 0;
    virtual long DisableInterface(unsigned long index) const = 0;

    // The well-known site-local resolver addresses fec0:0:0:ffff::1 to ::3.
    static bool IsOSGeneratedDnsServer(const CIPAddr& address);
    // The bytes as two-digit lower-case hexadecimal joined by '-'.
    void convertMacCharArrayToTstring(const unsigned char* bytes, unsigned int length, std::string& text) const;

protected:
    // EnumerateInterfaces through the virtual table; a failure is logged naming callee.
    long enumerate(std::vector<CInterfaceInfo>& interfaces, bool withDns, bool excludeLoopback,
                   const char* callee = "CNetInterfaceBase::EnumerateInterfaces");
    // The first entry holding address, or null.
    static const CInterfaceInfo* findAddress(const std::vector<CInterfaceInfo>& interfaces, const CIPAddr& address);
    static uint64_t indexOf(const CInterfaceInfo& entry);

    bool m_bUseCachedAdapterAddresses = false;
};
