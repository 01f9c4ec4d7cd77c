#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <hvx/apitypes/ApiTypes.h>
#include <hvx/foundation/LibraryExport.h>

class ApplicationCallbackGate;
class CEventNotificationTlv;
class CAutoReleaseSharedAccessLock;
class CertObj;
struct CIpcMessage;
class ClientIfcInternal;
class ConnectPromptInfo;
class CSharedAccessLock;
class CUserNoticeData;
class HostEntry;
class MsgWithArg;
class PreferenceInfo;
class ProxyIfc;
class VPNStats;
enum ClientType : int32_t;
enum ConnectPromptType : int32_t;

// The middle layer of the client: owns the internals and the "Internal Access"
// lock, declares the application's callbacks and offers every operation of the
// library as a guarded forwarder. Each forwarder takes "Internal Access"
// without waiting for a rebuild of the internals (a refusal is logged and the
// operation's refusal value returned), checks that the internals exist and
// calls the operation of the same name on them. The library's own code holds
// the client as a ClientIfcBase pointer; applications see only ClientIfc.
// Applications reach this class only through ClientIfc, which inherits it
// privately: of its members only the callbacks' defaults are exported, since
// an application's vtable names them.
class ClientIfcBase {
public:
    virtual ~ClientIfcBase();
    ClientIfcBase(const ClientIfcBase&) = delete;
    ClientIfcBase& operator=(const ClientIfcBase&) = delete;

    // The application's callbacks, in their fixed order. Those without a body
    // here must be implemented by the application.
    virtual void StatsCB(VPNStats& stats) = 0;
    virtual void StateCB(VPNState state, VPNSubState subState, std::string stateString) = 0;
    virtual void BannerCB(const std::string& banner) = 0;
    HVX_EXPORT virtual void PreConnectReminderCB(const std::string& reminder);
    virtual void NoticeCB(const std::string& notice, MessageType type, bool sensitive) = 0;
    HVX_EXPORT virtual void ServiceStatusCB(const VpnApprovalStatus& status);
    HVX_EXPORT virtual void ExitNoticeCB(const std::string& notice, int exitCode);
    virtual void ServiceReadyCB() = 0;
    virtual void UserPromptCB(ConnectPromptInfo& prompt) = 0;
    HVX_EXPORT virtual void WMHintCB(WMHint hint, WMHintReason reason);
    HVX_EXPORT virtual void deliverWebLaunchHostCB(const std::string& host);
    virtual void CertBlockedCB(const std::string& certificate) = 0;
    virtual void CertWarningCB(const std::string& certificate, const std::list<std::string>& reasons,
                               bool importAllowed) = 0;
    // The default runs the library in the non-event model: callbacks are then
    // made on the library thread that produced them.
    HVX_EXPORT virtual void EventAvailable();
    virtual void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification) = 0;

    // Every call the library makes to the overrides above goes through here,
    // so none runs once the client is detached or being destroyed. False when
    // it did not run.
    template <class Call>
    bool callApplication(Call&& call)
    {
        return callThroughGate([](void* pending) { (*static_cast<std::remove_reference_t<Call>*>(pending))(); },
                               &call);
    }
    // Set once attach has seen whether the application has an EventAvailable
    // of its own (the event model).
    void setApplicationTakesEvents(bool takesEvents) { m_bApplicationTakesEvents = takesEvents; }

    // Attach, detach and rebuild.
    bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect, bool skipEventProbe);
    void detach();
    // Ends the waits of the connect work under way, wherever it runs; the
    // first step of a detach.
    void stopConnectWork();
    bool hasFullCapabilities();
    void ResetQuarantinedReconnect();
    // Deletes and re-creates the internals; the caller holds "App API Access"
    // exclusively and re-attaches afterwards.
    void ClientIfcTransmigration();

    // Connection requests and the user's answers.
    bool connect(std::string host);
    bool connect(std::string host, unsigned int reason);
    void disconnect();
    void disconnect(VPNDisconnectReason reason);
    void cancel();
    void UserSubmit();
    bool setNewTunnelGroup(const std::string& group);
    void setBanner(const std::string& banner);
    void setBannerResponse(bool accept);
    void setPreConnectReminder(const std::string& reminder);
    void setPreConnectReminderResponse();
    void sendSSoLogoutPrompt(ConnectPromptInfo& prompt);
    void setCertBlocked(const std::string& certificate);
    void setCertWarning(const std::string& certificate, const std::list<std::string>& reasons, bool importAllowed);
    void setCertBlockedResponse(bool accept);
    void setCertWarningResponse(bool accept, bool import);
    bool getUserResponse();
    bool isUserResponseSet();
    bool getCertImportResponse();
    void linuxCertImportWarnUser();
    void linuxCertImportWarnUserResponse(bool accept);
    bool isConnectRequestActive();
    bool isConnectRequestCleanup();
    std::string getConnectHost();
    void setStandaloneConnection(bool standalone);
    bool isStandaloneConnection();
    void setEnrollClientCert(CertObj* certificate);
    void setExternalSSOLogoutUrlFromAgent(const std::string& url);
    void activateConnectMgrTunnelInitiationCompletionEvent();
    bool IsQdkTokenVerified() const;

    // Hosts, preferences, statistics and other requests.
    std::list<std::string> getHostNames();
    std::list<HostEntry> getHostEntries();
    std::string getDefaultHostName();
    void setDefaultHost(std::string& host);
    std::string getMgmtTunnelHostname();
    VPN_TUNNEL_SCOPE getVpnTunnelScope();
    // Never null: the empty set when the internals cannot be reached.
    PreferenceInfo* getPreferences();
    bool savePreferences();
    bool syncProfileChange(const std::string& profile);
    bool requestImportLocalization(std::string name, const std::vector<unsigned char>& data);
    void startStats();
    void stopStats();
    void resetStats();
    void getStats();
    void setStats(VPNStats& stats);
    void exportStats(const std::string& path);
    bool isOperatingMode(OperatingMode mode);
    void setOperatingMode(OperatingMode mode);
    void unsetOperatingMode(OperatingMode mode);
    void setLastVpnError(VPNError error);
    VPNError getLastVpnError();
    long getLastDisconnectTime();
    void resetLastDisconnectTime(long time);
    bool isAvailable();
    bool isVPNServiceReady();
    bool isEventShutdown();
    bool isUsingEventModel();
    void deliverEventsWhileWaiting();
    bool suppressConnectionErrorPopups();
    bool isConnected(bool quiet);
    void processMinimize();

    // State reporting.
    void initState(VPNState state, VPNState previousState, VPNSubState subState);
    void setState(VPNState state, VPNState previousState, VPNSubState subState, bool bUpdateStateMsg,
                  bool bOnlyUpdateUI);
    void getState();
    VPNState getCurrentVPNState();
    VPNSubState getCurrentVPNSubState();
    VPNSubState getPreviousVPNSubState();
    STATE getCurrentState();
    std::string getStateText();
    NETENV_STATE getCurrentNetEnvState();
    NETENV_STATE getPreviousNetEnvState();
    NETCTRL_STATE getCurrentNetCtrlState();
    NETWORK_TYPE getCurrentNetType();
    std::string getNetworkStatusText(VPNState state, VPNSubState subState, NETENV_STATE environment,
                                     NETCTRL_STATE control);
    void setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type,
                          bool browserForRemediation, bool refreshState);
    void refreshOperatingModeForCurrentNetStates();
    bool isPXBrowserForCPRemediation();
    bool CanRemediateCaptivePortal();
    bool policyAllowsCaptivePortalRemediation();
    std::string getCaptivePortalDetectedMsg();
    void deliverActiveHost(const std::string& host, ConnectProtocolType protocol, bool isName);
    void signalDisconnectedToEventNtfctnThread();
    // The IPC connection to the agent was lost (IPC thread).
    void agentConnectionLost();

    // Automatic headend selection.
    void startAHS(unsigned int attemptType, const ProxyIfc& proxy);
    void AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts, long result,
                         const std::string& realm);
    std::vector<std::string> getAHSHostList();
    unsigned int getAHSState();
    bool IsAHSCachingRestricted();
    bool isAHSHasRun();

    // Notices, prompts and agent messages.
    void notice(const std::string& text, MessageType type, bool clearLastMsg = false, bool force = false,
                bool stateMsg = false, bool sensitiveMsg = false);
    void notice(MsgWithArg& message, MessageType type, bool clearLastMsg = false, bool force = false,
                bool stateMsg = false, bool sensitiveMsg = false);
    void ExitNotice(const std::string& text, int code);
    void setUserPrompt(ConnectPromptInfo& prompt);
    ConnectPromptInfo getConnectPromptInfo();
    void resetConnectPromptPasswordData();
    void insertStateToConnectPrompt(ConnectPromptInfo& prompt);
    bool isLastConnectType(ConnectPromptType type);
    void setProxyAuthPrompts(ProxyIfc* proxy, const std::string& realm);
    void setWMHint(WMHint hint, WMHintReason reason);
    void setServiceStatus(const VpnApprovalStatus& status);
    bool handleIpcMessage(CIpcMessage* message);
    void ProcessEvents();

    // Texts; they need no client and take no lock.
    static std::string getNoticeTypeText(MessageType type);
    static std::string getStateText(VPNState state, VPNSubState subState, NETENV_STATE environment,
                                    const std::string& detail);
    static std::string getNetCtrlText(NETCTRL_STATE control);
    static std::string getNetTypeText(NETWORK_TYPE type);
    static std::string getNetEnvText(NETENV_STATE environment, bool brief);
    static std::string getQuarantinedStatusText();
    static std::string getNetworkStatusSimpleText(NETENV_STATE environment, NETCTRL_STATE control);

protected:
    ClientIfcBase();
    // Closes the door to the application for good and waits for its
    // callbacks running on other threads: detach does it, and so do the
    // destructors first, since the overrides of a derived class are gone by then.
    void closeApplicationCallbacks();
    // The set getPreferences returns when the internals cannot be reached; it
    // is never written to.
    static PreferenceInfo* EmptyPreferenceInfo();

private:
    // Runs invoke(call) unless the door to the application is closed.
    bool callThroughGate(void (*invoke)(void*), void* call);
    ClientIfcInternal* enterInternals(CAutoReleaseSharedAccessLock& guard, const char* function,
                                      unsigned line) const;

    const std::shared_ptr<ApplicationCallbackGate> m_pApplicationCallbacks;
    std::atomic<bool> m_bApplicationTakesEvents{false};
    std::shared_ptr<CSharedAccessLock> m_pInternalAccessLock;
    std::unique_ptr<ClientIfcInternal> m_pClientIfcInternal;
};
