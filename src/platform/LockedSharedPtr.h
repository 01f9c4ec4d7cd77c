#pragma once
// A shared_ptr that several threads read and replace. A plain mutex guards
// a copy of the pointer: one uncontended lock per read, and every reader
// and writer is ordered the way ThreadSanitizer can follow (GCC 12's
// std::atomic<std::shared_ptr> releases its internal lock with relaxed
// ordering, which it reports as a race).
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class LockedSharedPtr {
public:
    LockedSharedPtr() = default;
    explicit LockedSharedPtr(std::shared_ptr<T> value) : m_value(std::move(value)) {}
    LockedSharedPtr(const LockedSharedPtr&) = delete;
    LockedSharedPtr& operator=(const LockedSharedPtr&) = delete;

    std::shared_ptr<T> load() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    void store(std::shared_ptr<T> value)
    {
        // The old object may be released outside the lock.
        exchange(std::move(value));
    }
    std::shared_ptr<T> exchange(std::shared_ptr<T> value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(m_value, value);
        return value;
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<T> m_value;
};
