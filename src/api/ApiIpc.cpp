/*
 * Keeps a client attached to the VPN agent over IPC, on a thread whose body is run. An attach
 * checks the service program, connects the transport, negotiates message types, exchanges keys
 * where the connection needs them and asks for the VPN state; a failed or lost connection is torn
 * down and a timer starts the next attempt. Transport callbacks do not tear anything down
 * themselves: they record a deferred action, which is carried out once the wait that served them
 * has returned. Other threads hand over messages through a queue guarded by m_lock, and the IPC
 * thread writes them one per event. acquireContext has to succeed before run, which waits on the
 * context's timers and events.
 */
#include "api/ApiIpc.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "api/AgentIfc.h"
#include "api/VPNStatsWriter.h"
#include "apitypes/ConnectPromptInfo.h"
#include "config/CInstalledProgram.h"
#include "config/PreferenceMgr.h"
#include "connect/CScriptingMgr.h"
#include "crypto/CDataCrypt.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CProcessApi.h"
#include "foundation/CStringUtils.h"
#include "foundation/InstallRoot.h"
#include "gateway/ConnectIfcData.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CIpcDepot.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CIpcTransport.h"
#include "ipc/CKeyExchangeTLV.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/CPreferenceUpdateTlv.h"
#include "ipc/CProxyAuthentication.h"
#include "ipc/CSessionCommandTlv.h"
#include "ipc/CStartParameters.h"
#include "ipc/CStateTlv.h"
#include "ipc/IIpcResponseCB.h"
#include "proxy/ProxyIfc.h"

namespace {
// Indexed by the attempt number less one, so attempts 1 to 3 wait 2 seconds, attempt 4 waits 5,
// and attempt 8 and later stay at 60.
constexpr unsigned long kReattachDelaysMs[] = {2000, 2000, 2000, 5000, 10000, 20000, 40000, 60000};
// Both timers share one callback, and OnTimerExpired tells them apart by these ids.
constexpr unsigned long kTimerTerminate = 0;
constexpr unsigned long kTimerInitIpc = 1;
// Event ids, handed back to eventCallbackHandler to say which event fired.
constexpr int kEventSendIpc = 1;
constexpr int kEventWakeIpcThread = 2;
// Active client policy bits of the agent's negotiation reply.
constexpr unsigned kPolicyTrustedNetworkDetection = 1;
// Compared with this client's own FIPS setting when negotiation completes; a mismatch in either
// direction leads to termination.
constexpr unsigned kPolicyAgentFips = 2;
constexpr unsigned kPolicyAlwaysOn = 4;
// Tested in the bitmap of another application's registration, not in this client's own capability.
constexpr unsigned kFullCapabilityBit = 4;

// The VPN service application; on this platform it lives under the install root.
constexpr const char* kServiceProgram = "Veltrane Halvex - Pellion VPN Service";
// Exit status of the service program's "status" run that makes checkService poll by timer instead
// of going on to connect.
constexpr unsigned kServiceStatusNeedsApproval = 4;

// The "Lost" texts are used once a connection has succeeded in this object's lifetime, the "No
// connection" texts before that.
constexpr const char* kLostReattaching = "Lost connection to VPN service. Reattaching...";
constexpr const char* kNoneReattaching = "No connection to VPN service. Reattaching...";
constexpr const char* kLostReattachFailed = "Lost connection to VPN service. Reattach failed.";
constexpr const char* kNoneReattachFailed = "No connection to VPN service. Reattach failed.";

#ifdef HVX_TEST_HOOKS
std::atomic<unsigned> g_reattachDivisor{1};
std::atomic<bool> g_serviceCheckForRoot{false};
#endif

// A timeout counts as success: a bounded wait in which nothing happened is normal, and the callers
// then look at their flags and timers again.
bool IsWaitOk(long rc)
{
    return rc == 0 || rc == EVENT_ERROR_WAIT_TIMEOUT;
}
} // namespace

#ifdef HVX_TEST_HOOKS
void ApiIpc::SetReattachDelayDivisorForTesting(unsigned divisor)
{
    // Zero is turned into 1, so the division in ReattachDelayMs cannot divide by zero.
    g_reattachDivisor = divisor == 0 ? 1 : divisor;
}

void ApiIpc::SetServiceCheckForRootForTesting(bool on)
{
    g_serviceCheckForRoot = on;
}

std::vector<unsigned long> ApiIpc::ReattachDelaysForTesting()
{
    CManualLockGuard guard(m_lock);
    return m_reattachDelays;
}

std::vector<unsigned> ApiIpc::QueuedIdsForTesting()
{
    CManualLockGuard guard(m_lock);
    std::vector<unsigned> ids;
    for (const CIpcMessage* message : m_sendQueue)
        ids.push_back(message->messageId);
    return ids;
}
#endif

// Attempts count from 1, and 0 is treated like 1. Attempt 5 gives index 4 and 10000 ms; attempt 20
// gives index 19, which is cut to 7 and 60000 ms. With noBackoff the answer is the first entry,
// 2000 ms, whatever the attempt.
unsigned long ApiIpc::ReattachDelayMs(unsigned attempt, bool noBackoff)
{
    constexpr size_t last = std::size(kReattachDelaysMs) - 1;
    const size_t index = noBackoff || attempt == 0 ? 0 : std::min<size_t>(attempt - 1, last);
    unsigned long delay = kReattachDelaysMs[index];
#ifdef HVX_TEST_HOOKS
    delay /= g_reattachDivisor.load();
#endif
    return delay;
}

ApiIpc::ApiIpc(long& result, AgentIfc* agentIfc, bool fipsMode)
    : m_bFipsMode(fipsMode), m_pAgentIfc(agentIfc)
{
    result = 0;
    m_obfuscationMgr.AttachInstance(CSingletonObfuscationMgr::acquireInstance());
}

ApiIpc::~ApiIpc()
{
    // The thread has ended: nothing else touches these any more.
    if (m_pHostSelectionRequest != nullptr)
        m_pHostSelectionRequest->destroyIpcMessage();
    releaseContext();
    // The queue owns its messages, so those never written are destroyed here.
    for (CIpcMessage* message : m_sendQueue)
        message->destroyIpcMessage();
    m_sendQueue.clear();
    delete m_pTransport;
    m_pTransport = nullptr;
}

// Does nothing if the context is already held. Otherwise it creates both timers and both events on
// the context's lists, and any failure undoes everything through releaseContext, so the object
// ends up with the full set or with none of it.
long ApiIpc::acquireContext()
{
    if (m_context.get() != nullptr)
        return 0;
    long rc = 0;
    CExecutionContext* context = CExecutionContext::acquireOrCreateInstance(CExecutionContext::INSTANCE_ID_API, rc);
    if (context == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<CExecutionContext>", rc != 0 ? rc : EXECUTIONCONTEXT_ERROR_NO_INSTANCE);
        return rc != 0 ? rc : EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
    }
    m_context.AttachInstance(context);

    CTimerList* timers = m_context->GetTimerList();
    CEventList* events = m_context->GetEventList();
    // Takes the code by value and returns it, so each failing step can log, undo and return in one
    // statement.
    const auto failed = [this](const char* what, long code) {
        HVX_LOG_ERROR(what, code);
        releaseContext();
        return code;
    };
    auto terminateTimer =
        std::make_unique<CTimer>(rc, timers, static_cast<ITimerCB*>(this), nullptr, kTimerTerminate);
    if (rc != 0)
        return failed("Terminate Timer", rc);
    m_pTerminateTimer = std::move(terminateTimer);
    auto initIpcTimer = std::make_unique<CTimer>(rc, timers, static_cast<ITimerCB*>(this), nullptr, kTimerInitIpc);
    if (rc != 0)
        return failed("InitIpcTimer", rc);
    m_pInitIpcTimer = std::move(initIpcTimer);
    auto sendEvent = std::make_unique<CCEvent>(rc, events, CCEvent::EVENT_TYPE_ALWAYS, &ApiIpc::eventCallbackHandler,
                                               this, kEventSendIpc, -1, CCEvent::EVENT_HANDLE_NONE, "Send IPC Event");
    if (rc != 0)
        return failed("Send IPC Event", rc);
    // Carries no instance pointer, because the handler returns at once for this id.
    auto wakeEvent = std::make_unique<CCEvent>(rc, events, CCEvent::EVENT_TYPE_ALWAYS, &ApiIpc::eventCallbackHandler,
                                               nullptr, kEventWakeIpcThread, -1, CCEvent::EVENT_HANDLE_NONE,
                                               "Wake IPC Thread Event");
    if (rc != 0) {
        // Still a local here, so releaseContext would not reach it. It was made on the context's
        // event list and therefore goes before the context does.
        sendEvent.reset();
        return failed("Wake IPC Thread Event", rc);
    }
    // Publishing the events and checking the queue happen under one lock. A message queued at the
    // same moment is thus either seen by the check or finds the event and signals it itself.
    CManualLockGuard guard(m_lock);
    m_pSendEvent = std::move(sendEvent);
    m_pWakeEvent = std::move(wakeEvent);
    // Queued before there was anything to wake the thread with.
    if (!m_sendQueue.empty())
        m_pSendEvent->SetEvent();
    return 0;
}

// Undoes acquireContext, in part or in full; calling it again is harmless because the pointers are
// then empty. Messages sent afterwards are still queued, but no event is signalled for them.
void ApiIpc::releaseContext()
{
    std::unique_ptr<CCEvent> sendEvent;
    std::unique_ptr<CCEvent> wakeEvent;
    {
        // Other threads signal them under this lock.
        CManualLockGuard guard(m_lock);
        sendEvent = std::move(m_pSendEvent);
        wakeEvent = std::move(m_pWakeEvent);
    }
    // Destroyed outside the lock: the pointers were moved out above, so no other thread can reach
    // the events any more.
    sendEvent.reset();
    wakeEvent.reset();
    m_pTerminateTimer.reset();
    m_pInitIpcTimer.reset();
    // Last, because the events and timers were created on this context's lists.
    m_context.AttachInstance(nullptr);
}

void ApiIpc::initialize(const std::string& applicationName, bool full, bool management, unsigned applicationMode)
{
    CManualLockGuard guard(m_lock);
    // Full wins over management, so full and management together give CAPABILITY_FULL; neither
    // gives CAPABILITY_DIMINISHED. The value is sent to the agent at the next negotiation.
    m_capability = full ? CAPABILITY_FULL : management ? CAPABILITY_MANAGEMENT : CAPABILITY_DIMINISHED;
    m_applicationMode = applicationMode;
    m_applicationName = applicationName;
}

// May differ from what initialize set: a negotiation that yields only a diminished connection
// lowers it.
unsigned ApiIpc::getCapability()
{
    CManualLockGuard guard(m_lock);
    return m_capability;
}

// The flag is set before the event is signalled, so the IPC thread finds it set when the wait
// ends. Without an event the flag alone is enough, since run tests it before each wait.
void ApiIpc::setTerminating(bool terminating)
{
    CManualLockGuard guard(m_lock);
    m_bTerminating = terminating;
    if (m_pWakeEvent) {
        const long rc = m_pWakeEvent->SetEvent();
        if (rc != 0)
            HVX_LOG_ERROR("CCEvent::SetEvent", rc);
    }
}

bool ApiIpc::isTerminating()
{
    CManualLockGuard guard(m_lock);
    return m_bTerminating;
}

// There is one slot, not a queue: a later action replaces one that has not been carried out yet.
void ApiIpc::setDeferredIpcCallbackAction(DeferredIpcCallbackAction action)
{
    CManualLockGuard guard(m_lock);
    m_deferredAction = action;
}

// Read and cleared in one locked step, so an action is carried out once, and one recorded while it
// is being carried out is kept for the next call.
ApiIpc::DeferredIpcCallbackAction ApiIpc::getAndResetDeferredIpcCallbackAction()
{
    CManualLockGuard guard(m_lock);
    const DeferredIpcCallbackAction action = m_deferredAction;
    m_deferredAction = DEFERRED_NONE;
    return action;
}

// The thread body.
void ApiIpc::run()
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "ApiIpc thread ID '%lu'", static_cast<unsigned long>(pthread_self()));
    // The state stays undefined until the agent reports one; the placeholder
    // is recorded, not forwarded, so it never stands in for the agent's state.
    m_pAgentIfc->setCurrentState(STATE_UNDEFINED);

    // While this is set, initIpc bounds negotiation by FIRST_NEGOTIATION_WAIT_MS; attempts started
    // by the timer run with it clear and use NEGOTIATION_WAIT_MS.
    m_bAttachWaiting = true;
    const long result = initiateAgentConnection(true);
    m_bAttachWaiting = false;
    if (result != 0 && result != APIIPC_ERROR_INIT_IPC_TIMER_INITIATED)
        HVX_LOG_ERROR("ApiIpc::initiateAgentConnection", result);
    // Also taken when a retry timer is already running. An action recorded during the attempt is
    // carried out now instead of waiting for the main loop.
    if (result != 0) {
        const long deferred = processDeferredIpcCallbackAction();
        if (deferred != 0)
            HVX_LOG_RC('W', "ApiIpc::processDeferredIpcCallbackAction", deferred, nullptr);
        // The first attempt failed: the application hears Disconnected, unless
        // a failure notice already reported it.
        if (m_pAgentIfc->getCurrentState() == STATE_UNDEFINED)
            m_pAgentIfc->setState(STATE_UNDEFINED, VPNCON_SUBSTATE_NORMAL, true);
    }
    // Activated after failure as well as success: it says that the first attempt is over, not that
    // the agent was reached.
    m_pAgentIfc->activateAttachEvent();

    // The attach's own waits read whatever the agent sent meanwhile: a
    // terminate among it is followed up before the first wait, which nothing
    // else may ever end. (A held proxy prompt waits for the service to be
    // ready, which it cannot be before the attach has returned.)
    if (!isTerminating())
        processTerminationAndDeferred();
    while (!isTerminating()) {
        const long rc = m_context->WaitOnTimersAndEvents(false);
        if (!IsWaitOk(rc)) {
            // A wait that fails would most likely fail again at once, so the thread ends instead
            // of spinning in this loop.
            HVX_LOG_ERROR("CEventList::WaitOnEvents", rc);
            CManualLockGuard guard(m_lock);
            m_bTerminating = true;
        }
        // Done here and not in the callbacks, because tearing down deletes the transport that may
        // have been calling.
        processTerminationAndDeferred();
        offerPendingProxyPrompt();
    }
    // Termination is set by now, so this detach is not reported to the client as a lost
    // connection.
    terminateIpc();
}

void ApiIpc::processTerminationAndDeferred()
{
    if (m_bTerminationNoticePending) {
        // Cleared before sending, so the notice goes out once even if sending it fails.
        m_bTerminationNoticePending = false;
        const long noticeRc =
            sendTerminationNotice(m_terminationDelayMs, m_terminationText, m_terminationType, m_terminationExitCode);
        if (noticeRc != 0)
            HVX_LOG_ERROR("ApiIpc::sendTerminationNotice", noticeRc);
    }
    const long deferred = processDeferredIpcCallbackAction();
    if (deferred != 0)
        HVX_LOG_RC('W', "ApiIpc::processDeferredIpcCallbackAction", deferred, nullptr);
}

// DEFERRED_DROP only detaches, while DEFERRED_REATTACH detaches and arms the retry timer.
// Scheduling a retry returns 0, so a nested waiter does not see an error from it; it notices the
// loss by m_bConnected, which the detach has cleared.
long ApiIpc::processDeferredIpcCallbackAction()
{
    switch (getAndResetDeferredIpcCallbackAction()) {
    case DEFERRED_DROP:
        terminateIpc();
        return 0;
    case DEFERRED_REATTACH: {
        const long rc = startInitIpcTimer(false);
        if (rc != 0)
            HVX_LOG_ERROR("ApiIpc::startInitIpcTimer", rc);
        return rc;
    }
    case DEFERRED_NONE:
        break;
    }
    return 0;
}

// Returns 0 when attached and APIIPC_ERROR_INIT_IPC_TIMER_INITIATED when the timer will try again;
// another error from connectToAgent ends the thread. A failed service check is not fatal by
// itself: the connection is attempted anyway, since the agent may be running all the same.
long ApiIpc::initiateAgentConnection(bool first)
{
    // The argument also decides whether the service program may be launched, so that happens on
    // the first attempt and not on the retries.
    long rc = checkService(first);
    if (rc == 0) {
        m_pAgentIfc->sendServiceStatus({{VPN_FAULT_APPROVAL_NEEDED, false}});
    } else if (rc == APIIPC_ERROR_INIT_IPC_TIMER_INITIATED) {
        m_pAgentIfc->sendNotice("VPN service needs user approval.", MSGTYPE_WARN, false);
        m_pAgentIfc->sendServiceStatus({{VPN_FAULT_APPROVAL_NEEDED, true}});
        return rc;
    } else if (rc != APIIPC_ERROR_CHECK_SERVICE_FAILED) {
        // Reached when approval is needed but the polling timer could not be started; the caller
        // logs the error.
        return rc;
    }

    // m_bStoppedByAgent silences the reattach notices until a later connectIpc succeeds and clears
    // it.
    if (!first && !m_bStoppedByAgent)
        m_pAgentIfc->sendNotice(m_bConnectedOnce ? kLostReattaching : kNoneReattaching, MSGTYPE_WARN, false);

    rc = connectToAgent();
    if (rc == 0)
        return 0;
    if (rc == APIIPC_ERROR_INIT_IPC_TIMER_INITIATED) {
        if (!m_bStoppedByAgent)
            m_pAgentIfc->sendNotice(m_bConnectedOnce ? kLostReattachFailed : kNoneReattachFailed, MSGTYPE_WARN,
                                    false);
        return rc;
    }
    {
        // No retry is scheduled on this path, so without the flag run would go on waiting with
        // nothing to bring the connection back.
        CManualLockGuard guard(m_lock);
        m_bTerminating = true;
    }
    m_pAgentIfc->sendFailureNotice("Unable to contact the VPN service.", static_cast<WMHintReason>(2));
    return rc;
}

// Runs the installed service program with "status" and takes its exit status as the answer. The
// management tunnel and root skip this and get 0. Zero means nothing to do, the approval status
// starts polling, and a failure to run the program or to hear from it in time gives
// APIIPC_ERROR_CHECK_SERVICE_FAILED.
long ApiIpc::checkService(bool relaunch)
{
    bool skip = m_pAgentIfc->isOperatingMode(OM_MANAGEMENT_TUNNEL) || getuid() == 0;
#ifdef HVX_TEST_HOOKS
    if (g_serviceCheckForRoot && !m_pAgentIfc->isOperatingMode(OM_MANAGEMENT_TUNNEL))
        skip = false;
#endif
    if (skip)
        return 0;

    // It runs as this user: only as installed by root or this user, and only
    // the bytes its signature was checked on, the downloader's rule.
    CInstalledProgram program(HvxInstallRoot() + "/bin/" + kServiceProgram, "VPN service application");
    CProcessApi process;
    CProcessApi::ProcessAttributes attributes;
    long rc = program.Open() ? program.PrepareLaunch(process, attributes, HVX_SIGNING_TEAM_ID)
                             : static_cast<long>(APIIPC_ERROR_CHECK_SERVICE_FAILED);
    if (rc == 0)
        rc = process.Launch(attributes, kServiceProgram, "status", nullptr);
    // A launch that reports success but yields no usable pid also counts as failed, as the wait
    // below needs a pid.
    if (rc != 0 || attributes.pid <= 0) {
        HVX_LOG_RC(program.Missing() ? 'W' : 'E', "CProcessApi::Launch", rc,
                   "Failed to launch the VPN app for status check.%s",
                   program.Missing() ? " It is not installed." : program.Refused() ? " It was refused (see above)." : "");
        return APIIPC_ERROR_CHECK_SERVICE_FAILED;
    }
    unsigned status = 6;
    // A program that does not answer in time must not hold up the attach.
    rc = process.WaitForProcess(attributes.pid, status, nullptr, false, SERVICE_STATUS_WAIT_MS);
    if (rc != 0) {
        HVX_LOG_RC('E', "CProcessApi::WaitForProcess", rc, "Failure in waiting for the VPN app, pid '%d'",
                   attributes.pid);
        // Only one still running is ended (and collected): a wait that saw it
        // end by a signal has collected it, and its pid may be another's now.
        if (process.IsRunning(attributes.pid) == 0)
            process.Terminate(attributes.pid);
        return APIIPC_ERROR_CHECK_SERVICE_FAILED;
    }
    HVX_LOG_DEBUG('I', "Service status '%u'", status);

    // Comes before the approval test, so a first attempt that finds approval missing both launches
    // the program and starts polling for the result.
    if (status != 0 && relaunch) {
        CProcessApi::ProcessAttributes detached;
        // The double fork leaves the program running on its own: it is not waited for here, and
        // this process has no child to collect.
        detached.doubleFork = true;
        rc = program.PrepareLaunch(process, detached, HVX_SIGNING_TEAM_ID);
        if (rc == 0)
            rc = process.Launch(detached, kServiceProgram, nullptr);
        if (rc != 0) {
            HVX_LOG_RC('E', "CProcessApi::Launch", rc, "Failed to launch the VPN app.");
            return APIIPC_ERROR_CHECK_SERVICE_FAILED;
        }
    }
    if (status == kServiceStatusNeedsApproval) {
        // Without backoff each poll comes after 2 seconds however many attempts have passed, so an
        // approval by the user is picked up soon.
        rc = startInitIpcTimer(true);
        if (rc != 0) {
            HVX_LOG_ERROR("ApiIpc::startInitIpcTimer", rc);
            return rc;
        }
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "Service status is NOTICE, start the timer without backoff.");
        return APIIPC_ERROR_INIT_IPC_TIMER_INITIATED;
    }
    // Other nonzero statuses end here too: they do not prevent the connection attempt.
    return 0;
}

// The timer has an empty callback, since callers only ask IsRunning to learn whether their time is
// up. On failure the pointer is reset and the error returned, so a caller must check the result
// before using it.
long ApiIpc::startWaitTimer(std::unique_ptr<CTimer>& timer, unsigned long ms, const char* name)
{
    long rc = 0;
    timer = std::make_unique<CTimer>(rc, m_context->GetTimerList(), &CTimer::EmptyOnTimerExpired, nullptr, 0);
    if (rc == 0)
        rc = timer->StartTimer(ms);
    if (rc != 0) {
        HVX_LOG_ERROR(name, rc);
        timer.reset();
    }
    return rc;
}

// Performs one attempt from transport to initial state. If the transport part fails, the retry
// timer is armed, except for a management client, which gets the error back and so gives up.
long ApiIpc::connectToAgent()
{
    // Counted before the attempt, because the delay after a failure is computed from this number.
    ++m_attachAttempts;
    long rc = initIpc();
    if (rc != 0) {
        HVX_LOG_ERROR("ApiIpc::initIpc", rc);
        // Needed for the management client, which arms no timer. For the others startInitIpcTimer
        // detaches again and then finds nothing left to close.
        terminateIpc();
        if (getCapability() != CAPABILITY_MANAGEMENT) {
            const long timerRc = startInitIpcTimer(false);
            if (timerRc == 0)
                return APIIPC_ERROR_INIT_IPC_TIMER_INITIATED;
            HVX_LOG_ERROR("ApiIpc::startInitIpcTimer", timerRc);
        }
        return rc;
    }

    m_bConnectedOnce = true;
    // From here on a detach counts as the loss of a working connection. It is set only after
    // initIpc has succeeded, so failed attempts are not reported as losses.
    m_bAgentInUse = true;
    m_pAgentIfc->setConnectedToAgent(true);
    std::unique_ptr<CTimer> stateTimer;
    rc = startWaitTimer(stateTimer, INITIAL_STATE_WAIT_MS, "Wait for VPN state timer");
    if (rc != 0)
        return rc;
    // This only queues the request. It is written when the send event is served in the waits
    // below, so the loop is needed for the request to leave as well as for its answer to arrive.
    if (!requestCurrentState()) {
        HVX_LOG_RC('E', "ApiIpc::requestCurrentState", APIIPC_ERROR_STATE_REQUEST_FAILED,
                   "Failed to request initial VPN state from Agent");
        return APIIPC_ERROR_STATE_REQUEST_FAILED;
    }
    while (!m_bInitialStateReceived) {
        if (!m_bConnected) {
            // The agent went away before it answered: this attempt failed
            // (the read failure has already scheduled the next one).
            HVX_LOG_DEBUG('W', "Agent IPC connection lost while waiting for the initial VPN state");
            m_pAgentIfc->setConnectedToAgent(false);
            // A running timer shows that the next attempt is already scheduled. Any other case is
            // an error, and the caller then stops trying.
            if (getCapability() != CAPABILITY_MANAGEMENT && m_pInitIpcTimer && m_pInitIpcTimer->IsRunning())
                return APIIPC_ERROR_INIT_IPC_TIMER_INITIATED;
            return APIIPC_ERROR_UNEXPECTED;
        }
        if (isTerminating() || !stateTimer->IsRunning()) {
            HVX_LOG_DEBUG('W', "Initial VPN state not received from Agent as expected.");
            // A missing state is not a failed attach: the loop ends and the connection is kept as
            // attached.
            break;
        }
        rc = nestedEventWaitAndTimerCheck();
        if (rc != 0) {
            HVX_LOG_ERROR("Waiting for initial VPN state", rc);
            return rc;
        }
    }
    // Nonzero only if a retry was scheduled since the last successful attach.
    if (m_outageStart != 0) {
        HVX_LOG_DEBUG('I', "Re-attached to Agent IPC in '%d' attempt(s), Total IPC outage was '%d' seconds",
                      static_cast<int>(m_attachAttempts), static_cast<int>(time(nullptr) - m_outageStart));
    } else {
        HVX_LOG_DEBUG('I', "Attached to Agent IPC");
    }
    // One, not zero, is the count for a fresh connection. If it is lost, the first delay is
    // computed for attempt 1 and is 2000 ms; the attempts that follow count 2, 3 and 4, and a
    // failure of the last of these waits 5000 ms.
    m_attachAttempts = 1;
    m_outageStart = 0;
    return 0;
}

// Builds the transport and waits until the connection is usable: negotiated, and with keys
// exchanged if it is a full or management one. On failure it may leave the transport in place;
// connectToAgent then detaches it.
long ApiIpc::initIpc()
{
    // The three flags describe one connection. They are reset so that the waits below cannot be
    // satisfied by what an earlier attempt achieved.
    m_bConnected = false;
    m_bNegotiated = false;
    m_bKeysExchanged = false;
    if (m_obfuscationMgr.get() == nullptr) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 2, "Initializing the obfuscation manager");
        CSingletonObfuscationMgr* mgr = nullptr;
        const long rc = CSingletonObfuscationMgr::createSingletonInstance(mgr);
        if (rc != 0) {
            HVX_LOG_ERROR("CSingletonObfuscationMgr::createSingletonInstance", rc);
            return rc;
        }
        m_obfuscationMgr.AttachInstance(mgr);
    }
    m_bInitialStateReceived = false;
    // Removes a transport left from before and stops a running retry timer, which could otherwise
    // start a second attempt inside this one.
    terminateIpc();
    HVX_LOG_DEBUG('I', "Attaching to Agent IPC");

    long rc = 0;
    m_pTransport = new CIpcTransport(rc, this, nullptr);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcTransport::CIpcTransport", rc);
        delete m_pTransport;
        m_pTransport = nullptr;
        return rc;
    }
    rc = m_pTransport->connectIpc(CExecutionContext::INSTANCE_ID_API, CIpcDepot::IPCDEPOT_ID_AGENT, 0);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcTransport::connectIpc", rc);
        return rc;
    }
    // Set before negotiation, because the callbacks served during the wait clear it again to
    // report a loss.
    m_bConnected = true;
    m_bStoppedByAgent = false;
    unsigned capability = 0;
    unsigned mode = 0;
    std::string name;
    {
        // Copied out so that the lock is not held while the transport is called.
        CManualLockGuard guard(m_lock);
        capability = m_capability;
        mode = m_applicationMode;
        name = m_applicationName;
    }
    // Only starts the negotiation; the outcome arrives in OnNegotiateMessageTypesComplete during
    // the nested waits.
    rc = m_pTransport->negotiateMessageTypes(capability, name, mode);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcTransport::negotiateMessageTypes", rc);
        return rc;
    }

    std::unique_ptr<CTimer> negotiationTimer;
    rc = startWaitTimer(negotiationTimer, m_bAttachWaiting ? FIRST_NEGOTIATION_WAIT_MS : NEGOTIATION_WAIT_MS,
                        "Wait for IPC negotiation timer");
    if (rc != 0)
        return rc;
    // Evaluated anew in every round, since the negotiation callback sets the two flags it reads. A
    // diminished connection is complete as soon as it is negotiated.
    auto keysNeeded = [this] {
        return m_pAgentIfc->isFullAgentConnection() || m_pAgentIfc->isMgmtAgentConnection();
    };
    for (;;) {
        rc = nestedEventWaitAndTimerCheck();
        if (rc != 0) {
            HVX_LOG_ERROR("Waiting for IPC negotation", rc);
            return rc;
        }
        if (m_bNegotiated && (m_bKeysExchanged || !keysNeeded()))
            break;
        // Leaves the loop without deciding the result; the checks below tell a failed negotiation
        // from a missing key exchange.
        if (!m_bConnected || !negotiationTimer->IsRunning() || isTerminating())
            break;
    }
    if (!m_bConnected || !m_bNegotiated) {
        HVX_LOG_RC('E', "ApiIpc::initIpc", APIIPC_ERROR_UNEXPECTED, "Failed to attach to Agent IPC");
        return APIIPC_ERROR_UNEXPECTED;
    }
    if (m_bKeysExchanged || !keysNeeded())
        return 0;
    HVX_LOG_RC('E', "ApiIpc::initIpc", APIIPC_ERROR_UNEXPECTED, "Failed to exchange keys for obfuscating IPC");
    return APIIPC_ERROR_UNEXPECTED;
}

// Runs inside a wait, while the transport is calling, so failures are recorded as deferred
// actions. On success it passes the granted connection type and the agent's policy on to the rest
// of the client.
void ApiIpc::OnNegotiateMessageTypesComplete(long result, unsigned messageTypes, std::string&,
                                             unsigned activeClientPolicy, unsigned sameAppRegistrations, void*)
{
    if (result != 0) {
        HVX_LOG_ERROR("CIpcTransport::negotiateMessageTypes", result);
        // A management client does not retry, so it just drops the connection.
        setDeferredIpcCallbackAction(getCapability() == CAPABILITY_MANAGEMENT ? DEFERRED_DROP : DEFERRED_REATTACH);
        return;
    }
    m_bNegotiated = true;
    bool management = false;
    switch (messageTypes) {
    case CAPABILITY_FULL:
        HVX_LOG_DEBUG('I', "Principal Application Agent IPC connection created");
        break;
    case CAPABILITY_MANAGEMENT:
        HVX_LOG_DEBUG('I', "Diminished Application Agent IPC connection (management) created.");
        management = true;
        break;
    case CAPABILITY_DIMINISHED:
        // The flag still describes the previous connection here, as it is updated further down. A
        // client that had a full connection thus tries again instead of settling for less.
        // m_bNegotiated is already set, but the deferred reattach clears m_bConnected before
        // initIpc looks, so the attempt fails as intended.
        if (m_pAgentIfc->isFullAgentConnection()) {
            HVX_LOG_DEBUG('W', "Only recovered a Diminished Application Agent IPC connection. Retrying.");
            setDeferredIpcCallbackAction(DEFERRED_REATTACH);
            return;
        }
        if (sameAppRegistrations != 0)
            m_pAgentIfc->sendDuplicateNotice();
        {
            // The lower capability is kept, so later attaches ask for a diminished connection too.
            CManualLockGuard guard(m_lock);
            m_capability = CAPABILITY_DIMINISHED;
        }
        HVX_LOG_DEBUG('I', "Diminished Application Agent IPC connection (UI only) created.");
        break;
    default:
        // Makes initIpc treat the attempt as failed although m_bNegotiated is set.
        m_bConnected = false;
        HVX_LOG_RC('E', "ApiIpc::OnNegotiateMessageTypesComplete", APIIPC_ERROR_BAD_PARAMETER,
                   "unexpected message type bitmap 0x%x", messageTypes);
        break;
    }
    m_pAgentIfc->setFullAgentConnection(messageTypes == CAPABILITY_FULL);
    m_pAgentIfc->setMgmtAgentConnection(management);

    if (activeClientPolicy & kPolicyTrustedNetworkDetection)
        m_pAgentIfc->setOperatingMode(OM_TRUSTED_NETWORK_DETECTION);
    if (activeClientPolicy & kPolicyAlwaysOn)
        m_pAgentIfc->setOperatingMode(OM_ALWAYS_ON);
    const bool agentFips = (activeClientPolicy & kPolicyAgentFips) != 0;
    // Both sides on or both sides off is accepted. Only then are the statistics given their
    // operating modes and the scripting manager told the connection type.
    if (agentFips == m_bFipsMode) {
        unsigned modes = m_bFipsMode ? static_cast<unsigned>(OM_FIPS) : 0u;
        if (activeClientPolicy & kPolicyTrustedNetworkDetection)
            modes |= OM_TRUSTED_NETWORK_DETECTION;
        if (activeClientPolicy & kPolicyAlwaysOn)
            modes |= OM_ALWAYS_ON;
        {
            CManualLockGuard guard(m_lock);
            m_stats.setClientOperatingMode(modes);
        }
        CInstanceSmartPtr<CScriptingMgr> scripting(CScriptingMgr::acquireInstance());
        if (scripting.get() != nullptr)
            scripting->SetFullAgentConnection(messageTypes == CAPABILITY_FULL);
        else
            HVX_LOG_ERROR("CInstanceSmartPtr<ispScriptingMgr>", SCRIPTINGMGR_ERROR_NO_INSTANCE);
    } else {
        HVX_LOG_DEBUG('E', "Agent and API have conflicting FIPS mode settings: API is '%s', Agent is '%s'",
                      m_bFipsMode ? "ENABLED" : "DISABLED", agentFips ? "ENABLED" : "DISABLED");
        // The user sees the text at once, and the exit notice follows when the terminate timer
        // expires after 10 seconds.
        sendTerminationNotice(10000,
                              "The GUI and Agent processes are not both operating in FIPS Mode.  A restart of your "
                              "device may resolve this issue.",
                              MSGTYPE_ERROR, 0);
    }
}

void ApiIpc::OnOtherApplicationNegotiation(unsigned messageTypes, std::string& applicationName, void*)
{
    // Bitmaps with no bit or with every bit set produce no notice.
    if (messageTypes == 0 || messageTypes == 0xFFFFFFFF)
        return;
    m_pAgentIfc->sendOtherAppRegNotice(applicationName, (messageTypes & kFullCapabilityBit) != 0);
}

// Agent messages. Only what an attach needs is handled here; every other
// message is logged and left alone.
void ApiIpc::processKeyExchange(CIpcMessage* message)
{
    if (message == nullptr) {
        HVX_LOG_DEBUG('E', "Bad Parameter");
        return;
    }
    // The agent's request carries a public key; a new symmetric key is generated, encrypted for it
    // and returned in the reply. Each failing step just returns and leaves m_bKeysExchanged clear,
    // so initIpc fails when its negotiation timer runs out.
    long rc = 0;
    CKeyExchangeTLV request(rc, *message);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::CKeyExchangeTLV", rc);
        return;
    }
    VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_USER;
    rc = request.GetVpnTunnelScope(scope);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::GetVpnTunnelScope", rc);
        return;
    }
    const bool management = m_pAgentIfc->isMgmtAgentConnection();
    // Either both the request and this connection are for management, or neither is; a mixed pair
    // is refused.
    if ((scope == VPN_TUNNEL_SCOPE_MANAGEMENT) != management) {
        HVX_LOG_DEBUG('E', "Unexpected tunnel scope received");
        return;
    }
    if (m_obfuscationMgr.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<CSingletonObfuscationMgr>", APIIPC_ERROR_NULL_POINTER);
        return;
    }
    CKeyExchangeTLV reply(rc, request);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::CKeyExchangeTLV", rc);
        return;
    }
    unsigned char* buffer = nullptr;
    unsigned length = 0;
    // Called without a buffer to learn the length. TLV_ERROR_INSUFFICIENT_BUFFER is the expected
    // answer here, and anything else, even success, is an error.
    rc = request.GetPublicKey(buffer, length);
    if (rc != TLV_ERROR_INSUFFICIENT_BUFFER || length == 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::GetPublicKey", rc);
        return;
    }
    std::vector<unsigned char> publicKey(length);
    buffer = publicKey.data();
    rc = request.GetPublicKey(buffer, length);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::GetPublicKey", rc);
        return;
    }
    // Has to come before the encrypted key is fetched, which depends on this public key.
    rc = m_obfuscationMgr->SetPublicKey(publicKey.data(), length);
    if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::SetPublicKey", rc);
        return;
    }
    unsigned reference = 0;
    rc = m_obfuscationMgr->GenerateSymmetricKey(reference);
    if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::GenerateSymmetricKey", rc);
        return;
    }
    unsigned wrappedLength = 0;
    // Asks for the size first, as with the public key. NEWEST_KEY selects the key generated just
    // above.
    rc = m_obfuscationMgr->GetEncrKeyData(nullptr, wrappedLength, CObfuscationMgr::NEWEST_KEY);
    if (rc != OBFUSCATIONMGR_ERROR_INSUFFICIENT_BUFFER || wrappedLength == 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::GetEncrKeyData", rc);
        return;
    }
    std::vector<unsigned char> wrapped(wrappedLength);
    rc = m_obfuscationMgr->GetEncrKeyData(wrapped.data(), wrappedLength, CObfuscationMgr::NEWEST_KEY);
    if (rc != 0) {
        HVX_LOG_ERROR("CSingletonObfuscationMgr::GetEncrKeyData", rc);
        return;
    }
    rc = reply.SetEncryptedKey(wrapped.data(), wrappedLength);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::SetEncryptedKey", rc);
        return;
    }
    rc = reply.SetVpnTunnelScope(management ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::SetVpnTunnelScope", rc);
        return;
    }
    CIpcMessage* frame = nullptr;
    rc = reply.getIpcMessage(frame);
    if (rc != 0) {
        HVX_LOG_ERROR("CKeyExchangeTLV::getIpcMessage", rc);
        return;
    }
    // Set once the reply is queued, which is before it has been written. The queue owns the frame
    // from here on.
    if (sendIpcMessage(frame))
        m_bKeysExchanged = true;
    else
        HVX_LOG_DEBUG('E', "ApiIpc::sendIpcMessage failed, unable to send encrypted symmetric key for obfuscation");
}

// Schedules the next attempt, or the next approval poll when noBackoff is set.
long ApiIpc::startInitIpcTimer(bool noBackoff)
{
    // Must precede StartTimer: detaching also stops this timer, so the other order would cancel
    // the retry just scheduled.
    terminateIpc();
    // Kept from the first retry on, so the logged outage covers all attempts and not just the last
    // one.
    if (m_outageStart == 0)
        m_outageStart = time(nullptr);
    const unsigned long delay = ReattachDelayMs(m_attachAttempts, noBackoff);
    if (!m_pInitIpcTimer)
        return APIIPC_ERROR_NULL_POINTER;
    const long rc = m_pInitIpcTimer->StartTimer(delay);
    if (rc != 0) {
        HVX_LOG_RC('E', "CTimer::StartTimer", rc, "InitIpcTimer for '%d' seconds", static_cast<int>(delay / 1000));
        return rc;
    }
    HVX_LOG_DEBUG('I', "Re-attaching to Agent IPC in '%d' seconds", static_cast<int>(delay / 1000));
#ifdef HVX_TEST_HOOKS
    CManualLockGuard guard(m_lock);
    m_reattachDelays.push_back(delay);
#endif
    return 0;
}

// Can be called in any state, as each part is checked before it is undone. It stops a pending
// retry as well, so a caller that wants one has to arm it afterwards.
void ApiIpc::terminateIpc()
{
    // A connection the client worked over is gone (a detach is no loss):
    // what waits for the agent's answers, a connect attempt and the tunnel
    // state the client holds end, and so do the session's figures.
    if (m_bAgentInUse && !isTerminating()) {
        // Asked before ipcConnectionLost, which ends the tunnel state this test depends on.
        if (m_stats.hasSessionInfo() || m_pAgentIfc->isTunnelActive())
            endSessionStatistics();
        m_pAgentIfc->ipcConnectionLost();
    }
    // Cleared so that a second call does not report the same loss again.
    m_bAgentInUse = false;
    m_bConnected = false;
    // A new connection may serve another gateway.
    m_activeHostName.clear();
    if (m_pTransport != nullptr) {
        HVX_LOG_DEBUG('I', "Detaching from Agent IPC");
        const long rc = m_pTransport->terminateIpcConnection(true, CLOSE_WAIT_MS);
        if (rc != 0)
            HVX_LOG_ERROR("CIpcTransport::terminateIpcConnection", rc);
        // The transport goes even if closing it failed; the next attach builds a new one.
        delete m_pTransport;
        m_pTransport = nullptr;
    }
    if (m_pInitIpcTimer && m_pInitIpcTimer->IsRunning()) {
        const long rc = m_pInitIpcTimer->StopTimer();
        if (rc != 0)
            HVX_LOG_ERROR("InitIpc Timer", rc);
    }
}

// Lets an attach wait for answers while timers and events are still served, even when it runs
// inside the retry timer's own callback. Each call is bounded by NESTED_WAIT_MS, so the caller
// gets to recheck its flags, and a timeout returns 0. Deferred actions are carried out here
// because the main loop is not reached until the attach ends.
long ApiIpc::nestedEventWaitAndTimerCheck()
{
    long rc = m_context->WaitOnTimersAndEvents(NESTED_WAIT_MS, false);
    if (!IsWaitOk(rc)) {
        HVX_LOG_ERROR("CExecutionContext::WaitOnTimersAndEvents", rc);
        return rc;
    }
    rc = processDeferredIpcCallbackAction();
    if (rc != 0)
        HVX_LOG_RC('W', "ApiIpc::processDeferredIpcCallbackAction", rc, nullptr);
    return rc;
}

// With no delay the thread is told to end and the exit notice goes out now. Otherwise the text is
// shown as a notice first, and OnTimerExpired sends the exit notice later.
long ApiIpc::sendTerminationNotice(unsigned long delayMs, const std::string& text, MessageType type, int exitCode)
{
    if (delayMs == 0) {
        {
            CManualLockGuard guard(m_lock);
            m_bTerminating = true;
        }
        m_pAgentIfc->exitNotice(text, exitCode);
        return 0;
    }
    m_pAgentIfc->sendNotice(text, type, false);
    // The first text and exit code win: a later call still shows its own notice, but the exit
    // reports the first one.
    if (!m_bTerminationTextStored) {
        m_terminationText = text;
        m_terminationExitCode = exitCode;
        m_bTerminationTextStored = true;
    }
    const long rc = m_pTerminateTimer ? m_pTerminateTimer->StartTimer(delayMs) : APIIPC_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("Terminate Timer", rc);
        // With no timer running nothing would send this later, so it goes out at once.
        m_pAgentIfc->exitNotice(text, exitCode);
    }
    return rc;
}

void ApiIpc::OnTimerExpired(void*, unsigned long timerId)
{
    if (timerId == kTimerInitIpc) {
        // A retry that falls due during shutdown is dropped and not armed again.
        if (isTerminating() || m_pAgentIfc->isTerminateRequestPending())
            return;
        HVX_LOG_DEBUG('W', "Init IPC Timer expired. Initiating Agent IPC connection.");
        // The whole attempt, with its nested waits, runs inside this timer callback.
        const long rc = initiateAgentConnection(false);
        if (rc != 0 && rc != APIIPC_ERROR_INIT_IPC_TIMER_INITIATED)
            HVX_LOG_ERROR("ApiIpc::initiateAgentConnection", rc);
    } else if (timerId == kTimerTerminate) {
        {
            CManualLockGuard guard(m_lock);
            m_bTerminating = true;
        }
        m_pAgentIfc->exitNotice(m_terminationText, m_terminationExitCode);
    }
}

void ApiIpc::eventCallbackHandler(void* context, int id)
{
    // Ending the wait is the whole effect: run then tests the termination flag again.
    if (id == kEventWakeIpcThread)
        return;
    if (id == kEventSendIpc) {
        if (context == nullptr) {
            HVX_LOG_DEBUG('E', "NULL ApiIpc instance pointer");
            return;
        }
        static_cast<ApiIpc*>(context)->sendIpcCallbackHandler();
        return;
    }
    HVX_LOG_DEBUG('E', "Unrecognized event callback user context value");
}

// The send queue.
bool ApiIpc::sendIpcMessage(CIpcMessage* message)
{
    if (message == nullptr)
        return false;
    long rc = 0;
    {
        // The message belongs to the queue now, whether or not the signal
        // gets through; before the attach it waits there. The event comes and
        // goes with the attach and detach, under this lock.
        CManualLockGuard guard(m_lock);
        m_sendQueue.push_back(message);
        if (m_pSendEvent)
            rc = m_pSendEvent->SetEvent();
    }
    if (rc != 0) {
        HVX_LOG_RC('E', "CCEvent::SetEvent", rc, "SendIpc");
        // The message stays queued even so, so a caller that gets false must not destroy it or
        // send it again.
        return false;
    }
    return true;
}

// Writes one message per event and signals again if more are waiting, so a long queue does not
// keep the thread from its other timers and events.
void ApiIpc::sendIpcCallbackHandler()
{
    CIpcMessage* message = nullptr;
    {
        CManualLockGuard guard(m_lock);
        if (m_sendQueue.empty())
            return;
        message = m_sendQueue.front();
        // Ownership passes from the queue to this function, which destroys the message on every
        // path below.
        m_sendQueue.pop_front();
        if (!m_sendQueue.empty()) {
            const long rc = m_pSendEvent->SetEvent();
            if (rc != 0)
                HVX_LOG_RC('E', "CCEvent::SetEvent", rc, "SendIpc");
        }
    }
    // The lock is released by now, so senders on other threads are not held up by the write. A
    // message whose write fails is not queued again.
    if (m_pTransport != nullptr) {
        const long rc = m_pTransport->writeIpc(*message, nullptr);
        if (rc != 0) {
            HVX_LOG_ERROR("CIpcTransport::writeIpc", rc);
            // Dropped and re-attached after this step: the transport's own
            // events may still be on the list being served.
            setDeferredIpcCallbackAction(DEFERRED_REATTACH);
        }
#ifdef HVX_TEST_HOOKS
        else {
            ++m_writtenCount;
        }
#endif
    } else {
        const bool response = message->isResponse();
        // A nonzero cookie on a message that is not itself a response marks a request; this is
        // used for the log only.
        const bool request = !response && message->responseCookie != 0;
        HVX_LOG_DEBUG('W',
                      "Agent IPC connection is down. Dropping Agent bound message. ID '%s', Type '%d', Request '%s', "
                      "Response '%s'.",
                      CStringUtils::IpcMessageIdToString(static_cast<IPC_MESSAGE_ID>(message->messageId), true).c_str(),
                      static_cast<int>(message->messageType()), request ? "YES" : "NO", response ? "YES" : "NO");
#ifdef HVX_TEST_HOOKS
        ++m_droppedCount;
#endif
    }
    message->destroyIpcMessage();
}

// Turns a body into a frame and hands it to the queue. A frame that cannot be built gives its own
// error, and a failed signal gives APIIPC_ERROR_UNKNOWN; 0 means queued, not delivered. className
// serves only the log.
long ApiIpc::queueBody(const CIPCTLV& body, const char* className, const char* queueFailure)
{
    CIpcMessage* frame = nullptr;
    const long rc = body.getIpcMessage(frame);
    if (rc != 0) {
        HVX_LOG_ERROR((std::string(className) + "::getIpcMessage").c_str(), rc);
        return rc;
    }
    if (!sendIpcMessage(frame)) {
        HVX_LOG_DEBUG('E', "ApiIpc::sendIpcMessage failed, %s", queueFailure);
        return APIIPC_ERROR_UNKNOWN;
    }
    return 0;
}

// True from a successful connectIpc on, so also while negotiation is still under way.
bool ApiIpc::checkConnected() const
{
    if (m_bConnected)
        return true;
    HVX_LOG_DEBUG('E', "Not connected to Agent.");
    return false;
}

// True means that the request was queued. The state itself comes back as a separate message, which
// connectToAgent waits for.
bool ApiIpc::requestCurrentState()
{
    if (!checkConnected())
        return false;
    long rc = 0;
    CStateTlv request(rc, IPC_RESPONSE_AS_MESSAGE);
    if (rc != 0) {
        HVX_LOG_ERROR("CStateTlv::CStateTlv", rc);
        return false;
    }
    return queueBody(request, "CStateTlv", "unable to request current state") == 0;
}

bool ApiIpc::requestSessionInfo()
{
    if (!checkConnected())
        return false;
    // A bare request body: the session-info class reads only received frames.
    long rc = 0;
    CIPCTLV request(rc, IPC_MSG_SESSION_INFO, IpcCatalogueType(IPC_MSG_SESSION_INFO), IPC_RESPONSE_AS_MESSAGE);
    if (rc != 0) {
        HVX_LOG_ERROR("CSessionInfoTlv::CSessionInfoTlv", rc);
        return false;
    }
    // Records whether a request went out, so a failed one also clears the mark of an earlier
    // request.
    m_bSessionInfoRequested = queueBody(request, "CSessionInfoTlv", "unable to request session info") == 0;
    return m_bSessionInfoRequested;
}

bool ApiIpc::sendCommand(IPC_MESSAGE_ID id)
{
    if (!checkConnected())
        return false;
    long rc = 0;
    CSessionCommandTlv command(rc, id);
    if (rc != 0) {
        HVX_LOG_ERROR("CSessionCommandTlv::CSessionCommandTlv", rc);
        return false;
    }
    return queueBody(command, "CSessionCommandTlv", "unable to send command") == 0;
}

// Sends the agent the current profile name and the whole set of preferences, plus one automatic
// preference if it has a value. Any failing step gives up before anything is queued.
bool ApiIpc::requestPreferenceUpdate()
{
    if (!checkConnected())
        return false;
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences == nullptr) {
        HVX_LOG_ERROR("CInstanceSmrtPointer<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return false;
    }
    long rc = 0;
    CPreferenceUpdateTlv update(rc, IPC_RESPONSE_AS_MESSAGE);
    if (rc != 0) {
        HVX_LOG_ERROR("CPreferenceUpdateTlv::CPreferenceUpdateTlv", rc);
        return false;
    }
    PreferenceInfo set;
    rc = preferences->getPreferenceInfo(PREF_SCOPE_USER_OR_GLOBAL, set);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getPreferenceInfo", rc);
        return false;
    }
    const std::vector<Preference*> all = set.getAllPreferences();
    // The count is declared before the settings are added; both come from the same vector, so they
    // agree.
    rc = update.setPreferenceCount(static_cast<unsigned>(all.size()));
    if (rc != 0) {
        HVX_LOG_ERROR("CPreferenceUpdateTlv::setPreferenceCount", rc);
        return false;
    }
    rc = update.SetProfileName(preferences->getCurrentProfile());
    if (rc != 0) {
        HVX_LOG_ERROR("CPreferenceUpdateTlv::SetProfileName", rc);
        return false;
    }
    for (const Preference* preference : all) {
        rc = update.addPreferenceSetting(preference->getPreferenceId(), preference->getPreferenceValue());
        if (rc != 0) {
            HVX_LOG_ERROR("CPreferenceUpdateTlv::addPreferenceSetting", rc);
            return false;
        }
    }
    std::string cache;
    rc = preferences->getAutomaticPreferenceValue(PREF_SCOPE_GLOBAL, AUTO_PREF_AHS_CACHE, cache);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getAutomaticPreferenceValue", rc);
        return false;
    }
    // An empty cache is not an error: the count is then 0 and no setting is added, otherwise it is
    // 1 and one follows.
    rc = update.setAutoPreferenceCount(cache.empty() ? 0 : 1);
    if (rc == 0 && !cache.empty())
        rc = update.addAutoPreferenceSetting(AUTO_PREF_AHS_CACHE, cache);
    if (rc != 0) {
        HVX_LOG_ERROR("CPreferenceUpdateTlv::addAutoPreferenceSetting", rc);
        return false;
    }
    return queueBody(update, "CPreferenceUpdateTlv", "unable to request preference update") == 0;
}

// Makes no connection check: without a transport the message is still queued, and is dropped with
// a log entry when its turn comes.
bool ApiIpc::sendStartParams(CStartParameters& parameters)
{
    return queueBody(parameters, "CStartParameters", "unable to send start params") == 0;
}

// The caller keeps its message; the queue gets a copy, which it destroys after use.
long ApiIpc::SendIpcMessageToAgent(CIpcMessage& message)
{
    CIpcMessage* copy = nullptr;
    const long rc = message.copyIpcMessage(copy);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcMessage::copyIpcMessage", rc);
        return rc;
    }
    if (!sendIpcMessage(copy)) {
        HVX_LOG_DEBUG('E', "ApiIpc::sendIpcMessage failed, unable to send message to Agent");
        return APIIPC_ERROR_UNKNOWN;
    }
    return 0;
}

long ApiIpc::sendPreTunnelNotification(CNotifyAgentPreTunnelTlv& notification)
{
    const long rc = queueBody(notification, "CNotifyAgentPreTunnelTlv", "unable to send pretunnel notification");
    // Only the failure to queue is renamed; errors from building the frame pass through unchanged.
    return rc == APIIPC_ERROR_UNKNOWN ? APIIPC_ERROR_UNEXPECTED : rc;
}

long ApiIpc::processAgentConnectIfcRequest(AgentConnectRequestType type)
{
    AgentIfc& agent = *m_pAgentIfc;
    // Held until the request is queued, so the data cannot change while it is copied. m_lock is
    // taken inside it by sendIpcMessage, so code holding m_lock must not wait for this one.
    CManualLockGuard guard(agent.getConnectIfcDataLock());
    ConnectIfcData* data = agent.getConnectIfcData();
    if (data == nullptr) {
        HVX_LOG_DEBUG('E', "No connection data to send to the Agent");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    // Cleared before the request can leave, so the reset cannot wipe out the mark of an answer to
    // it.
    data->m_bAgentResponseReceived = false;
    long rc = 0;
    CConnectIfcDataTLV request(rc, IPC_RESPONSE_AS_MESSAGE, CDataCrypt::CreateDataCrypt);
    if (rc != 0) {
        HVX_LOG_ERROR("CConnectIfcDataTLV::CConnectIfcDataTLV", rc);
        return rc;
    }
    rc = data->populateTlvFromData(request);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfcData::populateTlvFromData", rc);
        return rc;
    }
    rc = request.SetConnectMessageType(type);
    if (rc != 0) {
        HVX_LOG_ERROR("CConnectIfcDataTLV::SetConnectMessageType", rc);
        return rc;
    }
    return queueBody(request, "CConnectIfcDataTLV", "unable to send connect data request to Agent");
}

// Keeps a copy of the agent's request for setHostSelection to answer later. A newer request
// replaces the older one, and if the copy fails the older one stays.
void ApiIpc::setPendingHostSelectionRequest(const CIpcMessage& request)
{
    CIpcMessage* copy = nullptr;
    const long rc = request.copyIpcMessage(copy);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcMessage::copyIpcMessage", rc);
        return;
    }
    CManualLockGuard guard(m_lock);
    if (m_pHostSelectionRequest != nullptr)
        m_pHostSelectionRequest->destroyIpcMessage();
    m_pHostSelectionRequest = copy;
}

void ApiIpc::setHostSelection(const std::string& host)
{
    if (host.empty()) {
        HVX_LOG_DEBUG('E', "Selected host is empty.");
        return;
    }
    // Keeps the stored request from being replaced while the reply is built from it. queueBody
    // takes m_lock again through sendIpcMessage, so this lock has to be re-entrant.
    CManualLockGuard guard(m_lock);
    if (m_pHostSelectionRequest == nullptr) {
        HVX_LOG_DEBUG('E', "MESSAGE_ID_API_CMD_HOST_SELECTION request message is NULL");
        return;
    }
    long rc = 0;
    CApiCommandTlv request(rc, *m_pHostSelectionRequest, IPC_MSG_API_CMD_HOST_SELECTION);
    if (rc != 0) {
        HVX_LOG_ERROR("CApiCommandTlv::CApiCommandTlv", rc);
        return;
    }
    // Built from the request's response information, so that the agent can match the reply to what
    // it asked.
    CApiCommandTlv reply(rc, IPC_MSG_API_CMD_HOST_SELECTION, static_cast<const CIpcResponseInfo&>(request));
    if (rc == 0)
        rc = reply.SetStringParam(host);
    if (rc != 0) {
        HVX_LOG_ERROR("CApiCommandTlv::SetStringParam", rc);
        return;
    }
    queueBody(reply, "CApiCommandTlv", "unable to send host selection");
}

namespace {
    constexpr const char* kUnableToProcessProxy = "Unable to process remote proxy request.  Please try again.";
    constexpr WMHintReason kReasonProxy = static_cast<WMHintReason>(1);
}

void ApiIpc::processProxyAuth()
{
    // Held until the reply is queued, so a thread that takes this lock cannot replace the request
    // in the meantime.
    std::lock_guard<std::recursive_mutex> hold(m_proxyLock);
    ProxyIfc* held = m_pAgentIfc->getProxy();
    if (held == nullptr || m_pProxyRequest == nullptr) {
        m_pAgentIfc->sendFailureNotice(kUnableToProcessProxy, kReasonProxy);
        return;
    }
    sendProxyData(held, m_pProxyRequest.get());
}

// Answers the agent's proxy request with credentials that are already encrypted. Without a request
// of its own it uses the stored one; if there is none, or no proxy data, the user gets a failure
// notice and nothing is sent.
void ApiIpc::sendProxyData(ProxyIfc* proxy, CProxyAuthentication* request)
{
    static constexpr const char* kUnableToProcess = kUnableToProcessProxy;
    if (request == nullptr)
        request = m_pProxyRequest.get();
    if (request == nullptr) {
        m_pAgentIfc->sendFailureNotice(kUnableToProcess, kReasonProxy);
        return;
    }
    if (proxy == nullptr) {
        HVX_LOG_DEBUG('E', "No proxy data available.");
        m_pAgentIfc->sendFailureNotice(kUnableToProcess, kReasonProxy);
        return;
    }
    long rc = 0;
    CProxyAuthentication reply(rc, static_cast<const CIpcResponseInfo&>(*request));
    if (rc != 0) {
        HVX_LOG_ERROR("CProxyAuthentication::CProxyAuthentication", rc);
        return;
    }
    // Without encryption the credentials are not sent at all; the user is told instead.
    if (!proxy->hasCrypto()) {
        m_pAgentIfc->sendFailureNotice("VPN Session failed.  Cannot encrypt Proxy data.", kReasonProxy);
        return;
    }
    bool failed = false;
    // A credential the user did not give (the authority of a Basic proxy) is left out, not refused.
    using Setter = long (CProxyAuthentication::*)(const unsigned char*, unsigned);
    // A failing setter only sets the flag, so the remaining fields are still tried and the user
    // gets one notice however many failed.
    auto copy = [&](const std::vector<unsigned char>& blob, Setter setter, const char* name) {
        if (blob.empty())
            return;
        const long result = (reply.*setter)(blob.data(), static_cast<unsigned>(blob.size()));
        if (result != 0) {
            HVX_LOG_ERROR(name, result);
            failed = true;
        }
    };
    copy(proxy->getEncryptedProxyUserBlob(), &CProxyAuthentication::SetEnPrincipal,
         "CProxyAuthentication::SetEnPrincipal");
    copy(proxy->getEncryptedProxyPswdBlob(), &CProxyAuthentication::SetEnPassword,
         "CProxyAuthentication::SetEnPassword");
    copy(proxy->getEncryptedProxyAuthorityBlob(), &CProxyAuthentication::SetEnAuthority,
         "CProxyAuthentication::SetEnAuthority");
    if (failed) {
        m_pAgentIfc->sendFailureNotice("VPN Session failed.  Unable to encrypt Proxy data.", kReasonProxy);
        return;
    }
    if (queueBody(reply, "CProxyAuthentication", "Unable to send proxy data to agent") == 0)
        HVX_LOG_DEBUG('I', "Successfully sent proxy data to agent.");
}

// Returns a copy, so the caller can read it without holding the lock.
VPNStats ApiIpc::getStats()
{
    // The IPC thread updates the record under the same lock.
    CManualLockGuard guard(m_lock);
    return m_stats;
}

bool ApiIpc::exportStats(const std::string& path)
{
    VPNStatsWriter writer(m_stats);
    const unsigned long rc = writer.ExportStats(path);
    if (rc != 0) {
        HVX_LOG_ERROR("VPNStatsWriter::exportStats", rc);
        return false;
    }
    return true;
}
