// hvx-cancel-driver: one login cancelled at a chosen moment, for
// scripts/cancel-sweep; a test tool, not installed.
//
//   hvx-cancel-driver event|inline HOST USER PASSWORD CANCEL_MS
//
// "event" runs the event model (the main thread pumps ProcessEvents),
// "inline" the non-event model (connect() runs the login on the main
// thread). CANCEL_MS after connect() another thread calls cancel() (a
// negative CANCEL_MS: none; the tunnel is taken down once Connected). Once
// Disconnected has followed, it watches 1.5 s more, names each child process
// of its own still running then (the cancelled attempt's downloader), then
// connects again and gives up at the gateway's form. Each line it prints is
// "<ms since the first connect()> <what>": "connect", "refused", "form",
// "state N", "cancel", "child-left PID", "second-connect", "second-form",
// "done". Exit status 0 once done, 1 when attach was refused, 2 for a bad
// command line.
#include <hvx/ClientIfc.h>
#include <hvx/foundation/SecureString.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

// The child processes of this one that have not ended (zombies count as ended).
std::vector<long> RunningChildren()
{
    std::vector<long> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const size_t close = line.rfind(')');
        char state = 0;
        long parent = 0;
        if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) != 2)
            continue;
        if (parent == static_cast<long>(getpid()) && state != 'Z')
            found.push_back(std::strtol(line.c_str(), nullptr, 10));
    }
    return found;
}

class Driver : public ClientIfc {
public:
    Driver(std::string user, SecureString<std::string> password)
        : m_user(std::move(user)), m_password(std::move(password))
    {
    }
    ~Driver() override { detach(); }

    void mark(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        markLocked(what);
    }
    void startClock()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_start = Clock::now();
    }
    // Marks the cancel; Disconnected counts from here on.
    void markCancel()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        markLocked("cancel");
        m_disconnected = false;
    }
    // From the second connect on, forms are given up.
    void giveUpForms()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_giveUp = true;
        m_disconnected = false;
    }
    bool disconnected()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_disconnected;
    }
    bool connected()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_connected;
    }
    bool sawState()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_sawState;
    }

    // Delivers events in the event model until done() holds; false at the deadline.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)),
                                     [this] { return m_eventsWaiting; });
                if (!m_eventsWaiting && Clock::now() >= deadline)
                    return false;
                if (!m_eventsWaiting)
                    continue;
                m_eventsWaiting = false;
            }
            ProcessEvents();
        }
        return true;
    }

protected:
    // Noted for the event model's pump (EventDriver's EventAvailable).
    void noteEventsWaiting()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_eventsWaiting = true;
        m_changed.notify_all();
    }
    void StateCB(VPNState state, VPNSubState, std::string) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        markLocked("state " + std::to_string(static_cast<int>(state)));
        m_sawState = true;
        if (state == VPNSTATE_DISCONNECTED)
            m_disconnected = true;
        if (state == VPNSTATE_CONNECTED)
            m_connected = true;
        m_changed.notify_all();
    }
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        bool giveUp = false;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            giveUp = m_giveUp;
            markLocked(giveUp ? "second-form" : "form");
        }
        // A refused answer is not repeated.
        if (giveUp || prompt.hasAuthenticationError()) {
            prompt.setCanceled(true);
            UserSubmit();
            return;
        }
        for (PromptEntry* entry : prompt.getListPromptEntry()) {
            if (entry == nullptr)
                continue;
            if (entry->getPromptName() == PromptEntry::Username)
                entry->setValue(m_user);
            else if (entry->getPromptName() == PromptEntry::Password)
                entry->setValue(m_password);
        }
        UserSubmit();
    }
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void StatsCB(VPNStats&) override {}
    void ServiceReadyCB() override {}
    void BannerCB(const std::string&) override { setBannerResponse(true); }
    void CertBlockedCB(const std::string&) override { setCertBlockedResponse(false); }
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override
    {
        setCertWarningResponse(false, false);
    }

private:
    void markLocked(const std::string& what)
    {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
        std::printf("%lld %s\n", static_cast<long long>(ms), what.c_str());
        std::fflush(stdout);
    }

    const std::string m_user;
    const SecureString<std::string> m_password;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_eventsWaiting = false;
    bool m_sawState = false;
    bool m_disconnected = false;
    bool m_connected = false;
    bool m_giveUp = false;
    Clock::time_point m_start = Clock::now();
};
// The event model: EventAvailable only notes that events wait.
class EventDriver : public Driver {
public:
    using Driver::Driver;
    ~EventDriver() override { detach(); }

protected:
    void EventAvailable() override { noteEventsWaiting(); }
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 6 || (std::strcmp(argv[1], "event") != 0 && std::strcmp(argv[1], "inline") != 0)) {
        std::fprintf(stderr, "usage: hvx-cancel-driver event|inline HOST USER PASSWORD CANCEL_MS\n");
        return 2;
    }
    const bool eventModel = std::strcmp(argv[1], "event") == 0;
    const std::string host = argv[2];
    const auto cancelAfter = std::chrono::milliseconds(std::strtol(argv[5], nullptr, 10));
    std::unique_ptr<Driver> client = eventModel ? std::make_unique<EventDriver>(argv[3], SecureString<std::string>(argv[4]))
                                                : std::make_unique<Driver>(argv[3], SecureString<std::string>(argv[4]));
    Driver& driver = *client;
    if (!driver.attach(CLIENT_TYPE_GUI, true, true)) {
        std::fprintf(stderr, "attach refused\n");
        return 1;
    }
    // The state of the attach comes first: it is no part of the login.
    driver.waitUntil([&] { return driver.sawState(); }, std::chrono::seconds(15));

    driver.startClock();
    driver.mark("connect");
    if (cancelAfter.count() < 0) {
        // An uncancelled login, to measure its span.
        if (driver.connect(host) && driver.waitUntil([&] { return driver.connected(); }, std::chrono::seconds(60))) {
            driver.giveUpForms();
            driver.disconnect();
            driver.waitUntil([&] { return driver.disconnected(); }, std::chrono::seconds(30));
        }
        driver.mark("done");
        driver.detach();
        return 0;
    }
    std::thread canceller([&] {
        std::this_thread::sleep_for(cancelAfter);
        driver.markCancel();
        driver.cancel();
    });
    // Non-event model: the login runs inside this call.
    if (!driver.connect(host))
        driver.mark("refused");
    canceller.join();
    driver.waitUntil([&] { return driver.disconnected(); }, std::chrono::seconds(10));
    // Whatever the attempt still reports.
    driver.waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    for (long pid : RunningChildren())
        driver.mark("child-left " + std::to_string(pid));

    driver.giveUpForms();
    driver.mark("second-connect");
    if (!driver.connect(host))
        driver.mark("refused");
    driver.waitUntil([&] { return driver.disconnected(); }, std::chrono::seconds(30));
    driver.mark("done");
    driver.detach();
    return 0;
}
