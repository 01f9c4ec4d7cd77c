#pragma once
// What the benchmarks that run inside hvx-sandbox (tests/sandbox) share: knowing
// that they run there, the CA set the HTTPS ones trust, and timing one
// process (curl over a config file, say) from its start to its exit.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

// True inside the sandbox: /opt is its private tmpfs.
inline bool OptIsPrivate()
{
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs info {};
    return getenv("HVX_IN_SANDBOX") != nullptr && statfs("/opt", &info) == 0 &&
           static_cast<long>(info.f_type) == kTmpfsMagic;
}

// The HTTPS benchmarks trust what a user's machine does: its CA set with the
// test CA added. HVX_BENCH_CA=test lays a CA folder with the test CA alone.
inline bool MachineCaSetKept()
{
    const char* set = getenv("HVX_BENCH_CA");
    return set == nullptr || std::string(set) != "test";
}

// The program's name in its lines, with the CA set it ran with.
inline std::string WithCaSet(const std::string& program)
{
    return program + (MachineCaSetKept() ? " [machine CA set + test CA]" : " [test CA alone]");
}

// One process run: its wall time from start to exit, the processor time
// (user + system) and peak resident memory its exit reports, and, for each
// marker asked for, the wall time until its output first carried a line
// starting with it (the rest of the line is kept). wallNs is -1 when the
// process failed or never printed a marker.
struct ProcessRun {
    double wallNs = -1.0;
    double cpuNs = 0;
    long peakRssKb = 0;
    struct Mark {
        double ns = -1.0;
        std::string rest;
    };
    std::vector<Mark> marks;
};

// Runs these words (found on PATH) with input on its standard input and its
// standard error thrown away.
inline ProcessRun RunProcess(const std::vector<std::string>& words, const std::string& input = "",
                             const std::vector<std::string>& markers = {})
{
    ProcessRun run;
    run.marks.resize(markers.size());
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return run;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&] {
        return static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
    };
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    bool written = input.empty() || write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(in[1]);
    std::string output;
    char chunk[512];
    ssize_t got = 0;
    while (child > 0 && (got = read(out[0], chunk, sizeof(chunk))) > 0) {
        output.append(chunk, static_cast<size_t>(got));
        for (size_t i = 0; i < markers.size(); ++i) {
            ProcessRun::Mark& mark = run.marks[i];
            const size_t at = mark.ns >= 0 ? std::string::npos : output.find(markers[i]);
            const size_t end = at == std::string::npos ? at : output.find('\n', at);
            if (end != std::string::npos) {
                mark.ns = since();
                mark.rest = output.substr(at + markers[i].size(), end - at - markers[i].size());
            }
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage {};
    const bool marked =
        std::all_of(run.marks.begin(), run.marks.end(), [](const ProcessRun::Mark& mark) { return mark.ns >= 0; });
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !written || !marked)
        return run;
    run.wallNs = since();
    run.cpuNs = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e9 +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e3;
    run.peakRssKb = usage.ru_maxrss;
    return run;
}

// Nanoseconds of one process run with these words, or -1 when it failed.
inline double TimeProcess(const std::vector<std::string>& words) { return RunProcess(words).wallNs; }

// Nanoseconds of one curl process run with the config, or -1 when it failed.
inline double TimeCurl(const std::string& configPath) { return TimeProcess({"curl", "--config", configPath}); }
