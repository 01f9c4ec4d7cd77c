// The tunnel start after a completed login, with the downloader bypassed by
// local policy: gateway-sim's "complete" reply and hvx-agent-sim's answers to
// the start parameters decide each outcome; what the agent received is read
// from its frame log.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "api/AgentIfc.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
#include "CapturingLogSink.h"
#include "connect/ConnectMgr.h"
#include "GatewaySimProcess.h"
#include "Sha1sum.h"
#include "LoginSimSupport.h"
#include "TrustedMachineCa.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace tunnel_start_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
const std::string kRoot = "/opt/veltrane/halvex";
const std::string kProfileFolder = kRoot + "/vpn/profile";
const std::string kPassword = "tunnel-Pw7";
const std::string kToken = "tunnel-token-93c1";
const std::string kServerHash = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kFailed = "not able to establish a connection";
const std::string kMismatch = "local VPN profile does not match";

class LoginClient : public loginsim::CredentialClient {
public:
    LoginClient() : CredentialClient("alice", kPassword) {}
};

// The "config" of gateway-sim's complete reply naming a profile.
std::string Manifest(const std::string& uri, const std::string& hash)
{
    return R"([{"name": "vpn-profile-manifest", "children": [{"name": "vpn-profile", "children": [{"name": "file",
              "attrs": {"service-type": "user"}, "children": [{"name": "uri", "text": ")" +
           uri + R"("}, {"name": "hash", "text": ")" + hash + R"("}]}]}]}])";
}

struct Row {
    const char* name;
    std::string login;       // extra keys of the scenario's login section
    std::string startAnswer; // the agent's answer to the start parameters
    bool sent;               // start parameters reached the agent
    bool connected;          // Connected, else Disconnected, after Connecting
    std::string notice;      // the failure shown, "" for none
};

std::vector<Row> Rows(const std::string& profileHashUpper, const std::string& profileHashLower)
{
    return {
        {"complete gives Connecting then Connected", "", "connected", true, true, ""},
        {"an agent that reports Connected at once", "", "at-once", true, true, ""},
        {"the named profile matches its upper-case hash",
         R"(, "config_children": )" + Manifest("/profiles/gateways.xml", profileHashUpper), "connected", true, true,
         ""},
        {"no vpn-base-config", R"(, "server_cert_hash": null)", "connected", false, false, kFailed},
        {"empty server-cert-hash", R"(, "server_cert_hash": "")", "connected", false, false, kFailed},
        {"profile hash in lower case never matches",
         R"(, "config_children": )" + Manifest("/profiles/gateways.xml", profileHashLower), "connected", false, false,
         kMismatch},
        {"missing local profile", R"(, "config_children": )" + Manifest("/profiles/absent.xml", profileHashUpper),
         "connected", false, false, kMismatch},
        // Not a success, and the agent's Disconnected is all the user is shown.
        {"Disconnected during the wait", "", "disconnected", true, false, ""},
        {"no state within the wait", "", "none", true, false, kFailed},
    };
}

class TunnelStartSim : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(kProfileFolder);
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                      "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                      "<BypassDownloader>true</BypassDownloader>\n</PellionLocalPolicy>\n");
        // Written before the gateway's port is known, so its hash is fixed.
        WriteTextFile(kProfileFolder + "/gateways.xml", Profile("gw.test"));
        ConnectMgr::SetTunnelWaitMsForTesting(3000);
    }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
        ConnectMgr::SetTunnelWaitMsForTesting(0);
    }

    static std::string Profile(const std::string& address)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
               "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
               address + "</HostAddress></HostEntry></Hosts>\n</Profile>\n";
    }

    bool HeardInOrder(const std::vector<std::string>& texts, int timeoutMs = 60000)
    {
        return loginsim::HeardInOrder(*m_client, texts, timeoutMs);
    }

    std::string AllDelivered() { return loginsim::AllDelivered(*m_client); }

    // gateway-sim with these extra keys in its login section, its CA trusted;
    // returns the host to connect to.
    std::string StartGateway(const std::string& login)
    {
        EXPECT_TRUE(m_gateway.StartWithScenario(R"({"login": {"server_cert_hash": ")" + kServerHash + "\"" + login +
                                                    "}}",
                                                {"--user", "alice:" + kPassword, "--session-token", kToken}))
            << m_gateway.Errors();
        m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
        EXPECT_TRUE(m_trust->Ready());
        const std::string host = "gw.test:" + std::to_string(m_gateway.Port());
        // A second profile file holds the host with its port; the hashed one stays as written.
        WriteTextFile(kProfileFolder + "/host.xml", Profile(host));
        return host;
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<LoginClient> m_client;
};
} // namespace

// Each row: the gateway's complete reply and the agent's answer to the start
// parameters, against what the user is shown and what the agent received.
TEST_P(TunnelStartSim, OutcomeOfTheTunnelStart)
{
    const std::string profilePath = kProfileFolder + "/gateways.xml";
    const Row row = Rows(Sha1sumOf(profilePath, true), Sha1sumOf(profilePath))[GetParam()];
    SCOPED_TRACE(row.name);
    const std::string host = StartGateway(row.login);
    ASSERT_FALSE(HasFailure());

    m_sim = std::make_unique<AgentSimProcess>(m_folder);
    ASSERT_TRUE(m_sim->Start({"--state", "4", "--start-answer", row.startAnswer})) << m_sim->Errors();
    m_client = std::make_unique<LoginClient>();
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();

    EXPECT_TRUE(HeardInOrder({"state 0", row.connected ? "state 1" : "state 4"})) << AllDelivered()
                                                                                   << m_capture->All();
    if (!row.notice.empty()) {
        EXPECT_TRUE(HeardInOrder({row.notice})) << AllDelivered();
    }
    // A short settling pump: nothing contrary arrives after the outcome.
    HeardInOrder({"never delivered"}, 300);
    const std::string delivered = AllDelivered();
    if (!row.connected) {
        EXPECT_EQ(delivered.find("state 1"), std::string::npos) << delivered;
    }
    if (row.notice.empty()) {
        EXPECT_EQ(delivered.find("Connection attempt has failed."), std::string::npos) << delivered;
    }

    const std::vector<std::string> sent = m_sim->LogLines({"\"event\":\"start-params\""});
    ASSERT_EQ(sent.size(), row.sent ? 1u : 0u) << m_capture->All();
    if (row.sent) {
        const std::string& line = sent[0];
        for (const std::string& field :
             {"\"serverCertHash\":\"" + kServerHash + "\"", std::string("\"vpnType\":1"),
              "\"url\":\"https://" + host + "/\"", std::string("\"primary\":\"127.0.0.1\""),
              std::string("\"invokedBy\":\"gc\""), "\"friendlyHost\":\"" + host + "\"",
              "\"cookieLength\":" + std::to_string(kToken.size())})
            EXPECT_NE(line.find(field), std::string::npos) << field << "\n" << line;
    }
    if (std::string(row.name) == "Disconnected during the wait") {
        EXPECT_NE(m_capture->All().find("Tunnel was not in connected state"), std::string::npos);
    }
    const std::string log = m_capture->All();
    for (const std::string& secret : {kPassword, kToken})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

INSTANTIATE_TEST_SUITE_P(Rows, TunnelStartSim, ::testing::Range<size_t>(0, Rows("", "").size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (char ch : std::string(Rows("", "")[info.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

namespace {
class TunnelStartNotices : public TunnelStartSim {};
} // namespace

// Each state's notice comes with it, before the next state: the agent reports
// Connecting and Connected at once after the start parameters, and the
// events are delivered together (without the event model by the library once
// the answered form's callback returns; in it by the first ProcessEvents
// after Connected). "Establishing VPN session..." is never heard after
// Connected.
TEST_P(TunnelStartNotices, EachStatesNoticeComesBeforeTheNextState)
{
    const bool eventModel = GetParam() == 1;
    const std::string host = StartGateway("");
    ASSERT_FALSE(HasFailure());
    m_sim = std::make_unique<AgentSimProcess>(m_folder);
    ASSERT_TRUE(m_sim->Start({"--state", "4", "--start-answer", "at-once"})) << m_sim->Errors();
    m_client = std::make_unique<LoginClient>();
    m_client->eventModel = eventModel;
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    if (eventModel) {
        // The form is answered inside the prompt callback; then nothing is
        // delivered until the agent's Connected is in.
        ASSERT_TRUE(HeardInOrder({"prompt "})) << AllDelivered() << m_capture->All();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!m_capture->Contains("VPN state: Connected") && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(loginsim::HeardInOrder(*m_client, {"state 0", "state 1", "notice Connected to"}, 60000, eventModel))
        << AllDelivered() << m_capture->All();
    const std::vector<std::string> delivered = m_client->delivered.What();
    bool connected = false;
    for (const std::string& item : delivered) {
        connected = connected || item.rfind("state 1", 0) == 0;
        EXPECT_FALSE(connected && item.find("Establishing VPN session...") != std::string::npos) << AllDelivered();
    }
    EXPECT_NE(AllDelivered().find("notice Establishing VPN session..."), std::string::npos) << AllDelivered();
}

INSTANTIATE_TEST_SUITE_P(EventModels, TunnelStartNotices, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(info.param == 1 ? "EventModel" : "LibraryDelivers");
                         });

}  // namespace tunnel_start_sim_test
