/*
 * Runs a real depot on the loopback port and checks who may connect, which role each client gets
 * and where messages go. DepotTest starts the depot with a recording handler. Tests then attach
 * LibraryClient objects, which speak the whole protocol, or RawPeer sockets, which send just the
 * bytes given to them. Depot and library clients run on one thread, so nothing moves until a test
 * steps the loop through Pump, StepUntil or StepFor. Pump also runs the depot's clean-up, which
 * takes marked connections off the list, so the choice between these helpers matters.
 */
#include "ipc/CIpcDepot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ContextFixture.h"
#include "IpcTestSupport.h"
#include "LibraryClient.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CMessageTypeBitmapTlv.h"
#include "ipc/CSocketTransport.h"
#include "ipc/CTcpListenTransport.h"

// The depot and the library's connections share the test's thread and
// context 0; every test runs in the sandbox's own network namespace.
namespace {

// Bit n of a capability mask stands for message type n, so 1 << 4 is type 4 and 1 << 5 is type 5,
// the registration type.
constexpr unsigned kTypeBit4 = 1U << 4;
constexpr unsigned kRegistrationBit = 1U << 5;
constexpr IPC_MESSAGE_TYPE kType4 = static_cast<IPC_MESSAGE_TYPE>(4);
constexpr IPC_MESSAGE_TYPE kType12 = static_cast<IPC_MESSAGE_TYPE>(12);

// Stands in for the agent: it notes each message with the sender's role flags and counts the role
// callbacks. A test can set onMessage to answer, decline or mark a connection while the depot is
// still delivering.
class RecordingHandler : public IIpcDepotMessageCB {
public:
    struct Call {
        unsigned id;
        uint32_t peerId;
        bool principal;
        bool diminished;
        bool management;
    };
    void OnIpcMessage(CIpcMessage& message, bool principal, bool diminished, bool management,
                      bool& incapable) override
    {
        // The call is recorded before the hook runs, so a test that waits on calls sees the
        // message whatever the hook does.
        calls.push_back({message.messageId, message.peerId, principal, diminished, management});
        if (onMessage)
            onMessage(message, incapable);
    }
    void OnPrincipalAppRegistered(CMessageTypeBitmapTlv&) override { ++principalRegistered; }
    void OnPrincipalAppDeparted() override { ++principalDeparted; }
    void OnMgmtAppRegistered(CMessageTypeBitmapTlv&) override { ++managementRegistered; }
    void OnMgmtAppDeparted() override { ++managementDeparted; }
    // The depot hands this value on to a registering client, which shows it as activePolicy.
    void QueryActiveClientPolicy(unsigned& value) override { value = policy; }

    std::vector<Call> calls;
    std::function<void(CIpcMessage&, bool&)> onMessage;
    int principalRegistered = 0;
    int principalDeparted = 0;
    int managementRegistered = 0;
    int managementDeparted = 0;
    unsigned policy = 0;
};

// Builds a frame without attributes. With a requester it is a request that expects an answer,
// otherwise an unsolicited message. The two need different constructors, because a null requester
// is refused as a bad parameter.
Frame Plain(IPC_MESSAGE_ID id, IPC_MESSAGE_TYPE type, IIpcResponseCB* requester = nullptr)
{
    long rc = 0;
    std::unique_ptr<CIPCTLV> body = requester != nullptr ? std::make_unique<CIPCTLV>(rc, id, type, requester)
                                                         : std::make_unique<CIPCTLV>(rc, id, type);
    EXPECT_EQ(0, rc);
    return FrameOf(*body);
}

// A bare TCP peer of the depot: it sends only what the test gives it.
class RawPeer {
public:
    // The kernel completes a loopback connect as soon as the connection is queued on the listening
    // socket, so this returns although the depot, on the same thread, has not accepted yet. A test
    // must pump before it looks for the tracker.
    RawPeer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(29754);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    }
    ~RawPeer() { close(m_fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    // With MSG_NOSIGNAL a send on a connection the depot has closed fails with an error; without
    // it SIGPIPE would end the test program. A partial send also counts as a failure.
    bool Send(const Bytes& bytes)
    {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // True once the depot has closed the connection; what it sent first is read and dropped.
    bool Closed()
    {
        for (;;) {
            // The zero timeout keeps this from blocking. The depot needs the same thread to get as
            // far as closing, so waiting here would hold up the very thing waited for. No data yet
            // means still open.
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0)
                return false;
            char chunk[256];
            // 0 is an orderly close and -1 an error such as a reset; both mean that the connection
            // is gone.
            if (recv(m_fd, chunk, sizeof(chunk), 0) <= 0)
                return true;
        }
    }

private:
    int m_fd = -1;
};

// Gives the bytes of a complete registration, so that a RawPeer can send them whole or cut them
// off at a chosen place.
Bytes RegistrationFrame(unsigned types, const std::string& name)
{
    long rc = 0;
    CMessageTypeBitmapTlv request(rc, types);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(0, request.SetApplicationName(name));
    return FrameBytes(FrameOf(request).get());
}

// Each test gets a listening depot whose handler takes types 4 and 5. Type 12 is left without a
// handler, which WhatNobodyTakesIsAnsweredIncapable relies on.
class DepotTest : public ContextFixture {
protected:
    void SetUp() override
    {
        ContextFixture::SetUp();
        ASSERT_EQ(0, CIpcDepot::CreateSingletonInstance(m_depot));
        // The handler is in place before listening starts, so the first client to register already
        // finds it.
        ASSERT_EQ(0, m_depot->registerMessageCBInterface(kRegistrationBit | kTypeBit4, &m_handler));
        ASSERT_EQ(0, m_depot->initiateIpcListening(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT));
    }
    // The clients go first, while the depot they are connected to still exists. Then listening
    // stops and the instance is released, so the next test can create its own.
    void TearDown() override
    {
        m_clients.clear();
        // Null when SetUp failed before the depot was created.
        if (m_depot != nullptr) {
            m_depot->terminateIpcListening();
            m_depot->releaseInstance();
        }
        // The retry delay and the limits are static settings that outlive the depot, so they are
        // put back to 0 for the next test.
        CTcpListenTransport::SetBindRetryDelayForTesting(0);
        CIpcDepot::SetLimitsForTesting(0, 0, 0);
        ContextFixture::TearDown();
    }

    // Steps the loop, cleaning the depot up after every step as an agent does.
    bool Pump(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        // The clean-up runs before the condition is checked, so the condition sees the list
        // without the connections that could be removed in this step.
        return StepUntil([&] {
            CIpcDepot::cleanupDepot();
            return done();
        }, timeoutMs);
    }

    // A library connection that connected and sent its registration.
    LibraryClient& Register(unsigned capability, const std::string& name)
    {
        // Clients are held by pointer, so the references handed out stay valid when the vector
        // grows.
        m_clients.push_back(std::make_unique<LibraryClient>());
        LibraryClient& client = *m_clients.back();
        EXPECT_EQ(0, client.Connect());
        EXPECT_EQ(0, client.Negotiate(capability, name));
        return client;
    }
    // ... and was answered.
    LibraryClient& Attach(unsigned capability, const std::string& name)
    {
        LibraryClient& client = Register(capability, name);
        // A client that was turned away ends the wait too, so a refusal fails at the check below
        // instead of using up the timeout.
        EXPECT_TRUE(Pump([&] { return client.Negotiated() || client.Stopped(); }));
        EXPECT_TRUE(client.Negotiated()) << name;
        return client;
    }

    // The connections tracked and not marked, in accept order.
    size_t Live() const
    {
        // A marked connection stays on the list until a clean-up removes it, so the size of the
        // list alone can be too high.
        size_t live = 0;
        for (const auto* tracker : m_depot->GetTrackers())
            live += tracker->IsMarkedForDeletion() ? 0 : 1;
        return live;
    }

    // Stays null until the depot is created; TearDown depends on that.
    CIpcDepot* m_depot = nullptr;
    RecordingHandler m_handler;
    std::vector<std::unique_ptr<LibraryClient>> m_clients;
};

} // namespace

TEST(CIpcDepotStatics, PortTokenAndSingletonRules)
{
    unsigned short port = 7;
    EXPECT_EQ(0, CIpcDepot::GetDepotPort(CIpcDepot::IPCDEPOT_ID_AGENT, port));
    EXPECT_EQ(29754, port);
    // 2 is not a known depot id. The call fails and leaves the port as the previous call set it.
    EXPECT_EQ(IPCDEPOT_ERROR_BAD_PARAMETER, CIpcDepot::GetDepotPort(static_cast<CIpcDepot::IPCDEPOT_ID>(2), port));
    EXPECT_EQ(29754, port);

    std::string token = "x";
    EXPECT_EQ(IPCDEPOT_ERROR_NO_INSTANCE, CIpcDepot::GetDepotToken(token));
    CIpcDepot* depot = nullptr;
    ASSERT_EQ(0, CIpcDepot::CreateSingletonInstance(depot));
    ASSERT_NE(nullptr, depot);
    // Starts out non-null, so the check below shows that a failed creation clears the pointer
    // rather than returning the existing instance.
    CIpcDepot* second = depot;
    EXPECT_EQ(IPCDEPOT_ERROR_INSTANCE_ALREADY_EXISTS, CIpcDepot::CreateSingletonInstance(second));
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(0, CIpcDepot::GetDepotToken(token));
    EXPECT_EQ("", token);

    // Creation counts as the first acquisition, so this makes two. The depot goes away with the
    // second release, after which acquireInstance returns null and does not create a new one.
    CIpcDepot* held = CIpcDepot::acquireInstance();
    EXPECT_EQ(depot, held);
    EXPECT_EQ(2U, CIpcDepot::GetAcquisitionCount());
    held->releaseInstance();
    depot->releaseInstance();
    EXPECT_EQ(0U, CIpcDepot::GetAcquisitionCount());
    EXPECT_EQ(nullptr, CIpcDepot::acquireInstance());
    CIpcDepot::cleanupDepot(); // nothing marked, nothing to do
}

TEST_F(DepotTest, ListeningRules)
{
    unsigned short port = 0;
    EXPECT_EQ(0, m_depot->GetBoundDepotPort(port));
    EXPECT_EQ(29754, port);
    EXPECT_EQ(IPCDEPOT_ERROR_TRANSPORT_ALREADY_IN_USE,
              m_depot->initiateIpcListening(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT));

    EXPECT_EQ(0, m_depot->terminateIpcListening());
    EXPECT_EQ(IPCDEPOT_ERROR_NO_LISTENING_TRANSPORT, m_depot->GetBoundDepotPort(port));
    // After the depot has stopped listening, a failed query sets the port to 0, so the old number
    // does not linger.
    EXPECT_EQ(0, port);
    Frame frame = Plain(IPC_MSG_STATE, kType4);
    // Starts as true, so the check shows that the failing write resets it.
    bool sent = true;
    EXPECT_EQ(IPCDEPOT_ERROR_NOT_INITIALIZED, m_depot->writeIpc(*frame, CIpcDepot::APP_FILTER_ALL, nullptr, &sent));
    EXPECT_FALSE(sent);
    EXPECT_EQ(IPCDEPOT_ERROR_BAD_PARAMETER,
              m_depot->initiateIpcListening(CExecutionContext::INSTANCE_ID_API, static_cast<CIpcDepot::IPCDEPOT_ID>(2)));

    // Another holder of the agent's address: ten bind attempts, then the bind failure.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(29754);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(holder, 1));
    // Ten attempts follow one another, and the shortened delay between them keeps the test quick.
    CTcpListenTransport::SetBindRetryDelayForTesting(1);
    EXPECT_EQ(SOCKETTRANSPORT_ERROR_BIND,
              m_depot->initiateIpcListening(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT));
    // A failed start must not leave a transport behind. Otherwise the last call here would report
    // a transport already in use, although the port is free again.
    EXPECT_EQ(IPCDEPOT_ERROR_NO_LISTENING_TRANSPORT, m_depot->GetBoundDepotPort(port));
    close(holder);
    EXPECT_EQ(0, m_depot->initiateIpcListening(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT));
}

TEST_F(DepotTest, HandlerRegistrationRules)
{
    RecordingHandler a;
    RecordingHandler b;
    EXPECT_EQ(IPCDEPOT_ERROR_BAD_PARAMETER, m_depot->registerMessageCBInterface(0, &a));
    EXPECT_EQ(IPCDEPOT_ERROR_BAD_PARAMETER, m_depot->registerMessageCBInterface(0x20, nullptr));
    EXPECT_EQ(IPCDEPOT_ERROR_BAD_PARAMETER, m_depot->deregisterMessageCBInterface(nullptr, 0x20));
    EXPECT_EQ(IPCDEPOT_ERROR_BAD_PARAMETER, m_depot->deregisterMessageCBInterface(&m_handler, 0));
    // SetUp gave these types to m_handler; they have to be freed before another handler can take
    // them.
    ASSERT_EQ(0, m_depot->deregisterMessageCBInterface(&m_handler, kRegistrationBit | kTypeBit4));

    ASSERT_EQ(0, m_depot->registerMessageCBInterface(0x20, &a));
    // 0x30 asks for types 4 and 5, and type 5 already belongs to a. The whole call is refused: b
    // does not get type 4 either, as the incapable answer below shows.
    EXPECT_EQ(IPCDEPOT_ERROR_CB_ALREADY_REGISTERED_FOR_MESSAGE_TYPE, m_depot->registerMessageCBInterface(0x30, &b));

    // Type 4 stayed without a handler: its message is answered incapable.
    LibraryClient& client = Attach(kFullCapability, "gui");
    EXPECT_EQ(1, a.principalRegistered);
    ASSERT_EQ(0, client.RequestState());
    ASSERT_TRUE(Pump([&] { return client.Count(IPC_MSG_ACK_DEPOT_INCAPABLE) == 1; }));
    EXPECT_TRUE(b.calls.empty());

    // The same handler may take more types.
    ASSERT_EQ(0, m_depot->registerMessageCBInterface(0x30, &a));
    ASSERT_EQ(0, client.RequestState());
    ASSERT_TRUE(Pump([&] { return a.calls.size() == 1; }));
    // Leaves time for a second incapable answer to arrive, if one had been sent, before the count
    // is compared.
    StepFor(100);
    EXPECT_EQ(1U, client.Count(IPC_MSG_ACK_DEPOT_INCAPABLE));
    // The handler a is local and is destroyed before TearDown closes the clients. Without this
    // call the depot would still hold a pointer to it while reporting their departure.
    m_depot->deregisterMessageCBInterface(&a, 0x30);
}

TEST_F(DepotTest, NegotiationGrantsRolesOnceAndDiminishesASecondPrincipal)
{
    // Set before the first client attaches, because the value is reported during the registration
    // itself.
    m_handler.policy = 6;
    LibraryClient& gui = Attach(kFullCapability, "gui");
    EXPECT_EQ(kFullCapability, gui.granted);
    // No principal existed when this client registered, and the reply says so with this word
    // instead of naming the client itself.
    EXPECT_EQ("undefined", gui.principal);
    EXPECT_EQ(6U, gui.activePolicy);
    EXPECT_EQ(0U, gui.sameAppRegistrations);
    EXPECT_EQ(1, m_handler.principalRegistered);

    LibraryClient& second = Attach(kFullCapability, "gui");
    // It asked for the full set but gui already leads, so it gets the diminished set and no second
    // registration callback reaches the handler. The count of 1 is the earlier client with the
    // same name.
    EXPECT_EQ(kDiminishedCapability, second.granted);
    EXPECT_EQ("gui", second.principal);
    EXPECT_EQ(1U, second.sameAppRegistrations);
    EXPECT_EQ(1, m_handler.principalRegistered);
    EXPECT_TRUE(m_capture->Contains("Negotiation by application 'gui' diminished due to principal application 'gui'. "
                                    "Requested message types are '151Dh'."));
    // The principal hears of the newcomer with the newcomer's types and name.
    ASSERT_TRUE(Pump([&] { return !gui.others.empty(); }));
    EXPECT_EQ(kDiminishedCapability, gui.others[0].first);
    EXPECT_EQ("gui", gui.others[0].second);

    // Leading takes messages 3, 4 and 12: without them the role bits go.
    LibraryClient& odd = Attach(0x804, "odd");
    EXPECT_EQ(0U, odd.granted);
    EXPECT_EQ("gui", odd.principal);

    LibraryClient& mgmt = Attach(kManagementCapability, "mgmt");
    EXPECT_EQ(kManagementCapability, mgmt.granted);
    EXPECT_EQ(1, m_handler.managementRegistered);
}

TEST_F(DepotTest, ASecondManagementApplicationGetsNoReplyAndIsClosed)
{
    LibraryClient& mgmt = Attach(kManagementCapability, "mgmt");
    ASSERT_EQ(kManagementCapability, mgmt.granted);

    // Uses Register, because Attach would expect the negotiation to succeed.
    LibraryClient& other = Register(kManagementCapability, "mgmt2");
    ASSERT_TRUE(Pump([&] { return other.Stopped(); }));
    EXPECT_FALSE(other.Negotiated());
    // The refused client gets no reason in a reply; it only sees the depot closing the connection.
    EXPECT_EQ(IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN, other.failures[0]);
    EXPECT_TRUE(m_capture->Contains("A management app is already registered. Message type negotiation request "
                                    "discarded. Negotiating application is 'mgmt2'."));
    EXPECT_EQ(1, m_handler.managementRegistered);
    EXPECT_TRUE(mgmt.others.empty()); // nothing was negotiated, nothing announced

    mgmt.Close();
    ASSERT_TRUE(Pump([&] { return m_handler.managementDeparted == 1; }));
    // The list is empty after one departure, so the refused connection had already been removed
    // and did not linger beside the first.
    EXPECT_TRUE(m_depot->GetTrackers().empty());
}

TEST_F(DepotTest, HandlersSeeTheSendersRole)
{
    struct Row {
        unsigned capability;
        const char* name;
        bool principal;
        bool diminished;
        bool management;
    };
    // The order counts, as every client stays connected through the remaining rows: gui leads
    // because it comes first, and cli is diminished because gui is still there. 0x18 is types 3
    // and 4 without a role, so all three flags stay false.
    const Row rows[] = {
        {kFullCapability, "gui", true, false, false},
        {kFullCapability, "cli", false, true, false}, // diminished by the first
        {kManagementCapability, "mgmt", false, false, true},
        {0x18, "plain", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LibraryClient& client = Attach(row.capability, row.name);
        // The handler keeps its calls from row to row, so each row waits for one more than before.
        const size_t before = m_handler.calls.size();
        ASSERT_EQ(0, client.RequestState());
        ASSERT_TRUE(Pump([&] { return m_handler.calls.size() == before + 1; }));
        const RecordingHandler::Call& call = m_handler.calls.back();
        EXPECT_EQ(IPC_MSG_STATE, call.id);
        EXPECT_EQ(row.principal, call.principal);
        EXPECT_EQ(row.diminished, call.diminished);
        EXPECT_EQ(row.management, call.management);
        // The request carries its sender's peer id, for the response.
        EXPECT_EQ(m_depot->GetTrackers().back()->GetPeerId(), call.peerId);
    }
}

TEST_F(DepotTest, WhatNobodyTakesIsAnsweredIncapable)
{
    LibraryClient& client = Attach(kFullCapability, "gui");
    // No handler for type 12: the answer goes to the requester, echoing cookie and request id.
    Frame request = Plain(IPC_MSG_LOCALLAN, kType12, &client);
    unsigned requestId = 0;
    ASSERT_EQ(0, client.Transport().writeIpc(*request, &requestId));
    ASSERT_TRUE(Pump([&] { return client.responses.size() == 1; }));
    Frame answer = FrameFromBytes(client.responses[0]);
    EXPECT_EQ(IPC_MSG_ACK_DEPOT_INCAPABLE, answer->messageId);
    // 0x80 is type 0 with the response bit set.
    EXPECT_EQ(0x80, answer->type);
    // The cookie is the address of the interface part, which may differ from the address of the
    // whole object, so the cast to the interface has to come before the conversion to an integer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(static_cast<IIpcResponseCB*>(&client)), answer->responseCookie);
    EXPECT_EQ(requestId, answer->requestId);
    long rc = 0;
    CAcknowledge ack(rc, *answer, IPC_MSG_ACK_DEPOT_INCAPABLE);
    ASSERT_EQ(0, rc);
    int value = 0;
    ASSERT_EQ(0, ack.getAckValue(value));
    // The acknowledgement carries the id of the message that was turned down, so a client with
    // several requests can tell which one failed.
    EXPECT_EQ(IPC_MSG_LOCALLAN, value);
    EXPECT_TRUE(m_capture->Contains("No handler registered for message type 12, ID 7, responding with incapable "
                                    "message. IPC Peer Application Name 'gui'."));

    // A handler that declines is answered the same way; this request's answer comes as a message.
    m_handler.onMessage = [](CIpcMessage&, bool& incapable) { incapable = true; };
    ASSERT_EQ(0, client.RequestState());
    ASSERT_TRUE(Pump([&] { return client.Count(IPC_MSG_ACK_DEPOT_INCAPABLE) == 1; }));
    Frame declined = FrameFromBytes(client.Find(IPC_MSG_ACK_DEPOT_INCAPABLE)->frame);
    CAcknowledge second(rc, *declined, IPC_MSG_ACK_DEPOT_INCAPABLE);
    ASSERT_EQ(0, second.getAckValue(value));
    EXPECT_EQ(IPC_MSG_STATE, value);
}

TEST_F(DepotTest, ResponsesGoBackByPeerIdAndBroadcastsFollowTypesAndFilters)
{
    LibraryClient& full = Attach(kFullCapability, "gui");
    LibraryClient& diminished = Attach(kFullCapability, "cli");
    LibraryClient& mgmt = Attach(kManagementCapability, "mgmt");
    LibraryClient* clients[] = {&full, &diminished, &mgmt};
    ASSERT_EQ(kDiminishedCapability, diminished.granted);

    // The handler answers the diminished client's request; only it hears the answer.
    m_handler.onMessage = [&](CIpcMessage& message, bool&) {
        long rc = 0;
        // responseInfo carries the request's cookie, request id and peer id into the answer, and
        // that is what leads it back to the sender.
        CIPCTLV response(rc, IPC_MSG_STATE, kType4, message.responseInfo());
        Frame frame = FrameOf(response);
        bool sent = false;
        // The filter names the principal, yet the answer goes to the diminished client: for a
        // response the peer id decides and the filter plays no part.
        EXPECT_EQ(0, m_depot->writeIpc(*frame, CIpcDepot::APP_FILTER_PRINCIPAL, nullptr, &sent));
        EXPECT_TRUE(sent);
    };
    ASSERT_EQ(0, diminished.RequestState());
    ASSERT_TRUE(Pump([&] { return diminished.Count(IPC_MSG_STATE) == 1; }));
    // Absence can only be shown by giving wrongly addressed copies some time to arrive before
    // counting.
    StepFor(50);
    EXPECT_EQ(0U, full.Count(IPC_MSG_STATE));
    EXPECT_EQ(0U, mgmt.Count(IPC_MSG_STATE));
    // Removes the answering hook, so the rest of the test sees only frames it writes itself.
    m_handler.onMessage = nullptr;

    // Unsolicited messages reach the clients that took the type and match the filter.
    struct Row {
        CIpcDepot::APP_FILTER filter;
        bool full, diminished, mgmt;
    };
    // The clients have one role each, so each row shows exactly which roles its filter lets
    // through. The last row uses 7, which is no known filter: it matches nobody, and writeIpc
    // still returns 0 with sent false.
    const Row rows[] = {
        {CIpcDepot::APP_FILTER_ALL, true, true, true},
        {CIpcDepot::APP_FILTER_NOT_PRINCIPAL, false, true, true},
        {CIpcDepot::APP_FILTER_NOT_PRINCIPAL_NOR_DIMINISHED, false, false, true},
        {CIpcDepot::APP_FILTER_NOT_MANAGEMENT, true, true, false},
        {CIpcDepot::APP_FILTER_PRINCIPAL, true, false, false},
        {CIpcDepot::APP_FILTER_PRINCIPAL_OR_DIMINISHED, true, true, false},
        {CIpcDepot::APP_FILTER_MANAGEMENT, false, false, true},
        {static_cast<CIpcDepot::APP_FILTER>(7), false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.filter));
        // Messages from earlier rows stay counted, so the check is for growth by one or by none.
        size_t before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = clients[i]->Count(IPC_MSG_SESSION_INFO);
        const bool expected[3] = {row.full, row.diminished, row.mgmt};
        // IsAppRegistered has to predict what writeIpc does with the same type and filter, since a
        // caller may ask first to save building a message.
        EXPECT_EQ(row.full || row.diminished || row.mgmt, m_depot->IsAppRegistered(kType4, row.filter));
        Frame frame = Plain(IPC_MSG_SESSION_INFO, kType4);
        bool sent = false;
        EXPECT_EQ(0, m_depot->writeIpc(*frame, row.filter, nullptr, &sent));
        EXPECT_EQ(row.full || row.diminished || row.mgmt, sent);
        // Runs for a fixed time instead of waiting for a condition, because the clients that must
        // receive nothing have to be given a chance to receive it.
        StepFor(60);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(before[i] + (expected[i] ? 1 : 0), clients[i]->Count(IPC_MSG_SESSION_INFO)) << i;
    }
    // Type 2 is the principal's alone.
    EXPECT_TRUE(m_depot->IsAppRegistered(static_cast<IPC_MESSAGE_TYPE>(2), CIpcDepot::APP_FILTER_ALL));
    EXPECT_FALSE(m_depot->IsAppRegistered(static_cast<IPC_MESSAGE_TYPE>(2), CIpcDepot::APP_FILTER_NOT_PRINCIPAL));

    // A request that expects answers goes only to a type one application answers.
    Frame request = Plain(IPC_MSG_STATE, kType4, &full);
    bool sent = true;
    EXPECT_EQ(IPCDEPOT_ERROR_REQUEST_FOR_NON_EXCL_MSG_TYPE,
              m_depot->writeIpc(*request, CIpcDepot::APP_FILTER_ALL, nullptr, &sent));
    EXPECT_FALSE(sent);
    // The same kind of request passes for type 12 with the management filter. It gets a non-zero
    // request id, by which the answer can be matched.
    Frame keyRequest = Plain(IPC_MSG_KEY_EXCHANGE, kType12, IPC_RESPONSE_AS_MESSAGE);
    unsigned requestId = 0;
    EXPECT_EQ(0, m_depot->writeIpc(*keyRequest, CIpcDepot::APP_FILTER_MANAGEMENT, &requestId, &sent));
    EXPECT_TRUE(sent);
    EXPECT_NE(0U, requestId);
    ASSERT_TRUE(Pump([&] { return mgmt.Count(IPC_MSG_KEY_EXCHANGE) == 1; }));
    EXPECT_EQ(0U, full.Count(IPC_MSG_KEY_EXCHANGE));

    // A response for nobody.
    long rc = 0;
    // 999 belongs to no tracked connection. An undeliverable response is an error, unlike an
    // unsolicited message that matches nobody, which returns 0.
    CIPCTLV stray(rc, IPC_MSG_STATE, kType4, CIpcResponseInfo(IPC_RESPONSE_AS_MESSAGE, 1, 999));
    Frame strayFrame = FrameOf(stray);
    EXPECT_EQ(IPCDEPOT_ERROR_UNKNOWN_TRANSPORT,
              m_depot->writeIpc(*strayFrame, CIpcDepot::APP_FILTER_ALL, nullptr, &sent));
    EXPECT_FALSE(sent);
}

TEST_F(DepotTest, ThePrincipalsDepartureIsAnnouncedAndFreesTheRole)
{
    LibraryClient& gui = Attach(kFullCapability, "gui");
    LibraryClient& cli = Attach(kFullCapability, "cli");
    ASSERT_EQ(kDiminishedCapability, cli.granted);

    gui.Close();
    // The depot notices the closed connection only while the loop is stepped, so the departure is
    // awaited and not checked at once.
    ASSERT_TRUE(Pump([&] { return m_handler.principalDeparted == 1; }));
    ASSERT_TRUE(Pump([&] { return !cli.others.empty(); }));
    // A departure arrives through the same notice as a newcomer; all bits set in the types field
    // tells the two apart.
    EXPECT_EQ(0xFFFFFFFFU, cli.others.back().first);
    EXPECT_EQ("gui", cli.others.back().second);
    EXPECT_EQ(1U, m_depot->GetTrackers().size());

    // The freed role goes to the next application that asks for it. As for the very first client,
    // the reply names no earlier principal.
    LibraryClient& next = Attach(kFullCapability, "gui");
    EXPECT_EQ(kFullCapability, next.granted);
    EXPECT_EQ("undefined", next.principal);
    EXPECT_EQ(2, m_handler.principalRegistered);
}

// A connection marked while its reader runs cannot go at once; the next
// clean-up takes it without waiting for another marking.
TEST_F(DepotTest, AConnectionSkippedInsideItsReaderGoesOnTheNextCleanUp)
{
    LibraryClient& client = Attach(kFullCapability, "gui");
    size_t listedDuringCallback = 0;
    // The hook runs while the depot is reading from this very connection. Destroying the
    // connection here would pull the object out from under its own reader, so the clean-up skips
    // it and the list still holds one entry.
    m_handler.onMessage = [&](CIpcMessage& message, bool&) {
        ASSERT_EQ(0, m_depot->markTransportForDeletion(m_depot->findTracker(message.peerId)));
        CIpcDepot::cleanupDepot();
        listedDuringCallback = m_depot->GetTrackers().size();
    };
    ASSERT_EQ(0, client.RequestState());
    // StepUntil is used because Pump would clean up after the step and hide whether the single
    // explicit call below is enough.
    ASSERT_TRUE(StepUntil([&] { return !m_handler.calls.empty(); }));
    EXPECT_EQ(1U, listedDuringCallback);
    // findTracker gives null for an unknown peer, so a null tracker has to be an error here and
    // not a crash.
    EXPECT_EQ(IPCDEPOT_ERROR_UNKNOWN_TRANSPORT, m_depot->markTransportForDeletion(nullptr));

    CIpcDepot::cleanupDepot();
    EXPECT_TRUE(m_depot->GetTrackers().empty());
    ASSERT_TRUE(StepUntil([&] { return client.Stopped(); }));
    EXPECT_EQ(IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN, client.failures[0]);
    // The departure is reported once, even though the connection went through two clean-ups.
    EXPECT_EQ(1, m_handler.principalDeparted);
}

TEST_F(DepotTest, StoppingClosesEveryClient)
{
    LibraryClient& gui = Attach(kFullCapability, "gui");
    LibraryClient& mgmt = Attach(kManagementCapability, "mgmt");
    EXPECT_EQ(0, m_depot->terminateIpcListening());
    // Stopping empties the list at once, with no separate clean-up, since nothing is being read at
    // this point.
    EXPECT_TRUE(m_depot->GetTrackers().empty());
    // The depot's side is finished; these steps let the clients notice that their connections were
    // closed.
    ASSERT_TRUE(StepUntil([&] { return gui.Stopped() && mgmt.Stopped(); }));
    EXPECT_EQ(IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN, gui.failures[0]);
    EXPECT_EQ(IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN, mgmt.failures[0]);
}

// Any local process can connect: one that never registers, or stops in the
// middle of a frame, is dropped after its deadline; a registered client that
// merely stays quiet is kept.
TEST_F(DepotTest, PeersThatDoNotRegisterOrStallInAFrameAreDropped)
{
    // Shortens the two deadlines so that the test need not wait for the normal ones. The cap on
    // connections is left at 0.
    CIpcDepot::SetLimitsForTesting(0, 300, 600);
    RawPeer silent;
    RawPeer stalled;
    RawPeer stalledInBody;
    // Both stalling peers register first, so the deadline for registering no longer concerns them
    // and only the partial frame can get them dropped.
    ASSERT_TRUE(stalled.Send(RegistrationFrame(kDiminishedCapability, "stalled")));
    const Bytes registration = RegistrationFrame(kDiminishedCapability, "stalled-in-body");
    ASSERT_TRUE(stalledInBody.Send(registration));
    LibraryClient& quiet = Attach(kFullCapability, "gui");
    // Waits until all four connections are accepted and three are registered. The partial frames
    // sent next therefore follow a registration that was fully read.
    ASSERT_TRUE(Pump([&] {
        const auto& trackers = m_depot->GetTrackers();
        return trackers.size() == 4 && std::count_if(trackers.begin(), trackers.end(), [](const auto* t) {
                                           return t->IsRegistered();
                                       }) == 3;
    }));
    // Part of a header; a whole header and nothing of its body.
    const Bytes state = FrameBytes(Plain(IPC_MSG_STATE, kType4).get());
    // 10 of the 26 header bytes: the depot cannot even tell how long the frame will be.
    ASSERT_TRUE(stalled.Send(Bytes(state.begin(), state.begin() + 10)));
    // The registration must have a body, or its header alone would already be a complete frame and
    // nothing would stall.
    ASSERT_GT(registration.size(), CIpcMessage::HEADER_SIZE);
    ASSERT_TRUE(stalledInBody.Send(Bytes(registration.begin(), registration.begin() + CIpcMessage::HEADER_SIZE)));

    ASSERT_TRUE(Pump([&] { return silent.Closed(); }, 10000));
    // Checked before the other peers are awaited, so the log text is tied to the silent peer.
    EXPECT_TRUE(m_capture->Contains("did not register in time")) << m_capture->All();
    ASSERT_TRUE(Pump([&] { return stalled.Closed(); }, 10000));
    EXPECT_TRUE(m_capture->Contains("held a partial frame too long")) << m_capture->All();
    ASSERT_TRUE(Pump([&] { return stalledInBody.Closed(); }, 10000));
    ASSERT_TRUE(Pump([&] { return m_depot->GetTrackers().size() == 1; }));
    // 1200 is longer than both deadlines together, so a client dropped merely for being quiet
    // would be gone by now.
    StepFor(1200);
    EXPECT_FALSE(quiet.Stopped());
    ASSERT_EQ(1U, m_depot->GetTrackers().size());
    EXPECT_EQ("gui", m_depot->GetTrackers().front()->GetApplicationName());
    // Shows that the quiet connection still works and has not just stayed on the list.
    ASSERT_EQ(0, quiet.RequestState());
    ASSERT_TRUE(Pump([&] { return m_handler.calls.size() == 1; }));
}

// The tracked connections are capped: a newcomer takes the place of the
// oldest one that has not registered, and is turned away when all have.
TEST_F(DepotTest, TheCapMakesRoomOnlyAtTheExpenseOfUnregisteredPeers)
{
    // Only the cap is set, to 3; both deadlines are 0 in this test.
    CIpcDepot::SetLimitsForTesting(3, 0, 0);
    // The oldest connection is a registered one. It must survive although it is first in accept
    // order.
    Attach(kFullCapability, "gui");
    RawPeer first;
    RawPeer second;
    // One registered client and two silent peers fill the cap exactly. The trackers are created as
    // the loop accepts them, so this has to be awaited.
    ASSERT_TRUE(Pump([&] { return Live() == 3; }));
    // The last tracker is the second silent peer, as the list is in accept order.
    const uint32_t secondId = m_depot->GetTrackers().back()->GetPeerId();

    // A fourth connection against a cap of 3: gui is registered, so first, the oldest silent peer,
    // has to give way and second stays.
    RawPeer third;
    ASSERT_TRUE(Pump([&] { return first.Closed(); }));
    // The evicted connection leaves the list at a clean-up, and only then is the size back to 3.
    ASSERT_TRUE(Pump([&] { return m_depot->GetTrackers().size() == 3; }));
    EXPECT_FALSE(second.Closed());
    EXPECT_NE(nullptr, m_depot->findTracker(secondId));

    ASSERT_TRUE(second.Send(RegistrationFrame(kDiminishedCapability, "second")));
    ASSERT_TRUE(third.Send(RegistrationFrame(kDiminishedCapability, "third")));
    // The next newcomer must find no unregistered peer left; otherwise it would take that place
    // instead of being refused.
    ASSERT_TRUE(Pump([&] {
        const auto& trackers = m_depot->GetTrackers();
        return std::all_of(trackers.begin(), trackers.end(), [](const auto* t) { return t->IsRegistered(); });
    }));
    // Now all three are registered, so the newcomer itself is closed and nobody else is.
    RawPeer fourth;
    ASSERT_TRUE(Pump([&] { return fourth.Closed(); }));
    EXPECT_TRUE(m_capture->Contains("Connection refused: 3 registered applications already connected"))
        << m_capture->All();
    // Gives a wrongly evicted client time to show up as closed before the final checks.
    StepFor(100);
    EXPECT_EQ(3U, Live());
    EXPECT_FALSE(second.Closed());
    EXPECT_FALSE(third.Closed());
}
