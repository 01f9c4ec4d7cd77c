// The parts of the gateway exchange that need no gateway: status texts,
// header-value and URL checks, the credentials string, base URLs and package
// slots, the authentication time-out, and what is refused before anything is
// sent.
#include "ExchangeFixture.h"

namespace {

// Adds nothing to the fixture; it gives these tests their own suite name while they use the
// fixture's log, exchange factory and preference loader. No test here starts a simulator, so each
// call must be a static helper, work on the record alone, or stop before it needs a gateway.
class ConnectIfcUnitTest : public ExchangeFixture {};

// Walks a table of result codes and compares the whole text for each, so a changed word or a lost
// double space fails the case. A second loop covers the codes that have no text.
TEST_F(ConnectIfcUnitTest, StatusTextsByResultCode)
{
    const std::string network = "Connection attempt has failed due to network or PC issue.";
    const std::string server =
        "Connection attempt has failed due to server communication errors. Please retry the connection.";
    const std::string generic = "Connection attempt failed.  Please try again.";
    const std::string untrusted = "Veltrane Halvex cannot confirm it is connected to your secure gateway.  The local "
                                  "network may not be trustworthy.  Please try another network.";
    // The text is a std::string, so a row can take either one of the shared constants above or its
    // own literal.
    const struct {
        long code;
        std::string text;
    } cases[] = {
        {CONNECTIFC_ERROR_TRANSPORT_INIT, network},
        {CTRANSPORT_ERROR_SSL_EMPTY_CACHE, network},
        {CONNECTIFC_ERROR_HOST_NOT_SPECIFIED, "Connection attempt has failed due to invalid host entry."},
        {CTRANSPORT_ERROR_INVALID_URL, "Connection attempt has failed due to invalid host entry."},
        {CONNECTIFC_ERROR_HOST_CHANGED, server},
        {CONNECTIFC_ERROR_HTTP_MAX_REDIRS_EXCEEDED, server},
        {CTRANSPORT_ERROR_EMPTY_REPLY, server},
        {CTRANSPORT_ERROR_SSL_HANDSHAKE, server},
        {CONNECTIFC_ERROR_ALREADY_CONNECTED, "Internal Error (state: not idle)."},
        {CONNECTIFC_ERROR_NOT_CONNECTED, "Internal Error (state: not connected)."},
        {CONNECTIFC_ERROR_NEED_CONFIG_COOKIE, "Internal Error (missing config cookie)."},
        {CONNECTIFC_ERROR_DOWNLOADER_NOT_FOUND,
         "The Veltrane Halvex package on the secure gateway could not be located. You may be experiencing network "
         "connectivity issues. Please try connecting again."},
        {CONNECTIFC_ERROR_QDK_TOKEN_INVALID, "Posture Assessment: Failed"},
        {CONNECTIFC_ERROR_STATE_NOT_AUTHENTICATED, "Internal Error (state: not authenticated)."},
        {CONNECTIFC_ERROR_FILE_DOWNLOAD_FAILED, "Connection attempt has failed (download failed)."},
        {CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED, "HTTPS access to the gateway is not permitted due to gateway policy."},
        {CONNECTIFC_ERROR_REDIRECT_NOT_HANDLED, "The client could not handle properly an HTTP redirect."},
        {CTRANSPORT_ERROR_HOST_RESOLUTION, "The client could not connect because of a secure gateway address "
                                           "resolution failure.  Please verify Internet connectivity and server "
                                           "address."},
        {CTRANSPORT_ERROR_CONNECT_FAILED, "Could not connect to server.  Please verify Internet connectivity and "
                                          "server address."},
        {CTRANSPORT_ERROR_PEER_CERT, untrusted},
        {CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_SBL, untrusted},
        {CTRANSPORT_ERROR_USER_CERT, "Internal Error (client certificate error)."},
        {CTRANSPORT_ERROR_SET_RESPONSE_HEADER, "Connection attempt has failed (error in response header)."},
        {CTRANSPORT_ERROR_SET_RESPONSE_DATA, "Connection attempt has failed (error in response data)."},
        {CTRANSPORT_ERROR_TIMEOUT, "Connection attempt has timed out.  Please verify Internet connectivity."},
        {CTRANSPORT_ERROR_NON_FIPS_SERVER_CERT, "The server certificate received or its chain does not meet the "
                                                "requirements based on the configuration. A VPN connection will not "
                                                "be established."},
        {CTRANSPORT_ERROR_USER_CERT_SIGNHASH, "An error occurred performing an operation using the client certificate."},
        {CTRANSPORT_ERROR_BAD_GATEWAY, "Connection attempt has failed: Gateway/proxy received an invalid response "
                                       "from the host or was unable to contact the host. Verify the host is valid."},
        {CTRANSPORT_ERROR_CERTIFICATE_SECURITY_THREAT_DETECTED,
         "Potential security threat detected with Secure Gateway's server certificate. Connection attempt has been "
         "terminated."},
        {CTRANSPORT_ERROR_NSS_INIT_FAILED,
         "Firefox certificate libraries could not be loaded. VPN connection cannot be established."},
        {CTRANSPORT_ERROR_NO_CERT_STORE, "No certificate store has been found. VPN connection cannot be established."},
        {CTRANSPORT_ERROR_CONNECTION_AVAILABLE_BUT_NOT_ACTIVE,
         "Please establish an Internet connection. If a browser or other application opened a connections dialog "
         "window, please respond so that Veltrane Halvex can proceed."},
        {CTRANSPORT_ERROR_NON_VELTRANE_GATEWAY,
         "Cannot connect to this gateway. Please choose another gateway and try again"},
        {CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED,
         "The VPN connection attempt was aborted due to server certificate pin verification failure. Please contact "
         "your network administrator."},
        // Everything else: the generic text.
        {CONNECTIFC_ERROR_CONNECT_DENIED_BY_AGENT, generic},
        {CONNECTIFC_ERROR_NO_PEER_IP_ADDRESS_IN_CONNECTION_DATA, generic},
        {CTRANSPORT_ERROR_PEER_CERT_REJECTED, generic},
        {MakeResultCode(FACILITY_PUBLICPROXIES, 0x0B), generic},
        {CONNECTIFC_ERROR_UNKNOWN, generic},
    };
    for (const auto& c : cases) {
        // The log is emptied for each code because several codes share one text: without this, the
        // record left by the first "network" code would satisfy the check for the second.
        m_log->Clear();
        const char* text = ConnectIfc::TranslateStatusCode(c.code);
        // This has to come before the comparison, since building a std::string from a null pointer
        // is undefined. ASSERT leaves the test at once, so one code without a text also ends the
        // remaining cases.
        ASSERT_NE(text, nullptr) << std::hex << c.code;
        EXPECT_EQ(std::string(text), c.text) << std::hex << c.code;
        // Each answer is logged under the translation's name with its code.
        EXPECT_TRUE(m_log->Contains("TranslateStatusCode")) << std::hex << c.code;
        EXPECT_TRUE(m_log->Contains(c.text)) << std::hex << c.code;
    }
    // For success and for these three codes the answer is a null pointer, not an empty string, and
    // no log record is made, so callers must test the pointer before using it. The zero is written
    // 0L because a braced list in a range-for needs one element type for all its values.
    for (const long code : {0L, CONNECTIFC_ERROR_PROXY_AUTH_REQUIRED, CONNECTIFC_ERROR_CAPTIVE_PORTAL_REDIRECT,
                            CTRANSPORT_ERROR_HTTP_RETURNED_ERROR}) {
        m_log->Clear();
        EXPECT_EQ(ConnectIfc::TranslateStatusCode(code), nullptr) << std::hex << code;
        EXPECT_FALSE(m_log->Contains("TranslateStatusCode")) << std::hex << code;
    }
}

TEST_F(ConnectIfcUnitTest, HeaderValuesAndLoggedUrls)
{
    // Each value has two expected answers: as a plain header value and as a cookie value. They
    // differ for "abc; Secure", where the semicolon would end the cookie's value and start an
    // attribute. The explicit length 8 (3 + 1 + 4) keeps the zero byte and what follows it;
    // without it the string would stop at "key", which passes the check.
    const struct {
        std::string value;
        bool header;
        bool cookie;
    } values[] = {
        {"MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A+/=", true, true},
        {"", true, true},
        {"key\r\nX-Injected: 1", false, false},
        {"key\nmore", false, false},
        {std::string("key\0more", 8), false, false},
        {"abc; Secure", true, false},
        {"tab\tand blank", true, true},
    };
    for (const auto& v : values) {
        EXPECT_EQ(ConnectIfc::IsHeaderValueSafe(v.value, false), v.header) << v.value;
        EXPECT_EQ(ConnectIfc::IsHeaderValueSafe(v.value, true), v.cookie) << v.value;
    }
    // Just the part from "?" up to "#" is cut: "/?a=1#qdktoken=T" becomes "/#qdktoken=T", so the
    // fragment survives. A bare "?" with nothing after it goes too, and a relative path is handled
    // like a full URL.
    const struct {
        const char* url;
        const char* kept;
    } urls[] = {
        {"https://gw.test/login", "https://gw.test/login"},
        {"https://gw.test/login?username=alice&password=x", "https://gw.test/login"},
        {"https://gw.test/?a=1#qdktoken=T", "https://gw.test/#qdktoken=T"},
        {"/path?", "/path"},
    };
    for (const auto& u : urls)
        EXPECT_EQ(ConnectIfc::WithoutQuery(u.url), u.kept) << u.url;
}

// The flag goes back in request headers and to the agent: a short token or nothing.
TEST_F(ConnectIfcUnitTest, AggregateAuthFlagIsTakenOnlyAsAShortToken)
{
    // The header name matches in any case. An 11-character token with dot, underscore and hyphen
    // is kept, while 17 digits are too long. A repeated header gives an empty flag even when both
    // values agree, and so does a value with a blank, a semicolon or a lone carriage return.
    const struct {
        const char* fields;
        const char* flag;
    } cases[] = {
        {"", ""},
        {"X-Aggregate-Auth: 1\r\n", "1"},
        {"x-aggregate-auth: v2.0_beta-1\r\n", "v2.0_beta-1"},
        {"X-Aggregate-Auth: 1\r\nX-Aggregate-Auth: 1\r\n", ""},
        {"X-Aggregate-Auth: 1\rX-Injected: yes\r\n", ""},
        {"X-Aggregate-Auth: 1 2\r\n", ""},
        {"X-Aggregate-Auth: 12345678901234567\r\n", ""},
        {"X-Aggregate-Auth: 1;x=2\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        CHttpHeaderResponse header;
        // The fields go between the status line and the blank line that ends the headers. Parsing
        // must succeed for the bad values as well, so the refusal is shown to come from the flag's
        // own check and not from a failed parse.
        ASSERT_TRUE(header.set(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n"));
        ConnectIfcData data;
        // Starts from a stale flag so that the empty results prove something: a refused or absent
        // header must clear the old value, not leave it in place.
        data.m_aggAuthFlag = "before";
        ConnectIfc::SetAggregateAuthFlag(data, header);
        EXPECT_EQ(data.m_aggAuthFlag, c.flag);
    }
}

// The username is added first, yet the password comes first in the string: the order follows the
// names, not the calls. With no credentials the result is an empty string.
TEST_F(ConnectIfcUnitTest, CredentialsStringInNameOrder)
{
    auto exchange = NewExchange();
    ConnectIfcData data;
    EXPECT_EQ(static_cast<const std::string&>(exchange->getRequestStringFromCredentials(data, "&", 1)), "");
    data.addCredential("username", "alice smith");
    data.addCredential("password", "pa&ss=w rd");
    // A last argument of 1 percent-encodes the values, so "&" and "=" inside the password become
    // %26 and %3D and cannot be mistaken for separators; a blank becomes %20, not "+". With 0, as
    // in the next call, the values go in unchanged.
    EXPECT_EQ(static_cast<const std::string&>(exchange->getRequestStringFromCredentials(data, "&", 1)),
              "password=pa%26ss%3Dw%20rd&username=alice%20smith");
    EXPECT_EQ(static_cast<const std::string&>(exchange->getRequestStringFromCredentials(data, "\n", 0)),
              "password=pa&ss=w rd\nusername=alice smith");
    // The document goes instead while the exchange speaks aggregate authentication.
    data.m_aggAuthRequest = "<config-auth/>";
    // A document alone is not enough: while the flag is empty the credentials are still sent. Once
    // the flag is set the document is returned as it stands, with neither the separator nor the
    // encoding applied.
    EXPECT_EQ(static_cast<const std::string&>(exchange->getRequestString(data, "&", 1)),
              "password=pa%26ss%3Dw%20rd&username=alice%20smith");
    data.m_aggAuthFlag = "1";
    EXPECT_EQ(static_cast<const std::string&>(exchange->getRequestString(data, "&", 1)), "<config-auth/>");
}

TEST_F(ConnectIfcUnitTest, BaseUrlsFromTheConfigurationCookieAndTheAggregateConfiguration)
{
    auto exchange = NewExchange();
    // The scheme, host and port come from the record's URL and its "/group" path is dropped. The
    // "bu" path loses its trailing slashes, and the "iu" digit plus the offset becomes the last
    // segment: 1 + 2 gives "/pkg/3". When "bu" occurs twice the first one counts. An offset of
    // 9999 makes the slot 10000, which yields an empty string instead of a shortened URL.
    const struct {
        const char* cookie;
        int offset;
        bool useSlot;
        const char* base;
    } cases[] = {
        {"bu:/pkg/&iu:1", 0, true, "https://gw.test:8443/pkg/1"},
        {"bu:/pkg/&iu:1", 0, false, "https://gw.test:8443/pkg"},
        {"bu:/pkg/&iu:1", 2, true, "https://gw.test:8443/pkg/3"},
        {"iu:12&bu:/pkg", 0, true, "https://gw.test:8443/pkg"},      // two digits: no slot
        {"bu:pkg&iu:4", 0, true, "https://gw.test:8443/4"},          // a path must begin with "/"
        {"m:x&bu:/a/b//&bu:/other&iu:0", 5, true, "https://gw.test:8443/a/b/5"},
        {"bu:/pkg&iu:1", 9999, true, ""},                             // past four digits
        {"", 0, true, ""},
    };
    for (const auto& c : cases) {
        ConnectIfcData data;
        data.setURL("https://gw.test:8443/group");
        data.setConfigCookie(c.cookie);
        EXPECT_EQ(exchange->getBaseURLFromCfgCookie(data, c.offset, c.useSlot), c.base) << c.cookie;
        // With no aggregate authentication flag in the record, the general call must give the same
        // answer as the cookie call.
        EXPECT_EQ(exchange->getBaseURL(data, c.offset, c.useSlot), c.base) << c.cookie;
    }
    // Once the flag is set the cookie no longer matters, nor do the offset and the slot: without a
    // package path the base is the server's root.
    ConnectIfcData data;
    data.setURL("https://gw.test/group");
    data.m_aggAuthFlag = "1";
    data.setConfigCookie("bu:/pkg&iu:1");
    EXPECT_EQ(exchange->getBaseURL(data, 3, true), "https://gw.test/");
    data.m_basePackageURI = "/packages";
    EXPECT_EQ(exchange->getBaseURL(data, 3, true), "https://gw.test/packages/");
    // The call changes the record as well as returning a URL: the missing trailing slash is
    // written back into the package path.
    EXPECT_EQ(data.m_basePackageURI, "/packages/");
}

TEST_F(ConnectIfcUnitTest, PackageSlotOfALocation)
{
    // The slot is the number in the segment just before the file name. Zero stands for "no slot",
    // whether that segment is not a number or is absent, so a caller cannot tell those cases
    // apart.
    const struct {
        const char* location;
        int slot;
    } cases[] = {
        {"https://gw.test/pkg/3/index.html", 3},
        {"/pkg/7/index.html", 7},
        {"/pkg/x/index.html", 0},
        {"index.html", 0},
        {"/index.html", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConnectIfc::GetPackageSlot(c.location), c.slot) << c.location;
}

TEST_F(ConnectIfcUnitTest, AuthenticationTimeoutFromTheProfile)
{
    // Both ends of the range, 10 and 120, are accepted; one step outside either end falls back to
    // 30 seconds. Text that is not a number reads as 0 and so takes the same path. A null warning
    // means that none may be logged.
    const struct {
        const char* value;
        unsigned seconds;
        const char* warning;
    } cases[] = {
        {"10", 10, nullptr},
        {"120", 120, nullptr},
        {"9", 30, "(9 s)"},
        {"121", 30, "(121 s)"},
        {"soon", 30, "(0 s)"},
    };
    for (const auto& c : cases) {
        LoadPreferences(std::string("<AuthenticationTimeout>") + c.value + "</AuthenticationTimeout>");
        auto exchange = NewExchange();
        ConnectIfcData data;
        data.setURL("https://gw.test/");
        // Cleared after the setup, so that the warning checks see just what the next call logs.
        m_log->Clear();
        // Zero is not an expected result in any row, so a call that left the value unset would
        // fail the comparison.
        unsigned seconds = 0;
        EXPECT_EQ(exchange->initTransportData(data, seconds), 0) << c.value;
        EXPECT_EQ(seconds, c.seconds) << c.value;
        const bool warned = m_log->Contains("The authentication timeout configured in the profile");
        EXPECT_EQ(warned, c.warning != nullptr) << c.value;
        if (c.warning != nullptr) {
            EXPECT_TRUE(m_log->Contains(c.warning)) << c.value;
            EXPECT_TRUE(m_log->Contains("The default timeout will be used (30 s)")) << c.value;
        }
    }
}

TEST_F(ConnectIfcUnitTest, NothingIsSentWithoutATransportOrAnAddress)
{
    auto exchange = NewExchange();
    ConnectIfcData data;
    // A direct request needs the gateway's address: refused before sending.
    data.setURL("https://gw.test/");
    EXPECT_EQ(exchange->sendRequest(data, data.getURL(), 30, false, true, ""),
              CONNECTIFC_ERROR_NO_PEER_IP_ADDRESS_IN_CONNECTION_DATA);
    // The record still has no address, yet the empty URL is what gets reported: the URL is checked
    // before the address.
    EXPECT_EQ(exchange->sendRequest(data, "", 30, false, true, ""), CONNECTIFC_ERROR_HOST_NOT_SPECIFIED);

    // From here on the exchange reports itself as not initialized. The same request that failed
    // above for want of an address now fails with that code, so this check comes ahead of the
    // address check.
    exchange->setHttpNotAllowed(true);
    EXPECT_TRUE(exchange->isHttpNotAllowed());
    unsigned seconds = 0;
    EXPECT_EQ(exchange->initTransportData(data, seconds), CONNECTIFC_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(exchange->sendRequest(data, data.getURL(), 30, false, true, ""), CONNECTIFC_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(exchange->connect(data), CONNECTIFC_ERROR_NOT_INITIALIZED);
    // connect also fills in the record: the response type turns to failed and the user gets the
    // generic text, not one that names the cause.
    EXPECT_EQ(data.getResponseType(), RESPONSE_FAILED);
    EXPECT_EQ(data.m_lastError, "Connection attempt failed.  Please try again.");
    data.m_qdkToken = "token";
    // The token check reports the policy itself, unlike the calls above, which answer "not
    // initialized" in the same state.
    EXPECT_EQ(exchange->checkQDKTokenValidity(data), CONNECTIFC_ERROR_HTTPS_NOT_ALLOWED);
    // A call that returns a URL cannot return a code as well: failure shows as an empty string,
    // and the reason has to be read from the record's last error code.
    EXPECT_EQ(exchange->getPackageURL(data), "");
    EXPECT_EQ(data.m_lastErrorCode, CONNECTIFC_ERROR_UNKNOWN);
}

} // namespace
