/*
 * Checks how CAppLog turns a logging call into a record and how that record reaches the system
 * log. The record tests hand the front end a RecordingLogger and compare the finished text, name,
 * severity and importance. The lifecycle tests follow the sink, which is shared by the front ends
 * alive in the process, from the first front end to the last and while other threads are logging.
 * The unified-log tests call CAppleUnifiedLoggingLogger directly and look at the pieces and log
 * types it writes.
 */
#include "foundation/CAppLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppleUnifiedLoggingLogger.h"
#include "foundation/CBinaryFile.h"
#include "foundation/CProcessApi.h"
#include "foundation/CLoggingMessages.h"

namespace {

// Each test runs in its own process; the front end's state is process-wide.
class CAppLogRecordTest : public ::testing::Test {
protected:
    // Drops what the front end logged about its level configuration.
    void SetUp() override { sink->Clear(); }

    RecordingLogger* sink = new RecordingLogger; // owned by the front end
    long rc = -1;
    // Declared last because its initialiser uses rc and sink, and members are built in the order
    // of their declaration.
    CAppLog front{rc, "hvx_tunapi", sink};
};

// Builds the expected record. The function, file, line and callee are fixed here and must match
// the arguments the test passes. The description is followed by a newline even when there is no
// text, so such a record ends in a line break.
std::string ReturnCodeRecord(const std::string& returnCode, const std::string& description, const std::string& text)
{
    return "Function: Fn\nFile: /src/a/b.cpp\nLine: 42\nInvoked Function: Callee\nReturn Code: " + returnCode +
           "\nDescription: " + description + "\n" + text;
}

struct ReturnCodeCase {
    unsigned code;
    const char* description; // given by the caller, or null
    const char* text;        // caller's text, or null for no format
    std::string expected;
};

TEST_F(CAppLogRecordTest, ReturnCodeRecordsDescribeTheCode)
{
    // The code is printed as a signed 32-bit number and in hex: 0xFE000002 is 4261412866, and less
    // 4294967296 that is -33554430. The low 16 bits pick the slot and the bits above them the
    // facility's row, so 0xFE8C000A is slot 10 of row 0x8C, and 0xFF0A0002 is slot 2 of row 0x10A,
    // counted from 0xFE00.
    const ReturnCodeCase cases[] = {
        {0xFE000002u, nullptr, "extra 7",
         ReturnCodeRecord("-33554430 (0xFE000002)", "GLOBAL_ERROR_BAD_PARAMETER", "extra 7")},
        {0xFE8C000Au, nullptr, nullptr,
         ReturnCodeRecord("-24379382 (0xFE8C000A)",
                          "EVENTLIST_ERROR_LIMIT_EXCEEDED:The maximum number of events an event list can support has "
                          "been exceeded.",
                          "")},
        // Past the end of its row, an empty slot, a placeholder row.
        {0xFE00000Fu, nullptr, nullptr, ReturnCodeRecord("-33554417 (0xFE00000F)", "GLOBAL_ERROR_UNKNOWN", "")},
        {0xFE04000Du, nullptr, nullptr, ReturnCodeRecord("-33292275 (0xFE04000D)", "IPCTRANSPORT_ERROR_UNKNOWN", "")},
        {0xFE6F0003u, nullptr, nullptr, ReturnCodeRecord("-26279933 (0xFE6F0003)", "DUMMY_ERROR_NOT_IMPLEMENTED", "")},
        // Facilities from 0x100 carry into bit 24 and still find their own row.
        {0xFF0A0002u, nullptr, nullptr,
         ReturnCodeRecord("-16121854 (0xFF0A0002)", "APPROVALMONITOR_ERROR_BAD_PARAMETER", "")},
        {0xFF06000Au, nullptr, nullptr,
         ReturnCodeRecord("-16383990 (0xFF06000A)", "VERIFYCTRULECONTEXT_ERROR_UNKNOWN", "")},
        // The terminator row and beyond have no names.
        {0xFF0B0001u, nullptr, nullptr, ReturnCodeRecord("-16056319 (0xFF0B0001)", "unknown", "")},
        // A given description wins over the table.
        {0xFE000002u, "my own words", "t", ReturnCodeRecord("-33554430 (0xFE000002)", "my own words", "t")},
        // Code 0: the caller's text stands in for the description.
        {0, nullptr, "all fine", ReturnCodeRecord("0 (0x00000000)", "all fine", "")},
        {0, nullptr, nullptr, ReturnCodeRecord("0 (0x00000000)", "unknown", "")},
        {0, "given", "text", ReturnCodeRecord("0 (0x00000000)", "given", "text")},
        // errno values: the system's text, empty when it has none.
        {2, nullptr, "x", ReturnCodeRecord("2 (0x00000002)", strerror(2), "x")},
        {40000, nullptr, "x", ReturnCodeRecord("40000 (0x00009C40)", "", "x")},
    };
    for (const ReturnCodeCase& c : cases) {
        sink->Clear();
        // A null format is a case of its own and not the same as an empty text, so it needs a
        // separate call.
        if (c.text)
            CAppLog::LogReturnCode("Fn", "/src/a/b.cpp", 42, 'E', "Callee", c.code, c.description, "%s", c.text);
        else
            CAppLog::LogReturnCode("Fn", "/src/a/b.cpp", 42, 'E', "Callee", c.code, c.description, nullptr);
        EXPECT_EQ(sink->Only(), c.expected) << std::hex << c.code;
    }
    // The sink is cleared on each pass, so what remains is the record of the last case. Its
    // severity is 7, and the caller's 'E' travels beside it as the importance.
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, MID_DEBUG_RETURN_CODE);
    EXPECT_EQ(records[0].name, "MID_DEBUG_RETURN_CODE");
    EXPECT_EQ(records[0].severity, 7u);
    EXPECT_EQ(records[0].importance, 'E');
}

TEST_F(CAppLogRecordTest, DebugAndVerboseRecordsHaveTheirForms)
{
    CAppLog::LogDebugMessage("Fn", "/src/x.cpp", 7, 'W', "hello %d", 5);
    // With a null format the header is still written, and the record ends after the line number.
    CAppLog::LogDebugMessage("Fn", "/src/x.cpp", 8, 'I', nullptr);
    // Verbose records take a one-line form: level, component names, then file, line and function.
    CAppLog::LogVerboseMessage("Fn", "x.cpp", 9, 'I', "vpn_api certificate", 2, "detail %s", "here");
    // The caller passes just the number and the arguments; the name, severity 3 and importance 'T'
    // checked below are supplied for it.
    CAppLog::LogMessage(MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK, "API", 1);
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].text, "Function: Fn\nFile: /src/x.cpp\nLine: 7\nhello 5");
    EXPECT_EQ(records[0].importance, 'W');
    EXPECT_EQ(records[0].id, MID_DEBUG_MESSAGE);
    EXPECT_EQ(records[1].text, "Function: Fn\nFile: /src/x.cpp\nLine: 8\n");
    EXPECT_EQ(records[2].text, "[CLL=2][vpn_api certificate] x.cpp:9(Fn) detail here");
    EXPECT_EQ(records[2].id, MID_VERBOSE_MESSAGE);
    EXPECT_EQ(records[3].text, "Memory Leak! The API execution context acquisition count is 1 when it should be zero.");
    EXPECT_EQ(records[3].importance, 'T');
    EXPECT_EQ(records[3].severity, 3u);
    EXPECT_EQ(records[3].name, "MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK");
}

TEST_F(CAppLogRecordTest, UncataloguedIdGivesAnEmptyRecord)
{
    // Neither number leads to a text here, yet a record is still made with its text empty and the
    // arguments unused. The first has no name either and is called "UNKNOWN".
    CAppLog::LogMessage(4, "ignored");
    CAppLog::LogMessage(MID_LKW_FATAL, "ignored", 12);
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "UNKNOWN");
    EXPECT_EQ(records[0].text, "");
    EXPECT_EQ(records[1].name, "MID_LKW_FATAL");
    EXPECT_EQ(records[1].text, "");
}

TEST_F(CAppLogRecordTest, LongTextsAreCutNotRejected)
{
    // Two limits apply. The caller's text is cut to 2048 characters by itself, so a short header
    // stays whole in front of it and the record is longer than 2048.
    const std::string longText(3000, 'a');
    CAppLog::LogDebugMessage("F", "f", 1, 'I', "%s", longText.c_str());
    const std::string header = "Function: F\nFile: f\nLine: 1\n";
    EXPECT_EQ(sink->Only(), header + std::string(2048, 'a'));

    sink->Clear();
    // Two names of 1000 characters make a header of 2026, and with 2048 of text that would be
    // 4074, so the second limit cuts the whole record to 2560. The cut is at the end; the start
    // survives.
    const std::string longName(1000, 'n');
    CAppLog::LogDebugMessage(longName.c_str(), longName.c_str(), 1, 'I', "%s", longText.c_str());
    const std::string record = sink->Only();
    EXPECT_EQ(record.size(), 2560u);
    EXPECT_EQ(record.substr(0, 10), "Function: ");
}

TEST_F(CAppLogRecordTest, MacrosNameTheCallSite)
{
    // The macros take file and function from where they are written. GoogleTest puts the code of a
    // test in a method called TestBody, which is why that name is expected.
    HVX_LOG_ERROR("Callee", GLOBAL_ERROR_UNEXPECTED);
    HVX_LOG_DEBUG('I', "n=%d", 3);
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].text.find("File: " __FILE__ "\n"), std::string::npos);
    EXPECT_NE(records[0].text.find("Invoked Function: Callee\n"), std::string::npos);
    EXPECT_NE(records[0].text.find("Description: GLOBAL_ERROR_UNEXPECTED\n"), std::string::npos);
    EXPECT_NE(records[1].text.find("Function: TestBody\n"), std::string::npos);
}

// The library's records name their source file by its path in the source
// tree: nothing of the build machine's folders goes into a log. (The test
// build compiles CProcessApi.cpp in a batch, CBinaryFile.cpp alone.)
TEST_F(CAppLogRecordTest, LibraryRecordsNameSourceFilesWithinTheTree)
{
    // Both calls fail on their arguments alone, a command line holding just a null and an empty
    // file name, and each leaves one record.
    CProcessApi process;
    CProcessApi::ProcessAttributes attributes;
    EXPECT_EQ(process.Launch(attributes, std::vector<const char*>{nullptr}), PROCESS_API_ERROR_BAD_PARAMETER);
    unsigned char* data = nullptr;
    unsigned size = 0;
    EXPECT_EQ(CBinaryFile::Read("", data, size), GLOBAL_ERROR_BAD_PARAMETER);
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    // In the order of the two calls above, since records are matched to files by index.
    const char* const files[] = {"src/foundation/CProcessApi.cpp", "src/foundation/CBinaryFile.cpp"};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_NE(records[i].text.find(std::string("\nFile: ") + files[i] + "\n"), std::string::npos)
            << records[i].text;
        // The File line is settled by the check before; this one searches the rest of the record
        // for the build folder as well.
        EXPECT_EQ(records[i].text.find(HVX_SOURCE_DIR), std::string::npos) << records[i].text;
    }
}

// A sink that takes errors only, as a log that keeps nothing else would.
class ErrorsOnlyLogger : public RecordingLogger {
public:
    bool Enabled(Logging::Severity severity, Logging::DebugImportance importance) override
    {
        // Either condition is enough. A debug record marked 'E' passes by its importance, while
        // the leak message, with severity 3 and importance 'T', passes by its severity.
        return severity <= 3 || importance == 'E';
    }
};

// A record that no sink would write is not made at all: the sink never sees it.
TEST(CAppLogFilterTest, RecordsNoSinkWouldWriteAreNotMade)
{
    auto* sink = new ErrorsOnlyLogger; // owned by the front end
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi", sink);
    sink->Clear();
    HVX_LOG_DEBUG('I', "information %d", 1);
    HVX_LOG_RC('W', "Callee", GLOBAL_ERROR_UNEXPECTED, "warning");
    CAppLog::LogVerboseMessage("Fn", "x.cpp", 9, 'I', "vpn_api", 1, "verbose");
    CAppLog::LogMessage(MID_QRNAPI_I_NO_PROFILE_ON_SG);
    HVX_LOG_DEBUG('E', "error %d", 2);
    // The error code does not help this record through: the importance 'I' given by the caller is
    // what the sink judges. The same holds for the 'W' record above.
    HVX_LOG_RC('I', "Callee", GLOBAL_ERROR_UNEXPECTED, "information");
    CAppLog::LogMessage(MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK, "API", 1);
    const auto records = sink->Records();
    // Of the seven calls, the debug record marked 'E' and the message of severity 3 remain, in the
    // order they were made.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].text.find("error 2"), std::string::npos);
    EXPECT_EQ(records[1].name, "MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK");
}

TEST(CAppLogLifecycleTest, FirstFrontEndFixesTheSinkAndItsCategory)
{
    // Before a front end exists there is no sink: no type to report, and a change of category is
    // refused with an error code.
    ScopedLogCapture capture;
    EXPECT_FALSE(CAppLog::HasLogger());
    EXPECT_EQ(CAppLog::GetLoggerTypeId(), nullptr);
    EXPECT_EQ(CAppLog::UpdateLogger("late"), GLOBAL_ERROR_NO_INSTANCE);
    {
        long rc = -1;
        CAppLog first(rc, "hvx_tunapi");
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(CAppLog::HasLogger());
        ASSERT_NE(CAppLog::GetLoggerTypeId(), nullptr);
        // No sink was passed in, so the front end made the unified-log one itself.
        EXPECT_EQ(*CAppLog::GetLoggerTypeId(), typeid(CAppleUnifiedLoggingLogger));

        // A later front end shares the first sink; the sink it brings stays its caller's.
        RecordingLogger own;
        CAppLog second(rc, "other", &own);
        EXPECT_EQ(rc, 0);
        capture->Clear();
        HVX_LOG_DEBUG('I', "%s", "after second");
        EXPECT_TRUE(own.Records().empty());
        auto records = capture->Records();
        ASSERT_EQ(records.size(), 1u);
        // The category is still the one from the first front end; the "other" given to the second
        // has no effect.
        EXPECT_EQ(records[0].category, "hvx_tunapi");
        EXPECT_EQ(records[0].subsystem, "com.veltrane.halvex.vpn");

        // This is the way to change the category while front ends are alive.
        EXPECT_EQ(CAppLog::UpdateLogger("renamed"), 0);
        capture->Clear();
        HVX_LOG_DEBUG('I', "%s", "after update");
        records = capture->Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "renamed");
    }
    // With no front end left, records are formatted and dropped.
    EXPECT_FALSE(CAppLog::HasLogger());
    capture->Clear();
    HVX_LOG_DEBUG('I', "%s", "dropped");
    EXPECT_TRUE(capture->Records().empty());
}

// Takes records and drops them.
class DiscardingSink : public IOsLogSink {
public:
    bool IsEnabled(os_log_type_t) override { return true; }
    // Taking the length reads the text to its end, so a text freed too early is noticed by
    // AddressSanitizer. The sum is atomic because several writers can be in here at once.
    void Write(const std::string&, const std::string&, os_log_type_t, const char* text) override
    {
        m_bytes += strlen(text);
    }

private:
    std::atomic<size_t> m_bytes{0};
};

// Sinks are replaced while other threads write records; under AddressSanitizer a
// record written through a sink that was already freed fails the test.
TEST(CAppLogLifecycleTest, ReplacingSinksWhileThreadsLogIsSafe)
{
    // The sink in place before is kept so that it can be put back at the end.
    auto previous = os_log_set_sink(std::make_shared<DiscardingSink>());
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");
    std::atomic<bool> stop{false};
    std::atomic<long> written{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        // Each writer sends both a debug and a return-code record per turn, so replacement can
        // fall into either path.
        writers.emplace_back([&] {
            while (!stop.load()) {
                HVX_LOG_DEBUG('I', "record %ld", written.fetch_add(1));
                HVX_LOG_ERROR("Callee", GLOBAL_ERROR_UNEXPECTED);
            }
        });
    }
    // Both layers are swapped in each round: the front end's logger through UpdateLogger, and the
    // sink below it through os_log_set_sink. The two names take turns, so a round asks for another
    // category than the one before.
    for (int round = 0; round < 2000; ++round) {
        EXPECT_EQ(CAppLog::UpdateLogger(round % 2 ? "even" : "odd"), 0);
        os_log_set_sink(std::make_shared<DiscardingSink>());
    }
    // Let every writer get through a few records before stopping.
    const long target = written.load() + 100;
    while (written.load() < target)
        std::this_thread::yield();
    // The flag must be set before the joins, or the writers would loop on and the joins would not
    // return.
    stop = true;
    for (auto& t : writers)
        t.join();
    // Put back after the joins, so no record from the writers ends up in the earlier sink.
    os_log_set_sink(previous);
    EXPECT_GT(written.load(), 100);
}

// The unified-log sink: type mapping and 1000-character chunks.
class UnifiedLogSinkTest : public ::testing::Test {
protected:
    // Declared before the logger, so the capture is installed before the logger is built and
    // outlives it.
    ScopedLogCapture capture;
    CAppleUnifiedLoggingLogger logger{"cat"};

    // Sends one text through the logger and returns what was written, one string for each log
    // entry. The capture is cleared first, so results of several calls in a test do not mix.
    std::vector<std::string> Chunks(const std::string& text)
    {
        capture->Clear();
        EXPECT_EQ(logger.Log(5, text.c_str(), "MID_UNKNOWN", 0, 'I'), 0);
        std::vector<std::string> chunks;
        for (const auto& r : capture->Records())
            chunks.push_back(r.text);
        return chunks;
    }
};

TEST_F(UnifiedLogSinkTest, LongRecordsGoOutInChunks)
{
    const std::string a999(999, 'a');
    const std::string a1000(1000, 'a');
    EXPECT_EQ(Chunks(a999), std::vector<std::string>{a999});
    EXPECT_EQ(Chunks(a1000), std::vector<std::string>{a1000});
    // The limit counts the text and not the markers. With no space to break at, 1001 characters
    // are cut hard after 1000, and the arrows show that the record goes on.
    EXPECT_EQ(Chunks(a1000 + "b"), (std::vector<std::string>{a1000 + " -->", "<-- b"}));

    // 2500 characters give 1000, 1000 and 500; the middle piece has a marker at both ends.
    const std::string x2500(2500, 'x');
    EXPECT_EQ(Chunks(x2500), (std::vector<std::string>{std::string(1000, 'x') + " -->",
                                                       "<-- " + std::string(1000, 'x') + " -->",
                                                       "<-- " + std::string(500, 'x')}));

    // The break character is dropped; a newline breaks like a space.
    const std::string spaced = std::string(999, 'p') + " " + std::string(500, 'q');
    // The space is at index 999, so the first piece holds 999 letters and the second starts with
    // the first q.
    EXPECT_EQ(Chunks(spaced), (std::vector<std::string>{std::string(999, 'p') + " -->", "<-- " + std::string(500, 'q')}));
    const std::string lined = std::string(500, 'p') + "\n" + std::string(699, 'q');
    // The newline at index 500 is the one break within the first 1000 characters, so the first
    // piece ends there although it could hold more.
    EXPECT_EQ(Chunks(lined), (std::vector<std::string>{std::string(500, 'p') + " -->", "<-- " + std::string(699, 'q')}));

    // Newlines inside a chunk become spaces.
    EXPECT_EQ(Chunks("Function: f\nLine: 1\n"), std::vector<std::string>{"Function: f Line: 1 "});
}

TEST_F(UnifiedLogSinkTest, EmptyAndNullTexts)
{
    // An empty text succeeds but writes no entry, whereas a null text is reported as a bad
    // parameter and writes none either.
    EXPECT_TRUE(Chunks("").empty());
    EXPECT_EQ(logger.Log(5, nullptr, "MID_UNKNOWN", 0, 'I'), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Records().empty());
}

TEST_F(UnifiedLogSinkTest, TextIsNeverAFormat)
{
    // If the text were used as the format, %s and %x would read arguments that were not passed and
    // %n would write through one.
    EXPECT_EQ(Chunks("100% %s %n %x"), std::vector<std::string>{"100% %s %n %x"});
}

TEST_F(UnifiedLogSinkTest, SeverityAndImportanceChooseTheType)
{
    struct Case {
        Logging::Severity severity;
        char importance;
        os_log_type_t type;
    };
    // Below 7 the severity decides alone: 0 and 2 are faults, 3 is an error, and 4 to 6 stay at
    // the default type even with 'E'. From 7 on the importance decides, so 'E' gives an error and
    // the other letters the default type; 9 is treated like 7.
    const Case cases[] = {
        {0, 'I', OS_LOG_TYPE_FAULT},   {2, 'T', OS_LOG_TYPE_FAULT},   {3, 'I', OS_LOG_TYPE_ERROR},
        {4, 'E', OS_LOG_TYPE_DEFAULT}, {5, 'E', OS_LOG_TYPE_DEFAULT}, {6, 'E', OS_LOG_TYPE_DEFAULT},
        {7, 'E', OS_LOG_TYPE_ERROR},   {7, 'W', OS_LOG_TYPE_DEFAULT}, {7, 'I', OS_LOG_TYPE_DEFAULT},
        {7, 'T', OS_LOG_TYPE_DEFAULT}, {9, 'E', OS_LOG_TYPE_ERROR},
    };
    for (const Case& c : cases) {
        capture->Clear();
        logger.Log(c.severity, "text", "name", 1, c.importance);
        auto records = capture->Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].type, c.type) << c.severity << " " << c.importance;
    }
}

// A sink that has only the error type switched on.
class ErrorsOnlySink : public CapturingLogSink {
public:
    bool IsEnabled(os_log_type_t type) override { return type == OS_LOG_TYPE_ERROR; }
};

TEST(UnifiedLogSinkFilterTest, DisabledTypesAreNotWritten)
{
    auto sink = std::make_shared<ErrorsOnlySink>();
    auto previous = os_log_set_sink(sink);
    CAppleUnifiedLoggingLogger logger("cat");
    // Severity 5 maps to the default type, which this sink has switched off; severity 3 maps to
    // the error type and gets through.
    logger.Log(5, "information", "n", 0, 'I');
    logger.Log(3, "error", "n", 0, 'I');
    // Put back before the checks, because a failing ASSERT leaves the test at once and would leave
    // this sink installed.
    os_log_set_sink(previous);
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "error");
}

} // namespace
