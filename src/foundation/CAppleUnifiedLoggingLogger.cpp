/*
 * Writes log records to the system's unified log, splitting long text into several records.
 * Severity and importance are first mapped to a system log type, which decides both whether a
 * record is written and how it is marked. Log then cuts the text at blanks where it can and joins
 * the pieces visibly with arrow marks.
 */
#include "foundation/CAppleUnifiedLoggingLogger.h"

#include <algorithm>
#include <cstring>

#include "foundation/ResultCodes.h"

namespace {
// Limits the message text in one record, without the marks: a middle piece can reach 4 + 1000 + 4
// characters plus the NUL, which the chunk buffer in Log is sized to hold.
constexpr size_t kChunk = 1000;
constexpr char kContinued[] = "<-- ";
constexpr char kCut[] = " -->";
constexpr const char* kSubsystem = "com.veltrane.halvex.vpn";
} // namespace

void create_custom_log()
{
    os_log_t log = os_log_default();
    if (os_log_type_enabled(log, OS_LOG_TYPE_FAULT))
        os_log_write_public(log, OS_LOG_TYPE_FAULT, "Veltrane Halvex failed to create custom log object.");
}

CAppleUnifiedLoggingLogger::CAppleUnifiedLoggingLogger(const char* category)
    : m_log(os_log_create(kSubsystem, category))
{
    // Falls back to the default handle so that m_log can still be used, and records the failure
    // there.
    if (m_log == nullptr) {
        m_log = os_log_default();
        create_custom_log();
    }
}

CAppleUnifiedLoggingLogger::~CAppleUnifiedLoggingLogger() { os_log_release(m_log); }

os_log_type_t CAppleUnifiedLoggingLogger::getLevel(Logging::Severity severity, Logging::DebugImportance importance)
{
    // Lower numbers are more severe: 0 to 2 are faults, 3 is an error, 4 to 6 are default.
    // Importance counts only from 7 up, where 'E' raises the record to an error.
    if (severity <= 2)
        return OS_LOG_TYPE_FAULT;
    if (severity == 3)
        return OS_LOG_TYPE_ERROR;
    if (severity <= 6)
        return OS_LOG_TYPE_DEFAULT;
    return importance == 'E' ? OS_LOG_TYPE_ERROR : OS_LOG_TYPE_DEFAULT;
}

bool CAppleUnifiedLoggingLogger::Enabled(Logging::Severity severity, Logging::DebugImportance importance)
{
    return os_log_type_enabled(m_log, getLevel(severity, importance));
}

long CAppleUnifiedLoggingLogger::Log(Logging::Severity severity, const char* text, const char*, Logging::MessageID,
                                     Logging::DebugImportance importance)
{
    if (text == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    const size_t length = strlen(text);
    if (length == 0)
        return 0;
    const os_log_type_t type = getLevel(severity, importance);
    // A record the system would drop is reported as success, before any text is copied.
    if (!os_log_type_enabled(m_log, type))
        return 0;

    // A thread's own buffer, as the front end's: a record allocates nothing.
    thread_local char chunk[kChunk + sizeof(kContinued) + sizeof(kCut)];
    size_t pos = 0;
    while (pos < length) {
        size_t take;
        size_t next;
        bool cut;
        if (pos + kChunk < length) {
            take = kChunk;
            next = pos + kChunk;
            // Break before the last space or newline of the window; the break
            // character itself is dropped.
            for (size_t i = kChunk; i-- > 0;) {
                const char c = text[pos + i];
                if (c == ' ' || c == '\n') {
                    // With 1500 characters and the last blank at 990, the first record takes 0 to
                    // 989 and the next starts at 991. Without a blank in the window, the cut falls
                    // at exactly 1000.
                    take = i;
                    next = pos + i + 1;
                    break;
                }
            }
            cut = true;
        } else {
            take = length - pos;
            next = length;
            cut = false;
        }
        char* end = chunk;
        if (pos > 0)
            end = std::copy_n(kContinued, sizeof(kContinued) - 1, end);
        // Newlines inside a piece become spaces, so each record stays on one line.
        end = std::replace_copy(text + pos, text + pos + take, end, '\n', ' ');
        if (cut)
            end = std::copy_n(kCut, sizeof(kCut) - 1, end);
        *end = '\0';
        os_log_write_public(m_log, type, chunk);
        // next is past pos even when the blank is the window's first character and take is 0, so
        // the loop always advances.
        pos = next;
    }
    return 0;
}
