/*
 * Counts callbacks in progress so that close() can refuse new ones and wait, up to a limit, for
 * the rest; each successful enter() needs one leave() on the same thread.
 */
#include "api/ApplicationCallbackGate.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace {
// The gates this thread is inside, innermost last: a callback may destroy
// its own client, and must not wait for itself.
thread_local std::vector<const ApplicationCallbackGate*> t_inside;
} // namespace

bool ApplicationCallbackGate::enter()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_closed)
            return false;
        ++m_running;
    }
    t_inside.push_back(this);
    return true;
}

void ApplicationCallbackGate::leave()
{
    const auto mine = std::find(t_inside.rbegin(), t_inside.rend(), this);
    // A reverse iterator's base() lies one past its element, hence the std::next: from [A, B, A],
    // leaving A erases the last entry.
    if (mine != t_inside.rend())
        t_inside.erase(std::next(mine).base());
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        --m_running;
    }
    m_left.notify_all();
}

bool ApplicationCallbackGate::close(unsigned limitMs)
{
    // Nested entries all count: with own = 2 and m_running = 3, one entry on another thread is
    // still awaited.
    const auto own = static_cast<unsigned>(std::count(t_inside.begin(), t_inside.end(), this));
    std::unique_lock<std::mutex> guard(m_mutex);
    // Stays set even when the wait times out and returns false.
    m_closed = true;
    return m_left.wait_for(guard, std::chrono::milliseconds(limitMs), [&] { return m_running <= own; });
}

bool ApplicationCallbackGate::enteredByThisThread() const
{
    return std::find(t_inside.begin(), t_inside.end(), this) != t_inside.end();
}
