// The connect request: its gates, the hand-over to the connect thread, the
// connection record of one attempt and the start of the gateway exchange.
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include "apitypes/ConnectPromptInfo.h"
#include "config/HostProfile.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "connect/SDIMgr.h"
#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/MsgWithArg.h"
#include "gateway/CertObj.h"

namespace {
// Tested once a connection has failed: with Always On and this network state, initiateConnect
// shows the proxy notice instead of going by the two proxy flags of the record.
constexpr NETENV_STATE kNetEnvAuthenticatingProxy = static_cast<NETENV_STATE>(16);

// True when one of the four machine bits is set. It also counts the smart card machine store,
// which IsPreferredMachineStore leaves out, so a valid certificate there makes
// chooseClientCertificate demand a machine certificate without itself being acceptable as the
// remembered one.
bool IsMachineStore(const CertObj* certificate)
{
    const unsigned store = certificate->GetStoreType();
    return (store & (CERT_STORE_MSCAPI_MACHINE | CERT_STORE_MSCAPI_SCARD_MACHINE | CERT_STORE_FILE_MACHINE |
                     CERT_STORE_MAC_SYSTEM)) != 0;
}

// The machine stores a remembered certificate may come from when the system has one of its own.
bool IsPreferredMachineStore(const CertObj* certificate)
{
    const unsigned store = certificate->GetStoreType();
    return (store & (CERT_STORE_MSCAPI_MACHINE | CERT_STORE_FILE_MACHINE | CERT_STORE_MAC_SYSTEM)) != 0;
}

// A stored thumbprint worth looking for: hexadecimal digits only.
bool IsThumbprintText(const std::string& thumbprint)
{
    // Without this test an empty string would pass, since the loop below would find nothing to
    // reject.
    if (thumbprint.empty())
        return false;
    // isxdigit is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char c : thumbprint)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Null means the wall clock; nowSeconds reads the pointer on each call.
time_t (*g_clock)() = nullptr;

// The same value that an ordinary failure of initiateConnect returns, so a caller cannot tell a
// cancel from a failure by the code. connectRequest treats both as an end that has been reported.
constexpr long kAttemptCancelled = CONNECTMGR_ERROR_UNEXPECTED;

// The last piece of a path: "/a/eng" gives "eng", while "/" and a text without a slash both give
// an empty string. Callers rely on empty to mean that the location names no group.
std::string AfterLastSlash(const std::string& location)
{
    const size_t slash = location.rfind('/');
    return slash == std::string::npos ? std::string() : location.substr(slash + 1);
}
} // namespace

// Marks connect work of the non-event model on the calling thread; at its
// end the call handles a cancel that came meanwhile, as the connect thread
// handles its cancel event.
class ConnectMgr::InlineWorkScope {
public:
    // Made under the main lock where the request becomes active: a cancel
    // from then on is handed to this call.
    explicit InlineWorkScope(ConnectMgr& manager) : m_manager(manager)
    {
        // connectRequest builds this object while it already holds the same lock, so the lock has
        // to admit a second entry by its owner.
        CManualLockGuard guard(m_manager.m_connectMgrLock);
        ++m_manager.m_inlineWork;
    }
    ~InlineWorkScope()
    {
        // Decided under the lock but acted on after its release, so that the cancel is not handled
        // with this guard still held.
        bool handOver = false;
        {
            CManualLockGuard guard(m_manager.m_connectMgrLock);
            // Scopes can nest, as when a reply handled inside connectRequest calls userResponse
            // without a thread. The count then goes 2, 1, 0 and only the outermost scope takes the
            // cancel, after all inner work has ended. Taking it also clears the mark, so it is
            // handled once.
            if (--m_manager.m_inlineWork == 0) {
                handOver = m_manager.m_bCancelHandedOver;
                m_manager.m_bCancelHandedOver = false;
            }
        }
        if (handOver)
            m_manager.processAuthCancelledEvent();
    }
    // A copy would lower the count a second time and let a cancel run while work is still going
    // on.
    InlineWorkScope(const InlineWorkScope&) = delete;
    InlineWorkScope& operator=(const InlineWorkScope&) = delete;

private:
    ConnectMgr& m_manager;
};

time_t ConnectMgr::nowSeconds()
{
    // The wall clock: the last disconnect time it is compared with is one.
    return g_clock != nullptr ? g_clock() : std::time(nullptr);
}

#ifdef HVX_TEST_HOOKS
void ConnectMgr::SetClockForTesting(time_t (*clock)())
{
    g_clock = clock;
}
#endif

// Without a profile manager the name itself serves as the address. The lease is held until the
// lookup has returned.
std::string ConnectMgr::hostAddressFromName(const std::string& host)
{
    ProfileMgrLease profiles;
    return getProfileMgr(profiles) ? profiles->GetHostAddressFromName(host) : host;
}

// Only tests and changes nothing. The caller has to hold the main lock from this test until it
// sets the request active, as connectRequest does; otherwise two callers could both be told yes.
bool ConnectMgr::canConnect()
{
    if (isConnectRequestActive()) {
        HVX_LOG_DEBUG('W', "Connection already in progress");
        return false;
    }
    const STATE state = m_AgentIfc.getCurrentState();
    if (state == STATE_DISCONNECTED)
        return true;
    HVX_LOG_DEBUG('W', "Current state: %s. A new connection will not be initiated",
                  m_AgentIfc.getStateText().c_str());
    return false;
}

// With useThread, true means only that the request was queued, and its outcome comes later from
// the connect thread. Without it the whole attempt runs in this call, and true means that
// initiateConnect returned 0. endReported becomes true only for an inline attempt that failed or
// was cancelled; it stays false when the request was refused at the gate or could not be queued.
bool ConnectMgr::connectRequest(std::string host, bool useThread, bool notifyAgent, bool* endReported)
{
    if (endReported != nullptr)
        *endReported = false;
    std::optional<InlineWorkScope> work;
    bool cancelledBeforeStart = false;
    {
        // Tested and set in one step: an application's request and a reconnect never both start.
        CManualLockGuard guard(m_connectMgrLock);
        if (!canConnect())
            return false;
        setConnectRequestActive(true);
        // Cleared with the request's start, not after it: a cancel from now on stays.
        m_AgentIfc.setConnectAttemptCancelled(false);
        // Read and cleared in one step under the lock, so that an early cancel ends this request
        // and not also the one after it.
        cancelledBeforeStart = std::exchange(m_bCancelBeforeStart, false);
        if (!useThread)
            work.emplace(*this);
    }
    // The new attempt fills the record: a session left for the agent is no longer read from it.
    closeDnldrArgsWindow();
    resetConnectMgr();
    SetConnectHost(host);
    setBackupHostList(host);

    if (useThread) {
        // The kind of event carries notifyAgent to the connect thread: a plain connect tells the
        // agent, a tunnel group change does not.
        if (!activateConnectEvent(notifyAgent ? ConnectEventConnect : ConnectEventTunnelGroupChange)) {
            HVX_LOG_DEBUG('E', "Failed to activate connect event");
            // Nothing will run the request: it must not block the next one.
            setConnectRequestActive(false);
            return false;
        }
        // Queued behind the request, which it ends before it starts.
        if (cancelledBeforeStart)
            cancelUserAuth(true);
        return true;
    }
    // This call ends the request at the end of its work, which then does not start.
    if (cancelledBeforeStart)
        cancelUserAuth(false);
    awaitLastAttemptEnd();
    freeQdkApi("Connection attempt started");
    const long rc = initiateConnect(host, notifyAgent);
    // Closes the scope here and not at the return, so that a cancel handed over during the work is
    // processed before endReported tells the caller that the end has been reported.
    work.reset();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::initiateConnect", rc);
        // Its failure or its cancel reported Disconnected.
        if (endReported != nullptr)
            *endReported = true;
        return false;
    }
    return true;
}

// In the event model a cancel arrives as an event of this same thread and so cannot overlap the
// step; no scope is needed there.
long ConnectMgr::initiateConnectOnConnectThread(const std::string& host, bool notifyAgent)
{
    if (m_ClientCallsCB.isUsingEventModel())
        return initiateConnect(host, notifyAgent);
    // Without the event model this thread runs a reconnect as an application
    // call runs its login: a cancel meanwhile waits for the step to end.
    InlineWorkScope work(*this);
    awaitLastAttemptEnd();
    return initiateConnect(host, notifyAgent);
}

// Runs one attempt: fills the connection record, waits if the last end was too recent, then starts
// the SSL or IKEv2 exchange. It returns 0 when the exchange was started. A cancel leaves through
// endCancelledAttempt, and whatever else goes wrong, a failed setConnectionData included, runs
// into the common failure part at the end, which clears the active request and reports.
long ConnectMgr::initiateConnect(const std::string& host, bool notifyAgent)
{
    // A tunnel group change keeps the address already in use, so that it stays on the same
    // gateway. A request that notifies the agent, or one without a known address, resolves the
    // host through the profile.
    std::string hostAddress = getConnectHostFqdn();
    if (notifyAgent || hostAddress.empty())
        hostAddress = hostAddressFromName(host);

    bool connected = false;
    bool tellAgent = notifyAgent;
    long rc = setConnectionData(host);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::setConnectionData", rc);
    } else {
        // A group change normally spares the agent a second notification. If the agent was last
        // told of host A and this attempt goes to host B, its knowledge is stale and it is told
        // after all.
        if (!tellAgent && m_agentConnectResponse.valid && m_agentConnectResponse.hostAddress != hostAddress) {
            HVX_LOG_DEBUG('I', "Will send connect notification to agent as the host has changed from %s to %s",
                          m_agentConnectResponse.hostAddress.c_str(), hostAddress.c_str());
            tellAgent = true;
        }
        MsgWithArg contacting("Contacting %1$s.");
        contacting.addArgument(host);
        if (!isAttemptEnded())
            m_ClientCallsCB.notice(contacting, MSGTYPE_INFO);
        if (!isAttemptEnded() && connectNeedsDelay(host)) {
            HVX_LOG_DEBUG('W', "Delaying the connection initiation due to a recent connect failure or certificate "
                               "connection just disconnected.");
            pauseAttempt(CONNECT_DELAY_MS);
        }
        // A cancel may have come during the pause. Leaving here keeps the exchange from being
        // started for a request that the user has given up.
        if (isAuthCancelled())
            return endCancelledAttempt(host);
    }
    // With a stop requested nothing is started; connected stays false and the attempt ends through
    // the checks below.
    if (rc == 0 && !m_bStopRequested.load()) {
        CAppLog::LogMessage(MID_QRNAPI_I_INITIATING_CONNECTION_TO_SG,
                            m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL) ? "management " : "",
                            m_ConnectIfcData.getURL().c_str());
        switch (m_ConnectIfcData.m_protocolType) {
        case PROTOCOL_TYPE_SSL:
            connected = connect(host, tellAgent, AGGAUTH_VERSION_2);
            break;
        case PROTOCOL_TYPE_IPSEC:
            m_ConnectIfcData.setDetermineProxy(true);
            rc = connectIkev2(host, false, tellAgent);
            if (rc == 0)
                connected = true;
            else
                HVX_LOG_ERROR("connectIkev2", rc);
            break;
        default:
            HVX_LOG_DEBUG('E', "Unsupported protocol (%d) in initiateConnect",
                          static_cast<int>(m_ConnectIfcData.m_protocolType));
            break;
        }
    }
    if (connected)
        return 0;
    // Tested before the failure is recorded: a cancelled attempt must not set the failure time and
    // host, or connectNeedsDelay would hold up the user's next try.
    if (isAuthCancelled())
        return endCancelledAttempt(host);

    HVX_LOG_DEBUG('E', "Connection failed.");
    // Time and host belong together: connectNeedsDelay delays a new attempt only if it goes to
    // this host within three seconds.
    m_lastConnectFailureTime = nowSeconds();
    m_lastFailedConnectHost = host;
    // Once inactive, the user may ask again before this end is reported (upon
    // the failure's notice): no Disconnected of this end may end that request,
    // and that request tells the agent nothing before this notice is out.
    {
        CManualLockGuard guard(m_connectMgrLock);
        m_reportingEndSerial = m_connectRequestSerial;
        setConnectRequestActive(false);
        endNoticeOwed(true);
    }
    // From here on rc is only logged. The method returns the same error whether or not the failure
    // handling succeeds.
    rc = HandleConnectFailures(hostAddressFromName(host));
    endNoticeOwed(false);
    if (rc != 0)
        HVX_LOG_RC('W', "ConnectMgr::HandleConnectFailures", rc, nullptr);

    // At most one proxy notice is shown, the most definite first: a proxy is authenticating now, a
    // proxy is configured but not allowed, a proxy may be needed.
    if (m_ClientCallsCB.isOperatingMode(OM_ALWAYS_ON) &&
        m_ClientCallsCB.getCurrentNetEnvState() == kNetEnvAuthenticatingProxy) {
        CAppLog::LogMessage(MID_QRNAPI_W_ALWAYS_ON_WITH_PROXY_DETECTED);
        m_ClientCallsCB.notice("Connecting via a proxy is not supported with Always On.", MSGTYPE_INFO);
    } else if (m_ConnectIfcData.m_bProxyNotAllowedWithAlwaysOn) {
        CAppLog::LogMessage(MID_QRNAPI_W_ALWAYS_ON_WITH_PROXY_CONFIGURED);
        m_ClientCallsCB.notice("Connecting via a proxy is not supported with Always On.", MSGTYPE_WARN);
    } else if (m_ConnectIfcData.m_bProxyMayBeRequired) {
        CAppLog::LogMessage(MID_QRNAPI_W_ALWAYS_ON_WITH_POSSIBLE_PROXY);
        m_ClientCallsCB.notice("It may be necessary to connect via a proxy, which is not supported with Always On.",
                               MSGTYPE_WARN);
    }
    reportRequestEnd(false);
    m_bUsePrimaryAddress = true;
    return CONNECTMGR_ERROR_UNEXPECTED;
}

// Clears the active request so that a new one can pass canConnect. It records no failure time and
// shows no notice, unlike the failure part of initiateConnect.
long ConnectMgr::endCancelledAttempt(const std::string& host)
{
    // Not a failure: the cancel's own handling tells the agent and the user.
    HVX_LOG_DEBUG('I', "Connect attempt to %s ended by a cancel.", host.c_str());
    setConnectRequestActive(false);
    return kAttemptCancelled;
}

// True when the attempt should wait because the last end is less than three seconds old. Reads the
// failure time and host left by initiateConnect and the disconnect time kept by the client
// callbacks.
bool ConnectMgr::connectNeedsDelay(const std::string& host)
{
    const time_t now = nowSeconds();
    // With a failure at second 100, a try at 102 is delayed (2 < 3) and one at 103 is not. Another
    // host is not held up by this failure.
    if (host == m_lastFailedConnectHost && now - m_lastConnectFailureTime < 3)
        return true;
    if (!isLastConnectType(static_cast<ConnectPromptType>(0)))
        return false;
    const long disconnected = m_ClientCallsCB.getLastDisconnectTime();
    std::string reference;
    // The disconnect time carries no host, so it is applied to the host the client would normally
    // use: the management tunnel's own, or the user's default. Without user preferences the
    // reference stays empty and no named host matches.
    if (m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL)) {
        reference = m_ClientCallsCB.getMgmtTunnelHostname();
    } else if (std::shared_ptr<UserPreferences> user = getUserPreferences()) {
        reference = user->getDefaultHostName();
    }
    // A time of 0 means no disconnect is known. At now = 1000 and a disconnect at 999 the attempt
    // is delayed and the stored time becomes 997; the next try in the same second sees 1000 - 997
    // = 3, which is no longer below 3.
    if (disconnected != 0 && now - disconnected < 3 && host == reference) {
        // One delay per disconnect.
        m_ClientCallsCB.resetLastDisconnectTime(static_cast<long>(now - 3));
        return true;
    }
    return false;
}

// Builds the key under which preferences and host profiles are looked up, from the record and not
// from the typed host, so setHost must have run. Host gw with port 8443 and location /eng gives
// gw:8443/eng; a location of just "/" is left out.
void ConnectMgr::getConvertedHost(std::string& out)
{
    out = URL(m_ConnectIfcData.getURL()).getHostFragment();
    if (m_ConnectIfcData.hasPort()) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        out += ":" + m_ConnectIfcData.getPort();
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    const std::string location = m_ConnectIfcData.getLocation();
    if (location != "/")
        out += location;
}

// SSL is the fallback for a missing profile manager, a missing profile and each primary protocol
// other than IPsec. The IKE fields are written only for IPsec and keep their values otherwise.
void ConnectMgr::setProtocolSettings(const std::string& host)
{
    ProfileMgrLease profiles;
    HostProfile* profile = getProfileMgr(profiles) ? profiles->getHostProfile(host) : nullptr;
    if (profile == nullptr || profile->getPrimaryProtocol() != HostProfile::ProtocolIPsec) {
        m_ConnectIfcData.m_protocolType = PROTOCOL_TYPE_SSL;
        return;
    }
    m_ConnectIfcData.m_protocolType = PROTOCOL_TYPE_IPSEC;
    const std::string method = profile->getAuthMethodDuringIKENegotiation();
    if (method == "IKE-RSA") {
        m_ConnectIfcData.m_ikeAuthMethod = static_cast<USER_AUTH_METHOD>(3);
    } else if (method == "IKE-ECDSA") {
        m_ConnectIfcData.m_ikeAuthMethod = static_cast<USER_AUTH_METHOD>(4);
    } else {
        // Any method other than the two certificate names above lands here, and only here is the
        // profile's IKE identity used. An empty one leaves the identity in the record as it is.
        m_ConnectIfcData.m_ikeAuthMethod = static_cast<USER_AUTH_METHOD>(8);
        if (!profile->getIKEIdentity().empty())
            m_ConnectIfcData.m_ikeIdentity = profile->getIKEIdentity();
    }
}

// Fills the connection record for one attempt. The order matters: the host gives the converted
// key, the key selects preferences and profile, these decide protocol, address and certificate,
// and the first document is built last from all of it. Only a failure to load preferences makes it
// return an error, and then the fresh mark and the chosen group are left as they were.
long ConnectMgr::setConnectionData(const std::string& host)
{
    if (m_pConnectIfc != nullptr) {
        m_ConnectIfcData.reset();
        cleanupSsoData();
    }
    // A tunnel group change sets m_bFreshConnect to false before it asks for the connection. It
    // continues the same login, so the certificate failure, the server certificate hash and the
    // stored request for several certificates are kept.
    if (m_bFreshConnect) {
        m_bCertAuthFailed = false;
        m_ConnectIfcData.clearServerCertHash();
        m_ConnectIfcData.clearMultiClientCertRequestInfo();
    }
    m_ConnectIfcData.clearClientAuthCertAccepted();
    // Belongs to a single attempt. Left set, it would make dispatchMultiCertRequest take the first
    // request of the new attempt for the refusal of a certificate that was never sent.
    m_ConnectIfcData.m_bMultiCertReplySent = false;
    m_ConnectIfcData.setGUI(m_ClientCallsCB.isOperatingMode(OM_GUI));
    // Set early because getConvertedHost reads the record. The final address may replace it
    // further down, once the profile is known.
    m_ConnectIfcData.setHost(host);

    std::string converted;
    getConvertedHost(converted);
    setLastConnectType(static_cast<ConnectPromptType>(0));
    m_ConnectPromptInfo.reset();

    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        errorNotice("Failed to load preferences.", false, "");
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    // Loaded before a certificate or group is chosen, since both come from the user preferences.
    long rc = preferences->loadPreferencesForHost(converted, m_ClientCallsCB.getVpnTunnelScope());
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::loadPreferencesForHost", rc);
        errorNotice("Failed to load preferences.", false, "");
        return rc;
    }
    setProtocolSettings(host);
    if (m_pConnectIfc != nullptr) {
        cleanAfterConnect();
        resetConnection(true);
    }
    // Drops the certificate on a fresh connect, so that chooseClientCertificate below selects anew
    // from the rebuilt list. After a group change, a certificate still in the record makes that
    // method return at once.
    if (m_bFreshConnect) {
        m_ConnectIfcData.clearClientAuthCert();
        HVX_LOG_DEBUG('I', "Resetting client certificate list.");
        resetCertRegistration(converted);
    }
    m_ClientCallsCB.setDefaultHost(converted);

    ProfileMgrLease profiles;
    HostProfile* profile = getProfileMgr(profiles) ? hostProfileOf(*profiles.get(), converted) : nullptr;
    // The order is a priority. A host that carries a token is used as typed, so that the token is
    // not lost; a group change stays with the address already reached; otherwise the profile's
    // address counts. If none applies, the host set at the start remains.
    if (host.find("#qdktoken=") != std::string::npos)
        m_ConnectIfcData.setHost(host);
    else if (!m_bFreshConnect && !getConnectHostFqdn().empty())
        m_ConnectIfcData.setHost(getConnectHostFqdn());
    else if (profile != nullptr)
        m_ConnectIfcData.setHost(profile->getHostAddress());

    m_ConnectIfcData.m_tunnelScope = m_ClientCallsCB.getVpnTunnelScope();
    // Must come before the group is worked out: getGroupInfo reads the URL and the location that
    // the profile's user group changes here.
    if (profile != nullptr) {
        setConnectionDataCertificatePins(*profile);
        if (!profile->getUserGroup().empty())
            m_ConnectIfcData.setLocation(profile->getUserGroup());
    }
    chooseClientCertificate();

    // Only whether a group can be derived matters here, not which one: the candidate is dropped
    // and getGroupInfo derives the value itself. A location /eng sets the flag, a bare "/" does
    // not.
    if (getConnectGroup().empty()) {
        m_bGroupFromUrl = false;
        std::string candidate = profile != nullptr ? profile->getUserGroup() : std::string();
        if (candidate.empty())
            candidate = AfterLastSlash(m_ConnectIfcData.getLocation());
        m_bGroupFromUrl = !candidate.empty();
    }
    // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Wrestrict"
    #endif
    m_ConnectIfcData.m_aggAuthFlag = "1";
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
    #endif

    std::string group;
    std::string groupUrl;
    // The false argument takes the group chosen for this attempt and stores it as the cached
    // group, so that a later call with true still finds it after it is cleared below.
    getGroupInfo(group, groupUrl, false);
    m_AggAuth.SetInitXMLParameters(group, groupUrl);
    m_AggAuth.SetAggAuthVersion(AGGAUTH_VERSION_2);
    m_ConnectIfcData.m_aggAuthRequest = m_AggAuth.CreateInitXMLusingCachedAggAuthVersion();

    // Both marks serve one attempt. A group change sets them again before its own request; left in
    // place they would turn the next ordinary connect into another group change.
    m_bFreshConnect = true;
    setConnectGroup("");
    m_ConnectIfcData.m_bIsSBL = m_ClientCallsCB.isOperatingMode(OM_STARTED_BEFORE_LOGON);
    return 0;
}

// The client certificate of the attempt: the one the preferences remember
// (from a machine store when the system has a valid machine certificate),
// the remembered second certificate, else the first candidate.
void ConnectMgr::chooseClientCertificate()
{
    // A certificate already in the record is kept, together with the order of the list.
    if (m_ConnectIfcData.hasClientAuthCert())
        return;
    std::shared_ptr<UserPreferences> user = getUserPreferences();
    CertObj* chosen = nullptr;
    bool fromPreferences = false;
    if (user) {
        std::string thumbprint = user->getClientCertThumbprint();
        // Also true for an empty thumbprint. An unusable entry is wiped from the preferences, and
        // the choice falls through to the first candidate below.
        if (!IsThumbprintText(thumbprint)) {
            user->setClientCertThumbprint("");
        } else {
            // One valid machine certificate anywhere in the list is enough to restrict the
            // remembered certificate to the preferred machine stores.
            bool machineAvailable = false;
            for (CertObj* certificate : m_clientCertList) {
                if (certificate != nullptr && certificate->isCertificateValid() && IsMachineStore(certificate)) {
                    machineAvailable = true;
                    HVX_LOG_DEBUG('I', "Valid machine certificate available on the system.");
                    break;
                }
            }
            // The same certificate may be listed from several stores, so a copy from the wrong
            // store is passed over and the search goes on. The first copy from an acceptable store
            // ends it, valid or not; if that one is invalid nothing is chosen here and the
            // fallback below replaces the remembered thumbprint.
            for (auto it = m_clientCertList.begin(); it != m_clientCertList.end(); ++it) {
                CertObj* certificate = *it;
                if (certificate == nullptr || certificate->getCertThumbprint() != thumbprint)
                    continue;
                if (!machineAvailable) {
                    HVX_LOG_DEBUG('I', "Using certificate which matched stored preferences");
                } else if (IsPreferredMachineStore(certificate)) {
                    HVX_LOG_DEBUG('I', "Using machine store certificate which matched stored preferences");
                } else {
                    HVX_LOG_DEBUG('I', "Ignoring certificate which matched stored preferences (not from machine store)");
                    continue;
                }
                if (certificate->isCertificateValid()) {
                    chosen = certificate;
                    fromPreferences = true;
                    // The erase makes the iterator invalid, so the loop must be left afterwards,
                    // as the break below does. Moving the certificate to the front puts it first
                    // among the candidates.
                    m_clientCertList.erase(it);
                    m_clientCertList.push_front(chosen);
                }
                break;
            }
            // A second certificate is looked for only when the first one came from the
            // preferences; the two are remembered as a pair.
            if (!m_ConnectIfcData.hasAggAuthClientCert() && chosen != nullptr)
                chooseSecondCertificate(*user);
        }
    }
    if (!fromPreferences) {
        chosen = m_ConnectIfcData.getClientAuthCert();
        if (chosen == nullptr && !m_clientCertList.empty())
            chosen = nextClientCert(false);
        // Remembers the fallback choice, so that the next fresh connect finds it as the stored
        // thumbprint.
        if (chosen != nullptr && user)
            user->setClientCertThumbprint(chosen->getCertThumbprint());
    }
    if (chosen != nullptr) {
        if (m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_IPSEC)
            m_clientCertList.push_front(chosen);
        HVX_LOG_DEBUG('I', "%s%s",
                      fromPreferences ? "Certificate retrieved from preferences:\n"
                                      : "Certificate retrieved from system store:\n",
                      chosen->toString().c_str());
    }
    // Stored even when null, which leaves the attempt without a client certificate.
    m_ConnectIfcData.setClientAuthCert(chosen);
}

// Looks for the remembered second certificate with the store rule turned round: copies from the
// preferred machine stores are ignored. A match goes into the record as the second certificate and
// moves to second place in the list.
void ConnectMgr::chooseSecondCertificate(UserPreferences& user)
{
    for (const std::string& thumbprint : user.getMultiClientCertThumbprints()) {
        if (!IsThumbprintText(thumbprint))
            continue;
        for (auto it = m_clientCertList.begin(); it != m_clientCertList.end(); ++it) {
            CertObj* certificate = *it;
            if (certificate == nullptr || certificate->getCertThumbprint() != thumbprint)
                continue;
            if (!certificate->isCertificateValid()) {
                user.setMultiClientCertThumbprints({});
            } else if (IsPreferredMachineStore(certificate)) {
                HVX_LOG_DEBUG('I', "Ignoring certificate which matched stored preferences (not from user store)");
            } else {
                HVX_LOG_DEBUG('I', "Using user store certificate which matched stored preferences");
                m_ConnectIfcData.setAggAuthClientCert(certificate);
                m_clientCertList.erase(it);
                // Taken anew after the erase. With the list A, B, C and C chosen, the erase leaves
                // A, B, the iterator steps to B and the insert gives A, C, B, so the first
                // certificate keeps its place. In a list that has become empty the certificate
                // simply goes in at the front.
                auto second = m_clientCertList.begin();
                if (second != m_clientCertList.end())
                    ++second;
                m_clientCertList.insert(second, certificate);
            }
            break;
        }
    }
}

// Delivers the group and the group URL for the first document. A group chosen by the user is
// returned alone, with an empty URL; otherwise the default group of the preferences goes out
// together with a URL from which the gateway can tell the group.
void ConnectMgr::getGroupInfo(std::string& group, std::string& groupUrl, bool useCachedGroup)
{
    if (useCachedGroup) {
        group = getAggAuthCachedConnectGroup();
    } else {
        // This path also overwrites the cache, with an empty text too when no group was chosen.
        group = getConnectGroup();
        setAggAuthCachedConnectGroup(group);
    }
    groupUrl.clear();
    if (!group.empty())
        return;
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        group = user->getDefaultGroup();
    // SSL passes the whole URL. For IPsec only the group's name is passed, from the profile or
    // else from the last piece of the location.
    if (m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_SSL) {
        groupUrl = m_ConnectIfcData.getURL();
        return;
    }
    std::string converted;
    getConvertedHost(converted);
    ProfileMgrLease profiles;
    HostProfile* profile = getProfileMgr(profiles) ? hostProfileOf(*profiles.get(), converted) : nullptr;
    groupUrl = profile != nullptr ? profile->getUserGroup() : std::string();
    if (groupUrl.empty())
        groupUrl = AfterLastSlash(m_ConnectIfcData.getLocation());
}

// Switches the login to another group. IKEv2 keeps its session and sends a new first document
// through the agent, after the state of the old group's login has been cleared; SSL starts a
// complete new connect request.
long ConnectMgr::setNewTunnelGroup(const std::string& group)
{
    if (!isAggAuthEnabled()) {
        HVX_LOG_DEBUG('E', "ConnectPromptInfo::setTunnelGroup called when aggregate authentication is disabled");
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    stopAuthPollTimer();
    m_ClientCallsCB.setStandaloneConnection(true);
    const uint32_t connectionType = getConnectionType();
    switch (connectionType) {
    case CONNECTION_TYPE_IKEV2: {
        if (std::shared_ptr<UserPreferences> user = getUserPreferences())
            user->clearPendingPreferences();
        m_pSDIMgr->reset(SDIMgr::RESET_ALL);
        cleanupSsoData();
        m_AggAuth.SetInitXMLParameters(group, "");
        const long rc = sendAggAuthResponseToAgent(m_AggAuth.CreateInitXMLusingCachedAggAuthVersion(), false, true,
                                                   false);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::sendAggAuthResponseToAgent", rc);
        return rc;
    }
    case CONNECTION_TYPE_SSL:
        // Has to be set before connectRequest: setConnectionData reads it to keep what the login
        // has gathered so far, and sets it back to true at its end.
        m_bFreshConnect = false;
        HVX_LOG_DEBUG('I', "New tunnel group requested: %s", group.c_str());
        // The group is changed while the login is under way, so the old request may still count as
        // active. canConnect would then refuse the new one.
        if (isConnectRequestActive()) {
            HVX_LOG_DEBUG('I', "ConnectPromptInfo::setTunnelGroup called while connect request was active.");
            setConnectRequestActive(false);
        }
        // An empty group leaves the group already set in place.
        if (!group.empty())
            setConnectGroup(group);
        // In the event model 0 means only that the change was queued. The agent is not notified
        // unless initiateConnect finds that the host has changed.
        return connectRequest(getConnectHost(), m_ClientCallsCB.isUsingEventModel(), false) ? 0
                                                                                            : CONNECTMGR_ERROR_UNKNOWN;
    default:
        HVX_LOG_DEBUG('E', "Invalid Connection type (%d)", static_cast<int>(connectionType));
        m_bFreshConnect = true;
        return CONNECTMGR_ERROR_UNKNOWN;
    }
}

// Passes the user's answer on, through the connect thread or within this call. An answer to an
// attempt that is already lost is dropped first, before it can be queued.
void ConnectMgr::userResponse(bool useThread)
{
    HVX_LOG_DEBUG('I', "Processing user response.");
    if (dropAnswerOfLostAttempt())
        return;
    if (useThread) {
        activateConnectEvent(ConnectEventUserResponse);
        return;
    }
    InlineWorkScope work(*this);
    // Tested after the scope is open. A cancel before this point is seen here, and one that comes
    // later is handled when the scope ends, so none falls between the two.
    if (isAuthCancelled()) {
        HVX_LOG_DEBUG('I', "The user response came before a cancel; it is not sent.");
        return;
    }
    // The answer is taken into a local variable before the password data of the callback object is
    // reset. In the opposite order the response would go out without the passwords; this way they
    // do not stay behind there while it is sent.
    ConnectPromptInfo prompt = m_ClientCallsCB.getConnectPromptInfo();
    m_ClientCallsCB.resetConnectPromptPasswordData();
    sendResponse(prompt, false);
}
