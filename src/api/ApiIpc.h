#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/VPNStats.h"
#include "apitypes/ApiTypes.h"
#include "foundation/ApiThread.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/CTimer.h"
#include "foundation/ResultCodes.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/IIpcTransportCB.h"
#include "ipc/IpcMessageIds.h"

class AgentIfc;
class CApiCommandTlv;
class ConnectPromptInfo;
class CProxyAuthentication;
class ProxyIfc;
class CStateTlv;
class CIPCTLV;
class CCEvent;
class CIpcTransport;
class CNotifyAgentPreTunnelTlv;
class CSingletonObfuscationMgr;
class CStartParameters;
struct CIpcMessage;
enum VPNCON_SUBSTATE : uint32_t;

HVX_DECLARE_COMMON_CODES(APIIPC);
constexpr long APIIPC_ERROR_STATE_REQUEST_FAILED = MakeResultCode(FACILITY_APIIPC, 0x0A);
constexpr long APIIPC_ERROR_STATE_NOT_RECEIVED = MakeResultCode(FACILITY_APIIPC, 0x0B);
constexpr long APIIPC_ERROR_INIT_IPC_TIMER_INITIATED = MakeResultCode(FACILITY_APIIPC, 0x0C);
constexpr long APIIPC_ERROR_IPC_TERMINATED = MakeResultCode(FACILITY_APIIPC, 0x0D);
constexpr long APIIPC_ERROR_CHECK_SERVICE_FAILED = MakeResultCode(FACILITY_APIIPC, 0x0E);
constexpr long APIIPC_ERROR_UNKNOWN = MakeResultCode(FACILITY_APIIPC, 0x0F);

// The library's one connection to the agent service, served on the IPC
// thread: attach attempts (connect, negotiate the message types, exchange the
// keys, ask for the first state), re-attach on a back-off timer, termination
// notices, and the send queue through which every message to the agent goes.
// Only the IPC thread creates, uses and deletes the transport.
class ApiIpc : private IIpcTransportCB, public ApiRunnable, private ITimerCB {
public:
    enum DeferredIpcCallbackAction : int { DEFERRED_NONE = 0, DEFERRED_REATTACH = 1, DEFERRED_DROP = 2 };

    // Capability values: the message-type bitmaps the library asks for.
    static constexpr unsigned CAPABILITY_FULL = 5405;       // 0x151D
    static constexpr unsigned CAPABILITY_MANAGEMENT = 7449; // 0x1D19
    static constexpr unsigned CAPABILITY_DIMINISHED = 1305; // 0x519

    static constexpr unsigned long INITIAL_STATE_WAIT_MS = 10000;
    static constexpr unsigned long NEGOTIATION_WAIT_MS = 120000;
    // The first attempt, which attach waits for: an agent that takes the
    // connection and never answers must not hold the application for long.
    static constexpr unsigned long FIRST_NEGOTIATION_WAIT_MS = 10000;
    static constexpr unsigned long NESTED_WAIT_MS = 1000;
    static constexpr unsigned SERVICE_STATUS_WAIT_MS = 10000;
    static constexpr unsigned CLOSE_WAIT_MS = 5000;

    ApiIpc(long& result, AgentIfc* agentIfc, bool fipsMode);
    ~ApiIpc() override;
    ApiIpc(const ApiIpc&) = delete;
    ApiIpc& operator=(const ApiIpc&) = delete;

    void initialize(const std::string& applicationName, bool full, bool management, unsigned applicationMode);
    // Puts this object's events and timers on the "API" execution context
    // (made when there is none), which the IPC thread then steps; done by the
    // attach, since the context is the process's own. 0 or the failure.
    long acquireContext();
    // Takes them off again and lets the context go; only once the IPC thread
    // has ended. Messages queued without them only wait in the queue.
    void releaseContext();
    void run() override;

    void setTerminating(bool terminating);
    bool isTerminating();
    bool IsIpcConnected() const { return m_bConnected.load(); }
    void setDeferredIpcCallbackAction(DeferredIpcCallbackAction action);
    DeferredIpcCallbackAction getAndResetDeferredIpcCallbackAction();
    unsigned getCapability();

    // The send queue. sendIpcMessage always takes the message: it is queued
    // (and written or dropped by the IPC thread) or released at once; the
    // result says whether it was queued and the IPC thread woken.
    bool sendIpcMessage(CIpcMessage* message);
    bool requestCurrentState();
    bool requestSessionInfo();
    bool sendCommand(IPC_MESSAGE_ID id);
    // Hands the agent the preferences of every scope to store globally.
    bool requestPreferenceUpdate();
    bool sendStartParams(CStartParameters& parameters);
    long SendIpcMessageToAgent(CIpcMessage& message);
    long sendPreTunnelNotification(CNotifyAgentPreTunnelTlv& notification);
    // Sends the connection record held by the agent interface; nothing without one.
    // 0 once the held connection record is queued for the agent.
    long processAgentConnectIfcRequest(AgentConnectRequestType type);
    void setHostSelection(const std::string& host);
    // Answers the agent's proxy request (request, else the held one) with the
    // proxy's protected credentials; they never travel or get logged in clear.
    void sendProxyData(ProxyIfc* proxy, CProxyAuthentication* request);
    // Sends the held proxy's credentials for the held request, or the failure notice.
    void processProxyAuth();
    // The agent interface holds it while it hands the user's proxy answer over,
    // so the IPC thread cannot replace the held proxy or request meanwhile.
    std::recursive_mutex& proxyLock() { return m_proxyLock; }
    VPNStats getStats();
    // Exports a snapshot of the statistics (empty path: to the log).
    bool exportStats(const std::string& path);

    // The agent's host-selection request that setHostSelection answers;
    // kept (a copy) until the next one arrives.
    void setPendingHostSelectionRequest(const CIpcMessage& request);

    // The back-off table, indexed by attempt counter - 1 and capped at its end.
    static unsigned long ReattachDelayMs(unsigned attempt, bool noBackoff);

    // Whether a state report moves the session on (logs the transitions that
    // cannot happen).
    static bool isValidStateTransition(STATE current, STATE next, VPNCON_SUBSTATE currentSubState,
                                       VPNCON_SUBSTATE nextSubState, NETENV_STATE environment);

#ifdef HVX_TEST_HOOKS
    // Test build only: every re-attach delay is divided by divisor (1 restores them).
    static void SetReattachDelayDivisorForTesting(unsigned divisor);
    // Test build only: the service check runs even for root.
    static void SetServiceCheckForRootForTesting(bool on);
    // Test build only: how many messages the writer wrote and dropped.
    unsigned WrittenCountForTesting() const { return m_writtenCount.load(); }
    unsigned DroppedCountForTesting() const { return m_droppedCount.load(); }
    // Test build only: the delay of every re-attach timer started so far.
    std::vector<unsigned long> ReattachDelaysForTesting();
    // Test build only: hands message to the dispatcher as the transport would.
    void ReceiveForTesting(CIpcMessage* message) { OnIpcMessageReceived(0, message, nullptr); }
    // Test build only: what the IPC thread does after each step.
    void AfterStepForTesting() { offerPendingProxyPrompt(); }
    // Test build only: the ids of the messages waiting in the send queue.
    std::vector<unsigned> QueuedIdsForTesting();
    std::string ActiveHostForTesting() const { return m_activeHostName; }
    bool HasProxyRequestForTesting() const { return m_pProxyRequest != nullptr; }
    bool HasPendingProxyPromptForTesting() const { return m_pPendingProxyPrompt != nullptr; }
#endif

private:
    // The transport's callbacks, always on the IPC thread.
    void OnIpcMessageReceived(long result, CIpcMessage* message, void* context) override;
    void OnNegotiateMessageTypesComplete(long result, unsigned messageTypes, std::string& applicationName,
                                         unsigned activeClientPolicy, unsigned sameAppRegistrations,
                                         void* context) override;
    void OnOtherApplicationNegotiation(unsigned messageTypes, std::string& applicationName, void* context) override;
    void OnTimerExpired(void* context, unsigned long timerId) override;

    long initiateAgentConnection(bool first);
    long checkService(bool relaunch);
    long connectToAgent();
    long initIpc();
    void processKeyExchange(CIpcMessage* message);

    // The agent's messages, one handler per kind (ApiIpcMessages.cpp).
    void processAcknowledgement(CIpcMessage* message);
    void processVpnStatus(CIpcMessage* message);
    void processUserMessage(CIpcMessage* message);
    void processProxyAuth(CIpcMessage* message);
    void processLocalLan(CIpcMessage* message);
    void processTerminate(CIpcMessage* message);
    void processStateTlv(std::shared_ptr<CStateTlv>& state);
    // What follows a change of the agent's state.
    void onStateChanged(STATE previous, STATE state);
    // The session's figures end (the agent reported Disconnected, or is gone):
    // delivered and exported as they stand, then cleared and delivered again.
    void endSessionStatistics();
    void processSessionInfo(CIpcMessage* message);
    void checkStartBeforeLogonEnd();
    void processAgentConnectIfcResponse(CIpcMessage* message);
    void processInitiateVpn(CIpcMessage* message);
    void processHostSelection(CIpcMessage* message);
    void processNotifyConnectHost(CIpcMessage* message);
    void processConnectFailure(CIpcMessage* message);
    void processDecodeSSOTokenResponse(CIpcMessage* message);
    void processFaultsStatus(CIpcMessage* message);
    void forwardToClient(CIpcMessage* message, const char* failureText);
    // Offers a proxy prompt that waited for the service to be ready.
    void offerPendingProxyPrompt();
    long startInitIpcTimer(bool noBackoff);
    void terminateIpc();
    long nestedEventWaitAndTimerCheck();
    long processDeferredIpcCallbackAction();
    // The termination notice and deferred action that handlers left for the thread's loop.
    void processTerminationAndDeferred();
    long sendTerminationNotice(unsigned long delayMs, const std::string& text, MessageType type, int exitCode);
    // Builds body's frame and queues it: 0, the build failure, or APIIPC_ERROR_UNKNOWN.
    long queueBody(const CIPCTLV& body, const char* className, const char* queueFailure);
    bool checkConnected() const;
    // One pass of the writer: takes the front message, writes or drops it.
    void sendIpcCallbackHandler();
    static void eventCallbackHandler(void* context, int id);
    // A one-shot timer on context 0 that only ends waits.
    long startWaitTimer(std::unique_ptr<CTimer>& timer, unsigned long ms, const char* name);

    CInstanceSmartPtr<CExecutionContext> m_context;
    CIpcTransport* m_pTransport = nullptr;
    std::deque<CIpcMessage*> m_sendQueue;

    // Read by other threads without the lock.
    std::atomic<bool> m_bConnected{false};
    bool m_bNegotiated = false;
    bool m_bKeysExchanged = false;
    bool m_bInitialStateReceived = false;
    bool m_bSessionInfoRequested = false;
    const bool m_bFipsMode;
    bool m_bTerminating = false; // ApiIpc lock
    bool m_bTerminationNoticePending = false;
    bool m_bStoppedByAgent = false;
    bool m_bConnectedOnce = false;
    // The client works over the current connection (attached, not just
    // negotiating); its end is a lost agent. IPC thread only.
    bool m_bAgentInUse = false;
    bool m_bAttachWaiting = false; // during the first attempt; IPC thread only

    std::string m_terminationText;
    MessageType m_terminationType = MSGTYPE_INFO;
    unsigned long m_terminationDelayMs = 0;
    int m_terminationExitCode = 0;
    bool m_bTerminationTextStored = false;

    time_t m_outageStart = 0;
    unsigned m_attachAttempts = 0;

    unsigned m_applicationMode = 0;    // ApiIpc lock
    unsigned m_capability = 0;         // ApiIpc lock
    std::string m_applicationName;     // ApiIpc lock

    AgentIfc* m_pAgentIfc;
    VPNStats m_stats; // ApiIpc lock
    CIpcMessage* m_pHostSelectionRequest = nullptr; // ApiIpc lock
    // Written and read by the IPC thread only.
    std::string m_activeHostName;
    std::recursive_mutex m_proxyLock;
    std::unique_ptr<CProxyAuthentication> m_pProxyRequest; // proxy lock
    std::unique_ptr<ConnectPromptInfo> m_pPendingProxyPrompt;

    std::unique_ptr<CCEvent> m_pSendEvent;
    std::unique_ptr<CCEvent> m_pWakeEvent;
    std::unique_ptr<CTimer> m_pTerminateTimer;
    std::unique_ptr<CTimer> m_pInitIpcTimer;
    CInstanceSmartPtr<CSingletonObfuscationMgr> m_obfuscationMgr;
    CManualLock m_lock;
    DeferredIpcCallbackAction m_deferredAction = DEFERRED_NONE; // ApiIpc lock

#ifdef HVX_TEST_HOOKS
    std::atomic<unsigned> m_writtenCount{0};
    std::atomic<unsigned> m_droppedCount{0};
    std::vector<unsigned long> m_reattachDelays; // ApiIpc lock
#endif
};
