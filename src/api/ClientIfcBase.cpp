/*
 * Connects the public client class with the ClientIfcInternal object that does the work. A
 * forwarder takes the "Internal Access" lock shared, checks that the internals exist, and calls
 * them while the lock is held; when either step fails it logs and returns a fixed refusal value.
 * The constructor builds the internals, ClientIfcTransmigration replaces them under the exclusive
 * lock, and the destructor closes the callback gate before it destroys them. Calls towards the
 * application can be run through that gate, which outlives any one set of internals. The static
 * text functions need neither lock nor internals.
 */
#include "api/ClientIfcBase.h"

#include <cstdlib>

#include "api/ApplicationCallbackGate.h"
#include "api/CAutoReleaseSharedAccessLock.h"
#include "api/CSharedAccessLock.h"
#include "api/CUserNoticeData.h"
#include "api/ClientIfcInternal.h"
#include "api/EventMgr.h"
#include "apitypes/ConnectPromptInfo.h"
#include "config/PreferenceInfo.h"
#include "config/PreferenceMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CThread.h"

#ifndef HVX_LIBRARY_VERSION
#error "HVX_LIBRARY_VERSION must come from the build"
#endif

namespace {
// Logged as the failing call whenever the lock is refused, so the destructor, enterInternals and
// ClientIfcTransmigration leave the same name in the log.
constexpr const char* kLockFunction = "CAutoReleaseSharedAccessLock::Lock";
// How long a destructor waits for callbacks running on other threads.
constexpr unsigned kCallbackDrainMs = 5000;

// What getPreferences hands out when the internals cannot be reached, so
// callers always receive a valid set.
PreferenceInfo g_emptyPreferenceInfo;

// Shared by the callback defaults that do nothing else: a callback the application did not
// override leaves a trace in the debug log and has no other effect.
void LogNotImplemented(const char* callback)
{
    HVX_LOG_DEBUG('I', "User did not implement %s.", callback);
}
} // namespace

// The forwarding pattern: "Internal Access" without waiting for a rebuild,
// then the internals' operation of the same name; the refusal value otherwise.
#define HVX_FORWARD(refusal, call)                                                 \
    CAutoReleaseSharedAccessLock guard(m_pInternalAccessLock);                     \
    ClientIfcInternal* internals = enterInternals(guard, __FUNCTION__, __LINE__);  \
    if (internals == nullptr)                                                      \
        return refusal;                                                            \
    return internals->call

// Virtual calls made while this constructor runs reach the versions of ClientIfcBase, because the
// derived part does not exist yet. The gate is created first, in the initializer list, so it is
// there before the internals receive a pointer to this object.
ClientIfcBase::ClientIfcBase() : m_pApplicationCallbacks(std::make_shared<ApplicationCallbackGate>())
{
    CAppLog::LogMessage(MID_QRNAPI_I_STARTING_API, "tunapi", HVX_LIBRARY_VERSION, "release");
    std::unique_ptr<CSharedAccessLock::CWaitNotify> waitNotify = std::make_unique<CSharedAccessLock::CWaitNotify>();
    // Has to exist before the internals are made: they are given this object, and the forwarders
    // they can call on it lock through this pointer.
    m_pInternalAccessLock =
        std::make_shared<CSharedAccessLock>("Internal Access", &CThread::GetCurrentThreadID, waitNotify);
    // Creation and Init are separate steps so that m_pClientIfcInternal is already set when Init
    // runs: a forwarder called during Init finds the internals, while one called during creation
    // still sees null and is refused. If creation yields null the client still exists, and its
    // forwarders return their refusal values.
    m_pClientIfcInternal = MakeClientIfcInternal(this);
    if (m_pClientIfcInternal)
        m_pClientIfcInternal->Init();
}

// The order matters: first no callback may run or start, then running operations must end, then
// the internals go, and the lock goes last because the earlier steps use it.
ClientIfcBase::~ClientIfcBase()
{
    // The application's part of the object is already destroyed here. Closing before the exclusive
    // lock is requested also lets callbacks that are inside a forwarder finish and give back their
    // shared hold, which the exclusive request would otherwise wait for.
    closeApplicationCallbacks();
    // A callback that destroys its own client runs inside a call that holds
    // the lock shared; the library's threads are stopped by then.
    const bool fromOwnCallback = m_pApplicationCallbacks->enteredByThisThread();
    bool granted = false;
    {
        // Waits for every running operation before the internals go.
        CAutoReleaseSharedAccessLock guard(m_pInternalAccessLock);
        // Asking for the exclusive lock from inside an own callback would wait for the shared hold
        // of this same thread, which cannot end before the destructor returns. That case skips the
        // lock and counts as result 0.
        const long result = fromOwnCallback ? 0 : guard.Lock(CSharedAccessLock::EXCLUSIVE);
        // A destructor cannot report failure, so a refused lock is logged and the teardown
        // continues.
        if (result != 0)
            HVX_LOG_ERROR(kLockFunction, result);
        // Decides only whether the preference holders are counted below; it is also true for the
        // own-callback case, where no lock was taken.
        granted = result == 0;
        if (m_pClientIfcInternal)
            m_pClientIfcInternal->stopPreferenceUpdates();
        // Runs while the guard is still in scope. With the lock held exclusively, a library thread
        // that calls a forwarder is refused at once instead of waiting, so it can end while the
        // internals are being destroyed.
        m_pClientIfcInternal.reset();
    }
    // The internals were the library's holder of the preference manager.
    const unsigned preferenceHolders = granted ? PreferenceMgr::GetAcquisitionCount() : 0;
    // A count above 0 means that something besides the internals still holds the manager: with 1
    // left, the log says "acquisition count is 1". When the lock was refused the count is taken as
    // 0 and nothing is reported.
    if (preferenceHolders != 0)
        HVX_LOG_DEBUG('E', "PreferenceMgr instance leak, acquisition count is %d", static_cast<int>(preferenceHolders));
    // Comes after the inner block, so the guard has released the lock before this reference to it
    // is dropped.
    m_pInternalAccessLock.reset();
}

// Bounds the wait: after kCallbackDrainMs, 5000 ms, it logs and returns, so a callback that never
// ends cannot hold up the destruction for good.
void ClientIfcBase::closeApplicationCallbacks()
{
    if (!m_pApplicationCallbacks->close(kCallbackDrainMs))
        HVX_LOG_DEBUG('E', "Application callbacks still running after %u milliseconds, destroying the client anyway",
                      kCallbackDrainMs);
}

// Runs one application callback, passed as a function and an untyped argument, if the gate still
// lets it in. False means the gate was closed and the callback did not run, so the caller must not
// count the event as delivered.
bool ClientIfcBase::callThroughGate(void (*invoke)(void*), void* call)
{
    // Must live until invoke has returned: while it exists this thread counts as inside a
    // callback, which is what close waits for and what enteredByThisThread tells the destructor.
    ApplicationCallbackGate::Entry entry(m_pApplicationCallbacks);
    if (!entry)
        return false;
    invoke(call);
    return true;
}

// The guard belongs to the caller, so the shared lock outlasts this function and covers the
// forwarded call. The returned pointer may be used only while that guard lives. The function and
// line arguments make the log name the forwarder that was refused and not this helper.
ClientIfcInternal* ClientIfcBase::enterInternals(CAutoReleaseSharedAccessLock& guard, const char* function,
                                                 unsigned line) const
{
    // Refuses instead of waiting when the lock is held exclusively. During a rebuild the holder
    // may be joining the very thread that calls here; if that thread waited, neither would
    // proceed.
    const long result = guard.Lock(CSharedAccessLock::SHARED_FAIL_IF_EXCLUSIVE);
    if (result != 0) {
        CAppLog::LogReturnCode(function, __FILE__, line, 'E', kLockFunction, static_cast<unsigned>(result), nullptr,
                               nullptr);
        return nullptr;
    }
    // The lock can be granted while there are no internals: creation yielded null in the
    // constructor or in the last rebuild. The log text is the same for both.
    if (!m_pClientIfcInternal) {
        CAppLog::LogDebugMessage(function, __FILE__, line, 'W', "The ClientIfcInternal instance has been deleted");
        return nullptr;
    }
    return m_pClientIfcInternal.get();
}

// Replaces the internals while the client object, its lock and its callback gate stay, so the
// application keeps using the same object. Whatever the old internals held is gone afterwards,
// which is why the state is reported anew at the end.
void ClientIfcBase::ClientIfcTransmigration()
{
    CAutoReleaseSharedAccessLock guard(m_pInternalAccessLock);
    // On failure the function returns before it has touched anything, and the present internals
    // stay in use.
    const long result = guard.Lock(CSharedAccessLock::EXCLUSIVE_FAIL_IF_EXCLUSIVE);
    if (result != 0) {
        CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'E', kLockFunction, static_cast<unsigned>(result),
                               "Transmigration could not even be attempted due to lock failure", nullptr);
        return;
    }
    if (!CAppLog::IsLogAggVerboseMessage({CUST_LOG_COMPONENT_LOCAL_POLICY, CUST_LOG_COMPONENT_PROFILES}, 3).empty())
        HVX_LOG_DEBUG('I', "Recreating and reinitializing VPN API internals");
    // Their threads' calls into this layer are refused meanwhile, so they
    // cannot block the join inside this destructor.
    if (m_pClientIfcInternal)
        m_pClientIfcInternal->stopPreferenceUpdates();
    // Destroys the old set before the new one is made. Assigning the new one directly would build
    // it while the old one still existed, and both would live side by side for a moment.
    m_pClientIfcInternal.reset();
    // The lock stays exclusive through creation and Init, so forwarders called from other threads
    // meanwhile get their refusal values. If this yields null the rebuild stops without reporting
    // a state, and later forwarders are refused until another rebuild succeeds.
    m_pClientIfcInternal = MakeClientIfcInternal(this);
    if (!m_pClientIfcInternal)
        return;
    m_pClientIfcInternal->Init();

    // From here on the internals are used directly. The forwarders of the same names would ask for
    // the lock shared while this function holds it exclusively.
    EventMgr* events = m_pClientIfcInternal->getEventMgr();
    if (events == nullptr) {
        HVX_LOG_DEBUG('E', "No Event Manager, cannot notify application of state and stats resets");
        return;
    }
    // The application hears the state of the new internals even when it did
    // not change.
    const VPNState state = m_pClientIfcInternal->getCurrentVPNState();
    const VPNSubState subState = m_pClientIfcInternal->getCurrentVPNSubState();
    const NETENV_STATE environment = m_pClientIfcInternal->getCurrentNetEnvState();
    // This overload of getStateText is the static one and takes no lock, so it can be called here;
    // the one without arguments could not.
    events->setState(state, subState, getStateText(state, subState, environment, std::string()), true);
}

// Callbacks with a library default.
void ClientIfcBase::PreConnectReminderCB(const std::string&)
{
    LogNotImplemented("PreConnectReminderCB");
}

void ClientIfcBase::ServiceStatusCB(const VpnApprovalStatus&)
{
    LogNotImplemented("ServiceStatusCB");
}

void ClientIfcBase::WMHintCB(WMHint, WMHintReason)
{
    LogNotImplemented("WMHintCB");
}

void ClientIfcBase::deliverWebLaunchHostCB(const std::string&)
{
    LogNotImplemented("deliverWebLaunchHostCB");
}

// Ends the whole process with the given code, so an application that wants to outlive an exit
// notice has to override it. The internals are only checked for, not used: when they cannot be
// reached the function returns and the process goes on.
void ClientIfcBase::ExitNoticeCB(const std::string&, int exitCode)
{
    CAutoReleaseSharedAccessLock guard(m_pInternalAccessLock);
    if (enterInternals(guard, __FUNCTION__, __LINE__) == nullptr)
        return;
    HVX_LOG_DEBUG('I', "Exiting application");
    exit(exitCode);
}

// In the non-event model this default is the one that gets called, and it passes the signal to the
// internals, which then deliver the events themselves.
void ClientIfcBase::EventAvailable()
{
    // An application in the event model has an EventAvailable of its own:
    // reaching this default means its part of the object is already
    // destroyed, and nothing may be delivered through it.
    if (m_bApplicationTakesEvents) {
        HVX_LOG_DEBUG('W', "The application's EventAvailable is gone (its client is being destroyed): nothing is "
                           "delivered");
        return;
    }
    // The empty first argument turns the macro's early exit into a plain return. The last line of
    // the macro returns the call itself, which a void function may do only when the called
    // operation is void too.
    HVX_FORWARD(, EventAvailable());
}

// Operations that differ from the pattern.
void ClientIfcBase::ResetQuarantinedReconnect()
{
    HVX_FORWARD(, resetQuarantinedReconnect());
}

// A disconnect without a reason is passed on as reason value 0. It goes to the internals directly
// and not through the other overload, so the lock is taken once.
void ClientIfcBase::disconnect()
{
    HVX_FORWARD(, disconnect(static_cast<VPNDisconnectReason>(0)));
}

// Shares the internals' setState with the function below. The last argument tells them apart: true
// here, false there. The message update is fixed to on and the restriction to the user interface
// to off.
void ClientIfcBase::initState(VPNState state, VPNState previousState, VPNSubState subState)
{
    HVX_FORWARD(, setState(state, previousState, subState, true, false, true));
}

void ClientIfcBase::setState(VPNState state, VPNState previousState, VPNSubState subState, bool bUpdateStateMsg,
                             bool bOnlyUpdateUI)
{
    HVX_FORWARD(, setState(state, previousState, subState, bUpdateStateMsg, bOnlyUpdateUI, false));
}

void ClientIfcBase::notice(const std::string& text, MessageType type, bool clearLastMsg, bool force, bool stateMsg,
                           bool sensitiveMsg)
{
    CUserNoticeData data(text, type, clearLastMsg, force, stateMsg, sensitiveMsg);
    HVX_FORWARD(, notice(data));
}

// Carries the message object in place of a text, so the text argument is left empty.
void ClientIfcBase::notice(MsgWithArg& message, MessageType type, bool clearLastMsg, bool force, bool stateMsg,
                           bool sensitiveMsg)
{
    CUserNoticeData data(std::string(), type, clearLastMsg, force, stateMsg, sensitiveMsg);
    // Stores the address of the caller's object and not a copy, so message has to stay alive until
    // the forwarded call has returned.
    data.m_pMsgWithArg = &message;
    HVX_FORWARD(, notice(data));
}

// Texts: no lock, no client needed.
std::string ClientIfcBase::getNoticeTypeText(MessageType type)
{
    return ClientIfcInternal::getNoticeTypeText(type);
}

std::string ClientIfcBase::getStateText(VPNState state, VPNSubState subState, NETENV_STATE environment,
                                        const std::string& detail)
{
    return ClientIfcInternal::getStateText(state, subState, environment, detail);
}

std::string ClientIfcBase::getNetCtrlText(NETCTRL_STATE control)
{
    return ClientIfcInternal::getNetCtrlText(control);
}

std::string ClientIfcBase::getNetTypeText(NETWORK_TYPE type)
{
    return ClientIfcInternal::getNetTypeText(type);
}

std::string ClientIfcBase::getNetEnvText(NETENV_STATE environment, bool brief)
{
    return ClientIfcInternal::getNetEnvText(environment, brief);
}

std::string ClientIfcBase::getQuarantinedStatusText()
{
    return ClientIfcInternal::getQuarantinedStatusText();
}

std::string ClientIfcBase::getNetworkStatusSimpleText(NETENV_STATE environment, NETCTRL_STATE control)
{
    return ClientIfcInternal::getNetworkStatusSimpleText(environment, control);
}

// The forwarders.
bool ClientIfcBase::attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect, bool skipEventProbe)
{
    // False can mean that the internals refused the attach or that they could not be reached; only
    // the second leaves a lock or missing-instance entry from enterInternals in the log. The same
    // holds for the other forwarders that return bool.
    HVX_FORWARD(false, attach(type, requestFullCapabilities, suppressAutoConnect, skipEventProbe));
}

void ClientIfcBase::detach()
{
    HVX_FORWARD(, detach());
}

void ClientIfcBase::stopConnectWork()
{
    HVX_FORWARD(, stopConnectWork());
}

bool ClientIfcBase::hasFullCapabilities()
{
    HVX_FORWARD(false, hasFullCapabilities());
}

// In the non-event model the whole login runs inside this call, so the shared lock is held until
// it has ended, and a rebuild requested meanwhile has to wait for it.
bool ClientIfcBase::connect(std::string host)
{
    HVX_FORWARD(false, connect(host));
}

bool ClientIfcBase::connect(std::string host, unsigned int reason)
{
    HVX_FORWARD(false, connect(host, reason));
}

void ClientIfcBase::disconnect(VPNDisconnectReason reason)
{
    HVX_FORWARD(, disconnect(reason));
}

void ClientIfcBase::cancel()
{
    HVX_FORWARD(, cancel());
}

void ClientIfcBase::UserSubmit()
{
    HVX_FORWARD(, UserSubmit());
}

bool ClientIfcBase::setNewTunnelGroup(const std::string& group)
{
    HVX_FORWARD(false, setNewTunnelGroup(group));
}

void ClientIfcBase::setBanner(const std::string& banner)
{
    HVX_FORWARD(, setBanner(banner));
}

void ClientIfcBase::setBannerResponse(bool accept)
{
    HVX_FORWARD(, setBannerResponse(accept));
}

void ClientIfcBase::setPreConnectReminder(const std::string& reminder)
{
    HVX_FORWARD(, setPreConnectReminder(reminder));
}

void ClientIfcBase::setPreConnectReminderResponse()
{
    HVX_FORWARD(, setPreConnectReminderResponse());
}

void ClientIfcBase::sendSSoLogoutPrompt(ConnectPromptInfo& prompt)
{
    HVX_FORWARD(, sendSSoLogoutPrompt(prompt));
}

void ClientIfcBase::setCertBlocked(const std::string& certificate)
{
    HVX_FORWARD(, setCertBlocked(certificate));
}

void ClientIfcBase::setCertWarning(const std::string& certificate, const std::list<std::string>& reasons, bool importAllowed)
{
    HVX_FORWARD(, setCertWarning(certificate, reasons, importAllowed));
}

void ClientIfcBase::setCertBlockedResponse(bool accept)
{
    HVX_FORWARD(, setCertBlockedResponse(accept));
}

void ClientIfcBase::setCertWarningResponse(bool accept, bool import)
{
    HVX_FORWARD(, setCertWarningResponse(accept, import));
}

// A refused forward answers false here and in isUserResponseSet, so unreachable internals read as
// no answer given and not as consent.
bool ClientIfcBase::getUserResponse()
{
    HVX_FORWARD(false, getUserResponse());
}

bool ClientIfcBase::isUserResponseSet()
{
    HVX_FORWARD(false, isUserResponseSet());
}

bool ClientIfcBase::getCertImportResponse()
{
    HVX_FORWARD(false, getCertImportResponse());
}

void ClientIfcBase::linuxCertImportWarnUser()
{
    HVX_FORWARD(, linuxCertImportWarnUser());
}

void ClientIfcBase::linuxCertImportWarnUserResponse(bool accept)
{
    HVX_FORWARD(, linuxCertImportWarnUserResponse(accept));
}

bool ClientIfcBase::isConnectRequestActive()
{
    HVX_FORWARD(false, isConnectRequestActive());
}

bool ClientIfcBase::isConnectRequestCleanup()
{
    HVX_FORWARD(false, isConnectRequestCleanup());
}

// The braces become "return {};", which builds an empty value of whatever type the function
// returns: a string here, a list or a vector in other forwarders. They must stay without a comma,
// because braces do not protect one from splitting a macro argument.
std::string ClientIfcBase::getConnectHost()
{
    HVX_FORWARD({}, getConnectHost());
}

void ClientIfcBase::setStandaloneConnection(bool standalone)
{
    HVX_FORWARD(, setStandaloneConnection(standalone));
}

bool ClientIfcBase::isStandaloneConnection()
{
    HVX_FORWARD(false, isStandaloneConnection());
}

void ClientIfcBase::setEnrollClientCert(CertObj* certificate)
{
    HVX_FORWARD(, setEnrollClientCert(certificate));
}

void ClientIfcBase::setExternalSSOLogoutUrlFromAgent(const std::string& url)
{
    HVX_FORWARD(, setExternalSSOLogoutUrlFromAgent(url));
}

void ClientIfcBase::activateConnectMgrTunnelInitiationCompletionEvent()
{
    HVX_FORWARD(, activateConnectMgrTunnelInitiationCompletionEvent());
}

// Can be const because enterInternals is const, although it hands out a pointer through which the
// internals can be changed.
bool ClientIfcBase::IsQdkTokenVerified() const
{
    HVX_FORWARD(false, IsQdkTokenVerified());
}

std::list<std::string> ClientIfcBase::getHostNames()
{
    HVX_FORWARD({}, getHostNames());
}

std::list<HostEntry> ClientIfcBase::getHostEntries()
{
    HVX_FORWARD({}, getHostEntries());
}

std::string ClientIfcBase::getDefaultHostName()
{
    HVX_FORWARD({}, getDefaultHostName());
}

void ClientIfcBase::setDefaultHost(std::string& host)
{
    HVX_FORWARD(, setDefaultHost(host));
}

std::string ClientIfcBase::getMgmtTunnelHostname()
{
    HVX_FORWARD({}, getMgmtTunnelHostname());
}

// The refusal value is a fixed number cast to the enum, not the last scope that was known. A
// caller cannot tell it from the same value reported by the internals; only the log shows the
// difference.
VPN_TUNNEL_SCOPE ClientIfcBase::getVpnTunnelScope()
{
    HVX_FORWARD(static_cast<VPN_TUNNEL_SCOPE>(2), getVpnTunnelScope());
}

// Written out instead of using the macro because two cases need the substitute: the internals
// cannot be reached, or they answer null. The caller does not own the result. The lock is released
// on return, so a pointer that came from the internals must not be kept across a rebuild.
PreferenceInfo* ClientIfcBase::getPreferences()
{
    CAutoReleaseSharedAccessLock guard(m_pInternalAccessLock);
    ClientIfcInternal* internals = enterInternals(guard, __FUNCTION__, __LINE__);
    PreferenceInfo* preferences = internals != nullptr ? internals->getPreferences() : nullptr;
    return preferences != nullptr ? preferences : EmptyPreferenceInfo();
}

// One object for all clients of the process, so its address identifies it: a result of
// getPreferences equal to this pointer means that no real set was available. Anything written to
// it would be seen by later callers as well.
PreferenceInfo* ClientIfcBase::EmptyPreferenceInfo()
{
    return &g_emptyPreferenceInfo;
}

bool ClientIfcBase::savePreferences()
{
    HVX_FORWARD(false, savePreferences());
}

bool ClientIfcBase::syncProfileChange(const std::string& profile)
{
    HVX_FORWARD(false, syncProfileChange(profile));
}

bool ClientIfcBase::requestImportLocalization(std::string name, const std::vector<unsigned char>& data)
{
    HVX_FORWARD(false, requestImportLocalization(name, data));
}

void ClientIfcBase::startStats()
{
    HVX_FORWARD(, startStats());
}

void ClientIfcBase::stopStats()
{
    HVX_FORWARD(, stopStats());
}

void ClientIfcBase::resetStats()
{
    HVX_FORWARD(, resetStats());
}

void ClientIfcBase::getStats()
{
    HVX_FORWARD(, getStats());
}

void ClientIfcBase::setStats(VPNStats& stats)
{
    HVX_FORWARD(, setStats(stats));
}

void ClientIfcBase::exportStats(const std::string& path)
{
    HVX_FORWARD(, exportStats(path));
}

bool ClientIfcBase::isOperatingMode(OperatingMode mode)
{
    HVX_FORWARD(false, isOperatingMode(mode));
}

void ClientIfcBase::setOperatingMode(OperatingMode mode)
{
    HVX_FORWARD(, setOperatingMode(mode));
}

void ClientIfcBase::unsetOperatingMode(OperatingMode mode)
{
    HVX_FORWARD(, unsetOperatingMode(mode));
}

void ClientIfcBase::setLastVpnError(VPNError error)
{
    HVX_FORWARD(, setLastVpnError(error));
}

// Refused with 1 and not 0, so that unreachable internals do not look like a client that has no
// error recorded.
VPNError ClientIfcBase::getLastVpnError()
{
    HVX_FORWARD(static_cast<VPNError>(1), getLastVpnError());
}

long ClientIfcBase::getLastDisconnectTime()
{
    HVX_FORWARD(0, getLastDisconnectTime());
}

void ClientIfcBase::resetLastDisconnectTime(long time)
{
    HVX_FORWARD(, resetLastDisconnectTime(time));
}

bool ClientIfcBase::isAvailable()
{
    HVX_FORWARD(false, isAvailable());
}

bool ClientIfcBase::isVPNServiceReady()
{
    HVX_FORWARD(false, isVPNServiceReady());
}

bool ClientIfcBase::isEventShutdown()
{
    HVX_FORWARD(false, isEventShutdown());
}

bool ClientIfcBase::isUsingEventModel()
{
    HVX_FORWARD(false, isUsingEventModel());
}

void ClientIfcBase::deliverEventsWhileWaiting()
{
    HVX_FORWARD(, deliverEventsWhileWaiting());
}

bool ClientIfcBase::suppressConnectionErrorPopups()
{
    HVX_FORWARD(false, suppressConnectionErrorPopups());
}

// A refusal reads as not connected and says nothing about the tunnel. Code that must tell the two
// apart can ask getCurrentVPNState, which has a value of its own for that case.
bool ClientIfcBase::isConnected(bool quiet)
{
    HVX_FORWARD(false, isConnected(quiet));
}

void ClientIfcBase::processMinimize()
{
    HVX_FORWARD(, processMinimize());
}

void ClientIfcBase::getState()
{
    HVX_FORWARD(, getState());
}

// Unknown rather than disconnected on refusal, so a caller does not take a rebuild in progress for
// the end of the tunnel.
VPNState ClientIfcBase::getCurrentVPNState()
{
    HVX_FORWARD(VPNSTATE_UNKNOWN, getCurrentVPNState());
}

VPNSubState ClientIfcBase::getCurrentVPNSubState()
{
    HVX_FORWARD(static_cast<VPNSubState>(4), getCurrentVPNSubState());
}

// Refused with the same value as getCurrentVPNSubState: while the internals are unreachable both
// give 4, so a comparison of the two shows no change. The current and previous network environment
// are paired in the same way, both with 1.
VPNSubState ClientIfcBase::getPreviousVPNSubState()
{
    HVX_FORWARD(static_cast<VPNSubState>(4), getPreviousVPNSubState());
}

STATE ClientIfcBase::getCurrentState()
{
    HVX_FORWARD(static_cast<STATE>(9), getCurrentState());
}

// Unlike the overload with arguments it describes the state the internals hold now, so it needs
// the lock and comes back empty on refusal.
std::string ClientIfcBase::getStateText()
{
    HVX_FORWARD({}, getStateText());
}

NETENV_STATE ClientIfcBase::getCurrentNetEnvState()
{
    HVX_FORWARD(static_cast<NETENV_STATE>(1), getCurrentNetEnvState());
}

NETENV_STATE ClientIfcBase::getPreviousNetEnvState()
{
    HVX_FORWARD(static_cast<NETENV_STATE>(1), getPreviousNetEnvState());
}

NETCTRL_STATE ClientIfcBase::getCurrentNetCtrlState()
{
    HVX_FORWARD(static_cast<NETCTRL_STATE>(2), getCurrentNetCtrlState());
}

NETWORK_TYPE ClientIfcBase::getCurrentNetType()
{
    HVX_FORWARD(static_cast<NETWORK_TYPE>(2), getCurrentNetType());
}

std::string ClientIfcBase::getNetworkStatusText(VPNState state, VPNSubState subState, NETENV_STATE environment, NETCTRL_STATE control)
{
    HVX_FORWARD({}, getNetworkStatusText(state, subState, environment, control));
}

// Hands over the three network values in one call, under one hold of the lock. The getters each
// lock anew, so values read one after another may come from different internals when a rebuild
// falls between them.
void ClientIfcBase::setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type, bool browserForRemediation, bool refreshState)
{
    HVX_FORWARD(, setNetworkStates(environment, control, type, browserForRemediation, refreshState));
}

void ClientIfcBase::refreshOperatingModeForCurrentNetStates()
{
    HVX_FORWARD(, refreshOperatingModeForCurrentNetStates());
}

bool ClientIfcBase::isPXBrowserForCPRemediation()
{
    HVX_FORWARD(false, isPXBrowserForCPRemediation());
}

bool ClientIfcBase::CanRemediateCaptivePortal()
{
    HVX_FORWARD(false, CanRemediateCaptivePortal());
}

bool ClientIfcBase::policyAllowsCaptivePortalRemediation()
{
    HVX_FORWARD(false, policyAllowsCaptivePortalRemediation());
}

std::string ClientIfcBase::getCaptivePortalDetectedMsg()
{
    HVX_FORWARD({}, getCaptivePortalDetectedMsg());
}

void ClientIfcBase::deliverActiveHost(const std::string& host, ConnectProtocolType protocol, bool isName)
{
    HVX_FORWARD(, deliverActiveHost(host, protocol, isName));
}

void ClientIfcBase::signalDisconnectedToEventNtfctnThread()
{
    HVX_FORWARD(, signalDisconnectedToEventNtfctnThread());
}

void ClientIfcBase::agentConnectionLost()
{
    HVX_FORWARD(, agentConnectionLost());
}

void ClientIfcBase::startAHS(unsigned int attemptType, const ProxyIfc& proxy)
{
    HVX_FORWARD(, startAHS(attemptType, proxy));
}

void ClientIfcBase::AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts, long result, const std::string& realm)
{
    HVX_FORWARD(, AHSSelectedHost(attemptType, hosts, result, realm));
}

std::vector<std::string> ClientIfcBase::getAHSHostList()
{
    HVX_FORWARD({}, getAHSHostList());
}

unsigned int ClientIfcBase::getAHSState()
{
    HVX_FORWARD(0, getAHSState());
}

bool ClientIfcBase::IsAHSCachingRestricted()
{
    HVX_FORWARD(false, IsAHSCachingRestricted());
}

bool ClientIfcBase::isAHSHasRun()
{
    HVX_FORWARD(false, isAHSHasRun());
}

void ClientIfcBase::ExitNotice(const std::string& text, int code)
{
    HVX_FORWARD(, ExitNotice(text, code));
}

void ClientIfcBase::setUserPrompt(ConnectPromptInfo& prompt)
{
    HVX_FORWARD(, setUserPrompt(prompt));
}

// Returns a copy, so the result remains usable after the lock is released. The replacement prompt
// is constructed only on refusal, since the macro pastes the expression behind its return.
ConnectPromptInfo ClientIfcBase::getConnectPromptInfo()
{
    HVX_FORWARD(ConnectPromptInfo(""), getConnectPromptInfo());
}

void ClientIfcBase::resetConnectPromptPasswordData()
{
    HVX_FORWARD(, resetConnectPromptPasswordData());
}

void ClientIfcBase::insertStateToConnectPrompt(ConnectPromptInfo& prompt)
{
    HVX_FORWARD(, insertStateToConnectPrompt(prompt));
}

bool ClientIfcBase::isLastConnectType(ConnectPromptType type)
{
    HVX_FORWARD(false, isLastConnectType(type));
}

void ClientIfcBase::setProxyAuthPrompts(ProxyIfc* proxy, const std::string& realm)
{
    HVX_FORWARD(, setProxyAuthPrompts(proxy, realm));
}

void ClientIfcBase::setWMHint(WMHint hint, WMHintReason reason)
{
    HVX_FORWARD(, setWMHint(hint, reason));
}

void ClientIfcBase::setServiceStatus(const VpnApprovalStatus& status)
{
    HVX_FORWARD(, setServiceStatus(status));
}

// False covers a message the internals answered with false and one that never reached them.
bool ClientIfcBase::handleIpcMessage(CIpcMessage* message)
{
    HVX_FORWARD(false, handleIpcMessage(message));
}

// The shared lock is held for the whole delivery, including the application's callbacks that run
// inside it. A rebuild therefore waits until the last of them has returned, and a client deleted
// from such a callback is destroyed with this hold still in place, the case the destructor
// recognizes through enteredByThisThread.
void ClientIfcBase::ProcessEvents()
{
    HVX_FORWARD(, ProcessEvents());
}
