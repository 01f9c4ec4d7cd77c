// Single sign-on from the application's side: gateway-sim's sign-on group and
// hvx-agent-sim in the sandbox, and a browser stand-in laid over the desktop's
// URL opener in the sandbox's own mount namespace. The stand-in records every
// URL it is given and completes, fails or leaves the login at the gateway's
// identity page. What the client sent is read back from the gateway's log.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "InstalledDownloaderStandIn.h"
#include "LoginSimSupport.h"
#include "TrustedMachineCa.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
#include "connect/ConnectMgr.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace single_sign_on_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
const std::string kToken = "sso-session-token-41d";
const std::string kSessionId = "sso-session-id-77c";
const std::string kCancelled = "User canceled authentication.";
const std::string kTimedOut =
    "Your browser authentication was not completed in the required time. Please try to connect again.";

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Shell(const std::string& command)
{
    std::string out;
    RunBounded(command, out, 30);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    return fields;
}

// Cancels the attempt when a prompt set arrives, the way a user closes it.
// With externalBrowser set, a sign-on form meant for the external browser is
// answered as an application does: externalBrowser runs the entry's login URL
// and gives the token the identity page set, which goes back encoded.
class SsoClient : public apitest::RecordingClient {
public:
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        RecordingClient::UserPromptCB(prompt);
        delivered.Add("prompt error " + std::to_string(prompt.getAuthenticationError()) + " " +
                      prompt.getMessage());
        PromptEntry* entry = prompt.getPromptEntry("sso-token");
        if (externalBrowser && prompt.getConnectPromptType() == CONNECT_PROMPT_SSO_FORM && entry != nullptr &&
            entry->getSingleAttributes().bExternalBrowser) {
            const std::string token = externalBrowser(entry->getSingleAttributes().ssoLoginURL);
            if (!token.empty() && entry->setValue(token)) {
                UserSubmit();
                return;
            }
        }
        cancel();
    }
    std::function<std::string(const std::string& loginUrl)> externalBrowser;
};

class SingleSignOnSim : public ::testing::Test {
protected:
    void SetUp() override { WritePolicy(true); }

    void TearDown() override
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
        ConnectMgr::SetSsoPollLimitMsForTesting(0);
        if (m_openerMounted)
            umount("/usr/bin");
    }

    static void WritePolicy(bool bypassDownloader)
    {
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n" +
                                      std::string(bypassDownloader ? "<BypassDownloader>true</BypassDownloader>\n"
                                                                   : ""));
    }

    // The stand-in over /usr/bin/xdg-open: records its URL, opens it, and for a
    // login URL answers the identity page with result after delaySeconds
    // ("abandon": never).
    void InstallBrowser(const std::string& result, int delaySeconds = 0)
    {
        const std::string upper = m_folder / "upper", work = m_folder / "work";
        ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        // -g: a sign-on URL may still hold its "{session}" placeholder.
        const std::string curl = "/usr/bin/curl -gsk --connect-to ::127.0.0.1: -o /dev/null";
        WriteTextFile(upper + "/xdg-open",
                      "#!/bin/sh\n"
                      "url=\"$1\"\n"
                      "printf '%s\\n' \"$url\" >> " + Quote(BrowserRecord()) + "\n" +
                          curl + " \"$url\"\n"
                          "case \"$url\" in *'/sso/login?'*) ;; *) exit 0 ;; esac\n"
                          "[ " + Quote(result) + " = abandon ] && exit 0\n"
                          "/bin/sleep " + std::to_string(delaySeconds) + "\n" +
                          curl + " -c " + Quote(CookieJar()) +
                          " --data-urlencode \"session=${url#*session=}\" --data result=" + result +
                          " \"${url%%\\?*}\"\n");
        ASSERT_EQ(chmod((upper + "/xdg-open").c_str(), 0755), 0);
        const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
        ASSERT_EQ(mount("overlay", "/usr/bin", "overlay", 0, options.c_str()), 0) << "no overlay over /usr/bin";
        m_openerMounted = true;
    }

    std::string BrowserRecord() { return m_folder / "browser-urls"; }
    // The cookies the identity page set in the browser (curl's cookie-jar format).
    std::string CookieJar() { return m_folder / "browser-cookies"; }

    // The value of the browser's cookie of that name ("" when it has none).
    std::string BrowserCookie(const std::string& name)
    {
        for (const std::string& line : Lines(ReadTextFileOrEmpty(CookieJar()))) {
            const std::vector<std::string> fields = Fields(line);
            if (fields.size() == 7 && fields[5] == name)
                return fields[6];
        }
        return "";
    }
    std::vector<std::string> BrowserUrls() { return Lines(ReadTextFileOrEmpty(BrowserRecord())); }

    // gateway-sim with the sign-on group in front of its login, its CA trusted, a profile for it.
    std::string StartGateway(const std::string& sso, const std::string& name = "gateway-sim",
                             const std::string& moreLogin = "")
    {
        m_gateway = std::make_unique<GatewaySimProcess>(m_folder, name);
        const std::string scenario = R"({"sso": )" + sso + R"(, "login": {"session_token": ")" + kToken +
                                     R"(", "session_id": ")" + kSessionId + "\"" + moreLogin + "}}";
        EXPECT_TRUE(m_gateway->StartWithScenario(scenario)) << m_gateway->Errors();
        if (!m_trust) {
            m_trust = std::make_unique<TrustedMachineCa>(m_gateway->CaPath());
            EXPECT_TRUE(m_trust->Ready());
        }
        const std::string host = "gw.test:" + std::to_string(m_gateway->Port());
        installroot::WriteGatewayProfile(host);
        return host;
    }

    void Attach(ClientType type = CLIENT_TYPE_GUI, const std::vector<std::string>& simArgs = {})
    {
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        std::vector<std::string> args = {"--state", "4"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        ASSERT_TRUE(m_sim->Start(args)) << m_sim->Errors();
        m_client = std::make_unique<SsoClient>();
        ASSERT_TRUE(m_client->attach(type, true, true)) << m_capture->All();
    }

    bool HeardInOrder(const std::vector<std::string>& texts, int timeoutMs = 60000)
    {
        return loginsim::HeardInOrder(*m_client, texts, timeoutMs);
    }
    std::string AllDelivered() { return loginsim::AllDelivered(*m_client); }

    // One line per document of that type: time, then the text of each path.
    std::vector<std::vector<std::string>> Documents(const std::string& type, const std::vector<std::string>& paths)
    {
        std::string command = std::string(HVX_PYTHON3) + " -B " + Quote(HVX_SSO_LOG) + " " + Quote(m_gateway->LogPath()) + " " + type;
        for (const std::string& path : paths)
            command += " " + Quote(path);
        std::vector<std::vector<std::string>> documents;
        for (const std::string& line : Lines(Shell(command)))
            documents.push_back(Fields(line));
        return documents;
    }

    // Waits until the gateway has read count documents of that type.
    bool GatewayGot(const std::string& type, size_t count, int timeoutMs = 30000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            m_client->ProcessEvents();
            if (m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"" + type + "\""}).size() >=
                count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    bool BrowserOpened(size_t count, int timeoutMs = 30000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            m_client->ProcessEvents();
            if (BrowserUrls().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Neither the session id nor its hash, in either form, nor the gateway's session values.
    void ExpectNoSessionSecretInTheLog(const std::vector<std::string>& secrets)
    {
        const std::string log = m_capture->All();
        EXPECT_FALSE(log.empty());
        for (const std::string& secret : secrets) {
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        }
        for (const std::string& secret : {kToken, kSessionId})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    std::unique_ptr<GatewaySimProcess> m_gateway;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<SsoClient> m_client;
    bool m_openerMounted = false;
};

// The session hash in the URL's query as the stand-in got it.
std::string SessionOf(const std::string& url)
{
    const size_t at = url.find("session=");
    return at == std::string::npos ? "" : url.substr(at + 8);
}
} // namespace

// The browser opens the gateway's login URL with the Base64 of the session-id
// hash in place of "{session}"; the client polls (state 8) with the id and the
// hash, every 3000 ms while the gateway says pending, until the identity page
// completes; then the tunnel comes up. The hash is recomputed here from the
// poll's id with openssl. Disconnecting opens the logout URL of the same session.
TEST_F(SingleSignOnSim, TheBrowserLoginPollsUntilCompleteThenConnects)
{
    struct Row {
        const char* algorithm;
        int delaySeconds; // before the stand-in completes the identity page
    };
    const Row rows[] = {{"sha256", 7}, {"sha384", 0}, {"sha512", 0}};
    InstallBrowser("complete", 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        // The stand-in reads its delay from its own text: rewrite it per row.
        const std::string opener = m_folder / "upper/xdg-open";
        std::string text = ReadTextFileOrEmpty(opener);
        const size_t at = text.find("/bin/sleep ");
        text.replace(at, text.find('\n', at) - at, "/bin/sleep " + std::to_string(row.delaySeconds));
        WriteTextFile(opener, text);
        std::filesystem::remove(BrowserRecord());

        const std::string host =
            StartGateway(std::string(R"({"hash_algorithm": ")") + row.algorithm + "\"}", row.algorithm);
        if (!m_client)
            Attach();
        ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
        ASSERT_TRUE(HeardInOrder({"state 8", "state 0", "state 1"}, 90000)) << AllDelivered() << m_capture->All();
        ASSERT_TRUE(HeardInOrder({"state 8", "notice Checking status of browser based authentication... 3"}))
            << AllDelivered();

        const std::vector<std::string> urls = BrowserUrls();
        ASSERT_EQ(urls.size(), 1u);
        const std::string hash64 = SessionOf(urls[0]);
        EXPECT_EQ(urls[0], "https://gw.test:" + std::to_string(m_gateway->Port()) + "/sso/login?session=" + hash64);

        const auto polls = Documents("auth-poll", {"auth/sso-session", "auth/sso-session-hash", "auth/sso-hash-method"});
        ASSERT_FALSE(polls.empty());
        for (const auto& poll : polls) {
            ASSERT_EQ(poll.size(), 4u);
            EXPECT_EQ(poll[2], hash64);
            EXPECT_EQ(poll[3], row.algorithm);
        }
        const std::string id = Shell("printf %s " + Quote(polls[0][1]) + " | base64 -d");
        EXPECT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
        const std::string digest = Shell("printf %s " + Quote(id) + " | openssl dgst -" + row.algorithm +
                                         " -r | cut -d' ' -f1 | tr a-f A-F | tr -d '\\n' | base64 -w0");
        EXPECT_EQ(hash64, digest);
        if (row.delaySeconds > 0) {
            // Pending while the identity page waits: polls at least 3000 ms apart.
            ASSERT_GE(polls.size(), 3u);
            for (size_t i = 1; i < polls.size(); ++i)
                EXPECT_GE(std::stod(polls[i][0]) - std::stod(polls[i - 1][0]), 2.9) << i;
        }

        // The session ends: the logout URL of the same session opens in the browser.
        m_client->disconnect();
        ASSERT_TRUE(HeardInOrder({"state 1", "state 4"})) << AllDelivered();
        ASSERT_TRUE(BrowserOpened(2)) << AllDelivered() << m_capture->All();
        EXPECT_EQ(BrowserUrls()[1],
                  "https://gw.test:" + std::to_string(m_gateway->Port()) + "/sso/logout?session=" + hash64);
        ExpectNoSessionSecretInTheLog({id, polls[0][1], hash64, Shell("printf %s " + Quote(hash64) + " | base64 -d")});
        m_client->delivered.Clear();
    }
}

// The reason the application gives to disconnect decides the sign-on's end:
// reason 1 keeps the identity provider's session (no logout page opens),
// any other opens the logout URL of the session.
TEST_F(SingleSignOnSim, TheDisconnectReasonDecidesTheSignOnLogout)
{
    struct Row {
        unsigned reason;
        bool logout;
    };
    const Row rows[] = {{1, false}, {0, true}, {1, false}};
    InstallBrowser("complete", 0);
    const std::string host = StartGateway(R"({"hash_algorithm": "sha256"})");
    Attach();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        std::filesystem::remove(BrowserRecord());
        m_client->delivered.Clear();
        ASSERT_TRUE(loginsim::ConnectWhenReady(*m_client, host, 10000)) << AllDelivered() << m_capture->All();
        ASSERT_TRUE(HeardInOrder({"state 8", "state 0", "state 1"}, 90000)) << AllDelivered() << m_capture->All();
        ASSERT_EQ(BrowserUrls().size(), 1u);

        m_client->disconnect(static_cast<VPNDisconnectReason>(row.reason));
        ASSERT_TRUE(HeardInOrder({"state 1", "state 4"})) << AllDelivered();
        // Without a logout the browser stays shut: give it the time a logout takes.
        EXPECT_EQ(BrowserOpened(2, row.logout ? 30000 : 5000), row.logout)
            << testing::PrintToString(BrowserUrls()) << m_capture->All();
        if (row.logout && BrowserUrls().size() > 1) {
            EXPECT_NE(BrowserUrls()[1].find("/sso/logout?session="), std::string::npos) << BrowserUrls()[1];
        }
    }
}

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)
// A sign-on form for the external browser: the application runs the identity
// page in the desktop's browser and answers with the token the page set, which
// the agent decodes before it goes to the gateway. The tunnel then starts
// through the installed downloader, and the arguments the agent asks for carry
// the sign-on's logout URL (attribute 33; the agent logs its digest).
TEST_F(SingleSignOnSim, TheExternalBrowsersLogoutUrlReachesTheDownloader)
{
    const std::string token = "external-sso-token-6b2";
    WritePolicy(false);
    const std::string signal = m_folder / "downloader-running";
    InstalledDownloaderStandIn downloader(m_folder / "downloader-argv", signal);
    ASSERT_TRUE(downloader.Ready()) << downloader.Output();
    InstallBrowser("complete");
    // One tunnel group beside the token: a form of a lone input other than a
    // password is shown as a message, not as a sign-on form.
    const std::string host =
        StartGateway(R"({"form": "embedded", "browser_mode": "external", "token": ")" + token + "\"}",
                     "gateway-sim",
                     R"(, "groups": ["Employees"], "server_cert_hash": "0123456789ABCDEF0123456789ABCDEF01234567")");
    Attach(CLIENT_TYPE_GUI, {"--downloader-signal", signal});
    m_client->externalBrowser = [this](const std::string& url) {
        Shell("/usr/bin/xdg-open " + Quote(url));
        return BrowserCookie("sso-token");
    };
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ASSERT_TRUE(HeardInOrder({"state 0", "state 1"}, 90000)) << AllDelivered() << m_capture->All();

    const std::string gateway = "https://gw.test:" + std::to_string(m_gateway->Port());
    EXPECT_EQ(BrowserUrls(), std::vector<std::string>{gateway + "/sso/login?session={session}"});
    // The token the browser got went through the agent's decoding.
    EXPECT_EQ(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":43,"}).size(), 1u);
    const std::vector<std::string> answers = m_sim->LogLines({"\"event\":\"dnldr-args\""});
    ASSERT_EQ(answers.size(), 1u) << m_capture->All();
    EXPECT_NE(answers[0].find("\"form\":\"aggregate-auth\",\"complete\":true"), std::string::npos) << answers[0];
    const std::string logout = gateway + "/sso/logout?session={session}";
    EXPECT_NE(answers[0].find("{\"t\":33,\"len\":" + std::to_string(logout.size() + 1) + "}"), std::string::npos)
        << answers[0];
    const std::string digest = Shell("printf %s " + Quote(logout) + " | openssl dgst -sha256 -r | cut -d' ' -f1");
    EXPECT_NE(answers[0].find("\"logoutUrlDigest\":\"" + digest + "\""), std::string::npos) << answers[0];
    EXPECT_EQ(m_capture->All().find(token), std::string::npos);
}
#endif

// An identity page nobody completes: after the polling limit the user is told,
// the attempt is cancelled, and the gateway gets the logout document of the
// cancelled attempt (no session exists yet).
TEST_F(SingleSignOnSim, TheLoginTimesOutAndTheGatewayIsLoggedOut)
{
    InstallBrowser("abandon");
    ConnectMgr::SetSsoPollLimitMsForTesting(7000);
    const std::string host = StartGateway("{}");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    // Two orders, each on its own: other items may come between.
    ASSERT_TRUE(HeardInOrder({"state 8", "state 4"}, 60000)) << AllDelivered() << m_capture->All();
    ASSERT_TRUE(HeardInOrder({"state 8", "notice " + kTimedOut + " 2"})) << AllDelivered();
    ASSERT_TRUE(GatewayGot("logout", 1)) << AllDelivered();
    const auto polls = Documents("auth-poll", {"auth/sso-session"});
    EXPECT_GE(polls.size(), 2u);
    const auto logouts = Documents("logout", {"logout-reason", "session-token", "session-id"});
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0][1], kCancelled);
    EXPECT_EQ(logouts[0][2], "<none>");
    ASSERT_EQ(BrowserUrls().size(), 1u);
    ExpectNoSessionSecretInTheLog({polls.at(0).at(1), SessionOf(BrowserUrls()[0])});
}

// The identity page fails: the gateway answers the poll with its form and an
// error; the user is shown it and the attempt ends without another poll. The
// exchange is gone by then, so no logout document follows.
TEST_F(SingleSignOnSim, AFailedSignOnIsShownAndEndsTheAttempt)
{
    InstallBrowser("fail");
    const std::string host = StartGateway("{}");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ASSERT_TRUE(HeardInOrder({"state 8", "state 4"}, 60000)) << AllDelivered() << m_capture->All();
    ASSERT_TRUE(HeardInOrder({"notice Single sign-on failed. 0", "prompt error 13 Single sign-on failed."}))
        << AllDelivered();
    const size_t polls = Documents("auth-poll", {}).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));
    EXPECT_EQ(Documents("auth-poll", {}).size(), polls);
    EXPECT_TRUE(Documents("auth-reply", {}).empty());
    EXPECT_TRUE(Documents("logout", {}).empty());
}

// The login completes but the tunnel cannot start (no package downloader):
// the gateway gets the logout document with the failure's reason and the
// session's token and id, and the browser opens the session's logout URL.
TEST_F(SingleSignOnSim, ATunnelThatCannotStartLogsTheSessionOut)
{
    WritePolicy(false);
    InstallBrowser("complete");
    const std::string host = StartGateway("{}");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ASSERT_TRUE(GatewayGot("logout", 1, 60000)) << AllDelivered() << m_capture->All();
    ASSERT_TRUE(HeardInOrder({"state 8", "state 0", "state 4"})) << AllDelivered();
    const auto logouts = Documents("logout", {"logout-reason", "session-token", "session-id"});
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_NE(logouts[0][1], "<none>");
    EXPECT_NE(logouts[0][1], kCancelled);
    EXPECT_EQ(logouts[0][2], kToken);
    EXPECT_EQ(logouts[0][3], kSessionId);
    ASSERT_TRUE(BrowserOpened(2)) << AllDelivered();
    const std::vector<std::string> urls = BrowserUrls();
    EXPECT_EQ(urls[1], "https://gw.test:" + std::to_string(m_gateway->Port()) + "/sso/logout?session=" +
                           SessionOf(urls[0]));
    ExpectNoSessionSecretInTheLog({SessionOf(urls[0])});
}

// A gateway that offers its sign-on page over plain http: the page is not
// opened, the user is told what the gateway offered (not that a browser
// failed), and the attempt ends.
TEST_F(SingleSignOnSim, AClearTextSignOnPageIsToldAsSuch)
{
    InstallBrowser("complete");
    const std::string host = StartGateway(R"({"login_path": "http://{host}:{port}/sso/login"})");
    Attach();
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    const std::string text = "The secure gateway offered a single sign-on login page over an unencrypted (http) "
                             "connection; it was not opened. Please contact your administrator.";
    ASSERT_TRUE(HeardInOrder({"notice " + text + " 0"}, 60000)) << AllDelivered() << m_capture->All();
    // No poll begins (state 8) and nothing contrary follows.
    HeardInOrder({"never delivered"}, 500);
    const std::string delivered = AllDelivered();
    EXPECT_EQ(delivered.find("Browser required for authentication failed to launch"), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("state 8"), std::string::npos) << delivered;
    EXPECT_TRUE(BrowserUrls().empty());
}

// A command-line client cannot run the application's sign-on page: the user is
// told with an error notice, the prompt carries error 1003, and no browser opens.
TEST_F(SingleSignOnSim, TheCommandLineClientIsToldSignOnIsNotSupported)
{
    InstallBrowser("complete");
    const std::string host = StartGateway(R"({"form": "embedded"})", "gateway-sim", R"(, "groups": ["A", "B"])");
    Attach(CLIENT_TYPE_CLI);
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    const std::string text = "The requested authentication type is not supported in Pellion CLI.";
    ASSERT_TRUE(HeardInOrder({"notice " + text + " 0", "prompt error 1003 " + text}, 60000))
        << AllDelivered() << m_capture->All();
    EXPECT_TRUE(BrowserUrls().empty());
}

}  // namespace single_sign_on_sim_test
