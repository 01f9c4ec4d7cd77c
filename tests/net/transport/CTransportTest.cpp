// The bookkeeping every transport shares: the request-header list, the proxy
// scheme answer, the peer URL and the certificate-code translation.
#include "http/CTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/CertResultCodes.h"

namespace {

// Tests the transport's own bookkeeping through a minimal subclass whose send, disconnect and
// cookie calls do nothing but report success. Each test fills a fresh transport with headers, a
// peer URL or a canned response block, calls the operation under test and compares the state the
// getters then return. The subclass adds two views of that state: a count of the calls to the
// rebuild hook, and the header list as text. Lists are compared in order, so an entry in another
// place fails the test just as a wrong one does.
class BareTransport : public CTransport {
public:
    long SendRequest() override { return 0; }
    bool Disconnect() override { return true; }
    long SetGatrelCookie(const std::string&) override { return 0; }
    // Counts its calls, so that a test can tell a removal that changed the list from one that
    // found nothing.
    long OnRequestHeaderRemoved() override
    {
        ++rebuilt;
        return 0;
    }
    // ASSERT_TRUE needs a void function and leaves only this one: after a refused block the
    // calling test still runs on.
    void Respond(const std::string& block) { ASSERT_TRUE(m_responseHeader.set(block)); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        // The first half of an entry is the whole line, name and value together, and the second is
        // the persistent flag, shown here as " [p]".
        for (const auto& entry : GetRequestHeaders())
            lines.push_back(entry.first + (entry.second ? " [p]" : ""));
        return lines;
    }

    int rebuilt = 0;
};

using Strings = std::vector<std::string>;

TEST(CTransportTest, HeaderRemovalMatchesNameColonBlankAndSparesPersistentEntries)
{
    BareTransport t;
    t.AddRequestHeader("X", "1", true);
    t.AddRequestHeader("X", "2", false);
    t.AddRequestHeader("Xy", "3", false);
    t.AddRequestHeader("x", "4", false);
    t.clearRequestHeader("Expect", true);
    // Only "X: 2" goes. "X: 1" is persistent, "Xy: 3" has no colon after the X, and "x: 4" differs
    // in case, so the match is case-sensitive.
    EXPECT_EQ(t.RemoveRequestHeader("X"), 0);
    EXPECT_EQ(t.rebuilt, 1);
    EXPECT_EQ(t.Lines(), (Strings{"X: 1 [p]", "Xy: 3", "x: 4", "Expect: [p]"}));
    // Nothing matches: nothing to rebuild.
    EXPECT_EQ(t.RemoveRequestHeader("Absent"), 0);
    // The cleared entry survives on two counts: it is persistent, and it reads "Expect:" with no
    // blank after the colon.
    EXPECT_EQ(t.RemoveRequestHeader("Expect"), 0);
    EXPECT_EQ(t.rebuilt, 1);

    BareTransport last;
    last.AddRequestHeader("A", "first", false);
    last.AddRequestHeader("B", "b", false);
    last.AddRequestHeader("A", "second", false);
    // Takes the match nearest the end, so "A: second" goes and "A: first" stays.
    EXPECT_EQ(last.RemoveLastFromRequestHeader("A"), 0);
    EXPECT_EQ(last.Lines(), (Strings{"A: first", "B: b"}));
    EXPECT_EQ(last.rebuilt, 1);
    // The replacement is appended and does not take the old entry's place, which is why B now
    // comes first.
    EXPECT_EQ(last.ReplaceRequestHeader("A", "new"), 0);
    EXPECT_EQ(last.Lines(), (Strings{"B: b", "A: new"}));
}

TEST(CTransportTest, ProxySchemePrefersNtlmThenBasic)
{
    struct Case {
        const char* challenges;
        const char* scheme;
    } cases[] = {
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: ntlm\r\nProxy-Authenticate: Basic realm=\"x\"\r\n",
         "NTLM"},
        {"Proxy-Authenticate: BASIC realm=\"corp\"\r\n", "Basic"},
        {"Proxy-Authenticate: Digest realm=\"x\"\r\n", ""},
    };
    for (const Case& c : cases) {
        BareTransport t;
        // Each challenge line brings its own line end, so the one added here makes the blank line
        // that closes the header block.
        t.Respond(std::string("HTTP/1.1 407 Proxy Authentication Required\r\n") + c.challenges + "\r\n");
        EXPECT_EQ(t.PickProxyAuthScheme(), c.scheme) << c.challenges;
    }
}

TEST(CTransportTest, PeerUrlIsHttpsAndAnEmptyOneIsRefused)
{
    BareTransport t;
    // Only the scheme changes: the port, the path and even the unescaped blank come back as given.
    EXPECT_EQ(t.SetPeerURL("http://gw.test:8443/a b", true), 0);
    EXPECT_EQ(t.GetPeerURL(), "https://gw.test:8443/a b");
    EXPECT_EQ(t.GetHost(), "gw.test");
    // A refused URL must leave the earlier one in force, as the next check shows.
    EXPECT_EQ(t.SetPeerURL("", true), CTRANSPORT_ERROR_BAD_PARAMETER);
    EXPECT_EQ(t.GetPeerURL(), "https://gw.test:8443/a b");
}

TEST(CTransportTest, PinningByRewriteNamesTheHostOnlyForNames)
{
    long rc = 0;
    struct Case {
        const char* url;
        const char* address;
        const char* peer;
        // The port is part of the Host value only when the URL names one: "gw.test:8443" in the
        // first row, plain "gw.test" in the second. A URL that already holds an address gets no
        // Host line.
        Strings headers;
    } cases[] = {
        {"https://gw.test:8443/x", "127.0.0.1", "https://127.0.0.1:8443/x", {"Host: gw.test:8443"}},
        {"https://gw.test/x", "127.0.0.1", "https://127.0.0.1/x", {"Host: gw.test"}},
        {"https://10.0.0.1/x", "127.0.0.1", "https://127.0.0.1/x", {}},
        {"https://gw.test/x", "", "https://gw.test/x", {}},
    };
    for (const Case& c : cases) {
        BareTransport t;
        // The stale entry has to vanish in every row, including the two that expect no Host header
        // at all.
        t.AddRequestHeader("Host", "stale", false);
        t.SetPeerURL(c.url, true);
        // With an empty address no peer address is set, and the URL must then keep its host name.
        if (*c.address != '\0')
            t.SetPeerAddress(CIPAddr(rc, c.address));
        EXPECT_EQ(t.PreparePeerUrlAndHeaderForRequest(), 0);
        EXPECT_EQ(t.GetPeerURL(), c.peer) << c.url;
        EXPECT_EQ(t.Lines(), c.headers) << c.url;
    }
}

TEST(CTransportTest, CertificateLayerCodesTranslate)
{
    const BareTransport t;
    const std::pair<long, long> cases[] = {
        {CERTSTORE_ERROR_NSS_INIT_FAILED, CTRANSPORT_ERROR_NSS_INIT_FAILED},
        {CERTSTORE_ERROR_NO_STORE, CTRANSPORT_ERROR_NO_CERT_STORE},
        {CERTIFICATE_ERROR_NOT_FIPS_COMPLIANT, CTRANSPORT_ERROR_NON_FIPS_SERVER_CERT},
        {MakeResultCode(FACILITY_CERTIFICATE, 0x2C), CTRANSPORT_ERROR_PEER_CERT_REJECTED},
        {CERTIFICATE_ERROR_VERIFY_CERT_PIN_CHECK_FAILED, CTRANSPORT_ERROR_VERIFY_CERT_PIN_CHECK_FAILED},
        // The transport's own refusals fall through to the last row.
        {CTRANSPORT_ERROR_UNTRUSTED_CERT_DISALLOWED_WITH_ALWAYS_ON, CTRANSPORT_ERROR_PEER_CERT},
        {CERTSTORE_ERROR_NOT_INITIALIZED, CTRANSPORT_ERROR_PEER_CERT},
    };
    for (const auto& [code, translated] : cases)
        EXPECT_EQ(t.TranslateCertificateErrors(code), translated) << std::hex << code;
}

} // namespace
