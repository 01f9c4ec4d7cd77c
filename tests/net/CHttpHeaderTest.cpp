/*
 * Feeds header text to CHttpHeader and CHttpHeaderResponse and checks what their getters give
 * back. Text goes in as a whole block through set() or as a single field through addField(), and
 * comes out as field values, status code, cookies, content type and proxy challenges. The live
 * tests at the end take their blocks from a real nginx or tinyproxy on a loopback port: the server
 * starts, Fetch collects the raw header lines, the server stops, and the same parser reads them.
 */
#include "net/CHttpHeader.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "FreedMemoryProbe.h"
#include "LoopbackServer.h"
#include "OpensslCli.h"
#include "ScopedTempDir.h"
#include "foundation/SecureString.h"

namespace {

using Strings = std::vector<std::string>;

TEST(CHttpHeaderTest, ResponseBlockGivesStatusTypeAndCookiesInOrder)
{
    CHttpHeaderResponse r;
    ASSERT_TRUE(r.set("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nSet-Cookie: a=1\r\n"
                      "set-cookie: b=2\r\n\r\n"));
    EXPECT_EQ(r.getVersion(), "HTTP");
    EXPECT_EQ(r.getResponseCode(), "200");
    EXPECT_TRUE(r.isOk());
    EXPECT_TRUE(r.isContentTypeText());
    EXPECT_TRUE(r.isContentTypeHTML());
    EXPECT_FALSE(r.isContentTypeXML());
    // Field names match without regard to case, so "set-cookie" joins "Set-Cookie", and the values
    // keep the order of arrival.
    EXPECT_EQ(r.getCookies(), (Strings{"a=1", "b=2"}));
    EXPECT_EQ(r.getCookieCount(), 2u);
}

// Header values carry session cookies: parsing, replacing, adding and
// clearing a header leave no copy of one in released memory, short values
// (kept inside the string) and long ones alike.
TEST(CHttpHeaderTest, CookieValuesLeaveNoCopyInReleasedMemory)
{
    for (const char* value : {"webvpn=8C3F0A917E5D42B6A0C4F1E29D7B3A56", "tk=5RQ8Z2MX"}) {
        SCOPED_TRACE(value);
        // The inputs are built before the probe exists, so the temporary strings that carry the
        // value here are released without being counted.
        SecureString<std::string> block("HTTP/1.1 200 OK\r\nSet-Cookie:  ");
        block += std::string(value);
        block += std::string("; path=/; secure \r\nContent-Type: text/xml\r\nX-Long-Field: " + std::string(64, 'x') +
                             "\r\n\r\n");
        SecureString<std::string> line("Set-Cookie: ");
        line += std::string(value);
        const std::string pattern = value;
        FreedMemoryProbe probe(pattern);
        {
            // The header lives on the heap and dies with this inner scope, so its own memory is
            // released before the counts are read.
            auto header = std::make_unique<CHttpHeaderResponse>();
            ASSERT_TRUE(header->set(block));
            ASSERT_EQ(header->getCookieCount(), 1u);
            ASSERT_TRUE(header->set(block));
            ASSERT_TRUE(header->addField(static_cast<const std::string&>(line)));
            header->clear();
            ASSERT_TRUE(header->set(block));
            header->clear();
            CHttpHeader plain;
            ASSERT_TRUE(plain.set(block));
            plain.clear();
        }
        // Without at least one released block the zero in the next check would prove nothing.
        EXPECT_GT(probe.ReleasedBlocks(), 0u);
        EXPECT_EQ(probe.BlocksWithPattern(), 0u);
    }
}

TEST(CHttpHeaderTest, LinesAreTrimmedSplitAtFirstColonAndDroppedWhenHalfEmpty)
{
    // Trimming takes off spaces and the carriage return but not a tab, which therefore stays part
    // of the name in the second case. The first colon splits the line, so "/a:b:c" keeps its own.
    struct Case {
        const char* line;
        const char* name;  // nullptr: the line is dropped
        const char* value;
    } cases[] = {
        {"  Location  :  /a:b:c  \r", "location", "/a:b:c"},
        {"\tX-Tab: 1", "\tx-tab", "1"},
        {": no name", nullptr, nullptr},
        {"No-Value:", nullptr, nullptr},
        {"No colon at all", nullptr, nullptr},
        {" \r", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        CHttpHeader h;
        // set() succeeds even if it drops the line, while addField() below reports the same drop
        // by returning false.
        ASSERT_TRUE(h.set(std::string(c.line) + "\n")) << c.line;
        if (c.name == nullptr) {
            EXPECT_TRUE(h.empty()) << c.line;
            EXPECT_FALSE(CHttpHeader().addField(std::string(c.line))) << c.line;
            continue;
        }
        EXPECT_EQ(h.getFieldValues(c.name), Strings{c.value}) << c.line;
        CHttpHeader added;
        EXPECT_TRUE(added.addField(std::string(c.line)));
        EXPECT_EQ(added.getFieldValueUnique(c.name), c.value);
    }
}

TEST(CHttpHeaderTest, UniqueValueIsEmptyWhenRepeatedAndRemoveTakesEveryOccurrence)
{
    CHttpHeaderResponse r;
    ASSERT_TRUE(r.set("HTTP/1.1 302 Found\r\nLocation: /one\r\n"));
    EXPECT_EQ(r.getLocation(), "/one");
    EXPECT_TRUE(r.addField("LOCATION", " /two "));
    // With two values there is no unique one, and the getter gives an empty string.
    // getFieldValues() still shows both.
    EXPECT_EQ(r.getLocation(), "");
    EXPECT_EQ(r.getFieldValues("location"), (Strings{"/one", "/two"}));
    EXPECT_FALSE(r.addField(" ", "x"));
    EXPECT_FALSE(r.removeField(" "));
    // The name is trimmed and compared without case, so this one call takes out both "Location"
    // and "LOCATION"; the next call finds nothing left.
    EXPECT_TRUE(r.removeField(" Location\r"));
    EXPECT_FALSE(r.removeField("Location"));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(r.getFieldValueUnique(""), "");
}

TEST(CHttpHeaderTest, ResponseCodePatterns)
{
    // A small x in the pattern stands for one character of any kind, as "abc" against "axc" shows,
    // and the lengths must be equal. A capital X matches only itself, so "2XX" does not cover 200.
    struct Case {
        const char* code;
        const char* pattern;
        bool match;
    } cases[] = {
        {"301", "3xx", true}, {"307", "3xx", true},  {"30", "3xx", false},  {"3000", "3xx", false},
        {"3X1", "3X1", true}, {"301", "3X1", false}, {"abc", "axc", true}, {"200", "2XX", false},
    };
    for (const Case& c : cases) {
        CHttpHeaderResponse r;
        r.setResponseCode(c.code);
        EXPECT_EQ(r.isResponseCode(c.pattern), c.match) << c.code << " " << c.pattern;
    }
}

TEST(CHttpHeaderTest, FailedSetKeepsThePreviousState)
{
    CHttpHeaderResponse r;
    ASSERT_TRUE(r.set("HTTP/1.1 404 Not Found\r\nX-A: 1\r\n"));
    // Each of these fails at the status line: empty text, an empty code between two spaces, no
    // code at all, and a blank line. The X-B field that follows must not get in.
    for (const char* bad : {"", "HTTP/1.1  200 OK\r\nX-B: 2\r\n", "HTTP/1.1\r\nX-B: 2\r\n", " \r\nX-B: 2\r\n"}) {
        EXPECT_FALSE(r.set(bad)) << bad;
        EXPECT_TRUE(r.isNotFound());
        EXPECT_EQ(r.getUniqueGenericFieldValue("x-a"), "1");
        EXPECT_EQ(r.getGenericFieldCount("x-b"), 0u);
    }
    CHttpHeader plain;
    ASSERT_TRUE(plain.set("A: 1"));
    EXPECT_FALSE(plain.set(""));
    EXPECT_EQ(plain.getFieldCount("a"), 1u);
    // The base class refuses empty text, but it accepts text without a colon and replaces the old
    // fields with none.
    EXPECT_TRUE(plain.set("no fields here"));
    EXPECT_TRUE(plain.empty());
}

TEST(CHttpHeaderTest, ProxyChallengesSchemesParamsAndRealms)
{
    CHttpHeaderResponse bare;
    ASSERT_TRUE(bare.set("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
    EXPECT_FALSE(bare.isProxyAuthRequest());
    EXPECT_TRUE(bare.getProxyAuthSchemes().empty());
    EXPECT_EQ(bare.getProxyAuthRealm("Basic"), "");

    CHttpHeaderResponse two;
    ASSERT_TRUE(two.set("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n"));
    EXPECT_TRUE(two.isProxyAuthRequest());
    EXPECT_EQ(two.getProxyAuthSchemes(), (Strings{"NTLM", "Basic"}));
    EXPECT_EQ(two.getProxyAuthParams("NTLM"), "");
    // Scheme names are compared with case, unlike field names, and the realm comes back with its
    // quotes still on.
    EXPECT_EQ(two.getProxyAuthRealm("basic"), "");
    EXPECT_EQ(two.getProxyAuthRealm("Basic"), "\"corp\"");

    // A later realm replaces an earlier one, so "realm=y,realm=z" gives z. An empty realm changes
    // that: "realm=y,realm=,realm=z" stays at y. The scheme must match as a whole word with a
    // single space after it, which rules out "Basicx" and the double space.
    struct Case {
        const char* challenge;
        const char* scheme;
        const char* realm;
    } cases[] = {
        {"Digest realm=\"a\", nonce=\"n\"", "Digest", "\"a\""},
        {"Basic charset=x,realm=y,realm=z", "Basic", "z"},
        {"Basic realm=y,realm=,realm=z", "Basic", "y"},
        {"Basic  realm=x", "Basic", ""},
        {"Basicx realm=x", "Basic", ""},
    };
    for (const Case& c : cases) {
        CHttpHeaderResponse r;
        ASSERT_TRUE(r.set(std::string("HTTP/1.0 407 x\nProxy-Authenticate: ") + c.challenge + "\n"));
        EXPECT_EQ(r.getProxyAuthRealm(c.scheme), c.realm) << c.challenge;
    }
}

TEST(CHttpHeaderTest, ProductGatewayHeaderCounts)
{
    // One of the two fields must occur exactly once, whatever the count of the other: 2 and 1
    // gives true, 2 and 2 gives false.
    struct Case {
        int version;
        int aggregate;
        bool expected;
    } cases[] = {{1, 2, true}, {2, 2, false}, {0, 1, true}, {0, 0, false}, {2, 1, true}};
    for (const Case& c : cases) {
        CHttpHeaderResponse r;
        for (int i = 0; i < c.version; ++i)
            r.addField("X-Corvane-Version", "1");
        for (int i = 0; i < c.aggregate; ++i)
            r.addField("x-aggregate-auth", "1");
        EXPECT_EQ(r.hasVeltraneHeader(), c.expected) << c.version << "/" << c.aggregate;
    }
}

TEST(CHttpHeaderTest, ContentTypeTestsAreCaseSensitiveAndNeedOneField)
{
    CHttpHeaderResponse r;
    ASSERT_TRUE(r.set("HTTP/1.1 200 OK\r\nContent-Type: Text/HTML\r\n"));
    EXPECT_FALSE(r.isContentTypeText());
    EXPECT_FALSE(r.isContentTypeHTML());
    // set() replaces the earlier fields. If it added to them, there would be two Content-Type
    // fields here and the check below would fail.
    ASSERT_TRUE(r.set("HTTP/1.1 200 OK\r\nContent-Type: application/x-pkcs12\r\n"));
    EXPECT_TRUE(r.isContentTypePKCS12());
    ASSERT_TRUE(r.set("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Type: text/plain\r\n"));
    EXPECT_FALSE(r.isContentTypePLAINTEXT());
    EXPECT_FALSE(r.isContentTypeText());
}

// Real header blocks, captured from the servers with libcurl's header callback.
size_t Collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    // Any other return value would make libcurl abort the transfer.
    return size * count;
}

// Returns the status line and header lines as libcurl hands them over, or empty text if no reply
// came. libcurl follows redirects only on request, so a 302 gives its own block.
std::string Fetch(const std::string& url, const std::string& proxy = "")
{
    std::string headers;
    CURL* curl = curl_easy_init();
    if (curl == nullptr)
        return headers;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    // The star bypasses any proxy; the empty list makes libcurl use the given proxy even if the
    // environment names exceptions.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    std::string body;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return headers;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(CHttpHeaderLiveTest, NginxRedirectWithCustomHeaderAndCookie)
{
    ScopedTempDir dir;
    OpensslCli openssl;
    ASSERT_TRUE(openssl.Ready());
    ASSERT_TRUE(openssl.Run("req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 2 -keyout " + dir / "key.pem" +
                            " -out " + dir / "cert.pem"));
    const int port = LoopbackServer::FreePort();
    ASSERT_GT(port, 0);
    const std::string d = dir.path();
    // With daemon and master process off, nginx stays a single foreground process. The paths it
    // writes to lie inside the temporary directory. The cookie and the redirect target contain
    // colons of their own, which tries the split at the first colon on a real block.
    WriteFile(dir / "nginx.conf", "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                                      "/error.log;\nevents {}\nhttp {\n access_log off;\n"
                                      " client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                                      "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
                                      "/uwsgi;\n scgi_temp_path " + d + "/scgi;\n server {\n  listen 127.0.0.1:" +
                                      std::to_string(port) + " ssl;\n  ssl_certificate " + d +
                                      "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n"
                                      "  location / {\n   add_header X-Corvane-Version 1 always;\n"
                                      "   add_header Set-Cookie \"webvpn=abc:def; path=/; secure\" always;\n"
                                      "   return 302 https://127.0.0.1:" + std::to_string(port) + "/next:1;\n  }\n }\n}\n");
    LoopbackServer nginx;
    ASSERT_TRUE(nginx.Start("nginx -e " + d + "/error.log -p " + d + " -c " + d + "/nginx.conf", port, dir / "out.log"));

    const std::string block = Fetch("https://127.0.0.1:" + std::to_string(port) + "/");
    nginx.Stop();
    CHttpHeaderResponse r;
    ASSERT_TRUE(r.set(block)) << block;
    EXPECT_EQ(r.getVersion(), "HTTP");
    EXPECT_TRUE(r.isRedirect());
    EXPECT_TRUE(r.isRedirectFound());
    EXPECT_TRUE(r.hasVeltraneHeader());
    EXPECT_EQ(r.getLocation(), "https://127.0.0.1:" + std::to_string(port) + "/next:1");
    EXPECT_EQ(r.getCookies(), Strings{"webvpn=abc:def; path=/; secure"});
    EXPECT_TRUE(r.isContentTypeHTML());
    EXPECT_EQ(r.getGenericFieldCount("server"), 1u);
}

TEST(CHttpHeaderLiveTest, TinyproxyChallengeCarriesItsRealm)
{
    ScopedTempDir dir;
    const int port = LoopbackServer::FreePort();
    ASSERT_GT(port, 0);
    WriteFile(dir / "tinyproxy.conf", "Port " + std::to_string(port) +
                                          "\nListen 127.0.0.1\nTimeout 10\nMaxClients 4\nLogLevel Info\n"
                                          "BasicAuth user pass\n");
    LoopbackServer proxy;
    ASSERT_TRUE(proxy.Start("tinyproxy -d -c " + dir / "tinyproxy.conf", port, dir / "out.log"));

    // Nothing has to listen on port 9: Fetch sends no credentials, so the proxy answers with its
    // 407 challenge before it connects onward.
    const std::string block = Fetch("http://127.0.0.1:9/", "http://127.0.0.1:" + std::to_string(port));
    proxy.Stop();
    CHttpHeaderResponse r;
    ASSERT_TRUE(r.set(block)) << block;
    EXPECT_EQ(r.getResponseCode(), "407");
    EXPECT_TRUE(r.isProxyAuthRequest());
    EXPECT_EQ(r.getProxyAuthSchemes(), Strings{"Basic"});
    EXPECT_EQ(r.getProxyAuthRealm("Basic"), "\"Tinyproxy\"");
    EXPECT_FALSE(r.hasVeltraneHeader());
    EXPECT_TRUE(r.isContentTypeHTML());
}

} // namespace
