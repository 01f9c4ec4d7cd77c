// The connection manager's connect thread with doubles of the agent interface
// and of the client: the event table, the stop, waits that a detach must end,
// and the two timers. Expiries come from a wait divisor of the test build,
// never from the real waits; every wait of a test is bounded.
#include "connect/ConnectMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/ApiThread.h"
#include "api/CUserNoticeData.h"
#include "api/ClientIfcBase.h"
#include "api/ClientIfcInternal.h"
#include "apitypes/ConnectPromptInfo.h"
#include "foundation/CCEvent.h"
#include "foundation/CExecutionContext.h"
#include "ipc/CIpcMessage.h"
#include "ipc/IpcMessageIds.h"
#include "proxy/ProxyIfc.h"

namespace connect_mgr_test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The agent as the connect thread sees it.
class FakeAgent : public AgentIfc {
public:
    explicit FakeAgent(ClientIfcBase* client) : AgentIfc(client) {}
    bool IsIpcThreadRunning() override { return ipcRunning.load(); }
    bool isConnectedToAgent() override { return connected.load(); }
    STATE getCurrentState() override { return state.load(); }

    std::atomic<bool> ipcRunning{true};
    std::atomic<bool> connected{true};
    std::atomic<STATE> state{STATE_DISCONNECTED};
};

// What the client answers the connection manager, and what it was told.
struct ClientControl {
    std::atomic<bool> eventModel{true};
    std::atomic<bool> responseSet{false};
    std::atomic<int> promptsTaken{0};
    std::atomic<int> passwordResets{0};
    std::mutex mutex;
    std::vector<std::pair<std::string, MessageType>> notices;
    // While closed, taking the prompt holds the thread that takes it.
    std::condition_variable gate;
    bool gateClosed = false;
    int held = 0;
};

// The client internals reduced to what the connection manager asks of them.
class StubInternals : public ClientIfcInternal {
public:
    StubInternals(ClientIfcBase* owner, ClientControl& control) : ClientIfcInternal(owner), m_control(control) {}
    void Init() override {}
    bool isUsingEventModel() override { return m_control.eventModel.load(); }
    bool isUserResponseSet() override { return m_control.responseSet.load(); }
    bool isEventShutdown() override { return false; }
    ConnectPromptInfo getConnectPromptInfo() override
    {
        ++m_control.promptsTaken;
        std::unique_lock<std::mutex> lock(m_control.mutex);
        if (m_control.gateClosed) {
            ++m_control.held;
            m_control.gate.wait(lock, [this] { return !m_control.gateClosed; });
        }
        return ConnectPromptInfo(std::string());
    }
    void resetConnectPromptPasswordData() override { ++m_control.passwordResets; }
    // No event queue behind these internals: a state reported by the work of an event goes nowhere.
    void setState(VPNState, VPNState, VPNSubState, bool, bool, bool) override {}
    void notice(CUserNoticeData& data) override
    {
        std::lock_guard<std::mutex> guard(m_control.mutex);
        m_control.notices.emplace_back(data.m_text, data.m_type);
    }

private:
    ClientControl& m_control;
};

class TestClient : public ClientIfcBase {
public:
    ~TestClient() override { closeApplicationCallbacks(); }
    void StatsCB(VPNStats&) override {}
    void StateCB(VPNState, VPNSubState, std::string) override {}
    void BannerCB(const std::string&) override {}
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void ServiceReadyCB() override {}
    void UserPromptCB(ConnectPromptInfo&) override {}
    void CertBlockedCB(const std::string&) override {}
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override {}
    void EventNotificationInternalCB(const std::shared_ptr<CEventNotificationTlv>&) override {}
};

// The answer path with no gateway connection behind it says so: the record
// that shows the user-response event reached it.
const std::string kAnswered = "Unknown Connection Type (0)";

// The records of work that is built: an initiation without preferences fails
// and is logged by the thread with the operation's name; both clean-ups of a
// request end in the cancel of its authentication.
const std::string kInitiated = "ConnectMgr::initiateConnect";
// A poll of a record without a polling limit finds the time over and tells the user.
const std::string kPolled = "Your browser authentication was not completed in the required time.";
const std::string kCancelled = "Authentication cancelled";

class ConnectMgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, CExecutionContext::CreateMultitonInstance(
                         m_context, CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER));
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            return std::make_unique<StubInternals>(owner, m_control);
        });
        m_client = std::make_unique<TestClient>();
        m_agent = std::make_unique<FakeAgent>(m_client.get());
        MakeManager();
    }
    void TearDown() override
    {
        StopThread();
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
        ConnectMgr::SetWaitDivisorForTesting(1);
        if (m_context != nullptr)
            m_context->releaseInstance();
    }
    void MakeManager()
    {
        StopThread();
        m_mgr.reset();
        m_mgr = std::make_unique<ConnectMgr>(*m_client, *m_agent);
        // As the attach does: the timers go on the context.
        ASSERT_EQ(0, m_mgr->acquireContext());
    }
    void StartThread()
    {
        m_thread = std::make_unique<ApiThread>(m_mgr.get(), "test-connect");
        ASSERT_TRUE(m_thread->StartThread());
        ASSERT_EQ(0, m_mgr->WaitForConnectThreadToStart());
    }
    void StopThread()
    {
        if (!m_thread)
            return;
        m_mgr->stopEventLoop();
        m_thread->JoinThread();
        m_thread.reset();
    }
    size_t Count(const std::string& text)
    {
        size_t count = 0;
        for (const auto& record : m_log->Records())
            count += record.text.find(text) != std::string::npos ? 1 : 0;
        for (const auto& notice : Notices())
            count += notice.first.find(text) != std::string::npos ? 1 : 0;
        return count;
    }
    bool WaitForRecord(const std::string& text, size_t times = 1)
    {
        return WaitUntil([&] { return Count(text) >= times; });
    }
    void ClearRecords()
    {
        m_log->Clear();
        std::lock_guard<std::mutex> guard(m_control.mutex);
        m_control.notices.clear();
    }
    std::vector<std::pair<std::string, MessageType>> Notices()
    {
        std::lock_guard<std::mutex> guard(m_control.mutex);
        return m_control.notices;
    }

    ScopedLogCapture m_log;
    TestLogFront m_front;
    CExecutionContext* m_context = nullptr;
    ClientControl m_control;
    std::unique_ptr<TestClient> m_client;
    std::unique_ptr<FakeAgent> m_agent;
    std::unique_ptr<ConnectMgr> m_mgr;
    std::unique_ptr<ApiThread> m_thread;
};

// Every id in every agent state: handled (it reaches the operation behind it)
// or dropped (with its record, or silently for ids nothing queues).
TEST_F(ConnectMgrTest, EventTableInEveryAgentState)
{
    const std::set<STATE> kAll = {STATE_CONNECTING,   STATE_CONNECTED,     STATE_RECONNECTING, STATE_DISCONNECTING,
                                  STATE_DISCONNECTED, STATE_PAUSING,       STATE_PAUSED,       STATE_AUTHENTICATING,
                                  STATE_SSOPOLLING,   STATE_UNDEFINED};
    struct Row {
        unsigned id;
        std::set<STATE> handledIn;
        std::string handled; // record showing it was handled; empty: no record at all
        std::string dropped; // the drop record's text before the state number
    };
    const std::vector<Row> rows = {
        {0, {STATE_DISCONNECTED}, kInitiated, "Connect event encountered in unexpected state: "},
        {1, {STATE_DISCONNECTED, STATE_AUTHENTICATING}, kAnswered,
         "User response event encountered in unexpected state: "},
        {2, kAll, kCancelled, ""},
        // The queued redirect reaches its handler, which refuses its empty body.
        {4, kAll, "Invoked Function: ConnectMgr::processRedirectIpcMessage", ""},
        {5, kAll, "", ""},
        {6, kAll, kCancelled, ""},
        {7, kAll, "Backup server event set with no backup servers", ""},
        {8, kAll, "", ""},
        {9, {STATE_DISCONNECTED, STATE_AUTHENTICATING}, kInitiated,
         "Change tunnel group event encountered in unexpected state: "},
        {10, kAll, "", ""},
        {11, kAll, kPolled, ""},
        {13, kAll, "Unknown event id.", ""},
    };
    // Queued after each id: once it is handled, so is the id before it.
    const std::string sentinel = kPolled;
    for (const Row& row : rows) {
        for (STATE state : kAll) {
            SCOPED_TRACE("id " + std::to_string(row.id) + " state " + std::to_string(state));
            MakeManager();
            ClearRecords();
            m_agent->state = state;
            m_mgr->setConnectRequestActive(true);
            if (row.id == 4) {
                CIpcMessage* message = nullptr;
                ASSERT_EQ(0, CIpcMessage::buildIpcMessage(message, 0, IPC_MSG_REDIRECT,
                                                          IpcCatalogueType(IPC_MSG_REDIRECT), CIpcResponseInfo(),
                                                          false));
                ASSERT_EQ(0, m_mgr->addIpcMessage(message));
                message->destroyIpcMessage();
            }
            StartThread();
            const int promptsBefore = m_control.promptsTaken.load();
            ASSERT_TRUE(m_mgr->activateConnectEvent(static_cast<ConnectMgr::ConnectEventId>(row.id)));
            ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventSsoPoll));
            ASSERT_TRUE(WaitForRecord(sentinel, row.id == 11 ? 2 : 1));
            StopThread();

            const bool handled = row.handledIn.count(state) != 0;
            if (!row.handled.empty() && row.handled != sentinel) {
                EXPECT_EQ(handled ? 1u : 0u, Count(row.handled));
            }
            if (!row.dropped.empty()) {
                EXPECT_EQ(handled ? 0u : 1u, Count(row.dropped + std::to_string(state)));
            }
            if (row.id == 1) {
                EXPECT_EQ(handled ? 1 : 0, m_control.promptsTaken.load() - promptsBefore);
            }
            if (row.handled.empty()) {
                EXPECT_EQ(0u, Count("Unknown event id."));
                EXPECT_EQ(0u, Count("is not available")) << m_log->All();
                EXPECT_EQ(1u, Count(kPolled)) << m_log->All(); // the sentinel's alone
            }
        }
    }
}

// An application may connect again as soon as it hears Disconnected; the
// ended request's clean-up, still queued or running, must not end the new one:
// neither its cancel nor the Disconnected the cancel reports, which the client
// hands back as a completion.
TEST_F(ConnectMgrTest, TheCleanUpOfAnEndedRequestLeavesANewerRequestRunning)
{
    const std::string kSkipped = "\"Connect request active\" flag is no longer set";
    for (const bool connectAgain : {true, false}) {
        SCOPED_TRACE(connectAgain ? "connect again before the clean-up" : "no new request");
        MakeManager();
        ClearRecords();
        m_agent->state = STATE_DISCONNECTED;
        StartThread();
        {
            std::lock_guard<std::mutex> guard(m_control.mutex);
            m_control.gateClosed = true;
            m_control.held = 0;
        }
        // The thread is held in an answer while the request ends and, in one row, another begins.
        ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventUserResponse));
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> guard(m_control.mutex);
            return m_control.held == 1;
        }));
        m_mgr->setConnectRequestActive(true);
        m_mgr->setConnectRequestComplete(true);
        if (connectAgain) {
            ASSERT_TRUE(m_mgr->connectRequest("gateway.example.test", true, true));
        }
        {
            std::lock_guard<std::mutex> guard(m_control.mutex);
            m_control.gateClosed = false;
        }
        m_control.gate.notify_all();
        ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventSsoPoll));
        ASSERT_TRUE(WaitForRecord(kPolled));
        StopThread();

        EXPECT_EQ(connectAgain ? 0u : 1u, Count(kCancelled)) << m_log->All();
        if (connectAgain) {
            EXPECT_EQ(0u, Count(kSkipped)) << m_log->All();
            EXPECT_EQ(1u, Count(kInitiated)) << m_log->All();
        }
    }
}

TEST_F(ConnectMgrTest, TheCleanUpsDisconnectDoesNotCompleteARequestMadeDuringIt)
{
    const std::string kSkipped = "\"Connect request active\" flag is no longer set";
    m_agent->state = STATE_DISCONNECTED;
    StartThread();
    {
        std::lock_guard<std::mutex> guard(m_control.mutex);
        m_control.gateClosed = true;
    }
    // The clean-up's cancel asks for the prompt before it reports Disconnected: it is held there.
    m_mgr->setConnectRequestActive(true);
    ASSERT_TRUE(m_mgr->setConnectRequestComplete(true));
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> guard(m_control.mutex);
        return m_control.held == 1;
    }));
    ASSERT_TRUE(m_mgr->connectRequest("gateway.example.test", true, true));
    // What the client does with the Disconnected the cancel reports.
    EXPECT_FALSE(m_mgr->setConnectRequestComplete(true));
    EXPECT_TRUE(m_mgr->isConnectRequestActive());
    {
        std::lock_guard<std::mutex> guard(m_control.mutex);
        m_control.gateClosed = false;
    }
    m_control.gate.notify_all();
    ASSERT_TRUE(WaitForRecord(kInitiated)) << m_log->All();
    ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventSsoPoll));
    ASSERT_TRUE(WaitForRecord(kPolled));
    StopThread();
    EXPECT_EQ(1u, Count(kCancelled)) << m_log->All();
    EXPECT_EQ(0u, Count(kSkipped)) << m_log->All();
}

TEST_F(ConnectMgrTest, ConnectEventWithoutActiveRequestIsSkipped)
{
    m_agent->state = STATE_DISCONNECTED;
    StartThread();
    ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventConnect));
    EXPECT_TRUE(WaitForRecord("\"Connect request active\" flag is no longer set"));
    StopThread();
    EXPECT_EQ(0u, Count(kInitiated));
}

// Ids 0 and 1, then the stop, all queued before the thread wakes: the stop is
// taken first, 0 and 1 are still handled in that pass, then the thread ends.
TEST_F(ConnectMgrTest, StopQueuedBehindConnectAndResponseEndsAfterTheirPass)
{
    m_agent->connected = false; // keeps the ids queued
    m_agent->state = STATE_DISCONNECTED;
    m_mgr->setConnectRequestActive(true);
    StartThread();
    ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventConnect));
    ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventUserResponse));
    ASSERT_TRUE(m_mgr->stopEventLoop());
    m_agent->connected = true;
    ASSERT_TRUE(WaitUntil([&] { return !m_thread->IsRunning(); }));
    const auto records = m_log->Records();
    int connectAt = -1;
    int responseAt = -1;
    for (size_t i = 0; i < records.size(); ++i) {
        if (connectAt < 0 && records[i].text.find(kInitiated) != std::string::npos)
            connectAt = static_cast<int>(i);
        if (responseAt < 0 && records[i].text.find(kAnswered) != std::string::npos)
            responseAt = static_cast<int>(i);
    }
    EXPECT_GE(connectAt, 0) << m_log->All();
    EXPECT_GT(responseAt, connectAt) << m_log->All();
    EXPECT_EQ(1, m_control.promptsTaken.load());
    // Nothing is left: the thread is gone and takes nothing more.
    EXPECT_FALSE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventConnect));
    m_thread->JoinThread();
    m_thread.reset();
}

TEST_F(ConnectMgrTest, EventsWaitForTheAgentAndRunWithinTheLoopBoundAfterItReturns)
{
    m_agent->connected = false;
    StartThread();
    ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventSsoPoll));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, Count(kPolled));
    const auto back = Clock::now();
    m_agent->connected = true;
    ASSERT_TRUE(WaitForRecord(kPolled));
    // The loop wakes at least every 2000 ms; allow for a loaded machine.
    EXPECT_LT(Clock::now() - back, 3000ms);
}

TEST_F(ConnectMgrTest, ActivateConnectEventOnlyWhileTheThreadRuns)
{
    struct Row {
        ConnectMgr::ConnectEventId id;
        bool logged;
    } rows[] = {{ConnectMgr::ConnectEventConnect, true},
                {ConnectMgr::ConnectEventDisconnected, false},
                {ConnectMgr::ConnectEventStop, false}};
    const std::string refusal = "NULL object. Cannot establish a connection at this time.";
    for (int phase = 0; phase < 2; ++phase) {
        SCOPED_TRACE(phase == 0 ? "before the thread" : "after the thread");
        if (phase == 1) {
            StartThread();
            StopThread();
        }
        for (const Row& row : rows) {
            m_log->Clear();
            EXPECT_FALSE(m_mgr->activateConnectEvent(row.id));
            EXPECT_EQ(row.logged ? 1u : 0u, Count(refusal)) << row.id;
        }
    }
}

TEST_F(ConnectMgrTest, ThreadStartingAfterTheStartWaitEndsAtOnce)
{
    ConnectMgr::SetWaitDivisorForTesting(40); // 8000 ms become 200 ms
    EXPECT_EQ(EVENT_ERROR_WAIT_TIMEOUT, m_mgr->WaitForConnectThreadToStart());
    m_thread = std::make_unique<ApiThread>(m_mgr.get(), "test-connect");
    ASSERT_TRUE(m_thread->StartThread());
    EXPECT_TRUE(WaitForRecord("Can't set thread start event"));
    EXPECT_TRUE(WaitUntil([&] { return !m_thread->IsRunning(); }));
    EXPECT_EQ(CONNECTMGR_ERROR_BAD_HANDLE, m_mgr->WaitForConnectThreadToStart());
    m_thread->JoinThread();
    m_thread.reset();
    // A new thread of the same manager starts once its start event is made again.
    ConnectMgr::SetWaitDivisorForTesting(1);
    ASSERT_EQ(0, m_mgr->createThreadStartEvent());
    StartThread();
}

TEST_F(ConnectMgrTest, IdleTimerDurationByPromptTypeAndGatewayValue)
{
    struct Row {
        ConnectPromptType type;
        unsigned gatewaySeconds;
        unsigned long expectedMs; // 0: not armed
    } rows[] = {
        {CONNECT_PROMPT_CREDENTIALS, 0, 180000},
        {CONNECT_PROMPT_CREDENTIALS, 20, 20000},
        {CONNECT_PROMPT_CREDENTIALS, 4294968, 180000}, // 4294968000 ms do not fit 32 bits
        {CONNECT_PROMPT_MESSAGE_CONTINUE, 0, 0},
        {CONNECT_PROMPT_MESSAGE_CONTINUE, 20, 0},
        {CONNECT_PROMPT_MESSAGE_CONTINUE, 4294968, 0},
        {CONNECT_PROMPT_SSO_FORM, 0, 1800000},
        {CONNECT_PROMPT_SSO_FORM, 20, 20000},
        {CONNECT_PROMPT_SSO_FORM, 4294968, 1800000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type) + " gateway " + std::to_string(row.gatewaySeconds));
        m_mgr->cancelAuthIdleTimer();
        m_mgr->ConnectIfcDataForTesting().m_authIdleTimeout = row.gatewaySeconds;
        ConnectPromptInfo prompt{std::string()};
        prompt.setConnectPromptType(row.type);
        m_mgr->onUserPromptRequested(prompt);
        EXPECT_EQ(row.expectedMs != 0, m_mgr->IsAuthIdleTimerRunningForTesting());
        if (row.expectedMs != 0) {
            const unsigned long remaining = m_mgr->AuthIdleTimerRemainingMsForTesting();
            EXPECT_LE(remaining, row.expectedMs);
            EXPECT_GT(remaining, row.expectedMs - 2000);
        }
    }
    m_mgr->cancelAuthIdleTimer();
    EXPECT_FALSE(m_mgr->IsAuthIdleTimerRunningForTesting());
}

TEST_F(ConnectMgrTest, IdleTimerExpiryCancelsTheAuthentication)
{
    StartThread();
    ConnectMgr::SetWaitDivisorForTesting(1000); // 180000 ms become 180 ms
    ConnectPromptInfo prompt{std::string()};
    prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    m_mgr->onUserPromptRequested(prompt);
    ASSERT_TRUE(WaitForRecord("AuthIdleTimer fired"));
    EXPECT_TRUE(WaitForRecord(kCancelled));
    EXPECT_FALSE(m_mgr->IsAuthIdleTimerRunningForTesting());
}

TEST_F(ConnectMgrTest, PollTimerExpiryQueuesThePollEvent)
{
    StartThread();
    ConnectMgr::SetWaitDivisorForTesting(30); // 3000 ms become 100 ms
    ASSERT_EQ(0, m_mgr->startAuthPollTimer());
    EXPECT_TRUE(WaitForRecord(kPolled));
    EXPECT_FALSE(m_mgr->IsAuthPollTimerRunningForTesting());
}

// Other threads start and stop both timers while the connect thread checks
// and fires them; under ThreadSanitizer a stop that raced the timer
// processing would show.
TEST_F(ConnectMgrTest, TimersStoppedFromOtherThreadsWhileTheThreadFiresThem)
{
    StartThread();
    ConnectMgr::SetWaitDivisorForTesting(3000); // idle 60 ms, poll 1 ms
    ConnectPromptInfo prompt{std::string()};
    prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    auto idle = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300; ++i) {
            m_mgr->onUserPromptRequested(prompt);
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
            m_mgr->cancelAuthIdleTimer();
        }
    });
    auto poll = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300; ++i) {
            m_mgr->startAuthPollTimer();
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
            m_mgr->stopAuthPollTimer();
        }
    });
    ASSERT_EQ(std::future_status::ready, idle.wait_for(30s));
    ASSERT_EQ(std::future_status::ready, poll.wait_for(30s));
    m_mgr->stopAuthPollTimer();
    m_mgr->cancelAuthIdleTimer();
    EXPECT_FALSE(m_mgr->IsAuthIdleTimerRunningForTesting());
    EXPECT_FALSE(m_mgr->IsAuthPollTimerRunningForTesting());
    EXPECT_EQ(0u, Count("Timer running list contains"));
}

TEST_F(ConnectMgrTest, WaitForUserResponse)
{
    struct Row {
        const char* name;
        bool eventModel;
        bool answeredBefore;
        bool answeredAfter;
        long expected;
    } rows[] = {
        {"event model, answered before", true, true, false, 0},
        {"event model, answered during the wait", true, false, true, 0},
        {"no event model, answered", false, true, false, 0},
        {"no event model, unanswered", false, false, false, CONNECTMGR_ERROR_UNEXPECTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_control.eventModel = row.eventModel;
        m_control.responseSet = row.answeredBefore;
        {
            std::lock_guard<std::mutex> guard(m_control.mutex);
            m_control.notices.clear();
        }
        auto waiter = std::async(std::launch::async, [&] { return m_mgr->waitForUserResponse(); });
        if (row.answeredAfter) {
            EXPECT_EQ(std::future_status::timeout, waiter.wait_for(100ms));
            m_control.responseSet = true;
            m_mgr->activateUserResponseEvent();
        }
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(5s));
        EXPECT_EQ(row.expected, waiter.get());
        const auto notices = Notices();
        if (row.expected != 0) {
            ASSERT_EQ(1u, notices.size());
            EXPECT_EQ("Programming error: Banner response has not been set.", notices[0].first);
            EXPECT_EQ(MSGTYPE_WARN, notices[0].second);
        } else {
            EXPECT_TRUE(notices.empty());
        }
    }
}

// A detach stops the loop while the connect thread is in one of its waits:
// each wait returns within a bound, also one that begins after the stop.
TEST_F(ConnectMgrTest, StopEndsEveryWaitOfTheConnectThread)
{
    struct Row {
        const char* name;
        std::function<long(ConnectMgr&)> wait;
    } rows[] = {
        {"user response", [](ConnectMgr& mgr) { return mgr.waitForUserResponse(); }},
        {"tunnel initiation",
         [](ConnectMgr& mgr) {
             const long rc = mgr.createTunnelInitiationCompletionEvent();
             return rc != 0 ? rc : mgr.waitForTunnelInitiationCompletion(180000);
         }},
    };
    for (const Row& row : rows) {
        for (bool stopFirst : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (stopFirst ? ", stop first" : ", stop during the wait"));
            MakeManager();
            StartThread();
            if (stopFirst)
                m_mgr->stopEventLoop();
            auto waiter = std::async(std::launch::async, [&] { return row.wait(*m_mgr); });
            if (!stopFirst) {
                EXPECT_EQ(std::future_status::timeout, waiter.wait_for(100ms));
                m_mgr->stopEventLoop();
            }
            EXPECT_EQ(std::future_status::ready, waiter.wait_for(2s));
            waiter.get();
            const auto joinStart = Clock::now();
            m_thread->JoinThread();
            m_thread.reset();
            EXPECT_LT(Clock::now() - joinStart, 1000ms);
        }
    }
}

// The loop waits up to 2000 ms for its event; a stop ends that wait at once.
TEST_F(ConnectMgrTest, StopEndsTheLoopWaitAtOnce)
{
    StartThread();
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    StopThread();
    EXPECT_LT(Clock::now() - start, 1000ms);
}

TEST_F(ConnectMgrTest, LoopEndsWhenTheIpcThreadStops)
{
    StartThread();
    m_agent->ipcRunning = false;
    EXPECT_TRUE(WaitUntil([&] { return !m_thread->IsRunning(); }));
    EXPECT_FALSE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventConnect));
}

TEST_F(ConnectMgrTest, AccessorsKeepTheirPairsTogether)
{
    m_mgr->setVpnDisconnectReason(static_cast<VPNDisconnectReason>(5));
    EXPECT_EQ(5u, static_cast<unsigned>(m_mgr->getVpnDisconnectReason()));
    EXPECT_EQ(0u, static_cast<unsigned>(m_mgr->getVpnDisconnectReason()));

    m_mgr->setAuthCancelled(true);
    m_mgr->setConnectRequestActive(true);
    EXPECT_FALSE(m_mgr->isAuthCancelled()); // a new request clears the cancel

    m_mgr->setConnectHostCurrent("backup.example.com");
    m_mgr->SetConnectHost("vpn.example.com");
    EXPECT_EQ("vpn.example.com", m_mgr->getConnectHost());
    EXPECT_EQ("vpn.example.com", m_mgr->GetConnectHostCurrent());

    EXPECT_TRUE(m_mgr->isLastConnectType(CONNECT_PROMPT_CREDENTIALS));
    m_mgr->setLastConnectType(CONNECT_PROMPT_NONE);
    EXPECT_TRUE(m_mgr->isLastConnectType(CONNECT_PROMPT_NONE));
}

// Proxy credentials from the application reach the record on the connect
// thread only, as the manager's own copy; without a connect thread (the
// non-event model) the caller's thread is the login's and they go in at once.
TEST_F(ConnectMgrTest, ProxyCredentialsReachTheRecordOnTheConnectThread)
{
    ProxyIfc proxy(PROXY_TYPE_BASIC, false);
    proxy.m_host = "proxy.test";
    m_mgr->setProxyCredentials(proxy);
    proxy.m_host = "changed.test";
    EXPECT_EQ(nullptr, m_mgr->ConnectIfcDataForTesting().getProxy());
    StartThread();
    ASSERT_TRUE(m_mgr->activateConnectEvent(ConnectMgr::ConnectEventSsoPoll));
    ASSERT_TRUE(WaitForRecord(kPolled));
    StopThread();
    ASSERT_NE(nullptr, m_mgr->ConnectIfcDataForTesting().getProxy());
    EXPECT_EQ("proxy.test", m_mgr->ConnectIfcDataForTesting().getProxy()->m_host);

    m_control.eventModel = false;
    proxy.m_host = "direct.test";
    m_mgr->setProxyCredentials(proxy);
    ASSERT_NE(nullptr, m_mgr->ConnectIfcDataForTesting().getProxy());
    EXPECT_EQ("direct.test", m_mgr->ConnectIfcDataForTesting().getProxy()->m_host);
}

} // namespace

}  // namespace connect_mgr_test
