/*
 * Runs one socket for an event loop: a read or write is tried at once on the non-blocking
 * descriptor, and what cannot finish yet is resumed when an event fires. At most one read is
 * outstanding, while writes queue in a ring and go out in order. A transfer that moved bytes goes
 * through transferProgressed, which leads to completeReadRequest or completeWriteRequest; these
 * continue an unfinished transfer or hand the buffer back through the callback. connectTransport
 * or the accepted-socket constructor must succeed before transfers are possible. closeConnection
 * only gives up the descriptor, while terminateConnection also reports outstanding requests and
 * resets the object.
 */
#include "ipc/CSocketTransport.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/SysUtils.h"
#include "ipc/CPacketMetaData.h"
#include "net/CIPAddr.h"
#include "net/CNetInterface.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr unsigned kSmallestRefusedBuffer = 0x1FFFF;
constexpr unsigned kCloseWaitBufferSize = 100;
constexpr const char* kUnknownDescription = "Local Addr: unknown, Remote Addr: unknown";

// One value shared by all transports in the process, not a setting of a single connection.
unsigned s_blockingWriteTimeoutMs = CSocketTransport::DEFAULT_BLOCKING_WRITE_TIMEOUT_MS;

unsigned short PortOf(const sockaddr_storage& address)
{
    // Other families, such as local sockets, have no port and show up as port 0 in the
    // description.
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return 0;
    // sin_port and sin6_port share their offset.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::string AddressText(const sockaddr_storage& address)
{
    long rc = 0;
    CIPAddr ip(rc, reinterpret_cast<const sockaddr&>(address));
    return rc == 0 ? std::string(ip.getIPAddrStr()) : std::string("unknown");
}

} // namespace

// ---- CSockDataCtx ----

void CSockDataCtx::Start(unsigned char* buffer, uint32_t length, void* context)
{
    // Only the pointer is kept, so the caller's buffer must stay valid until the completion hands
    // it back or the start of the transfer fails.
    m_pBuffer = buffer;
    m_pContext = context;
    m_requested = length;
    Rewind();
}

void CSockDataCtx::Clear()
{
    m_pBuffer = nullptr;
    m_pContext = nullptr;
    m_requested = 0;
    m_done = 0;
    m_remaining = 0;
    m_pCursor = nullptr;
}

// Copies the result out and clears the context in one step. Completions call this before the
// user's callback, so a callback that starts another transfer finds the context free and cannot
// disturb the result being reported.
CSockDataCtx::Outcome CSockDataCtx::Take()
{
    const Outcome outcome{m_pBuffer, m_done, m_pContext};
    Clear();
    return outcome;
}

// After 40 of 100 bytes the cursor stands at offset 40 with 60 remaining. The comparison keeps the
// unsigned remainder at 0 instead of letting it wrap should the count ever pass the request.
void CSockDataCtx::Advance(uint32_t bytes)
{
    m_done += bytes;
    m_pCursor = m_pBuffer + m_done;
    m_remaining = m_done < m_requested ? m_requested - m_done : 0;
}

// Restarts the same request at the front of its buffer. Start uses it for a new request, and
// waitForPeerClose to overwrite bytes it does not want.
void CSockDataCtx::Rewind()
{
    m_done = 0;
    m_pCursor = m_pBuffer;
    m_remaining = m_requested;
}

// ---- construction ----

CSocketTransport::CSocketTransport(long& result, CExecutionContext::INSTANCE_ID context, SOCKTYPE type,
                                   ISocketTransportCB* callback)
    : m_context(CExecutionContext::acquireInstance(context)), m_socketSupport(m_socketSupportResult)
{
    setDefaultValues();
    result = checkTypeAndCallback(type, callback);
    if (result != 0)
        return;
    if (m_context.get() == nullptr) {
        result = EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
        HVX_LOG_ERROR("CInstanceSmartPtr<CExecutionContext>", result);
        return;
    }
    // Filled in while the members were constructed, but reported last, so a bad type, a null
    // callback or a missing context takes precedence.
    result = m_socketSupportResult;
}

CSocketTransport::CSocketTransport(long& result, CAcceptedSocketInfo& info, ISocketTransportCB* callback)
    : m_context(CExecutionContext::acquireInstance(info.GetContextId())), m_socketSupport(m_socketSupportResult)
{
    setDefaultValues();
    result = checkTypeAndCallback(info.GetSocketType(), callback);
    if (result != 0)
        return;
    if (m_context.get() == nullptr) {
        result = EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
        HVX_LOG_ERROR("CInstanceSmartPtr<CExecutionContext>", result);
        return;
    }
    result = m_socketSupportResult;
    if (result != 0)
        return;
    if (info.GetDescriptor() == -1) {
        result = SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
        return;
    }
    // From here on the destructor would close the descriptor. Both failure paths below therefore
    // put m_socket back to -1, which leaves the descriptor with the listener.
    m_socket = info.GetDescriptor();
    m_remoteAddress = info.GetPeerAddress();
    result = createConnectObjects();
    if (result != 0) {
        HVX_LOG_ERROR("CSocketTransport::createConnectObjects", result);
        m_socket = -1; // the listener closes it
        return;
    }
    result = postConnectProcessing();
    if (result != 0) {
        HVX_LOG_ERROR("CSocketTransport::postConnectProcessing", result);
        m_socket = -1;
    }
}

CSocketTransport::~CSocketTransport()
{
    // Points at a flag on the stack of a running dispatchReadCompletions. It tells that loop, once
    // the callback returns, not to touch this object again.
    if (m_pDestroyed != nullptr)
        *m_pDestroyed = true;
    // Requests still outstanding are dropped here without a callback; terminateConnection is the
    // way to have them reported.
    const long rc = closeConnection(false);
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::closeConnection", rc);
    destroyConnectObjects();
}

// Stores the type, protocol and callback. setDefaultValues leaves these three alone, so they
// outlive terminateConnection and the same object can connect again.
long CSocketTransport::checkTypeAndCallback(SOCKTYPE type, ISocketTransportCB* callback)
{
    switch (type) {
    case SOCKTYPE_TCP:
        m_socketType = SOCK_STREAM;
        m_protocol = IPPROTO_TCP;
        break;
    case SOCKTYPE_UDP:
        m_socketType = SOCK_DGRAM;
        m_protocol = IPPROTO_UDP;
        break;
    case SOCKTYPE_STREAM:
        m_socketType = SOCK_STREAM;
        // Protocol 0 lets the system choose the default protocol for the address family and socket
        // type.
        m_protocol = 0;
        break;
    case SOCKTYPE_SEQPACKET:
        m_socketType = SOCK_SEQPACKET;
        m_protocol = 0;
        break;
    default:
        HVX_LOG_ERROR("CSocketTransport::setDefaultValues", SOCKETTRANSPORT_ERROR_BAD_PARAMETER);
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    }
    if (callback == nullptr) {
        HVX_LOG_ERROR("CSocketTransport::setDefaultValues", SOCKETTRANSPORT_ERROR_BAD_PARAMETER);
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    }
    m_pCallback = callback;
    return 0;
}

// Returns the object to its unconnected state. The descriptor is forgotten, not closed, so a live
// socket has to go through closeConnection first. Inline completion, partial reads and read-ahead
// are switched off as well and must be set again for the next connection.
void CSocketTransport::setDefaultValues()
{
    m_socket = -1;
    destroyConnectObjects();
    m_readWaiting = false;
    m_readCompletionReady = false;
    m_inlineComplete = false;
    m_writeIndex = 0;
    m_writeCount = 0;
    // Must follow destroyConnectObjects, which deletes the contexts the old slots point to. The
    // single null slot is filled by createConnectObjects.
    m_writeRing.assign(1, nullptr);
    m_partialReadMode = false;
    m_readAhead.release();
    m_aheadBegin = 0;
    m_aheadEnd = 0;
    m_readDrained = false;
    m_terminating = false;
    m_closing = false;
    m_remoteAddress = sockaddr_storage{};
    m_localAddress = sockaddr_storage{};
    m_description = kUnknownDescription;
    m_dscp = 0;
    m_dscpPreservationAllowed = false;
    m_dscpFailureReported = false;
}

// Builds the two events and the request contexts from scratch. If an event reports an error,
// everything made so far is deleted again, so a caller finds either the full set or none.
long CSocketTransport::createConnectObjects()
{
    destroyConnectObjects();
    CEventList* list = m_context->GetEventList();
    long rc = 0;
    // Both events share callbackHandler; the transport pointer and the CALLBACK_ value passed here
    // are what it uses to find the object and the direction.
    m_pReadEvent = new CCEvent(rc, list, CCEvent::EVENT_TYPE_WHILE_PENDING, &callbackHandler, this, CALLBACK_READ,
                               -1, CCEvent::EVENT_HANDLE_NONE, "SocketRead");
    if (rc == 0)
        m_pWriteEvent = new CCEvent(rc, list, CCEvent::EVENT_TYPE_WHILE_PENDING, &callbackHandler, this,
                                    CALLBACK_WRITE, -1, CCEvent::EVENT_HANDLE_NONE, "SocketWrite");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent", rc);
        destroyConnectObjects();
        return rc;
    }
    for (CSockDataCtx*& slot : m_writeRing)
        if (slot == nullptr)
            slot = new CSockDataCtx;
    m_pReadCtx = new CSockDataCtx;
    // Carries over a partial mode that was chosen before the connection existed, when there was no
    // read context to hold it.
    m_pReadCtx->m_partial = m_partialReadMode;
    return 0;
}

// Sets each pointer to null after deleting it, so repeated calls do no harm; terminateConnection
// reaches this twice, the second time through setDefaultValues. The ring keeps its length but its
// slots become null, which getAvailWriteCtx reports as not initialized.
void CSocketTransport::destroyConnectObjects()
{
    delete m_pReadEvent;
    m_pReadEvent = nullptr;
    delete m_pWriteEvent;
    m_pWriteEvent = nullptr;
    for (CSockDataCtx*& slot : m_writeRing) {
        delete slot;
        slot = nullptr;
    }
    delete m_pReadCtx;
    m_pReadCtx = nullptr;
}

// Finishes the setup for connected and accepted sockets alike. The local address must be read
// before buildDescription, which prints it; setDiffServ later uses its family and getTransportMTU
// the address itself.
long CSocketTransport::postConnectProcessing()
{
    socklen_t length = sizeof(m_localAddress);
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_localAddress), &length) != 0) {
        HVX_LOG_ERROR("::getsockname", errno);
        return SOCKETTRANSPORT_ERROR_GETSOCKNAME;
    }
    buildDescription();
    // Non-blocking mode comes only now, after connect has been allowed to block. The transfer code
    // depends on it: without it a read with no data would stall the event loop instead of
    // returning EAGAIN.
    int flags = fcntl(m_socket, F_GETFL);
    // If the flags could not be read, O_NONBLOCK is set by itself, because OR-ing it into -1 would
    // request every flag at once.
    flags = flags < 0 ? O_NONBLOCK : flags | O_NONBLOCK;
    if (fcntl(m_socket, F_SETFL, flags) != 0) {
        HVX_LOG_ERROR("::fcntl", errno);
        return SOCKETTRANSPORT_ERROR_SOCKET_ATTRIBUTES;
    }
    return 0;
}

void CSocketTransport::buildDescription()
{
    m_description = "Local Addr: [" + AddressText(m_localAddress) + "]:" + std::to_string(PortOf(m_localAddress)) +
                    ", Remote Addr: [" + AddressText(m_remoteAddress) +
                    "]:" + std::to_string(PortOf(m_remoteAddress));
}

// ---- connecting and closing ----

long CSocketTransport::initiateTransport() { return SOCKETTRANSPORT_ERROR_NOT_IMPLEMENTED; }
// Hook for derived classes, run once the socket exists and is tied to its interface but before
// connect. A nonzero result ends the attempt.
long CSocketTransport::preSocketConnectionProcessing() { return 0; }
long CSocketTransport::ProtectTunnel() { return SOCKETTRANSPORT_ERROR_NOT_IMPLEMENTED; }
long CSocketTransport::ConfigureRemoteWakeup(bool) { return SOCKETTRANSPORT_ERROR_NOT_IMPLEMENTED; }

// Connects synchronously. The early returns leave the object untouched. After them the steps form
// one else-if chain, in which the first failure skips the rest and execution still reaches the
// shared cleanup at the end.
long CSocketTransport::connectTransport(const CIPAddr& destination, unsigned short port, const CIPAddr* source,
                                        unsigned short sourcePort, const std::string& reserved,
                                        const std::string& interfaceName)
{
    if (m_socket != -1)
        return SOCKETTRANSPORT_ERROR_SOCKET_ALREADY_IN_USE;
    // Set by closeConnection and cleared by setDefaultValues: a transport that was merely closed
    // is refused here, one that was terminated may connect again.
    if (m_closing)
        return SOCKETTRANSPORT_ERROR_TRANSPORT_CLOSED;
    if (source != nullptr && sourcePort != 0 && m_socketType != SOCK_DGRAM)
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;

    // A datagram source binding uses a socket of its own for the span of the attempt.
    int sourceSocket = -1;
    // Nothing that fails in this block ends the attempt; it is logged at most, and sourceSocket
    // may stay negative, which the cleanup checks for.
    if (source != nullptr && sourcePort != 0 && reserved.empty()) {
        sockaddr_storage local{};
        const long rc = CSocketSupport::resolveAddress(source->getIPAddrStr(), sourcePort, local, 0, m_socketType,
                                                       m_protocol);
        if (rc != 0) {
            HVX_LOG_ERROR("CSocketSupport::resolveAddress", rc);
        } else {
            sourceSocket = socket(local.ss_family, m_socketType | SOCK_CLOEXEC, m_protocol);
            if (sourceSocket >= 0 &&
                bind(sourceSocket, reinterpret_cast<const sockaddr*>(&local), FamilyLength(local.ss_family)) != 0)
                HVX_LOG_RC('I', "::bind", errno, nullptr);
        }
    }

    long rc = createConnectObjects();
    if (rc != 0) {
        HVX_LOG_ERROR("CSocketTransport::createConnectObjects", rc);
    } else if (!reserved.empty()) {
        rc = SOCKETTRANSPORT_ERROR_UNEXPECTED;
        HVX_LOG_ERROR("CSocketTransport::connectTransport", rc);
    } else if ((rc = CSocketSupport::resolveAddress(destination.getIPAddrStr(), port, m_remoteAddress, 0,
                                                    m_socketType, m_protocol)) != 0) {
        HVX_LOG_ERROR("CSocketSupport::resolveAddress", rc);
    } else if ((rc = createSocket(m_remoteAddress.ss_family)) != 0) {
        HVX_LOG_ERROR("CSocketTransport::createSocket", rc);
    } else if (!interfaceName.empty() &&
               (rc = bindSocketToInterface(interfaceName, m_remoteAddress.ss_family)) != 0) {
        HVX_LOG_ERROR("CSocketTransport::bindSocketToInterface", rc);
    } else if ((rc = preSocketConnectionProcessing()) != 0) {
        HVX_LOG_ERROR("SocketTransport::preSocketConnectionProcessing", rc);
    } else {
        int error = 0;
        if (connect(m_socket, reinterpret_cast<const sockaddr*>(&m_remoteAddress),
                    FamilyLength(m_remoteAddress.ss_family)) != 0) {
            error = errno;
            // An interrupted connect goes on in the background: wait for its outcome.
            if (error == EINTR) {
                pollfd poller{m_socket, POLLOUT, 0};
                while (poll(&poller, 1, -1) < 0 && errno == EINTR) {
                }
                // SO_ERROR gives 0 if the connection came up, otherwise the error that connect
                // would have reported, so both cases continue in the common check below.
                socklen_t length = sizeof(error);
                if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
        if (error != 0) {
            HVX_LOG_RC('E', "::connect", error, nullptr);
            rc = SOCKETTRANSPORT_ERROR_CONNECT;
        } else if ((rc = postConnectProcessing()) != 0) {
            HVX_LOG_ERROR("CSocketTransport::postConnectProcessing", rc);
        }
    }

    if (sourceSocket >= 0) {
        const long closed = CSocketSupport::CloseSocket(sourceSocket);
        if (closed != 0)
            HVX_LOG_ERROR("CSocketSupport::CloseSocket", closed);
    }
    // A failed attempt resets the object completely, including modes chosen beforehand such as
    // read-ahead, so these have to be set again before a retry.
    if (rc != 0) {
        const long terminated = terminateConnection();
        if (terminated != 0)
            HVX_LOG_ERROR("CSocketTransport::terminateConnection", terminated);
    }
    return rc;
}

long CSocketTransport::createSocket(int family)
{
    if (m_socket != -1)
        return SOCKETTRANSPORT_ERROR_SOCKET_ALREADY_IN_USE;
    // Created close-on-exec in the same call, so no child started meanwhile inherits it.
    const int descriptor = socket(family, m_socketType | SOCK_CLOEXEC, m_protocol);
    if (descriptor < 0) {
        HVX_LOG_ERROR("::socket", errno);
        return SOCKETTRANSPORT_ERROR_SOCKET;
    }
    m_socket = descriptor;
    return 0;
}

long CSocketTransport::bindSocketToInterface(const std::string& name, [[maybe_unused]] int family)
{
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    // The index itself is not needed; a result of 0 just shows that no interface has this name.
    if (if_nametoindex(name.c_str()) == 0) {
        HVX_LOG_ERROR("::if_nametoindex", errno);
        return SOCKETTRANSPORT_ERROR_BIND;
    }
    // Linux ties a socket to one interface by name, for either family.
    if (setsockopt(m_socket, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
        HVX_LOG_ERROR("::setsockopt", errno);
        return SOCKETTRANSPORT_ERROR_BIND;
    }
    return 0;
}

// Gives up the descriptor even if closing it fails; without a socket it returns 0, so it may be
// called again. Started requests stay in their contexts and no callback runs for them. m_closing
// stays set and blocks a reconnect until setDefaultValues runs.
long CSocketTransport::closeConnection(bool shutdownFirst)
{
    if (m_socket == -1)
        return 0;
    m_closing = true;
    if (shutdownFirst && shutdown(m_socket, SHUT_RDWR) != 0)
        HVX_LOG_ERROR("::shutdown", errno);
    const long rc = CSocketSupport::CloseSocket(m_socket);
    if (rc != 0)
        HVX_LOG_ERROR("CSocketSupport::CloseSocket", rc);
    m_socket = -1;
    dropReadAhead();
    // The events stop waiting on a descriptor that no longer is ours.
    m_readWaiting = false;
    if (m_pReadEvent != nullptr)
        m_pReadEvent->ResetEvent();
    if (m_pWriteEvent != nullptr)
        m_pWriteEvent->ResetEvent();
    return rc;
}

// Closes the socket, fails each outstanding request with the terminated error and the bytes it had
// moved, then resets the object. The socket has to go first, because that is what makes requests
// from the callbacks fail.
long CSocketTransport::terminateConnection()
{
    m_terminating = true;
    const long rc = closeConnection(false);
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::closeConnection", rc);

    // Queued writes first, in queue order, then the read. A callback cannot
    // queue anything new: without a socket every request is refused.
    const size_t ringSize = m_writeRing.size();
    const uint32_t count = m_writeCount;
    const uint32_t first = m_writeIndex;
    m_writeCount = 0;
    for (uint32_t i = 0; i < count && ringSize != 0; ++i) {
        // The queue may wrap: with 4 slots, first at 3 and count 2, the requests are in slots 3
        // and 0.
        CSockDataCtx* request = m_writeRing[(first + i) % ringSize];
        if (request == nullptr || request->IsIdle())
            continue;
        const CSockDataCtx::Outcome outcome = request->Take();
        m_pCallback->OnSocketWriteComplete(SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED, outcome.buffer, outcome.done,
                                           outcome.context);
    }
    if (m_pReadCtx != nullptr && !m_pReadCtx->IsIdle()) {
        const CSockDataCtx::Outcome outcome = m_pReadCtx->Take();
        m_pCallback->OnSocketReadComplete(SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED, outcome.buffer, outcome.done,
                                          outcome.context);
    }
    destroyConnectObjects();
    setDefaultValues();
    return rc;
}

// ---- reading ----

long CSocketTransport::readSocket(unsigned char* buffer, unsigned length, void* context)
{
    if (buffer == nullptr || length == 0)
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    if (m_pReadCtx == nullptr)
        return SOCKETTRANSPORT_ERROR_NOT_INITIALIZED;
    // waitForPeerClose relies on this particular code to recognise that a read is already
    // outstanding.
    if (!m_pReadCtx->IsIdle())
        return SOCKETTRANSPORT_ERROR_MULTIPLE_READS;
    m_pReadCtx->Start(buffer, length, context);
    // With 0 the outcome arrives through the callback, which in inline mode may already have run,
    // so no member is touched after that. With an error no callback follows: the context is
    // cleared here and the buffer is the caller's again.
    const long rc = internalReadSocket(m_pReadCtx);
    if (rc != 0) {
        m_pReadCtx->Clear();
        m_readWaiting = false;
        HVX_LOG_RC('E', "CSocketTransport::internalReadSocket", rc, "%s", m_description.c_str());
    }
    return rc;
}

// Turns the result of one receive call into the next step. Received bytes lead to a completion, a
// lack of data arms the read event and leaves the request in place, and a shutdown or a real error
// goes back as a code for the caller to deliver.
long CSocketTransport::readResult(CSockDataCtx* request, ssize_t bytes, int error, const char* call)
{
    if (bytes > 0) {
        request->Advance(static_cast<uint32_t>(bytes));
        return transferProgressed(request, true);
    }
    if (bytes == 0) {
        HVX_LOG_DEBUG('I', "Socket shutdown by the operating system or remote peer");
        return SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN;
    }
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)
        return waitForReadiness(true);
    HVX_LOG_RC('E', call, error, "%s", m_description.c_str());
    return SOCKETTRANSPORT_ERROR_READ;
}

// Ends the read unless continueRequest has restarted it. Returns 0 even for a failed read, because
// the failure goes to the callback.
long CSocketTransport::completeReadRequest(long result, CSockDataCtx* request)
{
    if (continueRequest(result, request, true))
        return 0;
    // The context is emptied before the callback and nothing is read from the object afterwards,
    // as the callback may reuse the context or delete the transport.
    const CSockDataCtx::Outcome outcome = request->Take();
    m_readWaiting = false;
    // The callback may start the next read, or even delete this transport.
    m_pCallback->OnSocketReadComplete(result, outcome.buffer, outcome.done, outcome.context);
    return 0;
}

// Returns true if the request was restarted for its missing bytes. A full stream read of 1000
// bytes that has 400 is started again for the other 600, whereas a datagram read ends with the
// first message. If the restart fails, result is replaced by the error and false makes the caller
// report it. In inline mode the restarted transfer may have completed and run its callback before
// true is returned, so callers return at once without using the request.
bool CSocketTransport::continueRequest(long& result, CSockDataCtx* request, bool read)
{
    // A stream transfer (and any write) completes only with every byte, unless partial.
    if (result != 0 || request->m_partial || request->m_done >= request->m_requested || (read && !isStream()))
        return false;
    const long rc = read ? internalReadSocket(request) : internalWriteSocket(request);
    if (rc == 0)
        return true;
    HVX_LOG_RC('E', read ? "CSocketTransport::internalReadSocket" : "CSocketTransport::internalWriteSocket", rc,
               "%s", m_description.c_str());
    result = rc;
    return false;
}

void CSocketTransport::setPartialReadMode(bool partial)
{
    // Applies to a read already under way as well as to later ones; writes clear the flag when
    // they start.
    m_partialReadMode = partial;
    if (m_pReadCtx != nullptr)
        m_pReadCtx->m_partial = partial;
}

// Sets the size of the read-ahead buffer, with 0 turning it off. Refused while unread bytes are
// held, since replacing the buffer then would tear a gap into the stream.
long CSocketTransport::setReadAhead(unsigned bytes)
{
    if (!isStream())
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    if (m_aheadEnd != m_aheadBegin)
        return SOCKETTRANSPORT_ERROR_UNEXPECTED;
    m_aheadBegin = 0;
    m_aheadEnd = 0;
    m_readDrained = false;
    if (bytes == 0) {
        m_readAhead.release();
        return 0;
    }
    if (!m_readAhead.resize(bytes)) {
        HVX_LOG_ERROR("CWipedBuffer::resize", SOCKETTRANSPORT_ERROR_MEMALLOC_FAILED);
        return SOCKETTRANSPORT_ERROR_MEMALLOC_FAILED;
    }
    return 0;
}

// Copies held bytes to the request's cursor and returns the count without advancing the request.
// With 50 bytes held and 30 wanted, 30 are copied and 20 stay; a following request for 100 gets
// those 20.
uint32_t CSocketTransport::takeReadAhead(CSockDataCtx* request)
{
    const size_t held = m_aheadEnd - m_aheadBegin;
    if (held == 0)
        return 0;
    const size_t taken = request->m_remaining < held ? static_cast<size_t>(request->m_remaining) : held;
    unsigned char* const from = m_readAhead.data() + m_aheadBegin;
    memcpy(request->m_pCursor, from, taken);
    // Delivered bytes may stay readable in memory otherwise, as the buffer lives on for later
    // reads.
    CWipedBuffer::Wipe(from, taken);
    m_aheadBegin += taken;
    // An emptied buffer starts again at offset 0, which is where readWithReadAhead has the next
    // bytes placed.
    if (m_aheadBegin == m_aheadEnd) {
        m_aheadBegin = 0;
        m_aheadEnd = 0;
    }
    return static_cast<uint32_t>(taken);
}

// Fills the request and the read-ahead buffer with one system call. Must be called with nothing
// held, because the buffer is overwritten from its start. If 100 bytes are wanted, the buffer
// holds 4096 and 150 arrive, 100 is returned and 50 are kept; if 80 arrive, 80 is returned and
// nothing is kept.
ssize_t CSocketTransport::readWithReadAhead(CSockDataCtx* request)
{
    iovec parts[2] = {{request->m_pCursor, static_cast<size_t>(request->m_remaining)},
                      {m_readAhead.data(), m_readAhead.size()}};
    ssize_t got;
    do {
        got = readv(m_socket, parts, 2);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return got;
    const size_t room = parts[0].iov_len + parts[1].iov_len;
    // Fewer bytes than there was room for means the kernel had no more to give at that moment; in
    // the example 150 is below 4196, so the flag is set.
    m_readDrained = static_cast<size_t>(got) < room;
    if (static_cast<size_t>(got) <= parts[0].iov_len)
        return got;
    m_aheadEnd = static_cast<size_t>(got) - parts[0].iov_len;
    return static_cast<ssize_t>(parts[0].iov_len);
}

// Wipes and forgets the held bytes, which belong to the old stream and must not be delivered on a
// later one. The buffer itself keeps its size.
void CSocketTransport::dropReadAhead()
{
    CWipedBuffer::Wipe(m_readAhead.data() + m_aheadBegin, m_aheadEnd - m_aheadBegin);
    m_aheadBegin = 0;
    m_aheadEnd = 0;
    m_readDrained = false;
}

void CSocketTransport::SetInlineCompleteMode(bool inlineComplete)
{
    HVX_LOG_DEBUG('I', "SetInlineCompleteMode %i", inlineComplete ? 1 : 0);
    // While this is on, a callback can run inside readSocket or writeSocket, before that call has
    // returned to its caller.
    m_inlineComplete = inlineComplete;
}

// ---- writing ----

CSockDataCtx* CSocketTransport::currentWriteCtx() const
{
    return m_writeRing.empty() ? nullptr : m_writeRing[m_writeIndex % m_writeRing.size()];
}

// Finds the slot behind the last queued write and enlarges a full ring by one. With 3 slots, index
// 1 and count 3, the order is 1, 2, 0. The new slot is inserted at 1, the old 1 and 2 become 2 and
// 3, and the index becomes 2, so the order is 2, 3, 0 and then the new slot, (2 + 3) % 4 = 1. The
// ring holds pointers, so a context in use keeps its address.
long CSocketTransport::getAvailWriteCtx(CSockDataCtx*& request)
{
    size_t size = m_writeRing.size();
    if (m_writeCount >= size) {
        // The new slot goes to the logical end of the ring, so queue order is kept.
        const size_t position = m_writeIndex != 0 ? m_writeIndex : size;
        m_writeRing.insert(m_writeRing.begin() + static_cast<std::ptrdiff_t>(position), new CSockDataCtx);
        if (m_writeIndex != 0)
            ++m_writeIndex;
        ++size;
    }
    request = m_writeRing[(m_writeIndex + m_writeCount) % size];
    return request == nullptr ? SOCKETTRANSPORT_ERROR_NOT_INITIALIZED : 0;
}

long CSocketTransport::writeSocket(unsigned char* buffer, unsigned length, void* context)
{
    if (buffer == nullptr || length == 0)
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    CSockDataCtx* request = nullptr;
    long rc = getAvailWriteCtx(request);
    if (rc != 0) {
        HVX_LOG_ERROR("CSocketTransport::getAvailWriteCtx", rc);
        return rc;
    }
    request->Start(buffer, length, context);
    request->m_partial = false;
    // Counted before sending, because an inline completion lowers the count from within
    // internalWriteSocket.
    ++m_writeCount;
    if (m_writeCount > 1)
        return 0; // waits behind the writes ahead of it
    rc = internalWriteSocket(request);
    // No other write was queued, so the count goes back to 0. The error is returned directly and
    // no callback follows.
    if (rc != 0) {
        request->Clear();
        m_writeCount = 0;
        HVX_LOG_RC('E', "CSocketTransport::internalWriteSocket", rc, "%s", m_description.c_str());
    }
    return rc;
}

long CSocketTransport::writeFailure(int error)
{
    // EPIPE: the connection is gone (the peer closed or reset it after our last write).
    if (error == EPIPE) {
        HVX_LOG_RC('I', "::write", error, "%s", m_description.c_str());
        return SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN;
    }
    HVX_LOG_RC('E', "::write", error, "%s", m_description.c_str());
    return SOCKETTRANSPORT_ERROR_WRITE;
}

long CSocketTransport::checkRequest(const CSockDataCtx* request) const
{
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    // A null cursor marks a context that was cleared or not yet started.
    if (request == nullptr || request->m_pCursor == nullptr)
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    return 0;
}

// Sends as much as the socket takes now. A short send counts as progress; continueRequest later
// sends the rest from the advanced cursor.
long CSocketTransport::sendRequest(CSockDataCtx* request)
{
    if (const long rc = checkRequest(request); rc != 0)
        return rc;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a broken connection come back as EPIPE; without it SIGPIPE would by
        // default end the process.
        sent = send(m_socket, request->m_pCursor, static_cast<size_t>(request->m_remaining), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent > 0) {
        request->Advance(static_cast<uint32_t>(sent));
        return transferProgressed(request, false);
    }
    if (sent == 0) {
        HVX_LOG_RC('I', "::write", SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN, "%s", m_description.c_str());
        return SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN;
    }
    const int error = errno;
    // ENOBUFS is handled like a full socket buffer: the request stays queued and is tried again
    // when the socket turns writable.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS)
        return waitForReadiness(false);
    return writeFailure(error);
}

// Ends the write at the head of the queue and starts the one behind it before running the
// callback. The outcome was copied out first, so it is still intact when it is reported.
long CSocketTransport::completeWriteRequest(long result, CSockDataCtx* request)
{
    if (continueRequest(result, request, false))
        return 0;
    const CSockDataCtx::Outcome outcome = request->Take();
    if (m_writeCount > 0)
        --m_writeCount;
    if (m_writeCount > 0 && !m_writeRing.empty()) {
        // The index moves only if another write is waiting. An emptied queue keeps it, and
        // getAvailWriteCtx then gives out the same slot again.
        m_writeIndex = static_cast<uint32_t>((m_writeIndex + 1) % m_writeRing.size());
        CSockDataCtx* next = m_writeRing[m_writeIndex];
        if (!m_terminating) {
            const long rc = internalWriteSocket(next);
            // No event will fire for a write that could not start, so it is completed here with
            // its error; otherwise it would block the queue behind it.
            if (rc != 0) {
                HVX_LOG_RC('E', "CSocketTransport::internalWriteSocket", rc, "%s", m_description.c_str());
                completeWriteRequest(rc, next);
            }
        }
    }
    m_pCallback->OnSocketWriteComplete(result, outcome.buffer, outcome.done, outcome.context);
    return 0;
}

// Sends the whole buffer before returning and uses neither the write queue nor the callback. No
// queued write may be half sent at this time, or the bytes of the two would mix in the stream.
long CSocketTransport::blockingSend(unsigned char* buffer, unsigned length)
{
    if (buffer == nullptr || length == 0)
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    unsigned done = 0;
    while (done < length) {
        const ssize_t sent = send(m_socket, buffer + done, length - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
            continue;
        }
        if (sent == 0) {
            HVX_LOG_RC('I', "::write", SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN, "%s", m_description.c_str());
            return SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return writeFailure(error);
        // Every call begins a new deadline, so the timeout limits a single stall and not the whole
        // send.
        const long rc = waitWritable();
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Waits until the socket can take data again. After a timeout it shuts the connection down in both
// directions but leaves the descriptor open, so closing it is still up to the owner.
long CSocketTransport::waitWritable()
{
    const unsigned bound = blockingWriteTimeoutMs();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bound);
    for (;;) {
        pollfd poller{m_socket, POLLOUT, 0};
        const long left = MillisecondsUntil(deadline);
        // poll takes an int and treats a negative timeout as endless, so a large value is capped
        // and not converted as it is.
        const int ready = poll(&poller, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (ready > 0)
            return 0; // writable, or an error the next send reports
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            HVX_LOG_RC('E', "::poll", errno, "%s", m_description.c_str());
            return SOCKETTRANSPORT_ERROR_WRITE;
        }
        // Time was left when this poll began, so the remainder is worked out again. The wait is
        // given up only after a poll that began with no time left found the socket still full.
        if (left > 0)
            continue;
        // Part of the buffer may be on the wire: the stream cannot carry
        // another message, so it is shut down and the reader sees it end.
        HVX_LOG_RC('E', "::poll", SOCKETTRANSPORT_ERROR_WRITE, "peer took no data for %u ms; %s", bound,
                   m_description.c_str());
        if (shutdown(m_socket, SHUT_RDWR) != 0)
            HVX_LOG_ERROR("::shutdown", errno);
        return SOCKETTRANSPORT_ERROR_WRITE;
    }
}

unsigned CSocketTransport::blockingWriteTimeoutMs() { return s_blockingWriteTimeoutMs; }

#ifdef HVX_TEST_HOOKS
void CSocketTransport::SetBlockingWriteTimeoutForTesting(unsigned ms)
{
    // Passing 0 restores the default.
    s_blockingWriteTimeoutMs = ms == 0 ? DEFAULT_BLOCKING_WRITE_TIMEOUT_MS : ms;
}
#endif

// ---- completion plumbing ----

long CSocketTransport::transferProgressed(CSockDataCtx* request, bool read)
{
    // Bytes have moved, and there are three ways to go on: complete right here in inline mode,
    // leave a flag for a running read pass, or signal the event so that the loop completes the
    // request later. Writes use the event even during a read pass.
    if (m_inlineComplete)
        return read ? completeReadRequest(0, request) : completeWriteRequest(0, request);
    // Within the loop's read pass the completion runs when the current one has returned.
    if (read && m_inReadDispatch) {
        // Picked up by the loop in dispatchReadCompletions, which keeps a chain of quick reads
        // from growing the stack.
        m_readCompletionReady = true;
        return 0;
    }
    CCEvent* event = read ? m_pReadEvent : m_pWriteEvent;
    if (event == nullptr)
        return SOCKETTRANSPORT_ERROR_NOT_INITIALIZED;
    event->SetOperationPending();
    const long rc = event->SetEvent();
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::SetEvent", rc);
    return rc;
}

long CSocketTransport::waitForReadiness(bool read)
{
    CCEvent* event = read ? m_pReadEvent : m_pWriteEvent;
    if (event == nullptr)
        return SOCKETTRANSPORT_ERROR_NOT_INITIALIZED;
    // Ties the event to the socket in one direction, so the loop calls back once the transfer can
    // be tried again.
    const long rc =
        event->SetDescriptor(m_socket, read ? CCEvent::EVENT_HANDLE_READ : CCEvent::EVENT_HANDLE_WRITE);
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::SetDescriptor", rc);
        return rc;
    }
    // Tells dispatchReadCompletions that the next signal means "try again" and not "bytes have
    // arrived". Writes need no such mark, because their handler finds unsent bytes and sends again
    // in either case.
    if (read)
        m_readWaiting = true;
    event->SetOperationPending();
    return 0;
}

void CSocketTransport::callbackHandler(void* transport, int value)
{
    auto* self = static_cast<CSocketTransport*>(transport);
    if (self == nullptr) {
        HVX_LOG_DEBUG('E', "NULL pointer value parameter");
        return;
    }
    switch (value) {
    case CALLBACK_READ:
        self->dispatchReadCompletions();
        return;
    case CALLBACK_WRITE: {
        CSockDataCtx* request = self->currentWriteCtx();
        // An idle context means the signal outlived its request. Otherwise 0 is right even if
        // nothing has been sent yet: continueRequest sees fewer bytes done than requested and
        // sends again.
        if (request != nullptr && !request->IsIdle())
            self->completeWriteRequest(0, request);
        return;
    }
    default:
        HVX_LOG_DEBUG('E', "Unknown callback notification received of value %d", value);
        return;
    }
}

// The loop's pass for the read event. Completions that become ready during it
// (the retried read, or a read started by a completion's callback that finds
// its bytes already there) run one after the other here, never nested inside
// each other, and without another pass of the loop. After a bounded number
// the rest waits for the next pass, so a peer that floods cannot starve the
// loop's other events.
void CSocketTransport::dispatchReadCompletions()
{
    CSockDataCtx* request = m_pReadCtx;
    // A signal left over from a request that has ended since.
    if (request == nullptr || request->IsIdle())
        return;
    // A callback may delete this transport: the destructor tells through destroyed.
    bool destroyed = false;
    // Passes can nest if a callback runs the event loop, so the outer pass's flag pointer and
    // dispatch state are saved and restored at the end.
    bool* const outerDestroyed = m_pDestroyed;
    const bool outerDispatch = m_inReadDispatch;
    m_pDestroyed = &destroyed;
    m_inReadDispatch = true;
    // The socket became readable, so the read is repeated. It sets the completion flag for the
    // loop below, arms the event again, or fails and is reported at once.
    if (m_readWaiting) {
        m_readWaiting = false;
        const long rc = internalReadSocket(request);
        if (rc != 0)
            completeReadRequest(rc, request);
    } else {
        // The signal came from transferProgressed: the bytes are already in the buffer and just
        // need completing.
        m_readCompletionReady = true;
    }
    for (int completed = 0; !destroyed && m_readCompletionReady; ++completed) {
        m_readCompletionReady = false;
        // The callback before may have closed or terminated the connection, which leaves no
        // request to complete.
        if (m_pReadCtx == nullptr || m_pReadCtx->IsIdle())
            break;
        if (completed == MAX_READ_COMPLETIONS_PER_PASS) {
            // The request stays as it is. m_readWaiting is false, so the next pass takes the
            // branch for bytes already received and completes it without reading again.
            m_pReadEvent->SetOperationPending();
            const long rc = m_pReadEvent->SetEvent();
            if (rc != 0)
                HVX_LOG_ERROR("CCEvent::SetEvent", rc);
            break;
        }
        completeReadRequest(0, m_pReadCtx);
    }
    // The object is gone, so only locals may be used from here on. An enclosing pass works on the
    // same object and must be told too.
    if (destroyed) {
        if (outerDestroyed != nullptr)
            *outerDestroyed = true;
        return;
    }
    m_pDestroyed = outerDestroyed;
    m_inReadDispatch = outerDispatch;
}

void CSocketTransport::OnTimerExpired(void*, unsigned long timerId)
{
    if (timerId != CONNECT_TIMER_ID) {
        HVX_LOG_DEBUG('E', "Invalid user context parameter value of %ld", static_cast<long>(timerId));
        return;
    }
    // Terminating first means the callback meets a transport that is already reset and free to
    // connect again. m_pCallback is still valid because the reset does not touch it.
    const long rc = terminateConnection();
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::terminateConnection", rc);
    m_pCallback->OnTransportInitiateComplete(SOCKETTRANSPORT_ERROR_CONNECT_TIMEOUT);
}

// ---- waiting for the peer's close ----

long CSocketTransport::waitForSocketClose(unsigned timeoutMs)
{
    // Taken on entry, so the time spent on the first read counts towards the timeout.
    const Clock::time_point start = Clock::now();
    if (m_socket == -1) {
        HVX_LOG_RC('E', "CSocketTransport::waitForSocketClose", SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE,
                   "A socket read is not pending as expected");
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    }
    if (m_pReadCtx == nullptr || m_pReadEvent == nullptr) {
        HVX_LOG_RC('E', "CSocketTransport::waitForSocketClose", SOCKETTRANSPORT_ERROR_NOT_INITIALIZED,
                   "A socket read is not pending as expected");
        return SOCKETTRANSPORT_ERROR_NOT_INITIALIZED;
    }
    if (!isStream()) {
        HVX_LOG_RC('E', "CSocketTransport::waitForSocketClose", SOCKETTRANSPORT_ERROR_UNEXPECTED,
                   "Wait for socket close can only be done for streaming sockets");
        return SOCKETTRANSPORT_ERROR_UNEXPECTED;
    }
    // Inline completion would pass the discarded bytes to the user's callback, whereas here
    // progress must signal the event that waitForPeerClose waits on. The mode stays off
    // afterwards.
    m_inlineComplete = false;
    // This wait runs its own reads: none of them is left for a surrounding read pass to complete.
    const bool outerDispatch = m_inReadDispatch;
    m_inReadDispatch = false;
    const long result = waitForPeerClose(start, timeoutMs);
    m_inReadDispatch = outerDispatch;
    return result;
}

// Reads and discards until the peer ends the stream or time runs out. If the caller already has a
// read outstanding, that request and its buffer are used, so its contents are overwritten.
long CSocketTransport::waitForPeerClose(std::chrono::steady_clock::time_point start, unsigned timeoutMs)
{
    unsigned char discard[kCloseWaitBufferSize];
    bool ownRead = false;
    long rc = readSocket(discard, sizeof(discard), nullptr);
    if (rc == 0) {
        ownRead = true;
    } else if (rc == SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN) {
        return 0;
    } else if (rc != SOCKETTRANSPORT_ERROR_MULTIPLE_READS) {
        HVX_LOG_ERROR("CSocketTransport::readSocket", rc);
        return rc;
    }

    // With a timeout of 0 the loop below does not run: one read is tried, and 0 is returned even
    // if the peer has not closed yet.
    long result = timeoutMs == 0 ? 0 : SOCKETTRANSPORT_ERROR_SHUTDOWN_TIMEOUT;
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        rc = m_pReadEvent->WaitEvent(static_cast<unsigned>(MillisecondsUntil(deadline)), false, false);
        if (rc == EVENT_ERROR_WAIT_TIMEOUT) {
            result = SOCKETTRANSPORT_ERROR_SHUTDOWN_TIMEOUT;
            break;
        }
        if (rc != 0) {
            HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
            result = rc;
            break;
        }
        // Whatever the peer still sends is of no interest any more.
        m_pReadCtx->Rewind();
        // This loop repeats the read itself, so the mark meant for dispatchReadCompletions is
        // withdrawn; the read sets it again if it has to wait.
        m_readWaiting = false;
        rc = internalReadSocket(m_pReadCtx);
        if (rc == 0)
            continue;
        if (rc == SOCKETTRANSPORT_ERROR_TRANSPORT_SHUTDOWN) {
            result = 0;
        } else {
            HVX_LOG_ERROR("CSocketTransport::readSocket", rc);
            result = rc;
        }
        break;
    }
    // The context points into discard, which ends with this call, so it must be cleared and the
    // event reset. A read that belongs to the caller is left in place.
    if (ownRead && m_pReadCtx != nullptr) {
        m_pReadCtx->Clear();
        m_readWaiting = false;
        m_pReadEvent->ResetEvent();
    }
    return result;
}

// ---- socket options ----

long CSocketTransport::setLingerMode(bool on, unsigned seconds)
{
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    // On with 0 seconds makes closing a TCP socket discard unsent data and reset the connection.
    const linger value{on ? 1 : 0, static_cast<int>(seconds)};
    if (setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) != 0) {
        HVX_LOG_ERROR("::setsockopt", errno);
        return SOCKETTRANSPORT_ERROR_LINGER;
    }
    return 0;
}

long CSocketTransport::setBufferSize(unsigned sendSize, unsigned receiveSize)
{
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    // A size of 0 leaves that direction alone. Sending is set first, so a failure for receiving
    // leaves the new send size in force.
    if (sendSize != 0) {
        const long rc = setMaxBufferSize(SO_SNDBUF, sendSize, "send");
        if (rc != 0) {
            HVX_LOG_ERROR("CSocketTransport::setMaxBufferSize", rc);
            return rc;
        }
    }
    if (receiveSize != 0) {
        const long rc = setMaxBufferSize(SO_RCVBUF, receiveSize, "recv");
        if (rc != 0) {
            HVX_LOG_ERROR("CSocketTransport::setMaxBufferSize", rc);
            return rc;
        }
    }
    return 0;
}

// Halves the size until the system accepts it. Ending up with less than requested is logged but
// still returns 0.
long CSocketTransport::setMaxBufferSize(int option, unsigned requested, const std::string& name)
{
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    unsigned value = requested;
    for (;;) {
        const int size = value > INT_MAX ? INT_MAX : static_cast<int>(value);
        if (setsockopt(m_socket, SOL_SOCKET, option, &size, sizeof(size)) == 0)
            break;
        // A refusal at or below 131071 is final. Starting from 524288, the sizes tried are 262144,
        // 131072 and 65536, and only a refusal of the last gives an error.
        if (value <= kSmallestRefusedBuffer) {
            HVX_LOG_RC('E', "::setsockopt", errno, "last val=%u", value);
            return option == SO_SNDBUF ? SOCKETTRANSPORT_ERROR_SNDBUF : SOCKETTRANSPORT_ERROR_RCVBUF;
        }
        value /= 2;
    }
    // Linux does not refuse a large size: it caps it at its maximum and
    // reports twice the usable size. Read back what was really granted.
    int granted = 0;
    socklen_t length = sizeof(granted);
    unsigned actual = value;
    // A reported 425984 therefore counts as 212992 usable bytes. If the size cannot be read back,
    // the accepted value stands.
    if (getsockopt(m_socket, SOL_SOCKET, option, &granted, &length) == 0 && granted > 0)
        actual = static_cast<unsigned>(granted) / 2;
    if (actual < requested)
        HVX_LOG_DEBUG('W', "%s buffer size set: requested=%u actual=%u", name.c_str(), requested, actual);
    return 0;
}

long CSocketTransport::disableSigPipe()
{
    // There is nothing to set on the socket, as the sends here pass MSG_NOSIGNAL; the call just
    // checks that a socket exists.
    return m_socket == -1 ? SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE : 0;
}

// Asks for the path MTU between the local and the remote address. A return of 0 means it could not
// be found out, so callers must not use 0 as a size.
unsigned CSocketTransport::getTransportMTU(const CIPAddr* fallback)
{
    if (m_socket == -1) {
        HVX_LOG_DEBUG('E', "No socket handle");
        return 0;
    }
    long rc = 0;
    CNetInterface net(rc, nullptr);
    const CIPAddr local(rc, reinterpret_cast<const sockaddr&>(m_localAddress));
    const CIPAddr remote(rc, reinterpret_cast<const sockaddr&>(m_remoteAddress));
    const CIPAddr* chosen = &local;
    // The fallback address is used only if the socket's own address is on no valid interface and
    // the fallback itself is on one.
    if (!net.IsValidInterface(local)) {
        if (fallback == nullptr || !net.IsValidInterface(*fallback)) {
            HVX_LOG_DEBUG('W', "Invalid local address.");
            return 0;
        }
        chosen = fallback;
    }
    unsigned mtu = 0;
    rc = net.GetPathMTU(*chosen, remote, m_socket, mtu);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::GetPathMTU", rc);
        return 0;
    }
    return mtu;
}

long CSocketTransport::setDiffServ(CPacketMetaData* meta)
{
    // Without a packet, without permission, or if the socket already carries this mark, there is
    // nothing to do. Comparing with m_dscp saves a system call for packets that repeat the last
    // mark.
    if (meta == nullptr || meta->GetLength() == 0 || !m_dscpPreservationAllowed || meta->GetDSCP() == m_dscp)
        return 0;
    if (m_socket == -1) {
        HVX_LOG_DEBUG('E', "SetFlow failed. No socket handle.");
        m_dscpFailureReported = true;
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    }
    const int value = meta->GetDSCP();
    // Any family other than IPv4 is handled through the IPv6 traffic class.
    const bool ipv4 = m_localAddress.ss_family == AF_INET;
    const int rc = ipv4 ? setsockopt(m_socket, IPPROTO_IP, IP_TOS, &value, sizeof(value))
                        : setsockopt(m_socket, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof(value));
    if (rc == 0) {
        // Remembered only on success, so after a failure the next packet with this mark tries
        // again.
        m_dscp = meta->GetDSCP();
        return 0;
    }
    // Logged once until setDefaultValues clears the flag, as this could otherwise repeat for every
    // packet; the error is still returned each time.
    if (!m_dscpFailureReported) {
        HVX_LOG_DEBUG('W', "Failed to set DiffServ for IPv%c ::setsockopt error: %d", ipv4 ? '4' : '6', errno);
        m_dscpFailureReported = true;
    }
    return SOCKETTRANSPORT_ERROR_UNEXPECTED;
}
