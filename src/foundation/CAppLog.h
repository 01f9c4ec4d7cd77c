#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "foundation/CAppLogCustomConfig.h"
#include "foundation/CManualLock.h"
#include "foundation/ILogger.h"
#include "foundation/ResultCodes.h"
#include "platform/LockedSharedPtr.h"

struct ErrorTableRow;
struct LoggingMessage;

// The process-wide logging front end. Records are formatted in thread-local
// buffers; the sink and level configuration are shared and reference-counted so
// that replacing them never pulls them out from under a thread that is logging.
class CAppLog {
public:
    CAppLog(long& result, const char* name, ILogger* logger = nullptr);
    ~CAppLog();
    CAppLog(const CAppLog&) = delete;
    CAppLog& operator=(const CAppLog&) = delete;

    static bool HasLogger();
    static long UpdateLogger(const char* name);
    static const std::type_info* GetLoggerTypeId();

    static void LogMessage(Logging::MessageID id, ...);
    static void LogDebugMessage(const char* function, const char* file, unsigned line,
                                Logging::DebugImportance importance, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    static void LogReturnCode(const char* function, const char* file, unsigned line,
                              Logging::DebugImportance importance, const char* invokedFunction, unsigned code,
                              const char* description, const char* format, ...)
        __attribute__((format(printf, 8, 9)));
    static void LogVerboseMessage(const char* function, const char* file, unsigned line,
                                  Logging::DebugImportance importance, const std::string& components,
                                  CUST_LOG_LEVEL level, const char* format, ...)
        __attribute__((format(printf, 7, 8)));

    static std::string IsLogVerboseMessage(CUST_LOG_COMPONENT component, CUST_LOG_LEVEL level);
    static std::string IsLogAggVerboseMessage(const std::vector<CUST_LOG_COMPONENT>& components,
                                              CUST_LOG_LEVEL level);
    static CUST_LOG_LEVEL GetLogLevel(CUST_LOG_COMPONENT component);

    static void getFormattedMessage(const char* format, va_list args, char* buffer, size_t size)
        __attribute__((format(printf, 1, 0)));

    // The name the error table gives code, or null when it has none.
    static const char* GetErrorName(unsigned code);

private:
    // Where a record goes: the sink that writes it and its catalogue entry.
    // Empty when no sink would write it, so nothing is formatted for it.
    struct Destination {
        std::shared_ptr<ILogger> logger;
        Logging::MessageID id = 0;
        const LoggingMessage* entry = nullptr;
        explicit operator bool() const { return static_cast<bool>(logger); }
    };
    static Destination destinationOf(Logging::MessageID id, Logging::DebugImportance importance);

    static CManualLock& getLock();
    static long createLogger(const char* name, ILogger*& logger);
    // importance travels as int: a char parameter cannot anchor va_start.
    static void log(const Destination& to, int importance, ...);
    static void logV(const Destination& to, Logging::DebugImportance importance, va_list args);

    static LockedSharedPtr<ILogger> sm_pLogger;
    static LockedSharedPtr<CAppLogCustomConfig> sm_pCustomConfig;
    static uint32_t sm_instanceCount;
    // Read by GetErrorName without the lock, on any thread, while another
    // client's constructor may publish them: the count goes first.
    static std::atomic<const ErrorTableRow*> sm_pErrorTables;
    static std::atomic<uint32_t> sm_errorTablesCount;
};

// Call-site helpers: the caller's function, full source path and line.
#define HVX_LOG_RC(importance, invoked, code, ...)                                                              \
    CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, importance, invoked, static_cast<unsigned>(code), \
                           nullptr, __VA_ARGS__)
#define HVX_LOG_ERROR(invoked, code) HVX_LOG_RC('E', invoked, code, nullptr)
#define HVX_LOG_DEBUG(importance, ...) \
    CAppLog::LogDebugMessage(__FUNCTION__, __FILE__, __LINE__, importance, __VA_ARGS__)
// Verbose records name only the file's last path component.
#define HVX_LOG_VERBOSE(component, level, ...)                                                              \
    do {                                                                                                    \
        const std::string hvxComponents_ = CAppLog::IsLogVerboseMessage(component, level);                  \
        if (!hvxComponents_.empty())                                                                        \
            CAppLog::LogVerboseMessage(__FUNCTION__, __FILE_NAME__, __LINE__, 'I', hvxComponents_, level,  \
                                       __VA_ARGS__);                                                        \
    } while (0)
