// Single sign-on inside the connection manager: the session id and its hash
// (checked against OpenSSL's one-shot digest, not the code's own hash
// object), the "{session}" placeholder, the browser-side logout and the
// gateway logout without a network.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "ConnectMgrTestBed.h"
#include "apitypes/PromptEntry.h"
#include "connect/ConnectMgr.h"
#include "foundation/BrowserApi.h"
#include "foundation/lBase64.h"
#include "gateway/ConnectIfcData.h"

namespace {
// Records the logout prompt handed to the application; the network state is the test's.
class SsoInternals : public apitest::FakeInternals {
public:
    using FakeInternals::FakeInternals;
    // The application has run the logout page by the time the library waits.
    void sendSSoLogoutPrompt(ConnectPromptInfo& prompt) override
    {
        logoutPrompt = prompt;
        storeUserResponse(true, nullptr);
    }
    NETENV_STATE getCurrentNetEnvState() override { return netEnv; }

    std::optional<ConnectPromptInfo> logoutPrompt;
    NETENV_STATE netEnv = static_cast<NETENV_STATE>(32);
};

std::string Decode(const std::string& text)
{
    std::istringstream in(text);
    std::ostringstream out;
    return lBase64::Decode(in, out) == 0 ? out.str() : "<not base64>";
}

std::string UpperHexDigest(const char* name, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_get_digestbyname(name), nullptr);
    static const char* const hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

class SsoTest : public ::testing::Test, protected ConnectMgrTestBed<SsoInternals> {
protected:
    void SetUp() override { Build(); }
    void TearDown() override { Drop(); }
    ConnectIfcData& Record() { return m_mgr->ConnectIfcDataForTesting(); }

    ScopedLogCapture m_capture;
};
} // namespace

// Each algorithm hashes the 64 hexadecimal characters of the id; afterwards the
// record keeps the id only as zero characters, its Base64 form intact.
TEST_F(SsoTest, TheSessionIdAndItsHashPerAlgorithm)
{
    struct Row {
        eHashAlg algorithm;
        const char* name;
        size_t hexLength;
        size_t base64Length;
    };
    const Row rows[] = {{HASH_ALG_SHA256, "sha256", 64, 88},
                        {HASH_ALG_SHA384, "sha384", 96, 128},
                        {HASH_ALG_SHA512, "sha512", 128, 172}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Record().m_hashAlgorithm = row.algorithm;
        Record().m_ssoLoginURL = "https://idp.test/a?s={session}";
        ConnectPromptInfo prompt("");
        const std::string url = m_mgr->getSsoLoginUrl(prompt);

        const std::string id = Decode(Record().getSsoSessionIdBase64());
        ASSERT_EQ(id.size(), 64u);
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
        EXPECT_EQ(Record().getSsoSessionId(), std::string(64, '\0'));
        const std::string hash = Record().getSsoSessionIdHash();
        EXPECT_EQ(hash.size(), row.hexLength);
        EXPECT_EQ(hash, UpperHexDigest(row.name, id));
        EXPECT_EQ(Record().getSsoSessionIdHashBase64().size(), row.base64Length);
        EXPECT_EQ(Decode(Record().getSsoSessionIdHashBase64()), hash);
        EXPECT_EQ(url, "https://idp.test/a?s=" + Record().getSsoSessionIdHashBase64());
        std::string name;
        EXPECT_EQ(m_mgr->getHashAlgorithmString(name), 0);
        EXPECT_EQ(name, row.name);
    }
}

// Only the first placeholder is replaced; a login URL without one, or a
// missing algorithm, gives no URL (the latter after a clean-up); a logout URL
// without one is used as it is.
TEST_F(SsoTest, ThePlaceholderOfTheLoginAndLogoutUrls)
{
    struct Row {
        const char* login;
        bool expectUrl;
    };
    const Row rows[] = {{"https://idp.test/{session}/x?s={session}", true},
                        {"{sessio", false},
                        {"https://idp.test/login", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.login);
        Record().m_hashAlgorithm = HASH_ALG_SHA256;
        Record().m_ssoLoginURL = row.login;
        ConnectPromptInfo prompt("");
        const std::string url = m_mgr->getSsoLoginUrl(prompt);
        if (!row.expectUrl) {
            EXPECT_EQ(url, "");
            EXPECT_NE(m_capture->All().find("Invalid format of the single sign-on login url."), std::string::npos);
            continue;
        }
        EXPECT_EQ(url, "https://idp.test/" + Record().getSsoSessionIdHashBase64() + "/x?s={session}");
    }
    Record().m_ssoLogoutURL = "https://idp.test/logout";
    EXPECT_EQ(m_mgr->getSsoLogoutUrl(), "https://idp.test/logout");
    Record().m_ssoLogoutURL = "https://idp.test/logout?s={session}";
    EXPECT_EQ(m_mgr->getSsoLogoutUrl(), "https://idp.test/logout?s=" + Record().getSsoSessionIdHashBase64());

    Record().m_hashAlgorithm = HASH_ALG_NONE;
    Record().m_ssoLoginURL = "https://idp.test/{session}";
    ConnectPromptInfo prompt("");
    EXPECT_EQ(m_mgr->getSsoLoginUrl(prompt), "");
    EXPECT_NE(m_capture->All().find("Hash algorithm not set"), std::string::npos);
    EXPECT_EQ(Record().m_ssoLoginURL, "");
    EXPECT_FALSE(Record().hasSsoSessionIdBase64());
    std::string name;
    EXPECT_EQ(m_mgr->getHashAlgorithmString(name), CONNECTMGR_ERROR_UNEXPECTED);
}

// Only http and https URLs with a host reach the browser; before logon none does.
TEST_F(SsoTest, TheBrowserOpensOnlyWebUrls)
{
    EXPECT_EQ(m_mgr->launchDefaultBrowser(""), CONNECTMGR_ERROR_INVALID_SSO_LOGIN_URL);
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "https:///x", "-a https://x"})
        EXPECT_EQ(m_mgr->launchDefaultBrowser(url), BROWSER_API_ERROR_BAD_PARAMETER) << url;
    // A login page over plain HTTP would hand the credentials to anyone on the path.
    for (const char* url : {"http://idp.test/login?s=1", "HTTP://idp.test/", "hTtP://idp.test:443/"})
        EXPECT_EQ(m_mgr->launchDefaultBrowser(url), CONNECTMGR_ERROR_INVALID_SSO_LOGIN_URL) << url;
    EXPECT_NE(m_capture->All().find("only an https URL is opened for single sign-on"), std::string::npos);
    m_client->setOperatingMode(OM_STARTED_BEFORE_LOGON);
    EXPECT_EQ(m_mgr->launchDefaultBrowser("https://idp.test/"), CONNECTMGR_ERROR_BROWSER_NOT_ALLOWED_AT_LOGON_SCREEN);
    size_t notices = 0;
    for (const std::string& line : m_control.Log())
        if (line.find("Web browser is needed for SSO logon but cannot be launched on logon screen.") !=
            std::string::npos)
            ++notices;
    EXPECT_EQ(notices, 2u) << testing::PrintToString(m_control.Log());
}

// A logout URL from the agent makes the next browser-side logout a logout
// prompt with the agent's URL as both URLs and the external browser set; a
// disconnect of reason 1 suppresses it, and both clean up.
TEST_F(SsoTest, TheLogoutPromptForTheAgentsUrl)
{
    Record().m_ssoTokenCookieName = "tok";
    Record().m_ssoErrorCookieName = "err";
    m_mgr->setExternalSSOLogoutUrlFromAgent("https://idp.test/out");
    m_mgr->setVpnDisconnectReason(static_cast<VPNDisconnectReason>(1));
    m_mgr->handleSsoLogout();
    EXPECT_FALSE(m_internals->logoutPrompt.has_value());
    EXPECT_EQ(Record().m_ssoLogoutURL, "");
    EXPECT_EQ(Record().m_ssoTokenCookieName, "");

    Record().m_ssoTokenCookieName = "tok";
    Record().m_ssoErrorCookieName = "err";
    m_mgr->setExternalSSOLogoutUrlFromAgent("https://idp.test/out");
    m_mgr->handleSsoLogout();
    ASSERT_TRUE(m_internals->logoutPrompt.has_value());
    const ConnectPromptInfo& prompt = *m_internals->logoutPrompt;
    EXPECT_EQ(prompt.getConnectPromptType(), CONNECT_PROMPT_SSO_LOGOUT);
    ASSERT_EQ(prompt.getListPromptEntry().size(), 1u);
    const PromptEntry* entry = prompt.getListPromptEntry().front();
    EXPECT_EQ(entry->getPromptName(), "sso-token");
    EXPECT_EQ(entry->getPromptLabel(), "Single Sign-on Token:");
    EXPECT_EQ(entry->getPromptType(), PROMPT_SSO);
    EXPECT_EQ(entry->getValue(), "");
    const PromptEntryBase::SingleAttributes& single = entry->getSingleAttributes();
    EXPECT_EQ(single.ssoLoginURL, "https://idp.test/out");
    EXPECT_EQ(single.ssoLoginFinalURL, "https://idp.test/out");
    EXPECT_EQ(single.ssoTokenCookieName, "tok");
    EXPECT_EQ(single.ssoErrorCookieName, "err");
    EXPECT_EQ(single.kind, 5);
    EXPECT_TRUE(single.bExternalBrowser);
    EXPECT_FALSE(single.bSecondAuth);
    EXPECT_TRUE(single.allowedHosts.empty());
    EXPECT_FALSE(single.userAgent.empty());
    EXPECT_EQ(Record().m_ssoLogoutFinalURL, "");
    EXPECT_EQ(Record().m_ssoBrowserMode, "");
}

// Without a network the gateway logout is skipped, and succeeds.
TEST_F(SsoTest, NoLogoutWithoutANetwork)
{
    m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
    for (int state : {1, 2}) {
        m_internals->netEnv = static_cast<NETENV_STATE>(state);
        EXPECT_EQ(m_mgr->requestLogout("User canceled authentication."), 0);
        EXPECT_EQ(Record().m_aggAuthRequest, "");
    }
    EXPECT_NE(m_capture->All().find("No network connectivity, skipping logout request."), std::string::npos);
}
