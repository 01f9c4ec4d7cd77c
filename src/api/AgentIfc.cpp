/*
 * Keeps what the agent service last reported, plus the connection flags, and passes requests down
 * to the IPC client and reports up to the application's client object. AgentAttach starts the IPC
 * thread and waits for its first attempt; from then on reports enter through setState, which
 * records them under the locks and forwards them after letting the locks go. endAttempt and
 * ipcConnectionLost change the same recorded state, so the three take their locks in one order:
 * state lock, flags lock, then the forwarding mutex where it is needed. AgentDetach is final: it
 * wakes waiting requests and joins the thread before the IPC client may be destroyed.
 */
#include "api/AgentIfc.h"

#include <algorithm>

#include "api/ApiIpc.h"
#include "api/ClientIfcBase.h"
#include "foundation/ApiThread.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/MsgCatalog.h"
#include "foundation/UITranslator.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CStateTlv.h"
#include "proxy/ProxyIfc.h"

// AgentAttach gives one of these names to the IPC client, and sendOtherAppRegNotice compares
// another application's name with ms_GUI, so changing a string changes both.
const std::string AgentIfc::ms_GUI = "gui";
const std::string AgentIfc::ms_CLI = "cli";
const std::string AgentIfc::ms_MGMT = "mgmt";

namespace {
constexpr WMHint kHintShow = static_cast<WMHint>(1);
constexpr WMHint kHintDuplicate = static_cast<WMHint>(2);
} // namespace

AgentIfc::AgentIfc(ClientIfcBase* client)
    : m_pClient(client),
      m_currentState(STATE_UNDEFINED),
      m_currentSubState(VPNCON_SUBSTATE_NORMAL),
      m_previousSubState(VPNCON_SUBSTATE_NORMAL),
      m_mgmtTunState(STATE_UNDEFINED),
      m_mgmtTunSubState(VPNCON_SUBSTATE_NORMAL)
{
    // Made here, before the IPC thread can signal them: a request making one
    // while an answer arrives would hand that thread a half-published event.
    createRequestEvent(m_pDecodeEvent, "SSO Token Decode Event");
    createRequestEvent(m_pConnectHostResponseEvent, "Connect Host Response Event");
    createRequestEvent(m_pAgentConnectResponseEvent, "Agent Connect Response Event");
    long rc = 0;
    // The constructor reports failure through rc, so the object stays in a local pointer until rc
    // is checked. On failure it is destroyed on return, m_pApiIpc and m_pApiThread stay null, and
    // the request methods below fall back on their null checks.
    auto ipc = std::make_unique<ApiIpc>(rc, this, isOperatingMode(OM_FIPS));
    if (rc != 0) {
        HVX_LOG_ERROR("ApiIpc::ApiIpc", rc);
        // Without the IPC client nothing can run; attach refuses.
        return;
    }
    m_pApiIpc = std::move(ipc);
    // The thread object holds a raw pointer to the IPC client, so the client must outlive it. It
    // is only made here; AgentAttach starts it.
    m_pApiThread = std::make_unique<ApiThread>(m_pApiIpc.get(), "hvx-ipc");
}

AgentIfc::~AgentIfc()
{
    // The order matters: the detach stops and joins the thread, then the thread object goes, then
    // the attach event it could signal, and last the IPC client it works on.
    AgentDetach();
    m_pApiThread.reset();
    m_pAttachEvent.reset();
    m_pApiIpc.reset();
}

bool AgentIfc::AgentAttach(bool full, bool management)
{
    setConnectedToAgent(false);
    m_bGui = isOperatingMode(OM_GUI);
    const bool startedBeforeLogon = isOperatingMode(OM_STARTED_BEFORE_LOGON);
    // With several modes set, GUI wins over CLI; the management name is the fallback when neither
    // is set.
    const std::string& name = m_bGui ? ms_GUI : isOperatingMode(OM_CLI) ? ms_CLI : ms_MGMT;
    HVX_LOG_DEBUG('I',
                  "Performing attach to VPN Agent IPC with app name '%s', requesting '%s' capabilities and operating "
                  "modes '%s'",
                  name.c_str(), full ? "full" : management ? "management" : "diminished",
                  startedBeforeLogon ? "SBL" : "none");
    if (!m_pApiIpc || !m_pApiThread) {
        HVX_LOG_ERROR("AgentIfc::AgentAttach", GLOBAL_ERROR_NULL_POINTER);
        return false;
    }
    // A second attach while the thread runs starts nothing and does not wait: it answers with the
    // connection flag as it is now, not with the first attempt's result.
    if (IsIpcThreadRunning()) {
        HVX_LOG_DEBUG('W', "The agent IPC thread is already running.");
        return isConnectedToAgent();
    }
    m_pApiIpc->initialize(name, full, management, startedBeforeLogon ? 1 : 0);
    const long contextRc = m_pApiIpc->acquireContext();
    if (contextRc != 0) {
        HVX_LOG_ERROR("ApiIpc::acquireContext", contextRc);
        return false;
    }
    // The event has to exist before the thread starts. activateAttachEvent skips a null event, so
    // a first attempt that ended early would leave no signal and the unlimited wait below would
    // not return.
    if (!createAttachEvent()) {
        HVX_LOG_ERROR("AgentIfc::createAttachEvent", GLOBAL_ERROR_NULL_POINTER);
        return false;
    }
    {
        // Either a detach sees the thread and joins it, or the thread never starts.
        CManualLockGuard guard(m_flagsLock);
        if (m_bDetached) {
            HVX_LOG_DEBUG('W', "Detached before the IPC thread started");
            m_pAttachEvent.reset();
            return false;
        }
        if (!m_pApiThread->StartThread()) {
            m_pAttachEvent.reset();
            return false;
        }
    }
    // The IPC thread signals once its first attempt has ended; every wait of
    // that attempt is bounded, and a detach cuts it short.
    const long rc = m_pAttachEvent->WaitEvent(0xFFFFFFFF);
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
    // The wait ran without the flags lock because activateAttachEvent needs that lock to signal.
    // The event is removed under it, so the IPC thread finds either a whole event or none.
    deleteAttachEvent();
    // The first attempt's result, not the flag as it is once this thread
    // runs again: by then the re-attach timer may have connected a new
    // attempt, which may still fail.
    CManualLockGuard guard(m_flagsLock);
    return m_bFirstAttemptConnected;
}

// May be called more than once, as the destructor does after an explicit detach: the IsJoined
// check stops a second join. A call on the IPC thread itself skips the join, since a thread cannot
// wait for its own end. m_bDetached is not cleared again, so a later AgentAttach on this object is
// refused.
void AgentIfc::AgentDetach()
{
    setConnectedToAgent(false);
    bool started = false;
    {
        CManualLockGuard guard(m_flagsLock);
        m_bDetached = true;
        // No answer can come any more: a request waiting for one ends now.
        wakeRequestWaits();
        // The thread starts under this lock, or never once detached.
        started = m_pApiThread && m_pApiThread->IsStarted();
    }
    // This comes before the join, so that the thread has been told to end by the time this one
    // waits for it. The flags lock is already free here, because the IPC thread takes it in many
    // of the methods below and could not finish while it was held.
    if (m_pApiIpc)
        m_pApiIpc->setTerminating(true);
    // Also a thread that has not begun to run yet: it would step the context
    // its owner is about to let go.
    if (started && !m_pApiThread->IsJoined() && !m_pApiThread->IsCallingThread())
        m_pApiThread->JoinThread();
}

void AgentIfc::ipcConnectionLost()
{
    {
        // Both locks are held so that the flag, the state and the hand-over marks change as one
        // step for setState and endAttempt. They are released before the client is called, so its
        // reaction may call back into this object.
        CManualLockGuard stateGuard(m_stateLock);
        CManualLockGuard guard(m_flagsLock);
        m_bConnectedToAgent = false;
        // A request remembers the connection it went out on; a changed count tells it that its
        // wake-up came from a loss and not from an answer.
        ++m_lostConnections;
        // The answers would have come over the lost connection.
        wakeRequestWaits();
        // Whatever the agent had of a session went with it.
        m_bSessionHandedOver = false;
        m_takeBackUntil.reset();
        // No tunnel is known without the agent: what the client tells the
        // application now, until the agent's first report once it is back.
        // A state never reported stays undefined (the first attempt's failure
        // reports it).
        if (m_currentState != STATE_UNDEFINED)
            m_currentState = STATE_DISCONNECTED;
        m_previousSubState = m_currentSubState;
        m_currentSubState = VPNCON_SUBSTATE_NORMAL;
    }
    HVX_LOG_DEBUG('W', "Lost the agent's IPC connection; requests waiting for its answers end.");
    m_pClient->agentConnectionLost();
}

void AgentIfc::wakeRequestWaits()
{
    // Made once, in the constructor: no state lock needed to reach it.
    if (m_pDecodeEvent)
        m_pDecodeEvent->SetEvent();
    if (m_pConnectHostResponseEvent)
        m_pConnectHostResponseEvent->SetEvent();
    if (m_pAgentConnectResponseEvent)
        m_pAgentConnectResponseEvent->SetEvent();
}

bool AgentIfc::createAttachEvent()
{
    CManualLockGuard guard(m_flagsLock);
    m_pAttachEvent.reset();
    long rc = 0;
    auto event = std::make_unique<CCEvent>(rc, -1, CCEvent::EVENT_HANDLE_NONE, "Attach Event");
    if (rc != 0) {
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
        return false;
    }
    m_pAttachEvent = std::move(event);
    return true;
}

// The result is copied before the signal and under the same lock, so AgentAttach finds it in place
// when it wakes. Without an event there is nobody to wake, and that counts as success.
long AgentIfc::activateAttachEvent()
{
    CManualLockGuard guard(m_flagsLock);
    m_bFirstAttemptConnected = m_bConnectedToAgent;
    return m_pAttachEvent ? m_pAttachEvent->SetEvent() : 0;
}

void AgentIfc::deleteAttachEvent()
{
    CManualLockGuard guard(m_flagsLock);
    m_pAttachEvent.reset();
}

bool AgentIfc::isIpcThreadGone()
{
    CManualLockGuard guard(m_flagsLock);
    // A thread that has finished running but has not been joined does not count as gone, so
    // releaseContext does nothing until the join has happened.
    return !m_pApiThread || !m_pApiThread->IsStarted() || m_pApiThread->IsJoined();
}

bool AgentIfc::isIpcThread() const
{
    return m_pApiThread && m_pApiThread->IsCallingThread();
}

void AgentIfc::releaseContext()
{
    if (m_pApiIpc && isIpcThreadGone())
        m_pApiIpc->releaseContext();
}

bool AgentIfc::IsIpcThreadRunning()
{
    CManualLockGuard guard(m_flagsLock);
    return m_pApiThread && m_pApiThread->IsRunning();
}

// Agent state.
bool AgentIfc::setState(STATE state, VPNCON_SUBSTATE subState, bool initial)
{
    // Filled under the locks from the state being replaced, and used after they are released, so
    // the client gets the pair that belongs to this very change even if another report follows at
    // once.
    VPNState previous = VPNSTATE_UNKNOWN;
    TakeBackReport takeBack = TakeBackReport::None;
    {
        // One step with endAttempt's decision: a report is recorded before it
        // (and reaches the client before the end does) or held back after it.
        CManualLockGuard stateGuard(m_stateLock);
        CManualLockGuard flagsGuard(m_flagsLock);
        // An initial report skips the take-back check: it is neither held back nor taken as the
        // end of the old session, and a hold in force stays.
        if (!initial)
            takeBack = takeBackReport(state);
        if (takeBack == TakeBackReport::Held)
            return false;
        // Connected or Disconnected settles the session the agent was handed, so endAttempt need
        // not take it back any more. An Ended report leaves the mark alone, because it speaks of
        // the old session while a new one may already have been handed over.
        if (takeBack == TakeBackReport::None && (state == STATE_CONNECTED || state == STATE_DISCONNECTED))
            m_bSessionHandedOver = false;
        previous = convertToVPNState(m_currentState);
        m_currentState = state;
        m_previousSubState = m_currentSubState;
        m_currentSubState = takeBack == TakeBackReport::Ended ? VPNCON_SUBSTATE_NORMAL : subState;
        // The report is counted while the state lock is still held. endAttempt therefore cannot
        // see the new state without also seeing that its delivery is under way, and by which
        // thread.
        std::lock_guard<std::mutex> forwarding(m_forwardingMutex);
        ++m_reportsForwarding;
        m_forwardingThread = std::this_thread::get_id();
    }
    // Serves as a scope guard: a shared_ptr runs its deleter even for a null pointer, where a
    // unique_ptr would not. The count thus drops on each of the returns below, after the client
    // has been called, and awaitReportsForwarded wakes.
    const std::shared_ptr<void> forwarded(nullptr, [this](void*) {
        std::lock_guard<std::mutex> forwarding(m_forwardingMutex);
        --m_reportsForwarding;
        m_forwardingDone.notify_all();
    });
    if (takeBack == TakeBackReport::Ended) {
        HVX_LOG_DEBUG('I', "The agent ended the session taken back.");
        // A new session waits for this end before it is handed over.
        m_pClient->activateConnectMgrTunnelInitiationCompletionEvent();
        return true;
    }
    // Recorded for getCurrentState but not passed on. The next report then gives Disconnected as
    // the previous state, through convertToVPNState, so the application does not meet a state it
    // was not told about.
    if (state == STATE_AUTHENTICATING)
        return true;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 3, "Forwarding Agent state '%s' to application", getStateText().c_str());
    const VPNState publicState = state < STATE_AUTHENTICATING ? static_cast<VPNState>(state) : VPNSTATE_UNKNOWN;
    const VPNSubState publicSubState = convertToVPNSubState(subState);
    if (initial)
        m_pClient->initState(publicState, previous, publicSubState);
    else
        m_pClient->setState(publicState, previous, publicSubState, true, false);
    // Signalled after the client has received the state, so a thread woken by it finds the client
    // already up to date.
    if (state == STATE_CONNECTED || state == STATE_DISCONNECTED)
        m_pClient->activateConnectMgrTunnelInitiationCompletionEvent();
    return true;
}

// Expiry is noticed only when someone asks; no timer runs. With a hold of 10000 ms set at 0 s, a
// call at 4 s answers true, and the first call at 12 s drops the hold and answers false.
bool AgentIfc::isTakeBackHeld()
{
    if (!m_takeBackUntil)
        return false;
    if (std::chrono::steady_clock::now() < *m_takeBackUntil)
        return true;
    m_takeBackUntil.reset();
    HVX_LOG_DEBUG('W', "The agent did not report the end of the session taken back; its reports count again.");
    return false;
}

AgentIfc::TakeBackReport AgentIfc::takeBackReport(STATE state)
{
    if (!isTakeBackHeld())
        return TakeBackReport::None;
    // Within a hold, a late Connecting or Connected belongs to the session being ended and is
    // swallowed, whereas Disconnected, SSO polling or Undefined shows that the session is over.
    // The hold is dropped with that first ending report, so the next report counts normally.
    if (state != STATE_DISCONNECTED && state != STATE_SSOPOLLING && state != STATE_UNDEFINED) {
        HVX_LOG_DEBUG('I', "Agent state %d of the session taken back is not forwarded.", static_cast<int>(state));
        return TakeBackReport::Held;
    }
    m_takeBackUntil.reset();
    return TakeBackReport::Ended;
}

void AgentIfc::setCurrentState(STATE state)
{
    CManualLockGuard guard(m_stateLock);
    m_currentState = state;
}

void AgentIfc::setCurrentSubState(VPNCON_SUBSTATE subState)
{
    CManualLockGuard guard(m_stateLock);
    m_previousSubState = m_currentSubState;
    m_currentSubState = subState;
}

STATE AgentIfc::getCurrentState()
{
    CManualLockGuard guard(m_stateLock);
    return m_currentState;
}

VPNCON_SUBSTATE AgentIfc::getCurrentSubState()
{
    CManualLockGuard guard(m_stateLock);
    return m_currentSubState;
}

VPNCON_SUBSTATE AgentIfc::getPreviousSubState()
{
    CManualLockGuard guard(m_stateLock);
    return m_previousSubState;
}

// The management tunnel's state is stored apart from the main one: setting it forwards nothing and
// leaves the sub-state history and any hold untouched.
void AgentIfc::setMgmtTunState(STATE state, VPNCON_SUBSTATE subState)
{
    CManualLockGuard guard(m_stateLock);
    m_mgmtTunState = state;
    m_mgmtTunSubState = subState;
}

STATE AgentIfc::getCurrentMgmtTunState()
{
    CManualLockGuard guard(m_stateLock);
    return m_mgmtTunState;
}

VPNCON_SUBSTATE AgentIfc::getCurrentMgmtTunSubState()
{
    CManualLockGuard guard(m_stateLock);
    return m_mgmtTunSubState;
}

VPNState AgentIfc::convertToVPNState(STATE state)
{
    if (state <= STATE_PAUSED)
        return static_cast<VPNState>(state);
    if (state == STATE_AUTHENTICATING)
        return VPNSTATE_DISCONNECTED;
    return VPNSTATE_UNKNOWN;
}

VPNSubState AgentIfc::convertToVPNSubState(VPNCON_SUBSTATE subState)
{
    // Subtracting one flips the lowest set bit and those below it, so the AND is zero only for a
    // single bit: 4 & 3 is 0 and passes, 6 & 5 is 4 and becomes normal. Zero needs its own test,
    // as it would pass the AND.
    const uint32_t value = subState;
    // Exactly one of the ten known bits passes; anything else is normal.
    if (value != 0 && (value & (value - 1)) == 0 && value <= VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING)
        return static_cast<VPNSubState>(value);
    return VPNSS_NORMAL;
}

std::string AgentIfc::getStateText(STATE state, VPNCON_SUBSTATE subState, NETENV_STATE environment)
{
    // These two states have texts that depend on sub-state and network environment, so the client
    // class builds them. The others use the English word as the key for the message catalog; a
    // state not listed gives "Unknown".
    if (state == STATE_CONNECTED || state == STATE_RECONNECTING)
        return ClientIfcBase::getStateText(static_cast<VPNState>(state), convertToVPNSubState(subState), environment,
                                           std::string());
    const char* text = "Unknown";
    switch (state) {
    case STATE_CONNECTING: text = "Connecting"; break;
    case STATE_DISCONNECTING: text = "Disconnecting"; break;
    case STATE_DISCONNECTED: text = "Disconnected"; break;
    case STATE_PAUSING: text = "Pausing"; break;
    case STATE_PAUSED: text = "Paused"; break;
    case STATE_AUTHENTICATING: text = "Authenticating"; break;
    default: break;
    }
    std::string translated;
    MsgCatalog::getMessage(text, translated);
    return translated;
}

std::string AgentIfc::getStateText()
{
    return getStateText(getCurrentState(), getCurrentSubState(), m_pClient->getCurrentNetEnvState());
}

bool AgentIfc::isTunnelActive()
{
    const STATE state = getCurrentState();
    // Everything but these three counts as active, including Authenticating and SSO polling, where
    // no tunnel is up yet. For a tunnel that is really up, endAttempt uses the narrower
    // IsTunnelUp.
    return state != STATE_DISCONNECTING && state != STATE_DISCONNECTED && state != STATE_UNDEFINED;
}

// Flags.
void AgentIfc::setConnectedToAgent(bool connected)
{
    CManualLockGuard guard(m_flagsLock);
    m_bConnectedToAgent = connected;
}

bool AgentIfc::isConnectedToAgent()
{
    CManualLockGuard guard(m_flagsLock);
    return m_bConnectedToAgent;
}

void AgentIfc::setFullAgentConnection(bool full)
{
    CManualLockGuard guard(m_flagsLock);
    m_bFullAgentConnection = full;
}

bool AgentIfc::isFullAgentConnection()
{
    CManualLockGuard guard(m_flagsLock);
    return m_bFullAgentConnection;
}

void AgentIfc::setMgmtAgentConnection(bool management)
{
    CManualLockGuard guard(m_flagsLock);
    m_bMgmtAgentConnection = management;
}

bool AgentIfc::isMgmtAgentConnection()
{
    CManualLockGuard guard(m_flagsLock);
    return m_bMgmtAgentConnection;
}

void AgentIfc::setConnectRequestPending(bool pending)
{
    CManualLockGuard guard(m_flagsLock);
    m_bConnectRequestPending = pending;
}

bool AgentIfc::isConnectRequestPending()
{
    CManualLockGuard guard(m_flagsLock);
    return m_bConnectRequestPending;
}

void AgentIfc::setTerminateRequestPending(bool pending)
{
    CManualLockGuard guard(m_flagsLock);
    m_bTerminateRequestPending = pending;
}

bool AgentIfc::isTerminateRequestPending()
{
    CManualLockGuard guard(m_flagsLock);
    return m_bTerminateRequestPending;
}

void AgentIfc::SetConnectionFailure(CONNECT_FAILURE_REASON reason)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 1, "failure reason '%d'", static_cast<int>(reason));
    CManualLockGuard guard(m_flagsLock);
    m_connectFailure = reason;
}

CONNECT_FAILURE_REASON AgentIfc::GetConnectionFailure(bool clear)
{
    // Reading and clearing happen under one lock, so a reason set by another thread in between
    // cannot be wiped unread.
    CManualLockGuard guard(m_flagsLock);
    const CONNECT_FAILURE_REASON reason = m_connectFailure;
    if (clear)
        m_connectFailure = CONNECT_FAILURE_REASON{};
    return reason;
}

// Requests.
bool AgentIfc::disconnect()
{
    // True also means that there was nothing to end: in the states not listed no command is sent.
    // False means that the IPC client is absent or did not take the command.
    switch (getCurrentState()) {
    case STATE_CONNECTING:
    case STATE_CONNECTED:
    case STATE_RECONNECTING:
    case STATE_PAUSING:
    case STATE_PAUSED:
    case STATE_AUTHENTICATING:
        return m_pApiIpc && m_pApiIpc->sendCommand(IPC_MSG_CMD_DISCONNECT);
    default:
        return true;
    }
}

void AgentIfc::awaitReportsForwarded(std::thread::id forwarder)
{
    // The client may end an attempt from within the callback that setState is making. That thread
    // would be waiting for its own report, which cannot finish before it returns, and would lose
    // the whole timeout.
    if (forwarder == std::this_thread::get_id())
        return;
    std::unique_lock<std::mutex> forwarding(m_forwardingMutex);
    if (!m_forwardingDone.wait_for(forwarding, std::chrono::milliseconds(FORWARDING_WAIT_MS),
                                   [this] { return m_reportsForwarding == 0; }))
        HVX_LOG_DEBUG('W', "The agent's last report is still on its way to the client.");
}

IConnectAgent::AttemptEnd AgentIfc::endAttempt(bool underWay)
{
    AttemptEnd end = AttemptEnd::Nothing;
    std::thread::id forwarder;
    {
        // One step with the recording of the agent's reports (setState).
        CManualLockGuard stateGuard(m_stateLock);
        CManualLockGuard guard(m_flagsLock);
        const STATE state = m_currentState;
        // For example, with the agent connected and no session handed over, Connecting is taken
        // back if underWay is true and gives Nothing if it is false. After a hand-over the session
        // is taken back even if the state is still Disconnected, because the agent may not have
        // reported on it yet.
        const bool running = state != STATE_DISCONNECTING && state != STATE_DISCONNECTED &&
                             state != STATE_SSOPOLLING && state != STATE_UNDEFINED;
        // Without the agent there is nothing to take back, nor reports to hold.
        if (m_bConnectedToAgent && IsTunnelUp(state))
            end = AttemptEnd::TunnelUp;
        else if (m_bConnectedToAgent && (m_bSessionHandedOver || (underWay && running)))
            end = AttemptEnd::TakenBack;
        // Cleared whatever the decision, so a second endAttempt does not take the same session
        // back again.
        m_bSessionHandedOver = false;
        if (end == AttemptEnd::TakenBack) {
            // The user hears Disconnected now; what the agent reports of the
            // session until it ended it is held back.
            m_takeBackUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(TAKE_BACK_HOLD_MS);
            m_currentState = STATE_DISCONNECTED;
        } else if (end == AttemptEnd::TunnelUp) {
            // The user hears Disconnecting now, Disconnected when the agent reports it.
            m_currentState = STATE_DISCONNECTING;
        }
        // The forwarding thread is noted only while a report is on its way. A default id therefore
        // means that there is nothing to wait for, and the wait itself happens after all three
        // locks are free, since the client call being waited for may need them.
        std::lock_guard<std::mutex> forwarding(m_forwardingMutex);
        if (m_reportsForwarding != 0)
            forwarder = m_forwardingThread;
    }
    // A report recorded before the decision reaches the client first.
    if (end != AttemptEnd::Nothing && forwarder != std::thread::id())
        awaitReportsForwarded(forwarder);
    switch (end) {
    case AttemptEnd::Nothing:
        // Here the state was left as it was, so disconnect() can still decide by it whether the
        // agent needs a command.
        disconnect();
        return end;
    case AttemptEnd::TakenBack:
        HVX_LOG_DEBUG('I', "The agent has the session of the ended attempt; it is asked to disconnect.");
        break;
    case AttemptEnd::TunnelUp:
        HVX_LOG_DEBUG('I', "The agent reported the tunnel up; the end of the attempt disconnects it.");
        break;
    }
    // Sent directly and not through disconnect(): the state has just been set to Disconnected or
    // Disconnecting, for which disconnect() would send nothing. A failed send is only logged and
    // the decision stands; a hold then ends through the loss of the connection or by running out.
    if (!m_pApiIpc || !m_pApiIpc->sendCommand(IPC_MSG_CMD_DISCONNECT))
        HVX_LOG_DEBUG('E', "VPN disconnect request failed.");
    return end;
}

void AgentIfc::sessionHandedOver()
{
    // A hold on a session taken back stays: the agent's late end of that
    // session is not the new one's (the hand-over waits for it, bounded).
    CManualLockGuard guard(m_flagsLock);
    m_bSessionHandedOver = true;
}

unsigned AgentIfc::takeBackHeldMs()
{
    CManualLockGuard guard(m_flagsLock);
    if (!isTakeBackHeld())
        return 0;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*m_takeBackUntil - std::chrono::steady_clock::now()).count();
    // Rounded up, so 2500.2 ms left gives 2501. The clock is read again after the check above and
    // the hold may run out in between; the minimum of 1 keeps that apart from 0, which means no
    // hold.
    return static_cast<unsigned>(std::max<long long>(left, 1));
}

bool AgentIfc::isSessionHandedOver()
{
    CManualLockGuard guard(m_flagsLock);
    return m_bSessionHandedOver;
}

void AgentIfc::resetStats()
{
    if (!isTunnelActive())
        return;
    if (!m_pApiIpc || !m_pApiIpc->sendCommand(IPC_MSG_CMD_RESETSTATS))
        HVX_LOG_DEBUG('E', "Statistics reset request failed.");
}

VPNStats AgentIfc::getStats()
{
    return m_pApiIpc ? m_pApiIpc->getStats() : VPNStats();
}

bool AgentIfc::exportStats(const std::string& path)
{
    if (m_pApiIpc && m_pApiIpc->exportStats(path)) {
        HVX_LOG_DEBUG('I', "Export statistics request successful.");
        return true;
    }
    HVX_LOG_DEBUG('E', "Export statistics request failed.");
    return false;
}

long AgentIfc::SendIpcMessageToAgent(CIpcMessage& message)
{
    // Without an IPC client the caller gets an error code and the message is not queued.
    return m_pApiIpc ? m_pApiIpc->SendIpcMessageToAgent(message) : APIIPC_ERROR_NULL_POINTER;
}

void AgentIfc::setHostSelection(const std::string& host)
{
    if (m_pApiIpc)
        m_pApiIpc->setHostSelection(host);
}

bool AgentIfc::saveGlobalPreferences()
{
    if (m_pApiIpc && m_pApiIpc->requestPreferenceUpdate())
        return true;
    HVX_LOG_DEBUG('E', "Error requesting the agent to update global preferences.");
    m_pClient->notice(UITranslator::Translate(UITranslator::ErrorSavingPreferences), MSGTYPE_ERROR, false, false,
                      false, false);
    return false;
}

// Relays.
void AgentIfc::deliverStats(VPNStats& stats)
{
    // The flag is atomic because the client switches it from its own threads while statistics
    // arrive; when it is off, the statistics are dropped and not kept for later.
    if (m_bStatsDeliveryEnabled)
        m_pClient->setStats(stats);
}

void AgentIfc::sendNotice(const std::string& text, MessageType type, bool clearLast)
{
    m_pClient->notice(text, type, clearLast, false, false, false);
    showAfterNotice();
}

void AgentIfc::sendFailureNotice(const std::string& text, WMHintReason reason)
{
    HVX_LOG_DEBUG('W', "Sending failure notice '%s' to application", text.c_str());
    // The flag is cleared before the state is reported, so a client that asks during the setState
    // callback already sees the agent as not connected.
    if (reason == static_cast<WMHintReason>(2))
        setConnectedToAgent(false);
    // Takes the same path as a report from the agent: it wakes the connection manager's wait, and
    // during a hold it counts as the end of the session taken back. The notice goes out in either
    // case, after the state.
    setState(STATE_DISCONNECTED, VPNCON_SUBSTATE_NORMAL, false);
    m_pClient->notice(text, MSGTYPE_INFO, false, false, false, false);
    if (m_bGui)
        m_pClient->setWMHint(kHintShow, reason);
}

void AgentIfc::exitNotice(const std::string& text, int code)
{
    m_pClient->ExitNotice(text, code);
}

void AgentIfc::sendDuplicateNotice()
{
    if (m_bGui)
        m_pClient->setWMHint(kHintDuplicate, static_cast<WMHintReason>(0));
}

void AgentIfc::sendOtherAppRegNotice(const std::string& applicationName, bool full)
{
    // Matters only between two graphical clients. A full registration by the other one gives the
    // duplicate hint, any other registration the show hint.
    if (m_bGui && applicationName == ms_GUI)
        m_pClient->setWMHint(full ? kHintDuplicate : kHintShow, static_cast<WMHintReason>(0));
}

void AgentIfc::sendServiceStatus(const VpnApprovalStatus& status)
{
    m_pClient->setServiceStatus(status);
}

void AgentIfc::requestConnect()
{
    // Set before the checks, so that the request stays visible through isConnectRequestPending
    // when one of the early returns below leaves without connecting. It is cleared only once
    // connect has been called, whether that succeeded or not.
    setConnectRequestPending(true);
    if (!m_pClient->isVPNServiceReady()) {
        HVX_LOG_DEBUG('I', "The agent requested a connection but service isn't ready.");
        return;
    }
    // Holds the request back only when all three apply: automatic selection is on, it has not run
    // yet, and its caching is not restricted. Otherwise the default host is used as it stands.
    if (isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION) && !m_pClient->isAHSHasRun() &&
        !m_pClient->IsAHSCachingRestricted()) {
        HVX_LOG_DEBUG('I', "The agent requested a connection but OGS is running.");
        return;
    }
    if (getCurrentState() != STATE_DISCONNECTED)
        return;
    const bool connected = m_pClient->connect(m_pClient->getDefaultHostName(), false);
    setConnectRequestPending(false);
    if (!connected)
        HVX_LOG_ERROR("ClientIfc::connect", GLOBAL_ERROR_UNEXPECTED);
}

bool AgentIfc::isOperatingMode(OperatingMode mode)
{
    return m_pClient->isOperatingMode(mode);
}

void AgentIfc::setOperatingMode(OperatingMode mode)
{
    m_pClient->setOperatingMode(mode);
}

void AgentIfc::unsetOperatingMode(OperatingMode mode)
{
    m_pClient->unsetOperatingMode(mode);
}

bool AgentIfc::suppressTerminateErrorPopup(int type)
{
    const bool suppress = type == 7;
    HVX_LOG_DEBUG('I', "AgentIfc :: suppressTerminateErrorPopup[%i]. - [%s]", type, suppress ? "YES" : "NO");
    return suppress;
}
