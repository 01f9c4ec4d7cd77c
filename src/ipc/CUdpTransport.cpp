/*
 * Reads and writes datagrams for the general socket transport. A read records the sender's
 * address, which the next read overwrites, so it has to be fetched before then.
 */
#include "ipc/CUdpTransport.h"

#include <cerrno>

#include "foundation/CAppLog.h"
#include "ipc/CPacketMetaData.h"

CUdpTransport::CUdpTransport(long& result, CExecutionContext::INSTANCE_ID context, ISocketTransportCB* callback)
    : CSocketTransport(result, context, SOCKTYPE_UDP, callback)
{
}

long CUdpTransport::writeSocketBlocking(unsigned char* buffer, unsigned length)
{
    return blockingSend(buffer, length);
}

long CUdpTransport::internalReadSocket(CSockDataCtx* request)
{
    if (const long rc = checkRequest(request); rc != 0)
        return rc;
    ssize_t got;
    do {
        // Set anew on each try, since recvfrom replaces it with the sender's address size.
        socklen_t length = sizeof(m_lastSender);
        got = recvfrom(m_socket, request->m_pCursor, static_cast<size_t>(request->m_remaining), 0,
                       reinterpret_cast<sockaddr*>(&m_lastSender), &length);
    } while (got < 0 && errno == EINTR);
    // An unreachable host is returned as a connect error directly, bypassing readResult.
    if (got < 0 && errno == EHOSTUNREACH) {
        HVX_LOG_RC('E', "::recvfrom", errno, "%s", m_description.c_str());
        return SOCKETTRANSPORT_ERROR_CONNECT;
    }
    return readResult(request, got, got < 0 ? errno : 0, "::recvfrom");
}

long CUdpTransport::internalWriteSocket(CSockDataCtx* request)
{
    // The cast is unchecked: while DSCP preservation is allowed, a write's context must be a
    // CPacketMetaData.
    if (m_dscpPreservationAllowed && request != nullptr)
        setDiffServ(static_cast<CPacketMetaData*>(request->m_pContext));
    return sendRequest(request);
}
