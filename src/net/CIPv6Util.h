#pragma once
#include <netinet/in.h>

// The platform's IPv6 availability tests. The socket support of the IPC layer
// answers them (0 when IPv6 is usable, else its SOCKETSUPPORT code); it sits
// above this library, so it is handed in through this interface at start-up.
class IIPv6Support {
public:
    virtual ~IIPv6Support() = default;
    virtual long ipv6Enabled() = 0;
    virtual long ipv6EnabledOnVA() = 0;
};

// Static helpers on raw IPv6 addresses and the IPv6 capability questions.
class CIPv6Util {
public:
    static bool IPv6SameAddress(const in6_addr& a, const in6_addr& b);
    static in6_addr IPv6AndAddress(const in6_addr& a, const in6_addr& b);
    static bool IPv6IsDefaultAddress(const in6_addr& a);
    // ff02::1:ffXX:XXXX from the last three bytes of a.
    static in6_addr IPv6DeriveSolicitedNodeAddress(const in6_addr& a);

    static bool IsIPv6FullCapabilitySupported();
    static bool IsIPv6VpnConnectionSupported();
    static bool IsIPv6SplitTunnelingSupported();
    static bool IsIPv6ClientDnsServerSupported();

    // The tests the capability questions ask; null removes them, and then
    // IPv6 counts as unavailable. The object must outlive its installation.
    static void SetIPv6Support(IIPv6Support* support);
};
