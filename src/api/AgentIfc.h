#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "api/ApiTypes.h"
#include "api/VPNStats.h"
#include "foundation/CManualLock.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/IpcMessageIds.h"

class ApiIpc;
class ApiThread;
class CCEvent;
class ClientIfcBase;
class CNotifyAgentPreTunnelTlv;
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
class AgentIfc {
public:
    static const std::string ms_GUI;
    static const std::string ms_CLI;
    static const std::string ms_MGMT;

    explicit AgentIfc(ClientIfcBase* client);
    virtual ~AgentIfc();
    AgentIfc(const AgentIfc&) = delete;
    AgentIfc& operator=(const AgentIfc&) = delete;

    // Starts the IPC thread and returns once its first attempt ended: true
    // when the agent is connected. False at once when the IPC client or its
    // thread could not be made.
    bool AgentAttach(bool full, bool management);
    void AgentDetach();
    bool createAttachEvent();
    long activateAttachEvent();
    void deleteAttachEvent();
    bool IsIpcThreadRunning();

    // Agent state.
    void setState(STATE state, VPNCON_SUBSTATE subState, bool initial);
    void setCurrentState(STATE state);
    void setCurrentSubState(VPNCON_SUBSTATE subState);
    STATE getCurrentState();
    VPNCON_SUBSTATE getCurrentSubState();
    VPNCON_SUBSTATE getPreviousSubState();
    void setMgmtTunState(STATE state, VPNCON_SUBSTATE subState);
    STATE getCurrentMgmtTunState();
    VPNCON_SUBSTATE getCurrentMgmtTunSubState();
    static VPNState convertToVPNState(STATE state);
    static VPNSubState convertToVPNSubState(VPNCON_SUBSTATE subState);
    static std::string getStateText(STATE state, VPNCON_SUBSTATE subState, NETENV_STATE environment);
    std::string getStateText();
    bool isTunnelActive();

    // Flags.
    void setConnectedToAgent(bool connected);
    bool isConnectedToAgent();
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
    bool disconnect();
    void resetStats();
    VPNStats getStats();
    bool exportStats(const std::string& path);
    bool SendStartParams(CStartParameters& parameters);
    long SendIpcMessageToAgent(CIpcMessage& message);
    long sendPreTunnelNotification(CNotifyAgentPreTunnelTlv& notification);
    void setHostSelection(const std::string& host);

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
    void setProxy(const ProxyIfc* proxy);
    ProxyIfc* getProxy() { return m_pProxy.get(); }
    // Hands a message to the client internals: 0, or GLOBAL_ERROR_UNEXPECTED when not taken.
    long forwardIPCMessage(CIpcMessage* message);
    void setActiveHost(const std::string& host, ConnectProtocolType protocol, bool friendlyNameFound);
    void setExternalSSOLogoutUrl(const std::string& url);
    void startAHS(unsigned int attemptType);
    void signalDisconnectedToEventNtfctnThread();
    void setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type,
                          bool browserForRemediation, bool refreshState);
    NETENV_STATE getCurrentNetEnvState();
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
    // A graphical client is brought forward for a notice while nothing is connected.
    void showAfterNotice();

    ClientIfcBase* const m_pClient;
    bool m_bConnectedToAgent = false;  // flags lock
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
};
