// VPNStatsBase: the session information, its routes and firewall rules.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "api/ClientIfcBase.h"
#include "api/VPNStats.h"
#include "foundation/CAppLog.h"
#include "foundation/CByteReader.h"
#include "foundation/CManualLock.h"
#include "foundation/UITranslator.h"
#include "ipc/CSessionInfoTlv.h"
#include "net/CIPAddr.h"

namespace {
// Bits of the client operating mode, which can be combined: a mode of 9 is 1 + 8, so FIPS and
// trusted network detection are on and Always On is off.
constexpr unsigned kFipsBit = 1;
constexpr unsigned kTrustedNetworkDetectionBit = 8;
constexpr unsigned kAlwaysOnBit = 16;

// The record lists come in two calls: the first asks for the size, the
// second fills a buffer of it with a 16-bit count and the records.
template <typename Record>
long FetchRecords(const std::function<long(void*, unsigned&)>& get, size_t firstRecord, std::vector<Record>& records)
{
    // Only "insufficient buffer" means that there is something to fetch. Any other answer goes
    // back to the caller at once with no records added, including success, which then stands for
    // an empty list.
    unsigned size = 0;
    long rc = get(nullptr, size);
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER)
        return rc;
    std::vector<unsigned char> buffer(size);
    unsigned filled = size;
    if ((rc = get(buffer.data(), filled)) != 0)
        return rc;
    // The second call may change the size, so the reader is held to the smaller of the reported
    // size and the real buffer and cannot run past the allocation.
    CByteReader reader(buffer.data(), std::min<size_t>(filled, buffer.size()));
    uint16_t count = 0;
    // The records start at their offset in the status structure, not necessarily right behind the
    // 16-bit count, so the reader is moved there explicitly.
    if (!reader.readHost(count) || !reader.seek(firstRecord))
        return TLV_ERROR_INVALID_BUFFER;
    // The count comes from the message and is not relied on for allocation: each record is read
    // before it is stored. If 10 are announced but only 3 fit, those 3 stay in the vector and an
    // error is returned.
    for (uint16_t i = 0; i < count; ++i) {
        Record record{};
        if (!reader.readHost(record))
            return TLV_ERROR_INVALID_BUFFER;
        records.push_back(record);
    }
    return 0;
}

// A text that fills its whole array has no terminator, so the length is capped at N: four
// characters in a four-byte array give all four and nothing beyond.
template <size_t N>
std::string BoundedText(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

// Returns the untranslated text, which setSessionInfo passes to getTranslatedLabel. Modes not
// listed here read as "Undefined".
const char* TunnelingModeText(TUNNELING_MODE mode)
{
    switch (mode) {
    case TUNNELING_MODE_TUNNEL_ALL:
        return "Tunnel All Traffic";
    case TUNNELING_MODE_SPLIT_INCLUDE:
        return "Split Include";
    case TUNNELING_MODE_SPLIT_EXCLUDE:
        return "Split Exclude";
    case TUNNELING_MODE_APPLICATION_TUNNEL:
        return "Application Tunnel";
    case TUNNELING_MODE_DROP_ALL:
        return "Drop All Traffic";
    case TUNNELING_MODE_BYPASS_ALL:
        return "Bypass All Traffic";
    case TUNNELING_MODE_NOT_APPLICABLE:
        return "N/A";
    default:
        return "Undefined";
    }
}

std::string EnabledText(bool enabled)
{
    return VPNStats::getTranslatedLabel(enabled ? VPNStats::Enabled : VPNStats::Disabled);
}
} // namespace

void VPNStatsBase::setSessionInfo(CSessionInfoTlv* tlv)
{
    if (tlv == nullptr) {
        HVX_LOG_DEBUG('E', "NULL input parameter");
        return;
    }
    CManualLockGuard guard(statsLock());
    // Set before anything is read, so a message with unreadable parts still counts as session
    // information.
    m_bHasSessionInfo = true;
    // The state texts are not part of this message; they are taken from the last state message or
    // from setDisconnected.
    setStatValue(m_sessionMap, VPNStats::State, m_lastStateText);
    setStatValue(m_sessionMap, VPNStats::MgmtTunState, m_lastMgmtStateText);

    // One row per plain text attribute: the getter as a member pointer, the label it fills, and
    // the names used for logging. A null failure text selects the plain error log.
    struct TextField {
        long (CSessionInfoTlv::*get)(std::string&) const;
        const std::string& label;
        const char* getter;
        const char* failure;
    };
    const TextField texts[] = {
        {&CSessionInfoTlv::getClientIPv4Addr, VPNStats::ClientAddress, "CSessionInfoTlv::getClientIPv4Addr", nullptr},
        {&CSessionInfoTlv::getClientIPv6Addr, VPNStats::ClientAddressV6, "CSessionInfoTlv::getClientIPv6Addr", nullptr},
        {&CSessionInfoTlv::getSGAddr, VPNStats::ServerAddress, "CSessionInfoTlv::getSGAddr",
         "Server IP address not available"},
        {&CSessionInfoTlv::getSGHostName, VPNStats::ServerHostName, "CSessionInfoTlv::getSGHostName",
         "Server host name not available"},
        {&CSessionInfoTlv::getProxyIPAddr, VPNStats::ProxyAddress, "CSessionInfoTlv::getProxyIPAddr", nullptr},
        {&CSessionInfoTlv::getProxyHostName, VPNStats::ProxyHostName, "CSessionInfoTlv::getProxyHostName", nullptr},
    };
    long rc = 0;
    for (const TextField& field : texts) {
        std::string value;
        // A value that cannot be read leaves the earlier entry in the map instead of blanking it.
        if ((rc = (tlv->*field.get)(value)) == 0)
            setStatValue(m_sessionMap, field.label, value);
        else if (field.failure != nullptr)
            HVX_LOG_RC('E', field.getter, rc, "%s", field.failure);
        else
            HVX_LOG_ERROR(field.getter, rc);
    }
    unsigned short proxyPort = 0;
    if ((rc = tlv->getProxyPort(proxyPort)) != 0)
        HVX_LOG_ERROR("CSessionInfoTlv::getProxyPort", rc);
    else
        setStatValue(m_sessionMap, VPNStats::ProxyPort, std::to_string(proxyPort));

    for (const auto& [type, label] : {std::pair{DYN_SPLIT_TUN_EXCLUDE, &VPNStats::DynamicTunnelExclusion},
                                      std::pair{DYN_SPLIT_TUN_INCLUDE, &VPNStats::DynamicTunnelInclusion}}) {
        std::string domains;
        // Any failure counts as "no domains" and is not logged. Unlike the text fields above,
        // these labels are overwritten in any case, so old domains do not linger.
        if (tlv->GetDynamicSplitTunDomains(type, domains) != 0)
            domains = UITranslator::Translate(UITranslator::None);
        setStatValue(m_sessionMap, *label, domains);
    }

    for (const auto& [family, label] : {std::pair{ADDR_FAMILY_IPV4, &VPNStats::TunnelingMode},
                                        std::pair{ADDR_FAMILY_IPV6, &VPNStats::TunnelingModeV6}}) {
        TUNNELING_MODE mode = TUNNELING_MODE_TUNNEL_ALL;
        // The initial mode is never shown for a failed read, because the label is only written on
        // success.
        if ((rc = tlv->GetTunnelingMode(family, mode)) != 0)
            HVX_LOG_ERROR("CSessionInfoTlv::GetTunnelingMode", rc);
        else
            setStatValue(m_sessionMap, *label, VPNStats::getTranslatedLabel(TunnelingModeText(mode)));
    }

    readRoutes(*tlv, true);
    readRoutes(*tlv, false);
    readFirewallRules(*tlv);

    unsigned mode = 0;
    // A missing mode attribute counts as mode 0, so an Always On attribute can still take effect
    // by itself.
    if ((rc = tlv->GetClientOperatingMode(mode)) == 0 || rc == TLV_ERROR_NO_ATTRIBUTE) {
        ALWAYS_ON_VPN alwaysOn = ALWAYS_ON_VPN_OFF;
        rc = tlv->GetAlwaysOnVPN(alwaysOn);
        if (rc == 0) {
            // Merges the separate attribute into the mode so that setClientOperatingMode needs one
            // number: mode 9 with Always On becomes 9 + 16 = 25. The bit is only ever added here,
            // so one already set in the mode stays set.
            if (alwaysOn == ALWAYS_ON_VPN_ON)
                mode |= kAlwaysOnBit;
            // Reached only when the Always On attribute was read; without it the three mode texts
            // keep their earlier values.
            setClientOperatingMode(mode);
        } else if (rc != TLV_ERROR_NO_ATTRIBUTE) {
            HVX_LOG_ERROR("CSessionInfoTlv::GetAlwaysOnVPN", rc);
        }
    } else {
        HVX_LOG_ERROR("CSessionInfoTlv::GetClientOperatingMode", rc);
    }

    QUARANTINE_STATE quarantine = QUARANTINE_STATE_NONE;
    rc = tlv->GetQuarantineState(quarantine);
    // Only a quarantine is written here. Other states leave the network status to setStateInfo,
    // which keeps this text as long as the state stays connected.
    if (rc == 0 && quarantine == QUARANTINE_STATE_QUARANTINED)
        setStatValue(m_sessionMap, VPNStats::NetworkStatus, ClientIfcBase::getQuarantinedStatusText());
    else if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR("CSessionInfoTlv::GetQuarantineState", rc);

    // Reused by the three optional attributes below. It is stored only after a successful read,
    // and a missing attribute is no error and leaves the earlier entry.
    std::string text;
    if ((rc = tlv->GetDAPUserMessage(text)) == 0)
        setStatValue(m_sessionMap, VPNStats::DAPMessage, text);
    else if (rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR("CSessionInfoTlv::GetDAPUserMessage", rc);
    if ((rc = tlv->GetAdministrativeDomain(text)) == 0)
        setStatValue(m_sessionMap, VPNStats::AdministrativeDomain, VPNStats::getTranslatedLabel(text));
    else if (rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR("CSessionInfoTlv::GetAdministrativeDomain", rc);
    if ((rc = tlv->GetProfileName(text)) == 0)
        setStatValue(m_sessionMap, VPNStats::ProfileName, text);
    else if (rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR("CSessionInfoTlv::GetProfileName", rc);
}

// Rebuilds one of the two lists, IPv4 before IPv6 and static before dynamic routes within each
// family. It relies on setSessionInfo holding the lock while it appends.
void VPNStatsBase::readRoutes(CSessionInfoTlv& tlv, bool secured)
{
    std::list<RouteInfo*>& list = secured ? m_secureRoutes : m_nonsecureRoutes;
    if (secured)
        clearSecureRoutes();
    else
        clearNonSecureRoutes();
    for (ADDR_FAMILY family : {ADDR_FAMILY_IPV4, ADDR_FAMILY_IPV6}) {
        std::vector<ROUTE> routes;
        // The lambda is called twice, first with a null buffer to learn the size. The offset tells
        // FetchRecords where the route array begins.
        long rc = FetchRecords<ROUTE>(
            [&](void* buffer, unsigned& size) {
                auto* status = static_cast<ROUTES_STATUS*>(buffer);
                return secured ? tlv.GetSecureRoutes(family, status, size) : tlv.GetNonsecureRoutes(family, status, size);
            },
            offsetof(ROUTES_STATUS, routes), routes);
        // A missing attribute is logged for secure routes but is normal for non-secure ones.
        // Routes read before an error are still added below.
        if (rc != 0 && (secured || rc != TLV_ERROR_NO_ATTRIBUTE))
            HVX_LOG_ERROR(secured ? "CSessionInfoTlv::GetSecureRoutes" : "CSessionInfoTlv::GetNonsecureRoutes", rc);
        std::vector<DYN_ROUTE> dynamicRoutes;
        rc = FetchRecords<DYN_ROUTE>(
            [&](void* buffer, unsigned& size) {
                auto* status = static_cast<DYN_ROUTES_STATUS*>(buffer);
                return secured ? tlv.GetDynamicSecureRoutes(family, status, size)
                               : tlv.GetDynamicNonsecureRoutes(family, status, size);
            },
            offsetof(DYN_ROUTES_STATUS, routes), dynamicRoutes);
        if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE)
            HVX_LOG_ERROR(secured ? "CSessionInfoTlv::GetDynamicSecureRoutes"
                                  : "CSessionInfoTlv::GetDynamicNonsecureRoutes",
                          rc);

        // An address that cannot be converted ends its list; what came before it stays.
        auto append = [&list](const ROUTE& route, const std::string& hostNames) {
            long result = 0;
            // The address bytes carry no length of their own: kind 1 takes 16 bytes, the size of
            // an IPv6 address, and any other kind takes 4. The constructor reports a failed
            // conversion through result.
            CIPAddr address(result, route.address, route.addressKind == 1 ? 16 : 4);
            if (result != 0) {
                HVX_LOG_ERROR("CIPAddr", result);
                return false;
            }
            list.push_back(new RouteInfo(address.getIPAddrStr(), std::to_string(route.prefixLength), hostNames));
            return true;
        };
        // Static routes have no host name, so it stays empty. The loops are separate so that a bad
        // static address does not stop the dynamic routes.
        for (const ROUTE& route : routes)
            if (!append(route, std::string()))
                break;
        for (const DYN_ROUTE& route : dynamicRoutes)
            if (!append(route.route, BoundedText(route.hostName)))
                break;

        // Picks the one of four counters that matches the route kind and the family; binding it by
        // reference lets the code below write it just once.
        uint16_t& applied = secured ? (family == ADDR_FAMILY_IPV4 ? m_appliedSecureRoutesV4 : m_appliedSecureRoutesV6)
                                    : (family == ADDR_FAMILY_IPV4 ? m_appliedNonsecureRoutesV4
                                                                  : m_appliedNonsecureRoutesV6);
        unsigned short count = 0;
        rc = secured ? tlv.GetAppliedSecureRouteCount(family, count) : tlv.GetAppliedNonsecureRouteCount(family, count);
        // A missing count leaves the counter from an earlier message in place. The report compares
        // the sum of both families with the routes it lists.
        if (rc == 0)
            applied = count;
        else if (rc != TLV_ERROR_NO_ATTRIBUTE)
            HVX_LOG_ERROR(secured ? "CSessionInfoTlv::GetAppliedSecureRouteCount"
                                  : "CSessionInfoTlv::GetAppliedNonsecureRouteCount",
                          rc);
    }
}

void VPNStatsBase::readFirewallRules(CSessionInfoTlv& tlv)
{
    // Emptied before reading, so rules from an earlier message never mix with the new ones, even
    // when the read fails.
    clearFirewallInfo();
    std::vector<FW_RULE> rules;
    const long rc = FetchRecords<FW_RULE>(
        [&](void* buffer, unsigned& size) { return tlv.GetFwRules(static_cast<FW_RULES_STATUS*>(buffer), size); },
        offsetof(FW_RULES_STATUS, rules), rules);
    if (rc != 0)
        HVX_LOG_ERROR("CSessionInfoTlv::GetFwRules", rc);
    // Keeps the order of the message, on which IsFirewallInfoEqual depends. Rules read before an
    // error are added too.
    for (const FW_RULE& rule : rules)
        m_firewallInfo.push_back(new FirewallInfo(rule.interface, rule.permission, rule.protocol, rule.srcPortStart,
                                                  rule.srcPortEnd, rule.dstPortStart, rule.dstPortEnd,
                                                  BoundedText(rule.dstAddress), rule.dstPrefixLength));
}

// Unlike setSessionInfo, it updates each text independently and ignores failures without logging,
// so an unreadable attribute keeps its old text. Always On comes from its own attribute, not from
// the mode bit, and the FIPS text is left alone.
void VPNStatsBase::setTNDInfo(CSessionInfoTlv& tlv)
{
    CManualLockGuard guard(statsLock());
    unsigned mode = 0;
    if (tlv.GetClientOperatingMode(mode) == 0)
        setStatValue(m_sessionMap, VPNStats::TrustedNetworkDetectionMode,
                     EnabledText((mode & kTrustedNetworkDetectionBit) != 0));
    ALWAYS_ON_VPN alwaysOn = ALWAYS_ON_VPN_OFF;
    if (tlv.GetAlwaysOnVPN(alwaysOn) == 0)
        setStatValue(m_sessionMap, VPNStats::AlwaysOnMode, EnabledText(alwaysOn == ALWAYS_ON_VPN_ON));
}

// Rewrites all three texts from one number, so the caller must have merged Always On into the mode
// beforehand; a bit left out shows as disabled.
void VPNStatsBase::setClientOperatingMode(unsigned mode)
{
    CManualLockGuard guard(statsLock());
    setStatValue(m_sessionMap, VPNStats::FipsMode, EnabledText((mode & kFipsBit) != 0));
    setStatValue(m_sessionMap, VPNStats::TrustedNetworkDetectionMode,
                 EnabledText((mode & kTrustedNetworkDetectionBit) != 0));
    setStatValue(m_sessionMap, VPNStats::AlwaysOnMode, EnabledText((mode & kAlwaysOnBit) != 0));
}

bool VPNStatsBase::IsFirewallInfoEqual(VPNStatsBase& other)
{
    // The one lock covers both objects, so neither list can change during the comparison.
    CManualLockGuard guard(statsLock());
    // Equal sizes are also what keeps the second iterator inside its list in the loop below.
    if (m_firewallInfo.size() != other.m_firewallInfo.size())
        return false;
    auto mine = m_firewallInfo.begin();
    // Compares position by position, so the same rules in a different order count as unequal.
    for (const FirewallInfo* theirs : other.m_firewallInfo) {
        const FirewallInfo* rule = *mine++;
        if (rule == nullptr && theirs == nullptr)
            continue;
        // Both being null was accepted above, so here exactly one is missing and the lists differ.
        // This also ensures that the getters below are called on real records.
        if (rule == nullptr || theirs == nullptr)
            return false;
        if (rule->getDstAddr() != theirs->getDstAddr() || rule->getDstPortRange() != theirs->getDstPortRange() ||
            rule->getInterface() != theirs->getInterface() || rule->getPermission() != theirs->getPermission() ||
            rule->getProtocol() != theirs->getProtocol() || rule->getSrcPortRange() != theirs->getSrcPortRange())
            return false;
    }
    return true;
}
