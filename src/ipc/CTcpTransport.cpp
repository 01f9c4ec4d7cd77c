/*
 * Supplies the stream-specific reads and writes for the general socket transport. A read is served
 * from bytes read ahead earlier if there are some, and otherwise from the socket; both ways finish
 * in readResult. Writes are handed to the base class's send routines.
 */
#include "ipc/CTcpTransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/CAppLog.h"

CTcpTransport::CTcpTransport(long& result, CExecutionContext::INSTANCE_ID context, ISocketTransportCB* callback)
    : CSocketTransport(result, context, SOCKTYPE_TCP, callback)
{
}

CTcpTransport::CTcpTransport(long& result, CAcceptedSocketInfo& info, ISocketTransportCB* callback)
    : CSocketTransport(result, info, callback)
{
    // The type is checked only if the base constructor succeeded, so an earlier error is not
    // replaced.
    if (result == 0 && info.GetSocketType() != SOCKTYPE_TCP) {
        m_socket = -1; // left to the listener, which closes it
        result = SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    }
}

long CTcpTransport::writeSocketBlocking(unsigned char* buffer, unsigned length)
{
    return blockingSend(buffer, length);
}

long CTcpTransport::internalReadSocket(CSockDataCtx* request)
{
    if (const long rc = checkRequest(request); rc != 0)
        return rc;
    // Buffered bytes came off the stream first, so they must be delivered before the socket is
    // read again.
    if (const uint32_t taken = takeReadAhead(request); taken != 0)
        return readResult(request, taken, 0, "::read");
    // The flag saves one read call: it is cleared and the request waits for readiness, so the next
    // attempt reads the socket again.
    if (m_readDrained) {
        m_readDrained = false;
        return waitForReadiness(true);
    }
    ssize_t got;
    if (!m_readAhead.empty()) {
        got = readWithReadAhead(request);
    } else {
        do {
            got = read(m_socket, request->m_pCursor, static_cast<size_t>(request->m_remaining));
        } while (got < 0 && errno == EINTR);
    }
    // errno is passed on only for a failed read; otherwise it may be left over from an earlier
    // call.
    return readResult(request, got, got < 0 ? errno : 0, "::read");
}

long CTcpTransport::internalWriteSocket(CSockDataCtx* request) { return sendRequest(request); }

long CTcpTransport::setTCPNoDelayMode(bool on)
{
    if (m_socket == -1)
        return SOCKETTRANSPORT_ERROR_NO_SOCKET_HANDLE;
    const int value = on ? 1 : 0;
    if (setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof(value)) != 0) {
        HVX_LOG_ERROR("::setsockopt", errno);
        return SOCKETTRANSPORT_ERROR_TCPNODELAY;
    }
    return 0;
}

void CTcpTransport::triggerImmediateRead()
{
    // Without a read that is waiting on its event there is nothing to retry, and the call does
    // nothing.
    if (!m_readWaiting || m_pReadEvent == nullptr)
        return;
    HVX_LOG_DEBUG('I', "Triggering immediate re-read");
    m_pReadEvent->SetOperationPending();
    const long rc = m_pReadEvent->SetEvent();
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::SetEvent", rc);
}
