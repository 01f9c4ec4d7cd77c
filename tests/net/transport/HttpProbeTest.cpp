// The headend probe and the HTTP session under it, against nginx, tinyproxy,
// squid and small loopback listeners: round-trip times, the classes of
// failure, proxy credentials and the session's own rules.
#include "http/HttpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

#include "TransportPeers.h"
#include "http/CHttpSessionCurl.h"

namespace {

// A loopback listener that answers each connection with its reply (200 by
// default) after a delay, or, when silent, reads and never answers.
class LoopbackResponder {
public:
    // Binds to port 0, so the kernel picks a free port and getsockname reads it back. If a step
    // fails, the port stays 0 and no thread starts, which is what a test's check of Port()
    // detects.
    LoopbackResponder(int delayMs, bool silent,
                      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        : m_delayMs(delayMs), m_silent(silent), m_reply(std::move(reply))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        // Started last, once the socket listens and the port is known. A client may connect before
        // the thread reaches accept4, because the backlog holds the connection.
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: the flag is set first, then shutdown wakes a thread blocked in accept4,
    // and the descriptor is closed only after the join, so Serve can't use a number that has been
    // given to another file.
    ~LoopbackResponder()
    {
        m_stop = true;
        shutdown(m_fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }

private:
    // Serves one connection at a time, so a delayed or silent exchange holds back the next client.
    void Serve()
    {
        while (!m_stop) {
            const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            // A single read is enough, since the reply does not depend on what was asked.
            char request[4096];
            (void)!recv(client, request, sizeof(request), 0);
            if (m_silent) {
                // recv gives 0 once the client has closed and -1 while nothing is waiting, so the
                // loop holds the connection open until the client gives up. Not blocking lets it
                // notice the stop flag within about 20 ms.
                while (!m_stop && recv(client, request, sizeof(request), MSG_DONTWAIT) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                // The delay begins after the request has come in, so it counts towards the round
                // trip. MSG_NOSIGNAL keeps a client that has already left from ending the test
                // process with SIGPIPE.
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
                (void)!send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            }
            close(client);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    int m_delayMs;
    bool m_silent;
    std::string m_reply;
    // Written by the destroying thread while Serve reads it, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

using Results = HttpProbe::HTTP_PROBE_RESULTS;
constexpr unsigned int kAll = 0x1F;

class HttpProbeTest : public TransportFixture {
protected:
    void SetUp() override
    {
        TransportFixture::SetUp();
        // A skip or fatal assertion in the base SetUp returns only from that function. Without
        // this check nginx would be started with certificates that may not exist.
        if (IsSkipped() || HasFatalFailure())
            return;
        NginxPeer::Options plain;
        plain.plainHttp = true;
        ASSERT_TRUE(m_plain.Start(m_pki, plain));
        ASSERT_TRUE(m_tls.Start(m_pki, {}));
    }

    NginxPeer m_plain;
    NginxPeer m_tls;
};

TEST_F(HttpProbeTest, MeasuresRoundTripsToEachCandidate)
{
    LoopbackResponder slow(300, false);
    ASSERT_GT(slow.Port(), 0);
    const PROXY_DATA direct;

    Results quick;
    // Here the candidate is a whole URL that carries its own port, and the port argument is 0. The
    // slow candidate below is a bare host with the port given separately.
    ASSERT_EQ(HttpProbe::SendHttpProbe(m_plain.Url("127.0.0.1", "/redirect", false), false, false, 0, "", 5, direct,
                                       kAll, quick),
              0);
    EXPECT_EQ(quick.status, 302u);
    EXPECT_EQ(quick.location, "/123456789");
    EXPECT_EQ(quick.curlCode, 0u);
    EXPECT_NE(quick.headers.find("HTTP/1.1 302"), std::string::npos);
    // The bound equals the slow listener's delay, so the two measurements can't overlap.
    EXPECT_LT(quick.elapsedMillis, 300u);
    // One GET with the probe's headers, and the redirect not followed.
    const std::vector<std::string> seen = m_plain.Requests("/redirect", 1);
    ASSERT_EQ(seen.size(), 1u);
    // The end of the log line reads version header, user agent, TLS protocol, method. "|1|-|-|GET"
    // thus means version 1, no User-Agent, no TLS and a GET, as nginx writes "-" for an absent
    // value.
    EXPECT_NE(seen[0].find("|1|-|-|GET"), std::string::npos) << seen[0];
    // Without a count, Requests returns the log as it stands and does not wait for a line that
    // should never come.
    EXPECT_TRUE(m_plain.Requests("/123456789").empty());

    Results delayed;
    ASSERT_EQ(HttpProbe::SendHttpProbe("127.0.0.1", false, false, static_cast<unsigned short>(slow.Port()), "", 5,
                                       direct, kAll, delayed),
              0);
    EXPECT_EQ(delayed.status, 200u);
    EXPECT_GE(delayed.elapsedMillis, 300u);
    EXPECT_LT(delayed.elapsedMillis, 5000u);
}

TEST_F(HttpProbeTest, ClassifiesWhatKeptEachCandidateFromAnswering)
{
    LoopbackResponder silent(0, true);
    // Nothing listens on this port, so the connection is refused at once and does not run into the
    // time limit.
    const int closed = LoopbackServer::FreePort();
    const PROXY_DATA direct;
    struct Case {
        const char* what;
        std::string host;
        bool secure;
        int port;
        long result;
        // libcurl's own numbers: 6 is an unresolved host, 7 a failed connection, 28 a timeout and
        // 60 a peer certificate that failed verification.
        unsigned int curlCode;
        // Only the silent row sets a floor: the probe gets a limit of one second, and 900 ms
        // leaves a little slack in the measurement.
        unsigned int atLeastMs;
    } cases[] = {
        {"no such name", "nonexistent.invalid", false, 80, HTTP_SESSION_ERROR_DNS_RESOLUTION, 6, 0},
        {"refused", "127.0.0.1", false, closed, HTTP_SESSION_ERROR_CANNOT_CONNECT, 7, 0},
        {"silent", "127.0.0.1", true, silent.Port(), HTTP_SESSION_ERROR_TIMEOUT, 28, 900},
        // The probe has no one to ask: the certificate is refused, yet the gateway answered.
        {"certificate", "127.0.0.1", true, m_tls.Port(), HTTP_SESSION_ERROR_UNTRUSTED_CERTIFICATE, 60, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Results results;
        EXPECT_EQ(HttpProbe::SendHttpProbe(c.host, c.secure, false, static_cast<unsigned short>(c.port), "", 1, direct,
                                           kAll, results),
                  c.result);
        EXPECT_EQ(results.curlCode, c.curlCode);
        EXPECT_GE(results.elapsedMillis, c.atLeastMs);
        EXPECT_LT(results.elapsedMillis, 10000u);
        // No HTTP response arrived in any row, even where the TCP connection was made, so the
        // status stays 0.
        EXPECT_EQ(results.status, 0u);
    }
}

TEST_F(HttpProbeTest, ProxyCredentialsGoWhole)
{
    const std::string user = "a.rather.long.proxy.user1"; // 25 characters
    SquidPeer squid;
    // squid checks the name and the password's hash and denies everyone else, so a shortened name
    // or password could not bring back the 200 expected below.
    ASSERT_TRUE(squid.Start(user, "pa55word-also-quite-long"));
    PROXY_DATA proxy;
    proxy.proxyServer = "127.0.0.1:" + std::to_string(squid.Port());
    proxy.proxyUser = user;
    proxy.proxyPassword = "pa55word-also-quite-long";
    Results results;
    ASSERT_EQ(HttpProbe::SendHttpProbe(m_plain.Url("127.0.0.1", "/ok", false), false, false, 0, "", 5, proxy, kAll,
                                       results),
              0);
    EXPECT_EQ(results.status, 200u);
    EXPECT_EQ(m_plain.Requests("/ok", 1).size(), 1u);
}

TEST_F(HttpProbeTest, SessionMovesToTheNextProxyOnlyWhenRetrying)
{
    TinyproxyPeer tinyproxy;
    ASSERT_TRUE(tinyproxy.Start());
    const std::string url = m_plain.Url("127.0.0.1", "/ok", false);
    // The dead port comes first and the working proxy second, so success is possible only by
    // moving on.
    const std::list<std::string> proxies = {"127.0.0.1:" + std::to_string(LoopbackServer::FreePort()),
                                            "127.0.0.1:" + std::to_string(tinyproxy.Port())};
    for (const bool retry : {false, true}) {
        long rc = -1;
        // A new session for each round starts again at the first proxy. The result code begins as
        // -1, so the check for 0 proves that the constructor set it.
        CHttpSessionCurl session(rc, url, "", proxies, "", "", "", "", 0, false, false,
                                 HTTP_CERT_TRUST_MODE_HEADEND_PROBE, "", nullptr, nullptr, 0x4000, nullptr, nullptr);
        ASSERT_EQ(rc, 0);
        ASSERT_EQ(session.OpenRequest(url, 0x3E, nullptr, HTTP_SESSION_VERB_GET), 0);
        unsigned int curlCode = 0;
        unsigned int status = 0;
        if (!retry) {
            EXPECT_EQ(session.SendRequest(curlCode, false, nullptr, 0, nullptr), HTTP_SESSION_ERROR_CANNOT_CONNECT);
            EXPECT_EQ(curlCode, 7u);
            continue;
        }
        EXPECT_EQ(session.SendRequest(curlCode, true, nullptr, 0, nullptr), 0);
        EXPECT_EQ(session.GetStatusCode(curlCode, &status), 0);
        EXPECT_EQ(status, 200u);
        char current[64];
        unsigned long length = sizeof(current);
        ASSERT_EQ(session.GetProxyServer(current, length), 0);
        // After the move the session must name the proxy that worked, not the first of the list.
        EXPECT_EQ(std::string(current), proxies.back());
    }
    // Counts both rounds together: the one without retry never got past the dead proxy, so only
    // one request reached nginx.
    EXPECT_EQ(m_plain.Requests("/ok", 1).size(), 1u);
}

TEST_F(HttpProbeTest, SessionRefusesOtherHostsAndDataOnGetAndAnswersInTwoPhases)
{
    const std::string url = m_plain.Url("127.0.0.1", "/redirect", false);
    long rc = -1;
    CHttpSessionCurl session(rc, url, "", {}, "", "", "", "", 0, false, false, HTTP_CERT_TRUST_MODE_HEADEND_PROBE, "",
                             nullptr, nullptr, 0x4000, nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    // The refusal leaves the session usable, since the next OpenRequest with the constructor's own
    // URL succeeds.
    EXPECT_EQ(session.OpenRequest("http://localhost/", 0x3E, nullptr, HTTP_SESSION_VERB_GET),
              HTTP_SESSION_ERROR_BAD_PARAMETER);
    ASSERT_EQ(session.OpenRequest(url, 0x3E, nullptr, HTTP_SESSION_VERB_GET), 0);
    unsigned int curlCode = 0;
    char data[] = "a=1";
    // The data is refused before anything is sent, as the empty log shows, and the open request
    // can still go out without data, with no second OpenRequest.
    EXPECT_EQ(session.SendRequest(curlCode, false, data, 3, nullptr), HTTP_SESSION_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(m_plain.Requests("/redirect").empty());
    ASSERT_EQ(session.SendRequest(curlCode, false, nullptr, 0, nullptr), 0);

    char location[32] = {};
    // One too few: "/123456789" has 10 characters and needs 11 with its terminator. The failed
    // call writes 11 into length, and the second call passes that same value as the buffer size.
    unsigned int length = 10;
    EXPECT_EQ(session.HttpQueryHeaders(curlCode, HTTP_SESSION_QUERY_LOCATION, location, &length, nullptr),
              HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 11u);
    ASSERT_EQ(session.HttpQueryHeaders(curlCode, HTTP_SESSION_QUERY_LOCATION, location, &length, nullptr), 0);
    EXPECT_EQ(std::string(location), "/123456789");
    unsigned int size = 0;
    EXPECT_EQ(session.GetContentLength(curlCode, &size), 0);
    EXPECT_EQ(session.HttpQueryHeaders(curlCode, HTTP_SESSION_QUERY_NOT_IMPLEMENTED, location, &length, nullptr),
              HTTP_SESSION_ERROR_NOT_IMPLEMENTED);
    unsigned long proxyLength = 0;
    // No proxy is configured, so the name is empty and the size asked for is 1, the terminator
    // alone.
    EXPECT_EQ(session.GetProxyServer(nullptr, proxyLength), HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(proxyLength, 1u);
}

TEST_F(HttpProbeTest, SessionTrimsHeaderValuesAndHasNoLengthForAChunkedReply)
{
    // The body is one chunk of three bytes followed by the zero chunk that ends it. The Location
    // value has blanks and tabs on both sides, which must be gone when it is queried.
    LoopbackResponder chunked(0, false,
                              "HTTP/1.1 302 Found\r\nLocation: \t /next \t\r\nTransfer-Encoding: chunked\r\n"
                              "Connection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    ASSERT_GT(chunked.Port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(chunked.Port()) + "/";
    long rc = -1;
    CHttpSessionCurl session(rc, url, "", {}, "", "", "", "", 0, false, false, HTTP_CERT_TRUST_MODE_HEADEND_PROBE, "",
                             nullptr, nullptr, 0x4000, nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(session.OpenRequest(url, 0x3E, nullptr, HTTP_SESSION_VERB_GET), 0);
    // Chosen before sending, so that the body is kept for GetDownloadedFile, which must return
    // "abc" without the chunk sizes.
    session.SetDownloadToBuffer(true);
    unsigned int curlCode = 0;
    ASSERT_EQ(session.SendRequest(curlCode, false, nullptr, 0, nullptr), 0);
    std::vector<unsigned char> body;
    EXPECT_EQ(session.GetDownloadedFile(body), 0);
    EXPECT_EQ(std::string(body.begin(), body.end()), "abc");

    // libcurl reports the unknown length as -1, which must not pass as a size.
    unsigned int length = 7;
    EXPECT_EQ(session.GetContentLength(curlCode, &length), HTTP_SESSION_ERROR_INSUFFICIENT_BUFFER);
    char location[32] = {};
    unsigned int size = sizeof(location);
    ASSERT_EQ(session.HttpQueryHeaders(curlCode, HTTP_SESSION_QUERY_LOCATION, location, &size, nullptr), 0);
    EXPECT_EQ(std::string(location), "/next");
}

} // namespace
