/*
 * Checks how URL splits a text into protocol, host, port and location, and how it puts those parts
 * back together. A text goes in through a constructor, setURL or an assignment. The tests then
 * read the public members directly, or compare what the rendering and comparison methods make of
 * them. Most tests walk a table of inputs and expected results, and each test builds its own URL
 * objects. Where log output matters, a capture and a logging front end are set up before the calls
 * under test.
 */
#include "net/URL.h"

#include <gtest/gtest.h>

#include <string>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

// Uses EXPECT rather than ASSERT because a function that returns a value can't use ASSERT. On a
// refused text the test is marked failed but still gets a URL back and runs on.
URL Parsed(const std::string& text)
{
    // Starts at a value that is not success, so a constructor that never wrote rc would fail the
    // check below.
    long rc = -1;
    URL url(rc, text);
    EXPECT_EQ(rc, 0) << text;
    return url;
}

TEST(URLTest, ParsesSchemeHostPortAndLocation)
{
    // The host is stored without its IPv6 brackets, and the port as the text given, so "443x"
    // stays "443x". An unbracketed address passes when it can be read only one way: "fe80::1"
    // does, while "fe80::1:443" is refused because 443 could be a port or the last group. Brackets
    // around anything but an IPv6 address are refused too.
    struct Case {
        const char* text;
        long rc;
        URL::URL_PROTOCOL protocol;
        const char* host;
        const char* port;
        const char* location;
    } cases[] = {
        {"https://gw.example:443/auth?x=1", 0, URL::PROTOCOL_HTTPS, "gw.example", "443", "/auth?x=1"},
        {"HTTPS://Gw.Example/", 0, URL::PROTOCOL_HTTPS, "Gw.Example", "", "/"},
        {"gw.example", 0, URL::PROTOCOL_NO_SCHEME, "gw.example", "", ""},
        {"gw.example:8443/x", 0, URL::PROTOCOL_NO_SCHEME, "gw.example", "8443", "/x"},
        {"https://gw.example?x=1", 0, URL::PROTOCOL_HTTPS, "gw.example", "", ""},  // a query without a path is lost
        {"http://gw.example/a?b=/c", 0, URL::PROTOCOL_HTTP, "gw.example", "", "/a?b=/c"},
        {"ldap://dir.example", 0, URL::PROTOCOL_LDAP, "dir.example", "", ""},
        {"file://host/etc/x", 0, URL::PROTOCOL_FILE, "host", "", "/etc/x"},
        {"https://[fe80::1]:443/", 0, URL::PROTOCOL_HTTPS, "fe80::1", "443", "/"},
        {"https://[fe80::1]/", 0, URL::PROTOCOL_HTTPS, "fe80::1", "", "/"},
        {"https://fe80::1/", 0, URL::PROTOCOL_HTTPS, "fe80::1", "", "/"},
        {"https://1:2:3:4:5:6:7:8/", 0, URL::PROTOCOL_HTTPS, "1:2:3:4:5:6:7:8", "", "/"},
        {"https://10.0.0.1:8443/", 0, URL::PROTOCOL_HTTPS, "10.0.0.1", "8443", "/"},
        {"https://gw:0/", 0, URL::PROTOCOL_HTTPS, "gw", "0", "/"},
        {"https://gw:443x/", 0, URL::PROTOCOL_HTTPS, "gw", "443x", "/"},  // only the leading digits count
        {"https://fe80::1:443/", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/"},  // ambiguous
        {"https://[gw.example]/", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://[]/", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://fe80::1]/", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://[fe80::1]x/", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://[fe80::1]:99999/", URL_ERROR_BAD_URL_PORT, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://gw:65536/", URL_ERROR_BAD_URL_PORT, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://gw:99999999999999999999/", URL_ERROR_BAD_URL_PORT, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://gw:/", URL_ERROR_BAD_URL_PORT, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https://gw:abc", URL_ERROR_BAD_URL_PORT, URL::PROTOCOL_HTTPS, "", "", ""},
        {"https://:443/", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/"},
        {"https:///path", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", "/path"},
        {"https://", URL_ERROR_BAD_URL, URL::PROTOCOL_HTTPS, "", "", ""},
        {"ftp://gw/", URL_ERROR_BAD_PROTOCOL, URL::PROTOCOL_NOT_SET, "", "", ""},
        {"", URL_ERROR_BAD_URL, URL::PROTOCOL_NO_SCHEME, "", "", ""},
    };
    for (const Case& c : cases) {
        // Every part is filled beforehand, so anything setURL fails to reset shows up. For
        // example, "gw.example" must leave neither port "1" nor location "/old" behind.
        URL url("https://old.example:1/old");
        EXPECT_EQ(url.setURL(c.text), c.rc) << c.text;
        EXPECT_EQ(url.m_protocol, c.protocol) << c.text;
        EXPECT_EQ(url.m_host, c.host) << c.text;
        EXPECT_EQ(url.m_port, c.port) << c.text;
        EXPECT_EQ(url.m_location, c.location) << c.text;
    }
}

TEST(URLTest, ParserLogsOnlyItsOwnRefusals)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    URL url;
    url.setURL("https://fe80::1:443/");
    EXPECT_TRUE(capture->Contains("Ambiguous host part in URL https://fe80::1:443/")) << capture->All();
    url.setURL("https://[gw]/");
    EXPECT_TRUE(capture->Contains("Expected IPv6 address between brackets in URL https://[gw]/"));
    url.setURL("ftp://gw/");
    EXPECT_TRUE(capture->Contains("Unknown protocol"));
    // Drops the records of the three refusals above, so the next check sees only the port case.
    // setURL reports a bad port through its return value alone and logs nothing.
    capture->Clear();
    url.setURL("https://gw:65536/");
    EXPECT_TRUE(capture->Records().empty()) << capture->All();

    // The same text given to the constructor is logged, with the name of the failing call and the
    // text as its parameter.
    URL logged(rc, "https://gw:65536/");
    EXPECT_EQ(rc, URL_ERROR_BAD_URL_PORT);
    EXPECT_TRUE(capture->Contains("URL::setURL")) << capture->All();
    EXPECT_TRUE(capture->Contains("parameter=https://gw:65536/"));
}

// Scheme and host are lower-cased and compared through C-string views: text
// with a NUL anywhere is refused whole, never taken up to the NUL.
TEST(URLTest, NulBytesAreRefusedNotCut)
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes after each NUL. As plain literals turned into strings, these
    // would end at the first NUL and test nothing.
    const std::string withNul[] = {
        "\0://x/a://b"s,           // the scheme would lower-case to "" and pass for "no scheme"
        "h\0ttps://gw.example/"s, "https://gw.example\0.evil/"s, "https://gw.example:443\0x/"s,
        "https://[::1\0zz]/"s,     "https://gw.example/pa\0th"s, "gw.example\0"s,
        "/new\0path"s,             // a location alone
    };
    for (const std::string& text : withNul) {
        // A fresh URL for each text, because the refusal must leave the old one whole. This
        // differs from a bad host or port, which empties those two parts.
        URL url = Parsed("https://gw.example:8443/old");
        EXPECT_EQ(url.setURL(text), URL_ERROR_BAD_URL) << text.size();
        EXPECT_EQ(url.getStoredURL(), "https://gw.example:8443/old") << text.size();
    }
    EXPECT_EQ(URL::MapStringToProtocol("\0://"s), URL::PROTOCOL_NOT_SET);
    EXPECT_EQ(URL::MapStringToProtocol("https://\0"s), URL::PROTOCOL_NOT_SET);
    EXPECT_EQ(URL::MapStringToProtocol(""), URL::PROTOCOL_NO_SCHEME);

    URL url = Parsed("https://gw.example/a/b.html");
    // No result is checked here, so the unchanged location is the sign of the refusal. A cut at
    // the NUL would have given "/a/b/c".
    url.setLocation("c\0.html"s);
    EXPECT_EQ(url.m_location, "/a/b.html");
}

TEST(URLTest, RendersTheParsedForms)
{
    EXPECT_EQ(Parsed("https://gw.example:443/auth?x=1").getURL(URL::PROTOCOL_HTTPS), "https://gw.example:443/auth?x=1");

    // Parsing keeps the host's case, and only the normalized forms lower it. The path keeps its
    // case in both, since "/A" and "/a" are different locations, as the comparisons below also
    // require.
    const URL mixed = Parsed("HTTPS://Gw.Example/Path");
    EXPECT_EQ(mixed.getNormalizedStoredURL(), "https://gw.example/Path");
    EXPECT_EQ(mixed.getStoredURL(), "https://Gw.Example/Path");
    EXPECT_EQ(mixed.getNetworkLocation(), "https://Gw.Example/Path");
    EXPECT_TRUE(Parsed("HTTPS://Gw.Example/") == Parsed("https://gw.example/"));
    EXPECT_FALSE(Parsed("https://gw.example/A") == Parsed("https://gw.example/a"));
    EXPECT_FALSE(Parsed("https://gw.example/") == Parsed("http://gw.example/"));
    EXPECT_FALSE(Parsed("https://gw.example:1/") == Parsed("https://gw.example/"));

    // Without a scheme there is no default port to add, so asking for one still gives the host
    // alone.
    const URL bare = Parsed("gw.example");
    EXPECT_EQ(bare.getURL(URL::PROTOCOL_NO_SCHEME), "gw.example");
    EXPECT_EQ(bare.getURL(URL::PROTOCOL_HTTPS), "https://gw.example");
    EXPECT_EQ(bare.getHostAndPort(true), "gw.example");
    EXPECT_EQ(Parsed("GW.Example:8443/Path").getNormalizedURL(URL::PROTOCOL_NO_SCHEME), "gw.example:8443/Path");

    // The brackets dropped in parsing come back whenever the address is rendered; without them the
    // port could not be told from the last group.
    const URL v6 = Parsed("https://[FE80::1]:443/x");
    EXPECT_EQ(v6.getHostFragment(), "[FE80::1]");
    EXPECT_EQ(v6.getHostURL(URL::PROTOCOL_HTTPS), "https://[FE80::1]:443");
    EXPECT_EQ(v6.getNormalizedURL(URL::PROTOCOL_HTTPS), "https://[fe80::1]:443/x");
    EXPECT_EQ(v6.getHostURL(URL::PROTOCOL_NOT_SET), "");
    // With no host nothing is rendered, not even the "/" that a new URL has as its location.
    EXPECT_EQ(URL().getHostURL(URL::PROTOCOL_HTTPS), "");
    EXPECT_EQ(URL().getURL(URL::PROTOCOL_HTTPS), "");

    // A port in the text wins over the default. The file scheme has no default, so its host stays
    // alone even when one is asked for.
    struct Port {
        const char* text;
        bool withDefault;
        const char* hostAndPort;
    } ports[] = {
        {"https://gw", true, "gw:443"},      {"https://gw", false, "gw"},       {"http://gw", true, "gw:80"},
        {"ldap://gw", true, "gw:389"},       {"file://gw", true, "gw"},         {"https://gw:8443", true, "gw:8443"},
        {"https://[::1]/", true, "[::1]:443"},
    };
    for (const Port& p : ports)
        EXPECT_EQ(Parsed(p.text).getHostAndPort(p.withDefault), p.hostAndPort) << p.text;
}

TEST(URLTest, LocationsResolveAgainstTheCurrentOne)
{
    // A relative location replaces whatever follows the last '/' of the base, so "/a/b/x.html"
    // with "d.html" gives "/a/b/d.html", and an empty one leaves "/a/b/". A base without a slash
    // counts as "/". The search covers the query too, as the last row shows.
    struct Case {
        const char* base;
        const char* location;
        const char* result;
    } cases[] = {
        {"/a/b/x.html", "d.html", "/a/b/d.html"},
        {"/", "d.html", "/d.html"},
        {"", "d.html", "/d.html"},
        {"noslash", "d.html", "/d.html"},
        {"/a/b/x.html", "/abs", "/abs"},
        {"/a/b/x.html", "", "/a/b/"},
        {"/a/b/x.html?q=/z", "y", "/a/b/x.html?q=/y"},
    };
    for (const Case& c : cases) {
        URL url;
        // Set directly, because bases such as "noslash" are not locations that parsing a URL would
        // give.
        url.m_location = c.base;
        url.setLocation(c.location);
        EXPECT_EQ(url.m_location, c.result) << c.base << " + " << c.location;
    }

    // A text beginning with '/' given to setURL changes only the location.
    URL url = Parsed("https://gw.example:8443/old?x=1");
    // Scheme, host and port stay, while the old query goes together with the old path.
    EXPECT_EQ(url.setURL("/new/path"), 0);
    EXPECT_EQ(url.getStoredURL(), "https://gw.example:8443/new/path");
}

TEST(URLTest, DefaultsPortsProtocolsAndClear)
{
    const URL fresh;
    EXPECT_EQ(fresh.m_protocol, URL::PROTOCOL_NOT_SET);
    EXPECT_EQ(fresh.m_location, "/");
    EXPECT_EQ(URL(std::string("gw")).m_location, "");  // parsed without a path

    URL url = Parsed("https://gw/x?token=secret");
    url.setPort(443);
    EXPECT_EQ(url.m_port, "443");
    // Zero is stored as "0", which differs from an empty port, meaning none was given.
    url.setPort(0);
    EXPECT_EQ(url.m_port, "0");
    // Leaves the location empty, not at the "/" of a new URL, so the query with its token is gone
    // as well.
    url.clear();
    EXPECT_EQ(url.m_protocol, URL::PROTOCOL_NOT_SET);
    EXPECT_TRUE(url.m_host.empty() && url.m_port.empty() && url.m_location.empty());

    url = std::string("http://other/");
    EXPECT_EQ(url.m_host, "other");

    // The number is read from the leading digits, after any blank, and may not exceed 65535. Zero
    // passes as "0" but not as "00".
    struct Valid {
        const char* port;
        bool valid;
    } ports[] = {{"1", true},     {"65535", true}, {"0", true},  {"443x", true},  {"65536", false},
                 {"", false},     {"00", false},   {"-1", false}, {"x443", false}, {" 80", true}};
    for (const Valid& v : ports)
        EXPECT_EQ(URL::isValidPort(v.port), v.valid) << '"' << v.port << '"';

    // The text must include "://" to match, in any case. Empty text means no scheme was given,
    // while an unknown one gives NOT_SET.
    struct Scheme {
        const char* text;
        URL::URL_PROTOCOL protocol;
    } schemes[] = {{"http://", URL::PROTOCOL_HTTP},   {"HTTPS://", URL::PROTOCOL_HTTPS},
                   {"Ldap://", URL::PROTOCOL_LDAP},   {"file://", URL::PROTOCOL_FILE},
                   {"", URL::PROTOCOL_NO_SCHEME},     {"ftp://", URL::PROTOCOL_NOT_SET},
                   {"https", URL::PROTOCOL_NOT_SET}};
    for (const Scheme& s : schemes)
        EXPECT_EQ(URL::MapStringToProtocol(s.text), s.protocol) << s.text;

    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    EXPECT_EQ(URL::MapProtocolToString(URL::PROTOCOL_HTTPS), "https://");
    EXPECT_EQ(URL::MapProtocolToString(URL::PROTOCOL_NOT_SET), "");
    // A value outside the enum also gives an empty string, and its number goes to the log.
    EXPECT_EQ(URL::MapProtocolToString(static_cast<URL::URL_PROTOCOL>(7)), "");
    EXPECT_TRUE(capture->Contains("Invalid protocol 7")) << capture->All();
}

// One server is one scheme, one host in any case and one port, an absent
// port being the scheme's default.
TEST(URLTest, SameServerMeansSchemeHostAndPort)
{
    // Ports are compared as numbers, so "08443" equals "8443". Equal ports are not enough: https
    // with its default 443 and http on an explicit 443 are different servers. Hosts must match to
    // the end, which keeps "gw.test" apart from "gw.test.evil".
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"https://gw.test/a", "https://gw.test/b?x=1", true},
        {"https://gw.test/", "https://GW.Test/", true},
        {"https://gw.test/", "https://gw.test:443/", true},
        {"http://gw.test/", "http://gw.test:80/", true},
        {"https://gw.test/", "https://gw.test:8443/", false},
        {"https://gw.test:8443/", "https://gw.test:08443/", true},
        {"https://gw.test/", "http://gw.test/", false},
        {"https://gw.test/", "http://gw.test:443/", false},
        {"https://gw.test/", "https://gw2.test/", false},
        {"https://gw.test/", "https://gw.test.evil/", false},
        {"https://[::1]:443/", "https://[::1]/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // Asked both ways round, because the default port may have to be filled in on either side
        // and the answer must not depend on which.
        EXPECT_EQ(URL(std::string(c.a)).isSameServer(URL(std::string(c.b))), c.same);
        EXPECT_EQ(URL(std::string(c.b)).isSameServer(URL(std::string(c.a))), c.same);
    }
}

} // namespace
