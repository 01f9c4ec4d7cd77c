/*
 * Accepts loopback TCP connections from applications, agrees with each on the message types it
 * gets, and passes frames between them and the registered handlers. An accepted socket becomes a
 * tracker in m_trackers; its negotiation request sets m_negotiatedTypes, which later decides what
 * writeIpc sends to it. A connection that fails or overstays is just marked, and a later
 * cleanupDepot closes and deletes it, so loops over the list and read callbacks still running keep
 * a valid tracker. initiateIpcListening has to succeed before writeIpc sends anything, and
 * terminateIpcListening undoes it, connections included.
 */
#include "ipc/CIpcDepot.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "foundation/CAppLog.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CIpcTransport.h"
#include "ipc/CMessageTypeBitmapTlv.h"
#include "ipc/CSocketTransport.h"
#include "ipc/CTcpListenTransport.h"
#include "net/CIPAddr.h"

namespace {
constexpr unsigned char kLoopback[4] = {127, 0, 0, 1};
constexpr int kListenBacklog = 5;
constexpr unsigned kCloseWaitMs = 5000;
// Announced to the others in place of the real types when the principal application leaves; see
// eliminateMarkedTransports.
constexpr unsigned kAllTypes = 0xFFFFFFFFU;
// Goes out as the principal's name in the negotiation reply while no other live connection holds
// that role.
const char* const kUndefinedPrincipal = "undefined";

// True when every bit asked for is present, not just one of them: types 6 has bits 2, but not bits
// 10, because 8 is missing.
bool Has(unsigned types, unsigned bits) { return (types & bits) == bits; }

// The port of a bound IPv4 or IPv6 address, host order; 0 for another family.
unsigned short PortOf(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}
// Type 3 gives 8. A type above the maximum gives 0 instead of being shifted, so a mask test on it
// fails and no connection matches.
unsigned TypeBit(unsigned type) { return type <= IPC_MSG_TYPE_MAX ? 1U << type : 0; }

// A flood of connections must not flood the log as well: the 1st, 2nd, 4th,
// 8th... of a kind is logged, with the count so far.
bool WorthLogging(unsigned count) { return count != 0 && (count & (count - 1)) == 0; }

constexpr unsigned long kSweepTimerId = 1;
// The limits are variables rather than constants so that SetLimitsForTesting can change them; the
// code below must read these and not the class constants.
size_t s_maxTracked = CIpcDepot::MAX_TRACKED_CONNECTIONS;
unsigned s_registrationDeadlineMs = CIpcDepot::REGISTRATION_DEADLINE_MS;
unsigned s_partialFrameDeadlineMs = CIpcDepot::PARTIAL_FRAME_DEADLINE_MS;
} // namespace

#ifdef HVX_TEST_HOOKS
void CIpcDepot::SetLimitsForTesting(size_t maxTracked, unsigned registrationMs, unsigned partialFrameMs)
{
    // Zero puts the default back, so a test can undo its own change with three zeros.
    s_maxTracked = maxTracked != 0 ? maxTracked : MAX_TRACKED_CONNECTIONS;
    s_registrationDeadlineMs = registrationMs != 0 ? registrationMs : REGISTRATION_DEADLINE_MS;
    s_partialFrameDeadlineMs = partialFrameMs != 0 ? partialFrameMs : PARTIAL_FRAME_DEADLINE_MS;
}
#endif

// ---- tracker ----

CIpcDepot::CIpcTransportTracker::CIpcTransportTracker(long& result, CAcceptedSocketInfo& info,
                                                      IIpcTransportDepotCB* depot, uint32_t peerId)
    : m_peerId(peerId)
{
    if (depot == nullptr) {
        result = IPCDEPOT_ERROR_BAD_PARAMETER;
        return;
    }
    result = 0;
    // The tracker hands itself over along with the depot; the depot's callbacks cast their context
    // back to a tracker. On failure the transport object is still held here, and deleting the
    // tracker frees it.
    m_pTransport = new CIpcTransport(result, info, depot, this);
    if (result != 0)
        HVX_LOG_ERROR("CIpcTransport::CIpcTransport", result);
}

CIpcDepot::CIpcTransportTracker::~CIpcTransportTracker()
{
    delete m_pTransport;
    m_pTransport = nullptr;
}

// ---- singleton and statics ----

long CIpcDepot::CreateSingletonInstance(CIpcDepot*& depot)
{
    depot = nullptr;
    // The lock covers both the check and the registration, so two callers cannot both find the
    // place free. On refusal the caller's pointer stays null.
    CManualLockGuard guard(sm_instanceLock);
    if (!isFree())
        return IPCDEPOT_ERROR_INSTANCE_ALREADY_EXISTS;
    auto* created = new CIpcDepot();
    registerInstance(created);
    depot = created;
    return 0;
}

CIpcDepot::~CIpcDepot()
{
    CManualLockGuard guard(sm_instanceLock);
    // The timer goes first because its callback walks m_trackers, then the listener, which would
    // otherwise still add to the list. Only after that are the trackers deleted.
    m_pSweepTimer.reset();
    delete m_pListenTransport;
    m_pListenTransport = nullptr;
    for (CIpcTransportTracker* tracker : m_trackers)
        delete tracker;
    m_trackers.clear();
    m_handlers.clear();
}

long CIpcDepot::GetDepotPort(IPCDEPOT_ID id, unsigned short& port)
{
    if (id != IPCDEPOT_ID_AGENT)
        return IPCDEPOT_ERROR_BAD_PARAMETER;
    // This is the fixed port an application should connect to, whether or not a depot is
    // listening. GetBoundDepotPort reports what the socket really has.
    port = AGENT_DEPOT_PORT;
    return 0;
}

long CIpcDepot::GetDepotToken(std::string& token)
{
    // Held while the token is copied out, so the instance cannot be replaced between the null
    // check and the read.
    CManualLockGuard guard(sm_instanceLock);
    if (sm_pInstance == nullptr)
        return IPCDEPOT_ERROR_NO_INSTANCE;
    token = sm_pInstance->m_token;
    return 0;
}

void CIpcDepot::cleanupDepot()
{
    // Keeps an idle call cheap: the instance is looked up only after something was marked. If no
    // instance is found the flag stays set, so a later call tries again.
    if (!sm_bTransportsToDelete)
        return;
    CInstanceSmartPtr<CIpcDepot> depot(acquireInstance());
    if (depot == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<CIpcDepot>", IPCDEPOT_ERROR_NO_INSTANCE);
        return;
    }
    depot->eliminateMarkedTransports();
}

// ---- listening ----

long CIpcDepot::initiateIpcListening(CExecutionContext::INSTANCE_ID context, IPCDEPOT_ID id)
{
    // On failure terminateIpcListening is called below with this lock still held, and it takes the
    // same lock, so the lock must allow re-entry by the same thread.
    CManualLockGuard guard(sm_instanceLock);
    if (m_pListenTransport != nullptr)
        return IPCDEPOT_ERROR_TRANSPORT_ALREADY_IN_USE;
    if (id != IPCDEPOT_ID_AGENT)
        return IPCDEPOT_ERROR_BAD_PARAMETER;

    long rc = 0;
    // Stored in the member before rc is looked at, so that the roll-back below finds and deletes a
    // listener whose construction or binding failed. Without that, a second attempt would be
    // refused as already in use.
    m_pListenTransport = new CTcpListenTransport(rc, context, this);
    if (rc != 0)
        HVX_LOG_ERROR("CTcpListenTransport", rc);
    else
        rc = listenOnAgentAddress();
    if (rc == 0)
        rc = startSweepTimer(context);
    if (rc != 0) {
        const long stopped = terminateIpcListening();
        if (stopped != 0)
            HVX_LOG_ERROR("CIpcDepot::terminateIpcListening", stopped);
    }
    return rc;
}

long CIpcDepot::listenOnAgentAddress()
{
    // Needs m_pListenTransport to be set. It serves both the first start and relisten, so both get
    // the same check of the bound address.
    CIPAddr loopback;
    long rc = loopback.setIPAddress(kLoopback, sizeof(kLoopback));
    if (rc != 0) {
        HVX_LOG_ERROR("CIPAddr::setIPAddress", rc);
        return rc;
    }
    rc = m_pListenTransport->initiateListening(loopback, AGENT_DEPOT_PORT, kListenBacklog);
    if (rc != 0) {
        HVX_LOG_ERROR("CTcpListenTransport::initiateListening", rc);
        return rc;
    }

    // Asks the socket where it really ended up instead of relying on the request. Address and port
    // have separate error codes, and for a family other than IPv4 or IPv6 PortOf would return 0,
    // which cannot pass as the expected port.
    const sockaddr_storage& bound = m_pListenTransport->GetLocalAddress();
    CIPAddr address;
    if (address.setIPAddress(reinterpret_cast<const sockaddr&>(bound)) != 0 || address != loopback)
        return IPCDEPOT_ERROR_DID_NOT_BIND_TO_CORRECT_ADDRESS;
    if (PortOf(bound) != AGENT_DEPOT_PORT)
        return IPCDEPOT_ERROR_DID_NOT_BIND_TO_CORRECT_PORT;
    return 0;
}

long CIpcDepot::startSweepTimer(CExecutionContext::INSTANCE_ID context)
{
    // The timer runs on this context's timer list, so the reference is kept in m_context for as
    // long as the timer exists.
    m_context.AttachInstance(CExecutionContext::acquireInstance(context));
    if (m_context == nullptr) {
        HVX_LOG_ERROR("CExecutionContext::acquireInstance", IPCDEPOT_ERROR_NOT_INITIALIZED);
        return IPCDEPOT_ERROR_NOT_INITIALIZED;
    }
    long rc = 0;
    ITimerCB* callback = this;
    // If creating or starting the timer fails, nothing is undone here; initiateIpcListening sees
    // the error and tears down timer, context and listener together.
    m_pSweepTimer = std::make_unique<CTimer>(rc, m_context->GetTimerList(), callback, nullptr, kSweepTimerId);
    if (rc == 0)
        rc = m_pSweepTimer->StartTimer(SWEEP_INTERVAL_MS);
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::StartTimer", rc);
    return rc;
}

void CIpcDepot::OnTimerExpired(void*, unsigned long)
{
    // Each sweep starts the timer for the next one afterwards, so the interval counts from the end
    // of a sweep. A deadline is therefore noticed at the first sweep after it passes, not at the
    // exact moment.
    dropOverdueConnections();
    const long rc = m_pSweepTimer->StartTimer(SWEEP_INTERVAL_MS);
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::StartTimer", rc);
}

long CIpcDepot::terminateIpcListening()
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_IPC, 1, "terminateIpcListening");
    CManualLockGuard guard(sm_instanceLock);
    // The timer goes before the context it runs on.
    m_pSweepTimer.reset();
    m_context.AttachInstance(nullptr);
    long rc = 0;
    // The listener goes before the connections, so none can be added while the loop below empties
    // the list.
    if (m_pListenTransport != nullptr) {
        rc = m_pListenTransport->terminateListening();
        if (rc != 0)
            HVX_LOG_ERROR("CTcpListenTransport::terminateListening", rc);
        delete m_pListenTransport;
        m_pListenTransport = nullptr;
    }
    while (!m_trackers.empty()) {
        CIpcTransportTracker* tracker = m_trackers.front();
        // Taken off the list before it is closed: a callback that arrives during the close then
        // fails isTracked, and the tracker cannot be marked or found any more while it is being
        // deleted.
        m_trackers.pop_front();
        rc = tracker->m_pTransport->terminateIpcConnection(false, kCloseWaitMs);
        if (rc != 0)
            HVX_LOG_ERROR("CIpcTransportTracker::terminateIpcConnection", rc);
        delete tracker;
    }
    return rc;
}

long CIpcDepot::GetBoundDepotPort(unsigned short& port) const
{
    // The caller gets 0 along with the error when nothing is listening.
    port = 0;
    if (m_pListenTransport == nullptr)
        return IPCDEPOT_ERROR_NO_LISTENING_TRANSPORT;
    port = PortOf(m_pListenTransport->GetLocalAddress());
    return 0;
}

void CIpcDepot::OnTransportInitiateComplete(long)
{
    HVX_LOG_ERROR("CIpcDepot::OnTransportInitiateComplete", IPCDEPOT_ERROR_NOT_IMPLEMENTED);
}

void CIpcDepot::OnSocketReadComplete(long, unsigned char*, unsigned, void*)
{
    HVX_LOG_ERROR("CIpcDepot::OnSocketReadComplete", IPCDEPOT_ERROR_NOT_IMPLEMENTED);
}

void CIpcDepot::OnSocketWriteComplete(long, unsigned char*, unsigned, void*)
{
    HVX_LOG_ERROR("CIpcDepot::OnSocketWriteComplete", IPCDEPOT_ERROR_NOT_IMPLEMENTED);
}

// An aborted connection can leave the listening socket unusable: listen anew.
long CIpcDepot::relisten()
{
    CManualLockGuard guard(sm_instanceLock);
    // Not an error: without a listener there is nothing to restore.
    if (m_pListenTransport == nullptr)
        return 0;
    // A failed close is logged and listening is tried all the same. Connections already accepted
    // keep their trackers and are not touched.
    const long rc = m_pListenTransport->terminateListening();
    if (rc != 0)
        HVX_LOG_ERROR("CTcpListenTransport::terminateListening", rc);
    return listenOnAgentAddress();
}

long CIpcDepot::OnSocketAcceptComplete(long result, CAcceptedSocketInfo& info)
{
    if (result != 0) {
        HVX_LOG_ERROR("CTcpListenTransport::OnSocketAcceptComplete", result);
        // Other accept errors leave the listener as it is; the original result is returned even
        // when listening anew worked.
        if (info.GetError() == ECONNABORTED)
            relisten();
        return result;
    }
    if (!makeRoomForConnection())
        return GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE; // the listener closes the socket
    long rc = 0;
    auto* tracker = new CIpcTransportTracker(rc, info, this, m_nextPeerId);
    // The tracker is not in the list yet, so it is deleted directly instead of being marked.
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcTransportTracker", rc);
        delete tracker;
        return rc;
    }
    // After 4294967295 the counter would become 0 and moves on to 1, so a wrap does not hand out 0
    // as a peer id.
    if (++m_nextPeerId == 0)
        m_nextPeerId = 1;
    // Observer and list entry both come before the first read: a frame may arrive at once, and
    // OnIpcMessageReceived discards what comes from a tracker it does not find in the list.
    tracker->m_pTransport->setFrameObserver(m_pFrameObserver);
    m_trackers.push_back(tracker);
    rc = tracker->m_pTransport->initiateIpcReads();
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcTransport::initiateIpcReads", rc);
        // The tracker owns the connection by now, so a failed start is handled by marking it, and
        // the accept still returns 0.
        markTransportForDeletion(tracker);
    }
    return 0;
}

bool CIpcDepot::makeRoomForConnection()
{
    // Marked connections do not count as live, and since new ones are appended, the first
    // unregistered one found is the oldest. With a limit of 3 and three live connections, the
    // newcomer is refused if all three are registered; otherwise the oldest unregistered one is
    // marked and the newcomer gets in.
    size_t live = 0;
    CIpcTransportTracker* oldestUnregistered = nullptr;
    for (CIpcTransportTracker* tracker : m_trackers) {
        if (tracker->m_markedForDeletion)
            continue;
        ++live;
        if (oldestUnregistered == nullptr && !tracker->m_registered)
            oldestUnregistered = tracker;
    }
    if (live < s_maxTracked)
        return true;
    if (oldestUnregistered == nullptr) {
        if (WorthLogging(++m_refusedConnections))
            HVX_LOG_DEBUG('W',
                          "Connection refused: %zu registered applications already connected (%u refused so far)",
                          live, m_refusedConnections);
        return false;
    }
    // An application registers as soon as it connects: one that has not
    // yet is the least likely to be a real client.
    if (WorthLogging(++m_droppedConnections))
        HVX_LOG_DEBUG('W', "Dropping unregistered connection %u to make room for a new one (%u dropped so far)",
                      static_cast<unsigned>(oldestUnregistered->m_peerId), m_droppedConnections);
    // The marked connection stays in the list until the next clean-up, so the list can for a while
    // be longer than the limit.
    markTransportForDeletion(oldestUnregistered);
    return true;
}

void CIpcDepot::dropOverdueConnections()
{
    using Clock = CIpcTransportTracker::Clock;
    // One reading of the clock serves the whole pass. Two deadlines apply: an unregistered
    // connection is measured from its acceptance, and any other from the sweep that first saw its
    // current partial frame.
    const Clock::time_point now = Clock::now();
    for (CIpcTransportTracker* tracker : m_trackers) {
        if (tracker->m_markedForDeletion)
            continue;
        const char* reason = nullptr;
        if (!tracker->m_registered &&
            now - tracker->m_acceptedAt >= std::chrono::milliseconds(s_registrationDeadlineMs)) {
            reason = "did not register in time";
        } else if (!tracker->m_pTransport->HasPartialFrame()) {
            // Between frames: forget the earlier sighting, so the next partial frame starts with a
            // fresh deadline.
            tracker->m_partialSeen = false;
        } else if (!tracker->m_partialSeen || tracker->m_framesAtPartial != tracker->m_pTransport->GetFramesRead()) {
            // Starts the clock, or restarts it for a different frame. If a sweep sees a partial
            // frame after 7 complete ones and the next sweep counts 8, the peer is making progress
            // and the time starts over; if it still counts 7, the same frame is pending and its
            // age is checked.
            tracker->m_partialSeen = true;
            tracker->m_partialSince = now;
            tracker->m_framesAtPartial = tracker->m_pTransport->GetFramesRead();
        } else if (now - tracker->m_partialSince >= std::chrono::milliseconds(s_partialFrameDeadlineMs)) {
            reason = "held a partial frame too long";
        }
        if (reason == nullptr)
            continue;
        if (WorthLogging(++m_droppedConnections))
            HVX_LOG_DEBUG('W', "Dropping connection %u, which %s (%u dropped so far). IPC Peer Application Name '%s'",
                          static_cast<unsigned>(tracker->m_peerId), reason, m_droppedConnections,
                          tracker->m_applicationName.empty() ? "unknown" : tracker->m_applicationName.c_str());
        // Marking sets flags and leaves the list alone, so it is fine inside this loop; the
        // connection goes at the next clean-up.
        markTransportForDeletion(tracker);
    }
}

// ---- handlers ----

long CIpcDepot::registerMessageCBInterface(unsigned types, IIpcDepotMessageCB* handler)
{
    if (types == 0 || handler == nullptr)
        return IPCDEPOT_ERROR_BAD_PARAMETER;
    // A first pass looks for conflicts and a second one stores, so a refused call changes nothing.
    // Registering the same handler again for a type is accepted.
    for (unsigned type = 0; type <= IPC_MSG_TYPE_MAX; ++type) {
        if ((types & TypeBit(type)) == 0)
            continue;
        const auto found = m_handlers.find(type);
        if (found != m_handlers.end() && found->second != handler)
            return IPCDEPOT_ERROR_CB_ALREADY_REGISTERED_FOR_MESSAGE_TYPE;
    }
    for (unsigned type = 0; type <= IPC_MSG_TYPE_MAX; ++type) {
        if ((types & TypeBit(type)) != 0)
            m_handlers[type] = handler;
    }
    return 0;
}

long CIpcDepot::deregisterMessageCBInterface(IIpcDepotMessageCB* handler, unsigned types)
{
    if (handler == nullptr || types == 0)
        return IPCDEPOT_ERROR_BAD_PARAMETER;
    // Entries that belong to another handler stay, even when their type is in the mask, so a
    // component cannot remove someone else's registration by accident.
    std::erase_if(m_handlers,
                  [&](const auto& entry) { return entry.second == handler && (types & TypeBit(entry.first)) != 0; });
    return 0;
}

IIpcDepotMessageCB* CIpcDepot::handlerFor(unsigned type) const
{
    const auto found = m_handlers.find(type);
    return found == m_handlers.end() ? nullptr : found->second;
}

void CIpcDepot::setFrameObserver(IIpcFrameObserver* observer)
{
    // Kept for connections still to come, which receive it in OnSocketAcceptComplete; the loop
    // covers those already open.
    m_pFrameObserver = observer;
    for (CIpcTransportTracker* tracker : m_trackers)
        tracker->m_pTransport->setFrameObserver(observer);
}

// ---- trackers ----

bool CIpcDepot::isTracked(const CIpcTransportTracker* tracker) const
{
    // Compares pointers without looking into the tracker, so it can be asked before the context is
    // used. A null pointer gives false.
    return std::find(m_trackers.begin(), m_trackers.end(), tracker) != m_trackers.end();
}

CIpcDepot::CIpcTransportTracker* CIpcDepot::findTracker(uint32_t peerId) const
{
    // Also finds a connection that is marked for deletion; writeIpc does its own search for
    // responses because it must leave those out.
    const auto found = std::find_if(m_trackers.begin(), m_trackers.end(),
                                    [&](const CIpcTransportTracker* t) { return t->m_peerId == peerId; });
    return found == m_trackers.end() ? nullptr : *found;
}

bool CIpcDepot::isMatchingTransport(const CIpcTransportTracker& tracker, APP_FILTER filter) const
{
    const unsigned types = tracker.m_negotiatedTypes;
    const bool principal = Has(types, PRINCIPAL_TYPE_BIT);
    const bool management = Has(types, MANAGEMENT_TYPE_BIT);
    // An exact comparison, unlike the two role tests: an application with one bit more than
    // DIMINISHED_TYPES does not count as diminished.
    const bool diminished = types == DIMINISHED_TYPES;
    switch (filter) {
    case APP_FILTER_ALL:
        return true;
    case APP_FILTER_NOT_PRINCIPAL:
        return !principal;
    case APP_FILTER_NOT_PRINCIPAL_NOR_DIMINISHED:
        return !principal && !diminished;
    case APP_FILTER_NOT_MANAGEMENT:
        return !management;
    case APP_FILTER_PRINCIPAL:
        return principal;
    case APP_FILTER_PRINCIPAL_OR_DIMINISHED:
        return principal || diminished;
    case APP_FILTER_MANAGEMENT:
        return management;
    }
    // Reached for a value that is none of the enumerators; it matches no connection.
    return false;
}

bool CIpcDepot::IsAppRegistered(IPC_MESSAGE_TYPE type, APP_FILTER filter) const
{
    // One and the same connection must have the type and pass the filter; two connections that
    // each meet one half do not add up.
    return std::any_of(m_trackers.begin(), m_trackers.end(), [&](const CIpcTransportTracker* t) {
        return (t->m_negotiatedTypes & TypeBit(type)) != 0 && isMatchingTransport(*t, filter);
    });
}

long CIpcDepot::markTransportForDeletion(CIpcTransportTracker* tracker)
{
    if (!isTracked(tracker))
        return IPCDEPOT_ERROR_UNKNOWN_TRANSPORT;
    // Nothing is closed or freed here, so the caller may go on using the tracker. Marking it twice
    // does no harm.
    tracker->m_markedForDeletion = true;
    sm_bTransportsToDelete = true;
    return 0;
}

void CIpcDepot::discardNegotiation(CIpcTransportTracker* tracker)
{
    // Used for failed reads and writes as well as negotiation, by callers with no result to
    // return. An unknown or null tracker is logged and nothing else happens.
    const long rc = markTransportForDeletion(tracker);
    if (rc != 0)
        HVX_LOG_ERROR("CIpcDepot::markTransportForDeletion", rc);
}

void CIpcDepot::deregisterResponseInfo(unsigned requestId)
{
    // The depot keeps no record of which connection carried a request, so it asks every one of
    // them.
    for (CIpcTransportTracker* tracker : m_trackers)
        tracker->m_pTransport->deregisterResponseInfo(requestId);
}

void CIpcDepot::deregisterResponseInfo(const IIpcResponseCB* requester)
{
    for (CIpcTransportTracker* tracker : m_trackers)
        tracker->m_pTransport->deregisterResponseInfo(requester);
}

void CIpcDepot::notifyOthers(const CIpcTransportTracker& tracker)
{
    for (CIpcTransportTracker* other : m_trackers) {
        // Leaves out the application itself, those about to go and those that have not negotiated
        // yet. The two trailing zeros stand where the negotiation reply carries the policy and the
        // registration count. A failed send is logged but does not mark the receiver.
        if (other == &tracker || other->m_markedForDeletion || other->m_negotiatedTypes == 0)
            continue;
        const long rc = other->m_pTransport->sendMessageTypes(true, tracker.m_negotiatedTypes,
                                                              tracker.m_applicationName, 0, 0);
        if (rc != 0)
            HVX_LOG_RC('E', "CIpcTransportTracker::sendMessageTypes", rc,
                       "Send IPC Peer Application Name '%s'. Negotiating IPC Application Name '%s'.",
                       other->m_applicationName.c_str(), tracker.m_applicationName.c_str());
    }
}

// ---- negotiation ----

void CIpcDepot::OnNegotiateMessageTypesRequest(CIpcMessage& message, void* context)
{
    // Works in a fixed order: read the request, cut the requested types down by what others
    // already hold, store the result, tell the others, reply, and at last inform the registration
    // handler. A failure before the store leaves the tracker's types and name unchanged and marks
    // the connection.
    auto* tracker = static_cast<CIpcTransportTracker*>(context);
    std::string principalName = kUndefinedPrincipal;
    unsigned activeClientPolicy = 0;
    unsigned sameAppRegistrations = 0;

    long rc = 0;
    CMessageTypeBitmapTlv request(rc, message);
    if (rc != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv", rc);
        discardNegotiation(tracker);
        return;
    }
    unsigned types = 0;
    if ((rc = request.GetMessageTypeBitmap(types)) != 0) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::GetMessageTypeBitmap", rc);
        discardNegotiation(tracker);
        return;
    }
    std::string name;
    // A request without a name is accepted and goes on with an empty one; any other error ends the
    // negotiation.
    if ((rc = request.GetApplicationName(name)) != 0 && rc != TLV_ERROR_NO_ATTRIBUTE) {
        HVX_LOG_ERROR("CMessageTypeBitmapTlv::GetApplicationName", rc);
        discardNegotiation(tracker);
        return;
    }
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_IPC, 3, "Negotiate Message Types Request by '%s' for '%Xh'", name.c_str(),
                    types);

    // Compares the request with every other live connection. An existing principal takes bits away
    // from the request, while an existing management application makes the whole request fail if
    // it asks for that role too.
    for (const CIpcTransportTracker* other : m_trackers) {
        if (other == tracker || other->m_markedForDeletion)
            continue;
        if (other->m_applicationName == name)
            ++sameAppRegistrations;
        if (Has(other->m_negotiatedTypes, PRINCIPAL_TYPE_BIT)) {
            principalName = other->m_applicationName;
            if (Has(types, PRINCIPAL_TYPE_BIT)) {
                HVX_LOG_DEBUG('W',
                              "Negotiation by application '%s' diminished due to principal application '%s'. "
                              "Requested message types are '%Xh'.",
                              name.c_str(), principalName.c_str(), types);
                // The principal may have gone without the depot seeing it yet.
                other->m_pTransport->triggerImmediateRead();
                // Taken away only from an application that asked to be principal; one that
                // requested this bit without the principal role keeps it.
                types &= ~PRINCIPAL_ONLY_TYPE_BIT;
            }
            types &= ~PRINCIPAL_TYPE_BIT;
        }
        if (Has(other->m_negotiatedTypes, MANAGEMENT_TYPE_BIT) && Has(types, MANAGEMENT_TYPE_BIT)) {
            HVX_LOG_DEBUG('E',
                          "A management app is already registered. Message type negotiation request discarded. "
                          "Negotiating application is '%s'.",
                          name.c_str());
            discardNegotiation(tracker);
            return;
        }
    }
    // Up to here the tracker was only compared by address. It has to be in the list before
    // anything is written to it.
    if (!isTracked(tracker)) {
        HVX_LOG_DEBUG('E',
                      "Unable to validate the IPC transport. Message type negotiation request discarded. IPC Peer "
                      "Application Name is '%s', principal application is '%s'.",
                      name.c_str(), principalName.c_str());
        discardNegotiation(tracker);
        return;
    }
    // Only an application that takes states, statistics and requests may lead.
    if (!Has(types, ROLE_REQUIRED_TYPES))
        types &= ~(PRINCIPAL_TYPE_BIT | MANAGEMENT_TYPE_BIT);

    // Without a handler for registrations the negotiation still completes, with the policy left at
    // 0 and no role callbacks.
    IIpcDepotMessageCB* registration = handlerFor(REGISTRATION_TYPE);
    if (registration != nullptr)
        registration->QueryActiveClientPolicy(activeClientPolicy);

    // Set before notifyOthers, which reads types and name from the tracker. The name sticks from
    // the first negotiation that gives one; negotiating again can change the types but not the
    // name.
    tracker->m_negotiatedTypes = types;
    if (tracker->m_applicationName.empty())
        tracker->m_applicationName = name;
    notifyOthers(*tracker);
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_IPC, 3, "Negotiated Message Types for '%s' are '%Xh', principal application is '%s'",
                    tracker->m_applicationName.c_str(), types, principalName.c_str());

    rc = tracker->m_pTransport->sendMessageTypes(false, types, principalName, activeClientPolicy,
                                                 sameAppRegistrations);
    // Only a reply that went out counts as registered, which ends the registration deadline and
    // protects the connection from being dropped for a newcomer. A write that would block is also
    // treated as failure here, unlike in writeIpc.
    tracker->m_registered = rc == 0;
    if (rc != 0) {
        HVX_LOG_RC('E', "CIpcTransportTracker::sendMessageTypes", rc,
                   "IPC Peer Application Name is '%s', negotiated message types are '%Xh', principal application "
                   "is '%s'",
                   tracker->m_applicationName.c_str(), types, principalName.c_str());
        discardNegotiation(tracker);
        return;
    }
    if (registration == nullptr)
        return;
    // The handler hears of a role after the reply was sent, and on the basis of the types granted,
    // not those requested.
    if (Has(types, PRINCIPAL_TYPE_BIT))
        registration->OnPrincipalAppRegistered(request);
    if (Has(types, MANAGEMENT_TYPE_BIT))
        registration->OnMgmtAppRegistered(request);
}

// ---- incoming messages ----

void CIpcDepot::OnIpcMessageReceived(long result, CIpcMessage* message, void* context)
{
    auto* tracker = static_cast<CIpcTransportTracker*>(context);
    const std::string peerName =
        tracker != nullptr && !tracker->m_applicationName.empty() ? tracker->m_applicationName : "unknown";

    if (result != 0 || message == nullptr) {
        // A peer that closes down in an orderly way is not worth an error line, but its connection
        // is marked just the same.
        if (result != IPCTRANSPORT_ERROR_PEER_SHUTTING_DOWN)
            HVX_LOG_RC('E', "CIpcTransport::OnSocketReadComplete", result, "IPC Peer Application Name '%s'",
                       peerName.c_str());
        discardNegotiation(tracker);
        return;
    }
    if (!isTracked(tracker)) {
        HVX_LOG_DEBUG('E',
                      "Unable to validate the IPC transport. IPC message type %d, ID %d, discarded. IPC Peer "
                      "Application Name '%s'.",
                      static_cast<int>(message->messageType()), static_cast<int>(message->messageId),
                      peerName.c_str());
        return;
    }
    // The handler's response finds its way back by the peer id.
    if (!message->isResponse() && message->responseCookie != 0)
        message->peerId = tracker->m_peerId;

    const unsigned types = tracker->m_negotiatedTypes;
    bool incapable = true;
    if (IIpcDepotMessageCB* handler = handlerFor(message->messageType()); handler == nullptr) {
        HVX_LOG_DEBUG('W',
                      "No handler registered for message type %d, ID %d, responding with incapable message. IPC "
                      "Peer Application Name '%s'.",
                      static_cast<int>(message->messageType()), static_cast<int>(message->messageId),
                      peerName.c_str());
    } else {
        // The handler may set this back to true to decline a message; the peer then gets the same
        // answer as when no handler exists.
        incapable = false;
        handler->OnIpcMessage(*message, Has(types, PRINCIPAL_TYPE_BIT), types == DIMINISHED_TYPES,
                              Has(types, MANAGEMENT_TYPE_BIT), incapable);
    }
    if (incapable)
        sendIncapableResponse(*tracker, *message, peerName);
}

long CIpcDepot::sendIncapableResponse(CIpcTransportTracker& tracker, CIpcMessage& message,
                                      const std::string& peerName)
{
    long rc = 0;
    CAcknowledge ack(rc, IPC_MSG_ACK_DEPOT_INCAPABLE, message.responseInfo());
    if (rc != 0) {
        HVX_LOG_RC('E', "CAcknowledge::CAcknowledge", rc, "IPC Peer Application Name '%s'", peerName.c_str());
        return rc;
    }
    // The acknowledgement carries the id of the declined message as its value, so the peer can
    // tell which one was meant.
    if ((rc = ack.setAckValue(static_cast<int>(message.messageId))) != 0) {
        HVX_LOG_RC('E', "CAcknowledge::setAckValue", rc, "IPC Peer Application Name '%s'", peerName.c_str());
        return rc;
    }
    CIpcMessage* frame = nullptr;
    if ((rc = ack.getIpcMessage(frame)) != 0) {
        HVX_LOG_RC('E', "CAcknowledge::getIpcMessage", rc, "IPC Peer Application Name '%s'", peerName.c_str());
        return rc;
    }
    rc = tracker.m_pTransport->writeIpc(*frame, nullptr);
    // Freed before rc is examined, so the failure path below does not leave the frame behind.
    frame->destroyIpcMessage();
    if (rc != 0) {
        HVX_LOG_RC('E', "CIpcTransport::writeIpc", rc, "IPC Peer Application Name '%s'", peerName.c_str());
        // A full socket buffer is a passing state, so the connection is kept although this answer
        // is lost.
        if (rc != SOCKETTRANSPORT_ERROR_WRITE_WOULD_BLOCK)
            discardNegotiation(&tracker);
    }
    return rc;
}

// ---- sending ----

long CIpcDepot::writeIpc(CIpcMessage& message, APP_FILTER filter, unsigned* requestId, bool* sent)
{
    if (sent != nullptr)
        *sent = false;
    if (m_pListenTransport == nullptr)
        return IPCDEPOT_ERROR_NOT_INITIALIZED;

    // A response goes to the one connection whose id was stamped on the request in
    // OnIpcMessageReceived; filter and negotiated types play no part. If that application has gone
    // or is marked, the response is refused rather than sent to another.
    if (message.isResponse()) {
        const auto found = std::find_if(m_trackers.begin(), m_trackers.end(), [&](const CIpcTransportTracker* t) {
            return t->m_peerId == message.peerId && !t->m_markedForDeletion;
        });
        if (found == m_trackers.end())
            return IPCDEPOT_ERROR_UNKNOWN_TRANSPORT;
        // Set before the write, so it means that a receiver was found, not that the write
        // succeeded.
        if (sent != nullptr)
            *sent = true;
        const long rc = (*found)->m_pTransport->writeIpc(message, nullptr);
        if (rc != 0) {
            if (rc != SOCKETTRANSPORT_ERROR_WRITE_WOULD_BLOCK)
                markTransportForDeletion(*found);
            HVX_LOG_ERROR("CIpcTransport::writeIpc", rc);
        }
        return rc;
    }

    // Only the request types that a single application answers may expect responses.
    const unsigned type = message.messageType();
    if (message.responseCookie != 0 && type != 2 && type != 11 && type != 12)
        return IPCDEPOT_ERROR_REQUEST_FOR_NON_EXCL_MSG_TYPE;
    // Stays 0 when no connection matches, so a caller who needs to know whether anyone was
    // addressed must look at sent.
    long result = 0;
    for (CIpcTransportTracker* tracker : m_trackers) {
        if (tracker->m_markedForDeletion || (tracker->m_negotiatedTypes & TypeBit(type)) == 0 ||
            !isMatchingTransport(*tracker, filter))
            continue;
        if (sent != nullptr)
            *sent = true;
        const long rc = tracker->m_pTransport->writeIpc(message, requestId);
        if (rc == 0)
            continue;
        HVX_LOG_RC('E', "CIpcTransport::writeIpc", rc, "IPC Peer Application Name '%s'",
                   tracker->m_applicationName.c_str());
        // A blocked write keeps the connection and is reported only if no error was noted before.
        // A harder error overwrites it: if one application blocks and the next one fails, the
        // caller gets the failure, in either order. The loop goes on regardless, so one bad
        // connection does not keep the message from the others.
        if (rc == SOCKETTRANSPORT_ERROR_WRITE_WOULD_BLOCK) {
            if (result == 0)
                result = rc;
            continue;
        }
        const long marked = markTransportForDeletion(tracker);
        result = marked != 0 ? marked : rc;
    }
    return result;
}

// ---- clean-up ----

void CIpcDepot::eliminateMarkedTransports()
{
    // Departures are collected during the loop and reported after it, so handler code does not run
    // while the iterator is in use, and one pass reports each role at most once.
    bool principalLeft = false;
    bool managementLeft = false;
    bool skipped = false;
    for (auto it = m_trackers.begin(); it != m_trackers.end();) {
        CIpcTransportTracker* tracker = *it;
        if (!tracker->m_markedForDeletion) {
            ++it;
            continue;
        }
        // Its reader is still running: the connection cannot go yet.
        if (tracker->m_pTransport->IsInReadCallback()) {
            skipped = true;
            ++it;
            continue;
        }
        // Erased before closing, which yields the next iterator and hides the tracker from
        // isTracked; this function alone still holds it until the delete below.
        it = m_trackers.erase(it);
        const long rc = tracker->m_pTransport->terminateIpcConnection(false, kCloseWaitMs);
        if (rc != 0)
            HVX_LOG_RC('E', "CIpcTransportTracker::terminateIpcConnection", rc, "IPC Peer Application Name '%s'",
                       tracker->m_applicationName.c_str());
        // An application that held no types was not announced to the others as a participant, so
        // its departure is not announced either.
        if (tracker->m_negotiatedTypes != 0) {
            const bool principal = Has(tracker->m_negotiatedTypes, PRINCIPAL_TYPE_BIT);
            principalLeft = principalLeft || principal;
            managementLeft = managementLeft || Has(tracker->m_negotiatedTypes, MANAGEMENT_TYPE_BIT);
            // The tracker's own field is reused as the content of the announcement: all bits when
            // the principal left, 0 for anyone else. Both role tests must therefore come before
            // this line.
            tracker->m_negotiatedTypes = principal ? kAllTypes : 0;
            notifyOthers(*tracker);
        }
        delete tracker;
    }
    // A skipped connection is taken on the next pass, without waiting for another marking.
    sm_bTransportsToDelete = skipped;

    // Looked up after the connections are gone and the flag is updated, so the handler sees the
    // depot in its new state when it is told of a departure.
    IIpcDepotMessageCB* registration = handlerFor(REGISTRATION_TYPE);
    if (registration == nullptr)
        return;
    if (principalLeft)
        registration->OnPrincipalAppDeparted();
    if (managementLeft)
        registration->OnMgmtAppDeparted();
}
