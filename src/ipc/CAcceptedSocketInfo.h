#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "foundation/CExecutionContext.h"

// The kinds of socket a transport runs on.
enum SOCKTYPE : uint32_t {
    SOCKTYPE_TCP = 1,          // stream socket, protocol TCP
    SOCKTYPE_UDP = 2,          // datagram socket, protocol UDP
    SOCKTYPE_STREAM = 99,      // stream socket, protocol 0
    SOCKTYPE_SEQPACKET = 100,  // sequenced-packet socket, protocol 0
};

// Hands an accepted socket from a listener to its owner.
class CAcceptedSocketInfo {
public:
    CAcceptedSocketInfo() = default;
    CAcceptedSocketInfo(CExecutionContext::INSTANCE_ID context, int descriptor, SOCKTYPE type, int error)
        : m_context(context), m_descriptor(descriptor), m_type(type), m_error(error)
    {
    }
    virtual ~CAcceptedSocketInfo() = default;

    // Refuses descriptor -1, an unknown type, a family other than AF_UNIX,
    // AF_INET6 and AF_INET, and the IPv4 address 0.0.0.0.
    long setSocketInfo(int descriptor, SOCKTYPE type, const sockaddr_storage& peer, int error);

    CExecutionContext::INSTANCE_ID GetContextId() const { return m_context; }
    int GetDescriptor() const { return m_descriptor; }
    SOCKTYPE GetSocketType() const { return m_type; }
    const sockaddr_storage& GetPeerAddress() const { return m_peer; }
    int GetError() const { return m_error; }
    void SetError(int error) { m_error = error; }

    static bool IsValidSocketType(uint32_t type);

private:
    CExecutionContext::INSTANCE_ID m_context = 0;
    int m_descriptor = -1;
    SOCKTYPE m_type = SOCKTYPE_TCP;
    sockaddr_storage m_peer{};
    int m_error = 0;
};
