#pragma once
#include <cstdint>
#include <list>
#include <string>

#include "foundation/CExecutionContext.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"
#include "ipc/CIpcDepot.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CPacketMetaData.h"
#include "ipc/IIpcResponseCB.h"
#include "ipc/IIpcTransportCB.h"
#include "ipc/ISocketTransportCB.h"

class CAcceptedSocketInfo;
class CIPCTLV;
class CTcpTransport;

// Frame checks (BAD_ID_TAG, INVALID_MESSAGE_LENGTH, TOO_FEW_BYTES_READ,
// MISMATCHED_BYTES_READ) are declared with the frame.
HVX_DECLARE_COMMON_CODES(IPCTRANSPORT);
constexpr long IPCTRANSPORT_ERROR_TRANSPORT_ALREADY_IN_USE = MakeResultCode(FACILITY_IPCTRANSPORT, 0x0A);
constexpr long IPCTRANSPORT_ERROR_RESPONSE_INFO_NOT_FOUND = MakeResultCode(FACILITY_IPCTRANSPORT, 0x0B);
constexpr long IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN = MakeResultCode(FACILITY_IPCTRANSPORT, 0x10);
constexpr long IPCTRANSPORT_ERROR_NOT_DEPOT_TRANSPORT = MakeResultCode(FACILITY_IPCTRANSPORT, 0x11);
constexpr long IPCTRANSPORT_ERROR_NOT_PEER_TRANSPORT = MakeResultCode(FACILITY_IPCTRANSPORT, 0x14);
// The process at the other end belongs neither to root nor to this user.
constexpr long IPCTRANSPORT_ERROR_UNTRUSTED_PEER = MakeResultCode(FACILITY_IPCTRANSPORT, 0x16);

// One IPC connection between the library and the agent, over TCP on
// loopback. The library's side connects, negotiates its message types and
// closes; the agent's side serves one accepted client. Frames are read one
// after the other (header, then body) and handed to the owner, responses to
// their requesters. Everything runs on the thread that steps the connection's
// execution context; writes block that thread until the frame is written.
// A callback must not terminate or delete the connection.
class CIpcTransport : private ISocketTransportCB {
public:
    // The library's side; unconnected until connectIpc.
    CIpcTransport(long& result, IIpcTransportCB* callback, void* context);
    // The agent's side, over an accepted socket; reading starts with initiateIpcReads.
    CIpcTransport(long& result, CAcceptedSocketInfo& info, IIpcTransportDepotCB* callback, void* context);
    ~CIpcTransport() override;
    CIpcTransport(const CIpcTransport&) = delete;
    CIpcTransport& operator=(const CIpcTransport&) = delete;

    // Connects to 127.0.0.1 (port 0: the depot's port) and starts reading.
    // The peer must belong to root or to this user.
    long connectIpc(CExecutionContext::INSTANCE_ID context, CIpcDepot::IPCDEPOT_ID depot, unsigned short port);
    long negotiateMessageTypes(unsigned messageTypes, const std::string& applicationName, unsigned operatingMode);
    // A request (not a response, cookie not 0) gets the next request id and
    // a pending record that routes its response.
    long writeIpc(CIpcMessage& message, unsigned* requestId);
    long terminateIpcConnection(bool waitForPeer, unsigned timeoutMs);

    long initiateIpcReads();
    long sendMessageTypes(bool notification, unsigned messageTypes, const std::string& applicationName,
                          unsigned activeClientPolicy, unsigned sameAppRegistrations);

    long verifyResponseInfo(const CIpcResponseInfo& info);
    void deregisterResponseInfo(unsigned requestId);
    void deregisterResponseInfo(const IIpcResponseCB* requester);

    // Agent side: a read waiting for data is retried on the next loop pass.
    void triggerImmediateRead();
    void setFrameObserver(IIpcFrameObserver* observer) { m_pFrameObserver = observer; }

    bool IsConnected() const { return m_pSocketTransport != nullptr; }
    // Part of a frame has arrived and the rest has not: some header bytes, or
    // a whole header whose body is still outstanding.
    bool HasPartialFrame() const;
    // Frames read to the end on this connection.
    uint64_t GetFramesRead() const { return m_framesRead; }
    bool IsInReadCallback() const { return m_inReadCallback; }
    unsigned GetNegotiatedMessageTypes() const { return m_negotiatedTypes; }
    size_t GetPendingResponseCount() const { return m_pendingResponses.size(); }

#ifdef HVX_TEST_HOOKS
    // Test build only: the request id the next request gets.
    static void SetNextRequestIdForTesting(uint32_t id);
#endif

private:
    void OnTransportInitiateComplete(long result) override;
    void OnSocketReadComplete(long result, unsigned char* buffer, unsigned bytes, void* context) override;
    void OnSocketWriteComplete(long result, unsigned char* buffer, unsigned bytes, void* context) override;

    long checkPeerOwner();
    void tuneSocket();
    long initiateIpcReadsInternal();
    // One completed read: 0 when a frame was dispatched, or the code that stops reading.
    long readStep(unsigned char* buffer, unsigned bytes, CPacketMetaData* record, bool& bodyReadStarted);
    long continueIpcRead(unsigned total);
    long dispatch(CIpcMessage& frame);
    long dispatchMessageTypes(CIpcMessage& frame);
    void finishReadStep(long result, CPacketMetaData* record);
    void reportFailure(long result);
    // Finds and removes the pending record of a response; requester gets its cookie.
    long takeResponseInfo(const CIpcResponseInfo& info, IIpcResponseCB*& requester);
    // Serialises a body and writes it at once; the frame is wiped either way.
    long writeBody(const CIPCTLV& body, const char* what);
    // Drops the socket transport without a closing message.
    long dropConnection();
    void observe(bool sent, const CIpcMessage& frame) const
    {
        if (m_pFrameObserver != nullptr)
            m_pFrameObserver->OnIpcFrame(sent, frame, m_pContext);
    }

    CTcpTransport* m_pSocketTransport = nullptr;
    IIpcTransportBaseCB* m_pMessageCB = nullptr;
    IIpcTransportCB* m_pClientCB = nullptr;
    IIpcTransportDepotCB* m_pDepotCB = nullptr;
    unsigned m_negotiatedTypes = 0;
    void* m_pContext = nullptr;
    unsigned char m_headerBuffer[CIpcMessage::HEADER_SIZE] = {};
    bool m_peerClosing = false;
    bool m_negotiationPending = false;
    bool m_inReadCallback = false;
    uint64_t m_framesRead = 0;
    CPacketMetaData m_headerRecord{m_headerBuffer, CIpcMessage::HEADER_SIZE};
    std::list<CIpcResponseInfo*> m_pendingResponses;
    IIpcFrameObserver* m_pFrameObserver = nullptr;

    static uint32_t sm_requestMsgIdGenerator;
    static CManualLock sm_reqMsgIdGeneratorLock;
};
