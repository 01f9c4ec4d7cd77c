#pragma once
// The machine's interfaces read from getifaddrs, ioctls on a datagram socket
// and the system-configuration store (network services, routers, DNS), with an
// optional cache of the interface list; also the gateway, primary interface
// and service, path MTU and interface up/down queries. Short-lived: create,
// ask and destroy on one thread.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/auto_cfref.h"
#include "net/CNetInterfaceBase.h"
#include "net/IDNSConfigSanitizer.h"
#include "platform/CFArray.h"
#include "platform/CFString.h"

class CNetInterface : public CNetInterfaceBase {
public:
    // One raw interface address.
    struct IFACE {
        std::string name;
        CIPAddr address;
        CIPAddr netmask;
        CIPAddr destination;      // the peer of a point-to-point interface
        uint64_t index = 0;
        uint64_t flags = 0;       // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, IFF_POINTOPOINT ...
        std::string mac;
        unsigned char internalCoprocessor = 0;
        unsigned char bridge = 0;
        unsigned char awdl = 0;
        unsigned char usbDirectLink = 0;
        unsigned char deviceTunnel = 0;
        std::string delegateName;
        unsigned char physical = 0;
    };
    // The kinds of one interface as the verbose ifconfig listing gives them.
    struct IFCONFIG_INFO {
        unsigned char internalCoprocessor = 0;
        unsigned char bridge = 0;
        unsigned char awdl = 0;
        unsigned char usbDirectLink = 0;
        std::string effectiveInterface;
    };
    struct PPP_INTERFACE_INFO {
        CIPAddr localAddress;
        CIPAddr destinationAddress;
    };

    // result is always 0; the sanitiser is held, never called.
    CNetInterface(long& result, IDNSConfigSanitizer* sanitizer);
    ~CNetInterface() override;

    long GetGatewayAddress(const CIPAddr& local, CIPAddr& gateway) override;
    long GetDhcpServerAddress(const CIPAddr& local, CIPAddr& server) override;
    long GetAssociatedIPMask(const CIPAddr& address, CIPAddr& mask) override;
    long GetAssociatedInterfaceName(const CIPAddr& address, std::string& name) override;
    long GetAssociatedInterfaceName(unsigned long index, std::string& name) const override;
    long EnumerateInterfaces(std::vector<CInterfaceInfo>& interfaces, bool withDns, bool excludeLoopback,
                             bool unused) override;
    void ClearCachedAdapterAddresses() override;
    long EnableInterface(unsigned long index) const override;
    long DisableInterface(unsigned long index) const override;
    virtual long GetPrimaryGatewayAddress(ADDR_FAMILY family, CIPAddr& gateway) const;
    virtual long GetPrimaryInterfaceIndex(ADDR_FAMILY family, unsigned int& index);
    // The MTU towards peer from the route table, else the MTU of local's
    // interface read with socket.
    virtual long GetPathMTU(const CIPAddr& local, const CIPAddr& peer, int socket, unsigned int& mtu);
    virtual long GetServiceIdForInterface(const CIPAddr& address, auto_cfref<CFMutableStringRef>& serviceId);
    // Family 0 or 2 reads the IPv6 entity, any other value the IPv4 one.
    virtual long GetPrimaryServiceID(ADDR_FAMILY family, auto_cfref<CFMutableStringRef>& serviceId);

    static bool IsBackToMyMacEnabled();
    long enumeratePPPInterfaces(std::vector<PPP_INTERFACE_INFO>& interfaces);
    static bool isLoopbackIf(const IFACE& iface);
    // Reads the lines of a verbose ifconfig listing into table (emptied first).
    static long parseIfconfigLines(const std::list<std::string>& lines, std::map<std::string, IFCONFIG_INFO>& table);

protected:
    // The flag leaves loopback interfaces out.
    long getInterfaces(std::list<IFACE>& interfaces, bool excludeLoopback);
    long getInterfacesInternal(std::list<IFACE>& interfaces, bool excludeLoopback);
    long findInterfaceInfoViaIfconfig(std::map<std::string, IFCONFIG_INFO>& table);
    long getConcreteInterfaces(std::set<std::string>& names);
    static void markXcodeDeviceTunInferfaces(std::list<IFACE>& interfaces);
    // The DNS domain and servers of an interface's network service, or of the
    // whole system for the name "Global"; family 0 keeps every server.
    long getDnsConfiguration(const std::string& name, ADDR_FAMILY family, std::string& domain,
                             std::vector<CIPAddr>& servers);
    long createMacOsXDnsKeyCopy(const std::string& name, auto_cfref<CFArrayRef>& keys);
    // Empty when the interface belongs to no network service.
    static long createMacOsXServiceIdCopy(const char* name, CFMutableStringRef serviceId);
    long getMacOsXGatewayAddress(const CIPAddr& local, CIPAddr& gateway);
    long getPathMtuFromRouteTable(const CIPAddr& peer, const std::string& name, unsigned int& mtu);
    long enableInterface(unsigned long index, bool up) const;

private:
    std::list<IFACE> m_interfaceCache;
    // Given by the caller; no path of this platform asks it yet.
    [[maybe_unused]] IDNSConfigSanitizer* m_pDnsConfigSanitizer;
};
