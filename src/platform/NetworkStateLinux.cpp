/*
 * Builds a fresh dictionary of network entities from the interface list, the default routes of
 * both address families and the resolver files. HvxNetworkStateCopy gathers the interfaces, routes
 * and global resolver settings first, then walks the interfaces to publish the entities of each
 * one that is not loopback, and ends with the global entities. Each entity is created, filled and
 * handed to Publish, which stores it and releases the creator's reference, so the state dictionary
 * is left as its owner. The two resolver paths are shared state guarded by a mutex.
 */
#include "platform/NetworkStateLinux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <mutex>
#include <sstream>

#include "platform/CFArray.h"
#include "platform/CFString.h"
#include "platform/PosixFile.h"
#include "platform/rtnetlink_query.h"

namespace {

constexpr size_t kResolverFileLimit = 64 * 1024;
const char* const kResolvConf = "/etc/resolv.conf";
const char* const kResolvedLinkFolder = "/run/systemd/resolve/netif";

// A function-local static is built on first use, and C++ makes that initialization thread-safe, so
// the lock and the paths do not depend on the order in which globals are set up.
std::mutex& SourceLock()
{
    static std::mutex lock;
    return lock;
}
// Read or changed only with SourceLock held, as is the folder below.
std::string& ResolvConfPath()
{
    static std::string path = kResolvConf;
    return path;
}
std::string& ResolvedLinkFolder()
{
    static std::string path = kResolvedLinkFolder;
    return path;
}

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// "fe80::1%eth0" becomes "fe80::1"; without a '%' find gives npos and substr keeps the whole text.
std::string WithoutZone(const std::string& address)
{
    return address.substr(0, address.find('%'));
}

// "1.2.3.4:53", "[fe80::1%2]:53", "fe80::1%2", each with an optional "#name".
std::string ResolvedServerAddress(std::string server)
{
    server = server.substr(0, server.find('#'));
    if (!server.empty() && server[0] == '[') {
        const size_t close = server.find(']');
        // For "[fe80::1%2]:53" close is 10, so the nine characters between the brackets remain and
        // the port is gone; the zone is cut at the end.
        server = close == std::string::npos ? server.substr(1) : server.substr(1, close - 1);
    } else if (server.find(':') != std::string::npos && server.find(':') == server.rfind(':')) {
        server = server.substr(0, server.find(':'));
    }
    return WithoutZone(server);
}

bool IsEmpty(const HvxResolverSettings& settings)
{
    return settings.domain.empty() && settings.servers.empty();
}

// A new string of UTF-8 text, or null when the bytes are not UTF-8.
CFStringRef NewString(const std::string& text)
{
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// Sets key to a new string value; values that are not UTF-8 are left out.
void SetText(CFMutableDictionaryRef entity, CFStringRef key, const std::string& text)
{
    if (CFStringRef value = NewString(text)) {
        CFDictionarySetValue(entity, key, value);
        CFRelease(value);
    }
}

// The CFType callbacks make the dictionary retain what is put into it, which is why the helpers
// below release their own reference right after storing.
CFMutableDictionaryRef NewEntity()
{
    return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Stores entity under key in the state and gives up the caller's reference.
void Publish(CFMutableDictionaryRef state, const std::string& key, CFMutableDictionaryRef entity)
{
    // If the key cannot be made into a string, the entity is dropped instead of stored. It is
    // released below in both cases, so a caller must not use it after this call.
    if (CFStringRef name = NewString(key)) {
        CFDictionarySetValue(state, name, entity);
        CFRelease(name);
    }
    CFRelease(entity);
}

// Returns a reference that the caller owns; both callers pass it straight to Publish, which gives
// it up. An empty domain or server list leaves its key out of the entity.
CFMutableDictionaryRef NewDnsEntity(const HvxResolverSettings& settings)
{
    CFMutableDictionaryRef entity = NewEntity();
    if (!settings.domain.empty())
        SetText(entity, CFSTR("DomainName"), settings.domain);
    if (!settings.servers.empty()) {
        CFMutableArrayRef servers = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (const std::string& server : settings.servers) {
            if (CFStringRef text = NewString(server)) {
                CFArrayAppendValue(servers, text);
                CFRelease(text);
            }
        }
        CFDictionarySetValue(entity, CFSTR("ServerAddresses"), servers);
        CFRelease(servers);
    }
    return entity;
}

// Anything other than AF_INET is read as an IPv6 address, so the family must be one of these two.
// The buffer fits the longest IPv6 text and therefore the dotted IPv4 form as well.
std::string AddressText(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = address.ss_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
    return inet_ntop(address.ss_family, bytes, text, sizeof(text)) != nullptr ? text : "";
}

// Merged from all the getifaddrs records that share an interface index.
struct Interface {
    std::string name;
    unsigned index = 0;
    bool loopback = false;
    bool hasIPv4 = false;
    bool hasIPv6 = false;
};

// Every interface that getifaddrs lists, by index. Address labels
// ("eth0:1") count as their interface.
std::map<unsigned, Interface> ReadInterfaces()
{
    std::map<unsigned, Interface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return interfaces;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr)
            continue;
        // The list has a record per address, so an interface can turn up several times: "eth0" and
        // "eth0:1" both look up the index of "eth0" and share one map entry.
        const std::string name = std::string(entry->ifa_name).substr(0, std::string(entry->ifa_name).find(':'));
        const unsigned index = if_nametoindex(name.c_str());
        // Index 0 means that no interface has this name now, for instance because it went away
        // after the list was taken.
        if (index == 0)
            continue;
        Interface& interface = interfaces[index];
        interface.name = name;
        interface.index = index;
        // The flags are or-ed with what is there, so a later record can add a family but never
        // clear one found earlier.
        interface.loopback = interface.loopback || (entry->ifa_flags & IFF_LOOPBACK) != 0;
        // A record may carry no address at all; the interface is still listed, without a family
        // from that record.
        if (entry->ifa_addr != nullptr) {
            interface.hasIPv4 = interface.hasIPv4 || entry->ifa_addr->sa_family == AF_INET;
            interface.hasIPv6 = interface.hasIPv6 || entry->ifa_addr->sa_family == AF_INET6;
        }
    }
    freeifaddrs(list);
    return interfaces;
}

// The preferred default route: the lowest metric, the kernel's order on a tie.
const rtnl_default_route* Preferred(const std::vector<rtnl_default_route>& routes, unsigned oif)
{
    // An oif of 0 accepts a route through any interface, another value only routes through that
    // one. The result points into routes, so it must not outlive the vector; it is null when
    // nothing fits.
    const rtnl_default_route* best = nullptr;
    for (const rtnl_default_route& route : routes) {
        if (route.oif == 0 || (oif != 0 && route.oif != oif))
            continue;
        // The strict comparison keeps the earlier route on a tie: with priorities 100, 50 and 50
        // the second one wins.
        if (best == nullptr || route.priority < best->priority)
            best = &route;
    }
    return best;
}

// Without a default route in this family nothing is published, so the key is then absent rather
// than empty.
void AddGlobalEntity(CFMutableDictionaryRef state, const char* entityName, const std::vector<rtnl_default_route>& routes,
                     const std::map<unsigned, Interface>& interfaces)
{
    const rtnl_default_route* primary = Preferred(routes, 0);
    if (primary == nullptr)
        return;
    // Routes and interfaces are read at different moments, so the route may name an index that the
    // map lacks. The entity then holds a router at most.
    const auto interface = interfaces.find(primary->oif);
    CFMutableDictionaryRef entity = NewEntity();
    if (primary->has_gateway)
        SetText(entity, CFSTR("Router"), AddressText(primary->gateway));
    if (interface != interfaces.end()) {
        SetText(entity, CFSTR("PrimaryInterface"), interface->second.name);
        // Loopback gets no service entities in HvxNetworkStateCopy, so naming it here would point
        // to a service that does not exist.
        if (!interface->second.loopback)
            SetText(entity, CFSTR("PrimaryService"), interface->second.name);
    }
    Publish(state, std::string("State:/Network/Global/") + entityName, entity);
}

// The entity is published even when no default route leaves through the interface; it then has the
// interface name but no router.
void AddServiceAddressEntity(CFMutableDictionaryRef state, const Interface& interface, const char* entityName,
                             const std::vector<rtnl_default_route>& routes)
{
    CFMutableDictionaryRef entity = NewEntity();
    SetText(entity, CFSTR("InterfaceName"), interface.name);
    const rtnl_default_route* route = Preferred(routes, interface.index);
    if (route != nullptr && route->has_gateway)
        SetText(entity, CFSTR("Router"), AddressText(route->gateway));
    Publish(state, "State:/Network/Service/" + interface.name + "/" + entityName, entity);
}

} // namespace

HvxResolverSettings HvxParseResolvConf(const std::string& text)
{
    HvxResolverSettings settings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> words = Words(line);
        // The size test has to come first, since a blank line gives no words and words[0] would be
        // out of range. Words never yields an empty word, so words[0][0] exists.
        if (words.size() < 2 || words[0][0] == '#' || words[0][0] == ';')
            continue;
        if (words[0] == "nameserver")
            settings.servers.push_back(WithoutZone(words[1]));
        else if (words[0] == "domain" || words[0] == "search")
            settings.domain = words[1];
    }
    return settings;
}

HvxResolverSettings HvxParseResolvedLinkState(const std::string& text)
{
    HvxResolverSettings settings;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' splits the line, so a value may contain more of them.
        const size_t equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        const std::string key = line.substr(0, equals);
        const std::vector<std::string> values = Words(line.substr(equals + 1));
        if (key == "SERVERS") {
            // A repeated key replaces what an earlier line gave instead of adding to it.
            settings.servers.clear();
            for (const std::string& server : values)
                settings.servers.push_back(ResolvedServerAddress(server));
        } else if (key == "DOMAINS") {
            settings.domain.clear();
            for (const std::string& domain : values) {
                // With "~corp example.org" the first entry is skipped and "example.org" is taken;
                // if every entry starts with '~' the domain stays empty.
                if (domain[0] != '~') {
                    settings.domain = domain;
                    break;
                }
            }
        }
    }
    return settings;
}

CFDictionaryRef HvxNetworkStateCopy()
{
    std::string resolvConf;
    std::string linkFolder;
    {
        // The paths are copied under the lock and the files read after it is released, so slow
        // file access does not block other callers.
        std::lock_guard<std::mutex> guard(SourceLock());
        resolvConf = ResolvConfPath();
        linkFolder = ResolvedLinkFolder();
    }
    CFMutableDictionaryRef state = NewEntity();
    const std::map<unsigned, Interface> interfaces = ReadInterfaces();
    // A family without routes (IPv6 switched off) simply has none.
    std::vector<rtnl_default_route> routes4;
    std::vector<rtnl_default_route> routes6;
    rtnl_list_default_routes(AF_INET, routes4);
    rtnl_list_default_routes(AF_INET6, routes6);

    // One buffer serves all the reads. The global settings are parsed into their own object before
    // the loop overwrites it.
    std::string text;
    const bool haveGlobalDns = ReadWholeFile(resolvConf, text, kResolverFileLimit) == 0;
    const HvxResolverSettings global = haveGlobalDns ? HvxParseResolvConf(text) : HvxResolverSettings{};

    for (const auto& [index, interface] : interfaces) {
        if (interface.loopback)
            continue;
        CFMutableDictionaryRef setup = NewEntity();
        SetText(setup, CFSTR("DeviceName"), interface.name);
        Publish(state, "Setup:/Network/Service/" + interface.name + "/Interface", setup);
        if (interface.hasIPv4)
            AddServiceAddressEntity(state, interface, "IPv4", routes4);
        if (interface.hasIPv6)
            AddServiceAddressEntity(state, interface, "IPv6", routes6);

        HvxResolverSettings dns;
        if (ReadWholeFile(linkFolder + "/" + std::to_string(index), text, kResolverFileLimit) == 0)
            dns = HvxParseResolvedLinkState(text);
        // The fallback is all or nothing: a link with servers but no domain does not borrow the
        // global domain.
        if (IsEmpty(dns))
            dns = global;
        if (!IsEmpty(dns))
            Publish(state, "State:/Network/Service/" + interface.name + "/DNS", NewDnsEntity(dns));
    }
    AddGlobalEntity(state, "IPv4", routes4, interfaces);
    AddGlobalEntity(state, "IPv6", routes6, interfaces);
    // Depends on the file having been read, not on what it held, so a resolver file without
    // settings still gives an empty entity.
    if (haveGlobalDns)
        Publish(state, "State:/Network/Global/DNS", NewDnsEntity(global));
    return state;
}

#ifdef HVX_TEST_HOOKS
void HvxNetworkStateSetResolverSourcesForTesting(const char* resolvConf, const char* resolvedLinkFolder)
{
    std::lock_guard<std::mutex> guard(SourceLock());
    ResolvConfPath() = resolvConf != nullptr ? resolvConf : kResolvConf;
    ResolvedLinkFolder() = resolvedLinkFolder != nullptr ? resolvedLinkFolder : kResolvedLinkFolder;
}
#endif
