/*
 * Turns proxy settings into a list of servers to try and decides whether the gateway is reached
 * without them. ObtainProxySettings must come first, since the default preference is no proxy;
 * DetermineProxyServers then takes the given string or the system's, has each entry parsed,
 * resolved and filtered into the list, and tests the gateway against the exceptions. The outcome
 * is left in m_state, which the walk through the servers and the check on cached credentials also
 * use, so a result of 0 alone does not mean that a proxy was found.
 */
#include "proxy/CProxyCommonInfo.h"

#include <cstdlib>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CStringUtils.h"
#include "foundation/CWipedBuffer.h"
#include "net/CSocketSupportBase.h"
#include "net/CHttpHeader.h"
#include "net/CIPAddrUtil.h"
#include "net/CMacProxyUtility.h"
#include "net/CNetInterface.h"
#include "net/CNetworkList.h"
#include "net/URL.h"

namespace {

// Merges the two supported families into one filter. ADDR_FAMILY_NONE is neutral: IPv4 with NONE
// gives IPv4, while IPv4 with IPv6, in either order, gives ANY.
ADDR_FAMILY resolutionFamily(ADDR_FAMILY first, ADDR_FAMILY second)
{
    if (first == ADDR_FAMILY_ANY || second == ADDR_FAMILY_ANY ||
        (first == ADDR_FAMILY_IPV4 && second == ADDR_FAMILY_IPV6) ||
        (first == ADDR_FAMILY_IPV6 && second == ADDR_FAMILY_IPV4))
        return ADDR_FAMILY_ANY;
    if (first == ADDR_FAMILY_IPV4 || second == ADDR_FAMILY_IPV4)
        return ADDR_FAMILY_IPV4;
    if (first == ADDR_FAMILY_IPV6 || second == ADDR_FAMILY_IPV6)
        return ADDR_FAMILY_IPV6;
    return ADDR_FAMILY_NONE;
}

constexpr unsigned long ProxyResolutionTimeoutMs = 5000;

// Space, tab, CR and LF each become ";".
std::string BlanksAsSeparators(std::string text)
{
    // A run of blanks leaves several separators in a row. The empty entries between them are
    // harmless, because both the server list and the bypass test skip them.
    for (char& c : text)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            c = ';';
    return text;
}

// An exception entry "address/bits" (an IPv4 or IPv6 network), read as curl
// reads one in no_proxy: a prefix length it cannot read counts as 0, which
// like the family's full width compares the whole address; a longer one
// matches nothing. False also when the entry is no such network.
bool IsNetworkEntry(const std::string& entry, CIPAddr& network, unsigned& bits)
{
    const size_t slash = entry.find('/');
    if (slash == std::string::npos)
        return false;
    const std::string address = entry.substr(0, slash);
    if ((!CIPAddr::IsIPv4Address(address.c_str()) && !CIPAddr::IsIPv6Address(address.c_str())) ||
        network.setIPAddress(address.c_str()) != 0)
        return false;
    // A negative length turns into a huge unsigned value, which InNetwork then refuses as wider
    // than the address.
    bits = static_cast<unsigned>(std::atoi(entry.c_str() + slash + 1));
    return true;
}

bool InNetwork(const CIPAddr& address, const CIPAddr& network, unsigned bits)
{
    const unsigned width = network.isIPv6() ? 128 : 32;
    // A zero address means that the gateway has none of this family, so it must not match any
    // network; the families must agree before one mask can serve both sides.
    if (address.isZero() || address.isIPv6() != network.isIPv6() || bits > width)
        return false;
    NETWORK host{address, CIPAddr()};
    if (CIPAddrUtil::ConvertPrefixLengthToMask(network.isIPv6() ? ADDR_FAMILY_IPV6 : ADDR_FAMILY_IPV4,
                                               bits == 0 ? width : bits, host.mask) != 0)
        return false;
    const NETWORK entry{network, host.mask};
    return CNetworkList::IsSameNet(host, entry);
}

} // namespace

CProxyCommonInfo::CProxyCommonInfo(long& result) { result = 0; }

CProxyCommonInfo::~CProxyCommonInfo() { ClearProxyCredentials(); }

// The base class takes every address; an override can drop servers that the current connection
// cannot use.
bool CProxyCommonInfo::IsProxyConnectionFeasible(const CIPAddr&) { return true; }

// AddProxyServersToList passes this error on and adds nothing, so a class that is to fill the list
// must override this method.
long CProxyCommonInfo::GetProxySupportedIPProtocols(ADDR_FAMILY&, ADDR_FAMILY&)
{
    return PROXYCOMMON_ERROR_NOT_IMPLEMENTED;
}

long CProxyCommonInfo::GetDnsServersForNameResolution(CIPAddrList&) { return PROXYCOMMON_ERROR_NOT_IMPLEMENTED; }

bool CProxyCommonInfo::NextProxyServer(bool& restart)
{
    const bool current = CProxyServerList::NextProxyServer(restart);
    // AreCachedCredsForCurProxy depends on this state: once the walk is over, the cached
    // credentials no longer count as belonging to a current server.
    m_state = current ? STATE_WALKING : STATE_WALK_OVER;
    return current;
}

long CProxyCommonInfo::getProxyNamePort(std::string& entry, std::string& name, unsigned short& port)
{
    if (entry.empty())
        return PROXYCOMMON_ERROR_BAD_PARAMETER;
    std::string value;
    const size_t https = entry.find("https=");
    if (https != std::string::npos)
        value = entry.substr(https + 6);
    else if (entry.find('=') != std::string::npos)
        return PROXYCOMMON_ERROR_PROXY_NO_HTTPS_PROTOCOL;
    else
        value = entry;
    value = value.substr(0, value.find(';'));
    const size_t scheme = value.find("://");
    if (scheme != std::string::npos)
        value = value.substr(scheme + 3);
    value = value.substr(0, value.find('/'));

    URL url;
    const long rc = url.setURL(value);
    if (rc != 0) {
        HVX_LOG_RC('E', "URL::setURL", rc, "invalid proxy setting %s", value.c_str());
        return rc;
    }
    if (url.m_host.empty())
        return PROXYCOMMON_ERROR_NO_PROXY_SERVER_NAME;
    name = url.m_host;
    port = static_cast<unsigned short>(std::atoi(url.m_port.c_str()));
    // An empty or unreadable port is read by atoi as 0 and falls back to 80.
    if (port == 0)
        port = 80;
    return 0;
}

// Tries the cheap answers first: a literal address, then the name "localhost", and a lookup only
// when resolve is set. The address is local when it is a loopback address or is found among this
// machine's interfaces. A failed lookup or interface query counts as not local.
bool CProxyCommonInfo::IsLocalProxy(const std::string& host, bool resolve)
{
    CIPAddr address;
    if (address.setIPAddress(host.c_str()) != 0) {
        if (MakeLowercase(host) == "localhost")
            return true;
        if (!resolve)
            return false;
        const long rc = CSocketSupportBase::getHostIPAddrByName(host.c_str(), address, false);
        if (rc != 0) {
            HVX_LOG_ERROR("CSocketSupportBase::getHostIPAddrByName", rc);
            return false;
        }
    }
    if (address.IsLoopbackAddress())
        return true;
    long rc = 0;
    CNetInterface interfaces(rc, nullptr);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface", rc);
        return false;
    }
    return interfaces.IsValidInterface(address);
}

// A bad entry is logged and skipped, so one mistake does not lose the others. The result is 0 even
// when no entry yields a server; callers learn that from the list or the state.
long CProxyCommonInfo::AddProxyServersToList(const std::string& proxies, bool resolveNames)
{
    ADDR_FAMILY first = ADDR_FAMILY_IPV4;
    ADDR_FAMILY second = ADDR_FAMILY_NONE;
    long rc = GetProxySupportedIPProtocols(first, second);
    if (rc != 0) {
        HVX_LOG_ERROR("GetProxySupportedIPProtocols", rc);
        return rc;
    }
    const ADDR_FAMILY family = resolutionFamily(first, second);

    size_t start = 0;
    while (start <= proxies.size()) {
        const size_t end = proxies.find(';', start);
        std::string entry = proxies.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Moving past the size ends the loop after the last entry. For "a;b" start goes 0, 2, 4; a
        // trailing ";" gives one more, empty entry, which getProxyNamePort refuses.
        start = end == std::string::npos ? proxies.size() + 1 : end + 1;

        CProxyServer server;
        rc = getProxyNamePort(entry, server.m_name, server.m_port);
        if (rc != 0) {
            HVX_LOG_ERROR("CProxyCommonInfo::getProxyNamePort", rc);
            continue;
        }
        // Compared with the size after the entry is handled, so an entry that adds nothing leaves
        // the flags and the state as they were.
        const size_t before = m_servers.size();
        CIPAddr address;
        rc = address.setIPAddress(server.m_name.c_str());
        if (rc == 0) {
            const ADDR_FAMILY own = address.isIPv6() ? ADDR_FAMILY_IPV6 : ADDR_FAMILY_IPV4;
            if ((family == ADDR_FAMILY_ANY || family == own) && IsProxyConnectionFeasible(address)) {
                server.m_address = address;
                server.m_local = IsLocalProxy(server.m_name, resolveNames);
                AddProxyServerToList(server);
            } else {
                HVX_LOG_DEBUG('W', "Proxy server %s not supported for current connection, skip",
                              address.getIPAddrStr());
            }
        } else if (rc == IPADDR_ERROR_INVALID_IP_ADDRESS && !resolveNames) {
            // Without resolving, the server is kept by name and has no address yet, so neither the
            // family nor the feasibility filter is applied to it.
            AddProxyServerToList(server);
        } else if (rc == IPADDR_ERROR_INVALID_IP_ADDRESS) {
            // The locator is built from a URL, hence the scheme before the bare name. This object
            // is handed over as its callback, and the constructor reports failure through rc.
            CHostLocator locator(rc, ("https://" + server.m_name).c_str(), nullptr, nullptr, true, this, family,
                                 ProxyResolutionTimeoutMs);
            if (rc != 0) {
                HVX_LOG_ERROR("CHostLocator", rc);
                continue;
            }
            // One name can yield two servers, IPv4 ahead of IPv6, which share name and port and
            // differ in address. A zero address means that the family was not found.
            for (const CIPAddr* found : {&locator.getIPv4Addr(), &locator.getIPv6Addr()}) {
                if (found->isZero())
                    continue;
                if (!IsProxyConnectionFeasible(*found)) {
                    HVX_LOG_DEBUG('W', "Connecting to proxy server %s is not supported, skip",
                                  found->getIPAddrStr());
                    continue;
                }
                CProxyServer resolved = server;
                resolved.m_address = *found;
                resolved.m_local = IsLocalProxy(found->getIPAddrStr(), true);
                AddProxyServerToList(resolved);
            }
        } else {
            HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
            continue;
        }
        if (m_servers.size() > before) {
            (m_servers.back().m_local ? m_localProxy : m_remoteProxy) = true;
            m_state = STATE_SERVERS_FOUND;
        }
    }
    return 0;
}

// The settings and the cached credentials survive this, so the list can be determined again
// without another call to ObtainProxySettings.
void CProxyCommonInfo::ResetProxyState()
{
    m_state = STATE_DETERMINING;
    ClearProxyServerList();
    m_localProxy = false;
}

void CProxyCommonInfo::ClearLocalProxyServers()
{
    // The list and its flag are changed together, so HasLocalProxy does not report servers that
    // were just removed.
    ClearLocalOrRemoteProxyServers(true);
    m_localProxy = false;
}

void CProxyCommonInfo::ClearRemoteProxyServers()
{
    ClearLocalOrRemoteProxyServers(false);
    m_remoteProxy = false;
}

// Writes each server as host, colon, port and a closing ";", so a server "proxy" on port 8080
// without an address gives "proxy:8080;". A known address takes the place of the name, and an
// empty list gives an empty string.
std::string CProxyCommonInfo::GetProxyServerList() const
{
    std::string list;
    for (const CProxyServer& server : m_servers) {
        std::string host = server.m_name;
        if (!server.m_address.isZero()) {
            // The URL class writes an IPv6 address in brackets.
            URL url;
            if (url.setURL(server.m_address.getIPAddrStr()) != 0) {
                HVX_LOG_DEBUG('E', "Invalid proxy host %s", server.m_address.getIPAddrStr());
                continue;
            }
            host = url.getHostAndPort(false);
        }
        list += host + ":" + std::to_string(server.m_port) + ";";
    }
    return list;
}

long CProxyCommonInfo::CacheProxyCredentials(_ENCRYPTEDDATA* user, _ENCRYPTEDDATA* password,
                                             _ENCRYPTEDDATA* authority)
{
    // The old copies are freed before the new ones are made, so the arguments must not be pointers
    // obtained from GetCachedCredential.
    ClearProxyCredentials();
    // Ties the credentials to the server that is current now; AreCachedCredsForCurProxy refuses
    // them for another one.
    m_cachedCredsServer = GetCurProxyServer();
    _ENCRYPTEDDATA* given[3] = {user, password, authority};
    for (unsigned i = 0; i < 3; ++i) {
        // A missing or empty part leaves its slot null, which GetCachedCredential reports as null.
        if (given[i] == nullptr || given[i]->data == nullptr || given[i]->length == 0)
            continue;
        auto blob = std::make_unique<Blob>();
        blob->bytes.assign(given[i]->data, given[i]->data + given[i]->length);
        blob->record.length = given[i]->length;
        // Set after the bytes are in place, because filling the vector allocates its storage. The
        // record points into its own Blob, which is why a Blob cannot be copied.
        blob->record.data = blob->bytes.data();
        m_cached[i] = std::move(blob);
    }
    return 0;
}

bool CProxyCommonInfo::AreCachedCredsForCurProxy() const
{
    // Lets through STATE_WALKING and values above STATE_WALK_OVER, which SetState can store; the
    // states 0 to 3 and 5 give false.
    if (m_state != STATE_WALKING && m_state <= STATE_WALK_OVER)
        return false;
    if (!m_cached[0] && !m_cached[1] && !m_cached[2])
        return false;
    return m_cachedCredsServer == GetCurProxyServer();
}

// The wipe has to run here, while the vector still owns the memory; its own destructor would
// release the bytes as they are.
CProxyCommonInfo::Blob::~Blob() { CWipedBuffer::Wipe(bytes.data(), bytes.size()); }

void CProxyCommonInfo::ClearProxyCredentials()
{
    m_cachedCredsServer.Clear();
    for (auto& blob : m_cached)
        blob.reset();
}

const _ENCRYPTEDDATA* CProxyCommonInfo::GetCachedCredential(unsigned index) const
{
    // The caller gets a pointer into the cache, valid until the credentials are next cached or
    // cleared, or this object goes.
    return index < 3 && m_cached[index] ? &m_cached[index]->record : nullptr;
}

long CProxyCommonInfo::ObtainProxySettings(const std::string& proxyString, PROXY_PREFERENCE preference, bool)
{
    // Clearing before the check means that a refused preference leaves no proxy selected, and a
    // later DetermineProxyServers returns 0 with an empty list.
    ClearCachedProxySettings();
    ResetProxyState();
    if (preference < PROXY_PREFERENCE_SYSTEM || preference > PROXY_PREFERENCE_STRING)
        return PROXYCOMMON_ERROR_BAD_PARAMETER;
    m_proxySetting = proxyString;
    m_preference = preference;
    if (preference == PROXY_PREFERENCE_NO_PROXY)
        return 0;
    // An empty string does not stop here but falls through to the system's settings, as
    // DetermineProxyServers also expects.
    if (preference == PROXY_PREFERENCE_STRING && !proxyString.empty()) {
        m_settingsType = PROXY_SETTINGS_FIXED;
        return 0;
    }
    (void)getNativeProxySetting(m_settingsType, false);
    return 0;
}

long CProxyCommonInfo::getNativeProxySetting(PROXY_SETTINGS_TYPE& type, bool)
{
    type = PROXY_SETTINGS_NO_FIXED_PROXY;
    CMacProxyUtility system;
    if (system.IsMacProxySettingFixedLocal())
        type = PROXY_SETTINGS_FIXED;
    return 0;
}

// The preference goes back to no proxy, so nothing is determined until ObtainProxySettings is
// called again.
void CProxyCommonInfo::ClearCachedProxySettings()
{
    m_settingsType = PROXY_SETTINGS_NONE;
    m_proxySetting.clear();
    m_preference = PROXY_PREFERENCE_NO_PROXY;
}

long CProxyCommonInfo::getProxyStrings(const CHostLocator*, std::string& proxies, std::string& exceptions)
{
    proxies.clear();
    exceptions.clear();
    if (m_settingsType == PROXY_SETTINGS_FIXED) {
        CMacProxyUtility system;
        const long rc = system.GetMacSystemProxyStrings(proxies, exceptions);
        if (rc != 0) {
            HVX_LOG_ERROR("CMacProxyUtility::GetMacSystemProxyStrings", rc);
            return rc;
        }
    }
    // The log gets the text as the system gave it; lower case and separators are applied
    // afterwards.
    if (!proxies.empty()) {
        CAppLog::LogMessage(MID_QRNAGENT_I_CONNECT_PROXY_CONFIG, proxies.c_str());
        proxies = BlanksAsSeparators(MakeLowercase(proxies));
    }
    if (!exceptions.empty()) {
        CAppLog::LogMessage(MID_QRNAGENT_I_CONNECT_PROXY_EXCEPTION, exceptions.c_str());
        exceptions = BlanksAsSeparators(MakeLowercase(exceptions));
        // Commas are converted in the exceptions only; for "a.com,.b.org" the result is
        // "a.com;*.b.org", whose second entry the wildcard comparison can match.
        convertNoProxyStringFormat(exceptions);
    }
    return 0;
}

long CProxyCommonInfo::convertNoProxyStringFormat(std::string& exceptions)
{
    std::string converted;
    converted.reserve(exceptions.size());
    for (size_t i = 0; i < exceptions.size(); ++i) {
        if (exceptions[i] != ',') {
            converted += exceptions[i];
            continue;
        }
        converted += ';';
        if (i + 1 < exceptions.size() && exceptions[i + 1] == '.')
            converted += '*';
    }
    exceptions = converted;
    return 0;
}

long CProxyCommonInfo::DetermineProxyServers(const CHostLocator* gateway, bool resolveNames)
{
    ResetProxyState();
    if (m_preference == PROXY_PREFERENCE_NO_PROXY)
        return 0;
    std::string proxies;
    std::string exceptions;
    long stringsError = 0;
    // A given string comes without exceptions, so the bypass test below runs only for the system's
    // settings.
    if (m_preference == PROXY_PREFERENCE_STRING && !m_proxySetting.empty()) {
        proxies = m_proxySetting;
    } else if ((stringsError = getProxyStrings(gateway, proxies, exceptions)) != 0) {
        HVX_LOG_RC('W', "CProxyCommonInfo::getProxyStrings", stringsError, nullptr);
        proxies.clear();
    }
    // An error from reading the settings takes precedence over the plain report that there is no
    // proxy.
    if (proxies.empty())
        return stringsError != 0 ? stringsError : PROXYCOMMON_ERROR_NO_PROXY_SERVER;

    // A failure here is logged but does not end the method: the bypass test still runs, and its
    // result decides what is returned.
    long rc = AddProxyServersToList(proxies, resolveNames);
    if (rc != 0)
        HVX_LOG_RC('W', "CProxyCommonInfo::AddProxyServersToList", rc, nullptr);
    if (gateway != nullptr && !exceptions.empty()) {
        // Must follow the filling of the list, which sets STATE_SERVERS_FOUND and would overwrite
        // STATE_GATEWAY_BYPASSED. The servers stay in the list when the gateway is bypassed, so
        // callers have to look at the state.
        rc = determineSGProxyBypass(*gateway, exceptions);
        if (rc != 0) {
            HVX_LOG_ERROR("CProxyCommonInfo::determineSGProxyBypass", rc);
            return rc;
        }
    }
    return 0;
}

// Success means that the test could be made, not that an exception matched: a match shows only in
// m_state, and the first one ends the search.
long CProxyCommonInfo::determineSGProxyBypass(const CHostLocator& gateway, std::string& exceptions)
{
    if (exceptions.empty())
        return PROXYCOMMON_ERROR_BAD_PARAMETER;
    // The name the locator was built from: a name learnt by reverse lookup
    // is for display only.
    const URL& built = gateway.getURLAsBuilt();
    if (built.m_host.empty()) {
        HVX_LOG_ERROR("CVpnParam::getSGDomainName", HOSTLOCATOR_ERROR_DOMAIN_NAME_NOT_PRESENT);
        return HOSTLOCATOR_ERROR_DOMAIN_NAME_NOT_PRESENT;
    }
    const bool haveAddress = !gateway.getIPv4Addr().isZero() || !gateway.getIPv6Addr().isZero();
    if (!haveAddress)
        HVX_LOG_DEBUG('I', "No Secure Gateway IP Address.  Checking domain name only for proxy bypass.");
    const std::string name = MakeLowercase(built.m_host);

    static const std::string kLocal = "<local>";
    // The marker counts only as the whole string or as the last entry after a ";", so "x<local>"
    // is not taken for it.
    const bool endsWithLocal =
        exceptions == kLocal || (exceptions.size() > kLocal.size() &&
                                 exceptions.compare(exceptions.size() - kLocal.size(), kLocal.size(), kLocal) == 0 &&
                                 exceptions[exceptions.size() - kLocal.size() - 1] == ';');
    // The marker stands for names without a dot: "vpn" is bypassed, "vpn.corp" is not. Literals
    // are excluded because an IPv6 address has no dot either.
    if (gateway.getKind() != CHostLocator::KIND_LITERAL && endsWithLocal && name.find('.') == std::string::npos) {
        m_state = STATE_GATEWAY_BYPASSED;
        return 0;
    }

    size_t start = 0;
    while (start < exceptions.size()) {
        const size_t end = exceptions.find(';', start);
        std::string entry = exceptions.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? exceptions.size() : end + 1;
        // A marker in last place was dealt with above and must not be compared as a host name.
        if (entry.empty() || (entry == kLocal && start >= exceptions.size()))
            continue;
        if (entry.rfind("https://", 0) == 0)
            entry = entry.substr(8);
        CIPAddr network;
        unsigned bits = 0;
        // Has to precede the URL parsing, where the slash would begin a path and the prefix length
        // would be lost. A network that does not match is not tried as a name.
        if (IsNetworkEntry(entry, network, bits)) {
            if (InNetwork(gateway.getIPv4Addr(), network, bits) || InNetwork(gateway.getIPv6Addr(), network, bits)) {
                m_state = STATE_GATEWAY_BYPASSED;
                return 0;
            }
            continue;
        }
        URL url;
        if (url.setURL(entry) != 0) {
            HVX_LOG_DEBUG('W', "Invalid proxy exception %s", entry.c_str());
            continue;
        }
        const std::string host = MakeLowercase(url.m_host);
        bool matches = false;
        CIPAddr address;
        if (haveAddress && address.setIPAddress(host.c_str()) == 0)
            matches = (!gateway.getIPv4Addr().isZero() && address == gateway.getIPv4Addr()) ||
                      (!gateway.getIPv6Addr().isZero() && address == gateway.getIPv6Addr());
        // Names are compared even when the gateway has no address; both sides are in lower case by
        // now, and the entry is the pattern.
        if (!matches)
            matches = CStringUtils::compareWithWildStr(name, host);
        // An entry without a port covers every port, while "vpn.example:8443" matches only a
        // gateway on 8443.
        if (matches && (url.m_port.empty() || std::atoi(url.m_port.c_str()) == gateway.getPort())) {
            m_state = STATE_GATEWAY_BYPASSED;
            return 0;
        }
    }
    return 0;
}
