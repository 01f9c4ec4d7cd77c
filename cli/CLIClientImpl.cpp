#include "CLIClientImpl.h"


#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

const std::string SEP = "\n\t";

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// How long the agent may take to attach, and to answer a request other than connect.
constexpr auto kAttachLimit = std::chrono::seconds(20);
constexpr auto kAnswerLimit = std::chrono::seconds(30);
// How long a cancelled login may take to report Disconnected.
constexpr auto kCancelLimit = std::chrono::seconds(5);
constexpr const char* kNoService = "Failed to contact vpn service, check log\n";
// The library's notice for a program whose code signature the local policy
// refuses; what follows it on hvxcli's line says where signing is explained.
constexpr const char* kNotSigned = "Application did not meet code signing requirements.";
constexpr const char* kSigningHelp =
    " The log names the check that failed; signing is explained under \"Code signing\" in the README.";
constexpr size_t kMaxPassword = 1024;

const char* NoticeTypeWord(MessageType type)
{
    switch (type) {
    case MSGTYPE_ERROR:
        return "Error";
    case MSGTYPE_WARN:
        return "Warn";
    case MSGTYPE_INFO:
        return "Info";
    default:
        return "Unknown";
    }
}
// The first SIGINT or SIGTERM is stored and wakes the main thread through a
// pipe; that is all a handler may safely do. The second ends the program.
std::atomic<int> g_interrupt{0};
int g_wakeRead = -1;
int g_wakeWrite = -1;

void OnInterrupt(int signo)
{
    const int saved = errno;
    int none = 0;
    if (!g_interrupt.compare_exchange_strong(none, signo)) {
        static const char kAgain[] = "Interrupted again: exiting at once.\n";
        ssize_t ignored = write(STDERR_FILENO, kAgain, sizeof(kAgain) - 1);
        (void)ignored;
        _exit(128 + signo);
    }
    const char byte = 1;
    ssize_t ignored = write(g_wakeWrite, &byte, 1);
    (void)ignored;
    errno = saved;
}

// Waits up to timeout for fd (none when negative) to become readable; false
// when a SIGINT or SIGTERM came first or meanwhile.
bool WaitUnlessInterrupted(int fd, std::chrono::milliseconds timeout)
{
    pollfd waits[2] = {{g_wakeRead, POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    if (g_interrupt.load() == 0 && poll(waits, count, static_cast<int>(timeout.count())) > 0 &&
        (waits[0].revents & POLLIN) != 0) {
        char drained[16];
        while (read(g_wakeRead, drained, sizeof(drained)) > 0) {
        }
    }
    return g_interrupt.load() == 0;
}

const char* SignalName(int signo)
{
    return signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "signal";
}

// Ends the process when the library's attach does not return in time: an
// agent that accepts the connection but never answers must not hold the user.
// The user's first SIGINT or SIGTERM ends the waiting attach at once instead
// (stop, on this thread; the library's detach ends an attach that waits).
class AttachWatchdog {
public:
    AttachWatchdog(std::chrono::seconds limit, std::function<void()> stop)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_doneRead = fds[0];
            m_doneWrite = fds[1];
        }
        m_thread = std::thread([this, limit, stop = std::move(stop)] {
            const auto deadline = std::chrono::steady_clock::now() + limit;
            while (!m_done.load()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    std::printf("%s", kNoService);
                    std::fflush(stdout);
                    _exit(1);
                }
                // Without its pipe the end of the attach is seen within a poll interval.
                if (!WaitUnlessInterrupted(m_doneRead, m_doneRead >= 0 ? left : std::min(left, kPollInterval))) {
                    if (!m_done.load())
                        stop();
                    return;
                }
            }
        });
    }
    ~AttachWatchdog()
    {
        m_done.store(true);
        if (m_doneWrite >= 0) {
            const char byte = 1;
            ssize_t ignored = write(m_doneWrite, &byte, 1);
            (void)ignored;
        }
        m_thread.join();
        for (int fd : {m_doneRead, m_doneWrite}) {
            if (fd >= 0)
                close(fd);
        }
    }
    AttachWatchdog(const AttachWatchdog&) = delete;
    AttachWatchdog& operator=(const AttachWatchdog&) = delete;

private:
    std::atomic<bool> m_done{false};
    int m_doneRead = -1;
    int m_doneWrite = -1;
    std::thread m_thread;
};
} // namespace

std::string PrintableText(const std::string& text)
{
    if (!isatty(STDOUT_FILENO))
        return text;
    // Escape sequences from a gateway must not drive the user's terminal:
    // C0 controls other than line feed and tab, DEL and the C1 controls
    // (U+0080 to U+009F, two bytes in UTF-8) are dropped.
    std::string printable;
    printable.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f)
            continue;
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                ++i;
                continue;
            }
        }
        printable.push_back(static_cast<char>(byte));
    }
    return printable;
}

bool ReadPassword(SecureString<std::string>& password)
{
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved{};
    bool echoOff = false;
    if (terminal) {
        // Echo goes off before the prompt shows, so nothing typed after it is echoed.
        if (tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            echoOff = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
        std::fputs("Password: ", stderr);
        std::fflush(stderr);
    }
    // Read byte by byte straight into one secure string, reserved up front so
    // it never moves and leaves no copy of the password behind (it is wiped
    // when it goes). Only the public headers are at hand here, as in any
    // application of the library.
    SecureString<std::string> typed;
    std::string& buffer = typed;
    buffer.reserve(kMaxPassword);
    bool complete = false;
    bool tooLong = false;
    for (;;) {
        // Ctrl-C at the prompt ends the read, and the echo comes back below.
        if (!WaitUnlessInterrupted(STDIN_FILENO, std::chrono::milliseconds(-1)))
            break;
        char byte;
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            complete = !buffer.empty(); // a last line without its line feed
            break;
        }
        if (byte == '\n') {
            complete = true;
            break;
        }
        if (buffer.size() >= kMaxPassword)
            tooLong = true;
        else
            buffer.push_back(byte);
        explicit_bzero(&byte, sizeof(byte));
    }
    if (echoOff)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (terminal)
        std::fputs("\n", stderr);
    size_t length = buffer.size();
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    const bool accepted = complete && !tooLong && PendingInterrupt() == 0;
    if (accepted)
        password = SecureString<std::string>(buffer.data(), length);
    return accepted;
}

bool CatchInterrupts()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_wakeRead = fds[0];
    g_wakeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // No SA_RESTART: a blocking call of the main thread returns at once.
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

int PendingInterrupt()
{
    return g_interrupt.load();
}

CLIClientImpl::CLIClientImpl() = default;

CLIClientImpl::~CLIClientImpl() = default;

void CLIClientImpl::connect(std::string host, std::string userName, SecureString<std::string> password,
                            std::string group)
{
    m_requestType = RT_CONNECT;
    m_userName = std::move(userName);
    m_password = password;
    m_group = std::move(group);
    if (!ClientIfc::connect(std::move(host)))
        endRefusedRequest();
}

void CLIClientImpl::showGroups(std::string host)
{
    m_requestType = RT_SHOW_GROUPS;
    if (!ClientIfc::connect(std::move(host)))
        endRefusedRequest();
}

void CLIClientImpl::endRefusedRequest()
{
    {
        std::lock_guard<std::mutex> guard(m_eventMutex);
        m_eventAvailable = false;
    }
    ClientIfc::ProcessEvents();
    m_requestDone = true;
    m_exitStatus = 1;
}

void CLIClientImpl::disconnect()
{
    m_requestType = RT_DISCONNECT;
    ClientIfc::disconnect();
    sleep(1);
}

void CLIClientImpl::getStats()
{
    m_requestType = RT_STATS;
    if (isConnected(false)) {
        ClientIfc::getStats();
        return;
    }
    std::printf("Tunnel not up, no stats to print.\n");
    m_requestDone = true;
}

void CLIClientImpl::SetRequestType(RequestType type)
{
    m_requestType = type;
}

void CLIClientImpl::printHostList()
{
    std::string text;
    for (const std::string& host : getHostNames())
        text += PrintableText(host) + SEP;
    std::printf("Host List:\n\t%s\n", text.c_str());
}

void CLIClientImpl::printDefaultHost()
{
    std::printf("Default host: %s\n", PrintableText(getDefaultHostName()).c_str());
}

void CLIClientImpl::ProcessEvents()
{
    auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (!m_requestDone) {
        if (m_interrupt == 0 && PendingInterrupt() != 0) {
            interrupt(PendingInterrupt());
            deadline = std::chrono::steady_clock::now() + kCancelLimit;
            if (m_requestDone)
                break;
        }
        // A connect waits on the gateway and the user, within the library's own limits.
        if ((m_requestType != RT_CONNECT || m_interrupt != 0) && std::chrono::steady_clock::now() > deadline) {
            if (m_interrupt == 0) {
                std::printf("%s", kNoService);
                m_exitStatus = 1;
            }
            m_requestDone = true;
            break;
        }
        bool waiting;
        {
            std::lock_guard<std::mutex> guard(m_eventMutex);
            waiting = m_eventAvailable;
            m_eventAvailable = false;
        }
        // The flag's mutex is released first: the library may call
        // EventAvailable from inside this delivery.
        if (waiting)
            ClientIfc::ProcessEvents();
        if (!m_requestDone)
            WaitUnlessInterrupted(-1, kPollInterval);
    }
}

void CLIClientImpl::interrupt(int signo)
{
    m_interrupt = signo;
    const bool login = isLoginRequest();
    std::printf("%s received: %s\n", SignalName(signo), login ? "cancelling the connection attempt." : "stopping.");
    // Shown even if a second signal ends the program.
    std::fflush(stdout);
    if (!login) {
        m_requestDone = true;
        return;
    }
    // The agent hears that the user cancelled, and the gateway session is
    // logged out; the request ends at the Disconnected that follows.
    cancel();
}

std::wstring CLIClientImpl::convertMultiByteToWide(const std::string& text)
{
    const size_t needed = mbstowcs(nullptr, text.c_str(), 0);
    if (needed == static_cast<size_t>(-1) || needed == 0) {
        std::printf("convertMultiByteToWide : Conversion failed\n");
        return std::wstring();
    }
    std::vector<wchar_t> buffer(needed + 1);
    const size_t converted = mbstowcs(buffer.data(), text.c_str(), needed + 1);
    if (converted == static_cast<size_t>(-1))
        return std::wstring();
    return std::wstring(buffer.data(), converted);
}

void CLIClientImpl::StatsCB(VPNStats& stats)
{
    if (m_requestType != RT_STATS || m_requestDone)
        return;
    std::string text;
    for (const std::string* label : {&VPNStats::State, &VPNStats::TunnelingMode, &VPNStats::TimeConnected,
                                     &VPNStats::BytesSent, &VPNStats::BytesReceived})
        text += SEP + VPNStats::getTranslatedLabel(*label) + stats.getStatValue(*label);
    for (const ProtocolInfo* protocol : stats.getProtocolInfo()) {
        if (protocol == nullptr || !protocol->isActive())
            continue;
        for (const std::string* label : {&ProtocolInfo::Cipher, &ProtocolInfo::Protocol, &ProtocolInfo::Compression})
            text += SEP + VPNStats::getTranslatedLabel(*label) + protocol->getProtocolValue(*label);
    }
    std::printf("VPN Stats:%s\n", PrintableText(text).c_str());
    m_requestDone = true;
}

void CLIClientImpl::StateCB(VPNState state, VPNSubState, std::string stateString)
{
    // Whatever arrives in the same delivery after the request ended is not shown.
    if (m_requestDone)
        return;
    std::printf("Current State (%d): %s\n", static_cast<int>(state), PrintableText(stateString).c_str());
    if (m_interrupt != 0 && isLoginRequest()) {
        // A tunnel that comes up all the same is taken down again.
        if (state == VPNSTATE_CONNECTED)
            ClientIfc::disconnect();
        // Not a Disconnected queued before the cancel took effect.
        else if (state == VPNSTATE_DISCONNECTED && !isConnectRequestActive())
            m_requestDone = true;
        return;
    }
    switch (m_requestType) {
    case RT_CONNECT:
        if (state == VPNSTATE_CONNECTED) {
            m_requestDone = true;
        } else if (m_connectingSeen && state == VPNSTATE_DISCONNECTED) {
            // The tunnel never came up: scripts must not read that as success.
            m_requestDone = true;
            m_exitStatus = 1;
        } else if (state == VPNSTATE_CONNECTING) {
            m_connectingSeen = true;
        } else {
            endIfRequestFailed(state);
        }
        break;
    case RT_SHOW_GROUPS:
        endIfRequestFailed(state);
        break;
    case RT_STATE:
        m_requestDone = true;
        break;
    case RT_DISCONNECT:
        if (state == VPNSTATE_DISCONNECTED)
            m_requestDone = true;
        break;
    default:
        break;
    }
}

void CLIClientImpl::endIfRequestFailed(VPNState state)
{
    // Disconnected while the library no longer runs our connect request: the
    // login failed before a tunnel was attempted, and no state will follow.
    if (state != VPNSTATE_DISCONNECTED || isConnectRequestActive())
        return;
    m_requestDone = true;
    m_exitStatus = 1;
}

void CLIClientImpl::BannerCB(const std::string&)
{
    setBannerResponse(true);
}

void CLIClientImpl::PreConnectReminderCB(const std::string& reminder)
{
    std::printf("\n%s", PrintableText(reminder).c_str());
    std::printf("Press enter key to continue... ");
    std::fflush(stdout);
    std::getchar();
    setPreConnectReminderResponse();
}

void CLIClientImpl::NoticeCB(const std::string& notice, MessageType type, bool)
{
    // Every notice is shown, also those of the delivery that ended the
    // request; an error among the latter says why it failed (an agent that
    // cannot be reached, for one).
    if (m_requestDone && type == MSGTYPE_ERROR)
        m_exitStatus = 1;
    if (type == MSGTYPE_ERROR)
        m_lastErrorNotice = notice;
    std::printf("Notice (%s): %s\n", NoticeTypeWord(type), PrintableText(notice).c_str());
}

void CLIClientImpl::ExitNoticeCB(const std::string& notice, int exitCode)
{
    if (m_requestDone)
        return;
    std::printf("ExitNoticeCB (%d): %s\n", exitCode, PrintableText(notice).c_str());
}

void CLIClientImpl::ServiceReadyCB() {}

void CLIClientImpl::UserPromptCB(ConnectPromptInfo& prompt)
{
    // Nothing is answered once the user cancelled.
    if (m_requestDone || m_interrupt != 0)
        return;
    if (m_requestType == RT_CONNECT)
        answerLoginPrompt(prompt);
    else if (m_requestType == RT_SHOW_GROUPS)
        printGroupList(prompt);
}

void CLIClientImpl::answerLoginPrompt(ConnectPromptInfo& prompt)
{
    std::printf("User Message: %s\n", PrintableText(prompt.getMessage()).c_str());
    // The gateway refused these credentials: giving them again would only
    // repeat the refusal and can lock the account.
    if (prompt.hasAuthenticationError()) {
        cancel();
        m_exitStatus = 1;
        m_requestDone = true;
        return;
    }
    std::list<std::string> names;
    prompt.getListPromptNames(names);
    for (const std::string& name : names) {
        PromptEntry* entry = prompt.getPromptEntry(name);
        if (entry == nullptr)
            continue;
        // A combo box takes only one of its options: an empty or unknown
        // group keeps the gateway's default.
        if (entry->getPromptType() == PROMPT_COMBO)
            entry->setValue(m_group);
        if (name == PromptEntry::Username)
            entry->setValue(m_userName);
        else if (name == PromptEntry::Password)
            entry->setValue(m_password);
    }
    UserSubmit();
}

void CLIClientImpl::printGroupList(ConnectPromptInfo& prompt)
{
    for (const PromptEntry* entry : prompt.getListPromptEntry()) {
        if (entry == nullptr || entry->getPromptType() != PROMPT_COMBO)
            continue;
        std::string text;
        for (const std::string& option : entry->getValueOptions())
            text += SEP + option;
        std::printf("Group List: %s\n", PrintableText(text).c_str());
    }
    m_requestDone = true;
}

// A refused certificate is said as such: without it an interception would
// look like a network fault.
void CLIClientImpl::CertBlockedCB(const std::string& host)
{
    std::printf("Untrusted server certificate from %s refused: connections to untrusted servers are blocked.\n",
                PrintableText(host).c_str());
    setCertBlockedResponse(false);
}

void CLIClientImpl::CertWarningCB(const std::string& host, const std::list<std::string>& reasons, bool)
{
    std::printf("Untrusted server certificate from %s refused:\n", PrintableText(host).c_str());
    for (const std::string& reason : reasons)
        std::printf("    %s\n", PrintableText(reason).c_str());
    setCertWarningResponse(false, false);
}

void CLIClientImpl::EventAvailable()
{
    std::lock_guard<std::mutex> guard(m_eventMutex);
    m_eventAvailable = true;
}

void usage()
{
    std::printf("usage: example [connect <host> <username> <pswd>, disconnect, stats, state, hosts, defaultHost, "
                "showGroups <host>]\n");
}

int HvxCliMain(int argc, char** argv)
{
    if (argc <= 1) {
        usage();
        return 0;
    }
    CLIClientImpl client;
    const std::string command = argv[1];
    if (command == "hosts") {
        client.printHostList();
        return 0;
    }
    if (command == "defaultHost") {
        client.printDefaultHost();
        return 0;
    }
    // The library's threads start in attach: from then on a signal must not
    // end the program with a login half done.
    if (!CatchInterrupts())
        std::fputs("SIGINT and SIGTERM will end the program without cancelling.\n", stderr);
    bool attached;
    {
        AttachWatchdog watchdog(kAttachLimit, [&client] { client.detach(); });
        attached = client.attach(CLIENT_TYPE_CLI, true, true);
    }
    if (PendingInterrupt() != 0) {
        // Nothing was asked yet: nothing to cancel.
        std::printf("%s received: stopping.\n", SignalName(PendingInterrupt()));
        client.detach();
        return 128 + PendingInterrupt();
    }
    if (!attached) {
        // A refusal the library explained (an application whose code
        // signature the local policy does not accept) is no unreachable service.
        const std::string reason = client.LastErrorNotice();
        if (reason.empty())
            std::printf("%s", kNoService);
        else
            std::printf("Attach refused: %s%s\n", PrintableText(reason).c_str(),
                        reason == kNotSigned ? kSigningHelp : "");
        return 1;
    }

    bool pump = true;
    int status = 0;
    if (command == "connect" && argc >= 5) {
        SecureString<std::string> password(argv[4]);
        // "-" reads the password instead, so it never shows in the process list.
        if (static_cast<const std::string&>(password) == "-" && !ReadPassword(password)) {
            if (PendingInterrupt() == 0)
                std::fputs("No password read.\n", stderr);
            pump = false;
            status = 1;
        } else {
            client.connect(argv[2], argv[3], password, argc == 6 ? argv[5] : "");
        }
    } else if (command == "disconnect") {
        client.disconnect();
    } else if (command == "stats") {
        client.getStats();
    } else if (command == "state") {
        client.SetRequestType(RT_STATE);
        std::printf("%s\n", client.isConnected(false) ? "Tunnel up" : "Tunnel down");
    } else if (command == "showGroups" && argc == 3) {
        client.showGroups(argv[2]);
    } else {
        usage();
        pump = false;
    }
    if (pump) {
        client.ProcessEvents();
        status = client.ExitStatus();
    }
    if (!pump && PendingInterrupt() != 0) {
        std::printf("%s received: stopping.\n", SignalName(PendingInterrupt()));
        status = 128 + PendingInterrupt();
    } else if (client.Interrupt() != 0) {
        status = 128 + client.Interrupt();
    }
    client.detach();
    return status;
}
