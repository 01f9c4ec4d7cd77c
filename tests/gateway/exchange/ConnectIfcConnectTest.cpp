// The first and later requests of the gateway exchange against gateway-sim:
// what the first request carries (and that curl, sending the same, is
// answered the same), the login dialogue up to the session and configuration
// cookies, and the response type and status text each scripted answer gives.
#include "ExchangeFixture.h"
#include "TransportPeers.h"

#include "gateway/XmlAggAuthMgr.h"

namespace {

// The login simulator is started with these values and the login test compares what the exchange
// stores with the same constants, so both sides change together.
const char* const kPassword = "s3cret-Pw0rd";
const char* const kSessionToken = "TOKEN-7f3a9c21";
const char* const kConfigCookie = "bu:/pkg&iu:1";
// What the connection manager answers when the user declines a certificate.
constexpr long kUserDeclined = MakeResultCode(FACILITY_CERTIFICATE, 0x2C);

// Adds to the fixture a simulator that knows one account and hands out known cookies. Tests that
// need no particular password or cookie call StartSim directly instead.
class ConnectIfcConnectTest : public ExchangeFixture {
protected:
    // The scenario defaults to an empty JSON object, which leaves the simulator to its own login
    // dialogue. A caller can pass routes to script single answers, as
    // LaterRequestFailuresClearTheResponse does for the auth-reply.
    bool StartLoginSim(const std::string& scenario = "{}")
    {
        Secret(kPassword);
        Secret(kSessionToken);
        // The login test answers as alice in the group Staff, so that user and that group have to
        // stay in these arguments.
        return StartSim(scenario, {"--user", std::string("alice:") + kPassword, "--groups", "Staff,Contractors",
                                   "--session-token", kSessionToken, "--config-cookie", kConfigCookie});
    }
};

TEST_F(ConnectIfcConnectTest, FirstRequestCarriesTheProductHeadersAndTheInitDocument)
{
    ASSERT_TRUE(StartLoginSim());
    RecordingOwner owner;
    auto exchange = NewExchange(&owner);
    ConnectIfcData data;
    Prepare(data, "/");
    // Recognisable text rather than real keys, so that each value can be searched for under its
    // own header name in the simulator's log.
    data.m_strapPubKey = "STRAP-PUBLIC-KEY";
    data.m_strapDHPubKey = "STRAP-DH-KEY";

    EXPECT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_CONNECTED);
    EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_CONNECTED);
    EXPECT_EQ(data.m_lastErrorCode, 0);
    EXPECT_EQ(data.m_lastError, "");
    EXPECT_EQ(data.m_contentType, CONTENT_XML);
    EXPECT_NE(data.getResponseString().find("type=\"auth-request\""), std::string::npos);
    EXPECT_EQ(data.m_aggAuthFlag, "1");
    EXPECT_EQ(data.getOpcode(), OPERATION_POST);
    EXPECT_EQ(data.getURL(), Url("/"));
    // The owner is told the numeric address that was reached, not the name gw.test from the URL,
    // and is told it exactly once.
    EXPECT_EQ(owner.acceptedServers, std::vector<std::string>{"127.0.0.1"});

    const auto requests = Requests({});
    // Exactly one request proves that connect neither repeated itself nor needed a second round
    // trip, and it makes the index below valid.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& first = requests[0];
    const std::string userAgent = PXUserAgent::GenerateUserAgent(PX_USERAGENT_CLIENT_LIBRARY);
    // Each part is a piece of JSON text as the simulator logs it. The Host value includes the
    // port, which is known only at run time, so it is built from m_sim.Port().
    for (const std::string& part :
         {std::string("\"method\":\"POST\""), Path("/"), HeaderPair("X-Corvane-Version", "1"),
          HeaderPair("X-Aggregate-Auth", "1"), HeaderPair("Connection", "close"), HeaderPair("User-Agent", userAgent),
          HeaderPair("X-Pellion-STRAP-Pubkey", "STRAP-PUBLIC-KEY"), HeaderPair("X-Pellion-STRAP-DH-Pubkey", "STRAP-DH-KEY"),
          HeaderPair("Host", "gw.test:" + std::to_string(m_sim.Port())), std::string("\"type\":\"init\"")})
        EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
    // The name is counted without its value, so a second header with a different value would be
    // noticed as well. The search above would pass with a duplicate present.
    EXPECT_EQ(CountOf(first, "\"X-Aggregate-Auth\""), 1u);
    EXPECT_EQ(CountOf(first, "\"X-Corvane-Version\""), 1u);
    EXPECT_EQ(JsonText(first, "body"), data.m_aggAuthRequest);

    // curl sends the same request: the simulator sees the same headers and
    // body and answers it the same.
    WriteTextFile(m_folder / "init.xml", data.m_aggAuthRequest);
    const std::string port = std::to_string(m_sim.Port());
    std::string output;
    // The --resolve option sends gw.test to the loopback address while the URL, the Host header
    // and the certificate check keep the name. An empty 'Expect:' stops curl from adding that
    // header by itself, and --data-binary posts the file unchanged, line breaks included.
    ASSERT_EQ(RunBounded("curl -sS --max-time 20 -o /dev/null --cacert '" + m_sim.CaPath() + "' --resolve gw.test:" +
                             port + ":127.0.0.1 -A '" + userAgent + "' -H 'Expect:' -H "
                             "'X-Corvane-Version: 1' -H 'X-Aggregate-Auth: 1' -H 'Connection: close' -H "
                             "'X-Pellion-STRAP-Pubkey: STRAP-PUBLIC-KEY' -H 'X-Pellion-STRAP-DH-Pubkey: STRAP-DH-KEY' "
                             "--data-binary @'" + m_folder / "init.xml" + "' " + Url("/"),
                         output),
              0)
        << output;
    // curl can return before the simulator has written its log, so the test waits for the second
    // reply event. The first one belongs to the exchange's own request.
    ASSERT_TRUE(m_sim.WaitForLogLines({GatewaySimProcess::Event("reply")}, 2));
    const auto both = Requests({});
    ASSERT_EQ(both.size(), 2u);
    // Header by header, without the encodings each library offers.
    const auto headers = [](const std::string& line) {
        // Cuts the header list out of a log line and drops one pair. From
        // "headers":[["Host","x"],["Accept-Encoding","gzip"],["A","1"]], the first cut keeps both
        // closing brackets without the comma, and the erase takes the pair together with the comma
        // after it, leaving "headers":[["Host","x"],["A","1"]].
        std::string list = line.substr(line.find("\"headers\":"));
        list = list.substr(0, list.find("]],") + 2);
        const size_t encoding = list.find("[\"Accept-Encoding\"");
        if (encoding != std::string::npos)
            list.erase(encoding, list.find(']', encoding) + 2 - encoding);
        return list;
    };
    // The lists are compared as text, so order, spelling and values must all agree. This also
    // covers headers that curl adds by itself, such as the Content-Type of a data post.
    EXPECT_EQ(headers(both[0]), headers(both[1]));
    EXPECT_EQ(JsonText(both[0], "body"), JsonText(both[1], "body"));
    const auto replies = m_sim.LogLines({GatewaySimProcess::Event("reply")});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(JsonText(replies[0], "body"), JsonText(replies[1], "body"));
    // Ties the two comparisons together: the simulator gave both clients the same body, and the
    // record holds that body unaltered.
    EXPECT_EQ(JsonText(replies[0], "body"), data.getResponseString());
}

// Walks one exchange through init, a refused password and an accepted one. All three steps share
// the same exchange and record, so each check sees what the step before left behind.
TEST_F(ConnectIfcConnectTest, LoginDialogueEndsAuthenticatedWithTheSessionCookies)
{
    ASSERT_TRUE(StartLoginSim());
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    AggAuth documents;
    data.m_aggAuthRequest = static_cast<const std::string&>(documents.CreateInitXML(AGGAUTH_VERSION_2));
    ASSERT_EQ(exchange->connect(data), 0);
    XmlAggAuthMgr form;
    // The gateway's form is parsed by the same object that built the init document, and that
    // object also builds the replies below.
    ASSERT_EQ(documents.processXML(data.getResponseString(), form, false), 0);

    // Puts a new reply document into the shared record and posts it as a later request. It returns
    // the code of send, while the outcome of the login has to be read from the record afterwards.
    const auto answer = [&](const std::string& password) {
        AggAuth::Document reply;
        documents.CreateAuthReplyXML({{"username", "alice"}, {"password", password}, {"group_list", "Staff"}}, reply);
        data.m_aggAuthRequest = static_cast<const std::string&>(reply);
        return exchange->send(data);
    };
    // A wrong password is an ordinary answer and not a transport error: the code is 0, the state
    // stays connected and the same exchange can try again. Only the text and the missing cookie
    // show the refusal.
    EXPECT_EQ(answer("wrong-guess"), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_CONNECTED);
    EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_CONNECTED);
    EXPECT_NE(data.getResponseString().find("Login failed."), std::string::npos);
    EXPECT_FALSE(data.hasAuthCookie());

    EXPECT_EQ(answer(kPassword), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_USER_AUTHENTICATED);
    EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_AUTHENTICATED);
    // Both cookies are compared in full. The configuration cookie contains ':' and '&', so a
    // parser that split the value at such characters would fail here.
    EXPECT_EQ(data.getAuthCookie(), kSessionToken);
    EXPECT_EQ(data.getConfigCookie(), kConfigCookie);
    EXPECT_NE(data.getResponseString().find("type=\"complete\""), std::string::npos);
    EXPECT_EQ(data.m_lastErrorCode, 0);
    EXPECT_TRUE(m_log->Contains("Auth Cookie acquired"));
    EXPECT_TRUE(m_log->Contains("Config Cookie acquired"));

    // The later requests posted the replies with the header once and
    // without "Connection: close".
    const auto replies = Requests({"\"type\":\"auth-reply\""});
    // The filter on the document type leaves out the init request. What remains is one reply with
    // the wrong password and one with the right one.
    ASSERT_EQ(replies.size(), 2u);
    for (const std::string& line : replies) {
        EXPECT_EQ(CountOf(line, HeaderPair("X-Aggregate-Auth", "1")), 1u) << line;
        EXPECT_EQ(line.find("\"Connection\""), std::string::npos) << line;
    }
    // The dialogue ended authenticated: a second first request is refused.
    EXPECT_EQ(exchange->connect(data), CONNECTIFC_ERROR_ALREADY_CONNECTED);
    // The refused call still writes to the record: the response type changes from authenticated to
    // failed, so a caller must not read the earlier result after such a call.
    EXPECT_EQ(data.getResponseType(), RESPONSE_FAILED);
    EXPECT_EQ(data.m_lastError, "Internal Error (state: not idle).");
}

// Cookies of a reply: the last field that carries one with a value wins, an
// empty value lets the next attribute of its field answer, and a group-URL
// cookie ("tg=0") is kept whole from each reply on the way, then sent back.
TEST_F(ConnectIfcConnectTest, CookiesComeFromTheLastFieldCarryingThemAndTheGroupCookieIsKept)
{
    for (const char* secret : {"EARLY-SESSION-1", "LATE-SESSION-2", "INNER-SESSION-3"})
        Secret(secret);
    // In /twice the third field has an empty gatrel, so the second field's LATE-SESSION-2 stands.
    // In /inner the first gatrel of the field is empty and the next one supplies INNER-SESSION-3.
    // In /cert-flag the later 0 overrules the earlier 1. The /group reply redirects, so that one
    // connect passes through two replies that each set a group cookie.
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path": "/twice"}, "reply": {"body": "<x/>", "cookies": ["gatrel=EARLY-SESSION-1; path=/",
         "gatrel=LATE-SESSION-2; path=/", "other=1; gatrel=; path=/"]}},
        {"when": {"path": "/inner"}, "reply": {"body": "<x/>", "cookies": ["path=/; gatrel=; gatrel=INNER-SESSION-3"]}},
        {"when": {"path": "/cert-flag"}, "reply": {"body": "<x/>",
         "cookies": ["ClientCertAuthFailed=1; path=/", "ClientCertAuthFailed=0; path=/"]}},
        {"when": {"path": "/group"}, "reply": {"location": "/group-landing",
         "cookies": ["grp=Staff; tg=0; path=/", "other=2; path=/"]}},
        {"when": {"path": "/group-landing"}, "reply": {"body": "<x/>",
         "cookies": ["grp=Contractors; tg=0; path=/"]}},
        {"when": {"path": "/again"}, "reply": {"body": "<x/>"}}]})"));
    // An empty session means that no session cookie may be found. The /cert-flag row expects a
    // plain connected answer, whereas a lone ClientCertAuthFailed=1, as in the /cert-failed row of
    // the next test, asks for a client certificate.
    const struct {
        const char* path;
        ResponseType type;
        const char* session;
    } cases[] = {
        {"/twice", RESPONSE_USER_AUTHENTICATED, "LATE-SESSION-2"},
        {"/inner", RESPONSE_USER_AUTHENTICATED, "INNER-SESSION-3"},
        {"/cert-flag", RESPONSE_CONNECTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each row has its own exchange and record, so neither a state nor a cookie from one row
        // can decide the next.
        auto exchange = NewExchange();
        ConnectIfcData data;
        Prepare(data, c.path);
        ASSERT_EQ(exchange->connect(data), 0);
        EXPECT_EQ(data.getResponseType(), c.type);
        EXPECT_EQ(static_cast<const std::string&>(data.getAuthCookie()), c.session);
    }

    RecordingOwner owner;
    auto exchange = NewExchange(&owner);
    ConnectIfcData data;
    owner.record = &data;
    Prepare(data, "/group");
    ASSERT_EQ(exchange->connect(data), 0);
    // The redirect set Staff and the landing page then set Contractors, so the later reply
    // replaces the earlier value. The text is kept with its attributes, including the path.
    EXPECT_EQ(data.getGroupURLCookie(), "grp=Contractors; tg=0; path=/");
    // The second exchange has only the record and the owner in common with the first, so the group
    // cookie has to outlive the exchange that received it.
    auto next = NewExchange(&owner);
    data.setURL(Url("/again"));
    ASSERT_EQ(next->connect(data), 0);
    const auto again = Requests({Path("/again")});
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("grp=Contractors; tg=0"), std::string::npos) << again[0];
}

// One row per scripted answer of the gateway to the first request.
TEST_F(ConnectIfcConnectTest, EachScriptedAnswerGivesItsResponseTypeAndStatusText)
{
    Secret("FOREIGN-SESSION-77");
    // Apart from "/", which is tried only on the closed port, each path used below has its own
    // route. Setting product_header to false leaves out the header by which the gateway is
    // recognised, and the close and reset actions end the connection without an HTTP answer.
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path": "/foreign"}, "reply": {"body": "<html>someone else's server</html>",
         "product_header": false, "cookies": ["gatrel=FOREIGN-SESSION-77; path=/"]}},
        {"when": {"path": "/missing"}, "reply": {"status": 404}},
        {"when": {"path": "/bad-gateway"}, "reply": {"status": 502}},
        {"when": {"path": "/empty"}, "reply": {"action": "close"}},
        {"when": {"path": "/reset"}, "reply": {"action": "reset"}},
        {"when": {"path": "/cert-failed"}, "reply": {"body": "<x/>", "cookies": ["ClientCertAuthFailed=1; path=/"]}},
        {"when": {"path": "/two-flags"}, "reply": {"body": "<x/>",
         "headers": [["X-Corvane-Version", "1"], ["X-Aggregate-Auth", "1"], ["X-Aggregate-Auth", "1"]]}},
        {"when": {"path": "/pkcs12"}, "reply": {"body": "PKCS12-BYTES", "content_type": "application/x-pkcs12"}},
        {"when": {"path": "/plain"}, "reply": {"body": "plain words", "content_type": "text/plain"}}]})"));
    // Taken while the simulator is already listening, so it cannot be the simulator's port. The
    // connection attempt to it is expected to be turned away.
    const int closedPort = LoopbackServer::FreePort();
    const std::string server =
        "Connection attempt has failed due to server communication errors. Please retry the connection.";
    // A port of 0 stands for the simulator's own port. The rc column is checked twice, as the
    // return value of connect and as the record's last error code. Some paths appear twice because
    // the result also depends on the protocol or the method: /foreign is refused over SSL but
    // accepted over IPsec, and /empty gives failed for a POST but host unreachable for a GET.
    const struct {
        const char* path;
        bool post;
        ConnectProtocolType protocol;
        int port;
        long rc;
        ResponseType type;
        int state;
        std::string text;
    } cases[] = {
        {"/foreign", true, PROTOCOL_TYPE_SSL, 0, CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY, RESPONSE_FAILED,
         ConnectIfc::STATE_IDLE, "Cannot connect to this gateway. Please choose another gateway and try again"},
        // Accepted over IPsec; its session cookie makes it an authenticated answer.
        {"/foreign", true, PROTOCOL_TYPE_IPSEC, 0, 0, RESPONSE_USER_AUTHENTICATED, ConnectIfc::STATE_CONNECTED, ""},
        {"/missing", true, PROTOCOL_TYPE_SSL, 0, CTRANSPORT_ERROR_HTTP_RETURNED_ERROR, RESPONSE_FAILED,
         ConnectIfc::STATE_IDLE, ""},
        {"/bad-gateway", true, PROTOCOL_TYPE_SSL, 0, CTRANSPORT_ERROR_BAD_GATEWAY, RESPONSE_FAILED,
         ConnectIfc::STATE_IDLE,
         "Connection attempt has failed: Gateway/proxy received an invalid response from the host or was unable to "
         "contact the host. Verify the host is valid."},
        {"/empty", true, PROTOCOL_TYPE_SSL, 0, CTRANSPORT_ERROR_EMPTY_REPLY, RESPONSE_FAILED, ConnectIfc::STATE_IDLE,
         server},
        {"/empty", false, PROTOCOL_TYPE_SSL, 0, CTRANSPORT_ERROR_EMPTY_REPLY, RESPONSE_HOST_UNREACHABLE,
         ConnectIfc::STATE_IDLE, server},
        {"/reset", true, PROTOCOL_TYPE_SSL, 0, CTRANSPORT_ERROR_RECV, RESPONSE_FAILED, ConnectIfc::STATE_IDLE,
         "Connection attempt failed.  Please try again."},
        {"/", true, PROTOCOL_TYPE_SSL, closedPort, CTRANSPORT_ERROR_CONNECT_FAILED, RESPONSE_HOST_UNREACHABLE,
         ConnectIfc::STATE_IDLE,
         "Could not connect to server.  Please verify Internet connectivity and server address."},
        {"/cert-failed", true, PROTOCOL_TYPE_SSL, 0, 0, RESPONSE_REQUEST_CLIENT_CERT, ConnectIfc::STATE_CONNECTED, ""},
        {"/two-flags", true, PROTOCOL_TYPE_SSL, 0, 0, RESPONSE_CONNECTED, ConnectIfc::STATE_CONNECTED, ""},
        {"/plain", false, PROTOCOL_TYPE_SSL, 0, 0, RESPONSE_CONNECTED, ConnectIfc::STATE_CONNECTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.post ? " POST" : " GET") + " protocol " +
                     std::to_string(c.protocol));
        // The log is shared by all rows. Without clearing it, a message from an earlier row could
        // satisfy the Contains checks of a later one.
        m_log->Clear();
        auto exchange = NewExchange();
        ConnectIfcData data;
        Prepare(data, c.path, c.post, "gw.test", c.port);
        data.m_protocolType = c.protocol;
        EXPECT_EQ(exchange->connect(data), c.rc);
        EXPECT_EQ(data.getResponseType(), c.type);
        // A failed first request puts the exchange back to idle. An answer that was received
        // leaves it connected, even where the record's response type already says authenticated.
        EXPECT_EQ(exchange->getState(), c.state);
        EXPECT_EQ(data.m_lastError, c.text);
        EXPECT_EQ(data.m_lastErrorCode, c.rc);
        if (std::string(c.path) == "/empty" && c.post) {
            // An empty answer to a post: the next try is a plain GET.
            EXPECT_EQ(data.getOpcode(), OPERATION_GET);
            EXPECT_EQ(data.m_aggAuthFlag, "");
        }
        // Both fields carry the value 1, yet the repetition alone empties the flag. The connection
        // still succeeds, and the log message is the only other trace.
        if (std::string(c.path) == "/two-flags") {
            EXPECT_EQ(data.m_aggAuthFlag, "");
            EXPECT_TRUE(m_log->Contains("erroneously included multiple 'X-Aggregate-Auth' HTTP fields"));
        }
        // The record reports XML even though the reply was text/plain, so m_contentType does not
        // prove that the body can be parsed as XML.
        if (std::string(c.path) == "/plain") {
            EXPECT_EQ(data.getResponseString(), "plain words");
            EXPECT_EQ(data.m_contentType, CONTENT_XML);
        }
        // Limited to the SSL row because the same reply is accepted over IPsec and no refusal is
        // logged there.
        if (std::string(c.path) == "/foreign" && c.protocol == PROTOCOL_TYPE_SSL) {
            // The refusal record quotes the answer but not its cookie's value.
            EXPECT_TRUE(m_log->Contains("Non-Veltrane gateway detected."));
            EXPECT_TRUE(m_log->Contains("gatrel=****"));
            EXPECT_TRUE(m_log->Contains("someone else's server"));
        }
    }

    // A PKCS #12 answer is handed over as the record's blob.
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/pkcs12");
    EXPECT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.m_contentType, CONTENT_PKCS12);
    // The bytes are compared by length because a blob need not end in a zero. "PKCS12-BYTES" has
    // 12 characters, and the assertion stops the test before the next line could read past a
    // shorter blob.
    ASSERT_EQ(data.m_responseBlobLength, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.m_pResponseBlob.get()), 12), "PKCS12-BYTES");
    EXPECT_EQ(data.getResponseString(), "");
}

TEST_F(ConnectIfcConnectTest, RefusalOfAForeignGatewayCapsWhatItQuotes)
{
    // The body is 20013 bytes long: 6 for the opening tag, 20000 of filler and 7 for the closing
    // tag. It is pasted into the JSON scenario as it is, so it must not contain quotes or
    // backslashes.
    const std::string body = "<html>" + std::string(20000, 'x') + "</html>";
    ASSERT_TRUE(StartSim(R"({"routes": [{"reply": {"body": ")" + body + R"(", "product_header": false}}]})"));
    auto exchange = NewExchange();
    ConnectIfcData data;
    // The last argument selects GET, which makes the credential added next travel in the query
    // instead of a body.
    Prepare(data, "/", false);
    data.addCredential("password", kPassword);
    Secret(kPassword);
    EXPECT_EQ(exchange->connect(data), CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY);
    // The credentials went as the query of the GET; neither the record nor the log keeps them.
    ASSERT_EQ(Requests({"\"query\":\"password="}).size(), 1u);
    EXPECT_EQ(data.getURL().find('?'), std::string::npos);
    const std::string log = m_log->All();
    // The notice shows that the quotation was cut, and the search below sets the bound: no
    // unbroken run of 4096 filler characters may reach the log out of the 20000 received.
    EXPECT_NE(log.find("more bytes not shown"), std::string::npos);
    EXPECT_EQ(log.find(std::string(4096, 'x')), std::string::npos);
}

// Covers failures that happen before any HTTP answer: a name the certificate does not cover, with
// and without an owner to ask, a pin that does not match, and a handshake without a shared
// protocol version.
TEST_F(ConnectIfcConnectTest, ServerCertificateAndHandshakeFailures)
{
    ASSERT_TRUE(StartSim("{}", {"--login"}));
    // This second simulator offers nothing above TLS 1.1, which the exchange does not accept. It
    // runs beside the first one because the other rows need a handshake that can complete.
    ASSERT_TRUE(m_secondSim.StartWithScenario(R"({"tls": {"max_version": "TLSv1_1"}})", {"--login"}))
        << m_secondSim.Errors();
    const std::string untrusted = "Veltrane Halvex cannot confirm it is connected to your secure gateway.  The local "
                                  "network may not be trustworthy.  Please try another network.";
    // A pin of 128 equal characters that does not match the simulator's certificate.
    const std::string pins(128, 'A');
    // An answer of 0 means the owner accepts the certificate. The pin row uses the right host name
    // and no owner, so the pin is the only thing that can make it fail.
    const struct {
        const char* name;
        const char* host;
        bool owner;
        long answer;
        int port;
        bool pinned;
        long rc;
        ResponseType type;
        std::string text;
    } cases[] = {
        // The certificate does not name wrong.test.
        {"no owner to ask", "wrong.test", false, 0, 0, false, CTRANSPORT_ERROR_PEER_CERT, RESPONSE_SERVER_CERT_ERROR,
         untrusted},
        {"owner refuses", "wrong.test", true, kUserDeclined, 0, false,
         CTRANSPORT_ERROR_PEER_CERT_REJECTED, RESPONSE_PEER_CERT_REJECTED,
         "Connection attempt failed.  Please try again."},
        {"owner accepts", "wrong.test", true, 0, 0, false, 0, RESPONSE_CONNECTED, ""},
        {"pin mismatch", "gw.test", false, 0, 0, true, CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
         RESPONSE_SERVER_CERT_ERROR,
         "The VPN connection attempt was aborted due to server certificate pin verification failure. Please contact "
         "your network administrator."},
        {"no common protocol", "gw.test", false, 0, m_secondSim.Port(), false, CTRANSPORT_ERROR_SSL_HANDSHAKE,
         RESPONSE_TLS_HANDSHAKE_FAILED,
         "Connection attempt has failed due to server communication errors. Please retry the connection."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the exchange and therefore destroyed after it, so the pointer handed to
        // the exchange stays valid for as long as the exchange exists.
        RecordingOwner owner;
        owner.certificateAnswer = c.answer;
        auto exchange = NewExchange(c.owner ? &owner : nullptr);
        ConnectIfcData data;
        Prepare(data, "/", true, c.host, c.port);
        // The other rows leave the pin list empty, and then no pin is demanded: the accepted row
        // connects without one.
        if (c.pinned)
            data.m_certificatePins = {pins};
        EXPECT_EQ(exchange->connect(data), c.rc);
        EXPECT_EQ(data.getResponseType(), c.type);
        EXPECT_EQ(data.m_lastError, c.text);
        // The owner is asked exactly once, whether it accepts or refuses, and it is given the host
        // name of the request. Rows without an owner have nothing to record.
        if (c.owner) {
            EXPECT_EQ(owner.certificateHosts, std::vector<std::string>{c.host});
        }
    }
}

// Uses nginx as the peer because the server has to ask for a client certificate, which is switched
// on through its options.
TEST_F(ConnectIfcConnectTest, AGatewayAskingForACertificateTheClientLacksAsksTheUserForOne)
{
    TestPki pki;
    ASSERT_TRUE(pki.Make());
    TrustedTestCa trust(pki);
    ASSERT_TRUE(trust.Ready());
    NginxPeer::Options asking;
    asking.askClientCertificate = true;
    NginxPeer nginx;
    ASSERT_TRUE(nginx.Start(pki, asking));

    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/ok", false, "gw.test", nginx.Port());
    // The missing certificate is not reported as an error: connect returns 0, and the caller
    // learns of the request from the flag and the response type. A caller that looked only at the
    // code would miss it.
    EXPECT_EQ(exchange->connect(data), 0) << m_log->All();
    EXPECT_TRUE(data.m_bClientAuthCertNeeded);
    EXPECT_EQ(data.getResponseType(), RESPONSE_REQUEST_CLIENT_CERT);
}

TEST_F(ConnectIfcConnectTest, LaterRequestFailuresClearTheResponse)
{
    // Only auth-reply documents are cut off. The init request still gets the simulator's usual
    // form, so the failure falls on a later request of a working exchange.
    ASSERT_TRUE(StartLoginSim(R"({"routes": [{"when": {"doc_type": "auth-reply"}, "reply": {"action": "close"}}]})"));
    auto exchange = NewExchange();
    ConnectIfcData data;
    // A send before any connect is refused with its own code and text. The same record then serves
    // the real connect below, so the refusal must not spoil it.
    EXPECT_EQ(exchange->send(data), CONNECTIFC_ERROR_NOT_CONNECTED);
    EXPECT_EQ(data.m_lastError, "Internal Error (state: not connected).");
    EXPECT_EQ(data.m_contentType, CONTENT_UNKNOWN);

    Prepare(data, "/");
    ASSERT_EQ(exchange->connect(data), 0);
    // Guards the check further down: the response has to hold something here, or finding it empty
    // after the failure would prove nothing.
    ASSERT_FALSE(data.getResponseString().empty());
    AggAuth documents;
    AggAuth::Document reply;
    documents.CreateAuthReplyXML({{"username", "alice"}, {"password", kPassword}}, reply);
    data.m_aggAuthRequest = static_cast<const std::string&>(reply);
    EXPECT_EQ(exchange->send(data), CTRANSPORT_ERROR_EMPTY_REPLY);
    EXPECT_EQ(data.getResponseType(), RESPONSE_FAILED);
    EXPECT_EQ(data.getResponseString(), "");
    EXPECT_EQ(data.m_contentType, CONTENT_UNKNOWN);
    EXPECT_EQ(data.m_lastError,
              "Connection attempt has failed due to server communication errors. Please retry the connection.");
    // Unlike a failed first request, which returns the exchange to idle, a failed later request
    // leaves it connected.
    EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_CONNECTED);
}

// A carriage return and line feed inside a header value would end that header and start another
// one. Such values are left out while the request itself still goes ahead.
TEST_F(ConnectIfcConnectTest, UnsafeHeaderValuesAreNotSent)
{
    ASSERT_TRUE(StartSim("{}", {"--login"}));
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    data.m_strapPubKey = "KEY\r\nX-Injected: 1";
    data.m_strapDHPubKey = "DH-KEY";
    // The group cookie takes a different way into the request than the key headers, so it is tried
    // separately. The different numbers after X-Injected tell in the printed request which value
    // got through.
    data.setGroupURLCookie("grp=a\r\nX-Injected: 2; tg=0");
    EXPECT_EQ(exchange->connect(data), 0);
    const auto requests = Requests({});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].find("X-Injected"), std::string::npos) << requests[0];
    // The whole header must be missing, not merely cut at the line break. The name does not match
    // the DH header, because there "DH-" stands between STRAP and Pubkey.
    EXPECT_EQ(requests[0].find("X-Pellion-STRAP-Pubkey"), std::string::npos) << requests[0];
    // The valid key set on the same record still goes out, so one bad value does not take its
    // neighbours with it.
    EXPECT_NE(requests[0].find(HeaderPair("X-Pellion-STRAP-DH-Pubkey", "DH-KEY")), std::string::npos);
    EXPECT_TRUE(m_log->Contains("it is not sent"));
}

} // namespace
