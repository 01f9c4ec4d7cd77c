// How an IKEv2 attempt moves on or holds its result, from the application's
// side against hvx-agent-sim in the sandbox: the agent runs the exchange and
// reports its outcome in states and connect failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "LoginSimSupport.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace ikev2_attempt_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
const std::string kPassword = "ike-Secret-62";

// Answers the relayed EAP prompt (or cancels the attempt there) and takes
// the Reconnect a quarantined session offers.
class Ikev2Client : public apitest::RecordingClient {
public:
    std::atomic<bool> cancelAtLogin{false};
    std::atomic<bool> takeEnrollmentCa{false}; // once, when a form offers it
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        RecordingClient::UserPromptCB(prompt);
        if (prompt.hasEnrollmentCA() && takeEnrollmentCa.exchange(false)) {
            prompt.setUseEnrollmentCA(true);
            UserSubmit();
            return;
        }
        if (prompt.getConnectPromptType() == CONNECT_PROMPT_MESSAGE_CONTINUE) {
            if (prompt.getMessage().find("select Reconnect.") != std::string::npos)
                UserSubmit();
            return;
        }
        if (cancelAtLogin) {
            cancel();
            return;
        }
        if (PromptEntry* user = prompt.getPromptEntry("username"))
            user->setValue("alice");
        if (PromptEntry* password = prompt.getPromptEntry("password"))
            password->setValue(kPassword);
        UserSubmit();
    }
};

class Ikev2AttemptSim : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                                      "<BypassDownloader>true</BypassDownloader>\n");
    }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
    }

    // An IPsec host entry "CorpIPsec" at address, with these backup hosts.
    static void WriteIpsecProfile(const std::string& address, const std::vector<std::string>& backups)
    {
        std::string list;
        for (const std::string& backup : backups)
            list += "<HostAddress>" + backup + "</HostAddress>";
        installroot::WriteProfile("", "<HostEntry><HostName>CorpIPsec</HostName><HostAddress>" + address +
                                          "</HostAddress><BackupServerList>" + list +
                                          "</BackupServerList><PrimaryProtocol>IPsec</PrimaryProtocol>"
                                          "<AuthMethodDuringIKENegotiation>EAP-MSCHAPv2"
                                          "</AuthMethodDuringIKENegotiation></HostEntry>");
    }

    // The simulator relaying an EAP login at every IPsec start.
    std::vector<std::string> EapScript(const std::string& tail = "")
    {
        WriteTextFile(m_folder / "ikev2.script", "eap Sign-in username password -\n"
                                                 "auth-complete-full IKE-TOKEN-9 42 - - 127.0.0.1 -\n" +
                                                     tail);
        return {"--ikev2-script", m_folder / "ikev2.script"};
    }

    void Attach(const std::vector<std::string>& simArgs)
    {
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(simArgs)) << m_sim->Errors();
        m_client = std::make_unique<Ikev2Client>();
        m_client->eventModel = GetParam();
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }

    // Waits (pumping in the event model) until every text was delivered, in order.
    bool Heard(const std::vector<std::string>& texts, int timeoutMs = 30000)
    {
        return loginsim::HeardInOrder(*m_client, texts, timeoutMs, GetParam());
    }

    std::vector<std::string> StartUrls()
    {
        std::vector<std::string> urls;
        for (const std::string& line : m_sim->LogLines({"\"event\":\"start-params\""})) {
            const size_t at = line.find("\"url\":\"");
            if (at != std::string::npos)
                urls.push_back(line.substr(at + 7, line.find('"', at + 7) - at - 7));
        }
        return urls;
    }

    // The inbound messages with every fragment that the attempt sent: those
    // logged from its first one on (the host it announces). The first state
    // report of a fresh attach may end a request of its own with a notice the
    // sim logs only later; attach() returns once it was written, and the sim
    // reads the connection in order, so it is logged before that first one.
    size_t SentByTheAttempt(const std::vector<std::string>& fragments) const
    {
        size_t count = 0;
        bool begun = false;
        for (const std::string& line : m_sim->LogLines()) {
            if (line.find("\"dir\":\"in\"") == std::string::npos)
                continue;
            begun = begun || line.find("\"id\":23,") != std::string::npos;
            bool all = begun;
            for (const std::string& fragment : fragments)
                all = all && line.find(fragment) != std::string::npos;
            count += all ? 1 : 0;
        }
        return count;
    }

    bool AttemptSent(const std::vector<std::string>& fragments, int timeoutMs = 10000) const
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (SentByTheAttempt(fragments) == 0) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string All() { return loginsim::AllDelivered(*m_client) + m_capture->All(); }

    // The form the agent relays while it authenticates, offering the
    // gateway's certificate authority, and the certificate that one hands out.
    void WriteRelayedEnrolment(TestCertificates& pki)
    {
        ASSERT_TRUE(pki.Ready());
        ASSERT_TRUE(pki.Make("ca", TestCertRecipe::Ca("/CN=Gateway Enrolment CA")));
        ASSERT_TRUE(pki.Make("enrolled", TestCertRecipe::Leaf("/CN=enrolled", "ca", TestCertificates::kClient)));
        ASSERT_TRUE(pki.MakePkcs12("enrolled.p12", "enrolled", {"ca"}, ""));
        WriteTextFile(m_folder / "form.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"auth-request\" "
                      "aggregate-auth-version=\"2\"><opaque is-for=\"sg\"><dialogue>relayed</dialogue></opaque>"
                      "<auth id=\"main\"><message>Please sign in.</message><ca status=\"enabled\" href=\"/CACert\"/>"
                      "<form><input type=\"text\" name=\"username\" label=\"Username:\"></input>"
                      "<input type=\"password\" name=\"password\" label=\"Password:\"></input></form></auth>"
                      "</config-auth>\n");
        // The agent is authenticating while it relays the form.
        WriteTextFile(m_folder / "ikev2.script", "state 7\nagg-auth " + std::string(m_folder / "form.xml") + "\n");
    }

    // Starts the gateway serving that certificate (trusted while trust
    // lives) and the agent, which reports Disconnected disconnectMs after
    // Disconnecting; the user takes the authority and connects.
    void ConnectForEnrolment(GatewaySimProcess& gateway, const TestCertificates& pki,
                             std::unique_ptr<TrustedMachineCa>& trust, const std::string& disconnectMs)
    {
        ASSERT_TRUE(gateway.StartWithScenario(R"({"login": {"local_ca": {"href": "/CACert", "pkcs12": ")" +
                                              pki.Path("enrolled.p12") + R"("}}})"))
            << gateway.Errors();
        trust = std::make_unique<TrustedMachineCa>(gateway.CaPath());
        ASSERT_TRUE(trust->Ready());
        WriteIpsecProfile("gw.test:" + std::to_string(gateway.Port()), {});
        Attach({"--state", "4", "--ikev2-script", m_folder / "ikev2.script", "--disconnect-ms", disconnectMs});
        m_client->takeEnrollmentCa = true;
        ASSERT_TRUE(m_client->connect("CorpIPsec")) << All();
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<Ikev2Client> m_client;
};
} // namespace

// The agent cannot reach the host (connect failure 1, then Disconnected): the
// user is told, the backup hosts are tried in the profile's order and the
// one that answers brings the tunnel up; Disconnected is never shown between.
TEST_P(Ikev2AttemptSim, AnUnreachableHostMovesOnToItsBackups)
{
    WriteIpsecProfile("ipsec.test", {"backup1.test", "backup2.test"});
    Attach({"--state", "4", "--start-failure", "1:2"});
    ASSERT_TRUE(m_client->connect("CorpIPsec")) << All();

    ASSERT_TRUE(Heard({"Failed contacting ipsec.test.  Trying backup backup1.test",
                       "Failed contacting backup1.test.  Trying backup backup2.test", "state 1"}))
        << All();
    EXPECT_EQ(StartUrls(), (std::vector<std::string>{"ipsec.test", "backup1.test", "backup2.test"}));
    bool connecting = false;
    for (const std::string& item : m_client->delivered.What()) {
        connecting = connecting || item.rfind("state 0", 0) == 0;
        EXPECT_FALSE(connecting && item.rfind("state 4", 0) == 0) << All();
    }
}

// The end of an attempt before the tunnel tells the agent why it ended: the
// user's cancel at the login is a cancel (32); an attempt the agent reported
// unreachable (connect failure 1, then Disconnected) is a failure (21).
TEST_P(Ikev2AttemptSim, TheAgentHearsWhyAnAttemptEndedBeforeTheTunnel)
{
    struct Row {
        const char* name;
        bool unreachable;
        int notice;
    } rows[] = {{"the user cancels at the login", false, 32}, {"the gateway is unreachable", true, 21}};
    WriteIpsecProfile("ipsec.test", {});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = EapScript();
        args.insert(args.begin(), {"--state", "4"});
        if (row.unreachable)
            args.insert(args.end(), {"--start-failure", "1"});
        Attach(args);
        m_client->cancelAtLogin = true;
        const std::string id = "\"id\":" + std::to_string(row.notice) + ",";
        const std::string other = "\"id\":" + std::to_string(row.notice == 21 ? 32 : 21) + ",";
        ASSERT_TRUE(m_client->connect("CorpIPsec")) << All();
        ASSERT_TRUE(Heard({row.unreachable ? "state 0" : "prompt ", "state 4"})) << All();
        EXPECT_TRUE(AttemptSent({id})) << All();
        EXPECT_EQ(SentByTheAttempt({other}), 0u) << All();
        EXPECT_TRUE(m_sim->LogLines({"\"event\":\"user-auth-answer\"", "\"type\":2,"}).empty());
        m_client->detach();
        m_client.reset();
        m_sim.reset();
    }
}

// A quarantined session under Always On offers Reconnect; taking it ends the
// session and, once the agent reports Disconnected, a new login to the same
// host starts by itself (without announcing the host to the agent again) and
// brings up a normal session.
TEST_P(Ikev2AttemptSim, TheQuarantineReconnectStartsANewLogin)
{
    WriteIpsecProfile("ipsec.test", {});
    std::vector<std::string> args = EapScript();
    args.insert(args.begin(), {"--state", "4", "--policy", "4", "--quarantined", "1"});
    Attach(args);
    ASSERT_TRUE(m_client->connect("CorpIPsec")) << All();
    ASSERT_TRUE(Heard({"To attempt a normal connection, select Reconnect.", "notice Reconnecting...",
                       "notice Contacting CorpIPsec.", "state 1"},
                      60000))
        << All();
    EXPECT_EQ(StartUrls().size(), 2u);
    EXPECT_EQ(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":23,"}).size(), 1u) << All();
    EXPECT_EQ(m_sim->LogLines({"\"event\":\"user-auth-answer\"", "\"type\":2,"}).size(), 2u);
}

// The user takes the gateway's certificate authority offered in a relayed
// form: the IKEv2 attempt is left for a plain fetch of the certificate, and
// the agent's Disconnected for the attempt is held back (the user never sees
// it) until the certificate is imported and the connect starts again, also
// when the agent ends the attempt only after the import.
TEST_P(Ikev2AttemptSim, AnEnrolmentHoldsBackTheDisconnectOfTheAttemptItLeaves)
{
    TestCertificates pki;
    WriteRelayedEnrolment(pki);
    ASSERT_FALSE(HasFatalFailure());
    struct Row {
        const char* name;
        const char* disconnectMs; // Disconnecting to Disconnected
        const char* gatewayName;  // its own log
    } rows[] = {{"the agent ends the attempt at once", "100", "gateway-at-once"},
                {"the agent ends the attempt after the import", "1500", "gateway-late"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_capture->Clear();
        GatewaySimProcess gateway(m_folder, row.gatewayName);
        std::unique_ptr<TrustedMachineCa> trust;
        ConnectForEnrolment(gateway, pki, trust, row.disconnectMs);
        ASSERT_FALSE(HasFatalFailure());

        // The new connection starts with the imported certificate.
        ASSERT_TRUE(Heard({"prompt Please sign in.", "Certificate successfully imported. Establishing VPN...",
                           "notice Contacting gw.test"},
                          60000))
            << All();
        EXPECT_TRUE(m_sim->WaitForLogLines({"\"dir\":\"in\"", "\"id\":11,"})) << All();
        bool asked = false;
        for (const std::string& item : m_client->delivered.What()) {
            asked = asked || item.rfind("prompt Please sign in.", 0) == 0;
            if (item.find("Certificate successfully imported.") != std::string::npos)
                break;
            EXPECT_FALSE(asked && item.rfind("state 4", 0) == 0) << All();
        }
        EXPECT_EQ(All().find("Unable to establish connection with newly imported Certificate."), std::string::npos)
            << All();
        EXPECT_NE(m_capture->All().find("Supressing disconnected state since we have a connect request active!"),
                  std::string::npos);
        EXPECT_EQ(
            gateway.LogLines({GatewaySimProcess::Event("request"), "\"method\":\"GET\"", "\"path\":\"/CACert\""})
                .size(),
            1u);
        m_client->detach();
        m_client.reset();
        m_sim.reset();
    }
}

// While the imported certificate's new connection waits for the agent to end
// the attempt the client left, the user's cancel or the agent going away ends
// the wait at once (not at its bound) and the attempt with it: no new
// connection starts.
TEST_P(Ikev2AttemptSim, AnEndOfTheAttemptEndsTheWaitForTheAgentToLeaveIt)
{
    TestCertificates pki;
    WriteRelayedEnrolment(pki);
    ASSERT_FALSE(HasFatalFailure());
    struct Row {
        const char* name;
        bool cancel; // else the agent goes away
        const char* gatewayName;
    } rows[] = {{"the user cancels", true, "gateway-cancel"}, {"the agent goes away", false, "gateway-lost"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_capture->Clear();
        GatewaySimProcess gateway(m_folder, row.gatewayName);
        std::unique_ptr<TrustedMachineCa> trust;
        // The agent would not end the attempt within the test.
        ConnectForEnrolment(gateway, pki, trust, "600000");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(Heard({"prompt Please sign in.", "Certificate successfully imported. Establishing VPN..."}, 60000))
            << All();
        if (row.cancel)
            m_client->cancel();
        else
            m_sim.reset();

        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!m_capture->Contains("The attempt ended before the new connection with the imported certificate.") &&
               Clock::now() < deadline) {
            m_client->ProcessEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(m_capture->Contains("The attempt ended before the new connection with the imported certificate."))
            << All();
        EXPECT_FALSE(m_capture->Contains("did not end the attempt left for the certificate in time")) << All();
        EXPECT_EQ(All().find("Unable to establish connection with newly imported Certificate."), std::string::npos)
            << All();
        EXPECT_EQ(All().find("Contacting gw.test"), std::string::npos) << All();
        m_client->detach();
        m_client.reset();
        m_sim.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(EventModels, Ikev2AttemptSim, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "EventModel" : "LibraryDelivers");
                         });

}  // namespace ikev2_attempt_sim_test
