// Headend selection against loopback peers in a private network namespace:
// each candidate is a delaying relay on its own loopback address in front of
// one HTTP responder, so the round-trip times are known. The client is a
// double that records what the selection reports.
#include "connect/CHeadendSelection.h"
// Before the peers' headers: <sys/mount.h> defines BLOCK_SIZE.
#include "crypto/CSingletonObfuscationMgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "DelayRelay.h"
#include "SelectionTestSupport.h"
#include "TransportPeers.h"
#include "foundation/ApiThread.h"
#include "api/ClientIfcBase.h"
#include "api/ClientIfcInternal.h"
#include "connect/CSelectionCache.h"
#include "connect/CSelectionThread.h"
#include "foundation/CExecutionContext.h"
#include "proxy/ProxyIfc.h"

namespace {

using namespace selectiontest;
using namespace relaytest;
using Clock = std::chrono::steady_clock;

// Runs whole selections and checks what the client is told, how soon, and whether probes or the
// cache supplied it. SetUp builds the network, a stepped execution context, a recording client and
// the HTTP backend. A test then starts its relays, loads a profile naming their ports, calls Start
// and collects the outcome with Only. Reports come in while the test thread waits, so they pass
// through a locked store. The selection cache exists once per process, so selections must follow
// one another, and each test clears old reports before it waits for new ones.
struct Report {
    unsigned int mode;
    std::vector<std::string> hosts;
    long result;
    std::string realm;
    Clock::time_point at;
    // What creating the cache gave while the report was being delivered: the
    // client may start its next selection right then.
    long cacheCreated;
};

// Hands reports from the delivering thread to the waiting test. The mutex guards the vector, and
// each Add wakes the waiters so that they count again.
class Reports {
public:
    void Add(Report report)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reports.push_back(std::move(report));
        m_changed.notify_all();
    }
    // True as soon as at least count reports are stored, at once if they already are; false when
    // the limit passes first. Reports stay stored after a wait, so without Clear a second
    // selection would be satisfied by the report of the first.
    bool WaitFor(size_t count, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_reports.size() >= count; });
    }
    // Returns a copy, so the caller can go through it without the lock while more reports arrive.
    std::vector<Report> All()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_reports;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reports.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

// The internals reduced to the selection's report.
class ReportingInternals : public ClientIfcInternal {
public:
    ReportingInternals(ClientIfcBase* owner, Reports& reports) : ClientIfcInternal(owner), m_reports(reports) {}
    void Init() override {}
    void AHSSelectedHost(unsigned int mode, const std::vector<std::string>& hosts, long result,
                         const std::string& realm) override
    {
        // Tries to create the cache from inside the callback. 0 shows that the selection gave up
        // its own hold before reporting. The instance goes back at once, because keeping it would
        // make the next selection fail with SELECTIONCACHE_ERROR_ALREADY_INITIALIZED.
        CSelectionCache* cache = nullptr;
        const long created = CSelectionCache::createSingletonInstance(cache);
        if (cache != nullptr)
            cache->releaseInstance();
        m_reports.Add({mode, hosts, result, realm, Clock::now(), created});
    }

private:
    Reports& m_reports;
};

const std::string kSelectionOn = "<EnableAutomaticServerSelection>true</EnableAutomaticServerSelection>";
// The same two addresses as the records that Cache stores, port included, each closed by a
// semicolon.
const std::string kKnown = "east.example.com;west.example.com:8443;";

std::string Entry(const std::string& name, const std::string& address)
{
    return "<HostEntry><HostName>" + name + "</HostName><HostAddress>" + address + "</HostAddress></HostEntry>\n";
}

// A report as the log keeps it: one record, its line breaks written as spaces.
std::string Logged(std::string text)
{
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

std::string At(const std::string& address, int port)
{
    return address + ":" + std::to_string(port);
}

class HeadendSelectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HVX_REQUIRE_SANDBOX();
        // The network the cache knows this machine by.
        ASSERT_NO_FATAL_FAILURE(EnterCorpNetwork(m_namespace, m_resolvConf));

        // Execution context 0 and a thread that steps it, as the IPC thread does.
        ASSERT_EQ(CExecutionContext::CreateMultitonInstance(m_context, CExecutionContext::INSTANCE_ID_API), 0);
        // The context needs a thread of its own because the test thread blocks in WaitFor and
        // JoinThread. The loop looks at m_stop between waits only, so TearDown sets the flag
        // before it joins.
        m_stepper = std::thread([this] {
            while (!m_stop)
                m_context->WaitOnTimersAndEvents(20UL, false);
        });
        // Installed before m_client is built, so that the client's internals are the recording
        // ones. The lambda captures the fixture and must be taken out again before the fixture
        // goes.
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            return std::make_unique<ReportingInternals>(owner, m_reports);
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        // Proxy credentials are kept protected, as the client does.
        ASSERT_EQ(CSingletonObfuscationMgr::createSingletonInstance(m_obfuscation), 0);
        unsigned keyRef = 0;
        ASSERT_EQ(m_obfuscation->GenerateSymmetricKey(keyRef), 0);
        // Each relay is given this responder's port, so it has to listen before the first call of
        // Relay.
        ASSERT_TRUE(m_backend.Start("127.0.0.1"));
    }
    // The order matters. The selection's thread uses the client, so it is joined before the client
    // goes, and the stepper uses m_context, so it is joined before the context is released. The
    // null and joinable checks cover a SetUp that stopped halfway, since TearDown runs then too.
    void TearDown() override
    {
        WaitForSelectionEnd();
        m_client.reset();
        SetClientIfcInternalFactoryForTesting(nullptr);
        if (m_obfuscation != nullptr)
            m_obfuscation->releaseInstance();
        m_stop = true;
        if (m_stepper.joinable())
            m_stepper.join();
        if (m_context != nullptr)
            m_context->releaseInstance();
        m_preferences.Release();
        HvxNetworkStateSetResolverSourcesForTesting(nullptr, nullptr);
    }

    // A relay on address answering after delayMs (never, when silentMs is set).
    DelayRelay& Relay(const std::string& address, int delayMs, int silentMs = 0)
    {
        // The vector holds pointers, so the returned reference stays valid when later relays make
        // it grow.
        m_relays.push_back(std::make_unique<DelayRelay>(m_backend.Port(), delayMs, silentMs));
        EXPECT_TRUE(m_relays.back()->Start(address)) << address;
        return *m_relays.back();
    }
    // Sums over all relays; a test compares the total before and after a selection to prove that
    // nothing was probed.
    int RelayConnections() const
    {
        int total = 0;
        for (const auto& relay : m_relays)
            total += relay->Connections();
        return total;
    }

    // Starts a selection as the client internals do; 0 or the constructor's code.
    long Start(unsigned int mode, const std::string& lastHost, ProxyIfc* proxy = nullptr)
    {
        // The selection before must have ended, since its thread is replaced below and two
        // selections cannot hold the cache together.
        WaitForSelectionEnd();
        long result = 0;
        auto* selection = new CHeadendSelection(m_client.get(), lastHost, mode, result);
        // The constructor reports failure through result. Nothing has taken over the selection or
        // the proxy at this point, so both are deleted here and no thread is started.
        if (result != 0) {
            delete selection;
            delete proxy;
            return result;
        }
        selection->SetProxy(proxy != nullptr ? proxy : new ProxyIfc(PROXY_TYPE_NONE, false));
        m_thread = std::make_unique<ApiThread>(selection, "test-ahs");
        EXPECT_TRUE(m_thread->StartThread());
        return 0;
    }
    // Does nothing when no thread was started or it has been joined already, so Start, Only and
    // TearDown can all call it freely.
    void WaitForSelectionEnd()
    {
        if (m_thread)
            m_thread->JoinThread();
        m_thread.reset();
    }
    // The one report of a selection, waited for at most limit.
    Report Only(std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        // Waits for the report first, then for the thread, and counts last, so a second report
        // sent while the selection winds down is caught as well. The checks are EXPECT because a
        // fatal assertion cannot be used in a function that returns a value; with no report the
        // caller gets a zeroed one.
        EXPECT_TRUE(m_reports.WaitFor(1, limit)) << "no report";
        WaitForSelectionEnd();
        const std::vector<Report> all = m_reports.All();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? Report{} : all.front();
    }
    // Stores a measurement of east and west for the current network.
    void Cache(unsigned int eastRtt, unsigned int westRtt)
    {
        CSelectionCache* cache = nullptr;
        // Succeeds only while no selection holds the cache, so Cache belongs between selections.
        ASSERT_EQ(CSelectionCache::createSingletonInstance(cache), 0);
        CCacheEntry entry({CHeadendRTT("east.example.com", eastRtt), CHeadendRTT("west.example.com:8443", westRtt)});
        entry.SetKnownHeadends(kKnown);
        // EXPECT rather than ASSERT: an early return would skip the release below and leave the
        // cache held for whatever runs next.
        EXPECT_EQ(cache->AddEntry(entry), 0);
        cache->releaseInstance();
    }

    ScopedLogCapture m_log;
    TestLogFront m_front;
    PrivateNetNamespace m_namespace;
    ScopedTempDir m_folder;
    // Initialised from m_folder, which therefore has to be declared before it.
    const std::string m_resolvConf = m_folder / "resolv.conf";
    LoadedPreferences m_preferences;
    CExecutionContext* m_context = nullptr;
    CSingletonObfuscationMgr* m_obfuscation = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_stepper;
    Reports m_reports;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<ApiThread> m_thread;
    HttpResponder m_backend;
    // Declared after m_backend and so destroyed before it: no relay outlives the responder it
    // forwards to.
    std::vector<std::unique_ptr<DelayRelay>> m_relays;
};

TEST_F(HeadendSelectionTest, FastestAnswerComesFirstAndIsCachedForTheNetwork)
{
    // Profile order differs from speed order; the gaps stay wider than a
    // loaded sanitizer build's scheduling delays.
    const DelayRelay& slow = Relay("127.0.0.2", 800);
    const DelayRelay& fast = Relay("127.0.0.3", 10);
    const DelayRelay& middle = Relay("127.0.0.4", 400);
    // The relays are started first because the profile needs their ports. Profile order gives 800,
    // 10 and 400 ms, so the expected result is Bravo, Charlie, Alpha.
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn, Entry("Alpha", At("127.0.0.2", slow.Port())) +
                                                                  Entry("Bravo", At("127.0.0.3", fast.Port())) +
                                                                  Entry("Charlie", At("127.0.0.4", middle.Port()))));
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(Start(0, "alpha"), 0);
    const Report report = Only();
    EXPECT_LT(report.at - started, std::chrono::milliseconds(7000)) << "within the budget";
    EXPECT_EQ(report.mode, 0u);
    // Despite its name this code marks the good outcome of a fresh measurement: the order was
    // found and stored. The repeat below gets 0 because it has nothing new to store.
    EXPECT_EQ(report.result, HEADENDSELECTION_ERROR_ADDED_TO_CACHE);
    EXPECT_EQ(report.hosts, (std::vector<std::string>{At("127.0.0.3", fast.Port()), At("127.0.0.4", middle.Port()),
                                                      At("127.0.0.2", slow.Port())}));
    EXPECT_TRUE(m_log->Contains("OGS Sending test ping to 127.0.0.2:" + std::to_string(slow.Port())));
    EXPECT_TRUE(m_log->Contains("Selected '" + At("127.0.0.3", fast.Port()) + "' as the optimal server."));
    EXPECT_EQ(report.cacheCreated, 0) << "the cache is given back before the result is delivered";

    // The same network again: the cached measurement, not one probe.
    const int probes = RelayConnections();
    m_log->Clear();
    m_reports.Clear();
    ASSERT_EQ(Start(0, "alpha"), 0);
    const Report again = Only();
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.hosts, report.hosts);
    // An unchanged total over all relays shows that the second answer came without any connection.
    EXPECT_EQ(RelayConnections(), probes);
    EXPECT_TRUE(m_log->Contains("Results obtained from OGS cache. No ping tests were performed."));
}

TEST_F(HeadendSelectionTest, CandidatesThatDoNotAnswerAreLeftOut)
{
    const DelayRelay& answering = Relay("127.0.0.2", 10);
    // A free port has no listener, so connecting to it is refused at once instead of running into
    // a timeout.
    const std::string refusing = At("127.0.0.5", LoopbackServer::FreePort());
    struct Case {
        const char* what;
        std::string hosts;
        std::vector<std::string> selected;
        long result;
    };
    const std::vector<Case> cases = {
        {"one of three answers",
         Entry("Answering", At("127.0.0.2", answering.Port())) + Entry("Refusing", refusing) +
             Entry("Unknown", "nosuch.invalid"),
         {At("127.0.0.2", answering.Port())},
         HEADENDSELECTION_ERROR_ADDED_TO_CACHE},
        // Nothing measured: the last headend alone.
        {"none answers", Entry("Refusing", refusing) + Entry("Unknown", "nosuch.invalid"), {refusing},
         HEADENDSELECTION_ERROR_SELECTION_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the file that an earlier selection may have left behind.
        std::filesystem::remove(kGlobalFile);
        m_log->Clear();
        m_reports.Clear();
        ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn, c.hosts));
        // The last headend is the refusing one in both cases. While another candidate answers it
        // is left out like any other; when none does, it is the one that is kept.
        ASSERT_EQ(Start(0, "Refusing"), 0);
        const Report report = Only();
        EXPECT_EQ(report.hosts, c.selected);
        EXPECT_EQ(report.result, c.result);
        EXPECT_TRUE(m_log->Contains("OGS: DNS error for nosuch.invalid"));
        EXPECT_TRUE(m_log->Contains("OGS ping timeout or couldn't connect: 127.0.0.5"));
    }
    // The log is cleared at the start of each case, so this reads the report of the last one,
    // where nothing answered.
    EXPECT_TRUE(m_log->Contains(Logged("*** OGS Selection Results ***\n"
                                       "OGS performed for connection attempt. Last server: '" + refusing + "'\n"
                                       "\n"
                                       "Unable to generate search results. Retaining the last server.\n")))
        << m_log->All();
}

TEST_F(HeadendSelectionTest, BudgetTimerDeliversAndTheLateEndChangesNothing)
{
    // Takes the request and answers nothing for longer than the budget.
    const DelayRelay& silent = Relay("127.0.0.2", 0, 9500);
    // The relay stays silent for 9500 ms against a budget of 7000 ms, so the timer has to deliver
    // the report while the probe is still waiting.
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn, Entry("Silent", At("127.0.0.2", silent.Port()))));
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(Start(0, "Silent"), 0);
    // The limit of 9 seconds lies between the budget and the end of the silence, so a report that
    // waited for the relay would come too late. The test does not use Only, which would also wait
    // for the thread to end.
    ASSERT_TRUE(m_reports.WaitFor(1, std::chrono::seconds(9)));
    const Report report = m_reports.All().front();
    // The window around 7000 ms leaves 100 ms for an early timer and 1500 ms for a slow machine,
    // and still closes a full second before the relay gives up.
    EXPECT_GE(report.at - started, std::chrono::milliseconds(6900));
    EXPECT_LT(report.at - started, std::chrono::milliseconds(8500));
    EXPECT_EQ(report.result, HEADENDSELECTION_ERROR_SELECTION_FAILURE);
    EXPECT_EQ(report.hosts, std::vector<std::string>{At("127.0.0.2", silent.Port())});
    EXPECT_EQ(report.cacheCreated, 0) << "free while the probes still run";

    // The selection itself ends when the relay gives up; nothing more reaches the client.
    WaitForSelectionEnd();
    // The thread has been joined, so no further report can follow. The log lines below show that
    // the end of the probes did reach finishAHS again and was turned away there.
    EXPECT_EQ(m_reports.All().size(), 1u);
    EXPECT_TRUE(m_log->Contains("OGS timer expired"));
    EXPECT_TRUE(m_log->Contains("OGS in finishAHS() a second time"));
}

// A candidate that takes the probe and stays silent far beyond the budget:
// once the budget has reported, the probes stop, so the selection's thread
// (which deleting the client or a profile rebuild waits for) ends with it.
TEST_F(HeadendSelectionTest, ASilentHeadendHoldsNothingPastTheBudget)
{
    // A minute of silence, so a selection that waited for its probe would overrun the limit below
    // by far.
    const DelayRelay& silent = Relay("127.0.0.2", 0, 60000);
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn, Entry("Silent", At("127.0.0.2", silent.Port()))));
    ASSERT_EQ(Start(0, "Silent"), 0);
    ASSERT_TRUE(m_reports.WaitFor(1, std::chrono::seconds(12)));
    // The time recorded at delivery, not the time this thread woke up, so the span measured below
    // covers the whole wind-down after the report.
    const Clock::time_point reported = m_reports.All().front().at;
    WaitForSelectionEnd();
    // Far below the minute the silent relay holds a probe.
    EXPECT_LT(Clock::now() - reported, std::chrono::seconds(10));
    EXPECT_EQ(m_reports.All().size(), 1u);
}

TEST_F(HeadendSelectionTest, ReconnectionKeepsTheLastHeadendUnlessAnotherIsClearlyFaster)
{
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn));
    struct Case {
        unsigned int mode;
        unsigned int eastRtt; // east is the last headend; west answers in 100 ms
        const char* first;
        const char* lastLine;
    };
    // The profile sets no improvement, so the default of 20 percent applies, measured against the
    // faster time. With west at 100 ms, east at 110 is 10 percent slower and is kept, while 120 is
    // exactly 20 percent slower and loses its place. At 90 east is the fastest anyway. Mode 0
    // applies no such margin: there 110 already gives way to west.
    const std::vector<Case> cases = {
        {1, 110, "east.example.com", "Retained the last server to maximize the user experience."},
        {1, 120, "west.example.com:8443", "Selected 'west.example.com:8443' as the optimal server."},
        {1, 90, "east.example.com", "Retained the last server to maximize the user experience."},
        {0, 110, "west.example.com:8443", "Selected 'west.example.com:8443' as the optimal server."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", last headend at " + std::to_string(c.eastRtt) + " ms");
        m_log->Clear();
        m_reports.Clear();
        // Stored anew for each case under the same network, so the selection has to use this
        // measurement and not the one from the case before.
        ASSERT_NO_FATAL_FAILURE(Cache(c.eastRtt, 100));
        ASSERT_EQ(Start(c.mode, "East"), 0);
        const Report report = Only();
        ASSERT_EQ(report.hosts.size(), 2u);
        EXPECT_EQ(report.hosts.front(), c.first);
        EXPECT_EQ(report.result, 0) << "from the cache: nothing to save";
        EXPECT_TRUE(m_log->Contains(Logged(std::string(c.lastLine) + "\n"))) << m_log->All();
        EXPECT_FALSE(m_log->Contains("OGS starting thread named")) << "no probe";
        EXPECT_FALSE(m_log->Contains("OGS Sending test ping")) << "no probe";
    }
    // The whole report of the first case.
    m_log->Clear();
    m_reports.Clear();
    ASSERT_NO_FATAL_FAILURE(Cache(110, 100));
    // The last headend is given by its profile name; the report shows the address that belongs to
    // it.
    ASSERT_EQ(Start(1, "East"), 0);
    Only();
    // The table keeps the order of the round-trip times, west at 100 before east at 110, even
    // though the closing line retains east and the client is handed east first.
    EXPECT_TRUE(m_log->Contains(Logged("*** OGS Selection Results ***\n"
                                "OGS performed for reconnection attempt. Last server: 'east.example.com'\n"
                                "\n"
                                "Results obtained from OGS cache. No ping tests were performed.\n"
                                "\n"
                                "Server Address     RTT (ms)\n"
                                "west.example.com:8443     100\n"
                                "east.example.com     110\n"
                                "\n"
                                "Retained the last server to maximize the user experience.\n")))
        << m_log->All();
}

TEST_F(HeadendSelectionTest, RttMetricIsTheSmallestNonZeroSample)
{
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn));
    long result = 0;
    CHeadendSelection owner(m_client.get(), "East", 0, result);
    ASSERT_EQ(result, 0);
    // Built but never started: only its calculation is called. The 3 is the number of probes,
    // which decides below whether a set of samples is complete.
    CHeadendSelection::CSelectionThread probes(owner, URL("east.example.com"), 3, 1000, 1000);
    struct Case {
        std::vector<unsigned int> samples;
        unsigned int metric;
    };
    // With three probes expected, three zeros are a complete set and give 0, whereas two zeros
    // mean that one probe is missing and give 9999. That is also the ceiling: the smallest of
    // 10000 and 12000 still comes out as 9999, and so does an empty set.
    const std::vector<Case> cases = {
        {{30, 12, 50}, 12},
        {{0, 25, 0}, 25},   // a 0 is no measurement
        {{0, 0, 0}, 0},     // unless every probe measured 0
        {{0, 0}, 9999},     // one probe failed to connect
        {{10000, 12000}, 9999},
        {{}, 9999},
    };
    for (const Case& c : cases)
        EXPECT_EQ(probes.calculateRTTMetric(c.samples), c.metric) << testing::PrintToString(c.samples);
}

TEST_F(HeadendSelectionTest, OverlappingSelectionIsRefusedWhileOneHoldsTheCache)
{
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn));
    // The test itself holds the cache here, in place of a selection still under way.
    CSelectionCache* held = nullptr;
    ASSERT_EQ(CSelectionCache::createSingletonInstance(held), 0);
    EXPECT_EQ(Start(0, "East"), SELECTIONCACHE_ERROR_ALREADY_INITIALIZED);
    held->releaseInstance();
    // Can be checked without waiting: the constructor failed, so Start never created a thread that
    // could report.
    EXPECT_TRUE(m_reports.All().empty());
}

TEST_F(HeadendSelectionTest, AuthenticatingProxyAsksForCredentialsThenCarriesThem)
{
    const DelayRelay& gateway = Relay("127.0.0.2", 10);
    ASSERT_NO_FATAL_FAILURE(m_preferences.Start(kSelectionOn, Entry("Gateway", At("127.0.0.2", gateway.Port()))));
    const std::string user = "proxy.user";
    const std::string password = "proxy-pa55word";
    SquidPeer squid;
    ASSERT_TRUE(squid.Start(user, password));
    // Makes a new proxy object for each selection, because Start passes it on or deletes it; one
    // object could not serve both calls.
    auto connectionProxy = [&](bool withCredentials) {
        auto* proxy = new ProxyIfc(PROXY_TYPE_NONE, false);
        proxy->m_host = "127.0.0.1";
        proxy->m_port = std::to_string(squid.Port());
        if (withCredentials) {
            // Comes before the two setters, which keep the credentials protected.
            proxy->createCrypto();
            EXPECT_EQ(proxy->setProxyUser(user), 0);
            EXPECT_EQ(proxy->setProxyPswd(password), 0);
        }
        return proxy;
    };

    ASSERT_EQ(Start(0, "Gateway", connectionProxy(false)), 0);
    const Report refused = Only();
    // The 407 ends this selection early: the client gets the realm to ask the user about, and no
    // hosts.
    EXPECT_EQ(refused.result, HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED);
    EXPECT_EQ(refused.realm, "\"corp\"") << "the realm as the proxy wrote it";
    EXPECT_TRUE(refused.hosts.empty());
    EXPECT_FALSE(m_log->Contains("OGS starting thread named")) << "no probe thread after a 407";

    // The user's answer: a selection for proxy authentication with the credentials.
    m_reports.Clear();
    ASSERT_EQ(Start(3, "Gateway", connectionProxy(true)), 0);
    const Report selected = Only();
    EXPECT_EQ(selected.mode, 3u);
    // Only the request for credentials is ruled out; the exact code is left open, since this part
    // is about the proxy letting the probe through.
    EXPECT_NE(selected.result, HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED);
    EXPECT_EQ(selected.hosts.front(), At("127.0.0.2", gateway.Port()));
    // The test probe went through the proxy to the gateway's https port with
    // the credentials ("proxy.user:proxy-pa55word" in Base64); nothing listens there.
    const std::string tunnel = "CONNECT 127.0.0.2:443 503 Basic%20cHJveHkudXNlcjpwcm94eS1wYTU1d29yZA==";
    // The expected text has %20 where the header has a space between the scheme and the
    // credentials. Finding it in the proxy's own log proves that they were really sent.
    const std::string log = squid.AccessLogWith(tunnel);
    EXPECT_NE(log.find(tunnel), std::string::npos) << log;
}

} // namespace
