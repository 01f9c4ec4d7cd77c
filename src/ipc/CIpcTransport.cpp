/*
 * Runs one IPC connection over a TCP socket, either as the client that connects or as the depot's
 * end of an accepted socket; which callback pointer is set decides the role and the calls allowed.
 * Reading is a cycle: a header read, a body read if the header announces one, dispatch to the
 * owner or to a waiting requester, then the next header read. Requests that want an answer are
 * kept in a pending list until the response arrives, the write fails or they are deregistered. An
 * error ends the cycle and is reported to the owner, except when the connection was terminated
 * locally.
 */
#include "ipc/CIpcTransport.h"

#include <unistd.h>

#include <algorithm>

#include "foundation/CAppLog.h"
#include "ipc/CIpcClosingTlv.h"
#include "ipc/CMessageTypeBitmapTlv.h"
#include "ipc/CTcpTransport.h"
#include "net/CIPAddr.h"
#include "platform/socket_owner.h"

// Shared by all transports in the process, so request ids run on across connections. Zero is
// skipped, here and at the wrap.
uint32_t CIpcTransport::sm_requestMsgIdGenerator = 1;
CManualLock CIpcTransport::sm_reqMsgIdGeneratorLock;

namespace {
constexpr unsigned kLingerSeconds = 5;
constexpr unsigned kFailedConnectCloseMs = 5000;
// Room for a burst of ordinary frames; a larger body is read into its frame.
constexpr unsigned kReadAheadBytes = 4096;
constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};

// An absent optional attribute leaves its preset value.
bool Absent(long rc) { return rc == TLV_ERROR_NO_ATTRIBUTE; }
} // namespace

// The client end. It has no socket until connectIpc, and the calls meant for the depot's end
// refuse it because m_pDepotCB is not set.
CIpcTransport::CIpcTransport(long& result, IIpcTransportCB* callback, void* context)
    : m_pMessageCB(callback), m_pClientCB(callback), m_pContext(context)
{
    result = callback == nullptr ? IPCTRANSPORT_ERROR_BAD_PARAMETER : 0;
}

// The depot's end, built around a socket that is already connected. Nothing is read until the
// owner calls initiateIpcReads, which leaves it time to finish its own set-up.
CIpcTransport::CIpcTransport(long& result, CAcceptedSocketInfo& info, IIpcTransportDepotCB* callback, void* context)
    : m_pMessageCB(callback), m_pDepotCB(callback), m_pContext(context)
{
    if (callback == nullptr) {
        result = IPCTRANSPORT_ERROR_BAD_PARAMETER;
        return;
    }
    result = 0;
    m_pSocketTransport = new CTcpTransport(result, info, this);
    if (result != 0) {
        HVX_LOG_ERROR("CTcpTransport", result);
        // Cleared as well as deleted: later calls test this pointer to see whether there is a
        // connection, and the destructor would otherwise delete it again.
        delete m_pSocketTransport;
        m_pSocketTransport = nullptr;
        return;
    }
    const long rc = m_pSocketTransport->disableSigPipe();
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::disableSigPipe", rc);
    tuneSocket();
}

// Frames are small and often written two in a row: under Nagle the second
// waits for the peer's delayed acknowledgement, some 40 ms. A frame is read
// as header then body, and then the next header: reading ahead makes that one
// system call for a frame that came whole, not three. Either refusal costs
// only time, so the connection goes on.
void CIpcTransport::tuneSocket()
{
    long rc = m_pSocketTransport->setTCPNoDelayMode(true);
    if (rc != 0)
        HVX_LOG_ERROR("CTcpTransport::setTCPNoDelayMode", rc);
    rc = m_pSocketTransport->setReadAhead(kReadAheadBytes);
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::setReadAhead", rc);
}

CIpcTransport::~CIpcTransport()
{
    // Terminating (rather than only deleting) hands back an outstanding body
    // read, so its frame is wiped and freed; the owner hears nothing of it.
    if (m_pSocketTransport != nullptr) {
        m_pSocketTransport->terminateConnection();
        delete m_pSocketTransport;
        m_pSocketTransport = nullptr;
    }
    // The list owns its entries. Requesters still waiting are not told that no response will come.
    for (CIpcResponseInfo* info : m_pendingResponses)
        delete info;
    m_pendingResponses.clear();
}

#ifdef HVX_TEST_HOOKS
void CIpcTransport::SetNextRequestIdForTesting(uint32_t id)
{
    CManualLockGuard guard(sm_reqMsgIdGeneratorLock);
    sm_requestMsgIdGenerator = id == 0 ? 1 : id;
}
#endif

// ---- connecting ----

long CIpcTransport::connectIpc(CExecutionContext::INSTANCE_ID context, CIpcDepot::IPCDEPOT_ID depot,
                               unsigned short port)
{
    // One object holds one connection at a time; dropConnection has to clear the socket before
    // another connect.
    if (m_pSocketTransport != nullptr)
        return IPCTRANSPORT_ERROR_TRANSPORT_ALREADY_IN_USE;
    if (m_pClientCB == nullptr)
        return IPCTRANSPORT_ERROR_NOT_PEER_TRANSPORT;

    long rc = 0;
    m_pSocketTransport = new CTcpTransport(rc, context, this);
    if (rc != 0) {
        HVX_LOG_ERROR("CTcpTransport", rc);
    } else {
        CIPAddr destination;
        // Each step runs only if those before it succeeded, and rc keeps the first failure for the
        // clean-up below.
        if ((rc = destination.setIPAddress(kLoopback, sizeof(kLoopback))) != 0) {
            // Port 0 asks the depot for its port. With any other port the lookup is skipped and rc
            // is still 0 from the step before, so the chain goes on.
            HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
        } else if (port == 0 && (rc = CIpcDepot::GetDepotPort(depot, port)) != 0) {
            HVX_LOG_ERROR("CIpcDepot::GetDepotPort", rc);
        } else if ((rc = m_pSocketTransport->connectTransport(destination, port, nullptr, 0, std::string(),
                                                                std::string())) != 0) {
            // The owner is looked up from both socket addresses, so this has to follow the
            // connect. It also has to precede the first write, or an unwanted peer would already
            // have received data.
            HVX_LOG_ERROR("CSocketTransport::connectTransport", rc);
        } else if ((rc = checkPeerOwner()) != 0) {
            // Whoever it is gets nothing, not even the closing message.
            dropConnection();
            // Returns here because the common clean-up goes through terminateIpcConnection, which
            // would write the closing message.
            return rc;
        } else if ((rc = m_pSocketTransport->disableSigPipe()) != 0) {
            HVX_LOG_ERROR("CSocketTransport::disableSigPipe", rc);
        } else if ((rc = m_pSocketTransport->setLingerMode(true, kLingerSeconds)) != 0) {
            HVX_LOG_ERROR("CSocketTransport::setLingerMode", rc);
        } else {
            tuneSocket();
            // Reading starts last, so no callback for a received frame can come before the socket
            // is set up.
            if ((rc = initiateIpcReadsInternal()) != 0)
                HVX_LOG_ERROR("CIpcTransport::initiateIpcReadsInternal", rc);
        }
    }
    if (rc != 0) {
        // Besides closing, this clears m_pSocketTransport, so that the caller may try connectIpc
        // again on the same object. Its own failure is only logged; the caller gets the error that
        // stopped the connect.
        const long closed = terminateIpcConnection(false, kFailedConnectCloseMs);
        if (closed != 0)
            HVX_LOG_ERROR("CIpcTransport::terminateIpcConnection", closed);
    }
    return rc;
}

// The agent is a peer the library names, so it must prove to be the system's
// (root) or this user's: anyone else holding the port while the agent is away
// would otherwise receive what is meant for the agent.
long CIpcTransport::checkPeerOwner()
{
    uid_t owner = 0;
    // Fails closed: when the owner cannot be found out, the peer is refused just like one with the
    // wrong owner.
    const int error = socket_peer_owner_uid(m_pSocketTransport->GetLocalAddress(),
                                            m_pSocketTransport->GetRemoteAddress(), owner);
    if (error != 0) {
        HVX_LOG_RC('E', "socket_peer_owner_uid", error,
                   "The owner of the IPC peer cannot be determined, refusing the connection (%s)",
                   m_pSocketTransport->GetDescription().c_str());
        return IPCTRANSPORT_ERROR_UNTRUSTED_PEER;
    }
    const uid_t self = geteuid();
    // For a process with effective uid 501, a peer owned by 0 or 501 passes and one owned by 502
    // is refused.
    if (owner != 0 && owner != self) {
        HVX_LOG_RC('E', "CIpcTransport::connectIpc", IPCTRANSPORT_ERROR_UNTRUSTED_PEER,
                   "The IPC peer belongs to uid %u, neither root nor this user (uid %u): refusing the connection (%s)",
                   static_cast<unsigned>(owner), static_cast<unsigned>(self),
                   m_pSocketTransport->GetDescription().c_str());
        return IPCTRANSPORT_ERROR_UNTRUSTED_PEER;
    }
    return 0;
}

long CIpcTransport::initiateIpcReads()
{
    if (m_pDepotCB == nullptr)
        return IPCTRANSPORT_ERROR_NOT_DEPOT_TRANSPORT;
    return initiateIpcReadsInternal();
}

long CIpcTransport::initiateIpcReadsInternal()
{
    if (m_pSocketTransport == nullptr)
        return IPCTRANSPORT_ERROR_NOT_INITIALIZED;
    // The record must start from zero bytes, because readStep recognises a finished header by a
    // length of exactly 26. Its address also serves as the read's context and tells header reads
    // from body reads.
    m_headerRecord.reset();
    const long rc = m_pSocketTransport->readSocket(m_headerBuffer, CIpcMessage::HEADER_SIZE, &m_headerRecord);
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::readSocket", rc);
    return rc;
}

bool CIpcTransport::HasPartialFrame() const
{
    // An idle connection has a header read pending with no bytes in it, which is not a partial
    // frame. With 10 of 26 header bytes the progress shows one; with the header complete and no
    // body byte yet, only the context does.
    if (m_pSocketTransport == nullptr || !m_pSocketTransport->IsReadPending())
        return false;
    // A body read is only ever started after its header arrived.
    return m_pSocketTransport->GetReadProgress() > 0 || m_pSocketTransport->GetReadContext() != &m_headerRecord;
}

void CIpcTransport::triggerImmediateRead()
{
    if (m_pSocketTransport != nullptr)
        m_pSocketTransport->triggerImmediateRead();
}

// ---- negotiation ----

long CIpcTransport::writeBody(const CIPCTLV& body, const char* what)
{
    // Sends one TLV as a frame and owns that frame throughout. The socket is not checked here, so
    // callers must have made sure there is one.
    CIpcMessage* frame = nullptr;
    long rc = body.getIpcMessage(frame);
    if (rc != 0 || frame == nullptr) {
        // A null frame reported as success is turned into an error, so that callers don't take it
        // for a message sent.
        rc = rc != 0 ? rc : IPCTRANSPORT_ERROR_NULL_POINTER;
        HVX_LOG_ERROR(what, rc);
        return rc;
    }
    // The write blocks until it is done with the frame, which is why the frame can be wiped and
    // freed right after it.
    rc = m_pSocketTransport->writeSocketBlocking(reinterpret_cast<unsigned char*>(frame), frame->frameLength());
    if (rc != 0)
        HVX_LOG_ERROR("CSocketTransport::writeSocketBlocking", rc);
    else
        observe(true, *frame);
    frame->destroyIpcMessage();
    return rc;
}

long CIpcTransport::negotiateMessageTypes(unsigned messageTypes, const std::string& applicationName,
                                          unsigned operatingMode)
{
    // Success here means only that the request was written. The outcome comes later, through
    // OnNegotiateMessageTypesComplete.
    if (m_pSocketTransport == nullptr)
        return IPCTRANSPORT_ERROR_NOT_INITIALIZED;
    if (m_pClientCB == nullptr)
        return IPCTRANSPORT_ERROR_NOT_PEER_TRANSPORT;
    if (applicationName.empty())
        return IPCTRANSPORT_ERROR_BAD_PARAMETER;

    long rc = 0;
    CMessageTypeBitmapTlv request(rc, messageTypes);
    if (rc != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv", rc);
        return rc;
    }
    if ((rc = request.SetApplicationName(applicationName)) != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetApplicationName", rc);
        return rc;
    }
    if ((rc = request.SetPID(static_cast<int>(getpid()))) != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetPID", rc);
        return rc;
    }
    if ((rc = request.SetAppOperatingMode(operatingMode)) != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetAppOperatingMode", rc);
        return rc;
    }
    rc = writeBody(request, "CMessageTypeBitmapTlv::getIpcMessage");
    // From now until the answer arrives, a read failure is reported as the result of the
    // negotiation and not as a failed message.
    if (rc == 0)
        m_negotiationPending = true;
    return rc;
}

long CIpcTransport::sendMessageTypes(bool notification, unsigned messageTypes, const std::string& applicationName,
                                     unsigned activeClientPolicy, unsigned sameAppRegistrations)
{
    // With notification false this answers the application's own registration; with true it tells
    // it about another application.
    if (m_pDepotCB == nullptr)
        return IPCTRANSPORT_ERROR_NOT_DEPOT_TRANSPORT;
    if (m_pSocketTransport == nullptr)
        return IPCTRANSPORT_ERROR_NOT_INITIALIZED;

    long rc = 0;
    CMessageTypeBitmapTlv reply(rc, messageTypes);
    if (rc != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv", rc);
        return rc;
    }
    // Unlike the attributes below, this one must succeed: the receiver would take a notification
    // without its flag for the answer to its own negotiation and overwrite its negotiated types.
    if ((rc = reply.SetNotificationFlag(notification)) != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetNotificationFlag", rc);
        return rc;
    }
    // The remaining attributes are informative: one that fails does not stop the others.
    if (!applicationName.empty() && (rc = reply.SetApplicationName(applicationName)) != 0)
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetApplicationName", rc);
    if ((rc = reply.SetActiveClientPolicy(activeClientPolicy)) != 0)
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetActiveClientPolicy", rc);
    if ((rc = reply.SetNumSameAppRegistration(sameAppRegistrations)) != 0)
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::SetNumSameAppRegistration", rc);
    // Replaces any error left in rc by the informative attributes, so the caller learns only
    // whether the message went out.
    return writeBody(reply, "CMessageTypeBitmapTlv::getIpcMessage");
}

// ---- writing ----

long CIpcTransport::writeIpc(CIpcMessage& message, unsigned* requestId)
{
    if (m_pSocketTransport == nullptr)
        return IPCTRANSPORT_ERROR_NOT_INITIALIZED;

    CIpcResponseInfo* pending = nullptr;
    // Only a request with a cookie expects an answer and gets a fresh id. A response keeps the id
    // of the request it answers, and a message without a cookie goes out with the id it already
    // has.
    if (!message.isResponse() && message.responseCookie != 0) {
        CManualLockGuard guard(sm_reqMsgIdGeneratorLock);
        // Set before responseInfo() is taken, so that the pending entry and the frame carry the
        // same id.
        message.requestId = sm_requestMsgIdGenerator;
        pending = new CIpcResponseInfo(message.responseInfo());
        // Entered before the write, since a response that found no entry would be dropped in
        // dispatch.
        m_pendingResponses.push_back(pending);
        // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1.
        if (++sm_requestMsgIdGenerator == 0)
            sm_requestMsgIdGenerator = 1;
    }
    const long rc =
        m_pSocketTransport->writeSocketBlocking(reinterpret_cast<unsigned char*>(&message), message.frameLength());
    if (rc == 0) {
        if (requestId != nullptr)
            *requestId = message.requestId;
        observe(true, message);
        return 0;
    }
    HVX_LOG_ERROR("CSocketTransport::writeSocketBlocking", rc);
    if (pending != nullptr) {
        // Copied because the lookup deletes the entry that pending points to. Nothing was sent, so
        // the entry must not stay and wait for an answer.
        const CIpcResponseInfo withdrawn(*pending);
        const long removed = verifyResponseInfo(withdrawn);
        // If the entry is already gone, the caller gets the lookup's error in place of the write
        // error.
        if (removed != 0) {
            HVX_LOG_ERROR("CIpcTransport::verifyResponseInfo", removed);
            return removed;
        }
    }
    return rc;
}

// ---- pending responses ----

long CIpcTransport::takeResponseInfo(const CIpcResponseInfo& info, IIpcResponseCB*& requester)
{
    // Cookie and request id must both match; the peer id is not compared. The cookie from the
    // frame is used only for this comparison.
    auto found = std::find_if(m_pendingResponses.begin(), m_pendingResponses.end(), [&](const CIpcResponseInfo* p) {
        return p->GetResponseCB() == info.GetResponseCB() && p->GetRequestId() == info.GetRequestId();
    });
    if (found == m_pendingResponses.end())
        return IPCTRANSPORT_ERROR_RESPONSE_INFO_NOT_FOUND;
    // Handed out from our own entry, and the entry is removed with it, so a second response to the
    // same request finds nothing.
    requester = (*found)->GetResponseCB();
    delete *found;
    m_pendingResponses.erase(found);
    return 0;
}

long CIpcTransport::verifyResponseInfo(const CIpcResponseInfo& info)
{
    IIpcResponseCB* requester = nullptr;
    // Does more than check: a match is removed from the list, which is how writeIpc withdraws a
    // failed request.
    return takeResponseInfo(info, requester);
}

void CIpcTransport::deregisterResponseInfo(unsigned requestId)
{
    // Withdraws the first entry with this id, and an unknown id is ignored. A response that still
    // arrives for it is then logged and dropped.
    auto found = std::find_if(m_pendingResponses.begin(), m_pendingResponses.end(),
                              [&](const CIpcResponseInfo* p) { return p->GetRequestId() == requestId; });
    if (found == m_pendingResponses.end())
        return;
    delete *found;
    m_pendingResponses.erase(found);
}

void CIpcTransport::deregisterResponseInfo(const IIpcResponseCB* requester)
{
    // Removes every entry of this requester. Call it before the requester is destroyed, since
    // dispatch calls through the stored pointer.
    m_pendingResponses.remove_if([&](CIpcResponseInfo* p) {
        if (p->GetResponseCB() != requester)
            return false;
        delete p;
        return true;
    });
}

// ---- reading ----

void CIpcTransport::OnTransportInitiateComplete(long)
{
    // Not expected: connectIpc carries on as soon as connectTransport returns and waits for no
    // completion.
    HVX_LOG_ERROR("CIpcTransport::OnTransportInitiateComplete", IPCTRANSPORT_ERROR_NOT_IMPLEMENTED);
}

void CIpcTransport::OnSocketWriteComplete(long, unsigned char*, unsigned, void*)
{
    // Not expected either, because frames are written with the blocking call.
    HVX_LOG_ERROR("CIpcTransport::OnSocketWriteComplete", IPCTRANSPORT_ERROR_NOT_IMPLEMENTED);
}

void CIpcTransport::OnSocketReadComplete(long result, unsigned char* buffer, unsigned bytes, void* context)
{
    // Saved and restored, not simply cleared, so that a completion delivered inside another leaves
    // the flag set for the outer one.
    const bool outer = m_inReadCallback;
    m_inReadCallback = true;
    auto* record = static_cast<CPacketMetaData*>(context);
    bool bodyReadStarted = false;
    if (result != 0) {
        // Termination is the normal end of an outstanding read when the connection is closed
        // locally, so it is not logged as an error.
        if (result != SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED)
            HVX_LOG_ERROR("CSocketTransport::readSocket", result);
    } else {
        result = readStep(buffer, bytes, record, bodyReadStarted);
    }
    // Once a body read is running, the next step belongs to its completion. Finishing here as well
    // would start a header read alongside it and mix up the byte stream.
    if (!bodyReadStarted)
        finishReadStep(result, record);
    m_inReadCallback = outer;
}

long CIpcTransport::readStep(unsigned char* buffer, unsigned bytes, CPacketMetaData* record, bool& bodyReadStarted)
{
    if (record == nullptr || record->GetBuffer() == nullptr || buffer == nullptr)
        return IPCTRANSPORT_ERROR_NULL_POINTER;
    // The record adds up the bytes of the frame so far: a header read takes it from 0 to 26, and
    // the body read of a 126-byte frame from 26 to 126.
    if (record->addDataLength(bytes) != 0) {
        HVX_LOG_ERROR("CPacketMetaData::addDataLength", GLOBAL_ERROR_BAD_PARAMETER);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    const unsigned length = record->GetLength();
    if (length == CIpcMessage::HEADER_SIZE) {
        // A body record starts at 26 and its read asks for at least one byte, so a length of 26 is
        // valid only for the header record.
        if (record != &m_headerRecord) {
            HVX_LOG_RC('E', "CIpcTransport::OnSocketReadComplete", IPCTRANSPORT_ERROR_UNEXPECTED,
                       "Expected internal meta data buffer");
            return IPCTRANSPORT_ERROR_UNEXPECTED;
        }
        auto* header = reinterpret_cast<CIpcMessage*>(m_headerBuffer);
        // Must come before the length fields are used, because they decide how much is allocated
        // and read next.
        long rc = header->validateHeader();
        if (rc != 0) {
            HVX_LOG_ERROR("CIpcMessage::validateHeader", rc);
            return rc;
        }
        const unsigned total = header->frameLength();
        // A frame without a body is complete already and is dispatched from m_headerBuffer, with
        // no allocation.
        if (total <= CIpcMessage::HEADER_SIZE)
            return dispatch(*header);
        rc = continueIpcRead(total);
        if (rc != 0) {
            HVX_LOG_ERROR("CIpcMessage::continueIpcRead", rc);
            return rc;
        }
        bodyReadStarted = true;
        return 0;
    }
    if (length < CIpcMessage::HEADER_SIZE)
        return IPCTRANSPORT_ERROR_TOO_FEW_BYTES_READ;
    auto* frame = reinterpret_cast<CIpcMessage*>(record->GetBuffer());
    // The length announced in the header must equal the bytes counted, or the handlers would work
    // with a wrong body size.
    if (frame->frameLength() != length)
        return IPCTRANSPORT_ERROR_MISMATCHED_BYTES_READ;
    return dispatch(*frame);
}

long CIpcTransport::continueIpcRead(unsigned total)
{
    CIpcMessage* frame = nullptr;
    // Allocates the whole frame with the header copied in, so that the body can be read directly
    // into its place.
    long rc = CIpcMessage::buildIpcMessage(frame, m_headerBuffer, CIpcMessage::HEADER_SIZE, total);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcMessage::buildIpcMessage", rc);
        return rc;
    }
    if (frame == nullptr) {
        HVX_LOG_ERROR("CPacketMetaData", GLOBAL_ERROR_BAD_PARAMETER);
        return GLOBAL_ERROR_BAD_PARAMETER;
    }
    // Starts with the 26 header bytes counted as present. Once the read is accepted, record and
    // frame belong to it and are released in finishReadStep.
    auto* record = new CPacketMetaData(reinterpret_cast<unsigned char*>(frame), total, CIpcMessage::HEADER_SIZE);
    rc = m_pSocketTransport->readSocket(frame->body(), total - CIpcMessage::HEADER_SIZE, record);
    if (rc != 0) {
        HVX_LOG_ERROR("CSocketTransport::readSocket", rc);
        // The caller passes on only the error, and finishReadStep then gets the header record, so
        // nobody else would free these two.
        frame->destroyIpcMessage();
        delete record;
    }
    return rc;
}

long CIpcTransport::dispatch(CIpcMessage& frame)
{
    ++m_framesRead;
    observe(false, frame);
    if (frame.messageId == IPC_MSG_IPC_CLOSING) {
        HVX_LOG_DEBUG('I', "The IPC peer is closing the connection");
        // Remembered so that terminateIpcConnection doesn't send a closing message back. The error
        // returned here stops the reading and tells the owner.
        m_peerClosing = true;
        return IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN;
    }
    // Tested before the response bit, so negotiation frames never go through the pending list.
    if (frame.messageId == IPC_MSG_MESSAGE_TYPE_BITMAP)
        return dispatchMessageTypes(frame);
    if (!frame.isResponse()) {
        // The frame is valid only during the call: afterwards finishReadStep frees it, or the next
        // header overwrites it. A receiver that needs it longer must copy it.
        m_pMessageCB->OnIpcMessageReceived(0, &frame, m_pContext);
        return 0;
    }
    // Only a response to a request of ours reaches a requester, through the
    // pointer kept when the request was written.
    IIpcResponseCB* requester = nullptr;
    const long rc = takeResponseInfo(frame.responseInfo(), requester);
    if (rc != 0) {
        HVX_LOG_RC('E', "CIpcTransport::verifyResponseInfo", rc, "response id %u, request id %u dropped",
                   static_cast<unsigned>(frame.messageId), static_cast<unsigned>(frame.requestId));
        // A response nobody waits for, such as one to a deregistered request, costs only that
        // frame; returning 0 keeps the connection reading.
        return 0;
    }
    // This value is a marker and not an object, so it must be tested before the pointer is called
    // through. It sends the response the way of ordinary messages.
    if (requester == IPC_RESPONSE_AS_MESSAGE)
        m_pMessageCB->OnIpcMessageReceived(0, &frame, m_pContext);
    else
        requester->OnIpcResponse(&frame);
    return 0;
}

long CIpcTransport::dispatchMessageTypes(CIpcMessage& frame)
{
    long rc = 0;
    CMessageTypeBitmapTlv message(rc, frame);
    if (rc != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv", rc);
        return rc;
    }
    unsigned types = 0;
    std::string name;
    unsigned policy = 0;
    bool notification = false;
    unsigned sameApp = 0;
    // The bitmap is required. The attributes after it may be absent and then keep the presets
    // above, but one that fails in another way ends the connection's reading.
    if ((rc = message.GetMessageTypeBitmap(types)) != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::GetMessageTypeBitmap", rc);
        return rc;
    }
    if ((rc = message.GetApplicationName(name)) != 0 && !Absent(rc)) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::getApplicationName", rc);
        return rc;
    }
    if ((rc = message.GetActiveClientPolicy(policy)) != 0 && !Absent(rc)) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::GetActiveClientPolicy", rc);
        return rc;
    }
    if ((rc = message.GetNotificationFlag(notification)) != 0 && !Absent(rc)) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::GetNotificationFlag", rc);
        return rc;
    }
    if ((rc = message.GetNumSameAppRegistration(sameApp)) != 0 && !Absent(rc)) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::GetNumSameAppRegistration", rc);
        return rc;
    }
    // A notification describes another application, so this connection's own negotiated types and
    // pending state are left alone.
    if (notification) {
        if (m_pClientCB != nullptr)
            m_pClientCB->OnOtherApplicationNegotiation(types, name, m_pContext);
        else
            HVX_LOG_DEBUG('W', "Bitmap message notification received by a Depot transport");
        return 0;
    }
    // State is updated before the callback, so the owner already sees the new types and a later
    // read failure is reported as an ordinary one.
    m_negotiatedTypes = types;
    m_negotiationPending = false;
    if (m_pClientCB != nullptr)
        m_pClientCB->OnNegotiateMessageTypesComplete(0, types, name, policy, sameApp, m_pContext);
    else
        m_pDepotCB->OnNegotiateMessageTypesRequest(frame, m_pContext);
    return 0;
}

void CIpcTransport::finishReadStep(long result, CPacketMetaData* record)
{
    // Body records and their frames are on the heap and end here, whether the step succeeded or
    // failed. The header record is a member and is only reset. The frame goes first, because the
    // record holds the pointer to it.
    if (record != nullptr && record != &m_headerRecord) {
        auto* frame = reinterpret_cast<CIpcMessage*>(record->GetBuffer());
        if (frame != nullptr)
            frame->destroyIpcMessage();
        delete record;
    }
    m_headerRecord.reset();
    // The connection is being taken down from this side, possibly by the destructor, so the owner
    // is not called and no new read is started.
    if (result == SOCKETTRANSPORT_ERROR_TRANSPORT_TERMINATED)
        return;
    // After a failure no further read is started: the position in the byte stream can no longer be
    // relied on, or the peer is leaving.
    if (result != 0) {
        reportFailure(result);
        return;
    }
    // An owner that closed the connection from inside a callback leaves nothing to read from.
    if (m_pSocketTransport == nullptr)
        return;
    // Closes the cycle: each finished frame leads to the next header read, so exactly one read is
    // outstanding between frames.
    result = m_pSocketTransport->readSocket(m_headerBuffer, CIpcMessage::HEADER_SIZE, &m_headerRecord);
    if (result != 0) {
        HVX_LOG_ERROR("CSocketTransport::readSocket", result);
        reportFailure(result);
    }
}

void CIpcTransport::reportFailure(long result)
{
    // A client waiting for its negotiation gets the failure as that negotiation's result, with no
    // types granted.
    if (m_negotiationPending && m_pClientCB != nullptr) {
        // Cleared before the callback, so that a negotiation started from inside it is not undone
        // on return.
        m_negotiationPending = false;
        std::string noName;
        m_pClientCB->OnNegotiateMessageTypesComplete(result, 0, noName, 0, 0, m_pContext);
        return;
    }
    // The null message marks this as a failure of the connection; receivers must check result
    // before using the frame.
    m_pMessageCB->OnIpcMessageReceived(result, nullptr, m_pContext);
}

// ---- closing ----

long CIpcTransport::terminateIpcConnection(bool waitForPeer, unsigned timeoutMs)
{
    // There is nothing to close, but dropConnection still resets the negotiation state.
    if (m_pSocketTransport == nullptr)
        return dropConnection();
    // Nothing is sent on a connection that never got (or already lost) its socket.
    if (!m_peerClosing && m_pSocketTransport->GetSocket() != -1) {
        HVX_LOG_DEBUG('I', "Closing IPC connection with '%d'ms timeout for peer closure",
                      waitForPeer ? static_cast<int>(timeoutMs) : 0);
        long rc = 0;
        CIpcClosingTlv closing(rc);
        if (rc != 0)
            HVX_LOG_ERROR("CIpcClosingTlv", rc);
        else
            rc = writeBody(closing, "CIpcClosingTlv::getIpcMessage");
        // Waiting makes sense only once the closing message is out, since that is what prompts the
        // peer to close. A timeout is logged and the connection is dropped all the same.
        if (rc == 0 && waitForPeer) {
            rc = m_pSocketTransport->waitForSocketClose(timeoutMs);
            if (rc != 0)
                HVX_LOG_RC('W', "CSocketTransport::waitForSocketClose", rc,
                           "IPC peer has not closed socket. IPC connection will not terminate cleanly. Wait timeout "
                           "was %d ms",
                           static_cast<int>(timeoutMs));
        }
    }
    return dropConnection();
}

long CIpcTransport::dropConnection()
{
    long rc = 0;
    if (m_pSocketTransport != nullptr) {
        // The outstanding read comes back as TRANSPORT_TERMINATED, which the reader ignores.
        rc = m_pSocketTransport->terminateConnection();
        if (rc != 0)
            HVX_LOG_ERROR("CSocketTransport::terminateConnection", rc);
        // Deleted only after termination has handed back the outstanding read, whose completion
        // still uses this object and its header record.
        delete m_pSocketTransport;
        m_pSocketTransport = nullptr;
    }
    // Back to the unconnected state, so that a client can use the same object for a new
    // connectIpc. Pending responses are not cleared here; they stay until deregistered or until
    // the destructor.
    m_negotiatedTypes = 0;
    m_peerClosing = false;
    m_negotiationPending = false;
    m_headerRecord.reset();
    return rc;
}
