#pragma once
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/VPNStats.h"
#include "apitypes/ApiTypes.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"

class ClientIfcBase;
class ConnectPromptInfo;
class CUserNoticeData;
class EventInst;

HVX_DECLARE_COMMON_CODES(EVENTMGR);
constexpr long EVENTMGR_ERROR_SSO_LOGOUT_PENDING = MakeResultCode(FACILITY_EVENTMGR, 0x0A);

// The queue between the library's threads and the application's callbacks.
// Producers add items from any thread; ProcessEvents hands them to the
// client's callbacks in a fixed priority order, one per pass, until nothing
// waits. Notices, hints and states are queued; every other kind is one slot
// that a newer item replaces. States and notices share one queue: they come
// in the order produced, a state's own notices right behind it. The first
// item that makes the queue non-empty calls the application's
// EventAvailable, once attached.
//
// Two locks guard the queue. The queue lock (recursive) is what the event
// model holds for a whole ProcessEvents call, callbacks included, so a
// producer on another thread waits until delivery is over (and gives up,
// dropping its item, once shutdown has begun); the non-event model switches
// it off. The item lock is short and taken in both models around each
// change of the containers, and never while a callback or EventAvailable runs.
class EventMgr {
public:
    explicit EventMgr(ClientIfcBase* client);
    virtual ~EventMgr();
    EventMgr(const EventMgr&) = delete;
    EventMgr& operator=(const EventMgr&) = delete;

    // Producers.
    void addMessage(CUserNoticeData& notice);
    void clearMessage();
    void setExitNotice(const std::string& text, int code);
    void setWMHint(WMHint hint, WMHintReason reason);
    long setState(VPNState state, VPNSubState subState, const std::string& text, bool force);
    void notifyState();
    long setConnectPromptInfo(ConnectPromptInfo& prompt);
    void setStats(VPNStats* stats);
    void setServiceReady();
    void setServiceStatus(const VpnApprovalStatus& status);
    void setActiveHost(const std::string& host);
    void setBanner(const std::string& banner);
    void setPreConnectReminder(const std::string& reminder);
    void setCertWarning(const std::string& certificate, const std::list<std::string>& reasons, bool importAllowed);
    void setCertBlocked(const std::string& certificate);

    // Delivers everything that waits, on the calling thread.
    void ProcessEvents();
    // Non-event model: what producers on other threads left to a delivery
    // that runs, delivered now by the calling thread (the delivering one,
    // while a call made in its callback waits), not once that callback returns.
    void deliverLeftItems();

    VPNState getState();
    // The prompt set delivered last and not yet answered, or null.
    ConnectPromptInfo* getPendingConnectPromptInfo();
    void clearPendingConnectPromptInfo();
    bool isEventAvailable();

    bool isShutdown();
    // No callback is delivered and EventAvailable is not called from now on.
    void setShutdown();
    bool isAttached();
    // Makes the EventAvailable call that items queued before the attach need.
    void setAttached();
    void unSetAttached();
    // Cleared for the non-event model: the queue lock is then not taken.
    void setLockActive(bool active);

    // Tests of one kind of item; they take only the short item lock.
    bool isExitNoticeAvailable() const;
    bool isWMHintAvailable() const;
    bool isStateAvailable() const;
    bool isMessageAvailable() const;

    // Public for a producer that must take the queue lock before a lock of
    // its own: a callback delivered under the queue lock may call into what
    // that lock guards.
    class QueueHold;
    // Holds back the EventAvailable calls of this thread's producers until
    // the scope ends, so that a producer holding a lock of its own does not
    // deliver under it (the non-event model delivers inside EventAvailable,
    // and a callback may run a whole login there).
    class NotifyLater;
    // A state and what this thread says about it (its notices) as one item:
    // the state is held back until the scope ends, and its notices follow it
    // before any later state, whichever thread reports that one.
    class StateReport;

private:
    class ProducerBracket;
    enum class Item;
    // One state or notice of the shared queue.
    struct Queued {
        EventInst* item;
        bool state;
    };
    struct Scope;
    // This thread's NotifyLater and StateReport scopes, innermost first.
    static thread_local Scope* sm_scopes;

    // The queue lock, unless shutdown begins while waiting for it (false).
    bool lockQueue();
    void unlockQueue();
    bool eventAvailableLocked() const;
    // The front of the states and notices may be delivered: not a state whose report is still open.
    bool flowDeliverableLocked() const;
    // Queues a notice, after the open state of this thread's report (and its notices) if any.
    void queueNoticeLocked(EventInst* item);
    // Runs EventAvailable now, or when the innermost scope of this thread ends.
    void notifyApplication();
    void closeReport(Scope& report);
    static Scope* innermost(const EventMgr* manager, bool report);
    EventInst* getNextEventInstance(std::list<EventInst*>& list);
    bool isSsoLogoutPromptPendingLocked() const;
    void mergeServiceStatusLocked(const VpnApprovalStatus& status);
    // Takes the first waiting item out under the item lock and delivers it
    // after releasing that lock; false when nothing was delivered.
    bool deliverOne();
    void deliverAll();
    void processEventsHandedOver();

    ClientIfcBase* m_pClient;

    std::list<EventInst*> m_hints;
    // States and notices in the order produced, each state followed by the
    // notices of its report (item lock); nothing past a state whose report is
    // still open is delivered.
    std::list<Queued> m_flow;
    std::set<const EventInst*> m_openStates;

    std::string m_exitNoticeText;
    int m_exitNoticeCode = 0;

    std::shared_ptr<ConnectPromptInfo> m_pCurrentPrompt;
    std::shared_ptr<ConnectPromptInfo> m_pPendingPrompt;
    bool m_bPromptAvailable = false;
    bool m_bPromptBeforeStates = false;

    VPNStats m_stats;
    bool m_bStatsAvailable = false;
    bool m_bServiceReady = false;

    std::string m_activeHost;
    bool m_bActiveHostAvailable = false;
    std::string m_banner;
    bool m_bBannerAvailable = false;
    std::string m_preConnectReminder;
    bool m_bPreConnectReminderAvailable = false;

    VpnApprovalStatus m_serviceStatus;
    bool m_bServiceStatusAvailable = false;

    bool m_bNeedsNotify = false;

    CManualLock m_queueLock;
    // Wakes the threads waiting for the queue lock: it was released, or
    // shutdown began.
    std::mutex m_queueWaitMutex;
    std::condition_variable m_queueFree;
    mutable std::mutex m_itemLock;
    CManualLock m_shutdownLock;
    CManualLock m_attachedLock;
    bool m_bShutdown = false;
    bool m_bAttached = false;

    VPNState m_lastState = VPNSTATE_UNKNOWN;
    VPNSubState m_lastSubState = VPNSS_NORMAL;
    std::string m_lastStateText = "Unknown";

    std::atomic<bool> m_bLockActive{true};
    // The non-event model's delivery: held by the one thread delivering; the
    // flag asks it for another look.
    std::recursive_mutex m_deliveryMutex;
    std::atomic<bool> m_bDeliveryWanted{false};

    // The warning and the blocked notice keep a text each, so one never shows
    // the other's certificate.
    std::string m_certWarningText;
    std::list<std::string> m_certWarningReasons;
    std::string m_certBlockedText;
    bool m_bCertBlockedAvailable = false;
    bool m_bCertWarningAvailable = false;
    bool m_bCertImportAllowed = false;
};

// The queue lock for a scope, when it is active. A thread that has to wait
// for it (a delivery runs on another thread) gives up once shutdown has
// begun: a callback that detaches waits for the library's threads, which may
// be waiting here.
class EventMgr::QueueHold {
public:
    explicit QueueHold(EventMgr& manager)
        : m_manager(manager), m_locked(manager.m_bLockActive.load() && manager.lockQueue()),
          m_held(m_locked || !manager.m_bLockActive.load())
    {
    }
    ~QueueHold()
    {
        if (m_locked)
            m_manager.unlockQueue();
    }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;
    // False when the wait was given up.
    explicit operator bool() const { return m_held; }

private:
    EventMgr& m_manager;
    const bool m_locked;
    const bool m_held;
};

// What NotifyLater and StateReport keep for their thread, innermost first.
struct EventMgr::Scope {
    EventMgr& manager;
    Scope* outer;
    bool report;
    bool notifyPending = false;
    EventInst* openState = nullptr;
    // Where the report's next notice goes after.
    std::list<Queued>::iterator last;
};

class EventMgr::NotifyLater {
public:
    explicit NotifyLater(EventMgr& manager, bool report = false);
    ~NotifyLater();
    NotifyLater(const NotifyLater&) = delete;
    NotifyLater& operator=(const NotifyLater&) = delete;

protected:
    Scope m_scope;
};

class EventMgr::StateReport : public NotifyLater {
public:
    explicit StateReport(EventMgr& manager) : NotifyLater(manager, true) {}
};
