#pragma once
// The least an attach to the agent has to do, written against the wire with
// nothing of the library: a socket of its own (TCP_NODELAY, as a careful
// client sets it), the registration frame, the key exchange done with OpenSSL
// directly (a fresh session key wrapped under the agent's RSA key), the state
// request and the state message; on a connection kept open, the connect-host
// notice of a login and its answer. A stall or a needless cost in the
// library's transport shows against it. Frames come from the documented layout, as the
// tests' scripted peer writes and reads them (tests/ipc/ScriptedPeer.h).
//
// MeasureRawAttachOnThread runs it the way the library's process model does:
// the exchange on a thread of its own, started for the attach, while the
// caller waits to hear of the state.
//
// InFreshProcess takes a sample in a child forked from a process that has
// made nothing of the library yet, so the child pays for everything itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "ScriptedPeer.h"

class RawAttach {
public:
    using Clock = std::chrono::steady_clock;

    RawAttach() = default;
    RawAttach(const RawAttach&) = delete;
    RawAttach& operator=(const RawAttach&) = delete;
    ~RawAttach() { Close(); }

    // One attach up to the agent's state message, whose arrival time goes
    // to stateAt (and the result to ended, at once); false on any failure.
    // The connection is closed afterwards (the agent hears the closing frame).
    bool Run(Clock::time_point& stateAt, const std::function<void(bool)>& ended = {})
    {
        const bool ok = Open();
        stateAt = Clock::now();
        if (ended)
            ended(ok);
        Close();
        return ok;
    }

    // The same attach, the connection kept open until Close.
    bool Open()
    {
        m_deadline = Clock::now() + std::chrono::seconds(10);
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_open = m_socket >= 0 && connectToAgent() && negotiate(kFullClient) && exchangeKeys() && requestState();
        return m_open;
    }

    // A connection beside an attached application, for its notices: it asks
    // for the pre-tunnel notices alone, so the agent keeps the application
    // as its principal (and offers this one no key exchange).
    bool OpenForNotices()
    {
        m_deadline = Clock::now() + std::chrono::seconds(10);
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_open = m_socket >= 0 && connectToAgent() && negotiate(kPreTunnelNotices);
        return m_open;
    }

    void Close()
    {
        if (m_socket >= 0) {
            if (m_open)
                send(MakeFrame(kIdClosing, kTypeRegistration, {}));
            close(m_socket);
        }
        m_socket = -1;
        m_open = false;
    }

    // On an open connection: the connect-host notice a login sends before its
    // first request (the gateway's host, the profile, the protocol, this
    // process, the proxy to be worked out) and the agent's answer to it.
    bool NotifyConnectHost(const std::string& host, const std::string& profile)
    {
        m_deadline = Clock::now() + std::chrono::seconds(10);
        PeerFrame answer;
        const Bytes body = Concat({Element(1, Text(host)), Element(5, Text(profile)), Element(2, Text("SSL")),
                                   Element(3, LE32(static_cast<uint32_t>(getpid()))), Element(9, {1})});
        return m_open && send(MakeFrame(kIdConnectHost, kTypeRequest, body, kCookieAsMessage, ++m_requests)) &&
               receiveUntil(kIdConnectHost, answer) && answer.type == (kTypeRequest | kResponse);
    }

private:
    static constexpr uint8_t kIdRegistration = 0;
    static constexpr uint8_t kIdClosing = 13;
    static constexpr uint8_t kIdState = 15;
    static constexpr uint8_t kIdKeyExchange = 29;
    static constexpr uint8_t kIdConnectHost = 23;
    static constexpr uint8_t kTypeRequest = 1;
    static constexpr uint8_t kTypeRegistration = 5;
    static constexpr uint8_t kTypeState = 4;
    static constexpr uint8_t kTypeKeyExchange = 12;
    static constexpr uint8_t kResponse = 0x80;
    static constexpr uint32_t kFullClient = 5405;
    static constexpr uint32_t kPreTunnelNotices = 1U << kTypeRequest;
    static constexpr uint32_t kCommandLineMode = 0x8000;

    bool connectToAgent()
    {
        sockaddr_in agent{};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(kAgentPort);
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        return connect(m_socket, reinterpret_cast<sockaddr*>(&agent), sizeof(agent)) == 0 &&
               setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0;
    }

    bool send(const Bytes& frame) { return WriteAll(m_socket, frame.data(), frame.size()); }

    bool readable()
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        pollfd wait{m_socket, POLLIN, 0};
        return left > 0 && poll(&wait, 1, static_cast<int>(left)) == 1;
    }

    bool receive(PeerFrame& frame)
    {
        Bytes whole(26);
        if (!readable() || !ReadExactly(m_socket, whole.data(), whole.size()))
            return false;
        frame = PeerFrame::Parse(whole);
        if (frame.magic != 0x564C5452u || frame.headerLength != whole.size())
            return false;
        whole.resize(whole.size() + frame.bodyLength);
        if (frame.bodyLength != 0 && !ReadExactly(m_socket, whole.data() + 26, frame.bodyLength))
            return false;
        frame = PeerFrame::Parse(whole);
        return true;
    }

    // The frames up to the first of this id (others, such as notices, are passed over).
    bool receiveUntil(uint8_t id, PeerFrame& frame)
    {
        while (receive(frame))
            if (frame.id == id)
                return true;
        return false;
    }

    bool negotiate(uint32_t types)
    {
        PeerFrame reply;
        return send(MakeFrame(kIdRegistration, kTypeRegistration,
                              Concat({Element(1, LE32(types)), Element(2, Text("cli")),
                                      Element(4, LE32(static_cast<uint32_t>(getpid()))),
                                      Element(5, LE32(kCommandLineMode))}))) &&
               receiveUntil(kIdRegistration, reply) && reply.Attribute(1, m_granted) && m_granted == LE32(types);
    }

    // The agent's RSA key (attribute 1, PKCS #1) wraps a session key record
    // (a reference, then 32 key bytes); the answer carries it (attribute 2)
    // and the tunnel scope (user, 0).
    bool exchangeKeys()
    {
        PeerFrame request;
        Bytes der;
        if (!receiveUntil(kIdKeyExchange, request) || !request.Attribute(1, der))
            return false;
        const unsigned char* cursor = der.data();
        EVP_PKEY* key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(der.size()));
        EVP_PKEY_CTX* context = key != nullptr ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
        unsigned char session[36];
        Bytes wrapped(key != nullptr ? static_cast<size_t>(EVP_PKEY_get_size(key)) : 0);
        size_t length = wrapped.size();
        const bool sealed = context != nullptr && RAND_bytes(session, sizeof(session)) == 1 &&
                            EVP_PKEY_encrypt_init(context) == 1 &&
                            EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                            EVP_PKEY_encrypt(context, wrapped.data(), &length, session, sizeof(session)) == 1;
        OPENSSL_cleanse(session, sizeof(session));
        EVP_PKEY_CTX_free(context);
        EVP_PKEY_free(key);
        wrapped.resize(length);
        return sealed && send(MakeFrame(kIdKeyExchange, kTypeKeyExchange | kResponse,
                                        Concat({Element(2, wrapped), Basic(3, 0)}), request.cookie,
                                        request.requestId, request.peerId));
    }

    bool requestState()
    {
        PeerFrame state;
        return send(MakeFrame(kIdState, kTypeState, {}, kCookieAsMessage, 1)) && receiveUntil(kIdState, state);
    }

    int m_socket = -1;
    bool m_open = false;
    uint32_t m_requests = 1;
    Clock::time_point m_deadline;
    Bytes m_granted;
};

// One sample of op in a child forked from this process: the child reports
// its own nanoseconds through a pipe (-1 when it failed), and its processor
// time (user + system, from its exit) comes with them.
template <class Op>
inline Cost InFreshProcess(Op&& op)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return Cost{-1.0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        const double ns = op();
        // A pipe takes these few bytes in one write.
        const bool sent = write(out[1], &ns, sizeof(ns)) == static_cast<ssize_t>(sizeof(ns));
        _exit(sent ? 0 : 1);
    }
    close(out[1]);
    double ns = -1.0;
    if (pid < 0 || !ReadExactly(out[0], reinterpret_cast<unsigned char*>(&ns), sizeof(ns)))
        ns = -1.0;
    close(out[0]);
    int status = 0;
    rusage usage{};
    if (pid > 0 && (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        ns = -1.0;
    return Cost{ns, RusageNs(usage)};
}

// The raw attach's nanoseconds, or -1 when it failed.
inline double MeasureRawAttach()
{
    const RawAttach::Clock::time_point start = RawAttach::Clock::now();
    RawAttach::Clock::time_point stateAt;
    RawAttach attach;
    if (!attach.Run(stateAt))
        return -1.0;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(stateAt - start).count());
}

// The same on a thread started for it, up to the caller hearing of the
// state; the thread is joined after the clock stops.
inline double MeasureRawAttachOnThread()
{
    const RawAttach::Clock::time_point start = RawAttach::Clock::now();
    std::promise<bool> reached;
    std::future<bool> heard = reached.get_future();
    RawAttach attach;
    RawAttach::Clock::time_point stateAt;
    std::thread worker([&] { attach.Run(stateAt, [&](bool ok) { reached.set_value(ok); }); });
    const bool ok = heard.get();
    const RawAttach::Clock::time_point end = RawAttach::Clock::now();
    worker.join();
    return ok ? static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) : -1.0;
}
