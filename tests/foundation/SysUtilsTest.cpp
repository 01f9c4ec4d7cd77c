/*
 * Exercises small system helpers: clocks and time text, the process list, signal handlers,
 * line-based file edits, file information and environment lookups. Most tests share a fixture that
 * offers a temporary folder and a captured log, so a failure is checked both by its result and by
 * its message. The file tests write real files and read them back, which also pins down how line
 * ends and trailing blanks survive an edit. Some tests change state of the whole process, such as
 * the time zone, a signal's disposition or HOME, and leave it changed.
 */
#include "foundation/SysUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "LoggedFolderTest.h"
#include "foundation/EnvVar.h"

namespace {

// The text with digits as 9 and letters as A or a.
std::string Shape(const std::string& text)
{
    // Comparing shapes checks a format without knowing the current time: "Tue Mar 05" becomes "Aaa
    // Aaa 99". The casts below matter because a negative char is not a valid argument for the
    // character tests.
    std::string shape = text;
    for (char& c : shape)
        c = isdigit(static_cast<unsigned char>(c)) ? '9' : isupper(static_cast<unsigned char>(c)) ? 'A'
            : islower(static_cast<unsigned char>(c))                                          ? 'a'
                                                                                              : c;
    return shape;
}

class SysUtilsTest : public LoggedFolderTest {};

TEST_F(SysUtilsTest, ClocksAgreeWithTheSystem)
{
    const time_t before = time(nullptr);
    const uint64_t micros = GetCurrentTimeMicroseconds();
    // Two seconds of slack cover the clock ticking over between the readings.
    EXPECT_NEAR(static_cast<double>(micros / 1000000), static_cast<double>(before), 2.0);
    EXPECT_NEAR(static_cast<double>(GetCurrentTimeSeconds()), static_cast<double>(before), 2.0);

    // Durations come out right as 32-bit differences.
    const uint32_t start = GetCurrentTimeMillis();
    usleep(50 * 1000);
    // Unsigned subtraction survives a wrap of the counter: from 4294967290 to 44 it still gives
    // 50.
    const uint32_t elapsed = GetCurrentTimeMillis() - start;
    EXPECT_GE(elapsed, 50u);
    // Generous enough for a busy machine, yet a result in microseconds, about 50000, would fail.
    EXPECT_LT(elapsed, 5000u);
}

// A deadline less than a millisecond away still leaves one to wait: a
// rounded-down wait would end before it.
TEST_F(SysUtilsTest, MillisecondsUntilRoundsUp)
{
    using namespace std::chrono;
    // A deadline already past gives zero, not a negative wait.
    EXPECT_EQ(MillisecondsUntil(steady_clock::now() - milliseconds(5)), 0);
    const long hour = MillisecondsUntil(steady_clock::now() + hours(1));
    EXPECT_LE(hour, 3600000);
    // Leaves 100 seconds for a stalled run while still catching a wrong unit.
    EXPECT_GT(hour, 3500000);
    // Asked while the deadline was still ahead (checked after the call).
    const auto deadline = steady_clock::now() + microseconds(900);
    const long left = MillisecondsUntil(deadline);
    if (steady_clock::now() < deadline) {
        // Rounding the remaining 900 microseconds or less down would give 0. If the deadline has
        // passed by now, 0 may be the right answer, so nothing is checked.
        EXPECT_EQ(left, 1);
    }
}

TEST_F(SysUtilsTest, TimeNowAndItsText)
{
    EXPECT_EQ(TimeNow(nullptr), GLOBAL_ERROR_BAD_PARAMETER);
    struct tm now;
    ASSERT_EQ(TimeNow(&now), GLOBAL_SUCCESS);
    // tm_year counts from 1900, so 124 stands for 2024.
    EXPECT_GE(now.tm_year, 124);

    char buffer[32];
    ASSERT_EQ(TimeNowToString("%Y", buffer, sizeof(buffer)), GLOBAL_SUCCESS);
    EXPECT_EQ(std::string(buffer), std::to_string(now.tm_year + 1900));
    EXPECT_EQ(TimeNowToString(nullptr, buffer, sizeof(buffer)), GLOBAL_ERROR_BAD_PARAMETER);
    EXPECT_EQ(TimeNowToString("%Y", buffer, 0), GLOBAL_ERROR_BAD_PARAMETER);
    // Nothing fits: logged under the system's name for it, buffer emptied.
    EXPECT_EQ(TimeNowToString("%Y-%m-%d", buffer, 4), GLOBAL_ERROR_UNEXPECTED);
    // The date needs ten characters and a terminator, but only four bytes were offered.
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(capture->Contains("Invoked Function: _tcsftime"));
    EXPECT_TRUE(capture->Contains("%Y-%m-%d"));
}

TEST_F(SysUtilsTest, FormattedTimeRepresentations)
{
    // Fixes the zone name to three capitals, which the AAA at the end of the full form relies on.
    // Some zones have a numeric name such as "+03" and would not match.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(Shape(SysUtils::GetFormattedTime(TIME_REPRESENTATION_FILENAME)), "_9999_9999");
    std::string asctime = Shape(SysUtils::GetFormattedTime(TIME_REPRESENTATION_ASCTIME));
    // Index 8 is the tens digit of the day: in "Tue Mar  5" it holds a blank.
    if (asctime.size() > 8 && asctime[8] == ' ')
        asctime[8] = '9'; // the day is padded with a blank
    EXPECT_EQ(asctime, "Aaa Aaa 99 99:99:99 9999\n");
    // No blank is tolerated here, so this form must write the day with a leading zero; it also
    // ends without a newline.
    EXPECT_EQ(Shape(SysUtils::GetFormattedTime(TIME_REPRESENTATION_FULL)), "Aaa Aaa 99 99:99:99 9999 AAA");
    EXPECT_FALSE(SysUtils::GetFormattedTime(static_cast<TIME_REPRESENTATION>(0)).empty());
}

TEST_F(SysUtilsTest, ProcessListHoldsThisProcess)
{
    // Must start out null, as the checks below show. On success the caller owns the list and
    // releases it with free.
    kinfo_proc* list = nullptr;
    size_t count = 0;
    ASSERT_EQ(GetBSDProcessList(&list, &count), 0);
    ASSERT_NE(list, nullptr);
    bool found = false;
    for (size_t i = 0; i < count; ++i)
        found = found || (list[i].p_pid == getpid() && list[i].p_ppid == getppid());
    EXPECT_TRUE(found);
    free(list);

    // Serves only as some non-null address; a list pointer that is already set is refused.
    kinfo_proc* notNull = reinterpret_cast<kinfo_proc*>(this);
    EXPECT_EQ(GetBSDProcessList(&notNull, &count), EINVAL);
    EXPECT_EQ(GetBSDProcessList(nullptr, &count), EINVAL);
}

int g_signals = 0;
void CountSignal(int) { ++g_signals; }

TEST_F(SysUtilsTest, SignalHandlers)
{
    sighandler_t previous = nullptr;
    ASSERT_TRUE(install_sighdlr(SIGUSR1, CountSignal, &previous));
    EXPECT_EQ(previous, SIG_DFL);
    // raise returns only after the handler has run, so the count can be read at once.
    raise(SIGUSR1);
    EXPECT_EQ(g_signals, 1);
    ASSERT_TRUE(install_sighdlr(SIGUSR1, SIG_IGN, &previous));
    // Each installation hands back the handler it replaced, which lets a caller restore it.
    EXPECT_EQ(previous, CountSignal);

    // The system does not let SIGKILL be caught, which makes it a dependable way to provoke the
    // failure.
    EXPECT_FALSE(install_sighdlr(SIGKILL, CountSignal, nullptr));
    EXPECT_TRUE(capture->Contains(std::string("Failed to install signal handler (") + strerror(EINVAL) +
                                  "). Signal# = 9."));
    EXPECT_TRUE(ReleaseMemory());
}

// The insertions look for a line that starts with the given text and act on the first one: with
// "al", only "alpha" gets a new line after it, not "also". Removal instead compares the whole line
// without its trailing blanks and drops each match. An insertion without a match appends the line,
// while a removal without a match leaves the file as it was, trailing blanks included.
TEST_F(SysUtilsTest, LineEdits)
{
    struct Case {
        const char* name;
        // A std::string with an explicit length can hold the NUL bytes some cases need.
        std::string before;
        // The lambdas fix the remaining arguments so that differing functions share one signature.
        // They must stay without captures to convert to a plain function pointer.
        bool (*edit)(const std::string& path);
        bool result;
        // Shows that the file's ending is kept: inserting after the last line of "a\nb" gives
        // "a\nb\nx", with no newline added at the end. Appending puts its newline before the text,
        // so an empty file becomes "\nnew".
        std::string after;
    } cases[] = {
        {"append to x", "x", [](const std::string& p) { return SysUtils::AppendLineToFile(p, "new"); }, true, "x\nnew"},
        {"append to empty", "", [](const std::string& p) { return SysUtils::AppendLineToFile(p, "new"); }, true, "\nnew"},
        {"insert after, no match, appends", "a\nb\n",
         [](const std::string& p) { return SysUtils::InsertIntoFileAfterMatchingLine(p, "x", "zz"); }, true, "a\nb\nx\n"},
        {"insert after first prefix match", "alpha\nalso\nb",
         [](const std::string& p) { return SysUtils::InsertIntoFileAfterMatchingLine(p, "x", "al"); }, true,
         "alpha\nx\nalso\nb"},
        {"insert before", "a\nb\nc\n",
         [](const std::string& p) { return SysUtils::InsertIntoFileBeforeMatchingLine(p, "x", "b"); }, true,
         "a\nx\nb\nc\n"},
        {"insert at end of unterminated file", "a\nb",
         [](const std::string& p) { return SysUtils::InsertIntoFileAfterMatchingLine(p, "x", "b"); }, true, "a\nb\nx"},
        {"remove every match, trailing blanks ignored", "keep\ndrop  \ndrop\r\nkeep2\n",
         [](const std::string& p) { return SysUtils::RemoveFromFileMatchingLine(p, "drop"); }, true, "keep\nkeep2\n"},
        {"remove without match leaves the file", "a  \nb",
         [](const std::string& p) { return SysUtils::RemoveFromFileMatchingLine(p, "c"); }, true, "a  \nb"},
        {"remove the unterminated last line", "a\nb\nc",
         [](const std::string& p) { return SysUtils::RemoveFromFileMatchingLine(p, "c"); }, true, "a\nb"},
        // Lines are trimmed through their C-string view: a NUL would cut a line
        // and a rewrite would lose what followed, so the file is left alone.
        {"a NUL stops a removal", std::string("keep\0tail\ndrop\n", 15),
         [](const std::string& p) { return SysUtils::RemoveFromFileMatchingLine(p, "drop"); }, false,
         std::string("keep\0tail\ndrop\n", 15)},
        {"a NUL stops an insertion", std::string("a\0b\n", 4),
         [](const std::string& p) { return SysUtils::InsertIntoFileBeforeMatchingLine(p, "x", "a"); }, false,
         std::string("a\0b\n", 4)},
        {"set contents", "old", [](const std::string& p) { return SysUtils::SetTextFileContents(p, "new\n"); }, true,
         "new\n"},
        {"set empty contents", "old", [](const std::string& p) { return SysUtils::SetTextFileContents(p, ""); }, true,
         ""},
    };
    const std::string path = folder / "lines.txt";
    for (const auto& c : cases) {
        // Each case starts from a freshly written file, so no case depends on the one before.
        WriteTextFile(path, c.before);
        EXPECT_EQ(c.edit(path), c.result) << c.name;
        EXPECT_EQ(ReadTextFileOrEmpty(path), c.after) << c.name;
    }
}

TEST_F(SysUtilsTest, LineSearchesAndReads)
{
    const std::string path = folder / "lines.txt";
    WriteTextFile(path, "first\nsecond \t\r\n\nlast");
    EXPECT_TRUE(SysUtils::SeachFileForMatchingLine(path, "second"));
    // A search needs the whole trimmed line, unlike the insertions, which accept a prefix.
    EXPECT_FALSE(SysUtils::SeachFileForMatchingLine(path, "seco"));
    std::vector<std::string> lines{"stale"};
    ASSERT_TRUE(SysUtils::ReadTextFile(path, lines));
    // Old entries are replaced, the empty line is kept, and the unterminated last line counts.
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "", "last"}));
    EXPECT_FALSE(SysUtils::FileHasOnlyWhiteSpace(path));
    WriteTextFile(path, " \t\n\r\n\f\v  \n");
    EXPECT_TRUE(SysUtils::FileHasOnlyWhiteSpace(path));
    WriteTextFile(path, "");
    EXPECT_TRUE(SysUtils::FileHasOnlyWhiteSpace(path));
    // Read as a C string, this would end after the blank and hide the x, so the check has to look
    // past the NUL.
    WriteTextFile(path, std::string(" \0x\n", 4));
    EXPECT_FALSE(SysUtils::FileHasOnlyWhiteSpace(path));
    EXPECT_FALSE(SysUtils::ReadTextFile(path, lines));
    EXPECT_TRUE(capture->Contains("Failed to inspect all lines in file " + path));
}

TEST_F(SysUtilsTest, LineFunctionsReportBadArgumentsAndMissingFiles)
{
    const std::string missing = folder / "missing";
    EXPECT_FALSE(SysUtils::SeachFileForMatchingLine(missing, "x"));
    EXPECT_TRUE(capture->Contains("Failed to open file " + missing));
    EXPECT_FALSE(SysUtils::SeachFileForMatchingLine("", "x"));
    EXPECT_FALSE(SysUtils::RemoveFromFileMatchingLine(missing, ""));
    EXPECT_TRUE(capture->Contains("At least one argument is invalid"));
    EXPECT_FALSE(SysUtils::SetTextFileContents("", "x"));
    EXPECT_TRUE(capture->Contains("File name argument is invalid"));
    std::vector<std::string> lines;
    EXPECT_FALSE(SysUtils::ReadTextFile("", lines));
    EXPECT_TRUE(capture->Contains("Invalid file name"));
    // The parent folders do not exist, so the file cannot be created.
    EXPECT_FALSE(SysUtils::SetTextFileContents(folder / "no/such/file", "x"));
    EXPECT_TRUE(capture->Contains("Failed to update file " + (folder / "no/such/file")));
    // This device opens normally but fails writes as if the disk were full, so the failure comes
    // from writing rather than opening. Buffered output may report it only on flush or close.
    EXPECT_FALSE(SysUtils::AppendLineToFile("/dev/full", "x"));
    EXPECT_TRUE(capture->Contains("Failed to append to file /dev/full"));
}

TEST_F(SysUtilsTest, FailedAppendTakesThePartialLineBack)
{
    // Mounted before the file is created, since a later mount would hide it. The 64 KiB line
    // cannot fit into 16 KiB, so the append runs out of room.
    ScopedTinyTmpfs tiny(folder.path(), 16 * 1024);
    if (!tiny.Mounted())
        GTEST_SKIP() << "needs the test sandbox";
    const std::string path = folder / "log";
    WriteTextFile(path, "kept");
    EXPECT_FALSE(SysUtils::AppendLineToFile(path, std::string(64 * 1024, 'z')));
    // Neither the separating newline nor any part of the long line may remain.
    EXPECT_EQ(ReadTextFileOrEmpty(path), "kept");
}

TEST_F(SysUtilsTest, FileInfo)
{
    struct stat info;
    EXPECT_TRUE(SysUtils::getFileInfo(folder.path().c_str(), info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_FALSE(SysUtils::getFileInfo(nullptr, info));
    EXPECT_FALSE(SysUtils::getFileInfo((folder / "missing").c_str(), info));
}

TEST(EnvVar, GetWithAndWithoutDollar)
{
    setenv("HOME", "/home/tester", 1);
    EXPECT_EQ(EnvVar::Get("HOME"), "/home/tester");
    EXPECT_EQ(EnvVar::Get("$HOME"), "/home/tester");
    // Makes sure the name is not inherited from the surrounding environment.
    unsetenv("HVX_NOT_SET");
    EXPECT_EQ(EnvVar::Get("HVX_NOT_SET"), "");
    EXPECT_EQ(EnvVar::Get(""), "");
    // Once the dollar is dropped no name is left, which gives an empty result like an unset
    // variable.
    EXPECT_EQ(EnvVar::Get("$"), "");
}

} // namespace
