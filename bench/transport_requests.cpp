// 100 sequential HTTPS requests to nginx on loopback through the gateway
// transport (constructed for each sample), beside libcurl in this process
// fetching the same 100 URLs in sequence on a new handle for each sample
// (one handshake, then keep-alive, as the transport does), measured in the
// same run with the samples interleaved. Beside the times it prints how many
// certificate objects each side's sample made (OpenSSL counts every one it
// decodes), since the one handshake of a sample should decode the server's
// certificate once. The transport trusts the machine's CA certificates and reads
// the install root, so the program runs itself inside
// hvx-sandbox (tests/sandbox), where the test CA goes into a private CA folder.
#include <limits.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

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
#include "SandboxBench.h"
#include "LoopbackServer.h"
#include "ScopedTempDir.h"
#include "TestCertificates.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "net/CTransportCurlStatic.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRequests = 100;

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
double MeasureTransport(int port)
{
    const Clock::time_point start = Clock::now();
    long rc = 0;
    CTransportCurlStatic transport(rc);
    for (int i = 0; rc == 0 && i < kRequests; ++i) {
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
double MeasureLibcurl(CurlBaseline& baseline, int port)
{
    const Clock::time_point start = Clock::now();
    CURL* curl = baseline.NewHandle();
    bool ok = curl != nullptr;
    std::string body;
    for (int i = 0; ok && i < kRequests; ++i)
        ok = curl_easy_setopt(curl, CURLOPT_URL, Url(port, i).c_str()) == CURLE_OK &&
             CurlBaseline::Perform(curl, body, 3);
    if (curl != nullptr)
        curl_easy_cleanup(curl);
    return ok ? NsSince(start) : -1.0;
}

} // namespace

int main(int, char** argv)
{
    const Comparison what{"transport_requests", "100 requests through the transport",
                          "libcurl in this process with the same 100 URLs", Comparison::MeasuredAtMost, 1.1};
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
    char resolved[PATH_MAX];
    const std::string machine = realpath(X509_get_default_cert_dir(), resolved) != nullptr ? resolved : "";
    std::string output;
    if (machine.empty() || mount("hvx-bench-ca", machine.c_str(), "tmpfs", 0, "size=1048576,mode=0755") != 0)
        return Report(what, {}, false);
    std::filesystem::copy_file(pki.Path("ca.pem"), machine + "/bench-ca.pem");
    if (RunBounded("openssl rehash '" + machine + "' 2>&1", output) != 0)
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
    MadeCounts made;
    bool completed = false;
    if (CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_X509, 0, nullptr, &CountCertificate, nullptr, nullptr) < 0)
        return Report(what, {}, false);
    CurlBaseline baseline;
    if (baseline.Ready() && CStoragePath::CreateSingletonInstance(paths) == 0 &&
        PreferenceMgr::createSingletonInstance(preferences, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}) == 0) {
        completed = Interleave(
            15, 2, [&] { return Counted(made.transport, [&] { return MeasureTransport(port); }); },
            [&] { return Counted(made.libcurl, [&] { return MeasureLibcurl(baseline, port); }); }, samples);
    }
    if (preferences != nullptr)
        preferences->releaseInstance();
    if (paths != nullptr)
        paths->releaseInstance();
    nginx.Stop();
    umount2(machine.c_str(), MNT_DETACH);
    if (completed)
        std::printf("transport_requests: certificates decoded per sample (one handshake), median: transport %.0f, "
                    "libcurl %.0f\n",
                    Median(made.transport), Median(made.libcurl));
    return Report(what, samples, completed);
}
