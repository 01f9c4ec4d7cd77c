// hvx-agent-sim: the agent service's side of the IPC, for tests.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "agent-sim/AgentSim.h"
#include "foundation/CAppLog.h"

namespace {
// A signal handler may safely write only a type like this one, and volatile makes the loop in main
// read it afresh on each pass. Nothing sets it back to 0, so a stop request is final.
volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// The library's own records go to standard error, next to the simulator's.
class StderrLogger : public ILogger {
public:
    long Log(Logging::Severity, const char* text, const char*, Logging::MessageID, Logging::DebugImportance) override
    {
        std::fprintf(stderr, "%s\n", text != nullptr ? text : "");
        return 0;
    }
};

// How long one loop step may wait, so a stop request is seen soon.
constexpr unsigned long kStepMs = 100;
} // namespace

int main(int argc, char** argv)
{
    SimOptions options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "hvx-agent-sim: %s\n%s", error.c_str(), Usage());
        return 2;
    }
    if (options.help) {
        std::fputs(Usage(), stdout);
        return 0;
    }
    FILE* logFile = stdout;
    // With no log path the && stops early and logFile stays stdout. The "e" in the mode opens the
    // file close-on-exec, so a program started from this process does not inherit it.
    if (!options.logPath.empty() && (logFile = std::fopen(options.logPath.c_str(), "we")) == nullptr) {
        std::fprintf(stderr, "hvx-agent-sim: cannot write %s: %s\n", options.logPath.c_str(), std::strerror(errno));
        return 2;
    }

    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // Without this, writing to a connection the peer has closed would end the process instead of
    // failing with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    long rc = 0;
    CAppLog front(rc, "hvx_agent_sim", new StderrLogger());
    CExecutionContext* context = nullptr;
    rc = CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API);
    if (rc != 0) {
        std::fprintf(stderr, "hvx-agent-sim: no execution context (0x%08lx)\n", static_cast<unsigned long>(rc));
        return 1;
    }
    int status = 0;
    {
        // This block destroys sim first, then the log it was given, before the context is released
        // and the log file closed below.
        FrameLog log(logFile);
        AgentSim sim(options, log);
        rc = sim.Start(CExecutionContext::INSTANCE_ID_API);
        if (rc != 0) {
            std::fprintf(stderr, "hvx-agent-sim: cannot listen on 127.0.0.1:29754 (0x%08lx)\n",
                         static_cast<unsigned long>(rc));
            status = 1;
        } else {
            std::printf("hvx-agent-sim ready 127.0.0.1:29754\n");
            // A piped stdout is fully buffered, so without the flush a waiting script would not
            // see the ready line.
            std::fflush(stdout);
            // A lifetime of 0 means no limit. Otherwise the deadline is checked only between
            // steps: with 250 ms and full 100 ms waits, the loop ends at about 300 ms.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.lifetimeMs);
            while (g_stop == 0 &&
                   (options.lifetimeMs == 0 || std::chrono::steady_clock::now() < deadline)) {
                context->WaitOnTimersAndEvents(kStepMs, false);
                CIpcDepot::cleanupDepot();
            }
        }
        // Also reached when Start failed, so Stop has to cope with a simulator that never
        // listened.
        sim.Stop();
    }
    context->releaseInstance();
    if (logFile != stdout)
        std::fclose(logFile);
    return status;
}
