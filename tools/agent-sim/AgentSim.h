#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent-sim/AgentIkev2.h"
#include "agent-sim/AgentKeyExchange.h"
#include "agent-sim/FrameLog.h"
#include "agent-sim/SimOptions.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CTimer.h"
#include "foundation/SecureString.h"
#include "ipc/CIpcDepot.h"
#include "ipc/CStateTlv.h"

class CIPCTLV;
class CSessionInfoTlv;

// The agent service as tests need it, on the library's own depot: answers
// the registration (through the depot), runs its half of the key exchange
// with full and management clients, answers state, session-info,
// preference, connect-host and single-sign-on requests, walks the session
// from Connecting to Connected on start parameters or downloader arguments
// and down on disconnect, runs a script of notices, and misbehaves on
// request. Everything runs on the thread that steps the given context.
class AgentSim : public IIpcDepotMessageCB, private IIpcFrameObserver, private IIpcResponseCB, private ITimerCB {
public:
    AgentSim(const SimOptions& options, FrameLog& log);
    ~AgentSim() override;
    AgentSim(const AgentSim&) = delete;
    AgentSim& operator=(const AgentSim&) = delete;

    // Creates both key pairs and the depot, and listens on 127.0.0.1:29754.
    long Start(CExecutionContext::INSTANCE_ID context);
    // Closes every client connection and stops listening.
    void Stop();

    void OnIpcMessage(CIpcMessage& message, bool fromPrincipal, bool fromDiminished, bool fromManagement,
                      bool& incapable) override;
    void OnPrincipalAppRegistered(CMessageTypeBitmapTlv& request) override;
    void OnPrincipalAppDeparted() override {}
    void OnMgmtAppRegistered(CMessageTypeBitmapTlv& request) override;
    void OnMgmtAppDeparted() override {}
    void QueryActiveClientPolicy(unsigned& policy) override { policy = m_options.activeClientPolicy; }

private:
    using Clock = std::chrono::steady_clock;
    using FramePtr = std::shared_ptr<CIpcMessage>;

    void OnIpcFrame(bool sent, const CIpcMessage& frame, void* context) override;
    void OnIpcResponse(CIpcMessage* response) override;
    void OnTimerExpired(void* context, unsigned long timerId) override;

    void schedule(unsigned delayMs, std::function<void()> action);
    void armTimer();
    // Builds body's frame and writes it after the configured delay.
    void send(const CIPCTLV& body, CIpcDepot::APP_FILTER filter, const char* what);
    void sendFrame(FramePtr frame, CIpcDepot::APP_FILTER filter, unsigned extraDelayMs = 0);
    // Sends the answer to a request of id, as the options want it: late, or not at all.
    void sendAnswer(const CIPCTLV& body, IPC_MESSAGE_ID id, const char* what);
    bool failed(long rc, const char* what, uint32_t peer = 0);

    // Where the pair of a role is kept between runs; empty: nowhere.
    std::string keptPair(const char* role) const;
    // The key pair of a client's role; nullptr when it could not be made.
    AgentKeyExchange* keysFor(bool management, uint32_t peer);
    void startKeyExchange(bool management);
    void answerState(CIpcMessage& request);
    void answerSessionInfo(CIpcMessage& request);
    void answerConnectHost(CIpcMessage& request);
    void answerSsoToken(CIpcMessage& request);
    void answerConnectIfcData(CIpcMessage& request);
    // The protection factory of connect-interface records: the keys of the
    // client being answered (the factory takes no context).
    static long AnsweringCrypt(IDataCrypt*& crypt);
    static inline CObfuscationMgr* sm_answeringKeys = nullptr;
    void acknowledge(CIpcMessage& request, IPC_MESSAGE_ID ackId, int32_t value = 0);

    void setState(STATE state);
    void broadcastState();
    void broadcastSessionInfo();
    void broadcastStatistics();
    void fillState(CStateTlv& report) const;
    long fillSessionInfo(CSessionInfoTlv& info) const;
    // Connecting, then Connected; whenUp runs once Connected went out.
    void walkUp(std::function<void()> whenUp = {});
    // Start parameters: their values without secrets logged, then the walk of --start-answer.
    void answerStartParams(CIpcMessage& message);
    // A tunnel start that fails: connect failure (30) with reason, Connecting, then Disconnected.
    void failStart(unsigned reason);
    void walkDown();
    void runScript(size_t from);
    void runStep(const ScriptStep& step);
    void streamNotice();
    void sendNotice(const ScriptStep& step);
    void logEnrollmentAnswer(CIpcMessage& response, uint32_t peer);
    // The downloader's side of a tunnel start: its arguments asked for once
    // it runs, the answer checked and logged, and the agent's own messages
    // for the connection manager.
    void watchDownloader();
    void downloaderMayEnd();
    void checkDownloaderArgs(CIpcMessage& answer);
    void sendConnectMgrMessage(const ScriptStep& step);
    // The issued certificate: cert and key PEM files as PKCS #12 under the
    // password agreed with the library; false when it cannot be made.
    bool makeEnrolledPkcs12(const ScriptStep& step, bool configured, std::vector<unsigned char>& pkcs12);

    const SimOptions& m_options;
    FrameLog& m_log;
    CInstanceSmartPtr<CExecutionContext> m_context;
    std::unique_ptr<CTimer> m_timer;
    CIpcDepot* m_depot = nullptr;
    std::unique_ptr<AgentKeyExchange> m_userKeys;
    std::unique_ptr<AgentKeyExchange> m_managementKeys;

    STATE m_state;
    bool m_statisticsReset = false;
    bool m_scriptStarted = false;
    unsigned m_noticesStreamed = 0;
    unsigned m_connectHostStops = 0; // connect-host answers that stopped the attempt
    unsigned m_startFailures = 0;    // start parameters answered with a connect failure
    unsigned m_downloaderFailures = 0; // downloader arguments answered with a connect failure
    unsigned m_starts = 0;           // start parameters received
    unsigned m_walk = 0;             // counts walks: a walk down ends the walk up under way
    std::string m_gatewayHost = "gateway.test";
    // The PKCS #12 password the library handed over with its enrollment data.
    SecureString<std::string> m_importPassword;
    // The script step to go on with once the next enrollment answer arrived.
    std::optional<size_t> m_resumeOnEnrollmentAnswer;
    std::map<uint32_t, unsigned> m_framesIn; // per peer id
    std::map<unsigned, unsigned> m_answersSent; // per request id
    std::multimap<Clock::time_point, std::function<void()>> m_actions;

    // The IKEv2 login the agent relays after start parameters of VPN type 2.
    void startIkev2(uint32_t peer);
    std::unique_ptr<AgentIkev2> m_ikev2;
};
