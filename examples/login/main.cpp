// login: logs a user in to a secure gateway with libhvxtunapi and brings the
// tunnel up, then shows the statistics, disconnects and detaches.
//
//   login HOST USER [GROUP] [SECONDS]
//
// The password is read from the terminal without echo (or as one line from
// standard input when that is no terminal), so it never shows in the process
// list. The gateway's login form reaches UserPromptCB: this program fills the
// user name, the password and the group into that very prompt set and calls
// UserSubmit(). Every state and notice is printed. It ends with status 0 once
// the tunnel was Connected and has been taken down again, 1 otherwise (a
// refused request, a refused login, or no tunnel within SECONDS, default 60).
//
// It runs the event model, as a program with a user interface should:
// EventAvailable only records that events wait, and the main thread calls
// ProcessEvents, so every callback runs on the main thread.
#include <hvx/ClientIfc.h>
#include <hvx/foundation/SecureString.h>

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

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

// One line from standard input, without echo when it is a terminal.
bool ReadPassword(SecureString<std::string>& password)
{
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
        if (tcgetattr(STDIN_FILENO, &saved) != 0)
            return false;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    password = SecureString<std::string>(line);
    SecureString<std::string>::Reset(line);
    return read && password.length() != 0;
}

class LoginClient : public ClientIfc {
public:
    LoginClient(std::string user, SecureString<std::string> password, std::string group)
        : m_user(std::move(user)), m_password(std::move(password)), m_group(std::move(group))
    {
    }
    // detach() comes first: once it returns no callback runs, so nothing below
    // can be called on a half-destroyed object.
    ~LoginClient() override { detach(); }

    // Delivers events on this thread until done() holds; false when the
    // deadline passed first.
    bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline)
    {
        while (!done()) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!m_wake.wait_until(lock, deadline, [this] { return m_eventsWaiting; }))
                    return false;
                m_eventsWaiting = false;
            }
            // Without the mutex: EventAvailable may be called from inside.
            ProcessEvents();
        }
        return true;
    }

    bool connected() const { return m_connected; }
    bool failed() const { return m_failed; }
    bool disconnected() const { return m_state == VPNSTATE_DISCONNECTED; }
    bool sawStats() const { return m_sawStats; }

protected:
    // Runs on a library thread (or inside a call of ours): note it, nothing else.
    void EventAvailable() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventsWaiting = true;
        m_wake.notify_one();
    }

    void StateCB(VPNState state, VPNSubState, std::string text) override
    {
        std::printf("state %d: %s\n", static_cast<int>(state), text.c_str());
        m_state = state;
        if (state == VPNSTATE_CONNECTING)
            m_attempting = true;
        if (state == VPNSTATE_CONNECTED)
            m_connected = true;
        // Disconnected after the attempt began, before Connected: no tunnel came up.
        if (state == VPNSTATE_DISCONNECTED && m_attempting && !m_connected)
            m_failed = true;
    }

    void NoticeCB(const std::string& text, MessageType type, bool sensitive) override
    {
        // A sensitive notice may hold personal data; this program keeps it off the terminal.
        std::printf("%s: %s\n", NoticeKind(type), sensitive ? "(sensitive notice not shown)" : text.c_str());
    }

    // The login form. The reference stays valid until UserSubmit() (or the
    // next prompt set, or detach()): fill this very object, then submit.
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        m_attempting = true;
        std::printf("prompt: %s\n", prompt.getMessage().c_str());
        // The gateway refused the credentials: sending them again would only
        // repeat the refusal (and may lock the account). Cancelling ends the
        // attempt; the state returns to Disconnected.
        if (prompt.hasAuthenticationError() || m_answered >= 3) {
            m_failed = true;
            prompt.setCanceled(true);
            UserSubmit();
            return;
        }
        for (PromptEntry* entry : prompt.getListPromptEntry()) {
            if (entry == nullptr)
                continue;
            const std::string& name = entry->getPromptName();
            if (name == PromptEntry::Username)
                entry->setValue(m_user);
            else if (name == PromptEntry::Password)
                entry->setValue(m_password);
            // The group list takes one of its options; an empty or unknown
            // group keeps the gateway's choice.
            else if (name == PromptEntry::GroupList && !m_group.empty())
                entry->setValue(m_group);
        }
        ++m_answered;
        UserSubmit();
    }

    void StatsCB(VPNStats& stats) override
    {
        for (const std::string* label : {&VPNStats::TimeConnected, &VPNStats::BytesSent, &VPNStats::BytesReceived})
            std::printf("stats %s%s\n", label->c_str(), stats.getStatValue(*label).c_str());
        m_sawStats = true;
    }

    void ServiceReadyCB() override { std::printf("service ready\n"); }
    // A real user interface shows the banner and asks the user.
    void BannerCB(const std::string& banner) override
    {
        std::printf("banner: %s\n", banner.c_str());
        setBannerResponse(true);
    }
    // An untrusted gateway certificate is refused, never imported.
    void CertBlockedCB(const std::string&) override { setCertBlockedResponse(false); }
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override
    {
        setCertWarningResponse(false, false);
    }

private:
    const std::string m_user;
    const SecureString<std::string> m_password;
    const std::string m_group;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_eventsWaiting = false;
    VPNState m_state = VPNSTATE_UNKNOWN;
    bool m_attempting = false;
    bool m_connected = false;
    bool m_failed = false;
    bool m_sawStats = false;
    int m_answered = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const long seconds = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 60;
    if (argc < 3 || argc > 5 || seconds <= 0) {
        std::fprintf(stderr, "usage: login HOST USER [GROUP] [SECONDS]\n");
        return 2;
    }
    SecureString<std::string> password;
    if (!ReadPassword(password)) {
        std::fprintf(stderr, "login: no password read\n");
        return 2;
    }
    LoginClient client(argv[2], password, argc > 3 ? argv[3] : "");
    // CLIENT_TYPE_CLI; true: ask for the connect capability (without it
    // connect() is refused); true: no automatic connect on attach.
    if (!client.attach(CLIENT_TYPE_CLI, true, true)) {
        std::fprintf(stderr, "login: attach refused\n");
        return 1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    // A refusal has been delivered as a notice by the time connect() returns.
    if (!client.connect(argv[1])) {
        std::fprintf(stderr, "login: connect refused\n");
        client.pumpUntil([] { return false; }, Clock::now() + std::chrono::milliseconds(200));
        return 1;
    }
    client.pumpUntil([&] { return client.connected() || client.failed(); }, deadline);
    if (!client.connected()) {
        std::fprintf(stderr, "login: no tunnel%s\n", client.failed() ? "" : " in time");
        client.cancel();
        return 1;
    }
    client.getStats();
    client.pumpUntil([&] { return client.sawStats(); }, Clock::now() + std::chrono::seconds(10));
    client.disconnect();
    const bool down = client.pumpUntil([&] { return client.disconnected(); }, Clock::now() + std::chrono::seconds(30));
    client.detach();
    if (!down) {
        std::fprintf(stderr, "login: still not disconnected\n");
        return 1;
    }
    return 0;
}
