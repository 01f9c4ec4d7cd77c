// One whole login as an application runs it: a fresh process of an
// event-model client of the shared library (app/login_app.cpp) against
// gateway-sim's login and hvx-agent-sim, from its start until it sees
// Connected, beside the least such a login has to do: one curl process
// sending the same two POSTs with the library's TLS settings (versions,
// suites, ciphers, no session reuse, HTTP/1.1), plus a raw attach with its own
// key exchange in a fresh process. The simulator puts Connected right after
// Connecting, so neither side has its walk between the two. Samples
// interleaved in one run, wall and processor time.
//
// A last line sets the peak resident memory of `hvxcli connect` to Connected
// beside that of the curl process, each the median of a few runs.
//
// The simulator takes port 29754 and the gateway's CA goes among the
// machine's CA certificates, so the program runs itself inside hvx-sandbox
// (tests/sandbox).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "LoginPeers.h"
#include "RawAttach.h"
#include "SandboxBench.h"
#include "http/CTransportCurlStatic.h"

namespace {

constexpr long kRssTargetKb = 20 * 1000;

// One login of the application up to Connected, its tunnel taken down again
// (unmeasured) so the next sample starts from Disconnected.
Cost MeasureApp(const std::string& host)
{
    const ProcessRun run = RunProcess({HVX_LOGIN_APP, host, "alice"}, std::string(LoginPeers::PASSWORD) + "\n",
                                      "connected ");
    if (run.wallNs < 0) {
        std::fprintf(stderr, "whole_login: the login application failed\n");
        return Cost{-1.0, 0};
    }
    return Cost{run.markNs, std::strtod(run.markRest.c_str(), nullptr)};
}

Cost MeasureBaseline(const std::string& config)
{
    const ProcessRun curl = RunProcess({"curl", "--config", config});
    const Cost attach = InFreshProcess([] { return MeasureRawAttach(); });
    if (curl.wallNs < 0 || attach.wallNs < 0) {
        std::fprintf(stderr, "whole_login: %s failed\n", curl.wallNs < 0 ? "curl" : "the raw attach");
        return Cost{-1.0, 0};
    }
    return Cost{curl.wallNs + attach.wallNs, curl.cpuNs + attach.cpuNs};
}

// The median peak resident memory (kB) of a few runs of words, with the
// tunnel taken down after each where the words bring it up; 0 on failure.
long MedianPeakRssKb(const std::vector<std::string>& words, bool disconnect)
{
    std::vector<double> peaks;
    for (int i = 0; i < 5; ++i) {
        const ProcessRun run = RunProcess(words);
        if (run.wallNs < 0 || (disconnect && TimeProcess({HVX_CLI, "disconnect"}) < 0))
            return 0;
        peaks.push_back(static_cast<double>(run.peakRssKb));
    }
    return static_cast<long>(Median(peaks));
}

// hvxcli connect's peak resident memory against the target, beside curl's
// for the same POSTs; true when the target is met.
bool ReportPeakRss(const std::string& host, const std::string& config)
{
    const long cli = MedianPeakRssKb({HVX_CLI, "connect", host, "alice", LoginPeers::PASSWORD}, true);
    const long curl = MedianPeakRssKb({"curl", "--config", config}, false);
    if (cli == 0 || curl == 0) {
        std::printf("whole_login, peak resident memory: run failed\n");
        return false;
    }
    const bool met = cli <= kRssTargetKb;
    std::printf("whole_login, peak resident memory (median of 5): `hvxcli connect %s alice ***` to Connected "
                "%.1f MB (target <= %.0f MB), `curl --config curl.conf` with the same POSTs %.1f MB; "
                "ratio %.2f; target %s\n",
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
                          "curl process with the same POSTs + raw attach", Comparison::MeasuredAtMost, 1.3};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    std::fflush(stdout);
    LoginPeers peers;
    if (!peers.Start({"--state", "4", "--start-answer", "at-once"}))
        return Report(what, {}, false);

    // One login first: curl replays the requests it sent, with the
    // library's TLS settings.
    Samples samples;
    bool completed = false;
    const std::string config = peers.Folder() / "curl.conf";
    if (MeasureApp(peers.Host()).wallNs >= 0 &&
        peers.WriteReplay({"tlsv1.2", "tls-max = \"1.3\"",
                           std::string("ciphers = \"") + CTransportCurlStatic::CIPHER_LIST + "\"",
                           std::string("tls13-ciphers = \"") + CTransportCurlStatic::TLS13_SUITES + "\"",
                           "no-sessionid"})) {
        completed = Interleave(
            11, 1, [&] { return MeasureApp(peers.Host()); }, [&] { return MeasureBaseline(config); }, samples);
    }
    const int status = Report(what, samples, completed);
    const bool rssMet = completed && ReportPeakRss(peers.Host(), config);
    return status != 0 ? status : (rssMet ? 0 : 1);
}
