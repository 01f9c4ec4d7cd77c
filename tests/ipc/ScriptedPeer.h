/*
 * Frames pass through here in both directions: builders assemble bytes from header fields and
 * attribute elements, and a parser splits received bytes back into fields. The test constructs the
 * peer, checks that it is listening, starts a script, lets the connection under test reach the
 * port, then joins the thread before reading the results. Inside the script, accepting comes
 * first, since reads, sends and the wait for closing all work on the one accepted socket. Failed
 * steps go into a single mutex-guarded message.
 */
#pragma once
// The agent's end of an IPC connection for tests: plain blocking sockets and
// frames written byte by byte from the documented layout, sharing no code with
// the connection under test. A script runs on a thread of its own; every wait
// in it is bounded, and a failed step is recorded for the test to assert.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ByteHelpers.h"

constexpr unsigned short kAgentPort = 29754;
constexpr uint64_t kCookieAsMessage = ~uint64_t{0};

// One received frame, split into its fields.
struct PeerFrame {
    uint32_t magic = 0;
    uint16_t headerLength = 0;
    uint16_t bodyLength = 0;
    uint64_t cookie = 0;
    uint32_t requestId = 0;
    uint32_t peerId = 0;
    uint8_t type = 0;
    uint8_t id = 0;
    Bytes body;

    // Assembles a little-endian integer from width bytes, lowest first: 0x10 0x01 gives 0x10 |
    // 0x01 << 8 = 272. There is no bounds check, so the caller guarantees at + width bytes.
    static uint64_t Le(const Bytes& b, size_t at, size_t width)
    {
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i)
            v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
        return v;
    }
    // Needs at least the 26 header bytes. The body is whatever follows them, not what bodyLength
    // says, so a test can compare the two.
    static PeerFrame Parse(const Bytes& b)
    {
        PeerFrame f;
        f.magic = static_cast<uint32_t>(Le(b, 0, 4));
        f.headerLength = static_cast<uint16_t>(Le(b, 4, 2));
        f.bodyLength = static_cast<uint16_t>(Le(b, 6, 2));
        f.cookie = Le(b, 8, 8);
        f.requestId = static_cast<uint32_t>(Le(b, 16, 4));
        f.peerId = static_cast<uint32_t>(Le(b, 20, 4));
        f.type = b[24];
        f.id = b[25];
        f.body.assign(b.begin() + 26, b.end());
        return f;
    }
    // The payload of the first element of an attribute type (basic elements: their two value bytes).
    bool Attribute(unsigned type, Bytes& payload) const
    {
        size_t at = 0;
        while (at + 4 <= body.size()) {
            // Element fields are big-endian, unlike the frame header. The top bit of the first
            // word marks a basic element, whose second word is the value itself; otherwise the
            // second word is the length of the payload that follows. For example, 80 03 00 01 is
            // type 3 with value 1 and takes four bytes in all.
            const unsigned word = (body[at] << 8) | body[at + 1];
            const unsigned second = (body[at + 2] << 8) | body[at + 3];
            const bool basic = (word & 0x8000) != 0;
            const size_t length = basic ? 0 : second;
            // An element that claims more bytes than the body holds ends the search, and payload
            // keeps its old content.
            if (at + 4 + length > body.size())
                return false;
            if ((word & 0x7FFF) == type) {
                payload = basic ? BE16(second) : Bytes(body.begin() + at + 4, body.begin() + at + 4 + length);
                return true;
            }
            at += 4 + length;
        }
        return false;
    }
};

// A whole frame: header from the fields, then the body.
inline Bytes MakeFrame(uint8_t id, uint8_t type, const Bytes& body, uint64_t cookie = 0, uint32_t requestId = 0,
                       uint32_t peerId = 0)
{
    // Header takes type before id, the reverse of this function's own parameters. The length field
    // is 16 bits wide, so a body has to stay within 65535 bytes.
    return Concat({Header(static_cast<uint16_t>(body.size()), cookie, requestId, peerId, type, id), body});
}

// The registration reply (id 0, type 5): granted types, then what the agent tells of the principal.
inline Bytes NegotiationReply(uint32_t types, const std::string& name, uint32_t policy, uint32_t sameApp,
                              bool notification = false)
{
    Bytes body = Element(1, LE32(types));
    // An empty name leaves element 2 out altogether instead of sending it with zero length.
    if (!name.empty())
        body = Concat({body, Element(2, Text(name))});
    body = Concat({body, Basic(3, notification ? 1 : 0), Element(6, LE32(policy)), Element(7, LE32(sameApp))});
    return MakeFrame(0, 5, body);
}

class ScriptedPeer {
public:
    using Clock = std::chrono::steady_clock;

    // Listening starts here, before any script runs, so a client may connect early and wait in the
    // backlog until Accept. A failed bind or listen shows only in Ready(), not in Failure().
    explicit ScriptedPeer(unsigned short port = kAgentPort)
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // Lets a later test bind the same port while connections of an earlier one still linger in
        // TIME_WAIT.
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ready = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  listen(m_listener, 4) == 0;
        // Port 0 makes the kernel pick a free port, so the real number has to be read back from
        // the socket.
        socklen_t length = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~ScriptedPeer()
    {
        // The script uses the sockets and members of this object, so it must finish before they
        // go; destroying a thread that is still joinable would also terminate the process.
        Wait();
        CloseConnection();
        if (m_listener >= 0)
            close(m_listener);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool Ready() const { return m_ready; }
    unsigned short Port() const { return m_port; }

    // One script at a time: assigning over a thread that has not been joined terminates the
    // process, so call Wait before a second Run.
    void Run(std::function<void(ScriptedPeer&)> script)
    {
        m_thread = std::thread([this, script] { script(*this); });
    }
    void Wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // ---- steps for the script; each records a failure and returns false ----

    bool Accept(int timeoutMs = 5000)
    {
        if (!Poll(m_listener, POLLIN, timeoutMs))
            return Fail("no connection to accept");
        m_connection = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        return m_connection >= 0 || Fail("accept failed");
    }
    bool ReadExactly(Bytes& out, size_t count, int timeoutMs = 5000)
    {
        out.assign(count, 0);
        size_t done = 0;
        // One deadline covers the whole count, so a sender that trickles bytes cannot stretch the
        // wait by restarting the timeout with each piece.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (done < count) {
            if (!Poll(m_connection, POLLIN, Left(deadline)))
                return Fail("timed out reading");
            const ssize_t got = read(m_connection, out.data() + done, count - done);
            if (got <= 0)
                return Fail("connection ended while reading");
            done += static_cast<size_t>(got);
        }
        return true;
    }
    // Reads the fixed header first to learn the body's size from bytes 6 and 7. The timeout
    // applies to each part separately, so a frame can take up to twice timeoutMs. On failure,
    // frame is left unchanged.
    bool ReadFrame(PeerFrame& frame, int timeoutMs = 5000)
    {
        Bytes header;
        if (!ReadExactly(header, 26, timeoutMs))
            return false;
        Bytes body;
        const size_t bodyLength = header[6] | (header[7] << 8);
        if (bodyLength != 0 && !ReadExactly(body, bodyLength, timeoutMs))
            return false;
        frame = PeerFrame::Parse(Concat({header, body}));
        return true;
    }
    bool Send(const Bytes& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE would by default kill the test process. The call may take only part of the
            // data, hence the loop.
            const ssize_t sent = send(m_connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0)
                return Fail("send failed");
            done += static_cast<size_t>(sent);
        }
        return true;
    }
    // True when the other end closed (whatever it sent first is dropped).
    bool WaitForClose(int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        unsigned char sink[4096];
        for (;;) {
            if (!Poll(m_connection, POLLIN, Left(deadline)))
                return Fail("the connection was not closed");
            const ssize_t got = read(m_connection, sink, sizeof(sink));
            // A reset counts as closed too: TCP can answer with one instead of an orderly end when
            // the other side closes with data still unread.
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                return true;
            if (got < 0)
                return Fail("read failed");
            m_drained += static_cast<size_t>(got);
        }
    }
    void CloseConnection()
    {
        if (m_connection >= 0)
            close(m_connection);
        // Marks the connection as gone, so the destructor does not close a descriptor number that
        // may since have been reused.
        m_connection = -1;
    }
    int Listener() const { return m_listener; }
    int Connection() const { return m_connection; }
    size_t Drained() const { return m_drained; }

    // Keeps only the first reason, since later failures usually follow from it. The constant false
    // result lets a step record and return in one statement.
    bool Fail(const std::string& why)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_failure.empty())
            m_failure = why;
        return false;
    }
    std::string Failure()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_failure;
    }

private:
    static int Left(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped because poll treats a negative timeout as endless. At zero it still reports data
        // that has already arrived.
        return left < 0 ? 0 : static_cast<int>(left);
    }
    static bool Poll(int fd, short events, int timeoutMs)
    {
        pollfd p{fd, events, 0};
        for (;;) {
            const int ready = poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR)
                continue;
            // Hang-up and error conditions also count as ready, so the read that follows is what
            // tells data from the end of the connection.
            return ready > 0;
        }
    }

    int m_listener = -1;
    int m_connection = -1;
    bool m_ready = false;
    unsigned short m_port = 0;
    // Bytes discarded by WaitForClose, added up over all its calls. The mutex does not cover it,
    // so read it after Wait().
    size_t m_drained = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_failure;
};
