#pragma once
#include "ipc/CSocketTransport.h"

// A stream socket transport: the IPC connection runs on one, and so does
// every connection a depot accepts.
class CTcpTransport : public CSocketTransport {
public:
    CTcpTransport(long& result, CExecutionContext::INSTANCE_ID context, ISocketTransportCB* callback);
    // Refuses an accepted socket of another type than TCP.
    CTcpTransport(long& result, CAcceptedSocketInfo& info, ISocketTransportCB* callback);

    long writeSocketBlocking(unsigned char* buffer, unsigned length) override;
    long setTCPNoDelayMode(bool on);
    // A read waiting for data is retried on the next loop pass.
    void triggerImmediateRead();

protected:
    long internalReadSocket(CSockDataCtx* request) override;
    long internalWriteSocket(CSockDataCtx* request) override;
};
