// VPNStatsBase: the full and the short text reports.
#include "api/VPNStats.h"
#include "foundation/CManualLock.h"
#include "foundation/MsgCatalog.h"
#include "foundation/UITranslator.h"
#include "net/PXUserAgent.h"

namespace {
constexpr const char* kIndent = "    ";

void WriteHeader(std::ostream& out)
{
    out << UITranslator::Translate(UITranslator::ClientNameVersion) << PXUserAgent::GetLibraryVersion() << "release\n\n";
}

void WriteCatalogued(std::ostream& out, const char* text)
{
    std::string translated;
    MsgCatalog::getMessage(text, translated);
    out << translated << '\n';
}

// Entries come out sorted by label, the order of std::map. The map is read in place, so the caller
// must hold the lock if it belongs to a shared object.
void WriteMap(std::ostream& out, const std::map<std::string, std::string>& map, const std::string& indent)
{
    for (const auto& [label, value] : map)
        out << indent << label << ' ' << value << '\n';
}

void WriteRoutes(std::ostream& out, const char* caption, std::list<RouteInfo*>& routes, unsigned applied)
{
    // With no records nothing is written, not even the note about applied routes.
    if (routes.empty())
        return;
    out << kIndent << caption << '\n';
    unsigned listed = 0;
    for (RouteInfo* route : routes) {
        if (route == nullptr)
            continue;
        out << kIndent << kIndent << *route << '\n';
        ++listed;
    }
    // Null entries were not counted, so this compares the lines really written with the count the
    // agent reported: 150 lines for 200 applied routes give "Note: 150 of 200 routes shown".
    if (listed < applied)
        out << kIndent << "Note: " << listed << " of " << applied << " routes shown\n";
    out << '\n';
}
} // namespace

void VPNStatsBase::StreamStats(std::ostream& out)
{
    WriteHeader(out);
    WriteCatalogued(out, "VPN Stats");
    {
        // Needed only while the map is read; header and caption use no member data.
        CManualLockGuard guard(statsLock());
        WriteMap(out, m_statisticsMap, kIndent);
    }
    out << '\n';
}

std::ostream& operator<<(std::ostream& out, VPNStatsBase& stats)
{
    WriteHeader(out);
    WriteCatalogued(out, "VPN Stats");
    // Held to the end so that texts, protocols, routes and rules come from one moment.
    // getStatValue locks again inside, which works because the lock is recursive.
    CManualLockGuard guard(VPNStatsBase::statsLock());
    // The state lives in the session map, so WriteMap on the statistics map would not show it.
    out << kIndent << VPNStats::State << ' ' << stats.getStatValue(VPNStats::State) << '\n';
    WriteMap(out, stats.m_statisticsMap, kIndent);
    out << kIndent << VPNStats::MgmtTunState << ' ' << stats.getStatValue(VPNStats::MgmtTunState) << "\n\n";

    WriteCatalogued(out, "Protocol Info");
    for (const ProtocolInfo* protocol : stats.m_protocolInfo) {
        if (protocol == nullptr)
            continue;
        out << kIndent << (protocol->isActive() ? "Active Protocol" : "Inactive Protocol") << '\n';
        WriteMap(out, protocol->getProtocolMap(), std::string(kIndent) + kIndent);
    }
    out << '\n';

    out << "Tunnel Mode (IPv4): " << stats.getStatValue(VPNStats::TunnelingMode) << '\n';
    out << "Tunnel Mode (IPv6): " << stats.getStatValue(VPNStats::TunnelingModeV6) << '\n';
    out << "Dynamic Tunnel Exclusion: " << stats.getStatValue(VPNStats::DynamicTunnelExclusion) << '\n';
    out << "Dynamic Tunnel Inclusion: " << stats.getStatValue(VPNStats::DynamicTunnelInclusion) << "\n\n";

    out << "Routes\n";
    // IPv4 and IPv6 routes share one list, so their counts are added for the comparison. The sum
    // is unsigned because 40000 and 30000 make 70000, more than 16 bits hold.
    WriteRoutes(out, "Secure Routes", stats.m_secureRoutes,
                unsigned{stats.m_appliedSecureRoutesV4} + stats.m_appliedSecureRoutesV6);
    WriteRoutes(out, "Non-tunneled Routes", stats.m_nonsecureRoutes,
                unsigned{stats.m_appliedNonsecureRoutesV4} + stats.m_appliedNonsecureRoutesV6);

    out << "Firewall Rules\n";
    // The indented caption appears only when the list has entries; the heading above it is always
    // written.
    if (!stats.m_firewallInfo.empty()) {
        out << kIndent << "Firewall Rules\n";
        for (FirewallInfo* rule : stats.m_firewallInfo)
            if (rule != nullptr)
                out << kIndent << kIndent << *rule << '\n';
        out << '\n';
    }
    return out;
}
