/*
 * Checks which MTU a TCP transport reports for its connection, using real sockets and a dummy
 * interface set to 1400. The fixture enters a private network namespace, sets up the interface and
 * only then runs the inherited setup. Each test connects through ConnectTo and asks for the MTU,
 * with or without a fallback address. An interface's own address gives 1400, while loopback needs
 * a usable fallback and otherwise gives 0.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "ContextFixture.h"
#include "NetNamespace.h"
#include "platform/CScopedFd.h"
#include "ipc/CTcpTransport.h"
#include "net/CIPAddr.h"

namespace {

class Ignore : public ISocketTransportCB {
public:
    void OnTransportInitiateComplete(long) override {}
    void OnSocketReadComplete(long, unsigned char*, unsigned, void*) override {}
    void OnSocketWriteComplete(long, unsigned char*, unsigned, void*) override {}
};

CIPAddr Address(const char* text)
{
    long rc = 0;
    CIPAddr address(rc, text);
    // Not an ASSERT, which can only be used in a function returning void.
    EXPECT_EQ(0, rc) << text;
    return address;
}

// In a namespace of its own: hvxd0 holds 192.0.2.1/24 with MTU 1400.
class TransportMtuTest : public ContextFixture {
protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(m_namespace.Enter(why)) << why;
        ASSERT_TRUE(AddDummyInterface("hvxd0"));
        std::string output;
        ASSERT_TRUE(IpBatch({"link set hvxd0 mtu 1400", "addr add 192.0.2.1/24 dev hvxd0", "link set hvxd0 up"},
                            output))
            << output;
        ContextFixture::SetUp();
    }

    // A transport connected to a listener on address.
    std::unique_ptr<CTcpTransport> ConnectTo(const char* address)
    {
        m_listener.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the kernel picks a free one; getsockname reads it back for the
        // connect.
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        inet_pton(AF_INET, address, &bound.sin_addr);
        socklen_t length = sizeof(bound);
        EXPECT_EQ(0, bind(m_listener.get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)));
        // Nobody calls accept: the kernel completes the handshake from the backlog.
        EXPECT_EQ(0, listen(m_listener.get(), 1));
        EXPECT_EQ(0, getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&bound), &length));
        long rc = -1;
        auto transport = std::make_unique<CTcpTransport>(rc, CExecutionContext::INSTANCE_ID_API, &m_callback);
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, transport->connectTransport(Address(address), ntohs(bound.sin_port), nullptr, 0, "", ""));
        return transport;
    }

    // Declared first and so destroyed last, after the listener has been closed.
    PrivateNetNamespace m_namespace;
    Ignore m_callback;
    CScopedFd m_listener;
};

TEST_F(TransportMtuTest, LocalAddressOfAnInterfaceGivesItsPathMtu)
{
    auto transport = ConnectTo("192.0.2.1");
    EXPECT_EQ(1400u, transport->getTransportMTU(nullptr));
}

TEST_F(TransportMtuTest, LoopbackFallsBackToTheGivenAddressOrGivesNothing)
{
    ScopedLogCapture log;
    TestLogFront front;
    auto transport = ConnectTo("127.0.0.1");
    EXPECT_EQ(0u, transport->getTransportMTU(nullptr));
    EXPECT_TRUE(log->Contains("Invalid local address.")) << log->All();
    const CIPAddr notLocal = Address("198.51.100.1");
    EXPECT_EQ(0u, transport->getTransportMTU(&notLocal));
    const CIPAddr fallback = Address("192.0.2.1");
    EXPECT_EQ(1400u, transport->getTransportMTU(&fallback));

    long rc = -1;
    CTcpTransport unconnected(rc, CExecutionContext::INSTANCE_ID_API, &m_callback);
    // Drops earlier messages, so the text checked next comes from the unconnected transport, which
    // gives 0 even with a usable fallback.
    log->Clear();
    EXPECT_EQ(0u, unconnected.getTransportMTU(&fallback));
    EXPECT_TRUE(log->Contains("No socket handle")) << log->All();
}

} // namespace
