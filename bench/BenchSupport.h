#pragma once
// What every benchmark program shares: the side under test and its baseline
// measured in one run with their samples interleaved, so that the load of a
// shared machine weighs on both alike, and one line that compares the two
// medians against the target and says whether it is met (a second one for
// the processor time, where a benchmark measures it). Whole-buffer socket
// transfers for loopback peers live here too.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Keeps the compiler from dropping the computation of value.
template <class T>
void KeepResult(const T& value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

// Nanoseconds per call over one batch of count calls of op.
template <class Op>
double TimeBatch(int count, Op&& op)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        op();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / count;
}

// The value at fraction q (0..1) of the sorted samples, nearest rank.
inline double Quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    const size_t at = std::min(samples.size() - 1, static_cast<size_t>(q * static_cast<double>(samples.size())));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(at), samples.end());
    return samples[at];
}

inline double Median(const std::vector<double>& samples) { return Quantile(samples, 0.5); }

struct Samples {
    std::vector<double> measured;
    std::vector<double> baseline;
    // Processor time (user + system) of the same samples, where taken.
    std::vector<double> measuredCpu;
    std::vector<double> baselineCpu;
};

// One sample of a benchmark that also takes the processor time it cost.
struct Cost {
    double wallNs;
    double cpuNs;
};

inline double RusageNs(const rusage& usage)
{
    const auto ns = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e9 + t.tv_usec * 1e3; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// User + system time of every thread of this process so far.
inline double ProcessCpuNs()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return RusageNs(usage);
}

// For a program a benchmark runs: writes "<what> <processor ns of this
// process so far>\n" to standard output at once; false when it could not.
inline bool WriteMark(const char* what)
{
    char line[96];
    const int length = std::snprintf(line, sizeof(line), "%s %.0f\n", what, ProcessCpuNs());
    return length > 0 && static_cast<size_t>(length) < sizeof(line) &&
           write(STDOUT_FILENO, line, static_cast<size_t>(length)) == length;
}

// The wall time of op (which returns its nanoseconds, negative on failure)
// and the processor time this process spent meanwhile.
template <class Op>
Cost WithCpu(Op&& op)
{
    const double before = ProcessCpuNs();
    const double wall = op();
    return Cost{wall, ProcessCpuNs() - before};
}

namespace benchdetail {
inline double Wall(double sample) { return sample; }
inline double Wall(const Cost& sample) { return sample.wallNs; }
inline void Keep(double sample, std::vector<double>& wall, std::vector<double>&) { wall.push_back(sample); }
inline void Keep(const Cost& sample, std::vector<double>& wall, std::vector<double>& cpu)
{
    wall.push_back(sample.wallNs);
    cpu.push_back(sample.cpuNs);
}
} // namespace benchdetail

// Takes count samples of each side after warmup unrecorded pairs. Each
// callable takes one sample and returns its nanoseconds per operation (or a
// Cost, wall and processor time), a negative wall time when the operation
// failed (which ends the run). The two
// sides alternate pair by pair, and a coin decides which of the pair goes
// first, so neither always runs in the other's wake.
template <class Measured, class Baseline>
bool Interleave(size_t count, size_t warmup, Measured&& measured, Baseline&& baseline, Samples& out)
{
    std::minstd_rand coin(20240611);
    out.measured.reserve(count);
    out.baseline.reserve(count);
    for (size_t i = 0; i < warmup + count; ++i) {
        const bool measuredFirst = (coin() & 1) != 0;
        decltype(measured()) a{};
        decltype(baseline()) b{};
        if (measuredFirst) {
            a = measured();
            b = baseline();
        } else {
            b = baseline();
            a = measured();
        }
        if (benchdetail::Wall(a) < 0 || benchdetail::Wall(b) < 0)
            return false;
        if (i >= warmup) {
            benchdetail::Keep(a, out.measured, out.measuredCpu);
            benchdetail::Keep(b, out.baseline, out.baselineCpu);
        }
    }
    return true;
}

// What a benchmark compares and the target its medians must meet: either the
// measured side costs at most target times the baseline, or the baseline
// costs at least target times the measured side; or only the ratio of the
// measured side to the baseline, for a figure that has no target yet. Where
// the samples carry processor time, its medians must meet cpuTarget (at
// most that many times the baseline's; 0: printed without a target).
struct Comparison {
    enum Goal { MeasuredAtMost, BaselineAtLeast, NoTarget };
    const char* program;
    const char* measured;
    const char* baseline;
    Goal goal;
    double target;
    double cpuTarget = 0;
};

inline void PrintDuration(double ns)
{
    if (ns >= 1e6)
        std::printf("%.3f ms", ns / 1e6);
    else if (ns >= 1e3)
        std::printf("%.2f us", ns / 1e3);
    else
        std::printf("%.0f ns", ns);
}

inline void PrintSide(const char* name, const std::vector<double>& samples)
{
    std::printf("%s median ", name);
    PrintDuration(Median(samples));
    std::printf(" (p10-p90 ");
    PrintDuration(Quantile(samples, 0.1));
    std::printf("-");
    PrintDuration(Quantile(samples, 0.9));
    std::printf(")");
}

// One line comparing two sets of medians; true when the target is met.
inline bool ReportLine(const std::string& program, const Comparison& what, Comparison::Goal goal, double target,
                       const std::vector<double>& measured, const std::vector<double>& baseline)
{
    const bool atMost = goal != Comparison::BaselineAtLeast;
    const double ratio = atMost ? Median(measured) / Median(baseline) : Median(baseline) / Median(measured);
    const bool met = atMost ? ratio <= target : ratio >= target;
    std::printf("%s: ", program.c_str());
    PrintSide(what.measured, measured);
    std::printf(", ");
    PrintSide(what.baseline, baseline);
    if (goal == Comparison::NoTarget) {
        std::printf("; %s / %s = %.2f (no target); %zu interleaved samples each\n", what.measured, what.baseline,
                    ratio, measured.size());
        std::fflush(stdout);
        return true;
    }
    std::printf("; %s / %s = %.2f (target %s %g); %zu interleaved samples each; target %s\n",
                atMost ? what.measured : what.baseline, atMost ? what.baseline : what.measured, ratio,
                atMost ? "<=" : ">=", target, measured.size(), met ? "met" : "missed");
    std::fflush(stdout);
    return met;
}

// Prints the line of the run, and the processor-time line where the samples
// carry it; the exit status of the program: 0 when the medians meet the
// targets (or there are none), 1 when they miss one, 2 when the run failed.
inline int Report(const Comparison& what, const Samples& samples, bool completed)
{
    if (!completed || samples.measured.empty() || samples.baseline.empty()) {
        std::printf("%s: run failed after %zu samples\n", what.program, samples.measured.size());
        std::fflush(stdout);
        return 2;
    }
    bool met = ReportLine(what.program, what, what.goal, what.target, samples.measured, samples.baseline);
    if (!samples.measuredCpu.empty() && samples.measuredCpu.size() == samples.baselineCpu.size())
        met = ReportLine(std::string(what.program) + ", processor time (user + system)", what,
                         what.cpuTarget > 0 ? Comparison::MeasuredAtMost : Comparison::NoTarget, what.cpuTarget,
                         samples.measuredCpu, samples.baselineCpu) &&
              met;
    return met ? 0 : 1;
}

inline bool ReadExactly(int fd, unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, buffer + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = send(fd, buffer + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}
