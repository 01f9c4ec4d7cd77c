/*
 * Binds a TCP socket and passes each connection accepted on it to the owner's callback. Setup runs
 * in a fixed order: create the socket, set its options, bind, read back the bound address,
 * register a read event, and listen last; once the socket exists, a failing step ends in
 * terminateListening. The event calls acceptCallbackHandler with the transport as its argument,
 * which takes one connection per call and reports it or the error. The event refers to both the
 * transport and its socket, so it is deleted before either goes.
 */
#include "ipc/CTcpListenTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/qrn_select.h"
#include "net/CIPAddr.h"

namespace {
constexpr unsigned kBindRetryDelayMs = 1000;
unsigned s_bindRetryDelayMs = kBindRetryDelayMs;
} // namespace

// The callback is kept a second time under its full type, because ISocketTransportCB, as the base
// takes it, has no accept completion.
CTcpListenTransport::CTcpListenTransport(long& result, CExecutionContext::INSTANCE_ID context,
                                         IListenSocketTransportCB* callback)
    : CTcpTransport(result, context, callback), m_pListenCallback(callback)
{
}

CTcpListenTransport::~CTcpListenTransport()
{
    delete m_pAcceptEvent;
    m_pAcceptEvent = nullptr;
}

#ifdef HVX_TEST_HOOKS
void CTcpListenTransport::SetBindRetryDelayForTesting(unsigned ms)
{
    s_bindRetryDelayMs = ms == 0 ? kBindRetryDelayMs : ms;
}
#endif

long CTcpListenTransport::initiateListening(const CIPAddr& address, unsigned short port, int backlog)
{
    // Refused before anything changes, so a listener already running on this object keeps its
    // socket, address and event.
    if (m_socket != -1)
        return SOCKETTRANSPORT_ERROR_SOCKET_ALREADY_IN_USE;
    const int family = address.isIPv6() ? AF_INET6 : AF_INET;
    long rc = createSocket(family);
    if (rc != 0) {
        HVX_LOG_ERROR("CSocketTransport::createSocket", rc);
        return rc;
    }

    socklen_t length = 0;
    const int reuse = 1;
    // Must precede bind(): it lets a restarted listener reuse a port whose old connections are
    // still in TIME_WAIT.
    if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0) {
        HVX_LOG_ERROR("::setsockopt", errno);
        rc = SOCKETTRANSPORT_ERROR_REUSEADDR;
    } else if (fcntl(m_socket, F_SETFL, fcntl(m_socket, F_GETFL) | O_NONBLOCK) != 0) {
        // Non-blocking, so a connection that is gone by the time it is taken
        // cannot stall the loop in accept().
        HVX_LOG_ERROR("::fcntl", errno);
        rc = SOCKETTRANSPORT_ERROR_SOCKET_ATTRIBUTES;
    } else {
        m_localAddress = sockaddr_storage{};
        if (family == AF_INET6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(m_localAddress);
            in6.sin6_family = AF_INET6;
            in6.sin6_port = htons(port);
            // The bytes are copied unconverted, so getAddressBytes must give them in network
            // order; only the port goes through htons.
            std::memcpy(&in6.sin6_addr, address.getAddressBytes(), 16);
            length = sizeof(sockaddr_in6);
        } else {
            auto& in4 = reinterpret_cast<sockaddr_in&>(m_localAddress);
            in4.sin_family = AF_INET;
            in4.sin_port = htons(port);
            std::memcpy(&in4.sin_addr, address.getAddressBytes(), 4);
            length = sizeof(sockaddr_in);
        }
        rc = SOCKETTRANSPORT_ERROR_BIND;
        // Any bind error is retried, not just an address in use. Ten attempts have nine pauses
        // between them, so at 1000 ms each a hopeless bind blocks the calling thread for about
        // nine seconds before rc stays at SOCKETTRANSPORT_ERROR_BIND.
        for (int attempt = 1; attempt <= BIND_ATTEMPTS; ++attempt) {
            if (bind(m_socket, reinterpret_cast<const sockaddr*>(&m_localAddress), length) == 0) {
                rc = 0;
                break;
            }
            const int error = errno;
            if (attempt == BIND_ATTEMPTS) {
                HVX_LOG_RC('E', "::bind", error, "unable to bind to [%s]:%u", address.getIPAddrStr(),
                           static_cast<unsigned>(port));
                break;
            }
            HVX_LOG_RC('E', "::bind", error, "failed attempt (%s), attempting again", strerror(error));
            milliseconds_sleep(static_cast<int>(s_bindRetryDelayMs));
        }
    }

    if (rc == 0) {
        // getsockname takes the buffer's capacity in length, which until now held the size of one
        // family's address.
        length = sizeof(m_localAddress);
        if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_localAddress), &length) != 0) {
            HVX_LOG_ERROR("::getsockname", errno);
            rc = SOCKETTRANSPORT_ERROR_GETSOCKNAME;
        }
    }
    if (rc == 0) {
        // The constructor reports through rc and the object exists even when it fails;
        // terminateListening below then deletes it.
        m_pAcceptEvent = new CCEvent(rc, m_context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS,
                                     &acceptCallbackHandler, this, 0, m_socket, CCEvent::EVENT_HANDLE_READ, "Accept");
        if (rc != 0)
            HVX_LOG_ERROR("CCEvent", rc);
    }
    if (rc == 0 && listen(m_socket, backlog) != 0) {
        HVX_LOG_ERROR("::listen", errno);
        rc = SOCKETTRANSPORT_ERROR_LISTEN;
    }
    // rc keeps the first error for the caller; a failure of the cleanup itself is only logged.
    if (rc != 0) {
        const long terminated = terminateListening();
        if (terminated != 0)
            HVX_LOG_ERROR("CSocketTransport::terminateListening", terminated);
    }
    return rc;
}

long CTcpListenTransport::terminateListening()
{
    // The accept event goes first so that it never waits on a closed descriptor.
    delete m_pAcceptEvent;
    // Cleared so that a second call, or the destructor, deletes null instead of the same event
    // again.
    m_pAcceptEvent = nullptr;
    const long rc = terminateConnection();
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::terminateConnection", rc);
    return rc;
}

void CTcpListenTransport::acceptCallbackHandler(void* listener, int)
{
    auto* self = static_cast<CTcpListenTransport*>(listener);
    if (self == nullptr) {
        HVX_LOG_DEBUG('E', "NULL pointer value parameter");
        return;
    }
    CAcceptedSocketInfo info(self->m_context->GetInstanceId(), -1, SOCKTYPE_TCP, 0);
    long result = 0;
    int accepted = -1;
    if (self->m_socket == -1) {
        HVX_LOG_RC('E', "CTcpListenTransport::acceptCallbackHandler", SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE,
                   "Socket handle is invalid");
        result = SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    } else {
        sockaddr_storage peer{};
        socklen_t length;
        do {
            // Reset on every try, because accept4 overwrites it with the size of the peer's
            // address.
            length = sizeof(peer);
            // The flags are given here because on Linux an accepted socket does not inherit
            // O_NONBLOCK from the listening one.
            accepted = accept4(self->m_socket, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        } while (accepted < 0 && errno == EINTR);
        if (accepted < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return; // the connection went away before it was taken
            HVX_LOG_ERROR("::accept", error);
            info.SetError(error);
            result = SOCKETTRANSPORT_ERROR_ACCEPT;
        } else {
            result = info.setSocketInfo(accepted, SOCKTYPE_TCP, peer, 0);
            if (result != 0)
                HVX_LOG_ERROR("CAcceptedSocketInfo::setSocketInfo", result);
        }
    }
    // The owner may stop or restart listening from inside: nothing of self is touched afterwards.
    const long answer = self->m_pListenCallback->OnSocketAcceptComplete(result, info);
    if (answer != 0)
        HVX_LOG_ERROR("IListenSocketTransportCB::OnSocketAcceptComplete", answer);
    // With result 0 and answer 0 the descriptor now belongs to the owner. If setSocketInfo failed,
    // it is closed here even when the owner answered 0. When nothing was accepted it is still -1
    // and there is nothing to close.
    if ((result != 0 || answer != 0) && accepted >= 0) {
        const long closed = CSocketSupport::CloseSocket(accepted);
        if (closed != 0)
            HVX_LOG_ERROR("CSocketSupport::CloseSocket", closed);
    }
}
