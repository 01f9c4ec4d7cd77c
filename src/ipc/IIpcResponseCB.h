#pragma once
#include <cstdint>

struct CIpcMessage;

// The requester of a response: the connection hands it the response frame,
// valid only during the call.
class IIpcResponseCB {
public:
    virtual void OnIpcResponse(CIpcMessage* response) = 0;

protected:
    ~IIpcResponseCB() = default;
};

// The reserved cookie (all bits set): the response comes back through the
// connection's ordinary message callback instead of a requester object.
inline IIpcResponseCB* const IPC_RESPONSE_AS_MESSAGE = reinterpret_cast<IIpcResponseCB*>(~uintptr_t{0});
