#include "platform/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// One end of a connection as the tables know it: an IPv6 address (IPv4 as
// ::ffff:a.b.c.d, the way a dual-stack socket records it) and a port.
struct Endpoint {
    unsigned char address[16] = {};
    unsigned port = 0;
    bool operator==(const Endpoint& other) const
    {
        return port == other.port && std::memcmp(address, other.address, 16) == 0;
    }
};

bool FromSockaddr(const sockaddr_storage& in, Endpoint& out)
{
    if (in.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(in);
        std::memset(out.address, 0, 10);
        out.address[10] = out.address[11] = 0xFF;
        std::memcpy(out.address + 12, &in4.sin_addr, 4);
        out.port = ntohs(in4.sin_port);
        return true;
    }
    if (in.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(in);
        std::memcpy(out.address, &in6.sin6_addr, 16);
        out.port = ntohs(in6.sin6_port);
        return true;
    }
    return false;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The table prints an address as 32-bit words, each the raw memory read as a
// native integer: parsing the words back and storing them natively restores
// the bytes in network order.
bool ParseAddress(const char* hex, size_t length, Endpoint& out)
{
    if (length != 8 && length != 32)
        return false;
    unsigned char bytes[16] = {};
    for (size_t word = 0; word < length / 8; ++word) {
        uint32_t value = 0;
        for (size_t i = 0; i < 8; ++i) {
            const int digit = HexDigit(hex[word * 8 + i]);
            if (digit < 0)
                return false;
            value = (value << 4) | static_cast<uint32_t>(digit);
        }
        std::memcpy(bytes + word * 4, &value, 4);
    }
    if (length == 8) {
        std::memset(out.address, 0, 10);
        out.address[10] = out.address[11] = 0xFF;
        std::memcpy(out.address + 12, bytes, 4);
    } else {
        std::memcpy(out.address, bytes, 16);
    }
    return true;
}

// "ADDR:PORT" up to the next space.
bool ParseEndpoint(const char*& cursor, Endpoint& out)
{
    while (*cursor == ' ')
        ++cursor;
    const char* colon = std::strchr(cursor, ':');
    if (colon == nullptr || !ParseAddress(cursor, static_cast<size_t>(colon - cursor), out))
        return false;
    char* end = nullptr;
    const unsigned long port = std::strtoul(colon + 1, &end, 16);
    if (end == colon + 1 || port > 0xFFFF)
        return false;
    out.port = static_cast<unsigned>(port);
    cursor = end;
    return true;
}

constexpr unsigned kTimeWait = 0x06;
constexpr unsigned kClose = 0x07;
constexpr unsigned kSynRecv = 0x03;
constexpr unsigned kNewSynRecv = 0x0C;

// Scans one table; 0 and owner set on a match, ENOENT without one.
int Scan(const char* path, const Endpoint& wantLocal, const Endpoint& wantRemote, uid_t& owner)
{
    FILE* table = std::fopen(path, "re");
    if (table == nullptr)
        return errno;
    char line[512];
    int result = ENOENT;
    // The first line holds the column names.
    if (std::fgets(line, sizeof(line), table) == nullptr) {
        std::fclose(table);
        return ENOENT;
    }
    while (result == ENOENT && std::fgets(line, sizeof(line), table) != nullptr) {
        const char* cursor = std::strchr(line, ':'); // past "sl:"
        if (cursor == nullptr)
            continue;
        ++cursor;
        Endpoint local;
        Endpoint remote;
        if (!ParseEndpoint(cursor, local) || !ParseEndpoint(cursor, remote))
            continue;
        if (!(local == wantLocal) || !(remote == wantRemote))
            continue;
        unsigned state = 0;
        unsigned long uid = 0;
        // st tx_queue:rx_queue tr:tm->when retrnsmt uid
        if (std::sscanf(cursor, " %x %*x:%*x %*x:%*x %*x %lu", &state, &uid) != 2)
            continue;
        // A socket that is closing has no owner any more (the table shows 0).
        if (state == kTimeWait || state == kClose)
            continue;
        owner = static_cast<uid_t>(uid);
        result = 0;
    }
    std::fclose(table);
    return result;
}
// Asks the kernel for the one socket whose own end is local and whose other
// end is remote; 0 and owner set when it lives, an errno otherwise. Unlike a
// scan of the tables it costs the same however many sockets the machine has.
int Query(int family, const Endpoint& local, const Endpoint& remote, uid_t& owner)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return errno;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
    message.request.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
    const size_t skip = family == AF_INET ? 12 : 0;
    std::memcpy(message.request.id.idiag_src, local.address + skip, 16 - skip);
    std::memcpy(message.request.id.idiag_dst, remote.address + skip, 16 - skip);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    alignas(nlmsghdr) unsigned char answer[4096];
    ssize_t got = -1;
    if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(message))) {
        do
            got = recv(fd, answer, sizeof(answer), 0);
        while (got < 0 && errno == EINTR);
    }
    const int sendError = errno;
    close(fd);
    if (got < 0)
        return sendError;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)))
        return EPROTO;
    if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return error->error < 0 ? -error->error : EPROTO;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return EPROTO;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // As in the tables: a socket that is closing has no owner any more.
    if (found->idiag_state == kTimeWait || found->idiag_state == kClose)
        return ENOENT;
    // A connection the peer's kernel has not yet made a socket of is
    // reported half open and as root's here; the tables name its
    // listener's owner.
    if (found->idiag_state == kSynRecv || found->idiag_state == kNewSynRecv)
        return EAGAIN;
    owner = static_cast<uid_t>(found->idiag_uid);
    return 0;
}

bool IsMapped(const Endpoint& end)
{
    static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(end.address, kPrefix, sizeof(kPrefix)) == 0;
}
} // namespace

int socket_peer_owner_uid(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& owner)
{
    Endpoint ours;
    Endpoint theirs;
    if (!FromSockaddr(local, ours) || !FromSockaddr(remote, theirs))
        return EAFNOSUPPORT;
    // The peer's socket has our remote end as its local one. The kernel's
    // own lookup first; the tables where it cannot answer or finds nothing.
    if (Query(IsMapped(theirs) && IsMapped(ours) ? AF_INET : AF_INET6, theirs, ours, owner) == 0)
        return 0;
    const int result = Scan("/proc/net/tcp", theirs, ours, owner);
    if (result != ENOENT)
        return result;
    return Scan("/proc/net/tcp6", theirs, ours, owner);
}
