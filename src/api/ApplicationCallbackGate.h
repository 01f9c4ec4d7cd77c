#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>

// The door through which the library calls the application's overrides.
// Detach closes it for good, and so do the library's destructors, which run
// after the application's part of the client object is gone: no call starts
// afterwards, and calls already running on other threads are waited for.
// Entries share the door's ownership, so a callback that destroys its own
// client still leaves it safely.
class ApplicationCallbackGate {
public:
    // Holds the door open for one call; false when it is closed.
    class Entry {
    public:
        explicit Entry(std::shared_ptr<ApplicationCallbackGate> gate)
            : m_gate(std::move(gate)), m_entered(m_gate->enter())
        {
        }
        ~Entry()
        {
            if (m_entered)
                m_gate->leave();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        const std::shared_ptr<ApplicationCallbackGate> m_gate;
        const bool m_entered;
    };

    ApplicationCallbackGate() = default;
    ApplicationCallbackGate(const ApplicationCallbackGate&) = delete;
    ApplicationCallbackGate& operator=(const ApplicationCallbackGate&) = delete;

    // Closes for good and waits up to limitMs for the calls running on other
    // threads (the caller's own are not waited for). False when some still run.
    bool close(unsigned limitMs);
    // True while the calling thread is inside a call through this door.
    bool enteredByThisThread() const;

private:
    bool enter();
    void leave();

    std::mutex m_mutex;
    std::condition_variable m_left;
    bool m_closed = false;
    unsigned m_running = 0;
};
