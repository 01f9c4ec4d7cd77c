#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/VPNStats.h"
#include "apitypes/ApiTypes.h"
#include "connect/IConnectAgent.h"
#include "foundation/CManualLock.h"
#include "foundation/SecureString.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/IpcMessageIds.h"

class ApiIpc;
class ApiThread;
class CCEvent;
class ClientIfcBase;
class ConnectIfcData;
class CStartParameters;
class ConnectPromptInfo;
class MsgWithArg;
class ProxyIfc;
struct CIpcMessage;
enum ConnectPromptType : int32_t;
enum VPNCON_SUBSTATE : uint32_t;

// The library's facade towards the agent service: owns the IPC client and its
// thread, keeps the agent's last state and the connection flags, relays what
// the agent reports to the client, and offers the requests that go to the agent.
class AgentIfc : public IConnectAgent {
public:
    static const std::string ms_GUI;
    static const std::string ms_CLI;
    static const std::string ms_MGMT;

    // How long the requests below wait for the agent's answer.
    static constexpr unsigned CONNECT_HOST_WAIT_MS = 60000;
    static constexpr unsigned AGENT_CONNECT_WAIT_MS = 60000;
    static constexpr unsigned SSO_TOKEN_DECODE_WAIT_MS = 3000;

    explicit AgentIfc(ClientIfcBase* client);
    ~AgentIfc() override;
    AgentIfc(const AgentIfc&) = delete;
    AgentIfc& operator=(const AgentIfc&) = delete;

    // Starts the IPC thread and returns once its first attempt ended: true
    // when the agent is connected. False at once when the IPC client or its
    // thread could not be made.
    bool AgentAttach(bool full, bool management);
    void AgentDetach();
    // Lets go of what the IPC client put on the process's "API" execution
    // context (AgentAttach put it there); nothing while the IPC thread runs.
    void releaseContext();
    // Whether no IPC thread of this interface can run any more: none was
    // started, or it has been joined.
    bool isIpcThreadGone();
    // Whether the caller is this interface's IPC thread, which must never
    // wait for a report of the agent: it is the one that would read it.
    bool isIpcThread() const override;
    // The IPC thread lost its connection to the agent (not a detach): the
    // requests waiting for an answer end now, no tunnel is known any more
    // (the state counts as Disconnected until the agent reports again), and
    // the client hears of it, so that neither a connect attempt nor a tunnel
    // state goes on without the agent.
    void ipcConnectionLost();
    bool createAttachEvent();
    long activateAttachEvent();
    void deleteAttachEvent();
    // Virtual, with isConnectedToAgent and getCurrentState, so that a test
    // can stand in for the agent the connect thread watches.
    bool IsIpcThreadRunning() override;

    // Agent state. False for a report held back (a session taken back),
    // which is not recorded.
    bool setState(STATE state, VPNCON_SUBSTATE subState, bool initial);
    void setCurrentState(STATE state);
    void setCurrentSubState(VPNCON_SUBSTATE subState);
    STATE getCurrentState() override;
    VPNCON_SUBSTATE getCurrentSubState() override;
    VPNCON_SUBSTATE getPreviousSubState();
    void setMgmtTunState(STATE state, VPNCON_SUBSTATE subState);
    STATE getCurrentMgmtTunState();
    VPNCON_SUBSTATE getCurrentMgmtTunSubState();
    static VPNState convertToVPNState(STATE state);
    static VPNSubState convertToVPNSubState(VPNCON_SUBSTATE subState);
    static std::string getStateText(STATE state, VPNCON_SUBSTATE subState, NETENV_STATE environment);
    std::string getStateText() override;
    bool isTunnelActive();

    // Flags.
    void setConnectedToAgent(bool connected);
    bool isConnectedToAgent() override;
    void setFullAgentConnection(bool full);
    bool isFullAgentConnection();
    void setMgmtAgentConnection(bool management);
    bool isMgmtAgentConnection();
    void setConnectRequestPending(bool pending);
    bool isConnectRequestPending();
    void setTerminateRequestPending(bool pending);
    bool isTerminateRequestPending();
    bool isAgentRequestPending() const { return m_bAgentRequestPending.load(); }
    void SetConnectionFailure(CONNECT_FAILURE_REASON reason);
    CONNECT_FAILURE_REASON GetConnectionFailure(bool clear);
    // Written by the client's startStats and stopStats.
    void setStatsDeliveryEnabled(bool enabled) { m_bStatsDeliveryEnabled.store(enabled); }

    // Requests.
    bool disconnect() override;
    // The end of a connect attempt for the agent, decided in one step with
    // the recording of its reports (setState). A tunnel it reported up is
    // the user's to disconnect: it is asked to, and the state counts as
    // Disconnecting. A session it was handed (downloader arguments, start
    // parameters) and has not reported up or down for is taken back with a
    // disconnect it always gets, whatever state it still reports; so is
    // whatever it runs for an attempt still under way. The user has heard the
    // end already, so its reports are held back until it reports
    // Disconnected (or TAKE_BACK_HOLD_MS passed), also across a later
    // hand-over, and the state counts as Disconnected meanwhile. Otherwise
    // disconnect().
    AttemptEnd endAttempt(bool underWay) override;
    // The agent was given the session of the attempt.
    void sessionHandedOver() override;
    // A session handed over that the agent has not reported Connected or Disconnected for.
    bool isSessionHandedOver() override;
    unsigned takeBackHeldMs() override;
    static constexpr unsigned TAKE_BACK_HOLD_MS = 10000;
    void resetStats();
    VPNStats getStats();
    bool exportStats(const std::string& path);
    // Queues a copy of message; the caller keeps its frame. Virtual so that a
    // test can stand in for the agent.
    long SendIpcMessageToAgent(CIpcMessage& message) override;
    void setHostSelection(const std::string& host);
    // Asks the agent to store the global preferences; false (and the
    // application told) when the request could not be made.
    bool saveGlobalPreferences();

    // Requests that wait for the agent's answer. The waiting thread is never
    // the IPC thread, which delivers the answers through the activate/on
    // entries. Each request resets its event and drops the previous answer
    // before it is sent, so a late answer never satisfies the next request.
    long SendStartParams(const START_PARAMS& parameters) override;
    // Tunnel scope added; also the connection manager's one-way notices.
    long sendPreTunnelNotification(CNotifyAgentPreTunnelTlv& notification) override;
    // 0 once the answer for this host arrived; it is then the stored response.
    long notifyAgentOfConnectHost(const std::string& host, const std::string& profile, const std::string& protocol,
                                  bool determineProxy) override;
    // A cancelled connect attempt: its connect-host and agent-connect waits
    // end at once without an answer, and a connect-host request of it is not
    // sent, until the next attempt clears it.
    void setConnectAttemptCancelled(bool cancelled) override;
    long buildAgentConnectNotifyRequestTLV(const std::string& host, const std::string& profile,
                                           const std::string& protocol, bool determineProxy);
    void activateAgentConnectNotifyResponseEvent(CNotifyAgentPreTunnelTlv& message);
    static long processAgentConnectNotifyResponseTLV(const CNotifyAgentPreTunnelTlv& message,
                                                     AGENT_NOTIFY_CONNECT_RESPONSE& response);
    long isNotifyAgentResponseMatchingRequest(const std::string& host, bool& matches);
    void setAgentConnectNotifyResponsePending(bool pending);
    AGENT_NOTIFY_CONNECT_RESPONSE getAgentConnectNotifyResponse() override;
    // Keeps a copy of the connection manager's record (replacing an earlier
    // one); the agent-connect request sends the copy and the agent's answer
    // is applied to it.
    void setConnectIfcData(ConnectIfcData& data) override;
    // The copy (null before the first set); the requester reads it once
    // sendAgentConnectIfcRequest has returned, the IPC thread under the lock.
    ConnectIfcData* getConnectIfcData() override { return m_pConnectIfcData.get(); }
    CManualLock& getConnectIfcDataLock() override { return m_connectIfcDataLock; }
    // Fails at once, without waiting, when the request could not be sent.
    long sendAgentConnectIfcRequest(AgentConnectRequestType type) override;
    long activateAgentConnectResponseEvent();
    long decodeSSOToken(const std::string& encoded, std::string& decoded);
    void onSSOTokenDecoded(std::string decoded);

#ifdef HVX_TEST_HOOKS
    // Test build only: every answer wait above is divided by divisor (1 restores them).
    static void SetRequestWaitDivisorForTesting(unsigned divisor);
    // Test build only: an agent-connect request waits for its answer.
    bool AgentConnectRequestActiveForTesting() const { return m_bAgentConnectRequestActive.load(); }
#endif

    // Relays from the agent side to the client.
    void deliverStats(VPNStats& stats);
    void sendNotice(const std::string& text, MessageType type, bool clearLast);
    void sendFailureNotice(const std::string& text, WMHintReason reason);
    void exitNotice(const std::string& text, int code);
    void sendDuplicateNotice();
    void sendOtherAppRegNotice(const std::string& applicationName, bool full);
    void sendServiceStatus(const VpnApprovalStatus& status);
    void requestConnect();
    bool isOperatingMode(OperatingMode mode);
    void setOperatingMode(OperatingMode mode);
    void unsetOperatingMode(OperatingMode mode);
    bool suppressTerminateErrorPopup(int type);

    // Relays for the agent's messages (AgentIfcRelays.cpp).
    void sendNotice(MsgWithArg& message, MessageType type, bool clearLast);
    // False while the service is not ready: the prompt then waits with the caller.
    bool sendProxyPrompts(ConnectPromptInfo& prompt);
    // Keeps a copy of the proxy the agent asked about (null drops it).
    void setProxy(const ProxyIfc* proxy) override;
    ProxyIfc* getProxy() { return m_pProxy.get(); }
    // The user's answer to the agent's proxy prompt: sent to the agent, then the held proxy is dropped.
    void sendResponse(ConnectPromptInfo& answers);
    // Hands a message to the client internals: 0, or GLOBAL_ERROR_UNEXPECTED when not taken.
    long forwardIPCMessage(CIpcMessage* message);
    void setActiveHost(const std::string& host, ConnectProtocolType protocol, bool friendlyNameFound);
    void setExternalSSOLogoutUrl(const std::string& url);
    void startAHS(unsigned int attemptType);
    void signalDisconnectedToEventNtfctnThread();
    void setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type,
                          bool browserForRemediation, bool refreshState);
    NETENV_STATE getCurrentNetEnvState() override;
    NETCTRL_STATE getCurrentNetCtrlState();
    NETWORK_TYPE getCurrentNetType();
    bool isPXBrowserForCPRemediation();
    bool CanRemediateCaptivePortal();
    bool suppressConnectionErrorPopups();
    bool isLastConnectType(ConnectPromptType type);
    bool isStandaloneConnection();

    // The IPC client, for the layers that read its statistics (may be null).
    ApiIpc* getApiIpc() { return m_pApiIpc.get(); }

private:
    // Serialises the agent-connect request and the start parameters across all clients.
    static CManualLock sm_SendAgentConnectLock;
    static unsigned RequestWaitMs(unsigned nominal);
    // A request's answer wait and the end of the agent: the wait's event is
    // reset under m_flagsLock only while the agent is there (otherwise the
    // request fails at once), and a detach or a lost connection signals every
    // request event under the same lock, so neither is missed by a wait that
    // is about to begin. connection is the one the request went out on.
    long armRequestWait(CCEvent& event, unsigned& connection);
    // GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE for a wait woken because the agent
    // went away (detached, or the connection it was sent on is lost).
    long requestWaitResult(long rc, unsigned connection);
    void wakeRequestWaits(); // m_flagsLock held
    // What a report finds of a session taken back (state and flags locks held):
    // none held, the report held back, or its end, which the user is not
    // told again (recorded as the state).
    enum class TakeBackReport { None, Held, Ended };
    TakeBackReport takeBackReport(STATE state);
    // Whether a hold on a session taken back is in force; one that ran out
    // is dropped (flags lock held).
    bool isTakeBackHeld();
    // The end of an attempt is reported after every state recorded before it
    // has reached the client: waits (at most FORWARDING_WAIT_MS) for the
    // reports being forwarded, unless the caller is the thread forwarding them.
    void awaitReportsForwarded(std::thread::id forwarder);
    static constexpr unsigned FORWARDING_WAIT_MS = 2000;
    long createRequestEvent(std::unique_ptr<CCEvent>& event, const char* name);
    // A graphical client is brought forward for a notice while nothing is connected.
    void showAfterNotice();

    ClientIfcBase* const m_pClient;
    bool m_bConnectedToAgent = false;  // flags lock
    // Whether the first attempt of the IPC thread ended connected [flags lock].
    bool m_bFirstAttemptConnected = false;
    // Set by AgentDetach for good: no IPC thread starts afterwards [flags lock].
    bool m_bDetached = false;
    // Counts the connections to the agent that were lost [flags lock].
    unsigned m_lostConnections = 0;
    bool m_bFullAgentConnection = false;
    bool m_bMgmtAgentConnection = false;
    std::atomic<bool> m_bGui{false};
    std::atomic<bool> m_bAgentRequestPending{false};
    std::atomic<bool> m_bStatsDeliveryEnabled{true};
    bool m_bConnectRequestPending = false;
    bool m_bTerminateRequestPending = false;
    std::unique_ptr<ApiIpc> m_pApiIpc;
    std::unique_ptr<ApiThread> m_pApiThread;
    std::unique_ptr<CCEvent> m_pAttachEvent;
    std::unique_ptr<ProxyIfc> m_pProxy; // IPC thread
    CManualLock m_stateLock;
    CManualLock m_flagsLock;
    STATE m_currentState;
    VPNCON_SUBSTATE m_currentSubState;
    VPNCON_SUBSTATE m_previousSubState;
    STATE m_mgmtTunState;
    VPNCON_SUBSTATE m_mgmtTunSubState;
    CONNECT_FAILURE_REASON m_connectFailure{};

    // Requests with answers.
    std::unique_ptr<CNotifyAgentPreTunnelTlv> m_pConnectHostRequest; // flags lock
    std::unique_ptr<CCEvent> m_pConnectHostResponseEvent;
    std::unique_ptr<CCEvent> m_pAgentConnectResponseEvent;
    std::unique_ptr<ConnectIfcData> m_pConnectIfcData; // m_connectIfcDataLock
    CManualLock m_connectIfcDataLock;
    std::atomic<bool> m_bAgentConnectRequestActive{false};
    AGENT_NOTIFY_CONNECT_RESPONSE m_connectHostResponse; // flags lock
    bool m_bConnectHostResponsePending = false;          // flags lock
    bool m_bConnectAttemptCancelled = false;             // flags lock
    bool m_bSessionHandedOver = false;                   // flags lock
    // Until the agent reported the end of a taken-back session (flags lock).
    std::optional<std::chrono::steady_clock::time_point> m_takeBackUntil;
    // Recorded states not yet handed to the client, and the thread handing
    // them (m_forwardingMutex, taken inside the flags lock or alone).
    std::mutex m_forwardingMutex;
    std::condition_variable m_forwardingDone;
    unsigned m_reportsForwarding = 0;
    std::thread::id m_forwardingThread;
    std::unique_ptr<CCEvent> m_pDecodeEvent;
    SecureString<std::string> m_decodedToken; // state lock
};
