/*
 * Asks the kernel about routes over a netlink socket opened anew for each question. Both public
 * functions build a RouteRequest, pass it to RouteSocket::Ask and get the answering messages
 * through a callback, which picks out the attributes it needs. Those messages lie in the socket's
 * own receive buffer, so a callback must copy whatever it keeps. Errors travel as returned errno
 * values, and a failure while setting up the socket surfaces when Ask is called.
 */
#include "platform/rtnetlink_query.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/CScopedFd.h"

namespace {

// The longest wait for one datagram; each receive starts it afresh.
constexpr long kReceiveTimeoutMs = 2000;
// A dump that has not ended by then is abandoned.
constexpr long kAnswerDeadlineMs = 5000;

// Uses the monotonic clock so that setting the system time can neither stretch nor cut short a
// deadline.
long MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// A route request: the header, the route message and room for one address.
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    // Sized for an IPv6 address: a 4-byte attribute header plus 16 bytes makes 20. An IPv4 address
    // takes 8 of them.
    alignas(RTA_ALIGNTO) unsigned char attributes[RTA_SPACE(16)];
};

// Receive matches answers to their request by this number. The increment is atomic so that
// concurrent callers get different values; relaxed order is enough because no other data depends
// on it.
uint32_t NextSequence()
{
    static uint32_t sequence = static_cast<uint32_t>(time(nullptr));
    return __atomic_add_fetch(&sequence, 1, __ATOMIC_RELAXED);
}

RouteRequest NewRouteRequest(int family, uint16_t flags)
{
    RouteRequest request{};
    // Counts the header and the route message only, 16 + 12 = 28 bytes. A caller that fills in
    // attributes must raise the length, or they are not sent.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = flags;
    request.header.nlmsg_seq = NextSequence();
    request.route.rtm_family = static_cast<unsigned char>(family);
    return request;
}

// One route-family netlink socket, closed when it goes.
class RouteSocket {
public:
    RouteSocket()
    {
        m_fd.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
        if (!m_fd) {
            // A constructor has no return value, so the error is kept here for Ask to report
            // before it touches the descriptor.
            m_error = errno;
            return;
        }
        const timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
            bind(m_fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
            m_error = errno;
    }

    // Sends request and hands every message of the answer to visit. 0 or an errno.
    template <class Visit>
    int Ask(RouteRequest& request, Visit&& visit)
    {
        if (m_error != 0)
            return m_error;
        if (const int error = Send(request.header); error != 0)
            return error;
        return Receive(request.header.nlmsg_seq, (request.header.nlmsg_flags & NLM_F_DUMP) != 0, visit);
    }

private:
    int Send(nlmsghdr& request)
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const ssize_t sent = sendto(m_fd.get(), &request, request.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                                    sizeof(kernel));
        if (sent < 0)
            return errno;
        return sent == static_cast<ssize_t>(request.nlmsg_len) ? 0 : EIO;
    }

    // Hands every message answering seq to visit until the answer ends: at
    // NLMSG_DONE for a dump, after the first message otherwise. 0, or an errno
    // (the kernel's own refusal, or ETIMEDOUT).
    template <class Visit>
    int Receive(uint32_t seq, bool dump, Visit&& visit)
    {
        // The deadline is checked between receives, not during one. A receive begun just before
        // 5000 ms can still wait its own 2000 ms, so the whole answer may take about 7 seconds.
        const long deadline = MonotonicMs() + kAnswerDeadlineMs;
        while (MonotonicMs() < deadline) {
            sockaddr_nl sender{};
            iovec part{m_buffer, sizeof(m_buffer)};
            msghdr message{};
            message.msg_name = &sender;
            message.msg_namelen = sizeof(sender);
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            const ssize_t got = recvmsg(m_fd.get(), &message, 0);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return (errno == EAGAIN || errno == EWOULDBLOCK) ? ETIMEDOUT : errno;
            }
            // The datagram was larger than m_buffer and its tail is lost, so the answer would be
            // incomplete.
            if ((message.msg_flags & MSG_TRUNC) != 0)
                return EMSGSIZE;
            if (sender.nl_pid != 0)
                continue; // only the kernel answers
            int remaining = static_cast<int>(got);
            // The kernel's walking macros compare the unsigned message length with
            // the signed count they are made for; clang reports that as a warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
            for (auto* header = reinterpret_cast<nlmsghdr*>(m_buffer); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
#pragma GCC diagnostic pop
                // Skips messages that answer some other request.
                if (header->nlmsg_seq != seq)
                    continue;
                if (header->nlmsg_type == NLMSG_DONE)
                    return 0;
                // This type also carries plain acknowledgements, with error 0. Kernel errors are
                // negative, so -ENETUNREACH is returned as ENETUNREACH. An acknowledgement ends
                // the exchange with 0 without visit being called for it.
                if (header->nlmsg_type == NLMSG_ERROR) {
                    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return EPROTO;
                    const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                    return error < 0 ? -error : 0;
                }
                visit(*header);
                if (!dump)
                    return 0;
            }
        }
        return ETIMEDOUT;
    }

    CScopedFd m_fd;
    int m_error = 0;
    // Aligned because the received bytes are read in place as nlmsghdr. The next recvmsg
    // overwrites them.
    alignas(nlmsghdr) unsigned char m_buffer[32768];
};

// The route message behind header, or null when it is too short to be one.
const rtmsg* RouteOf(const nlmsghdr& header)
{
    if (header.nlmsg_type != RTM_NEWROUTE || header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
        return nullptr;
    return static_cast<const rtmsg*>(NLMSG_DATA(&header));
}

// Leaves value untouched when the payload is too short, so a default set by the caller stands. The
// copy avoids reading through a cast pointer.
bool ReadU32(const rtattr& attribute, uint32_t& value)
{
    if (RTA_PAYLOAD(&attribute) < sizeof(uint32_t))
        return false;
    std::memcpy(&value, RTA_DATA(&attribute), sizeof(value));
    return true;
}

// Succeeds only when the payload length fits the family: 4 bytes for IPv4, 16 for IPv6. A
// link-local IPv6 address is ambiguous without its interface, so scope is stored with it; other
// addresses keep scope 0.
bool ReadAddress(const rtattr& attribute, int family, unsigned scope, sockaddr_storage& out)
{
    out = sockaddr_storage{};
    if (family == AF_INET && RTA_PAYLOAD(&attribute) == 4) {
        auto& in4 = reinterpret_cast<sockaddr_in&>(out);
        in4.sin_family = AF_INET;
        std::memcpy(&in4.sin_addr, RTA_DATA(&attribute), 4);
        return true;
    }
    if (family == AF_INET6 && RTA_PAYLOAD(&attribute) == 16) {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, RTA_DATA(&attribute), 16);
        if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr))
            in6.sin6_scope_id = scope;
        return true;
    }
    return false;
}

// The first next hop of a multipath route: its interface and gateway.
void ReadFirstNextHop(const rtattr& attribute, int family, rtnl_default_route& route)
{
    const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(&attribute));
    const size_t length = RTA_PAYLOAD(&attribute);
    // The order matters: the payload must hold a whole rtnexthop before rtnh_len may be read, and
    // rtnh_len must then stay inside the payload. If a check fails, route is left as it was.
    if (length < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > length)
        return;
    route.oif = static_cast<unsigned>(hop->rtnh_ifindex);
    // What follows the fixed part is attributes. With rtnh_len 16, 16 - 8 leaves 8 bytes, just
    // enough for one IPv4 gateway.
    int remaining = static_cast<int>(hop->rtnh_len - RTNH_LENGTH(0));
    for (const rtattr* inner = RTNH_DATA(hop); RTA_OK(inner, remaining); inner = RTA_NEXT(inner, remaining)) {
        if (inner->rta_type == RTA_GATEWAY)
            route.has_gateway = ReadAddress(*inner, family, route.oif, route.gateway);
    }
}

void ReadDefaultRoute(const nlmsghdr& header, int family, std::vector<rtnl_default_route>& routes)
{
    const rtmsg* message = RouteOf(header);
    // Destination length 0 marks a default route. Requiring unicast drops defaults that forward
    // nothing, such as blackhole or unreachable ones.
    if (message == nullptr || message->rtm_family != family || message->rtm_dst_len != 0 ||
        message->rtm_type != RTN_UNICAST)
        return;
    // This header field has only 8 bits. RTA_TABLE carries the full 32-bit table number and
    // replaces it when present, so the table can be judged only after the loop.
    uint32_t table = message->rtm_table;
    rtnl_default_route route;
    route.family = family;
    // Both are only remembered during the loop, because reading a gateway needs route.oif as its
    // scope and RTA_OIF may come after it.
    const rtattr* multipath = nullptr;
    const rtattr* gateway = nullptr;
    int remaining = static_cast<int>(RTM_PAYLOAD(&header));
    for (const rtattr* attribute = RTM_RTA(message); RTA_OK(attribute, remaining);
         attribute = RTA_NEXT(attribute, remaining)) {
        switch (attribute->rta_type) {
        case RTA_TABLE:
            ReadU32(*attribute, table);
            break;
        case RTA_OIF: {
            uint32_t index = 0;
            if (ReadU32(*attribute, index))
                route.oif = index;
            break;
        }
        case RTA_PRIORITY:
            ReadU32(*attribute, route.priority);
            break;
        case RTA_GATEWAY:
            gateway = attribute;
            break;
        case RTA_MULTIPATH:
            multipath = attribute;
            break;
        default:
            break;
        }
    }
    if (table != RT_TABLE_MAIN)
        return;
    if (gateway != nullptr)
        route.has_gateway = ReadAddress(*gateway, family, route.oif, route.gateway);
    else if (multipath != nullptr && route.oif == 0)
        ReadFirstNextHop(*multipath, family, route);
    routes.push_back(route);
}

} // namespace

int rtnl_list_default_routes(int family, std::vector<rtnl_default_route>& routes)
{
    routes.clear();
    if (family != AF_INET && family != AF_INET6)
        return EAFNOSUPPORT;
    RouteRequest request = NewRouteRequest(family, NLM_F_REQUEST | NLM_F_DUMP);
    RouteSocket socket;
    const int error =
        socket.Ask(request, [&](const nlmsghdr& header) { ReadDefaultRoute(header, family, routes); });
    // Drops routes gathered before the failure, so the caller gets a whole list or an empty one.
    if (error != 0)
        routes.clear();
    return error;
}

int rtnl_get_route_mtu(const sockaddr& destination, unsigned& oif, unsigned& mtu)
{
    oif = 0;
    mtu = 0;
    const void* bytes = nullptr;
    size_t length = 0;
    if (destination.sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in&>(destination).sin_addr;
        length = 4;
    } else if (destination.sa_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6&>(destination).sin6_addr;
        length = 16;
    } else {
        return EAFNOSUPPORT;
    }
    RouteRequest request = NewRouteRequest(destination.sa_family, NLM_F_REQUEST);
    // The full prefix, 4 * 8 = 32 or 16 * 8 = 128 bits, asks about this single host.
    request.route.rtm_dst_len = static_cast<unsigned char>(length * 8);
    auto* attribute = reinterpret_cast<rtattr*>(request.attributes);
    attribute->rta_type = RTA_DST;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), bytes, length);
    // Now covers the destination too: 28 + 8 = 36 bytes for IPv4, 28 + 20 = 48 for IPv6.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(length);
    // Ask can return 0 without a usable route message, for instance after a bare acknowledgement.
    // This flag turns that case into EPROTO instead of a success with zeroed outputs.
    bool answered = false;
    RouteSocket socket;
    const int error = socket.Ask(request, [&](const nlmsghdr& header) {
        const rtmsg* message = RouteOf(header);
        if (message == nullptr)
            return;
        answered = true;
        int remaining = static_cast<int>(RTM_PAYLOAD(&header));
        for (const rtattr* a = RTM_RTA(message); RTA_OK(a, remaining); a = RTA_NEXT(a, remaining)) {
            uint32_t value = 0;
            if (a->rta_type == RTA_OIF && ReadU32(*a, value)) {
                oif = value;
            } else if (a->rta_type == RTA_METRICS) {
                // The metrics attribute is a container: its payload is a further list of
                // attributes, numbered by RTAX_ constants and walked with a byte count of its own.
                int left = static_cast<int>(RTA_PAYLOAD(a));
                for (const rtattr* m = static_cast<const rtattr*>(RTA_DATA(a)); RTA_OK(m, left);
                     m = RTA_NEXT(m, left)) {
                    if (m->rta_type == RTAX_MTU && ReadU32(*m, value))
                        mtu = value;
                }
            }
        }
    });
    if (error != 0)
        return error;
    return answered ? 0 : EPROTO;
}
