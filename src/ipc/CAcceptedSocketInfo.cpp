/*
 * Checks a socket's descriptor, type and peer address together and stores them only when all pass,
 * so a refused call leaves the earlier values untouched.
 */
#include "ipc/CAcceptedSocketInfo.h"

#include <netinet/in.h>

#include "ipc/CSocketTransport.h"

bool CAcceptedSocketInfo::IsValidSocketType(uint32_t type)
{
    return type == SOCKTYPE_TCP || type == SOCKTYPE_UDP || type == SOCKTYPE_STREAM || type == SOCKTYPE_SEQPACKET;
}

long CAcceptedSocketInfo::setSocketInfo(int descriptor, SOCKTYPE type, const sockaddr_storage& peer, int error)
{
    if (descriptor == -1 || !IsValidSocketType(type))
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    switch (peer.ss_family) {
    case AF_UNIX:
    case AF_INET6:
        break;
    case AF_INET:
        // The address is held in network byte order, so the constant is converted before the two
        // are compared.
        if (reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr == htonl(INADDR_ANY))
            return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
        break;
    default:
        return SOCKETTRANSPORT_ERROR_BAD_PARAMETER;
    }
    m_descriptor = descriptor;
    m_type = type;
    m_peer = peer;
    m_error = error;
    return 0;
}
