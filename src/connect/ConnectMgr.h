#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apitypes/ApiTypes.h"
#include "apitypes/ConnectPromptInfo.h"
#include "connect/IConnectAgent.h"
#include "connect/IConnectClientCB.h"
#include "connect/LocalRequest.h"
#include "connect/QdkState.h"
#include "crypto/CertificateTypes.h"
#include "foundation/ApiThread.h"
#include "foundation/CHModuleMgr.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/CProcessApi.h"
#include "foundation/CTimer.h"
#include "foundation/ResultCodes.h"
#include "foundation/SecureString.h"
#include "gateway/AggAuth.h"
#include "gateway/ApiCert.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfcData.h"
#include "gateway/IConnectIfcCB.h"
#include "gateway/XmlAggAuthWriter.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/CStateTlv.h"

class CCEvent;
class CDnldrArgsTlv;
class CertObj;
class CExecutionContext;
class CIPAddr;
class CCertificateInfoTlv;
class UserAuthenticationTlv;
class AgentIfc;
class ClientIfcBase;
class ConnectIfc;
class HostProfile;
class LocalPXPolicyInfo;
class ProxyIfc;
class XmlAggAuthMgr;
class CPublicProxies;
class CertificateEnrollment;
class ProfileMgr;
class ProfileMgrLease;
class SDIMgr;
class UserPreferences;
class XmlIfcMgr;
class XmlElement;
class NVAttributes;
class MsgWithArg;
struct CIpcMessage;

HVX_DECLARE_COMMON_CODES(CONNECTMGR);
constexpr long CONNECTMGR_ERROR_PROFILE_MISMATCH = MakeResultCode(FACILITY_CONNECTMGR, 0x0A);
constexpr long CONNECTMGR_ERROR_DOWNLOADER_ABNORMAL_EXIT = MakeResultCode(FACILITY_CONNECTMGR, 0x0B);
constexpr long CONNECTMGR_ERROR_INVALID_CERT = MakeResultCode(FACILITY_CONNECTMGR, 0x0C);
constexpr long CONNECTMGR_ERROR_UNABLE_TO_PROCESS_AGGAUTH = MakeResultCode(FACILITY_CONNECTMGR, 0x0D);
constexpr long CONNECTMGR_ERROR_HTTPS_NOT_ALLOWED = MakeResultCode(FACILITY_CONNECTMGR, 0x0F);
constexpr long CONNECTMGR_ERROR_PARSING_CONFIG_XML = MakeResultCode(FACILITY_CONNECTMGR, 0x10);
constexpr long CONNECTMGR_ERROR_NO_BACKUP_HOSTS = MakeResultCode(FACILITY_CONNECTMGR, 0x11);
constexpr long CONNECTMGR_ERROR_PROFILE_DOWNLOAD_FAILED = MakeResultCode(FACILITY_CONNECTMGR, 0x12);
constexpr long CONNECTMGR_ERROR_USER_REJECTED_BANNER = MakeResultCode(FACILITY_CONNECTMGR, 0x13);
constexpr long CONNECTMGR_ERROR_INVALID_SSO_LOGIN_URL = MakeResultCode(FACILITY_CONNECTMGR, 0x14);
constexpr long CONNECTMGR_ERROR_BROWSER_NOT_ALLOWED_AT_LOGON_SCREEN = MakeResultCode(FACILITY_CONNECTMGR, 0x15);
constexpr long CONNECTMGR_ERROR_NO_CLIENT_AUTH_CERT_AVAILABLE = MakeResultCode(FACILITY_CONNECTMGR, 0x16);
constexpr long CONNECTMGR_ERROR_NO_RESPONSE_FROM_AGENT = MakeResultCode(FACILITY_CONNECTMGR, 0x17);
constexpr long CONNECTMGR_ERROR_NO_REMOTE_DOWNLOADER = MakeResultCode(FACILITY_CONNECTMGR, 0x18);
constexpr long CONNECTMGR_ERROR_UNKNOWN = MakeResultCode(FACILITY_CONNECTMGR, 0x1A);

// Why a server certificate needs the user's confirmation, as the application knows it.
enum CertConfirmReason : uint32_t {
    CERT_CONFIRM_REASON_OTHER = 0,
    CERT_CONFIRM_REASON_NAME_MISMATCH = 1,
    CERT_CONFIRM_REASON_EXPIRED = 2,
    CERT_CONFIRM_REASON_NOT_YET_VALID = 3,
    CERT_CONFIRM_REASON_UNTRUSTED_SOURCE = 4,
    CERT_CONFIRM_REASON_WRONG_PURPOSE = 5,
    CERT_CONFIRM_REASON_REVOKED = 6,
    CERT_CONFIRM_REASON_MALFORMED = 7,
    CERT_CONFIRM_REASON_NOT_FIPS_COMPLIANT = 8,
    CERT_CONFIRM_REASON_INVALID_DATE = 9,
    CERT_CONFIRM_REASON_SIGNATURE_ALGORITHM = 10,
    CERT_CONFIRM_REASON_KEY_SIZE = 11,
};

// The connection manager of one client library instance, and the runnable of
// its connect thread. In the event model every piece of connect work runs on
// that thread: other threads queue a connect event id and wake it. In the
// non-event model no connect thread exists and the same work runs at once on
// the caller's thread; each operation that can go either way takes a bool
// saying whether to use the thread.
//
// Locks (all CManualLock are recursive): m_connectMgrLock is the main lock;
// the others each guard one field. Order: the client internals' own lock
// before the main lock; the main lock before the client interface's locks
// (setConnectRequestComplete calls into the client under it). No lock is
// held while the connect thread waits.
// The order of the client-certificate candidates (a comes before b).
bool client_cert_list_callback(CertObj* a, CertObj* b);

class ConnectMgr : public ApiRunnable, private IConnectIfcCB, private ITimerCB {
public:
    enum ConnectEventId : uint32_t {
        ConnectEventConnect = 0,
        ConnectEventUserResponse = 1,
        ConnectEventDisconnected = 2,
        ConnectEventStop = 3,
        ConnectEventIpcMessage = 4,
        ConnectEventAuthCancelled = 6,
        ConnectEventIkev2BackupHost = 7,
        ConnectEventTunnelGroupChange = 9,
        ConnectEventSsoPoll = 11,
        ConnectEventNone = 12,
    };

    // Name/value pairs whose values are wiped before the list is freed.
    class CredentialList : public std::list<std::pair<std::string, std::string>> {
    public:
        CredentialList() = default;
        CredentialList(const CredentialList&) = default;
        CredentialList& operator=(const CredentialList&) = default;
        virtual ~CredentialList();
    };

    // What the agent's authentication-complete request of an IKEv2 login
    // without aggregate authentication carries.
    struct IKE_CONNECTION_INFO {
        SecureString<std::string> sessionToken;
        std::string sessionId;
        std::vector<unsigned char> data;
        std::string profileLocation;
        std::string profileHash;
    };

    // Timer ids on execution context 2's timer list.
    static constexpr unsigned long AUTH_POLL_TIMER_ID = 0;
    static constexpr unsigned long AUTH_IDLE_TIMER_ID = 1;
    static constexpr unsigned AUTH_POLL_INTERVAL_MS = 3000;
    static constexpr unsigned long AUTH_IDLE_DEFAULT_MS = 180000;
    static constexpr unsigned long AUTH_IDLE_SSO_MS = 1800000;
    static constexpr unsigned EVENT_WAIT_MS = 2000;
    static constexpr unsigned THREAD_START_WAIT_MS = 8000;

    // Defined with the client, which supplies the interfaces below.
    ConnectMgr(ClientIfcBase& client, AgentIfc& agentIfc);
    ~ConnectMgr() override;
    ConnectMgr(const ConnectMgr&) = delete;
    ConnectMgr& operator=(const ConnectMgr&) = delete;

    // --- Virtual operations, in their fixed order ---------------------------
    void run() override;
    long NotifyAgentOfConnectHostCB(const std::string& hostAddress, bool useProxies) override;
    long NotifyAgentOfAcceptableServerCert(const CIPAddr& address) override;
    std::string GetCaptivePortalDetectedMsg() override;
    long OnPeerCertVerificationError(const std::string& host, unsigned int errors,
                                     const std::vector<unsigned char>& certificate) override;
    void OnPeerCertRefused(const std::string& host, unsigned int reasons) override;
    // The same notice for a chain refused with result: its reasons, else what
    // the result names.
    void noticePeerCertRefused(const std::string& host, unsigned int reasons, long result);
    void OnTimerExpired(void* context, unsigned long timerId) override;

    // --- Connect thread and event queue --------------------------------------
    // 0 once the thread runs; EVENT_ERROR_WAIT_TIMEOUT after 8000 ms;
    // CONNECTMGR_ERROR_BAD_HANDLE when the start event is gone.
    long WaitForConnectThreadToStart();
    // Makes the start event again for a thread started after an earlier one
    // ended (a new attach of the same internals); nothing when it exists.
    long createThreadStartEvent();
    // Every wait of the connect thread returns, then the stop event is queued.
    bool stopEventLoop();
    // Puts the timers on the process's "Connection Manager" execution context
    // (made when there is none), where the connect thread serves them; done
    // by the attach before it contacts the agent. 0 or the failure.
    long acquireContext();
    // Takes the timers off again, unloads the posture module when this
    // manager loaded it, and lets the context go: at the detach, once no
    // connect thread runs and no connect work runs on an application call.
    void releaseContext();
    // Whether connect work of the non-event model runs on an application call.
    bool isInlineWorkRunning();
    // The agent's IPC connection was lost (IPC thread). An active attempt
    // ends as a cancel ends it, without the agent: its waits wake, no new
    // wait of it begins, answers to its forms are not sent, and the connect
    // thread runs the end although no agent is connected. False when no
    // attempt was active.
    bool agentConnectionLost(bool useThread);
    // False when no connect thread runs.
    bool activateConnectEvent(ConnectEventId id);
    ConnectEventId getNextConnectEventId();
    bool hasConnectEvent();
    long createConnectEvent();
    bool isIpcMsgQueueEmpty();
    long processCachedIpcMessages();

    // --- Waiting for the application and for the agent -----------------------
    long waitForUserResponse();
    long bannerRequest(const std::string& banner, bool unused);
    long createUserResponseEvent();
    void deleteUserResponseEvent();
    void activateUserResponseEvent();
    long createTunnelInitiationCompletionEvent();
    void deleteTunnelInitiationCompletionEvent();
    long activateTunnelInitiationCompletionEvent();
    // Waits on the tunnel-initiation completion event made before the request
    // went out; a stop of the loop ends the wait at once.
    long waitForTunnelInitiationCompletion(unsigned timeoutMs);
    void setCancelWaitEvent();

    // --- Timers ---------------------------------------------------------------
    void onUserPromptRequested(ConnectPromptInfo& prompt);
    void cancelAuthIdleTimer();
    // The poll timer's start and stop (Parts that poll the gateway); both
    // under the timer list's lock, so safe from any thread.
    long startAuthPollTimer();
    long stopAuthPollTimer();

    // --- Accessors ------------------------------------------------------------
    bool isConnectRequestActive();
    void setConnectRequestActive(bool active);
    bool isConnectRequestCleanup();
    void setConnectRequestCleanup(bool cleanup);
    bool isConnectRequestFailed();
    void setConnectRequestFailed(bool failed);
    bool isAuthCancelled();
    void setAuthCancelled(bool cancelled);
    bool isQuarantinedReconnect() const { return m_bQuarantinedReconnect.load(); }
    void SetQuarantinedReconnect(bool reconnect) { m_bQuarantinedReconnect.store(reconnect); }
    bool isLastConnectType(ConnectPromptType type);
    void setLastConnectType(ConnectPromptType type);
    std::string getConnectHost();
    void SetConnectHost(const std::string& host);
    std::string GetConnectHostCurrent();
    void setConnectHostCurrent(const std::string& host);
    std::string getConnectHostFqdn();
    void SetConnectHostFqdn(const std::string& host);
    std::string getConnectGroup();
    void setConnectGroup(const std::string& group);
    std::string getAggAuthCachedConnectGroup();
    void setAggAuthCachedConnectGroup(const std::string& group);
    void setVpnDisconnectReason(VPNDisconnectReason reason);
    // Returns the reason and resets it to 0.
    VPNDisconnectReason getVpnDisconnectReason();
    void SetConnectFailureReasonFromAgent(CONNECT_FAILURE_REASON reason) { m_connectFailureReason.store(reason); }
    CONNECT_FAILURE_REASON getConnectFailureReason() const { return m_connectFailureReason.load(); }
    bool isAggAuthEnabled() const { return !m_AggAuth.m_aggAuthMarker.empty(); }
    bool certAgentConnectAllowed();
    int getUserCertSelectPrompt() const { return 0; }
    void showPreConnectMessage() {}
    CertObj* peekNextClientCert() { return nextClientCert(false); }

    // --- Shared lookups ---------------------------------------------------------
    std::shared_ptr<UserPreferences> getUserPreferences();
    std::shared_ptr<UserPreferences> getGlobalPreferences();
    // False (logged, the user told) without a preference manager.
    bool getProfileMgr(ProfileMgrLease& out);
    std::string getActiveProfile();
    ConnectIfc* getConnectIfc();
    // Deletes the gateway exchange once no posture callback is reading it.
    void dropConnectIfc();

    // --- Connect request and initiation ------------------------------------------
    // endReported (when given) says whether a refused request had started and
    // reported its own end (the failure's or the cancel's Disconnected).
    bool connectRequest(std::string host, bool useThread, bool notifyAgent, bool* endReported = nullptr);
    bool canConnect();
    long initiateConnect(const std::string& host, bool notifyAgent);
    // initiateConnect for the connect thread's events 0 and 9.
    long initiateConnectOnConnectThread(const std::string& host, bool notifyAgent);
    bool connectNeedsDelay(const std::string& host);
    long setConnectionData(const std::string& host);
    void setProtocolSettings(const std::string& host);
    void getConvertedHost(std::string& out);
    void getGroupInfo(std::string& group, std::string& groupUrl, bool useCachedGroup);
    long setNewTunnelGroup(const std::string& group);
    void userResponse(bool useThread);

    // --- Gateway response loop -----------------------------------------------------
    bool processIfcData();

    // --- Backup hosts, connect errors, completion, cancel and disconnect -----------
    void setBackupHostList(std::string& host);
    std::string getNextBackupServer();
    void showBackupServerAttemptMsg(const std::string& current, const std::string& next);
    long AttemptBackupServers(bool useThread);
    void showConnectError(const std::string& text, bool critical);
    long HandleConnectFailures(const std::string& hostAddress);
    long notifyAgentConnectFailed(const std::string& hostAddress, bool cancelled);
    // False (nothing done) for the Disconnected that the clean-up of an
    // earlier request reports while a newer request is active.
    bool setConnectRequestComplete(bool useThread);
    // Main lock held: a request's clean-up runs and a newer request is active.
    bool isCleaningAnEarlierRequest() const;
    long cancelUserAuth(bool useThread);
    // A connect() call from its start until it returns. A cancel() meanwhile,
    // before the call's request is active (its gates, its host lookups), is
    // kept and ends that request as soon as it starts.
    class ConnectCall {
    public:
        explicit ConnectCall(ConnectMgr& manager);
        ~ConnectCall();
        ConnectCall(const ConnectCall&) = delete;
        ConnectCall& operator=(const ConnectCall&) = delete;

    private:
        ConnectMgr& m_manager;
    };
    // The application's cancel: the active request's, or that of a connect()
    // call under way whose request is not active yet.
    long cancelRequest(bool useThread);
    // The application's disconnect during a login (or between a hand-over
    // of the session and the agent's first report) ends it as a cancel
    // does; false when there is no such attempt to end.
    bool endAttemptOnDisconnect(bool useThread);
    // A cancel was made and its end (Disconnected) is not reported yet: a
    // new request would be swallowed by it.
    bool isCancelPending();
    long Disconnect(VPNDisconnectReason reason);
    // Ends an IKEv2 connection (the agent is told) and leaves no connection kind.
    long resetConnectMgr();
    // The connection kind and the IKEv2 attempt's state are written by the
    // connect thread and by the application's connect and disconnect, and
    // read by the IPC thread's downloader arguments: always under the main lock.
    uint32_t getConnectionType();
    void setConnectionType(uint32_t type);
    void setIkeAttemptState(uint32_t state);
    void resetConnection(bool unsetSuppression);
    // The connect thread's work for events 2 (the request ended) and 6 (the
    // authentication was cancelled).
    void processDisconnectedEvent();
    void processAuthCancelledEvent();

    // --- SSL connect, connect-host notification and agent-made exchange -------------
    bool connect(const std::string& host, bool notifyAgent, AGGAUTH_VERSION version);
    // Virtual so that tests can stand in for the gateway exchange.
    virtual long doConnectIfcConnect(bool send);
    long processNotifyAgentConnectResponse(bool useProxies);
    long connectViaAgent(AgentConnectRequestType type);

    // --- Gateway reply dispatcher ---------------------------------------------------
    bool processResponseStringFromSG(const std::string& response, ConnectPromptInfo& prompt, std::string& reply,
                                     bool& certChosenForIke, bool& nextCertReplyReady);
    long processXml(XmlIfcMgr& collector, const std::string& text);
    std::string logAndRetreiveQDKOrPosturonErrorText();

    // --- Work the thread above hands events to --------------------------------------
    void errorNotice(const std::string& message, bool warn, const std::string& detail);
    void sendResponse(ConnectPromptInfo& answer, bool automatic);
    long freeQdkApi(const std::string& reason);
    long resendAuthPollRequest();
    long connectToNextIkev2BackupHost();
    CertObj* nextClientCert(bool remove);
    bool ShouldAutoSCEPEnroll(bool clearDefaultGroup);
    long SetInboundIpcMessage(CIpcMessage* message, bool sendToThread);
    bool shouldSendToThread(const CIpcMessage& message);
    long addIpcMessage(CIpcMessage* message);
    long getAndClearIpcMessage(CIpcMessage*& out);
    long processIpcMessage(CIpcMessage* message);

    // --- Server-certificate trust ---------------------------------------------------
    // The blocked notice; a positive answer unblocks untrusted servers for later attempts.
    long showServerCertBlockedError(const std::string& host);
    // The certificate warning; both answers false unless the user answered.
    long askUserVerifyCert(const std::string& host, const std::vector<unsigned char>& certDer, unsigned int reasons,
                           bool importAllowed, bool& accepted, bool& importChosen);
    long importServerCert(std::vector<unsigned char> certDer);
    static std::list<CertConfirmReason> GetCertConfirmReasonEnums(unsigned int reasons);
    static const std::map<unsigned int, CertConfirmReason>& createCertConfirmEnumMap();
    static const std::map<unsigned int, CertConfirmReason>& sm_certConfirmEnumMap;
    // --- Downloader launch, its arguments for the agent, and the agent's messages
    // on the connect thread ------------------------------------------------------
    bool useCachedDownloader();
    unsigned launchCachedDownloader();
    long launchRemoteDownloader(unsigned& exitCode);
    std::string buildDownloaderCmdLine(bool cachedDownloader);
    // Keeps the notice of a downloader that was refused or that the system
    // would not run, for the attempt's failure notice.
    void noteDownloaderRefusal(const char* which, bool installRootRule, long launchResult);
    std::string getInvokedByCode();
    CCEvent* getCancelWaitEvent();
    void deleteCancelWaitEvent();
    long processDnldrArgsRequest(const CIpcMessage& request);
    long processUserAuthenticationIpcMessage(CIpcMessage* message);
    long processRedirectIpcMessage(CIpcMessage* message);
    long processWarnCertExpiryIpcMessage(CIpcMessage* message);
    // The handlers of the agent's user-authentication requests, by type.
    long processAggAuthRequest();
    long processEapCredentials();
    long processCertThumbprintRequest();
    long processAggAuthCertThumbprintRequest();
    long processCertSigningRequest();
    long processAuthCompleteRequest();
    long processServerCertRequest();
    // Signs the pending signing request's data with its certificate and answers it.
    long handleCertSigningRequest();
    // The gateway's chain (PKCS #7) checked, and where the reasons allow the
    // user's trust decision, taken; acceptance drops machine certificates.
    long verifyServerCert(const std::string& address, const std::vector<unsigned char>& chain,
                          eCertContextID context, unsigned int& reasons);

    // --- Certificate enrolment, import and expiry ---------------------------------
    bool needsCertEnrollment();
    bool isConnectHostAGroupURL();
    // True while the attempt goes on after the enrolled certificate's reply:
    // imported and connecting again, or waiting for a password.
    bool processCertImport(bool manualOnly);
    // Imports the request's PKCS #12 into the stores; the object carries the
    // import's code. Virtual so that tests can stand in for the stores.
    virtual std::unique_ptr<CertObj> importPkcs12(LocalRequest& request);
    bool isCertExpiringWithinThreshold(CertObj* certificate, long& days);
    // Takes the certificate and deletes it.
    void setEnrollClientCert(CertObj* certificate);
    bool showLinuxCertWarning();

    // What state reporting asks of the active request.
    bool hasPendingEnrollmentCertRequest();
    bool hasBackupServers();

    // --- Used by the connect request, the response loop and the dispatcher. The
    // first three are virtual so tests can stand in for them.
    virtual bool setPromptAttributes(XmlIfcMgr& form, ConnectPromptInfo& prompt);
    virtual long initiateTunnel();
    // Launches the package downloader and waits for it; virtual so tests of the
    // tunnel start can stand in for it.
    virtual long launchDownloader();
    virtual long requestLogout(const std::string& reason);
    void handleSsoLogout();
    void cleanupSsoData();
    // The agent drops its gateway connection when it made the exchange; the
    // record's aggregate-auth data is cleared.
    void cleanAfterConnect();
    void resetCertRegistration(const std::string& host);
    void setConnectionDataCertificatePins(HostProfile& profile);
    // reconnect: the profile and preferences are those of the connect host
    // (a backup host has none of its own).
    long connectIkev2(const std::string& host, bool reconnect, bool notifyAgent);
    bool processQDKData();
    void handleClientServicesPort(const std::string& port);
    // --- Client certificates of the login -----------------------------------------
    // Copies and sorts the candidates: machine stores first, else as listed.
    void setClientCertList(const std::list<CertObj*>& certificates);
    CertObj* getNextClientCert();
    void getCertForIpsecProtocol();
    void getCertForSslProtocol(ConnectPromptInfo& prompt);
    void certAuthHasFailed(ConnectPromptInfo& prompt);
    // The same, with the certificate-failure document in reply.
    void certAuthHasFailed(ConnectPromptInfo& prompt, std::string& reply);
    long createMultiCertAuthReplyXML(CertObj* certificate, std::string& reply);
    // 0 when the request offered a hash algorithm this client signs with.
    long setMultiClientCertRequestMessageData(const std::string& response, XmlAggAuthMgr& tree);
    CertObj* getNextAggAuthClientCert();
    void promptForCertPassword();
    ConnectPromptInfo getCertPasswordRequestPrompts(bool forImport);
    // "1M" for a machine store, "1U" for any other.
    static std::string getMultiClientCertStoreId(unsigned int storeType);
    std::string getClientAuthCertHash();
    void warnClientCertExpiry(CertObj* certificate);
    bool displayGetCertFromExpirationThreshold();
    void updateConnectPromptForManualSCEP(const std::string& host, ConnectPromptInfo& prompt);
    bool certNeedsAgentConnect(CertObj* certificate);
    void setProxyCredentials(const ProxyIfc& proxy);
    void setExternalSSOLogoutUrlFromAgent(const std::string& url);
    bool IsQdkTokenVerified();

    // --- Single sign-on ---------------------------------------------------------
    long generateSsoSessionId();
    long generateSsoSessionIdHash();
    // Empty on failure.
    std::string getSsoLoginUrl(ConnectPromptInfo& prompt);
    std::string getSsoLogoutUrl();
    long launchDefaultBrowser(const std::string& url);
    long sendAggAuthLogout(const std::string& reason);
    long getHashAlgorithmString(std::string& name);
    static constexpr unsigned SSO_AUTH_POLL_LIMIT_MS = 120000;

    // --- The login the agent relays during an IKEv2 connection -----------------
    // Every answer is built against the pending request and consumes it:
    // CONNECTMGR_ERROR_NOT_INITIALIZED when none is pending.
    long sendAggAuthResponseToAgent(const std::string& document, bool withClientCert, bool bannerAccepted,
                                    bool withSecondCert);
    long sendEapCredentialsResponseToAgent(const std::string& identity, const std::string& password);
    long sendCertThumbprintResponseToAgent(const CCertificateInfoTlv& info, bool secondCert);
    long sendCertThumbprintFailureResponseToAgent(long status, bool secondCert);
    long sendCertSigningResponseToAgent(const std::vector<unsigned char>& signature, const CCertificateInfoTlv& info);
    long sendCertSigningFailureResponseToAgent(long status);
    long sendAuthCompleteResponseToAgent(long status);
    long sendServerCertResponseToAgent(long status);
    // The failure answer of the pending request's own type, for a request
    // that is replaced before it was answered.
    long sendUserAuthFailureResponseToAgent(long status);
    long sendUserAuthenticationTlvToAgent(UserAuthenticationTlv& answer);
    long processResponseStringFromSGIkev2(const std::string& document, std::string& answer, bool& withClientCert,
                                          bool& bannerAccepted, bool& withSecondCert);
    void sendResponseIkev2(ConnectPromptInfo& answer);
    void setPromptAttributeEap(const std::string& message, const std::string& identityLabel,
                               const std::string& passwordLabel, const std::string& verifyPasswordLabel,
                               ConnectPromptInfo& prompt);
    bool userInputValidEap(ConnectPromptInfo& prompt);
    void generateResponseIkev2(ConnectPromptInfo& prompt);

    // --- The login form, the answers to the gateway, authentication errors and
    // remembered values ---------------------------------------------------------
    std::string translateElement(XmlElement* element);
    std::string translateElement(XmlElement* element, MsgWithArg& message);
    std::string& getAttribute(NVAttributes& attributes, XmlElement* element, std::string& out,
                              const std::string& name);
    void getNameAttribute(NVAttributes& attributes, XmlElement* element, std::string& out);
    void getLabelAttribute(NVAttributes& attributes, XmlElement* element, std::string& out);
    static long getHashAlgorithmType(const std::string& text, eHashAlg& algorithm);
    void copySDIAttributes(ConnectPromptInfo& from, ConnectPromptInfo& to, bool addMissing);
    void generateResponse(ConnectIfcData& record, ConnectPromptInfo& answer);
    bool userInputValid(const std::list<std::pair<std::string, std::string>>& credentials);
    static void getAuthErrInfoFromUserResponseError(UserResponseError error, std::string& message, int& id);
    void processAuthError(const std::string& id, const std::string& message, const std::string& uri,
                          bool& tokenRejected, ConnectPromptInfo& prompt);
    void getAutomaticPreferences(UserPreferences& prefs, ConnectPromptInfo& prompt);
    void setAutomaticPreferences(UserPreferences& prefs, ConnectPromptInfo& prompt);
    void errorNotice(MsgWithArg& message, bool warn, const std::string& detail);

    // --- Profile synchronisation and tunnel start ------------------------------
    // The profile the gateway names: its file name, expected hash and full
    // location (all three cleared first).
    long getProfileConfiguredOnSG(std::string& profileName, std::string& profileHash, std::string& profileURL);
    long verifyAndSync(const std::string& unused, const std::string& profileName, const std::string& profileHash);
    long verifyProfileHash(const std::string& profileName, const std::string& profileHash);
    long reloadPreferencesAfterUpdates(const std::string& profileName, const std::string& host,
                                       HostProfile& hostProfile);
    long synchronizeProfile();
    long getServerCertHashFromSGConfig(std::string& hash);
    // The local-profile override name of the last tunnel start.
    const std::string& getTunnelProfileName() const { return m_tunnelProfileName; }

    // m_connectionType and m_connectFailureKind values.
    static constexpr uint32_t CONNECTION_TYPE_NONE = 1;
    static constexpr uint32_t CONNECTION_TYPE_SSL = 2;
    static constexpr uint32_t CONNECTION_TYPE_IKEV2 = 3;
    static constexpr uint32_t CONNECT_FAILURE_KIND_NONE = 0;
    static constexpr uint32_t CONNECT_FAILURE_KIND_GATEWAY = 1; // unreachable, refused or failed
    static constexpr uint32_t CONNECT_FAILURE_KIND_USER = 2;    // ended on the user's side
    static constexpr unsigned CONNECT_DELAY_MS = 2000;
    static constexpr unsigned MGMT_TUNNEL_DELAY_MS = 1000;
    // How long an enrolled certificate's new connection waits for the agent
    // to end the attempt the client left for the enrolment.
    static constexpr unsigned LEFT_ATTEMPT_END_WAIT_MS = 5000;
    // How long the gateway logout of a cancelled attempt may take; the
    // cancel is reported before it.
    static constexpr unsigned CANCEL_LOGOUT_MS = 3000;
    // What a new request's wait for the last attempt's end allows beyond that logout.
    static constexpr unsigned LAST_END_MARGIN_MS = 2000;
    // How long a downloader the attempt's end stops has after SIGTERM before it is killed.
    static constexpr unsigned DOWNLOADER_STOP_GRACE_MS = 1000;
    // New connections in a row, none with a reply for the user, before the attempt ends.
    static constexpr unsigned MAX_NEW_CONNECTIONS = 8;
    // Gateway text quoted in a log record is cut to this length.
    static constexpr size_t LOGGED_REPLY_LIMIT = 2048;
    // The record's response type the response loop takes for "no answer from the agent".
    static constexpr uint32_t RESPONSE_TYPE_NO_AGENT_ANSWER = 32;
    // Gateway text masked (session values) and capped, for a log record.
    static std::string maskedReply(const std::string& text);

    // --- Posture module --------------------------------------------------------
    // processQDKData (above) runs the whole sequence on the connect thread.
    bool launchQDKStub();
    long getQDKAvailableVersion(std::string& version);
    std::string getQdkDllFileInformation();
    static std::string getQDKCacheDir();
    static std::string getQdkUpdateTextPath();
    static std::string getQDKInstalledVersion();
    static bool useCachedQDKStub(std::string version, std::string moduleFile);
    bool launchCachedQDKStub(const std::string& moduleFile);
    bool launchRemoteQDKStub(const std::string& version, const std::string& moduleFile);
    bool doQdkLaunch(const std::string& modulePath);
    bool doQdkApiLaunch(const std::string& libraryPath);
    bool doQDKStubLaunch(const std::string& stubPath);
    std::string buildQDKStubCmdLine();
    static void Split(std::string& text, std::string& delimiters, std::vector<std::string>& tokens);
    // Called by the module, also from its own threads.
    static void handleQdkApiStateCB(void* context, qdk_state* state);
    bool bypassQDKVerification();
    // The process-wide library: loaded on first use, kept between connections.
    static bool isQdkLibraryLoaded() { return sm_QDKMod.GetHandle() != nullptr; }

#ifdef HVX_TEST_HOOKS
    // Test build only: the thread-start wait, the idle and poll timers and
    // the tunnel-initiation wait are divided by divisor (1 restores them),
    // so tests see expiries without the real waits.
    static void SetWaitDivisorForTesting(unsigned divisor);
    // Test build only: the tunnel start's wait for the agent's state in ms
    // (0 restores it), independent of the divisor.
    static void SetTunnelWaitMsForTesting(unsigned ms);
    // Test build only: the kind of connection the login runs over.
    void SetConnectionTypeForTesting(uint32_t type) { setConnectionType(type); }
    // Test build only: as a tunnel start does before the downloader runs.
    bool OpenDnldrArgsWindowForTesting() { return openDnldrArgsWindow(); }
    bool IsAuthIdleTimerRunningForTesting();
    unsigned long AuthIdleTimerRemainingMsForTesting();
    bool IsAuthPollTimerRunningForTesting();
    // Test build only: the single-sign-on polling limit in ms (0 restores it).
    static void SetSsoPollLimitMsForTesting(unsigned ms);
    // Test build only: runs inside the posture callback while it holds the
    // gateway exchange (null removes it).
    static void SetQdkCallbackHookForTesting(std::function<void()> hook);
    // Test build only: the clock (seconds) of the reconnect delay; null restores it.
    static void SetClockForTesting(time_t (*clock)());
    // Test build only: the attempt's state, for tables over the response loop.
    AggAuth& AggAuthForTesting() { return m_AggAuth; }
    std::list<std::string>& BackupServersForTesting() { return m_backupServerList; }
    uint32_t FailureKindForTesting() const { return m_connectFailureKind; }
    bool UsePrimaryAddressForTesting() const { return m_bUsePrimaryAddress; }
    void SetAgentAnswerForTesting(const IConnectAgent::AGENT_NOTIFY_CONNECT_RESPONSE& answer)
    {
        m_agentConnectResponse = answer;
    }
    void SetLastFailureForTesting(const std::string& host, time_t when)
    {
        m_lastFailedConnectHost = host;
        m_lastConnectFailureTime = when;
    }
    // The record as the reply dispatcher leaves it (the gateway's idle time-out).
    ConnectIfcData& ConnectIfcDataForTesting() { return m_ConnectIfcData; }
    ApiCert& ApiCertForTesting() { return m_ApiCert; }
    std::unique_ptr<LocalRequest>& LocalRequestForTesting() { return m_pLocalRequest; }
    void SetCertAuthFailedForTesting(bool failed) { m_bCertAuthFailed = failed; }
    std::list<CertObj*>& ClientCertListForTesting() { return m_clientCertList; }
    bool TakeCertPasswordAnswerForTesting(ConnectPromptInfo& answer) { return takeCertPasswordAnswer(answer); }
    // What an IKEv2 authentication-complete request leaves for the downloader.
    IKE_CONNECTION_INFO& IkeConnectionInfoForTesting() { return m_ikeConnectionInfo; }
#endif

private:
    // calls is the client as this object and its token state use it (kept).
    ConnectMgr(std::unique_ptr<IConnectClientCB> calls, IConnectAgent& agent);
    class SuppressionScope;
    // The connect request's own steps.
    static time_t nowSeconds();
    std::string hostAddressFromName(const std::string& host);
    void chooseClientCertificate();
    // The profile entry of host by its name, else by its address (with port).
    static HostProfile* hostProfileOf(ProfileMgr& profiles, const std::string& host);
    // The enrolment section of host's profile; null when it has none.
    CertificateEnrollment* enrollmentSettings(const std::string& host);
    void chooseSecondCertificate(UserPreferences& user);
    void removeMachineStoreClientCerts();
    bool dispatchComplete(XmlAggAuthMgr& tree, ConnectPromptInfo& prompt, std::string& reply);
    bool dispatchAuthRequest(const std::string& response, XmlAggAuthMgr& tree, ConnectPromptInfo& prompt,
                             std::string& reply, bool& certChosenForIke, bool& nextCertReplyReady);
    bool dispatchMultiCertRequest(const std::string& response, XmlAggAuthMgr& tree, ConnectPromptInfo& prompt,
                                  std::string& reply, bool& certChosenForIke, bool& nextCertReplyReady);
    bool finishResponse(ConnectPromptInfo& prompt, bool proceed, bool pass, bool skipPrompt);
    // The browser login of an automatic single-sign-on page; every outcome is
    // reported to the application.
    void startSsoBrowserLogin(const CredentialList& answers);
    bool isAuthPollTimerRunning();
    void handleSecondCertificateRequest(ConnectPromptInfo& prompt);
    long sendConnectEndNotice(bool cancelled, const std::string* hostAddress);
    // The end of a cancelled attempt once its steps stopped: the session
    // taken back, Disconnected, the notice to the agent, then the gateway's
    // logout; the notice's result.
    // underWay: the cancelled request was still active.
    long finishCancel(bool underWay, bool noticeFlag, bool logout);
    // A cancel carried out once the agent had reported the tunnel up: the
    // user's disconnect (Disconnecting now, Disconnected when the agent
    // reports it); before: the state the user was told.
    long finishCancelAsDisconnect(VPNState before);
    // Reports Disconnected as the end of the request m_reportingEndSerial
    // names (set when that request went inactive, so that no report of its
    // end meanwhile ends a request made since), then clears it.
    void reportRequestEnd(bool noticeFlag);
    // The cancel reaches every wait of the attempt (user answer, downloader,
    // posture child, pauses, tunnel start, the agent's connect-host answer).
    void wakeAttemptWaits();
    // True once a cancel or a stop ended the attempt: no further step of it starts.
    bool isAttemptEnded();
    // Also once its agent went away (the waits for the agent's reports end).
    bool isAttemptOver();
    // A wait of the attempt may not begin: the loop was stopped, the attempt
    // cancelled or its agent gone (read under the lock of the event it makes).
    bool isAttemptWaitRefused() const
    {
        return m_bStopRequested.load() || m_bTransferCancel.load() || m_bAgentLostInAttempt.load();
    }
    // Sleeps ms unless a cancel or stop comes first; false when one did.
    bool pauseAttempt(unsigned ms);
    // Off the IPC thread, until the agent reports Disconnected for the
    // attempt the client left (at most LEFT_ATTEMPT_END_WAIT_MS); false when a
    // cancel, a stop or the agent's loss ended the attempt.
    bool awaitLeftAttemptEnd();
    // Before a new session goes to the agent, off the IPC thread: until the
    // agent reported the end of a session taken back (at most the rest of
    // its hold), so that no late report of that session is taken for the new
    // one; false when a cancel, a stop or the agent's loss ended the attempt.
    bool awaitTakenBackSessionEnd();
    // Waits on the tunnel-initiation event (the agent's Connected and
    // Disconnected, the end of a session taken back, a cancel, stop or lost
    // agent set it) until reached() holds, looked at after each wake-up and,
    // with checkFirst, once the event exists; at most waitMs, and no longer
    // than the attempt. Whether reached() held; late is logged at the bound.
    bool awaitAgentReport(unsigned long waitMs, bool checkFirst, const std::function<bool()>& reached,
                          const char* late);
    // The downloader ended while the agent has the session it handed over and
    // has reported neither up nor down: its report is waited for as the start
    // parameters' is, and the result is theirs.
    long awaitTunnelAfterDownloader();
    // The bound on the agent's report of a session handed over (the start
    // parameters' wait, and the downloader's arguments' from their answer).
    static unsigned tunnelWaitMs();
    // What is left of that bound since the downloader's arguments handed the
    // session over (all of it before); 0 once it passed.
    unsigned tunnelWaitLeftMs();
    // The result of a wait for the agent's report of the tunnel (rc: the wait's own).
    long tunnelWaitResult(long rc);
    // The new connection of an imported certificate, once the attempt left
    // for it has ended; false when it did not start.
    bool reconnectWithEnrolledCert(const std::string& host);
    std::string takeEnrolledCertReconnectHost();
    // Host of such a connection handed to the connect thread by the IPC
    // thread (without the event model), which cannot wait for the agent
    // itself; empty when none waits (main lock).
    std::string m_enrolledCertReconnectHost;
    long endCancelledAttempt(const std::string& host);
    bool promptNoticeFlag(bool otherwise);
    void disconnectedCleanup(bool mayReconnect, bool cancelAuth = true);

    // The connect thread's end of an attempt whose agent went away.
    void endAttemptWithoutAgent();
    // True (logged) for an answer to a form of an attempt that lost its agent.
    bool dropAnswerOfLostAttempt();

    // Handles one id taken from the queue; state is the agent's at that moment.
    void handleConnectEvent(ConnectEventId id, STATE state, bool& stop, bool& disconnected);
    void fillPromptLabelMap();
    std::shared_ptr<UserPreferences> getPreferences(int scope);

    // Fields in the order the object's users know them by.
    CTimer* m_pAuthPollTimer = nullptr; // main lock, and the timer list's lock
    std::unique_ptr<IConnectClientCB> m_pClientForwarder;
    IConnectClientCB& m_ClientCallsCB;
    IConnectAgent& m_AgentIfc;
    // Made and used on the connect thread, dropped only through dropConnectIfc;
    // the posture callback reads it from the module's threads under m_connectIfcLock.
    std::atomic<ConnectIfc*> m_pConnectIfc{nullptr};
    SDIMgr* m_pSDIMgr = nullptr;           // connect thread
    ConnectIfcData m_ConnectIfcData;       // connect thread
    CPublicProxies* m_pPublicProxies = nullptr; // connect thread
    AggAuth m_AggAuth;                     // connect thread
    std::atomic<bool> m_bCertAuthFailed{false}; // connect thread; the IPC thread reads it on Connected
    ConnectPromptInfo m_ConnectPromptInfo; // connect thread
    std::string m_bannerText;              // connect thread
    std::string m_connectHost;             // main lock
    std::string m_connectGroup;            // main lock
    std::string m_aggAuthCachedConnectGroup; // main lock
    std::string m_connectHostFqdn;         // main lock
    std::string m_lastFailedConnectHost;   // connect thread
    std::string m_connectHostCurrent;      // main lock
    std::list<CertObj*> m_clientCertList;  // connect thread
    std::list<std::string> m_backupServerList; // main lock
    std::map<std::string, std::string> m_promptLabelMap;
    ConnectPromptType m_lastConnectType;   // m_connectTypeLock
    bool m_bConnectRequestActive = false;  // main lock
    bool m_bConnectRequestCleanup = false; // main lock
    // Counts the requests made active; the queued clean-up of a request
    // records its count, so that a request made after it is not ended by it.
    uint64_t m_connectRequestSerial = 0;             // main lock
    uint64_t connectRequestSerial();
    // The request whose work this thread runs is no longer active, unless a
    // newer one began meanwhile: the agent's Disconnected ends a request
    // while its tunnel start still winds down, and the user may ask again
    // on hearing it.
    void endRequestOfWork(uint64_t serial);
    std::optional<uint64_t> m_cleanupRequestSerial;  // main lock
    std::optional<uint64_t> m_cleaningRequestSerial; // main lock: the request whose clean-up runs
    // The request whose end (a cancel or a failure) reports Disconnected right
    // now: a request made as soon as that one was no longer active or pending
    // is not ended by the report.
    std::optional<uint64_t> m_reportingEndSerial; // main lock
    bool m_bConnectRequestFailed = false;  // main lock
    bool m_bAgentConnectNeeded = false;    // connect thread
    uint32_t m_connectFailureKind = 0;     // connect thread
    bool m_bFreshConnect = true;           // connect thread
    bool m_bAuthCancelled = false;         // main lock
    // Set with m_bAuthCancelled by a cancel, cleared when the cancel's end
    // is reported (without the event model and no connect thread to log
    // out: once the logout is done, as a next connect would run beside it).
    bool m_bCancelPending = false;         // main lock
    // Set by stopEventLoop until the next thread starts; read under the lock
    // of the event a wait is about to make, so a stop never misses that wait.
    std::atomic<bool> m_bStopRequested{false};
    // Set by a cancel handed to the connect thread, until the thread has
    // handled it or a new request starts: the gateway exchange's transfers
    // and pauses end while it is set.
    std::atomic<bool> m_bTransferCancel{false};
    // Connect work of the non-event model running on an application call
    // (main lock): a cancel meanwhile is left to that call, which handles it
    // once its step has ended (m_bCancelHandedOver), as the connect thread would.
    unsigned m_inlineWork = 0;
    bool m_bCancelHandedOver = false;
    class InlineWorkScope;
    // connect() calls whose request is not active yet, and a cancel made
    // meanwhile, which the next request takes as it starts (main lock).
    unsigned m_startingConnectCalls = 0;
    bool m_bCancelBeforeStart = false;
    // The last attempt's end that a new request's work waits for (non-event
    // model; m_lastEndMutex, a leaf lock, taken under the main lock too): a
    // failure's notice to the agent, which goes out after the request went
    // inactive, and a cancel's logout queued for the connect thread.
    enum class CancelLogout { None, Queued, Running };
    std::mutex m_lastEndMutex;
    std::condition_variable m_lastEndDone;
    bool m_bEndNoticeOwed = false;
    CancelLogout m_cancelLogout = CancelLogout::None;
    bool m_bCancelLogoutSend = false;
    bool m_bCancelLogoutClear = false;
    std::atomic<std::thread::id> m_connectThreadId{};
    // The agent went away during the active attempt: set by the IPC thread,
    // cleared when a new request starts. The end itself is run once by the
    // connect thread (pending flag).
    std::atomic<bool> m_bAgentLostInAttempt{false};
    std::atomic<bool> m_bAgentLossEndPending{false};
    std::atomic<bool> m_bQuarantinedReconnect{false};
    CCEvent* m_pConnectEvent = nullptr;    // main lock
    CCEvent* m_pCancelWaitEvent = nullptr; // main lock
    CCEvent* m_pUserResponseEvent = nullptr; // main lock
    CCEvent* m_pTunnelInitiationCompletionEvent = nullptr; // m_tunnelInitiationLock
    CCEvent* m_pThreadStartEvent = nullptr; // m_threadStartLock
    time_t m_lastConnectFailureTime = 0;   // connect thread
    CManualLock m_connectMgrLock;
    CManualLock m_connectTypeLock;
    CManualLock m_threadStartLock;
    CManualLock m_qdkApiLock;
    // Held only while the exchange pointer is taken away or read off the
    // connect thread; never around a module call (qdk_free joins the
    // module's threads, which may be waiting for it).
    CManualLock m_connectIfcLock;
    CManualLock m_tunnelInitiationLock;
    std::deque<CIpcMessage*> m_ipcMessageQueue; // main lock
    CIpcMessage* m_pPendingUserAuthTlv = nullptr; // connect thread
    // Builds the answer to the pending request with fill (logged naming
    // setter on failure), forgets the request and sends the answer.
    long answerPendingUserAuth(const char* setter, const std::function<long(UserAuthenticationTlv&)>& fill);
    // Opens the pending request for read; a failure is logged naming getter.
    long readPendingUserAuth(const char* getter, const std::function<long(const UserAuthenticationTlv&)>& read);
    // The thumbprint answer for certificate, or the failure answer without one.
    long answerCertThumbprintRequest(CertObj* certificate, bool secondCert, const char* missingText);
    std::vector<unsigned char> m_certSignRequestData; // connect thread
    CertObj* m_pCertSignRequestCert = nullptr;        // connect thread
    uint32_t m_certSignRequestHashAlg = 0;            // connect thread
    bool m_bGroupFromUrl = false;          // connect thread
    bool m_bUsePrimaryAddress = true;      // connect thread
    CTimer* m_pAuthIdleTimer = nullptr;    // main lock, and the timer list's lock
    std::string m_tunnelProfileName;       // connect thread
    std::string m_downloaderRefusal;       // connect thread: this attempt's refused downloader, told to the user
    std::atomic<CONNECT_FAILURE_REASON> m_connectFailureReason{};
    std::list<ConnectEventId> m_connectEventList; // main lock
    uint32_t m_connectionType = 0;         // main lock
    uint32_t m_ikeAttemptState = 0;        // main lock
    IKE_CONNECTION_INFO m_ikeConnectionInfo; // connect thread
    IConnectAgent::AGENT_NOTIFY_CONNECT_RESPONSE m_agentConnectResponse; // connect thread
    CInstanceSmartPtr<CExecutionContext> m_executionContext;
    VPNDisconnectReason m_vpnDisconnectReason{}; // m_disconnectReasonMutex
    std::mutex m_disconnectReasonMutex;

    // The agent's downloader-argument requests are answered on the IPC
    // thread, only while the window is open: from just before a tunnel
    // start (downloader launch, start parameters) until its wait ends, and
    // after an IKEv2 login that leaves the downloader to the agent until the
    // record is next touched. Test, read and answer happen under
    // m_dnldrArgsMutex, and whoever closes the window takes it, so the
    // record is never read while it changes, and no request is answered
    // once the attempt ended. False (window left closed) when the attempt
    // has already ended.
    bool openDnldrArgsWindow();
    void closeDnldrArgsWindow();
    // The gateway logout of a cancelled attempt, bounded by CANCEL_LOGOUT_MS.
    void logoutAfterCancel();
    // What follows the report of a cancel: the logout (send) and, once the
    // agent heard the cancel (clear), the attempt's session data dropped.
    void finishCancelAfterReport(bool send, bool clear);
    // Without the event model the connect thread does that, so that the
    // call that delivered Disconnected returns at once; false (nothing
    // queued) when no connect thread runs.
    bool queueCancelLogout(bool send, bool clear);
    // Runs the queued one (the connect thread, or a request that found it
    // left behind); false when none was queued.
    bool runQueuedCancelLogout();
    // Before a new request's work touches the record (non-event model):
    // waits until the last attempt's end is done, its notice to the agent
    // and its queued logout (run here on the connect thread).
    void awaitLastAttemptEnd();
    void endNoticeOwed(bool owed);
    bool isConnectThread() const { return m_connectThreadId.load() == std::this_thread::get_id(); }
    // cancel: the attempt's wait event, made before the launch (getCancelWaitEvent):
    // while it exists the downloader's argument request is answered on the IPC
    // thread, and the downloader may ask as soon as it runs, before this wait.
    // A downloader still running when the attempt ends (the wait interrupted)
    // is stopped before this returns, unless the agent reports the tunnel up.
    long waitForDownloader(CProcessApi& process, int pid, CCEvent* cancel, unsigned& exitCode);
    // Just before a downloader's launch: false (the wait event dropped, nothing
    // to spawn) when the attempt has ended. endDownloaderLaunch undoes it.
    bool beginDownloaderLaunch(CCEvent* cancel);
    void endDownloaderLaunch();
    // The agent reported the attempt's tunnel down while its downloader
    // runs: the downloader's wait is woken, and this returns once it was
    // stopped (bounded), so the application hears the end after that, as
    // after a cancel.
    void stopDownloaderOfEndedTunnel();
    std::mutex m_downloaderRunMutex;
    std::condition_variable m_downloaderStopped;
    // The thread that launches and waits for a downloader, from just before
    // its spawn until its wait has ended; none otherwise (m_downloaderRunMutex).
    std::thread::id m_downloaderWaiter;
    // When the downloader's arguments first handed the session of the
    // launch over (m_downloaderRunMutex): the downloader's wait, and the
    // wait for the agent's report after it, end tunnelWaitMs() from then.
    std::optional<std::chrono::steady_clock::time_point> m_handedOverAt;
    // The agent has had the session for the whole bound without reporting it
    // up or down (the downloader's wait ends then, as a failure).
    bool isTunnelBoundPassed();
    // Launches the downloader (arguments[0] names it), spawned only inside
    // the open argument window, in the same hold of m_dnldrArgsMutex as the
    // fork: an end of the attempt, which closes the window under that mutex,
    // either prevents the spawn or comes after it (and its wake-up then ends
    // the wait, which stops the child).
    // PROCESS_API_ERROR_WAIT_INTERRUPTED when the attempt ended first.
    long spawnDownloader(CProcessApi& process, CProcessApi::ProcessAttributes& attributes,
                         const std::vector<const char*>& arguments);
    long buildDnldrArgs(CDnldrArgsTlv& args);
    // The gateway's two addresses as the agent is to know them.
    void getGatewayAddressTexts(std::string& primary, std::string& secondary) const;
    std::mutex m_dnldrArgsMutex;
    bool m_bDnldrArgsWindow = false; // m_dnldrArgsMutex
    // The optional modules and server-certificate hash of the gateway's
    // configuration (the config part, else the configuration cookie).
    long readGatewayBaseConfig(std::string& modules, std::string& serverCertHash, bool& fromConfigPart);
    long fillStartParams(IConnectAgent::START_PARAMS& params, const std::string& profileName);
    // Shared by both tunnel starts: local policy (defaults when unreadable),
    // and whether the local profile stands in for one the gateway did not name.
    void readLocalPolicy(LocalPXPolicyInfo& policy);
    bool useLocalProfileAsAlternative(const std::string& sgProfile);
    // The authentication-complete request's work once its addresses are
    // stored: updates or profile check, preferences, scripts; its result.
    long finishIkev2Login(const std::string& profileName, const std::string& profileHash, const std::string& host,
                          HostProfile& hostProfile);
    // A certificate request the client carries out itself; at most one.
    // Replaced only through setLocalRequest (main lock); read without it on
    // the thread that replaces it.
    std::unique_ptr<LocalRequest> m_pLocalRequest;
    void setLocalRequest(std::unique_ptr<LocalRequest> request);

    // The application's proxy credentials wait here (main lock) until the
    // connect thread puts them into the record itself.
    void takePendingProxy();
    std::unique_ptr<ProxyIfc> m_pPendingProxy; // main lock

    // The login's certificate stores; connect thread.
    ApiCert m_ApiCert;

    // Posture module: the library and its entry points are shared by the
    // whole process and changed only on a connect thread.
    using QdkNoArgFn = int (*)();
    using QdkSetArgFn = int (*)(int, void*);
    using QdkFreeFn = void (*)();
    static CHModuleMgr sm_QDKMod;
    static QdkNoArgFn sm_qdk_init;
    static QdkSetArgFn sm_qdk_setarg;
    static QdkNoArgFn sm_qdk_prelogin;
    static QdkNoArgFn sm_qdk_run;
    static QdkFreeFn sm_qdk_free;
    // The manager whose connect work loaded the library, or last took it
    // over; only it unloads it, so a manager going away never pulls the
    // module from under another one's scan.
    static std::atomic<ConnectMgr*> sm_qdkOwner;
    // False (logged) when the library could not be unloaded; the entry points then stay.
    static bool unloadQdkLibrary();
    void unloadQdkForDealloc();
    long fetchQdkModule(const std::string& downloadPath, const std::string& modulePath);
    bool decompressQdkLibrary(std::string& downloadPath);
    long waitForQdkChild(CProcessApi& process, int pid, unsigned& exitCode);
    std::string qdkGatewayAddressURL() const;
    std::string qdkGroupPath() const;
    std::string qdkStartURL() const;

    // The certificate the last enrolment imported; the record may point at it.
    std::unique_ptr<CertObj> m_pEnrolledCert; // connect thread
    // The certificate-password answer: the PIN goes to the certificate whose
    // key asked for it; false when no such answer was awaited.
    bool takeCertPasswordAnswer(ConnectPromptInfo& answer);
    void rememberClientCert(CertObj* certificate);
    CertObj* m_pCertPasswordCert = nullptr; // connect thread; null: the record's client certificate
};
