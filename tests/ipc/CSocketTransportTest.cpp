/*
 * Drives the TCP, UDP and listening transports over real loopback sockets, with the test playing
 * the peer through plain system calls. The transports report finished reads, writes and accepts to
 * a Recorder, whose collected events the tests then compare in order. A typical test connects,
 * starts an operation, acts as the peer and turns the execution context's loop until the expected
 * completions are there. Everything except one helper thread runs on the test's own thread, so a
 * peer call that blocks would also stop the transport. Connect must come before the helpers that
 * use m_peer or the connected transport.
 */
#include "ipc/CSocketTransport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ContextFixture.h"
#include "ipc/CTcpListenTransport.h"
#include "ipc/CTcpTransport.h"
#include "ipc/CUdpTransport.h"
#include "net/CIPAddr.h"

namespace {

// One finished read or write. The buffer and context are the raw pointers the transport reported,
// so tests can compare them by identity with what they passed in.
struct Completion {
    bool read;
    long result;
    unsigned char* buffer;
    unsigned bytes;
    void* context;
};

// Collects callbacks in arrival order. Transports are given a plain pointer to it, so a Recorder
// has to outlive each transport that reports to it.
class Recorder : public IListenSocketTransportCB {
public:
    void OnTransportInitiateComplete(long) override {}
    void OnSocketReadComplete(long result, unsigned char* buffer, unsigned bytes, void* context) override
    {
        events.push_back({true, result, buffer, bytes, context});
        // The event is stored before the hook runs, so the hook may start the next read. Its
        // argument refers into the events vector, and a hook should be done with it before
        // starting anything that could append another event.
        if (onRead)
            onRead(events.back());
    }
    void OnSocketWriteComplete(long result, unsigned char* buffer, unsigned bytes, void* context) override
    {
        events.push_back({false, result, buffer, bytes, context});
    }
    long OnSocketAcceptComplete(long result, CAcceptedSocketInfo& info) override
    {
        acceptResult = result;
        accepted = info;
        ++acceptCount;
        // The answer decides what happens to the new socket: 0 means the owner takes it, while an
        // error makes the listener close it.
        return acceptAnswer;
    }

    std::vector<Completion> events;
    std::function<void(const Completion&)> onRead;
    // Starts at -1, so a result of 0 can only have come from the callback.
    long acceptResult = -1;
    long acceptAnswer = 0;
    int acceptCount = 0;
    CAcceptedSocketInfo accepted;
};

CIPAddr Loopback()
{
    long rc = 0;
    CIPAddr address(rc, "127.0.0.1");
    EXPECT_EQ(0, rc);
    return address;
}

// Returns the local port in host order. It reads into a sockaddr_in, so it is meant for IPv4
// sockets.
unsigned short PortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A plain listening socket on loopback, port chosen by the system.
int PlainListener(unsigned short& port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // The backlog lets the kernel finish a handshake before accept is called. That is why one
    // thread can connect first and accept afterwards.
    EXPECT_EQ(0, listen(fd, 4));
    // The port was left at 0 for bind, so the number is known only once the socket is bound.
    port = PortOf(fd);
    return fd;
}

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

class SocketTransportTest : public ContextFixture {
protected:
    void SetUp() override
    {
        ContextFixture::SetUp();
        m_listener = PlainListener(m_port);
    }
    void TearDown() override
    {
        // The transport goes first, while the context it was created on and the recorder it
        // reports to still exist.
        m_transport.reset();
        if (m_peer >= 0)
            close(m_peer);
        close(m_listener);
        ContextFixture::TearDown();
    }

    // A transport connected to a plain peer socket.
    void Connect()
    {
        long rc = -1;
        m_transport = std::make_unique<CTcpTransport>(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, m_transport->connectTransport(Loopback(), m_port, nullptr, 0, "", ""));
        // Replaces m_peer without closing the old one, so a test that connects repeatedly closes
        // its peer and sets m_peer to -1 after each pass.
        m_peer = accept(m_listener, nullptr, nullptr);
        ASSERT_GE(m_peer, 0);
    }
    // Small buffers at both ends, so that a large write waits for the peer.
    void ShrinkBuffers()
    {
        // Linux doubles a size set this way, yet both buffers together stay far below the megabyte
        // and larger writes used with this helper, so such a write cannot finish until the peer
        // reads.
        ASSERT_EQ(0, m_transport->setBufferSize(16384, 16384));
        const int small = 16384;
        ASSERT_EQ(0, setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    }
    void PeerSend(const std::string& text) { ASSERT_EQ(ssize_t(text.size()), write(m_peer, text.data(), text.size())); }
    // Reads what the transport wrote until count bytes or the time bound.
    std::string PeerRead(size_t count, int timeoutMs = 5000)
    {
        std::string got;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<char> chunk(1 << 16);
        while (got.size() < count && Clock::now() < deadline) {
            // Keep the transport's loop turning so its queued writes move on.
            m_context->WaitOnTimersAndEvents(0UL, false);
            // MSG_DONTWAIT makes an empty socket return -1 at once, and the loop goes round again.
            // A blocking recv would stall the thread that must also move the queued writes.
            const ssize_t n = recv(m_peer, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (n > 0)
                got.append(chunk.data(), static_cast<size_t>(n));
            else if (n == 0)
                break;
        }
        // The result may be shorter than count after the time bound or a close, or longer, since a
        // chunk can bring more than was missing. Callers compare the size or the text themselves.
        return got;
    }

    Recorder m_recorder;
    std::unique_ptr<CTcpTransport> m_transport;
    int m_listener = -1;
    int m_peer = -1;
    unsigned short m_port = 0;
};

TEST_F(SocketTransportTest, ConnectDescribesBothEndsAndMakesACloseOnExecSocket)
{
    Connect();
    // The local port is picked by the system at connect time, so the expected text has to be put
    // together from the live socket.
    const std::string expected = "Local Addr: [127.0.0.1]:" + std::to_string(PortOf(m_transport->GetSocket())) +
                                 ", Remote Addr: [127.0.0.1]:" + std::to_string(m_port);
    EXPECT_EQ(expected, m_transport->GetDescription());
    EXPECT_TRUE(CloseOnExec(m_transport->GetSocket()));
    EXPECT_TRUE(fcntl(m_transport->GetSocket(), F_GETFL) & O_NONBLOCK);
}

TEST_F(SocketTransportTest, StreamReadCompletesWithTheWholeLengthOrInPartialModeWithTheFirstBytes)
{
    struct Case {
        bool partial;
        unsigned expected;
    };
    // The peer sends 10 digits and later 16 letters, which together fill the 26-byte buffer. A
    // whole read completes with 26 bytes after the second piece, a partial one with the 10 that
    // came first.
    for (const Case& c : {Case{false, 26}, Case{true, 10}}) {
        SCOPED_TRACE(c.partial ? "partial" : "whole");
        Connect();
        m_transport->setPartialReadMode(c.partial);
        unsigned char buffer[26] = {};
        // The context is just a recognisable address; the test checks that the same pointer comes
        // back.
        ASSERT_EQ(0, m_transport->readSocket(buffer, sizeof(buffer), &m_port));
        PeerSend("0123456789");
        // Keeps the two pieces apart. Without the pause they could arrive together, and the
        // partial read would return more than 10 bytes.
        StepFor(100);
        PeerSend("abcdefghijklmnop");
        ASSERT_TRUE(StepUntil([&] { return !m_recorder.events.empty(); }));
        // Leaves time for a surplus completion to show up before the count is checked.
        StepFor(50);
        ASSERT_EQ(1u, m_recorder.events.size());
        const Completion& done = m_recorder.events[0];
        EXPECT_TRUE(done.read);
        EXPECT_EQ(0, done.result);
        EXPECT_EQ(buffer, done.buffer);
        EXPECT_EQ(c.expected, done.bytes);
        EXPECT_EQ(&m_port, done.context);
        EXPECT_EQ(std::string("0123456789abcdefghijklmnop").substr(0, c.expected),
                  std::string(reinterpret_cast<char*>(buffer), c.expected));
        m_recorder.events.clear();
        m_transport.reset();
        close(m_peer);
        m_peer = -1;
    }
}

// Reads issued one after another from the completions, as a frame reader
// does, over bytes the peer sends in pieces (a piece after a pause where the
// reads must wait for it): each read gets the stream's next bytes in order,
// bytes held ahead come before the peer's close, and a read the held bytes do
// not fill waits for the rest.
TEST_F(SocketTransportTest, ReadAheadHandsTheStreamOutInOrderAndWaitsForWhatIsMissing)
{
    struct Case {
        const char* name;
        // Size of the read-ahead in bytes; the case named "off" uses 0.
        unsigned readAhead;
        std::vector<std::string> pieces; // sent 100 ms apart
        bool peerCloses;
        std::vector<unsigned> reads;
        std::vector<std::string> expected; // what each read got; then a shutdown if the peer closes
    };
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    // In the first case 14 bytes arrive at once. The reads of 4 and 6 leave "klmn", so the read of
    // 8 has to wait for "opqr". In the second, 30 bytes pass through a read-ahead of 8 in reads of
    // 6, so it must be refilled while reads go on. In the third, the reads of 4 and 6 use up all
    // 10 bytes and the last read meets the close. The fourth repeats the first without read-ahead
    // and must give the same result.
    const Case cases[] = {
        {"header, body and half a header at once, the rest late", 64, {"abcdefghijklmn", "opqr"}, false, {4, 6, 8},
         {"abcd", "efghij", "klmnopqr"}},
        {"more than the buffer holds", 8, {thirty}, false, {6, 6, 6, 6, 6},
         {"abcdef", "ghijkl", "mnopqr", "stuvwx", "yz0123"}},
        {"held bytes before the peer's close", 64, {"0123456789"}, true, {4, 6, 4}, {"0123", "456789"}},
        {"off", 0, {"abcdefghijklmn", "opqr"}, false, {4, 6, 8}, {"abcd", "efghij", "klmnopqr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        ASSERT_EQ(0, m_transport->setReadAhead(c.readAhead));
        // All buffers are created before the first read starts, so the pointers handed to the
        // transport stay valid through the pass.
        std::vector<std::vector<unsigned char>> buffers;
        for (const unsigned size : c.reads)
            buffers.emplace_back(size);
        size_t next = 0;
        m_recorder.onRead = [&](const Completion& done) {
            // Each successful completion starts the next read until the buffers run out. A
            // failure, such as the shutdown after the peer's close, ends the chain.
            if (done.result == 0 && ++next < buffers.size()) {
                EXPECT_EQ(0, m_transport->readSocket(buffers[next].data(), c.reads[next], nullptr));
            }
        };
        ASSERT_EQ(0, m_transport->readSocket(buffers[0].data(), c.reads[0], nullptr));
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            if (i != 0)
                StepFor(100);
            PeerSend(c.pieces[i]);
        }
        if (c.peerCloses) {
            close(m_peer);
            m_peer = -1;
        }
        // With a peer that closes there is one completion more than there are texts, for the read
        // that ends in shutdown.
        const size_t completions = c.expected.size() + (c.peerCloses ? 1 : 0);
        ASSERT_TRUE(StepUntil([&] { return m_recorder.events.size() >= completions; }));
        StepFor(50);
        ASSERT_EQ(completions, m_recorder.events.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(0, m_recorder.events[i].result);
            EXPECT_EQ(c.expected[i], std::string(reinterpret_cast<char*>(buffers[i].data()), m_recorder.events[i].bytes));
        }
        if (c.peerCloses) {
            EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN, m_recorder.events.back().result);
        }
        // The hook refers to locals of this pass, so it is removed before they go out of scope.
        m_recorder.onRead = nullptr;
        m_recorder.events.clear();
        m_transport.reset();
        if (m_peer >= 0)
            close(m_peer);
        m_peer = -1;
    }
}

TEST_F(SocketTransportTest, ReadAheadIsForStreamsAndKeepsWhatItHolds)
{
    long rc = -1;
    CUdpTransport datagrams(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_BAD_PARAMETER, datagrams.setReadAhead(64));

    Connect();
    ASSERT_EQ(0, m_transport->setReadAhead(64));
    unsigned char first[2] = {};
    ASSERT_EQ(0, m_transport->readSocket(first, sizeof(first), nullptr));
    PeerSend("abcdef");
    // The read took "ab" of the six bytes, so "cdef" stays in the read-ahead.
    ASSERT_TRUE(StepUntil([&] { return !m_recorder.events.empty(); }));
    // Four bytes are held: a new size could drop them.
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_UNEXPECTED, m_transport->setReadAhead(2));
    unsigned char rest[4] = {};
    // The peer sends nothing more, so this read can only be served from the held bytes.
    ASSERT_EQ(0, m_transport->readSocket(rest, sizeof(rest), nullptr));
    ASSERT_TRUE(StepUntil([&] { return m_recorder.events.size() == 2; }));
    EXPECT_EQ("cdef", std::string(reinterpret_cast<char*>(rest), sizeof(rest)));
    // Nothing is held any longer, so the size that was refused above is now accepted.
    EXPECT_EQ(0, m_transport->setReadAhead(2));
}

TEST_F(SocketTransportTest, SecondReadIsRefusedWhileTheNextMayStartFromTheCompletion)
{
    Connect();
    unsigned char first[4] = {};
    unsigned char second[4] = {};
    ASSERT_EQ(0, m_transport->readSocket(first, sizeof(first), nullptr));
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_MULTIPLE_READS, m_transport->readSocket(second, sizeof(second), nullptr));
    // By the time the callback runs, the first read no longer counts as outstanding, so a new one
    // is accepted. The buffer test keeps the second completion from starting a third read.
    m_recorder.onRead = [&](const Completion& c) {
        if (c.buffer == first) {
            EXPECT_EQ(0, m_transport->readSocket(second, sizeof(second), nullptr));
        }
    };
    // Eight bytes in one piece are enough for both reads; the second must get "wxyz" and not lose
    // it to the first.
    PeerSend("abcdwxyz");
    ASSERT_TRUE(StepUntil([&] { return m_recorder.events.size() == 2; }));
    EXPECT_EQ(first, m_recorder.events[0].buffer);
    EXPECT_EQ(second, m_recorder.events[1].buffer);
    EXPECT_EQ("wxyz", std::string(reinterpret_cast<char*>(second), 4));
}

TEST_F(SocketTransportTest, PeerCloseEndsTheOutstandingReadWithShutdown)
{
    Connect();
    unsigned char buffer[8];
    ASSERT_EQ(0, m_transport->readSocket(buffer, sizeof(buffer), nullptr));
    // The end of the stream must reach the waiting read as an error, not as a successful read of
    // no bytes.
    close(m_peer);
    m_peer = -1;
    ASSERT_TRUE(StepUntil([&] { return !m_recorder.events.empty(); }));
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN, m_recorder.events[0].result);
    EXPECT_TRUE(m_capture->Contains("Socket shutdown by the operating system or remote peer"));
}

TEST_F(SocketTransportTest, WritesQueuedBehindABlockedOneCompleteInOrderAndTheRingGrows)
{
    Connect();
    ShrinkBuffers();
    // The first payload of 1 MiB exceeds the shrunken buffers and blocks. The four small ones
    // would fit by themselves but have to wait behind it, or the stream would be out of order.
    std::vector<std::string> payloads = {std::string(1 << 20, 'A'), std::string(1000, 'b'), std::string(10, 'c'),
                                         std::string(5000, 'd'), std::string(3, 'e')};
    // The address of each string serves as its context, so the vector must not be resized until
    // the completions have been checked.
    for (std::string& p : payloads)
        ASSERT_EQ(0, m_transport->writeSocket(reinterpret_cast<unsigned char*>(p.data()),
                                              static_cast<unsigned>(p.size()), &p));
    StepFor(50);
    // The peer has read nothing yet, so not even the 3-byte write may be reported.
    EXPECT_TRUE(m_recorder.events.empty());

    size_t total = 0;
    for (const std::string& p : payloads)
        total += p.size();
    const std::string received = PeerRead(total, 30000);
    ASSERT_EQ(total, received.size());
    std::string expected;
    for (const std::string& p : payloads)
        expected += p;
    // Compared inside EXPECT_TRUE so that a mismatch does not print more than a megabyte of text.
    EXPECT_TRUE(received == expected);
    // PeerRead stops as soon as the bytes are in, which may be before the last write is reported,
    // so the loop is turned further.
    ASSERT_TRUE(StepUntil([&] { return m_recorder.events.size() == payloads.size(); }));
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_FALSE(m_recorder.events[i].read);
        EXPECT_EQ(0, m_recorder.events[i].result);
        EXPECT_EQ(&payloads[i], m_recorder.events[i].context);
        EXPECT_EQ(payloads[i].size(), m_recorder.events[i].bytes);
    }
}

TEST_F(SocketTransportTest, TerminateCompletesWritesInQueueOrderThenTheReadAndAllowsAnotherConnect)
{
    Connect();
    ShrinkBuffers();
    std::vector<std::string> payloads = {std::string(1 << 20, 'A'), "second", "third"};
    for (std::string& p : payloads)
        ASSERT_EQ(0, m_transport->writeSocket(reinterpret_cast<unsigned char*>(p.data()),
                                              static_cast<unsigned>(p.size()), &p));
    unsigned char buffer[8];
    ASSERT_EQ(0, m_transport->readSocket(buffer, sizeof(buffer), buffer));
    // Gives the large write a chance to go out in part, so that terminating meets a started write,
    // two queued ones and an open read.
    StepFor(20);

    EXPECT_EQ(0, m_transport->terminateConnection());
    // Checked without turning the loop: terminateConnection delivers the completions before it
    // returns, the three writes in queue order and then the read.
    ASSERT_EQ(4u, m_recorder.events.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(m_recorder.events[i].read);
        EXPECT_EQ(&payloads[i], m_recorder.events[i].context);
        EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED, m_recorder.events[i].result);
    }
    EXPECT_TRUE(m_recorder.events[3].read);
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED, m_recorder.events[3].result);
    EXPECT_EQ(-1, m_transport->GetSocket());

    close(m_peer);
    m_peer = -1;
    // The same object connects again, which shows that terminating leaves neither the old socket
    // nor the cancelled operations in the way.
    ASSERT_EQ(0, m_transport->connectTransport(Loopback(), m_port, nullptr, 0, "", ""));
    m_peer = accept(m_listener, nullptr, nullptr);
    std::string text = "again";
    ASSERT_EQ(0, m_transport->writeSocketBlocking(reinterpret_cast<unsigned char*>(text.data()), 5));
    EXPECT_EQ("again", PeerRead(5));
}

TEST_F(SocketTransportTest, ConnectWithoutListenerFailsAtOnceAndLeavesNoSocket)
{
    unsigned short port = 0;
    close(PlainListener(port)); // a port known to have nobody listening
    long rc = -1;
    CTcpTransport transport(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder);
    ASSERT_EQ(0, rc);
    const auto start = Clock::now();
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_CONNECT, transport.connectTransport(Loopback(), port, nullptr, 0, "", ""));
    // Loopback refuses a port without a listener immediately, so a long wait here would mean the
    // refusal was not noticed.
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_EQ(-1, transport.GetSocket());
    EXPECT_TRUE(m_capture->Contains("::connect"));
    // The failed attempt must not use the transport up: the same object connects to the fixture's
    // listener without being terminated first.
    EXPECT_EQ(0, transport.connectTransport(Loopback(), m_port, nullptr, 0, "", ""));
}

TEST_F(SocketTransportTest, ConstructionRefusesBadTypeNullCallbackAndMissingContext)
{
    // A constructor has no return value, so its outcome comes back through rc, which has to be
    // checked before the object is used.
    long rc = 0;
    CTcpTransport noCallback(rc, CExecutionContext::INSTANCE_ID_API, nullptr);
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_BAD_PARAMETER, rc);
    // The fixture has no context under instance number 7, so there is nothing to attach the
    // transport to.
    CTcpTransport noContext(rc, 7, &m_recorder);
    EXPECT_EQ(EXECUTIONCONTEXT_ERROR_NO_INSTANCE, rc);
    CAcceptedSocketInfo info(CExecutionContext::INSTANCE_ID_API, -1, SOCKTYPE_TCP, 0);
    CTcpTransport noDescriptor(rc, info, &m_recorder);
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_BAD_PARAMETER, rc);
}

TEST_F(SocketTransportTest, ReceiveBufferBeyondTheSystemMaximumIsLoggedWithTheGrantedSize)
{
    Connect();
    const unsigned requested = 1u << 30;
    // Asking for 1 << 30 bytes succeeds even if the system grants less, so the log record with the
    // actual size is the way to see the difference.
    EXPECT_EQ(0, m_transport->setMaxBufferSize(SO_RCVBUF, requested, "recv"));
    EXPECT_TRUE(m_capture->Contains("recv buffer size set: requested=1073741824 actual="));
    // A transport that was never connected has no socket whose buffers could be set.
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE,
              CTcpTransport(m_logRc, CExecutionContext::INSTANCE_ID_API, &m_recorder).setBufferSize(1, 1));
}

TEST_F(SocketTransportTest, WaitForSocketCloseEndsWhenThePeerClosesOrAtItsDeadline)
{
    struct Case {
        const char* name;
        bool readOutstanding; // as the IPC connection's header read is
        int peerClosesAfterMs; // -1: the peer stays silent
        unsigned timeoutMs;
        long expected;
    };
    const Case cases[] = {
        {"peer closes", false, 300, 5000, 0},
        {"peer closes, read outstanding", true, 300, 5000, 0},
        {"silent peer", false, -1, 400, SOCKETTRANSPORT_ERROR_SHUTDOWN_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect();
        // While the read is outstanding the transport holds a pointer to this array, so the
        // transport is reset before the pass ends and the array goes away.
        unsigned char header[26];
        if (c.readOutstanding) {
            ASSERT_EQ(0, m_transport->readSocket(header, sizeof(header), nullptr));
        }
        // Taken before the closer starts, which may sleep while this thread waits for the processor.
        const auto start = Clock::now();
        std::thread closer;
        if (c.peerClosesAfterMs >= 0)
            closer = std::thread([this, &c] {
                PeerSend("data the waiter discards");
                std::this_thread::sleep_for(std::chrono::milliseconds(c.peerClosesAfterMs));
                // Shutdown ends the stream for both sides but keeps the descriptor open, so m_peer
                // is still valid when the main thread closes it below.
                shutdown(m_peer, SHUT_RDWR);
            });
        EXPECT_EQ(c.expected, m_transport->waitForSocketClose(c.timeoutMs));
        const long elapsed = ElapsedMs(start);
        // Joined before m_peer is closed and overwritten, since the thread uses it too.
        if (closer.joinable())
            closer.join();
        // With a closing peer the wait must last about as long as the peer takes, 300 ms less a
        // tolerance of 50, and end well before the 5000 ms limit. With a silent peer it must last
        // the full 400 ms, less 5 for rounding.
        if (c.peerClosesAfterMs >= 0) {
            EXPECT_GE(elapsed, c.peerClosesAfterMs - 50);
            EXPECT_LT(elapsed, 3000);
        } else {
            EXPECT_GE(elapsed, static_cast<long>(c.timeoutMs) - 5);
        }
        // Waiting for the close must leave an outstanding read as it was, neither completing nor
        // cancelling it.
        EXPECT_EQ(c.readOutstanding, m_transport->IsReadPending());
        m_transport.reset();
        close(m_peer);
        m_peer = -1;
    }
}

TEST_F(SocketTransportTest, BlockingWriteGivesUpWhenThePeerStopsReadingAndShutsTheStreamDown)
{
    // The setting is static and applies to the whole process, so the test sets it to 0 at its end
    // and the 200 ms do not carry over to later tests.
    CSocketTransport::SetBlockingWriteTimeoutForTesting(200);
    Connect();
    ShrinkBuffers();
    unsigned char header[26];
    // This read is what later shows that the failed write also ended the stream for the reading
    // side.
    ASSERT_EQ(0, m_transport->readSocket(header, sizeof(header), nullptr));
    // 4 MiB is far more than both shrunken buffers take, and the peer never reads, so the write
    // must get stuck.
    std::vector<unsigned char> big(4 << 20, 'x');
    const auto start = Clock::now();
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_WRITE,
              m_transport->writeSocketBlocking(big.data(), static_cast<unsigned>(big.size())));
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_TRUE(m_capture->Contains("peer took no data for 200 ms"));
    // The reader learns that the stream is finished.
    ASSERT_TRUE(StepUntil([&] { return !m_recorder.events.empty(); }));
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN, m_recorder.events[0].result);
    CSocketTransport::SetBlockingWriteTimeoutForTesting(0);
}

TEST_F(SocketTransportTest, ListenerHandsAcceptedSocketsToItsOwnerAndClosesRefusedOnes)
{
    long rc = -1;
    CTcpListenTransport listener(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder);
    ASSERT_EQ(0, rc);
    // Port 0 leaves the choice to the system, so the real port is then taken from the listener's
    // local address.
    ASSERT_EQ(0, listener.initiateListening(Loopback(), 0, 5));
    const auto& bound = reinterpret_cast<const sockaddr_in&>(listener.GetLocalAddress());
    const unsigned short port = ntohs(bound.sin_port);
    ASSERT_NE(0, port);

    auto dial = [port] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connection is complete as soon as the kernel has queued it, so this returns before
        // the listener's loop has turned to accept it.
        EXPECT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        return fd;
    };

    // Taken: the owner adopts it in a transport of its own.
    const int client = dial();
    ASSERT_TRUE(StepUntil([&] { return m_recorder.acceptCount == 1; }));
    EXPECT_EQ(0, m_recorder.acceptResult);
    const int accepted = m_recorder.accepted.GetDescriptor();
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(CloseOnExec(accepted));
    EXPECT_EQ(AF_INET, m_recorder.accepted.GetPeerAddress().ss_family);
    // A separate recorder keeps the adopted connection's events apart from those of the listener.
    Recorder adoptedEvents;
    // From here on the adopting transport works with the descriptor that the listener handed over
    // in the socket info.
    CTcpTransport adopted(rc, m_recorder.accepted, &adoptedEvents);
    ASSERT_EQ(0, rc);
    EXPECT_NE(std::string::npos, adopted.GetDescription().find("Remote Addr: [127.0.0.1]:"));
    unsigned char buffer[5];
    ASSERT_EQ(0, adopted.readSocket(buffer, sizeof(buffer), nullptr));
    ASSERT_EQ(5, write(client, "hello", 5));
    ASSERT_TRUE(StepUntil([&] { return !adoptedEvents.events.empty(); }));
    EXPECT_EQ(5u, adoptedEvents.events[0].bytes);

    // Refused: the listener closes it, and the client sees the end.
    m_recorder.acceptAnswer = SOCKETTRANSPORT_ERROR_UNEXPECTED;
    const int refused = dial();
    // The callback is still called for a connection that will be refused; it is its answer that
    // makes the listener close the socket.
    ASSERT_TRUE(StepUntil([&] { return m_recorder.acceptCount == 2; }));
    char byte;
    // The client socket blocks until something arrives, and 0 means the end of the stream, which
    // here comes from the listener closing its side.
    EXPECT_EQ(0, read(refused, &byte, 1));
    close(refused);
    close(client);
    EXPECT_EQ(0, listener.terminateListening());
}

TEST_F(SocketTransportTest, ListeningOnAHeldAddressRetriesThenGivesUp)
{
    // Shortens the pause between bind attempts for the whole process, so that all the retries fit
    // into a quick test. It is set to 0 at the end.
    CTcpListenTransport::SetBindRetryDelayForTesting(10);
    long rc = -1;
    CTcpListenTransport listener(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder);
    ASSERT_EQ(0, rc);
    // The fixture's own listener holds m_port throughout, so every attempt fails and the retries
    // run out.
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_BIND, listener.initiateListening(Loopback(), m_port, 5));
    const std::string log = m_capture->All();
    size_t attempts = 0;
    // Counts the records by searching again from one character past each match. The test expects
    // nine of them before the listener gives up.
    for (size_t at = log.find("failed attempt ("); at != std::string::npos; at = log.find("failed attempt (", at + 1))
        ++attempts;
    EXPECT_EQ(9u, attempts);
    EXPECT_TRUE(m_capture->Contains("unable to bind to [127.0.0.1]:" + std::to_string(m_port)));
    EXPECT_EQ(-1, listener.GetSocket());
    CTcpListenTransport::SetBindRetryDelayForTesting(0);
}

TEST_F(SocketTransportTest, AClosedTransportRefusesToConnectUntilTerminated)
{
    Connect();
    // A transport that is still connected refuses a second connect, with a different error from
    // the one a closed transport gives.
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_SOCKET_ALREADY_IN_USE,
              m_transport->connectTransport(Loopback(), m_port, nullptr, 0, "", ""));
    // Closing releases the socket but leaves the object in a closed state that refuses to connect.
    // It takes terminateConnection to make it usable again.
    EXPECT_EQ(0, m_transport->closeConnection(true));
    EXPECT_EQ(-1, m_transport->GetSocket());
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_CLOSED,
              m_transport->connectTransport(Loopback(), m_port, nullptr, 0, "", ""));
    EXPECT_EQ(0, m_transport->terminateConnection());
    EXPECT_EQ(0, m_transport->connectTransport(Loopback(), m_port, nullptr, 0, "", ""));
    long rc = 0;
    const CIPAddr source(rc, "127.0.0.1");
    // Passing a source address together with the value 4000 is refused as a bad parameter,
    // although the destination is the same one that was just accepted.
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_BAD_PARAMETER,
              CTcpTransport(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder)
                  .connectTransport(Loopback(), m_port, &source, 4000, "", ""));
}

TEST_F(SocketTransportTest, ADatagramReadCompletesWithOneDatagramAndKnowsItsSender)
{
    const int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    const unsigned short port = PortOf(peer);
    long rc = -1;
    CUdpTransport transport(rc, CExecutionContext::INSTANCE_ID_API, &m_recorder);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, transport.connectTransport(Loopback(), port, nullptr, 0, "", ""));
    EXPECT_TRUE(CloseOnExec(transport.GetSocket()));

    unsigned char ping[] = "ping";
    // The transport writes first so that the peer learns its address: recvfrom fills in the
    // sender, and the reply below goes back there.
    ASSERT_EQ(0, transport.writeSocket(ping, 4, ping));
    ASSERT_TRUE(StepUntil([&] { return !m_recorder.events.empty(); }));
    EXPECT_EQ(4u, m_recorder.events[0].bytes);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    char got[16];
    ASSERT_EQ(4, recvfrom(peer, got, sizeof(got), 0, reinterpret_cast<sockaddr*>(&from), &length));

    unsigned char buffer[64];
    // The buffer holds 64 bytes but the datagram has 3. The read completes with those 3, whereas a
    // whole stream read would go on waiting.
    ASSERT_EQ(0, transport.readSocket(buffer, sizeof(buffer), nullptr));
    ASSERT_EQ(3, sendto(peer, "abc", 3, 0, reinterpret_cast<sockaddr*>(&from), length));
    ASSERT_TRUE(StepUntil([&] { return m_recorder.events.size() == 2; }));
    EXPECT_EQ(0, m_recorder.events[1].result);
    EXPECT_EQ(3u, m_recorder.events[1].bytes);
    // Both ports are compared in network order, as the stored sender address keeps it.
    EXPECT_EQ(htons(port), reinterpret_cast<const sockaddr_in&>(transport.GetLastSender()).sin_port);
    close(peer);
}

TEST(CAcceptedSocketInfoTest, RefusesWhatCannotBeAnAcceptedPeer)
{
    // Builds the peer address for a case. Only AF_INET fills in an address, so the other families
    // can pass nullptr and keep the zeroed storage.
    auto peer = [](sa_family_t family, const char* address) {
        sockaddr_storage storage{};
        storage.ss_family = family;
        if (family == AF_INET)
            inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in&>(storage).sin_addr);
        return storage;
    };
    struct Case {
        const char* name;
        int descriptor;
        // Held as a plain number, so that the table can include the value 3, which is turned into
        // a SOCKTYPE only at the call.
        uint32_t type;
        sockaddr_storage address;
        long expected;
    };
    const Case cases[] = {
        {"no descriptor", -1, SOCKTYPE_TCP, peer(AF_INET, "127.0.0.1"), SOCKETTRANSPORT_ERROR_BAD_PARAMETER},
        {"unknown type", 5, 3, peer(AF_INET, "127.0.0.1"), SOCKETTRANSPORT_ERROR_BAD_PARAMETER},
        {"unknown family", 5, SOCKTYPE_TCP, peer(AF_PACKET, nullptr), SOCKETTRANSPORT_ERROR_BAD_PARAMETER},
        {"IPv4 any", 5, SOCKTYPE_TCP, peer(AF_INET, "0.0.0.0"), SOCKETTRANSPORT_ERROR_BAD_PARAMETER},
        {"IPv4 peer", 5, SOCKTYPE_TCP, peer(AF_INET, "127.0.0.1"), 0},
        {"IPv6 peer", 5, SOCKTYPE_STREAM, peer(AF_INET6, nullptr), 0},
        {"local peer", 5, SOCKTYPE_SEQPACKET, peer(AF_UNIX, nullptr), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, so that a descriptor accepted earlier cannot show up in a
        // later check.
        CAcceptedSocketInfo info;
        EXPECT_EQ(c.expected, info.setSocketInfo(c.descriptor, static_cast<SOCKTYPE>(c.type), c.address, 0));
        // A refused call must leave the descriptor at -1, so that the number 5 from a rejected
        // case is not kept.
        EXPECT_EQ(c.expected == 0 ? c.descriptor : -1, info.GetDescriptor());
    }
}

} // namespace
