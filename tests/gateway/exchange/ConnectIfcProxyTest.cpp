// The first request through the public proxy list: dead, closing and
// refusing proxies passed over for the one that tunnels, the direct attempt
// after all of them failed, and a proxy's challenge turned into a prompt for
// proxy credentials with its realm, answered on the next attempt.
#include "ExchangeFixture.h"

namespace {

const char* const kProxyPassword = "pxpass-Z81q";

class ConnectIfcProxyTest : public ExchangeFixture {
protected:
    void SetUp() override
    {
        ExchangeFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Secret(kProxyPassword);
        // Proxy credentials stay protected in memory.
        ASSERT_EQ(CSingletonObfuscationMgr::createSingletonInstance(m_keys), 0);
        unsigned int keyRef = 0;
        ASSERT_EQ(m_keys->GenerateSymmetricKey(keyRef), 0);
        // Listeners: one that closes, one that answers 502, one that tunnels,
        // one that asks for credentials.
        ASSERT_TRUE(StartSim(R"({"proxies": [{"fail": "close"}, {"fail": 502}, {},
                                  {"credentials": "pxuser:pxpass-Z81q", "realm": "Corp Proxy"}]})",
                             {"--login", "--proxy-listen", "127.0.0.1:0", "--proxy-listen", "127.0.0.1:0",
                              "--proxy-listen", "127.0.0.1:0", "--proxy-listen", "127.0.0.1:0"}));
        m_dead = LoopbackServer::FreePort();
    }
    void TearDown() override
    {
        if (m_keys != nullptr)
            m_keys->releaseInstance();
        ExchangeFixture::TearDown();
    }
    // The public proxy list, as the client internals leave it after
    // turning the agent's proxy string into servers.
    void ListProxies(const std::vector<int>& ports)
    {
        std::string list;
        for (const int port : ports)
            list += (list.empty() ? "" : ";") + std::string("127.0.0.1:") + std::to_string(port);
        m_proxies->ClearLocalProxyServers();
        m_proxies->ClearRemoteProxyServers();
        ASSERT_EQ(m_proxies->AddProxyServersToList(list, false), 0);
        ASSERT_EQ(m_proxies->GetServers().size(), ports.size());
        m_proxies->SetState(CProxyCommonInfo::STATE_SERVERS_FOUND);
    }
    std::string Proxy(size_t index) const { return std::to_string(m_sim.ProxyPort(index)); }

    CSingletonObfuscationMgr* m_keys = nullptr;
    int m_dead = 0;
};

TEST_F(ConnectIfcProxyTest, ListIsWalkedToTheProxyThatTunnels)
{
    ListProxies({m_dead, m_sim.ProxyPort(0), m_sim.ProxyPort(1), m_sim.ProxyPort(2), m_sim.ProxyPort(3)});
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    EXPECT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_CONNECTED);
    ASSERT_TRUE(data.hasProxy());
    EXPECT_EQ(data.getProxy()->m_host, "127.0.0.1");
    EXPECT_EQ(data.getProxy()->m_port, Proxy(2));
    EXPECT_EQ(m_proxies->GetState(), CProxyCommonInfo::STATE_SERVERS_FOUND);
    for (const std::string& passed : {std::to_string(m_dead), Proxy(0), Proxy(1)})
        EXPECT_TRUE(m_log->Contains("connection via proxy [127.0.0.1]:" + passed)) << passed;
    EXPECT_FALSE(m_log->Contains("Falling back to direct connect"));
    const auto tunnelled = m_sim.LogLines({GatewaySimProcess::Event("proxy-reply"), "\"status\":200"});
    EXPECT_EQ(tunnelled.size(), 1u);
    EXPECT_EQ(Requests({"\"type\":\"init\""}).size(), 1u);
}

TEST_F(ConnectIfcProxyTest, DirectAttemptFollowsWhenEveryProxyFails)
{
    ListProxies({m_dead, m_sim.ProxyPort(0), m_sim.ProxyPort(1)});
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    EXPECT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_CONNECTED);
    ASSERT_TRUE(data.hasProxy());
    EXPECT_EQ(data.getProxy()->getProxyType(), PROXY_TYPE_NONE);
    EXPECT_TRUE(m_log->Contains("Falling back to direct connect to gw.test at IP address 127.0.0.1"));
    EXPECT_EQ(m_proxies->GetState(), CProxyCommonInfo::STATE_SERVERS_FOUND);
    EXPECT_TRUE(m_sim.LogLines({GatewaySimProcess::Event("proxy-reply"), "\"status\":200"}).empty());
    EXPECT_EQ(Requests({"\"type\":\"init\""}).size(), 1u);
}

TEST_F(ConnectIfcProxyTest, ChallengeBecomesAProxyPromptThenTheAnswerGoesThrough)
{
    ListProxies({m_dead, m_sim.ProxyPort(3), m_sim.ProxyPort(2)});
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    EXPECT_EQ(exchange->connect(data), CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED);
    EXPECT_EQ(data.getResponseType(), RESPONSE_REQUEST_PROXY_AUTH);
    EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_IDLE);
    EXPECT_EQ(data.m_lastError, "");
    EXPECT_EQ(data.m_lastErrorCode, CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED);
    EXPECT_EQ(data.m_contentType, CONTENT_XML);
    ASSERT_TRUE(data.hasProxy());
    EXPECT_EQ(data.getProxy()->getProxyType(), PROXY_TYPE_BASIC);
    EXPECT_EQ(data.getProxy()->m_realm, "\"Corp Proxy\"");
    EXPECT_EQ(data.getProxy()->m_port, Proxy(3));
    // The walk stopped at the challenge: the proxy after it was never asked.
    EXPECT_TRUE(m_sim.LogLines({GatewaySimProcess::Event("proxy-reply"), "\"status\":200"}).empty());

    // The user's answer goes with the next attempt on the same exchange.
    ASSERT_EQ(data.getProxy()->setProxyUser("pxuser"), 0);
    ASSERT_EQ(data.getProxy()->setProxyPswd(kProxyPassword), 0);
    EXPECT_EQ(exchange->connect(data), 0);
    EXPECT_EQ(data.getResponseType(), RESPONSE_CONNECTED);
    EXPECT_EQ(exchange->getState(), ConnectIfc::STATE_CONNECTED);
    EXPECT_EQ(m_sim.LogLines({GatewaySimProcess::Event("proxy-reply"), "\"status\":200"}).size(), 1u);
    EXPECT_EQ(Requests({"\"type\":\"init\""}).size(), 1u);
}

TEST_F(ConnectIfcProxyTest, WithoutTheProxyListNothingIsSent)
{
    m_proxies->releaseInstance();
    m_proxies = nullptr;
    auto exchange = NewExchange();
    ConnectIfcData data;
    Prepare(data, "/");
    EXPECT_EQ(exchange->connect(data), MakeResultCode(FACILITY_PUBLICPROXIES, 0x0B));
    EXPECT_EQ(data.m_lastError, "Connection attempt failed.  Please try again.");
    EXPECT_TRUE(Requests({}).empty());
}

} // namespace
