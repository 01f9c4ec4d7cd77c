/*
 * Turns log calls into text records and hands them to one process-wide sink, set up by the first
 * instance and dropped with the last. The static log methods first ask destinationOf whether the
 * sink wants the record, and return before formatting if it does not. Debug, verbose and
 * return-code texts are formatted into a thread-local buffer, then logV merges them into the
 * catalogue entry's format and calls the sink. The lock guards the instance count and the
 * replacement of the sink; the log methods do not take it but hold a shared pointer to the sink.
 */
#include "foundation/CAppLog.h"

#include <cstdio>
#include <cstring>

#include "foundation/CAppleUnifiedLoggingLogger.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CStringUtils.h"
#include "foundation/ErrorNames.h"

LockedSharedPtr<ILogger> CAppLog::sm_pLogger;
LockedSharedPtr<CAppLogCustomConfig> CAppLog::sm_pCustomConfig;
uint32_t CAppLog::sm_instanceCount = 0;
std::atomic<const ErrorTableRow*> CAppLog::sm_pErrorTables{nullptr};
std::atomic<uint32_t> CAppLog::sm_errorTablesCount{0};

// The XSI strerror_r: fails for an errno the system has no text for.
extern "C" int __xpg_strerror_r(int errnum, char* buf, size_t buflen);

namespace {
constexpr size_t kTextSize = 2049;
constexpr size_t kRecordSize = 2561;

// The caller's text is an argument while t_record is being written, so the two need separate
// buffers; sharing one would make source and destination overlap.
thread_local char t_debugText[kTextSize];
thread_local char t_verboseText[kTextSize];
thread_local char t_returnCodeText[kTextSize];
thread_local char t_record[kRecordSize];

} // namespace

CManualLock& CAppLog::getLock()
{
    static CManualLock lock(500);
    return lock;
}

CAppLog::CAppLog(long& result, const char* name, ILogger* logger)
{
    CManualLockGuard guard(getLock());
    ++sm_instanceCount;
    if (sm_pErrorTables.load(std::memory_order_relaxed) == nullptr) {
        sm_errorTablesCount.store(g_errorTablesCount, std::memory_order_relaxed);
        // The release store pairs with the acquire load in GetErrorName: a thread that sees the
        // table pointer also sees the count stored before it.
        sm_pErrorTables.store(g_errorTables, std::memory_order_release);
    }
    // Later instances share the sink that is already set, and their name has no effect on it.
    if (!sm_pLogger.load()) {
        if (logger == nullptr)
            createLogger(name, logger);
        sm_pLogger.store(std::shared_ptr<ILogger>(logger));
    }
    if (!sm_pCustomConfig.load())
        sm_pCustomConfig.store(std::make_shared<CAppLogCustomConfig>());
    result = 0;
}

CAppLog::~CAppLog()
{
    CManualLockGuard guard(getLock());
    if (sm_instanceCount == 0)
        return;
    // A thread in the middle of logging keeps the old sink alive through the shared pointer in its
    // Destination.
    if (--sm_instanceCount == 0) {
        sm_pLogger.store(nullptr);
        sm_pCustomConfig.store(nullptr);
    }
}

long CAppLog::createLogger(const char* name, ILogger*& logger)
{
    logger = new CAppleUnifiedLoggingLogger(name);
    return 0;
}

bool CAppLog::HasLogger()
{
    CManualLockGuard guard(getLock());
    return static_cast<bool>(sm_pLogger.load());
}

long CAppLog::UpdateLogger(const char* name)
{
    CManualLockGuard guard(getLock());
    // With no instance alive there is no destructor to drop a new sink later, so none is created.
    if (sm_instanceCount == 0)
        return GLOBAL_ERROR_NO_INSTANCE;
    ILogger* logger = nullptr;
    createLogger(name, logger);
    sm_pLogger.store(std::shared_ptr<ILogger>(logger));
    return 0;
}

const std::type_info* CAppLog::GetLoggerTypeId()
{
    auto logger = sm_pLogger.load();
    if (!logger)
        return nullptr;
    const ILogger& sink = *logger;
    // A type_info lives as long as the program, so the pointer stays valid after the local
    // reference to the sink is gone.
    return &typeid(sink);
}

CAppLog::Destination CAppLog::destinationOf(Logging::MessageID id, Logging::DebugImportance importance)
{
    Destination to;
    to.logger = sm_pLogger.load();
    if (!to.logger)
        return to;
    to.id = id;
    to.entry = CLoggingMessages::GetLogMessage(id);
    // Dropping the logger makes the Destination test false, which is how callers learn that the
    // record is unwanted.
    if (!to.logger->Enabled(to.entry->severity, importance))
        to.logger.reset();
    return to;
}

void CAppLog::logV(const Destination& to, Logging::DebugImportance importance, va_list args)
{
    t_record[0] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the built-in catalogue, never from outside.
    safe_vsnprintfA(t_record, kRecordSize, to.entry->format, args);
#pragma GCC diagnostic pop
    to.logger->Log(to.entry->severity, t_record, to.entry->name, to.id, importance);
}

// The variable arguments must match the format of the catalogue entry in number, order and type.
// The compiler cannot check this, because the format is looked up at run time, so a changed entry
// needs its callers changed too.
void CAppLog::log(const Destination& to, int importance, ...)
{
    va_list args;
    va_start(args, importance);
    logV(to, static_cast<Logging::DebugImportance>(importance), args);
    va_end(args);
}

void CAppLog::LogMessage(Logging::MessageID id, ...)
{
    const Destination to = destinationOf(id, 'T');
    if (!to)
        return;
    va_list args;
    va_start(args, id);
    logV(to, 'T', args);
    va_end(args);
}

void CAppLog::LogDebugMessage(const char* function, const char* file, unsigned line,
                              Logging::DebugImportance importance, const char* format, ...)
{
    const Destination to = destinationOf(MID_DEBUG_MESSAGE, importance);
    if (!to)
        return;
    va_list args;
    va_start(args, format);
    getFormattedMessage(format, args, t_debugText, kTextSize);
    va_end(args);
    log(to, importance, function, file, static_cast<int>(line), t_debugText);
}

void CAppLog::LogVerboseMessage(const char* function, const char* file, unsigned line,
                                Logging::DebugImportance importance, const std::string& components,
                                CUST_LOG_LEVEL level, const char* format, ...)
{
    const Destination to = destinationOf(MID_VERBOSE_MESSAGE, importance);
    if (!to)
        return;
    va_list args;
    va_start(args, format);
    getFormattedMessage(format, args, t_verboseText, kTextSize);
    va_end(args);
    log(to, importance, static_cast<int>(level), components.c_str(), file, static_cast<int>(line), function,
        t_verboseText);
}

const char* CAppLog::GetErrorName(unsigned code)
{
    // Codes below this base have no table row; LogReturnCode treats them as errno values.
    if (code < 0xFE000000u)
        return nullptr;
    const ErrorTableRow* published = sm_pErrorTables.load(std::memory_order_acquire);
    const ErrorTableRow* tables = published ? published : g_errorTables;
    const uint32_t rows = published ? sm_errorTablesCount.load(std::memory_order_relaxed) : g_errorTablesCount;
    // The whole code above the base, so facilities from 0x100 find their own row.
    const uint32_t row = (code - 0xFE000000u) >> 16;
    // For 0xFE010002 the row is 1 and the index 2; for 0xFF000005 the row is 0x100 and the index
    // 5.
    const uint32_t index = code & 0xFFFFu;
    if (row >= rows || tables[row].count == 0 || tables[row].names == nullptr)
        return nullptr;
    const ErrorTableRow& r = tables[row];
    if (index < r.count && r.names[index] != nullptr)
        return r.names[index];
    // An index past the end, or one without a name, gets the last name of its row: with 14 names,
    // index 20 yields names[13].
    return r.names[r.count - 1];
}

void CAppLog::LogReturnCode(const char* function, const char* file, unsigned line,
                            Logging::DebugImportance importance, const char* invokedFunction, unsigned code,
                            const char* description, const char* format, ...)
{
    const Destination to = destinationOf(MID_DEBUG_RETURN_CODE, importance);
    if (!to)
        return;
    va_list args;
    va_start(args, format);
    getFormattedMessage(format, args, t_returnCodeText, kTextSize);
    va_end(args);

    // The description may point into this array, so it has to live until log has returned.
    char errnoText[256];
    const char* text = t_returnCodeText;
    if (description == nullptr && code != 0) {
        if (code < 0xFE000000u) {
            errnoText[0] = '\0';
            // The XSI variant: fills the buffer or fails, never returns a static text.
            if (__xpg_strerror_r(static_cast<int>(code), errnoText, sizeof(errnoText)) == 0)
                description = errnoText;
            else
                description = "";
        } else {
            description = GetErrorName(code);
        }
    } else if (description == nullptr && format != nullptr) {
        // Code 0: the caller's text stands in for the description.
        description = t_returnCodeText;
        // The text has moved into the description, so it is blanked here to keep it from appearing
        // twice in the record.
        text = "";
    }
    // The code is passed twice, once signed and once unsigned, for two separate places in the
    // format.
    log(to, importance, function, file, static_cast<int>(line), invokedFunction,
        static_cast<int>(code), code, description ? description : "unknown", text);
}

std::string CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT component, CUST_LOG_LEVEL level)
{
    // Level 0 is never logged. An empty result means "do not log"; otherwise the component's name
    // comes back for use in the record.
    if (level == 0)
        return {};
    auto config = sm_pCustomConfig.load();
    if (!config)
        return {};
    const auto& levels = config->GetConfiguration();
    auto it = levels.find(component);
    // A component without an entry counts as level 0. One configured at 2 passes levels 1 and 2
    // and refuses 3.
    const int configured = it == levels.end() ? 0 : static_cast<int>(it->second);
    if (configured < static_cast<int>(level))
        return {};
    return config->GetComponentName(component);
}

std::string CAppLog::IsLogAggVerboseMessage(const std::vector<CUST_LOG_COMPONENT>& components, CUST_LOG_LEVEL level)
{
    std::string names;
    for (CUST_LOG_COMPONENT component : components) {
        std::string name = IsLogVerboseMessage(component, level);
        // Components that do not log at this level are left out, so the list is empty only if no
        // name was returned for any of them.
        if (name.empty())
            continue;
        if (!names.empty())
            names += ' ';
        names += name;
    }
    return names;
}

CUST_LOG_LEVEL CAppLog::GetLogLevel(CUST_LOG_COMPONENT component)
{
    auto config = sm_pCustomConfig.load();
    if (!config)
        return 0;
    const auto& levels = config->GetConfiguration();
    auto it = levels.find(component);
    return it == levels.end() ? 0 : it->second;
}

void CAppLog::getFormattedMessage(const char* format, va_list args, char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    // The buffer is a valid empty string even when format is null, as it is for HVX_LOG_ERROR.
    buffer[0] = '\0';
    if (format != nullptr)
        safe_vsnprintfA(buffer, size, format, args);
}
