/*
 * Builds a text report from a held copy of the VPN statistics and sends it to a file or to the
 * log. ExportStats picks the route by whether a path was given. The file route collects
 * statistics, operating system and command output in one memory stream and touches the disk last,
 * so a failing step before that leaves the file alone.
 */
#include "api/VPNStatsWriter.h"

#include <cerrno>
#include <cstring>
#include <list>

#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CCommandShell.h"
#include "foundation/OsVersion.h"
#include "foundation/UITranslator.h"
#include "platform/CAtomicFile.h"

namespace {
constexpr const char* kIndent = "    ";

// Copies errno before logging, because the logging call may itself change it.
bool StreamFailed(const std::ostream& out)
{
    if (!out.fail())
        return false;
    const int err = errno;
    HVX_LOG_RC('E', "tstringstream::operator<<", VPNSTATSWRITER_ERROR_STRINGSTEAM_FAILURE, "%d: %s", err,
               strerror(err));
    return true;
}
} // namespace

VPNStatsWriter::VPNStatsWriter(VPNStats& stats)
{
    m_stats = stats;
}

unsigned long VPNStatsWriter::ExportStats(const std::string& path)
{
    return path.empty() ? ExportStatisticsToEventViewer() : ExportStatisticsToFile(path);
}

unsigned long VPNStatsWriter::ExportStatisticsToFile(const std::string& path)
{
    std::stringstream text;
    text << m_stats;
    if (StreamFailed(text))
        return static_cast<unsigned long>(VPNSTATSWRITER_ERROR_STRINGSTEAM_FAILURE);
    text << "\nOS Version\n" << kIndent << getUserFriendlyOSVersion() << '\n';
    if (StreamFailed(text))
        return static_cast<unsigned long>(VPNSTATSWRITER_ERROR_STRINGSTEAM_FAILURE);
    text << "Interfaces\n";
    // Interfaces come first, then routes; the first command that fails ends the export before
    // anything is written.
    for (const char* command : {INTERFACES_COMMAND, ROUTES_COMMAND}) {
        const unsigned long rc = outputCommandToStream(command, text);
        if (rc != 0) {
            HVX_LOG_ERROR("CStatDetailDlg::outputCommandToStream", rc);
            return rc;
        }
    }
    // Kept in a named string because str() returns a fresh copy each time, and data() and size()
    // must refer to the same one.
    const std::string whole = text.str();
    const int err = CAtomicFile::WriteWhole(path, whole.data(), whole.size());
    if (err != 0) {
        HVX_LOG_RC('E', "CAtomicFile::WriteWhole", VPNSTATSWRITER_ERROR_FILE_OPEN_FAILURE, "%d: %s", err,
                   strerror(err));
        return static_cast<unsigned long>(VPNSTATSWRITER_ERROR_FILE_OPEN_FAILURE);
    }
    return 0;
}

unsigned long VPNStatsWriter::ExportStatisticsToEventViewer()
{
    const std::string notAvailable = UITranslator::Translate(UITranslator::NotAvailable);
    // Missing counters are recognised by their translated placeholder text, and one missing
    // counter is enough to skip the log entry.
    if (m_stats.getStatValue(VPNStats::BytesSent) == notAvailable ||
        m_stats.getStatValue(VPNStats::BytesReceived) == notAvailable)
        return 0;
    std::stringstream text;
    m_stats.StreamStats(text);
    if (StreamFailed(text))
        return static_cast<unsigned long>(VPNSTATSWRITER_ERROR_STRINGSTEAM_FAILURE);
    CAppLog::LogMessage(MID_QRNAPI_I_GUI_STATS_CACHED, text.str().c_str());
    return 0;
}

std::string VPNStatsWriter::getUserFriendlyOSVersion() const
{
    const OsVersion version = GetOsVersion();
    std::string text = IsOs_UNKNOWN() ? "Unknown : " : "";
    return text + version.platformName + " " + version.versionText;
}

unsigned long VPNStatsWriter::outputCommandToStream(const std::string& command, std::stringstream& out)
{
    std::list<std::string> lines;
    CCommandShell shell(command.c_str());
    const long rc = shell.Execute(lines);
    // Lines are appended only after success, so a failed command leaves the stream as it was.
    if (rc != 0) {
        HVX_LOG_ERROR("CCommandShell::Execute", rc);
        return static_cast<unsigned long>(rc);
    }
    for (const std::string& line : lines)
        out << line << '\n';
    return 0;
}

void VPNStatsWriter::replaceLFWithCRLF(const std::string& in, std::string& out)
{
    // The input and output must be different strings, since clearing comes before reading. An
    // input of 1600 bytes reserves 1700, enough for 100 line feeds before the string has to grow.
    out.clear();
    out.reserve(in.size() + in.size() / 16);
    for (const char c : in) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
}
