#pragma once
#include <cstddef>
#include <cstdint>

#include "foundation/ILogger.h"

// The catalogue of log messages shared with the system's sibling programs.
struct LoggingMessage {
    const char* name;
    Logging::Severity severity;
    const char* format;
};

struct LoggingMessageSet {
    const LoggingMessage* entries;
    uint32_t firstId;
    uint64_t count;
};

enum : Logging::MessageID {
    MID_UNKNOWN = 0,
    MID_DEBUG_MESSAGE = 1,
    MID_DEBUG_RETURN_CODE = 2,
    MID_VERBOSE_MESSAGE = 3,
};

class CLoggingMessages {
public:
    // The entry of id, or the built-in {"UNKNOWN", 7, ""} when id has none.
    static const LoggingMessage& GetMessage(Logging::MessageID id);
    static const LoggingMessageSet* GetSets(size_t& count);
};
