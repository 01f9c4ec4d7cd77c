#pragma once
#include <string>

#include "foundation/ILogger.h"
#include "platform/os_log.h"

// The system's only log sink: writes records to the unified log in chunks of at
// most 1000 characters.
class CAppleUnifiedLoggingLogger : public ILogger {
public:
    explicit CAppleUnifiedLoggingLogger(const char* category);
    ~CAppleUnifiedLoggingLogger() override;
    CAppleUnifiedLoggingLogger(const CAppleUnifiedLoggingLogger&) = delete;
    CAppleUnifiedLoggingLogger& operator=(const CAppleUnifiedLoggingLogger&) = delete;

    long Log(Logging::Severity severity, const char* text, const char* messageName, Logging::MessageID id,
             Logging::DebugImportance importance) override;
    bool Enabled(Logging::Severity severity, Logging::DebugImportance importance) override;

    static os_log_type_t getLevel(Logging::Severity severity, Logging::DebugImportance importance);

private:
    os_log_t m_log;
};

// Writes the fault record about a failed log-handle creation to the default handle.
void create_custom_log();
