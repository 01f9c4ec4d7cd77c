#include "platform/os_log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/LockedSharedPtr.h"

namespace {

constexpr int64_t kLookAgainNs = 1000000000;
// Steady-clock time before which a missing log socket counts as still missing.
std::atomic<int64_t> g_lookAgainNs{0};

int64_t SteadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A forked child may have a /dev of its own (a sandbox, a test): it looks at once.
void LookAgainInChild() { g_lookAgainNs.store(0, std::memory_order_relaxed); }

class SyslogSink final : public IOsLogSink {
public:
    SyslogSink() { pthread_atfork(nullptr, nullptr, &LookAgainInChild); }
    // Nothing reaches a log without a socket to send to: the front end then
    // makes no record at all.
    bool IsEnabled(os_log_type_t type) override
    {
        // setlogmask(0) reads the mask without changing it.
        return (setlogmask(0) & LOG_MASK(Priority(type))) != 0 && SocketPresent();
    }
    void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
               const char* text) override
    {
        if (!SocketPresent())
            return;
        std::call_once(m_open, [&] {
            m_ident = subsystem.empty() ? std::string("hvx") : subsystem;
            openlog(m_ident.c_str(), LOG_PID | LOG_NDELAY, LOG_USER);
        });
        if (category.empty())
            syslog(Priority(type), "%s", text);
        else
            syslog(Priority(type), "[%s] %s", category.c_str(), text);
    }

private:
    // Without a log socket syslog(3) drops the text, after a new socket and
    // failed connects for every message: one stat tells as much. A missing
    // socket is looked for again after a while, not for every message (a stat
    // costs more than the rest of a record).
    bool SocketPresent()
    {
        if (m_socketSeen.load(std::memory_order_relaxed))
            return true;
        const int64_t now = SteadyNs();
        if (now < g_lookAgainNs.load(std::memory_order_relaxed))
            return false;
        struct stat socketStatus {};
        if (stat(_PATH_LOG, &socketStatus) != 0) {
            g_lookAgainNs.store(now + kLookAgainNs, std::memory_order_relaxed);
            return false;
        }
        m_socketSeen.store(true, std::memory_order_relaxed);
        return true;
    }

    static int Priority(os_log_type_t type)
    {
        switch (type) {
        case OS_LOG_TYPE_FAULT: return LOG_CRIT;
        case OS_LOG_TYPE_ERROR: return LOG_ERR;
        case OS_LOG_TYPE_DEBUG: return LOG_DEBUG;
        case OS_LOG_TYPE_INFO: return LOG_INFO;
        default: return LOG_NOTICE;
        }
    }
    std::once_flag m_open;
    std::string m_ident;
    std::atomic<bool> m_socketSeen{false};
};

std::shared_ptr<IOsLogSink> DefaultSink()
{
    static const std::shared_ptr<IOsLogSink> sink = std::make_shared<SyslogSink>();
    return sink;
}

LockedSharedPtr<IOsLogSink>& CurrentSink()
{
    static LockedSharedPtr<IOsLogSink> current{DefaultSink()};
    return current;
}

} // namespace

os_log_t os_log_default()
{
    static os_log_s handle;
    return &handle;
}

os_log_t os_log_create(const char* subsystem, const char* category)
{
    if (subsystem == nullptr || category == nullptr)
        return nullptr;
    return new os_log_s{subsystem, category};
}

void os_log_release(os_log_t log)
{
    if (log != nullptr && log != os_log_default())
        delete log;
}

bool os_log_type_enabled(os_log_t log, os_log_type_t type)
{
    if (log == nullptr)
        return false;
    auto sink = CurrentSink().load();
    return sink && sink->IsEnabled(type);
}

void os_log_write_public(os_log_t log, os_log_type_t type, const char* text)
{
    if (log == nullptr || text == nullptr)
        return;
    if (auto sink = CurrentSink().load())
        sink->Write(log->subsystem, log->category, type, text);
}

std::shared_ptr<IOsLogSink> os_log_set_sink(std::shared_ptr<IOsLogSink> sink)
{
    return CurrentSink().exchange(sink ? std::move(sink) : DefaultSink());
}
