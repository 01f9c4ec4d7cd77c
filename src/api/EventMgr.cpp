/*
 * Queues what the client has to tell the application and hands it over one item at a time through
 * the client's callbacks. Producers enter through a ProducerBracket, fill a list or a single slot,
 * and trigger EventAvailable on leaving; ProcessEvents then repeats deliverOne until nothing is
 * eligible. States and notices share m_flow to keep their order, while a slot holds just its
 * newest value. Locks nest as queue lock, item lock, then shutdown or attached lock, and callbacks
 * run without the item lock. Thread-local NotifyLater scopes postpone EventAvailable and can hold
 * a state back until its notices have joined it.
 */
#include "api/EventMgr.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "api/CUserNoticeData.h"
#include "api/ClientIfcBase.h"
#include "api/EventInst.h"
#include "apitypes/ConnectPromptInfo.h"
#include "foundation/CAppLog.h"

namespace {
constexpr VPNState kDisconnected = VPNSTATE_DISCONNECTED;

template <class T>
T TakeAndClear(T& slot)
{
    T taken = std::move(slot);
    // A moved-from string or list has unspecified content. An empty m_exitNoticeText is what marks
    // the exit notice as taken, so the slot is reset explicitly.
    slot = T();
    return taken;
}
} // namespace

// Newest live scope of this thread, linked to older ones through outer. Being thread-local it
// needs no lock and affects only producers on the same thread.
thread_local EventMgr::Scope* EventMgr::sm_scopes = nullptr;

EventMgr::NotifyLater::NotifyLater(EventMgr& manager, bool report) : m_scope{manager, sm_scopes, report, false, nullptr, {}}
{
    // Scopes have to end on the same thread in reverse order of creation, since the destructor
    // puts outer back as the head.
    sm_scopes = &m_scope;
}

EventMgr::NotifyLater::~NotifyLater()
{
    EventMgr& manager = m_scope.manager;
    // Runs before notifyPending is read, because closing the report may set it.
    if (m_scope.openState != nullptr)
        manager.closeReport(m_scope);
    // Popped first, or notifyApplication would find this scope again and merely mark it. An outer
    // scope of the same manager inherits the pending call: three notices inside two nested scopes
    // lead to one EventAvailable, when the outer scope ends.
    sm_scopes = m_scope.outer;
    if (!m_scope.notifyPending || manager.isShutdown())
        return;
    if (!manager.isAttached()) {
        // setAttached makes the call.
        std::lock_guard<std::mutex> items(manager.m_itemLock);
        manager.m_bNeedsNotify = true;
        return;
    }
    manager.notifyApplication();
}

// Walks outward past scopes of other managers. With report set, only reporting scopes match;
// without it, either kind does.
EventMgr::Scope* EventMgr::innermost(const EventMgr* manager, bool report)
{
    for (Scope* scope = sm_scopes; scope != nullptr; scope = scope->outer)
        if (&scope->manager == manager && (scope->report || !report))
            return scope;
    return nullptr;
}

void EventMgr::notifyApplication()
{
    if (Scope* scope = innermost(this, false)) {
        scope->notifyPending = true;
        return;
    }
    m_pClient->callApplication([this] { m_pClient->EventAvailable(); });
}

void EventMgr::closeReport(Scope& report)
{
    std::lock_guard<std::mutex> items(m_itemLock);
    // Comparing before and after the erase shows whether this state was what blocked the queue.
    // With states A and B open in that order and nothing else waiting, ending B changes nothing as
    // A is still in front; ending A then frees both.
    const bool before = eventAvailableLocked();
    m_openStates.erase(report.openState);
    report.openState = nullptr;
    // What it held back can go now: the application hears of it, unless an
    // earlier report still holds it (whose end tells then).
    if (!before && eventAvailableLocked())
        m_bNeedsNotify = true;
    if (m_bNeedsNotify && !isShutdown() && isAttached()) {
        m_bNeedsNotify = false;
        // The item lock is held here, so the call itself is left to the NotifyLater destructor.
        report.notifyPending = true;
    }
}

// Looks at the front alone: an open state there blocks whatever is behind it, other threads' items
// included, so that the order is kept.
bool EventMgr::flowDeliverableLocked() const
{
    return !m_flow.empty() && m_openStates.count(m_flow.front().item) == 0;
}

void EventMgr::queueNoticeLocked(EventInst* item)
{
    Scope* report = innermost(this, true);
    if (report == nullptr || report->openState == nullptr) {
        m_flow.push_back({item, false});
        return;
    }
    // Keeps a report together: if this thread queued state A and another thread then added state
    // B, a notice for A goes in between, giving A, notice, B. The position stays valid because the
    // open state cannot be delivered, nor can anything behind it.
    report->last = m_flow.insert(std::next(report->last), {item, false});
}

// A producer's hold on the queue: the queue lock when it is active, then the
// item lock. Leaving calls the application's EventAvailable when this
// producer turned the queue from empty to non-empty and the manager is
// attached and running (or leaves the call to the end of this thread's
// NotifyLater scope); that call happens with the item lock released, since
// the library's own EventAvailable delivers on this very thread. A producer
// that gave up waiting for the queue lock adds nothing.
class EventMgr::ProducerBracket {
public:
    ProducerBracket(EventMgr& manager, const char* what) : m_manager(manager), m_queue(manager)
    {
        if (!m_queue) {
            HVX_LOG_DEBUG('W', "Event delivery is shutting down: %s dropped", what);
            return;
        }
        m_manager.m_itemLock.lock();
        // Checked before the producer adds its item. Of two notices queued in a row, only the
        // first finds the queue empty and raises the flag.
        if (!m_manager.eventAvailableLocked())
            m_manager.m_bNeedsNotify = true;
    }
    ~ProducerBracket()
    {
        if (!m_queue)
            return;
        // Decided and cleared under the item lock, so one raised flag gives one call. While
        // detached the flag stays up for setAttached.
        const bool notify = m_manager.m_bNeedsNotify && !m_manager.isShutdown() && m_manager.isAttached();
        if (notify)
            m_manager.m_bNeedsNotify = false;
        m_manager.m_itemLock.unlock();
        if (notify)
            m_manager.notifyApplication();
    }
    ProducerBracket(const ProducerBracket&) = delete;
    ProducerBracket& operator=(const ProducerBracket&) = delete;
    // False when the item is to be dropped.
    explicit operator bool() const { return static_cast<bool>(m_queue); }

private:
    EventMgr& m_manager;
    QueueHold m_queue; // released after the EventAvailable call
};

// Returns false only for a thread that would have to wait during shutdown; a free lock is granted
// even then.
bool EventMgr::lockQueue()
{
    if (m_queueLock.TryLock())
        return true;
    std::unique_lock<std::mutex> wait(m_queueWaitMutex);
    for (;;) {
        // Tried again under the wait mutex: unlockQueue notifies under the same mutex, so a
        // release between this attempt and the wait cannot be missed.
        if (m_queueLock.TryLock())
            return true;
        if (isShutdown())
            return false;
        m_queueFree.wait(wait);
    }
}

void EventMgr::unlockQueue()
{
    m_queueLock.Unlock();
    // Taken after the unlock, so that a woken thread finds the queue lock free.
    std::lock_guard<std::mutex> wait(m_queueWaitMutex);
    m_queueFree.notify_all();
}

EventMgr::EventMgr(ClientIfcBase* client) : m_pClient(client), m_queueLock(500), m_shutdownLock(500), m_attachedLock(500)
{
}

// The lists own their entries as raw pointers, so undelivered ones are freed here. m_openStates
// holds addresses of entries in m_flow and must not delete them.
EventMgr::~EventMgr()
{
    for (EventInst* item : m_hints)
        delete item;
    m_hints.clear();
    for (const Queued& queued : m_flow)
        delete queued.item;
    m_flow.clear();
}

// The caller holds the item lock. A new kind of item has to be listed here as well as in
// deliverOne, or its producer's EventAvailable call and the delivery check would not account for
// it.
bool EventMgr::eventAvailableLocked() const
{
    return !m_hints.empty() || flowDeliverableLocked() || !m_exitNoticeText.empty() ||
           m_bPromptAvailable || m_bStatsAvailable || m_bServiceReady || m_bActiveHostAvailable ||
           m_bBannerAvailable || m_bPreConnectReminderAvailable || m_bCertWarningAvailable ||
           m_bCertBlockedAvailable || m_bServiceStatusAvailable;
}

bool EventMgr::isEventAvailable()
{
    QueueHold queue(*this);
    std::lock_guard<std::mutex> items(m_itemLock);
    return eventAvailableLocked();
}

void EventMgr::addMessage(CUserNoticeData& notice)
{
    // Translated before the queue is locked: the catalogue takes locks of its own.
    std::unique_ptr<EventInst> item(notice.m_pMsgWithArg != nullptr
                                        ? new EventInst(*notice.m_pMsgWithArg, notice.m_type, notice.m_sensitiveMsg)
                                        : new EventInst(notice.m_text, notice.m_type, notice.m_sensitiveMsg));
    // If the bracket refuses, item still owns the notice and frees it.
    ProducerBracket bracket(*this, "notice");
    if (bracket)
        queueNoticeLocked(item.release());
}

// The clearing travels as a notice without text, so it takes its turn after messages queued
// earlier.
void EventMgr::clearMessage()
{
    auto item = std::make_unique<EventInst>(std::string(), MSGTYPE_INFO, false);
    ProducerBracket bracket(*this, "notice");
    if (bracket)
        queueNoticeLocked(item.release());
}

// One slot without a flag: a second notice replaces an undelivered one, and an empty text leaves
// nothing pending.
void EventMgr::setExitNotice(const std::string& text, int code)
{
    ProducerBracket bracket(*this, "exit notice");
    if (!bracket)
        return;
    m_exitNoticeText = text;
    m_exitNoticeCode = code;
}

// Hints have a list of their own, which deliverOne empties before it looks at states and notices.
void EventMgr::setWMHint(WMHint hint, WMHintReason reason)
{
    auto item = std::make_unique<EventInst>(hint, reason);
    ProducerBracket bracket(*this, "window-manager hint");
    if (bracket)
        m_hints.push_back(item.release());
}

// Covers a logout prompt still waiting and one already shown but not yet cleared. The flag matters
// for the first case, as m_pPendingPrompt keeps its object after delivery.
bool EventMgr::isSsoLogoutPromptPendingLocked() const
{
    return (m_bPromptAvailable && m_pPendingPrompt &&
            m_pPendingPrompt->getConnectPromptType() == CONNECT_PROMPT_SSO_LOGOUT) ||
           (m_pCurrentPrompt && m_pCurrentPrompt->getConnectPromptType() == CONNECT_PROMPT_SSO_LOGOUT);
}

// Zero means queued, but also dropped at shutdown or skipped as a repeat; only a pending logout
// prompt gives an error.
long EventMgr::setState(VPNState state, VPNSubState subState, const std::string& text, bool force)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 1, "setState %i %i", static_cast<int>(state),
                    static_cast<int>(subState));
    ProducerBracket bracket(*this, "state");
    if (!bracket)
        return 0;
    // The text is not compared: the same state and substate with new text is skipped unless force
    // is set.
    if (state == m_lastState && subState == m_lastSubState && !force)
        return 0;
    // Returns before anything is recorded, so the same call can go through once the prompt has
    // been cleared.
    if (state == kDisconnected && isSsoLogoutPromptPendingLocked())
        return EVENTMGR_ERROR_SSO_LOGOUT_PENDING;
    // Set afresh by each state that gets this far. A waiting prompt goes before DISCONNECTED, but
    // if CONNECTING is queued before delivery the flag drops and the states go first again.
    m_bPromptBeforeStates = state == kDisconnected && m_bPromptAvailable;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 1, "Commit setting state %i %i", static_cast<int>(state),
                    static_cast<int>(subState));
    m_lastState = state;
    m_lastSubState = subState;
    m_lastStateText.assign(text.c_str()); // up to the first NUL
    auto* item = new EventInst(state, subState, m_lastStateText);
    m_flow.push_back({item, true});
    // Only the first state in a reporting scope opens the report; a later one is queued at the end
    // as usual, and the scope's notices still go after the first.
    if (Scope* report = innermost(this, true); report != nullptr && report->openState == nullptr) {
        report->openState = item;
        report->last = std::prev(m_flow.end());
        m_openStates.insert(item);
    }
    return 0;
}

// Queues the last recorded state again, without the repeat check, and neither opens a report nor
// alters the prompt's precedence.
void EventMgr::notifyState()
{
    ProducerBracket bracket(*this, "state");
    if (bracket)
        m_flow.push_back({new EventInst(m_lastState, m_lastSubState, m_lastStateText), true});
}

long EventMgr::setConnectPromptInfo(ConnectPromptInfo& prompt)
{
    auto copy = std::make_shared<ConnectPromptInfo>(prompt);
    ProducerBracket bracket(*this, "prompt");
    if (!bracket)
        return 0;
    // A waiting or shown logout prompt must not be replaced, so the new one is refused. Other
    // undelivered prompts are overwritten.
    if (isSsoLogoutPromptPendingLocked())
        return EVENTMGR_ERROR_SSO_LOGOUT_PENDING;
    m_pPendingPrompt = std::move(copy);
    m_bPromptAvailable = true;
    return 0;
}

// Null withdraws statistics that have not been delivered yet.
void EventMgr::setStats(VPNStats* stats)
{
    ProducerBracket bracket(*this, "statistics");
    if (!bracket)
        return;
    if (stats != nullptr) {
        m_stats = *stats;
        m_bStatsAvailable = true;
    } else {
        m_bStatsAvailable = false;
    }
}

// Values accumulate, since delivery copies the map without emptying it. If {A: true} was delivered
// and {B: false} is merged, the next callback gets both.
void EventMgr::mergeServiceStatusLocked(const VpnApprovalStatus& status)
{
    for (const auto& [fault, value] : status)
        m_serviceStatus[fault] = value;
    m_bServiceStatusAvailable = true;
}

// Leads to two callbacks, ServiceReadyCB and later ServiceStatusCB, the second reporting that
// approval is no longer needed.
void EventMgr::setServiceReady()
{
    ProducerBracket bracket(*this, "service ready");
    if (!bracket)
        return;
    m_bServiceReady = true;
    mergeServiceStatusLocked({{VPN_FAULT_APPROVAL_NEEDED, false}});
}

void EventMgr::setServiceStatus(const VpnApprovalStatus& status)
{
    ProducerBracket bracket(*this, "service status");
    if (bracket)
        mergeServiceStatusLocked(status);
}

void EventMgr::setActiveHost(const std::string& host)
{
    ProducerBracket bracket(*this, "active host");
    if (!bracket)
        return;
    m_activeHost = host;
    m_bActiveHostAvailable = true;
}

// The flag marks the banner as pending, not the text, so an empty banner is delivered too.
void EventMgr::setBanner(const std::string& banner)
{
    ProducerBracket bracket(*this, "banner");
    if (!bracket)
        return;
    m_banner = banner;
    m_bBannerAvailable = true;
}

void EventMgr::setPreConnectReminder(const std::string& reminder)
{
    ProducerBracket bracket(*this, "pre-connect reminder");
    if (!bracket)
        return;
    m_preConnectReminder = reminder;
    m_bPreConnectReminderAvailable = true;
}

// The three parts are set under one hold, so delivery cannot mix two warnings.
void EventMgr::setCertWarning(const std::string& certificate, const std::list<std::string>& reasons,
                              bool importAllowed)
{
    ProducerBracket bracket(*this, "certificate warning");
    if (!bracket)
        return;
    m_certWarningText = certificate;
    m_certWarningReasons = reasons;
    m_bCertImportAllowed = importAllowed;
    m_bCertWarningAvailable = true;
}

void EventMgr::setCertBlocked(const std::string& certificate)
{
    ProducerBracket bracket(*this, "certificate blocked notice");
    if (!bracket)
        return;
    m_certBlockedText = certificate;
    m_bCertBlockedAvailable = true;
}

// Ownership passes to the caller; null when the list is empty.
EventInst* EventMgr::getNextEventInstance(std::list<EventInst*>& list)
{
    if (list.empty())
        return nullptr;
    EventInst* item = list.front();
    list.pop_front();
    return item;
}

// With the lock active, producers on other threads wait until the delivery is over; otherwise the
// hand-over between threads keeps callbacks apart.
void EventMgr::ProcessEvents()
{
    if (!m_bLockActive.load()) {
        processEventsHandedOver();
        return;
    }
    QueueHold queue(*this); // for the whole call, callbacks included
    if (!queue || !isEventAvailable())
        return;
    deliverAll();
}

void EventMgr::deliverAll()
{
    // Each pass starts again at the top, so an item of higher priority that a
    // callback produces goes before the remaining lower ones.
    // Items stay queued once the application can no longer be called.
    bool delivered = true;
    // With a prompt and statistics queued, three passes run: the prompt, the statistics, and one
    // that finds nothing and sets delivered to false.
    while (delivered && !isShutdown() && isAttached() &&
           m_pClient->callApplication([&] { delivered = deliverOne(); })) {
    }
}

// The non-event model delivers on the producers' own threads, which never wait
// for each other: a thread that finds a delivery running elsewhere leaves its
// item to that thread, which looks again before it lets go. So callbacks run
// one at a time, in the order the queue holds them.
void EventMgr::processEventsHandedOver()
{
    // Raised before trying the mutex, so a thread that is turned away has already left its request
    // for the one delivering.
    m_bDeliveryWanted.store(true);
    // Tested again after the mutex is released: a thread may raise the flag and be turned away
    // after the inner loop's last look but before the release.
    while (m_bDeliveryWanted.load()) {
        // Recursive, so a callback that produces an item can deliver it from within on the same
        // thread.
        std::unique_lock<std::recursive_mutex> delivering(m_deliveryMutex, std::try_to_lock);
        if (!delivering.owns_lock())
            return;
        // Cleared before looking, so a request made during deliverAll brings another round.
        while (m_bDeliveryWanted.exchange(false)) {
            if (isEventAvailable())
                deliverAll();
        }
    }
}

void EventMgr::deliverLeftItems()
{
    if (!m_bLockActive.load() && m_bDeliveryWanted.load())
        processEventsHandedOver();
}

// Which item goes first is decided by the order of the branches in deliverOne, not by these
// values.
enum class EventMgr::Item {
    None,
    ExitNotice,
    Hint,
    State,
    Notice,
    Prompt,
    ServiceReady,
    Stats,
    ActiveHost,
    Banner,
    Reminder,
    CertWarning,
    CertBlocked,
    ServiceStatus,
};

// Moves one item into locals under the item lock, then calls the application with that lock
// released, so a callback can queue new items. False means nothing was eligible.
bool EventMgr::deliverOne()
{
    Item item = Item::None;
    std::unique_ptr<EventInst> instance;
    std::string text;
    int code = 0;
    std::shared_ptr<ConnectPromptInfo> prompt;
    std::shared_ptr<ConnectPromptInfo> previousPrompt;
    VPNStats stats;
    std::list<std::string> reasons;
    bool flag = false;
    VpnApprovalStatus status;
    {
        std::lock_guard<std::mutex> items(m_itemLock);
        // While set, a state at the front lets the prompt below go first; notices already at the
        // front still go out.
        const bool statesHeld = m_bPromptAvailable && m_bPromptBeforeStates;
        if (!m_exitNoticeText.empty()) {
            item = Item::ExitNotice;
            text = TakeAndClear(m_exitNoticeText);
            code = m_exitNoticeCode;
        } else if (!m_hints.empty()) {
            item = Item::Hint;
            instance.reset(getNextEventInstance(m_hints));
        } else if (flowDeliverableLocked() && !(m_flow.front().state && statesHeld)) {
            // A state held back behind a prompt holds back the notices after it too.
            item = m_flow.front().state ? Item::State : Item::Notice;
            instance.reset(m_flow.front().item);
            m_flow.pop_front();
        } else if (m_bPromptAvailable) {
            item = Item::Prompt;
            m_bPromptAvailable = false;
            m_bPromptBeforeStates = false;
            prompt = std::make_shared<ConnectPromptInfo>(*m_pPendingPrompt);
            // The current prompt and the local one share an object, so it survives a
            // clearPendingConnectPromptInfo call during the callback. The one it replaces is kept
            // alive until that callback is over.
            previousPrompt = std::exchange(m_pCurrentPrompt, prompt);
        } else if (m_bServiceReady) {
            item = Item::ServiceReady;
            m_bServiceReady = false;
        } else if (m_bStatsAvailable) {
            item = Item::Stats;
            m_bStatsAvailable = false;
            stats = m_stats;
        } else if (m_bActiveHostAvailable) {
            item = Item::ActiveHost;
            m_bActiveHostAvailable = false;
            text = m_activeHost;
        } else if (m_bBannerAvailable) {
            item = Item::Banner;
            m_bBannerAvailable = false;
            text = m_banner;
        } else if (m_bPreConnectReminderAvailable) {
            item = Item::Reminder;
            m_bPreConnectReminderAvailable = false;
            text = m_preConnectReminder;
        } else if (m_bCertWarningAvailable) {
            item = Item::CertWarning;
            m_bCertWarningAvailable = false;
            text = TakeAndClear(m_certWarningText);
            reasons = TakeAndClear(m_certWarningReasons);
            flag = m_bCertImportAllowed;
        } else if (m_bCertBlockedAvailable) {
            item = Item::CertBlocked;
            m_bCertBlockedAvailable = false;
            text = TakeAndClear(m_certBlockedText);
        } else if (m_bServiceStatusAvailable) {
            item = Item::ServiceStatus;
            m_bServiceStatusAvailable = false;
            status = m_serviceStatus;
        }
    }

    switch (item) {
    case Item::None:
        return false;
    case Item::ExitNotice:
        m_pClient->ExitNoticeCB(text, code);
        break;
    case Item::Hint:
        m_pClient->WMHintCB(instance->m_hint, instance->m_hintReason);
        break;
    case Item::State:
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 1, "Invoking StateCB state=%i substate=%i",
                        static_cast<int>(instance->m_state), static_cast<int>(instance->m_subState));
        m_pClient->StateCB(instance->m_state, instance->m_subState, std::string(instance->m_text));
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_STATE, 1, "Invoked StateCB");
        break;
    case Item::Notice:
        m_pClient->NoticeCB(instance->m_text, instance->m_messageType, instance->m_sensitive);
        break;
    case Item::Prompt:
        // Changes the copy made for this delivery; m_pPendingPrompt stays as it was set.
        if (m_pClient->isConnectRequestActive())
            prompt->setConnectActivity(2);
        m_pClient->UserPromptCB(*prompt);
        previousPrompt.reset();
        break;
    case Item::ServiceReady:
        m_pClient->ServiceReadyCB();
        break;
    case Item::Stats:
        m_pClient->StatsCB(stats);
        break;
    case Item::ActiveHost:
        m_pClient->deliverWebLaunchHostCB(text);
        break;
    case Item::Banner:
        m_pClient->BannerCB(text);
        break;
    case Item::Reminder:
        m_pClient->PreConnectReminderCB(text);
        break;
    case Item::CertWarning:
        m_pClient->CertWarningCB(text, reasons, flag);
        break;
    case Item::CertBlocked:
        m_pClient->CertBlockedCB(text);
        break;
    case Item::ServiceStatus:
        m_pClient->ServiceStatusCB(status);
        break;
    }
    return true;
}

// The last state recorded by setState, which may still be waiting for delivery.
VPNState EventMgr::getState()
{
    QueueHold queue(*this);
    std::lock_guard<std::mutex> items(m_itemLock);
    return m_lastState;
}

// Returns the prompt last handed to the application, not one still queued, or null. The manager
// keeps ownership, so the pointer must not be used after the prompt is replaced or cleared.
ConnectPromptInfo* EventMgr::getPendingConnectPromptInfo()
{
    std::lock_guard<std::mutex> items(m_itemLock);
    return m_pCurrentPrompt.get();
}

void EventMgr::clearPendingConnectPromptInfo()
{
    QueueHold queue(*this);
    std::shared_ptr<ConnectPromptInfo> cleared;
    {
        std::lock_guard<std::mutex> items(m_itemLock);
        // Only the shown prompt is dropped; a queued one remains. Dropping a logout prompt also
        // lets setState and setConnectPromptInfo through again.
        cleared = std::move(m_pCurrentPrompt);
    }
    // Its secrets are wiped here, outside the item lock.
}

bool EventMgr::isShutdown()
{
    CManualLockGuard guard(m_shutdownLock);
    return m_bShutdown;
}

// The flag is set first so that woken threads see it. Its lock is released before the wait mutex
// is taken, as lockQueue takes the two the other way round.
void EventMgr::setShutdown()
{
    {
        CManualLockGuard guard(m_shutdownLock);
        m_bShutdown = true;
    }
    {
        // Threads waiting for the queue lock give up now.
        std::lock_guard<std::mutex> wait(m_queueWaitMutex);
        m_queueFree.notify_all();
    }
    unSetAttached();
}

bool EventMgr::isAttached()
{
    CManualLockGuard guard(m_attachedLock);
    return m_bAttached;
}

void EventMgr::setAttached()
{
    {
        CManualLockGuard guard(m_attachedLock);
        // Set before the flag below is taken: a bracket that still saw the manager detached leaves
        // m_bNeedsNotify under the item lock, and the exchange finds it. The attached lock is
        // released first because producers take it while holding the item lock.
        m_bAttached = true;
    }
    bool notify;
    {
        std::lock_guard<std::mutex> items(m_itemLock);
        notify = std::exchange(m_bNeedsNotify, false);
    }
    if (notify && !isShutdown())
        m_pClient->callApplication([this] { m_pClient->EventAvailable(); });
}

// Items can still be queued while detached; delivery waits for setAttached.
void EventMgr::unSetAttached()
{
    CManualLockGuard guard(m_attachedLock);
    m_bAttached = false;
}

// Selects how ProcessEvents delivers: under the queue lock, or by handing over between producer
// threads.
void EventMgr::setLockActive(bool active)
{
    m_bLockActive.store(active);
}

bool EventMgr::isExitNoticeAvailable() const
{
    std::lock_guard<std::mutex> items(m_itemLock);
    return !m_exitNoticeText.empty();
}

bool EventMgr::isWMHintAvailable() const
{
    std::lock_guard<std::mutex> items(m_itemLock);
    return !m_hints.empty();
}

// Searches the whole of m_flow, so it is true even for a state that an open report or a prompt
// holds back.
bool EventMgr::isStateAvailable() const
{
    std::lock_guard<std::mutex> items(m_itemLock);
    return std::any_of(m_flow.begin(), m_flow.end(), [](const Queued& queued) { return queued.state; });
}

// Counts notices behind a held state too, so true does not mean the next deliverOne yields one.
bool EventMgr::isMessageAvailable() const
{
    std::lock_guard<std::mutex> items(m_itemLock);
    return std::any_of(m_flow.begin(), m_flow.end(), [](const Queued& queued) { return !queued.state; });
}
