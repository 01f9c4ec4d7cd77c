// The public client class and the base layer over a double of the internals:
// forwarding, the refusal values while a rebuild holds "Internal Access", the
// bypass of "App API Access" on library threads, the rebuild itself and the
// callback defaults.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ApiTestSupport.h"
#include "LockScript.h"
#include "foundation/ApiThread.h"
#include "apitypes/ApiUtil.h"
#include "api/CSharedAccessLock.h"
#include "apitypes/PromptEntry.h"

using namespace apitest;

namespace {
using Strings = std::vector<std::string>;

// Runs the client classes over fake internals whose control object logs the calls it gets and can
// park a call at a gate. A test acts on the client, then compares the result, the fakes' call log
// and the captured log text. Lock tests bring a second thread to a known point first, by a gate or
// by waiting for a log record, and only then make the call under test. Each test gets its own log
// capture and fakes.
class ClientLayersTest : public ::testing::Test {
protected:
    // Declared before fakes, so it is built first and destroyed last: records written while the
    // fakes are set up or torn down still land in it.
    LogCapture log{R"({"shared_access_lock": 3})"};
    FakeInternalsScope fakes;
};

// Runs a rebuild of client's internals on its own thread and keeps it inside
// the new internals' Init (so "Internal Access" stays held exclusively) until
// Finish.
class HeldRebuild {
public:
    // The gate is in place before the thread starts, otherwise the rebuild could run through Init
    // without stopping. The constructor returns once Init was entered or the wait gave up, so
    // callers must check Started() before they rely on the lock being held.
    HeldRebuild(RecordingBase& client, FakeControl& control) : m_control(control)
    {
        control.initGate = &m_release;
        // The thread uses client by reference, so declare the HeldRebuild after the client; it is
        // then destroyed, and the thread joined, while the client still exists.
        m_thread = std::thread([&client] { client.ClientIfcTransmigration(); });
        m_started = control.initEntered.Wait();
    }
    // A std::thread destroyed while joinable terminates the process, so the join also has to
    // happen when a failed assertion leaves the test early.
    ~HeldRebuild() { Finish(); }
    bool Started() const { return m_started; }
    // Open first, then join, then clear the pointer: joining a parked thread would hang, and
    // clearing the pointer earlier would race with the rebuild still using it. A second call, such
    // as the destructor's after an explicit one, finds nothing to join.
    void Finish()
    {
        m_release.Open();
        if (m_thread.joinable())
            m_thread.join();
        m_control.initGate = nullptr;
    }

private:
    FakeControl& m_control;
    Gate m_release;
    std::thread m_thread;
    bool m_started = false;
};

// Runs body on a thread the library counts as its own.
void OnLibraryThread(const std::function<void()>& body)
{
    struct Runnable : ApiRunnable {
        std::function<void()> body;
        void run() override { body(); }
    } runnable;
    runnable.body = body;
    ApiThread thread(&runnable, "test-library");
    // ASSERT_TRUE leaves only this helper, not the calling test. Callers therefore start their
    // result flag at false, so a body that never ran shows up as a failed expectation.
    ASSERT_TRUE(thread.StartThread());
    // Joined before returning because runnable and the locals that body captures by reference live
    // on this stack and the caller's.
    thread.JoinThread();
}
} // namespace

TEST_F(ClientLayersTest, PublicCallsReachTheInternals)
{
    RecordingClient client;
    EXPECT_TRUE(client.attach(CLIENT_TYPE_CLI, true, true));
    EXPECT_TRUE(client.attach(CLIENT_TYPE_CLI, true, true)); // already attached: not again
    EXPECT_EQ(client.getHostNames(), (std::list<std::string>{"alpha", "beta"}));
    EXPECT_EQ(client.getDefaultHostName(), "alpha");
    EXPECT_TRUE(client.connect("gw.example", 5));
    client.disconnect();
    EXPECT_TRUE(client.isConnected(false));
    // The whole sequence is compared, so an extra or reordered call to the internals fails here.
    // The second attach leaves no entry, and isConnected(false) is recorded as "loud".
    EXPECT_EQ(client.getLastVpnError(), 7u);
    // The first question is the public client marking the internals as it is built.
    EXPECT_EQ(fakes.control.Log(), (Strings{"hasFullCapabilities", "attach 2 110", "hasFullCapabilities", "getHostNames",
                                            "getDefaultHostName", "connect gw.example 5", "disconnect 0",
                                            "isConnected loud", "getLastVpnError"}));
    EXPECT_TRUE(log.Contains("Given full capabilities: 'YES'"));
    EXPECT_TRUE(log.Contains("Already attached"));

    // Detach reaches the internals once; a second detach has nothing to do.
    client.detach();
    client.detach();
    // One snapshot serves both checks: the last entry is a detach, and there is just one of them,
    // so the second detach() stopped in the client.
    const Strings calls = fakes.control.Log();
    EXPECT_EQ(calls.back(), "detach");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "detach"), 1);
}

// The network-status line goes in front of the entries a prompt set has: a
// read-only label with the status text of the current state, no value.
TEST_F(ClientLayersTest, TheNetworkStatusLineGoesInFrontOfAPromptSet)
{
    RecordingBase client;
    ConnectPromptInfo prompt{std::string()};
    prompt.addPromptEntry(new PromptEntry("username", "Username:", PROMPT_INPUT, "alice", {}));
    client.insertStateToConnectPrompt(prompt);
    const std::list<PromptEntry*>& entries = prompt.getListPromptEntry();
    ASSERT_EQ(entries.size(), 2u);
    const PromptEntry& status = *entries.front();
    EXPECT_EQ(status.getPromptName(), PromptEntry::NetAccess);
    EXPECT_EQ(status.getPromptType(), PROMPT_LABEL);
    EXPECT_EQ(status.getValue(), "");
    const std::string expected =
        client.getNetworkStatusText(client.getCurrentVPNState(), client.getCurrentVPNSubState(),
                                    client.getCurrentNetEnvState(), client.getCurrentNetCtrlState());
    // The expected label is computed from the client's own four states. Without this check two
    // empty strings would compare equal and the test would prove nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(status.getPromptLabel(), expected);
    EXPECT_EQ(entries.back()->getPromptName(), "username");
}

// The rebuild thread is parked inside Init, so each call from here finds the lock taken and must
// come back with its fallback value. A forwarder that waited instead would hang the test.
TEST_F(ClientLayersTest, RefusalValuesWhileARebuildHoldsTheLock)
{
    RecordingBase client;
    HeldRebuild rebuild(client, fakes.control);
    ASSERT_TRUE(rebuild.Started());
    // Taken only after Init was entered, so whatever the rebuild did on its way there is already
    // counted. The comparison at the end then covers just the refused calls.
    const int callsBefore = fakes.control.calls;
    log.Clear();

    struct Case {
        const char* operation;
        // Must make exactly one client call, since the loop expects one more lock record per case.
        // A case that checks two properties keeps the result in a local rather than asking twice.
        std::function<bool()> refused;
    };
    const Case cases[] = {
        {"getCurrentVPNState", [&] { return client.getCurrentVPNState() == -1; }},
        {"getCurrentVPNSubState", [&] { return client.getCurrentVPNSubState() == 4; }},
        {"getPreviousVPNSubState", [&] { return client.getPreviousVPNSubState() == 4; }},
        {"getCurrentState", [&] { return client.getCurrentState() == 9; }},
        {"getVpnTunnelScope", [&] { return client.getVpnTunnelScope() == 2; }},
        {"getCurrentNetEnvState", [&] { return client.getCurrentNetEnvState() == 1; }},
        {"getPreviousNetEnvState", [&] { return client.getPreviousNetEnvState() == 1; }},
        {"getCurrentNetCtrlState", [&] { return client.getCurrentNetCtrlState() == 2; }},
        {"getCurrentNetType", [&] { return client.getCurrentNetType() == 2; }},
        {"getLastVpnError", [&] { return client.getLastVpnError() == 1; }},
        {"getAHSState", [&] { return client.getAHSState() == 0; }},
        {"getLastDisconnectTime", [&] { return client.getLastDisconnectTime() == 0; }},
        {"getConnectPromptInfo",
         [&] {
             ConnectPromptInfo prompt = client.getConnectPromptInfo();
             return prompt.isEmpty() && prompt.getSubmitButtonName().empty();
         }},
        {"isConnected", [&] { return !client.isConnected(false); }},
        {"connect", [&] { return !client.connect("gw.example", 2); }},
        {"getHostNames", [&] { return client.getHostNames().empty(); }},
        {"getDefaultHostName", [&] { return client.getDefaultHostName().empty(); }},
        {"getAHSHostList", [&] { return client.getAHSHostList().empty(); }},
        {"getPreferences",
         [&] {
             // Even a refused call gives a usable object: the pointer is not null and the set it
             // points to has no entries.
             const PreferenceInfo* preferences = client.getPreferences();
             return preferences != nullptr && preferences->countPreferences() == 0;
         }},
        {"disconnect", [&] {
             // There is no return value to judge, so the case returns true and the log record
             // checked in the loop is the only sign of refusal.
             client.disconnect();
             return true;
         }}};
    for (const Case& c : cases) {
        // Counted anew for each case, so one operation that logs twice or not at all does not
        // upset the cases after it.
        const size_t before = log.Count("CAutoReleaseSharedAccessLock::Lock");
        EXPECT_TRUE(c.refused()) << c.operation;
        EXPECT_EQ(log.Count("CAutoReleaseSharedAccessLock::Lock"), before + 1) << c.operation;
        EXPECT_TRUE(log.ContainsRecord({c.operation, "CAutoReleaseSharedAccessLock::Lock"})) << c.operation;
    }
    // A library thread is refused at once too, instead of waiting for the rebuild.
    bool refusedOnLibraryThread = false;
    OnLibraryThread([&] { refusedOnLibraryThread = client.getCurrentVPNState() == -1; });
    EXPECT_TRUE(refusedOnLibraryThread);
    EXPECT_TRUE(log.Contains("GLOBAL_ERROR_RESOURCE_NOT_AVAILABLE"));
    EXPECT_EQ(fakes.control.calls.load(), callsBefore); // the internals were never reached
}

TEST_F(ClientLayersTest, AbsentInternalsAreLoggedAndRefused)
{
    RecordingBase client;
    // Set after the client was built, so the client starts with internals and loses them in the
    // rebuild on the next line. WithoutInternalsTheEmptyPreferenceSetStaysEmpty covers a client
    // that never had them.
    fakes.MakeNoneFromNowOn();
    client.ClientIfcTransmigration();
    EXPECT_EQ(client.getCurrentVPNState(), VPNSTATE_UNKNOWN);
    // The same fallback value as under a held lock, so a caller cannot tell the two situations
    // apart by it; the log text does.
    EXPECT_EQ(client.getCurrentState(), 9u);
    ASSERT_NE(client.getPreferences(), nullptr); // the empty set, never null
    EXPECT_EQ(client.getPreferences()->countPreferences(), 0u);
    EXPECT_FALSE(client.attach(CLIENT_TYPE_GUI, true, false, false));
    EXPECT_TRUE(log.Contains("The ClientIfcInternal instance has been deleted"));
}

TEST_F(ClientLayersTest, ARebuildDeliversTheCurrentStateAgainEvenWhenUnchanged)
{
    RecordingBase client;
    ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true, false));
    client.ClientIfcTransmigration();
    // Two created are the original internals and the replacement; one destroyed is the original.
    EXPECT_EQ(fakes.control.created.load(), 2);
    EXPECT_EQ(fakes.control.destroyed.load(), 1);
    // The new internals' queue holds the state until they are attached.
    ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, true, true));
    client.ProcessEvents();
    std::vector<std::string> states; // the new internals' preference load adds its hint
    // The rfind with position 0 is a starts-with test. Filtering by kind keeps the count of one
    // valid whatever else the new internals deliver.
    for (const std::string& what : client.delivered.What())
        if (what.rfind("state ", 0) == 0)
            states.push_back(what);
    ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(client.delivered.What());
    EXPECT_EQ(states[0].rfind("state 4 0", 0), 0u) << states[0];
}

TEST_F(ClientLayersTest, ARebuildIsRefusedWhileAnotherHoldsTheLock)
{
    RecordingBase client;
    HeldRebuild rebuild(client, fakes.control);
    ASSERT_TRUE(rebuild.Started());
    // Runs on the test's own thread while the other rebuild is parked, so it has to give up rather
    // than wait: the gate is opened only further down.
    client.ClientIfcTransmigration();
    EXPECT_TRUE(log.Contains("Transmigration could not even be attempted due to lock failure"));
    // Ends the first rebuild before the count is read. A second rebuild that had gone through
    // would make it 3.
    rebuild.Finish();
    EXPECT_EQ(fakes.control.created.load(), 2); // the first client's internals and one rebuild
}

TEST_F(ClientLayersTest, DestroyingTheClientWaitsForARunningForwarder)
{
    Gate release;
    // Parks the forwarded call inside the internals, so it is still running when the delete
    // begins.
    fakes.control.operationGate = &release;
    auto* client = new RecordingClient;
    std::thread caller([client] { client->isConnected(false); });
    ASSERT_TRUE(fakes.control.operationEntered.Wait());

    std::thread destroyer([client] { delete client; });
    // The destructor's exclusive request is queued behind the running call.
    ASSERT_TRUE(log.WaitForRecord({"'Internal Access': Thread", "added Request Type 'EXCLUSIVE'"}));
    EXPECT_EQ(fakes.control.destroyed.load(), 0);
    // Must come before the joins: the caller waits for this gate and the destroyer waits for the
    // caller, so joining first would hang.
    release.Open();
    caller.join();
    destroyer.join();
    EXPECT_EQ(fakes.control.destroyed.load(), 1);
    EXPECT_TRUE(fakes.control.destroyedAfterOperation.load());
}

TEST_F(ClientLayersTest, InitStateAndSetStateDifferOnlyInTheirFlags)
{
    RecordingBase client;
    client.initState(VPNSTATE_CONNECTED, VPNSTATE_CONNECTING, VPNSS_NORMAL);
    client.setState(VPNSTATE_CONNECTED, VPNSTATE_CONNECTING, VPNSS_NORMAL, true, false);
    client.setState(VPNSTATE_CONNECTED, VPNSTATE_CONNECTING, VPNSS_NORMAL, false, true);
    // The last three digits are the flags. setState passes its two arguments as the first two
    // (true, false gives 100; false, true gives 010) and leaves the third 0; initState gives 101,
    // which setState produces in neither call here.
    EXPECT_EQ(fakes.control.Log(), (Strings{"setState 1 0 0 101", "setState 1 0 0 100", "setState 1 0 0 010"}));
}

TEST_F(ClientLayersTest, BothNoticeFormsHandTheirDataToTheInternals)
{
    RecordingBase client;
    client.notice("plain", MSGTYPE_WARN, true, false, true, false);
    MsgWithArg message("Connected to %s.");
    client.notice(message, MSGTYPE_ERROR);
    // Only the field a form fills is set. The text form shows "-" for the message and its four
    // booleans as 1010; the message form has an empty text, keeps its %s unexpanded and defaults
    // the booleans to 0000.
    EXPECT_EQ(fakes.control.Log(),
              (Strings{"notice 'plain' 2 - 1010", "notice '' 0 Connected to %s. 0000"}));
}

TEST_F(ClientLayersTest, ProcessEventsPassesARebuildWaitingForTheApplicationLock)
{
    RecordingClient client;
    std::shared_ptr<CSharedAccessLock> appLock = client.GetAppApiAccessLockForTesting();
    // Two actors play the two parties, and each lock is released through the actor that took it.
    lockscript::Actor holder;
    lockscript::Actor rebuilder;
    holder.Post([&] { return appLock->Lock(CSharedAccessLock::SHARED); });
    ASSERT_EQ(holder.Result(), 0);
    rebuilder.Post([&] { return appLock->Lock(CSharedAccessLock::EXCLUSIVE); });
    // Without this wait ProcessEvents could run before the exclusive request is queued, and there
    // would be nothing to pass.
    ASSERT_TRUE(log.WaitForRecord({"'App API Access': Thread", "added Request Type 'EXCLUSIVE'"}));
    client.ProcessEvents(); // granted at once although an exclusive request waits
    // Still waiting for its lock, so the exclusive request really was pending during the call
    // above. It is granted once the holder unlocks.
    EXPECT_TRUE(rebuilder.Busy());
    holder.Post([&] { return appLock->Unlock(); });
    EXPECT_EQ(holder.Result(), 0);
    EXPECT_EQ(rebuilder.Result(), 0);

    // While the rebuild holds the lock, a library thread's public call takes
    // no lock and goes through.
    bool answered = false;
    // The answer comes while the exclusive lock is held elsewhere, so a call that asked for the
    // lock could not succeed here.
    OnLibraryThread([&] { answered = client.isConnected(true); });
    EXPECT_TRUE(answered);
    EXPECT_TRUE(log.Contains("API Thread bypassing transmigration autolock"));
    rebuilder.Post([&] { return appLock->Unlock(); });
    EXPECT_EQ(rebuilder.Result(), 0);
}

TEST_F(ClientLayersTest, PreferencesAreHandedOutAsCopiesAndSavedBackIntoTheEditedSet)
{
    RecordingClient client;
    const std::shared_ptr<PreferenceInfo> copy = client.getPreferences();
    ASSERT_TRUE(copy);
    const unsigned int all = copy->countPreferences();
    // With more than one preference, the count in the save record tells a save of the whole set
    // from a save of just the changed entry.
    ASSERT_GT(all, 1u);
    EXPECT_EQ(client.getPreferencesCount(), all);

    // Changing the copy changes nothing until it is saved; saving copies it
    // into the edited set the internals hold, then saves that set.
    Preference* autoConnect = nullptr;
    ASSERT_TRUE(copy->getPreference(PREF_AUTO_CONNECT_ON_START, autoConnect));
    const std::string before = autoConnect->getPreferenceValue();
    // Flipping whatever the default is makes the saved value differ from the old one, so the
    // record below cannot match by accident.
    const std::string changed = before == "true" ? "false" : "true";
    ASSERT_TRUE(autoConnect->setPreferenceValue(changed));
    EXPECT_TRUE(client.savePreferences(copy));
    EXPECT_EQ(fakes.control.Log().back(), "savePreferences " + changed + " " + std::to_string(all));
    EXPECT_EQ(autoConnect->getPreferenceValue(), changed); // the application's copy is its own

    // An empty argument is refused before any lock is asked for: it returns
    // even while a rebuild holds "App API Access".
    std::shared_ptr<CSharedAccessLock> appLock = client.GetAppApiAccessLockForTesting();
    lockscript::Actor rebuilder;
    lockscript::Actor caller;
    rebuilder.Post([&] { return appLock->Lock(CSharedAccessLock::EXCLUSIVE); });
    ASSERT_EQ(rebuilder.Result(), 0);
    const int calls = fakes.control.calls;
    log.Clear();
    // Posted to an actor because the lock is held exclusively by another one: if the null check
    // came after the lock request, this call would block.
    caller.Post([&] { return client.savePreferences(nullptr) ? 1L : 0L; });
    EXPECT_EQ(caller.Result(), 0);
    EXPECT_TRUE(log.Contains("Null preference info parameter"));
    rebuilder.Post([&] { return appLock->Unlock(); });
    EXPECT_EQ(rebuilder.Result(), 0);
    EXPECT_EQ(caller.Result(), 0);
    EXPECT_EQ(fakes.control.calls.load(), calls);
}

TEST_F(ClientLayersTest, WithoutInternalsTheEmptyPreferenceSetStaysEmpty)
{
    // Set before the client is built, so the client has no internals from the start.
    fakes.MakeNoneFromNowOn();
    RecordingClient client;
    const std::shared_ptr<PreferenceInfo> filled(PreferenceInfoBase::createDefaultPreferenceInfo());
    ASSERT_TRUE(filled);
    // A filled source is needed here: copying from an empty set would leave the count at 0 whether
    // or not anything was copied.
    ASSERT_GT(filled->countPreferences(), 0u);
    EXPECT_FALSE(client.savePreferences(filled));
    EXPECT_TRUE(log.Contains("The ClientIfcInternal instance has been deleted"));
    EXPECT_EQ(client.getPreferencesCount(), 0u);
    const std::shared_ptr<PreferenceInfo> empty = client.getPreferences();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->countPreferences(), 0u);
}

namespace {
// An application that keeps every library default.
class MinimalClient : public ClientIfc {
public:
    void StatsCB(VPNStats&) override {}
    void StateCB(VPNState, VPNSubState, std::string) override {}
    void BannerCB(const std::string&) override {}
    void NoticeCB(const std::string&, MessageType, bool) override {}
    void ServiceReadyCB() override {}
    void UserPromptCB(ConnectPromptInfo&) override {}
    void CertBlockedCB(const std::string&) override {}
    void CertWarningCB(const std::string&, const std::list<std::string>&, bool) override {}

    // Calls four callbacks that this class does not override, so the library's own versions run.
    // The test's list of names must match these calls.
    void CallLoggingDefaults()
    {
        PreConnectReminderCB("reminder");
        ServiceStatusCB({});
        WMHintCB(static_cast<WMHint>(1), static_cast<WMHintReason>(1));
        deliverWebLaunchHostCB("gw.example");
    }
    // Ends the process under the default callback, so call it only inside a death test.
    void CallExitNotice(int code) { ExitNoticeCB("bye", code); }
};
} // namespace

TEST_F(ClientLayersTest, CallbackDefaultsLogTheirTexts)
{
    MinimalClient client;
    client.CallLoggingDefaults();
    for (const char* name : {"PreConnectReminderCB", "ServiceStatusCB", "WMHintCB", "deliverWebLaunchHostCB"})
        EXPECT_TRUE(log.Contains(std::string("User did not implement ") + name + ".")) << name;
}

TEST_F(ClientLayersTest, DefaultExitNoticeEndsTheProcessWithItsStatus)
{
    // The threadsafe style runs the test binary again for the child instead of only forking, which
    // matters in a program that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The client is built inside the statement, so it exists in the child alone. The empty pattern
    // accepts whatever the child writes to stderr; only exit status 3 is checked.
    EXPECT_EXIT(
        {
            MinimalClient client;
            client.CallExitNotice(3);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(ClientLayersTest, DefaultEventAvailableSelectsTheNonEventModel)
{
    RecordingBase client;
    client.eventModel = false;
    // Belongs to this client as the latest internals created, and stays valid because the test
    // makes no rebuild.
    FakeInternals* internals = fakes.control.latest;
    EXPECT_TRUE(client.isUsingEventModel());
    client.EventAvailable();
    // The second call shows that the switch happens once: the message count below stays at 1.
    client.EventAvailable();
    EXPECT_FALSE(client.isUsingEventModel());
    EXPECT_FALSE(internals->isUsingEventModel());
    EXPECT_EQ(log.Count("The API is operating in non event model mode."), 1u);
}

TEST_F(ClientLayersTest, DestroyingAnAttachedClientDetachesFirstAndSaysGoodbye)
{
    {
        // The inner scope destroys the client before the checks, so the last internals call and
        // the closing log text already exist when they are read.
        RecordingClient client;
        ASSERT_TRUE(client.attach(CLIENT_TYPE_GUI, true, false));
    }
    EXPECT_EQ(fakes.control.Log().back(), "detach");
    EXPECT_TRUE(log.Contains("Starting tunapi version"));
    EXPECT_TRUE(log.Contains("Exiting tunapi version"));
}
