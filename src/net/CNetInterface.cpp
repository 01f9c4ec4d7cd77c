/*
 * Reads the machine's network interfaces with their addresses, masks and link properties, looks up
 * DNS, gateway, service and MTU data for them, and can switch an interface up or down. Interface
 * data starts from getifaddrs, is completed by per-interface ioctls or by parsed ifconfig text,
 * and ends as a list with one element per address. DNS and gateway queries take another path: an
 * interface name is matched to a service id in the system-configuration store, and that id then
 * forms the key of the dictionary to read. With caching switched on, getInterfaces keeps the full
 * list and reuses it until ClearCachedAdapterAddresses empties it.
 */
#include "net/CNetInterface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/CAppLog.h"
#include "platform/CScopedFd.h"
#include "foundation/StdRegex.h"
#include "platform/CFDictionary.h"
#include "platform/SCDynamicStore.h"
#include "platform/SCNetworkInterface.h"
#include "platform/if_kind.h"
#include "platform/rtnetlink_query.h"

namespace {

// Setup keys describe configured services and State keys the live ones. FindServiceId cuts one of
// these prefixes off a matching key to leave the service id, so they must agree with the patterns
// passed to it.
const char* const kServicePrefix = "Setup:/Network/Service/";
const char* const kStateServicePrefix = "State:/Network/Service/";
// Applies to each DNS dictionary, not to the whole answer: two dictionaries of ten servers give
// twenty.
constexpr CFIndex kMaxDnsServers = 10;
// The byte sizes here and below include the terminating NUL, so a domain name may have up to 255
// characters.
constexpr CFIndex kDomainNameBytes = 256;
// An IPv6 address takes at most 45 characters as text, so this leaves room for a scope suffix.
constexpr CFIndex kAddressTextBytes = 64;
// Room for 15 characters and the NUL, the longest name Linux gives an interface.
constexpr CFIndex kInterfaceNameBytes = 16;

// Lets a unique_ptr release the getifaddrs list on each return path; the list must go back through
// freeifaddrs, not delete.
struct IfaddrsFree {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// A new session of the system-configuration store, or null.
SCDynamicStoreRef OpenStore()
{
    // The session comes from a Create function, so the caller owns it and must release it.
    return SCDynamicStoreCreate(nullptr, CFSTR("com.veltrane.pellion"), nullptr, nullptr);
}

// The store's dictionary under key, or null when absent or not a dictionary.
CFDictionaryRef CopyDictionary(SCDynamicStoreRef store, CFStringRef key)
{
    // The copied value is owned here. One of the wrong type must be released before null is
    // returned, because the caller then has nothing left to release.
    CFPropertyListRef value = SCDynamicStoreCopyValue(store, key);
    if (value != nullptr && CFGetTypeID(value) != CFDictionaryGetTypeID()) {
        CFRelease(value);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(value);
}

// A string value of a dictionary as ASCII that fits size bytes with its NUL.
bool GetAscii(CFTypeRef value, CFIndex size, std::string& text)
{
    // size counts the NUL: with 16, a name of 15 characters passes and one of 16 fails instead of
    // being cut short. Null, a value that is not a string and non-ASCII text fail too, and text
    // then keeps its old content.
    std::vector<char> buffer(static_cast<size_t>(size));
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(value), buffer.data(), size, kCFStringEncodingASCII))
        return false;
    text = buffer.data();
    return true;
}

CFStringRef NewString(const std::string& text)
{
    // The caller owns the new string. The result can be null, for instance when the bytes are not
    // valid UTF-8.
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// The text as a literal inside a POSIX extended regular expression.
std::string RegexLiteral(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        // Each special character gets a backslash, so "eth0.100" becomes "eth0\.100" and no longer
        // matches a name such as "eth0x100".
        if (std::strchr(".[]()*+?{}|^$\\", c) != nullptr)
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// key without prefix and suffix, when it has both.
bool Between(const std::string& key, const std::string& prefix, const std::string& suffix, std::string& middle)
{
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping around.
    if (key.size() < prefix.size() + suffix.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // For "State:/Network/Service/eth0/IPv4" the prefix has 23 characters, the suffix 5 and the
    // key 32, which leaves the 4 characters "eth0".
    middle = key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
    return true;
}

// The service whose entity dictionaries under pattern carry property == name.
bool FindServiceId(SCDynamicStoreRef store, const char* pattern, CFStringRef property, const char* name,
                   const std::string& prefix, const std::string& suffix, std::string& serviceId)
{
    // The store reads pattern as a regular expression over its keys, while prefix and suffix are
    // compared as plain text.
    auto_cfref<CFStringRef> expression(CFStringCreateWithCString(nullptr, pattern, kCFStringEncodingUTF8));
    auto_cfref<CFArrayRef> keys(SCDynamicStoreCopyKeyList(store, expression));
    // The first match in the store's key order wins; later services with the same property value
    // are not looked at.
    for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
        const auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i));
        auto_cfref<CFDictionaryRef> entity(CopyDictionary(store, key));
        // A key can vanish between the listing and this read, so a missing dictionary is passed
        // over and does not end the search.
        if (entity.get() == nullptr)
            continue;
        const CFTypeRef value = CFDictionaryGetValue(entity, property);
        // The type test must come before the cast, as the dictionary may hold any property-list
        // type under this name.
        if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID() ||
            HvxCFStringText(static_cast<CFStringRef>(value)) != name)
            continue;
        if (Between(HvxCFStringText(key), prefix, suffix, serviceId))
            return true;
    }
    return false;
}

// Used only in log texts; a family other than IPv6 gives '4'.
char FamilyDigit(ADDR_FAMILY family) { return family == ADDR_FAMILY_IPV6 ? '6' : '4'; }

// The state domain's global IPv4 or IPv6 entity. Family must be 1 or 2.
long CopyGlobalEntity(const char* caller, ADDR_FAMILY family, auto_cfref<CFDictionaryRef>& global)
{
    // The store keeps one global entity per family, so ADDR_FAMILY_ANY is refused here because it
    // names neither.
    if (family != ADDR_FAMILY_IPV4 && family != ADDR_FAMILY_IPV6) {
        HVX_LOG_ERROR(caller, NETINTERFACE_ERROR_BAD_PARAMETER);
        return NETINTERFACE_ERROR_BAD_PARAMETER;
    }
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCreate", NETINTERFACE_ERROR_UNEXPECTED, "SCDynamicStoreCreate failed");
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    auto_cfref<CFStringRef> key(SCDynamicStoreKeyCreateNetworkGlobalEntity(
        nullptr, kSCDynamicStoreDomainState, family == ADDR_FAMILY_IPV6 ? kSCEntNetIPv6 : kSCEntNetIPv4));
    // From here on the caller's reference owns the dictionary, which keeps values read from it
    // valid after this function has closed its store session.
    global.adopt(CopyDictionary(store, key));
    // A machine with no active network of this family has no such entity. That is an ordinary
    // state, hence a warning and a return code of its own.
    if (global.get() == nullptr) {
        HVX_LOG_DEBUG('W', "Unable to get global IPv%c information from system configuration [error %d].",
                      FamilyDigit(family), SCError());
        return NETINTERFACE_ERROR_GLOBAL_IP_CONFIG_NOT_FOUND;
    }
    return 0;
}

// Callers copy errno into a local before calling this, because logging or another library call
// could overwrite it.
const char* ErrnoText(int error) { return strerror(error); }

} // namespace

// A constructor cannot return a code, so result carries it to the caller.
CNetInterface::CNetInterface(long& result, IDNSConfigSanitizer* sanitizer) : m_pDnsConfigSanitizer(sanitizer)
{
    result = 0;
}

CNetInterface::~CNetInterface() { m_interfaceCache.clear(); }

// ---- Reading the interfaces --------------------------------------------------------------------------------------

bool CNetInterface::isLoopbackIf(const IFACE& iface) { return (iface.flags & IFF_LOOPBACK) != 0; }

// Collects the interface names known to the system-configuration framework. getInterfacesInternal
// looks names up in this set to decide which interfaces are physical, so a name skipped here can't
// be reported as physical there.
long CNetInterface::getConcreteInterfaces(std::set<std::string>& names)
{
    names.clear();
    auto_cfref<CFArrayRef> all(SCNetworkInterfaceCopyAll());
    for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
        const auto interface = static_cast<SCNetworkInterfaceRef>(CFArrayGetValueAtIndex(all, i));
        std::string name;
        // An interface without a BSD name, or with one that does not fit, is skipped and the rest
        // are still collected.
        if (!GetAscii(SCNetworkInterfaceGetBSDName(interface), kInterfaceNameBytes, name)) {
            HVX_LOG_DEBUG('W', "Unable to convert interface to C string");
            continue;
        }
        names.insert(name);
    }
    return 0;
}

// Walks the lines as a small state machine. A header line starts an interface, an eflags line sets
// marks, the type line writes the table entry using those marks, and the effective interface line
// completes it. The eflags line must therefore come before the type line of the same interface.
long CNetInterface::parseIfconfigLines(const std::list<std::string>& lines, std::map<std::string, IFCONFIG_INFO>& table)
{
    table.clear();
    try {
        // Header lines start in the first column, while the patterns below demand leading blanks,
        // so a detail line is not taken for a new interface. "en0: flags=..." yields "en0".
        const std::regex header("^([a-zA-Z0-9-]+):[[:space:]]+");
        const std::regex eflags("^[[:space:]]+eflags=[[:digit:]]+<(.*?)>");
        // An indented line "type: Ethernet (0x6) family: 2 subfamily: 4" gives the groups "0x6",
        // "2" and "4". The brackets around the hexadecimal number may be absent.
        const std::regex type("^[[:space:]]+type:[^\\(]+\\(?(0x[a-fA-F0-9]+)\\)?[[:space:]]+family:[[:space:]]+"
                              "([[:digit:]]+)[[:space:]]+subfamily:[[:space:]]+([[:digit:]]+)");
        const std::regex effective("^[[:space:]]+effective[[:space:]]+interface:[[:space:]]+([a-zA-Z0-9-]+)");
        // Empty means no interface is open, and lines are then ignored until the next header.
        std::string current;
        bool awdlMark = false;
        bool directLinkMark = false;
        for (const std::string& line : lines) {
            std::smatch match;
            if (std::regex_search(line, match, header)) {
                current = match[1];
                // The marks belong to one interface; without this reset, an interface would
                // inherit those of the one before it.
                awdlMark = false;
                directLinkMark = false;
                continue;
            }
            if (current.empty())
                continue;
            if (std::regex_search(line, match, eflags)) {
                const std::string listed = match[1];
                if (listed.find("AWDL") != std::string::npos) {
                    awdlMark = true;
                    continue;
                }
                if (listed.find("DIRECTLINK") != std::string::npos) {
                    directLinkMark = true;
                    continue;
                }
            }
            if (std::regex_search(line, match, type)) {
                // Base 16 accepts the "0x" in front of the digits. A number too large for unsigned
                // long throws, and the handler below then drops the whole table.
                const unsigned long kind = std::stoul(match[1].str(), nullptr, 16);
                const unsigned long family = std::stoul(match[2].str());
                const unsigned long subfamily = std::stoul(match[3].str());
                // Indexing creates the entry. An interface that has neither a type line nor an
                // effective interface line stays out of the table, and getInterfacesInternal logs
                // it as not found.
                IFCONFIG_INFO& info = table[current];
                info.internalCoprocessor = family == IFRTYPE_FAMILY_ETHERNET && subfamily == IFRTYPE_SUBFAMILY_INTCOPROC;
                info.bridge = kind == IFT_BRIDGE;
                // The marks are copied at this moment, so an eflags line further down in the same
                // block no longer changes the entry.
                info.awdl = awdlMark;
                info.usbDirectLink = family == IFRTYPE_FAMILY_ETHERNET && subfamily == IFRTYPE_SUBFAMILY_USB &&
                                     directLinkMark;
                info.effectiveInterface.clear();
                continue;
            }
            if (std::regex_search(line, match, effective)) {
                table[current].effectiveInterface = match[1];
                // Closes the block: further lines up to the next header are skipped. The type line
                // has to come earlier, since afterwards it would not be read.
                current.clear();
            }
        }
    } catch (const std::exception& e) {
        // Patterns and number conversions both report failure by throwing. The table is emptied so
        // that the caller never works with half of the interfaces.
        HVX_LOG_DEBUG('E', "Exception caught: %s", e.what());
        table.clear();
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    return 0;
}

// The result codes tell two failures apart: NOT_IMPLEMENTED when the text can't be obtained, and
// the parser's own code when it can't be read.
long CNetInterface::findInterfaceInfoViaIfconfig(std::map<std::string, IFCONFIG_INFO>& table)
{
    table.clear();
    std::list<std::string> lines;
    if (ifconfig_verbose_lines(lines) != 0) {
        // errno is saved at once, before logging can change it.
        const int error = errno;
        HVX_LOG_RC('E', "ifconfig_verbose_lines", error, "errno=%s", ErrnoText(error));
        return NETINTERFACE_ERROR_NOT_IMPLEMENTED;
    }
    return parseIfconfigLines(lines, table);
}

// Marks an interface whose delegate is an AWDL or USB direct link interface. If "utun3" has the
// delegate "awdl0" and "awdl0" is in the list with awdl set, "utun3" gets deviceTunnel. A delegate
// filtered out of the list earlier, for example because it was down, marks nothing.
void CNetInterface::markXcodeDeviceTunInferfaces(std::list<IFACE>& interfaces)
{
    for (IFACE& iface : interfaces) {
        if (iface.delegateName.empty())
            continue;
        for (const IFACE& other : interfaces) {
            if (other.name == iface.delegateName && (other.awdl != 0 || other.usbDirectLink != 0)) {
                iface.deviceTunnel = 1;
                break;
            }
        }
    }
}

// Goes over the getifaddrs list twice, first for the MAC addresses and then for the IP addresses.
// An interface with an IPv4 and an IPv6 address gives two elements with the same name. An address
// whose data is invalid is logged and skipped, while failing to get the list or the socket fails
// the whole call.
long CNetInterface::getInterfacesInternal(std::list<IFACE>& interfaces, bool excludeLoopback)
{
    interfaces.clear();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        const int error = errno;
        HVX_LOG_RC('E', "getifaddrs", error, "errno=%s", ErrnoText(error));
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    const std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
    // The socket carries no traffic; it is only the handle that the interface ioctls need.
    const CScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        const int error = errno;
        HVX_LOG_RC('E', "socket AF_INET", error, "errno=%s", ErrnoText(error));
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    // Opening an IPv6 socket is a probe for IPv6 support. When it fails, IPv6 entries are skipped
    // below, and IPv4 entries are still reported.
    const bool ipv6Available = CScopedFd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)).get() >= 0;

    // MAC addresses come in separate AF_PACKET entries. Gathering them first makes the second pass
    // independent of the order of the list.
    std::map<std::string, std::string> macs;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET || entry->ifa_name == nullptr)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // Only six-byte hardware addresses are kept; links with another address length get no MAC.
        if (link->sll_halen == 6)
            convertMacCharArrayToTstring(link->sll_addr, 6, macs[entry->ifa_name]);
    }

    std::set<std::string> concrete;
    getConcreteInterfaces(concrete);

    std::map<std::string, IFCONFIG_INFO> ifconfigTable;
    // Once the ifconfig table has been read, it serves the remaining entries and the ioctls are
    // not tried again. If reading it fails, this stays false and the next entry starts with the
    // ioctls again.
    bool useIfconfig = false;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_name == nullptr)
            continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && !(family == AF_INET6 && ipv6Available))
            continue;
        // IFF_UP is the administrative state and IFF_RUNNING the operational one. Both are
        // required, so an enabled port without a link is left out.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0)
            continue;
        if (excludeLoopback && (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;

        IFACE iface;
        iface.name = entry->ifa_name;
        iface.index = if_nametoindex(entry->ifa_name);
        iface.flags = entry->ifa_flags;
        if (iface.address.setIPAddress(*entry->ifa_addr) != 0) {
            HVX_LOG_DEBUG('W', "invalid address for interface %s", entry->ifa_name);
            continue;
        }

        if (!useIfconfig) {
            uint32_t type = 0;
            uint32_t typeFamily = 0;
            uint32_t subfamily = 0;
            uint64_t eflags = 0;
            unsigned delegate = 0;
            const char* failed = nullptr;
            // The chain stops at the first failing call, so errno still belongs to the call named
            // in failed.
            if (if_get_type(sock.get(), entry->ifa_name, type, typeFamily, subfamily) != 0)
                failed = "sock SIOCGIFTYPE";
            else if (if_get_eflags(sock.get(), entry->ifa_name, eflags) != 0)
                failed = "sock SIOCGIFEFLAGS";
            else if (if_get_delegate(sock.get(), entry->ifa_name, delegate) != 0)
                failed = "sock SIOCGIFDELEGATE";
            if (failed == nullptr) {
                iface.internalCoprocessor =
                    typeFamily == IFRTYPE_FAMILY_ETHERNET && subfamily == IFRTYPE_SUBFAMILY_INTCOPROC;
                iface.bridge = type == IFT_BRIDGE;
                iface.awdl = (eflags & IFEF_AWDL) != 0;
                iface.usbDirectLink = typeFamily == IFRTYPE_FAMILY_ETHERNET && subfamily == IFRTYPE_SUBFAMILY_USB &&
                                      (eflags & IFEF_DIRECTLINK) != 0;
                char delegateName[IF_NAMESIZE] = {};
                // A delegate index that no longer resolves to a name leaves delegateName empty,
                // which counts as having no delegate.
                if (delegate != 0 && if_indextoname(delegate, delegateName) != nullptr)
                    iface.delegateName = delegateName;
            } else {
                // Saved before the ifconfig attempt and the logging, both of which may set errno
                // themselves.
                const int error = errno;
                HVX_LOG_RC('E', failed, error, "if=%s, errno=%s - retrying via ifconfig", entry->ifa_name,
                           ErrnoText(error));
                const long rc = findInterfaceInfoViaIfconfig(ifconfigTable);
                if (rc == 0)
                    useIfconfig = true;
                else
                    HVX_LOG_ERROR("CNetInterface::ifconfigMap", rc);
            }
        }
        // A separate test instead of an else, so that the very entry whose ioctl just failed takes
        // its values from the new table.
        if (useIfconfig) {
            const auto found = ifconfigTable.find(iface.name);
            // The interface stays in the list with its initial property values; only the extra
            // information is missing.
            if (found == ifconfigTable.end()) {
                HVX_LOG_DEBUG('W', "No info found for interface \u200b%s via ifconfig", entry->ifa_name);
            } else {
                iface.internalCoprocessor = found->second.internalCoprocessor;
                iface.bridge = found->second.bridge;
                iface.awdl = found->second.awdl;
                iface.usbDirectLink = found->second.usbDirectLink;
                iface.delegateName = found->second.effectiveInterface;
            }
        }

        // Linux keeps the peer and the broadcast address in the same union, so ifa_dstaddr is a
        // peer address only when IFF_POINTOPOINT is set.
        if ((entry->ifa_flags & IFF_POINTOPOINT) != 0 && entry->ifa_dstaddr != nullptr) {
            if (iface.destination.setIPAddress(*entry->ifa_dstaddr) != 0) {
                HVX_LOG_DEBUG('W', "invalid PPP destination address for interface %s address %s", entry->ifa_name,
                              iface.address.getIPAddrStr());
                continue;
            }
        }

        long maskResult = 0;
        if (family == AF_INET) {
            // The address picks its own mask among the interface's addresses.
            ifreq request{};
            // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name
            // always ends in a NUL.
            std::strncpy(request.ifr_name, entry->ifa_name, IFNAMSIZ - 1);
            std::memcpy(&request.ifr_addr, entry->ifa_addr, sizeof(sockaddr_in));
            if (ioctl(sock.get(), SIOCGIFNETMASK, &request) != 0) {
                const int error = errno;
                HVX_LOG_RC('W', "ioctl SIOCGIFNETMASK", error, "failed to retrieve mask for interface %s (address %s): %s",
                           entry->ifa_name, iface.address.getIPAddrStr(), ErrnoText(error));
                continue;
            }
            // ifr_addr and ifr_netmask share a union: the ioctl has replaced the address with the
            // mask.
            maskResult = iface.netmask.setIPAddress(request.ifr_netmask);
        } else {
            // The ioctl on an AF_INET socket answers for IPv4 only, so an IPv6 mask comes from the
            // getifaddrs entry.
            maskResult = iface.netmask.setIPAddress(*entry->ifa_netmask);
        }
        if (maskResult != 0) {
            HVX_LOG_DEBUG('W', "invalid mask for interface %s address %s", entry->ifa_name,
                          iface.address.getIPAddrStr());
            continue;
        }

        // The full name is tried first. For "eth0:1" the colon is at position 4, so the second
        // lookup uses "eth0"; for a name without a colon it repeats the full name and finds
        // nothing new.
        const auto mac = macs.find(iface.name);
        if (mac != macs.end())
            iface.mac = mac->second;
        else if (const auto base = macs.find(iface.name.substr(0, iface.name.find(':'))); base != macs.end())
            iface.mac = base->second; // an address label ("eth0:1") shares its interface's
        // Must come after the link properties are filled in, because it depends on
        // internalCoprocessor. Loopback, point-to-point and internal coprocessor links are ruled
        // out even when the framework lists them.
        iface.physical = !isLoopbackIf(iface) && (iface.flags & IFF_POINTOPOINT) == 0 &&
                         concrete.count(iface.name) != 0 && iface.internalCoprocessor == 0;
        interfaces.push_back(iface);
    }
    // Runs once the list is complete, since a delegate may come later in it than the interface
    // that refers to it.
    markXcodeDeviceTunInferfaces(interfaces);
    return 0;
}

// Without caching, each call reads the system and interfaces is filled directly. With caching, the
// caller gets a copy, so changing it does not touch the cache. If the read fails in that mode,
// interfaces keeps what it held before the call.
long CNetInterface::getInterfaces(std::list<IFACE>& interfaces, bool excludeLoopback)
{
    long rc = 0;
    if (!m_bUseCachedAdapterAddresses) {
        rc = getInterfacesInternal(interfaces, excludeLoopback);
    } else {
        // An empty cache means not yet loaded. The list is read with loopback included, so that
        // one cache can serve callers who want it and callers who do not.
        if (m_interfaceCache.empty())
            rc = getInterfacesInternal(m_interfaceCache, false);
        if (rc == 0) {
            interfaces = m_interfaceCache;
            // Filters the caller's copy, never the cache, which must stay complete for the next
            // call.
            if (excludeLoopback)
                interfaces.remove_if(isLoopbackIf);
        }
    }
    if (rc != 0)
        HVX_LOG_ERROR("CNetInterface::getInterfacesInternal", rc);
    return rc;
}

// Turns the interface list into records and adds DNS data when withDns is set. The unnamed last
// parameter is accepted but has no effect.
long CNetInterface::EnumerateInterfaces(std::vector<CInterfaceInfo>& records, bool withDns, bool excludeLoopback,
                                        bool)
{
    records.clear();
    std::list<IFACE> interfaces;
    const long rc = getInterfaces(interfaces, excludeLoopback);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::getInterfaces", rc);
        return rc;
    }
    // Makes one record per address. The interface index goes into the field of that address's
    // family only, so an interface with both families has its two indexes in two records.
    for (const IFACE& iface : interfaces) {
        CInterfaceInfo record;
        record.address = iface.address;
        record.mac = iface.mac;
        std::strncpy(record.name, iface.name.c_str(), sizeof(record.name) - 1);
        record.internalCoprocessor = iface.internalCoprocessor;
        record.bridge = iface.bridge;
        record.awdl = iface.awdl;
        record.usbDirectLink = iface.usbDirectLink;
        record.deviceTunnel = iface.deviceTunnel;
        record.physical = iface.physical;
        record.pointToPoint = (iface.flags & IFF_POINTOPOINT) != 0;
        record.valid = true;
        record.prefixLength = iface.netmask.getPrefixLength();
        (iface.address.isIPv6() ? record.ipv6Index : record.ipv4Index) = iface.index;
        if (withDns) {
            // A DNS failure is logged and the record is kept, so one unreadable service doesn't
            // hide an interface from the caller. The lookup is by name and is repeated for each
            // address of the interface.
            const long dnsResult =
                getDnsConfiguration(iface.name, ADDR_FAMILY_ANY, record.dnsDomain, record.dnsServers);
            if (dnsResult != 0)
                HVX_LOG_RC('W', "CNetInterface::getDnsConfiguration", dnsResult, "%s", iface.name.c_str());
        }
        records.push_back(record);
    }
    return 0;
}

long CNetInterface::enumeratePPPInterfaces(std::vector<PPP_INTERFACE_INFO>& pppInterfaces)
{
    pppInterfaces.clear();
    std::list<IFACE> interfaces;
    const long rc = getInterfaces(interfaces, true);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::getInterfaces", rc);
        return rc;
    }
    for (const IFACE& iface : interfaces) {
        // A point-to-point interface without a peer address leaves destination zero and is passed
        // over.
        if ((iface.flags & IFF_POINTOPOINT) != 0 && !iface.destination.isZero())
            pppInterfaces.push_back({iface.address, iface.destination});
    }
    return 0;
}

// Makes the next getInterfaces call read the system again. With caching off there is nothing to
// drop, as the cache is filled only in caching mode.
void CNetInterface::ClearCachedAdapterAddresses()
{
    if (m_bUseCachedAdapterAddresses)
        m_interfaceCache.clear();
}

// ---- Address lookups ---------------------------------------------------------------------------------------------

long CNetInterface::GetDhcpServerAddress(const CIPAddr&, CIPAddr& server)
{
    server.setDefaultValues();
    return NETINTERFACE_ERROR_NOT_IMPLEMENTED;
}

// The records keep a prefix length and not the mask itself, so the mask is rebuilt from it: a
// length of 24 stands for 255.255.255.0. The found record's family, not a parameter, decides
// between the 16-byte and the 4-byte form.
long CNetInterface::GetAssociatedIPMask(const CIPAddr& address, CIPAddr& mask)
{
    std::vector<CInterfaceInfo> interfaces;
    if (const long rc = enumerate(interfaces, false, true, "CNetInterface::EnumerateInterfaces"); rc != 0)
        return rc;
    const CInterfaceInfo* entry = findAddress(interfaces, address);
    if (entry == nullptr)
        return NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND;
    if (entry->address.isIPv6()) {
        const in6_addr bytes = CIPAddr::ConvertPrefixLengthToIPv6Mask(entry->prefixLength);
        return mask.setIPAddress(bytes.s6_addr, 16);
    }
    const uint32_t bytes = CIPAddr::ConvertPrefixLengthToIPv4Mask(entry->prefixLength);
    return mask.setIPAddress(&bytes, 4);
}

// Takes the name from the record that matches the address. name is written only on success, unlike
// the overload by index, which clears it first.
long CNetInterface::GetAssociatedInterfaceName(const CIPAddr& address, std::string& name)
{
    std::vector<CInterfaceInfo> interfaces;
    if (const long rc = enumerate(interfaces, false, true, "CNetInterface::EnumerateInterfaces"); rc != 0)
        return rc;
    const CInterfaceInfo* entry = findAddress(interfaces, address);
    if (entry == nullptr)
        return NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND;
    name = entry->name;
    return 0;
}

long CNetInterface::GetAssociatedInterfaceName(unsigned long index, std::string& name) const
{
    name.clear();
    char buffer[IF_NAMESIZE] = {};
    // unsigned long is wider than the kernel's index on 64-bit systems. Without the range test,
    // 4294967297 would be cut to 1 and name the wrong interface.
    if (index > UINT32_MAX || if_indextoname(static_cast<unsigned>(index), buffer) == nullptr) {
        // The range test does not set errno, so ENXIO is supplied, the value if_indextoname itself
        // uses for an unknown index.
        const int error = index > UINT32_MAX ? ENXIO : errno;
        HVX_LOG_RC('E', "::if_indextoname", error, "errno=%s", ErrnoText(error));
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    name = buffer;
    return 0;
}

// ---- DNS and network services ------------------------------------------------------------------------------------

long CNetInterface::createMacOsXServiceIdCopy(const char* name, CFMutableStringRef serviceId)
{
    // The caller creates the mutable string and this method only fills it, so a null one can't be
    // accepted.
    if (name == nullptr || serviceId == nullptr) {
        HVX_LOG_ERROR("CNetInterface::createMacOsXServiceIdCopy", NETINTERFACE_ERROR_BAD_PARAMETER);
        return NETINTERFACE_ERROR_BAD_PARAMETER;
    }
    CFStringReplaceAll(serviceId, CFSTR(""));
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCreate", NETINTERFACE_ERROR_NULL_POINTER, "SCDynamicStoreCreate failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    std::string id;
    // Configured services are searched before live ones, and the second search runs only if the
    // first finds nothing. The two entities name the interface under different properties, which
    // is why the property changes along with the pattern.
    if (FindServiceId(store, "Setup:/Network/Service/.*/Interface", kSCPropNetInterfaceDeviceName, name,
                      kServicePrefix, "/Interface", id) ||
        FindServiceId(store, "State:/Network/Service/.*/IPv4", kSCPropInterfaceName, name, kStateServicePrefix,
                      "/IPv4", id))
        CFStringAppendCString(serviceId, id.c_str(), kCFStringEncodingUTF8);
    // Finding no service is not an error here; callers test the length of serviceId to tell the
    // cases apart.
    return 0;
}

// Finds the store keys of the DNS dictionaries for an interface. On success keys may still be
// null, which means that no service belongs to the interface.
long CNetInterface::createMacOsXDnsKeyCopy(const std::string& name, auto_cfref<CFArrayRef>& keys)
{
    keys.adopt(nullptr);
    // "Global" is a reserved name that stands for the system-wide resolver settings. It leads to
    // one fixed key without any search for a service.
    if (name == "Global") {
        const void* key = CFSTR("State:/Network/Global/DNS");
        keys.adopt(CFArrayCreate(nullptr, &key, 1, &kCFTypeArrayCallBacks));
        return 0;
    }
    auto_cfref<CFMutableStringRef> serviceId(CFStringCreateMutable(nullptr, 0));
    if (serviceId.get() == nullptr) {
        HVX_LOG_RC('E', "CFStringCreateMutable", NETINTERFACE_ERROR_NULL_POINTER, "CFStringCreateMutable failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    const long rc = createMacOsXServiceIdCopy(name.c_str(), serviceId);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::createMacOsXServiceIdCopy", rc);
        return rc;
    }
    // No service means no DNS settings of its own. Going on would build a pattern with an empty
    // id.
    if (CFStringGetLength(serviceId) == 0)
        return 0;
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCreate", NETINTERFACE_ERROR_NULL_POINTER, "SCDynamicStoreCreate failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    // Service ids are taken literally: on this system they are interface names, which may hold '.'.
    auto_cfref<CFStringRef> pattern(
        NewString(".*:/Network/Service/" + RegexLiteral(HvxCFStringText(serviceId)) + "/DNS"));
    // The leading ".*" accepts Setup and State keys alike, so one service can give two keys. The
    // id "eth0.100" makes the pattern ".*:/Network/Service/eth0\.100/DNS".
    keys.adopt(SCDynamicStoreCopyKeyList(store, pattern));
    return 0;
}

// Merges the DNS dictionaries found for the interface. The servers of all keys are appended in key
// order without removing duplicates, and the domain comes from the last dictionary that has a
// readable one. After an error the outputs may hold what earlier keys supplied.
long CNetInterface::getDnsConfiguration(const std::string& name, ADDR_FAMILY family, std::string& domain,
                                        std::vector<CIPAddr>& servers)
{
    domain.clear();
    servers.clear();
    auto_cfref<CFArrayRef> keys;
    long rc = createMacOsXDnsKeyCopy(name, keys);
    if (rc != 0) {
        HVX_LOG_ERROR("if_create_macosx_dns_key_copy", rc);
        return rc;
    }
    // An interface without DNS settings is a success with empty outputs.
    if (CFArrayGetCount(keys) == 0)
        return 0;
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCreate", NETINTERFACE_ERROR_NULL_POINTER, "SCDynamicStoreCreate failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    for (CFIndex k = 0; k < CFArrayGetCount(keys); ++k) {
        const auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, k));
        auto_cfref<CFDictionaryRef> dns(CopyDictionary(store, key));
        if (dns.get() == nullptr) {
            HVX_LOG_RC('E', "SCDynamicStoreCopyValue", NETINTERFACE_ERROR_NULL_POINTER, "%s",
                       HvxCFStringText(key).c_str());
            // Stricter than FindServiceId: a key that was listed but can't be read ends the call
            // here.
            return NETINTERFACE_ERROR_NULL_POINTER;
        }
        const CFTypeRef domainValue = CFDictionaryGetValue(dns, kSCPropNetDNSDomainName);
        if (domainValue != nullptr) {
            std::string text;
            // An unreadable domain name is only logged, because the servers are still usable
            // without it; an unreadable server below fails the call.
            if (GetAscii(domainValue, kDomainNameBytes, text))
                domain = text;
            else
                HVX_LOG_RC('E', "CFStringGetCString", NETINTERFACE_ERROR_UNKNOWN, "DNS domain name of %s",
                           name.c_str());
        }
        const CFTypeRef serverValue = CFDictionaryGetValue(dns, kSCPropNetDNSServerAddresses);
        // A dictionary may carry a domain without servers, so the loop goes on to the next key.
        if (serverValue == nullptr || CFGetTypeID(serverValue) != CFArrayGetTypeID())
            continue;
        const auto list = static_cast<CFArrayRef>(serverValue);
        CFIndex count = CFArrayGetCount(list);
        // Only a list that is cut is worth a warning.
        if (count > kMaxDnsServers) {
            HVX_LOG_DEBUG('W', "Maximum number of DNS servers exceeded");
            count = kMaxDnsServers;
        }
        for (CFIndex i = 0; i < count; ++i) {
            std::string text;
            if (!GetAscii(CFArrayGetValueAtIndex(list, i), kAddressTextBytes, text)) {
                HVX_LOG_RC('E', "CFStringGetCString", NETINTERFACE_ERROR_UNKNOWN, "DNS server %ld of %s",
                           static_cast<long>(i), name.c_str());
                return NETINTERFACE_ERROR_UNKNOWN;
            }
            CIPAddr server;
            rc = server.setIPAddress(text.c_str());
            if (rc != 0) {
                HVX_LOG_RC('E', "CIPAddr", rc, "Invalid DNS Server: %s", text.c_str());
                return rc;
            }
            // The family filter comes after the cut to ten: from a list of twelve, the last two
            // are not examined even if they are the only ones of the wanted family.
            if (family == ADDR_FAMILY_ANY || (family == ADDR_FAMILY_IPV4 && !server.isIPv6()) ||
                (family == ADDR_FAMILY_IPV6 && server.isIPv6()))
                servers.push_back(server);
        }
    }
    return 0;
}

// ---- Configuration queries ---------------------------------------------------------------------------------------

long CNetInterface::GetGatewayAddress(const CIPAddr& local, CIPAddr& gateway)
{
    // The result is reset first, so a return of 0 without a gateway does not leave an older
    // address in it.
    gateway.setDefaultValues();
    // Link-local addresses are not routed, so there is no gateway to look for and the reset value
    // is the answer.
    if (local.IsLinkLocalAddress())
        return 0;
    return getMacOsXGatewayAddress(local, gateway);
}

// Goes from the address to its interface, from there to the service id, and then reads the router
// from that service's live entity. For the id "eth0" and an IPv4 address the key is
// "State:/Network/Service/eth0/IPv4".
long CNetInterface::getMacOsXGatewayAddress(const CIPAddr& local, CIPAddr& gateway)
{
    auto_cfref<CFMutableStringRef> serviceId;
    long rc = GetServiceIdForInterface(local, serviceId);
    if (rc != 0)
        return rc;
    auto_cfref<CFStringRef> key(NewString(kStateServicePrefix + HvxCFStringText(serviceId) +
                                          (local.isIPv6() ? "/IPv6" : "/IPv4")));
    if (key.get() == nullptr) {
        HVX_LOG_RC('E', "CFStringCreateWithCString", NETINTERFACE_ERROR_NULL_POINTER,
                   "CFStringCreateWithCString failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCreate", NETINTERFACE_ERROR_NULL_POINTER, "SCDynamicStoreCreate failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    auto_cfref<CFDictionaryRef> entity(CopyDictionary(store, key));
    // A service without a live entity of this family is an error, whereas an entity without a
    // router is not.
    if (entity.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCopyValue", NETINTERFACE_ERROR_NULL_POINTER, "SCDynamicStoreCopyValue failed");
        return NETINTERFACE_ERROR_NULL_POINTER;
    }
    const CFTypeRef router =
        CFDictionaryGetValue(entity, local.isIPv6() ? kSCPropNetIPv6Router : kSCPropNetIPv4Router);
    // A network may have no router, so this succeeds and leaves gateway as GetGatewayAddress reset
    // it.
    if (router == nullptr)
        return 0;
    std::string text;
    if (!GetAscii(router, kAddressTextBytes, text)) {
        HVX_LOG_RC('E', "CFStringGetCString", NETINTERFACE_ERROR_UNEXPECTED,
                   "Unable to convert default gateway to C string");
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    rc = gateway.setIPAddress(text.c_str());
    if (rc != 0)
        HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
    return rc;
}

// Reads the router of the primary network of one family. ADDR_FAMILY_ANY comes back as a bad
// parameter from CopyGlobalEntity.
long CNetInterface::GetPrimaryGatewayAddress(ADDR_FAMILY family, CIPAddr& gateway) const
{
    gateway.setDefaultValues();
    auto_cfref<CFDictionaryRef> global;
    if (const long rc = CopyGlobalEntity("CNetInterface::GetPrimaryGatewayAddress", family, global); rc != 0)
        return rc;
    const CFTypeRef router =
        CFDictionaryGetValue(global, family == ADDR_FAMILY_IPV6 ? kSCPropNetIPv6Router : kSCPropNetIPv4Router);
    // Unlike the lookup by local address, a missing router has its own error code here, so callers
    // can tell it from a found gateway.
    if (router == nullptr)
        return NETINTERFACE_ERROR_GATEWAY_NOT_FOUND;
    std::string text;
    if (!GetAscii(router, kAddressTextBytes, text)) {
        HVX_LOG_RC('E', "CFStringGetCString", NETINTERFACE_ERROR_UNEXPECTED,
                   "Unable to convert primary gateway to C string");
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    const long rc = gateway.setIPAddress(text.c_str());
    if (rc != 0)
        HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
    return rc;
}

long CNetInterface::GetPrimaryInterfaceIndex(ADDR_FAMILY family, unsigned int& index)
{
    // 0 is not a valid interface index, so it marks every failure below.
    index = 0;
    auto_cfref<CFDictionaryRef> global;
    if (const long rc = CopyGlobalEntity("CNetInterface::GetPrimaryInterfaceIndex", family, global); rc != 0)
        return rc;
    std::string name;
    // GetAscii refuses null, so an entity without a primary interface ends here as well.
    if (!GetAscii(CFDictionaryGetValue(global, kSCDynamicStorePropNetPrimaryInterface), IF_NAMESIZE, name)) {
        HVX_LOG_RC('E', "CFDictionaryGetValue", NETINTERFACE_ERROR_UNEXPECTED, "Could not find the IPv%c primary interface",
                   FamilyDigit(family));
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    index = if_nametoindex(name.c_str());
    // The store can still name an interface that has just gone away, in which case if_nametoindex
    // returns 0.
    if (index == 0) {
        HVX_LOG_RC('E', "if_nametoindex", NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND, "%s", name.c_str());
        return NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND;
    }
    return 0;
}

long CNetInterface::GetPrimaryServiceID(ADDR_FAMILY family, auto_cfref<CFMutableStringRef>& serviceId)
{
    serviceId.adopt(nullptr);
    // ADDR_FAMILY_ANY means IPv6 here, while CopyGlobalEntity refuses it. There is no second try
    // with IPv4, so a caller who wants the IPv4 service must ask for it.
    const bool ipv6 = family == ADDR_FAMILY_ANY || family == ADDR_FAMILY_IPV6;
    const char* const familyName = ipv6 ? "IPv6" : "IPv4";
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCreate", NETINTERFACE_ERROR_UNEXPECTED, "SCDynamicStoreCreate failed");
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    auto_cfref<CFStringRef> key(SCDynamicStoreKeyCreateNetworkGlobalEntity(nullptr, kSCDynamicStoreDomainState,
                                                                           ipv6 ? kSCEntNetIPv6 : kSCEntNetIPv4));
    if (key.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreKeyCreateNetworkGlobalEntity", NETINTERFACE_ERROR_UNEXPECTED,
                   "Unable to create store key to access global %s information", familyName);
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    auto_cfref<CFDictionaryRef> global(CopyDictionary(store, key));
    if (global.get() == nullptr) {
        HVX_LOG_RC('E', "SCDynamicStoreCopyValue", NETINTERFACE_ERROR_UNEXPECTED,
                   "Unable to get global %s information", familyName);
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    const CFTypeRef primary = CFDictionaryGetValue(global, kSCDynamicStorePropNetPrimaryService);
    if (primary == nullptr || CFGetTypeID(primary) != CFStringGetTypeID()) {
        HVX_LOG_RC('E', "CFDictionaryGetValue", NETINTERFACE_ERROR_UNEXPECTED,
                   "Failed to get the primary service ID for %s", familyName);
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    // primary is only borrowed from the dictionary and would go away with it, so the caller gets a
    // copy of its own.
    serviceId.adopt(CFStringCreateMutableCopy(nullptr, 0, static_cast<CFStringRef>(primary)));
    return 0;
}

// Looks up the service id for a local address. Depending on the step that fails, serviceId is null
// or an empty string afterwards, so callers must test the return code and not the reference.
long CNetInterface::GetServiceIdForInterface(const CIPAddr& address, auto_cfref<CFMutableStringRef>& serviceId)
{
    serviceId.adopt(nullptr);
    std::string name;
    long rc = GetAssociatedInterfaceName(address, name);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::GetAssociatedInterfaceName", rc);
        return rc;
    }
    serviceId.adopt(CFStringCreateMutable(nullptr, 0));
    if (serviceId.get() == nullptr) {
        HVX_LOG_RC('E', "CFStringCreateMutable", NETINTERFACE_ERROR_MEMALLOC_FAILED, "CFStringCreateMutable failed");
        return NETINTERFACE_ERROR_MEMALLOC_FAILED;
    }
    rc = createMacOsXServiceIdCopy(name.c_str(), serviceId);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::createMacOsXServiceIdCopy", rc);
        return rc;
    }
    // createMacOsXServiceIdCopy reports an unknown interface as an empty id; here it becomes an
    // error, because callers need the id to build a key.
    if (CFStringGetLength(serviceId) == 0) {
        HVX_LOG_RC('E', "CNetInterface::createMacOsXServiceIdCopy", NETINTERFACE_ERROR_SERVICE_ID_NOT_FOUND, "%s",
                   name.c_str());
        return NETINTERFACE_ERROR_SERVICE_ID_NOT_FOUND;
    }
    return 0;
}

bool CNetInterface::IsBackToMyMacEnabled()
{
    auto_cfref<SCDynamicStoreRef> store(OpenStore());
    if (store.get() == nullptr) {
        HVX_LOG_DEBUG('E', "SCDynamicStoreCreate failed");
        return false;
    }
    auto_cfref<CFDictionaryRef> state(CopyDictionary(store, CFSTR("State:/Network/BackToMyMac")));
    // An empty dictionary counts as disabled, and so does a store that can't be opened.
    return state.get() != nullptr && CFDictionaryGetCount(state) > 0;
}

// Asks the kernel for the route to peer and takes its MTU only if that route leaves through the
// interface called name. On any failure mtu stays 0.
long CNetInterface::getPathMtuFromRouteTable(const CIPAddr& peer, const std::string& name, unsigned int& mtu)
{
    mtu = 0;
    sockaddr_storage destination{};
    peer.getSocketStorageAddr(destination);
    unsigned oif = 0;
    unsigned routeMtu = 0;
    const int error = rtnl_get_route_mtu(reinterpret_cast<const sockaddr&>(destination), oif, routeMtu);
    // Having no route is a normal answer and is not logged as an error, unlike other failures of
    // the query.
    if (error == ENETUNREACH || error == EHOSTUNREACH)
        return NETINTERFACE_ERROR_MATCHING_ROUTE_NOT_FOUND;
    if (error != 0) {
        HVX_LOG_RC('E', "rtnl_get_route_mtu", error, "%s", ErrnoText(error));
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    char routeInterface[IF_NAMESIZE] = {};
    // If name is "tun0" but the route to peer goes out through "eth0", its MTU says nothing about
    // the wanted path, so it counts as not found. The same goes for a route that reports an MTU of
    // 0.
    if (routeMtu == 0 || if_indextoname(oif, routeInterface) == nullptr || name != routeInterface)
        return NETINTERFACE_ERROR_MATCHING_ROUTE_NOT_FOUND;
    mtu = routeMtu;
    return 0;
}

// Prefers the MTU of the route to peer and falls back to that of the interface holding local. The
// socket belongs to the caller, serves only as the handle for the ioctl and is not closed here.
long CNetInterface::GetPathMTU(const CIPAddr& local, const CIPAddr& peer, int socket, unsigned int& mtu)
{
    mtu = 0;
    std::string name;
    const long rc = GetAssociatedInterfaceName(local, name);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::GetAssociatedInterfaceName", rc);
        return rc;
    }
    // Every failure leads to the fallback, including a route that leaves through another
    // interface.
    if (getPathMtuFromRouteTable(peer, name, mtu) == 0)
        return 0;
    // getIPAddrStr fills each address's own cache: the two texts stay apart.
    HVX_LOG_DEBUG('W', "Failed to get path MTU from route table [%s -> %s]", local.getIPAddrStr(),
                  peer.getIPAddrStr());
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(socket, SIOCGIFMTU, &request) != 0) {
        const int error = errno;
        HVX_LOG_RC('E', "ioctl (SIOCGIFMTU)", error, "%s", ErrnoText(error));
        return NETINTERFACE_ERROR_GETADAPTERINFO_FAILED;
    }
    // This is the limit of the local link only; a smaller MTU further along the path does not show
    // in it.
    mtu = static_cast<unsigned int>(request.ifr_mtu);
    return 0;
}

long CNetInterface::EnableInterface(unsigned long index) const { return enableInterface(index, true); }

long CNetInterface::DisableInterface(unsigned long index) const { return enableInterface(index, false); }

// Changes the flags by reading them, altering one bit and writing them back. The kernel demands
// network administration rights for the write, so an ordinary process can fail here even with a
// valid index.
long CNetInterface::enableInterface(unsigned long index, bool up) const
{
    const CScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        const int error = errno;
        HVX_LOG_RC('E', "socket", error, "failed to create AF_INET socket: %s", ErrnoText(error));
        return NETINTERFACE_ERROR_UNEXPECTED;
    }
    std::string name;
    const long rc = GetAssociatedInterfaceName(index, name);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::GetAssociatedInterfaceName", rc);
        return rc;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // The flags must be read first, as SIOCSIFFLAGS replaces the whole set and not a single bit.
    if (ioctl(sock.get(), SIOCGIFFLAGS, &request) == 0) {
        // Only the up flag changes; every other flag is written back as read.
        if (up)
            request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        else
            request.ifr_flags = static_cast<short>(request.ifr_flags & ~IFF_UP);
        if (ioctl(sock.get(), SIOCSIFFLAGS, &request) == 0)
            return 0;
    }
    // Reached when either ioctl fails. No other call lies between the failure and this line, so
    // errno still describes it.
    const int error = errno;
    HVX_LOG_RC('E', "ioctl", error, "ioctl SIOCSIFFLAGS for interface %s failed: %s", name.c_str(), ErrnoText(error));
    return NETINTERFACE_ERROR_UNEXPECTED;
}
