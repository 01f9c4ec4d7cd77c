#pragma once
// Log capture for tests. CapturingLogSink is a process-wide unified-log sink
// that collects every record as written (chunked, newlines made spaces) and
// ScopedLogCapture installs one for a scope. RecordingLogger is a sink handed
// to the logging front end itself: it sees each record as formatted.
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ILogger.h"
#include "foundation/CAppLog.h"
#include "platform/os_log.h"

// A record list shared between the threads that log and the test.
template <typename Record>
class LockedRecords {
public:
    void Add(Record record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(record));
    }
    std::vector<Record> Records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }
    template <class Predicate>
    bool AnyOf(Predicate predicate)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const Record& record : m_records)
            if (predicate(record))
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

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
        m_records.Add({subsystem, category, type, text});
    }
    std::vector<Record> Records() { return m_records.Records(); }
    std::string All()
    {
        std::string all;
        for (const auto& r : Records())
            all += r.text + "\n";
        return all;
    }
    // Tests poll this while the library logs: one record at a time, without
    // copying the capture, unless the text spans records.
    bool Contains(const std::string& needle)
    {
        if (needle.find('\n') != std::string::npos)
            return All().find(needle) != std::string::npos;
        return m_records.AnyOf([&](const Record& r) { return r.text.find(needle) != std::string::npos; });
    }
    void Clear() { m_records.Clear(); }

private:
    LockedRecords<Record> m_records;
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

// Handed to `CAppLog(rc, name, logger)` by the first front end of a test, which
// then owns it: allocate with new and keep only the pointer.
class RecordingLogger : public ILogger {
public:
    struct Record {
        Logging::Severity severity;
        std::string text;
        std::string name;
        Logging::MessageID id;
        Logging::DebugImportance importance;
    };

    long Log(Logging::Severity severity, const char* text, const char* messageName, Logging::MessageID id,
             Logging::DebugImportance importance) override
    {
        m_records.Add({severity, text ? text : "", messageName ? messageName : "", id, importance});
        return 0;
    }
    std::vector<Record> Records() { return m_records.Records(); }
    // The text of the only record, or a marker that fails a comparison.
    std::string Only()
    {
        auto records = Records();
        return records.size() == 1 ? records[0].text : "<" + std::to_string(records.size()) + " records>";
    }
    void Clear() { m_records.Clear(); }

private:
    LockedRecords<Record> m_records;
};

// The process's logging front end for the length of a test, so records flow to
// whatever sink is installed. Declare it after the ScopedLogCapture.
class TestLogFront {
public:
    TestLogFront() : m_front(m_result, "hvx_tunapi") {}

private:
    long m_result = 0;
    CAppLog m_front;
};
