#pragma once
#include <cstddef>
#include <list>
#include <ostream>
#include <string>

#include <hvx/foundation/LibraryExport.h>

// One route of the session: network address text, prefix length as decimal
// text, and the domain names of a dynamic route (empty for a configured one).
class HVX_EXPORT RouteInfo {
public:
    RouteInfo(const std::string& network, const std::string& subnet);
    RouteInfo(const std::string& network, const std::string& subnet, const std::string& hostNames);
    // A null source gives three empty texts.
    explicit RouteInfo(const RouteInfo* other);

    const std::string& getNetwork() const { return m_network; }
    const std::string& getSubnet() const { return m_subnet; }
    const std::string& getHostNames() const { return m_hostNames; }

    // The three texts' string hashes, combined in order from seed 0.
    size_t getHashCode() const;
    // The records' hash codes, combined in list order; null records skipped.
    static size_t HashCombine(const std::list<RouteInfo*>& routes);

private:
    std::string m_network;
    std::string m_subnet;
    std::string m_hostNames;
};

// The route as one report line body (no line end).
HVX_EXPORT std::ostream& operator<<(std::ostream& out, RouteInfo& route);
