#pragma once
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apitypes/ApiTypes.h"
#include "config/IPreferenceUpdateCB.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"

class AgentIfc;
class ApiThread;
class CAppLog;
class CertObj;
class CExecutionContext;
class ConnectMgr;
class CScriptingMgr;
class CStoragePath;
class XmlLocalPXPolMgr;
struct CIpcMessage;
class ClientIfcBase;
class ConnectPromptInfo;
class CUserNoticeData;
class EventMgr;
class HostEntry;
class MsgWithArg;
class PreferenceInfo;
class PreferenceMgr;
class ProfileMgrLease;
class UserPreferences;
class ProxyIfc;
class SCEPIfc;
class VPNStats;
enum ClientType : int32_t;
enum ConnectPromptType : int32_t;
enum CONNECT_FAILURE_REASON : uint32_t;
enum PreferenceId : uint32_t;

// The client internals, where every request of ClientIfcBase is carried out.
// The base layer creates one through MakeClientIfcInternal, calls Init, and
// forwards each operation to the one of the same name here while it holds
// "Internal Access". The operations are virtual so that tests can stand a
// double in for the internals.
//
// What exists so far is construction and teardown (the process-wide services
// it holds, the event queue, the agent interface with its IPC thread, the
// connection manager) and the operating modes; every other operation refuses:
// it logs that it is not available and returns its refusal value (false,
// empty, or the neutral value its caller documents), never a made-up success.
class ClientIfcInternal : private IPreferenceUpdateCB {
public:
    explicit ClientIfcInternal(ClientIfcBase* owner);
    virtual ~ClientIfcInternal();
    ClientIfcInternal(const ClientIfcInternal&) = delete;
    ClientIfcInternal& operator=(const ClientIfcInternal&) = delete;

    // Completes construction; failures are logged and leave the part absent.
    virtual void Init();
    // Ends the preference manager's calls into these internals. Their owner
    // calls it before deleting them: a load on another thread calls through
    // the vtable, which the destructors of a derived class rewrite.
    void stopPreferenceUpdates();
    // The event queue, or null before Init.
    EventMgr* getEventMgr() const { return m_pEventMgr.get(); }
    // The agent interface (null before Init). Unless quiet, a caller that
    // finds the agent unreachable makes the application hear of it.
    AgentIfc* getAgentIfc(bool quiet);
    ConnectMgr* getConnectMgr() const { return m_pConnectMgr.get(); }
    // The process's preference manager as held by these internals (null when
    // none could be made or loaded). Use this one; never acquire it again.
    PreferenceMgr* getPreferenceMgr() const { return m_pPreferenceMgr.get(); }
    // The profiles, leased from the preference manager; false (logged, and the
    // application told) when there are none.
    bool getProfileMgr(ProfileMgrLease& lease);
    // The parsed user preference file, or null (logged, the application told).
    std::shared_ptr<UserPreferences> getUserPreferences();
    // Starts the connect thread over the connection manager and waits for it
    // to run (event model only); 0 or the failure.
    long startConnectThread();

    // Attach, detach and rebuild.
    virtual bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect, bool skipEventProbe);
    // Starts the automatic connect when it applies; false when it was refused.
    virtual bool autoConnectIfEnabled(bool suppressAutoConnect);
    bool isAutoConnectPostAHS();
    virtual void detach();
    // Ends the waits of the connect work under way (on the connect thread or
    // on an application call): the first step of a detach.
    void stopConnectWork();
    // The process's one attached client, from its attach until its detach:
    // the library's execution contexts and the posture module are the
    // process's own, so a second client would share them. False when another
    // client holds the claim.
    bool claimProcessAttach();
    void releaseProcessAttach();
    // What only an attached client holds of the process's own: taken by the
    // attach under the claim (the execution contexts and the connection
    // manager's timers here, before the agent is contacted; the IPC client's
    // events and timers and the scripting manager as the attach goes on),
    // let go with the claim once this client's threads have ended and no
    // connect work runs on an application call, else (force) by the destructor.
    bool holdProcessResources();
    void releaseProcessResources(bool force);
    virtual bool hasFullCapabilities();
    virtual bool hasMgmtCapabilities();
    virtual bool hasConnectCapabilities();
    // Tells the application why this client may not connect.
    virtual void notifyNoConnect();
    virtual void resetQuarantinedReconnect();

    // Connection requests and the user's answers.
    virtual bool connect(std::string host);
    virtual bool connect(std::string host, unsigned int reason);
    virtual void disconnect(VPNDisconnectReason reason);
    virtual void cancel();
    virtual void UserSubmit();
    virtual bool setNewTunnelGroup(const std::string& group);
    virtual void setBanner(const std::string& banner);
    virtual void setBannerResponse(bool accept);
    virtual void setPreConnectReminder(const std::string& reminder);
    virtual void setPreConnectReminderResponse();
    virtual void sendSSoLogoutPrompt(ConnectPromptInfo& prompt);
    virtual void setCertBlocked(const std::string& certificate);
    virtual void setCertWarning(const std::string& certificate, const std::list<std::string>& reasons, bool importAllowed);
    virtual void setCertBlockedResponse(bool accept);
    virtual void setCertWarningResponse(bool accept, bool import);
    // Marks the last answer as old: a dialog is on its way to the application.
    virtual void clearUserSetResponseFlag();
    virtual bool getUserResponse();
    virtual bool isUserResponseSet();
    virtual bool getCertImportResponse();
    virtual void linuxCertImportWarnUser();
    virtual void linuxCertImportWarnUserResponse(bool accept);
    virtual bool isConnectRequestActive();
    virtual bool isConnectRequestCleanup();
    virtual std::string getConnectHost();
    virtual void setStandaloneConnection(bool standalone);
    virtual bool isStandaloneConnection();
    virtual void setEnrollClientCert(CertObj* certificate);
    virtual void setExternalSSOLogoutUrlFromAgent(const std::string& url);
    virtual void activateConnectMgrTunnelInitiationCompletionEvent();
    virtual bool IsQdkTokenVerified() const;

    // Hosts, preferences, statistics and other requests.
    // Host operations answer empty, and change nothing, without profiles.
    virtual std::list<std::string> getHostNames();
    virtual std::list<HostEntry> getHostEntries();
    virtual std::string getDefaultHostName();
    virtual void setDefaultHost(std::string& host);
    virtual std::string getMgmtTunnelHostname();
    virtual VPN_TUNNEL_SCOPE getVpnTunnelScope();
    // The edited preference set, owned by the internals until the next call
    // or a successful savePreferences.
    virtual PreferenceInfo* getPreferences();
    // Writes the edited set; false, changing nothing, without one.
    virtual bool savePreferences();
    virtual bool syncProfileChange(const std::string& profile);
    virtual bool requestImportLocalization(std::string name, const std::vector<unsigned char>& data);
    virtual void startStats();
    virtual void stopStats();
    virtual void resetStats();
    virtual void getStats();
    virtual void setStats(VPNStats& stats);
    virtual void exportStats(const std::string& path);
    virtual bool isOperatingMode(OperatingMode mode);
    virtual void setOperatingMode(OperatingMode mode);
    virtual void unsetOperatingMode(OperatingMode mode);
    virtual void setLastVpnError(VPNError error);
    virtual VPNError getLastVpnError();
    virtual long getLastDisconnectTime();
    // Records the time only once a connection existed.
    void setLastDisconnectTime(long time);
    virtual void resetLastDisconnectTime(long time);
    virtual bool isAvailable();
    virtual bool isVPNServiceReady();
    virtual bool isEventShutdown();
    virtual bool isUsingEventModel();
    void deliverEventsWhileWaiting();
    virtual bool suppressConnectionErrorPopups();
    virtual bool isConnected(bool quiet);
    virtual void processMinimize();
    // Reloads the preferences of the current profile.
    void RefreshPreferences();

    // State reporting.
    virtual void setState(VPNState state, VPNState previousState, VPNSubState subState, bool bUpdateStateMsg, bool bOnlyUpdateUI, bool bProcessingInitialState);
    virtual void getState();
    virtual VPNState getCurrentVPNState();
    virtual VPNSubState getCurrentVPNSubState();
    virtual VPNSubState getPreviousVPNSubState();
    virtual STATE getCurrentState();
    virtual std::string getStateText();
    virtual NETENV_STATE getCurrentNetEnvState();
    virtual NETENV_STATE getPreviousNetEnvState();
    virtual NETCTRL_STATE getCurrentNetCtrlState();
    virtual NETWORK_TYPE getCurrentNetType();
    virtual std::string getNetworkStatusText(VPNState state, VPNSubState subState, NETENV_STATE environment, NETCTRL_STATE control);
    virtual void setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type, bool browserForRemediation, bool refreshState);
    virtual void refreshOperatingModeForCurrentNetStates();
    virtual bool isPXBrowserForCPRemediation();
    virtual bool CanRemediateCaptivePortal();
    virtual bool policyAllowsCaptivePortalRemediation();
    virtual std::string getCaptivePortalDetectedMsg();
    virtual void deliverActiveHost(const std::string& host, ConnectProtocolType protocol, bool isName);
    virtual void signalDisconnectedToEventNtfctnThread();
    // The agent went away: a connect attempt cannot go on without it.
    virtual void agentConnectionLost();

    // Automatic headend selection.
    virtual void startAHS(unsigned int attemptType, const ProxyIfc& proxy);
    virtual void AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts, long result, const std::string& realm);
    virtual std::vector<std::string> getAHSHostList();
    virtual unsigned int getAHSState();
    virtual bool IsAHSCachingRestricted();
    virtual bool isAHSHasRun();
    // Follows the preference that switches the selection on or off.
    void handleAHSPreferences(unsigned attemptType);
    void setAHSState(unsigned int state);
    void setAutoConnectPostAHS(bool connect);
    // The selection's progress as a one-button prompt.
    void displayAHSPrompt(bool done);

    // Notices, prompts and agent messages.
    virtual void notice(CUserNoticeData& notice);
    virtual void ExitNotice(const std::string& text, int code);
    virtual void setUserPrompt(ConnectPromptInfo& prompt);
    virtual ConnectPromptInfo getConnectPromptInfo();
    virtual void resetConnectPromptPasswordData();
    virtual void insertStateToConnectPrompt(ConnectPromptInfo& prompt);
    // The read-only network-status line at the front of a prompt set.
    void insertNetworkStatusEntry(ConnectPromptInfo& prompt, VPNState state, VPNSubState subState,
                                  NETENV_STATE environment);
    virtual bool isLastConnectType(ConnectPromptType type);
    virtual void setProxyAuthPrompts(ProxyIfc* proxy, const std::string& realm);
    virtual void setWMHint(WMHint hint, WMHintReason reason);
    virtual void setServiceStatus(const VpnApprovalStatus& status);
    virtual bool handleIpcMessage(CIpcMessage* message);
    bool processSCEPIpcMessage(CIpcMessage* message);
    void processEventNotification(CIpcMessage* message);
    // The agent-not-reachable notice: posted at most once per process.
    void displayAgentAttachMessage();
    virtual void ProcessEvents();
    // The library's own answer to EventAvailable when the application has none.
    virtual void EventAvailable();

protected:
    // The preference manager's listener (its loads, forced management values).
    void OnLoadPreferencesComplete() override;
    bool IsPreferenceOverridable(PreferenceId id) override;
    void OverridePreferenceValue(PreferenceId id, std::string& value, bool& changed) override;
    // Init's preference steps.
    void holdPreferenceMgr();
    void consumeAllowUntrustedServersMarker();
    void validateCurrentDefaultHost();
    // Asks the agent for the legacy automatic enrollment once the connection
    // manager wants it; call with the state lock held. False when asking failed.
    bool requestLegacyAutoEnrollment();
    // Logs the failure of invoked and tells the application.
    void noticeUnexpected(const char* invoked, long rc);
    // Connection-request helpers.
    void postNotice(const std::string& text, MessageType type, bool clearLast, bool force);
    // Reports Disconnected, so that an application waiting for a state sees
    // one; nothing while a tunnel is up or on its way.
    void refuseConnect();
    // Posts the notice of the current state, flagged as a state message.
    void postStateNotice();
    // Whether Always On lets the client connect to host: only hosts of the profiles.
    bool isHostAllowedByAlwaysOn(const std::string& host);
    // The answer of a dialog, stored under the response lock; wakes the connect thread.
    void storeUserResponse(bool accept, const bool* import);
    void wakeConnectThreadForResponse();
    // A single-sign-on token that came through the external browser, decoded by the agent.
    bool decodeSSOToken();
    bool isSCEPRedirect();
    void processSCEPRedirect();

public:
    // Texts; they need no client and take no lock.
    static std::string getNoticeTypeText(MessageType type);
    static std::string getStateText(VPNState state, VPNSubState subState, NETENV_STATE environment, const std::string& detail);
    static std::string getNetCtrlText(NETCTRL_STATE control);
    static std::string getNetTypeText(NETWORK_TYPE type);
    static std::string getNetEnvText(NETENV_STATE environment, bool brief);
    static std::string getQuarantinedStatusText();
    static std::string getNetworkStatusSimpleText(NETENV_STATE environment, NETCTRL_STATE control);
    // The notice that goes with a state, and its type.
    MessageType getStateMessage(VPNState state, VPNState previousState, VPNSubState subState,
                                NETENV_STATE environment, MsgWithArg& message);

protected:
    ClientIfcBase* const m_pOwner;
    CInstanceSmartPtr<PreferenceMgr> m_pPreferenceMgr;
    // Process-wide services held for the life of the internals.
    XmlLocalPXPolMgr* m_pLocalPolicyMgr = nullptr;
    CStoragePath* m_pStoragePath = nullptr;
    // Held from the attach to the detach (holdProcessResources).
    CExecutionContext* m_pApiContext = nullptr;
    CExecutionContext* m_pConnectMgrContext = nullptr;
    CScriptingMgr* m_pScriptingMgr = nullptr;

    std::unique_ptr<AgentIfc> m_pAgentIfc;
    std::unique_ptr<ConnectMgr> m_pConnectMgr;
    std::unique_ptr<SCEPIfc> m_pSCEPIfc;
    std::unique_ptr<ApiThread> m_pConnectThread;
    // Shared with a delivery under way, which a callback that destroys its
    // client outlives.
    std::shared_ptr<EventMgr> m_pEventMgr;
    std::unique_ptr<ConnectPromptInfo> m_pLastSubmittedPrompt;
    std::unique_ptr<CAppLog> m_pLogger;
    long m_loggerResult = 0;
    bool m_bCurlInitialized = false;

    CManualLock m_networkStateLock;
    CManualLock m_responseLock;
    CManualLock m_promptLock;
    CManualLock m_operatingModeLock;
    CManualLock m_headendSelectionLock;
    CManualLock m_standaloneLock;
    CManualLock m_stateLock;
    // Taken by attach except while it waits for the agent, and by detach: a
    // detach from another thread ends a running attach, and the connect
    // thread is started and stopped one after the other.
    CManualLock m_attachLock;

    uint32_t m_operatingModes = 0; // operating-mode lock
    bool m_bStandaloneConnection = false; // standalone lock
    // Cleared for good by the library's own EventAvailable.
    std::atomic<bool> m_bUsingEventModel{true};
    std::string m_exitNoticeText = "Unknown"; // prompt lock
    // Whether the last notice let through with a text was a state message.
    std::atomic<bool> m_bPreviousNoticeWasStateMsg{false};

    // Reads a preference as text; false (logged at importance, with the
    // preference's name) when it cannot be read or no manager is held.
    bool readPreference(PreferenceId id, std::string& value, char importance);

    // The two steps of setState that talk to the user.
    virtual void setCurrentStatePrompts(VPNState state, VPNState previousState, VPNSubState subState,
                                        bool bUpdateStateMsg, bool bProcessingInitialState);
    virtual void setCurrentStateErrorMessage(VPNState state, CONNECT_FAILURE_REASON failure);

    // Network environment [network-state lock].
    NETENV_STATE m_currentNetEnvState = static_cast<NETENV_STATE>(32);
    NETENV_STATE m_previousNetEnvState = static_cast<NETENV_STATE>(1);
    NETCTRL_STATE m_netCtrlState = static_cast<NETCTRL_STATE>(2);
    NETWORK_TYPE m_netType = static_cast<NETWORK_TYPE>(2);
    bool m_bPXBrowserForCPRemediation = true;

    bool m_bLegacyEnrollRequested = false; // state lock
    VPNError m_lastVpnError{}; // response lock
    // The application's answer to the last dialog [response lock].
    bool m_bUserResponse = false;
    bool m_bUserResponseSet = false;
    bool m_bCertImportResponse = false;
    // What the application edits between getPreferences and savePreferences.
    std::unique_ptr<PreferenceInfo> m_pEditedPreferences;
    std::atomic<long> m_lastDisconnectTime{0};
    std::atomic<bool> m_bCaptivePortalShown{false};
    std::atomic<bool> m_bQuarantineMsgPending{false};
    // The state notice of the current Connected has been posted.
    std::atomic<bool> m_bConnectedNoticeGiven{false};
    // The current connect request came from the agent or the automatic connect.
    std::atomic<bool> m_bConnectStartedAutomatically{false};
    std::atomic<bool> m_bAutoConnectRunning{false};
    std::atomic<bool> m_bFullCapabilitiesRequested{false};
    bool m_bConnectAfterAHS = false; // headend-selection lock
    // Headend selection [headend-selection lock]: the profile host names of
    // the last result, best first; 0 not run, 1 running, 2 done; and the
    // thread of every selection not yet known to have ended.
    std::vector<std::string> m_ahsHostList;
    unsigned int m_ahsState = 0;
    std::list<std::unique_ptr<ApiThread>> m_ahsThreads;
    // Forgets the threads of selections that have ended.
    void reapAHSThreads();
    // Joins every selection thread; the internals wait for them before they go.
    void waitForAHSThreads();
    // The thread delivering a selection's result, while it does.
    std::atomic<std::thread::id> m_ahsReportingThread{};
    // Lets a connect the user asked for wait, bounded, for a running selection.
    void waitForAHSResult();
};

// libcurl's free hook: wipes the whole block the allocator gave before freeing it.
void WipingFree(void* block);

// The one place where the base layer gets its internals.
std::unique_ptr<ClientIfcInternal> MakeClientIfcInternal(ClientIfcBase* owner);

#ifdef HVX_TEST_HOOKS
// Test build only: internals are made by factory until it is reset (empty).
using ClientIfcInternalFactory = std::function<std::unique_ptr<ClientIfcInternal>(ClientIfcBase* owner)>;
void SetClientIfcInternalFactoryForTesting(ClientIfcInternalFactory factory);
#endif
