#pragma once
#include <sstream>
#include <string>

#include "api/VPNStats.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(VPNSTATSWRITER);
constexpr long VPNSTATSWRITER_ERROR_STRINGSTEAM_FAILURE = MakeResultCode(FACILITY_VPNSTATSWRITER, 0x0A);
constexpr long VPNSTATSWRITER_ERROR_FILE_OPEN_FAILURE = MakeResultCode(FACILITY_VPNSTATSWRITER, 0x0B);

// Exports a snapshot of the statistics, taken when it is made: to a file
// (full report, operating system, interfaces and routes) or, with no file
// named, to the log as the short report.
class VPNStatsWriter {
public:
    // The system's interface and route listings (iproute2).
    static constexpr const char* INTERFACES_COMMAND = "/sbin/ip addr show";
    static constexpr const char* ROUTES_COMMAND = "/sbin/ip route show; /sbin/ip -6 route show";

    explicit VPNStatsWriter(VPNStats& stats);
    ~VPNStatsWriter() = default;
    VPNStatsWriter(const VPNStatsWriter&) = delete;
    VPNStatsWriter& operator=(const VPNStatsWriter&) = delete;

    // Non-empty path: the file; empty: the log. 0 or a result code.
    unsigned long ExportStats(const std::string& path);
    // The file is written whole once every part was collected, or not at all.
    unsigned long ExportStatisticsToFile(const std::string& path);
    // Skipped (0) when there are no counters.
    unsigned long ExportStatisticsToEventViewer();

    std::string getUserFriendlyOSVersion() const;
    // Appends the command's output lines; 0 or the command's failure.
    unsigned long outputCommandToStream(const std::string& command, std::stringstream& out);
    // Every LF becomes CR LF.
    static void replaceLFWithCRLF(const std::string& in, std::string& out);

private:
    VPNStats m_stats;
};
