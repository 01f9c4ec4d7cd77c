/*
 * Drives CIpcTransport over real loopback connections, first as the client of a scripted peer and
 * later against a second CIpcTransport that plays the agent. The fixture holds one transport whose
 * callbacks land in a recording Client; requests that name a Requester get their answers there
 * instead. Scripted peers run beside the test, while the library's callbacks arrive as the test
 * steps the event loop, so a test connects, writes, steps until something is recorded and then
 * compares. Data filled in by a peer's script is read only after peer.Wait(), when the script can
 * no longer change it.
 */
#include "ipc/CIpcTransport.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ContextFixture.h"
#include "IpcTestSupport.h"
#include "ScriptedPeer.h"
#include "ipc/CIPCTLV.h"
#include "ipc/CSocketTransport.h"
#include "ipc/CTcpListenTransport.h"
#include "net/CIPAddr.h"

// Every test runs in the sandbox's own network namespace, so each may take
// the agent's port 29754 for its scripted peer.
namespace {

constexpr unsigned kFullClient = 5405;

Bytes BytesOf(const CIpcMessage* frame)
{
    const auto* p = reinterpret_cast<const unsigned char*>(frame);
    return Bytes(p, p + frame->frameLength());
}

// Records each callback instead of checking it on the spot, because the tests step the loop until
// a record appears and compare afterwards.
class Client : public IIpcTransportCB {
public:
    struct Received {
        long result;
        Bytes frame; // empty with a failure
    };
    void OnIpcMessageReceived(long result, CIpcMessage* message, void*) override
    {
        received.push_back({result, message != nullptr ? BytesOf(message) : Bytes{}});
    }
    void OnNegotiateMessageTypesComplete(long result, unsigned types, std::string& name, unsigned policy,
                                         unsigned sameApp, void*) override
    {
        ++negotiations;
        negotiationResult = result;
        grantedTypes = types;
        principal = name;
        activePolicy = policy;
        sameAppRegistrations = sameApp;
    }
    void OnOtherApplicationNegotiation(unsigned types, std::string& name, void*) override
    {
        others.emplace_back(types, name);
    }

    std::vector<Received> received;
    int negotiations = 0;
    // Starts at -1, so a result of 0 can only come from the callback.
    long negotiationResult = -1;
    unsigned grantedTypes = 0;
    std::string principal;
    unsigned activePolicy = 0;
    unsigned sameAppRegistrations = 0;
    std::vector<std::pair<unsigned, std::string>> others;
};

// Its address travels in the request as the cookie, and the transport uses it to route the answer
// back, so the object must outlive its pending requests.
class Requester : public IIpcResponseCB {
public:
    void OnIpcResponse(CIpcMessage* response) override { responses.push_back(BytesOf(response)); }
    std::vector<Bytes> responses;
};

// A library message: a request when requester is given, else unsolicited.
Frame Message(IPC_MESSAGE_ID id, unsigned type, IIpcResponseCB* requester, const Bytes& payload = {})
{
    long rc = 0;
    // The constructor chosen decides the kind of message: with a requester the frame carries
    // routing data and writeIpc() gives it a request id, without one its id stays 0.
    std::unique_ptr<CIPCTLV> body =
        requester != nullptr ? std::make_unique<CIPCTLV>(rc, id, static_cast<IPC_MESSAGE_TYPE>(type), requester)
                             : std::make_unique<CIPCTLV>(rc, id, static_cast<IPC_MESSAGE_TYPE>(type));
    EXPECT_EQ(0, rc);
    if (!payload.empty()) {
        EXPECT_EQ(0, body->AddAttribute(1, static_cast<unsigned short>(payload.size()), payload.data()));
    }
    return FrameOf(*body);
}

class IpcTransportTest : public ContextFixture {
protected:
    void SetUp() override
    {
        ContextFixture::SetUp();
        long rc = -1;
        m_ipc = std::make_unique<CIpcTransport>(rc, &m_client, this);
        ASSERT_EQ(0, rc);
    }
    void TearDown() override
    {
        // The transport goes first, because it lives on the context that the base class releases.
        m_ipc.reset();
        // The override is static and would otherwise carry over into later tests of the process.
        CSocketTransport::SetBlockingWriteTimeoutForTesting(0);
        ContextFixture::TearDown();
    }

    long Connect(unsigned short port = 0)
    {
        // With port 0 the transport uses the agent's own port, where ScriptedPeer listens;
        // AgentSideTest passes the port its listener was given.
        return m_ipc->connectIpc(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT, port);
    }

    Client m_client;
    std::unique_ptr<CIpcTransport> m_ipc;
};

TEST_F(IpcTransportTest, NegotiatesRoutesResponsesDeliversMessagesAndClosesWithThePeer)
{
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Ready());
    PeerFrame negotiation;
    PeerFrame requestA;
    PeerFrame requestB;
    PeerFrame closing;
    peer.Run([&](ScriptedPeer& p) {
        if (!p.Accept() || !p.ReadFrame(negotiation) ||
            !p.Send(NegotiationReply(kFullClient, "principal-app", 1, 0)) || !p.ReadFrame(requestA) ||
            !p.ReadFrame(requestB))
            return;
        // An answer repeats the request's id, cookie and request id and adds 0x80 to its type, so
        // type 4 comes back as 0x84.
        const Bytes responseB =
            MakeFrame(requestB.id, requestB.type | 0x80, Element(1, LE32(7)), requestB.cookie, requestB.requestId);
        const Bytes responseA = MakeFrame(requestA.id, requestA.type | 0x80, {}, requestA.cookie, requestA.requestId);
        // Request id 99 was never issued, so this response has no pending record and must be
        // dropped with a log entry.
        const Bytes unmatched = MakeFrame(15, 0x84, {}, kCookieAsMessage, 99);
        // Seven frames go out in one send, so the reader has to split the stream at the frame
        // boundaries itself.
        p.Send(Concat({MakeFrame(5, 3, {0x2A}), MakeFrame(45, 10, {}), responseB, responseA, unmatched,
                       NegotiationReply(1305, "other-app", 0, 0, true), MakeFrame(7, 12, Element(1, {1}))}));
        // Closing only after the library's closing message lets terminateIpcConnection() finish by
        // the peer's closure and not by its timeout.
        if (p.ReadFrame(closing))
            p.CloseConnection();
    });

    ASSERT_EQ(0, Connect());
    ASSERT_TRUE(m_ipc->IsConnected());
    ASSERT_EQ(0, m_ipc->negotiateMessageTypes(kFullClient, "hvx-test", 2));
    ASSERT_TRUE(StepUntil([&] { return m_client.negotiations == 1; }));
    EXPECT_EQ(0, m_client.negotiationResult);
    EXPECT_EQ(kFullClient, m_client.grantedTypes);
    EXPECT_EQ("principal-app", m_client.principal);
    EXPECT_EQ(1u, m_client.activePolicy);
    EXPECT_EQ(0u, m_client.sameAppRegistrations);
    EXPECT_EQ(kFullClient, m_ipc->GetNegotiatedMessageTypes());

    Requester requester;
    // With IPC_RESPONSE_AS_MESSAGE no Requester is called; the answer arrives through
    // OnIpcMessageReceived() like an unsolicited message.
    Frame stateRequest = Message(IPC_MSG_STATE, 4, IPC_RESPONSE_AS_MESSAGE);
    Frame sessionRequest = Message(IPC_MSG_SESSION_INFO, 8, &requester);
    unsigned idA = 0;
    unsigned idB = 0;
    ASSERT_EQ(0, m_ipc->writeIpc(*stateRequest, &idA));
    ASSERT_EQ(0, m_ipc->writeIpc(*sessionRequest, &idB));
    EXPECT_EQ(1u, idA);
    EXPECT_EQ(2u, idB);
    EXPECT_EQ(2u, m_ipc->GetPendingResponseCount());

    // Of the seven frames four reach the client as messages: ids 5 and 45, the state answer and id
    // 7. The session answer goes to the requester, the news of the other application to others,
    // and the unmatched response nowhere.
    ASSERT_TRUE(StepUntil([&] { return m_client.received.size() == 4 && !m_client.others.empty(); }));
    const PeerFrame unsolicited = PeerFrame::Parse(m_client.received[0].frame);
    EXPECT_EQ(5, unsolicited.id);
    EXPECT_EQ(Bytes{0x2A}, unsolicited.body);
    EXPECT_EQ(45, PeerFrame::Parse(m_client.received[1].frame).id);
    EXPECT_EQ(26u, m_client.received[1].frame.size());
    const PeerFrame responseA = PeerFrame::Parse(m_client.received[2].frame);
    EXPECT_EQ(IPC_MSG_STATE, responseA.id);
    EXPECT_EQ(0x84, responseA.type);
    EXPECT_EQ(1u, responseA.requestId);
    EXPECT_EQ(7, PeerFrame::Parse(m_client.received[3].frame).id);
    for (const Client::Received& r : m_client.received)
        EXPECT_EQ(0, r.result);
    ASSERT_EQ(1u, requester.responses.size());
    const PeerFrame responseB = PeerFrame::Parse(requester.responses[0]);
    EXPECT_EQ(2u, responseB.requestId);
    EXPECT_EQ(Element(1, LE32(7)), responseB.body);
    EXPECT_EQ(std::make_pair(1305u, std::string("other-app")), m_client.others[0]);
    EXPECT_EQ(0u, m_ipc->GetPendingResponseCount());
    EXPECT_TRUE(m_capture->Contains("CIpcTransport::verifyResponseInfo"));

    const auto start = Clock::now();
    EXPECT_EQ(0, m_ipc->terminateIpcConnection(true, 5000));
    // Well below the 5000 ms limit, which shows that the wait ended with the peer's closure.
    EXPECT_LT(ElapsedMs(start), 3000);
    EXPECT_FALSE(m_ipc->IsConnected());
    EXPECT_EQ(0u, m_ipc->GetNegotiatedMessageTypes());
    EXPECT_TRUE(m_capture->Contains("Closing IPC connection with '5000'ms timeout for peer closure"));
    peer.Wait();
    EXPECT_EQ("", peer.Failure());

    // What the peer saw: the registration request, two requests, the closing message.
    EXPECT_EQ(0x564C5452u, negotiation.magic);
    EXPECT_EQ(26, negotiation.headerLength);
    EXPECT_EQ(0, negotiation.id);
    EXPECT_EQ(5, negotiation.type);
    EXPECT_EQ(0u, negotiation.cookie);
    Bytes value;
    // Attribute 1 carries the requested types, 2 the application name, 4 this process's id and 5
    // the last argument of negotiateMessageTypes().
    ASSERT_TRUE(negotiation.Attribute(1, value));
    EXPECT_EQ(LE32(kFullClient), value);
    ASSERT_TRUE(negotiation.Attribute(2, value));
    EXPECT_EQ(Text("hvx-test"), value);
    ASSERT_TRUE(negotiation.Attribute(4, value));
    EXPECT_EQ(LE32(static_cast<uint32_t>(getpid())), value);
    ASSERT_TRUE(negotiation.Attribute(5, value));
    EXPECT_EQ(LE32(2), value);
    EXPECT_EQ(kCookieAsMessage, requestA.cookie);
    EXPECT_EQ(1u, requestA.requestId);
    // The cast to the interface comes first because the cookie is the address of the
    // IIpcResponseCB part, which need not equal that of the whole object.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<IIpcResponseCB*>(&requester)), requestB.cookie);
    EXPECT_EQ(2u, requestB.requestId);
    EXPECT_EQ(13, closing.id);
    EXPECT_EQ(5, closing.type);
    EXPECT_EQ(0u, closing.cookie);
    EXPECT_TRUE(closing.body.empty());
}

// Id 0 marks a message that expects no answer, so after 0xFFFFFFFF the counter must wrap to 1 and
// not to 0.
TEST_F(IpcTransportTest, OnlyRequestsDrawRequestIdsWhichSkipZero)
{
    ScriptedPeer peer;
    std::vector<PeerFrame> frames(4);
    peer.Run([&](ScriptedPeer& p) {
        if (!p.Accept())
            return;
        for (PeerFrame& f : frames)
            if (!p.ReadFrame(f))
                return;
    });
    ASSERT_EQ(0, Connect());
    CIpcTransport::SetNextRequestIdForTesting(0xFFFFFFFF);
    Frame last = Message(IPC_MSG_STATE, 4, IPC_RESPONSE_AS_MESSAGE);
    Frame wrapped = Message(IPC_MSG_STATE, 4, IPC_RESPONSE_AS_MESSAGE);
    Frame unsolicited = Message(IPC_MSG_CMD_DISCONNECT, 6, nullptr);
    long rc = 0;
    // A response is built from the routing data of the request it answers, here id 77 and peer 3,
    // and these must pass through writeIpc() unchanged.
    CIPCTLV responseBody(rc, IPC_MSG_LOCALLAN, static_cast<IPC_MESSAGE_TYPE>(12),
                         CIpcResponseInfo(IPC_RESPONSE_AS_MESSAGE, 77, 3));
    Frame response = FrameOf(responseBody);
    unsigned id = 0;
    ASSERT_EQ(0, m_ipc->writeIpc(*last, &id));
    EXPECT_EQ(0xFFFFFFFFu, id);
    ASSERT_EQ(0, m_ipc->writeIpc(*wrapped, &id));
    EXPECT_EQ(1u, id);
    ASSERT_EQ(0, m_ipc->writeIpc(*unsolicited, &id));
    EXPECT_EQ(0u, id);
    ASSERT_EQ(0, m_ipc->writeIpc(*response, &id));
    EXPECT_EQ(77u, id);
    // Four frames were written, but only the two requests wait for an answer.
    EXPECT_EQ(2u, m_ipc->GetPendingResponseCount());
    peer.Wait();
    EXPECT_EQ("", peer.Failure());
    EXPECT_EQ(0xFFFFFFFFu, frames[0].requestId);
    EXPECT_EQ(1u, frames[1].requestId);
    EXPECT_EQ(0u, frames[2].requestId);
    EXPECT_EQ(77u, frames[3].requestId);
    EXPECT_EQ(3u, frames[3].peerId);
    EXPECT_EQ(0x8C, frames[3].type);

    // A pending record can be removed by its request id or by its requester; the first call leaves
    // one record for the second to take.
    m_ipc->deregisterResponseInfo(1u);
    EXPECT_EQ(1u, m_ipc->GetPendingResponseCount());
    m_ipc->deregisterResponseInfo(IPC_RESPONSE_AS_MESSAGE);
    EXPECT_EQ(0u, m_ipc->GetPendingResponseCount());
}

// One requester with two outstanding requests: each answer is matched by
// cookie and request id together, so answers in reverse order reach the right
// record, and a repeated answer finds none.
TEST_F(IpcTransportTest, ResponsesMatchOnCookieAndRequestIdTogether)
{
    ScriptedPeer peer;
    PeerFrame first;
    PeerFrame second;
    peer.Run([&](ScriptedPeer& p) {
        if (!p.Accept() || !p.ReadFrame(first) || !p.ReadFrame(second))
            return;
        // The tag in the body tells the answers apart, as two of them are identical in cookie and
        // request id.
        auto answer = [](const PeerFrame& request, uint32_t tag) {
            return MakeFrame(request.id, request.type | 0x80, Element(1, LE32(tag)), request.cookie,
                             request.requestId);
        };
        // The surplus answer tagged 22 sits in the middle, so once the last frame has arrived it
        // must already have been handled, and waiting for two responses is enough to show that it
        // was dropped.
        p.Send(Concat({answer(second, 2), answer(second, 22), answer(first, 1)}));
    });
    ASSERT_EQ(0, Connect());
    Requester requester;
    Frame requestA = Message(IPC_MSG_SESSION_INFO, 8, &requester);
    Frame requestB = Message(IPC_MSG_SESSION_INFO, 8, &requester);
    unsigned idA = 0;
    unsigned idB = 0;
    ASSERT_EQ(0, m_ipc->writeIpc(*requestA, &idA));
    ASSERT_EQ(0, m_ipc->writeIpc(*requestB, &idB));
    ASSERT_NE(idA, idB);
    ASSERT_TRUE(StepUntil([&] { return requester.responses.size() == 2; }));
    peer.Wait();
    EXPECT_EQ("", peer.Failure());
    const PeerFrame answerB = PeerFrame::Parse(requester.responses[0]);
    const PeerFrame answerA = PeerFrame::Parse(requester.responses[1]);
    EXPECT_EQ(idB, answerB.requestId);
    EXPECT_EQ(Element(1, LE32(2)), answerB.body);
    EXPECT_EQ(idA, answerA.requestId);
    EXPECT_EQ(Element(1, LE32(1)), answerA.body);
    EXPECT_EQ(0u, m_ipc->GetPendingResponseCount());
    EXPECT_TRUE(m_capture->Contains("CIpcTransport::verifyResponseInfo"));
}

// Each case sends bytes that end the connection and expects exactly one report with the matching
// code, through the message callback or, during a negotiation, through the negotiation callback
// alone.
TEST_F(IpcTransportTest, BadFramesStopTheReaderWithTheirCodes)
{
    const Bytes good = MakeFrame(5, 3, {1, 2, 3});
    auto withByte = [](Bytes frame, size_t at, unsigned char value) {
        frame[at] = value;
        return frame;
    };
    struct Case {
        const char* name;
        Bytes bytes;       // sent, then the peer closes
        bool negotiating;  // the failure then ends the negotiation
        long expected;
    };
    // The 65536 case is a header alone: 65510 + 26 is one byte over the limit, and the length must
    // be refused before a body is awaited, or the peer's close would give the shutdown code. The
    // truncated cases stop after 10 of 26 header bytes and after 50 of 100 body bytes, and there
    // the close does count as a shutdown.
    const Case cases[] = {
        {"bad magic", withByte(good, 0, 0x53), false, IPCTRANSPORT_ERROR_BAD_ID_TAG},
        {"header length 27", withByte(good, 4, 27), false, IPCTRANSPORT_ERROR_BAD_ID_TAG},
        {"frame of 65536 bytes", Header(65510, 0, 0, 0, 3, 5), false, IPCTRANSPORT_ERROR_INVALID_MESSAGE_LENGTH},
        {"truncated header", Bytes(good.begin(), good.begin() + 10), false,
         SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN},
        {"truncated body", Concat({Header(100, 0, 0, 0, 3, 5), Bytes(50, 7)}), false,
         SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN},
        {"closing message", MakeFrame(13, 5, {}), false, IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN},
        {"bad magic while negotiating", withByte(good, 3, 0), true, IPCTRANSPORT_ERROR_BAD_ID_TAG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, since the transport has held the address of m_client from its
        // construction.
        m_client = Client();
        ScriptedPeer peer;
        ASSERT_TRUE(peer.Ready());
        size_t drained = 0;
        peer.Run([&](ScriptedPeer& p) {
            PeerFrame first;
            if (!p.Accept() || (c.negotiating && !p.ReadFrame(first)) || !p.Send(c.bytes))
                return;
            // After the peer's own closing message the library sends none.
            if (c.expected == IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN) {
                p.WaitForClose();
                drained = p.Drained();
            }
            p.CloseConnection();
        });
        ASSERT_EQ(0, Connect());
        if (c.negotiating) {
            ASSERT_EQ(0, m_ipc->negotiateMessageTypes(kFullClient, "hvx-test", 0));
        }
        ASSERT_TRUE(StepUntil([&] { return !m_client.received.empty() || m_client.negotiations != 0; }));
        // Another 100 ms of stepping gives a second report the chance to appear, which the counts
        // below would catch.
        StepFor(100);
        if (c.negotiating) {
            EXPECT_EQ(1, m_client.negotiations);
            EXPECT_EQ(c.expected, m_client.negotiationResult);
            EXPECT_TRUE(m_client.received.empty());
        } else {
            ASSERT_EQ(1u, m_client.received.size());
            EXPECT_EQ(c.expected, m_client.received[0].result);
            EXPECT_TRUE(m_client.received[0].frame.empty());
        }
        // Ending the connection after each failure frees the transport for the next case's
        // Connect().
        EXPECT_EQ(0, m_ipc->terminateIpcConnection(true, 5000));
        peer.Wait();
        EXPECT_EQ("", peer.Failure());
        if (c.expected == IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN) {
            EXPECT_EQ(0u, drained);
        }
    }
    EXPECT_TRUE(m_capture->Contains("Message too large (65536, maximum expected 65535)"));
}

TEST_F(IpcTransportTest, TheLargestFrameIsRead)
{
    // These 65509 body bytes and the 26-byte header make exactly 65535, the largest length the
    // reader accepts.
    const Bytes body(65535 - 26, 0x5A);
    ScriptedPeer peer;
    peer.Run([&](ScriptedPeer& p) {
        if (p.Accept())
            p.Send(MakeFrame(5, 3, body));
    });
    ASSERT_EQ(0, Connect());
    ASSERT_TRUE(StepUntil([&] { return !m_client.received.empty(); }));
    EXPECT_EQ(0, m_client.received[0].result);
    EXPECT_EQ(65535u, m_client.received[0].frame.size());
    EXPECT_EQ(body, PeerFrame::Parse(m_client.received[0].frame).body);
    peer.Wait();
}

TEST_F(IpcTransportTest, AFloodOfFramesArrivesInOrderWithoutHoldingTheLoop)
{
    constexpr uint32_t kFrames = 100;
    std::atomic<bool> sent{false};
    ScriptedPeer peer;
    peer.Run([&](ScriptedPeer& p) {
        if (!p.Accept())
            return;
        Bytes flood;
        // The peer id field serves as a sequence number, from 0 to 99.
        for (uint32_t i = 0; i < kFrames; ++i)
            flood = Concat({flood, MakeFrame(45, 10, {}, 0, 0, i)});
        sent = p.Send(flood);
    });
    ASSERT_EQ(0, Connect());
    // The whole flood has to be sent before the loop runs, and the pause below gives it time to
    // reach the socket, so that the first pass is limited by its own bound and not by slow
    // arrival.
    peer.Wait();
    ASSERT_TRUE(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One pass of the loop takes a bounded share of what waits.
    m_context->WaitOnTimersAndEvents(0UL, false);
    // At least one frame proves that the pass read something; at most 16 of 100 leaves other
    // timers and events their turn.
    EXPECT_GE(m_client.received.size(), 1u);
    EXPECT_LE(m_client.received.size(), 16u);
    ASSERT_TRUE(StepUntil([&] { return m_client.received.size() == kFrames; }));
    for (uint32_t i = 0; i < kFrames; ++i)
        EXPECT_EQ(i, PeerFrame::Parse(m_client.received[i].frame).peerId);
}

TEST_F(IpcTransportTest, WithoutAnAgentTheConnectFailsAtOnceAndMayBeTriedAgain)
{
    const auto start = Clock::now();
    // Nothing listens on the port, so loopback refuses at once and no connect timeout is involved.
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_CONNECT, Connect());
    EXPECT_LT(ElapsedMs(start), 1000);
    EXPECT_FALSE(m_ipc->IsConnected());
    EXPECT_EQ(IPCTRANSPORT_ERROR_NOT_INITIALIZED, m_ipc->negotiateMessageTypes(kFullClient, "hvx-test", 0));

    ScriptedPeer peer;
    peer.Run([](ScriptedPeer& p) { p.Accept(); });
    EXPECT_EQ(0, Connect());
    EXPECT_EQ(IPCTRANSPORT_ERROR_TRANSPORT_ALREADY_IN_USE, Connect());
    EXPECT_EQ(IPCTRANSPORT_ERROR_BAD_PARAMETER, m_ipc->negotiateMessageTypes(kFullClient, "", 0));
    // These two calls belong to the accepting side; a transport built for connecting refuses them
    // even while connected.
    EXPECT_EQ(IPCTRANSPORT_ERROR_NOT_DEPOT_TRANSPORT, m_ipc->initiateIpcReads());
    EXPECT_EQ(IPCTRANSPORT_ERROR_NOT_DEPOT_TRANSPORT, m_ipc->sendMessageTypes(false, 1, "x", 0, 0));
    peer.Wait();
}

TEST_F(IpcTransportTest, APeerThatVanishesMidWriteCostsTheWriteNotTheProcess)
{
    // signal() returns the earlier setting, so this also checks that nothing had SIGPIPE ignored
    // before.
    ASSERT_EQ(SIG_DFL, signal(SIGPIPE, SIG_DFL)); // a stray SIGPIPE would end this test process
    ScriptedPeer peer;
    peer.Run([](ScriptedPeer& p) {
        if (!p.Accept())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // lets the connect finish first
        p.CloseConnection();
    });
    ASSERT_EQ(0, Connect());
    peer.Wait();
    ASSERT_TRUE(StepUntil([&] { return !m_client.received.empty(); }));
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN, m_client.received[0].result);

    long rc = 0;
    const Bytes payload(60000, 1);
    size_t written = 0;
    // The first writes may still succeed, as TCP can accept bytes before the peer's reset is
    // known, so the test only asks that one of 50 fails.
    for (int i = 0; i < 50 && rc == 0; ++i) {
        Frame request = Message(IPC_MSG_STATE, 4, IPC_RESPONSE_AS_MESSAGE, payload);
        const size_t pendingBefore = m_ipc->GetPendingResponseCount();
        rc = m_ipc->writeIpc(*request, nullptr);
        // A failed write must take back its pending record, since no answer can come for it; the
        // successful ones stay counted.
        if (rc == 0)
            ++written;
        else
            EXPECT_EQ(pendingBefore, m_ipc->GetPendingResponseCount());
    }
    EXPECT_TRUE(rc == SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN || rc == SOCKETTRANSPORT_ERROR_WRITE) << std::hex << rc;
    EXPECT_EQ(written, m_ipc->GetPendingResponseCount());
}

TEST_F(IpcTransportTest, AWriteToAPeerThatStopsReadingFailsWithinItsBoundAndStopsTheConnection)
{
    CSocketTransport::SetBlockingWriteTimeoutForTesting(300);
    ScriptedPeer peer;
    const int small = 16384;
    // Set on the listener before the connect, because accepted sockets inherit the buffer size; a
    // small one fills up sooner.
    ASSERT_EQ(0, setsockopt(peer.Listener(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    peer.Run([](ScriptedPeer& p) {
        if (!p.Accept())
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // holds the socket, reads nothing
        p.CloseConnection();
    });
    ASSERT_EQ(0, Connect());
    const Bytes payload(60000, 1);
    long rc = 0;
    const auto start = Clock::now();
    // Up to 2000 writes of 60000 bytes, about 120 MB, are far more than the socket buffers hold,
    // so a write must block at some point.
    for (int i = 0; i < 2000 && rc == 0; ++i) {
        Frame request = Message(IPC_MSG_STATE, 4, IPC_RESPONSE_AS_MESSAGE, payload);
        rc = m_ipc->writeIpc(*request, nullptr);
    }
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_WRITE, rc);
    EXPECT_LT(ElapsedMs(start), 2500);
    // The connection's ordinary failure path tells the owner.
    ASSERT_TRUE(StepUntil([&] { return !m_client.received.empty(); }));
    EXPECT_NE(0, m_client.received[0].result);
    // Closed after the peer has gone: unsent bytes would otherwise hold the close for its linger time.
    peer.Wait();
    EXPECT_EQ(0, m_ipc->terminateIpcConnection(false, 0));
}

TEST_F(IpcTransportTest, ClosingGivesUpOnAPeerThatDoesNotCloseAtTheDeadline)
{
    ScriptedPeer peer;
    peer.Run([](ScriptedPeer& p) {
        PeerFrame closing;
        if (p.Accept() && p.ReadFrame(closing))
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    ASSERT_EQ(0, Connect());
    const auto start = Clock::now();
    EXPECT_EQ(0, m_ipc->terminateIpcConnection(true, 400));
    const long elapsed = ElapsedMs(start);
    // The lower bound of 390 instead of 400 allows for rounding in the clocks. The upper bound
    // stays under the peer's 1500 ms sleep, so the return can only come from the deadline.
    EXPECT_GE(elapsed, 390);
    EXPECT_LT(elapsed, 1400);
    EXPECT_TRUE(m_capture->Contains("IPC peer has not closed socket. IPC connection will not terminate cleanly. "
                                    "Wait timeout was 400 ms"));
    peer.Wait();
}

// The scripted peer as another user: it reports how many bytes reached it.
TEST_F(IpcTransportTest, APeerOfAnotherUserIsRefusedAndGetsNothing)
{
    ASSERT_EQ(0u, geteuid()) << "the sandbox runs tests as root";
    int report[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        alarm(10);
        close(report[0]);
        // The group is changed first, because the right to do so is gone after setuid(). Exit
        // codes 2 to 5 tell the steps apart when the child fails.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kAgentPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0)
            _exit(3);
        // Sent only after listen() has succeeded, so the parent does not connect too early and
        // mistake a refusal by the system for the one under test.
        const char ready = 'r';
        if (write(report[1], &ready, 1) != 1)
            _exit(4);
        const int connection = accept(listener, nullptr, nullptr);
        unsigned received = 0;
        char sink[256];
        for (ssize_t got; (got = read(connection, sink, sizeof(sink))) > 0;)
            received += static_cast<unsigned>(got);
        if (write(report[1], &received, sizeof(received)) != sizeof(received))
            _exit(5);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies ends the poll and makes
    // the read return 0 instead of leaving the parent to wait.
    close(report[1]);
    pollfd wait{report[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&wait, 1, 5000));
    char ready = 0;
    ASSERT_EQ(1, read(report[0], &ready, 1));

    EXPECT_EQ(IPCTRANSPORT_ERROR_UNTRUSTED_PEER, Connect());
    EXPECT_FALSE(m_ipc->IsConnected());
    EXPECT_TRUE(m_capture->Contains("The IPC peer belongs to uid 65534, neither root nor this user (uid 0)"));

    // Starts at 1 so that a failed read cannot pass for the expected 0.
    unsigned received = 1;
    ASSERT_EQ(1, poll(&wait, 1, 5000));
    EXPECT_EQ(ssize_t(sizeof(received)), read(report[0], &received, sizeof(received)));
    EXPECT_EQ(0u, received);
    close(report[0]);
    int status = 0;
    // Polls at most 100 times with pauses of 50 ms, about 5 seconds. Once a call has collected the
    // child, the next waitpid() returns -1 and not 0, so the kill below is reached only for a
    // child still running.
    for (int i = 0; i < 100 && waitpid(child, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The agent's side of the same class, accepted by a listener on this thread:
// the library negotiates with it, hears of another application, gets a
// response routed back, and closes.
class Agent : public IListenSocketTransportCB, public IIpcTransportDepotCB {
public:
    void OnTransportInitiateComplete(long) override {}
    void OnSocketReadComplete(long, unsigned char*, unsigned, void*) override {}
    void OnSocketWriteComplete(long, unsigned char*, unsigned, void*) override {}
    // Takes over an accepted socket by building a transport on it. Reads have to be started
    // explicitly here, and only after a successful construction; the result goes back to the
    // listener.
    long OnSocketAcceptComplete(long result, CAcceptedSocketInfo& info) override
    {
        if (result != 0)
            return result;
        long rc = -1;
        connection = std::make_unique<CIpcTransport>(rc, info, this, this);
        if (rc == 0)
            rc = connection->initiateIpcReads();
        return rc;
    }
    void OnNegotiateMessageTypesRequest(CIpcMessage& message, void*) override
    {
        request = BytesOf(&message);
        // The first call, with false as its flag, answers the requester; the second, with true,
        // reaches the client as news of another application.
        EXPECT_EQ(0, connection->sendMessageTypes(false, 1305, "agent-principal", 0, 1));
        EXPECT_EQ(0, connection->sendMessageTypes(true, 7449, "management", 0, 0));
    }
    void OnIpcMessageReceived(long result, CIpcMessage* message, void*) override
    {
        results.push_back(result);
        if (message == nullptr)
            return;
        long rc = 0;
        // Reusing the request's responseInfo() makes this a response, with the cookie and request
        // id that let the client's transport find its record.
        CIPCTLV reply(rc, static_cast<IPC_MESSAGE_ID>(message->messageId), message->messageType(),
                      message->responseInfo());
        Frame frame = FrameOf(reply);
        EXPECT_EQ(0, connection->writeIpc(*frame, nullptr));
    }

    std::unique_ptr<CIpcTransport> connection;
    Bytes request;
    std::vector<long> results;
};

// The library's connection to an agent's side accepted on this thread.
class AgentSideTest : public IpcTransportTest {
protected:
    void SetUp() override
    {
        IpcTransportTest::SetUp();
        long rc = -1;
        m_listener = std::make_unique<CTcpListenTransport>(rc, CExecutionContext::INSTANCE_ID_API, &m_agent);
        ASSERT_EQ(0, rc);
        long addrRc = 0;
        // Port 0 lets the system choose a free port, which is read back from the listener in
        // network byte order.
        ASSERT_EQ(0, m_listener->initiateListening(CIPAddr(addrRc, "127.0.0.1"), 0, 5));
        m_port = ntohs(reinterpret_cast<const sockaddr_in&>(m_listener->GetLocalAddress()).sin_port);
        // The connect can finish before the accept callback runs, as the kernel completes the
        // handshake from the backlog; stepping the loop then runs the accept on this same thread.
        ASSERT_EQ(0, Connect(m_port));
        ASSERT_TRUE(StepUntil([&] { return m_agent.connection != nullptr; }));
    }
    void TearDown() override
    {
        // Either pointer may be null when SetUp() stopped early, and TearDown() runs even then.
        if (m_agent.connection != nullptr) {
            EXPECT_EQ(0, m_agent.connection->terminateIpcConnection(false, 0));
        }
        if (m_listener != nullptr) {
            EXPECT_EQ(0, m_listener->terminateListening());
        }
        // Both live on the context the base releases.
        m_agent.connection.reset();
        m_listener.reset();
        IpcTransportTest::TearDown();
    }

    Agent m_agent;
    std::unique_ptr<CTcpListenTransport> m_listener;
    unsigned short m_port = 0;
};

TEST_F(AgentSideTest, TheAgentSideNegotiatesAnswersAndHearsTheClose)
{
    Agent& agent = m_agent;
    // Negotiation starts from the connecting side only, and an accepted transport already has its
    // socket, so both calls fail.
    EXPECT_EQ(IPCTRANSPORT_ERROR_NOT_PEER_TRANSPORT, agent.connection->negotiateMessageTypes(1, "x", 0));
    EXPECT_EQ(IPCTRANSPORT_ERROR_TRANSPORT_ALREADY_IN_USE,
              agent.connection->connectIpc(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT, 0));
    ASSERT_EQ(0, m_ipc->negotiateMessageTypes(kFullClient, "hvx-test", 0));
    ASSERT_TRUE(StepUntil([&] { return m_client.negotiations == 1 && !m_client.others.empty(); }));
    EXPECT_EQ(0, m_client.negotiationResult);
    EXPECT_EQ(1305u, m_client.grantedTypes);
    EXPECT_EQ("agent-principal", m_client.principal);
    EXPECT_EQ(1u, m_client.sameAppRegistrations);
    EXPECT_EQ(std::make_pair(7449u, std::string("management")), m_client.others[0]);
    EXPECT_EQ(0, PeerFrame::Parse(agent.request).id);

    Frame request = Message(IPC_MSG_STATE, 4, IPC_RESPONSE_AS_MESSAGE);
    unsigned id = 0;
    ASSERT_EQ(0, m_ipc->writeIpc(*request, &id));
    ASSERT_TRUE(StepUntil([&] { return !m_client.received.empty(); }));
    const PeerFrame response = PeerFrame::Parse(m_client.received[0].frame);
    EXPECT_EQ(0x84, response.type);
    EXPECT_EQ(id, response.requestId);

    EXPECT_EQ(0, m_ipc->terminateIpcConnection(false, 5000));
    ASSERT_TRUE(StepUntil([&] { return agent.results.size() == 2; }));
    EXPECT_EQ(IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN, agent.results[1]);
}

// TCP_NODELAY of every connected socket of this process with port at either
// end (the listener has no peer and is left out).
std::vector<int> NoDelayOfConnections(unsigned short port)
{
    std::vector<int> found;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return found;
    while (const dirent* entry = readdir(folder)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in local{};
        sockaddr_in remote{};
        socklen_t length = sizeof(local);
        if (entry->d_name[0] == '.' || fd == dirfd(folder) ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
            continue;
        length = sizeof(remote);
        // getpeername() fails on the listener, which keeps it out. The port is compared at both
        // ends, since for the client's socket it is the remote one and for the accepted socket the
        // local one.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0 ||
            (ntohs(local.sin_port) != port && ntohs(remote.sin_port) != port))
            continue;
        // Stays -1 if the option cannot be read, so a failed query cannot look like 1.
        int value = -1;
        length = sizeof(value);
        getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length);
        found.push_back(value);
    }
    closedir(folder);
    return found;
}

// Frames are small and come two in a row (a key-exchange answer, then the
// state request): under Nagle the second waits some 40 ms for the peer's
// delayed acknowledgement, on the library's end and on the agent's alike.
TEST_F(AgentSideTest, BothEndsSendSmallFramesWithoutWaitingForAcknowledgements)
{
    // Both ends live in this process, so exactly two sockets are found and each must have the
    // option on.
    EXPECT_EQ((std::vector<int>{1, 1}), NoDelayOfConnections(m_port));
}

} // namespace
