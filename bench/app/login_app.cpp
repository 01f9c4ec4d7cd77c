// The application of the whole_login and startup benchmarks: an event-model
// client of the shared library, as a program with a user interface runs it.
// It attaches, connects to HOST, answers the login form with USER and the
// password read as one line from standard input, and at Connected writes
// "connected <processor ns>\n" to standard output (the user + system time of
// the whole process so far); then it takes the tunnel down, detaches and
// exits 0. With --attach it only attaches, writing "attached <processor ns>"
// once attach() returned and "state <processor ns>" at the first state, and
// detaches. Any failure exits 1.
//
//   hvx-bench-login-app HOST USER < password
//   hvx-bench-login-app --attach
#include <hvx/ClientIfc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>

#include "BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

class LoginApp : public ClientIfc {
public:
    LoginApp(std::string user, std::string password) : m_user(std::move(user)), m_password(std::move(password)) {}
    ~LoginApp() override { detach(); }

    bool pumpUntil(const std::function<bool()>& done, Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (!m_wake.wait_until(lock, deadline, [this] { return m_eventsWaiting; }))
                    return false;
                m_eventsWaiting = false;
            }
            ProcessEvents();
        }
        return true;
    }
    bool connected() const { return m_connected; }
    bool failed() const { return m_failed; }
    bool disconnected() const { return m_state == VPNSTATE_DISCONNECTED; }
    bool stateSeen() const { return m_state != VPNSTATE_UNKNOWN; }

protected:
    void EventAvailable() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eventsWaiting = true;
        m_wake.notify_one();
    }
    void StateCB(VPNState state, VPNSubState, std::string) override
    {
        m_state = state;
        if (state == VPNSTATE_CONNECTING)
            m_attempting = true;
        if (state == VPNSTATE_CONNECTED && !m_connected) {
            m_connected = true;
            m_failed = !WriteMark("connected");
        }
        if (state == VPNSTATE_DISCONNECTED && m_attempting && !m_connected)
            m_failed = true;
    }
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        m_attempting = true;
        if (prompt.hasAuthenticationError()) {
            m_failed = true;
            prompt.setCanceled(true);
            UserSubmit();
            return;
        }
        if (PromptEntry* user = prompt.getPromptEntry(PromptEntry::Username))
            user->setValue(m_user);
        if (PromptEntry* password = prompt.getPromptEntry(PromptEntry::Password))
            password->setValue(m_password);
        UserSubmit();
    }
    void StatsCB(VPNStats&) override {}
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void ExitNoticeCB(const std::string&, int) override {}
    void ServiceReadyCB() override {}
    void BannerCB(const std::string&) override { setBannerResponse(true); }
    void CertBlockedCB(const std::string&) override { setCertBlockedResponse(false); }
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override
    {
        setCertWarningResponse(false, false);
    }

private:
    const std::string m_user;
    const std::string m_password;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_eventsWaiting = false;
    VPNState m_state = VPNSTATE_UNKNOWN;
    bool m_attempting = false;
    bool m_connected = false;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--attach") {
        LoginApp app("", "");
        const bool ok = app.attach(CLIENT_TYPE_CLI, true, true) && WriteMark("attached") &&
                        app.pumpUntil([&] { return app.stateSeen(); }, std::chrono::seconds(30)) && WriteMark("state");
        app.detach();
        return ok ? 0 : 1;
    }
    std::string password;
    if (argc != 3 || !std::getline(std::cin, password))
        return 2;
    LoginApp app(argv[2], password);
    if (!app.attach(CLIENT_TYPE_CLI, true, true) || !app.connect(argv[1]))
        return 1;
    if (!app.pumpUntil([&] { return app.connected() || app.failed(); }, std::chrono::seconds(30)) || app.failed())
        return 1;
    app.disconnect();
    const bool down = app.pumpUntil([&] { return app.disconnected(); }, std::chrono::seconds(30));
    app.detach();
    return down ? 0 : 1;
}
