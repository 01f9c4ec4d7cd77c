// Latency from SetEvent on one thread to the event's callback on the thread
// stepping an execution context, beside a raw pipe + select() hand-off between
// two threads measured in the same run. Prints both medians and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/CCEvent.h"
#include "foundation/CExecutionContext.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One hand-off at a time: the signaller stamps the send, the receiving thread
// stamps the arrival and releases the signaller for the next one.
struct HandOff {
    std::atomic<int64_t> arrived{0};
    std::atomic<bool> stop{false};
};

double Median(std::vector<double>& samples)
{
    if (samples.empty())
        return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2];
}

double g_eventMedianNs = 0;
double g_rawMedianNs = 0;

// Spins until the receiver stamped the hand-off sent at sent; its latency in ns.
double AwaitArrival(const HandOff& handOff, int64_t sent)
{
    int64_t arrived = 0;
    while ((arrived = handOff.arrived.load(std::memory_order_acquire)) < sent) {
    }
    return static_cast<double>(arrived - sent);
}

void OnEvent(void* context, int)
{
    static_cast<HandOff*>(context)->arrived.store(NowNs(), std::memory_order_release);
}

// The receiving side of the raw hand-off: select() on the pipe, read, stamp.
void RawReceiver(int readEnd, HandOff& handOff)
{
    while (!handOff.stop.load()) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(readEnd, &readSet);
        timeval wait{1, 0};
        if (select(readEnd + 1, &readSet, nullptr, nullptr, &wait) <= 0)
            continue;
        char buffer[16];
        if (read(readEnd, buffer, sizeof(buffer)) > 0)
            handOff.arrived.store(NowNs(), std::memory_order_release);
    }
}

const char kSignal[2] = {'x', '\0'};

// Both hand-offs alternate sample by sample, so the load of the machine
// weighs on them alike.
void BM_SetEventToCallbackVsRawPipe(benchmark::State& state)
{
    CExecutionContext* context = nullptr;
    int fds[2];
    if (CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API) != 0 ||
        pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        state.SkipWithError("setup failed");
        return;
    }
    HandOff eventHandOff;
    HandOff rawHandOff;
    long rc = 0;
    CCEvent event(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, &eventHandOff, 1, -1,
                  CCEvent::EVENT_HANDLE_NONE, "bench");
    std::thread stepper([&] {
        while (!eventHandOff.stop.load())
            context->WaitOnTimersAndEvents(1000UL, false);
    });
    std::thread receiver(RawReceiver, fds[0], std::ref(rawHandOff));

    std::vector<double> eventSamples;
    std::vector<double> rawSamples;
    for (auto _ : state) {
        int64_t sent = NowNs();
        event.SetEvent(true);
        eventSamples.push_back(AwaitArrival(eventHandOff, sent));
        state.SetIterationTime(eventSamples.back() / 1e9);

        sent = NowNs();
        if (write(fds[1], kSignal, sizeof(kSignal)) != 2)
            state.SkipWithError("write failed");
        rawSamples.push_back(AwaitArrival(rawHandOff, sent));
    }
    eventHandOff.stop = true;
    rawHandOff.stop = true;
    event.SetEvent(true);
    if (write(fds[1], kSignal, sizeof(kSignal)) != 2)
        state.SkipWithError("write failed");
    stepper.join();
    receiver.join();
    close(fds[0]);
    close(fds[1]);
    context->releaseInstance();

    g_eventMedianNs = Median(eventSamples);
    g_rawMedianNs = Median(rawSamples);
    state.counters["event_median_ns"] = g_eventMedianNs;
    state.counters["raw_median_ns"] = g_rawMedianNs;
    state.counters["ratio"] = g_rawMedianNs > 0 ? g_eventMedianNs / g_rawMedianNs : 0;
}
BENCHMARK(BM_SetEventToCallbackVsRawPipe)->UseManualTime()->Iterations(50000);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_eventMedianNs > 0 && g_rawMedianNs > 0)
        std::printf("median SetEvent->callback %.0f ns, raw pipe+select %.0f ns, ratio %.2f (target <= 1.5)\n",
                    g_eventMedianNs, g_rawMedianNs, g_eventMedianNs / g_rawMedianNs);
    return 0;
}
