// Client certificates in the login against gateway-sim, which asks for one at
// the TLS layer and rejects the ones a test names. The certificates are made
// by the openssl command and placed in the machine's and the user's PEM
// folders; what the client presented and sent is read back from the gateway's
// log. Runs in the sandbox with hvx-agent-sim.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "LoginSimSupport.h"
#include "LoopbackServer.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
#include "api/AgentIfc.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace client_cert_sim_test {

namespace {
namespace fs = std::filesystem;

// nginx's configuration in front of gateway-sim: it asks for a client
// certificate itself (any issuer) and hands the presented one's SHA-1 on in a header.
std::string NginxConfig(const std::string& folder, int port, const std::string& cert, const std::string& key,
                        int upstreamPort)
{
    return "daemon off; master_process off; pid " + folder + "/nginx.pid; error_log stderr;\nevents {}\nhttp {\n"
           " access_log off; client_body_temp_path " + folder + "/b; proxy_temp_path " + folder +
           "/p; fastcgi_temp_path " + folder + "/f; uwsgi_temp_path " + folder + "/u; scgi_temp_path " + folder +
           "/s;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl;\n  ssl_certificate " + cert +
           ";\n  ssl_certificate_key " + key + ";\n  ssl_verify_client optional_no_ca;\n  location / {\n"
           "   proxy_pass https://127.0.0.1:" + std::to_string(upstreamPort) +
           ";\n   proxy_http_version 1.1;\n   proxy_set_header Host gw.test;\n"
           "   proxy_set_header X-Client-Cert $ssl_client_fingerprint;\n  }\n }\n}\n";
}

const std::string kRoot = "/opt/veltrane/halvex";
const std::string kPassword = "s3cret-Pw9";
const std::string kKeyPassword = "Key-Pw7";
const std::string kAnnouncedHash = "5EED0FC11E47CE27";

// Answers the login form and the certificate-store password prompt (or
// cancels the attempt at the latter).
class CertClient : public apitest::RecordingClient {
public:
    std::atomic<bool> cancelAtStorePassword{false};
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        RecordingClient::UserPromptCB(prompt);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const PromptEntry* entry : prompt.getListPromptEntry())
                m_asked.push_back(entry->getPromptName());
        }
        if (cancelAtStorePassword && prompt.getPromptEntry("certstorepswd") != nullptr) {
            cancel();
            return;
        }
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"username", "alice"},
                                          {"password", kPassword}, {"certstorepswd", kKeyPassword}})
            if (PromptEntry* entry = prompt.getPromptEntry(name))
                entry->setValue(value);
        UserSubmit();
    }
    std::vector<std::string> Asked()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_asked;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

// The request the gateway sends for a second certificate; the client signs these bytes.
const std::string kMultiCertRequest =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\" type=\"auth-request\" "
    "aggregate-auth-version=\"2\"><opaque is-for=\"sg\"><tunnel-group>certs</tunnel-group></opaque>"
    "<multiple-client-cert-request><hash-algorithm>sha256</hash-algorithm><hash-algorithm>sha384</hash-algorithm>"
    "<hash-algorithm>md5</hash-algorithm></multiple-client-cert-request><cert-authenticated></cert-authenticated>"
    "<random>7f3a91</random></config-auth>";

// Where a client certificate and its key are put: the PEM folders or the keychains.
enum class Store { MachineFile, UserFile, SystemKeychain, LoginKeychain };

class ClientCertSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(kRoot);
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                      "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n");
        ASSERT_TRUE(m_pki.Ready());
        ASSERT_TRUE(m_pki.Make("clientca", TestCertRecipe::Ca("/CN=Client Sim CA")));
    }
    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
    }

    // A client certificate of the client CA in the machine's or the user's PEM folder.
    void MakeClient(const std::string& name, bool machine, const std::string& key = "ec:P-256",
                    bool lockedKey = false)
    {
        ASSERT_TRUE(m_pki.Make(name, TestCertRecipe::Leaf("/CN=" + name, "clientca", TestCertificates::kClient, key)));
        Place(name, machine ? Store::MachineFile : Store::UserFile, lockedKey);
    }

    // Certificate name of the test PKI with its key in store.
    void Place(const std::string& name, Store store, bool lockedKey = false)
    {
        std::string keyFile = name + ".key";
        if (lockedKey) {
            ASSERT_TRUE(m_pki.Run("pkcs8 -topk8 -in " + keyFile + " -v2 aes-256-cbc -passout pass:" + kKeyPassword +
                                  " -out " + name + ".enc"));
            keyFile = name + ".enc";
        }
        const fs::path home = std::getenv("HOME");
        const bool machine = store == Store::MachineFile || store == Store::SystemKeychain;
        fs::path base;
        fs::path certFile;
        fs::path keyPath;
        switch (store) {
        case Store::MachineFile:
        case Store::UserFile:
            base = machine ? fs::path("/opt/.veltrane") : home / ".veltrane";
            certFile = base / "certificates/client" / (name + ".pem");
            keyPath = base / "certificates/client/private" / (name + ".key");
            break;
        case Store::SystemKeychain:
        case Store::LoginKeychain:
            // A keychain item: certs/<item>.pem and keys/<item>.key.
            base = machine ? fs::path(kRoot) : home / ".veltrane";
            const fs::path keychain = machine ? base / "keychains/system" : base / "keychains/login";
            certFile = keychain / "certs" / (name + ".pem");
            keyPath = keychain / "keys" / (name + ".key");
            break;
        }
        fs::create_directories(certFile.parent_path());
        fs::create_directories(keyPath.parent_path());
        // The owner's folders only: the machine's readable by all (but a
        // keychain's keys), the user's private.
        const bool keychain = store == Store::SystemKeychain || store == Store::LoginKeychain;
        for (const fs::path& leaf : {certFile.parent_path(), keyPath.parent_path()})
            for (fs::path step = leaf; step != base.parent_path(); step = step.parent_path())
                chmod(step.c_str(), machine && !(keychain && step == keyPath.parent_path()) ? 0755 : 0700);
        fs::copy_file(m_pki.Path(name + ".pem"), certFile, fs::copy_options::overwrite_existing);
        fs::copy_file(m_pki.Path(keyFile), keyPath, fs::copy_options::overwrite_existing);
        chmod(keyPath.c_str(), 0600);
    }

    // gateway-sim asking for client certificates of the client CA, rejecting
    // those named; initRoute answers an init with an accepted certificate.
    std::string StartGateway(const std::vector<std::string>& rejected, const std::string& initRoute)
    {
        std::string reject;
        for (const std::string& name : rejected)
            reject += std::string(reject.empty() ? "" : ", ") + "\"" + m_pki.Thumbprint(name) + "\"";
        const std::string form =
            R"({"type": "auth-request", "auth": {"id": "main", "form": {"fields": [
                 {"type": "text", "name": "username", "label": "U"},
                 {"type": "password", "name": "password", "label": "P"}]}}})";
        const std::string scenario =
            R"({"client_certificate": {"ca": ")" + m_pki.Path("clientca.pem") + R"(", "reject": [)" + reject +
            R"(]}, "routes": [
              {"name": "cert-fail", "when": {"elements": ["client-cert-fail"]}, "reply": {"document": )" +
            form + R"(}},
              {"name": "ask", "when": {"doc_type": "init", "client_cert": ["none", "rejected"]},
               "reply": {"document": {"type": "auth-request", "children": [{"name": "client-cert-request"}]}}},
              {"name": "init", "when": {"doc_type": "init", "client_cert": "accepted"}, "reply": )" +
            initRoute + R"(},
              {"name": "complete", "when": {"doc_type": "auth-reply"}, "reply": "complete"}],
             "replies": {"complete": {"document": {"type": "complete", "session_id": "sid",
                 "session_token": "cert-token", "auth": {"id": "success"},
                 "config": {"server_cert_hash": "SERVERHASH", "client_cert_hash": ")" +
            kAnnouncedHash + R"("}}, "cookies": {"gatrel": "cert-token"}}}})";
        EXPECT_TRUE(m_gateway.StartWithScenario(scenario)) << m_gateway.Errors();
        m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
        EXPECT_TRUE(m_trust->Ready());
        const std::string host = "gw.test:" + std::to_string(m_gateway.Port());
        const std::string folder = kRoot + "/vpn/profile";
        fs::create_directories(folder);
        WriteTextFile(folder + "/gateways.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "<CertificateMatch><ExtendedKeyUsage><ExtendedMatchKey>ClientAuth</ExtendedMatchKey>"
                      "</ExtendedKeyUsage><DistinguishedName><DistinguishedNameDefinition Operator=\"Equal\" "
                      "Wildcard=\"Disabled\" MatchCase=\"Enabled\"><Name>ISSUER-CN</Name><Pattern>Client Sim CA"
                      "</Pattern></DistinguishedNameDefinition></DistinguishedName></CertificateMatch>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                          host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
        return host;
    }

    void Attach()
    {
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start({"--state", "4"})) << m_sim->Errors();
        m_client = std::make_unique<CertClient>();
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }

    // The SHA-1 texts of the certificates presented, one per TLS connection;
    // with a document type, only on the connections that carried such a
    // document (the attempt's later requests, such as its logout, may open
    // connections of their own at any time).
    std::vector<std::string> Presented(const std::string& docType = "")
    {
        std::vector<std::string> seen;
        for (const Connection& connection : Connections()) {
            const bool carried = std::find(connection.types.begin(), connection.types.end(), docType) !=
                                 connection.types.end();
            if (docType.empty() || carried)
                seen.push_back(connection.cert);
        }
        return seen;
    }
    struct Connection {
        std::string cert; // the presented certificate's SHA-1 text, or "none"
        std::vector<std::string> types; // the documents it carried, by type
    };
    std::vector<Connection> Connections()
    {
        const auto field = [](const std::string& line, const std::string& key) {
            const size_t at = line.find("\"" + key + "\":");
            if (at == std::string::npos)
                return std::string();
            const size_t start = at + key.size() + 3;
            if (line.compare(start, 4, "null") == 0)
                return std::string("none");
            const size_t end = line[start] == '"' ? line.find('"', start + 1) : line.find_first_of(",}", start);
            return line.substr(line[start] == '"' ? start + 1 : start, end - start - (line[start] == '"' ? 1 : 0));
        };
        std::vector<Connection> connections;
        std::vector<std::string> ids;
        for (const std::string& line : m_gateway.LogLines()) {
            if (line.find(GatewaySimProcess::Event("connection")) != std::string::npos) {
                ids.push_back(field(line, "conn"));
                connections.push_back({field(line, "client_cert"), {}});
            } else if (line.find(GatewaySimProcess::Event("request")) != std::string::npos) {
                const auto found = std::find(ids.begin(), ids.end(), field(line, "conn"));
                if (found != ids.end())
                    connections[static_cast<size_t>(found - ids.begin())].types.push_back(field(line, "type"));
            }
        }
        return connections;
    }
    // Each connection with its certificate's name and what it carried, for a failure's message.
    std::string ConnectionsText(const std::vector<std::string>& names)
    {
        std::string text;
        for (const Connection& connection : Connections()) {
            text += Name(connection.cert, names) + ":";
            for (const std::string& type : connection.types)
                text += " " + (type.empty() ? std::string("(no document)") : type);
            text += "\n";
        }
        return text;
    }
    std::string Name(const std::string& thumbprint, const std::vector<std::string>& names)
    {
        for (const std::string& name : names)
            if (m_pki.Thumbprint(name) == thumbprint)
                return name;
        return thumbprint;
    }

    bool Heard(const std::vector<std::string>& texts)
    {
        return loginsim::HeardInOrder(*m_client, texts, 60000);
    }
    std::string All() { return loginsim::AllDelivered(*m_client) + m_capture->All(); }

    // The second chain entry of the last auth-reply: its store entries are
    // right and its signature over the request verifies under digest.
    void ExpectSecondSignatureVerifies(const std::string& name, const char* digest, bool rawEcdsa)
    {
        const std::vector<std::string> found = loginsim::LoggedDocument(
            m_gateway.LogPath(), "auth-reply", -1,
            {".//client-cert-chain[@cert-store='1M']/client-cert-sent-via-protocol",
             std::string(".//client-cert-chain[@cert-store='1U']/client-cert-auth-signature[@hash-algorithm-chosen='") +
                 digest + "']"});
        ASSERT_GE(found.size(), 2u) << All();
        EXPECT_EQ(found[1], "") << All();
        // The signature itself from the logged body: Base64 lines, written with escaped line ends.
        const std::vector<std::string> replies =
            m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""});
        ASSERT_FALSE(replies.empty());
        const std::string& line = replies.back();
        const std::string open = "hash-algorithm-chosen=\\\"" + std::string(digest) + "\\\">";
        const size_t from = line.find(open);
        ASSERT_NE(from, std::string::npos) << line;
        const size_t to = line.find("</client-cert-auth-signature>", from);
        ASSERT_NE(to, std::string::npos) << line;
        std::string base64;
        const std::string escaped = line.substr(from + open.size(), to - from - open.size());
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\') {
                ++i; // an escaped line end
                continue;
            }
            base64 += escaped[i];
        }
        EXPECT_TRUE(m_pki.SignatureVerifies(name, digest, kMultiCertRequest, base64, rawEcdsa))
            << m_pki.ReadText("stderr.txt");
    }

    // The gateway asks for a second certificate after an accepted first one.
    std::string MultiCertGateway()
    {
        std::string body;
        for (const char c : kMultiCertRequest) {
            if (c == '\n') {
                body += "\\n";
                continue;
            }
            if (c == '"' || c == '\\')
                body += '\\';
            body += c;
        }
        return StartGateway({}, R"({"body": ")" + body + R"("})");
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    TestCertificates m_pki;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<CertClient> m_client;
};
} // namespace

// The machine's certificate is presented first; rejected, the user's takes its
// place on a new connection, and the hash the gateway announces is remembered.
TEST_F(ClientCertSim, TheNextCertificateAfterARejection)
{
    MakeClient("user", false);
    MakeClient("machine", true);
    // Not of the profile's issuer: the match rules leave it out.
    ASSERT_TRUE(m_pki.Make("otherca", TestCertRecipe::Ca("/CN=Other CA")));
    ASSERT_TRUE(m_pki.Make("stranger", TestCertRecipe::Leaf("/CN=stranger", "otherca", TestCertificates::kClient)));
    const std::string host = StartGateway({"machine"}, R"("complete")");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(Heard({"state 0"})) << All();

    const std::vector<std::string> names = {"machine", "user", "stranger"};
    std::vector<std::string> presented;
    for (const std::string& thumbprint : Presented("init"))
        presented.push_back(Name(thumbprint, names));
    EXPECT_EQ(presented, (std::vector<std::string>{"machine", "user"})) << ConnectionsText(names);
    EXPECT_TRUE(m_client->Asked().empty()) << testing::PrintToString(m_client->Asked());
    // The preferences are saved as the attempt winds down, which can come
    // after its Disconnected was heard.
    std::string userFile;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((userFile = ReadTextFileOrEmpty(installroot::UserPreferenceFile())).find(kAnnouncedHash) ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(userFile.find(kAnnouncedHash), std::string::npos) << userFile;
}

// Every certificate rejected: the notice, then the certificate-failure init,
// which the gateway answers with its password form.
TEST_F(ClientCertSim, NoCertificateLeft)
{
    MakeClient("user", false);
    MakeClient("machine", true);
    const std::string host = StartGateway({"machine", "user"}, R"("complete")");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(Heard({"No valid certificates available for authentication.", "state 0"})) << All();
    const std::vector<std::string> found = loginsim::LoggedDocument(m_gateway.LogPath(), "init", -1, {"client-cert-fail"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], "3");
    EXPECT_EQ(found[1], "");
    // Each request goes on a connection of its own; none after the failure presents a certificate.
    std::vector<std::string> presented = Presented();
    ASSERT_GE(presented.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(presented.begin(), presented.begin() + 2),
              (std::vector<std::string>{m_pki.Thumbprint("machine"), m_pki.Thumbprint("user")}));
    for (size_t i = 2; i < presented.size(); ++i)
        EXPECT_EQ(presented[i], "none");
    EXPECT_EQ(m_client->Asked(), (std::vector<std::string>{"username", "password"}));
}

// The machine's certificate at the TLS layer, the user's signing the gateway's
// request under the strongest hash offered, for RSA and EC keys.
class MultiCertSim : public ClientCertSim, public ::testing::WithParamInterface<const char*> {};

TEST_P(MultiCertSim, TheSecondCertificateSignsUnderTheStrongestHash)
{
    const std::string key = GetParam();
    MakeClient("machine", true);
    MakeClient("second", false, key);
    const std::string host = MultiCertGateway();
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(Heard({"state 0"})) << All();
    ExpectSecondSignatureVerifies("second", "sha384", key.rfind("ec:", 0) == 0);
    EXPECT_TRUE(m_client->Asked().empty()) << testing::PrintToString(m_client->Asked());
}

INSTANTIATE_TEST_SUITE_P(Keys, MultiCertSim, ::testing::Values("rsa:2048", "ec:P-256"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, 2) == "rs" ? std::string("Rsa")
                                                                                 : std::string("Ec");
                         });

// A second certificate whose key file has a password: the store-password
// prompt, and after the answer the login starts again and signs with it.
TEST_F(ClientCertSim, ALockedKeySignsAfterTheStorePassword)
{
    MakeClient("machine", true);
    MakeClient("locked", false, "rsa:2048", true);
    const std::string host = MultiCertGateway();
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(Heard({"Please enter your Certificate store password.", "state 0"})) << All();
    EXPECT_EQ(m_client->Asked(), std::vector<std::string>{"certstorepswd"});
    ExpectSecondSignatureVerifies("locked", "sha384", false);
    EXPECT_EQ(m_capture->All().find(kKeyPassword), std::string::npos);
}

// A cancel at the store-password prompt ends that attempt; the next login,
// at a gateway with a plain form, sends the user's first answer to the
// gateway (none is taken for the forgotten key) and completes: one form,
// one init, one reply.
TEST_F(ClientCertSim, ACancelAtTheStorePasswordLeavesTheNextAnswerToTheGateway)
{
    MakeClient("machine", true);
    MakeClient("locked", false, "rsa:2048", true);
    const std::string host = MultiCertGateway();
    GatewaySimProcess plain(m_folder, "gateway-plain");
    ASSERT_TRUE(plain.Start({"--user", "alice:" + kPassword})) << plain.Errors();
    const std::string plainHost = "gw.test:" + std::to_string(plain.Port());
    const std::string profile = kRoot + "/vpn/profile/gateways.xml";
    std::string text = ReadTextFileOrEmpty(profile);
    const size_t end = text.find("</Hosts>");
    ASSERT_NE(end, std::string::npos);
    text.insert(end, "<HostEntry><HostName>Plain</HostName><HostAddress>" + plainHost + "</HostAddress></HostEntry>");
    WriteTextFile(profile, text);
    Attach();
    m_client->cancelAtStorePassword = true;
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ASSERT_TRUE(Heard({"Please enter your Certificate store password.", "state 4"})) << All();
    m_client->cancelAtStorePassword = false;
    const size_t askedBefore = m_client->Asked().size();

    ASSERT_TRUE(m_client->connect(plainHost)) << All();
    EXPECT_TRUE(Heard({"Please enter your Certificate store password.", "state 4", "state 0"})) << All();
    const std::vector<std::string> asked = m_client->Asked();
    EXPECT_EQ(std::count(asked.begin() + static_cast<std::ptrdiff_t>(askedBefore), asked.end(), "username"), 1)
        << testing::PrintToString(asked);
    EXPECT_EQ(plain.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}).size(), 1u);
    const std::vector<std::string> found = loginsim::LoggedDocument(plain.LogPath(), "auth-reply", -1, {"auth/username"});
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], "1");
    EXPECT_EQ(found[1], "alice");
    EXPECT_EQ(m_capture->All().find(kKeyPassword), std::string::npos);
}

// The TLS-layer request made by a second server, nginx with optional_no_ca in
// front of the gateway: the machine's certificate goes to nginx first, the
// gateway refuses it by the header nginx adds, and the user's follows.
TEST_F(ClientCertSim, NginxAsksAtTheTlsLayer)
{
    if (system("nginx -v > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "nginx is not installed";
    MakeClient("user", false);
    MakeClient("machine", true);
    std::string machine = m_pki.Thumbprint("machine");
    for (char& c : machine)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string scenario = R"({"routes": [
          {"when": {"doc_type": "init", "header": {"x-client-cert": false}}, "reply": "ask"},
          {"when": {"doc_type": "init", "header": {"x-client-cert": ")" + machine + R"("}}, "reply": "ask"},
          {"when": {"doc_type": "init"}, "reply": {"document": {"type": "complete", "session_id": "sid",
             "session_token": "cert-token", "auth": {"id": "success"},
             "config": {"server_cert_hash": "SERVERHASH"}}, "cookies": {"gatrel": "cert-token"}}}],
        "replies": {"ask": {"document": {"type": "auth-request", "children": [{"name": "client-cert-request"}]}}}})";
    ASSERT_TRUE(m_gateway.StartWithScenario(scenario)) << m_gateway.Errors();
    m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
    ASSERT_TRUE(m_trust->Ready());
    std::string key = m_gateway.ServerCertPath();
    key.replace(key.size() - 4, 4, ".key");
    const int port = LoopbackServer::FreePort();
    const std::string folder = m_folder.path();
    WriteTextFile(folder + "/nginx.conf", NginxConfig(folder, port, m_gateway.ServerCertPath(), key, m_gateway.Port()));
    LoopbackServer nginx;
    ASSERT_TRUE(nginx.Start("nginx -c '" + folder + "/nginx.conf' -p '" + folder + "'", port, folder + "/nginx.out"))
        << ReadTextFileOrEmpty(folder + "/nginx.out");
    const std::string host = "gw.test:" + std::to_string(port);
    fs::create_directories(kRoot + "/vpn/profile");
    WriteTextFile(kRoot + "/vpn/profile/gateways.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<Hosts><HostEntry><HostName>Gateway"
                  "</HostName><HostAddress>" + host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    EXPECT_TRUE(Heard({"state 0"})) << All() << ReadTextFileOrEmpty(folder + "/nginx.out");
    std::vector<std::string> headers;
    for (const std::string& line : m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""})) {
        const size_t at = line.find("[\"X-Client-Cert\",\"");
        headers.push_back(at == std::string::npos ? "none" : line.substr(at + 18, 40));
    }
    std::string user = m_pki.Thumbprint("user");
    for (char& c : user)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.front(), machine);
    EXPECT_EQ(headers.back(), user);
}

// Certificates made by the openssl command in the keychains and the PEM
// folders, taken through the profile's issuer rule: the machine's stores are
// tried first, and each rejection makes way for the next certificate.
namespace {
struct StoreRow {
    const char* name;
    std::vector<std::pair<std::string, Store>> placed;
    std::vector<std::string> rejected;
    // The certificates presented, turn by turn; a turn's order is the store's.
    std::vector<std::set<std::string>> turns;
    bool noneLeft;
};

void PrintTo(const StoreRow& row, std::ostream* out) { *out << row.name; }
} // namespace

class KeychainCertSim : public ClientCertSim, public ::testing::WithParamInterface<StoreRow> {};

TEST_P(KeychainCertSim, MachineStoresFirstThenTheNextAfterARejection)
{
    const StoreRow& row = GetParam();
    ASSERT_TRUE(m_pki.Make("otherca", TestCertRecipe::Ca("/CN=Other CA")));
    std::vector<std::string> names;
    for (const auto& [name, store] : row.placed) {
        const std::string issuer = name == "stranger" ? "otherca" : "clientca";
        ASSERT_TRUE(m_pki.Make(name, TestCertRecipe::Leaf("/CN=" + name, issuer, TestCertificates::kClient)));
        Place(name, store);
        names.push_back(name);
    }
    const std::string host = StartGateway(row.rejected, R"("complete")");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    if (row.noneLeft)
        EXPECT_TRUE(Heard({"No valid certificates available for authentication.", "state 0"})) << All();
    else
        EXPECT_TRUE(Heard({"state 0"})) << All();

    // The login's presentations: its logout may follow on a connection of its own.
    std::vector<std::string> presented;
    for (const std::string& thumbprint : Presented("init"))
        if (thumbprint != "none")
            presented.push_back(Name(thumbprint, names));
    std::vector<std::set<std::string>> turns;
    size_t at = 0;
    for (const std::set<std::string>& turn : row.turns) {
        turns.emplace_back(presented.begin() + std::min(at, presented.size()),
                           presented.begin() + std::min(at + turn.size(), presented.size()));
        at += turn.size();
    }
    EXPECT_EQ(turns, row.turns) << ConnectionsText(names);
    EXPECT_EQ(presented.size(), at) << ConnectionsText(names);
    // The login completed with the last certificate, or with the password form when none was left.
    EXPECT_EQ(m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).size(),
              row.noneLeft ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, KeychainCertSim,
    ::testing::Values(
        // The other issuer's certificate in the system keychain is left out by the rule.
        StoreRow{"SystemKeychainThenLoginKeychain",
                 {{"login", Store::LoginKeychain}, {"stranger", Store::SystemKeychain}, {"system", Store::SystemKeychain}},
                 {"system"},
                 {{"system"}, {"login"}},
                 false},
        StoreRow{"KeychainsAndFoldersUntilNoneIsLeft",
                 {{"ufile", Store::UserFile},
                  {"login", Store::LoginKeychain},
                  {"system", Store::SystemKeychain},
                  {"mfile", Store::MachineFile}},
                 {"ufile", "login", "system", "mfile"},
                 {{"system", "mfile"}, {"login", "ufile"}},
                 true}),
    [](const ::testing::TestParamInfo<StoreRow>& info) { return std::string(info.param.name); });

}  // namespace client_cert_sim_test
