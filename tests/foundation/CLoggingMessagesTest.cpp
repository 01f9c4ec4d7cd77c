/*
 * Pins the message tables to fixed figures and checks that lookup by id agrees with them. One test
 * walks the sets and feeds each computed id back through GetLogMessage, expecting the address of
 * the same entry. The other starts from chosen ids and compares name, severity and format,
 * including ids that no set covers. Adding, removing or regrading a message means changing the
 * figures here too.
 */
#include "foundation/CLoggingMessages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

TEST(CLoggingMessagesTest, SetsCoverTheirIdRanges)
{
    unsigned long count = 0;
    const LoggingMessageSet* sets = CLoggingMessages::getTables(count);
    // Must stop the test on a mismatch, because the loop below uses count to index the 14 expected
    // pairs.
    ASSERT_EQ(count, 14u);
    EXPECT_EQ(CLoggingMessages::getTables(count), sets); // built once
    // Each pair is a set's first id and its number of entries: {2000, 162} covers ids 2000 to
    // 2161.
    const std::pair<uint32_t, uint64_t> expected[] = {{0, 4},    {101, 3},  {201, 3},   {301, 3},  {400, 6},
                                                      {2000, 162}, {3000, 38}, {4000, 2},  {5000, 23}, {5900, 23},
                                                      {6100, 18}, {6200, 7},  {6300, 1},  {7000, 8}};
    uint64_t total = 0;
    std::map<Logging::Severity, int> severities;
    for (unsigned long i = 0; i < count; ++i) {
        EXPECT_EQ(sets[i].firstId, expected[i].first);
        EXPECT_EQ(sets[i].count, expected[i].second);
        total += sets[i].count;
        for (uint64_t e = 0; e < sets[i].count; ++e) {
            ++severities[sets[i].entries[e].severity];
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(std::string(sets[i].entries[e].name).rfind("MID_", 0), 0u);
            // An entry's id is not looked up in the table but follows from its position: entry 161
            // of the set starting at 2000 has id 2161.
            EXPECT_EQ(CLoggingMessages::GetLogMessage(sets[i].firstId + e), &sets[i].entries[e]);
        }
    }
    EXPECT_EQ(total, 301u);
    // Comparing whole maps also catches a severity outside these four. The counts 56, 56, 176 and
    // 13 add up to the 301 above.
    EXPECT_EQ(severities, (std::map<Logging::Severity, int>{{3, 56}, {4, 56}, {5, 176}, {7, 13}}));

    unsigned long setCount = 0;
    EXPECT_EQ(CLoggingMessages::get_message_set_2000(setCount), sets[5].entries);
    EXPECT_EQ(setCount, 162u);
}

TEST(CLoggingMessagesTest, LookupByIdAndFallback)
{
    struct Case {
        Logging::MessageID id;
        const char* name;
        Logging::Severity severity;
        const char* format;
    };
    // Several ids sit on the edges of their sets: 2161, 3037 and 7007 are the last of theirs, and
    // 2162, 3038 and 7008 fall just past them. Id 100 lies in the gap between the sets starting at
    // 0 and 101.
    const Case cases[] = {
        {0, "MID_UNKNOWN", 5, "%s"},
        {2, "MID_DEBUG_RETURN_CODE", 7,
         "Function: %s\nFile: %s\nLine: %d\nInvoked Function: %s\nReturn Code: %d (0x%.8X)\nDescription: %s\n%s"},
        {303, "MID_VERBOSE_MESSAGE_WITH_TID_PID", 7, "[TID=%d PID=%d CLL=%d][%s] %s:%d(%s) %s"},
        {2031, "MID_QRNAGENT_I_CONNECT_PROXY_EXCEPTION", 5,
         "The Veltrane Halvex - Pellion VPN has obtained the following proxy exception list from the operating "
         "system:\n%s"},
        {2161, "MID_QRNAGENT_W_VPN_PROXY_SETTINGS_SKIP_NO_AUTO_PROXY_SERVICE", 4, ""},
        {3007, "MID_QRNAPI_SCRIPT_EXIT", 5, "Script \"%s\" exited with code %d."},
        {3028, "MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK", 3,
         "Memory Leak! The %s execution context acquisition count is %d when it should be zero."},
        {3037, "MID_QRNAPI_I_STOPPED_API", 5, "Exiting %s version %s (%s)."},
        {6205, "MID_QRNCOMMONCRYPT_E_CERT_PIN_CHECK_FAILURE", 3,
         "Certificate pin verification failed. Profile certificate pins not matching any entry in the server "
         "certificate chain. Certificate chain public key hashes: %s"},
        {6300, "MID_PHONEHOME_CONFIG_INFO", 5, ""},
        {7007, "MID_LKW_DBG", 7, ""},
        // Ids without an entry.
        {4, "UNKNOWN", 7, ""},
        {100, "UNKNOWN", 7, ""},
        {2162, "UNKNOWN", 7, ""},
        {3038, "UNKNOWN", 7, ""},
        {7008, "UNKNOWN", 7, ""},
        {0xFFFFFFFFu, "UNKNOWN", 7, ""},
    };
    for (const Case& c : cases) {
        const LoggingMessage* entry = CLoggingMessages::GetLogMessage(c.id);
        // Even an id without an entry yields a fallback entry, never null; stopping here protects
        // the dereferences below.
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, c.name) << c.id;
        EXPECT_EQ(entry->severity, c.severity) << c.id;
        EXPECT_STREQ(entry->format, c.format) << c.id;
    }
}

} // namespace
