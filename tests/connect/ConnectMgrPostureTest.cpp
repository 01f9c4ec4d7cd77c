// The posture module without a gateway: the library form driven through a test
// module that writes down every call, argument and callback; its failures and
// their texts; the progress callback's state moves; the legacy stub's command
// line and argument vector; and the choice of the cached copy. Signatures are
// made with the build's identity and checked against a private install root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "CodesignScript.h"
#include "FakeCertificate.h"
#include "PrivateInstallRoot.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "api/AgentIfc.h"
#include "config/CStoragePath.h"
#include "connect/ConnectMgr.h"
#include "foundation/InstallRoot.h"
#include "gateway/CertObj.h"
#include "gateway/ConnectIfcData.h"
#include "proxy/ProxyIfc.h"
#include "platform/SecKeychain.h"

#if defined(HVX_TEST_QDK) && defined(HVX_TEST_QDK_NORUN) && defined(HVX_TEST_QDK_STUB) && defined(HVX_CODESIGN_IDENTITY)
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the connection manager's posture calls with signed test modules and a stub script, and
// checks what those wrote down. The fixture builds a manager on fake client and agent objects
// inside a private install root, and hands the module and the stub their record files through
// environment variables. A test fills the manager's connection record as a gateway would,
// launches, then compares the recorded lines, the record's error text and state, and the captured
// log. The record belongs to the current manager, so it has to be filled again after a new manager
// is made. The loaded library is shared by the whole process, which is why managers are destroyed
// before the next one is built.
const std::string kTicket = "TICKET-7a1";
// Ticket and token are distinct, recognisable strings, so a test can search the log for either one
// and know which leaked.
const std::string kToken = "PTOKEN-93c";
// The two blanks in this path matter to the stub test: splitting at blanks turns the path into
// three separate arguments.
const std::string kGui = "/Applications/Veltrane/Veltrane Halvex.app/Contents/MacOS/Veltrane Halvex";

using codesign::Quote;

// Stands in for the agent connection: it reports a running IPC thread and a live agent, so a
// manager can be built with no agent process.
class IdleAgent : public AgentIfc {
public:
    explicit IdleAgent(ClientIfcBase* client) : AgentIfc(client) {}
    bool IsIpcThreadRunning() override { return true; }
    bool isConnectedToAgent() override { return true; }
    // Drops the message and returns 0, so nothing leaves the test process.
    long SendIpcMessageToAgent(CIpcMessage&) override { return 0; }
};

// Owns everything a manager refers to. The manager takes references to the client and the agent,
// so both must outlive it; TearDown releases them in that order.
class PostureTest : public ::testing::Test {
protected:
    // A skip or a failed assertion leaves here early, yet TearDown still runs, so TearDown has to
    // cope with members that were not set.
    void SetUp() override
    {
        if (!PrivateInstallRoot::Available())
            GTEST_SKIP() << "needs the test sandbox, where the install root, its anchors and the home are ours";
        // Make answers with an error text; an empty string means that the root was built.
        ASSERT_EQ(m_installRoot.Make("qdk", HVX_CODESIGN_IDENTITY), "");
        m_root = m_installRoot.Path();
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(m_paths), 0);
        // Set before the client is built, so an owner asking for its internals gets the fake ones
        // that share m_control.
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            return std::make_unique<apitest::FakeInternals>(owner, m_control);
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        m_agent = std::make_unique<IdleAgent>(m_client.get());
        NewManager();
        std::error_code ignored;
        // A copy left in the cache folder could change which module is chosen. The error code
        // keeps a missing folder from throwing.
        fs::remove_all(ConnectMgr::getQDKCacheDir(), ignored);
        // The module and the stub read their record paths from the environment, which a child
        // process inherits too.
        setenv("HVX_QDK_RECORD", Calls().c_str(), 1);
        setenv("HVX_QDK_STUB_RECORD", Argv().c_str(), 1);
        // These variables force failures or delays. They last as long as the process, so a value
        // left by another test would change this one.
        for (const char* name : {"HVX_QDK_INIT_RC", "HVX_QDK_PRELOGIN_RC", "HVX_QDK_RUN_RC", "HVX_QDK_STUB_EXIT", "HVX_QDK_STUB_SLEEP"})
            unsetenv(name);
    }
    void TearDown() override
    {
        // Reverse order of building: the manager uses the agent and the client, and the agent was
        // given a raw pointer to the client.
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        // The factory lambda captured this fixture, so it must be gone before the fixture is.
        SetClientIfcInternalFactoryForTesting(nullptr);
        if (m_paths != nullptr)
            m_paths->releaseInstance();
    }

    // A new manager: the old one's destructor unloads the library.
    void NewManager()
    {
        // Reset first on purpose. Assigning the new manager straight away would build it before
        // the old one's destructor ran, and that destructor would then unload the library under
        // the new manager.
        m_mgr.reset();
        m_mgr = std::make_unique<ConnectMgr>(*m_client, *m_agent);
        // The mode bits live in the client, which outlives a manager, so they are cleared here to
        // give the new one a plain start.
        m_client->unsetOperatingMode(static_cast<OperatingMode>(OM_STARTED_BEFORE_LOGON | OM_FIPS));
    }
    // Fetched anew on each use: a kept reference would dangle after NewManager.
    ConnectIfcData& Record() { return m_mgr->ConnectIfcDataForTesting(); }
    std::string Calls() const { return m_root + "calls"; }
    std::string Argv() const { return m_root + "argv"; }

    // What a gateway's posture demand leaves in the record.
    void PostureDemanded(const std::string& url = "https://gw.test:8443/Staff")
    {
        Record().setURL(url);
        // The group name is taken from this URL's path: "/Staff" shows up as "Staff". The
        // blank-value test changes just this field to spoil the group.
        Record().setOrigURL(url);
        Record().m_qdkTicket = kTicket;
        Record().m_qdkToken = kToken;
        Record().m_qdkStubURL = "/prelvik/install/binaries/";
        Record().m_qdkStartURL = "/prelvik/install/result.htm";
        // Plain hex here; the manager puts "sha1:" in front when it passes the value on.
        Record().setServerCertThumbprint("AB12CD");
    }
    // A proxy in the record, as the connect request leaves it.
    void UseProxy(const std::string& host, const std::string& port)
    {
        // Handed to the record as a raw pointer and not deleted by the fixture; the stub test
        // takes it out again with clearProxy.
        auto* proxy = new ProxyIfc(PROXY_TYPE_BASIC, false);
        proxy->m_host = host;
        proxy->m_port = port;
        Record().setProxy(proxy);
    }
    // A client certificate in use for the login; its SHA-1 thumbprint as the stores write it.
    std::string UseClientCertificate()
    {
        // An empty return value reports a failure at any step, so callers assert that the
        // thumbprint is not empty.
        if (!m_pki.Ready() || !m_pki.Make("client", TestCertRecipe::Leaf("/CN=client", "", TestCertificates::kClient)))
            return {};
        const std::vector<unsigned char> der = m_pki.Der("client");
        m_clientKey = std::make_unique<FakeCertificate>(CERT_STORE_FILE_USER);
        if (m_clientKey->Open(static_cast<unsigned int>(der.size()), der.data()) != 0)
            return {};
        // Built on a raw pointer to m_clientKey. The key is declared before the certificate
        // object, so it is destroyed after it.
        m_clientCert = std::make_unique<CertObj>(m_clientKey.get(), CERT_OBJ_TYPE_CLIENT, false);
        // The record also holds a raw pointer; TearDown destroys the manager before these members
        // go.
        Record().setClientAuthCert(m_clientCert.get());
        return m_pki.Thumbprint("client");
    }
    // A copy of a built module (with its signature) in a folder of its own.
    std::string PlaceModule(const std::string& built, bool signedByBuild = true)
    {
        // A new number per call gives a new path, because copy_file throws if its target already
        // exists.
        const std::string folder = m_root + "mod" + std::to_string(++m_modules);
        fs::create_directories(folder);
        const std::string path = folder + "/libqdk.dylib";
        fs::copy_file(built, path);
        // The signature is looked for next to the module, under the module's name plus ".sig".
        // Leaving it out gives an unsigned module.
        if (signedByBuild)
            fs::copy_file(built + ".sig", path + ".sig");
        return path;
    }
    // Searches all records captured since the fixture was made, so a negative check covers the
    // whole test up to that point.
    bool Logged(const std::string& text)
    {
        for (const auto& record : m_log->Records())
            if (record.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Declared first and so destroyed last, which keeps the capture in place while the other
    // members go away.
    ScopedLogCapture m_log;
    TestLogFront m_front;
    PrivateInstallRoot m_installRoot;
    TestCertificates m_pki;
    std::unique_ptr<FakeCertificate> m_clientKey;
    std::unique_ptr<CertObj> m_clientCert;
    std::string m_root;
    int m_modules = 0;
    // Stays null until the singleton is made; TearDown tests it for that reason.
    CStoragePath* m_paths = nullptr;
    apitest::FakeControl m_control;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<IdleAgent> m_agent;
    std::unique_ptr<ConnectMgr> m_mgr;
};

// The first launch has all optional values present, the second has them absent. Each "arg" line in
// the record holds the option number and its value, so order and content are compared together.
TEST_F(PostureTest, LibraryGetsItsArgumentsInOrderAndReportsItsStates)
{
    PostureDemanded();
    Record().setUseQdkApi();
    UseProxy("proxy.test", "3128");
    const std::string thumbprint = UseClientCertificate();
    ASSERT_FALSE(thumbprint.empty());
    // The two flags bring in arg 39 and arg 57, and the first also adds "-protection posturon" to
    // the command in arg 51.
    m_client->setOperatingMode(static_cast<OperatingMode>(OM_STARTED_BEFORE_LOGON | OM_FIPS));
    ASSERT_TRUE(m_mgr->doQdkApiLaunch(PlaceModule(HVX_TEST_QDK))) << Record().getQdkErrorText();
    EXPECT_TRUE(Record().isQdkApiInitialized());
    const std::string url = "https://gw.test:8443";
    const std::vector<std::string> expected = {
        "init",
        "arg 37 " + kTicket,
        "arg 39 posturon",
        "arg 57 1",
        "arg 42 proxy.test:3128",
        "arg 34 " + url,
        "arg 56 gw.test",
        "arg 49 0",
        "arg 50 Staff",
        "arg 53 sha1:AB12CD",
        "arg 54 sha1:" + thumbprint,
        "arg 48 langselen",
        "arg 51 " + kGui + " -connect " + url + " -connectparam #qdktoken=" + kToken + " -protection posturon",
        "arg 52 " + url + "/prelvik/install/result.htm",
        "arg 45 context",
        "arg 30 callback",
        "prelogin",
        "run",
        "cb 3 4",
    };
    std::vector<std::string> calls = ReadTextFileLines(Calls());
    // Must hold before the next check, which would otherwise step past the end. Only the first
    // lines are compared, since the module's thread may already have added more callbacks.
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + expected.size()), expected);
    // The run reported a scanning state at once; the module's own thread then reports it finished.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The finishing report arrives from another thread, so the state is polled, for at most five
    // seconds.
    while (Record().getQDKApiState() != QDK_API_STATE_SCAN_FINISHED && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Record().getQDKApiState(), QDK_API_STATE_SCAN_FINISHED);
    EXPECT_EQ(Record().getPosturonText(), "Scan complete");

    // Freed once; the library stays loaded for the next connection.
    EXPECT_EQ(m_mgr->freeQdkApi("Tunnel group changed"), 0);
    // The repeated call still reports 0 but adds no second "free" line.
    EXPECT_EQ(m_mgr->freeQdkApi("Tunnel group changed"), 0);
    calls = ReadTextFileLines(Calls());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "free"), 1);
    EXPECT_TRUE(Logged("Freeing QDK: Tunnel group changed"));
    EXPECT_TRUE(ConnectMgr::isQdkLibraryLoaded());
    // Freeing ends the initialised state but does not unload, so the two flags differ at this
    // point.
    EXPECT_FALSE(Record().isQdkApiInitialized());

    // An address literal is no host name; neither mode, a proxy without a
    // host nor a login without a client certificate gives its argument.
    fs::remove(Calls());
    // Starts the record over for a second connection on the same manager and the same loaded
    // library.
    Record().reset();
    Record().clearClientAuthCert();
    PostureDemanded("https://192.0.2.7/");
    UseProxy("", "");
    m_client->unsetOperatingMode(static_cast<OperatingMode>(OM_STARTED_BEFORE_LOGON | OM_FIPS));
    // No such file exists. The launch works because a loaded library is used again without looking
    // at the path.
    ASSERT_TRUE(m_mgr->doQdkApiLaunch(m_root + "not-read-when-loaded"));
    calls = ReadTextFileLines(Calls());
    // Each prefix ends in a blank so that the whole option number is matched, and rfind from
    // position 0 accepts a match at the start of the line alone.
    for (const char* absent : {"arg 39 ", "arg 57 ", "arg 56 ", "arg 42 ", "arg 54 "})
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [absent](const std::string& line) { return line.rfind(absent, 0) == 0; }),
                  0)
            << absent;
    // An empty group is still passed on, unlike the options above that are left out.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "arg 50 "), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "arg 34 https://192.0.2.7"), calls.end());
    m_mgr.reset();
    EXPECT_FALSE(ConnectMgr::isQdkLibraryLoaded());
    EXPECT_TRUE(Logged("Unloading QDK DLL for dealloc."));
    // Both values did reach the module, in arg 37 and arg 51, but must not show up in the log.
    for (const std::string& secret : {kTicket, kToken})
        EXPECT_FALSE(Logged(secret)) << secret;
}

TEST_F(PostureTest, LibraryFailuresGiveTheirTexts)
{
    const std::string other = m_root + "other-identity";
    ASSERT_EQ(codesign::Run("identity " + Quote(other) + " OTHERTEAM"), "");
    // With its anchor installed in the root, the second identity differs from the build's by its
    // team, which is what the refusal has to rest on.
    ASSERT_EQ(codesign::Run("install-anchor " + Quote(other) + " " + Quote(m_root)), "");
    enum Module { Good, NoRun, OtherTeam, Unsigned };
    // One failure per row. The variable makes the module fail at one stage; the last recorded call
    // shows how far the launch got.
    struct Case {
        const char* name;
        Module module;
        const char* variable;
        const char* value;
        bool serverHash;
        std::string text;
        std::string lastCall; // empty: the module was never called
    } cases[] = {
        {"signed by another team", OtherTeam, nullptr, nullptr, true, "QDK library signature verification failed.", ""},
        {"no signature", Unsigned, nullptr, nullptr, true, "QDK library signature verification failed.", ""},
        {"no qdk_run", NoRun, nullptr, nullptr, true,
         "QDK initialization incomplete, required function is unavailable.", ""},
        {"init fails", Good, "HVX_QDK_INIT_RC", "2", true, "Posturon Initialize error.", "init"},
        {"no server thumbprint", Good, nullptr, nullptr, false, "SSL certificate thumbprint unavailable.",
         "arg 50 Staff"},
        {"prelogin: network", Good, "HVX_QDK_PRELOGIN_RC", "-503", true,
         "Posture Assessment: Connection attempt has failed due to a slow network connection or network related "
         "issue. Please retry the connection.",
         "prelogin"},
        {"prelogin: other", Good, "HVX_QDK_PRELOGIN_RC", "-1", true, "Posturon QDK prelogin verification failed.",
         "prelogin"},
        {"run fails", Good, "HVX_QDK_RUN_RC", "4", true, "Posturon failed to complete without errors.", "run"},
    };
    for (const Case& c : cases) {
        // Destroying the former manager unloads its library; otherwise this launch would reuse it
        // and not look at the module placed below.
        NewManager();
        std::error_code ignored;
        fs::remove(Calls(), ignored);
        // A failure forced at an early stage would hide one forced later, so the former row's
        // setting must go.
        for (const char* name : {"HVX_QDK_INIT_RC", "HVX_QDK_PRELOGIN_RC", "HVX_QDK_RUN_RC"})
            unsetenv(name);
        if (c.variable != nullptr)
            setenv(c.variable, c.value, 1);
        PostureDemanded();
        if (!c.serverHash)
            Record().clearServerCertHash();
        Record().setUseQdkApi();
        // The other team's module is copied without the build's signature because it gets its own
        // just below; the unsigned one stays without.
        std::string path = PlaceModule(c.module == NoRun ? HVX_TEST_QDK_NORUN : HVX_TEST_QDK, c.module != OtherTeam &&
                                                                                                c.module != Unsigned);
        if (c.module == OtherTeam) {
            ASSERT_EQ(codesign::Run("sign " + Quote(other) + " qdk " + Quote(path)), "");
        }
        EXPECT_FALSE(m_mgr->doQdkApiLaunch(path)) << c.name;
        EXPECT_EQ(Record().getQdkErrorText(), c.text) << c.name;
        const std::vector<std::string> calls = ReadTextFileLines(Calls());
        // A missing record file counts as no call. Without a server thumbprint the last line is
        // "arg 50 Staff", as arg 53, the next in order, would carry that thumbprint.
        EXPECT_EQ(calls.empty() ? std::string() : calls.back(), c.lastCall) << c.name;
        // A module that is not trusted or not complete is not kept.
        if (c.lastCall.empty()) {
            EXPECT_FALSE(ConnectMgr::isQdkLibraryLoaded()) << c.name;
        }
    }
    unsetenv("HVX_QDK_PRELOGIN_RC");
    unsetenv("HVX_QDK_RUN_RC");
}

// The library's path flips between the signed module and another one (whose
// bytes its signature does not match) while launches run. Whatever the timing,
// the bytes loaded are the bytes checked: each launch either loads the signed
// module or fails its signature check, never loads the other module.
TEST_F(PostureTest, LibrarySwappedDuringTheCheckIsNeverLoaded)
{
    const std::string good = PlaceModule(HVX_TEST_QDK);
    const std::string folder = fs::path(good).parent_path().string();
    // This module lacks qdk_run, so loading it would give the "required function is unavailable"
    // text. That text is how the test recognises a wrong load.
    fs::copy_file(HVX_TEST_QDK_NORUN, folder + "/other.dylib");
    const std::string path = folder + "/libqdk-live.dylib";
    // The signature stays put beside the live path; just the link to the module changes.
    fs::copy_file(good + ".sig", path + ".sig");
    fs::create_symlink(good, path);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string staged = folder + "/staged";
        // The link starts at the good module, so the first swap goes to the other one.
        for (bool toGood = false; !stop.load(); toGood = !toGood) {
            std::error_code ignored;
            fs::remove(staged, ignored);
            fs::create_symlink(toGood ? good : folder + "/other.dylib", staged, ignored);
            // Renaming over the link replaces it in one step, so the path does not vanish between
            // swaps as it would with remove and create.
            fs::rename(staged, path, ignored);
        }
    });
    int loaded = 0;
    int refused = 0;
    int wrongModule = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Ends after 40 launches or 20 seconds, whichever comes first, so a slow machine does not
    // stall the test.
    for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
        // A new manager per launch forces a fresh check and load; a library still loaded would be
        // used without reading the path.
        NewManager();
        PostureDemanded();
        Record().setUseQdkApi();
        if (m_mgr->doQdkApiLaunch(path))
            ++loaded;
        else if (Record().getQdkErrorText() == "QDK library signature verification failed.")
            ++refused;
        else if (Record().getQdkErrorText() == "QDK initialization incomplete, required function is unavailable.")
            ++wrongModule;
    }
    // The thread must be joined before it goes out of scope, or the process terminates. The loop
    // therefore just counts, and the checks wait until after the join.
    stop = true;
    swapper.join();
    EXPECT_EQ(wrongModule, 0) << loaded << " loaded, " << refused << " refused";
    // Shows that the zero above was not reached by refusing all launches. Refusals are not
    // required, since they depend on timing.
    EXPECT_GT(loaded, 0);
}

TEST_F(PostureTest, CallbackMovesTheApiStateAndKeepsTheScannerText)
{
    // One report from the module and the state the record must have right after it.
    struct Step {
        int state;
        int type;
        const char* text;
        QDKApiStateType after;
    };
    // States 0 and 2 start scanning. States 1 and 10 finish it, but just when scanning was already
    // on: in the second run 1 and 10 leave NONE alone, then 2 starts and the same 1 finishes.
    const std::vector<std::vector<Step>> runs = {
        // Scanning, then finished; a later report does not go back.
        {{0, 4, "i", QDK_API_STATE_SCANNING}, {3, 16, "s1", QDK_API_STATE_SCANNING}, {7, 2, "w", QDK_API_STATE_SCANNING},
         {10, 16, "s2", QDK_API_STATE_SCAN_FINISHED}, {3, 1, "e", QDK_API_STATE_SCAN_FINISHED}},
        // A finished report before any scanning report changes nothing.
        {{1, 16, "early", QDK_API_STATE_NONE}, {10, 4, "x", QDK_API_STATE_NONE}, {2, 4, "y", QDK_API_STATE_SCANNING},
         {1, 4, "z", QDK_API_STATE_SCAN_FINISHED}},
    };
    for (const auto& run : runs) {
        Record().resetQDKApiState();
        // Text follows the message type, not the state: "early" is stored although the state does
        // not move, and the three later texts of type 4 do not replace it.
        for (const Step& step : run) {
            qdk_state state {};
            state.state = step.state;
            state.messageType = step.type;
            std::snprintf(state.text, sizeof(state.text), "%s", step.text);
            // Called as the library calls it, with the manager passed as the context pointer.
            ConnectMgr::handleQdkApiStateCB(m_mgr.get(), &state);
            EXPECT_EQ(Record().getQDKApiState(), step.after) << step.state << " " << step.text;
        }
    }
    // Status and error texts are kept for the failure message; warnings and information are only logged.
    EXPECT_EQ(Record().getPosturonText(), "early");
    qdk_state error {1, 1, "disk not encrypted"};
    ConnectMgr::handleQdkApiStateCB(m_mgr.get(), &error);
    EXPECT_EQ(Record().getPosturonText(), "disk not encrypted");
    // Type 2 goes to the log with its prefix and leaves the stored error text as it was.
    qdk_state warning {1, 2, "old definitions"};
    ConnectMgr::handleQdkApiStateCB(m_mgr.get(), &warning);
    EXPECT_EQ(Record().getPosturonText(), "disk not encrypted");
    EXPECT_TRUE(Logged("Posturon Warning: old definitions"));
    // A text that fills its record without an end is read only up to the record's end.
    qdk_state unterminated {};
    unterminated.messageType = 16;
    // Fills the array to its last byte with no terminator, so the expected text is exactly
    // sizeof(text) characters long.
    std::memset(unterminated.text, 'A', sizeof(unterminated.text));
    ConnectMgr::handleQdkApiStateCB(m_mgr.get(), &unterminated);
    EXPECT_EQ(Record().getPosturonText(), std::string(sizeof(unterminated.text), 'A'));
    // Nothing to act on.
    ConnectMgr::handleQdkApiStateCB(nullptr, &error);
    // Each null argument has its own log text, and the call returns without touching the record.
    ConnectMgr::handleQdkApiStateCB(m_mgr.get(), nullptr);
    EXPECT_TRUE(Logged("Invalid argument: ptr null"));
    EXPECT_TRUE(Logged("Invalid argument: state null"));
}

// The module's thread reads the gateway exchange while the connect thread may
// reset the connection: the exchange goes only after that read is done.
TEST_F(PostureTest, ConnectionResetWaitsForAStatusCallbackReadingTheExchange)
{
    // There must be an exchange to protect, or the reset would have nothing to wait for.
    ASSERT_NE(m_mgr->getConnectIfc(), nullptr);
    // Two signals: "entered" says that the callback is inside the hook, "release" lets it go on.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook holds the callback at its read of the exchange. The wait is limited to ten seconds
    // so that a failed test still ends. A promise can be set once, so the hook suits a single
    // callback.
    ConnectMgr::SetQdkCallbackHookForTesting([&entered, released] {
        entered.set_value();
        released.wait_for(10s);
    });
    auto callback = std::async(std::launch::async, [this] {
        qdk_state status {3, 16, "Checking the firewall"};
        ConnectMgr::handleQdkApiStateCB(m_mgr.get(), &status);
    });
    const bool held = entered.get_future().wait_for(5s) == std::future_status::ready;
    std::future<void> reset;
    bool resetWaited = false;
    if (held) {
        // Started only once the callback is known to be held; otherwise the reset could win the
        // race and prove nothing.
        reset = std::async(std::launch::async, [this] { m_mgr->resetConnection(true); });
        // A timeout is the wanted result here: after 300 ms the reset is still blocked.
        resetWaited = reset.wait_for(300ms) == std::future_status::timeout;
    }
    // Released before any assertion. The futures from async wait in their destructors, so an early
    // return would otherwise hang until the hook gives up.
    release.set_value();
    const bool callbackEnded = callback.wait_for(5s) == std::future_status::ready;
    const bool resetEnded = !held || reset.wait_for(5s) == std::future_status::ready;
    // The hook refers to the local promise, so it is removed before an assertion can leave the
    // function.
    ConnectMgr::SetQdkCallbackHookForTesting(nullptr);
    ASSERT_TRUE(held);
    EXPECT_TRUE(resetWaited) << "the exchange was deleted while the callback held it";
    EXPECT_TRUE(callbackEnded);
    EXPECT_TRUE(resetEnded);
}

TEST_F(PostureTest, StubCommandLineAndItsFirstSeventeenTokens)
{
    PostureDemanded("https://gw.test:8443/");
    // The opening quote is left unclosed here because "-protection posturon" may still have to go
    // inside it; each expected line closes it itself.
    const std::string vpnclient =
        "-vpnclient \"" + kGui + " -connect https://gw.test:8443/ -connectparam #qdktoken=" + kToken;
    const std::string head = "-ticket \"" + kTicket + "\" -stub \"0\" -group \"\" ";
    const std::string tail = "-url \"https://gw.test:8443/prelvik/install/result.htm\" " + vpnclient;
    // Each of the two hash places is followed by a blank even when empty. With no client hash that
    // leaves two blanks in a row, which splitting later drops.
    EXPECT_EQ(m_mgr->buildQDKStubCmdLine(), head + "-server-certhash \"sha1:AB12CD\"  " + tail + "\" -langselen");
    // This mode adds the protection option twice: inside the quoted client command and again for
    // the stub itself.
    m_client->setOperatingMode(OM_STARTED_BEFORE_LOGON);
    EXPECT_EQ(m_mgr->buildQDKStubCmdLine(), head + "-server-certhash \"sha1:AB12CD\"  " + tail +
                                                " -protection posturon\" -protection posturon -langselen");
    m_client->unsetOperatingMode(OM_STARTED_BEFORE_LOGON);
    Record().clearServerCertHash();
    EXPECT_EQ(m_mgr->buildQDKStubCmdLine(), head + "  " + tail + "\" -langselen");
    Record().setServerCertThumbprint("AB12CD");
    // A client certificate and a proxy: the hash in its place, the proxy after the protection.
    UseProxy("proxy.test", "3128");
    const std::string thumbprint = UseClientCertificate();
    ASSERT_FALSE(thumbprint.empty());
    // With both hashes present the places are filled and single blanks remain.
    const std::string hashes = "-server-certhash \"sha1:AB12CD\" -client-certhash \"sha1:" + thumbprint + "\" ";
    EXPECT_EQ(m_mgr->buildQDKStubCmdLine(), head + hashes + tail + "\" -proxy \"proxy.test:3128\" -langselen");
    m_client->setOperatingMode(OM_STARTED_BEFORE_LOGON);
    EXPECT_EQ(m_mgr->buildQDKStubCmdLine(), head + hashes + tail +
                                                " -protection posturon\" -protection posturon -proxy \"proxy.test:3128\""
                                                " -langselen");
    m_client->unsetOperatingMode(OM_STARTED_BEFORE_LOGON);
    // Proxy and client certificate are removed again, as the argument list below expects neither.
    Record().clearProxy();
    Record().clearClientAuthCert();

    // The signed stub gets the first 17 tokens: the posture token is not among them.
    fs::create_directories(m_root + "stub");
    const std::string stub = m_root + "stub/inst.sh";
    fs::copy_file(HVX_TEST_QDK_STUB, stub);
    // Writes the signature beside the script, under the role "qdkstub" rather than the library's
    // "qdk".
    ASSERT_EQ(codesign::Run("sign " + Quote(HVX_CODESIGN_IDENTITY) + " qdkstub " + Quote(stub)), "");
    ASSERT_TRUE(m_mgr->doQDKStubLaunch(stub)) << Record().getQdkErrorText();
    // Quotes are passed on as plain characters. The program path takes places 12 to 14,
    // "-connectparam" is the 17th token, and "#qdktoken=..." would be the 18th, so it is cut off
    // along with "-langselen".
    const std::vector<std::string> argv = {"-ticket", "\"" + kTicket + "\"", "-stub", "\"0\"", "-group", "\"\"",
                                           "-server-certhash", "\"sha1:AB12CD\"", "-url",
                                           "\"https://gw.test:8443/prelvik/install/result.htm\"", "-vpnclient",
                                           "\"/Applications/Veltrane/Veltrane", "Halvex.app/Contents/MacOS/Veltrane",
                                           "Halvex", "-connect", "https://gw.test:8443/", "-connectparam"};
    EXPECT_EQ(ReadTextFileLines(Argv()), argv);
    // The log shows the full line, but with stars in place of ticket and token.
    EXPECT_TRUE(Logged("QDK Command Line: -ticket \"********\""));
    EXPECT_TRUE(Logged("#qdktoken=********"));

    // A failing stub, and one that is not signed.
    fs::remove(Argv());
    // The stub runs and ends with status 3, which gives a different text from a stub that could
    // not be started.
    setenv("HVX_QDK_STUB_EXIT", "3", 1);
    EXPECT_FALSE(m_mgr->doQDKStubLaunch(stub));
    EXPECT_EQ(Record().getQdkErrorText(), "Posturon failed to complete without errors.");
    unsetenv("HVX_QDK_STUB_EXIT");
    fs::remove(stub + ".sig");
    fs::remove(Argv());
    EXPECT_FALSE(m_mgr->doQDKStubLaunch(stub));
    EXPECT_EQ(Record().getQdkErrorText(), "Failed to Launch the Posturon QDK stub.");
    // The record was removed just before, so its absence shows that the unsigned script did not
    // run.
    EXPECT_FALSE(fs::exists(Argv()));
    for (const std::string& secret : {kTicket, kToken})
        EXPECT_FALSE(Logged(secret)) << secret;
}

// The stub's line is split at blanks: a gateway value holding one would add
// arguments, so no line is built and the stub never runs.
TEST_F(PostureTest, GatewayValuesWithBlanksNeverReachTheStub)
{
    fs::create_directories(m_root + "stub");
    const std::string stub = m_root + "stub/inst.sh";
    fs::copy_file(HVX_TEST_QDK_STUB, stub);
    ASSERT_EQ(codesign::Run("sign " + Quote(HVX_CODESIGN_IDENTITY) + " qdkstub " + Quote(stub)), "");
    // Each change spoils one field of an otherwise good record.
    struct Case {
        const char* name;
        std::function<void(ConnectIfcData&)> change;
    };
    const std::vector<Case> cases = {
        {"ticket with a space", [](ConnectIfcData& r) { r.m_qdkTicket = "T1 -url https://evil.test/"; }},
        {"ticket with a tab", [](ConnectIfcData& r) { r.m_qdkTicket = "T1\t-x"; }},
        {"token with a space", [](ConnectIfcData& r) { r.m_qdkToken = "P1 -x"; }},
        {"start URL with a space", [](ConnectIfcData& r) { r.m_qdkStartURL = "/result.htm -proxy evil.test:1"; }},
        {"start URL with a new line", [](ConnectIfcData& r) { r.m_qdkStartURL = "/result.htm\n-x"; }},
        {"group with a space", [](ConnectIfcData& r) { r.setOrigURL("https://gw.test:8443/Staff -x"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the fields that the previous case changed.
        PostureDemanded();
        // The line builds before the change, so the empty result afterwards comes from that one
        // field.
        ASSERT_FALSE(m_mgr->buildQDKStubCmdLine().empty());
        c.change(Record());
        EXPECT_EQ(m_mgr->buildQDKStubCmdLine(), "");
        fs::remove(Argv());
        EXPECT_FALSE(m_mgr->doQDKStubLaunch(stub));
        EXPECT_EQ(Record().getQdkErrorText(), "Posturon command line did not build.");
        EXPECT_FALSE(fs::exists(Argv()));
    }
    // The same stub runs for values without blanks.
    PostureDemanded();
    // Shows that the stub itself can run, so the refusals above were due to the values.
    EXPECT_TRUE(m_mgr->doQDKStubLaunch(stub)) << Record().getQdkErrorText();
    EXPECT_TRUE(fs::exists(Argv()));
}

TEST_F(PostureTest, StopOfTheConnectThreadEndsTheStubsWait)
{
    PostureDemanded();
    fs::create_directories(m_root + "stub");
    const std::string stub = m_root + "stub/inst.sh";
    fs::copy_file(HVX_TEST_QDK_STUB, stub);
    ASSERT_EQ(codesign::Run("sign " + Quote(HVX_CODESIGN_IDENTITY) + " qdkstub " + Quote(stub)), "");
    // Five seconds is longer than the two allowed below for the launch to return, so an early
    // return cannot come from the stub having finished.
    setenv("HVX_QDK_STUB_SLEEP", "5", 1);
    // The launch blocks while the stub runs, so it needs a thread of its own for this one to stop
    // it.
    auto launch = std::async(std::launch::async, [this, &stub] { return m_mgr->doQDKStubLaunch(stub); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The argument file appears once the stub is running, which serves as the start signal.
    while (!fs::exists(Argv()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // A running child has its own copy of the environment, so this does not shorten its sleep.
    // Clearing it before the assertion keeps it from reaching later tests.
    unsetenv("HVX_QDK_STUB_SLEEP");
    ASSERT_TRUE(fs::exists(Argv()));
    // Gives the launching thread time to get from starting the stub to waiting for it.
    std::this_thread::sleep_for(100ms);
    m_mgr->stopEventLoop();
    ASSERT_EQ(launch.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(launch.get());
    EXPECT_TRUE(Logged("Failure in waiting for QDK Stub"));
    // An interrupted wait gives the same text as a stub that ends with an error; the log line
    // tells them apart.
    EXPECT_EQ(Record().getQdkErrorText(), "Posturon failed to complete without errors.");
}

TEST_F(PostureTest, CachedCopyOnlyForTheSameVersionText)
{
    // The comparison is of text, so "4.2.0" and "4.2.00" differ. Just the file's first line
    // counts, without its line end, and an empty version from the gateway matches nothing, not
    // even an empty file.
    struct Case {
        const char* name;
        const char* available;
        const char* installed; // null: no version file
        bool module;
        bool cached;
    } cases[] = {
        {"same version", "4.2.0", "4.2.0", true, true},
        {"line end in the file", "4.2.0", "4.2.0\r\nrest\n", true, true},
        {"texts differ", "4.2.0", "4.2.00", true, false},
        {"no version file", "4.2.0", nullptr, true, false},
        {"no module", "4.2.0", "4.2.0", false, false},
        {"gateway gave none", "", "", true, false},
    };
    const std::string folder = ConnectMgr::getQDKCacheDir();
    ASSERT_FALSE(folder.empty());
    for (const Case& c : cases) {
        std::error_code ignored;
        // Rebuilt for each case so that a module or version file from the one before cannot decide
        // the result.
        fs::remove_all(folder, ignored);
        fs::create_directories(folder);
        if (c.module)
            WriteTextFile(folder + "libqdk.dylib", "module");
        if (c.installed != nullptr)
            WriteTextFile(ConnectMgr::getQdkUpdateTextPath(), c.installed);
        EXPECT_EQ(ConnectMgr::useCachedQDKStub(c.available, "libqdk.dylib"), c.cached) << c.name;
    }
    // A folder under the module's name is no module.
    std::error_code ignored;
    fs::remove(folder + "libqdk.dylib", ignored);
    fs::create_directories(folder + "libqdk.dylib");
    EXPECT_FALSE(ConnectMgr::useCachedQDKStub("4.2.0", "libqdk.dylib"));
}

// Quotes do not group: "p q" in quotes splits into two tokens holding one quote each, while an
// empty pair stays as a two-character token.
TEST_F(PostureTest, SplitDropsEmptyTokensAndKeepsQuotes)
{
    struct Case {
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"a", {"a"}},
        {"  a  b ", {"a", "b"}},
        {"-group \"\" -x \"p q\"", {"-group", "\"\"", "-x", "\"p", "q\""}},
    };
    for (Case& c : cases) {
        // Starts empty for each case, so the comparison sees this text's tokens alone.
        std::vector<std::string> tokens;
        std::string delimiters = " ";
        ConnectMgr::Split(c.text, delimiters, tokens);
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}
} // namespace
#endif
