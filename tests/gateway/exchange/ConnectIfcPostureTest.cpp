// The posture wait against gateway-sim's wait page: accepted on the third
// poll before the first request, given up after the whole wait (its pauses
// shortened), cancelled by the connect thread's stop event; a token that
// could break the cookie line; and the request that skips the scan.
#include <atomic>

#include "foundation/CCEvent.h"

#include "ExchangeFixture.h"

namespace {

const char* const kToken = "PTOKEN-5d1e8a";
const char* const kWaitPath = "/+VLTRE+/prelvik/wait.html";

class ConnectIfcPostureTest : public ExchangeFixture {
protected:
    void SetUp() override
    {
        ExchangeFixture::SetUp();
        Secret(kToken);
    }
    void TearDown() override
    {
        ConnectIfc::SetPauseDivisorForTest(1);
        ExchangeFixture::TearDown();
    }
    // A record whose URL carries the posture token in its fragment.
    void PrepareWithToken(ConnectIfcData& data)
    {
        Prepare(data, "/");
        data.setURL(Url("/") + "#qdktoken=" + kToken);
        ASSERT_EQ(data.m_qdkToken, kToken);
    }
    std::vector<std::string> Polls() const { return Requests({Path(kWaitPath)}); }
};

TEST_F(ConnectIfcPostureTest, TokenAcceptedOnTheThirdPollThenTheFirstRequest)
{
    ASSERT_TRUE(StartSim(R"({"routes": [{"name": "wait",
        "when": {"path": "/+VLTRE+/prelvik/wait.html", "cookie": {"prelvik": "PTOKEN-5d1e8a"}},
        "replies": [{"body": "wait"}, {"body": "wait"}, {"location": "/accepted"}]}]})",
                         {"--login"}));
    ConnectIfc::SetPauseDivisorForTest(100);
    auto exchange = NewExchange();
    ConnectIfcData data;
    PrepareWithToken(data);

    EXPECT_EQ(exchange->connect(data), 0);
    EXPECT_TRUE(data.isQDKTokenVerified());
    EXPECT_EQ(data.getResponseType(), RESPONSE_CONNECTED);
    EXPECT_FALSE(exchange->isTokenCheckActive());
    EXPECT_EQ(Polls().size(), 3u);
    for (const std::string& poll : Polls())
        EXPECT_NE(poll.find("[\"prelvik\",\"PTOKEN-5d1e8a\"]"), std::string::npos) << poll;
    EXPECT_TRUE(m_log->Contains("QDK Token validated successfully."));

    // The first request went where the gateway sent the accepted token, with
    // the product header once, without the token's cookie and without
    // "Connection: close".
    const auto first = Requests({Path("/accepted")});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("\"type\":\"init\""), std::string::npos);
    EXPECT_EQ(CountOf(first[0], "\"X-Corvane-Version\""), 1u) << first[0];
    EXPECT_EQ(first[0].find("prelvik"), std::string::npos) << first[0];
    EXPECT_EQ(first[0].find("\"Connection\""), std::string::npos) << first[0];
    EXPECT_EQ(data.getURL(), Url("/accepted"));
}

TEST_F(ConnectIfcPostureTest, GatewayThatNeverAcceptsRunsOutTheWholeWait)
{
    ASSERT_TRUE(StartSim(R"({"routes": [{"when": {"path": "/+VLTRE+/prelvik/wait.html"}, "reply": {"body": "wait"}}]})",
                         {"--login"}));
    // 540 one-second pauses of a millisecond each.
    ConnectIfc::SetPauseDivisorForTest(1000);
    auto exchange = NewExchange();
    ConnectIfcData data;
    PrepareWithToken(data);

    EXPECT_EQ(exchange->connect(data), CONNECTIFC_ERROR_QDK_TOKEN_INVALID);
    EXPECT_EQ(data.getResponseType(), RESPONSE_QDK_FAILED);
    EXPECT_EQ(data.m_lastError, "Posture Assessment: Failed");
    EXPECT_FALSE(data.hasQDKToken());
    EXPECT_EQ(Polls().size(), ConnectIfc::sm_QDKApiStateTimeoutValues[3] / 1000);
    EXPECT_TRUE(m_log->Contains("QDK token validity check completed."));
    EXPECT_TRUE(m_log->Contains("QDK Token Validation failed."));
    // The polls carry the prepared init document; no first request follows a failed wait.
    EXPECT_EQ(Requests({}).size(), Polls().size());
}

TEST_F(ConnectIfcPostureTest, StopEventCancelsTheWait)
{
    ASSERT_TRUE(StartSim(R"({"routes": [{"when": {"path": "/+VLTRE+/prelvik/wait.html"}, "reply": {"body": "wait"}}]})",
                         {"--login"}));
    long rc = 0;
    CCEvent stop(rc, -1, CCEvent::EVENT_HANDLE_NONE, "connect-stop");
    ASSERT_EQ(rc, 0);
    auto exchange = NewExchange();
    exchange->setCancelEvent(&stop);
    ConnectIfcData data;
    PrepareWithToken(data);
    unsigned seconds = 0;
    ASSERT_EQ(exchange->initTransportData(data, seconds), 0);

    // Another thread sees the wait running, then stops it.
    std::atomic<bool> sawActive{false};
    std::thread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!exchange->isTokenCheckActive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sawActive = exchange->isTokenCheckActive();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.SetEvent();
    });
    const auto start = std::chrono::steady_clock::now();
    const long result = exchange->checkQDKTokenValidity(data);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();

    EXPECT_TRUE(sawActive);
    EXPECT_EQ(result, ConnectIfc::POSTURE_WAIT_CANCELLED);
    EXPECT_FALSE(exchange->isTokenCheckActive());
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_FALSE(data.isQDKTokenVerified());
    EXPECT_EQ(data.m_lastErrorCode, ConnectIfc::POSTURE_WAIT_CANCELLED);
    // The connect thread still sees its stop event.
    EXPECT_EQ(stop.WaitEvent(0), 0);
    EXPECT_GE(Polls().size(), 1u);
}

TEST_F(ConnectIfcPostureTest, TokenThatCouldBreakTheCookieLineIsNeverSent)
{
    ASSERT_TRUE(StartSim("{}", {"--login"}));
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    data.m_qdkToken = "abc; other=1";
    EXPECT_EQ(exchange->connect(data), CONNECTIFC_ERROR_QDK_TOKEN_INVALID);
    EXPECT_EQ(data.getResponseType(), RESPONSE_QDK_FAILED);
    EXPECT_TRUE(Requests({}).empty());
}

// The connection is verified against the gateway's name only: a wait page on
// another host, or on the gateway's host at another port, is never polled, so
// the posture cookie never goes there. The same page on the gateway's own
// host (its name in another case) is polled.
TEST_F(ConnectIfcPostureTest, WaitUrlOnAnotherHostIsNeverPolled)
{
    ASSERT_TRUE(StartSim(R"({"routes": [{"when": {"path": "/+VLTRE+/prelvik/wait.html"}, "reply": {"location": "/ok"}}]})",
                         {"--login"}));
    ASSERT_TRUE(m_secondSim.StartWithScenario("{}", {"--login"})) << m_secondSim.Errors();
    struct Case {
        const char* host;
        int port; // 0: the gateway's
        bool polled;
    };
    for (const Case& c : {Case{"other.test", 0, false}, Case{"gw.test.other.test", 0, false},
                          Case{"gw.test", m_secondSim.Port(), false}, Case{"GW.test", 0, true}}) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        auto exchange = NewExchange();
        ConnectIfcData data;
        PrepareWithToken(data);
        data.m_qdkWaitURL = Url(kWaitPath, c.host, c.port);
        const size_t before = Polls().size();
        const long rc = exchange->connect(data);
        EXPECT_EQ(Polls().size(), before + (c.polled ? 1u : 0u));
        if (c.polled) {
            EXPECT_TRUE(data.isQDKTokenVerified());
            continue;
        }
        EXPECT_NE(rc, 0);
        EXPECT_FALSE(data.isQDKTokenVerified());
        EXPECT_TRUE(m_log->Contains("The posture wait URL names another host; it is not polled."));
        for (const std::string& request : Requests({}))
            EXPECT_EQ(request.find(kToken), std::string::npos) << request;
    }
    EXPECT_TRUE(m_secondSim.LogLines({GatewaySimProcess::Event("request")}).empty());
}

// The gateway's X-Aggregate-Auth value goes back in the wait page's request
// headers: a bare CR in it would split that header at the gateway's parser
// into one of the gateway's choosing. Such a value is not taken at all.
TEST_F(ConnectIfcPostureTest, AggregateAuthValueWithALineBreakIsNeverEchoed)
{
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path": "/", "doc_type": "init"}, "reply": {"body": "<html>hi</html>", "content_type": "text/html",
         "raw_headers": [["X-Aggregate-Auth", "1\rX-Injected: yes"]]}},
        {"when": {"path": "/+VLTRE+/prelvik/wait.html"}, "reply": {"location": "/accepted"}}]})",
                         {"--login"}));
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    ASSERT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.m_aggAuthFlag, "");
    EXPECT_TRUE(m_log->Contains("X-Aggregate-Auth field that is not a short token; it is ignored."));

    data.m_qdkToken = kToken;
    EXPECT_EQ(exchange->checkQDKTokenValidity(data), 0);
    EXPECT_TRUE(data.isQDKTokenVerified());
    ASSERT_EQ(Polls().size(), 1u);
    for (const std::string& request : Requests({})) {
        EXPECT_EQ(request.find("X-Injected"), std::string::npos) << request;
        EXPECT_EQ(request.find("\\r"), std::string::npos) << request;
    }
}

TEST_F(ConnectIfcPostureTest, BypassPostsTheCredentialsWithTheToken)
{
    ASSERT_TRUE(StartSim(R"({"routes": [
        {"when": {"path": "/+VLTRE+/prelvik/scan.xml", "cookie": {"prelvik": "PTOKEN-5d1e8a"}, "state": "start"},
         "reply": {"body": "ok", "set_state": "refusing"}},
        {"when": {"path": "/+VLTRE+/prelvik/scan.xml"}, "reply": {"status": 403}}]})",
                         {"--login"}));
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    ASSERT_EQ(exchange->connect(data), 0);
    data.m_qdkToken = kToken;
    data.addCredential("endpoint.os.version", "\"MacOS\";");
    data.addCredential("endpoint.feature", "\"failure\";");

    EXPECT_EQ(exchange->doQDKBypass(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_QDK_BYPASS_SUCCESS);
    const auto scans = Requests({Path("/+VLTRE+/prelvik/scan.xml")});
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_NE(scans[0].find("\"method\":\"POST\""), std::string::npos);
    EXPECT_EQ(JsonText(scans[0], "body"), "endpoint.feature=\"failure\";\nendpoint.os.version=\"MacOS\";");
    // Any other answer: the bypass did not happen.
    EXPECT_EQ(exchange->doQDKBypass(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_HOST_UNREACHABLE);
}

} // namespace
