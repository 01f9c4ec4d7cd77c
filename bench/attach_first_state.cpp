// From attach to the first StateCB, against hvx-agent-sim, beside a raw
// attach on a socket of its own with its own key exchange (RawAttach.h:
// nothing of the library), measured in the same run with the samples
// interleaved. Both sides in the same process model: the library exchanges
// on the IPC thread each attach starts while the caller waits, so the raw
// attach runs on a thread started for it too. The client is constructed
// before the clock starts: the raw attach constructs nothing, and
// construction (preferences, policy, the process's TLS set-up) is not attach
// work. Lines: the first attach of a fresh process (each side in a child of
// its own forked before anything of the library was made, each side's
// process set-up done before its clock starts), attaches repeated in one
// process (wall, and the processor time of this process over the same
// stretch: the library's attach starts three threads, the notification, IPC
// and connect threads, where the raw one starts one), and, without a target,
// the same against a raw attach on the calling thread, which starts no
// thread at all. The simulator takes port
// 29754, so the program runs itself inside hvx-sandbox (tests/sandbox), where
// /opt is private too.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PumpedClient.h"
#include "RawAttach.h"
#include "SandboxBench.h"
#include "api/ClientIfc.h"
#include "apitypes/ApiUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// The application: a flag for the first state.
class BenchClient : public PumpedClient {
public:
    bool StateSeen() const { return m_stateSeen; }

protected:
    void StateCB(VPNState, VPNSubState, std::string) override { m_stateSeen = true; }

private:
    bool m_stateSeen = false;
};

// The attach's wall time and the processor time of this process meanwhile.
Cost MeasureClient()
{
    auto client = std::make_unique<BenchClient>();
    const double cpuStart = ProcessCpuNs();
    const Clock::time_point start = Clock::now();
    if (!client->attach(CLIENT_TYPE_CLI, true, true))
        return Cost{-1.0, 0};
    if (!client->PumpUntil([&] { return client->StateSeen(); }))
        return Cost{-1.0, 0};
    const Cost cost{NsSince(start), ProcessCpuNs() - cpuStart};
    client->detach();
    return cost;
}

// Starts the simulator and waits for its ready line; its pid, or -1.
pid_t StartSim(const std::string& folder)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    const std::string log = folder + "/frames.jsonl";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execl(HVX_AGENT_SIM_PATH, HVX_AGENT_SIM_PATH, "--log", log.c_str(), "--lifetime-ms", "600000", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    char chunk[256];
    ssize_t got;
    while (seen.find("ready") == std::string::npos && (got = read(out[0], chunk, sizeof(chunk))) > 0)
        seen.append(chunk, static_cast<size_t>(got));
    close(out[0]);
    return seen.find("ready") != std::string::npos ? pid : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const Comparison what{"attach_first_state", "attach to first StateCB", "raw attach on its own thread",
                          Comparison::MeasuredAtMost, 1.5, 2.0};
    const Comparison first{"attach_first_state (first attach of a fresh process)", "attach to first StateCB",
                           "raw attach on its own thread in a fresh process", Comparison::MeasuredAtMost, 1.2};
    const Comparison inline_{"attach_first_state (no thread on the raw side)", "attach to first StateCB",
                             "raw attach on the calling thread", Comparison::NoTarget, 0};
    if (!OptIsPrivate()) {
        // The port and the install root of the machine stay untouched.
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(what, {}, false);
    }
    (void)argc;
    // Children exit without running this process's exit handlers.
    std::fflush(stdout);
    // No program can show a code signature here: the local policy lets this one attach.
    std::filesystem::create_directories("/opt/veltrane/halvex");
    std::ofstream("/opt/veltrane/halvex/PellionLocalPolicy.xml")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
           "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
           "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n</PellionLocalPolicy>\n";
    char folderTemplate[] = "/tmp/hvx-bench-XXXXXX";
    const char* folder = mkdtemp(folderTemplate);
    const pid_t sim = folder != nullptr ? StartSim(folder) : -1;

    // The fresh-process samples first, while this process has made nothing.
    Samples firstSamples;
    const bool firstCompleted =
        sim > 0 && Interleave(
                       30, 1, [] { return InFreshProcess([] { return MeasureClient().wallNs; }).wallNs; },
                       [] {
                           return InFreshProcess([] {
                               // What the library's construction did for its side.
                               OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG,
                                                   nullptr);
                               return MeasureRawAttachOnThread();
                           }).wallNs;
                       },
                       firstSamples);

    Samples samples;
    const bool completed =
        sim > 0 && Interleave(
                       30, 3, [] { return MeasureClient(); },
                       [] { return WithCpu([] { return MeasureRawAttachOnThread(); }); }, samples);
    Samples inlineSamples;
    const bool inlineCompleted = completed && Interleave(30, 0, [] { return MeasureClient().wallNs; },
                                                         [] { return MeasureRawAttach(); }, inlineSamples);
    if (sim > 0) {
        kill(sim, SIGTERM);
        waitpid(sim, nullptr, 0);
    }
    if (folder != nullptr)
        std::filesystem::remove_all(folder);
    const int firstStatus = Report(first, firstSamples, firstCompleted);
    const int status = std::max(firstStatus, Report(what, samples, completed));
    return std::max(status, Report(inline_, inlineSamples, inlineCompleted));
}
