#include "proxy/ProxyIfc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FreedMemoryProbe.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "crypto/CDataCrypt.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CProxyAuthentication.h"
#include "ipc/CStartParameters.h"
#include "ipc/CTLV.h"
#include "ipc/IIpcResponseCB.h"

namespace {

struct FrameDeleter {
    void operator()(CIpcMessage* frame) const
    {
        if (frame != nullptr)
            frame->destroyIpcMessage();
    }
};
using Frame = std::unique_ptr<CIpcMessage, FrameDeleter>;

Frame FrameOf(const CIPCTLV& body)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, body.getIpcMessage(frame));
    return Frame(frame);
}

// Real data protection: the process-wide manager with one session key.
class ProxyIfcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(m_mgr));
        unsigned keyRef = 0;
        ASSERT_EQ(0, m_mgr->GenerateSymmetricKey(keyRef));
    }
    void TearDown() override
    {
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
    }

    static ProxyIfc Described(ProxyType type)
    {
        ProxyIfc proxy(type, false);
        proxy.m_host = "proxy1";
        proxy.m_port = "8080";
        proxy.m_realm = "\"corp\"";
        EXPECT_EQ(0, proxy.setProxyUser("alice"));
        EXPECT_EQ(0, proxy.setProxyPswd("s3cret"));
        EXPECT_EQ(0, proxy.setProxyAuthority("CORP"));
        return proxy;
    }

    CSingletonObfuscationMgr* m_mgr = nullptr;
};

TEST_F(ProxyIfcTest, CredentialsAreHeldProtectedAndQualifiedForNtlm)
{
    ProxyIfc ntlm = Described(PROXY_TYPE_NTLM);
    EXPECT_EQ(std::string(ntlm.getProxyUser()), "alice");
    EXPECT_EQ(std::string(ntlm.getProxyPswd()), "s3cret");
    EXPECT_EQ(std::string(ntlm.getProxyQualifiedUser()), "CORP\\alice");
    const auto& blob = ntlm.getEncryptedProxyPswdBlob();
    EXPECT_EQ(std::string(blob.begin(), blob.end()).find("s3cret"), std::string::npos);

    ProxyIfc basic = Described(PROXY_TYPE_BASIC);
    EXPECT_EQ(std::string(basic.getProxyQualifiedUser()), "alice");
    ASSERT_EQ(0, ntlm.setProxyAuthority(""));
    EXPECT_EQ(std::string(ntlm.getProxyQualifiedUser()), "alice");

    // A copy owns its own protection and outlives its source.
    auto source = std::make_unique<ProxyIfc>(Described(PROXY_TYPE_NTLM));
    ProxyIfc copy(PROXY_TYPE_BASIC, true);
    copy = *source;
    source.reset();
    EXPECT_EQ(std::string(copy.getProxyQualifiedUser()), "CORP\\alice");
    EXPECT_EQ(copy.getProxyHostData(), "proxy1:8080");
    EXPECT_FALSE(copy.isAgentRequest());

    // No password yet: the blob still decrypts, to an empty text.
    ProxyIfc empty(PROXY_TYPE_BASIC, false);
    const unsigned char* pswd = empty.getEncryptedProxyPswd();
    ASSERT_NE(pswd, nullptr);
    std::string clear = "x";
    EXPECT_EQ(0, ProxyIfc::getUnencryptedProxyString(
                     static_cast<unsigned>(empty.getEncryptedProxyPswdBlob().size()), pswd, clear));
    EXPECT_EQ(clear, "");
    EXPECT_NE(0, ProxyIfc::getUnencryptedProxyString(0, pswd, clear));
}

// The NTLM form joins authority and user: neither clear copy may be given
// back to the heap unwiped on the way.
TEST_F(ProxyIfcTest, TheQualifiedUserLeavesNoClearCopyBehind)
{
    // Long enough to live on the heap, and together longer than the storage
    // the authority alone was given.
    const std::string authority = "CORPORATE-DOMAIN-EXAMPLE";
    ProxyIfc ntlm(PROXY_TYPE_NTLM, false);
    ASSERT_EQ(0, ntlm.setProxyAuthority(authority));
    ASSERT_EQ(0, ntlm.setProxyUser("alice-of-the-proxy"));
    FreedMemoryProbe probe(authority);
    {
        const ProxyIfc::UnprotectedCredential qualified = ntlm.getProxyQualifiedUser();
        // Compared in place: a copy would be one more block to give back.
        EXPECT_EQ(0, qualified.compare("CORPORATE-DOMAIN-EXAMPLE\\alice-of-the-proxy"));
    }
    EXPECT_GT(probe.ReleasedBlocks(), 0u);
    EXPECT_EQ(probe.BlocksWithPattern(), 0u);
}

TEST_F(ProxyIfcTest, WithoutDataProtectionSettersFailAndNothingLeaksInClear)
{
    m_mgr->releaseInstance();
    m_mgr = nullptr;
    ProxyIfc proxy(PROXY_TYPE_BASIC, false);
    EXPECT_FALSE(proxy.hasCrypto());
    EXPECT_NE(0, proxy.setProxyUser("alice"));
    EXPECT_NE(0, proxy.setProxyPswd("pw"));
    EXPECT_TRUE(proxy.getEncryptedProxyUserBlob().empty());
    EXPECT_EQ(std::string(proxy.getProxyUser()), "");
    EXPECT_EQ(proxy.getEncryptedProxyUser(), nullptr);
}

TEST_F(ProxyIfcTest, HostDataAndMessage)
{
    ProxyIfc proxy(PROXY_TYPE_BASIC, false);
    proxy.m_host = "proxy1";
    EXPECT_EQ(proxy.getProxyHostData(), "proxy1");
    proxy.m_host = "";
    proxy.m_port = "8080";
    EXPECT_EQ(proxy.getProxyHostData(), ":8080");
    // An IPv6 address in brackets, as everywhere else a host stands before a port.
    struct Case {
        const char* host;
        const char* port;
        const char* data;
    } cases[] = {
        {"fe80::1", "3128", "[fe80::1]:3128"},
        {"2001:db8::5", "", "[2001:db8::5]"},
        {"[2001:db8::5]", "3128", "[2001:db8::5]:3128"},
        {"192.0.2.1", "3128", "192.0.2.1:3128"},
    };
    for (const Case& c : cases) {
        ProxyIfc v6(PROXY_TYPE_BASIC, false);
        v6.m_host = c.host;
        v6.m_port = c.port;
        EXPECT_EQ(v6.getProxyHostData(), c.data) << c.host;
        ConnectPromptInfo info("Connect");
        v6.setConnectPromptInfo(info);
        EXPECT_EQ(info.getPromptEntry("proxyhostdata")->getPromptLabel(), std::string("Proxy Server:   ") + c.data);
    }
    proxy.m_host = "";
    EXPECT_EQ(proxy.getProxyMessage(), "Please enter the requested proxy credentials.");
    proxy.setProxyMessage("Log in to the proxy");
    proxy.setProxyMessage("");
    EXPECT_EQ(proxy.getProxyMessage(), "Log in to the proxy");
}

TEST_F(ProxyIfcTest, PromptSetsByTypeAndAnswersBack)
{
    struct Case {
        ProxyType type;
        std::vector<std::string> names;
    } cases[] = {
        {PROXY_TYPE_BASIC, {"proxyhostdata", "proxyrealm", "proxyuser", "proxypswd"}},
        {PROXY_TYPE_NTLM, {"proxyhostdata", "proxyrealm", "proxyuser", "proxypswd", "proxyauthority"}},
        {PROXY_TYPE_NONE, {}},
    };
    for (const Case& c : cases) {
        ProxyIfc proxy = Described(c.type);
        ConnectPromptInfo info("Connect");
        info.addPromptEntry(new PromptEntry("stale", "Stale", PROMPT_INPUT, "x", {}));
        proxy.setConnectPromptInfo(info);
        std::vector<std::string> names;
        for (const PromptEntry* e : info.getListPromptEntry())
            names.push_back(e->getPromptName());
        EXPECT_EQ(names, c.names) << c.type;
        EXPECT_EQ(info.getConnectPromptType(), CONNECT_PROMPT_PROXY);
        EXPECT_EQ(info.getSubmitButtonName(), "Continue");
        EXPECT_EQ(info.getMessage(), "Please enter the requested proxy credentials.");
        if (c.names.empty())
            continue;
        EXPECT_EQ(info.getPromptEntry("proxyhostdata")->getPromptLabel(), "Proxy Server:   proxy1:8080");
        EXPECT_EQ(info.getPromptEntry("proxyhostdata")->getPromptType(), PROMPT_LABEL);
        EXPECT_EQ(info.getPromptEntry("proxyrealm")->getPromptLabel(), "Proxy Realm:    \"corp\"");
        EXPECT_EQ(info.getPromptEntry("proxyuser")->getValue(), "alice");
        EXPECT_EQ(info.getPromptEntry("proxypswd")->getPromptType(), PROMPT_PASSWORD);
        EXPECT_EQ(info.getPromptEntry("proxypswd")->getPromptLabel(), "Proxy Password:");

        info.getPromptEntry("proxyuser")->setValue("bob");
        info.getPromptEntry("proxypswd")->setValue("new");
        ProxyIfc answered(c.type, false);
        answered.transferFromConnectPromptInfo(info);
        EXPECT_EQ(std::string(answered.getProxyUser()), "bob");
        EXPECT_EQ(std::string(answered.getProxyPswd()), "new");
    }

    ProxyIfc unnamed(PROXY_TYPE_BASIC, true);
    unnamed.m_port = "8080";
    ConnectPromptInfo info("Connect");
    info.setMessage("Kept message");
    unnamed.setConnectPromptInfo(info);
    EXPECT_EQ(info.getMessage(), "Kept message");
    EXPECT_TRUE(info.isAgentRequest());
    EXPECT_EQ(info.getPromptEntry("proxyhostdata")->getPromptLabel(), "Proxy Credentials:8080");
    EXPECT_EQ(info.getPromptEntry("proxyrealm"), nullptr);
}

TEST_F(ProxyIfcTest, RoundTripThroughStartParametersProtectedAndClear)
{
    ProxyIfc sent = Described(PROXY_TYPE_NTLM);
    sent.setProxyMessage("Proxy says hello");
    long rc = -1;
    CStartParameters start(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, start.SetProxyHost(sent.m_host));
    ASSERT_EQ(0, start.SetProxyPort(sent.m_port));
    ASSERT_EQ(0, start.SetProxyRealm(sent.m_realm));
    ASSERT_EQ(0, start.SetProxyMessage(sent.getProxyMessage()));
    ASSERT_EQ(0, start.SetProxyType(PROXY_TYPE_NTLM));
    const auto& user = sent.getEncryptedProxyUserBlob();
    const auto& pswd = sent.getEncryptedProxyPswdBlob();
    ASSERT_EQ(0, start.SetProxyEnUser(static_cast<unsigned short>(user.size()), user.data()));
    ASSERT_EQ(0, start.SetProxyEnPswd(static_cast<unsigned short>(pswd.size()), pswd.data()));
    // The authority travels in clear here and is protected on arrival.
    ASSERT_EQ(0, start.SetProxyAuthority("CORP"));
    Frame frame = FrameOf(start);
    ASSERT_TRUE(frame);
    CStartParameters received(rc, *frame);
    ASSERT_EQ(0, rc);

    ProxyIfc back(PROXY_TYPE_BASIC, false);
    ASSERT_EQ(0, back.transferFromStartParams(received));
    EXPECT_EQ(back.m_host, "proxy1");
    EXPECT_EQ(back.m_port, "8080");
    EXPECT_EQ(back.m_realm, "\"corp\"");
    EXPECT_EQ(back.getProxyMessage(), "Proxy says hello");
    EXPECT_EQ(back.getProxyType(), PROXY_TYPE_NTLM);
    EXPECT_EQ(std::string(back.getProxyQualifiedUser()), "CORP\\alice");
    EXPECT_EQ(std::string(back.getProxyPswd()), "s3cret");

    // Without a proxy host nothing changes.
    CStartParameters none(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, none.SetProxyPort("1"));
    ProxyIfc untouched(PROXY_TYPE_BASIC, false);
    EXPECT_EQ(0, untouched.transferFromStartParams(none));
    EXPECT_EQ(untouched.m_port, "");
}

TEST_F(ProxyIfcTest, DownloaderArgumentsCarryClearCredentialsAndTypeOnlyWithRealm)
{
    for (bool withRealm : {true, false}) {
        ProxyIfc proxy = Described(PROXY_TYPE_NTLM);
        if (!withRealm)
            proxy.m_realm.clear();
        long rc = -1;
        CDnldrArgsTlv args(rc);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, proxy.transferToDnldrArgsTlv(args));
        Frame frame = FrameOf(args);
        ASSERT_TRUE(frame);
        CDnldrArgsTlv received(rc, *frame);
        ASSERT_EQ(0, rc);
        std::string text;
        EXPECT_EQ(0, received.GetProxyHost(text));
        EXPECT_EQ(text, "proxy1");
        EXPECT_EQ(0, received.GetProxyPort(text));
        EXPECT_EQ(text, "8080");
        EXPECT_EQ(0, received.GetProxyUser(text));
        EXPECT_EQ(text, "alice");
        EXPECT_EQ(0, received.GetProxyPassword(text));
        EXPECT_EQ(text, "s3cret");
        EXPECT_EQ(0, received.GetProxyAuthority(text));
        EXPECT_EQ(text, "CORP");
        unsigned short type = 99;
        if (withRealm) {
            EXPECT_EQ(0, received.GetProxyType(type));
            EXPECT_EQ(type, PROXY_TYPE_NTLM);
        } else {
            EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetProxyType(type));
            EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetProxyRealm(text));
        }
    }
}

TEST_F(ProxyIfcTest, ProxyAuthenticationMessageCarriesTheBlobsAsTheyAre)
{
    ProxyIfc proxy = Described(PROXY_TYPE_NTLM);
    ASSERT_EQ(0, proxy.setProxyAuthority(""));
    long rc = -1;
    CProxyAuthentication message(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    using Blob = std::vector<unsigned char>;
    const unsigned char* user = proxy.getEncryptedProxyUser();
    const unsigned char* pswd = proxy.getEncryptedProxyPswd();
    const unsigned char* authority = proxy.getEncryptedProxyAuthority();
    ASSERT_NE(authority, nullptr);
    ASSERT_EQ(0, message.SetEnPrincipal(user, static_cast<unsigned>(proxy.getEncryptedProxyUserBlob().size())));
    ASSERT_EQ(0, message.SetEnPassword(pswd, static_cast<unsigned>(proxy.getEncryptedProxyPswdBlob().size())));
    ASSERT_EQ(0, message.SetEnAuthority(authority,
                                        static_cast<unsigned>(proxy.getEncryptedProxyAuthorityBlob().size())));
    Frame frame = FrameOf(message);
    ASSERT_TRUE(frame);
    CProxyAuthentication received(rc, *frame);
    ASSERT_EQ(0, rc);

    struct Field {
        long (CProxyAuthentication::*get)(unsigned char*, unsigned&) const;
        const char* clear;
    } fields[] = {{&CProxyAuthentication::GetEnPrincipal, "alice"},
                  {&CProxyAuthentication::GetEnPassword, "s3cret"},
                  {&CProxyAuthentication::GetEnAuthority, ""}};
    for (const Field& f : fields) {
        Blob blob(1024);
        unsigned length = static_cast<unsigned>(blob.size());
        ASSERT_EQ(0, (received.*f.get)(blob.data(), length));
        std::string text;
        ASSERT_EQ(0, ProxyIfc::getUnencryptedProxyString(length, blob.data(), text));
        EXPECT_EQ(text, f.clear);
    }
}

TEST(ProxyIfcCredentialTest, CopyStopsAtNulAndDestructionWipes)
{
    ProxyIfc::UnprotectedCredential c;
    c.assign(std::string("abc\0def", 7));
    ProxyIfc::UnprotectedCredential copy(c);
    EXPECT_EQ(std::string(copy), "abc");
    c.wipe();
    EXPECT_TRUE(c.empty());
}

} // namespace
