/*
 * Keeps a parsed URL together with at most one IPv4 and one IPv6 address for its host.
 * Construction runs buildHostLocator, which takes the caller's addresses, looks the name up or
 * parses a literal host, and may then put a reverse-looked-up name in the URL. SetLocation refills
 * an existing object, starting from ClearLocation. Forward and reverse lookups go through one
 * resolver table shared by all objects, and m_kind records where the host text came from.
 */
#include "net/CHostLocator.h"

#include <cstdlib>

#include "foundation/CAppLog.h"
#include "foundation/SysUtils.h"
#include "net/CSocketSupportBase.h"
#include "net/CIPAddrList.h"

const CIPAddr CHostLocator::sm_zeroAddr;

namespace {

long systemForward(const char* host, CIPAddr& out, bool ipv6)
{
    return CSocketSupportBase::getHostIPAddrByName(host, out, ipv6);
}

long systemReverse(const CIPAddr& address, unsigned short port, std::string& name)
{
    return CSocketSupportBase::getHostName(address, port, name);
}

const CHostLocator::Resolver kSystemResolver = {systemForward, systemReverse};
const CHostLocator::Resolver* g_resolver = &kSystemResolver;

const char* const NoIPv4 = "CHostLocator not configured to support IPv4 addresses";
const char* const NoIPv6 = "CHostLocator not configured to support IPv6 addresses";

} // namespace

#ifdef HVX_TEST_HOOKS
// Keeps the pointer, not a copy, so the table must outlive its use; null brings back the system
// resolver. The pointer has no lock, so swap it while no other thread is resolving.
void CHostLocator::SetResolverForTesting(const Resolver* resolver)
{
    g_resolver = resolver != nullptr ? resolver : &kSystemResolver;
}
#endif

CHostLocator::CHostLocator() = default;

CHostLocator::CHostLocator(long& result, const char* url, const CIPAddr* ipv4, const CIPAddr* ipv6, bool resolve,
                           IHostLocatorCB* callback, ADDR_FAMILY family, unsigned long timeoutMs)
{
    // The object exists even when result is nonzero and may be partly filled: a literal of a
    // refused family fails only after m_url and m_kind have been set.
    result = buildHostLocator(url, ipv4, ipv6, resolve, callback, family, timeoutMs);
    if (result != 0)
        HVX_LOG_ERROR("CHostLocator::buildHostLocator", result);
}

// The text from getURL stays alive until the delegated constructor returns, so the char pointer is
// valid while it is parsed.
CHostLocator::CHostLocator(long& result, const URL& url, const CIPAddr* ipv4, const CIPAddr* ipv6, bool resolve,
                           IHostLocatorCB* callback, ADDR_FAMILY family, unsigned long timeoutMs)
    : CHostLocator(result, url.getURL(URL::PROTOCOL_HTTPS).c_str(), ipv4, ipv6, resolve, callback, family,
                   timeoutMs)
{
}

// The callback is left out, so locators differing only there are equal. The URL snapshots do
// count: the same current host reached from different URLs compares unequal.
bool CHostLocator::operator==(const CHostLocator& other) const
{
    return m_kind == other.m_kind && m_ipv4 == other.m_ipv4 && m_ipv6 == other.m_ipv6 && m_url == other.m_url &&
           m_urlAsBuilt == other.m_urlAsBuilt && m_urlAsSet == other.m_urlAsSet &&
           m_timeoutMs == other.m_timeoutMs && m_family == other.m_family;
}

long CHostLocator::buildHostLocator(const char* url, const CIPAddr* ipv4, const CIPAddr* ipv6, bool resolve,
                                    IHostLocatorCB* callback, ADDR_FAMILY family, unsigned long timeoutMs)
{
    if (url == nullptr || *url == '\0') {
        HVX_LOG_DEBUG('E', "Invalid URL.");
        return HOSTLOCATOR_ERROR_BAD_PARAMETER;
    }
    // A zero address passed as ipv6 counts as not given, whatever its family. This check comes
    // before any member is changed.
    if ((ipv4 != nullptr && ipv4->isIPv6()) || (ipv6 != nullptr && !ipv6->isZero() && !ipv6->isIPv6())) {
        HVX_LOG_DEBUG('E', "Invalid IP address family.");
        return HOSTLOCATOR_ERROR_BAD_PARAMETER;
    }
    m_kind = KIND_NAME;
    m_family = family;
    m_timeoutMs = timeoutMs;
    m_callback = callback;
    long rc = m_url.setURL(url);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "Failed to parse URL %s", url);
        return rc;
    }
    if (m_url.m_port.empty())
        m_url.setPort(443);

    // Addresses supplied for a name make a lookup unnecessary. One of a family this locator
    // refuses is dropped with a warning, and if no address is left, the lookup below runs after
    // all.
    if (needToResolve(m_url.m_host)) {
        if (ipv4 != nullptr && !ipv4->isZero()) {
            if (acceptsIPv4())
                m_ipv4 = *ipv4;
            else
                HVX_LOG_DEBUG('W', NoIPv4);
        }
        if (ipv6 != nullptr && !ipv6->isZero()) {
            if (acceptsIPv6())
                m_ipv6 = *ipv6;
            else
                HVX_LOG_DEBUG('W', NoIPv6);
        }
        // A failed lookup is only logged and the build still returns 0, so callers must check for
        // zero addresses themselves.
        if (resolve && m_ipv4.isZero() && m_ipv6.isZero()) {
            rc = ResolveHostname(nullptr);
            if (rc != 0)
                HVX_LOG_ERROR("CHostLocator::ResolveHostname", rc);
        }
    } else {
        // With a literal host the ipv4 and ipv6 arguments are not used. A refused family is an
        // error here, not a warning, because the literal is the only address there is.
        CIPAddr literal(rc, m_url.m_host.c_str());
        if (rc != 0) {
            HVX_LOG_ERROR("CIPAddr", rc);
            return rc;
        }
        m_kind = KIND_LITERAL;
        if (literal.isIPv6()) {
            if (!acceptsIPv6()) {
                HVX_LOG_DEBUG('E', NoIPv6);
                return HOSTLOCATOR_ERROR_BAD_PARAMETER;
            }
            m_ipv6 = literal;
        } else {
            if (!acceptsIPv4()) {
                HVX_LOG_DEBUG('E', NoIPv4);
                return HOSTLOCATOR_ERROR_BAD_PARAMETER;
            }
            m_ipv4 = literal;
        }
    }
    // Must come before reverseLookup, which overwrites the host: the snapshots keep the text the
    // caller gave.
    m_urlAsBuilt = m_url;
    m_urlAsSet = m_url;
    if (resolve && (!m_ipv4.isZero() || !m_ipv6.isZero()) &&
        (m_kind == KIND_LITERAL || m_url.m_host.find('.') == std::string::npos))
        reverseLookup();
    return 0;
}

void CHostLocator::reverseLookup()
{
    const CIPAddr& address = m_ipv4.isZero() ? m_ipv6 : m_ipv4;
    std::string name;
    if (g_resolver->reverse(address, getPort(), name) != 0 || name.empty()) {
        HVX_LOG_DEBUG('W', "failed to resolve IP address %s", address.getIPAddrStr());
        return;
    }
    HVX_LOG_DEBUG('I', "FQDN: %s", name.c_str());
    // From here the host is a name, so a later ResolveHostname looks this name up instead of
    // returning early as it does for a literal.
    m_url.m_host = name;
    m_kind = KIND_REVERSE_NAME;
}

bool CHostLocator::needToResolve(const std::string& host) const
{
    return !CIPAddr::IsIPv6Address(host.c_str()) && !CIPAddr::IsIPv4Address(host.c_str());
}

// Succeeds if at least one accepted family resolves. A family that fails keeps the address it
// already had; ClearAddr removes it.
long CHostLocator::ResolveHostname(IHostLocatorCB* callback)
{
    if (!needToResolve(m_url.m_host))
        return 0;
    if (callback != nullptr)
        m_callback = callback;
    // Unsigned subtraction keeps the elapsed time right when the counter wraps: from 4294967290 to
    // 10 gives 16 ms.
    const uint32_t start = GetCurrentTimeMillis();
    bool tried = false;
    bool found = false;
    long rc = 0;
    if (acceptsIPv4()) {
        tried = true;
        CIPAddr address;
        rc = resolveHostName(m_url.m_host, false, 0, address);
        if (rc == 0) {
            m_ipv4 = address;
            found = true;
        } else {
            HVX_LOG_DEBUG('W', "failed to resolve host name %s to IPv4 address", m_url.m_host.c_str());
        }
    }
    if (acceptsIPv6()) {
        tried = true;
        CIPAddr address;
        const long rc6 = resolveHostName(m_url.m_host, true, 0, address);
        if (rc6 == 0) {
            m_ipv6 = address;
            logResolutionResult();
            return 0;
        }
        // Replaces the IPv4 code, so when both families fail the IPv6 one is returned. If IPv4
        // succeeded, found is set and this code is not returned.
        rc = rc6;
        HVX_LOG_DEBUG('W', "failed to resolve host name %s to IPv6 address", m_url.m_host.c_str());
    }
    if (tried && !found) {
        const uint32_t elapsed = GetCurrentTimeMillis() - start;
        // The limit does not interrupt a lookup; it only selects the error code afterwards. With a
        // limit of 5000, a failure after 6000 ms reports the time limit, one after 200 ms the
        // resolver's own code.
        if (elapsed > m_timeoutMs) {
            HVX_LOG_DEBUG('W', "Failed to resolve host %s after more than %u ms", m_url.m_host.c_str(),
                          static_cast<unsigned>(m_timeoutMs));
            return HOSTLOCATOR_ERROR_DNS_TIME_LIMIT_EXCEEDED;
        }
        return rc;
    }
    logResolutionResult();
    return 0;
}

long CHostLocator::resolveHostName(const std::string& host, bool ipv6, unsigned int, CIPAddr& out)
{
    const long rc = g_resolver->forward(host.c_str(), out, ipv6);
    if (rc != 0)
        HVX_LOG_RC('W', "CSocketSupport::getHostIPAddrByName", rc, nullptr);
    return rc;
}

long CHostLocator::resolveHostNameAlt(const std::string&, bool, unsigned int, CIPAddr&)
{
    return HOSTLOCATOR_ERROR_NOT_IMPLEMENTED;
}

// Text that does not start with a number, including an empty port, gives 0.
unsigned short CHostLocator::getPort() const
{
    return static_cast<unsigned short>(std::atoi(m_url.m_port.c_str()));
}

long CHostLocator::SetLocation(const CIPAddr& address, unsigned short port)
{
    ClearLocation();
    m_kind = KIND_LITERAL;
    long rc = 0;
    if (address.isIPv6() ? !acceptsIPv6() : !acceptsIPv4()) {
        HVX_LOG_DEBUG('E', address.isIPv6() ? NoIPv6 : NoIPv4);
        rc = HOSTLOCATOR_ERROR_BAD_PARAMETER;
    } else {
        rc = m_url.setURL(address.getIPAddrStr());
        if (rc != 0)
            HVX_LOG_DEBUG('E', "Failed to parse URL %s", address.getIPAddrStr());
    }
    if (rc != 0) {
        // Also undoes m_kind, so a refused address leaves an empty location, not the previous one.
        ClearLocation();
        return rc;
    }
    (address.isIPv6() ? m_ipv6 : m_ipv4) = address;
    m_url.setPort(port);
    // Only this snapshot follows the new location; m_urlAsBuilt still holds the URL from
    // construction.
    m_urlAsSet = m_url;
    return 0;
}

long CHostLocator::SetLocation(const std::string& url, unsigned short port)
{
    ClearLocation();
    long rc = m_url.setURL(url);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "Failed to parse URL %s", url.c_str());
        ClearLocation();
        return rc;
    }
    if (m_url.m_port.empty())
        m_url.setPort(port);
    m_urlAsSet = m_url;
    // As in construction, a name that cannot be resolved is logged and still counts as set, with
    // return value 0.
    if (needToResolve(m_url.m_host)) {
        rc = ResolveHostname(nullptr);
        if (rc != 0)
            HVX_LOG_ERROR("CHostLocator::ResolveHostname", rc);
        return 0;
    }
    // The other overload clears the object again and rebuilds the URL from the address, so it is
    // given a local copy and not a member.
    CIPAddr literal(rc, m_url.m_host.c_str());
    if (rc == 0)
        rc = SetLocation(literal, port);
    if (rc != 0) {
        HVX_LOG_ERROR("CHostLocator::SetLocation", rc);
        ClearLocation();
    }
    return rc;
}

// Family, timeout, callback and both snapshots survive, so the same address families are accepted
// afterwards and m_urlAsSet keeps its old value until a new location succeeds.
void CHostLocator::ClearLocation()
{
    m_url.clear();
    m_ipv4 = CIPAddr();
    m_ipv6 = CIPAddr();
    m_kind = KIND_NAME;
}

void CHostLocator::ClearAddr(ADDR_FAMILY family)
{
    if (family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV4)
        m_ipv4 = CIPAddr();
    if (family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV6)
        m_ipv6 = CIPAddr();
}

// Stays silent for a literal, where nothing was resolved, and when no address is held.
void CHostLocator::logResolutionResult() const
{
    if (m_kind == KIND_LITERAL || (m_ipv4.isZero() && m_ipv6.isZero()))
        return;
    CIPAddrList list;
    if (!m_ipv4.isZero())
        list.AddAddress(m_ipv4);
    if (!m_ipv6.isZero())
        list.AddAddress(m_ipv6);
    const bool both = !m_ipv4.isZero() && !m_ipv6.isZero();
    HVX_LOG_DEBUG('I', "Host %s has been resolved to IP address%s %s", m_url.m_host.c_str(), both ? "es" : "",
                  list.GetAddrListString().c_str());
}
