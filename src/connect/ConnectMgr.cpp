/*
 * Runs the connect thread and the waits, timers and shared state around it. Other threads queue an
 * event id with activateConnectEvent; run wakes, drains the queue through handleConnectEvent and
 * then lets expired timers fire on the same thread. Steps that need the application or the agent
 * block on events of their own, which the waiting side creates and deletes while others only
 * signal them. m_connectMgrLock guards the queues, the timers and most of the attempt's state; the
 * start event, the tunnel initiation event, the connect type and the disconnect reason have
 * separate locks. acquireContext has to come before the thread starts, since run looks up the
 * timer list once.
 */
#include "connect/ConnectMgr.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "apitypes/ConnectPromptInfoBase.h"
#include "config/PreferenceMgr.h"
#include "connect/SDIMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CTimerList.h"
#include "foundation/SecureString.h"
#include "gateway/ConnectIfc.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CStateTlv.h"
#include "platform/RealUser.h"
#include "proxy/CPublicProxies.h"

namespace {
// The largest timeout an unsigned can carry, for waits that a signal and not the time is meant to
// end.
constexpr unsigned kLongestWaitMs = 0xFFFFFFFFu;

// The loop's two warnings (a wait that failed although events were there, a
// failed timer check) are logged once per process: either would otherwise
// repeat every 2000 ms.
std::atomic<bool> g_loopWarningLogged{false};
// The exchange returns the previous value, so only the first caller gets true. Both warnings share
// the flag: whichever comes first silences the other as well.
bool FirstLoopWarning()
{
    return !g_loopWarningLogged.exchange(true);
}

#ifdef HVX_TEST_HOOKS
std::atomic<unsigned> g_waitDivisorForTesting{1};
#endif

// Test builds divide each wait, but never below 1 ms: with a divisor of 100, 30000 becomes 300 and
// 50 becomes 1. Other builds return the wait unchanged.
unsigned long ScaledWait(unsigned long ms)
{
#ifdef HVX_TEST_HOOKS
    return std::max(1UL, ms / g_waitDivisorForTesting.load());
#else
    return ms;
#endif
}

// A standalone event in out (null when it cannot be made, the failure logged
// when logFailure).
long MakeStandaloneEvent(CCEvent*& out, const char* name, bool logFailure)
{
    long rc = 0;
    // The previous pointer in out is overwritten, not deleted, so callers must have deleted an
    // earlier event first.
    out = new CCEvent(rc, -1, CCEvent::EVENT_HANDLE_NONE, name);
    if (rc == 0)
        return 0;
    if (logFailure)
        HVX_LOG_ERROR("CCEvent::CCEvent", rc);
    delete out;
    out = nullptr;
    return rc;
}

// Null when there is no context; callers must test for it before they touch a timer or its lock.
CTimerList* TimerListOf(CExecutionContext* context)
{
    return context != nullptr ? context->GetTimerList() : nullptr;
}
} // namespace

ConnectMgr::CredentialList::~CredentialList()
{
    // Wipes each value before the strings release their memory; the entry names are left as they
    // are.
    for (auto& entry : *this)
        SecureString<std::string>::Reset(entry.second);
}

// m_ClientCallsCB is built on the object that m_pClientForwarder owns. Members are initialised in
// the order of their declaration, so the forwarder has to be declared before it.
ConnectMgr::ConnectMgr(std::unique_ptr<IConnectClientCB> calls, IConnectAgent& agent)
    : m_pClientForwarder(std::move(calls)),
      m_ClientCallsCB(*m_pClientForwarder),
      m_AgentIfc(agent),
      m_ConnectPromptInfo(std::string()),
      m_lastConnectType(CONNECT_PROMPT_CREDENTIALS)
{
    m_pSDIMgr = new SDIMgr(m_ClientCallsCB);

    // A failure is logged and construction goes on; the start wait then refuses.
    MakeStandaloneEvent(m_pThreadStartEvent, "ConnectMgr thread start", true);
    // The timers go on the process's execution context only at the attach's
    // start (acquireContext): a client object that is not attached touches
    // nothing of the process's.
    fillPromptLabelMap();
}

long ConnectMgr::acquireContext()
{
    // A second call finds the context and returns 0, so the timers are made once per acquisition.
    CManualLockGuard guard(m_connectMgrLock);
    if (m_executionContext.get() != nullptr)
        return 0;
    long rc = 0;
    CExecutionContext* context =
        CExecutionContext::acquireOrCreateInstance(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER, rc);
    if (context == nullptr) {
        // A null context with a result of 0 still has to reach the caller as a failure.
        rc = rc != 0 ? rc : EXECUTIONCONTEXT_ERROR_NO_INSTANCE;
        HVX_LOG_ERROR("CExecutionContext::acquireInstance", rc);
        return rc;
    }
    m_executionContext.AttachInstance(context);
    // A timer that cannot be made is logged and left null without failing the attach; the methods
    // that use the timers test for null.
    const auto makeTimer = [this, context](CTimer*& timer, unsigned long id) {
        long made = 0;
        timer = new CTimer(made, context->GetTimerList(), static_cast<ITimerCB*>(this), nullptr, id);
        if (made != 0) {
            HVX_LOG_ERROR("CTimer::CTimer", made);
            delete timer;
            timer = nullptr;
        }
    };
    makeTimer(m_pAuthPollTimer, AUTH_POLL_TIMER_ID);
    makeTimer(m_pAuthIdleTimer, AUTH_IDLE_TIMER_ID);
    return 0;
}

void ConnectMgr::releaseContext()
{
    // The posture module this manager loaded; a module another one took over stays.
    unloadQdkForDealloc();
    CManualLockGuard guard(m_connectMgrLock);
    // The timers were put on the context's timer list, so they are deleted before the context is
    // let go.
    delete m_pAuthPollTimer;
    m_pAuthPollTimer = nullptr;
    delete m_pAuthIdleTimer;
    m_pAuthIdleTimer = nullptr;
    m_executionContext.AttachInstance(nullptr);
}

bool ConnectMgr::isInlineWorkRunning()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_inlineWork != 0;
}

ConnectMgr::~ConnectMgr()
{
    // First, so that no timer is left that could call back into a half-destroyed manager. The
    // connect thread must have been joined before, as it uses the context's timer list without
    // holding a lock of this class.
    releaseContext();
    dropConnectIfc();
    delete m_pSDIMgr;
    m_pSDIMgr = nullptr;
    if (m_pPublicProxies != nullptr) {
        m_pPublicProxies->releaseInstance();
        m_pPublicProxies = nullptr;
    }
    if (m_pPendingUserAuthTlv != nullptr) {
        m_pPendingUserAuthTlv->destroyIpcMessage();
        m_pPendingUserAuthTlv = nullptr;
    }
    {
        // Each event is deleted under the lock its signallers take, so a signaller finds either a
        // complete event or null.
        CManualLockGuard guard(m_threadStartLock);
        delete m_pThreadStartEvent;
        m_pThreadStartEvent = nullptr;
    }
    {
        CManualLockGuard guard(m_connectMgrLock);
        // The queue owns its messages, which are copies made by addIpcMessage, so those never
        // processed are destroyed here.
        for (CIpcMessage* message : m_ipcMessageQueue)
            message->destroyIpcMessage();
        m_ipcMessageQueue.clear();
        // Left behind only when a thread ended without its own clean-up.
        delete m_pConnectEvent;
        m_pConnectEvent = nullptr;
        delete m_pUserResponseEvent;
        m_pUserResponseEvent = nullptr;
        delete m_pCancelWaitEvent;
        m_pCancelWaitEvent = nullptr;
    }
    CManualLockGuard tunnelGuard(m_tunnelInitiationLock);
    delete m_pTunnelInitiationCompletionEvent;
    m_pTunnelInitiationCompletionEvent = nullptr;
}

void ConnectMgr::fillPromptLabelMap()
{
    static const std::pair<const char*, const char*> kLabels[] = {
        {"answer", "Answer:"},
        {"group_list", "Group:"},
        {"password", "Password:"},
        {"new_password", "New Password:"},
        {"otp_password", "OTP Password:"},
        {"pin", "New PIN:"},
        {"username", "Username:"},
        {"verify_password", "Verify Password:"},
        {"verify_pin", "Verify PIN:"},
        {"whichpin", "PIN Option:"},
        {"secondary_username", "Second Username:"},
        {"secondary_password", "Second Password:"},
        {"sso-token", "Single Sign-on Token:"},
    };
    for (const auto& [name, label] : kLabels)
        m_promptLabelMap.emplace(name, label);
}

// --- The connect thread -------------------------------------------------------

void ConnectMgr::run()
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_API, 3, "ConnectMgr thread ID '%d'", static_cast<int>(syscall(SYS_gettid)));

    // Made before the start event is signalled: once WaitForConnectThreadToStart has succeeded,
    // activateConnectEvent finds an event to queue for. If this fails, the start is never
    // signalled and the waiting thread runs into its timeout.
    long rc = createConnectEvent();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::createConnectEvent", rc);
        return;
    }
    m_connectThreadId = std::this_thread::get_id();

    bool stop = false;
    {
        CManualLockGuard guard(m_threadStartLock);
        // A null event means that the waiting side has given up and deleted it, or that it could
        // never be made. Nobody counts on this thread then, so it stops without entering the loop.
        if (m_pThreadStartEvent == nullptr) {
            HVX_LOG_DEBUG('I', "Can't set thread start event");
            stop = true;
        } else {
            rc = m_pThreadStartEvent->SetEvent(true);
            if (rc != 0) {
                HVX_LOG_ERROR("CCEvent::SetEvent", rc);
                stop = true;
            }
        }
    }
    if (!m_AgentIfc.IsIpcThreadRunning())
        stop = true;

    // Only this thread creates and deletes the connect event, so it may use
    // it outside the main lock; the timer list stays until the thread has
    // been joined.
    CCEvent* connectEvent = nullptr;
    CTimerList* timers = nullptr;
    {
        CManualLockGuard guard(m_connectMgrLock);
        connectEvent = m_pConnectEvent;
        timers = TimerListOf(m_executionContext.get());
    }
    while (!stop && connectEvent != nullptr) {
        // The longest wait of one pass. A timer due in 300 ms shortens it to 300; one due later
        // than EVENT_WAIT_MS does not lengthen it, so flags set without a signal are noticed
        // within that time.
        unsigned long toTimer = EVENT_WAIT_MS;
        if (timers != nullptr) {
            rc = timers->TimeToExpired(toTimer);
            if (rc != 0) {
                HVX_LOG_RC('W', "CTimerList::TimeToExpired", rc, "Defaulting to %d ms event wait",
                           static_cast<int>(EVENT_WAIT_MS));
                toTimer = EVENT_WAIT_MS;
            }
        }
        // The result does not decide whether there is work: the flags, the queue and the timers
        // are looked at after a timeout or a failed wait as well.
        const long waitRc =
            connectEvent->WaitEvent(static_cast<unsigned>(std::min<unsigned long>(toTimer, EVENT_WAIT_MS)));

        bool handled = false;
        bool disconnected = false;
        // Before the queue: the ended attempt's own events are not carried out.
        if (m_bAgentLossEndPending.exchange(false))
            endAttemptWithoutAgent();
        // With or without the agent: the gateway is logged out all the same.
        runQueuedCancelLogout();
        if (m_AgentIfc.isConnectedToAgent()) {
            // The steps of one pass (a connect request, the answers to a
            // form) share one look at the user's password entry; the next
            // pass looks again.
            RealUserLookupScope userLookup;
            // Drains the whole queue, because several ids may stand behind one signal. The agent's
            // state is read again for each id, as the step before may have changed it. While the
            // agent is not connected, the ids stay queued for a later pass.
            while (hasConnectEvent()) {
                const STATE state = m_AgentIfc.getCurrentState();
                handleConnectEvent(getNextConnectEventId(), state, stop, disconnected);
                handled = true;
            }
        }
        if (waitRc != 0 && handled && FirstLoopWarning())
            HVX_LOG_RC('W', "CCEvent::WaitEvent", waitRc, "wait on event failed when event available.");

        if (timers != nullptr) {
            // Runs OnTimerExpired on this thread. An id queued there is handled in the next pass,
            // whose wait its signal ends at once.
            rc = timers->CheckExpired();
            if (rc != 0 && FirstLoopWarning())
                HVX_LOG_ERROR("CTimerList::CheckExpired", rc);
        }
        // Comes after the queue and the timers, so everything handled in this pass still sees the
        // clean-up as going on.
        if (disconnected)
            setConnectRequestCleanup(false);
        if (!m_AgentIfc.IsIpcThreadRunning())
            break;
    }

    {
        // Deleted under the lock, so an activateConnectEvent that comes later finds null and
        // reports false.
        CManualLockGuard guard(m_connectMgrLock);
        delete m_pConnectEvent;
        m_pConnectEvent = nullptr;
    }
    // Queued before the event went: a detach right after a cancel still logs out.
    runQueuedCancelLogout();
    m_connectThreadId = std::thread::id();
}

// Carries out one queued id. The state is the one the caller read just before. The flags stop and
// disconnected are only ever set to true here, so a later id of the same pass cannot undo them.
void ConnectMgr::handleConnectEvent(ConnectEventId id, STATE state, bool& stop, bool& disconnected)
{
    // Proxy credentials the application handed over since the last event.
    takePendingProxy();
    long rc = 0;
    switch (id) {
    case ConnectEventConnect:
        // Looked at before the state test, because a reconnect with an enrolled certificate may
        // start while the agent is not yet disconnected. Taking the host also clears it, so it
        // serves one connect event.
        if (std::string host = takeEnrolledCertReconnectHost(); !host.empty()) {
            // Without the event model the new connection runs on this thread
            // as on an application call, once the agent has left the attempt.
            reconnectWithEnrolledCert(host);
            break;
        }
        if (state != STATE_DISCONNECTED) {
            HVX_LOG_DEBUG('W', "Connect event encountered in unexpected state: %d", static_cast<int>(state));
            break;
        }
        // The id may have waited in the queue while the request was withdrawn or cancelled, so
        // both are tested again before anything is started.
        if (!isConnectRequestActive()) {
            HVX_LOG_DEBUG('I', "\"Connect request active\" flag is no longer set, skip processing of pending "
                               "connect request.");
            break;
        }
        if (isAuthCancelled()) {
            HVX_LOG_DEBUG('I', "The connect request was cancelled before it started.");
            break;
        }
        freeQdkApi("Connection attempt started");
        rc = initiateConnectOnConnectThread(getConnectHost(), true);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::initiateConnect", rc);
        break;
    case ConnectEventUserResponse:
        if (state != STATE_AUTHENTICATING && state != STATE_DISCONNECTED) {
            HVX_LOG_DEBUG('W', "User response event encountered in unexpected state: %d", static_cast<int>(state));
            break;
        }
        if (isAuthCancelled()) {
            // The answer belongs to a cancelled attempt: it never reaches the gateway.
            HVX_LOG_DEBUG('I', "The user response came before a cancel; it is not sent.");
            break;
        }
        {
            // The answers are copied before the stored passwords are reset; the other way round
            // the gateway would get empty fields.
            ConnectPromptInfo prompt = m_ClientCallsCB.getConnectPromptInfo();
            m_ClientCallsCB.resetConnectPromptPasswordData();
            sendResponse(prompt, false);
        }
        break;
    case ConnectEventDisconnected:
        processDisconnectedEvent();
        disconnected = true;
        break;
    case ConnectEventStop:
        // The ids queued behind the stop are still handled in this pass.
        stop = true;
        break;
    case ConnectEventIpcMessage:
        // Handles a single message, so every queued message needs an event id of its own.
        if (!isIpcMsgQueueEmpty())
            processCachedIpcMessages();
        break;
    case ConnectEventAuthCancelled:
        processAuthCancelledEvent();
        break;
    case ConnectEventIkev2BackupHost:
        if (!hasBackupServers()) {
            HVX_LOG_DEBUG('E', "Backup server event set with no backup servers");
            break;
        }
        rc = connectToNextIkev2BackupHost();
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::connectToNextIkev2BackupHost", rc);
        break;
    case ConnectEventTunnelGroupChange:
        if (state != STATE_DISCONNECTED && state != STATE_AUTHENTICATING) {
            HVX_LOG_DEBUG('W', "Change tunnel group event encountered in unexpected state: %d",
                          static_cast<int>(state));
            break;
        }
        if (isAuthCancelled()) {
            HVX_LOG_DEBUG('I', "The connect request was cancelled before it started.");
            break;
        }
        freeQdkApi("Tunnel group changed");
        rc = initiateConnectOnConnectThread(getConnectHost(), false);
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::initiateConnect", rc);
        break;
    case ConnectEventSsoPoll:
        rc = resendAuthPollRequest();
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::resendAuthPollRequest", rc);
        break;
    default:
        // 5, 8 and 10 are never queued; anything else is not ours.
        if (id > ConnectEventSsoPoll)
            HVX_LOG_DEBUG('E', "Unknown event id.");
        break;
    }
}

std::string ConnectMgr::takeEnrolledCertReconnectHost()
{
    CManualLockGuard guard(m_connectMgrLock);
    // Reads and clears the host in one step under the lock, so no two callers can get the same
    // one. An empty string means that no such reconnect is due.
    return std::exchange(m_enrolledCertReconnectHost, std::string());
}

long ConnectMgr::createConnectEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    delete m_pConnectEvent;
    m_pConnectEvent = nullptr;
    // Clears the stop of an earlier run; left set, it would make createUserResponseEvent and
    // createTunnelInitiationCompletionEvent refuse throughout the new one.
    m_bStopRequested = false;
    return MakeStandaloneEvent(m_pConnectEvent, "ConnectMgr connect event", false);
}

long ConnectMgr::createThreadStartEvent()
{
    CManualLockGuard guard(m_threadStartLock);
    // An event still present is kept. A new one is needed when the thread is started again, since
    // WaitForConnectThreadToStart deletes the event after each wait.
    if (m_pThreadStartEvent != nullptr)
        return 0;
    return MakeStandaloneEvent(m_pThreadStartEvent, "ConnectMgr thread start", true);
}

long ConnectMgr::WaitForConnectThreadToStart()
{
    CCEvent* startEvent = nullptr;
    {
        CManualLockGuard guard(m_threadStartLock);
        // Only the pointer is read under the lock. Holding the lock during the wait would keep run
        // from signalling the event.
        startEvent = m_pThreadStartEvent;
    }
    if (startEvent == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::WaitForConnectThreadToStart", CONNECTMGR_ERROR_BAD_HANDLE,
                   "Unexpected NULL object");
        return CONNECTMGR_ERROR_BAD_HANDLE;
    }
    // Only this wait deletes the start event; the thread sets it under the lock.
    const long rc = startEvent->WaitEvent(static_cast<unsigned>(ScaledWait(THREAD_START_WAIT_MS)));
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
    // Deleted after a timeout too, which tells a thread that starts late that it is no longer
    // expected.
    CManualLockGuard guard(m_threadStartLock);
    delete m_pThreadStartEvent;
    m_pThreadStartEvent = nullptr;
    return rc;
}

// Ends the attempt's blocking waits and then queues the stop, because a connect thread blocked in
// a wait would not get to the queue. Returns false when there is no connect event, that is, when
// no loop is there to stop.
bool ConnectMgr::stopEventLoop()
{
    // Before the events are signalled: a wait the thread is about to begin
    // sees the flag under its event's lock, or its event is signalled below.
    m_bStopRequested = true;
    wakeAttemptWaits();
    closeDnldrArgsWindow();
    return activateConnectEvent(ConnectEventStop);
}

bool ConnectMgr::activateConnectEvent(ConnectEventId id)
{
    CManualLockGuard guard(m_connectMgrLock);
    if (m_pConnectEvent == nullptr) {
        // A disconnect or a stop without a running loop is an ordinary case during shutdown, so
        // these two are not logged as errors.
        if (id != ConnectEventDisconnected && id != ConnectEventStop)
            HVX_LOG_DEBUG('E', "NULL object. Cannot establish a connection at this time. Event ID '%u'.",
                          static_cast<unsigned>(id));
        return false;
    }
    // A stop goes in front: with Connect and IpcMessage queued, the order becomes Stop, Connect,
    // IpcMessage.
    if (id == ConnectEventStop)
        m_connectEventList.push_front(id);
    else
        m_connectEventList.push_back(id);
    // Signalled while the lock is held, so run cannot delete the event between the null test and
    // this call.
    m_pConnectEvent->SetEvent(false);
    return true;
}

ConnectMgr::ConnectEventId ConnectMgr::getNextConnectEventId()
{
    CManualLockGuard guard(m_connectMgrLock);
    if (m_connectEventList.empty()) {
        HVX_LOG_DEBUG('I', "Connect event list is empty.");
        return ConnectEventNone;
    }
    const ConnectEventId id = m_connectEventList.front();
    m_connectEventList.pop_front();
    return id;
}

bool ConnectMgr::hasConnectEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    return !m_connectEventList.empty();
}

bool ConnectMgr::isIpcMsgQueueEmpty()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_ipcMessageQueue.empty();
}

long ConnectMgr::processCachedIpcMessages()
{
    CIpcMessage* message = nullptr;
    getAndClearIpcMessage(message);
    if (message == nullptr) {
        HVX_LOG_DEBUG('W', "ConnectMgr processIpcMessages: no messages to be processed");
        return GLOBAL_ERROR_NULL_POINTER;
    }
    // Runs without the lock, so processing may queue further messages or events, and other threads
    // are not held up. The message was taken off the queue and is destroyed below whatever the
    // result.
    const long rc = processIpcMessage(message);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::processIpcMessage", rc);
    message->destroyIpcMessage();
    return rc;
}

long ConnectMgr::getAndClearIpcMessage(CIpcMessage*& out)
{
    CManualLockGuard guard(m_connectMgrLock);
    // Ownership of the message passes to the caller. The result is 0 for an empty queue as well; a
    // null message is what tells that case.
    out = nullptr;
    if (!m_ipcMessageQueue.empty()) {
        out = m_ipcMessageQueue.front();
        m_ipcMessageQueue.pop_front();
    }
    return 0;
}

long ConnectMgr::addIpcMessage(CIpcMessage* message)
{
    if (message == nullptr)
        return GLOBAL_ERROR_NULL_POINTER;
    CManualLockGuard guard(m_connectMgrLock);
    // The queue gets a copy and the caller keeps its own message. If copying fails, nothing is
    // queued.
    CIpcMessage* copy = nullptr;
    const long rc = message->copyIpcMessage(copy);
    if (rc != 0) {
        HVX_LOG_ERROR("CIpcMessage::copyIpcMessage", rc);
        HVX_LOG_ERROR("ConnectMgr addIpcMessage", rc);
        return rc;
    }
    if (!m_ipcMessageQueue.empty())
        HVX_LOG_DEBUG('I', "adding IPC message to queue that already has %u element(s)",
                      static_cast<unsigned>(m_ipcMessageQueue.size()));
    m_ipcMessageQueue.push_back(copy);
    return 0;
}

// --- Waiting for the application --------------------------------------------------

long ConnectMgr::waitForUserResponse()
{
    // Without the event model there is nothing to wait for: the application must have given its
    // answer by the time this is called, and a missing one is reported as an error.
    if (!m_ClientCallsCB.isUsingEventModel()) {
        if (m_ClientCallsCB.isUserResponseSet())
            return 0;
        const char* text = "Programming error: Banner response has not been set.";
        m_ClientCallsCB.notice(text, MSGTYPE_WARN);
        HVX_LOG_RC('E', "ConnectMgr::waitForUserResponse", CONNECTMGR_ERROR_UNEXPECTED, "%s", text);
        return CONNECTMGR_ERROR_UNEXPECTED;
    }

    // Made before the answer is tested, so an answer given in between still
    // signals it.
    long rc = createUserResponseEvent();
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectMgr::createUserResponseEvent", rc);
        return rc;
    }
    // An answer given before the event existed could not signal it, so it is looked for here
    // instead of waiting for a signal that has already passed.
    if (m_ClientCallsCB.isUserResponseSet()) {
        deleteUserResponseEvent();
        return 0;
    }
    CCEvent* event = nullptr;
    {
        CManualLockGuard guard(m_connectMgrLock);
        event = m_pUserResponseEvent;
    }
    // Only the waiting thread deletes the event; others only signal it.
    rc = event != nullptr ? event->WaitEvent(kLongestWaitMs) : CONNECTMGR_ERROR_NULL_POINTER;
    deleteUserResponseEvent();
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
    return rc;
}

long ConnectMgr::bannerRequest(const std::string& banner, bool)
{
    m_ClientCallsCB.setBanner(banner);
    return waitForUserResponse();
}

long ConnectMgr::createUserResponseEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    // A stop or a lost agent: no answer can end the wait. A cancel is seen between the steps.
    if (m_ClientCallsCB.isEventShutdown() || m_bStopRequested.load() || m_bAgentLostInAttempt.load()) {
        HVX_LOG_RC('E', "ConnectMgr::createUserResponseEvent", GLOBAL_ERROR_UNEXPECTED,
                   "Unexpected: Events is shutdown.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // Replaces an event left from an earlier wait, so an old signal cannot end the new one.
    delete m_pUserResponseEvent;
    return MakeStandaloneEvent(m_pUserResponseEvent, "ConnectMgr user response", true);
}

void ConnectMgr::deleteUserResponseEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    delete m_pUserResponseEvent;
    m_pUserResponseEvent = nullptr;
}

void ConnectMgr::activateUserResponseEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    // Without a waiting thread there is nothing to signal. The answer is not lost, since
    // waitForUserResponse tests for it before it waits.
    if (m_pUserResponseEvent != nullptr)
        m_pUserResponseEvent->SetEvent(true);
}

long ConnectMgr::createTunnelInitiationCompletionEvent()
{
    CManualLockGuard guard(m_tunnelInitiationLock);
    if (m_ClientCallsCB.isEventShutdown() || m_bStopRequested.load()) {
        HVX_LOG_RC('E', "ConnectMgr::createTunnelInitiationCompletionEvent", GLOBAL_ERROR_UNEXPECTED,
                   "Unexpected: API events are shutdown.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // The test is made under the same lock that activateTunnelInitiationCompletionEvent takes. A
    // cancelled attempt gets the same code as a shutdown and differs only in the log.
    if (isAttemptWaitRefused()) {
        HVX_LOG_DEBUG('I', "The connect attempt was cancelled before its tunnel initiation.");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    delete m_pTunnelInitiationCompletionEvent;
    return MakeStandaloneEvent(m_pTunnelInitiationCompletionEvent, "ConnectMgr tunnel initiation", true);
}

void ConnectMgr::deleteTunnelInitiationCompletionEvent()
{
    CManualLockGuard guard(m_tunnelInitiationLock);
    delete m_pTunnelInitiationCompletionEvent;
    m_pTunnelInitiationCompletionEvent = nullptr;
}

long ConnectMgr::activateTunnelInitiationCompletionEvent()
{
    CManualLockGuard guard(m_tunnelInitiationLock);
    // No event means that nobody is waiting, which is not an error.
    if (m_pTunnelInitiationCompletionEvent == nullptr)
        return 0;
    const long rc = m_pTunnelInitiationCompletionEvent->SetEvent(true);
    if (rc != 0)
        HVX_LOG_ERROR("CCEvent::SetEvent", rc);
    return rc;
}

long ConnectMgr::waitForTunnelInitiationCompletion(unsigned timeoutMs)
{
    CCEvent* event = nullptr;
    {
        CManualLockGuard guard(m_tunnelInitiationLock);
        // Reads the pointer under the lock and waits without it, since a signaller needs that
        // lock. The event must have been created before, and it is left in place for
        // deleteTunnelInitiationCompletionEvent.
        event = m_pTunnelInitiationCompletionEvent;
    }
    if (event == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::waitForTunnelInitiationCompletion", CONNECTMGR_ERROR_BAD_HANDLE,
                   "Unexpected NULL object");
        return CONNECTMGR_ERROR_BAD_HANDLE;
    }
    // Only the waiting thread deletes the event.
    const long rc = event->WaitEvent(static_cast<unsigned>(ScaledWait(timeoutMs)));
    // Done after every outcome of the wait, a timeout included.
    closeDnldrArgsWindow();
    return rc;
}

// Returns whether the caller may go on, not whether the agent has disconnected: a timeout still
// gives true, while a cancel, a stop or a lost agent gives false.
bool ConnectMgr::awaitLeftAttemptEnd()
{
    auto ended = [this] { return isAttemptEnded() || m_bAgentLostInAttempt.load(); };
    // The IPC thread reads the agent's report only after it returns: it never waits here.
    if (m_AgentIfc.isIpcThread() || m_AgentIfc.getCurrentState() == STATE_DISCONNECTED)
        return !ended();
    // Set once the client has handled the agent's Disconnected (or Connected),
    // and by a cancel, a stop or a lost agent. The state is read again only
    // after it was set: the agent interface takes the new state before the
    // client has held the report back, and the request must stay pending until then.
    if (createTunnelInitiationCompletionEvent() != 0)
        return !ended();
    CCEvent* event = nullptr;
    {
        CManualLockGuard guard(m_tunnelInitiationLock);
        event = m_pTunnelInitiationCompletionEvent;
    }
    HVX_LOG_DEBUG('I', "Waiting for the agent to end the attempt left for the certificate.");
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole loop, so repeated signals cannot stretch it. If a signal comes
    // after 400 of 1000 ms, the next wait lasts 600 at most. The steady clock keeps changes of the
    // system time out of this.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(ScaledWait(LEFT_ATTEMPT_END_WAIT_MS));
    bool disconnected = false;
    while (!disconnected && !ended()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            HVX_LOG_DEBUG('W', "The agent did not end the attempt left for the certificate in time.");
            break;
        }
        // Only this thread deletes the event.
        const long rc = event->WaitEvent(static_cast<unsigned>(left));
        // A timeout is no error here; the next pass finds no time left and ends the loop with its
        // own warning.
        if (rc != 0 && rc != EVENT_ERROR_WAIT_TIMEOUT) {
            HVX_LOG_ERROR("CCEvent::WaitEvent", rc);
            break;
        }
        // A signal alone is not enough, as a cancel or a Connected report sets the same event; the
        // state decides.
        disconnected = rc == 0 && m_AgentIfc.getCurrentState() == STATE_DISCONNECTED;
    }
    deleteTunnelInitiationCompletionEvent();
    // The import goes on with the record: no downloader argument is read from it.
    closeDnldrArgsWindow();
    return !ended();
}

bool ConnectMgr::isAttemptEnded()
{
    // Three independent ways for an attempt to end: the loop's stop, a cancelled transfer and a
    // cancelled authentication.
    return m_bStopRequested.load() || m_bTransferCancel.load() || isAuthCancelled();
}

// Pauses for up to ms and returns true when the attempt may go on. A signalled cancel event cuts
// the pause short. Without an event the pause is a plain sleep that nothing can shorten, and it is
// skipped when waits are already refused.
bool ConnectMgr::pauseAttempt(unsigned ms)
{
    CCEvent* cancel = getCancelWaitEvent();
    if (cancel != nullptr)
        cancel->WaitEvent(ms);
    else if (!isAttemptWaitRefused())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    deleteCancelWaitEvent();
    return !isAttemptEnded();
}

void ConnectMgr::setCancelWaitEvent()
{
    CManualLockGuard guard(m_connectMgrLock);
    if (m_pCancelWaitEvent != nullptr)
        m_pCancelWaitEvent->SetEvent(true);
}

// --- Timers ---------------------------------------------------------------------------

void ConnectMgr::onUserPromptRequested(ConnectPromptInfo& prompt)
{
    CManualLockGuard guard(m_connectMgrLock);
    const ConnectPromptType type = prompt.getConnectPromptType();
    // A prompt that only asks to continue gets no idle limit.
    if (type == CONNECT_PROMPT_MESSAGE_CONTINUE)
        return;
    if (m_pAuthIdleTimer == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL auth idle timer");
        return;
    }
    // A gateway value whose milliseconds do not fit 32 bits counts as absent.
    const uint64_t gatewayMs = static_cast<uint64_t>(m_ConnectIfcData.m_authIdleTimeout) * 1000u;
    // A usable gateway value replaces either default: 4294967 seconds make 4294967000 ms and still
    // fit, while 4294968 seconds exceed 4294967295 ms, so the default stays and a warning is
    // logged.
    unsigned long ms = type == CONNECT_PROMPT_SSO_FORM ? AUTH_IDLE_SSO_MS : AUTH_IDLE_DEFAULT_MS;
    if (gatewayMs != 0 && gatewayMs <= 0xFFFFFFFFu)
        ms = static_cast<unsigned long>(gatewayMs);
    else if (gatewayMs != 0)
        HVX_LOG_DEBUG('W', "Gateway auth idle timeout of %u seconds is out of range, using %lu ms",
                      m_ConnectIfcData.m_authIdleTimeout, ms);
    const long rc = m_pAuthIdleTimer->StartTimer(ScaledWait(ms));
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::StartTimer", rc);
}

void ConnectMgr::cancelAuthIdleTimer()
{
    CManualLockGuard guard(m_connectMgrLock);
    if (m_pAuthIdleTimer == nullptr) {
        HVX_LOG_DEBUG('E', "Unexpected NULL auth idle timer");
        return;
    }
    // The timer list's own lock keeps the stop apart from the connect
    // thread's timer processing.
    CTimerList* timers = TimerListOf(m_executionContext.get());
    // The order is the main lock first, then the timer list's; the other methods here that take
    // both follow it, and reversing it in one place could deadlock. Without a timer list the main
    // lock is taken a second time, which needs a lock its owner can re-enter.
    CManualLockGuard timerGuard(timers != nullptr ? timers->GetLock() : m_connectMgrLock);
    if (!m_pAuthIdleTimer->IsRunning())
        return;
    const long rc = m_pAuthIdleTimer->StopTimer();
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::StopTimer", rc);
}

long ConnectMgr::startAuthPollTimer()
{
    CManualLockGuard guard(m_connectMgrLock);
    if (m_pAuthPollTimer == nullptr) {
        HVX_LOG_RC('E', "ConnectMgr::startAuthPollTimer", CONNECTMGR_ERROR_NULL_POINTER,
                   "Unexpected NULL auth poll timer");
        return CONNECTMGR_ERROR_NULL_POINTER;
    }
    const long rc = m_pAuthPollTimer->StartTimer(ScaledWait(AUTH_POLL_INTERVAL_MS));
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::StartTimer", rc);
    return rc;
}

long ConnectMgr::stopAuthPollTimer()
{
    CManualLockGuard guard(m_connectMgrLock);
    // A missing or idle timer counts as stopped and gives 0, so callers need not know whether
    // polling was under way.
    if (m_pAuthPollTimer == nullptr)
        return 0;
    CTimerList* timers = TimerListOf(m_executionContext.get());
    CManualLockGuard timerGuard(timers != nullptr ? timers->GetLock() : m_connectMgrLock);
    if (!m_pAuthPollTimer->IsRunning())
        return 0;
    const long rc = m_pAuthPollTimer->StopTimer();
    if (rc != 0)
        HVX_LOG_ERROR("CTimer::StopTimer", rc);
    return rc;
}

// Called on the connect thread while it checks its timers. The idle timer cancels the
// authentication directly; the poll timer only queues an id, so the request is sent from the event
// queue under that pass's checks.
void ConnectMgr::OnTimerExpired(void*, unsigned long timerId)
{
    if (timerId == AUTH_IDLE_TIMER_ID) {
        HVX_LOG_DEBUG('I', "AuthIdleTimer fired");
        // Without the event model nothing runs the cancel event, so it runs here.
        const long rc = cancelUserAuth(m_ClientCallsCB.isUsingEventModel());
        if (rc != 0)
            HVX_LOG_ERROR("ConnectMgr::cancelUserAuth", rc);
    } else if (timerId == AUTH_POLL_TIMER_ID) {
        activateConnectEvent(ConnectEventSsoPoll);
    } else {
        HVX_LOG_DEBUG('E', "Unknown timer user context (%lu)", timerId);
    }
}

// --- Accessors ------------------------------------------------------------------------

bool ConnectMgr::isConnectRequestActive()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_bConnectRequestActive;
}

void ConnectMgr::setConnectRequestActive(bool active)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_bConnectRequestActive = active;
    // Switching the request on begins a new attempt: it gets a new serial number, and the cancel
    // and agent-loss flags of the previous one are cleared under the same lock. Switching it off
    // leaves those flags, so code still unwinding the attempt can see why it ended.
    if (active) {
        ++m_connectRequestSerial;
        m_bAuthCancelled = false;
        m_bTransferCancel = false;
        // A cancel of the attempt this request replaces is not handled for it.
        m_bCancelHandedOver = false;
        m_bAgentLostInAttempt = false;
    }
}

bool ConnectMgr::isConnectRequestCleanup()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_bConnectRequestCleanup;
}

void ConnectMgr::setConnectRequestCleanup(bool cleanup)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_bConnectRequestCleanup = cleanup;
}

bool ConnectMgr::isConnectRequestFailed()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_bConnectRequestFailed;
}

void ConnectMgr::setConnectRequestFailed(bool failed)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_bConnectRequestFailed = failed;
}

bool ConnectMgr::isAuthCancelled()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_bAuthCancelled;
}

void ConnectMgr::setAuthCancelled(bool cancelled)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_bAuthCancelled = cancelled;
}

bool ConnectMgr::isLastConnectType(ConnectPromptType type)
{
    CManualLockGuard guard(m_connectTypeLock);
    return m_lastConnectType == type;
}

void ConnectMgr::setLastConnectType(ConnectPromptType type)
{
    CManualLockGuard guard(m_connectTypeLock);
    m_lastConnectType = type;
}

std::string ConnectMgr::getConnectHost()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_connectHost;
}

void ConnectMgr::SetConnectHost(const std::string& host)
{
    CManualLockGuard guard(m_connectMgrLock);
    // Sets both hosts. setConnectHostCurrent later changes only the current one, so getConnectHost
    // still returns the host given here.
    m_connectHost = host;
    m_connectHostCurrent = host;
}

std::string ConnectMgr::GetConnectHostCurrent()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_connectHostCurrent;
}

void ConnectMgr::setConnectHostCurrent(const std::string& host)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_connectHostCurrent = host;
}

std::string ConnectMgr::getConnectHostFqdn()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_connectHostFqdn;
}

void ConnectMgr::SetConnectHostFqdn(const std::string& host)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_connectHostFqdn = host;
}

std::string ConnectMgr::getConnectGroup()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_connectGroup;
}

void ConnectMgr::setConnectGroup(const std::string& group)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_connectGroup = group;
}

std::string ConnectMgr::getAggAuthCachedConnectGroup()
{
    CManualLockGuard guard(m_connectMgrLock);
    return m_aggAuthCachedConnectGroup;
}

void ConnectMgr::setAggAuthCachedConnectGroup(const std::string& group)
{
    CManualLockGuard guard(m_connectMgrLock);
    m_aggAuthCachedConnectGroup = group;
}

void ConnectMgr::setVpnDisconnectReason(VPNDisconnectReason reason)
{
    std::lock_guard<std::mutex> guard(m_disconnectReasonMutex);
    m_vpnDisconnectReason = reason;
}

VPNDisconnectReason ConnectMgr::getVpnDisconnectReason()
{
    std::lock_guard<std::mutex> guard(m_disconnectReasonMutex);
    const VPNDisconnectReason reason = m_vpnDisconnectReason;
    // Reading consumes the reason: a second call gets the default value until another reason is
    // set. The mutex makes the read and the reset one step.
    m_vpnDisconnectReason = VPNDisconnectReason{};
    return reason;
}

bool ConnectMgr::certAgentConnectAllowed()
{
    return m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL);
}

std::string ConnectMgr::GetCaptivePortalDetectedMsg()
{
    return m_ClientCallsCB.getCaptivePortalDetectedMsg();
}

// --- Shared lookups ----------------------------------------------------------------------

std::shared_ptr<UserPreferences> ConnectMgr::getPreferences(int scope)
{
    // Each failure is logged and shown through errorNotice before null is returned, so callers
    // need only stop and not report it again.
    static const char* const kUnexpected = "Unable to proceed. Unexpected error occurred.";
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        errorNotice(kUnexpected, false, std::string());
        return nullptr;
    }
    std::shared_ptr<UserPreferences> document;
    const long rc = preferences->getParsedPreferenceFile(static_cast<PreferenceScope>(scope), document);
    if (rc != 0 || !document) {
        HVX_LOG_ERROR("PreferenceMgr::getParsedPreferenceFile", rc != 0 ? rc : PREFERENCEMGR_ERROR_NULL_POINTER);
        errorNotice(kUnexpected, false, std::string());
        return nullptr;
    }
    return document;
}

std::shared_ptr<UserPreferences> ConnectMgr::getUserPreferences()
{
    return getPreferences(0);
}

std::shared_ptr<UserPreferences> ConnectMgr::getGlobalPreferences()
{
    return getPreferences(1);
}

bool ConnectMgr::getProfileMgr(ProfileMgrLease& out)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        errorNotice("Unable to proceed. Unexpected error occurred.", false, std::string());
        return false;
    }
    const long rc = preferences->getProfileMgr(out);
    // Unlike a missing preference manager, this failure is only logged and gives the user no
    // notice.
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getProfileMgr", rc);
        return false;
    }
    // A call that succeeds without filling the lease still gives false, so true means that out can
    // be used.
    return static_cast<bool>(out);
}

std::string ConnectMgr::getActiveProfile()
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    // Without a preference manager the result is an empty name, with nothing logged.
    return preferences ? preferences->getCurrentProfile() : std::string();
}

ConnectIfc* ConnectMgr::getConnectIfc()
{
    // Created at first use with the protocol type set at that moment and then reused. A later
    // change of the type takes effect only after dropConnectIfc.
    if (m_pConnectIfc != nullptr)
        return m_pConnectIfc;
    long rc = 0;
    IConnectIfcCB* callback = this;
    auto* connectIfc = new ConnectIfc(rc, m_ConnectIfcData.m_protocolType, callback);
    if (rc != 0) {
        HVX_LOG_ERROR("ConnectIfc", rc);
        delete connectIfc;
        return nullptr;
    }
    // Set before the pointer is stored, so nobody can pick up an exchange that a stop or a cancel
    // does not reach. The object keeps pointers to members of this manager and must not outlive
    // it; the destructor drops it for that reason.
    connectIfc->setAbortFlags(&m_bStopRequested, &m_bTransferCancel);
    m_pConnectIfc = connectIfc;
    return m_pConnectIfc;
}

void ConnectMgr::dropConnectIfc()
{
    ConnectIfc* gone = nullptr;
    {
        // Waits for a posture callback that is reading the exchange; later ones find none.
        CManualLockGuard guard(m_connectIfcLock);
        gone = m_pConnectIfc.exchange(nullptr);
    }
    // Deleted outside the lock: the pointer is already null for everyone else, and tearing the
    // exchange down does not hold up callbacks waiting for the lock.
    delete gone;
}

#ifdef HVX_TEST_HOOKS
void ConnectMgr::SetWaitDivisorForTesting(unsigned divisor)
{
    // A divisor of 0 becomes 1, since ScaledWait divides by this value.
    g_waitDivisorForTesting.store(divisor == 0 ? 1 : divisor);
}

bool ConnectMgr::IsAuthIdleTimerRunningForTesting()
{
    CManualLockGuard mainGuard(m_connectMgrLock);
    CTimerList* timers = TimerListOf(m_executionContext.get());
    if (m_pAuthIdleTimer == nullptr || timers == nullptr)
        return false;
    CManualLockGuard guard(timers->GetLock());
    return m_pAuthIdleTimer->IsRunning();
}

unsigned long ConnectMgr::AuthIdleTimerRemainingMsForTesting()
{
    CManualLockGuard mainGuard(m_connectMgrLock);
    CTimerList* timers = TimerListOf(m_executionContext.get());
    // Stays 0 when the timer is missing or not running, so 0 does not by itself mean that it is
    // about to fire.
    unsigned long ms = 0;
    if (m_pAuthIdleTimer == nullptr || timers == nullptr)
        return 0;
    CManualLockGuard guard(timers->GetLock());
    if (m_pAuthIdleTimer->IsRunning())
        m_pAuthIdleTimer->TimeToExpired(ms);
    return ms;
}

bool ConnectMgr::IsAuthPollTimerRunningForTesting()
{
    return isAuthPollTimerRunning();
}
#endif

bool ConnectMgr::isAuthPollTimerRunning()
{
    CManualLockGuard mainGuard(m_connectMgrLock);
    CTimerList* timers = TimerListOf(m_executionContext.get());
    if (m_pAuthPollTimer == nullptr || timers == nullptr)
        return false;
    // The timer list's lock keeps the answer consistent with the connect thread's timer
    // processing. It is only a snapshot, as the timer may start or stop once the locks are
    // released.
    CManualLockGuard guard(timers->GetLock());
    return m_pAuthPollTimer->IsRunning();
}
