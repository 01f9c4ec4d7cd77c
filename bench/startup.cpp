// From a process's start (the fork that runs it) to its attach, against
// hvx-agent-sim: an application of the shared library as it is installed
// (app/login_app.cpp --attach: its loader work, the client's construction,
// attach()), beside a raw attach program that links OpenSSL's libcrypto alone
// (app/raw_attach.cpp). Two lines, each against the raw program hearing the
// agent's state: the application's attach() returned, and its first StateCB.
// Samples interleaved in one run: wall time, and each process's processor
// time (user + system) up to the same point, as the program reports it. The
// simulator takes port 29754, so the program runs itself inside hvx-sandbox
// (tests/sandbox), where /opt is private too.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "InstallRootFiles.h"
#include "SandboxBench.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace {

// The application's two marks, or the raw program's one taken for both;
// negative on failure.
struct Start {
    Cost attached;
    Cost state;
};

Start Run(const std::vector<std::string>& words, const std::vector<std::string>& markers)
{
    const ProcessRun run = RunProcess(words, "", markers);
    if (run.wallNs < 0) {
        std::fprintf(stderr, "startup: %s failed\n", words.front().c_str());
        return Start{{-1.0, 0}, {-1.0, 0}};
    }
    const auto cost = [](const ProcessRun::Mark& mark) { return Cost{mark.ns, std::strtod(mark.rest.c_str(), nullptr)}; };
    return Start{cost(run.marks.front()), cost(run.marks.back())};
}

} // namespace

int main(int, char** argv)
{
    const Comparison attached{"startup (process start to attach() returned)", "application of the shared library",
                              "raw attach program", Comparison::MeasuredAtMost, 2.0};
    const Comparison state{"startup (process start to the first StateCB)", "application of the shared library",
                           "raw attach program", Comparison::MeasuredAtMost, 2.0};
    if (!OptIsPrivate()) {
        execl(HVX_SANDBOX, HVX_SANDBOX, argv[0], nullptr);
        return Report(attached, {}, false);
    }
    std::fflush(stdout);
    // No program can show a code signature here: the local policy lets the application attach.
    installroot::WriteLocalPolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n");
    ScopedTempDir folder;
    AgentSimProcess sim(folder);
    if (!sim.Start({"--state", "4"}))
        return Report(attached, {}, false);

    // One run of each program gives a sample of both lines: the raw
    // program's state is the baseline of each.
    constexpr size_t kWarmup = 2;
    std::vector<Cost> returned;
    Samples stateSamples;
    const bool completed = Interleave(
        31, kWarmup,
        [&] {
            const Start app = Run({HVX_LOGIN_APP, "--attach"}, {"attached ", "state "});
            returned.push_back(app.attached);
            return app.state;
        },
        [&] { return Run({HVX_RAW_ATTACH}, {"state "}).state; }, stateSamples);
    Samples attachedSamples = stateSamples;
    attachedSamples.measured.clear();
    attachedSamples.measuredCpu.clear();
    for (size_t i = std::min(kWarmup, returned.size()); i < returned.size(); ++i) {
        attachedSamples.measured.push_back(returned[i].wallNs);
        attachedSamples.measuredCpu.push_back(returned[i].cpuNs);
    }
    const int status = Report(attached, attachedSamples, completed);
    return std::max(status, Report(state, stateSamples, completed));
}
