#include "foundation/qrn_select.h"

#include <time.h>

#include <cerrno>

#include "foundation/CAppLog.h"
#include "foundation/CTimeVal.h"

namespace {
// Runs wait(remaining) until it stops failing with EINTR, each time with what
// is left of the time given; a null timeout polls once more after a signal.
// -1 with errno kept on any other failure.
template <class Wait>
int WaitThroughSignals(CTimeVal* timeout, Wait wait)
{
    CTimeVal remaining = timeout != nullptr ? *timeout : CTimeVal();
    CTimeVal deadline;
    deadline.TimeStamp();
    deadline += remaining;
    for (;;) {
        const int ready = wait(remaining);
        if (ready >= 0)
            return ready;
        if (errno != EINTR)
            return -1;
        if (timeout != nullptr) {
            CTimeVal now;
            now.TimeStamp();
            remaining = deadline;
            remaining -= now;
            if (remaining.IsZero())
                return 0;
        }
    }
}
} // namespace

int qrn_select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, CTimeVal* timeout)
{
    const int ready = WaitThroughSignals(timeout, [&](const CTimeVal& remaining) {
        timeval wait{static_cast<time_t>(remaining.tv_sec), static_cast<suseconds_t>(remaining.tv_usec)};
        return select(nfds, readSet, writeSet, exceptSet, &wait);
    });
    if (ready < 0) {
        const int error = errno;
        HVX_LOG_DEBUG('E', "qrn_select failed with errno: %d", error);
        errno = error;
    }
    return ready;
}

int qrn_poll(pollfd* fds, nfds_t count, CTimeVal* timeout)
{
    const int ready = WaitThroughSignals(timeout, [&](const CTimeVal& remaining) {
        // ppoll takes the full range of a wait (poll's int milliseconds end at about 24 days).
        const timespec wait{static_cast<time_t>(remaining.tv_sec), static_cast<long>(remaining.tv_usec) * 1000L};
        const int got = ppoll(fds, count, &wait, nullptr);
        if (got <= 0)
            return got;
        for (nfds_t i = 0; i < count; ++i) {
            if ((fds[i].revents & POLLNVAL) != 0) {
                errno = EBADF;
                return -1;
            }
        }
        return got;
    });
    if (ready < 0) {
        const int error = errno;
        HVX_LOG_DEBUG('E', "qrn_poll failed with errno: %d", error);
        errno = error;
    }
    return ready;
}

void milliseconds_sleep(int ms, int)
{
    if (ms <= 0)
        return;
    // One sleep, ended early by a signal as usleep would be, but without the
    // 32-bit microsecond count that wraps beyond about 71 minutes.
    const timespec wait{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&wait, nullptr);
}
