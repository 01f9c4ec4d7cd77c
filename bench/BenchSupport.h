#pragma once
// What every benchmark program shares: the side under test and its baseline
// measured in one run with their samples interleaved, so that the load of a
// shared machine weighs on both alike, and one line that compares the two
// medians against the target and says whether it is met. Whole-buffer socket
// transfers for loopback peers live here too.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <random>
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
};

// Takes count samples of each side after warmup unrecorded pairs. Each
// callable takes one sample and returns its nanoseconds per operation, or a
// negative value when the operation failed (which ends the run). The two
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
        double a = 0;
        double b = 0;
        if (measuredFirst) {
            a = measured();
            b = baseline();
        } else {
            b = baseline();
            a = measured();
        }
        if (a < 0 || b < 0)
            return false;
        if (i >= warmup) {
            out.measured.push_back(a);
            out.baseline.push_back(b);
        }
    }
    return true;
}

// What a benchmark compares and the target its medians must meet: either the
// measured side costs at most target times the baseline, or the baseline
// costs at least target times the measured side; or only the ratio of the
// measured side to the baseline, for a figure that has no target yet.
struct Comparison {
    enum Goal { MeasuredAtMost, BaselineAtLeast, NoTarget };
    const char* program;
    const char* measured;
    const char* baseline;
    Goal goal;
    double target;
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

// Prints the one line of the run; the exit status of the program: 0 when the
// medians meet the target (or there is none), 1 when they miss it, 2 when the
// run failed.
inline int Report(const Comparison& what, const Samples& samples, bool completed)
{
    if (!completed || samples.measured.empty() || samples.baseline.empty()) {
        std::printf("%s: run failed after %zu samples\n", what.program, samples.measured.size());
        std::fflush(stdout);
        return 2;
    }
    const double measured = Median(samples.measured);
    const double baseline = Median(samples.baseline);
    const bool atMost = what.goal != Comparison::BaselineAtLeast;
    const double ratio = atMost ? measured / baseline : baseline / measured;
    const bool met = atMost ? ratio <= what.target : ratio >= what.target;
    std::printf("%s: ", what.program);
    PrintSide(what.measured, samples.measured);
    std::printf(", ");
    PrintSide(what.baseline, samples.baseline);
    if (what.goal == Comparison::NoTarget) {
        std::printf("; %s / %s = %.2f (no target); %zu interleaved samples each\n", what.measured, what.baseline,
                    ratio, samples.measured.size());
        std::fflush(stdout);
        return 0;
    }
    std::printf("; %s / %s = %.2f (target %s %g); %zu interleaved samples each; target %s\n",
                atMost ? what.measured : what.baseline, atMost ? what.baseline : what.measured, ratio,
                atMost ? "<=" : ">=", what.target, samples.measured.size(), met ? "met" : "missed");
    std::fflush(stdout);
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
