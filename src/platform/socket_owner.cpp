#include "platform/socket_owner.h"

#include <netinet/in.h>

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
} // namespace

int socket_peer_owner_uid(const sockaddr_storage& local, const sockaddr_storage& remote, uid_t& owner)
{
    Endpoint ours;
    Endpoint theirs;
    if (!FromSockaddr(local, ours) || !FromSockaddr(remote, theirs))
        return EAFNOSUPPORT;
    // The peer's socket has our remote end as its local one.
    const int result = Scan("/proc/net/tcp", theirs, ours, owner);
    if (result != ENOENT)
        return result;
    return Scan("/proc/net/tcp6", theirs, ours, owner);
}
