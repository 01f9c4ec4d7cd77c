/*
 * Turns the agent's state and statistics messages into display texts and keeps them in two
 * label-to-text maps, one for statistics and one for the session, beside four lists of owned
 * records. setStateInfo fills the session map and rebuilds the protocol list, while
 * setConnectionStatistics unpacks a message and hands it to setIndividualStats, which fills the
 * statistics map. Clearing takes the same path with an empty statistics object, so a cleared
 * record carries the same labels as a filled one. One process-wide recursive lock guards the
 * shared data, which lets these methods call each other while holding it.
 */
#include "api/VPNStatsBase.h"

#include <algorithm>

#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "api/VPNStats.h"
#include "apitypes/ApiUtil.h"
#include "foundation/CAppLog.h"
#include "foundation/CManualLock.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"
#include "foundation/UITranslator.h"
#include "ipc/CExtensibleStats.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"

const std::string VPNStatsBase::EmptyString;

namespace {
// The network state assumed until a message says otherwise: setStateInfo starts from it and keeps
// it when the read fails, and setDisconnected builds its text with it.
constexpr auto kNetworkAccessible = static_cast<NETENV_STATE>(32);
constexpr uint64_t kSecondsPerHour = 3600;
constexpr uint64_t kSecondsPerDay = 86400;

// The list must own its records. Emptying it after the deletes leaves no dangling pointers behind,
// and a null entry does no harm because deleting null does nothing.
template <typename Record>
void DeleteAll(std::list<Record*>& records)
{
    for (Record* record : records)
        delete record;
    records.clear();
}

template <typename Record>
void DeepCopy(const std::list<Record*>& source, std::list<Record*>& target)
{
    // The target is emptied before the source is read, so both must be different lists; operator=
    // makes sure of that with its self-assignment check.
    DeleteAll(target);
    // Null entries are dropped, so the copy can be shorter than its source.
    for (const Record* record : source)
        if (record != nullptr)
            target.push_back(new Record(*record));
}

// Ties a counter's identifier to the label it is shown under. The label is held by reference, so
// it must live as long as the table, as the static VPNStats labels do.
struct Counter {
    StatType type;
    const std::string& label;
};

const Counter* Counters(size_t& count)
{
    // Built once on the first call and shared by later calls, so the returned pointer stays valid.
    // A new counter needs just a row here: the count comes from the array size and
    // setIndividualStats walks whatever is listed.
    static const Counter counters[] = {
        {STAT_BYTES_SENT, VPNStats::BytesSent},
        {STAT_BYTES_RECEIVED, VPNStats::BytesReceived},
        {STAT_PACKETS_SENT, VPNStats::PacketsSent},
        {STAT_PACKETS_RECEIVED, VPNStats::PacketsReceived},
        {STAT_CONTROL_BYTES_SENT, VPNStats::ControlBytesSent},
        {STAT_CONTROL_BYTES_RECEIVED, VPNStats::ControlBytesReceived},
        {STAT_CONTROL_PACKETS_SENT, VPNStats::ControlPacketsSent},
        {STAT_CONTROL_PACKETS_RECEIVED, VPNStats::ControlPacketsReceived},
        {STAT_ENCRYPTED_BYTES_SENT, VPNStats::EncryptedBytesSent},
        {STAT_ENCRYPTED_BYTES_RECEIVED, VPNStats::EncryptedBytesReceived},
        {STAT_ENCRYPTED_PACKETS_SENT, VPNStats::EncryptedPacketsSent},
        {STAT_ENCRYPTED_PACKETS_RECEIVED, VPNStats::EncryptedPacketsReceived},
        {STAT_COMPRESSED_BYTES_SENT, VPNStats::CompressedBytesSent},
        {STAT_COMPRESSED_BYTES_RECEIVED, VPNStats::CompressedBytesReceived},
        {STAT_COMPRESSED_PACKETS_SENT, VPNStats::CompressedPacketsSent},
        {STAT_COMPRESSED_PACKETS_RECEIVED, VPNStats::CompressedPacketsReceived},
        {STAT_INBOUND_DISCARDED, VPNStats::InboundDiscarded},
        {STAT_OUTBOUND_DISCARDED, VPNStats::OutboundDiscarded},
        {STAT_INBOUND_BYPASSED, VPNStats::InboundBypassed},
        {STAT_OUTBOUND_BYPASSED, VPNStats::OutboundBypassed},
    };
    count = sizeof(counters) / sizeof(counters[0]);
    return counters;
}

// Shows hours, minutes and seconds, and puts days in front from 24 hours on. 3661 seconds give
// "01:01:01"; 90061 seconds are 25 hours, 1 minute and 1 second and give "01:01:01:01".
std::string TimeConnectedText(uint64_t seconds)
{
    const auto hours = static_cast<unsigned long long>(seconds / kSecondsPerHour);
    const auto minutes = static_cast<unsigned long long>(seconds % kSecondsPerHour / 60);
    const auto rest = static_cast<unsigned long long>(seconds % 60);
    if (hours < 24)
        return ApiUtil::format("%02llu:%02llu:%02llu", hours, minutes, rest);
    return ApiUtil::format("%02llu:%02llu:%02llu:%02llu", hours / 24, hours % 24, minutes, rest);
}

// The session-disconnect fragment for n: the catalogue's singular or plural
// form of the two texts, with n in place of its conversion.
std::string formatSessionDisconnectFragment(unsigned n, const char* singular, const char* plural)
{
    std::string format;
    MsgCatalog::getMessage(singular, plural, n, format);
    // The catalogue's text is never a printf format: n goes in by position.
    std::string text;
    MsgCatalog::msgFormat(format, {SecureString<std::string>(std::to_string(n))}, text);
    return text;
}

// Names at most the two largest units. 93784 seconds are 1 day, 2 hours, 3 minutes and 4 seconds,
// so the fragments are "1 Day" and "2 Hours" and the rest is dropped; 3700 seconds give "1 Hour"
// and "1 Minute".
std::string SessionDisconnectText(uint64_t seconds)
{
    const auto days = static_cast<unsigned>(seconds / kSecondsPerDay);
    const uint64_t rest = seconds % kSecondsPerDay;
    const auto hours = static_cast<unsigned>(rest / kSecondsPerHour);
    // The remainder can be taken from the full time because a day is a whole number of hours.
    const auto minutes = static_cast<unsigned>(seconds % kSecondsPerHour / 60);
    std::string first;
    std::string second;
    if (days > 0) {
        // Once days are shown, minutes are not.
        first = formatSessionDisconnectFragment(days, "%u Day", "%u Days");
        // A zero second unit is left out rather than replaced by the next smaller one: 86700
        // seconds, a day and five minutes, read as one day remaining.
        if (hours > 0)
            second = formatSessionDisconnectFragment(hours, "%u Hour", "%u Hours");
    } else if (hours > 0) {
        first = formatSessionDisconnectFragment(hours, "%u Hour", "%u Hours");
        if (minutes > 0)
            second = formatSessionDisconnectFragment(minutes, "%u Minute", "%u Minutes");
    } else if (minutes > 0) {
        first = formatSessionDisconnectFragment(minutes, "%u Minute", "%u Minutes");
    } else if (seconds % 60 != 0) {
        // Covers 1 to 59 seconds. Exactly 0 sets neither fragment and so ends in the "Session
        // Expiring" text below.
        first = UITranslator::Translate("Less Than 1 Minute");
    }
    if (first.empty() && second.empty())
        return UITranslator::Translate("Session Expiring");
    // The number of %s places has to match the number of arguments added, so the format is picked
    // by whether a second fragment exists.
    MsgWithArg message(second.empty() ? "%s Remaining" : "%s %s Remaining");
    message.addArgument(first);
    if (!second.empty())
        message.addArgument(second);
    std::string text;
    MsgCatalog::getMessage(message, text, true);
    return text;
}

// Returns the untranslated label, which the caller translates. A value other than enabled or
// disabled, including one this code does not know, reads as unconfirmed.
const std::string& MusStatusLabel(MUS_STATUS status)
{
    switch (status) {
    case MUS_STATUS_ENABLED:
        return VPNStats::Enabled;
    case MUS_STATUS_DISABLED:
        return VPNStats::Disabled;
    default:
        return VPNStats::Unconfirmed;
    }
}
} // namespace

// The lock is created on first use, so a statistics object constructed during static
// initialisation already finds it.
CManualLock& VPNStatsBase::statsLock()
{
    static CManualLock* lock = new CManualLock(); // outlives every object, even at exit
    return *lock;
}

std::string VPNStatsBase::NotAvailable()
{
    return UITranslator::Translate(UITranslator::NotAvailable);
}

VPNStatsBase::VPNStatsBase()
{
    init();
}

VPNStatsBase::VPNStatsBase(const VPNStatsBase& other)
{
    // Gives the plain members defined values before the assignment. The lists are still empty
    // here, so the deep copy has nothing to delete.
    init();
    *this = other;
}

VPNStatsBase& VPNStatsBase::operator=(const VPNStatsBase& other)
{
    // Both objects share this one lock, so a single guard covers reading the source and writing
    // the target, and two threads assigning in opposite directions cannot deadlock.
    CManualLockGuard guard(statsLock());
    // Without this check the deep copy would delete the records it is about to read.
    if (this == &other)
        return *this;
    ApiUtil::ApiStringMapCopy(other.m_statisticsMap, m_statisticsMap);
    ApiUtil::ApiStringMapCopy(other.m_sessionMap, m_sessionMap);
    m_bHasSessionInfo = other.m_bHasSessionInfo;
    // The state texts travel with the copy because setSessionInfo writes them into the session map
    // again.
    m_lastStateText = other.m_lastStateText;
    m_lastMgmtStateText = other.m_lastMgmtStateText;
    m_appliedSecureRoutesV4 = other.m_appliedSecureRoutesV4;
    m_appliedSecureRoutesV6 = other.m_appliedSecureRoutesV6;
    m_appliedNonsecureRoutesV4 = other.m_appliedNonsecureRoutesV4;
    m_appliedNonsecureRoutesV6 = other.m_appliedNonsecureRoutesV6;
    synchronizeLists(other);
    return *this;
}

// The lists hold plain pointers and would not free the records themselves; the maps and strings
// clean up on their own.
VPNStatsBase::~VPNStatsBase()
{
    CManualLockGuard guard(statsLock());
    DeleteAll(m_protocolInfo);
    DeleteAll(m_secureRoutes);
    DeleteAll(m_nonsecureRoutes);
    DeleteAll(m_firewallInfo);
}

// Resets only the flag and the route counts. Maps and lists start empty through their own
// constructors and are not touched here.
void VPNStatsBase::init()
{
    m_bHasSessionInfo = false;
    m_appliedSecureRoutesV4 = 0;
    m_appliedSecureRoutesV6 = 0;
    m_appliedNonsecureRoutesV4 = 0;
    m_appliedNonsecureRoutesV6 = 0;
}

// Takes no lock itself: operator= calls it with the lock held and with self-assignment ruled out.
void VPNStatsBase::synchronizeLists(const VPNStatsBase& other)
{
    DeepCopy(other.m_protocolInfo, m_protocolInfo);
    DeepCopy(other.m_secureRoutes, m_secureRoutes);
    DeepCopy(other.m_nonsecureRoutes, m_nonsecureRoutes);
    DeepCopy(other.m_firewallInfo, m_firewallInfo);
}

// The out-parameters get their defaults first, so they are defined on every return, even for a
// null message. Most attributes are read into a local and passed on only on success, so a failing
// getter leaves the default in place. Such failures are logged at most; apart from a null message,
// only the last tunnel decides the return value.
bool VPNStatsBase::setStateInfo(CStateTlv* tlv, STATE& state, VPNCON_SUBSTATE& subState, STATE& mgmtState,
                                VPNCON_SUBSTATE& mgmtSubState, NETENV_STATE& netEnv, NETCTRL_STATE& netCtrl,
                                NETWORK_TYPE& netType)
{
    CManualLockGuard guard(statsLock());
    state = STATE_DISCONNECTED;
    subState = VPNCON_SUBSTATE_NORMAL;
    mgmtState = STATE_DISCONNECTED;
    mgmtSubState = VPNCON_SUBSTATE_NORMAL;
    netEnv = kNetworkAccessible;
    netCtrl = NETCTRL_AVAILABLE;
    netType = NETWORK_TYPE_UNDEFINED;
    if (tlv == nullptr) {
        HVX_LOG_DEBUG('E', "NULL input parameter");
        return false;
    }

    unsigned tunnelCount = 0;
    STATE readState = STATE_DISCONNECTED;
    long rc = tlv->getSessionState(readState);
    if (rc != 0) {
        HVX_LOG_ERROR("CStateTlv::getSessionState", rc);
    } else {
        state = readState;
        // A new connection must not show values of the previous one. This has to come before the
        // state texts are written below, or they would be wiped as well.
        if (state == STATE_CONNECTING)
            m_sessionMap.clear();
        VPNCON_SUBSTATE readSubState = VPNCON_SUBSTATE_NORMAL;
        rc = tlv->getSessionSubState(readSubState);
        if (rc != 0)
            HVX_LOG_ERROR("CStateTlv::getSessionSubState", rc);
        else
            subState = readSubState;
        STATE aggregate = STATE_DISCONNECTED;
        // The session can claim to be connected while its tunnels are not. With a connected
        // session and an aggregate of STATE_CONNECTING, connecting is reported, and the sub-state
        // returns to normal because the one read belonged to the session state. A disconnected
        // aggregate does not override the session.
        if (tlv->getAggregateTunnelState(aggregate) == 0 && state == STATE_CONNECTED &&
            aggregate != STATE_CONNECTED && aggregate != STATE_DISCONNECTED) {
            state = aggregate;
            subState = VPNCON_SUBSTATE_NORMAL;
        }
        rc = tlv->getTunnelCount(tunnelCount);
        if (rc != 0) {
            HVX_LOG_ERROR("CStateTlv::getTunnelCount", rc);
            // Discards whatever the failed getter may have written, so no tunnel is read further
            // down.
            tunnelCount = 0;
        }
    }

    // The network attributes are read even when the session state could not be, since they do not
    // depend on it.
    NETENV_STATE readEnv = netEnv;
    if ((rc = tlv->getNetEnvState(readEnv)) != 0)
        HVX_LOG_ERROR("CStateTlv::getNetEnvState", rc);
    else
        netEnv = readEnv;
    NETCTRL_STATE readCtrl = netCtrl;
    if ((rc = tlv->getNetCtrlState(readCtrl)) != 0)
        HVX_LOG_ERROR("CStateTlv::getNetCtrlState", rc);
    else
        netCtrl = readCtrl;
    NETWORK_TYPE readType = netType;
    if ((rc = tlv->getNetType(readType)) != 0)
        HVX_LOG_ERROR("CStateTlv::getNetType", rc);
    else
        netType = readType;

    // Built only now because it needs the state after the aggregate correction and the network
    // environment just read. The member keeps the text for setSessionInfo.
    m_lastStateText = ClientIfcBase::getStateText(AgentIfc::convertToVPNState(state),
                                                  AgentIfc::convertToVPNSubState(subState), netEnv, std::string());
    setStatValue(m_sessionMap, VPNStats::State, m_lastStateText);

    STATE readMgmt = STATE_DISCONNECTED;
    // A message without a readable management state is not logged; the management tunnel then
    // stays at its disconnected default.
    if (tlv->getMgmtTunSessionState(readMgmt) == 0) {
        mgmtState = readMgmt;
        VPNCON_SUBSTATE readMgmtSub = VPNCON_SUBSTATE_NORMAL;
        if ((rc = tlv->getMgmtTunSessionSubState(readMgmtSub)) != 0)
            HVX_LOG_ERROR("CStateTlv::getMgmtTunSessionSubState", rc);
        else
            mgmtSubState = readMgmtSub;
    }
    std::string mgmtHost;
    rc = tlv->getMgmtTunSGHostName(mgmtHost);
    // A missing host name is normal and leaves the text empty; only other errors are logged.
    if (rc != 0 && rc != TLV_ERROR_NO_ATTRIBUTE)
        HVX_LOG_ERROR("CStateTlv::getMgmtTunSGHostName", rc);
    m_lastMgmtStateText = ClientIfcBase::getStateText(AgentIfc::convertToVPNState(mgmtState),
                                                      AgentIfc::convertToVPNSubState(mgmtSubState), netEnv, mgmtHost);
    setStatValue(m_sessionMap, VPNStats::MgmtTunState, m_lastMgmtStateText);

    // A quarantine reported by the session information outlives state
    // messages while the tunnel stays up.
    const auto status = m_sessionMap.find(VPNStats::NetworkStatus);
    // No flag records the quarantine: it is recognised by its text. setSessionInfo must therefore
    // store exactly what getQuarantinedStatusText returns.
    const bool quarantined = status != m_sessionMap.end() && status->second == ClientIfcBase::getQuarantinedStatusText();
    if (!quarantined || state != STATE_CONNECTED)
        setStatValue(m_sessionMap, VPNStats::NetworkStatus, ClientIfcBase::getNetworkStatusSimpleText(netEnv, netCtrl));

    MUS_STATUS musStatus = static_cast<MUS_STATUS>(0);
    if (tlv->GetMUSStatus(musStatus) != 0)
        musStatus = static_cast<MUS_STATUS>(0);
    setStatValue(m_sessionMap, VPNStats::MUSStatus, VPNStats::getTranslatedLabel(MusStatusLabel(musStatus)));
    std::string musHost;
    rc = tlv->GetMUSHostAddr(musHost);
    // A missing host is worth a warning only when the status is enabled; the displayed value falls
    // back to "Not Available" either way.
    if (rc != 0 && musStatus == MUS_STATUS_ENABLED)
        HVX_LOG_RC('W', "CStateTlv::GetMUSHostAddr", rc, nullptr);
    setStatValue(m_sessionMap, VPNStats::MUSHost, musHost.empty() ? NotAvailable() : musHost);

    // The protocol records are rebuilt from each message, so a message without tunnels leaves the
    // list empty and still counts as success.
    clearProtocolInfo();
    if (tunnelCount == 0)
        return true;
    unsigned activeIndex = 0;
    if ((rc = tlv->getActiveTunnelIndex(activeIndex)) != 0)
        HVX_LOG_ERROR("CStateTlv::getActiveTunnelIndex", rc);
    // Each tunnel needs its own attributes, so a count beyond the message's
    // attributes cannot be read; it is not walked one failing read at a time.
    const unsigned readable = std::min(tunnelCount, tlv->GetAttributeCount());
    // With 5 tunnels announced and 3 attributes present, only indexes 0 to 2 are tried. The last
    // tunnel, index 4, is never reached, so the result is already false here.
    bool lastRead = readable == tunnelCount;
    if (!lastRead)
        HVX_LOG_DEBUG('E', "Tunnel count %u exceeds the state message's %u attributes", tunnelCount, readable);
    for (unsigned index = 0; index < readable; ++index) {
        STATE tunnelState = STATE_DISCONNECTED;
        auto version = static_cast<ProtocolVersion>(0);
        auto cipher = static_cast<ProtocolCipher>(0);
        auto compression = static_cast<COMPR_ALGORITHM>(0);
        const char* failed = nullptr;
        // The chain stops at the first getter that fails, so rc and the logged name belong to the
        // same call.
        if ((rc = tlv->getTunnelState(index, tunnelState)) != 0)
            failed = "CStateTlv::getTunnelState";
        else if ((rc = tlv->getTunnelProtocolVersion(index, version)) != 0)
            failed = "CStateTlv::getTunnelProtocolVersion";
        else if ((rc = tlv->getTunnelProtocolCipher(index, cipher)) != 0)
            failed = "CStateTlv::getTunnelProtocolCipher";
        else if ((rc = tlv->getTunnelComprAlgorithm(index, compression)) != 0)
            failed = "CStateTlv::getTunnelComprAlgorithm";
        // Compared with the announced count, not with the readable one. If tunnel 0 of 2 fails, it
        // is logged and skipped and the result stays true; if tunnel 1 fails, the result is false.
        const bool last = index + 1 == tunnelCount;
        if (failed != nullptr) {
            HVX_LOG_ERROR(failed, rc);
            if (last)
                lastRead = false;
            continue;
        }
        // The list takes ownership of the record. If the active tunnel was skipped above, no
        // record is marked active.
        m_protocolInfo.push_back(new ProtocolInfo(tunnelState, version, cipher, compression, index == activeIndex));
    }
    return lastRead;
}

void VPNStatsBase::setConnectionStatistics(CStatisticsTlv* tlv)
{
    if (tlv == nullptr) {
        HVX_LOG_DEBUG('E', "NULL input parameter");
        return;
    }
    CManualLockGuard guard(statsLock());
    long rc = 0;
    // The constructor reports failure through rc, so rc must be checked before the object is used.
    // On this or the next failure the figures already stored stay as they are.
    CExtensibleStats stats(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CExtensibleStats stats", rc);
        return;
    }
    if ((rc = tlv->GetStatisticsInfo(stats)) != 0) {
        HVX_LOG_ERROR("CStatisticsTlv::GetStatisticsInfo", rc);
        return;
    }
    setIndividualStats(&stats);
}

void VPNStatsBase::setIndividualStats(CExtensibleStats* stats)
{
    if (stats == nullptr) {
        HVX_LOG_DEBUG('E', "NULL input parameter");
        return;
    }
    CManualLockGuard guard(statsLock());
    // The times come from the user-visible category, while the counters below come from the total
    // category.
    setStatValue(VPNStats::TimeConnected,
                 TimeConnectedText(stats->getStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL,
                                                  STAT_TIME_CONNECTED)));
    // Presence is tested separately because a missing value and zero mean different things:
    // missing shows the "none" text, zero shows "Session Expiring".
    if (stats->ContainsStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT))
        setStatValue(VPNStats::SessionDisconnect,
                     SessionDisconnectText(stats->getStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL,
                                                          STAT_SESSION_DISCONNECT)));
    else
        setStatValue(VPNStats::SessionDisconnect, UITranslator::Translate(UITranslator::SessionDisconnectNone));
    size_t count = 0;
    const Counter* counters = Counters(count);
    for (size_t i = 0; i < count; ++i)
        setStatValue(counters[i].label,
                     ApiUtil::format("%llu", static_cast<unsigned long long>(stats->getStat(
                                                 STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, counters[i].type))));
}

bool VPNStatsBase::ClearConnectionStatistics()
{
    long rc = 0;
    CExtensibleStats empty(rc);
    if (rc != 0) {
        HVX_LOG_ERROR("CExtensibleStats", rc);
        return false;
    }
    // The empty object holds no disconnect time, so that entry turns into the "none" text without
    // special handling.
    setIndividualStats(&empty);
    return true;
}

bool VPNStatsBase::ClearVPNSessionStats()
{
    CManualLockGuard guard(statsLock());
    // Done first so that a failure leaves the session values, routes and rules untouched.
    if (!ClearConnectionStatistics()) {
        HVX_LOG_DEBUG('W', "Failed to clear VPN session statistics");
        return false;
    }
    const std::string notAvailable = NotAvailable();
    // The list holds pointers because an initializer list cannot hold references, and copying the
    // label strings would be needless.
    for (const std::string* label :
         {&VPNStats::TunnelingMode, &VPNStats::TunnelingModeV6, &VPNStats::DynamicTunnelExclusion,
          &VPNStats::DynamicTunnelInclusion, &VPNStats::ClientAddress, &VPNStats::ClientAddressV6,
          &VPNStats::ServerAddress, &VPNStats::ProxyAddress, &VPNStats::ProxyHostName, &VPNStats::ProxyPort,
          &VPNStats::AdministrativeDomain, &VPNStats::ProfileName, &VPNStats::MUSStatus, &VPNStats::MUSHost})
        setStatValue(m_sessionMap, *label, notAvailable);
    clearProtocolInfo();
    // One disconnected record marked active takes the place of the tunnels, so the full report
    // still has a protocol to show.
    m_protocolInfo.push_back(new ProtocolInfo(STATE_DISCONNECTED, static_cast<ProtocolVersion>(0),
                                              static_cast<ProtocolCipher>(0), static_cast<COMPR_ALGORITHM>(0), true));
    clearSecureRoutes();
    clearNonSecureRoutes();
    clearFirewallInfo();
    return true;
}

// Changes only the flag and the state text. Addresses, routes and rules stay until
// ClearVPNSessionStats or a later message replaces them.
void VPNStatsBase::setDisconnected()
{
    CManualLockGuard guard(statsLock());
    m_bHasSessionInfo = false;
    // Also when no report said so (the agent went away).
    m_lastStateText =
        ClientIfcBase::getStateText(VPNSTATE_DISCONNECTED, VPNSS_NORMAL, kNetworkAccessible, std::string());
    setStatValue(m_sessionMap, VPNStats::State, m_lastStateText);
}

bool VPNStatsBase::hasSessionInfo() const
{
    CManualLockGuard guard(statsLock());
    return m_bHasSessionInfo;
}

std::string VPNStatsBase::getStatValue(const std::string& label) const
{
    CManualLockGuard guard(statsLock());
    const auto statistic = m_statisticsMap.find(label);
    if (statistic != m_statisticsMap.end())
        return statistic->second;
    const auto session = m_sessionMap.find(label);
    if (session != m_sessionMap.end() && !session->second.empty())
        return session->second;
    return NotAvailable();
}

void VPNStatsBase::setStatValue(const std::string& label, const std::string& value)
{
    setStatValue(m_statisticsMap, label, value);
}

// Locks although it is static, because the map passed in belongs to a shared statistics object.
// Callers that already hold the lock simply enter it again.
void VPNStatsBase::setStatValue(StatMap& map, const std::string& label, const std::string& value)
{
    CManualLockGuard guard(statsLock());
    // emplace does not overwrite an existing key, so the old entry must go first. Label and value
    // must therefore not refer to the entry being replaced.
    map.erase(label);
    map.emplace(label, value);
}

VPNStatsBase::StatMap VPNStatsBase::getStatsMap() const
{
    CManualLockGuard guard(statsLock());
    return m_statisticsMap;
}

VPNStatsBase::StatMap VPNStatsBase::getSessionStatsMap() const
{
    CManualLockGuard guard(statsLock());
    return m_sessionMap;
}

// The guard ends with the return, so it does not cover the caller's walk through the list. Readers
// should walk the list of their own copy; the same holds for the three getters below.
std::list<RouteInfo*>& VPNStatsBase::getSecureRoutes()
{
    CManualLockGuard guard(statsLock());
    return m_secureRoutes;
}

std::list<RouteInfo*>& VPNStatsBase::getNonsecureRoutes()
{
    CManualLockGuard guard(statsLock());
    return m_nonsecureRoutes;
}

std::list<ProtocolInfo*>& VPNStatsBase::getProtocolInfo()
{
    CManualLockGuard guard(statsLock());
    return m_protocolInfo;
}

std::list<FirewallInfo*>& VPNStatsBase::getFirewallInfo()
{
    CManualLockGuard guard(statsLock());
    return m_firewallInfo;
}

// Deletes the records themselves, so pointers taken earlier from getProtocolInfo must not be used
// afterwards.
void VPNStatsBase::clearProtocolInfo()
{
    CManualLockGuard guard(statsLock());
    DeleteAll(m_protocolInfo);
}

// Only the list is emptied. The applied route counts keep their values, which the report ignores
// while the list is empty.
void VPNStatsBase::clearSecureRoutes()
{
    CManualLockGuard guard(statsLock());
    DeleteAll(m_secureRoutes);
}

void VPNStatsBase::clearNonSecureRoutes()
{
    CManualLockGuard guard(statsLock());
    DeleteAll(m_nonsecureRoutes);
}

void VPNStatsBase::clearFirewallInfo()
{
    CManualLockGuard guard(statsLock());
    DeleteAll(m_firewallInfo);
}
