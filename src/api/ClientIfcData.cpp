/*
 * Keeps the client's attach state and runs a notification thread that rebuilds the client's
 * internals after policy or profile changes. Notifications enter a locked queue and signal an
 * event. The thread drains the queue and restarts a debounce for each change; once that has run
 * out and the VPN is disconnected, it waits for connect work to end and rebuilds under the
 * exclusive "App API Access" lock. m_attachMutex guards the attach state but is not held across
 * calls into the client, so a detach can overtake a running attach. Stopping has a fixed order:
 * raise m_bTerminating, then signal the event.
 */
#include "api/ClientIfcData.h"

#include <chrono>

#include "apitypes/ApiUtil.h"
#include "api/CAutoReleaseSharedAccessLock.h"
#include "api/ClientIfcBase.h"
#include "api/CSharedAccessLock.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/CStringUtils.h"
#include "foundation/CThread.h"
#include "foundation/qrn_select.h"
#include "foundation/SysUtils.h"
#include "ipc/CStateTlv.h"

namespace {
// Upper bound on how long attach waits to see a new notification thread run; passing it costs a
// warning, not the attach.
constexpr unsigned kThreadStartWaitMs = 2000;
constexpr unsigned long kDelayLogEvery = 600; // iterations of 100 ms: once a minute
// Wait time nextWaitMs returns when no deadline is pending and a signal of the event has to end
// the wait.
constexpr unsigned kNoLimit = 0xFFFFFFFF;
const char* const kRestartText =
    "Policy settings were updated and a system restart is required for all updates to take effect. Please restart "
    "your computer as soon as possible.";

const std::vector<CUST_LOG_COMPONENT> kComponents = {CUST_LOG_COMPONENT_LOCAL_POLICY, CUST_LOG_COMPONENT_PROFILES};
// Used for messages about the thread's start and end, which go to the API component as well; the
// handling of notifications logs to kComponents.
const std::vector<CUST_LOG_COMPONENT> kThreadComponents = {CUST_LOG_COMPONENT_LOCAL_POLICY,
                                                           CUST_LOG_COMPONENT_PROFILES, CUST_LOG_COMPONENT_API};
} // namespace

// Verbose texts of this class go to the policy and profile components at level 3.
#define HVX_NTFCTN_VERBOSE(components, ...)                                                                   \
    do {                                                                                                      \
        const std::string hvxComponents_ = CAppLog::IsLogAggVerboseMessage(components, 3);                    \
        if (!hvxComponents_.empty())                                                                          \
            CAppLog::LogVerboseMessage(__FUNCTION__, __FILE_NAME__, __LINE__, 'I', hvxComponents_, 3,         \
                                       __VA_ARGS__);                                                          \
    } while (0)

ClientIfcData::ClientIfcData(ClientIfcBase* client) : m_pClient(client)
{
    m_preferenceMgr.AttachInstance(PreferenceMgr::acquireInstance());
    if (m_preferenceMgr.get() == nullptr)
        HVX_LOG_DEBUG('E', "Preference Manager instance has not been created as required.");
    std::unique_ptr<CSharedAccessLock::CWaitNotify> waitNotify = std::make_unique<CSharedAccessLock::CWaitNotify>();
    // Shared with the guards that lock it. The rebuild holds it exclusively, because the internals
    // are deleted and re-created meanwhile.
    m_pAppApiAccessLock =
        std::make_shared<CSharedAccessLock>("App API Access", &CThread::GetCurrentThreadID, waitNotify);
    clearImproperUseMarker();
}

// The thread uses the client, the event and the queue through this object, so it has to be gone
// before the members are.
ClientIfcData::~ClientIfcData()
{
    if (m_bRunning) {
        HVX_NTFCTN_VERBOSE(kThreadComponents, "Terminating Event Notification Monitoring thread");
        m_bTerminating = true;
        const long rc = m_pNotificationEvent ? m_pNotificationEvent->SetEvent() : GLOBAL_ERROR_NULL_POINTER;
        // If the signal failed, the thread may still be in a wait without limit, so it is not
        // joined at this point.
        if (rc != 0)
            HVX_LOG_RC('E', "CCEvent::SetEvent", rc, "Event Notification message processing failure");
        else
            m_pThread->JoinThread();
    }
    // A thread that never ran far enough to be seen running is joined here too.
    m_bTerminating = true;
    // run lowers m_bTerminating when it ends, so the flag is raised again above. A thread that has
    // yet to enter its loop then leaves at the first test, and the signal covers one that is just
    // starting to wait.
    if (m_pNotificationEvent)
        m_pNotificationEvent->SetEvent();
    m_pThread.reset();
}

// The answer of hasFullCapabilities is dropped: the call is made for its effect on the client,
// with the standalone setting raised just around it. Runs after construction and again after each
// rebuild, since the rebuild replaces the internals.
void ClientIfcData::clearImproperUseMarker()
{
    m_pClient->setStandaloneConnection(true);
    m_pClient->hasFullCapabilities();
    m_pClient->setStandaloneConnection(false);
}

bool ClientIfcData::isAttached()
{
    std::lock_guard<std::mutex> guard(m_attachMutex);
    return m_attachState == AttachState::ATTACHED;
}

// Moves the state to ATTACHING, then to ATTACHED or REFUSED. Being attached already counts as
// success, while a second attach during a running one is refused. After REFUSED or DETACHED a new
// attempt may start.
bool ClientIfcData::attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect)
{
    {
        std::lock_guard<std::mutex> guard(m_attachMutex);
        if (m_attachState == AttachState::ATTACHED) {
            HVX_LOG_DEBUG('I', "Already attached");
            return true;
        }
        if (m_attachState == AttachState::ATTACHING) {
            HVX_LOG_DEBUG('E', "Improper use of API. Attach is already running on another thread.");
            return false;
        }
        m_attachState = AttachState::ATTACHING;
    }
    // Settles the attempt and tells whether the attach holds. If the client attached but a detach
    // has set DETACHED meanwhile, the state stays DETACHED and the result is false.
    const auto finish = [this](bool attached) {
        std::lock_guard<std::mutex> guard(m_attachMutex);
        // A detach meanwhile has the last word.
        if (m_attachState != AttachState::ATTACHING)
            return false;
        m_attachState = attached ? AttachState::ATTACHED : AttachState::REFUSED;
        return attached;
    };
    // Stored before any notification can be handled: enqueueEventNtfctn reads it to drop those of
    // a management client, and a rebuild re-attaches with it.
    m_clientType = type;
    bool notificationStarted = false;
    if (type != CLIENT_TYPE_MGMT) {
        // The event is made before the thread because run waits on it without a null test. Later
        // attaches reuse it, and it becomes a member only if its constructor reported no error.
        if (!m_pNotificationEvent) {
            long rc = 0;
            auto event = std::make_unique<CCEvent>(rc, -1, CCEvent::EVENT_HANDLE_NONE, "Event Notification");
            if (rc != 0) {
                HVX_LOG_ERROR("CCEvent::CCEvent", rc);
                return finish(false);
            }
            m_pNotificationEvent = std::move(event);
        }
        // A detach on another thread meanwhile has stopped what there was.
        std::lock_guard<std::mutex> guard(m_attachMutex);
        // An attach after a detach finds m_pThread set and starts no second thread. Creating it
        // under the mutex lets stopNotificationThread see either no thread or the complete object.
        if (!m_pThread && m_attachState == AttachState::ATTACHING) {
            HVX_NTFCTN_VERBOSE(kThreadComponents, "Starting Event Notification Monitoring thread");
            m_pThread = std::make_unique<ApiThread>(static_cast<ApiRunnable*>(this), "hvx-notify");
            notificationStarted = m_pThread->StartThread();
            if (!notificationStarted)
                HVX_LOG_DEBUG('W', "Event Notification Thread could not be started");
        }
    }
    const bool attached = m_pClient->attach(type, requestFullCapabilities, suppressAutoConnect, false);
    // Awaited only now: a new thread may wait a whole time slice for its
    // first run, which the agent attach's own threads then wait out alongside
    // rather than after it. Its event keeps whatever arrives meanwhile.
    if (notificationStarted) {
        // Waits on m_bHasRun, which stays set, rather than on m_bRunning: a thread that started
        // and already ended counts as seen too.
        std::unique_lock<std::mutex> lock(m_runningMutex);
        m_runningChanged.wait_for(lock, std::chrono::milliseconds(kThreadStartWaitMs),
                                  [this] { return m_bHasRun; });
        if (!m_bHasRun)
            HVX_LOG_DEBUG('W', "Event Notification Thread still not seen running after 2 second delay");
    }
    const bool full = attached && m_pClient->hasFullCapabilities();
    if (!finish(attached)) {
        HVX_LOG_DEBUG('E', attached ? "ClientIfcBase::attach ended by a detach" : "ClientIfcBase::attach failure");
        return false;
    }
    // Keeps what was granted, not what was requested, since a rebuild asks for this again. If full
    // capabilities were requested but refused, the rebuild requests none either.
    m_bFullCapabilitiesGiven = full;
    HVX_LOG_DEBUG('I', "Given full capabilities: '%s'", full ? "YES" : "NO");
    return true;
}

// False means there was nothing to detach. The state changes before the client is called, so an
// attach finishing at the same moment sees DETACHED and reports failure.
bool ClientIfcData::detach()
{
    {
        std::lock_guard<std::mutex> guard(m_attachMutex);
        if (m_attachState == AttachState::DETACHED)
            return false;
        m_attachState = AttachState::DETACHED;
    }
    m_bFullCapabilitiesGiven = false;
    // While an attach runs on another thread this ends it; after a refused
    // one it ends what that attach had started (the agent connection, the
    // connect thread, the process's one-client claim).
    m_pClient->detach();
    return true;
}

// Ends the waits of connect work without changing the attach state; a client already detached is
// left alone.
void ClientIfcData::endConnectWork()
{
    {
        std::lock_guard<std::mutex> guard(m_attachMutex);
        if (m_attachState == AttachState::DETACHED)
            return;
    }
    m_pClient->stopConnectWork();
}

// The flag has to come before the signal. The other way round, the thread could wake, find the
// flag still down and go back to a wait without limit. The flag also ends the polling loop in
// processEventDebouncing.
void ClientIfcData::requestStop()
{
    m_bTerminating = true;
    if (m_pNotificationEvent)
        m_pNotificationEvent->SetEvent();
}

void ClientIfcData::stopNotificationThread()
{
    ApiThread* thread = nullptr;
    {
        // The mutex covers just the read of the pointer. Joining while holding it could deadlock,
        // because a rebuild on the notification thread takes the same mutex in isAttached.
        std::lock_guard<std::mutex> guard(m_attachMutex);
        thread = m_pThread.get();
    }
    if (thread == nullptr)
        return;
    HVX_NTFCTN_VERBOSE(kThreadComponents, "Terminating Event Notification Monitoring thread");
    requestStop();
    // A thread cannot wait for its own end, so a caller running on an ApiThread leaves it at the
    // request.
    if (!ApiThread::IsApiThread())
        thread->JoinThread();
}

void ClientIfcData::EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification)
{
    const long result = enqueueEventNtfctn(notification);
    if (result != 0)
        HVX_LOG_RC('E', "ClientIfcData::enqueueEventNtfctn", result, "Event Notification message processing failure");
}

// Returns 0 for a management client, which has no notification thread, and an error if the event
// was not created yet. The queue lock is released before the signal, so the woken thread does not
// run straight into it.
long ClientIfcData::enqueueEventNtfctn(const std::shared_ptr<CEventNotificationTlv>& notification)
{
    if (m_clientType == CLIENT_TYPE_MGMT)
        return 0;
    if (!m_pNotificationEvent) {
        HVX_LOG_DEBUG('E', "Event Notification message processing is not currently active");
        return GLOBAL_ERROR_NOT_INITIALIZED;
    }
    HVX_NTFCTN_VERBOSE(kComponents, "Enqueueing event notification message for handling thread");
    {
        CManualLockGuard guard(m_queueLock);
        m_queue.push_back(notification);
    }
    return m_pNotificationEvent->SetEvent();
}

// Null marks an empty queue and ends the caller's loop. The lock is held for one removal at a
// time, so new notifications can be added while an earlier one is handled.
std::shared_ptr<CEventNotificationTlv> ClientIfcData::getNextEventNtfctn()
{
    CManualLockGuard guard(m_queueLock);
    if (m_queue.empty())
        return nullptr;
    std::shared_ptr<CEventNotificationTlv> next = std::move(m_queue.front());
    m_queue.pop_front();
    return next;
}

// The thread never spins: with nothing pending it waits for the next
// notification; while the notifications settle, until the debounce ends; once
// settled but not disconnected, for the next notification or a short re-check
// of the state; after a failed rebuild, for the next notification.
unsigned ClientIfcData::nextWaitMs(std::string& status)
{
    // A zero debounce end with codes still pending is what a failed or aborted rebuild leaves
    // behind; only a new notification should revive it.
    if (m_pendingCodes.empty() || m_debounceEnd.IsZero()) {
        status = "not running";
        return kNoLimit;
    }
    // Tested before the remaining time, because the debounce end has already passed whenever this
    // flag is set. The status text serves the log alone.
    if (m_bAwaitingDisconnect) {
        status = "waiting for disconnect";
        return DISCONNECT_RECHECK_MS;
    }
    return static_cast<unsigned>(m_debounceEnd.GetMsecsRemaining(status));
}

void ClientIfcData::run()
{
    {
        // Both flags change under the mutex that attach waits with, so the wake-up cannot fall
        // between its test of m_bHasRun and its sleep.
        std::lock_guard<std::mutex> guard(m_runningMutex);
        m_bRunning = true;
        m_bHasRun = true;
    }
    m_runningChanged.notify_all();
    HVX_NTFCTN_VERBOSE(kThreadComponents, "Event Notification Monitoring thread started");
    while (!m_bTerminating) {
        std::string status;
        const unsigned waitMs = nextWaitMs(status);
        HVX_NTFCTN_VERBOSE(kComponents, "Notification event wait timeout is '%u' milliseconds, '%s'", waitMs,
                           status.c_str());
        const long rc = m_pNotificationEvent->WaitEvent(waitMs);
        // A timeout is a normal result: it is how the thread gets to act on a debounce that has
        // ended without further notifications.
        if (rc != 0 && rc != EVENT_ERROR_WAIT_TIMEOUT) {
            HVX_LOG_RC('E', "CCEvent::waitEvent", rc, "Terminating Event Notification Thread due to wait event error");
            break;
        }
        if (m_bTerminating)
            break;
        // The queue goes first, so a change that has just arrived extends the debounce before its
        // end is tested, rather than triggering a rebuild that would soon be repeated.
        processEventNotificationQueue();
        processEventDebouncing();
    }
    HVX_NTFCTN_VERBOSE(kThreadComponents, "Event Notification Monitoring thread terminated");
    // Reached after any rebuild under way has returned, since that runs on this thread too.
    // m_bRunning going down tells the destructor that no running thread needs stopping.
    m_bRunning = false;
    m_bTerminating = false;
}

void ClientIfcData::processEventNotificationQueue()
{
    // Sets the new end and returns the word for the log, so the log calls below are what restart
    // the debounce. The end counts from now, not from the old end: with a delay D, a second change
    // at D/2 moves it to 1.5 D after the first.
    auto restartDebounce = [this](unsigned ms) {
        const bool running = !m_debounceEnd.IsZero();
        m_debounceEnd.TimeStamp();
        m_debounceEnd += CTimeVal::FromMilliseconds(ms);
        m_bAwaitingDisconnect = false;
        return running ? "Restarting" : "Starting";
    };
    while (std::shared_ptr<CEventNotificationTlv> notification = getNextEventNtfctn()) {
        CEventNotificationTlv::EVENT_CODE code{};
        long rc = notification->GetEventCode(code);
        if (rc != 0) {
            HVX_LOG_RC('E', "CEventNotificationTlv::GetEventCode", rc, "Event Notification message processing loop failure");
            // One unreadable notification is skipped; those behind it are still handled.
            continue;
        }
        switch (code) {
        case CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED:
            rc = notification->GetSystemRestartReason(m_restartReason);
            // Without a readable reason the change still leads to a rebuild, just without a
            // restart announcement.
            if (rc != 0) {
                HVX_LOG_ERROR("CEventNotificationTlv::GetSystemRestartReason", rc);
                m_restartReason = SYSTEM_RESTART_NONE;
            }
            HVX_LOG_DEBUG('I', "Received local policy file changed notification, '%s' debounce",
                          restartDebounce(DEBOUNCE_MS));
            m_pendingCodes.insert(code);
            break;
        case CEventNotificationTlv::EVENT_PROFILE_CHANGED:
            HVX_LOG_DEBUG('I', "Received profile file changed notification, '%s' debounce",
                          restartDebounce(DEBOUNCE_MS));
            m_pendingCodes.insert(code);
            break;
        case CEventNotificationTlv::EVENT_VPN_DISCONNECTED:
            // A disconnect matters only while changes wait for one. It is not added to the codes
            // itself, but it restarts the debounce and so also revives codes left by a failed
            // rebuild.
            if (m_pendingCodes.empty())
                break;
            HVX_LOG_DEBUG('I',
                          "Received \"disconnected\" event notification following transimigration events, '%s' "
                          "debounce with twice the delay",
                          restartDebounce(DISCONNECTED_DEBOUNCE_MS));
            break;
        default:
            HVX_LOG_DEBUG('E', "Unsupported event code '%d'", static_cast<int>(code));
            break;
        }
    }
}

// Decides whether the pending changes can be applied now. Each early return before the debounce
// end is cleared leaves the codes and that end in place, so a later pass of run comes back here.
void ClientIfcData::processEventDebouncing()
{
    if (m_pendingCodes.empty())
        return;
    if (m_debounceEnd.IsZero()) {
        // A failed rebuild keeps its codes; the next notification retries it.
        HVX_LOG_DEBUG('W', "Debouncing event notifications but debounce end time is ZERO");
        return;
    }
    CTimeVal now;
    now.TimeStamp();
    if (now.CompareTime(m_debounceEnd) < 0) {
        CTimeVal remaining = m_debounceEnd;
        remaining -= now;
        // Seconds and microseconds are joined into one figure: 2 s and 500000 microseconds are
        // logged as 2500000.
        HVX_NTFCTN_VERBOSE(kComponents, "Event notification debounce still underway, '%lu' microseconds remaining.",
                           static_cast<unsigned long>(remaining.tv_sec * 1000000 + remaining.tv_usec));
        return;
    }
    const STATE state = m_pClient->getCurrentState();
    // The rebuild deletes the internals, so it waits for the session to end. The debounce end
    // stays in the past, and each re-check therefore gets through to this test again.
    if (state != STATE_DISCONNECTED) {
        HVX_NTFCTN_VERBOSE(kComponents, "Event notification debounce completed, but not disconnected. Current state is '%s'.",
                           CStringUtils::VpnSessionStateToString(state, true).c_str());
        m_bAwaitingDisconnect = true;
        return;
    }
    m_bAwaitingDisconnect = false;

    bool rebuildNeeded = false;
    std::string restartText;
    for (const CEventNotificationTlv::EVENT_CODE code : m_pendingCodes) {
        if (code == CEventNotificationTlv::EVENT_LOCAL_POLICY_CHANGED) {
            if (m_restartReason == SYSTEM_RESTART_NONE) {
                HVX_LOG_DEBUG('I', "Policy settings were updated");
            } else if (m_restartReason == SYSTEM_RESTART_REQUIRED) {
                HVX_LOG_DEBUG('I', "Security policy settings were updated.");
                restartText = kRestartText;
            } else {
                // An unknown reason is logged but does not stop the rebuild; the policy has
                // changed all the same.
                HVX_LOG_DEBUG('E', "Unrecognized system restart reason: '%d'", static_cast<int>(m_restartReason));
            }
            rebuildNeeded = true;
        } else if (code == CEventNotificationTlv::EVENT_PROFILE_CHANGED) {
            HVX_LOG_DEBUG('I', "Client profiles were updated");
            rebuildNeeded = true;
        } else {
            HVX_LOG_DEBUG('E', "Unsupported debouncing event code for transmigration: '%d'", static_cast<int>(code));
        }
    }
    // Until a rebuild succeeds the codes stay pending; a new notification
    // starts the next attempt.
    m_debounceEnd = CTimeVal();
    // Codes that ask for no rebuild are dropped here, or they would stay pending with no debounce
    // end.
    if (!rebuildNeeded) {
        m_pendingCodes.clear();
        m_restartReason = SYSTEM_RESTART_NONE;
        HVX_LOG_DEBUG('W', "Expected debounced event code for transmigration, but found none.");
        return;
    }

    bool rebuilt = false;
    unsigned long iteration = 0;
    unsigned rollovers = 0;
    while (!m_bTerminating) {
        m_pClient->ResetQuarantinedReconnect();
        {
            // The lock is taken anew on each pass and released at the end of this block, so that
            // holders of the same lock can proceed while the loop sleeps.
            CAutoReleaseSharedAccessLock guard(m_pAppApiAccessLock);
            const long rc = guard.Lock(CSharedAccessLock::EXCLUSIVE);
            if (rc != 0) {
                HVX_LOG_RC('E', "CAutoReleaseSharedAccessLock::CAutoReleaseSharedAccessLock", rc,
                           "Unable to exclusively acquire transmigration lock. Transmigration aborted.");
                // The codes stay pending with a zero debounce end, so the next notification starts
                // another attempt, and the restart text is left for that one.
                return;
            }
            // The client may have begun to go while this waited for the lock.
            if (m_bTerminating)
                break;
            // Checked under the same hold of the lock that the rebuild runs under. Checking before
            // locking would leave a gap in which a connect request could begin.
            const bool active = m_pClient->isConnectRequestActive();
            const bool cleanup = m_pClient->isConnectRequestCleanup();
            if (!active && !cleanup) {
                if (iteration != 0 || rollovers != 0)
                    HVX_LOG_DEBUG('W',
                                  "Transmigration was delayed, Iteration Count '%lu', Rollover Count '%u', "
                                  "Milliseconds Interval '%lu'",
                                  iteration, rollovers, static_cast<unsigned long>(CONNECT_REQUEST_POLL_MS));
                rebuilt = ClientIfcTransmigration();
                // Leaves the loop even when the rebuild failed: this loop waits for connect work,
                // while a retry is left to the next notification.
                break;
            }
            // Logs on the first delayed pass, at iteration 0, and then at 600, 1200 and so on.
            if (iteration % kDelayLogEvery == 0)
                HVX_LOG_DEBUG('W',
                              "Delaying transmigration for active connect request completion, Iteration Count '%lu', "
                              "Rollover Count '%u', Milliseconds Interval '%lu', Connect Request Active '%s', "
                              "Connect Request Cleanup '%s'",
                              iteration, rollovers, static_cast<unsigned long>(CONNECT_REQUEST_POLL_MS),
                              active ? "YES" : "NO", cleanup ? "YES" : "NO");
        }
        // Sleeps without the lock.
        milliseconds_sleep(static_cast<int>(CONNECT_REQUEST_POLL_MS));
        // The counter is unsigned, so it wraps to 0 after its highest value; rollovers counts the
        // wraps to keep the logged total meaningful.
        if (++iteration == 0)
            ++rollovers;
    }
    if (rebuilt) {
        m_pendingCodes.clear();
        m_restartReason = SYSTEM_RESTART_NONE;
    }
    // After a failed rebuild the text is held back, because the codes and the restart reason are
    // kept and the retry builds it again. During termination no retry is expected, so it is
    // announced at once.
    if (!restartText.empty() && (rebuilt || m_bTerminating))
        m_pClient->notice(restartText, MSGTYPE_ANNOUNCEMENT, false, false, false, false);
}

// Expects the caller to hold "App API Access" exclusively. Returns false only when a needed
// re-attach failed; rebuilding a client that is not attached counts as success.
bool ClientIfcData::ClientIfcTransmigration()
{
    HVX_LOG_DEBUG('I', "Commencing transmigration");
    m_pClient->ClientIfcTransmigration();
    clearImproperUseMarker();
    bool reattached = true;
    // A refused re-attach leaves the attach state at ATTACHED, which lets the retry pass this test
    // and attach again.
    if (isAttached() && !m_bTerminating) {
        const ClientType type = static_cast<ClientType>(m_clientType.load());
        HVX_LOG_DEBUG('I',
                      "Re-attaching to VPN Agent IPC as '%s', '%s' full capabilities requested, and auto connect "
                      "suppressed",
                      ApiUtil::getClientTypeStr(type).c_str(), m_bFullCapabilitiesGiven ? "with" : "without");
        // Auto connect is suppressed because this is not a fresh start by the user. The event
        // probe is skipped since its result is held in the client object itself, which outlives
        // the internals.
        reattached = m_pClient->attach(type, m_bFullCapabilitiesGiven, true, true);
        if (reattached) {
            const bool full = m_pClient->hasFullCapabilities();
            // A difference is only logged. m_bFullCapabilitiesGiven keeps the original value, so
            // if full capabilities shrank this time, the next rebuild requests them in full again.
            if (full == m_bFullCapabilitiesGiven)
                HVX_LOG_DEBUG('I', "Transmigration re-attachment to VPN Agent IPC yielded the original capabilities");
            else
                HVX_LOG_DEBUG('E',
                              "Transmigration re-attachment to VPN Agent IPC resulted in different capabilities. "
                              "Original: '%s'. New: '%s'",
                              m_bFullCapabilitiesGiven ? "Principal" : "Diminished", full ? "Principal" : "Diminished");
        } else {
            // Kept pending: the next notification tries the rebuild again.
            HVX_LOG_DEBUG('E', "ClientIfcBase::attach failed");
        }
    }
    HVX_LOG_DEBUG('I', "'%s' Application Transmigration completed",
                  m_bFullCapabilitiesGiven ? "Principal" : "Diminished");
    return reattached;
}
