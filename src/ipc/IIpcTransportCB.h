#pragma once
#include <string>

struct CIpcMessage;

// What an IPC connection tells its owner, on the connection's thread. With
// result 0 the frame is valid only during the call (copyIpcMessage keeps it);
// with a failure the frame is null and the connection has stopped reading.
class IIpcTransportBaseCB {
public:
    virtual void OnIpcMessageReceived(long result, CIpcMessage* message, void* context) = 0;
    virtual ~IIpcTransportBaseCB() = default;
};

// The library's side.
class IIpcTransportCB : public IIpcTransportBaseCB {
public:
    virtual void OnNegotiateMessageTypesComplete(long result, unsigned messageTypes, std::string& applicationName,
                                                 unsigned activeClientPolicy, unsigned sameAppRegistrations,
                                                 void* context) = 0;
    virtual void OnOtherApplicationNegotiation(unsigned messageTypes, std::string& applicationName,
                                               void* context) = 0;
};

// The agent's side: a client's negotiation request, for the depot to answer.
class IIpcTransportDepotCB : public IIpcTransportBaseCB {
public:
    virtual void OnNegotiateMessageTypesRequest(CIpcMessage& message, void* context) = 0;
};

// Sees every whole frame a connection reads, before it is handled, and every
// frame it has written; for a peer that records its traffic. Called on the
// connection's thread; the frame is valid only during the call.
class IIpcFrameObserver {
public:
    virtual void OnIpcFrame(bool sent, const CIpcMessage& frame, void* context) = 0;
    virtual ~IIpcFrameObserver() = default;
};
