// Sequential HTTPS requests to nginx on loopback through the gateway transport
// (constructed for each sample), beside libcurl in this process fetching the
// same URLs in sequence on a new handle for each sample, measured in the same
// run with the samples interleaved (wall and processor time). Two shapes:
// 100 requests over one connection (one handshake, then keep-alive, as the
// transport does), and the login's: 20 requests that each close their
// connection ("Connection: close"), so each pays a handshake. Beside the
// times it prints how many certificate objects each side's keep-alive sample
// made (OpenSSL counts every one it decodes), since its one handshake should
// decode the server's certificate once. The transport trusts the machine's CA
// certificates (their own set kept, the test CA added, unless
// HVX_BENCH_CA=test lays the test CA alone) and reads the install root, so
// the program runs itself inside hvx-sandbox (tests/sandbox).
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CurlBaseline.h"
#include "LoopbackServer.h"
#include "Replay.h"
#include "SandboxBench.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "TrustedMachineCa.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "http/CTransportCurlStatic.h"

namespace {

using Clock = std::chrono::steady_clock;

// A shape of the requests of one sample.
struct Shape {
    int requests;
    bool closeEach; // "Connection: close" on every request
};
constexpr Shape kKeepAlive{100, false};
constexpr Shape kLoginShape{20, true};

// Every certificate object OpenSSL makes, in whatever library or thread:
// the constructor of each calls the ex_data allocator registered here.
std::atomic<long> g_certificatesMade{0};

void CountCertificate(void*, void*, CRYPTO_EX_DATA*, int, long, void*) { ++g_certificatesMade; }

// The certificates made by each side's samples.
struct MadeCounts {
    std::vector<double> transport;
    std::vector<double> libcurl;
};

template <class Op>
double Counted(std::vector<double>& made, Op&& op)
{
    const long before = g_certificatesMade.load();
    const double result = op();
    made.push_back(static_cast<double>(g_certificatesMade.load() - before));
    return result;
}

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

std::string Url(int port, int index)
{
    return "https://127.0.0.1:" + std::to_string(port) + "/bench/" + std::to_string(index);
}

// The transport's side: a new transport, then the requests in turn.
double MeasureTransport(int port, Shape shape)
{
    const Clock::time_point start = Clock::now();
    long rc = 0;
    CTransportCurlStatic transport(rc);
    if (rc == 0 && shape.closeEach)
        rc = transport.AddRequestHeader("Connection", "close", true);
    for (int i = 0; rc == 0 && i < shape.requests; ++i) {
        rc = transport.SetPeerURL(Url(port, i), true);
        if (rc == 0)
            rc = transport.SendRequest();
        // A sample counts only when nginx answered each request itself.
        if (rc == 0 && (transport.GetResponseHeader().getResponseCode() != "200" ||
                        transport.GetResponseData().size() != 3))
            rc = -1;
    }
    return rc == 0 ? NsSince(start) : -1.0;
}

// libcurl's side: a new handle, then the same requests in turn.
double MeasureLibcurl(CurlBaseline& baseline, int port, Shape shape)
{
    const Clock::time_point start = Clock::now();
    CURL* curl = baseline.NewHandle();
    curl_slist* headers = shape.closeEach ? curl_slist_append(nullptr, "Connection: close") : nullptr;
    bool ok = curl != nullptr && (!shape.closeEach || (headers != nullptr &&
                                                       curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK));
    std::string body;
    for (int i = 0; ok && i < shape.requests; ++i)
        ok = curl_easy_setopt(curl, CURLOPT_URL, Url(port, i).c_str()) == CURLE_OK &&
             PerformCollecting(curl, body, 3);
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return ok ? NsSince(start) : -1.0;
}

} // namespace

int main(int, char** argv)
{
    const std::string program = WithCaSet("transport_requests");
    const std::string loginProgram = WithCaSet("transport_requests (login's shape: a new connection per request)");
    const Comparison what{program.c_str(), "100 requests through the transport",
                          "libcurl in this process with the same 100 URLs", Comparison::MeasuredAtMost, 1.1};
    const Comparison login{loginProgram.c_str(), "20 requests through the transport, each closing",
                           "libcurl in this process with the same 20 requests", Comparison::MeasuredAtMost, 1.1};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    TestCertificates pki;
    if (!pki.Make("ca", TestCertRecipe::Ca("/CN=Bench Root")) ||
        !pki.Make("server", TestCertRecipe::Leaf("/CN=bench", "ca", TestCertificates::Server("bench,IP:127.0.0.1"),
                                               "rsa:2048")))
        return Report(what, {}, false);

    // The test CA among the machine's CA certificates, in this namespace only.
    TrustedMachineCa trust(pki.Path("ca.pem"), "bench-ca.pem",
                           MachineCaSetKept() ? TrustedMachineCa::MachineSetKept : TrustedMachineCa::TestCaAlone);
    if (!trust.Ready())
        return Report(what, {}, false);

    ScopedTempDir dir;
    const std::string d = dir.path();
    const int port = LoopbackServer::FreePort();
    WriteTextFile(d + "/nginx.conf",
                  "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
                      "/error.log;\nevents {}\nhttp {\n access_log off;\n client_body_temp_path " + d +
                      "/body;\n proxy_temp_path " + d + "/proxy;\n fastcgi_temp_path " + d +
                      "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " + d +
                      "/scgi;\n keepalive_requests 1000;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                      " ssl;\n  ssl_certificate " + pki.Path("server.pem") + ";\n  ssl_certificate_key " +
                      pki.Path("server.key") + ";\n  location /bench/ { return 200 \"ok\\n\"; }\n }\n}\n");
    LoopbackServer nginx;
    if (!nginx.Start("nginx -e " + d + "/error.log -p " + d + " -c " + d + "/nginx.conf", port, d + "/out.log", 600))
        return Report(what, {}, false);

    CStoragePath* paths = nullptr;
    PreferenceMgr* preferences = nullptr;
    Samples samples;
    Samples loginSamples;
    MadeCounts made;
    bool completed = false;
    bool loginCompleted = false;
    if (CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, &CountCertificate, nullptr, nullptr) < 0)
        return Report(what, {}, false);
    CurlBaseline baseline;
    if (baseline.Ready() && CStoragePath::CreateSingletonInstance(paths) == 0 &&
        PreferenceMgr::createSingletonInstance(preferences, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}) == 0) {
        completed = Interleave(
            15, 2,
            [&] { return WithCpu([&] { return Counted(made.transport, [&] { return MeasureTransport(port, kKeepAlive); }); }); },
            [&] { return WithCpu([&] { return Counted(made.libcurl, [&] { return MeasureLibcurl(baseline, port, kKeepAlive); }); }); },
            samples);
        loginCompleted = completed && Interleave(
                                          15, 2, [&] { return WithCpu([&] { return MeasureTransport(port, kLoginShape); }); },
                                          [&] { return WithCpu([&] { return MeasureLibcurl(baseline, port, kLoginShape); }); },
                                          loginSamples);
    }
    if (preferences != nullptr)
        preferences->releaseInstance();
    if (paths != nullptr)
        paths->releaseInstance();
    nginx.Stop();
    if (completed)
        std::printf("%s: certificates decoded per keep-alive sample (one handshake), median: transport %.0f, "
                    "libcurl %.0f\n",
                    program.c_str(), Median(made.transport), Median(made.libcurl));
    const int status = Report(what, samples, completed);
    return std::max(status, Report(login, loginSamples, loginCompleted));
}
