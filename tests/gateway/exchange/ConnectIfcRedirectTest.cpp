// Every kind of redirect the gateway can answer the first request with:
// a new path on the same host, another host (the agent told, and refusing),
// a session cookie on the way to another host, no owner to tell, a captive
// portal, the redirect limit, and a target with a query (kept for the
// dialogue's later requests, out of the record's URL text and the log); and
// redirects of requests that carried credentials.
#include "ExchangeFixture.h"

#include "gateway/XmlAggAuthMgr.h"

namespace {

class ConnectIfcRedirectTest : public ExchangeFixture {};

TEST_F(ConnectIfcRedirectTest, EveryRedirectKind)
{
    Secret("MOVE-SESSION-31");
    Secret("TICKET-QUERY-SECRET");
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path": "/path-only"}, "reply": {"location": "/landing"}},
        {"when": {"path": "/landing"}, "reply": {"body": "<html>landing</html>", "content_type": "text/html"}},
        {"when": {"path": "/move"}, "reply": {"location": "https://gw2.test:{port}/moved"}},
        {"when": {"path": "/move-with-session"}, "reply": {"location": "https://gw2.test:{port}/moved",
         "cookies": ["gatrel=MOVE-SESSION-31; path=/"]}},
        {"when": {"path": "/portal"}, "reply": {"location": "http://portal.test/login"}},
        {"when": {"path": "/query"}, "reply": {"location": "/landing?ticket=TICKET-QUERY-SECRET"}},
        {"when": {"path_prefix": "/nine/"}, "times": 9, "reply": {"location": "/nine/{count}"}},
        {"when": {"path_prefix": "/nine/"}, "reply": {"body": "<html>nine</html>", "content_type": "text/html"}},
        {"when": {"path_prefix": "/ten/"}, "times": 10, "reply": {"location": "/ten/{count}"}},
        {"when": {"path_prefix": "/ten/"}, "reply": {"body": "<html>ten</html>", "content_type": "text/html"}}]})",
                         {"--login"}));
    const std::string server =
        "Connection attempt has failed due to server communication errors. Please retry the connection.";
    const struct {
        const char* path;
        bool owner;
        bool deny;
        long rc;
        ResponseType type;
        std::string text;
        std::string url;          // the record's URL afterwards
        size_t hostsTold;         // agent notices of a new host
        size_t serversAccepted;   // agent notices of an accepted server
        size_t requests;          // requests the simulator saw for this case
    } cases[] = {
        {"/path-only", true, false, 0, RESPONSE_CONNECTED, "", "/landing", 0, 2, 2},
        {"/move", true, false, 0, RESPONSE_CONNECTED, "", "gw2:/moved", 1, 2, 2},
        {"/move", true, true, CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, RESPONSE_FAILED, "before", "/move", 1, 1, 1},
        {"/move-with-session", true, false, CONNECTIFC_ERROR_HOST_CHANGED, RESPONSE_FAILED, server,
         "/move-with-session", 0, 1, 1},
        {"/move", false, false, CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED, RESPONSE_INTERNAL_ERROR,
         "The client could not handle properly an HTTP redirect.", "/move", 0, 0, 1},
        {"/portal", true, false, CONNECTIFC_ERROR_CAPTIVE_PORTAL_REDIRECT, RESPONSE_FAILED, "", "/portal", 0, 1, 1},
        {"/query", true, false, 0, RESPONSE_CONNECTED, "", "/landing", 0, 2, 2},
        {"/nine/0", true, false, 0, RESPONSE_CONNECTED, "", "/nine/9", 0, 10, 10},
        {"/ten/0", true, false, CONNECTIFC_ERROR_HTTP_MAX_REDIRS_EXCEEDED, RESPONSE_FAILED, server, "/ten/10", 0,
         11, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.owner ? "" : " without owner") + (c.deny ? " denied" : ""));
        const size_t before = Requests({}).size();
        RecordingOwner owner;
        owner.denyHosts = c.deny;
        auto exchange = NewExchange(c.owner ? &owner : nullptr);
        ConnectIfcData data;
        owner.record = &data;
        Prepare(data, c.path);
        data.setLastError("before", 7, false);

        EXPECT_EQ(exchange->connect(data), c.rc);
        EXPECT_EQ(data.getResponseType(), c.type);
        EXPECT_EQ(data.m_lastError, c.text);
        const std::string url = c.url.rfind("gw2:", 0) == 0 ? Url(c.url.substr(4), "gw2.test") : Url(c.url);
        EXPECT_EQ(data.getURL(), url);
        EXPECT_EQ(owner.connectHosts.size(), c.hostsTold);
        EXPECT_EQ(owner.acceptedServers.size(), c.serversAccepted);
        ASSERT_TRUE(m_sim.WaitForLogLines({GatewaySimProcess::Event("request")}, before + c.requests));
        EXPECT_EQ(Requests({}).size(), before + c.requests);
        if (c.hostsTold != 0) {
            EXPECT_EQ(owner.determineProxyFlags, std::vector<bool>{true});
        }
    }

    // Same host: the redirect was followed with a GET; another host: with the
    // init document posted to it, once more announced as aggregate authentication.
    const auto landing = Requests({Path("/landing"), "\"query\":\"\""});
    ASSERT_FALSE(landing.empty());
    EXPECT_NE(landing[0].find("\"method\":\"GET\""), std::string::npos);
    const auto moved = Requests({Path("/moved"), "\"type\":\"init\""});
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_NE(moved[0].find("\"method\":\"POST\""), std::string::npos);
    EXPECT_NE(moved[0].find(HeaderPair("Host", "gw2.test:" + std::to_string(m_sim.Port()))), std::string::npos);
    EXPECT_EQ(CountOf(moved[0], HeaderPair("X-Aggregate-Auth", "1")), 1u);
    // The query went to the gateway but stays out of the record and the log.
    EXPECT_EQ(Requests({Path("/landing"), "\"query\":\"ticket=TICKET-QUERY-SECRET\""}).size(), 1u);
    // Nothing went to the captive portal.
    EXPECT_TRUE(Requests({Path("/login")}).empty());
    EXPECT_TRUE(m_log->Contains("Captive portal redirect: http://portal.test/login"));

    // The record keeps the query for the later requests of the dialogue.
    RecordingOwner owner;
    auto exchange = NewExchange(&owner);
    ConnectIfcData data;
    owner.record = &data;
    Prepare(data, "/query");
    ASSERT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.getURL(), Url("/landing"));
    EXPECT_EQ(data.getLocation(), "/landing");
    const std::vector<std::string> carried = {Path("/landing"), "\"query\":\"ticket=TICKET-QUERY-SECRET\""};
    const size_t sent = Requests(carried).size();
    // The next document is posted to it.
    data.setOpcode(OPERATION_POST);
    ASSERT_EQ(exchange->send(data), 0);
    std::vector<std::string> carriedRequest = carried;
    carriedRequest.push_back(GatewaySimProcess::Event("request"));
    EXPECT_TRUE(m_sim.WaitForLogLines(carriedRequest, sent + 1, 5000));
    EXPECT_EQ(Requests(carried).size(), sent + 1);
    EXPECT_EQ(data.getURL(), Url("/landing"));
    // A new URL for the record drops it.
    data.setURL(Url("/landing"));
    const size_t plain = Requests({Path("/landing"), "\"query\":\"\""}).size();
    auto fresh = NewExchange(&owner);
    ASSERT_EQ(fresh->connect(data), 0);
    EXPECT_EQ(Requests(carried).size(), sent + 1);
    EXPECT_EQ(Requests({Path("/landing"), "\"query\":\"\""}).size(), plain + 1);
}

// A redirect of a request that carried credentials never puts them into a
// URL: the answered login (aggregate authentication, or a form posted in the
// form mode) is posted again, body and all, to the same server (its host
// named in any case); a redirect to another host, or to the same host on
// another port, ends the attempt before anything goes there.
TEST_F(ConnectIfcRedirectTest, RedirectedCredentialsArePostedAgainNeverPutIntoAUrl)
{
    const std::string password = "redirect-Pw-7d2";
    Secret(password);
    // The same host on another port: a gateway of its own.
    ASSERT_TRUE(m_secondSim.StartWithScenario("{}", {"--user", "alice:" + password})) << m_secondSim.Errors();
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path": "/", "doc_type": "auth-reply"}, "reply": {"location": "/again"}},
        {"when": {"path": "/away", "doc_type": "auth-reply"}, "reply": {"location": "https://gw2.test:{port}/"}},
        {"when": {"path": "/port", "doc_type": "auth-reply"}, "reply": {"location": "https://gw.test:)" +
                             std::to_string(m_secondSim.Port()) + R"(/"}},
        {"when": {"path": "/caps", "doc_type": "auth-reply"}, "reply": {"location": "https://GW.Test:{port}/caps-again"}},
        {"when": {"path": "/form", "method": "POST"}, "reply": {"location": "/form-again"}},
        {"when": {"path": "/form-again", "method": "POST", "form": {"password": "redirect-Pw-7d2"}},
         "reply": {"body": "<html>welcome</html>", "content_type": "text/html"}}]})",
                         {"--user", "alice:" + password, "--session-token", "REDIRECT-SESSION-1"}));
    // The login form is answered with the credentials in the reply document.
    const auto answer = [&password](ConnectIfcData& data) {
        AggAuth documents;
        XmlAggAuthMgr form;
        ASSERT_EQ(documents.processXML(data.getResponseString(), form, false), 0);
        AggAuth::Document reply;
        documents.CreateAuthReplyXML({{"username", "alice"}, {"password", password}}, reply);
        data.m_aggAuthRequest = static_cast<const std::string&>(reply);
    };
    const struct {
        const char* name;
        const char* path;
        bool aggAuth;     // else the form mode: the credentials go in the first request
        long rc;
        const char* reposted;  // where the same body went again, or nothing
        const char* document;
        const char* host;      // as the redirect named it
    } cases[] = {
        {"aggregate authentication, same host", "/", true, 0, "/again", "\"type\":\"auth-reply\"", "gw.test"},
        {"aggregate authentication, same host in capitals", "/caps", true, 0, "/caps-again",
         "\"type\":\"auth-reply\"", "GW.Test"},
        {"aggregate authentication, another host", "/away", true, CONNECTIFC_ERROR_HOST_CHANGED, nullptr, nullptr,
         nullptr},
        {"aggregate authentication, same host on another port", "/port", true, CONNECTIFC_ERROR_HOST_CHANGED, nullptr,
         nullptr, nullptr},
        {"form mode, same host", "/form", false, 0, "/form-again", "\"method\":\"POST\"", "gw.test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingOwner owner;
        auto exchange = NewExchange(&owner);
        ConnectIfcData data;
        owner.record = &data;
        Prepare(data, c.path, c.aggAuth);
        data.setOpcode(OPERATION_POST);
        if (c.aggAuth) {
            ASSERT_EQ(exchange->connect(data), 0);
            answer(data);
        }
        data.addCredential("username", "alice");
        data.addCredential("password", password);
        EXPECT_EQ(c.aggAuth ? exchange->send(data) : exchange->connect(data), c.rc);
        EXPECT_TRUE(owner.connectHosts.empty());
        if (c.reposted == nullptr) {
            EXPECT_TRUE(m_log->Contains("A request that carried credentials was redirected to another host"));
            continue;
        }
        EXPECT_EQ(data.getURL(), Url(c.reposted, c.host));
        const auto again = Requests({Path(c.reposted), "\"method\":\"POST\"", c.document});
        ASSERT_EQ(again.size(), 1u);
        if (c.aggAuth) {
            EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_AUTHENTICATED);
            EXPECT_EQ(CountOf(again[0], HeaderPair("X-Aggregate-Auth", "1")), 1u);
        }
    }
    EXPECT_TRUE(Requests({"gw2.test"}).empty());
    EXPECT_TRUE(m_secondSim.LogLines({GatewaySimProcess::Event("request")}).empty());
    // No request line, target or query ever held the password.
    for (const std::string& request : Requests({})) {
        EXPECT_EQ(JsonText(request, "target").find(password), std::string::npos) << request;
        EXPECT_EQ(JsonText(request, "query").find(password), std::string::npos) << request;
    }
}

} // namespace
