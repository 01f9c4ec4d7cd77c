// Latency from SetEvent on one thread to the event's callback on the thread
// stepping an execution context, beside a raw pipe + select() hand-off between
// two threads, the samples interleaved in the same run.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <thread>

#include "BenchSupport.h"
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

// Puts every thread of the hand-offs on the first processor this process may
// use. Where a woken thread runs decides most of a wake-up's cost (on
// another processor than the signaller's it costs several times more), and
// the scheduler places the two receiving threads each on its own: left to it,
// one side may run all its samples the cheap way and the other the dear way.
bool PinToOneProcessor(std::initializer_list<pthread_t> threads)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return false;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed))
        ++first;
    if (first == CPU_SETSIZE)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    for (const pthread_t thread : threads)
        if (pthread_setaffinity_np(thread, sizeof(one), &one) != 0)
            return false;
    return true;
}

} // namespace

int main()
{
    const Comparison what{"event_latency", "SetEvent->callback", "raw pipe+select", Comparison::MeasuredAtMost, 1.5};
    CExecutionContext* context = nullptr;
    int fds[2];
    if (CExecutionContext::CreateMultitonInstance(context, CExecutionContext::INSTANCE_ID_API) != 0)
        return Report(what, {}, false);
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        context->releaseInstance();
        return Report(what, {}, false);
    }
    HandOff eventHandOff;
    HandOff rawHandOff;
    long rc = 0;
    CCEvent event(rc, context->GetEventList(), CCEvent::EVENT_TYPE_ALWAYS, OnEvent, &eventHandOff, 1, -1,
                  CCEvent::EVENT_HANDLE_NONE, "bench");
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        context->releaseInstance();
        return Report(what, {}, false);
    }
    std::thread stepper([&] {
        while (!eventHandOff.stop.load())
            context->WaitOnTimersAndEvents(1000UL, false);
    });
    std::thread receiver(RawReceiver, fds[0], std::ref(rawHandOff));
    const bool pinned = PinToOneProcessor({pthread_self(), stepper.native_handle(), receiver.native_handle()});

    // One hand-off per sample on each side: each is a single wake-up, far
    // above the clock's own cost.
    Samples samples;
    const bool completed = pinned && Interleave(
        50000, 2000,
        [&] {
            const int64_t sent = NowNs();
            event.SetEvent(true);
            return AwaitArrival(eventHandOff, sent);
        },
        [&] {
            const int64_t sent = NowNs();
            if (write(fds[1], kSignal, sizeof(kSignal)) != 2)
                return -1.0;
            return AwaitArrival(rawHandOff, sent);
        },
        samples);

    eventHandOff.stop = true;
    rawHandOff.stop = true;
    event.SetEvent(true);
    // The receiver also looks at its stop flag once a second without a write.
    (void)!write(fds[1], kSignal, sizeof(kSignal));
    stepper.join();
    receiver.join();
    close(fds[0]);
    close(fds[1]);
    context->releaseInstance();
    return Report(what, samples, completed);
}
