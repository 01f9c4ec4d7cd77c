/*
 * Checks how numeric error codes turn into names, both through CAppLog::GetErrorName and by
 * walking g_errorTables directly. The expected pairs follow one layout: counting from 0xFE000000,
 * the bits above the low 16 pick a row and the low 16 pick an entry in it, so 0xFE2B002D is entry
 * 0x2D of row 0x2B and 0xFF06000A is entry 0x0A of row 0x106. One test looks a name up while
 * loggers are being constructed; the rest pin exact strings, the shape the rows share and the
 * lengths of chosen rows.
 */
#include "foundation/ErrorNames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "foundation/CAppLog.h"

namespace {

std::string NameOf(unsigned code)
{
    // A code outside the table yields a null pointer, which must not reach the std::string
    // constructor; the marker also lets such codes sit in the same table of expected strings.
    const char* name = CAppLog::GetErrorName(code);
    return name ? name : "<none>";
}

// A client made while another client's threads log: the tables the maker
// publishes are read meanwhile (the ThreadSanitizer lane sees a race here).
TEST(ErrorNamesTest, NamesAreReadWhileALoggerIsMade)
{
    // Tells the reader to stop. It has to be set before the join, or the join would wait for ever.
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            EXPECT_EQ(NameOf(0xFE00000Au), "GLOBAL_ERROR_NO_INSTANCE");
    });
    for (int i = 0; i < 200; ++i) {
        // Starting from -1 shows that the constructor itself stores the 0. The logger dies at the
        // end of the iteration, so the reader runs against 200 constructions and destructions.
        long rc = -1;
        CAppLog logger(rc, "errornames");
        // EXPECT rather than ASSERT: returning from here would destroy a thread that is still
        // joinable, and that terminates the process.
        EXPECT_EQ(rc, 0);
    }
    done = true;
    reader.join();
}

// Codes named by the subsystems that raise them, with their exact stored names.
TEST(ErrorNamesTest, CodesResolveToTheirNames)
{
    // The last rows show the fallbacks. 0xFE2B000B is an unnamed entry of row 0x2B and gets that
    // row's last name; 0xFEF90005 asks for entry 5 of a row with one entry and also gets the last.
    // 0xFF0B0001 falls on the terminator row 0x10B and 0xFDFFFFFF lies below the first row, so
    // neither has a name.
    const std::map<unsigned, std::string> cases = {
        {0xFE000000u, "GLOBAL_SUCCESS"},
        {0xFE00000Au, "GLOBAL_ERROR_NO_INSTANCE"},
        {0xFE040016u, "IPCTRANSPORT_ERROR_UNTRUSTED_PEER:The agent's end of the connection belongs to another user."},
        {0xFE040030u, "IPCTRANSPORT_ERROR_UNKNOWN"},
        {0xFE00000Cu, "GLOBAL_ERROR_RESOURCE_NOT_ALLOCATED:Attempt to free an unheld resource."},
        {0xFE01000Cu, "EVENT_ERROR_WAIT_TIMEOUT:A wait on an event or a list of events timed out."},
        {0xFE0F000Cu, "TIMER_ERROR_TIMER_NOT_RUNNING:An operation requiring a running timer was attempted on a "
                      "timer that is not running."},
        {0xFE2B002Du, "PROCESS_API_ERROR_WAIT_TIMEOUT"},
        {0xFE2B003Au, "PROCESS_API_ERROR_UNKNOWN"},
        {0xFE34000Eu, "THREAD_ERROR_POSIX_JOIN_FAILED"},
        {0xFE8D000Au, "EXECUTIONCONTEXT_ERROR_NO_INSTANCE"},
        {0xFEDE000Cu, "APPLOGCUSTOMCONFIG_ERROR_CONFIG_FILE_NOT_FOUND"},
        {0xFE110011u, "TLV_ERROR_MAX_VALUE_LEN_EXCEEDED:Value field of a TLV must be less than 65K"},
        {0xFE1E0020u, "SOCKETTRANSPORT_ERROR_BIND"},
        {0xFE1E0024u, "SOCKETTRANSPORT_ERROR_CONNECT_TIMEOUT"},
        {0xFE040013u, "IPCTRANSPORT_ERROR_INVALID_MESSAGE_LENGTH"},
        {0xFE050012u, "IPCDEPOT_ERROR_DID_NOT_BIND_TO_CORRECT_PORT"},
        {0xFE250015u, "SOCKETSUPPORT_ERROR_CLOSE_FAILURE"},
        {0xFE320012u, "PREFERENCEMGR_ERROR_GET_LOCAL_POLICY_LOCATION_FAILED"},
        {0xFE72000Bu, "PROFILEMGR_ERROR_HOST_ADDRESS_NOT_FOUND_IN_ANY_PROFILE"},
        {0xFEB60008u, "XMLLOCALPXPOLMGR_ERROR_ALREADY_INITIALIZED"},
        {0xFE370035u, "CTRANSPORT_ERROR_HTTP_RETURNED_ERROR:The HTTP server returned an error code (>= 400)"},
        {0xFE37004Cu, "CTRANSPORT_ERROR_SET_RESOLVE_LIST"},
        {0xFE45000Bu, "APIIPC_ERROR_STATE_NOT_RECEIVED"},
        {0xFE0E001Bu, "NETINTERFACE_ERROR_IF_ENUM_FAILED:failed to enumerate interfaces"},
        {0xFE4D000Cu, "URL_ERROR_BAD_PROTOCOL"},
        {0xFE4D000Du, "URL_ERROR_UNKNOWN"},
        {0xFEA2000Bu, "IPADDRLIST_ERROR_ALREADY_IN_LIST"},
        {0xFED1000Au, "EVENTMGR_ERROR_SSO_LOGOUT_PENDING:Current state/prompt could not be updated due to a pending "
                      "SSO logout prompt"},
        {0xFEA7000Bu, "VPNSTATSWRITER_ERROR_FILE_OPEN_FAILURE:File to write the statistics to was not open, stats "
                      "could not be written"},
        {0xFE210041u, "CERTIFICATE_ERROR_VERIFY_OCSP_CLIENT_ERROR"},
        {0xFE21003Bu, "CERTIFICATE_ERROR_VERIFY_OCSP_RESPONDER_TIMEOUT"},
        {0xFE200018u, "CERTSTORE_ERROR_CANCELED:The operation was canceled"},
        {0xFE73000Cu, "OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND:the symmetric key referenced does not exist"},
        {0xFE36001Fu, "CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT:The connection attempt was rejected by the VPN Agent "
                      "service"},
        {0xFEB70001u, "VERIFY_FILE_SIGNATURE_ERROR_NOT_IMPLEMENTED"},
        {0xFE3D0017u, "CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT:No response received from the Agent for the connect "
                      "host notification in limited time"},
        {0xFE53000Au, "HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED"},
        {0xFE39000Bu, "SCRIPTINGMGR_ERROR_NO_SCRIPT_FOUND:The requested script could not be found."},
        {0xFE2E0017u, "RSASECURIDSDI_ERROR_DLL_UNAVAILABLE"},
        {0xFE51000Fu, "SELECTIONCACHE_ERROR_CACHE_ENTRY_HAS_EXPIRED"},
        {0xFE430000u, "FILESYSTEMWATCHER_SUCCESS"},
        {0xFE43000Au, "FILEWATCHER_ERROR_UNKNOWN"},
        {0xFF06000Au, "VERIFYCTRULECONTEXT_ERROR_UNKNOWN"},
        {0xFF0A0002u, "APPROVALMONITOR_ERROR_BAD_PARAMETER"},
        // No own names: common names and the row's last.
        {0xFE5B0009u, "AGGAUTH_ERROR_UNEXPECTED"},
        {0xFE5B000Au, "AGGAUTH_ERROR_UNKNOWN"},
        // A code without a name in its row, placeholder rows, nothing past the table.
        {0xFE2B000Bu, "PROCESS_API_ERROR_UNKNOWN"},
        {0xFE6F0000u, "DUMMY_ERROR_NOT_IMPLEMENTED"},
        {0xFEF90005u, "DUMMY_ERROR_NOT_IMPLEMENTED"},
        {0xFF0B0001u, "<none>"},
        {0xFFFFFFFFu, "<none>"},
        {0xFDFFFFFFu, "<none>"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_EQ(NameOf(code), name) << std::hex << code;
}

// The shape every row keeps: facility F begins "F_SUCCESS", shares codes 1 to 9
// and ends with its UNKNOWN name; the placeholders and the terminator.
TEST(ErrorNamesTest, EveryRowHasTheCommonShape)
{
    // ASSERT, because the checks below index up to row 0x10B and would read past a shorter table.
    ASSERT_EQ(g_errorTablesCount, 0x10Cu);
    EXPECT_EQ(g_errorTables[0x10B].count, 0u);
    EXPECT_EQ(g_errorTables[0x10B].names, nullptr);

    // These rows hold a single entry, so they would fail the minimum of eleven below and are
    // checked apart.
    const std::set<unsigned> placeholders = {0x6F, 0x7D, 0x85, 0x86, 0x87, 0x88, 0x89, 0xB8, 0xC2,
                                             0xC3, 0xC4, 0xC5, 0xC7, 0xC9, 0xCE, 0xE1, 0xF1, 0xF9};
    // Index i holds the suffix for code i + 1, since code 0 is the success name.
    const char* const common[] = {"_ERROR_NOT_IMPLEMENTED",   "_ERROR_BAD_PARAMETER",    "_ERROR_BAD_HANDLE",
                                  "_ERROR_MEMALLOC_FAILED",   "_ERROR_NULL_POINTER",     "_ERROR_INSUFFICIENT_BUFFER",
                                  "_ERROR_NOT_INITIALIZED",   "_ERROR_ALREADY_INITIALIZED", "_ERROR_UNEXPECTED"};
    // Shared by the rows, so a name repeated in a different facility is caught too.
    std::set<std::string> allNames;
    for (unsigned row = 0; row < 0x10B; ++row) {
        SCOPED_TRACE(row);
        const ErrorTableRow& r = g_errorTables[row];
        ASSERT_NE(r.names, nullptr);
        if (placeholders.count(row)) {
            ASSERT_EQ(r.count, 1u);
            EXPECT_STREQ(r.names[0], "DUMMY_ERROR_NOT_IMPLEMENTED");
            continue;
        }
        // Eleven is the success name, the nine common ones and the final UNKNOWN. The fixed
        // indexes below rely on it.
        ASSERT_GE(r.count, 11u);
        const std::string first = r.names[0];
        // "_SUCCESS" has 8 characters. Asking for more than 8 demands a non-empty facility and
        // keeps the subtraction below from wrapping: "GLOBAL_SUCCESS" leaves "GLOBAL".
        ASSERT_TRUE(first.size() > 8 && first.ends_with("_SUCCESS")) << first;
        const std::string facility = first.substr(0, first.size() - 8);
        for (unsigned code = 1; code <= 9; ++code)
            EXPECT_EQ(r.names[code], facility + common[code - 1]);
        const std::string last = r.names[r.count - 1];
        // Just the ending is compared, because the facility may differ here: row 0x43 begins with
        // FILESYSTEMWATCHER_SUCCESS and ends with FILEWATCHER_ERROR_UNKNOWN.
        EXPECT_TRUE(last.ends_with("_ERROR_UNKNOWN")) << last;
        // Covers the facility's own codes, between the common ones and the last entry. A row of
        // eleven has none, as 10 + 1 < 11 is false. Null entries are permitted gaps.
        for (unsigned code = 10; code + 1 < r.count; ++code) {
            if (r.names[code] == nullptr)
                continue;
            const std::string name = r.names[code];
            EXPECT_TRUE(name.starts_with(facility + "_ERROR_")) << name;
            EXPECT_TRUE(allNames.insert(name).second) << "twice: " << name;
        }
    }
}

TEST(ErrorNamesTest, RowLengthsMatchTheRaisingSubsystems)
{
    // A length is one more than the row's last code: row 0x2B has 59 (0x3B) entries, so its
    // UNKNOWN name answers to 0xFE2B003A. A wrong length would move the name that unnamed codes
    // fall back to.
    const std::map<unsigned, unsigned> lengths = {
        {0x00, 15}, {0x01, 20}, {0x0F, 14}, {0x2B, 59}, {0x34, 20}, {0x8C, 15},
        {0x8D, 12}, {0x8E, 12}, {0xDE, 14}, {0x37, 78}, {0x0E, 32},
    };
    for (const auto& [row, count] : lengths)
        EXPECT_EQ(g_errorTables[row].count, count) << std::hex << row;
}

} // namespace
