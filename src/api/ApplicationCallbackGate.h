#pragma once
#include <condition_variable>
#include <mutex>

// The door through which the library calls the application's overrides. By
// the time the library's destructors run, the application's part of the
// client object is already gone, so they close the door first: no call starts
// afterwards, and calls already running on other threads are waited for.
class ApplicationCallbackGate {
public:
    // Holds the door open for one call; false when it is closed.
    class Entry {
    public:
        explicit Entry(ApplicationCallbackGate& gate) : m_gate(gate), m_entered(gate.enter()) {}
        ~Entry()
        {
            if (m_entered)
                m_gate.leave();
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        explicit operator bool() const { return m_entered; }

    private:
        ApplicationCallbackGate& m_gate;
        const bool m_entered;
    };

    ApplicationCallbackGate() = default;
    ApplicationCallbackGate(const ApplicationCallbackGate&) = delete;
    ApplicationCallbackGate& operator=(const ApplicationCallbackGate&) = delete;

    // Closes for good and waits up to limitMs for the calls running on other
    // threads (the caller's own are not waited for). False when some still run.
    bool close(unsigned limitMs);

private:
    bool enter();
    void leave();

    std::mutex m_mutex;
    std::condition_variable m_left;
    bool m_closed = false;
    unsigned m_running = 0;
};
