// hvxcli logs in end to end: the real program against gateway-sim's login and
// hvx-agent-sim in the sandbox, the gateway's CA trusted the way an
// administrator trusts one. What the client sent is read back from the
// gateway's log (XPath through xmllint), what the agent got from its frame
// log, what the user saw from the program's whole output; the program's own
// syslog records are captured to show that no secret reaches them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "InstalledDownloaderStandIn.h"
#include "ScopedTempDir.h"
#include "SyslogCapture.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"
#include "DelayRelay.h"

namespace hvx_cli_login_test {

namespace {
const std::string kPassword = "s3cret-Pw9";
// Longer than a string keeps inside itself: a copy of it is a heap block.
const std::string kLongPassword = "command-line-Pw-5e0b97c1";
const std::string kToken = "e2e-token-7c41";
const std::string kConfigCookie = "bu:/pkg&iu:e2e-cookie";

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// hvxcli's output as two streams: its state lines, and everything else. The
// client pumps every 20 ms and each pass delivers the waiting states and
// notices before a prompt, so how the two interleave depends on timing; each
// stream alone does not.
struct Streams {
    std::string states;
    std::string others;
};

Streams Split(const std::string& out)
{
    Streams streams;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        (line.rfind("Current State (", 0) == 0 ? streams.states : streams.others) += line + "\n";
    return streams;
}

struct CliRun {
    std::string out;
    std::string err;
    int status = -1;
};

class HvxCliLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The build's code-signing anchor is not installed here; the start
        // parameters go to the agent from the library itself.
        installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n"
                                      "<BypassDownloader>true</BypassDownloader>\n");
        ASSERT_TRUE(m_syslog.Ready());
    }

    // gateway-sim with the login dialogue and two groups, its CA trusted, a
    // profile naming it, and the agent simulator with no tunnel up.
    void StartPeers(const std::string& name = "gateway-sim", const std::string& scenario = "",
                    const std::vector<std::string>& simArgs = {})
    {
        m_gateway = std::make_unique<GatewaySimProcess>(m_folder, name);
        const std::vector<std::string> args = {"--user", "alice:" + kPassword, "--user", "bob:" + kLongPassword,
                                               "--groups", "Staff,Contractors",
                                               "--session-token", kToken, "--config-cookie", kConfigCookie};
        ASSERT_TRUE(scenario.empty() ? m_gateway->Start(args) : m_gateway->StartWithScenario(scenario, args))
            << m_gateway->Errors();
        if (!m_trust) {
            m_trust = std::make_unique<TrustedMachineCa>(m_gateway->CaPath());
            ASSERT_TRUE(m_trust->Ready());
        }
        m_host = "gw.test:" + std::to_string(m_gateway->Port());
        installroot::WriteGatewayProfile(m_host);
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        std::vector<std::string> agentArgs = {"--state", "4"};
        agentArgs.insert(agentArgs.end(), simArgs.begin(), simArgs.end());
        ASSERT_TRUE(m_sim->Start(agentArgs)) << m_sim->Errors();
    }

    void StopPeers()
    {
        m_sim.reset();
        m_gateway.reset();
    }

    // Runs hvxcli with args and input on its standard input, killed after 90 s;
    // the gateway's port in its output reads {port}.
    CliRun Run(const std::vector<std::string>& args, const std::string& input = "", const std::string& environment = "")
    {
        WriteTextFile(m_folder / "cli.in", input);
        std::string command = environment + Quote(HVX_CLI);
        for (const auto& arg : args)
            command += " " + Quote(arg);
        command += " 2>" + Quote(m_folder / "cli.err") + " <" + Quote(m_folder / "cli.in");
        CliRun run;
        const int status = RunBounded(command, run.out, 90);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = ReadTextFileOrEmpty(m_folder / "cli.err");
        run.out = Replace(run.out, std::to_string(m_gateway->Port()), "{port}");
        return run;
    }

    // What the XPath expression gives in the last document of that type the
    // client sent ("string(...)" for a text).
    std::string LastDocument(const std::string& type, const std::string& xpath)
    {
        std::string body;
        RunBounded(std::string(HVX_PYTHON3) + " " + Quote(HVX_GATEWAY_LOG_PY) + " body " + Quote(m_gateway->LogPath()) + " " + type +
                       " -1 >" + Quote(m_folder / "last.xml"),
                   body);
        std::string found;
        RunBounded("xmllint --nonet --xpath " + Quote(xpath) + " " + Quote(m_folder / "last.xml") + " 2>&1", found);
        if (!found.empty() && found.back() == '\n')
            found.pop_back();
        return found;
    }

    // "handshakes N", then one line per request the gateway read.
    std::vector<std::string> Connections()
    {
        std::string text;
        RunBounded(std::string(HVX_PYTHON3) + " " + Quote(HVX_GATEWAY_LOG_PY) + " connections " + Quote(m_gateway->LogPath()), text);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The gateway's certificate hash as its configuration names it: SHA-1, upper-case hexadecimal.
    std::string ServerCertSha1()
    {
        std::string text;
        RunBounded("openssl x509 -noout -fingerprint -sha1 -in " + Quote(m_gateway->ServerCertPath()), text);
        std::string hash;
        for (char c : text.substr(text.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hash += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return hash;
    }

    void ExpectNoSecret(const std::string& where, const std::string& text)
    {
        for (const std::string& secret : {kPassword, kToken, kConfigCookie, std::string("e2e-cookie")})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
    }

    ScopedTempDir m_folder;
    SyslogCapture m_syslog;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<GatewaySimProcess> m_gateway;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::string m_host;
};
} // namespace

// The form is answered from the command line (the password given, or "-" and
// read from standard input): the gateway gets the answers, the chosen group
// and its own opaque element back; "complete" gives Connecting, the agent gets
// the start parameters and reports Connected, and the program exits 0. No
// password, token or cookie shows in its output or its log.
TEST_F(HvxCliLogin, ConnectAnswersTheFormAndTheTunnelComesUp)
{
    struct Row {
        const char* name;
        std::string passwordArg;
        std::string input;
    };
    const Row rows[] = {{"password on the command line", kPassword, ""},
                        {"password read from standard input", "-", kPassword + "\n"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartPeers(row.passwordArg == "-" ? "gateway-stdin" : "gateway-arg");
        const CliRun run = Run({"connect", m_host, "alice", row.passwordArg, "Contractors"}, row.input);
        const Streams streams = Split(run.out);
        EXPECT_EQ(streams.states, "Current State (4): Disconnected\n"
                                  "Current State (0): Connecting\n" // the library's, on "complete"
                                  "Current State (0): Connecting\n" // the agent's, on the start parameters
                                  "Current State (1): Connected\n")
            << run.out << run.err;
        // The tunnel's "Connected to" notice comes with Connected, which ends the request.
        EXPECT_EQ(streams.others, "Notice (Info): Ready to connect.\n"
                                  "Notice (Info): Contacting gw.test:{port}.\n"
                                  "User Message: Please enter your username and password.\n"
                                  "Notice (Info): Establishing VPN session...\n"
                                  "Notice (Info): Establishing VPN session...\n"
                                  "Notice (Info): Connected to gw.test:{port}.\n")
            << run.out << run.err;
        EXPECT_EQ(run.status, 0) << run.err;

        EXPECT_EQ(LastDocument("auth-reply", "string(/config-auth/auth/username)"), "alice");
        EXPECT_EQ(LastDocument("auth-reply", "string(/config-auth/auth/password)"), kPassword);
        EXPECT_EQ(LastDocument("auth-reply", "string(/config-auth/group-select)"), "Contractors");
        EXPECT_EQ(LastDocument("auth-reply", "string(/config-auth/opaque[@is-for='sg']/dialogue)"), "gateway-sim");

        // The start parameters, with the server-certificate hash of the gateway's
        // configuration, went out before the agent reported Connected.
        const std::vector<std::string> frames = m_sim->LogLines();
        size_t start = frames.size(), connected = frames.size();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (start == frames.size() && frames[i].find("\"event\":\"start-params\"") != std::string::npos)
                start = i;
            if (connected == frames.size() && frames[i].find("\"dir\":\"out\"") != std::string::npos &&
                frames[i].find("\"id\":15,") != std::string::npos &&
                frames[i].find("\"t\":1,\"basic\":false,\"len\":4,\"hex\":\"01") != std::string::npos)
                connected = i;
        }
        ASSERT_LT(start, frames.size()) << "no start parameters";
        EXPECT_LT(start, connected);
        for (const std::string& field : {"\"serverCertHash\":\"" + ServerCertSha1() + "\"",
                                         std::string("\"invokedBy\":\"tc\""),
                                         "\"friendlyHost\":\"" + m_host + "\""})
            EXPECT_NE(frames[start].find(field), std::string::npos) << field << "\n" << frames[start];

        const std::string log = m_syslog.All();
        EXPECT_NE(log.find("hvx"), std::string::npos) << "nothing captured";
        ExpectNoSecret("output", run.out + run.err);
        ExpectNoSecret("log", log);
        StopPeers();
    }
}

// A whole login under the freed-memory probe: no block hvxcli gives back
// (OpenSSL's record buffers, the header lines and their parse, the cookie
// readers, libxml2's copies of the replies, our own strings) still holds the
// password or the session token; nor when the password comes on the command
// line, nor when libcurl's trace is logged (its cookie lines carry the token).
TEST_F(HvxCliLogin, ALoginLeavesNoSecretInReleasedMemory)
{
    const struct {
        const char* name;
        const char* user;
        std::string password;  // the argument
        std::string input;
        bool curlTrace;
    } cases[] = {
        {"password read from standard input", "alice", "-", kPassword + "\n", false},
        {"password on the command line", "bob", kLongPassword, "", false},
        {"libcurl's trace logged", "alice", "-", kPassword + "\n", true},
    };
    const std::string traceConfig = installroot::kRoot + "/debuglogconfig.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each login from a disconnected agent.
        StopPeers();
        StartPeers("gateway-probe");
        if (c.curlTrace)
            WriteTextFile(traceConfig, "{\"vpn_curl\": \"3\"}");
        const std::string report = m_folder / "freed.txt";
        std::filesystem::remove(report);
        // The group name is no secret and is released as it is: finding it shows the probe at work.
        const std::string environment = "env LD_PRELOAD=" + Quote(HVX_FREED_MEMORY_PRELOAD) +
                                        " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 HVX_PROBE_PATTERNS=" +
                                        Quote(kToken + "," + kPassword + "," + kLongPassword + ",Contractors") +
                                        " HVX_PROBE_REPORT=" + Quote(report) + " ";
        const CliRun run = Run({"connect", m_host, c.user, c.password, "Contractors"}, c.input, environment);
        std::filesystem::remove(traceConfig);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Current State (1): Connected"), std::string::npos) << run.out;
        // Each line: the pattern's index, the block's size, the releasing frames.
        size_t found[4] = {0, 0, 0, 0};
        std::string secrets;
        std::istringstream lines(ReadTextFileOrEmpty(report));
        for (std::string line; std::getline(lines, line);) {
            const size_t index = static_cast<size_t>(line[0] - '0');
            ASSERT_LT(index, 4u) << line;
            ++found[index];
            if (index < 3)
                secrets += line + "\n";
        }
        EXPECT_GT(found[3], 0u) << "the probe saw no release at all";
        EXPECT_EQ(found[0], 0u) << "token in released blocks:\n" << secrets;
        EXPECT_EQ(found[1] + found[2], 0u) << "password in released blocks:\n" << secrets;
    }
}

// A group the gateway does not offer joins the gateway's default group, as
// no group does; one record at the default level names the group asked for
// and the one the gateway got.
TEST_F(HvxCliLogin, AnUnknownGroupJoinsTheDefaultGroupAndTheLogSaysSo)
{
    StartPeers();
    const CliRun run = Run({"connect", m_host, "alice", kPassword, "Bogus"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Current State (1): Connected"), std::string::npos) << run.out << run.err;
    const std::string used = LastDocument("auth-reply", "string(/config-auth/group-select)");
    ASSERT_FALSE(used.empty());
    std::vector<SyslogCapture::Record> said;
    for (const SyslogCapture::Record& record : m_syslog.Records())
        if (record.text.find("Bogus") != std::string::npos)
            said.push_back(record);
    ASSERT_EQ(said.size(), 1u) << m_syslog.All();
    EXPECT_EQ(said[0].severity, 5) << said[0].text; // notice: logged without raised debug levels
    EXPECT_NE(said[0].text.find("Prompt entry group_list (Group:) has no option 'Bogus'; it keeps '" + used + "'."),
              std::string::npos)
        << said[0].text;
}

// showGroups prints the gateway's groups and ends at that first prompt: no
// answer goes back to the gateway and no tunnel is asked for.
TEST_F(HvxCliLogin, ShowGroupsPrintsTheGroupsOfTheFirstPrompt)
{
    StartPeers();
    const CliRun run = Run({"showGroups", m_host});
    const Streams streams = Split(run.out);
    EXPECT_EQ(streams.states, "Current State (4): Disconnected\n") << run.out << run.err;
    EXPECT_EQ(streams.others, "Notice (Info): Ready to connect.\n"
                              "Notice (Info): Contacting gw.test:{port}.\n"
                              "Group List: \n\tContractors\n\tStaff\n")
        << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}).size(), 1u);
    EXPECT_TRUE(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).empty());
    EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":1,"}).empty());
}

// Twenty logins in a row, the agent's Connected and its session information
// coming as they come: each ends at Connected with the tunnel's "Connected to
// <host>." right behind it, said once (the session information arriving
// after Connected, and the refresh after the tunnel start, repeat Connected
// and must not say it again, nor say it only after the request ended).
TEST_F(HvxCliLogin, EachLoginSaysConnectedToItsHostOnce)
{
    StartPeers("gateway-runs");
    const std::string connected = "Current State (1): Connected\nNotice (Info): Connected to gw.test:{port}.\n";
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("login " + std::to_string(i + 1));
        if (i > 0) {
            m_sim = std::make_unique<AgentSimProcess>(m_folder);
            ASSERT_TRUE(m_sim->Start({"--state", "4"})) << m_sim->Errors();
        }
        const CliRun run = Run({"connect", m_host, "alice", kPassword});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_TRUE(run.out.ends_with(connected)) << run.out;
        EXPECT_EQ(run.out.find("Connected to "), run.out.rfind("Connected to ")) << run.out;
        m_sim.reset();
    }
}

// One login costs two TLS handshakes: the first request asks to close its
// connection, and every later request shares the second one.
TEST_F(HvxCliLogin, ALoginTakesTwoHandshakes)
{
    StartPeers();
    const CliRun run = Run({"connect", m_host, "alice", kPassword});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> lines = Connections();
    ASSERT_GE(lines.size(), 3u) << testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "handshakes 2");
    EXPECT_EQ(lines[1], "conn=1 close=yes closed=true type=init");
    for (size_t i = 2; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("conn=2 close=no closed=false ", 0), 0u) << lines[i];
    EXPECT_NE(lines[2].find("type=auth-reply"), std::string::npos) << lines[2];
}

// A refused password is not given again: the client cancels the login and
// exits 1, and the gateway got exactly one answer.
TEST_F(HvxCliLogin, AWrongPasswordEndsTheLoginWithStatusOne)
{
    StartPeers();
    const CliRun run = Run({"connect", m_host, "alice", "wrong-Pw0"});
    const Streams streams = Split(run.out);
    EXPECT_EQ(streams.states, "Current State (4): Disconnected\n") << run.out << run.err;
    EXPECT_EQ(streams.others, "Notice (Info): Ready to connect.\n"
                              "Notice (Info): Contacting gw.test:{port}.\n"
                              "User Message: Please enter your username and password.\n"
                              "Notice (Error): Login failed.\n"
                              "User Message: Login failed.\n")
        << run.out << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).size(), 1u);
    EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":1,"}).empty());
    const std::string log = m_syslog.All();
    ExpectNoSecret("log", log);
    EXPECT_EQ((run.out + run.err + log).find("wrong-Pw0"), std::string::npos);
}

// The log read as the README's log section says, on a machine with a log
// socket and no locale: every record under the identifier that
// journalctl -t selects, the debug levels raised through the debug-level
// file, the gateway's refusal of the login, and of the records the start
// writes before the agent is contacted only the three the README names as
// the normal state of such a machine go out as errors.
TEST_F(HvxCliLogin, TheLogShowsAFailedLoginWhereTheReadmeSays)
{
    WriteTextFile(installroot::kRoot + "/debuglogconfig.json", "{\"vpn_api\": 3}\n");
    StartPeers();
    const CliRun run =
        Run({"connect", m_host, "alice", "wrong-Pw0"}, "", "env -u LANG -u LC_ALL -u LC_MESSAGES ");
    EXPECT_EQ(run.status, 1) << run.out << run.err;

    const std::vector<std::string> normalErrors = {"OSSL_LIB_CTX_load_config() failed",
                                                   "Failed to load OpenSSL configuration",
                                                   "Could not get the locale information"};
    std::vector<std::string> startErrors;
    bool attaching = false;
    std::string texts;
    for (const SyslogCapture::Record& record : m_syslog.Records()) {
        EXPECT_EQ(record.ident, "com.veltrane.halvex.vpn") << record.text;
        EXPECT_EQ(record.facility, 1) << record.text; // user
        EXPECT_EQ(record.text.rfind("[hvx_tunapi] ", 0), 0u) << record.text;
        attaching = attaching || record.text.find("Attaching to Agent IPC") != std::string::npos;
        if (!attaching && record.severity <= 3)
            startErrors.push_back(record.text);
        texts += record.text + "\n";
    }
    EXPECT_EQ(startErrors.size(), normalErrors.size()) << texts;
    for (const std::string& error : startErrors) {
        bool named = false;
        for (const std::string& normal : normalErrors)
            named = named || error.find(normal) != std::string::npos;
        EXPECT_TRUE(named) << error;
    }
    EXPECT_NE(texts.find("Custom debug log configuration file settings 'vpn_api : 3'"), std::string::npos) << texts;
    EXPECT_NE(texts.find("[CLL=3][vpn_api] "), std::string::npos) << texts;
    EXPECT_NE(texts.find("The following error message was received from the secure gateway: Login failed."),
              std::string::npos)
        << texts;
    ExpectNoSecret("log", texts);
    EXPECT_EQ(texts.find("wrong-Pw0"), std::string::npos);
}

// A gateway group that signs on in the application's own browser page: the
// command-line client tells the user it cannot, sends no answer, and fails.
TEST_F(HvxCliLogin, ASingleSignOnGroupIsNotSupported)
{
    StartPeers("gateway-sso", R"({"sso": {"form": "embedded"}})");

    const CliRun run = Run({"connect", m_host, "alice", kPassword});
    EXPECT_NE(run.out.find("The requested authentication type is not supported in Pellion CLI."), std::string::npos)
        << run.out << run.err;
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).empty());
    EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":1,"}).empty());
}

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)
namespace {
// The default local policy (no policy file): the downloader is not bypassed,
// and only trusted applications attach. The install root gets the build's
// code-signing anchor, which both hvxcli and the installed downloader (the
// signed stand-in) chain to.
class HvxCliDownloader : public HvxCliLogin {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_syslog.Ready());
        m_downloader = std::make_unique<InstalledDownloaderStandIn>(Argv(), Signal());
        ASSERT_TRUE(m_downloader->Ready()) << m_downloader->Output();
    }
    void TearDown() override { m_downloader.reset(); }
    std::string Argv() const { return m_folder / "downloader-argv"; }
    std::string Signal() const { return m_folder / "downloader-running"; }

    std::unique_ptr<InstalledDownloaderStandIn> m_downloader;
};

// The attribute types of a logged answer 26, in order, without the proxy's
// (19 to 26), which come with whatever proxy the connection has.
std::vector<int> AnswerTypes(const std::string& line)
{
    std::vector<int> types;
    for (size_t at = line.find("{\"t\":"); at != std::string::npos; at = line.find("{\"t\":", at + 1)) {
        const int type = std::atoi(line.c_str() + at + 5);
        if (type < 19 || type > 26)
            types.push_back(type);
    }
    return types;
}
} // namespace

// connect under the default local policy: the installed downloader runs with
// its one quoted argument, the agent asks for its arguments and gets the
// aggregate-auth form's set, and the tunnel comes up without start parameters.
TEST_F(HvxCliDownloader, ConnectRunsTheInstalledDownloader)
{
    StartPeers("gateway-sim", "", {"--downloader-signal", Signal()});
    const CliRun run = Run({"connect", m_host, "alice", kPassword, "Contractors"});
    const Streams streams = Split(run.out);
    EXPECT_EQ(streams.states, "Current State (4): Disconnected\n"
                              "Current State (0): Connecting\n"
                              "Current State (0): Connecting\n"
                              "Current State (1): Connected\n")
        << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;

    // One argument: quotes and tabs as they are, no shell between.
    EXPECT_EQ(ReadTextFileOrEmpty(Argv()), "\"-ipc\ttc\t-cd\"\n");
    const std::vector<std::string> answers = m_sim->LogLines({"\"event\":\"dnldr-args\""});
    ASSERT_EQ(answers.size(), 1u) << run.err;
    EXPECT_NE(answers[0].find("\"form\":\"aggregate-auth\",\"complete\":true"), std::string::npos) << answers[0];
    EXPECT_EQ(AnswerTypes(answers[0]), (std::vector<int>{1, 2, 3, 4, 15, 34, 28, 29, 14, 13, 17, 18, 32}))
        << answers[0];
    EXPECT_TRUE(m_sim->LogLines({"\"event\":\"start-params\""}).empty());

    const std::string log = m_syslog.All();
    ExpectNoSecret("output", run.out + run.err);
    ExpectNoSecret("log", log);
}
#endif

// With automatic selection on, connect logs in to the gateway that answered
// fastest, whatever host the command names: three gateways, each behind a
// relay on its own loopback address that delays what the client sends by its
// own amount. The connect comes while the selection started by attach still
// runs, and waits for its result.
TEST_F(HvxCliLogin, ConnectWithSelectionOnLogsInToTheFastestGateway)
{
    struct Gateway {
        const char* name;
        const char* address;
        int delayMs;
        std::unique_ptr<GatewaySimProcess> sim;
        std::unique_ptr<relaytest::DelayRelay> relay;
    };
    Gateway gateways[] = {{"Slow", "127.0.0.2", 300, nullptr, nullptr},
                          {"Fast", "127.0.0.3", 0, nullptr, nullptr},
                          {"Middle", "127.0.0.4", 120, nullptr, nullptr}};
    std::string hosts;
    for (Gateway& gateway : gateways) {
        // One certificate for all three, naming each relay's address.
        gateway.sim = std::make_unique<GatewaySimProcess>(m_folder, gateway.name);
        ASSERT_TRUE(gateway.sim->Start({"--names", "gw.test,127.0.0.2,127.0.0.3,127.0.0.4", "--user",
                                        "alice:" + kPassword}))
            << gateway.sim->Errors();
        gateway.relay = std::make_unique<relaytest::DelayRelay>(gateway.sim->Port(), gateway.delayMs);
        ASSERT_TRUE(gateway.relay->Start(gateway.address));
        hosts += installroot::HostEntry(gateway.name,
                                        std::string(gateway.address) + ":" + std::to_string(gateway.relay->Port()));
    }
    m_trust = std::make_unique<TrustedMachineCa>(gateways[0].sim->CaPath());
    ASSERT_TRUE(m_trust->Ready());
    installroot::WriteProfile("<EnableAutomaticServerSelection>true</EnableAutomaticServerSelection>"
                              "<AutoConnectOnStart>false</AutoConnectOnStart>",
                              hosts);
    m_sim = std::make_unique<AgentSimProcess>(m_folder);
    ASSERT_TRUE(m_sim->Start({"--state", "4"})) << m_sim->Errors();
    m_gateway = std::move(gateways[1].sim);

    const CliRun run = Run({"connect", "Slow", "alice", kPassword});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (const char* line : {"Notice (Info): Automatically selected server: Fast\n", "Notice (Info): Contacting Fast.\n",
                             "Current State (1): Connected\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err;
    const std::vector<std::string> answer = {GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""};
    EXPECT_EQ(m_gateway->LogLines(answer).size(), 1u) << "the fastest got the login";
    for (const Gateway* other : {&gateways[0], &gateways[2]}) {
        EXPECT_TRUE(other->sim->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"init\""}).empty())
            << other->name;
        EXPECT_GT(other->relay->Connections(), 0) << other->name << " was measured";
    }
    ExpectNoSecret("output", run.out + run.err);
    ExpectNoSecret("log", m_syslog.All());
}

// The command-line client accepts no server certificate that fails
// verification: it says no to the blocked notice and to every certificate
// warning, so the login never starts and the program exits 1. It says which
// host it refused and why, so that an interception does not pass for a
// network fault; so does a certificate the library refuses unasked.
TEST_F(HvxCliLogin, EveryServerCertificateWarningIsRefused)
{
    TestCertificates pki;
    ASSERT_TRUE(pki.Ready());
    ASSERT_TRUE(pki.Make("selfsigned", TestCertRecipe::Leaf("/CN=gw.test", "", TestCertificates::Server("gw.test"))));
    ASSERT_TRUE(pki.Make("ca", TestCertRecipe::Ca("/CN=Other CA")));
    ASSERT_TRUE(pki.Make("wrongname", TestCertRecipe::Leaf("/CN=other.test", "ca",
                                                           TestCertificates::Server("other.test"))));
    // A machine-trusted CA whose leaf is too weak: refused without a question,
    // and still said.
    ASSERT_TRUE(pki.Make("machineca", TestCertRecipe::Ca("/CN=Machine CA")));
    ASSERT_TRUE(pki.Make("weakkey", TestCertRecipe::Leaf("/CN=gw.test", "machineca",
                                                         TestCertificates::Server("gw.test"), "rsa:1024")));
    TrustedMachineCa trust(pki.Path("machineca.pem"));
    ASSERT_TRUE(trust.Ready());
    struct Row {
        const char* name;
        const char* certificate;
        const char* block; // BlockUntrustedServers in the profile
        const char* refusal;
        bool asked = true; // false: refused before any question
        const char* after = ""; // notices after the failed attempt
    };
    const Row rows[] = {
        {"self-signed, untrusted servers blocked", "selfsigned", "true",
         "Untrusted server certificate from gw.test refused: connections to untrusted servers are blocked.\n"},
        {"self-signed, untrusted servers allowed", "selfsigned", "false",
         "Untrusted server certificate from gw.test refused:\n"
         "    Certificate is from an untrusted source.\n"},
        {"wrong name and untrusted, allowed", "wrongname", "false",
         "Untrusted server certificate from gw.test refused:\n"
         "    Certificate does not match the server name.\n"
         "    Certificate is from an untrusted source.\n"},
        {"weak key from a trusted CA, allowed", "weakkey", "false",
         "Notice (Error): The server certificate of gw.test was refused: Certificate key is too weak.\n", false,
         "Notice (Error): Veltrane Halvex cannot confirm it is connected to your secure gateway.  The local network "
         "may not be trustworthy.  Please try another network.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_gateway = std::make_unique<GatewaySimProcess>(m_folder, std::string("gateway-") + row.certificate +
                                                                      row.block);
        ASSERT_TRUE(m_gateway->StartWithScenario(R"({"server_certificate": {"cert": ")" +
                                                     pki.Path(std::string(row.certificate) + ".pem") +
                                                     R"(", "key": ")" + pki.Path(std::string(row.certificate) + ".key") +
                                                     R"("}, "tls": {"weak_keys": true}})",
                                                 {"--user", "alice:" + kPassword}))
            << m_gateway->Errors();
        m_host = "gw.test:" + std::to_string(m_gateway->Port());
        std::filesystem::create_directories(installroot::kRoot + "/vpn/profile");
        WriteTextFile(installroot::kRoot + "/vpn/profile/gateways.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "<BlockUntrustedServers UserControllable=\"true\">" +
                          std::string(row.block) +
                          "</BlockUntrustedServers></ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway"
                          "</HostName><HostAddress>" +
                          m_host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start({"--state", "4"})) << m_sim->Errors();

        const size_t logged = m_syslog.All().size();
        const CliRun run = Run({"connect", m_host, "alice", kPassword});
        const Streams streams = Split(run.out);
        EXPECT_EQ(streams.states, "Current State (4): Disconnected\n"
                                  "Current State (4): Disconnected\n")
            << run.out << run.err;
        EXPECT_EQ(streams.others, "Notice (Info): Ready to connect.\n"
                                  "Notice (Info): Contacting gw.test:{port}.\n" +
                                      std::string(row.refusal) +
                                      "Notice (Warn): Connection attempt has failed.\n" + row.after)
            << run.out << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        // The question was put (blocked notice or warning) and answered no:
        // blocking stays as it was.
        const std::string log = m_syslog.All().substr(logged);
        EXPECT_EQ(log.find(std::string("currently configured to ") +
                           (std::string(row.block) == "true" ? "block" : "allow") + " untrusted servers") !=
                      std::string::npos,
                  row.asked)
            << log;
        EXPECT_EQ(ReadTextFileOrEmpty(installroot::UserPreferenceFile()).find("<BlockUntrustedServers>false"),
                  std::string::npos);
        EXPECT_TRUE(m_gateway->LogLines({GatewaySimProcess::Event("request")}).empty());
        EXPECT_TRUE(m_sim->LogLines({"\"dir\":\"in\"", "\"id\":44,"}).empty());
        StopPeers();
    }
}

}  // namespace hvx_cli_login_test
