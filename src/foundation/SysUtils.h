#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sysctl.h"

// Wall-clock microseconds since 1970; 0 when the clock cannot be read.
uint64_t GetCurrentTimeMicroseconds();
// Milliseconds for measuring durations, kept to 32 bits: it wraps, so callers
// subtract two readings as 32-bit values. Read from the monotonic clock so a
// change of the system time never shows up as a duration.
uint32_t GetCurrentTimeMillis();
time_t GetCurrentTimeSeconds();
// Whole milliseconds left until deadline, rounded up so that a wait of that
// length never ends before it; 0 once it has passed.
long MillisecondsUntil(std::chrono::steady_clock::time_point deadline);
// The local time now; GLOBAL_ERROR_BAD_PARAMETER for null.
long TimeNow(struct tm* out);
// strftime of the local time now into buffer.
long TimeNowToString(const char* format, char* buffer, unsigned size);

// Every process: *list (which must be null on entry) becomes an array of
// *count records that the caller frees with free(). 0 or an errno value.
int GetBSDProcessList(kinfo_proc** list, size_t* count);
// Installs handler for signal with an empty mask and no flags; previous
// (when given) receives the former handler.
bool install_sighdlr(int signal, sighandler_t handler, sighandler_t* previous);
// Nothing to do on this platform.
bool ReleaseMemory();

enum TIME_REPRESENTATION {
    TIME_REPRESENTATION_FILENAME = 1, // "_MMDD_HHMM"
    TIME_REPRESENTATION_ASCTIME = 2,  // asctime's text, with its newline
    TIME_REPRESENTATION_FULL = 3,     // "%a %b %d %H:%M:%S %Y %Z"
};

enum eFileInsertPos {
    eInsertAfter = 0,
    eInsertBefore = 1,
};

class SysUtils {
public:
    // Any other representation gives strftime "%c".
    static std::string GetFormattedTime(TIME_REPRESENTATION representation);

    static bool getFileInfo(const char* path, struct stat& info);

    // Text-file line editing. Lines are compared without their trailing white
    // space. A rewritten file replaces the old one as a whole and keeps one
    // newline after every line, except that a last line that had none keeps none.
    static bool SetTextFileContents(const std::string& path, const std::string& text);
    // Appends a newline followed by text.
    static bool AppendLineToFile(const std::string& path, const std::string& text);
    static bool SeachFileForMatchingLine(const std::string& path, const std::string& text);
    // Rewrites the file without every line equal to text (true at once when none is).
    static bool RemoveFromFileMatchingLine(const std::string& path, const std::string& text);
    // Inserts line once, before or after the first line that begins with
    // match; at the end when none does.
    static bool InsertIntoFileBeforeMatchingLine(const std::string& path, const std::string& line,
                                                 const std::string& match);
    static bool InsertIntoFileAfterMatchingLine(const std::string& path, const std::string& line,
                                                const std::string& match);
    static bool insertIntoFilePrePostMatchingLine(const std::string& path, const std::string& line,
                                                  const std::string& match, eFileInsertPos position);
    // True when the file holds only blanks, tabs and line ends (or nothing).
    static bool FileHasOnlyWhiteSpace(const std::string& path);
    static bool ReadTextFile(const std::string& path, std::vector<std::string>& lines);
};
