// The statistics reports and the export to a file or to the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "StatsTestSupport.h"
#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "api/VPNStatsWriter.h"
#include "foundation/CLoggingMessages.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"
#include "net/PXUserAgent.h"

namespace {

// A connected session with one tunnel, routes of both kinds and two rules;
// traffic counter t counts t.
VPNStats ConnectedSession()
{
    VPNStats stats;
    long rc = 0;
    CStateTlv state(rc);
    // The values of a tunnel go into four separate lists that are matched by position, so the one
    // tunnel counted here needs one entry in each. A missing entry, such as a cipher, makes the
    // tunnel unreadable.
    state.setSessionState(STATE_CONNECTED);
    state.setTunnelCount(1);
    state.addTunnelState(STATE_CONNECTED);
    state.addTunnelProtocolVersion(PROTOCOL_VERSION_TLS_1_2);
    state.addTunnelProtocolCipher(PROTOCOL_CIPHER_LAST);
    state.addTunnelComprAlgorithm(COMPR_DEFLATE);
    STATE s, ms;
    VPNCON_SUBSTATE ss, mss;
    NETENV_STATE env;
    NETCTRL_STATE ctrl;
    NETWORK_TYPE type;
    // setStateInfo needs all seven outputs, but this helper wants just what the call leaves inside
    // stats. The temporary from Received lives until the call ends, which is as long as the
    // pointer is needed.
    stats.setStateInfo(Received<CStateTlv>(state).get(), s, ss, ms, mss, env, ctrl, type);

    stats.setSessionInfo(FullSessionInfo().get());

    CExtensibleStats counters(rc);
    // The loop relies on the traffic counters having consecutive StatType values, 1 for encrypted
    // bytes sent up to 20 for outbound bypassed. Since each counter holds its own number, two
    // swapped labels show up in the report.
    for (unsigned t = STAT_ENCRYPTED_BYTES_SENT; t <= STAT_OUTBOUND_BYPASSED; ++t)
        counters.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, static_cast<StatType>(t), t);
    counters.Aggregate();
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds, shown as 01:02:05; 3660 seconds is 1 hour
    // and 1 minute.
    counters.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED, 3725);
    counters.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT, 3660);
    CStatisticsTlv message(rc);
    message.SetStatisticsInfo(counters);
    stats.setConnectionStatistics(Received<CStatisticsTlv>(message).get());
    return stats;
}

// The lines are in alphabetical order of their labels, not in the order of the counters, so the
// numbers jump. Both the full and the short report are checked against this block.
const char* const kCounterLines =
    "    Bytes Received:  6\n"
    "    Bytes Sent:  5\n"
    "    Compressed Bytes Received:  14\n"
    "    Compressed Bytes Sent:  13\n"
    "    Compressed Packets Received:  16\n"
    "    Compressed Packets Sent:  15\n"
    "    Control Bytes Received:  10\n"
    "    Control Bytes Sent:  9\n"
    "    Control Packets Received:  12\n"
    "    Control Packets Sent:  11\n"
    "    Encrypted Bytes Received:  2\n"
    "    Encrypted Bytes Sent:  1\n"
    "    Encrypted Packets Received:  4\n"
    "    Encrypted Packets Sent:  3\n"
    "    Inbound Bypassed Packets:  19\n"
    "    Inbound Discarded Packets:  17\n"
    "    Outbound Bypassed Packets:  20\n"
    "    Outbound Discarded Packets:  18\n"
    "    Packets Received:  8\n"
    "    Packets Sent:  7\n"
    "    Session Disconnect:  1 Hour 1 Minute Remaining\n"
    "    Time Connected:  01:02:05\n";

// How the report shows a session value.
std::string Shown(const std::string& value)
{
    return value.empty() ? "Not Available" : value;
}

std::string FullReport(VPNStatsBase& stats)
{
    std::ostringstream out;
    out << stats;
    return out.str();
}

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override { PXUserAgent::SetLibraryVersionForTesting("5.1.2.42"); }
    void TearDown() override { PXUserAgent::SetLibraryVersionForTesting(""); }
};

} // namespace

TEST_F(ReportTest, FullReport)
{
    VPNStats stats = ConnectedSession();
    // State, cipher, compression and version texts come from the same helpers the report is
    // expected to agree with, so this pins layout and order rather than their wording.
    // ConnectedSession sets no management state, which therefore reads as disconnected.
    const std::string expected =
        "Veltrane Halvex Version 5.1.2.42release\n"
        "\n"
        "VPN Stats\n"
        "    Connection State:  " + Shown(StateText(STATE_CONNECTED)) + "\n" + kCounterLines +
        "    Management Connection State:  " + Shown(StateText(STATE_DISCONNECTED)) + "\n"
        "\n"
        "Protocol Info\n"
        "    Active Protocol\n"
        "        Protocol Cipher:  " + CProtocolTranslator::ProtocolCipherToString(PROTOCOL_CIPHER_LAST) + "\n"
        "        Protocol Compression:  " + CProtocolTranslator::CompressionToString(COMPR_DEFLATE) + "\n"
        "        Protocol State:  " + StateText(STATE_CONNECTED) + "\n"
        "        Protocol:  " + CProtocolTranslator::ProtocolVersionToString(PROTOCOL_VERSION_TLS_1_2) + "\n"
        "\n"
        "Tunnel Mode (IPv4): Split Include\n"
        "Tunnel Mode (IPv6): N/A\n"
        "Dynamic Tunnel Exclusion: None\n"
        "Dynamic Tunnel Inclusion: intranet.example.test\n"
        "\n"
        "Routes\n"
        "    Secure Routes\n"
        "        10.1.0.0                                16\n"
        "        172.16.0.0                              12\n"
        "        10.9.8.7                                32  (wiki.example.test)\n"
        "        2001:DB8:1:0:0:0:0:0                    48\n"
        "    Note: 4 of 7 routes shown\n"
        "\n"
        "    Non-tunneled Routes\n"
        "        192.168.1.0                             24\n"
        "        2001:DB8:FF:0:0:0:0:1                   128 (cdn.example.test)\n"
        "\n"
        "Firewall Rules\n"
        "    Firewall Rules\n"
        "        Public Allow TCP 0-65535 10.0.0.0/8 443 \n"
        "        Private Deny UDP 0-65535 192.0.2.0/24 1000-2000 \n"
        "\n";
    EXPECT_EQ(expected, FullReport(stats));
}

TEST_F(ReportTest, EmptyStatisticsStillHaveEverySection)
{
    // With nothing filled in, the section titles stay but the counter lines and the sub-headings
    // for routes and rules disappear, as does the blank line between Routes and Firewall Rules.
    VPNStats stats;
    EXPECT_EQ("Veltrane Halvex Version 5.1.2.42release\n"
              "\n"
              "VPN Stats\n"
              "    Connection State:  Not Available\n"
              "    Management Connection State:  Not Available\n"
              "\n"
              "Protocol Info\n"
              "\n"
              "Tunnel Mode (IPv4): Not Available\n"
              "Tunnel Mode (IPv6): Not Available\n"
              "Dynamic Tunnel Exclusion: Not Available\n"
              "Dynamic Tunnel Inclusion: Not Available\n"
              "\n"
              "Routes\n"
              "Firewall Rules\n",
              FullReport(stats));

    std::ostringstream shortReport;
    stats.StreamStats(shortReport);
    EXPECT_EQ("Veltrane Halvex Version 5.1.2.42release\n\nVPN Stats\n\n", shortReport.str());
}

TEST_F(ReportTest, RouteLines)
{
    // Eight groups of four digits and seven colons make 39 characters, the longest address the
    // 40-column network field can hold with a space after it.
    const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0";
    ASSERT_EQ(39u, longest.size());
    // A 40-character network or a four-digit prefix does not fit and gives no text at all, rather
    // than a cut or shifted line. The prefix is padded to three characters just when host names
    // follow, so "16" gets two spaces before the bracket and "255" gets one.
    struct {
        RouteInfo route;
        std::string expected;
    } cases[] = {
        {RouteInfo(longest, "128"), longest + " 128"},
        {RouteInfo(longest + "0", "8"), ""},
        {RouteInfo("10.0.0.0", "1234"), ""},
        {RouteInfo("10.1.0.0", "16", "H"), "10.1.0.0" + std::string(32, ' ') + "16  (H)"},
        {RouteInfo("10.1.0.0", "255", "a.test b.test"), "10.1.0.0" + std::string(32, ' ') + "255 (a.test b.test)"},
    };
    for (auto& c : cases) {
        std::ostringstream out;
        out << c.route;
        EXPECT_EQ(c.expected, out.str());
    }

    // A route that cannot be shown still takes its line; the note counts it.
    VPNStats stats;
    // Four digits overflow the prefix column, so the route itself prints nothing and the report
    // keeps only its eight-space indent and line end.
    stats.getSecureRoutes().push_back(new RouteInfo("10.0.0.0", "1234"));
    const std::string report = FullReport(stats);
    EXPECT_NE(std::string::npos, report.find("Routes\n    Secure Routes\n        \n\nFirewall Rules\n")) << report;
}

TEST_F(ReportTest, ShortReport)
{
    // The session has states, tunnels, routes and rules, yet the short report shows the counters
    // and times alone, closed by a blank line.
    VPNStats stats = ConnectedSession();
    std::ostringstream out;
    stats.StreamStats(out);
    EXPECT_EQ(std::string("Veltrane Halvex Version 5.1.2.42release\n\nVPN Stats\n") + kCounterLines + "\n", out.str());
}

TEST_F(ReportTest, ExportToTheLog)
{
    RecordingLogger* sink = new RecordingLogger; // owned by the front end
    long rc = -1;
    // The front end has to exist before the exports and stay in scope until the last look at sink,
    // because it owns the sink.
    CAppLog front(rc, "hvx_tunapi", sink);

    // Statistics that were never filled are not logged.
    VPNStats empty;
    // Clearing drops what was recorded during setup, so the loop sees the records of this export
    // alone. The export still returns 0 although it logs no statistics.
    sink->Clear();
    EXPECT_EQ(0u, VPNStatsWriter(empty).ExportStats(""));
    for (const auto& record : sink->Records())
        EXPECT_NE(MID_QRNAPI_I_GUI_STATS_CACHED, record.id);

    VPNStats stats = ConnectedSession();
    sink->Clear();
    EXPECT_EQ(0u, VPNStatsWriter(stats).ExportStats(""));
    std::vector<std::string> logged;
    for (const auto& record : sink->Records())
        if (record.id == MID_QRNAPI_I_GUI_STATS_CACHED)
            logged.push_back(record.text);
    // The whole report must arrive as one record, not one record per line. The assertion also
    // guards the access to logged[0] below.
    ASSERT_EQ(1u, logged.size());
    std::ostringstream shortReport;
    stats.StreamStats(shortReport);
    EXPECT_EQ("Veltrane Halvex statistics at Disconnect:\n\n " + shortReport.str(), logged[0]);
}

TEST_F(ReportTest, ExportToAFile)
{
    ScopedTempDir dir;
    const std::string path = dir.path() + "/stats.txt";
    {
        // The inner scope closes the old file before the export starts, so its text is on disk and
        // the later search for it means something.
        std::ofstream old(path);
        old << "an older export that is longer than nothing\n";
    }
    VPNStats stats = ConnectedSession();
    // If the writer kept a reference instead of a copy, the clearing below would turn its counters
    // to 0 and the comparison with a fresh session would fail.
    VPNStatsWriter writer(stats);
    // The writer works on its own copy.
    stats.ClearVPNSessionStats();
    ASSERT_EQ(0u, writer.ExportStats(path));

    std::ifstream in(path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    VPNStats fresh = ConnectedSession();
    const std::string report = FullReport(fresh);
    // rfind with position 0 matches at the very start or not at all. It has to be an assertion:
    // substr below would throw if the text were shorter than the report.
    ASSERT_EQ(0u, text.rfind(report, 0)) << text;
    const std::string rest = text.substr(report.size());
    const std::string osSection = "\nOS Version\n    " + writer.getUserFriendlyOSVersion() + "\nInterfaces\n";
    ASSERT_EQ(0u, rest.rfind(osSection, 0)) << rest;
    EXPECT_NE(std::string::npos, writer.getUserFriendlyOSVersion().find("Mac OS X "));
    // The interface and route listings follow, from the system's own tools.
    const std::string listings = rest.substr(osSection.size());
    EXPECT_NE(std::string::npos, listings.find(": lo:")) << listings;
    EXPECT_EQ('\n', text.back());
    EXPECT_EQ(std::string::npos, text.find("an older export"));
    // Written whole: no temporary file is left beside it.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()));
}

TEST_F(ReportTest, ExportIntoAMissingFolderCreatesNothing)
{
    ScopedTempDir dir;
    VPNStats stats = ConnectedSession();
    // The failure must come back as an error code, with the missing folder not created along the
    // way.
    EXPECT_EQ(static_cast<unsigned long>(VPNSTATSWRITER_ERROR_FILE_OPEN_FAILURE),
              VPNStatsWriter(stats).ExportStats(dir.path() + "/missing/stats.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    // The cast keeps the low 32 bits, so the published code compares equal whatever the sign or
    // width of the constant's type.
    EXPECT_EQ(0xFEA7000Bu, static_cast<uint32_t>(VPNSTATSWRITER_ERROR_FILE_OPEN_FAILURE));
}

TEST(VPNStatsWriterTest, LineEnds)
{
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"", ""},
        {"no end", "no end"},
        {"\n\n", "\r\n\r\n"},
    };
    for (const auto& [in, expected] : cases) {
        // Starting with old text shows that the output is replaced, not appended to, even when the
        // input is empty.
        std::string out = "stale";
        VPNStatsWriter::replaceLFWithCRLF(in, out);
        EXPECT_EQ(expected, out);
    }
}
