// One whole login as an application runs it: a fresh process of an
// event-model client of the shared library (app/login_app.cpp) against
// gateway-sim's login and hvx-agent-sim, from its start until it sees
// Connected, beside the least such a login has to do: one process
// (app/raw_login.cpp) that attaches raw with its own key exchange, sends the
// connect-host notice and reads its answer, and sends the same two POSTs with
// libcurl and the library's TLS settings (versions, suites, ciphers, no
// session reuse, HTTP/1.1), reading the machine's CA bundle once for both
// handshakes. The simulator puts Connected right after Connecting, so neither
// side has its walk between the two. Samples interleaved in one run, wall
// and processor time, each side up to the line it writes when done.
//
// A last line sets the peak resident memory of `hvxcli connect` to Connected
// on the default path (no local policy: hvxcli's signature checked as it
// attaches, the installed downloader, a signed stand-in, checked and run, the
// tunnel brought up after its arguments) beside that of one curl process with
// the same POSTs, each the median of a few runs.
//
// The simulator takes port 29754 and the gateway's CA goes among the
// machine's CA certificates, so the program runs itself inside hvx-sandbox
// (tests/sandbox).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "InstalledDownloaderStandIn.h"
#include "LoginPeers.h"
#include "SandboxBench.h"
#include "http/CTransportCurlStatic.h"

namespace {

constexpr long kRssTargetKb = 20 * 1000;

// One login of the application up to Connected, its tunnel taken down again
// (unmeasured) so the next sample starts from Disconnected.
Cost MeasureApp(const std::string& host)
{
    const ProcessRun run = RunProcess({HVX_LOGIN_APP, host, "alice"}, std::string(LoginPeers::PASSWORD) + "\n",
                                      {"connected "});
    if (run.wallNs < 0) {
        std::fprintf(stderr, "whole_login: the login application failed\n");
        return Cost{-1.0, 0};
    }
    return Cost{run.marks[0].ns, std::strtod(run.marks[0].rest.c_str(), nullptr)};
}

// One run of the baseline program, up to the line it writes when done.
Cost MeasureBaseline(const std::string& host, const std::string& folder)
{
    const ProcessRun run = RunProcess({HVX_RAW_LOGIN, host, folder, LoginPeers::PROFILE,
                                       CTransportCurlStatic::CIPHER_LIST, CTransportCurlStatic::TLS13_SUITES},
                                      "", {"done "});
    if (run.wallNs < 0) {
        std::fprintf(stderr, "whole_login: the baseline program failed\n");
        return Cost{-1.0, 0};
    }
    return Cost{run.marks[0].ns, std::strtod(run.marks[0].rest.c_str(), nullptr)};
}

// The median peak resident memory (kB) of a few runs of words, with the
// tunnel taken down after each where the words bring it up, and check()
// holding after each run; 0 on failure.
long MedianPeakRssKb(const std::vector<std::string>& words, bool disconnect,
                     const std::function<bool()>& check = [] { return true; })
{
    std::vector<double> peaks;
    for (int i = 0; i < 5; ++i) {
        const ProcessRun run = RunProcess(words);
        if (run.wallNs < 0 || !check() || (disconnect && TimeProcess({HVX_CLI, "disconnect"}) < 0))
            return 0;
        peaks.push_back(static_cast<double>(run.peakRssKb));
    }
    return static_cast<long>(Median(peaks));
}

// hvxcli connect's peak resident memory on the default path against the
// target, beside curl's for the same POSTs; true when the target is met.
bool ReportPeakRss(const std::string& host, const std::string& config, const std::string& folder)
{
    // The default local policy, and the signed downloader stand-in installed.
    std::filesystem::remove(installroot::kRoot + "/PellionLocalPolicy.xml");
    const std::string record = folder + "/downloader-argv";
    InstalledDownloaderStandIn downloader(record, folder + "/downloader-running");
    // Each run must have run the downloader, which wrote its arguments.
    const auto ranDownloader = [&] { return std::filesystem::remove(record); };
    const long cli = downloader.Ready()
                         ? MedianPeakRssKb({HVX_CLI, "connect", host, "alice", LoginPeers::PASSWORD}, true, ranDownloader)
                         : 0;
    const long curl = MedianPeakRssKb({"curl", "--config", config}, false);
    if (cli == 0 || curl == 0) {
        std::printf("whole_login, peak resident memory: run failed%s%s\n", downloader.Ready() ? "" : ": ",
                    downloader.Output().c_str());
        return false;
    }
    const bool met = cli <= kRssTargetKb;
    std::printf("whole_login, peak resident memory (median of 5): `hvxcli connect %s alice ***` to Connected on the "
                "default path (signature checked, downloader run) %.1f MB (target <= %.0f MB), "
                "`curl --config curl.conf` with the same POSTs %.1f MB; ratio %.2f; target %s\n",
                host.c_str(), cli / 1000.0, kRssTargetKb / 1000.0, curl / 1000.0, static_cast<double>(cli) / curl,
                met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

} // namespace

int main(int, char** argv)
{
    const std::string program = WithCaSet("whole_login");
    const Comparison what{program.c_str(), "login application start to Connected",
                          "one process: raw attach, connect-host notice, the same POSTs with libcurl",
                          Comparison::MeasuredAtMost, 1.0, 0.8};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    std::fflush(stdout);
    LoginPeers peers;
    const std::string folder = peers.Folder().path();
    // The downloader's signal is used by the default path's runs only.
    if (!peers.Start({"--state", "4", "--start-answer", "at-once", "--downloader-signal",
                      folder + "/downloader-running"}))
        return Report(what, {}, false);

    // One login first: the baseline replays the requests it sent, and curl
    // (for the memory line) with the library's TLS settings.
    Samples samples;
    bool completed = false;
    const std::string config = peers.Folder() / "curl.conf";
    if (MeasureApp(peers.Host()).wallNs >= 0 &&
        peers.WriteReplay({"tlsv1.2", "tls-max = \"1.3\"",
                           std::string("ciphers = \"") + CTransportCurlStatic::CIPHER_LIST + "\"",
                           std::string("tls13-ciphers = \"") + CTransportCurlStatic::TLS13_SUITES + "\"",
                           "no-sessionid"})) {
        completed = Interleave(
            11, 1, [&] { return MeasureApp(peers.Host()); }, [&] { return MeasureBaseline(peers.Host(), folder); },
            samples);
    }
    const int status = Report(what, samples, completed);
    const bool rssMet = completed && ReportPeakRss(peers.Host(), config, folder);
    return status != 0 ? status : (rssMet ? 0 : 1);
}
