// hvxcli connects to a host whose profile names IPsec (by its name, which
// selects the profile): the library sends the
// agent the IKEv2 start parameters and answers the login hvx-agent-sim
// relays, each request once, until the authentication-complete request. The
// simulator logs every answer it opens, secrets by length and digest.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "InstallRootFiles.h"
#include "ScopedTempDir.h"
#include "SyslogCapture.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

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
        const std::string folder = installroot::kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "/ipsec.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>CorpIPsec</HostName>"
                      "<HostAddress>ipsec.test</HostAddress><PrimaryProtocol>IPsec</PrimaryProtocol>"
                      "<AuthMethodDuringIKENegotiation>EAP-MSCHAPv2</AuthMethodDuringIKENegotiation>"
                      "<IKEIdentity>ike-user@corp.test</IKEIdentity></HostEntry></Hosts>\n</Profile>\n");
        ASSERT_TRUE(m_syslog.Ready());
    }

    // The simulator relaying script; hvxcli connecting to the IPsec host.
    int Connect(const std::string& script, std::string& out)
    {
        WriteTextFile(m_folder / "ikev2.script", script);
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        EXPECT_TRUE(m_sim->Start({"--state", "4", "--ikev2-script", m_folder / "ikev2.script"})) << m_sim->Errors();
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
    Connect("eap - username password -\n"
            "auth-complete-full IKE-TOKEN-9 42 ipsec.xml 0000 127.0.0.1 -\n",
            out);
    EXPECT_EQ(out.find("Current State (1): Connected"), std::string::npos) << out;
    const std::vector<std::string> answers = Answers();
    ASSERT_EQ(answers.size(), 2u) << out;
    EXPECT_NE(answers[1].find("\"type\":5,\"status\":\"0xFE3D000A\""), std::string::npos) << answers[1];
}
