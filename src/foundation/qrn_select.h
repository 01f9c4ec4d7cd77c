#pragma once
#include <poll.h>
#include <sys/select.h>

class CTimeVal;

// select() that survives signals: after EINTR it waits again for what remains
// of the time it was given (measured on the monotonic clock). A null timeout
// polls. The ready count, 0 on time-out, -1 on failure (errno kept).
int qrn_select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, CTimeVal* timeout);

// The same over poll(), for any descriptor number (select() stops at
// FD_SETSIZE). An entry whose descriptor is not open fails the whole wait
// with EBADF, as select() does, so a stale descriptor is never taken for a
// ready one.
int qrn_poll(pollfd* fds, nfds_t count, CTimeVal* timeout);

// What select() reports an entry's revents as: readable (data, end of
// stream, error) and writable (room, error).
constexpr short QRN_POLL_READABLE = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short QRN_POLL_WRITABLE = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// Sleeps ms milliseconds; the second argument is not used.
void milliseconds_sleep(int ms, int unused = 0);
