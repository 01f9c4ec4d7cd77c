/*
 * Converts between address text, host names and socket addresses, and finds the local address the
 * system would use towards a destination. Name lookups go through one helper that ties the
 * getaddrinfo answer to an owner, so early returns need no cleanup. Methods report through a
 * result code and fill the output parameter. Some failures still change that output, so callers
 * must test the code first. The start and stop hooks do nothing here but keep the calls paired.
 */
#include "net/CSocketSupportBase.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/CAppLog.h"
#include "net/CIPAddr.h"

namespace {
constexpr unsigned short kProbePort = 443;

// A getaddrinfo answer, freed on every path.
using AddrInfoList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Asks getaddrinfo and takes ownership of its answer.
int LookUp(const char* host, const addrinfo& hints, AddrInfoList& answers)
{
    addrinfo* head = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &head);
    // On failure head is still null, so the owner ends up empty and there is nothing to free.
    answers.reset(head);
    return rc;
}

// An IPv4 address carried in IPv6 form (::ffff:a.b.c.d).
bool IsIPv4Mapped(const sockaddr& address)
{
    // The family must be tested before the cast, since the bytes of an IPv4 address do not have
    // the sockaddr_in6 layout.
    if (address.sa_family != AF_INET6)
        return false;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr);
}

} // namespace

CSocketSupportBase::CSocketSupportBase(long& result)
{
    result = startSocketSupport();
    if (result != 0)
        HVX_LOG_ERROR("CSocketSupport::startSocketSupport", result);
}

CSocketSupportBase::~CSocketSupportBase() { stopSocketSupport(); }

// Plain successes: sockets on this platform need no process-wide setup, so there is no count to
// balance.
long CSocketSupportBase::startSocketSupport() { return 0; }
long CSocketSupportBase::startSocketSupport(unsigned short) { return 0; }
long CSocketSupportBase::stopSocketSupport() { return 0; }

long CSocketSupportBase::stringToAddress(const char* text, in_addr& out)
{
    if (text == nullptr)
        return SOCKETSUPPORT_ERROR_BAD_PARAMETER;
    // inet_aton also takes shortened forms, so "10.1" is accepted and becomes 10.0.0.1. Success
    // here does not prove that the text had four parts.
    if (inet_aton(text, &out) == 0) {
        // The all-ones value is what callers have always been handed here.
        out.s_addr = INADDR_NONE;
        HVX_LOG_RC('E', "::inet_aton", SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS, "failed to convert '%s' to IPv4 address",
                   text);
        return SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS;
    }
    return 0;
}

long CSocketSupportBase::stringFromAddress(const sockaddr_storage& address, std::string& out)
{
    char text[INET6_ADDRSTRLEN] = {};
    // NI_NUMERICHOST asks for the address in digits, so no name lookup takes place.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&address), FamilyLength(address.ss_family), text,
                               sizeof(text), nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        // EAI_SYSTEM only says that the cause is in errno; other codes are logged as they are.
        HVX_LOG_RC('E', "::getnameinfo", rc == EAI_SYSTEM ? errno : rc, "%s", gai_strerror(rc));
        return SOCKETSUPPORT_ERROR_GETNAMEINFO;
    }
    out = text;
    return 0;
}

long CSocketSupportBase::getHostIPAddrByName(const char* host, CIPAddr& out, bool ipv6)
{
    if (host == nullptr || *host == '\0')
        return SOCKETSUPPORT_ERROR_BAD_PARAMETER;
    addrinfo hints{};
    // One family is requested per call, so a host with only IPv4 addresses is not answered with
    // one when ipv6 is true.
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    AddrInfoList answers(nullptr, &freeaddrinfo);
    const int rc = LookUp(host, hints, answers);
    if (rc != 0) {
        HVX_LOG_RC('W', "::getaddrinfo", rc, "%s", gai_strerror(rc));
        return SOCKETSUPPORT_ERROR_GETADDRINFO;
    }
    if (answers.get() == nullptr)
        return SOCKETSUPPORT_ERROR_GETADDRINFO;
    // Only the first answer is used; later ones are dropped even when the first is rejected below.
    const sockaddr* address = answers.get()->ai_addr;
    if (address == nullptr)
        return SOCKETSUPPORT_ERROR_NULL_POINTER;
    if (ipv6 && IsIPv4Mapped(*address)) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof(text));
        HVX_LOG_DEBUG('I', "Host %s resolved to unacceptable IPv4-mapped IPv6 address %s", host, text);
        return SOCKETSUPPORT_ERROR_GETADDRINFO;
    }
    const long set = out.setIPAddress(*address);
    if (set != 0)
        HVX_LOG_ERROR("CIPAddr::setIPAddress", set);
    return set;
}

long CSocketSupportBase::getHostIPAddrByName(const char*, std::vector<CIPAddr>&, bool)
{
    return SOCKETSUPPORT_ERROR_NOT_IMPLEMENTED;
}

long CSocketSupportBase::getHostName(std::string& out)
{
    char name[256] = {};
    // gethostname need not terminate a name it cuts short. Offering one byte less than the zeroed
    // buffer keeps the last byte as terminator.
    if (gethostname(name, sizeof(name) - 1) != 0) {
        HVX_LOG_ERROR("::gethostname", errno);
        return SOCKETSUPPORT_ERROR_GETHOSTNAME;
    }
    out = name;
    return 0;
}

// Reverse lookup: builds a socket address from the raw bytes, 16 for IPv6 and 4 otherwise, and
// asks for its name. The port goes into that address, but no service name is requested.
long CSocketSupportBase::getHostName(const CIPAddr& address, unsigned short port, std::string& out)
{
    sockaddr_storage storage{};
    if (address.isIPv6()) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        std::memcpy(&in6.sin6_addr, address.getAddressBytes(), 16);
    } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
        in4.sin_family = AF_INET;
        in4.sin_port = htons(port);
        std::memcpy(&in4.sin_addr, address.getAddressBytes(), 4);
    }
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD turns a missing name into an error; without it the digits of the address would
    // come back as if they were a host name.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&storage), FamilyLength(storage.ss_family), name,
                               sizeof(name), nullptr, 0, NI_NAMEREQD);
    if (rc != 0) {
        HVX_LOG_RC('W', "::getnameinfo", rc == EAI_SYSTEM ? errno : rc, "%s", gai_strerror(rc));
        return SOCKETSUPPORT_ERROR_GETNAMEINFO;
    }
    if (name[0] == '\0')
        return SOCKETSUPPORT_ERROR_EMPTY_HOSTNAME;
    out = name;
    return 0;
}

long CSocketSupportBase::resolveAddress(const char* host, unsigned short port, sockaddr_storage& out, int family,
                                        int socketType, int protocol)
{
    if (host == nullptr || *host == '\0')
        return SOCKETSUPPORT_ERROR_BAD_PARAMETER;
    addrinfo hints{};
    // The family, type and protocol are passed on unchecked. AF_UNSPEC lets the resolver choose,
    // so the caller must read the family from out.
    hints.ai_family = family;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    AddrInfoList answers(nullptr, &freeaddrinfo);
    const int rc = LookUp(host, hints, answers);
    if (rc != 0) {
        HVX_LOG_RC('E', "getaddrinfo", rc == EAI_SYSTEM ? errno : rc, "%s", gai_strerror(rc));
        return SOCKETSUPPORT_ERROR_GETADDRINFO;
    }
    const addrinfo* first = answers.get();
    // The length test guards the memcpy below, which writes ai_addrlen bytes into out.
    if (first == nullptr || first->ai_addr == nullptr || first->ai_addrlen > sizeof(out))
        return SOCKETSUPPORT_ERROR_GETADDRINFO;
    // The copied address may be shorter than the storage, so clearing first leaves no bytes of an
    // earlier address behind it.
    out = sockaddr_storage{};
    std::memcpy(&out, first->ai_addr, first->ai_addrlen);
    // sin_port and sin6_port share their offset.
    reinterpret_cast<sockaddr_in&>(out).sin_port = htons(port);
    return 0;
}

// Lets the kernel do the route choice: a datagram socket is connected to the destination, and the
// local address it was given is read back.
long CSocketSupportBase::DetermineSourceAddress(const CIPAddr& destination, CIPAddr& source)
{
    // The old value is dropped before anything can fail, so an error never leaves an earlier
    // source address in place.
    source.freeAddressString();
    source.setDefaultValues();

    sockaddr_storage target{};
    const socklen_t length = static_cast<socklen_t>(destination.getSocketStorageAddr(target));
    // Written through the IPv4 view for both families, which works because the port sits at the
    // same offset in each.
    reinterpret_cast<sockaddr_in&>(target).sin_port = htons(kProbePort);

    // The socket takes the destination's family, so the source address found is of the same kind.
    const int probe = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        HVX_LOG_ERROR("::socket", errno);
        return SOCKETSUPPORT_ERROR_SOCKET;
    }
    // Connecting a datagram socket only picks the route; nothing is sent.
    long rc = 0;
    sockaddr_storage local{};
    socklen_t localLength = sizeof(local);
    // Order matters: before the connect the socket has no chosen local address, so getsockname
    // would report only the wildcard.
    if (connect(probe, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        HVX_LOG_RC('W', "::connect", errno, nullptr);
        rc = SOCKETSUPPORT_ERROR_CONNECT;
    } else if (getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        HVX_LOG_ERROR("::getsockname", errno);
        rc = SOCKETSUPPORT_ERROR_GETSOCKNAME;
    } else {
        rc = source.setIPAddress(reinterpret_cast<const sockaddr&>(local));
        if (rc != 0)
            HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
    }
    // Failures after the socket was opened set rc instead of returning, so this one close serves
    // every outcome.
    close(probe);
    return rc;
}
