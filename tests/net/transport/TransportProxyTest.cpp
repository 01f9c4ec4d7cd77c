// The gateway transport through tinyproxy and squid on loopback: a plain
// CONNECT, a proxy's challenge and its answer with Basic credentials, and the
// credentials of one proxy never reaching the next.
#include <string>

// Before the test helpers: <sys/mount.h> defines a BLOCK_SIZE macro.
#include "crypto/CSingletonObfuscationMgr.h"
#include "proxy/ProxyIfc.h"

#include "TransportPeers.h"

namespace {

// Every test gets its own nginx as the origin server and starts the proxies it needs itself, so a
// request counted in nginx's log has really come through, or past, a proxy.
class TransportProxyTest : public TransportFixture {
protected:
    void SetUp() override
    {
        TransportFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked here before anything is built on it.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(CSingletonObfuscationMgr::createSingletonInstance(m_keys), 0);
        unsigned int keyRef = 0;
        ASSERT_EQ(m_keys->GenerateSymmetricKey(keyRef), 0);
        ASSERT_TRUE(m_nginx.Start(m_pki, {}));
    }
    void TearDown() override
    {
        // TearDown also runs after a SetUp that stopped early, and m_keys is then still null.
        if (m_keys != nullptr)
            m_keys->releaseInstance();
        TransportFixture::TearDown();
    }

    // An empty user leaves both credentials unset, and the password is then ignored. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    static ProxyIfc Proxy(int port, const std::string& user = "", const std::string& password = "")
    {
        ProxyIfc proxy(PROXY_TYPE_BASIC, false);
        proxy.m_host = "127.0.0.1";
        proxy.m_port = std::to_string(port);
        if (!user.empty()) {
            EXPECT_EQ(proxy.setProxyUser(user), 0);
            EXPECT_EQ(proxy.setProxyPswd(password), 0);
        }
        return proxy;
    }
    std::unique_ptr<CTransportCurlStatic> Transport()
    {
        auto transport = NewTransport();
        EXPECT_EQ(transport->SetPeerURL(m_nginx.Url("127.0.0.1", "/ok"), true), 0);
        return transport;
    }

    CSingletonObfuscationMgr* m_keys = nullptr;
    NginxPeer m_nginx;
};

TEST_F(TransportProxyTest, PlainConnectThroughEitherProxy)
{
    TinyproxyPeer tinyproxy;
    SquidPeer squid;
    ASSERT_TRUE(tinyproxy.Start());
    ASSERT_TRUE(squid.Start());
    // Each proxy gets a new transport, so the second request cannot travel over the tunnel of the
    // first.
    for (const int port : {tinyproxy.Port(), squid.Port()}) {
        auto t = Transport();
        ProxyIfc proxy = Proxy(port);
        ASSERT_EQ(t->SetProxy(&proxy), 0);
        EXPECT_EQ(t->SendRequest(), 0) << port;
        EXPECT_EQ(Body(*t), "hello\n");
        EXPECT_EQ(t->GetResponseHeader().getResponseCode(), "200");
    }
    // The closing dash is squid's mark for an empty field.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(m_nginx.Port()) + " 200 -";
    EXPECT_NE(squid.AccessLogWith(connect).find(connect), std::string::npos);
    // Two requests at nginx, one per proxy, also cover tinyproxy, whose own log is not read.
    EXPECT_EQ(m_nginx.Requests("/ok", 2).size(), 2u);
}

TEST_F(TransportProxyTest, ChallengeWithItsRealmThenBasicCredentials)
{
    TinyproxyPeer tinyproxy;
    SquidPeer squid;
    ASSERT_TRUE(tinyproxy.Start("alice", "s3cret"));
    ASSERT_TRUE(squid.Start("alice", "s3cret"));
    struct Case {
        int port;
        // The realm is compared with its quotes, as getProxyAuthRealm returns it.
        const char* realm;
    } cases[] = {{tinyproxy.Port(), "\"Tinyproxy\""}, {squid.Port(), "\"corp\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.realm);
        auto t = Transport();
        ProxyIfc anonymous = Proxy(c.port);
        ASSERT_EQ(t->SetProxy(&anonymous), 0);
        EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_HTTP_RETURNED_ERROR);
        EXPECT_EQ(t->GetResponseHeader().getResponseCode(), "407");
        EXPECT_TRUE(t->GetResponseHeader().isProxyAuthRequest());
        EXPECT_EQ(t->PickProxyAuthScheme(), "Basic");
        EXPECT_EQ(t->GetResponseHeader().getProxyAuthRealm("Basic"), c.realm);

        // The same transport goes on after the 407, so a refused CONNECT must leave it usable and
        // the new proxy settings must replace the anonymous ones.
        ProxyIfc known = Proxy(c.port, "alice", "s3cret");
        ASSERT_EQ(t->SetProxy(&known), 0);
        EXPECT_EQ(t->SendRequest(), 0);
        EXPECT_EQ(Body(*t), "hello\n");
    }
    EXPECT_EQ(m_log->All().find("s3cret"), std::string::npos);
}

TEST_F(TransportProxyTest, TheNextProxyGetsNoneOfTheLastOnesCredentials)
{
    TinyproxyPeer first;
    // The second proxy asks for no credentials, so it would let leaked ones pass with a normal
    // answer. Only its access log can show them.
    SquidPeer second;
    ASSERT_TRUE(first.Start("alice", "s3cret"));
    ASSERT_TRUE(second.Start());
    auto t = Transport();
    ProxyIfc withCredentials = Proxy(first.Port(), "alice", "s3cret");
    ASSERT_EQ(t->SetProxy(&withCredentials), 0);
    ASSERT_EQ(t->SendRequest(), 0);

    ProxyIfc without = Proxy(second.Port());
    ASSERT_EQ(t->SetProxy(&without), 0);
    ASSERT_EQ(t->SendRequest(), 0);
    // And directly again: no proxy at all.
    ASSERT_EQ(t->SetNoProxy(), 0);
    ASSERT_EQ(t->SendRequest(), 0);
    EXPECT_EQ(m_nginx.Requests("/ok", 3).size(), 3u);

    // squid logs a tunnel once it is closed.
    t.reset();
    // The pattern stops before the last field, so a line with something other than a dash there is
    // still found, and printed by the failure message.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(m_nginx.Port()) + " 200";
    const std::string seen = second.AccessLogWith(connect);
    EXPECT_NE(seen.find(connect + " -"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Basic"), std::string::npos) << seen;
}

} // namespace
