#pragma once
// A process-wide log sink for tests: collects every record written to the
// unified-log stand-in, and restores the previous sink when it goes.
#include <mutex>
#include <string>
#include <vector>

#include "platform/os_log.h"

class CapturingLogSink : public IOsLogSink {
public:
    struct Record {
        std::string subsystem;
        std::string category;
        os_log_type_t type;
        std::string text;
    };

    bool IsEnabled(os_log_type_t) override { return true; }
    void Write(const std::string& subsystem, const std::string& category, os_log_type_t type,
               const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back({subsystem, category, type, text});
    }
    std::vector<Record> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    std::string All()
    {
        std::string all;
        for (const auto& r : Records())
            all += r.text + "\n";
        return all;
    }
    bool Contains(const std::string& needle) { return All().find(needle) != std::string::npos; }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

// Installs a CapturingLogSink for the scope of a test.
class ScopedLogCapture {
public:
    ScopedLogCapture() : m_sink(std::make_shared<CapturingLogSink>()), m_previous(os_log_set_sink(m_sink)) {}
    ~ScopedLogCapture() { os_log_set_sink(m_previous); }
    CapturingLogSink& operator*() { return *m_sink; }
    CapturingLogSink* operator->() { return m_sink.get(); }

private:
    std::shared_ptr<CapturingLogSink> m_sink;
    std::shared_ptr<IOsLogSink> m_previous;
};
