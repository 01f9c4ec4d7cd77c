/*
 * Keeps a route's three texts, hashes them and prints them as aligned columns. The hash of a route
 * list is built from the hashes of its routes, so a change in one text carries through to the
 * list.
 */
#include "api/RouteInfo.h"

#include <boost/container_hash/hash.hpp>

#include <cstdint>
#include <iomanip>

#include "foundation/HashCombine.h"

namespace {
// The longest plain IPv6 text has 39 characters (8 groups of 4 digits and 7 colons), which leaves
// one space before the next column.
constexpr size_t kNetworkWidth = 40;
constexpr size_t kSubnetWidth = 4;
} // namespace

RouteInfo::RouteInfo(const std::string& network, const std::string& subnet) : m_network(network), m_subnet(subnet) {}

RouteInfo::RouteInfo(const std::string& network, const std::string& subnet, const std::string& hostNames)
    : m_network(network), m_subnet(subnet), m_hostNames(hostNames)
{
}

RouteInfo::RouteInfo(const RouteInfo* other)
{
    if (other != nullptr) {
        m_network = other->m_network;
        m_subnet = other->m_subnet;
        m_hostNames = other->m_hostNames;
    }
}

size_t RouteInfo::getHashCode() const
{
    uint64_t seed = 0;
    for (const std::string* text : {&m_network, &m_subnet, &m_hostNames})
        seed = HashCombineStep(seed, boost::hash_value(*text));
    return static_cast<size_t>(seed);
}

size_t RouteInfo::HashCombine(const std::list<RouteInfo*>& routes)
{
    // The order counts, and an empty list or one of null records only gives 0.
    uint64_t seed = 0;
    for (const RouteInfo* route : routes)
        if (route != nullptr)
            seed = HashCombineStep(seed, route->getHashCode());
    return static_cast<size_t>(seed);
}

std::ostream& operator<<(std::ostream& out, RouteInfo& route)
{
    const std::string& network = route.getNetwork();
    const std::string& subnet = route.getSubnet();
    // Texts that cannot be an address and a prefix length are not shown.
    if (subnet.size() > 3 || network.size() > kNetworkWidth - 1)
        return out;
    out << std::left << std::setw(kNetworkWidth) << network;
    if (route.getHostNames().empty())
        out << subnet;
    else
        out << std::setw(kSubnetWidth) << subnet << '(' << route.getHostNames() << ')';
    // The width ends with the next output but the alignment stays set, so it is put to right for
    // what the caller prints next.
    out << std::right;
    return out;
}
