// The gateway transport against nginx over TLS on loopback: responses, the
// retry rule, cookies, bodies, address pinning, the request's query and the
// download file.
#include "http/CTransportCurlStatic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "TransportPeers.h"

namespace {

class CTransportCurlStaticTest : public TransportFixture {
protected:
    void SetUp() override
    {
        TransportFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_nginx.Start(m_pki, {}));
    }
    // A transport for the nginx at 127.0.0.1, whose certificate names that address.
    std::unique_ptr<CTransportCurlStatic> Transport(const std::string& path)
    {
        auto transport = NewTransport();
        EXPECT_EQ(transport->SetPeerURL(m_nginx.Url("127.0.0.1", path), true), 0);
        return transport;
    }

    NginxPeer m_nginx;
};

TEST_F(CTransportCurlStaticTest, OkKeepsBodyAndCookiesAndSendsTheTransportsHeaders)
{
    auto t = Transport("/ok");
    ASSERT_EQ(t->SetHttpUserAgent("Pellion Darwin_i386 1.0.0.0"), 0);
    ASSERT_EQ(t->AddRequestHeader("X-Corvane-Version", "1", true), 0);
    ASSERT_EQ(t->SendRequest(), 0);
    EXPECT_EQ(t->GetResponseHeader().getResponseCode(), "200");
    EXPECT_TRUE(t->GetResponseHeader().hasVeltraneHeader());
    EXPECT_EQ(Body(*t), "hello\n");
    EXPECT_EQ(t->GetPeerCertThumbprint(), m_pki.Sha1("server"));
    EXPECT_EQ(t->getCertConfirmReasons(), 0u);

    // The gateway's cookie comes back on the next request, beside the session cookie.
    ASSERT_EQ(t->SetGatrelCookie("tok3n"), 0);
    ASSERT_EQ(t->SetPeerURL(m_nginx.Url("127.0.0.1", "/cookie"), true), 0);
    ASSERT_EQ(t->SendRequest(), 0);
    EXPECT_NE(Body(*t).find("webvpn=abc"), std::string::npos) << Body(*t);
    EXPECT_NE(Body(*t).find("gatrel=tok3n"), std::string::npos) << Body(*t);

    const std::vector<std::string> seen = m_nginx.Requests("/ok", 1);
    ASSERT_EQ(seen.size(), 1u);
    // path|status|Host|SNI|Cookie|Expect|X-Corvane-Version|User-Agent|protocol|method
    EXPECT_EQ(seen[0].substr(0, seen[0].rfind('|', seen[0].rfind('|') - 1)),
              "/ok|200|127.0.0.1|-|-|-|1|Pellion Darwin_i386 1.0.0.0")
        << seen[0];
    // HTTP/1.1 over TLS 1.2 or 1.3, whatever libcurl would pick on its own.
    EXPECT_NE(seen[0].find("|TLSv1."), std::string::npos) << seen[0];
}

// A value bound for a request header with a CR, LF or NUL in it would end
// the line early and start a header of the sender's choosing: the request is
// refused before a byte leaves, whichever way the value came in.
TEST_F(CTransportCurlStaticTest, HeaderValuesWithLineBreaksOrNulNeverLeave)
{
    const std::string nul("1\0X-Injected: 1", 15);
    const struct {
        const char* name;
        std::function<long(CTransportCurlStatic&)> set;
    } cases[] = {
        {"CR in a header",
         [](CTransportCurlStatic& t) { return t.AddRequestHeader("X-Aggregate-Auth", "1\rX-Injected: 1", false); }},
        {"LF in a persistent header",
         [](CTransportCurlStatic& t) { return t.AddRequestHeader("X-Test", "1\nX-Injected: 1", true); }},
        {"NUL in a header", [&nul](CTransportCurlStatic& t) { return t.AddRequestHeader("X-Test", nul, false); }},
        {"LF in the user agent", [](CTransportCurlStatic& t) { return t.SetHttpUserAgent("agent\nX-Injected: 1"); }},
        {"CR in the group cookie", [](CTransportCurlStatic& t) { return t.SetGroupURLCookie("tg=0\rX-Injected: 1"); }},
        {"NUL in the session cookie", [&nul](CTransportCurlStatic& t) { return t.SetGatrelCookie(nul); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Transport("/ok");
        c.set(*t);
        EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_BAD_PARAMETER);
    }
    const std::string log = m_log->All();
    size_t refusals = 0;
    for (size_t at = log.find("holds a CR, LF or NUL; the request is not sent"); at != std::string::npos;
         at = log.find("holds a CR, LF or NUL; the request is not sent", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, std::size(cases));
    // A request sent after all of them is the first the server saw.
    auto clean = Transport("/cookie");
    ASSERT_EQ(clean->SendRequest(), 0);
    ASSERT_EQ(m_nginx.Requests("/cookie", 1).size(), 1u);
    EXPECT_EQ(Lines(m_nginx.AccessLog()).size(), 1u) << m_nginx.AccessLog();
}

TEST_F(CTransportCurlStaticTest, StatusesRetriesAndResults)
{
    struct Case {
        const char* path;
        long result;
        const char* code;
        size_t attempts;
        const char* body;
    } cases[] = {
        {"/redirect", 0, "302", 1, ""},
        {"/missing", CTRANSPORT_ERROR_HTTP_RETURNED_ERROR, "404", 1, ""},
        {"/bad", CTRANSPORT_ERROR_BAD_GATEWAY, "502", 4, ""},
        {"/busy", CTRANSPORT_ERROR_HTTP_RETURNED_ERROR, "503", 4, ""},
        // 503 three times, then 200: the fourth attempt's body.
        {"/seq", 0, "200", 4, "done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto t = Transport(c.path);
        EXPECT_EQ(t->SendRequest(), c.result);
        EXPECT_EQ(t->GetResponseHeader().getResponseCode(), c.code);
        EXPECT_EQ(m_nginx.Requests(c.path, c.attempts).size(), c.attempts);
        EXPECT_EQ(Body(*t), c.body);
    }
    auto redirected = Transport("/redirect");
    ASSERT_EQ(redirected->SendRequest(), 0);
    EXPECT_EQ(redirected->GetResponseHeader().getLocation(), "/123456789");
    EXPECT_TRUE(m_nginx.Requests("/123456789").empty()) << "a redirect was followed";

    // Nothing listens: one attempt.
    auto closed = NewTransport();
    ASSERT_EQ(closed->SetPeerURL("https://127.0.0.1:" + std::to_string(LoopbackServer::FreePort()) + "/", true), 0);
    EXPECT_EQ(closed->SendRequest(), CTRANSPORT_ERROR_CONNECT_FAILED);
}

std::atomic<uint32_t> g_fakeNow{0};
uint32_t TenSecondsPerReading() { return g_fakeNow.fetch_add(10000); }

TEST_F(CTransportCurlStaticTest, NoNewAttemptStartsAfterTheRetryWindow)
{
    // Each reading of the clock is ten seconds after the last: the third
    // reading (30 s) is past the window, so the third attempt is the last.
    CTransportCurlStatic::SetClockForTest(&TenSecondsPerReading);
    auto t = Transport("/busy");
    const long result = t->SendRequest();
    CTransportCurlStatic::SetClockForTest(nullptr);
    EXPECT_EQ(result, CTRANSPORT_ERROR_HTTP_RETURNED_ERROR);
    EXPECT_EQ(m_nginx.Requests("/busy", 3).size(), 3u);
}

TEST_F(CTransportCurlStaticTest, QueryIsBuiltPerRequestAndNeverLogged)
{
    auto t = Transport("/echo");
    ASSERT_EQ(t->SetRequestString("token=s3cr3t&x=1"), 0);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(t->SendRequest(), 0);
        EXPECT_EQ(Body(*t), "/echo?token=s3cr3t&x=1");
    }
    EXPECT_EQ(t->GetPeerURL(), m_nginx.Url("127.0.0.1", "/echo"));

    ASSERT_EQ(t->SetPeerURL(m_nginx.Url("127.0.0.1", "/missing"), true), 0);
    EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_HTTP_RETURNED_ERROR);
    const std::string log = m_log->All();
    EXPECT_NE(log.find("Send Request URL 'https://127.0.0.1:" + std::to_string(m_nginx.Port()) + "/missing'"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);

    // POST sends the string as the body; an empty body is refused unsent.
    auto post = Transport("/post");
    ASSERT_EQ(post->SetUseHttpGet(false), 0);
    EXPECT_EQ(post->SendRequest(), CTRANSPORT_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(m_nginx.Requests("/post").empty());
    ASSERT_EQ(post->SetRequestString("a=1"), 0);
    ASSERT_EQ(post->SendRequest(), 0);
    EXPECT_EQ(Body(*post), "POST");
}

// The install root's debug configuration, written before the fixture's
// logging front end reads it (only inside the test sandbox, whose /opt is a
// private tmpfs); null writes none.
class DebugLevelsFile {
protected:
    explicit DebugLevelsFile(const char* levels)
    {
        const char* sandbox = getenv("HVX_IN_SANDBOX");
        if (sandbox == nullptr || std::string(sandbox) != "1")
            return;
        std::filesystem::create_directories(std::filesystem::path(kPath).parent_path());
        unlink(kPath);
        if (levels != nullptr)
            WriteTextFile(kPath, levels);
    }
    ~DebugLevelsFile() { unlink(kPath); }

private:
    static constexpr const char* kPath = "/opt/veltrane/halvex/debuglogconfig.json";
};

struct TraceCase {
    const char* name;
    const char* levels;
    bool traced;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class CurlTraceTest : protected DebugLevelsFile,
                      public CTransportCurlStaticTest,
                      public ::testing::WithParamInterface<TraceCase> {
protected:
    CurlTraceTest() : DebugLevelsFile(GetParam().levels) {}
};

// libcurl's own text reaches the log at level 2 of the curl component only,
// and never its lines about cookies.
TEST_P(CurlTraceTest, LoggedAtLevelTwoOfTheCurlComponentOnlyAndNeverItsCookieLines)
{
    auto t = Transport("/ok");
    ASSERT_EQ(t->SendRequest(), 0);
    ASSERT_EQ(t->SetPeerURL(m_nginx.Url("127.0.0.1", "/cookie"), true), 0);
    ASSERT_EQ(t->SendRequest(), 0);
    ASSERT_NE(Body(*t).find("webvpn=abc"), std::string::npos) << Body(*t);
    const std::string log = m_log->All();
    EXPECT_EQ(log.find("curl_trace_cb") != std::string::npos, GetParam().traced) << log;
    EXPECT_EQ(log.find("Connected to 127.0.0.1") != std::string::npos, GetParam().traced) << log;
    EXPECT_EQ(log.find("webvpn"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Levels, CurlTraceTest,
                         ::testing::Values(TraceCase{"NoFile", nullptr, false},
                                           TraceCase{"CurlAtOne", R"({"vpn_curl": 1})", false},
                                           TraceCase{"OtherComponent", R"({"vpn_api": 3})", false},
                                           TraceCase{"CurlAtTwo", R"({"vpn_curl": 2})", true},
                                           TraceCase{"CurlAtThree", R"({"vpn_curl": 3})", true}),
                         [](const ::testing::TestParamInfo<TraceCase>& info) { return info.param.name; });

TEST_F(CTransportCurlStaticTest, Pkcs12BodyIsHandedOverWhole)
{
    auto t = Transport("/files/cert.p12");
    ASSERT_EQ(t->SendRequest(), 0);
    EXPECT_TRUE(t->GetResponseHeader().isContentTypePKCS12());
    CWipedBuffer taken = t->TakeResponseData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.data()), taken.size()), "not really a PKCS #12 file\n");
    EXPECT_TRUE(t->GetResponseData().empty());
    // The next request neither sees nor frees what was taken.
    ASSERT_EQ(t->SendRequest(), 0);
    EXPECT_EQ(taken.size(), 27u);
}

TEST_F(CTransportCurlStaticTest, PinnedAddressCarriesTheNameInHostAndSniAndIsDroppedAfterwards)
{
    long rc = 0;
    const CIPAddr loopback(rc, "127.0.0.1");
    auto t = NewTransport();
    ASSERT_EQ(t->SetPeerURL(m_nginx.Url("gw.test", "/ok"), true), 0);
    t->SetPeerAddress(loopback);
    ASSERT_EQ(t->SendRequest(), 0);
    const std::vector<std::string> seen = m_nginx.Requests("/ok", 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("/ok|200|gw.test|gw.test|", 0), 0u) << seen[0];

    // Once the server closed the connection, the name without the address
    // is unknown again: the pin did not stay behind.
    ASSERT_EQ(t->SetPeerURL(m_nginx.Url("gw.test", "/close"), true), 0);
    ASSERT_EQ(t->SendRequest(), 0);
    t->SetPeerAddress(CIPAddr());
    EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_HOST_RESOLUTION);
}

TEST_F(CTransportCurlStaticTest, PinIsDroppedAlsoWhenTheCertificateIsRefused)
{
    NginxPeer untrusted;
    ASSERT_TRUE(untrusted.Start(m_pki, {"selfsigned"}));
    long rc = 0;
    auto t = NewTransport();
    ASSERT_EQ(t->SetPeerURL(untrusted.Url("gw.test", "/ok"), true), 0);
    t->SetPeerAddress(CIPAddr(rc, "127.0.0.1"));
    EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_PEER_CERT);
    t->SetPeerAddress(CIPAddr());
    EXPECT_EQ(t->SendRequest(), CTRANSPORT_ERROR_HOST_RESOLUTION);
}

TEST_F(CTransportCurlStaticTest, DownloadFilesAreTheUsersOwnAndNeverLinks)
{
    ScopedTempDir dir;
    const std::string own = dir / "own";
    const std::string shared = dir / "shared";
    mkdir(own.c_str(), 0700);
    mkdir(shared.c_str(), 0700);
    chmod(shared.c_str(), 0777);
    WriteTextFile(dir / "target", "keep\n");
    symlink((dir / "target").c_str(), (own + "/link").c_str());

    struct Case {
        std::string path;
        bool opened;
    } cases[] = {
        {own + "/body.bin", true},
        {own + "/link", false},
        {shared + "/body.bin", false},
        {own + "/..", false},
        {own + "/", false},
    };
    for (const Case& c : cases) {
        auto t = Transport("/ok");
        EXPECT_EQ(t->SetFileDownloader(c.path), c.opened) << c.path;
        if (!c.opened)
            continue;
        EXPECT_FALSE(t->SetFileDownloader(c.path)) << "a second file while one is open";
        ASSERT_EQ(t->SendRequest(), 0);
        t->CloseFileDownloader();
        EXPECT_EQ(ReadAll(c.path), "hello\n");
        struct stat info {};
        ASSERT_EQ(stat(c.path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(ReadAll(dir / "target"), "keep\n");
}

TEST_F(CTransportCurlStaticTest, TimeoutsAddUpAndHttpsIsAlwaysTheScheme)
{
    auto t = NewTransport();
    ASSERT_EQ(t->SetConnectTimeout(8), 0);
    ASSERT_EQ(t->SetReceiveTimeout(30), 0);
    EXPECT_EQ(t->GetReceiveTimeout(), 38);
    ASSERT_EQ(t->SetPeerURL("http://127.0.0.1:" + std::to_string(m_nginx.Port()) + "/ok", true), 0);
    EXPECT_EQ(t->GetPeerURL(), m_nginx.Url("127.0.0.1", "/ok"));
    ASSERT_EQ(t->SendRequest(), 0);
}

} // namespace

// A body is bounded by where it goes: kept in memory only up to the
// document limit (inflated bytes counted), written to a download file up to
// the file limit; and only the content encodings the transport asked for,
// one at a time, are taken.
TEST_F(CTransportCurlStaticTest, BodiesAreBoundedByKindAndOnlyAskedEncodingsAreTaken)
{
    std::string output;
    const std::string big = m_nginx.FilePath("big.bin");
    ASSERT_EQ(RunBounded("head -c 5242880 /dev/zero > '" + big + "' && printf 'hello\\n' | gzip -c > '" +
                             m_nginx.FilePath("hello.gz") + "' && head -c 67108864 /dev/zero | gzip -c > '" +
                             m_nginx.FilePath("bomb.gz") + "'",
                         output),
              0)
        << output;

    struct Case {
        const char* path;
        long result;
        const char* body; // null: not checked
    } const cases[] = {
        {"/gzipped", 0, "hello\n"},
        {"/files/big.bin", CTRANSPORT_ERROR_PARSE_RESPONSE, nullptr},
        {"/bomb", CTRANSPORT_ERROR_PARSE_RESPONSE, nullptr},
        {"/brotli", CTRANSPORT_ERROR_PARSE_RESPONSE, nullptr},
        {"/stacked", CTRANSPORT_ERROR_PARSE_RESPONSE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto t = Transport(c.path);
        EXPECT_EQ(t->SendRequest(), c.result);
        if (c.body != nullptr) {
            EXPECT_EQ(Body(*t), c.body);
        }
    }

    // The same large body to a file: written as it arrives, whole.
    ScopedTempDir dir;
    const std::string folder = dir / "own";
    mkdir(folder.c_str(), 0700);
    auto t = Transport("/files/big.bin");
    ASSERT_TRUE(t->SetFileDownloader(folder + "/big.bin"));
    ASSERT_EQ(t->SendRequest(), 0);
    t->CloseFileDownloader();
    struct stat info {};
    ASSERT_EQ(stat((folder + "/big.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 5242880);
    EXPECT_EQ(t->GetResponseData().size(), 0u) << "a download is not kept in memory";
}
