#pragma once
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "foundation/CExecutionContext.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CTimer.h"
#include "foundation/ResultCodes.h"
#include "ipc/IIpcResponseCB.h"
#include "ipc/IIpcTransportCB.h"
#include "ipc/ISocketTransportCB.h"
#include "ipc/IpcMessageIds.h"

HVX_DECLARE_COMMON_CODES(IPCDEPOT);
constexpr long IPCDEPOT_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_IPCDEPOT, 0x0A);
constexpr long IPCDEPOT_ERROR_INSTANCE_ALREADY_EXISTS = MakeResultCode(FACILITY_IPCDEPOT, 0x0B);
constexpr long IPCDEPOT_ERROR_TRANSPORT_ALREADY_IN_USE = MakeResultCode(FACILITY_IPCDEPOT, 0x0C);
constexpr long IPCDEPOT_ERROR_NO_LISTENING_TRANSPORT = MakeResultCode(FACILITY_IPCDEPOT, 0x0D);
constexpr long IPCDEPOT_ERROR_UNKNOWN_TRANSPORT = MakeResultCode(FACILITY_IPCDEPOT, 0x0E);
constexpr long IPCDEPOT_ERROR_CB_ALREADY_REGISTERED_FOR_MESSAGE_TYPE = MakeResultCode(FACILITY_IPCDEPOT, 0x0F);
constexpr long IPCDEPOT_ERROR_DID_NOT_BIND_TO_CORRECT_ADDRESS = MakeResultCode(FACILITY_IPCDEPOT, 0x10);
constexpr long IPCDEPOT_ERROR_REQUEST_FOR_NON_EXCL_MSG_TYPE = MakeResultCode(FACILITY_IPCDEPOT, 0x11);
constexpr long IPCDEPOT_ERROR_DID_NOT_BIND_TO_CORRECT_PORT = MakeResultCode(FACILITY_IPCDEPOT, 0x12);

class CIpcTransport;
class CMessageTypeBitmapTlv;
class CTcpListenTransport;
struct CIpcMessage;

// What the agent does with the depot's traffic. Every call comes on the
// thread that steps the depot's execution context; the registration and
// departure calls and the policy query go to the handler of message type 5
// (the registration message's type).
class IIpcDepotMessageCB {
public:
    // A message of a type this handler took. The frame is valid only during
    // the call; setting incapable has the depot answer ACK_DEPOT_INCAPABLE.
    virtual void OnIpcMessage(CIpcMessage& message, bool fromPrincipal, bool fromDiminished, bool fromManagement,
                              bool& incapable) = 0;
    virtual void OnPrincipalAppRegistered(CMessageTypeBitmapTlv& request) = 0;
    virtual void OnPrincipalAppDeparted() = 0;
    virtual void OnMgmtAppRegistered(CMessageTypeBitmapTlv& request) = 0;
    virtual void OnMgmtAppDeparted() = 0;
    virtual void QueryActiveClientPolicy(unsigned& policy) = 0;
    virtual ~IIpcDepotMessageCB() = default;
};

// The agent's listening end of the IPC on 127.0.0.1:29754: one tracked
// connection per client application, each negotiated to the message types
// it may receive. One principal application (type 2) and at most one
// management application (type 11) at a time; a second principal is
// diminished, a second management application is turned away. Messages go
// to the handler registered for their type, or are answered
// ACK_DEPOT_INCAPABLE. The library itself only asks it for the port.
//
// Any local process can connect, so the depot bounds what one can hold: it
// tracks at most MAX_TRACKED_CONNECTIONS connections (a new one takes the
// place of the oldest that has not registered, or is refused when all have),
// and drops a connection that has not registered within
// REGISTRATION_DEADLINE_MS of its accept or that holds part of a frame for
// PARTIAL_FRAME_DEADLINE_MS (checked once a second, on the depot's thread).
// Dropped connections go with the next clean-up.
class CIpcDepot : public CRefCountedSingleton<CIpcDepot>,
                  private IListenSocketTransportCB,
                  private IIpcTransportDepotCB,
                  private ITimerCB {
public:
    enum IPCDEPOT_ID : uint32_t { IPCDEPOT_ID_AGENT = 1 };
    static constexpr unsigned short AGENT_DEPOT_PORT = 29754;

    // Which tracked applications a broadcast reaches, by negotiated types.
    enum APP_FILTER : uint32_t {
        APP_FILTER_ALL = 0,
        APP_FILTER_NOT_PRINCIPAL = 1,
        APP_FILTER_NOT_PRINCIPAL_NOR_DIMINISHED = 2,
        APP_FILTER_NOT_MANAGEMENT = 3,
        APP_FILTER_PRINCIPAL = 4,
        APP_FILTER_PRINCIPAL_OR_DIMINISHED = 5,
        APP_FILTER_MANAGEMENT = 6,
    };

    // Negotiated-type bits that name a role, and the diminished set.
    static constexpr unsigned PRINCIPAL_TYPE_BIT = 1U << 2;
    static constexpr unsigned MANAGEMENT_TYPE_BIT = 1U << 11;
    static constexpr unsigned DIMINISHED_TYPES = 1305;
    // Types an application must take to become principal or management.
    static constexpr unsigned ROLE_REQUIRED_TYPES = (1U << 3) | (1U << 4) | (1U << 12);
    static constexpr unsigned PRINCIPAL_ONLY_TYPE_BIT = 1U << 12;
    static constexpr IPC_MESSAGE_TYPE REGISTRATION_TYPE = static_cast<IPC_MESSAGE_TYPE>(5);

    // Each tracked connection holds five descriptors (its socket and two
    // event pipes): the cap keeps a flood of connections to a few hundred.
    static constexpr size_t MAX_TRACKED_CONNECTIONS = 64;
    static constexpr unsigned REGISTRATION_DEADLINE_MS = 5000;
    static constexpr unsigned PARTIAL_FRAME_DEADLINE_MS = 10000;
    static constexpr unsigned SWEEP_INTERVAL_MS = 1000;

    // One accepted client application.
    class CIpcTransportTracker {
    public:
        CIpcTransportTracker(long& result, CAcceptedSocketInfo& info, IIpcTransportDepotCB* depot, uint32_t peerId);
        virtual ~CIpcTransportTracker();
        CIpcTransportTracker(const CIpcTransportTracker&) = delete;
        CIpcTransportTracker& operator=(const CIpcTransportTracker&) = delete;

        CIpcTransport* GetTransport() const { return m_pTransport; }
        unsigned GetNegotiatedTypes() const { return m_negotiatedTypes; }
        const std::string& GetApplicationName() const { return m_applicationName; }
        uint32_t GetPeerId() const { return m_peerId; }
        bool IsMarkedForDeletion() const { return m_markedForDeletion; }
        // Its registration was answered.
        bool IsRegistered() const { return m_registered; }

    private:
        friend class CIpcDepot;
        using Clock = std::chrono::steady_clock;
        CIpcTransport* m_pTransport = nullptr;
        unsigned m_negotiatedTypes = 0;
        std::string m_applicationName;
        bool m_markedForDeletion = false;
        uint32_t m_peerId = 0;
        bool m_registered = false;
        Clock::time_point m_acceptedAt = Clock::now();
        // When a sweep first saw the partial frame it still holds, and the
        // frame count then (a later frame starts the clock again).
        bool m_partialSeen = false;
        Clock::time_point m_partialSince;
        uint64_t m_framesAtPartial = 0;
    };

    static long CreateSingletonInstance(CIpcDepot*& depot);
    // Depot 1 is the agent's, on port 29754; any other id is refused and
    // leaves port unchanged.
    static long GetDepotPort(IPCDEPOT_ID id, unsigned short& port);
    static long GetDepotToken(std::string& token);
    // Closes and removes the connections marked since the last pass; the
    // agent calls it from its loop, outside any depot callback.
    static void cleanupDepot();

    long initiateIpcListening(CExecutionContext::INSTANCE_ID context, IPCDEPOT_ID id);
    long terminateIpcListening();
    long GetBoundDepotPort(unsigned short& port) const;

    long registerMessageCBInterface(unsigned types, IIpcDepotMessageCB* handler);
    long deregisterMessageCBInterface(IIpcDepotMessageCB* handler, unsigned types);

    // A response goes to the connection its peer id names; anything else is
    // broadcast to every connection that took its type and matches filter.
    long writeIpc(CIpcMessage& message, APP_FILTER filter, unsigned* requestId, bool* sent);
    bool IsAppRegistered(IPC_MESSAGE_TYPE type, APP_FILTER filter) const;
    bool isMatchingTransport(const CIpcTransportTracker& tracker, APP_FILTER filter) const;
    long markTransportForDeletion(CIpcTransportTracker* tracker);
    // The tracked connection with that peer id, marked or not; null when none.
    CIpcTransportTracker* findTracker(uint32_t peerId) const;
    // In accept order; used on the depot's thread only.
    const std::list<CIpcTransportTracker*>& GetTrackers() const { return m_trackers; }

    void deregisterResponseInfo(unsigned requestId);
    void deregisterResponseInfo(const IIpcResponseCB* requester);

    // Drops the connections past their deadlines (the sweep timer runs it).
    void dropOverdueConnections();

#ifdef HVX_TEST_HOOKS
    // Test build only: the cap and both deadlines; 0 restores a default.
    static void SetLimitsForTesting(size_t maxTracked, unsigned registrationMs, unsigned partialFrameMs);
#endif

    // Every frame read or written on a tracked connection, for a peer that
    // records its traffic; the context handed to it is the tracker.
    void setFrameObserver(IIpcFrameObserver* observer);

private:
    friend class CRefCountedSingleton<CIpcDepot>;
    CIpcDepot() = default;
    ~CIpcDepot() override;
    CIpcDepot(const CIpcDepot&) = delete;
    CIpcDepot& operator=(const CIpcDepot&) = delete;

    // The listening transport never reads or writes.
    void OnTransportInitiateComplete(long result) override;
    void OnSocketReadComplete(long result, unsigned char* buffer, unsigned bytes, void* context) override;
    void OnSocketWriteComplete(long result, unsigned char* buffer, unsigned bytes, void* context) override;
    long OnSocketAcceptComplete(long result, CAcceptedSocketInfo& info) override;
    void OnIpcMessageReceived(long result, CIpcMessage* message, void* context) override;
    void OnNegotiateMessageTypesRequest(CIpcMessage& message, void* context) override;
    void OnTimerExpired(void* context, unsigned long timerId) override;

    bool isTracked(const CIpcTransportTracker* tracker) const;
    IIpcDepotMessageCB* handlerFor(unsigned type) const;
    long listenOnAgentAddress();
    long relisten();
    // Answers an unhandled message with ACK_DEPOT_INCAPABLE carrying its id.
    long sendIncapableResponse(CIpcTransportTracker& tracker, CIpcMessage& message, const std::string& peerName);
    // Tells every other negotiated connection of tracker's types and name.
    void notifyOthers(const CIpcTransportTracker& tracker);
    void discardNegotiation(CIpcTransportTracker* tracker);
    void eliminateMarkedTransports();
    // Makes room for one more connection: false when every tracked one has
    // registered and the cap is reached.
    bool makeRoomForConnection();
    long startSweepTimer(CExecutionContext::INSTANCE_ID context);

    CTcpListenTransport* m_pListenTransport = nullptr;
    uint32_t m_nextPeerId = 1;
    std::string m_token;
    std::list<CIpcTransportTracker*> m_trackers;
    std::map<unsigned, IIpcDepotMessageCB*> m_handlers;
    IIpcFrameObserver* m_pFrameObserver = nullptr;
    CInstanceSmartPtr<CExecutionContext> m_context;
    std::unique_ptr<CTimer> m_pSweepTimer;
    // Connections turned away or dropped, for the logs' back-off.
    unsigned m_refusedConnections = 0;
    unsigned m_droppedConnections = 0;

    static inline bool sm_bTransportsToDelete = false;
};
