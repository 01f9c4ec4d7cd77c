// The statistics as the agent's state, session-info and statistics messages
// fill them. Messages are built on the agent's side and read back from their
// frames, as the IPC thread receives them.
#include <gtest/gtest.h>

#include <boost/container_hash/hash.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>

#include "CatalogFixtures.h"
#include "StatsTestSupport.h"
#include "ScopedTempDir.h"
#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "api/VPNStats.h"
#include "foundation/HashCombine.h"
#include "foundation/IMsgCatalogConfigCB.h"
#include "foundation/MsgCatalog.h"
#include "ipc/CExtensibleStats.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"

namespace {

// The label is bound by reference, so building the table does not read the string. That keeps the
// table independent of the order in which static objects of different source files are
// constructed.
struct Counter {
    const std::string& label;
    StatType type;
};
// These are the 20 plain numbers. Time Connected and Session Disconnect are left out because they
// are shown as formatted text, and the tests check them by hand.
const Counter kCounters[] = {
    {VPNStats::EncryptedBytesSent, STAT_ENCRYPTED_BYTES_SENT},
    {VPNStats::EncryptedBytesReceived, STAT_ENCRYPTED_BYTES_RECEIVED},
    {VPNStats::EncryptedPacketsSent, STAT_ENCRYPTED_PACKETS_SENT},
    {VPNStats::EncryptedPacketsReceived, STAT_ENCRYPTED_PACKETS_RECEIVED},
    {VPNStats::BytesSent, STAT_BYTES_SENT},
    {VPNStats::BytesReceived, STAT_BYTES_RECEIVED},
    {VPNStats::PacketsSent, STAT_PACKETS_SENT},
    {VPNStats::PacketsReceived, STAT_PACKETS_RECEIVED},
    {VPNStats::ControlBytesSent, STAT_CONTROL_BYTES_SENT},
    {VPNStats::ControlBytesReceived, STAT_CONTROL_BYTES_RECEIVED},
    {VPNStats::ControlPacketsSent, STAT_CONTROL_PACKETS_SENT},
    {VPNStats::ControlPacketsReceived, STAT_CONTROL_PACKETS_RECEIVED},
    {VPNStats::CompressedBytesSent, STAT_COMPRESSED_BYTES_SENT},
    {VPNStats::CompressedBytesReceived, STAT_COMPRESSED_BYTES_RECEIVED},
    {VPNStats::CompressedPacketsSent, STAT_COMPRESSED_PACKETS_SENT},
    {VPNStats::CompressedPacketsReceived, STAT_COMPRESSED_PACKETS_RECEIVED},
    {VPNStats::InboundDiscarded, STAT_INBOUND_DISCARDED},
    {VPNStats::OutboundDiscarded, STAT_OUTBOUND_DISCARDED},
    {VPNStats::InboundBypassed, STAT_INBOUND_BYPASSED},
    {VPNStats::OutboundBypassed, STAT_OUTBOUND_BYPASSED},
};

// The agent's statistics: traffic counter t counts base * t; the two times
// are present only when given.
std::unique_ptr<CStatisticsTlv> Statistics(uint64_t base, std::optional<uint64_t> connected,
                                           std::optional<uint64_t> toDisconnect)
{
    long rc = 0;
    CExtensibleStats stats(rc);
    // The multiplication is done in 64 bits because base is uint64_t; with a base of 1000000007
    // and type 20 the counter is 20000000140, well past 32 bits.
    for (const Counter& counter : kCounters)
        stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, counter.type, base * counter.type);
    stats.Aggregate();
    // An optional is used because 0 and absent differ: 0 seconds to disconnect reads "Session
    // Expiring", while an absent value reads "None".
    if (connected)
        stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED, *connected);
    if (toDisconnect)
        stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT, *toDisconnect);
    CStatisticsTlv message(rc);
    // An expectation and not an assertion, since a gtest assertion can return only from a void
    // function.
    EXPECT_EQ(0, message.SetStatisticsInfo(stats));
    // The caller owns the message read back. Tests often use it as a temporary, which is enough
    // because the statistics keep their own values after the call.
    return Received<CStatisticsTlv>(message);
}

// Collects the seven outputs of setStateInfo and its return value, so that a test can name the one
// it checks. The members start at zero, so no test reads an uninitialised value.
struct StateOut {
    STATE state{};
    VPNCON_SUBSTATE subState{};
    STATE mgmtState{};
    VPNCON_SUBSTATE mgmtSubState{};
    NETENV_STATE netEnv{};
    NETCTRL_STATE netCtrl{};
    NETWORK_TYPE netType{};
    bool result = false;
};

StateOut ApplyState(VPNStatsBase& stats, const CStateTlv& sent)
{
    // The received message is kept in a variable for the length of the call and freed on return;
    // the outputs are plain values and do not point into it.
    auto received = Received<CStateTlv>(sent);
    StateOut out;
    out.result = stats.setStateInfo(received.get(), out.state, out.subState, out.mgmtState, out.mgmtSubState,
                                    out.netEnv, out.netCtrl, out.netType);
    return out;
}

// Appends one entry to each of the four parallel lists, so the first call describes tunnel 0, the
// second tunnel 1. It does not touch the tunnel count, which the caller must set to match.
void AddTunnel(CStateTlv& state, STATE tunnelState, ProtocolVersion version, ProtocolCipher cipher,
               COMPR_ALGORITHM compression)
{
    state.addTunnelState(tunnelState);
    state.addTunnelProtocolVersion(version);
    state.addTunnelProtocolCipher(cipher);
    state.addTunnelComprAlgorithm(compression);
}

// Gives each route as network/prefix, followed by a space and the host names if there are any, so
// that whole lists compare in order. It dereferences each pointer, so the list must hold no null
// records.
std::vector<std::string> RouteTexts(std::list<RouteInfo*>& routes)
{
    std::vector<std::string> texts;
    for (const RouteInfo* route : routes)
        texts.push_back(route->getNetwork() + "/" + route->getSubnet() +
                        (route->getHostNames().empty() ? "" : " " + route->getHostNames()));
    return texts;
}

// Uses the stream operator of the rule, which ends its text with a space; the expected strings
// therefore end with one too. Null records are not allowed here either.
std::vector<std::string> RuleTexts(std::list<FirewallInfo*>& rules)
{
    std::vector<std::string> texts;
    for (FirewallInfo* rule : rules) {
        std::ostringstream out;
        out << *rule;
        texts.push_back(out.str());
    }
    return texts;
}

} // namespace

TEST(VPNStatsCounters, StatisticsMessageFillsEveryCounter)
{
    VPNStats stats;
    // Counters beyond 32 bits keep every digit.
    auto message = Statistics(1000000007ULL, 3725, 3660);
    stats.setConnectionStatistics(message.get());
    // Each counter has a different expected value, so a label wired to the wrong counter fails and
    // is named in the message.
    for (const Counter& counter : kCounters)
        EXPECT_EQ(std::to_string(1000000007ULL * counter.type), stats.getStatValue(counter.label)) << counter.label;
    EXPECT_EQ("01:02:05", stats.getStatValue(VPNStats::TimeConnected));
    EXPECT_EQ("1 Hour 1 Minute Remaining", stats.getStatValue(VPNStats::SessionDisconnect));
    // 20 counters and two times. An extra or misspelt key would raise the number even if the
    // checks above passed.
    EXPECT_EQ(22u, stats.getStatsMap().size());

    // A later message replaces every value; an absent counter reads 0.
    long rc = 0;
    // Only Bytes Sent is present, so any number or time left over from the first message would
    // show up in the checks below.
    CExtensibleStats sparse(rc);
    sparse.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_BYTES_SENT, 7);
    sparse.Aggregate();
    CStatisticsTlv sent(rc);
    sent.SetStatisticsInfo(sparse);
    stats.setConnectionStatistics(Received<CStatisticsTlv>(sent).get());
    EXPECT_EQ("7", stats.getStatValue(VPNStats::BytesSent));
    EXPECT_EQ("0", stats.getStatValue(VPNStats::BytesReceived));
    EXPECT_EQ("00:00:00", stats.getStatValue(VPNStats::TimeConnected));
    EXPECT_EQ("None", stats.getStatValue(VPNStats::SessionDisconnect));

    // A null message is ignored by both calls: it neither crashes nor resets, so Bytes Sent keeps
    // its 7.
    stats.setConnectionStatistics(nullptr);
    stats.setIndividualStats(nullptr);
    EXPECT_EQ("7", stats.getStatValue(VPNStats::BytesSent));
}

TEST(VPNStatsCounters, TimeTexts)
{
    // The day field appears only once a full day is reached: 86399 is 23:59:59 and 86400 is
    // 01:00:00:00. 90061 is 86400 + 3600 + 60 + 1, one of each unit.
    const std::pair<uint64_t, const char*> connected[] = {
        {0, "00:00:00"}, {59, "00:00:59"}, {86399, "23:59:59"}, {86400, "01:00:00:00"}, {90061, "01:01:01:01"},
    };
    for (const auto& [seconds, text] : connected) {
        // New statistics for each row, so a text left by the previous row cannot make this one
        // pass.
        VPNStats stats;
        stats.setConnectionStatistics(Statistics(1, seconds, std::nullopt).get());
        EXPECT_EQ(text, stats.getStatValue(VPNStats::TimeConnected)) << seconds;
    }
    // At most two neighbouring units are shown, and the rest is cut off, not rounded: 3599 gives
    // 59 minutes. From one day on, minutes are dropped, so 86460, a day and a minute, reads "1 Day
    // Remaining", while 90000 reads "1 Day 1 Hour Remaining". A unit with the value 1 is written
    // in the singular.
    const std::pair<uint64_t, const char*> toDisconnect[] = {
        {0, "Session Expiring"},
        {59, "Less Than 1 Minute Remaining"},
        {60, "1 Minute Remaining"},
        {3599, "59 Minutes Remaining"},
        {3600, "1 Hour Remaining"},
        {3660, "1 Hour 1 Minute Remaining"},
        {7200, "2 Hours Remaining"},
        {86460, "1 Day Remaining"},
        {90000, "1 Day 1 Hour Remaining"},
        {2 * 86400 + 3 * 3600 + 59, "2 Days 3 Hours Remaining"},
    };
    for (const auto& [seconds, text] : toDisconnect) {
        VPNStats stats;
        stats.setConnectionStatistics(Statistics(1, 0, seconds).get());
        EXPECT_EQ(text, stats.getStatValue(VPNStats::SessionDisconnect)) << seconds;
    }
}

TEST(VPNStatsLookup, WhichMapAnswersAndValuesAreCopies)
{
    VPNStats stats;
    EXPECT_EQ("Not Available", stats.getStatValue(VPNStats::BytesSent));
    // An empty value that was stored in the statistics map is returned as it is; "Not Available"
    // is the answer for a value that was never stored. The session map below treats empty values
    // differently.
    stats.setStatValue(VPNStats::BytesSent, "");
    EXPECT_EQ("", stats.getStatValue(VPNStats::BytesSent));
    // The session map is reached through the session-info reader; an empty
    // server name from the agent reads as not available.
    long rc = 0;
    CSessionInfoTlv info(rc);
    info.setSGHostName("");
    info.setClientIPv4Addr("192.0.2.10");
    stats.setSessionInfo(Received<CSessionInfoTlv>(info).get());
    EXPECT_EQ("Not Available", stats.getStatValue(VPNStats::ServerHostName));
    EXPECT_EQ("192.0.2.10", stats.getStatValue(VPNStats::ClientAddress));

    // A value outlives later changes of the statistics it came from.
    static_assert(!std::is_reference_v<decltype(stats.getStatValue(VPNStats::BytesSent))>);
    stats.setStatValue(VPNStats::BytesSent, "first");
    // auto&& would bind to the map entry itself if the getter returned a reference, and held would
    // then change to "second" or dangle after the clearing. With a returned value it extends the
    // life of the copy.
    auto&& held = stats.getStatValue(VPNStats::BytesSent);
    stats.setStatValue(VPNStats::BytesSent, "second");
    stats.ClearConnectionStatistics();
    EXPECT_EQ("first", held);
}

TEST(VPNStatsState, AggregateStateRefinesConnected)
{
    // The aggregate state counts only while the session is connected, and then only reconnecting
    // and paused replace it. A disconnected aggregate leaves the session connected, and a session
    // that is already disconnecting ignores the aggregate.
    const struct {
        STATE session;
        std::optional<STATE> aggregate;
        STATE expected;
    } cases[] = {
        {STATE_CONNECTED, STATE_RECONNECTING, STATE_RECONNECTING},
        {STATE_CONNECTED, STATE_PAUSED, STATE_PAUSED},
        {STATE_CONNECTED, STATE_DISCONNECTED, STATE_CONNECTED},
        {STATE_CONNECTED, STATE_CONNECTED, STATE_CONNECTED},
        {STATE_CONNECTED, std::nullopt, STATE_CONNECTED},
        {STATE_DISCONNECTING, STATE_RECONNECTING, STATE_DISCONNECTING},
    };
    for (const auto& c : cases) {
        long rc = 0;
        CStateTlv state(rc);
        state.setSessionState(c.session);
        // Set in each row, so that a dropped sub-state can be told from one that was never sent.
        // Reconnecting in place of connected must give the normal sub-state; disconnecting, which
        // stays as sent, must keep this one.
        state.setSessionSubState(VPNCON_SUBSTATE_SESSION_EXPIRING);
        if (c.aggregate)
            state.setAggregateTunnelState(*c.aggregate);
        VPNStats stats;
        const StateOut out = ApplyState(stats, state);
        EXPECT_EQ(c.expected, out.state);
        // A refined state drops the sub-state it came with.
        EXPECT_EQ(c.expected == c.session ? VPNCON_SUBSTATE_SESSION_EXPIRING : VPNCON_SUBSTATE_NORMAL, out.subState);
        // The stored text has to be built from the refined state and its sub-state, not from the
        // values in the message.
        EXPECT_EQ(StateText(c.expected, out.subState), stats.getSessionStatsMap()[VPNStats::State]);
    }
}

TEST(VPNStatsState, DefaultsNetworkValuesAndManagementTunnel)
{
    long rc = 0;
    CStateTlv empty(rc);
    VPNStats stats;
    // A message without a single field is still readable: the call returns true and fills each
    // output with its default, disconnected for both the session and the management tunnel.
    StateOut out = ApplyState(stats, empty);
    EXPECT_TRUE(out.result);
    EXPECT_EQ(STATE_DISCONNECTED, out.state);
    EXPECT_EQ(STATE_DISCONNECTED, out.mgmtState);
    EXPECT_EQ(32u, out.netEnv);
    EXPECT_EQ(NETCTRL_AVAILABLE, out.netCtrl);
    EXPECT_EQ(NETWORK_TYPE_UNDEFINED, out.netType);
    EXPECT_TRUE(stats.getProtocolInfo().empty());

    CStateTlv state(rc);
    state.setSessionState(STATE_CONNECTED);
    state.setNetEnvState(NETENV_CAPTIVE_PORTAL);
    state.setNetCtrlState(NETCTRL_BLOCKED);
    state.setNetType(NETWORK_TYPE_TRUSTED);
    state.setMgmtTunSessionState(STATE_CONNECTING);
    state.setMgmtTunSessionSubState(VPNCON_SUBSTATE_INDEFINITE_DELAY);
    state.setMgmtTunSGHostName("mgmt.example.test");
    state.SetMUSStatus(MUS_STATUS_ENABLED);
    state.SetMUSHostAddr("mus.example.test");
    out = ApplyState(stats, state);
    EXPECT_EQ(NETENV_CAPTIVE_PORTAL, out.netEnv);
    EXPECT_EQ(NETCTRL_BLOCKED, out.netCtrl);
    EXPECT_EQ(NETWORK_TYPE_TRUSTED, out.netType);
    EXPECT_EQ(STATE_CONNECTING, out.mgmtState);
    EXPECT_EQ(VPNCON_SUBSTATE_INDEFINITE_DELAY, out.mgmtSubState);
    // This is used as a snapshot for the two lookups below; the operator[] on it would add an
    // empty entry for a missing key, which then fails the comparison.
    auto session = stats.getSessionStatsMap();
    // The management text depends on four inputs: state, sub-state, network environment and the
    // host name of the management gateway. The network environment is the one sent in the same
    // message.
    EXPECT_EQ(StateText(STATE_CONNECTING, VPNCON_SUBSTATE_INDEFINITE_DELAY, NETENV_CAPTIVE_PORTAL, "mgmt.example.test"),
              session[VPNStats::MgmtTunState]);
    EXPECT_EQ(ClientIfcBase::getNetworkStatusSimpleText(NETENV_CAPTIVE_PORTAL, NETCTRL_BLOCKED),
              session[VPNStats::NetworkStatus]);
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::MUSStatus));
    EXPECT_EQ("mus.example.test", stats.getStatValue(VPNStats::MUSHost));

    // 7 stands for a status outside the known values, which must give a text of its own and not
    // pass for enabled or disabled.
    for (const auto& [status, text] : {std::pair{MUS_STATUS_DISABLED, "Disabled"},
                                       std::pair{static_cast<MUS_STATUS>(7), "Unconfirmed"}}) {
        CStateTlv mus(rc);
        mus.setSessionState(STATE_CONNECTED);
        mus.SetMUSStatus(status);
        // The same statistics are used again on purpose. These messages carry no host, so the host
        // name from the earlier message must give way to "Not Available".
        ApplyState(stats, mus);
        EXPECT_EQ(text, stats.getStatValue(VPNStats::MUSStatus));
        EXPECT_EQ("Not Available", stats.getStatValue(VPNStats::MUSHost));
    }
}

TEST(VPNStatsState, ConnectingForgetsTheLastSession)
{
    VPNStats stats;
    stats.setSessionInfo(FullSessionInfo().get());
    EXPECT_EQ("192.0.2.10", stats.getStatValue(VPNStats::ClientAddress));
    long rc = 0;
    CStateTlv connected(rc);
    connected.setSessionState(STATE_CONNECTED);
    // A connected state leaves the session values alone, so session info that arrived before the
    // state message survives it.
    ApplyState(stats, connected);
    EXPECT_EQ("192.0.2.10", stats.getStatValue(VPNStats::ClientAddress));
    CStateTlv connecting(rc);
    connecting.setSessionState(STATE_CONNECTING);
    ApplyState(stats, connecting);
    EXPECT_EQ("Not Available", stats.getStatValue(VPNStats::ClientAddress));
    EXPECT_EQ("Not Available", stats.getStatValue(VPNStats::ServerHostName));
    // The connecting state clears the session values but must still leave its own text behind, so
    // the State entry has to be there after the clearing.
    EXPECT_EQ(1u, stats.getSessionStatsMap().count(VPNStats::State));
}

TEST(VPNStatsState, TunnelRecords)
{
    long rc = 0;
    CStateTlv two(rc);
    two.setSessionState(STATE_CONNECTED);
    two.setTunnelCount(2);
    // The index counts from 0, so 1 marks the second tunnel added. Without this check on both
    // records, an active flag stuck to the first tunnel would go unnoticed.
    two.setActiveTunnelIndex(1);
    AddTunnel(two, STATE_CONNECTED, PROTOCOL_VERSION_TLS_1_2, PROTOCOL_CIPHER_FIRST, COMPR_NONE);
    AddTunnel(two, STATE_RECONNECTING, PROTOCOL_VERSION_DTLS_1_2, PROTOCOL_CIPHER_LAST, COMPR_DEFLATE);
    VPNStats stats;
    EXPECT_TRUE(ApplyState(stats, two).result);
    auto& records = stats.getProtocolInfo();
    ASSERT_EQ(2u, records.size());
    // Plain pointers into the list that stats holds. The next state message replaces the records,
    // so they must not be used after that point.
    const ProtocolInfo* first = records.front();
    const ProtocolInfo* second = records.back();
    EXPECT_FALSE(first->isActive());
    EXPECT_TRUE(second->isActive());
    EXPECT_EQ(StateText(STATE_CONNECTED), first->getProtocolValue(ProtocolInfo::State));
    EXPECT_EQ(CProtocolTranslator::ProtocolVersionToString(PROTOCOL_VERSION_DTLS_1_2),
              second->getProtocolValue(ProtocolInfo::Protocol));
    EXPECT_EQ(CProtocolTranslator::ProtocolCipherToString(PROTOCOL_CIPHER_LAST),
              second->getProtocolValue(ProtocolInfo::Cipher));

    // The second tunnel's cipher is missing: that tunnel is skipped and the
    // message reported unreadable; the next state message starts afresh.
    CStateTlv broken(rc);
    // Two states, two versions and two compressions, but one cipher. The first tunnel is complete
    // and gives the one record expected below; the two records of the previous message are gone.
    broken.setSessionState(STATE_CONNECTED);
    broken.setTunnelCount(2);
    broken.addTunnelState(STATE_CONNECTED);
    broken.addTunnelState(STATE_CONNECTED);
    broken.addTunnelProtocolVersion(PROTOCOL_VERSION_TLS_1_2);
    broken.addTunnelProtocolVersion(PROTOCOL_VERSION_TLS_1_2);
    broken.addTunnelProtocolCipher(PROTOCOL_CIPHER_FIRST);
    broken.addTunnelComprAlgorithm(COMPR_NONE);
    broken.addTunnelComprAlgorithm(COMPR_NONE);
    EXPECT_FALSE(ApplyState(stats, broken).result);
    EXPECT_EQ(1u, stats.getProtocolInfo().size());

    // A tunnel count the message cannot hold is refused at once, not walked.
    CStateTlv absurd(rc);
    absurd.setSessionState(STATE_CONNECTED);
    // 4000000000 still fits an unsigned 32-bit count, so the message can be built, but it holds
    // the values of just one tunnel.
    absurd.setTunnelCount(4000000000u);
    AddTunnel(absurd, STATE_CONNECTED, PROTOCOL_VERSION_TLS_1_2, PROTOCOL_CIPHER_FIRST, COMPR_NONE);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ApplyState(stats, absurd).result);
    // The result would be false even after a walk over four billion missing tunnels, so the time
    // limit is what tells a quick refusal from a long loop. The steady clock is not moved by
    // changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The one tunnel that is present stays readable, although the call as a whole reports failure.
    EXPECT_EQ(1u, stats.getProtocolInfo().size());
}

TEST(VPNStatsSession, SessionInfoFillsEveryValue)
{
    VPNStats stats;
    EXPECT_FALSE(stats.hasSessionInfo());
    // This one call has to fill the value map, both route lists and the rules, which are checked
    // in turn below.
    stats.setSessionInfo(FullSessionInfo().get());
    EXPECT_TRUE(stats.hasSessionInfo());
    const std::pair<const std::string&, const char*> values[] = {
        {VPNStats::ClientAddress, "192.0.2.10"},
        {VPNStats::ClientAddressV6, "2001:db8::10"},
        {VPNStats::ServerAddress, "198.51.100.1"},
        {VPNStats::ServerHostName, "vpn.example.test"},
        {VPNStats::ProxyAddress, "192.0.2.99"},
        {VPNStats::ProxyHostName, "proxy.example.test"},
        {VPNStats::ProxyPort, "8080"},
        {VPNStats::TunnelingMode, "Split Include"},
        {VPNStats::TunnelingModeV6, "N/A"},
        {VPNStats::DynamicTunnelExclusion, "None"},
        {VPNStats::DynamicTunnelInclusion, "intranet.example.test"},
        {VPNStats::FipsMode, "Enabled"},
        {VPNStats::TrustedNetworkDetectionMode, "Enabled"},
        {VPNStats::AlwaysOnMode, "Enabled"},
        {VPNStats::DAPMessage, "Access limited by policy"},
        {VPNStats::AdministrativeDomain, "Corp"},
        {VPNStats::ProfileName, "Example Profile"},
    };
    // The label is printed on failure because many rows share the texts "Enabled" and "N/A"-like
    // short values.
    for (const auto& [label, value] : values)
        EXPECT_EQ(value, stats.getStatValue(label)) << label;

    // A dynamic route appears as a single host, /32 or /128, with its name attached. IPv6 networks
    // are written in capitals with the zero groups spelled out, whereas the client's IPv6 address
    // above keeps its short form.
    EXPECT_EQ((std::vector<std::string>{"10.1.0.0/16", "172.16.0.0/12", "10.9.8.7/32 wiki.example.test",
                                        "2001:DB8:1:0:0:0:0:0/48"}),
              RouteTexts(stats.getSecureRoutes()));
    EXPECT_EQ((std::vector<std::string>{"192.168.1.0/24", "2001:DB8:FF:0:0:0:0:1/128 cdn.example.test"}),
              RouteTexts(stats.getNonsecureRoutes()));
    EXPECT_EQ((std::vector<std::string>{"Public Allow TCP 0-65535 10.0.0.0/8 443 ",
                                        "Private Deny UDP 0-65535 192.0.2.0/24 1000-2000 "}),
              RuleTexts(stats.getFirewallInfo()));

    // Each message replaces the lists; a missing Always On value leaves the
    // three modes as they were, even with an operating mode present.
    long rc = 0;
    CSessionInfoTlv next(rc);
    // The protocol value 7 is not a known one and falls back to the placeholder text. Equal first
    // and last ports collapse to one number, so 53 to 53 is shown as "53".
    next.AddFwRule(Rule(FW_INTERFACE_PUBLIC, FW_PERMISSION_ALLOW, static_cast<FW_Protocol>(7), 53, 53, "0.0.0.0", 0));
    // Mode 0 would turn all three modes off if it were applied. With no Always On value in the
    // message it is not applied, so FipsMode below still reads "Enabled".
    next.SetClientOperatingMode(0);
    next.SetQuarantineState(QUARANTINE_STATE_QUARANTINED);
    stats.setSessionInfo(Received<CSessionInfoTlv>(next).get());
    EXPECT_EQ((std::vector<std::string>{"Public Allow UKNOWN 0-65535 0.0.0.0/0 53 "}),
              RuleTexts(stats.getFirewallInfo()));
    // The lists and the single values follow different rules: a message without routes empties the
    // route list, but a message without a client address keeps the old address.
    EXPECT_TRUE(stats.getSecureRoutes().empty());
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::FipsMode));
    EXPECT_EQ("192.0.2.10", stats.getStatValue(VPNStats::ClientAddress));
    // The quarantine state is shown through the network status entry, the same one that state
    // messages write.
    EXPECT_EQ(ClientIfcBase::getQuarantinedStatusText(), stats.getSessionStatsMap()[VPNStats::NetworkStatus]);
}

TEST(VPNStatsSession, OperatingModesAndManagementTunnel)
{
    VPNStats stats;
    // 16 is the bit for Always On, so that mode alone reads "Enabled". The other two are written
    // as "Disabled" and not left unset.
    stats.setClientOperatingMode(16);
    EXPECT_EQ("Disabled", stats.getStatValue(VPNStats::FipsMode));
    EXPECT_EQ("Disabled", stats.getStatValue(VPNStats::TrustedNetworkDetectionMode));
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::AlwaysOnMode));

    // Always On read as on adds the mode bit to what the agent reported.
    long rc = 0;
    CSessionInfoTlv alwaysOn(rc);
    // 1 is the bit for FIPS. With Always On sent as off, the bit 16 is not added, so Always On
    // goes back from "Enabled" to "Disabled".
    alwaysOn.SetClientOperatingMode(1);
    alwaysOn.SetAlwaysOnVPN(ALWAYS_ON_VPN_OFF);
    stats.setSessionInfo(Received<CSessionInfoTlv>(alwaysOn).get());
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::FipsMode));
    EXPECT_EQ("Disabled", stats.getStatValue(VPNStats::AlwaysOnMode));

    CSessionInfoTlv management(rc);
    management.SetClientOperatingMode(8);
    management.SetAlwaysOnVPN(ALWAYS_ON_VPN_ON);
    // 8 is the bit for trusted network detection, and Always On adds its own. Neither contains the
    // FIPS bit, yet FIPS stays "Enabled": setTNDInfo updates the other two modes and leaves that
    // one alone.
    stats.setTNDInfo(*Received<CSessionInfoTlv>(management));
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::TrustedNetworkDetectionMode));
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::AlwaysOnMode));
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::FipsMode));
}

TEST(VPNStatsSession, SessionInfoKeepsTheLastStateTexts)
{
    VPNStats stats;
    long rc = 0;
    CStateTlv connected(rc);
    connected.setSessionState(STATE_CONNECTED);
    ApplyState(stats, connected);
    CStateTlv connecting(rc);
    connecting.setSessionState(STATE_CONNECTING);
    ApplyState(stats, connecting);
    // Session info can follow a state message, and filling it must not wipe the two state texts,
    // which the agent does not send again with it.
    stats.setSessionInfo(FullSessionInfo().get());
    EXPECT_EQ(StateText(STATE_CONNECTING), stats.getSessionStatsMap()[VPNStats::State]);
    EXPECT_EQ(1u, stats.getSessionStatsMap().count(VPNStats::MgmtTunState));
}

TEST(VPNStatsSession, TextsComeFromTheCatalogue)
{
    TestCatalogConfig catalogs;
    // The catalogue is bound before the first lookup, and catalogs stays in scope for the whole
    // test, so each text below is looked up in Spanish.
    catalogs.Bind("es");
    VPNStats stats;
    EXPECT_EQ("No disponible", stats.getStatValue(VPNStats::ClientAddress));
    EXPECT_EQ("Modo de conexión (IPv4):", VPNStats::getTranslatedLabel(VPNStats::TunnelingMode));
    stats.setSessionInfo(FullSessionInfo().get());
    EXPECT_EQ("Inclusión dividida", stats.getStatValue(VPNStats::TunnelingMode));
    EXPECT_EQ("Ninguno", stats.getStatValue(VPNStats::DynamicTunnelExclusion));
    EXPECT_EQ("Activado", stats.getStatValue(VPNStats::FipsMode));
    // The agent sends "Corp", so this value goes through the catalogue as well, not just the texts
    // the client makes itself.
    EXPECT_EQ("Corporativo", stats.getStatValue(VPNStats::AdministrativeDomain));

    // In Spanish the word for what remains comes first and the two units are joined by "y", so the
    // text cannot be made by adding a fixed ending to the numbers. 3 * 3600 + 120 is 3 hours and 2
    // minutes.
    const std::pair<uint64_t, const char*> toDisconnect[] = {
        {0, "La sesión caduca"},
        {30, "Queda: Menos de 1 minuto"},
        {60, "Queda: 1 minuto"},
        {3 * 3600 + 120, "Quedan: 3 horas y 2 minutos"},
        {86400 + 3600, "Quedan: 1 día y 1 hora"},
        {5 * 86400, "Queda: 5 días"},
    };
    for (const auto& [seconds, text] : toDisconnect) {
        stats.setConnectionStatistics(Statistics(1, 0, seconds).get());
        EXPECT_EQ(text, stats.getStatValue(VPNStats::SessionDisconnect)) << seconds;
    }
    // Without a disconnect time the answer is the translated "None", not the expiring text that 0
    // seconds gives.
    stats.setConnectionStatistics(Statistics(1, 0, std::nullopt).get());
    EXPECT_EQ("Ninguno", stats.getStatValue(VPNStats::SessionDisconnect));

    long rc = 0;
    CStateTlv state(rc);
    state.setSessionState(STATE_CONNECTED);
    state.SetMUSStatus(MUS_STATUS_DISABLED);
    ApplyState(stats, state);
    EXPECT_EQ("Desactivado", stats.getStatValue(VPNStats::MUSStatus));
    EXPECT_EQ("No disponible", stats.getStatValue(VPNStats::MUSHost));
}

TEST(VPNStatsCopy, CopiesAreDeepAndSkipNullRecords)
{
    VPNStats stats;
    stats.setSessionInfo(FullSessionInfo().get());
    stats.setConnectionStatistics(Statistics(3, 61, 60).get());
    // Three of the lists get a null record at their end, to show that copying passes over it and
    // does not dereference it.
    stats.getProtocolInfo().push_back(nullptr);
    stats.getSecureRoutes().push_back(nullptr);
    stats.getFirewallInfo().push_back(nullptr);

    // The reference makes this a real self-assignment without the compiler warning about it.
    VPNStats& self = stats;
    stats = self;
    // Four routes and the null record. An assignment that cleared its target before copying would
    // leave nothing, and one that copied onto itself would lose the null.
    EXPECT_EQ(5u, stats.getSecureRoutes().size());
    EXPECT_EQ("00:01:01", stats.getStatValue(VPNStats::TimeConnected));

    VPNStats copy(stats);
    // The copy has the four real routes and two real rules. Its protocol list is empty because the
    // source held nothing but the null record.
    EXPECT_EQ(4u, copy.getSecureRoutes().size());
    EXPECT_EQ(2u, copy.getFirewallInfo().size());
    EXPECT_TRUE(copy.getProtocolInfo().empty());
    EXPECT_TRUE(copy.hasSessionInfo());
    EXPECT_EQ(stats.getStatsMap(), copy.getStatsMap());
    EXPECT_EQ(stats.getSessionStatsMap(), copy.getSessionStatsMap());
    EXPECT_TRUE(copy.IsFirewallInfoEqual(copy));

    // Emptying the source shows that the copy has records of its own. With shared pointers the
    // next line would read a freed route.
    stats.clearSecureRoutes();
    stats.clearFirewallInfo();
    EXPECT_EQ("10.1.0.0", copy.getSecureRoutes().front()->getNetwork());
    // An empty rule list and a list of two are not equal, even though both came from the same
    // session.
    EXPECT_FALSE(stats.IsFirewallInfoEqual(copy));

    VPNStats assigned;
    // Assignment is checked apart from the copy constructor, because it has to fill an object that
    // already exists.
    assigned = copy;
    EXPECT_EQ(RouteTexts(copy.getNonsecureRoutes()), RouteTexts(assigned.getNonsecureRoutes()));
}

TEST(VPNStatsCopy, ClearingTheSessionKeepsWhatTheUserStillSees)
{
    VPNStats stats;
    long rc = 0;
    CStateTlv state(rc);
    state.setSessionState(STATE_CONNECTED);
    state.setTunnelCount(1);
    AddTunnel(state, STATE_CONNECTED, PROTOCOL_VERSION_TLS_1_2, PROTOCOL_CIPHER_LAST, COMPR_DEFLATE);
    ApplyState(stats, state);
    stats.setSessionInfo(FullSessionInfo().get());
    stats.setConnectionStatistics(Statistics(5, 100, 100).get());
    // This ends the session for hasSessionInfo only; the values stay readable, and the clearing
    // below decides which of them go.
    stats.setDisconnected();
    EXPECT_FALSE(stats.hasSessionInfo());

    ASSERT_TRUE(stats.ClearVPNSessionStats());
    // The server name, the policy message and the modes survive the clearing. The addresses, proxy
    // port, tunnel mode and profile name in the list below do not.
    EXPECT_EQ("vpn.example.test", stats.getStatValue(VPNStats::ServerHostName));
    EXPECT_EQ("Access limited by policy", stats.getStatValue(VPNStats::DAPMessage));
    EXPECT_EQ("Enabled", stats.getStatValue(VPNStats::AlwaysOnMode));
    // Pointers are used because a braced list cannot hold references, and the labels need not be
    // copied.
    for (const std::string* label : {&VPNStats::ClientAddress, &VPNStats::ServerAddress, &VPNStats::ProxyPort,
                                     &VPNStats::TunnelingMode, &VPNStats::ProfileName, &VPNStats::MUSHost})
        EXPECT_EQ("Not Available", stats.getStatValue(*label)) << *label;
    // Cleared counters read "0", not "Not Available", which is what statistics that were never
    // filled would give.
    for (const Counter& counter : kCounters)
        EXPECT_EQ("0", stats.getStatValue(counter.label));
    EXPECT_EQ("00:00:00", stats.getStatValue(VPNStats::TimeConnected));
    EXPECT_EQ("None", stats.getStatValue(VPNStats::SessionDisconnect));
    // The tunnel record is not removed. It stays marked as active, and its state text changes to
    // disconnected.
    ASSERT_EQ(1u, stats.getProtocolInfo().size());
    EXPECT_TRUE(stats.getProtocolInfo().front()->isActive());
    EXPECT_EQ(StateText(STATE_DISCONNECTED), stats.getProtocolInfo().front()->getProtocolValue(ProtocolInfo::State));
    EXPECT_TRUE(stats.getSecureRoutes().empty());
    EXPECT_TRUE(stats.getNonsecureRoutes().empty());
    EXPECT_TRUE(stats.getFirewallInfo().empty());
}

TEST(VPNStatsTables, LabelTable)
{
    const char* const* table = VPNStatsBase::getVpnStatsStringTable();
    size_t count = 0;
    // The table has no stored length, so a null pointer must end it; without one this loop would
    // run past the array.
    while (table[count] != nullptr)
        ++count;
    // 47 entries, indexes 0 to 46. The first and last texts are checked as well, so an entry added
    // at one end and removed at the other does not slip through.
    EXPECT_EQ(47u, count);
    EXPECT_STREQ("Connection State: ", table[0]);
    EXPECT_STREQ("Management Connection State: ", table[46]);
    // The table entries checked above end with a space after the colon, while the labels do not,
    // so the two are not interchangeable as keys.
    EXPECT_EQ("Quorin Status:", VPNStats::MUSStatus);
    EXPECT_EQ("Connection Mode (IPv6):", VPNStats::TunnelingModeV6);
}

TEST(FirewallInfoTest, TextsAndComparison)
{
    // Interface and permission know the values 1 and 2, the protocol 1 to 4. The last row uses
    // values outside these ranges, each of which must give the fallback text for its field.
    const struct {
        uint32_t interface, permission, protocol;
        const char* expected;
    } cases[] = {
        {1, 1, 1, "Public Allow TCP "},  {2, 2, 2, "Private Deny UDP "}, {1, 2, 3, "Public Deny ICMP "},
        {2, 1, 4, "Private Allow ANY "}, {0, 9, 7, "Uknown Uknown UKNOWN "},
    };
    for (const auto& c : cases) {
        // The ports are passed as first and last, source before destination. 443 to 443 is shown
        // as "443", and 1000 to 2000 as "1000-2000".
        FirewallInfo rule(static_cast<FW_Interface>(c.interface), static_cast<FW_Permission>(c.permission),
                          static_cast<FW_Protocol>(c.protocol), 443, 443, 1000, 2000, "10.0.0.0", 8);
        EXPECT_EQ(c.expected, rule.getInterface() + " " + rule.getPermission() + " " + rule.getProtocol() + " ");
        EXPECT_EQ("443", rule.getSrcPortRange());
        EXPECT_EQ("1000-2000", rule.getDstPortRange());
        EXPECT_EQ("10.0.0.0/8", rule.getDstAddr());
    }

    long rc = 0;
    CSessionInfoTlv one(rc);
    one.AddFwRule(Rule(FW_INTERFACE_PUBLIC, FW_PERMISSION_ALLOW, FW_PROTOCOL_TCP, 443, 443, "10.0.0.0", 8));
    CSessionInfoTlv other(rc);
    // Differs from the first rule in the last port alone, so a comparison that looked only at the
    // start of the range would wrongly call them equal.
    other.AddFwRule(Rule(FW_INTERFACE_PUBLIC, FW_PERMISSION_ALLOW, FW_PROTOCOL_TCP, 443, 444, "10.0.0.0", 8));
    VPNStats a;
    VPNStats b;
    VPNStats none;
    // Two statistics without rules count as equal.
    EXPECT_TRUE(none.IsFirewallInfoEqual(a));
    a.setSessionInfo(Received<CSessionInfoTlv>(one).get());
    b.setSessionInfo(Received<CSessionInfoTlv>(other).get());
    EXPECT_FALSE(a.IsFirewallInfoEqual(b));
    EXPECT_FALSE(a.IsFirewallInfoEqual(none));
    // The new message replaces the rule in b and does not add to it, otherwise the lists would
    // have different lengths and the comparison would fail.
    b.setSessionInfo(Received<CSessionInfoTlv>(one).get());
    EXPECT_TRUE(a.IsFirewallInfoEqual(b));
}

TEST(RouteInfoTest, HashCombinesInOrder)
{
    // The shared 64-bit combine step, pinned by known answers.
    auto mix = HashCombineStep;
    // These are assertions because the expected hashes below are computed with mix; if the step
    // itself were wrong, the later comparisons would mean nothing.
    ASSERT_EQ(0xa55db391e20904c2ULL, mix(0, 0));
    ASSERT_EQ(0x30b3fc98529bf99eULL, mix(mix(0, 1), 2));

    RouteInfo plain("10.1.0.0", "16");
    RouteInfo dynamic("10.9.8.7", "32", "wiki.example.test");
    const std::string empty;
    // The route hash starts at 0 and takes in network, prefix and host names in that order. A
    // route without host names still mixes in the hash of the empty string, so the step is not
    // skipped.
    EXPECT_EQ(mix(mix(mix(0, boost::hash_value(std::string("10.1.0.0"))), boost::hash_value(std::string("16"))),
                  boost::hash_value(empty)),
              plain.getHashCode());
    EXPECT_EQ(RouteInfo(&plain).getHashCode(), plain.getHashCode());
    EXPECT_NE(plain.getHashCode(), dynamic.getHashCode());
    // The list hash folds the route hashes in the same way. A null entry is passed over
    // completely; mixing in a 0 for it would give a different result.
    EXPECT_EQ(mix(mix(0, plain.getHashCode()), dynamic.getHashCode()),
              RouteInfo::HashCombine({&plain, nullptr, &dynamic}));
    // The order of the routes is part of the hash, so the same routes in another order count as a
    // change.
    EXPECT_NE(RouteInfo::HashCombine({&plain, &dynamic}), RouteInfo::HashCombine({&dynamic, &plain}));
    // With no routes there is nothing to mix in, and the starting value 0 comes back.
    EXPECT_EQ(0u, RouteInfo::HashCombine({}));

    // A null source is accepted and gives a route with three empty fields.
    RouteInfo fromNull(nullptr);
    EXPECT_TRUE(fromNull.getNetwork().empty() && fromNull.getSubnet().empty() && fromNull.getHostNames().empty());
}
