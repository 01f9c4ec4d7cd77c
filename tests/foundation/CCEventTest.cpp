/*
 * Exercises an event backed by a pipe, the list that waits on many such events, and a select
 * wrapper that survives signals. Setting an event makes its pipe readable; a wait notices that, or
 * the readiness of an attached descriptor, and the list then runs the event's callback. Callbacks
 * append their id to g_fired, which the tests compare as an exact sequence, so both the order and
 * the number of calls matter. The fixture empties g_fired before each test, and tests that wait
 * several times either clear it in between or expect the accumulated sequence.
 */
#include "foundation/CCEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "foundation/CEventList.h"
#include "foundation/CTimeVal.h"
#include "foundation/qrn_select.h"

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is immune to changes of the system time. The cast truncates, so a result of 50
// means that at least 50 ms have passed.
long ElapsedMs(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::vector<int> g_fired;
void Record(void*, int id) { g_fired.push_back(id); }

// Raises only the soft limit, which a process may do without privileges up to the hard limit. A
// false result lets the caller skip its test instead of failing it.
bool RaiseDescriptorLimit(rlim_t wanted)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max < wanted)
        return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Members are destroyed in reverse order, so the list goes while the log capture still exists.
// Events held as locals of a test body are gone before the list.
class CCEventTest : public ::testing::Test {
protected:
    void SetUp() override { g_fired.clear(); }

    std::unique_ptr<CCEvent> MakeEvent(CEventList* list, CCEvent::EVENT_TYPE type, int id, int descriptor = -1,
                                       CCEvent::EVENT_HANDLE_TYPE handle = CCEvent::EVENT_HANDLE_NONE)
    {
        // Starts as an error value, so a constructor that never wrote its result would be noticed.
        long rc = -1;
        auto event = std::make_unique<CCEvent>(rc, list, type, Record, nullptr, id, descriptor, handle, "test");
        // A fatal ASSERT cannot be used in a function that returns a value, so a failed
        // construction is recorded here and the event is still returned.
        EXPECT_EQ(rc, 0);
        return event;
    }

    ScopedLogCapture capture;
    TestLogFront front;
    CEventList list;
};

TEST_F(CCEventTest, SeveralSetsGiveOneWakeUp)
{
    long rc = -1;
    CCEvent event(rc, -1, CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(event.SetEvent(true), 0);
    // One successful wait takes up all three sets; if each set counted by itself, the second wait
    // would succeed too.
    EXPECT_EQ(event.WaitEvent(0, false, false), 0);
    EXPECT_EQ(event.WaitEvent(0, false, false), EVENT_ERROR_WAIT_TIMEOUT);
    ASSERT_EQ(event.SetEvent(true), 0);
    // Resetting discards the pending signal, so the next wait times out although nobody has waited
    // since the set.
    EXPECT_EQ(event.ResetEvent(), 0);
    EXPECT_EQ(event.WaitEvent(0, false, false), EVENT_ERROR_WAIT_TIMEOUT);
}

TEST_F(CCEventTest, SetOnAnotherThreadWakesAWaiter)
{
    long rc = -1;
    CCEvent event(rc, -1, CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    std::thread signaller([&event] {
        // The delay lets the main thread normally be inside its wait before the signal comes. The
        // 10 s limit there only bounds a lost wake-up.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.SetEvent(true);
    });
    const auto start = Clock::now();
    EXPECT_EQ(event.WaitEvent(10000, false, false), 0);
    EXPECT_LT(ElapsedMs(start), 10000);
    signaller.join();
}

TEST_F(CCEventTest, SignallingAFullPipeNeverBlocks)
{
    long rc = -1;
    CCEvent event(rc, -1, CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // Far more than a pipe holds: a blocking write end would stall here for ever.
    for (int i = 0; i < 200000; ++i)
        ASSERT_EQ(event.SetEvent(true), 0);
    // However many sets went before, including those made with the pipe already full, one wait
    // uses them all up.
    EXPECT_EQ(event.WaitEvent(0, false, false), 0);
    EXPECT_EQ(event.WaitEvent(0, false, false), EVENT_ERROR_WAIT_TIMEOUT);
}

// The pipe's ends, found by the inode the read end names, with their open flags.
std::vector<long> PipeFlags(int readEnd)
{
    // readlink does not terminate its result; the zeroed buffer, with one byte held back from the
    // call, does.
    char link[64] = {};
    const std::string self = "/proc/self/fd/" + std::to_string(readEnd);
    EXPECT_GT(readlink(self.c_str(), link, sizeof(link) - 1), 0);
    std::vector<long> flags;
    for (int fd = 0; fd < 4096; ++fd) {
        char other[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        // Both ends of a pipe have the same link text, so equal text picks out the pair. Numbers
        // that are not open fail readlink and are passed over.
        if (readlink(path.c_str(), other, sizeof(other) - 1) <= 0 || std::string(other) != link)
            continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        std::string value;
        // The fdinfo entries are read as pairs of key and value. The kernel prints the flags in
        // octal, hence base 8.
        while (info >> key >> value)
            if (key == "flags:")
                flags.push_back(std::stol(value, nullptr, 8));
    }
    return flags;
}

TEST_F(CCEventTest, PipeEndsAreCloseOnExecAndNonBlocking)
{
    long rc = -1;
    CCEvent event(rc, -1, CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    const auto flags = PipeFlags(event.GetReadDescriptor());
    // Exactly the read end and the write end; a third match would mean a stray duplicate of one of
    // them.
    ASSERT_EQ(flags.size(), 2u);
    for (long f : flags) {
        EXPECT_TRUE(f & O_CLOEXEC);
        EXPECT_TRUE(f & O_NONBLOCK);
    }
}

TEST_F(CCEventTest, ConstructionResults)
{
    // Starts as success here, so the error code must really come from the constructor.
    long rc = 0;
    // The cast selects the overload, since a bare nullptr would fit both the function pointer and
    // the IEventCB pointer.
    CCEvent noCallback(rc, nullptr, CCEvent::EVENT_TYPE_ALWAYS, static_cast<CCEvent::Callback>(nullptr), nullptr,
                       1, -1, CCEvent::EVENT_HANDLE_NONE, nullptr);
    EXPECT_EQ(rc, EVENT_ERROR_BAD_PARAMETER);
    EXPECT_GE(noCallback.GetReadDescriptor(), 0); // the pipe exists all the same

    // With a list, a missing callback gives a different error than without one, and the event
    // stays off the list.
    CCEvent noCallbackOnList(rc, &list, CCEvent::EVENT_TYPE_ALWAYS, static_cast<IEventCB*>(nullptr), nullptr, 2, -1,
                             CCEvent::EVENT_HANDLE_NONE, nullptr);
    EXPECT_EQ(rc, EVENT_ERROR_NO_CALLBACK);
    EXPECT_EQ(list.GetEventCount(), 0u);
    EXPECT_EQ(noCallbackOnList.GetEventList(), nullptr);

    // A standalone event may not be given a list. This failure leaves no pipe behind, so the read
    // descriptor is -1 and later waits and sets report errors.
    CCEvent standaloneOnList(rc, &list, CCEvent::EVENT_TYPE_STANDALONE, Record, nullptr, 3, -1,
                             CCEvent::EVENT_HANDLE_NONE, nullptr);
    EXPECT_EQ(rc, EVENT_ERROR_BAD_PARAMETER);
    EXPECT_EQ(standaloneOnList.GetReadDescriptor(), -1);
    EXPECT_EQ(standaloneOnList.WaitEvent(0, false, false), EVENT_ERROR_NOT_INITIALIZED);
    EXPECT_NE(standaloneOnList.SetEvent(false), 0);

    CCEvent badType(rc, nullptr, static_cast<CCEvent::EVENT_TYPE>(3), Record, nullptr, 4, -1,
                    CCEvent::EVENT_HANDLE_NONE, nullptr);
    EXPECT_EQ(rc, EVENT_ERROR_BAD_PARAMETER);

    CCEvent standalone(rc, -1, CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    // A standalone event has no callback for a list to run, so the list turns it away.
    EXPECT_EQ(list.AddEvent(&standalone), EVENT_ERROR_NO_CALLBACK);
    EXPECT_EQ(standalone.SetDescriptor(5, static_cast<CCEvent::EVENT_HANDLE_TYPE>(2)), EVENT_ERROR_BAD_PARAMETER);
    // Descriptor 0 is not accepted for attachment, even with a valid direction.
    EXPECT_EQ(standalone.SetDescriptor(0, CCEvent::EVENT_HANDLE_READ), EVENT_ERROR_BAD_PARAMETER);
    EXPECT_EQ(standalone.SetDescriptor(5, CCEvent::EVENT_HANDLE_WRITE), 0);

    auto onList = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 5);
    CEventList other;
    // An event belongs to at most one list: a second list can neither add it nor remove it, and a
    // null event is refused as well.
    EXPECT_EQ(other.AddEvent(onList.get()), EVENT_ERROR_EVENT_IS_ALREADY_ON_A_LIST);
    EXPECT_EQ(other.RemoveEvent(onList.get()), EVENTLIST_ERROR_EVENT_NOT_FOUND);
    EXPECT_EQ(other.AddEvent(nullptr), EVENTLIST_ERROR_BAD_PARAMETER);
}

TEST_F(CCEventTest, EmptyListRefusesAnInfiniteWaitAndSleepsOtherwise)
{
    auto start = Clock::now();
    // With no events nothing could ever end an infinite wait, so it is refused.
    EXPECT_EQ(list.WaitOnEvents(0xFFFFFFFFU, false), EVENTLIST_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("Cannot do an infinite wait with no events on which to wait"));
    start = Clock::now();
    // A finite wait on an empty list sleeps its full time and returns 0, not the timeout code.
    EXPECT_EQ(list.WaitOnEvents(50, false), 0);
    EXPECT_GE(ElapsedMs(start), 50);
}

TEST_F(CCEventTest, PendingEventsTakePartOnlyWhilePendingAndAlwaysEventsComeFirst)
{
    // Created first but expected to fire second: the kind of event decides the order, not the
    // order of creation.
    auto pending = MakeEvent(&list, CCEvent::EVENT_TYPE_WHILE_PENDING, 2);
    auto always = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 1);
    ASSERT_EQ(pending->SetEvent(true), 0);
    // The event is signalled but not pending, so the list leaves it out. Its signal is kept and
    // fires below, once the operation is marked pending.
    EXPECT_EQ(list.WaitOnEvents(0, false), EVENT_ERROR_WAIT_TIMEOUT);
    EXPECT_TRUE(g_fired.empty());

    pending->SetOperationPending();
    ASSERT_EQ(always->SetEvent(true), 0);
    ASSERT_EQ(list.WaitOnEvents(1000, false), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{1, 2}));
    EXPECT_FALSE(pending->IsOperationPending()); // firing resets it

    // After firing, the event is out of the wait again, so even a fresh signal goes unnoticed
    // until the next SetOperationPending.
    ASSERT_EQ(pending->SetEvent(true), 0);
    EXPECT_EQ(list.WaitOnEvents(0, false), EVENT_ERROR_WAIT_TIMEOUT);
}

TEST_F(CCEventTest, SocketReadinessRunsTheEventCallback)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto writable = MakeEvent(&list, CCEvent::EVENT_TYPE_WHILE_PENDING, 1, pair[0], CCEvent::EVENT_HANDLE_WRITE);
    auto readable = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 2, pair[1], CCEvent::EVENT_HANDLE_READ);

    // Writable although its pipe was never written.
    writable->SetOperationPending();
    ASSERT_EQ(list.WaitOnEvents(1000, false), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{1}));

    g_fired.clear();
    // pair[0] is still writable, but firing ended that event's pending state, and pair[1] has
    // nothing to read yet.
    EXPECT_EQ(list.WaitOnEvents(0, false), EVENT_ERROR_WAIT_TIMEOUT);
    std::thread peer([&pair] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
    });
    ASSERT_EQ(list.WaitOnEvents(10000, false), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{2}));
    peer.join();
    close(pair[0]);
    close(pair[1]);
}

// Owns the event it is the callback for and destroys it during that callback, so the list must not
// touch the event after the call returns.
struct SelfRemover : IEventCB {
    CEventList* list = nullptr;
    std::unique_ptr<CCEvent> own;
    void OnEventSignaled(void*, unsigned long id) override
    {
        g_fired.push_back(static_cast<int>(id));
        if (own) {
            // The list has to let go of the pointer before the event is destroyed.
            list->RemoveEvent(own.get());
            own.reset();
        }
    }
};

TEST_F(CCEventTest, CallbackThatRemovesItsOwnEventEndsTheWalkSafely)
{
    SelfRemover remover;
    remover.list = &list;
    long rc = -1;
    remover.own = std::make_unique<CCEvent>(rc, &list, CCEvent::EVENT_TYPE_ALWAYS, &remover, nullptr, 1, -1,
                                            CCEvent::EVENT_HANDLE_NONE, nullptr);
    ASSERT_EQ(rc, 0);
    auto second = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 2);
    auto third = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 3);
    ASSERT_EQ(remover.own->SetEvent(true), 0);
    ASSERT_EQ(second->SetEvent(true), 0);
    ASSERT_EQ(third->SetEvent(true), 0);

    // Event 1 sits at index 0. Its removal shifts 2 to index 0 and 3 to index 1, and the walk goes
    // on at index 1, so this pass runs 1 and 3.
    ASSERT_EQ(list.WaitOnEvents(1000, false), 0);
    // The event that moved into the removed one's place waits for the next pass.
    EXPECT_EQ(g_fired, (std::vector<int>{1, 3}));
    EXPECT_EQ(list.GetEventCount(), 2u);
    // Event 2 was skipped, not consumed: its signal is still there, so a wait of 0 ms is enough.
    ASSERT_EQ(list.WaitOnEvents(0, false), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{1, 3, 2}));

    // Removing the last event of the list from its own callback.
    remover.own = std::make_unique<CCEvent>(rc, &list, CCEvent::EVENT_TYPE_WHILE_PENDING, &remover, nullptr, 4, -1,
                                            CCEvent::EVENT_HANDLE_NONE, nullptr);
    // Pending events come after the always events, so this one is last in the walk and its removal
    // leaves nothing behind it.
    remover.own->SetOperationPending();
    remover.own->SetEvent(true);
    ASSERT_EQ(list.WaitOnEvents(1000, false), 0);
    EXPECT_EQ(g_fired.back(), 4);
}

TEST_F(CCEventTest, ListRefusesItsEventNumber1025)
{
    // Each event opens a pipe with two ends, so 1024 events need 2048 descriptors besides those
    // already open.
    if (!RaiseDescriptorLimit(2200))
        GTEST_SKIP() << "needs 2200 descriptors";
    std::vector<std::unique_ptr<CCEvent>> events;
    for (int i = 0; i < 1024; ++i)
        events.push_back(MakeEvent(&list, CCEvent::EVENT_TYPE_WHILE_PENDING, i));
    EXPECT_EQ(list.GetEventCount(), 1024u);
    long rc = 0;
    CCEvent extra(rc, &list, CCEvent::EVENT_TYPE_ALWAYS, Record, nullptr, 1025, -1, CCEvent::EVENT_HANDLE_NONE,
                  nullptr);
    // The refused event still exists as an object but belongs to no list, and the count stays at
    // 1024.
    EXPECT_EQ(rc, EVENTLIST_ERROR_LIMIT_EXCEEDED);
    EXPECT_EQ(list.GetEventCount(), 1024u);
    EXPECT_EQ(extra.GetEventList(), nullptr);
}

// select() stops at FD_SETSIZE; the waits must not: an application may hold
// thousands of descriptors before it makes its first event.
TEST_F(CCEventTest, DescriptorsBeyondFdSetSizeAreWaitedLikeAnyOther)
{
    if (!RaiseDescriptorLimit(FD_SETSIZE + 1200))
        GTEST_SKIP() << "needs descriptors beyond FD_SETSIZE";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The socket far beyond the set, the next pipes just beyond it.
    const int high = FD_SETSIZE + 1000;
    // dup3 places the socket at exactly this number and, unlike dup2, can set close-on-exec in the
    // same call.
    ASSERT_EQ(dup3(pair[1], high, O_CLOEXEC), high);
    close(pair[1]);
    std::vector<int> filler;
    // Each duplicate takes the lowest free number, so the loop closes every gap up to FD_SETSIZE.
    // Pipes opened afterwards can only get higher numbers.
    for (int fd = fcntl(0, F_DUPFD_CLOEXEC, 0); fd >= 0; fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) {
        filler.push_back(fd);
        if (fd >= FD_SETSIZE)
            break;
    }

    auto event = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 1);
    ASSERT_GE(event->GetReadDescriptor(), FD_SETSIZE);
    auto reader = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 2, high, CCEvent::EVENT_HANDLE_READ);
    auto writer = MakeEvent(&list, CCEvent::EVENT_TYPE_WHILE_PENDING, 3, high, CCEvent::EVENT_HANDLE_WRITE);

    // The socket is writable, but the writer is not pending, so nothing counts as ready.
    EXPECT_EQ(list.WaitOnEvents(0, false), EVENT_ERROR_WAIT_TIMEOUT);
    ASSERT_EQ(event->SetEvent(true), 0);
    EXPECT_EQ(list.WaitOnEvents(1000, false), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{1}));

    g_fired.clear();
    ASSERT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
    // Now one descriptor is ready in both directions for two events; one wait runs both, the
    // always event first.
    writer->SetOperationPending();
    EXPECT_EQ(list.WaitOnEvents(1000, false), 0);
    EXPECT_EQ(g_fired, (std::vector<int>{2, 3}));
    char byte = 0;
    // Readiness lasts as long as data is unread. Without this read the standalone wait below would
    // succeed at once instead of timing out.
    ASSERT_EQ(read(high, &byte, 1), 1);

    // Standalone waits: the pipe and the socket past the set.
    long rc = -1;
    // This event watches its own pipe and the socket together; readiness of either one ends the
    // wait.
    CCEvent alone(rc, high, CCEvent::EVENT_HANDLE_READ, "alone");
    ASSERT_EQ(rc, 0);
    ASSERT_GE(alone.GetReadDescriptor(), FD_SETSIZE);
    EXPECT_EQ(alone.WaitEvent(0, false, false), EVENT_ERROR_WAIT_TIMEOUT);
    ASSERT_EQ(send(pair[0], "y", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(alone.WaitEvent(1000, false, false), 0);
    ASSERT_EQ(alone.SetEvent(true), 0);
    EXPECT_EQ(alone.WaitEvent(0, false, false), 0);

    // A descriptor that is no longer open fails the wait, as select() does,
    // rather than passing for a ready one.
    list.RemoveEvent(writer.get());
    close(high);
    g_fired.clear();
    EXPECT_EQ(list.WaitOnEvents(0, false), EVENT_ERROR_WAIT_FAILED);
    EXPECT_TRUE(g_fired.empty());
    // Empties the list, so the last check depends on the event without a direction alone.
    list.RemoveEvent(reader.get());
    list.RemoveEvent(event.get());
    for (int fd : filler)
        close(fd);
    close(pair[0]);

    // A descriptor with a handle type lists cannot wait on.
    auto noDirection = MakeEvent(&list, CCEvent::EVENT_TYPE_ALWAYS, 4, 5, CCEvent::EVENT_HANDLE_NONE);
    EXPECT_EQ(list.WaitOnEvents(0, false), EVENTLIST_ERROR_BAD_EVENT_HANDLE_TYPE);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process, and
// an ignored signal would not interrupt select.
void OnSignal(int) {}

TEST_F(CCEventTest, QrnSelectResumesWithTheRemainingTimeAfterASignal)
{
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: select fails with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    int fds[2];
    // Nothing is ever written to this pipe, so only the timeout can end the select.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The signal is aimed at this thread; one sent to the whole process could be delivered to the
    // interrupter instead.
    const pthread_t waiter = pthread_self();
    std::thread interrupter([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pthread_kill(waiter, SIGUSR1);
    });
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(fds[0], &readSet);
    CTimeVal timeout(1, 0);
    const auto start = Clock::now();
    // A result of 0 is a timeout, so the interruption stays hidden from the caller. The signal
    // comes after about 500 ms and leaves about 500 ms to wait, 1000 ms in all.
    EXPECT_EQ(qrn_select(fds[0] + 1, &readSet, nullptr, nullptr, &timeout), 0);
    const long elapsed = ElapsedMs(start);
    interrupter.join();
    EXPECT_GE(elapsed, 995);
    EXPECT_LT(elapsed, 1400); // a restart with the full second would end after 1500 ms
    close(fds[0]);
    close(fds[1]);
}

} // namespace
