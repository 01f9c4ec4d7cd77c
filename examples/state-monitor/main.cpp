// state-monitor: a small application of libhvxtunapi. It attaches to the
// agent service as a command-line client, prints the states and notices the
// library delivers, asks for the current state once, and ends after the first
// state (or after the time limit given as its only argument, in seconds).
//
// It runs the event model: EventAvailable only records that events wait, and
// the main thread calls ProcessEvents, so every callback runs on the main thread.
#include <hvx/ClientIfc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

const char* NoticeKind(MessageType type)
{
    switch (type) {
    case MSGTYPE_ERROR:
        return "error";
    case MSGTYPE_WARN:
        return "warning";
    case MSGTYPE_INFO:
        return "information";
    default:
        return "notice";
    }
}

class StateMonitor : public ClientIfc {
public:
    // detach() comes first: once it returns no callback runs, so nothing below
    // can be called on a half-destroyed object.
    ~StateMonitor() override { detach(); }

    // Waits until the library says events wait, then delivers them here.
    // False when the deadline passed first.
    bool pumpUntil(std::chrono::steady_clock::time_point deadline)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_wake.wait_until(lock, deadline, [this] { return m_eventsWaiting; }))
                return false;
            m_eventsWaiting = false;
        }
        // The mutex is released first: EventAvailable may be called from inside.
        ProcessEvents();
        return true;
    }

    bool sawState() const { return m_sawState; }

protected:
    // Runs on a library thread (or inside a call of ours): note it, nothing else.
    void EventAvailable() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventsWaiting = true;
        m_wake.notify_one();
    }

    void StateCB(VPNState state, VPNSubState subState, std::string text) override
    {
        std::printf("state %d (sub-state %u): %s\n", static_cast<int>(state), static_cast<unsigned>(subState),
                    text.c_str());
        m_sawState = true;
    }

    void NoticeCB(const std::string& text, MessageType type, bool sensitive) override
    {
        // A sensitive notice may hold personal data; this program keeps it off the terminal.
        std::printf("%s: %s\n", NoticeKind(type), sensitive ? "(sensitive notice not shown)" : text.c_str());
    }

    void ServiceReadyCB() override { std::printf("service ready\n"); }
    void StatsCB(VPNStats&) override {}
    void BannerCB(const std::string&) override { setBannerResponse(false); }
    void UserPromptCB(ConnectPromptInfo&) override { cancel(); }
    void CertBlockedCB(const std::string&) override { setCertBlockedResponse(false); }
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override
    {
        setCertWarningResponse(false, false);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_eventsWaiting = false;
    bool m_sawState = false;
};

} // namespace

int main(int argc, char** argv)
{
    const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 30;
    if (argc > 2 || seconds <= 0) {
        std::fprintf(stderr, "usage: state-monitor [SECONDS]\n");
        return 2;
    }
    StateMonitor monitor;
    // Returns true also while the agent service is still being sought; the
    // library then keeps trying in the background and reports through notices.
    if (!monitor.attach(CLIENT_TYPE_CLI, false, true)) {
        std::fprintf(stderr, "state-monitor: attach refused\n");
        return 1;
    }
    monitor.getState();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!monitor.sawState() && monitor.pumpUntil(deadline)) {
    }
    monitor.detach();
    if (!monitor.sawState()) {
        std::fprintf(stderr, "state-monitor: no state within %ld s\n", seconds);
        return 1;
    }
    return 0;
}
