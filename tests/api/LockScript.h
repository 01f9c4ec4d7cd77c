#pragma once
// Scripted threads for the shared access lock: each actor is a thread that
// runs one lock command at a time, posted by the test. The test learns that a
// command is waiting inside the lock from the lock's own wait hook (no sleeps)
// and that it finished from its result. A monitor checks the exclusion rules
// at every grant, so a thread granted at the wrong moment fails the test even
// when nobody waits for it.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "api/CSharedAccessLock.h"
#include "foundation/CThread.h"

namespace lockscript {

constexpr auto kStepLimit = std::chrono::seconds(10);

// Counts, per thread, how often it went to sleep inside the lock.
class ObservedWaitNotify : public CSharedAccessLock::CWaitNotify {
public:
    void wait(std::unique_lock<CManualLock>& lock) override
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_entries[pthread_self()];
        }
        m_changed.notify_all();
        CWaitNotify::wait(lock);
    }
    size_t Entries(pthread_t thread)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_entries[thread];
    }
    bool WaitForEntry(pthread_t thread, size_t before)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, kStepLimit, [&] { return m_entries[thread] > before; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<pthread_t, size_t> m_entries;
};

// Who holds the lock how, checked at every grant and release.
class ExclusionMonitor {
public:
    void Granted(pthread_t thread, bool exclusive)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        Holding& mine = m_holders[thread];
        if (mine.levels == 0) {
            for (const auto& [other, holding] : m_holders) {
                if (other == thread || holding.levels == 0)
                    continue;
                if (exclusive || holding.exclusive)
                    m_violations.push_back(exclusive ? "exclusive grant while another thread holds"
                                                     : "shared grant while another thread holds exclusively");
            }
            mine.exclusive = exclusive;
        }
        ++mine.levels;
    }
    void Releasing(pthread_t thread)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        Holding& mine = m_holders[thread];
        if (mine.levels > 0)
            --mine.levels;
    }
    std::vector<std::string> Violations()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_violations;
    }

private:
    struct Holding {
        unsigned levels = 0;
        bool exclusive = false;
    };
    std::mutex m_mutex;
    std::map<pthread_t, Holding> m_holders;
    std::vector<std::string> m_violations;
};

// A thread that runs the commands posted to it, one at a time.
class Actor {
public:
    Actor() : m_thread([this] { loop(); }) {}
    ~Actor()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    pthread_t Id()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait(guard, [&] { return m_started; });
        return m_id;
    }
    void Post(std::function<long()> command)
    {
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            m_changed.wait(guard, [&] { return m_started; }); // else the start would overwrite the result
            m_command = std::move(command);
            m_result.reset();
        }
        m_changed.notify_all();
    }
    bool Busy()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_command != nullptr || !m_result.has_value();
    }
    // The result of the last command, or nothing when it did not end in time.
    std::optional<long> Result(std::chrono::milliseconds limit = kStepLimit)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait_for(guard, limit, [&] { return m_result.has_value(); });
        return m_result;
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_id = pthread_self();
        m_started = true;
        m_result = 0;
        m_changed.notify_all();
        for (;;) {
            m_changed.wait(guard, [&] { return m_stop || m_command != nullptr; });
            if (m_command == nullptr)
                return;
            auto command = std::move(m_command);
            m_command = nullptr;
            guard.unlock();
            const long result = command();
            guard.lock();
            m_result = result;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::function<long()> m_command;
    std::optional<long> m_result;
    bool m_started = false;
    bool m_stop = false;
    pthread_t m_id{};
    std::thread m_thread;
};

// A lock, its named actors and the monitor.
class Script {
public:
    using Kind = CSharedAccessLock::LockRequestType;

    Script()
    {
        auto waitNotify = std::make_unique<ObservedWaitNotify>();
        m_waits = waitNotify.get();
        std::unique_ptr<CSharedAccessLock::CWaitNotify> handed(std::move(waitNotify));
        m_lock = std::make_shared<CSharedAccessLock>("Script Lock", &CThread::GetCurrentThreadID, handed);
    }
    ~Script()
    {
        Drain();
        for (const auto& violation : m_monitor.Violations())
            ADD_FAILURE() << violation;
        m_actors.clear();
    }

    CSharedAccessLock& Lock() { return *m_lock; }

    // Posts a Lock request; the caller then states what it expects of it.
    void Request(char name, Kind kind)
    {
        Actor& actor = get(name);
        const pthread_t id = actor.Id();
        m_waitsBefore[name] = m_waits->Entries(id);
        actor.Post([this, id, kind, name] {
            const long result = m_lock->Lock(kind);
            if (result == 0) {
                m_monitor.Granted(id, kind == CSharedAccessLock::EXCLUSIVE ||
                                          kind == CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE);
                std::lock_guard<std::mutex> guard(m_levelsMutex);
                ++m_levels[name];
            }
            return result;
        });
    }
    void Release(char name)
    {
        Actor& actor = get(name);
        const pthread_t id = actor.Id();
        actor.Post([this, id, name] {
            bool held;
            {
                std::lock_guard<std::mutex> guard(m_levelsMutex);
                held = m_levels[name] > 0;
            }
            if (held)
                m_monitor.Releasing(id);
            const long result = m_lock->Unlock();
            if (result == 0 && held) {
                std::lock_guard<std::mutex> guard(m_levelsMutex);
                --m_levels[name];
            }
            return result;
        });
    }

    // The last command of name ended with code.
    ::testing::AssertionResult Ends(char name, long code)
    {
        const std::optional<long> result = get(name).Result();
        if (!result)
            return ::testing::AssertionFailure() << name << " did not finish in time";
        if (*result != code)
            return ::testing::AssertionFailure()
                   << name << " ended with 0x" << std::hex << *result << ", expected 0x" << code;
        return ::testing::AssertionSuccess();
    }
    // The last request of name went to sleep inside the lock.
    ::testing::AssertionResult Waits(char name)
    {
        Actor& actor = get(name);
        if (!m_waits->WaitForEntry(actor.Id(), m_waitsBefore[name]))
            return ::testing::AssertionFailure() << name << " neither waits nor ends";
        if (!actor.Busy())
            return ::testing::AssertionFailure() << name << " finished instead of waiting";
        return ::testing::AssertionSuccess();
    }
    // Shorthands: granted at once, sleeps, releases one level.
    ::testing::AssertionResult Gets(char name, Kind kind)
    {
        Request(name, kind);
        return Ends(name, 0);
    }
    ::testing::AssertionResult Queues(char name, Kind kind)
    {
        Request(name, kind);
        return Waits(name);
    }
    ::testing::AssertionResult Releases(char name)
    {
        Release(name);
        return Ends(name, 0);
    }
    bool Busy(char name) { return get(name).Busy(); }
    unsigned Levels(char name)
    {
        std::lock_guard<std::mutex> guard(m_levelsMutex);
        return m_levels[name];
    }

    // Releases every hold, letting each waiter in and out again, so the
    // actors can be joined.
    void Drain()
    {
        const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            bool anyBusy = false;
            for (auto& [name, actor] : m_actors) {
                if (actor->Busy()) {
                    anyBusy = true;
                    continue;
                }
                while (Levels(name) > 0) {
                    Release(name);
                    if (!actor->Result())
                        break;
                }
            }
            if (!anyBusy)
                return;
            // Some waiter is let in by the releases above; give each a moment.
            for (auto& [name, actor] : m_actors)
                if (actor->Busy())
                    actor->Result(std::chrono::milliseconds(5));
        }
        std::fprintf(stderr, "lock script: actors still blocked after draining\n");
        std::_Exit(1);
    }

private:
    Actor& get(char name)
    {
        auto& slot = m_actors[name];
        if (!slot)
            slot = std::make_unique<Actor>();
        return *slot;
    }

    std::shared_ptr<CSharedAccessLock> m_lock;
    ObservedWaitNotify* m_waits = nullptr;
    ExclusionMonitor m_monitor;
    std::map<char, std::unique_ptr<Actor>> m_actors;
    std::map<char, size_t> m_waitsBefore;
    std::mutex m_levelsMutex;
    std::map<char, unsigned> m_levels;
};

} // namespace lockscript
