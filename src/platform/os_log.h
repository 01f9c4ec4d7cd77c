#pragma once
// Stand-in for the unified log: handles with a subsystem and category, types,
// and one process-wide sink. A normal run writes to syslog(3); a test installs a
// capturing sink.
#include <cstdint>
#include <memory>
#include <string>

enum os_log_type_t : uint8_t {
    OS_LOG_TYPE_DEFAULT = 0x00,
    OS_LOG_TYPE_INFO = 0x01,
    OS_LOG_TYPE_DEBUG = 0x02,
    OS_LOG_TYPE_ERROR = 0x10,
    OS_LOG_TYPE_FAULT = 0x11,
};

struct os_log_s {
    std::string subsystem;
    std::string category;
};
using os_log_t = os_log_s*;

// The default handle (no subsystem, no category); never freed.
os_log_t os_log_default();
// A new handle, or null when subsystem or category is null.
os_log_t os_log_create(const char* subsystem, const char* category);
void os_log_release(os_log_t log);
bool os_log_type_enabled(os_log_t log, os_log_type_t type);
// Writes one public string argument; the text is never used as a format.
void os_log_write_public(os_log_t log, os_log_type_t type, const char* text);

// Where records end up.
class IOsLogSink {
public:
    virtual ~IOsLogSink() = default;
    virtual bool IsEnabled(os_log_type_t type) = 0;
    virtual void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
                       const char* text) = 0;
};

// Replaces the process-wide sink (null restores syslog) and returns the old one.
// Writers that already hold the old sink finish with it before it is freed.
std::shared_ptr<IOsLogSink> os_log_set_sink(std::shared_ptr<IOsLogSink> sink);
