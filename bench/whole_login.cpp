// One whole login as a user runs it: an `hvxcli connect` process against
// gateway-sim's login and hvx-agent-sim, from its start until it exits at
// Connected, beside the least that such a login has to do: one curl process
// sending the same two POSTs, plus a bare IPC attach (with its own key
// exchange) in a fresh process. Samples interleaved in one run; the ratio is
// printed without a target. The simulator takes port 29754 and the gateway's
// CA goes among the machine's CA certificates, so the program runs itself
// inside hvx-sandbox (tests/sandbox).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "BareAttach.h"
#include "BenchSupport.h"
#include "LoginPeers.h"
#include "SandboxBench.h"

namespace {

// One login with hvxcli; the tunnel is taken down again, unmeasured, so that
// the next sample starts from Disconnected. A connect the agent refuses
// while it still walks the last tunnel down is asked again.
double MeasureCli(const std::string& host)
{
    double ns = -1.0;
    for (int attempt = 0; ns < 0 && attempt < 5; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        ns = TimeProcess({HVX_CLI, "connect", host, "alice", LoginPeers::PASSWORD});
    }
    if (ns < 0 || TimeProcess({HVX_CLI, "disconnect"}) < 0) {
        std::fprintf(stderr, "whole_login: hvxcli failed\n");
        return -1.0;
    }
    return ns;
}

} // namespace

int main(int, char** argv)
{
    const Comparison what{"whole_login", "hvxcli connect to Connected",
                          "curl process with the same POSTs + bare IPC attach", Comparison::NoTarget, 0};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    std::fflush(stdout);
    LoginPeers peers;
    if (!peers.Start())
        return Report(what, {}, false);

    // One login first: curl replays the requests it sent.
    Samples samples;
    bool completed = false;
    if (MeasureCli(peers.Host()) >= 0 && peers.WriteReplay()) {
        const std::string config = peers.Folder() / "curl.conf";
        completed = Interleave(
            11, 1, [&] { return MeasureCli(peers.Host()); },
            [&] {
                const double curl = TimeCurl(config);
                const double attach = InFreshProcess([] { return MeasureBareFirst(); });
                return curl < 0 || attach < 0 ? -1.0 : curl + attach;
            },
            samples);
    }
    return Report(what, samples, completed);
}
