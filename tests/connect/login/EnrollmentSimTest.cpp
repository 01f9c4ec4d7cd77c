// Certificate enrolment from the application's side, in the sandbox with
// hvx-agent-sim: gateway-sim's login form offers its certificate authority,
// whose reference answers with a PKCS #12 made by the openssl command; the
// test application chooses it and answers the import prompts. And the
// agent's certificate-expiry warning (message 34) for a certificate in the
// keychain.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include "gateway/CertObj.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace enrollment_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
const std::string kPassword = "s3cret-Pw9";
const std::string kImportPassword = "imp0rt-Pw7";

// Logs in, takes the gateway's certificate authority once when offered, and
// answers each import-password prompt with the next of its passwords (or
// cancels the attempt there).
class EnrollingClient : public apitest::RecordingClient {
public:
    explicit EnrollingClient(std::vector<std::string> importPasswords, bool cancelAtImport = false)
        : m_importPasswords(std::move(importPasswords)), m_cancelAtImport(cancelAtImport)
    {
    }
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        RecordingClient::UserPromptCB(prompt);
        std::unique_lock<std::mutex> guard(m_mutex);
        if (prompt.getConnectPromptType() == CONNECT_PROMPT_CERT_IMPORT_PASSWORD) {
            ++m_importPrompts;
            if (m_cancelAtImport) {
                guard.unlock();
                cancel();
                return;
            }
            if (PromptEntry* entry = prompt.getPromptEntry("password"))
                entry->setValue(m_importPrompts <= m_importPasswords.size() ? m_importPasswords[m_importPrompts - 1]
                                                                            : std::string());
        } else if (prompt.hasEnrollmentCA() && !m_enrolled) {
            m_enrolled = true;
            prompt.setUseEnrollmentCA(true);
        } else {
            for (const auto& [name, value] :
                 {std::pair<std::string, std::string>{"username", "alice"}, {"password", kPassword}})
                if (PromptEntry* entry = prompt.getPromptEntry(name))
                    entry->setValue(value);
        }
        guard.unlock();
        UserSubmit();
    }
    size_t ImportPrompts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_importPrompts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_importPasswords;
    const bool m_cancelAtImport;
    size_t m_importPrompts = 0;
    bool m_enrolled = false;
};

class GatewayCaEnrollmentSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_pki.Make("ca", TestCertRecipe::Ca("/CN=Gateway Enrolment CA")));
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n");
    }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
    }

    void StartPeers(const std::string& scenario, const std::vector<std::string>& agentArgs = {"--state", "4"},
                    const std::string& name = "gateway-sim")
    {
        m_gateway = std::make_unique<GatewaySimProcess>(m_folder, name);
        ASSERT_TRUE(m_gateway->StartWithScenario(scenario, {"--user", "alice:" + kPassword})) << m_gateway->Errors();
        if (!m_trust) {
            m_trust = std::make_unique<TrustedMachineCa>(m_gateway->CaPath());
            ASSERT_TRUE(m_trust->Ready());
        }
        m_host = "gw.test:" + std::to_string(m_gateway->Port());
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(agentArgs)) << m_sim->Errors();
    }

    // Connects and pumps events until the client was told Connecting after
    // a certificate was imported, or the request ended.
    bool ConnectAfterImport()
    {
        if (!m_client->connect(m_host))
            return false;
        bool imported = false;
        const auto deadline = Clock::now() + std::chrono::seconds(90);
        while (Clock::now() < deadline) {
            m_client->ProcessEvents();
            for (const std::string& item : m_client->delivered.What()) {
                if (item.find("Certificate successfully imported. Establishing VPN...") != std::string::npos)
                    imported = true;
                else if (imported && item.rfind("state 0", 0) == 0)
                    return true;
                else if (item.find("Certificate Enrollment - Certificate import has failed.") != std::string::npos)
                    return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::string Delivered() { return loginsim::AllDelivered(*m_client); }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    TestCertificates m_pki;
    std::unique_ptr<GatewaySimProcess> m_gateway;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<EnrollingClient> m_client;
    std::string m_host;
};
} // namespace

// The certificate the gateway's CA sends is imported into the keychain,
// becomes the remembered client certificate and the connect starts again;
// a PKCS #12 with a password is imported once the user gives the right one,
// a wrong one bringing the import prompt back. No password reaches the log.
TEST_F(GatewayCaEnrollmentSim, TheGatewaysCertificateIsImportedAndTheConnectRepeated)
{
    struct Row {
        const char* name;
        std::string password;                      // of the PKCS #12 (openssl -passout)
        std::vector<std::string> answers;          // to the import prompts, in turn
        size_t prompts;
    } rows[] = {
        {"without a password", "", {}, 0},
        {"with a password, a wrong one given first", kImportPassword, {"wrong-Pw1", kImportPassword}, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.password.empty() ? "open" : "locked";
        ASSERT_TRUE(m_pki.Make(name, TestCertRecipe::Leaf("/CN=enrolled " + name, "ca", TestCertificates::kClient)));
        ASSERT_TRUE(m_pki.MakePkcs12(name + ".p12", name, {"ca"}, row.password));
        StartPeers(R"({"login": {"local_ca": {"href": "/CACert", "pkcs12": ")" + m_pki.Path(name + ".p12") +
                       R"("}}})",
                   {"--state", "4"}, "gateway-" + name);
        installroot::WriteGatewayProfile(m_host);
        m_client = std::make_unique<EnrollingClient>(row.answers);
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();

        EXPECT_TRUE(ConnectAfterImport()) << Delivered() << m_capture->All();
        EXPECT_EQ(m_client->ImportPrompts(), row.prompts) << Delivered();
        // The reference fetched once, by a plain GET, and a new login after it.
        EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"method\":\"GET\"",
                                       "\"path\":\"/CACert\""})
                      .size(),
                  1u);
        EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}).size(), 2u);

        // In the keychain.
        const std::string thumbprint = m_pki.Thumbprint(name);
        CertObj found(thumbprint, CERT_OBJ_TYPE_CLIENT, false);
        EXPECT_EQ(found.m_lastResult, 0) << thumbprint;
        EXPECT_NE(found.getClientCertificate(), nullptr);
        const std::string log = m_capture->All();
        EXPECT_EQ(log.find(kImportPassword), std::string::npos);
        EXPECT_EQ(log.find("wrong-Pw1"), std::string::npos);

        m_client->detach();
        m_client.reset();
        m_sim.reset();
        m_gateway.reset();
    }
}

// A cancel at the import-password prompt ends that attempt; the next login's
// answers go to the gateway again (no import is left waiting for them) and
// it completes.
TEST_F(GatewayCaEnrollmentSim, ACancelAtTheImportPasswordLeavesTheNextLoginToTheGateway)
{
    ASSERT_TRUE(m_pki.Make("locked", TestCertRecipe::Leaf("/CN=enrolled locked", "ca", TestCertificates::kClient)));
    ASSERT_TRUE(m_pki.MakePkcs12("locked.p12", "locked", {"ca"}, kImportPassword));
    StartPeers(R"({"login": {"local_ca": {"href": "/CACert", "pkcs12": ")" + m_pki.Path("locked.p12") + R"("}}})");
    installroot::WriteGatewayProfile(m_host);
    m_client = std::make_unique<EnrollingClient>(std::vector<std::string>{}, true);
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();

    ASSERT_TRUE(m_client->connect(m_host));
    ASSERT_TRUE(loginsim::HeardInOrder(*m_client, {"Please enter the password for certificate import.", "state 4"},
                                       60000))
        << Delivered() << m_capture->All();
    EXPECT_EQ(m_client->ImportPrompts(), 1u);

    ASSERT_TRUE(m_client->connect(m_host));
    EXPECT_TRUE(loginsim::HeardInOrder(
        *m_client, {"Please enter the password for certificate import.", "state 4", "state 0"}, 60000))
        << Delivered() << m_capture->All();
    const std::vector<std::string> replies =
        m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""});
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_EQ(m_client->ImportPrompts(), 1u);
    EXPECT_EQ(m_capture->All().find(kPassword), std::string::npos);
}

// The agent's warning about the client certificate with the thumbprint it
// names, read from the keychain: a certificate with 7 days left, under a
// threshold of 14, gives the expiry notice.
TEST_F(GatewayCaEnrollmentSim, AgentExpiryWarningForACertificateInTheKeychain)
{
    const time_t now = std::time(nullptr);
    ASSERT_TRUE(
        m_pki.MakeDated("week", "/CN=week", "ca", TestCertificates::kClient, now - 3600, now + 7 * 86400 + 3600));
    // Into the user's keychain folder the way an administrator puts a pair there.
    const std::string veltrane = std::string(getpwuid(getuid())->pw_dir) + "/.veltrane";
    const std::string keychain = veltrane + "/keychains/login";
    std::filesystem::create_directories(keychain + "/certs");
    std::filesystem::create_directories(keychain + "/keys");
    for (const std::string& folder :
         {veltrane, veltrane + "/keychains", keychain, keychain + "/certs", keychain + "/keys"})
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0) << folder;
    WriteTextFile(keychain + "/certs/week.pem", m_pki.ReadText("week.pem"));
    WriteTextFile(keychain + "/keys/week.key", m_pki.ReadText("week.key"));
    chmod((keychain + "/certs/week.pem").c_str(), 0600);
    chmod((keychain + "/keys/week.key").c_str(), 0600);

    // A message that comes before the connect thread runs waits for the next
    // one: the agent repeats it until the attach is surely done.
    std::vector<std::string> agent = {"--state", "4"};
    for (int i = 0; i < 6; ++i)
        agent.insert(agent.end(), {"--send", "cert-expiry " + m_pki.Thumbprint("week"), "--send", "wait 2500"});
    StartPeers("{}", agent);
    const std::string folder = installroot::kRoot + "/vpn/profile";
    std::filesystem::create_directories(folder);
    WriteTextFile(folder + "/gateways.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization><CertificateEnrollment>"
                  "<CertificateExpirationThreshold>14</CertificateExpirationThreshold></CertificateEnrollment>"
                  "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                      m_host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
    m_client = std::make_unique<EnrollingClient>(std::vector<std::string>{});
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();

    const std::string notice = "Your VPN client certificate will expire in 7 days.";
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool heard = false;
    while (!heard && Clock::now() < deadline) {
        m_client->ProcessEvents();
        for (const std::string& item : m_client->delivered.What())
            heard = heard || item.find(notice) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(heard) << Delivered() << m_capture->All();
    EXPECT_FALSE(m_sim->LogLines({"\"dir\":\"out\"", "\"id\":34,"}).empty());
}

// The whole certificate-failure path: the gateway asks for a client
// certificate at the TLS layer and the client has none; the profile has
// enrolment data, so the login offers to get one. The application takes the
// offer, the gateway's CA sends a PKCS #12, and the repeated connect presents
// the imported certificate, the only one the gateway takes, to the end of the
// login.
TEST_F(GatewayCaEnrollmentSim, NoCertificateLeadsToEnrolmentAndALoginWithTheNewOne)
{
    ASSERT_TRUE(m_pki.Make("enrolled", TestCertRecipe::Leaf("/CN=enrolled", "ca", TestCertificates::kClient)));
    ASSERT_TRUE(m_pki.MakePkcs12("enrolled.p12", "enrolled", {"ca"}, ""));
    const std::string imported = m_pki.Thumbprint("enrolled");
    StartPeers(R"({"client_certificate": {"ca": ")" + m_pki.Path("ca.pem") + R"("},
        "login": {"local_ca": {"href": "/CACert", "pkcs12": ")" + m_pki.Path("enrolled.p12") + R"("}},
        "routes": [
          {"name": "imported", "when": {"doc_type": "init", "client_cert": ")" + imported + R"("},
           "reply": {"document": {"type": "complete", "session_id": "sid", "session_token": "cert-token",
                                  "auth": {"id": "success"}, "config": {"server_cert_hash": "SERVERHASH"}},
                     "cookies": {"gatrel": "cert-token"}}},
          {"name": "ask", "when": {"doc_type": "init", "client_cert": "none"}, "times": 1,
           "reply": {"document": {"type": "auth-request", "children": [{"name": "client-cert-request"}]}}}]})");
    installroot::WriteGatewayProfile(m_host);
    m_client = std::make_unique<EnrollingClient>(std::vector<std::string>{});
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();

    EXPECT_TRUE(ConnectAfterImport()) << Delivered() << m_capture->All();
    const std::string delivered = Delivered();
    EXPECT_LT(delivered.find("No valid certificates available for authentication."),
              delivered.find("Certificate successfully imported. Establishing VPN..."))
        << delivered;
    // The certificate-failure init, then the CA's reference fetched once.
    EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "client-cert-fail"}).size(), 1u);
    EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"method\":\"GET\"", "\"path\":\"/CACert\""})
                  .size(),
              1u);
    // The login ended at the route that takes the imported certificate only,
    // on a connection that presented it.
    EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("reply"), "\"rule\":\"imported\""}).size(), 1u)
        << m_capture->All();
    EXPECT_FALSE(m_gateway->LogLines({GatewaySimProcess::Event("connection"), "\"client_cert\":\"" + imported + "\""})
                     .empty());
}

// The same failure with enrolment data in the profile and no CA at the
// gateway: the offer the failure makes reaches the application on the
// gateway's next form, and the application's choice goes to the agent as a
// request to enrol for the connect host, not to the gateway.
TEST_F(GatewayCaEnrollmentSim, WithEnrolmentDataTheOfferGoesToTheAgent)
{
    StartPeers(R"({"client_certificate": {"ca": ")" + m_pki.Path("ca.pem") + R"("},
        "routes": [{"name": "ask", "when": {"doc_type": "init", "client_cert": "none"}, "times": 1,
           "reply": {"document": {"type": "auth-request", "children": [{"name": "client-cert-request"}]}}}]})");
    installroot::WriteProfile("<CertificateEnrollment><CertificateSCEP><Name_CN>%USER%</Name_CN>"
                              "<DisplayGetCertButton>true</DisplayGetCertButton></CertificateSCEP>"
                              "</CertificateEnrollment>",
                              installroot::HostEntry("Gateway", m_host));
    m_client = std::make_unique<EnrollingClient>(std::vector<std::string>{});
    ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    ASSERT_TRUE(m_client->connect(m_host));

    // The enrolment request names the connect host.
    std::string host;
    for (const unsigned char c : m_host) {
        static const char digits[] = "0123456789abcdef";
        host += {digits[c >> 4], digits[c & 15]};
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    bool asked = false;
    while (!asked && Clock::now() < deadline) {
        m_client->ProcessEvents();
        asked = !m_sim->LogLines({"\"dir\":\"in\"", "\"id\":31,"}).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(asked) << Delivered() << m_capture->All();
    const std::vector<std::string> requests = m_sim->LogLines({"\"dir\":\"in\"", "\"id\":31,"});
    EXPECT_NE(requests.front().find(host), std::string::npos) << requests.front();
    const std::string delivered = Delivered();
    EXPECT_NE(delivered.find("No valid certificates available for authentication."), std::string::npos) << delivered;
    EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "client-cert-fail"}).size(), 1u);
    EXPECT_TRUE(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"method\":\"GET\""}).empty());
}

}  // namespace enrollment_sim_test
