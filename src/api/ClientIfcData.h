#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "foundation/ApiThread.h"
#include "apitypes/ApiTypes.h"
#include "config/PreferenceMgr.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/CTimeVal.h"
#include "ipc/CEventNotificationTlv.h"

class CCEvent;
class ClientIfcBase;
class CSharedAccessLock;
enum ClientType : int32_t;

// The part of the public client that survives a rebuild of the internals: the
// "App API Access" lock every public call takes, attach and detach on behalf
// of ClientIfc, and the event-notification thread. When the agent reports a
// changed local policy or changed profiles, that thread lets the
// notifications settle, waits until the VPN is disconnected and no connect
// request is active, then deletes and re-creates the internals and attaches
// them again, so the new settings take effect. Management-tunnel clients
// have no such thread.
class ClientIfcData : private ApiRunnable {
public:
    // How long notifications settle before a rebuild, and after a disconnect.
    static constexpr unsigned DEBOUNCE_MS = 1000;
    static constexpr unsigned DISCONNECTED_DEBOUNCE_MS = 2000;
    // Step of the wait for a connect request to end.
    static constexpr unsigned CONNECT_REQUEST_POLL_MS = 100;
    // Re-check of the VPN state while a settled change waits for a disconnect.
    static constexpr unsigned DISCONNECT_RECHECK_MS = 1000;

    explicit ClientIfcData(ClientIfcBase* client);
    ~ClientIfcData() override;
    ClientIfcData(const ClientIfcData&) = delete;
    ClientIfcData& operator=(const ClientIfcData&) = delete;

    bool attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect);
    // False when there was nothing to detach: never attached, or detached
    // already. A refused attach counts: what it started is torn down.
    bool detach();
    // Ends the connect work's waits of an attached (or attaching) client, so
    // that a login running inside a callback returns before detach waits for
    // that callback.
    void endConnectWork();
    // Asks the thread to end without waiting for it: a rebuild under way
    // neither starts nor attaches again. The destructor joins the thread.
    void requestStop();
    // Asks the thread to end and waits for it, unless the caller is one of
    // the library's threads (a callback that detaches): a rebuild may be
    // waiting for that very thread, so the destructor joins it then. Call it
    // without "App API Access": a rebuild holds that lock until it sees the stop.
    void stopNotificationThread();
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>& notification);
    long enqueueEventNtfctn(const std::shared_ptr<CEventNotificationTlv>& notification);

    const std::shared_ptr<CSharedAccessLock>& getAppApiAccessLock() const { return m_pAppApiAccessLock; }

private:
    void run() override;
    std::shared_ptr<CEventNotificationTlv> getNextEventNtfctn();
    void processEventNotificationQueue();
    void processEventDebouncing();
    // The rebuild, with "App API Access" held exclusively; false when the
    // internals could not be attached again.
    bool ClientIfcTransmigration();
    // Clears the internals' marker that refuses an attach not made through ClientIfc.
    void clearImproperUseMarker();
    unsigned nextWaitMs(std::string& status);

    ClientIfcBase* m_pClient;
    std::shared_ptr<CSharedAccessLock> m_pAppApiAccessLock;

    // The thread's own state, touched only by it.
    std::set<CEventNotificationTlv::EVENT_CODE> m_pendingCodes;
    SYSTEM_RESTART_REASON m_restartReason = SYSTEM_RESTART_NONE;
    CTimeVal m_debounceEnd;
    bool m_bAwaitingDisconnect = false;

    CManualLock m_queueLock;
    std::unique_ptr<CCEvent> m_pNotificationEvent;
    std::unique_ptr<ApiThread> m_pThread; // set under the attach mutex
    std::atomic<bool> m_bRunning{false};
    // The attach waits on it until the thread is seen running.
    std::mutex m_runningMutex;
    std::condition_variable m_runningChanged;
    // Set once the thread first ran (m_runningMutex): it may end again before its start is awaited.
    bool m_bHasRun = false;
    std::atomic<bool> m_bTerminating{false};
    std::deque<std::shared_ptr<CEventNotificationTlv>> m_queue; // queue lock

    // Attach and detach may run on two application threads at once: a detach
    // while attaching ends the attach. The rebuild reads the state while it
    // holds "App API Access" exclusively. A refused attach may be tried
    // again, or detached.
    enum class AttachState { DETACHED, ATTACHING, ATTACHED, REFUSED };
    bool isAttached();
    std::mutex m_attachMutex;
    AttachState m_attachState = AttachState::DETACHED; // attach mutex
    std::atomic<int32_t> m_clientType{0};
    std::atomic<bool> m_bFullCapabilitiesGiven{false};
    CInstanceSmartPtr<PreferenceMgr> m_preferenceMgr;
};
