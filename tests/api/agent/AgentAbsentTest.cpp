// The client internals while no agent listens on the agent's port.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "AgentTestSupport.h"
#include "CodesignScript.h"
#include "ScopedTempDir.h"
#include "apitypes/ApiUtil.h"
#include "connect/ConnectMgr.h"
#include "foundation/ApiThread.h"
#include "ipc/CSessionCommandTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/IIpcResponseCB.h"

using namespace agenttest;

namespace {

constexpr const char* kNoneReattachFailed = "notice 2 No connection to VPN service. Reattach failed.";
constexpr const char* kNoneReattaching = "notice 2 No connection to VPN service. Reattaching...";

TEST(AgentAbsent, OrdinaryClientAttachReturnsAndKeepsReattachingOnTheBackoffTable)
{
    apitest::LogCapture log;
    FastReattach fast(100);
    InternalsScope scope;
    apitest::RecordingBase client;
    AgentIfc* agent = scope.Agent();
    ASSERT_NE(nullptr, agent);

    EXPECT_FALSE(agent->AgentAttach(true, false));
    // The first attempt: no reattaching notice, the failed one, then Disconnected.
    auto heard = scope.heard.Items();
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ("status 1=0", heard[0]);
    EXPECT_EQ(kNoneReattachFailed, heard[1]);
    EXPECT_EQ("initial -1 0", heard[2]);
    EXPECT_TRUE(agent->IsIpcThreadRunning());

    // Nine attempts walk the whole table and stay on its last entry.
    ASSERT_TRUE(WaitUntil([&] { return agent->getApiIpc()->ReattachDelaysForTesting().size() >= 9; }, 60000));
    const std::vector<unsigned long> delays = agent->getApiIpc()->ReattachDelaysForTesting();
    const std::vector<unsigned long> expected = {20, 20, 20, 50, 100, 200, 400, 600, 600};
    EXPECT_EQ(expected, std::vector<unsigned long>(delays.begin(), delays.begin() + 9));
    EXPECT_GE(scope.heard.Count(kNoneReattaching), 8u);
    EXPECT_TRUE(log.Contains("Re-attaching to Agent IPC in"));
    // Each later attempt is announced and its failure reported, never a "Lost connection" form.
    for (const auto& item : scope.heard.Items())
        EXPECT_EQ(std::string::npos, item.find("Lost connection")) << item;

    agent->AgentDetach();
    EXPECT_FALSE(agent->IsIpcThreadRunning());
}

TEST(AgentAbsent, ManagementClientFailsOnceAndEndsItsThread)
{
    apitest::LogCapture log;
    FastReattach fast(100);
    InternalsScope scope;
    apitest::RecordingBase client;
    AgentIfc* agent = scope.Agent();

    EXPECT_FALSE(agent->AgentAttach(false, true));
    ASSERT_TRUE(WaitUntil([&] { return !agent->IsIpcThreadRunning(); }));
    const auto heard = scope.heard.Items();
    const std::vector<std::string> expected = {"status 1=0", "state 4 0",
                                               "notice 3 Unable to contact the VPN service."};
    EXPECT_EQ(expected, heard);
    EXPECT_TRUE(agent->getApiIpc()->ReattachDelaysForTesting().empty());
    EXPECT_TRUE(log.Contains("Sending failure notice 'Unable to contact the VPN service.' to application"));
}

// What an application is told while no agent answers, as ClientIfc.h says:
// attach succeeds, the failed first attempt reads as Disconnected with the
// reattach notice, the client counts as attached until it detaches, no tunnel
// is up, the VPN is not disabled, and a connect request is refused.
TEST(AgentAbsent, PublicClientAttachesWithoutAnAgentAndAnswersMeanwhile)
{
    WriteSandboxPolicy(kTrustAnyApplication);
    apitest::RecordingClient client;
    ASSERT_TRUE(client.attach(CLIENT_TYPE_CLI, false, true));
    auto heard = [&](const std::string& prefix) {
        for (const std::string& item : client.delivered.What())
            if (item.rfind(prefix, 0) == 0)
                return true;
        return false;
    };
    // The event model: what waits is delivered here, on the test's thread.
    EXPECT_TRUE(WaitUntil([&] {
        client.ProcessEvents();
        return heard("state 4 ");
    }));
    EXPECT_TRUE(heard("notice No connection to VPN service. Reattach failed. 2"));
    EXPECT_TRUE(client.isVPNServiceAvailable());
    EXPECT_FALSE(client.isConnected(true));
    EXPECT_TRUE(client.isAvailable());
    EXPECT_FALSE(client.connect("gateway.test"));
    client.detach();
    EXPECT_FALSE(client.isVPNServiceAvailable());
}

// A message queued while the connection is down is logged as dropped, with
// its request and response marks, and released (the sanitizers check that).
TEST(AgentAbsent, QueuedMessagesAreDroppedWithTheirMarks)
{
    apitest::LogCapture log;
    FastReattach fast(1); // the first re-attach waits 2 s: the connection stays down meanwhile
    InternalsScope scope;
    apitest::RecordingBase client;
    AgentIfc* agent = scope.Agent();
    ASSERT_FALSE(agent->AgentAttach(true, false));

    struct Case {
        CIpcMessage* frame;
        const char* expected;
    } cases[3] = {};
    long rc = 0;
    CSessionCommandTlv command(rc, IPC_MSG_CMD_DISCONNECT);
    ASSERT_EQ(0, command.getIpcMessage(cases[0].frame));
    cases[0].expected = "ID 'CMD_DISCONNECT', Type '6', Request 'NO', Response 'NO'.";
    CStateTlv request(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, request.getIpcMessage(cases[1].frame));
    cases[1].expected = "ID 'STATE', Type '4', Request 'YES', Response 'NO'.";
    CStateTlv answer(rc, CIpcResponseInfo(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x77}), 5, 1));
    ASSERT_EQ(0, answer.getIpcMessage(cases[2].frame));
    cases[2].expected = "ID 'STATE', Type '4', Request 'NO', Response 'YES'.";

    for (Case& item : cases) {
        // The caller keeps its message; the queue takes a copy.
        EXPECT_EQ(0, agent->SendIpcMessageToAgent(*item.frame));
        item.frame->destroyIpcMessage();
    }
    ASSERT_TRUE(WaitUntil([&] { return agent->getApiIpc()->DroppedCountForTesting() == 3; }));
    for (const Case& item : cases)
        EXPECT_TRUE(log.ContainsRecord({"Agent IPC connection is down. Dropping Agent bound message.", item.expected}))
            << item.expected;
    EXPECT_EQ(0u, agent->getApiIpc()->WrittenCountForTesting());

    // Requests that need the connection refuse before queuing anything.
    agent->setCurrentState(STATE_CONNECTED);
    EXPECT_FALSE(agent->disconnect());
    EXPECT_TRUE(log.Contains("Not connected to Agent."));
}

// Building and dismantling the client leaves no thread and no descriptor
// behind (the sanitizers check the allocations).
TEST(AgentAbsent, HundredClientsWithAttachLeaveNothingBehind)
{
    apitest::LogCapture log;
    FastReattach fast(100);
    InternalsScope scope;
    {
        // Warm-up: process-wide services made once (logging, OpenSSL, libcurl).
        apitest::RecordingBase client;
        scope.Agent()->AgentAttach(true, false);
    }
    const size_t threads = CountEntries("/proc/self/task");
    const size_t descriptors = CountEntries("/proc/self/fd");
    for (int i = 0; i < 100; ++i) {
        apitest::RecordingBase client;
        EXPECT_FALSE(scope.Agent()->AgentAttach(i % 2 == 0, i % 2 == 1));
    }
    EXPECT_EQ(threads, CountEntries("/proc/self/task"));
    EXPECT_EQ(descriptors, CountEntries("/proc/self/fd"));
    EXPECT_EQ(0u, CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_API));
    EXPECT_EQ(0u, CExecutionContext::GetAcquisitionCount(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER));
    EXPECT_EQ(0u, PreferenceMgr::GetAcquisitionCount());
    EXPECT_FALSE(log.Contains("Memory Leak!"));
    EXPECT_FALSE(log.Contains("PreferenceMgr instance leak"));
}

#ifdef HVX_CODESIGN_IDENTITY
// The service-status program under the install root decides whether the
// attempt goes on; it is never waited for without a bound. It runs only as
// installed by root (or this user) and signed by the installation's team:
// here the build's code-signing identity, whose anchor the root holds.
class ServiceStatus : public ::testing::Test {
protected:
    void SetUp() override
    {
        ApiIpc::SetServiceCheckForRootForTesting(true);
        // Signatures are checked against the sandbox's install root, whatever
        // root a test's log capture gives the library's files.
        ASSERT_EQ(codesign::InstallAnchor(HVX_CODESIGN_IDENTITY, "/opt/veltrane/halvex"), "");
    }
    void TearDown() override { ApiIpc::SetServiceCheckForRootForTesting(false); }

    static std::string Program() { return HvxInstallRoot() + "/bin/Veltrane Halvex - Pellion VPN Service"; }

    // Writes the status program as a shell script with body, signed.
    static void WriteProgram(const std::string& body)
    {
        const std::string folder = HvxInstallRoot() + "/bin";
        mkdir(folder.c_str(), 0755);
        const std::string path = Program();
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        ASSERT_EQ(codesign::Run("sign " + codesign::Quote(HVX_CODESIGN_IDENTITY) + " service " + codesign::Quote(path)),
                  "");
    }
};

TEST_F(ServiceStatus, StatusDecidesTheServiceStatusAndTheApprovalNotice)
{
    struct Row {
        const char* body;
        std::vector<std::string> first;
    } rows[] = {
        {"exit 0", {"status 1=0", kNoneReattachFailed}},
        {"[ \"$1\" = status ] && exit 3; exit 0", {"status 1=0", kNoneReattachFailed}},
        {"[ \"$1\" = status ] && exit 4; exit 0",
         {"notice 2 VPN service needs user approval.", "status 1=1"}},
    };
    for (const Row& row : rows) {
        apitest::LogCapture log;
        FastReattach fast(100);
        InternalsScope scope;
        WriteProgram(row.body);
        apitest::RecordingBase client;
        EXPECT_FALSE(scope.Agent()->AgentAttach(true, false));
        const auto heard = scope.heard.Items();
        ASSERT_GE(heard.size(), row.first.size()) << row.body;
        EXPECT_EQ(row.first, std::vector<std::string>(heard.begin(), heard.begin() + row.first.size())) << row.body;
    }
}

TEST_F(ServiceStatus, ApprovalNeededRetriesWithoutBackoff)
{
    apitest::LogCapture log;
    FastReattach fast(100);
    InternalsScope scope;
    WriteProgram("[ \"$1\" = status ] && exit 4; exit 0");
    apitest::RecordingBase client;
    EXPECT_FALSE(scope.Agent()->AgentAttach(true, false));
    ASSERT_TRUE(scope.heard.WaitFor("notice 2 VPN service needs user approval.", 4));
    const auto delays = scope.Agent()->getApiIpc()->ReattachDelaysForTesting();
    ASSERT_GE(delays.size(), 4u);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(20u, delays[i]);
}

TEST_F(ServiceStatus, HungProgramIsGivenUpAfterTenSeconds)
{
    apitest::LogCapture log;
    FastReattach fast(100);
    InternalsScope scope;
    WriteProgram("exec sleep 60");
    apitest::RecordingBase client;
    const auto start = Clock::now();
    EXPECT_FALSE(scope.Agent()->AgentAttach(true, false));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    EXPECT_GE(waited, 9);
    EXPECT_LT(waited, 30);
    EXPECT_TRUE(log.Contains("Failure in waiting for the VPN app"));
    // No service status is reported; the attempt itself went on.
    const auto heard = scope.heard.Items();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(kNoneReattachFailed, heard[0]);
}

// A status program that ends by a signal was collected by the wait that saw
// it end: nothing is signalled or waited for after it (its pid may be
// another process's by then), and the attempt goes on without a status.
TEST_F(ServiceStatus, AProgramEndedByASignalIsNotLookedForAgain)
{
    apitest::LogCapture log;
    FastReattach fast(100);
    InternalsScope scope;
    WriteProgram("kill -KILL $$");
    apitest::RecordingBase client;
    EXPECT_FALSE(scope.Agent()->AgentAttach(true, false));
    EXPECT_TRUE(log.Contains("Failure in waiting for the VPN app"));
    EXPECT_FALSE(log.Contains("Invoked Function: kill"));
    EXPECT_FALSE(log.Contains("waitpid failed"));
    const auto heard = scope.heard.Items();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(kNoneReattachFailed, heard[0]);
}

// A status program another user could have changed, one in a folder others
// may write, or one without the installation's signature is not run at
// attach: the refusal is logged and the attempt goes on without a service
// status. As installed, it runs.
TEST_F(ServiceStatus, AProgramOthersCouldChangeOrUnsignedDoesNotRun)
{
    ScopedTempDir folder;
    const std::string ran = folder / "ran";
    const auto bin = [] { return HvxInstallRoot() + "/bin"; };
    const struct {
        const char* what;
        std::function<int()> plant;
        std::function<std::string()> logged; // empty: it runs
    } rows[] = {
        {"as installed", [] { return 0; }, [] { return std::string(); }},
        {"owned by another user", [] { return chown(Program().c_str(), 4321, 4321); },
         [] { return "Refused the VPN service application " + Program() + ": it belongs to another user"; }},
        {"writable by its group", [] { return chmod(Program().c_str(), 0775); },
         [] { return "Refused the VPN service application " + Program() + ": it is writable by group or others"; }},
        {"in a folder all may write", [&] { return chmod(bin().c_str(), 0777); },
         [&] {
             return "Refused the VPN service application " + Program() + ": the folder " + bin() +
                    " above it is writable by group or others";
         }},
        {"without its signature", [] { return unlink((Program() + ".sig").c_str()); },
         [] { return std::string("Invoked Function: VerifyFileSignature IsValid"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (geteuid() != 0 && std::string(row.what) == "owned by another user")
            continue;
        // A root of its own for each row.
        apitest::LogCapture log;
        unlink(ran.c_str());
        WriteProgram("echo ran > " + codesign::Quote(ran) + "; exit 0");
        ASSERT_EQ(row.plant(), 0);
        const std::string logged = row.logged();
        FastReattach fast(100);
        InternalsScope scope;
        apitest::RecordingBase client;
        EXPECT_FALSE(scope.Agent()->AgentAttach(true, false));
        const auto heard = scope.heard.Items();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(ReadTextFileOrEmpty(ran), logged.empty() ? "ran\n" : "");
        EXPECT_EQ(heard[0], logged.empty() ? "status 1=0" : kNoneReattachFailed);
        if (!logged.empty()) {
            EXPECT_TRUE(log.Contains(logged)) << logged;
            EXPECT_TRUE(log.Contains("Failed to launch the VPN app for status check.")) << logged;
        }
    }
}
#endif

TEST(ConnectThread, StartsWaitsAndStopsAndRefusesConnectRequests)
{
    apitest::LogCapture log;
    InternalsScope scope;
    apitest::RecordingBase client;
    ClientIfcInternal* internals = scope.latest.load();
    ConnectMgr* manager = internals->getConnectMgr();
    ASSERT_NE(nullptr, manager);
    EXPECT_EQ(0, internals->startConnectThread());
    EXPECT_FALSE(manager->connectRequest("vpn.example.test", true, false));
    // No agent state allows a new connection.
    EXPECT_TRUE(log.Contains("A new connection will not be initiated"));
    internals->detach();
    internals->detach(); // a second detach finds nothing left to stop
}

} // namespace
