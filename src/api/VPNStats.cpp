/*
 * Holds the label texts of the statistics in one null-terminated table and builds the public
 * string constants from it by index. The same table is handed out whole through
 * getVpnStatsStringTable, so code that walks the labels and code that names a single one work from
 * the same texts. Translation is separate: getTranslatedLabel passes a label to the message
 * catalogue and returns the outcome, while the constants keep their English text.
 */
#include "api/VPNStats.h"

#include "foundation/MsgCatalog.h"

namespace {
// Table order; the constants below are these texts.
const char* const kLabels[] = {
    "Connection State: ",
    "Time Connected: ",
    "Bytes Sent: ",
    "Bytes Received: ",
    "Packets Sent: ",
    "Packets Received: ",
    "Control Bytes Sent: ",
    "Control Bytes Received: ",
    "Control Packets Sent: ",
    "Control Packets Received: ",
    "Encrypted Bytes Sent: ",
    "Encrypted Bytes Received: ",
    "Encrypted Packets Sent: ",
    "Encrypted Packets Received: ",
    "Compressed Bytes Sent: ",
    "Compressed Bytes Received: ",
    "Compressed Packets Sent: ",
    "Compressed Packets Received: ",
    "Inbound Discarded Packets: ",
    "Outbound Discarded Packets: ",
    "Inbound Bypassed Packets: ",
    "Outbound Bypassed Packets: ",
    "Client Address (IPv4): ",
    "Server Address: ",
    "Client Address (IPv6): ",
    "Connected To: ",
    "Proxy Address: ",
    "Proxy Host Name: ",
    "Proxy Port: ",
    "Connection Mode (IPv4):",
    "Connection Mode (IPv6):",
    "Dynamic Tunnel Exclusion:",
    "Dynamic Tunnel Inclusion:",
    "Enabled",
    "Disabled",
    "Unconfirmed",
    "FIPS Mode:",
    "Trusted Network Detection:",
    "Always On:",
    "Network Status:",
    "DAP Message:",
    "Appliance:",
    "Quorin Status:",
    "Administrative Domain:",
    "Profile Name:",
    "Session Disconnect: ",
    "Management Connection State: ",
    nullptr,
};
// 47 texts plus the closing null make 48, so the last usable index is 46. A lost comma would join
// two neighbouring literals into one and drop the count to 47, which stops the build here;
// swapping two texts keeps the count and goes unnoticed.
static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == 48);
} // namespace

// Only the index ties a constant to its text. A label inserted ahead of "Bytes Sent: " at index 2
// would leave BytesSent with the new text and BytesReceived with "Bytes Sent: ", so later indexes
// must move along with it.
const std::string VPNStats::State = kLabels[0];
const std::string VPNStats::TimeConnected = kLabels[1];
const std::string VPNStats::BytesSent = kLabels[2];
const std::string VPNStats::BytesReceived = kLabels[3];
const std::string VPNStats::PacketsSent = kLabels[4];
const std::string VPNStats::PacketsReceived = kLabels[5];
const std::string VPNStats::ControlBytesSent = kLabels[6];
const std::string VPNStats::ControlBytesReceived = kLabels[7];
const std::string VPNStats::ControlPacketsSent = kLabels[8];
const std::string VPNStats::ControlPacketsReceived = kLabels[9];
const std::string VPNStats::EncryptedBytesSent = kLabels[10];
const std::string VPNStats::EncryptedBytesReceived = kLabels[11];
const std::string VPNStats::EncryptedPacketsSent = kLabels[12];
const std::string VPNStats::EncryptedPacketsReceived = kLabels[13];
const std::string VPNStats::CompressedBytesSent = kLabels[14];
const std::string VPNStats::CompressedBytesReceived = kLabels[15];
const std::string VPNStats::CompressedPacketsSent = kLabels[16];
const std::string VPNStats::CompressedPacketsReceived = kLabels[17];
const std::string VPNStats::InboundDiscarded = kLabels[18];
const std::string VPNStats::OutboundDiscarded = kLabels[19];
const std::string VPNStats::InboundBypassed = kLabels[20];
const std::string VPNStats::OutboundBypassed = kLabels[21];
const std::string VPNStats::ClientAddress = kLabels[22];
const std::string VPNStats::ServerAddress = kLabels[23];
const std::string VPNStats::ClientAddressV6 = kLabels[24];
// Sits between the addresses because the constants follow table order; its text is "Connected To:
// ".
const std::string VPNStats::ServerHostName = kLabels[25];
const std::string VPNStats::ProxyAddress = kLabels[26];
const std::string VPNStats::ProxyHostName = kLabels[27];
const std::string VPNStats::ProxyPort = kLabels[28];
const std::string VPNStats::TunnelingMode = kLabels[29];
const std::string VPNStats::TunnelingModeV6 = kLabels[30];
const std::string VPNStats::DynamicTunnelExclusion = kLabels[31];
const std::string VPNStats::DynamicTunnelInclusion = kLabels[32];
// Indexes 33 to 35 are words without a colon, unlike the labels around them.
const std::string VPNStats::Enabled = kLabels[33];
const std::string VPNStats::Disabled = kLabels[34];
const std::string VPNStats::Unconfirmed = kLabels[35];
const std::string VPNStats::FipsMode = kLabels[36];
const std::string VPNStats::TrustedNetworkDetectionMode = kLabels[37];
const std::string VPNStats::AlwaysOnMode = kLabels[38];
const std::string VPNStats::NetworkStatus = kLabels[39];
const std::string VPNStats::DAPMessage = kLabels[40];
const std::string VPNStats::MUSHost = kLabels[41];
const std::string VPNStats::MUSStatus = kLabels[42];
const std::string VPNStats::AdministrativeDomain = kLabels[43];
const std::string VPNStats::ProfileName = kLabels[44];
const std::string VPNStats::SessionDisconnect = kLabels[45];
const std::string VPNStats::MgmtTunState = kLabels[46];

// No length is returned, so a caller walks the entries until it meets the null. The table has
// static storage: the pointers stay valid while the program runs and must not be freed.
const char* const* VPNStatsBase::getVpnStatsStringTable()
{
    return kLabels;
}

std::string VPNStats::getTranslatedLabel(const std::string& label)
{
    // Starts empty and nothing here falls back to label, so the caller gets just what the
    // catalogue puts into it.
    std::string translated;
    MsgCatalog::getMessage(label.c_str(), translated);
    return translated;
}
