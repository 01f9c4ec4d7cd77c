#pragma once

class CAcceptedSocketInfo;

// Completions of a socket transport, called on the thread that steps its
// execution context. A request record is cleared before its completion is
// called, so the callee may start the next read or write from inside.
class ISocketTransportCB {
public:
    virtual void OnTransportInitiateComplete(long result) = 0;
    virtual void OnSocketReadComplete(long result, unsigned char* buffer, unsigned bytes, void* context) = 0;
    virtual void OnSocketWriteComplete(long result, unsigned char* buffer, unsigned bytes, void* context) = 0;
    virtual ~ISocketTransportCB() = default;
};

// The owner of a listening transport. Returning 0 takes the accepted
// descriptor; any failure leaves it to the listener, which closes it.
class IListenSocketTransportCB : public ISocketTransportCB {
public:
    virtual long OnSocketAcceptComplete(long result, CAcceptedSocketInfo& info) = 0;
};
