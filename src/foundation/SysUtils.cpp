/*
 * Gathers clock readings and time texts, the process list, signal handler installation and line
 * editing of text files. The line editing functions share one route: ReadForLineEdit checks the
 * arguments, ReadLines loads the whole file and splits it, the caller changes the vector in
 * memory, and WriteLines joins it and replaces the file through SetTextFileContents. As lines are
 * trimmed on reading, a rewrite also drops trailing white space from lines the edit did not touch.
 * AppendLineToFile goes its own way and writes straight to the end of the file.
 */
#include "foundation/SysUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CBinaryFile.h"
#include "foundation/CStringUtils.h"
#include "platform/CAtomicFile.h"
#include "platform/PosixFile.h"

namespace {

// Open stands for a path that could not be reached or opened, Read for any other failure; the
// difference only picks the log message.
enum class ReadFailure { None, Open, Read };

// The file's lines without trailing white space; endsWithNewline tells
// whether the last line was terminated.
ReadFailure ReadLines(const std::string& path, std::vector<std::string>& lines, bool& endsWithNewline)
{
    lines.clear();
    endsWithNewline = false;
    std::string text;
    const int rc = ReadWholeFile(path, text, CBinaryFile::MAX_FILE_SIZE);
    if (rc == ENOENT || rc == EACCES || rc == EPERM || rc == ENOTDIR || rc == ELOOP || rc == ENAMETOOLONG)
        return ReadFailure::Open;
    if (rc != 0)
        return ReadFailure::Read;
    // Lines are trimmed through their C-string view, which ends at a NUL: a
    // rewrite would drop what follows it, so such a file is not read as text.
    if (CStringUtils::containsNul(text))
        return ReadFailure::Read;
    size_t start = 0;
    // "a\nb" gives a and b and returns from inside the loop with the flag false. "a\nb\n" gives
    // the same two lines, but the loop runs out and the flag becomes true; no empty third line is
    // added.
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(CStringUtils::removeTrailingWhitespacesA(text.substr(start), false));
            return ReadFailure::None;
        }
        lines.push_back(CStringUtils::removeTrailingWhitespacesA(text.substr(start, end - start), false));
        start = end + 1;
    }
    // An empty file yields no lines and a false flag, so a line inserted into it is written
    // without a newline.
    endsWithNewline = !text.empty();
    return ReadFailure::None;
}

// What a failed read is called in the log.
enum class ReadPurpose { Inspect, AllLines };

bool ReadLinesLogged(const std::string& path, std::vector<std::string>& lines, bool& endsWithNewline,
                     ReadPurpose purpose)
{
    switch (ReadLines(path, lines, endsWithNewline)) {
    case ReadFailure::Open: HVX_LOG_DEBUG('E', "Failed to open file %s", path.c_str()); return false;
    case ReadFailure::Read:
        if (purpose == ReadPurpose::Inspect)
            HVX_LOG_DEBUG('E', "Failed to fully inspect file %s", path.c_str());
        else
            HVX_LOG_DEBUG('E', "Failed to inspect all lines in file %s", path.c_str());
        return false;
    default: return true;
    }
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines, bool endsWithNewline)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        // Lines a and b become "a\nb", with a final newline only when the flag is set. An empty
        // list gives empty text even with the flag set, so removing the only line leaves an empty
        // file.
        if (i + 1 < lines.size() || endsWithNewline)
            text += '\n';
    }
    return SysUtils::SetTextFileContents(path, text);
}

// Checks the arguments of a line search or edit and reads the file's lines.
bool ReadForLineEdit(const std::string& path, const std::string& text, std::vector<std::string>& lines,
                     bool& endsWithNewline, ReadPurpose purpose)
{
    // An empty text has to be refused, as the prefix test of the insert functions would find it at
    // the start of every line.
    if (path.empty() || text.empty()) {
        HVX_LOG_DEBUG('E', "At least one argument is invalid");
        return false;
    }
    return ReadLinesLogged(path, lines, endsWithNewline, purpose);
}

} // namespace

uint64_t GetCurrentTimeMicroseconds()
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0;
    // The seconds are widened before multiplying, so a narrow time_t cannot overflow: 1 s and
    // 500000 ns give 1000500.
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint32_t GetCurrentTimeMillis()
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    // Counted in 64 bits and then cut to the low 32, which wraps after about 49.7 days. Unsigned
    // subtraction still works across the wrap: from 4294967290 to 10 is 16 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

time_t GetCurrentTimeSeconds() { return time(nullptr); }

long MillisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    // With 0.2 ms left this gives 1, where truncation would give 0 and end the wait early. A
    // deadline 3.5 ms past gives -3, which becomes 0 below.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

long TimeNow(struct tm* out)
{
    if (out == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    const time_t now = time(nullptr);
    // localtime_r fills the caller's struct, so threads do not share a static result as they would
    // with localtime.
    if (localtime_r(&now, out) == nullptr) {
        HVX_LOG_RC('E', "localtime_r", errno, nullptr);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

long TimeNowToString(const char* format, char* buffer, unsigned size)
{
    if (format == nullptr || buffer == nullptr || size == 0)
        return GLOBAL_ERROR_BAD_PARAMETER;
    struct tm local;
    long rc = TimeNow(&local);
    if (rc != GLOBAL_SUCCESS)
        return rc;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const size_t length = strftime(buffer, size, format, &local);
#pragma GCC diagnostic pop
    // strftime returns 0 when the text and its terminator do not fit, and the buffer's contents
    // are then unspecified, hence the reset to an empty string. A format that produces no text
    // also ends here.
    if (length == 0) {
        HVX_LOG_RC('E', "_tcsftime", 0, "%s", format);
        buffer[0] = '\0';
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return GLOBAL_SUCCESS;
}

int GetBSDProcessList(kinfo_proc** list, size_t* count)
{
    // Refusing a non-null *list keeps an array the caller has not yet freed from being overwritten
    // and lost.
    if (list == nullptr || *list != nullptr || count == nullptr)
        return EINVAL;
    *count = 0;
    int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0};
    for (;;) {
        size_t length = 0;
        if (sysctl(name, 3, nullptr, &length, nullptr, 0) == -1)
            return errno;
        // malloc(0) may return null, which would be mistaken for lack of memory, so at least one
        // byte is asked for.
        auto* buffer = static_cast<kinfo_proc*>(malloc(length == 0 ? 1 : length));
        if (buffer == nullptr)
            return ENOMEM;
        // This call sets length to the bytes really filled in, so the count below comes from it
        // and may be smaller than the buffer allows.
        if (sysctl(name, 3, buffer, &length, nullptr, 0) == -1) {
            // Saved before free, which may change errno.
            const int error = errno;
            free(buffer);
            if (error == ENOMEM)
                continue; // the list grew between the two calls
            return error;
        }
        *list = buffer;
        *count = length / sizeof(kinfo_proc);
        return 0;
    }
}

bool install_sighdlr(int signal, sighandler_t handler, sighandler_t* previous)
{
    struct sigaction action;
    struct sigaction former;
    memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking call interrupted by this signal can fail with EINTR, so code
    // that makes such calls must be ready to repeat them.
    action.sa_flags = 0;
    if (sigaction(signal, &action, &former) != 0) {
        const int error = errno;
        HVX_LOG_RC('E', "sigaction", error, "Failed to install signal handler (%s). Signal# = %d.", strerror(error),
                   signal);
        return false;
    }
    // Written only after success; on failure the caller's variable keeps its old value.
    if (previous != nullptr)
        *previous = former.sa_handler;
    return true;
}

bool ReleaseMemory() { return true; }

std::string SysUtils::GetFormattedTime(TIME_REPRESENTATION representation)
{
    struct tm local;
    if (TimeNow(&local) != GLOBAL_SUCCESS)
        return std::string();
    char buffer[100] = {};
    switch (representation) {
    // The size 11 is ten characters and the terminator: 5 March, 14:07 becomes "_0305_1407".
    // tm_mon counts from 0, hence the added 1.
    case TIME_REPRESENTATION_FILENAME:
        // Fields of a broken-down time are two digits; the modulo tells the compiler so.
        snprintf(buffer, 11, "_%02u%02u_%02u%02u", static_cast<unsigned>(local.tm_mon + 1) % 100u,
                 static_cast<unsigned>(local.tm_mday) % 100u, static_cast<unsigned>(local.tm_hour) % 100u,
                 static_cast<unsigned>(local.tm_min) % 100u);
        break;
    case TIME_REPRESENTATION_ASCTIME:
        if (asctime_r(&local, buffer) == nullptr)
            buffer[0] = '\0';
        break;
    case TIME_REPRESENTATION_FULL: strftime(buffer, 100, "%a %b %d %H:%M:%S %Y %Z", &local); break;
    default:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
        strftime(buffer, 64, "%c", &local);
#pragma GCC diagnostic pop
        break;
    }
    return buffer;
}

bool SysUtils::getFileInfo(const char* path, struct stat& info)
{
    // stat follows symbolic links, so info describes the target. Nothing is logged on failure.
    return path != nullptr && stat(path, &info) == 0;
}

bool SysUtils::SetTextFileContents(const std::string& path, const std::string& text)
{
    if (path.empty()) {
        HVX_LOG_DEBUG('E', "File name argument is invalid");
        return false;
    }
    const int rc = CAtomicFile::WriteWhole(path, text.data(), text.size(), CAtomicFile::PRESERVE_EXISTING);
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "Failed to update file %s", path.c_str());
        return false;
    }
    return true;
}

bool SysUtils::AppendLineToFile(const std::string& path, const std::string& text)
{
    if (path.empty()) {
        HVX_LOG_DEBUG('E', "At least one argument is invalid");
        return false;
    }
    // O_APPEND puts each write at the file's current end, and a missing file is created with mode
    // 0666 less the umask.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        HVX_LOG_DEBUG('E', "Failed to open file %s", path.c_str());
        return false;
    }
    // The size before writing is what a failed append is cut back to; if fstat fails, the append
    // goes ahead without that way back.
    struct stat before;
    const bool sized = fstat(fd, &before) == 0;
    // The newline goes in front and none follows: "a" becomes "a\nb", while a new or empty file
    // starts with a blank line.
    const std::string line = "\n" + text;
    size_t written = 0;
    int rc = 0;
    while (written < line.size()) {
        // write may take only part of the line, so the loop goes on from what was written. An
        // interrupted call is repeated, and a result of 0 counts as EIO so that the loop cannot
        // spin forever.
        const ssize_t n = write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            rc = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // A line that did not fit is taken back rather than left half written.
    if (rc != 0 && sized && S_ISREG(before.st_mode))
        (void)ftruncate(fd, before.st_size);
    // close can report a delayed write error, but it must not replace an earlier one.
    if (close(fd) != 0 && rc == 0 && errno != EINTR)
        rc = errno;
    if (rc != 0) {
        HVX_LOG_DEBUG('E', "Failed to append to file %s", path.c_str());
        return false;
    }
    return true;
}

bool SysUtils::SeachFileForMatchingLine(const std::string& path, const std::string& text)
{
    std::vector<std::string> lines;
    bool endsWithNewline;
    if (!ReadForLineEdit(path, text, lines, endsWithNewline, ReadPurpose::Inspect))
        return false;
    // The whole line must match. The text is not trimmed as the lines are, so one that ends in a
    // blank finds nothing.
    for (const auto& line : lines)
        if (line == text)
            return true;
    return false;
}

bool SysUtils::RemoveFromFileMatchingLine(const std::string& path, const std::string& text)
{
    std::vector<std::string> lines;
    bool endsWithNewline;
    if (!ReadForLineEdit(path, text, lines, endsWithNewline, ReadPurpose::AllLines))
        return false;
    std::vector<std::string> kept;
    for (auto& line : lines)
        if (line != text)
            kept.push_back(std::move(line));
    // Moving strings out does not change the size of lines, so equal sizes mean that nothing
    // matched, and the file is left untouched.
    if (kept.size() == lines.size())
        return true;
    return WriteLines(path, kept, endsWithNewline);
}

bool SysUtils::InsertIntoFileBeforeMatchingLine(const std::string& path, const std::string& line,
                                                const std::string& match)
{
    return insertIntoFilePrePostMatchingLine(path, line, match, eInsertBefore);
}

bool SysUtils::InsertIntoFileAfterMatchingLine(const std::string& path, const std::string& line,
                                               const std::string& match)
{
    return insertIntoFilePrePostMatchingLine(path, line, match, eInsertAfter);
}

bool SysUtils::insertIntoFilePrePostMatchingLine(const std::string& path, const std::string& line,
                                                 const std::string& match, eFileInsertPos position)
{
    std::vector<std::string> lines;
    bool endsWithNewline;
    if (!ReadForLineEdit(path, match, lines, endsWithNewline, ReadPurpose::AllLines))
        return false;
    // The end is the default place, kept when no line matches.
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Compares only the beginning, and a line shorter than match simply differs. With lines
        // a=1 and b=2 and match "b", inserting before uses index 1 and inserting after uses index
        // 2.
        if (lines[i].compare(0, match.size(), match) == 0) {
            at = position == eInsertBefore ? i : i + 1;
            break;
        }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    return WriteLines(path, lines, endsWithNewline);
}

bool SysUtils::FileHasOnlyWhiteSpace(const std::string& path)
{
    if (path.empty()) {
        HVX_LOG_DEBUG('E', "Invalid file name");
        return false;
    }
    std::vector<std::string> lines;
    bool endsWithNewline;
    // An unreadable file also gives false, so false does not prove that the file holds text.
    if (!ReadLinesLogged(path, lines, endsWithNewline, ReadPurpose::Inspect))
        return false;
    // Lines come without trailing white space, so a blank line is empty.
    for (const auto& line : lines)
        if (!line.empty())
            return false;
    return true;
}

bool SysUtils::ReadTextFile(const std::string& path, std::vector<std::string>& lines)
{
    if (path.empty()) {
        HVX_LOG_DEBUG('E', "Invalid file name");
        return false;
    }
    bool endsWithNewline;
    // lines is cleared before reading, so a failed read leaves it empty; the early return for an
    // empty path leaves it as it was.
    return ReadLinesLogged(path, lines, endsWithNewline, ReadPurpose::AllLines);
}
