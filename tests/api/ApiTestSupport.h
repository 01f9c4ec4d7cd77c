/*
 * Supplies the scaffolding that lets client tests run without an agent and still see what happened
 * on other threads. A FakeInternalsScope installs a factory, so each client built under it gets a
 * FakeInternals that answers from the scope's FakeControl and notes its calls there. Gates let a
 * test stop such a call midway, act, and then let it go on. The recording clients sit at the other
 * end and store each callback with the thread that delivered it. Log capture works beside these
 * and needs its level file in place before the log front is built. The scope and its control must
 * outlive the clients that use them.
 */
#pragma once
// What the client-layer tests share: log capture with chosen verbose levels, a
// test double of the client internals, and clients that record every
// callback they receive.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "ScopedTempDir.h"
#include "api/ClientIfc.h"
#include "api/ClientIfcInternal.h"
#include "apitypes/ConnectPromptInfo.h"
#include "api/CUserNoticeData.h"
#include "api/EventMgr.h"
#include "api/VPNStats.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "foundation/InstallRoot.h"
#include "foundation/MsgWithArg.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CStateTlv.h"

namespace apitest {

// Upper bound for the waits in this header. A wait that succeeds ends early, so only a failing
// test spends the full ten seconds.
constexpr auto kLimit = std::chrono::seconds(10);

// Captures the log with the given per-component verbose levels, e.g.
// R"({"shared_access_lock": 3})".
class LogCapture {
public:
    explicit LogCapture(const std::string& levels = "{}")
    {
        // The install root and the level file come before the front, so that a front looking for
        // its configuration when it is built finds this one.
        HvxSetInstallRootForTesting(m_root.path());
        WriteTextFile(m_root / "debuglogconfig.json", levels);
        m_front = std::make_unique<TestLogFront>();
    }
    ~LogCapture()
    {
        // The front goes first, while its root and level file still exist; the members are
        // destroyed only after this body ends.
        m_front.reset();
        HvxSetInstallRootForTesting("");
    }
    bool Contains(const std::string& text) { return m_capture->Contains(text); }
    // Counts records, not occurrences: a record that holds the text twice adds 1.
    size_t Count(const std::string& text)
    {
        size_t count = 0;
        for (const auto& record : m_capture->Records())
            count += record.text.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    // One record holds every one of parts.
    bool ContainsRecord(std::initializer_list<std::string> parts)
    {
        // The parts may stand in any order but must share one record. With parts "a" and "b", the
        // records "a" and "b" give false, while "b then a" gives true. An empty list matches as
        // soon as there is any record.
        for (const auto& record : m_capture->Records()) {
            bool all = true;
            for (const auto& part : parts)
                all = all && record.text.find(part) != std::string::npos;
            if (all)
                return true;
        }
        return false;
    }
    // Waits (bounded) until some record holds every one of parts.
    bool WaitForRecord(std::initializer_list<std::string> parts)
    {
        // A steady clock keeps the limit true when the system time is changed during the test.
        const auto deadline = std::chrono::steady_clock::now() + kLimit;
        // The log is searched before the clock is read, so a record that is already there succeeds
        // without any wait. The loop polls and yields because the capture is only asked for its
        // records and offers no signal here.
        while (!ContainsRecord(parts)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
    std::string All() { return m_capture->All(); }
    void Clear() { m_capture->Clear(); }

private:
    // Declared first, so it exists before the constructor body builds the front and is destroyed
    // after the other two members.
    ScopedLogCapture m_capture;
    ScopedTempDir m_root;
    std::unique_ptr<TestLogFront> m_front;
};

// A one-shot gate a thread can wait at, bounded in time.
class Gate {
public:
    void Open()
    {
        {
            // The flag changes under the mutex, so a waiter cannot check it, find it closed and
            // then miss the notification before it sleeps. Notifying after the block spares the
            // woken thread a wait for the mutex.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate makes a gate that was opened earlier return at once and ignores spurious
        // wakeups. False means the limit passed with the gate still closed. Nothing closes a gate
        // again, so a second stop needs a second Gate.
        return m_changed.wait_for(guard, kLimit, [&] { return m_open; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_open;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What the double of the internals answers and what it was asked.
class FakeInternals;

// Shared by the test thread and the threads that run the client. The atomic fields may be changed
// while those run, but state and the three gate pointers are plain and must be set before a thread
// that reads them starts.
struct FakeControl {
    // Does not own the object and is not cleared when that object is destroyed, so use it only
    // while the client still holds its internals.
    std::atomic<FakeInternals*> latest{nullptr}; // the internals made last
    // Counts calls to Note, so overrides that take no note do not show up here.
    std::atomic<int> calls{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> connectRequestActive{false};
    std::atomic<bool> attachResult{true};
    std::atomic<bool> fullCapabilities{true};
    VPNState state = VPNSTATE_DISCONNECTED;
    std::atomic<STATE> agentState{STATE_DISCONNECTED};
    // When set, Init of the next internals waits at this gate after
    // announcing itself at initEntered; the rebuild then holds the lock.
    Gate* initGate = nullptr;
    Gate initEntered;
    // When set, attach waits here after announcing itself at attachEntered.
    Gate* attachGate = nullptr;
    Gate attachEntered;
    // When set, isConnected waits here after announcing itself.
    Gate* operationGate = nullptr;
    Gate operationEntered;
    // Set only by an isConnected call that went through operationGate; without that gate it stays
    // false.
    std::atomic<bool> operationReturned{false};
    std::atomic<bool> destroyedAfterOperation{false};
    std::vector<std::string> log;
    std::mutex logMutex;

    void Note(const std::string& what)
    {
        // The counter rises before the text is stored, so a test that polls calls may briefly see
        // a number larger than the size of the log.
        ++calls;
        std::lock_guard<std::mutex> guard(logMutex);
        log.push_back(what);
    }
    std::vector<std::string> Log()
    {
        // Hands out a copy, so the caller can compare it at leisure while other threads go on
        // noting.
        std::lock_guard<std::mutex> guard(logMutex);
        return log;
    }
};

// Stands in for the internals: answers from FakeControl and records calls.
// Everything it does not override is the real internals as far as they exist.
class FakeInternals : public ClientIfcInternal {
public:
    FakeInternals(ClientIfcBase* owner, FakeControl& control) : ClientIfcInternal(owner), m_control(control)
    {
        ++m_control.created;
        // Published in the constructor, so a test can already reach the object while Init is held
        // at its gate.
        m_control.latest = this;
    }
    ~FakeInternals() override
    {
        // Records whether the held operation had finished when the internals went away. It is
        // stored before destroyed is raised, so a test that waits for the count then reads a
        // settled answer. A later destruction overwrites it.
        m_control.destroyedAfterOperation = m_control.operationReturned.load();
        ++m_control.destroyed;
    }
    void Init() override
    {
        // The real Init completes before the gate, so a thread held there leaves a fully
        // initialised base behind it.
        ClientIfcInternal::Init();
        if (m_control.initGate != nullptr) {
            m_control.initEntered.Open();
            // The result is ignored: if a test never opens the gate, the call goes on after the
            // limit and does not hang the run.
            m_control.initGate->Wait();
        }
    }
    bool attach(ClientType type, bool full, bool suppress, bool skipProbe) override
    {
        // The three flags are written as digits without spaces. Type 1 with full and skipProbe set
        // but not suppress gives "attach 1 101".
        m_control.Note("attach " + std::to_string(type) + " " + std::to_string(full) + std::to_string(suppress) +
                       std::to_string(skipProbe));
        if (m_control.attachGate != nullptr) {
            m_control.attachEntered.Open();
            m_control.attachGate->Wait();
        }
        // The base attach is not called, so the double marks the event manager as attached itself,
        // and only when the scripted result is success.
        if (m_control.attachResult)
            getEventMgr()->setAttached();
        return m_control.attachResult;
    }
    void detach() override
    {
        m_control.Note("detach");
        // Unlike attach, this runs the real code after noting the call, so the base does its own
        // teardown.
        ClientIfcInternal::detach();
    }
    bool hasFullCapabilities() override
    {
        m_control.Note("hasFullCapabilities");
        return m_control.fullCapabilities;
    }
    bool isConnected(bool quiet) override
    {
        // Noted before the gate, so the log already shows the call while it is being held.
        m_control.Note(std::string("isConnected ") + (quiet ? "quiet" : "loud"));
        if (m_control.operationGate != nullptr) {
            m_control.operationEntered.Open();
            m_control.operationGate->Wait();
            // Set once the wait is over, whether the gate opened or the limit passed. The
            // destructor compares against this to show that the internals outlived the operation.
            m_control.operationReturned = true;
        }
        return true;
    }
    bool isConnectRequestActive() override
    {
        m_control.Note("isConnectRequestActive");
        return m_control.connectRequestActive;
    }
    std::list<std::string> getHostNames() override
    {
        m_control.Note("getHostNames");
        return {"alpha", "beta"};
    }
    std::string getDefaultHostName() override
    {
        m_control.Note("getDefaultHostName");
        return "alpha";
    }
    bool connect(std::string host, unsigned int reason) override
    {
        m_control.Note("connect " + host + " " + std::to_string(reason));
        return true;
    }
    void disconnect(VPNDisconnectReason reason) override
    {
        m_control.Note("disconnect " + std::to_string(reason));
    }
    VPNError getLastVpnError() override
    {
        m_control.Note("getLastVpnError");
        return static_cast<VPNError>(7);
    }
    // The state queries and the two small overrides after this one take no note, so calls to them
    // do not disturb a test that compares the whole log.
    STATE getCurrentState() override { return m_control.agentState; }
    bool isConnectRequestCleanup() override { return false; }
    void resetQuarantinedReconnect() override {}
    // Hands the client a notification the way the agent's message reaches it.
    void deliverNotification(const std::shared_ptr<CEventNotificationTlv>& notification)
    {
        // Runs the owner's callback directly on the calling thread, with no queue between.
        m_pOwner->EventNotificationInternalCB(notification);
    }
    VPNState getCurrentVPNState() override { return m_control.state; }
    VPNSubState getCurrentVPNSubState() override { return VPNSS_NORMAL; }
    NETENV_STATE getCurrentNetEnvState() override { return static_cast<NETENV_STATE>(32); }
    void setState(VPNState state, VPNState previous, VPNSubState subState, bool updateMessage, bool onlyUi,
                  bool initial) override
    {
        // Only noted: the base is not called and the scripted state stays as it was. State 2,
        // previous 1, sub-state 0 with just updateMessage set gives "setState 2 1 0 100".
        m_control.Note("setState " + std::to_string(state) + " " + std::to_string(previous) + " " +
                       std::to_string(subState) + " " + std::to_string(updateMessage) + std::to_string(onlyUi) +
                       std::to_string(initial));
    }
    // The edited set: every preference with its default, made afresh per call.
    PreferenceInfo* getPreferences() override
    {
        m_control.Note("getPreferences");
        // Takes ownership of the new set and destroys the previous one, so a pointer from an
        // earlier call dangles and its edits are lost. Fetch once, edit, then save.
        m_preferences.reset(PreferenceInfoBase::createDefaultPreferenceInfo());
        return m_preferences.get();
    }
    // Reports the edited set's auto-connect value and size as it is saved.
    bool savePreferences() override
    {
        // Looks at the set that getPreferences handed out last. Before any such call the note is
        // "savePreferences - 0" and the result false. The pointer is read only when the lookup
        // succeeded.
        Preference* autoConnect = nullptr;
        const bool found =
            m_preferences && m_preferences->getPreference(PREF_AUTO_CONNECT_ON_START, autoConnect);
        m_control.Note("savePreferences " + (found ? autoConnect->getPreferenceValue() : std::string("-")) + " " +
                       std::to_string(m_preferences ? m_preferences->countPreferences() : 0));
        return found;
    }
    void notice(CUserNoticeData& data) override
    {
        // A dash stands for a missing message object, and the last four digits are clearLastMsg,
        // force, stateMsg and sensitiveMsg in that order. Text "hi", type 0, no message object and
        // only force set gives "notice 'hi' 0 - 0100".
        m_control.Note("notice '" + data.m_text + "' " + std::to_string(data.m_type) + " " +
                       (data.m_pMsgWithArg ? data.m_pMsgWithArg->getMessage() : "-") + " " +
                       std::to_string(data.m_clearLastMsg) + std::to_string(data.m_force) +
                       std::to_string(data.m_stateMsg) + std::to_string(data.m_sensitiveMsg));
    }

private:
    // A reference into the scope that made this object, which is why that scope has to live
    // longer.
    FakeControl& m_control;
    std::unique_ptr<PreferenceInfo> m_preferences;
};

// Makes every client of the test use FakeInternals, until it ends.
class FakeInternalsScope {
public:
    FakeInternalsScope()
    {
        // The lambda captures this, so the scope must stay in place while it is installed. It
        // reads m_absent on each call, so the flag affects later builds and leaves existing
        // internals alone.
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            if (m_absent)
                return nullptr;
            return std::make_unique<FakeInternals>(owner, control);
        });
    }
    // Removes the factory before the members it refers to are destroyed.
    ~FakeInternalsScope() { SetClientIfcInternalFactoryForTesting(nullptr); }
    // The next internals made are missing (a failed rebuild).
    void MakeNoneFromNowOn() { m_absent = true; }

    FakeControl control;

private:
    std::atomic<bool> m_absent{false};
};

// One callback as a client received it.
struct Delivery {
    std::string what;
    // Identifies the delivering thread; compare it with pthread_equal. The system may reuse the
    // value once that thread has ended and been joined.
    pthread_t thread;
};

// The callbacks a recording client received, in order.
class Deliveries {
public:
    void Add(std::string what)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // pthread_self is taken here, inside the callback's own call, so it names the thread that
        // ran the callback and not the one that later reads the list.
        m_items.push_back({std::move(what), pthread_self()});
    }
    std::vector<std::string> What()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> what;
        // Drops the thread ids, so a test can compare the whole sequence of texts with one
        // expected vector.
        for (const auto& item : m_items)
            what.push_back(item.what);
        return what;
    }
    std::vector<Delivery> All()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_items;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_items.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<Delivery> m_items;
};

// Callbacks that record what they receive. An optional hook runs inside
// UserPromptCB and NoticeCB (to produce items from a callback).
#define HVX_RECORDING_CALLBACKS(Base)                                                                           \
public:                                                                                                          \
    Deliveries delivered;                                                                                        \
    std::atomic<int> eventAvailableCalls{0};                                                                     \
    std::atomic<bool> eventModel{true};                                                                          \
    std::function<void()> insideCallback;                                                                        \
    void StatsCB(VPNStats& stats) override { delivered.Add("stats " + stats.getStatValue("Bytes Sent: ")); }    \
    void StateCB(VPNState state, VPNSubState subState, std::string text) override                              \
    {                                                                                                            \
        delivered.Add("state " + std::to_string(state) + " " + std::to_string(subState) + " " + text);          \
    }                                                                                                            \
    void BannerCB(const std::string& banner) override { delivered.Add("banner " + banner); }                    \
    void PreConnectReminderCB(const std::string& reminder) override { delivered.Add("reminder " + reminder); }  \
    void NoticeCB(const std::string& notice, MessageType type, bool sensitive) override                         \
    {                                                                                                            \
        delivered.Add("notice " + notice + " " + std::to_string(type) + (sensitive ? " sensitive" : ""));       \
        runHook();                                                                                               \
    }                                                                                                            \
    void ServiceStatusCB(const VpnApprovalStatus& status) override                                              \
    {                                                                                                            \
        std::string text = "status";                                                                             \
        for (const auto& [key, value] : status)                                                                  \
            text += " " + std::to_string(key) + "=" + std::to_string(value);                                     \
        delivered.Add(text);                                                                                     \
    }                                                                                                            \
    void ExitNoticeCB(const std::string& notice, int code) override                                             \
    {                                                                                                            \
        delivered.Add("exit " + notice + " " + std::to_string(code));                                           \
    }                                                                                                            \
    void ServiceReadyCB() override { delivered.Add("ready"); }                                                  \
    void UserPromptCB(ConnectPromptInfo& prompt) override                                                       \
    {                                                                                                            \
        delivered.Add("prompt " + prompt.getMessage() + " type " + std::to_string(prompt.getConnectPromptType()) + \
                      " activity " + std::to_string(prompt.getConnectActivity()));                              \
        runHook();                                                                                               \
    }                                                                                                            \
    void WMHintCB(WMHint hint, WMHintReason reason) override                                                    \
    {                                                                                                            \
        delivered.Add("hint " + std::to_string(hint) + " " + std::to_string(reason));                           \
    }                                                                                                            \
    void deliverWebLaunchHostCB(const std::string& host) override { delivered.Add("host " + host); }            \
    void CertBlockedCB(const std::string& certificate) override { delivered.Add("blocked " + certificate); }    \
    void CertWarningCB(const std::string& certificate, const std::list<std::string>& reasons, bool import)     \
        override                                                                                                 \
    {                                                                                                            \
        std::string text = "warning " + certificate;                                                             \
        for (const auto& reason : reasons)                                                                       \
            text += " [" + reason + "]";                                                                         \
        delivered.Add(text + (import ? " import" : ""));                                                         \
    }                                                                                                            \
    void EventAvailable() override                                                                               \
    {                                                                                                            \
        ++eventAvailableCalls;                                                                                   \
        if (!eventModel)                                                                                         \
            Base::EventAvailable();                                                                              \
    }                                                                                                            \
                                                                                                                 \
private:                                                                                                         \
    void runHook()                                                                                               \
    {                                                                                                            \
        if (insideCallback) {                                                                                    \
            auto hook = std::move(insideCallback);                                                               \
            insideCallback = nullptr;                                                                            \
            hook();                                                                                              \
        }                                                                                                        \
    }

// The public client an application would write.
class RecordingClient : public ClientIfc {
    // With eventModel true, EventAvailable only counts, and fetching the waiting items is left to
    // the test; with false it also runs the base version. The hook is moved out before it is
    // called, so it runs once even if it triggers another callback. It is not guarded by a lock,
    // so set it before callbacks can arrive on another thread.
    HVX_RECORDING_CALLBACKS(ClientIfc)
};

// The base layer alone, as the library's own code sees the client.
class RecordingBase : public ClientIfcBase {
    // The argument must name the direct base, because EventAvailable forwards to that class's
    // version. The macro ends in a private section, hence the access label that follows.
    HVX_RECORDING_CALLBACKS(ClientIfcBase)

public:
    RecordingBase() = default;
    // Records the arrival and stops there, so the content of the notification is not processed.
    // RecordingClient has no such override and keeps the handling of ClientIfc.
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>&) override
    {
        delivered.Add("notification");
    }
};

} // namespace apitest
