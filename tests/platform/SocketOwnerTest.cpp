#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_owner.h"

namespace {

constexpr uid_t kOtherUser = 65534;

// A listener of another user in a child process; it accepts one connection
// and holds it until this side closes its end.
class ForeignPeer {
public:
    // deferAccept: the peer's kernel keeps the connection half made (no
    // socket of its own yet) until data arrives.
    ForeignPeer(int family, const char* address, bool deferAccept = false)
    {
        int report[2];
        if (pipe2(report, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls from here on.
            alarm(10);
            close(report[0]);
            sockaddr_storage bound{};
            socklen_t length = Fill(family, address, 0, bound);
            // The listener is the other user's from its making: a connection
            // not yet accepted is its listener's.
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(2);
            const int listener = socket(family, SOCK_STREAM, 0);
            const int wait = 30;
            if (listener < 0 ||
                (deferAccept && setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof(wait)) != 0) ||
                bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
                listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
                _exit(2);
            const unsigned short port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                                : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
            if (write(report[1], &port, sizeof(port)) != sizeof(port))
                _exit(3);
            const int connection = accept(listener, nullptr, nullptr);
            char sink[16];
            while (connection >= 0 && read(connection, sink, sizeof(sink)) > 0) {
            }
            _exit(0);
        }
        close(report[1]);
        pollfd wait{report[0], POLLIN, 0};
        if (m_pid > 0 && poll(&wait, 1, 5000) == 1 && read(report[0], &m_port, sizeof(m_port)) != sizeof(m_port))
            m_port = 0;
        close(report[0]);
    }
    ~ForeignPeer()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }

    unsigned short Port() const { return m_port; }

    static socklen_t Fill(int family, const char* address, unsigned short port, sockaddr_storage& out)
    {
        if (family == AF_INET) {
            auto& in4 = reinterpret_cast<sockaddr_in&>(out);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(port);
            inet_pton(AF_INET, address, &in4.sin_addr);
            return sizeof(in4);
        }
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &in6.sin6_addr);
        return sizeof(in6);
    }

private:
    pid_t m_pid = -1;
    unsigned short m_port = 0;
};

// The owner of the far end is found whichever family the peer listens with,
// a dual-stack listener reached over IPv4 included.
TEST(SocketOwner, PeerOfAnotherUserIsNamedInEveryFamily)
{
    ASSERT_EQ(0u, geteuid()) << "the sandbox runs tests as root";
    struct Case {
        int listenFamily;
        const char* listenAddress;
        int connectFamily;
        const char* connectAddress;
        bool deferAccept;
    };
    const Case cases[] = {
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", false},
        {AF_INET6, "::1", AF_INET6, "::1", false},
        {AF_INET6, "::", AF_INET, "127.0.0.1", false},
        // Not even accepted yet: still the listener's owner, never root's.
        {AF_INET, "127.0.0.1", AF_INET, "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.listenAddress) + " reached at " + c.connectAddress +
                     (c.deferAccept ? ", half made" : ""));
        ForeignPeer peer(c.listenFamily, c.listenAddress, c.deferAccept);
        if (peer.Port() == 0 && c.listenFamily == AF_INET6) {
            // A machine without IPv6 on its loopback has nothing to test here.
            continue;
        }
        ASSERT_NE(0, peer.Port());
        sockaddr_storage far{};
        const socklen_t farLength = ForeignPeer::Fill(c.connectFamily, c.connectAddress, peer.Port(), far);
        const int own = socket(c.connectFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(own, 0);
        ASSERT_EQ(0, connect(own, reinterpret_cast<sockaddr*>(&far), farLength)) << std::strerror(errno);
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t length = sizeof(local);
        ASSERT_EQ(0, getsockname(own, reinterpret_cast<sockaddr*>(&local), &length));
        length = sizeof(remote);
        ASSERT_EQ(0, getpeername(own, reinterpret_cast<sockaddr*>(&remote), &length));

        uid_t owner = 0;
        EXPECT_EQ(0, socket_peer_owner_uid(local, remote, owner));
        EXPECT_EQ(kOtherUser, owner);

        // Seen from the far side, the near end is this process's (root's).
        owner = kOtherUser;
        EXPECT_EQ(0, socket_peer_owner_uid(remote, local, owner));
        EXPECT_EQ(0u, owner);
        close(own);
    }
}

TEST(SocketOwner, NoSocketWithTheseEndsIsNotFound)
{
    sockaddr_storage local{};
    sockaddr_storage remote{};
    ForeignPeer::Fill(AF_INET, "127.0.0.1", 1, local);
    ForeignPeer::Fill(AF_INET, "127.0.0.1", 2, remote);
    uid_t owner = 4242;
    EXPECT_EQ(ENOENT, socket_peer_owner_uid(local, remote, owner));
    EXPECT_EQ(4242u, owner);
}

} // namespace
