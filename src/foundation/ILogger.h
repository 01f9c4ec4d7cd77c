#pragma once
#include <cstdint>

namespace Logging {
using Severity = uint32_t;   // lower is more severe: 3 error, 4 warning, 5 information, 7 debug
using MessageID = uint32_t;  // selects a catalogue entry
using DebugImportance = char; // 'E', 'W', 'I' or 'T'
} // namespace Logging

// A destination for finished log records.
class ILogger {
public:
    virtual long Log(Logging::Severity severity, const char* text, const char* messageName, Logging::MessageID id,
                     Logging::DebugImportance importance) = 0;
    // Whether a record of this severity and importance would be written at
    // all: the front end formats none that would not.
    virtual bool Enabled(Logging::Severity, Logging::DebugImportance) { return true; }
    virtual ~ILogger() = default;
};
