// hvxcli connects to a host whose profile names IPsec (by its name, which
// selects the profile): the library sends the
// agent the IKEv2 start parameters and answers the login hvx-agent-sim
// relays, each request once, until the authentication-complete request. The
// simulator logs every answer it opens, secrets by length and digest.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "InstallRootFiles.h"
#include "InstalledDownloaderStandIn.h"
#include "ScopedTempDir.h"
#include "SyslogCapture.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace hvx_cli_ikev2_test {

namespace {
const std::string kPassword = "ike-Secret-62";

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The digest as coreutils computes it, to check the simulator's.
std::string Sha256Hex(const std::string& text)
{
    std::string out;
    RunBounded("printf %s " + Quote(text) + " | sha256sum", out);
    return out.substr(0, 64);
}

class HvxCliIkev2 : public ::testing::Test {
protected:
    void SetUp() override
    {
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                                      "<BypassDownloader>true</BypassDownloader>\n");
        WriteIpsecProfile("EAP-MSCHAPv2");
        ASSERT_TRUE(m_syslog.Ready());
    }

    static void WriteIpsecProfile(const std::string& method)
    {
        const std::string folder = installroot::kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "/ipsec.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>CorpIPsec</HostName>"
                      "<HostAddress>ipsec.test</HostAddress><PrimaryProtocol>IPsec</PrimaryProtocol>"
                      "<AuthMethodDuringIKENegotiation>" + method + "</AuthMethodDuringIKENegotiation>"
                      "<IKEIdentity>ike-user@corp.test</IKEIdentity></HostEntry></Hosts>\n</Profile>\n");
    }

    // The simulator relaying script (with simArgs besides); hvxcli connecting
    // to the IPsec host.
    int Connect(const std::string& script, std::string& out, const std::vector<std::string>& simArgs = {})
    {
        WriteTextFile(m_folder / "ikev2.script", script);
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        std::vector<std::string> args = {"--state", "4", "--ikev2-script", m_folder / "ikev2.script"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        EXPECT_TRUE(m_sim->Start(args)) << m_sim->Errors();
        const std::string command = Quote(HVX_CLI) + " connect CorpIPsec alice " + Quote(kPassword) + " 2>" +
                                    Quote(m_folder / "cli.err") + " </dev/null";
        const int status = RunBounded(command, out, 90);
        out += ReadTextFileOrEmpty(m_folder / "cli.err");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<std::string> Answers() { return m_sim->LogLines({"\"event\":\"user-auth-answer\""}); }

    ScopedTempDir m_folder;
    SyslogCapture m_syslog;
    std::unique_ptr<AgentSimProcess> m_sim;
};
} // namespace

// An EAP login: start parameters of VPN type 2 with the profile's method and
// identity, the credentials answered once, authentication complete answered
// with 0 under BypassDownloader, and the tunnel up.
TEST_F(HvxCliIkev2, ConnectReachesConnectedThroughAnEapLogin)
{
    std::string out;
    const int status = Connect("eap Sign-in username password -\n"
                               "auth-complete-full IKE-TOKEN-9 42 - - 127.0.0.1 -\n",
                               out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Current State (1): Connected"), std::string::npos) << out;

    const std::vector<std::string> start = m_sim->LogLines({"\"event\":\"start-params\""});
    ASSERT_EQ(start.size(), 1u) << out;
    for (const std::string field : {"\"vpnType\":2", "\"authMethod\":6", "\"ikeIdentity\":\"ike-user@corp.test\"",
                                    "\"url\":\"ipsec.test\"", "\"primary\":\"127.0.0.1\"", "\"cookieLength\":0",
                                    "\"friendlyHost\":\"CorpIPsec\""})
        EXPECT_NE(start[0].find(field), std::string::npos) << field << "\n" << start[0];

    const std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 2u) << out;
    EXPECT_NE(answers[0].find("\"type\":2,\"identity\":\"alice\",\"passwordLength\":" +
                              std::to_string(kPassword.size()) + ",\"passwordDigest\":\"" + Sha256Hex(kPassword)),
              std::string::npos)
        << answers[0];
    EXPECT_NE(answers[1].find("\"type\":5,\"status\":\"0x0\""), std::string::npos) << answers[1];

    const std::string log = m_syslog.All();
    EXPECT_NE(log.find("Skipping updates due to local policy configuration."), std::string::npos);
    for (const std::string& text : {out, log, m_sim->Errors()})
        EXPECT_EQ(text.find(kPassword), std::string::npos);
}

// The agent's downloader asks for its arguments after an EAP login, outside
// any wait of the library: the answer carries the session token, profile
// location and hash the authentication-complete request delivered.
TEST_F(HvxCliIkev2, TheDownloaderArgumentsOfAnEapLoginAreAnsweredWhenAsked)
{
    std::string out;
    const int status = Connect("eap Sign-in username password -\n"
                               "auth-complete-full IKE-TOKEN-9 42 - - 127.0.0.1 -\n"
                               "dnldr-args\n"
                               "wait 1000\n",
                               out);
    EXPECT_EQ(status, 0) << out;
    ASSERT_TRUE(m_sim->WaitForLogLines({"\"event\":\"dnldr-args\""})) << out << m_syslog.All();
    const std::string args = m_sim->LogLines({"\"event\":\"dnldr-args\""}).front();
    EXPECT_NE(args.find("\"form\":\"other\""), std::string::npos) << args;
    // The token with its NUL; location and hash empty; operating mode 1 (4 bytes).
    for (const std::string attr : {"{\"t\":2,\"len\":12}", "{\"t\":9,\"len\":1}", "{\"t\":10,\"len\":1}",
                                   "{\"t\":15,\"len\":4}", "{\"t\":4,"})
        EXPECT_NE(args.find(attr), std::string::npos) << attr << "\n" << args;
    EXPECT_EQ(m_syslog.All().find("IKE-TOKEN-9"), std::string::npos);
}

// A relayed aggregate-auth login: the form is answered with the user's
// entries, "complete" with the acknowledgement, then authentication complete.
TEST_F(HvxCliIkev2, ConnectAnswersRelayedDocuments)
{
    std::string out;
    const std::string fixtures = std::string(HVX_FIXTURES_DIR) + "/ikev2/";
    const int status = Connect("agg-auth " + fixtures + "form.xml\n" + "agg-auth " + fixtures + "complete.xml\n" +
                                   "auth-complete 127.0.0.1\n",
                               out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("User Message: Please enter your username and password."), std::string::npos) << out;
    const std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 3u) << out;
    EXPECT_NE(answers[0].find("\"type\":1,\"docType\":\"auth-reply\""), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("\"type\":1,\"docType\":\"ack\""), std::string::npos) << answers[1];
    EXPECT_NE(answers[1].find("\"bannerAccepted\":true"), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("\"type\":5,\"status\":\"0x0\""), std::string::npos) << answers[2];
    EXPECT_EQ(m_syslog.All().find(kPassword), std::string::npos);
}

// The profile check under BypassDownloader: a profile whose hash differs
// from the one the agent reports fails the login; the agent hears why and
// no tunnel comes up.
TEST_F(HvxCliIkev2, AProfileHashMismatchIsTheAnswer)
{
    std::string out;
    const int status = Connect("eap - username password -\n"
                               "auth-complete-full IKE-TOKEN-9 42 ipsec.xml 0000 127.0.0.1 -\n",
                               out);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(out.find("Current State (1): Connected"), std::string::npos) << out;
    const std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 2u) << out;
    EXPECT_NE(answers[1].find("\"type\":5,\"status\":\"0xFE3D000A\""), std::string::npos) << answers[1];
}

// Certificate requests relayed by the agent, with certificates made by the
// openssl command: the thumbprint answer names the user's certificate, the
// signature the agent gets verifies with its public key, and the gateway's
// chain is trusted when its CA is and refused otherwise (hvxcli refuses every
// certificate warning).
TEST_F(HvxCliIkev2, CertificateRequestsThroughTheAgent)
{
    WriteIpsecProfile("IKE-RSA");
    TestCertificates pki;
    ASSERT_TRUE(pki.Ready());
    const std::string server = TestCertificates::Server("gw.test");
    ASSERT_TRUE(pki.Make("ca", TestCertRecipe::Ca("/CN=IKE Test CA")));
    ASSERT_TRUE(pki.Make("client", TestCertRecipe::Leaf("/CN=alice", "ca", TestCertificates::kClient, "rsa:2048")));
    ASSERT_TRUE(pki.Make("server", TestCertRecipe::Leaf("/CN=gw.test", "ca", server)));
    ASSERT_TRUE(pki.Make("selfsigned", TestCertRecipe::Leaf("/CN=gw.test", "", server)));
    ASSERT_TRUE(pki.Run("crl2pkcs7 -nocrl -certfile server.pem -certfile ca.pem -outform DER -out trusted.p7b"));
    ASSERT_TRUE(pki.Run("crl2pkcs7 -nocrl -certfile selfsigned.pem -outform DER -out untrusted.p7b"));
    TrustedMachineCa trust(pki.Path("ca.pem"));
    ASSERT_TRUE(trust.Ready());
    // The user's certificate store: the key readable by the user alone.
    const std::filesystem::path store = std::filesystem::path(std::getenv("HOME")) / ".veltrane/certificates/client";
    std::filesystem::create_directories(store / "private");
    for (const auto& folder : {store.parent_path().parent_path(), store.parent_path(), store, store / "private"})
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    std::filesystem::copy_file(pki.Path("client.pem"), store / "client.pem");
    std::filesystem::copy_file(pki.Path("client.key"), store / "private/client.key");
    std::filesystem::permissions(store / "private/client.key",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const std::string data = "IKE_AUTH octets to sign";
    std::string hex;
    for (unsigned char c : data) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", c);
        hex += pair;
    }
    std::string out;
    const int status = Connect("cert-thumbprint\ncert-sign 4 " + hex + "\nserver-cert gw.test " +
                                   pki.Path("trusted.p7b") + "\nserver-cert gw.test " + pki.Path("untrusted.p7b") +
                                   "\nauth-complete-full IKE-TOKEN-9 42 - - 127.0.0.1 -\n",
                               out);
    EXPECT_EQ(status, 0) << out;
    const std::vector<std::string> start = m_sim->LogLines({"\"event\":\"start-params\""});
    ASSERT_EQ(start.size(), 1u) << out;
    EXPECT_NE(start[0].find("\"authMethod\":3,\"ikeIdentity\":\"\""), std::string::npos) << start[0];

    const std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 5u) << out;
    const std::string thumbprint = "\"thumbprint\":\"" + pki.Thumbprint("client") + "\"";
    EXPECT_NE(answers[0].find("\"type\":3," + thumbprint), std::string::npos) << answers[0];
    EXPECT_NE(answers[1].find("\"type\":4," + thumbprint), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("\"type\":6,\"status\":\"0x0\""), std::string::npos) << answers[2];
    EXPECT_NE(answers[3].find("\"type\":6,\"status\":\"0xFE"), std::string::npos) << answers[3];
    EXPECT_NE(answers[4].find("\"type\":5,\"status\":\"0x0\""), std::string::npos) << answers[4];

    // The signature from the simulator's log, checked against the data's digest.
    const size_t at = answers[1].find("\"signature\":\"");
    ASSERT_NE(at, std::string::npos) << answers[1];
    const std::string signatureHex = answers[1].substr(at + 13, answers[1].find('"', at + 13) - at - 13);
    ASSERT_FALSE(signatureHex.empty());
    std::string signature;
    for (size_t i = 0; i + 1 < signatureHex.size(); i += 2)
        signature += static_cast<char>(std::stoi(signatureHex.substr(i, 2), nullptr, 16));
    pki.WriteText("data", data);
    pki.WriteText("sig", signature);
    ASSERT_TRUE(pki.MakePublicKey("client"));
    ASSERT_TRUE(pki.Run("dgst -sha256 -binary -out data.sha256 data"));
    EXPECT_TRUE(pki.Run("pkeyutl -verify -pubin -inkey client.pub -pkeyopt digest:sha256 -in data.sha256 "
                        "-sigfile sig"));
}

// The IPsec gateway's chain is judged as a TLS gateway's: every set the
// agent hands over below (a DSA key, which the checks do not take, among
// them) is refused at once, with the reason the user is told, and nobody is
// asked; a sound chain of the same anchors passes. The
// anchors, a 1024-bit RSA one among them, and a revocation list lie in the
// system keychain's anchors.
TEST_F(HvxCliIkev2, WeakOrRevokedServerChainsAreRefusedWithoutAQuestion)
{
    WriteIpsecProfile("IKE-RSA");
    TestCertificates pki;
    ASSERT_TRUE(pki.Ready());
    const std::string server = TestCertificates::Server("gw.test");
    TestCertRecipe ca = TestCertRecipe::Ca("/CN=IKE Anchor CA");
    ca.key = "rsa:2048"; // so that it can sign with MD5 as well
    ASSERT_TRUE(pki.Make("ca", ca));
    TestCertRecipe weakCa = TestCertRecipe::Ca("/CN=IKE Weak Anchor CA");
    weakCa.key = "rsa:1024";
    ASSERT_TRUE(pki.Make("weakca", weakCa));
    const auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& key,
                          const std::string& digest) {
        TestCertRecipe recipe = TestCertRecipe::Leaf("/CN=gw.test", issuer, server, key);
        recipe.digest = digest;
        return pki.Make(name, recipe);
    };
    const auto inter = [&](const std::string& name, const std::string& digest) {
        TestCertRecipe recipe = TestCertRecipe::Ca("/CN=IKE " + name, "ca");
        recipe.digest = digest;
        return pki.Make(name, recipe);
    };
    ASSERT_TRUE(leaf("sound", "ca", "ec:P-256", ""));
    ASSERT_TRUE(leaf("rsa1024", "ca", "rsa:1024", ""));
    ASSERT_TRUE(leaf("p192", "ca", "ec:P-192", ""));
    ASSERT_TRUE(leaf("sha1", "ca", "ec:P-256", "sha1"));
    ASSERT_TRUE(leaf("md5", "ca", "rsa:2048", "md5"));
    ASSERT_TRUE(inter("sha1inter", "sha1"));
    ASSERT_TRUE(leaf("undersha1", "sha1inter", "ec:P-256", ""));
    ASSERT_TRUE(inter("md5inter", "md5"));
    ASSERT_TRUE(leaf("undermd5", "md5inter", "ec:P-256", ""));
    ASSERT_TRUE(leaf("underweak", "weakca", "ec:P-256", ""));
    ASSERT_TRUE(leaf("revoked", "ca", "ec:P-256", ""));
    ASSERT_TRUE(leaf("dsa", "ca", "dsa:2048", ""));
    ASSERT_TRUE(pki.MakeCrl("ca-revokes", "ca", {"revoked"}));
    const std::string anchors = installroot::kRoot + "/keychains/system/anchors";
    std::filesystem::create_directories(anchors);
    for (const std::string file : {"ca.pem", "weakca.pem", "ca-revokes.crl"}) {
        std::filesystem::copy_file(pki.Path(file), anchors + "/" + file,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(anchors + "/" + file, std::filesystem::perms(0644));
    }

    const std::string key = "Certificate key is too weak.";
    const std::string digest = "Certificate signature algorithm is too weak.";
    const struct {
        const char* what;
        std::vector<std::string> chain;
        std::string reason; // the refusal the user is told; empty: accepted
    } cases[] = {
        {"sound chain", {"sound"}, ""},
        {"RSA-1024 leaf", {"rsa1024"}, key},
        {"EC P-192 leaf", {"p192"}, key},
        {"SHA-1 signed leaf", {"sha1"}, digest},
        {"MD5 signed leaf", {"md5"}, digest},
        {"SHA-1 signed intermediate", {"undersha1", "sha1inter"}, digest},
        {"MD5 signed intermediate", {"undermd5", "md5inter"}, digest},
        {"RSA-1024 anchor", {"underweak"}, key},
        {"revoked by the list beside the anchors", {"revoked"}, "Certificate has been revoked."},
        {"DSA leaf", {"dsa"}, "Certificate key type is not supported."},
    };
    std::string script;
    for (const auto& c : cases) {
        std::string files;
        for (const std::string& name : c.chain)
            files += " -certfile " + name + ".pem";
        const std::string bundle = c.chain.front() + ".p7b";
        ASSERT_TRUE(pki.Run("crl2pkcs7 -nocrl" + files + " -outform DER -out " + bundle)) << c.what;
        script += "server-cert gw.test " + pki.Path(bundle) + "\n";
    }
    std::string out;
    Connect(script + "auth-complete-full IKE-TOKEN-9 42 - - 127.0.0.1 -\n", out);

    const std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), std::size(cases) + 1) << out;
    std::vector<std::string> refusals;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Notice (Error): The server certificate of gw.test was refused:", 0) == 0)
            refusals.push_back(line);
    size_t refused = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const bool accepted = cases[i].reason.empty();
        EXPECT_NE(answers[i].find(accepted ? "\"type\":6,\"status\":\"0x0\"" : "\"type\":6,\"status\":\"0xFE"),
                  std::string::npos)
            << answers[i];
        if (accepted)
            continue;
        ASSERT_LT(refused, refusals.size()) << out;
        const std::string& notice = refusals[refused++];
        EXPECT_NE(notice.find(cases[i].reason), std::string::npos) << notice;
        // Each is told as what it is: no other weakness, no distrust besides a revocation.
        EXPECT_EQ(notice.find(cases[i].reason == key ? digest : key), std::string::npos) << notice;
        EXPECT_EQ(notice.find("explicitly distrusted"), std::string::npos) << notice;
    }
    EXPECT_EQ(refused, refusals.size()) << out;
    // Nobody was asked: neither a warning nor the blocked notice reached the client.
    EXPECT_EQ(out.find("Untrusted server certificate from"), std::string::npos) << out;
}

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)
// Relayed documents with updates on: authentication complete runs the
// installed downloader, and the agent, asking for its arguments meanwhile,
// gets the aggregate-auth form. The simulator brings the tunnel up on that
// answer, as for an SSL login, so hvxcli ends before the downloader does and
// the answer to authentication complete is not awaited here.
TEST_F(HvxCliIkev2, AuthenticationCompleteRunsTheDownloaderAfterRelayedDocuments)
{
    installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n");
    const std::string argv = m_folder / "downloader-argv";
    const std::string signal = m_folder / "downloader-running";
    InstalledDownloaderStandIn downloader(argv, signal);
    ASSERT_TRUE(downloader.Ready()) << downloader.Output();
    const std::string fixtures = std::string(HVX_FIXTURES_DIR) + "/ikev2/";
    std::string out;
    // No package location: the installed copy runs, without asking the gateway.
    const int status = Connect("agg-auth " + fixtures + "form.xml\nagg-auth " + fixtures +
                                   "complete-no-package.xml\nauth-complete 127.0.0.1\n",
                               out, {"--downloader-signal", signal});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Current State (1): Connected"), std::string::npos) << out;

    EXPECT_EQ(ReadTextFileOrEmpty(argv), "\"-ipc\ttc\t-cd\"\n");
    const std::vector<std::string> args = m_sim->LogLines({"\"event\":\"dnldr-args\""});
    ASSERT_EQ(args.size(), 1u) << out;
    EXPECT_NE(args[0].find("\"form\":\"aggregate-auth\",\"complete\":true"), std::string::npos) << args[0];
    const std::vector<std::string> answers = Answers();
    ASSERT_GE(answers.size(), 2u) << out;
    EXPECT_NE(answers[1].find("\"type\":1,\"docType\":\"ack\""), std::string::npos) << answers[1];
    EXPECT_EQ(m_syslog.All().find("Skipping updates"), std::string::npos);
}
#endif

}  // namespace hvx_cli_ikev2_test
