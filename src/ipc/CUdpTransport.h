#pragma once
#include "ipc/CSocketTransport.h"

// A datagram socket transport: a read completes with one datagram, whose
// sender is remembered.
class CUdpTransport : public CSocketTransport {
public:
    CUdpTransport(long& result, CExecutionContext::INSTANCE_ID context, ISocketTransportCB* callback);

    long writeSocketBlocking(unsigned char* buffer, unsigned length) override;
    const sockaddr_storage& GetLastSender() const { return m_lastSender; }

protected:
    long internalReadSocket(CSockDataCtx* request) override;
    long internalWriteSocket(CSockDataCtx* request) override;

private:
    sockaddr_storage m_lastSender{};
};
