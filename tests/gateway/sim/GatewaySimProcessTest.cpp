// The GoogleTest side of gateway-sim: the helper starts it, reads its log and
// stops it, and curl (the same HTTP library the client is built on) checks
// what it serves, directly and through its proxy listener.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GatewaySimProcess.h"
#include "ScopedTempDir.h"

namespace {

// The first document of a login: posted without credentials, it is what the simulator logs as type
// init.
const char* const kInit = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<config-auth client=\"vpn\" type=\"init\" aggregate-auth-version=\"2\">\n"
                          "<version who=\"vpn\">1.0.0.0</version>\n<device-id>mac-intel</device-id>\n"
                          "</config-auth>\n";

// Alice and Staff match the --user and --groups arguments of the login test, so the password alone
// decides whether the login succeeds. It is pasted into the XML unescaped, so it must hold no
// markup characters.
std::string AuthReply(const std::string& password)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<config-auth client=\"vpn\" type=\"auth-reply\" aggregate-auth-version=\"2\">\n"
           "<version who=\"vpn\">1.0.0.0</version>\n<device-id>mac-intel</device-id>\n"
           "<session-token></session-token>\n<session-id></session-id>\n"
           "<auth>\n<username>alice</username>\n<password>" +
           password + "</password></auth>\n<group-select>Staff</group-select>\n</config-auth>\n";
}

// curl's options for one transfer: the simulator's CA, gw.test pinned to
// loopback, headers shown.
std::string CurlOptions(const GatewaySimProcess& sim, const std::string& args)
{
    // The simulator's port is known only once it runs. A --resolve entry applies to one host and
    // port pair, so it has to name the same port as the URL.
    const std::string port = std::to_string(sim.Port());
    // With -D - the reply headers go to standard output ahead of the body, so one captured string
    // can be searched for both.
    return "-sS --max-time 20 -D - --cacert '" + sim.CaPath() + "' --resolve gw.test:" + port + ":127.0.0.1 " +
           args;
}

// The program name is kept apart from the options because curl forgets most options at --next; a
// second transfer in the same run needs CurlOptions() again, but not another "curl".
std::string Curl(const GatewaySimProcess& sim, const std::string& args)
{
    return "curl " + CurlOptions(sim, args);
}

// Matches may overlap, as the search resumes one character after the last hit: "aa" is found twice
// in "aaa".
size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Three posts over two connections: the init post asks for its connection to be closed, then a
// wrong and a right password go over the next one. The replies are checked first, then the
// simulator's log for which connection carried what.
TEST(GatewaySimProcess, LoginOverCurlClosesTheFirstConnectionAndSharesTheNext)
{
    ScopedTempDir folder;
    GatewaySimProcess sim(folder);
    ASSERT_TRUE(sim.Start({"--user", "alice:s3cret", "--groups", "Staff", "--session-token", "TOKEN-4711"}))
        << sim.Errors();
    WriteTextFile(folder / "init.xml", kInit);
    WriteTextFile(folder / "wrong.xml", AuthReply("guess"));
    WriteTextFile(folder / "right.xml", AuthReply("s3cret"));
    const std::string url = "https://gw.test:" + std::to_string(sim.Port()) + "/";
    // The quote opened after the @ is left open on purpose: each use appends a file name and the
    // closing quote, as in "init.xml' ". --data-binary sends the file with its line breaks, which
    // -d would strip.
    const std::string post = "-H 'X-Aggregate-Auth: 1' --data-binary @'" + folder.path() + "/";

    std::string first;
    ASSERT_EQ(RunBounded(Curl(sim, "-H 'Connection: close' " + post + "init.xml' " + url), first), 0);
    EXPECT_NE(first.find("HTTP/1.1 200"), std::string::npos) << first;
    // Only reply headers are printed, so the header of the same name that curl sends is not
    // counted here.
    EXPECT_EQ(Count(first, "X-Aggregate-Auth: 1"), 1u) << first;
    EXPECT_NE(first.find("Connection: close"), std::string::npos) << first;
    EXPECT_NE(first.find("type=\"auth-request\""), std::string::npos) << first;
    EXPECT_NE(first.find("<option>Staff</option>"), std::string::npos) << first;

    // Two requests in one curl run share its connection.
    std::string later;
    ASSERT_EQ(RunBounded(Curl(sim, post + "wrong.xml' " + url + " --next " +
                                       CurlOptions(sim, post + "right.xml' " + url)),
                         later),
              0);
    EXPECT_NE(later.find("<error id=\"51\">Login failed.</error>"), std::string::npos) << later;
    EXPECT_NE(later.find("type=\"complete\""), std::string::npos) << later;
    EXPECT_NE(later.find("<session-token>TOKEN-4711</session-token>"), std::string::npos) << later;
    EXPECT_NE(later.find("Set-Cookie: gatrel=TOKEN-4711"), std::string::npos) << later;
    EXPECT_NE(later.find("Set-Cookie: gatrelc=bu:/pkg&iu:1"), std::string::npos) << later;

    // One reply each for the init, the wrong and the right password; waiting for the third comes
    // before the counts below.
    ASSERT_TRUE(sim.WaitForLogLines({GatewaySimProcess::Event("reply")}, 3));
    EXPECT_EQ(sim.LogLines({GatewaySimProcess::Event("connection")}).size(), 2u);
    // The comma after the connection number keeps 1 from also matching 10 or 11.
    EXPECT_EQ(sim.LogLines({GatewaySimProcess::Event("request"), "\"conn\":1,", "\"type\":\"init\""}).size(), 1u);
    EXPECT_EQ(sim.LogLines({GatewaySimProcess::Event("request"), "\"conn\":2,", "\"type\":\"auth-reply\"",
                            "\"path\":\"config-auth/auth/password\""})
                  .size(),
              2u);
    EXPECT_EQ(sim.Stop(), 0);
}

TEST(GatewaySimProcess, ScenarioAnswersThroughItsProxyListener)
{
    ScopedTempDir folder;
    GatewaySimProcess sim(folder);
    // The entries of "proxies" go with the --proxy-listen arguments by position: the first
    // listener is open, the second wants credentials. Port 0 lets the system pick free ports,
    // which ProxyPort() reports, and {port} in a reply becomes the simulator's own port.
    ASSERT_TRUE(sim.StartWithScenario(R"({"routes": [
        {"when": {"path": "/moved"}, "reply": {"location": "https://gw2.test:{port}/"}},
        {"when": {"path": "/portal"}, "reply": {"location": "http://portal.test/"}}],
      "proxies": [{}, {"credentials": "pxuser:pxpass", "realm": "Corp Proxy"}]})",
                                      {"--proxy-listen", "127.0.0.1:0", "--proxy-listen", "127.0.0.1:0"}))
        << sim.Errors();
    const std::string open = "-x http://127.0.0.1:" + std::to_string(sim.ProxyPort(0)) + " ";
    const std::string asking = "-x http://127.0.0.1:" + std::to_string(sim.ProxyPort(1)) + " ";
    const std::string base = "https://gw.test:" + std::to_string(sim.Port());
    struct Case {
        std::string args;
        // A wait status as the system reports it, with the exit code in the high byte: exit code
        // 56 reads as 56 * 256 = 14336.
        int exitStatus;
        std::vector<std::string> parts;
    } cases[] = {
        {open + base + "/moved", 0, {"HTTP/1.1 302", "Location: https://gw2.test:" + std::to_string(sim.Port())}},
        {open + base + "/portal", 0, {"HTTP/1.1 302", "Location: http://portal.test/"}},
        {open + base + "/nothing", 0, {"HTTP/1.1 404"}},
        // curl exits 56 when the proxy refuses the tunnel.
        {asking + base + "/moved", 56 << 8, {"407", "Proxy-Authenticate: Basic realm=\"Corp Proxy\""}},
        {asking + "--proxy-user pxuser:pxpass " + base + "/moved", 0, {"HTTP/1.1 302"}},
    };
    // Without -L curl does not follow redirects, so the hosts named in the Location headers are
    // not contacted. The headers of the proxy's own answer are printed too, which is how the 407
    // gets into the output.
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(RunBounded(Curl(sim, c.args), output), c.exitStatus) << c.args;
        for (const std::string& part : c.parts)
            EXPECT_NE(output.find(part), std::string::npos) << c.args << "\n" << output;
    }
    // With --proxy-user curl sends Basic credentials in its first CONNECT, so that case causes no
    // 407 and only the one without credentials does.
    EXPECT_EQ(sim.LogLines({GatewaySimProcess::Event("proxy-reply"), "\"status\":407"}).size(), 1u);
    // Each of the five cases is a curl run of its own, and the refused one gets no tunnel to the
    // gateway: 5 - 1 = 4.
    EXPECT_EQ(sim.LogLines({GatewaySimProcess::Event("connection")}).size(), 4u);
    EXPECT_EQ(sim.Stop(), 0);
}

} // namespace
