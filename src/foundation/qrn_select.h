#pragma once
#include <sys/select.h>

class CTimeVal;

// select() that survives signals: after EINTR it waits again for what remains
// of the time it was given (measured on the monotonic clock). A null timeout
// polls. The ready count, 0 on time-out, -1 on failure (errno kept).
int qrn_select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, CTimeVal* timeout);

// Sleeps ms milliseconds; the second argument is not used.
void milliseconds_sleep(int ms, int unused = 0);
