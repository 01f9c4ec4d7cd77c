/*
 * Compares, masks and derives raw IPv6 addresses, and answers whether IPv6 is usable by asking an
 * installed support object. That object is reached through one atomic pointer, so SetIPv6Support
 * must run before the capability questions can answer yes. Split tunneling needs both tests to
 * pass, and the client DNS question follows it.
 */
#include "net/CIPv6Util.h"

#include <atomic>
#include <cstring>

#include "foundation/CAppLog.h"

namespace {

std::atomic<IIPv6Support*> g_ipv6Support{nullptr};

// SOCKETSUPPORT_ERROR_IPV6_NOT_SUPPORTED: IPv6 is absent or switched off,
// which is an answer, not a failure.
constexpr long kIPv6NotSupported = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0D);

bool Answer(long rc, const char* invoked)
{
    if (rc == 0)
        return true;
    // Other codes are logged as errors, yet the caller still gets false, so a failed test counts
    // as no IPv6.
    if (rc != kIPv6NotSupported)
        HVX_LOG_RC('E', invoked, rc, nullptr);
    return false;
}

} // namespace

bool CIPv6Util::IPv6SameAddress(const in6_addr& a, const in6_addr& b)
{
    return std::memcmp(a.s6_addr, b.s6_addr, 16) == 0;
}

in6_addr CIPv6Util::IPv6AndAddress(const in6_addr& a, const in6_addr& b)
{
    in6_addr r;
    for (int i = 0; i < 16; ++i)
        r.s6_addr[i] = a.s6_addr[i] & b.s6_addr[i];
    return r;
}

bool CIPv6Util::IPv6IsDefaultAddress(const in6_addr& a)
{
    static const in6_addr zero = {};
    return IPv6SameAddress(a, zero);
}

// An address ending in 12:3456 gives ff02::1:ff12:3456.
in6_addr CIPv6Util::IPv6DeriveSolicitedNodeAddress(const in6_addr& a)
{
    in6_addr r = {};
    r.s6_addr[0] = 0xFF;
    r.s6_addr[1] = 0x02;
    r.s6_addr[11] = 0x01;
    r.s6_addr[12] = 0xFF;
    r.s6_addr[13] = a.s6_addr[13];
    r.s6_addr[14] = a.s6_addr[14];
    r.s6_addr[15] = a.s6_addr[15];
    return r;
}

bool CIPv6Util::IsIPv6FullCapabilitySupported()
{
    IIPv6Support* support = g_ipv6Support.load();
    if (support == nullptr) {
        HVX_LOG_DEBUG('W', "%s", "No IPv6 support tests installed; IPv6 counts as unavailable");
        return false;
    }
    return Answer(support->ipv6Enabled(), "CSocketSupport::ipv6Enabled");
}

bool CIPv6Util::IsIPv6VpnConnectionSupported()
{
    return IsIPv6FullCapabilitySupported();
}

bool CIPv6Util::IsIPv6SplitTunnelingSupported()
{
    if (!IsIPv6FullCapabilitySupported())
        return false;
    // Loaded again and checked for null, since the support may have been removed after the first
    // test.
    IIPv6Support* support = g_ipv6Support.load();
    return support != nullptr && Answer(support->ipv6EnabledOnVA(), "CSocketSupport::ipv6EnabledOnVA");
}

bool CIPv6Util::IsIPv6ClientDnsServerSupported()
{
    return IsIPv6SplitTunnelingSupported();
}

void CIPv6Util::SetIPv6Support(IIPv6Support* support)
{
    // Swaps the pointer without taking ownership or waiting for calls still running on the
    // previous object.
    g_ipv6Support.store(support);
}
