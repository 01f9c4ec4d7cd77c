#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <string>

#include "api/ApiThread.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"

class AgentIfc;
enum CONNECT_FAILURE_REASON : uint32_t;
class ClientIfcBase;
class CertObj;
class ProxyIfc;
enum ConnectPromptType : int32_t;
#include "api/ApiTypes.h"

HVX_DECLARE_COMMON_CODES(CONNECTMGR);
constexpr long CONNECTMGR_ERROR_THREAD_START_TIMEOUT = MakeResultCode(FACILITY_CONNECTMGR, 0x0A);
constexpr long CONNECTMGR_ERROR_CONNECT_NOT_AVAILABLE = MakeResultCode(FACILITY_CONNECTMGR, 0x0B);

// The connection manager and the runnable of the connect thread: an event
// loop over a FIFO queue of connect events, each wait bounded. The gateway
// login is not built yet: a connect request is refused, logged, and never
// reported as success.
class ConnectMgr : public ApiRunnable {
public:
    enum ConnectEvent : int {
        CONNECT_EVENT_CONNECT = 0,
        CONNECT_EVENT_USER_RESPONSE = 1,
        CONNECT_EVENT_DISCONNECTED = 2,
        CONNECT_EVENT_STOP = 3,
        CONNECT_EVENT_AGENT_MESSAGE = 4,
        CONNECT_EVENT_AUTH_CANCELLED = 6,
        CONNECT_EVENT_IKEV2_BACKUP = 7,
        CONNECT_EVENT_TUNNEL_GROUP = 9,
        CONNECT_EVENT_SSO_POLL = 11,
    };
    static constexpr unsigned EVENT_WAIT_MS = 2000;
    static constexpr unsigned THREAD_START_WAIT_MS = 8000;

    ConnectMgr(ClientIfcBase& client, AgentIfc& agentIfc);
    ~ConnectMgr() override;
    ConnectMgr(const ConnectMgr&) = delete;
    ConnectMgr& operator=(const ConnectMgr&) = delete;

    void run() override;
    // 0 once the connect thread runs its loop; CONNECTMGR_ERROR_THREAD_START_TIMEOUT after 8000 ms.
    long WaitForConnectThreadToStart();
    // Wakes every wait and queues the stop event at the front.
    void stopEventLoop();

    bool connectRequest(const std::string& host, bool usingEventModel, bool automatic);
    bool isConnectRequestActive() const { return false; }
    bool isConnectRequestCleanup() const { return false; }
    bool isConnectRequestFailed() const { return false; }
    long activateTunnelInitiationCompletionEvent();

    // What state reporting asks of a connect request. No request ever runs
    // without the gateway login, so each has the answer of "none active".
    bool hasPendingEnrollmentCertRequest() const { return false; }
    bool hasBackupServers() const { return false; }
    long AttemptBackupServers(bool) { return CONNECTMGR_ERROR_CONNECT_NOT_AVAILABLE; }
    void SetConnectFailureReasonFromAgent(CONNECT_FAILURE_REASON) {}
    void setConnectRequestComplete(bool) {}
    // The host the tunnel uses; without the login, only what the client
    // internals were told of a tunnel brought up elsewhere.
    std::string GetConnectHostCurrent() const;
    void SetConnectHost(const std::string& host);
    bool isAuthCancelled() const { return false; }
    void cancelAuthIdleTimer() {}
    bool ShouldAutoSCEPEnroll(bool) const { return false; }
    void SetQuarantinedReconnect(bool) {}
    std::string getConnectHost() const { return GetConnectHostCurrent(); }
    long Disconnect(VPNDisconnectReason) { return 0; }
    long cancelUserAuth(bool) { return 0; }
    void activateUserResponseEvent() {}
    void setProxyCredentials(const ProxyIfc&) {}
    void userResponse(bool) {}
    bool isAggAuthEnabled() const { return false; }
    long setNewTunnelGroup(const std::string&) { return CONNECTMGR_ERROR_CONNECT_NOT_AVAILABLE; }
    bool isLastConnectType(ConnectPromptType) const { return false; }
    void setEnrollClientCert(CertObj*) {}
    void setExternalSSOLogoutUrlFromAgent(const std::string&) {}
    bool IsQdkTokenVerified() const { return false; }

private:
    void queueEvent(ConnectEvent event, bool atFront);

    ClientIfcBase& m_client;
    AgentIfc& m_agentIfc;
    CManualLock m_queueLock;
    std::condition_variable_any m_queueChanged;
    std::deque<ConnectEvent> m_queue;
    bool m_bStarted = false;  // queue lock
    bool m_bStopping = false; // queue lock
    mutable CManualLock m_hostLock;
    std::string m_connectHost; // host lock
};
