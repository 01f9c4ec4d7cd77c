#include "foundation/qrn_select.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/CAppLog.h"
#include "foundation/CTimeVal.h"

int qrn_select(int nfds, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, CTimeVal* timeout)
{
    CTimeVal remaining = timeout != nullptr ? *timeout : CTimeVal();
    CTimeVal deadline;
    deadline.TimeStamp();
    deadline += remaining;
    for (;;) {
        timeval wait{static_cast<time_t>(remaining.tv_sec), static_cast<suseconds_t>(remaining.tv_usec)};
        const int ready = select(nfds, readSet, writeSet, exceptSet, &wait);
        if (ready >= 0)
            return ready;
        const int error = errno;
        if (error != EINTR) {
            HVX_LOG_DEBUG('E', "qrn_select failed with errno: %d", error);
            errno = error;
            return -1;
        }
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

void milliseconds_sleep(int ms, int)
{
    if (ms <= 0)
        return;
    usleep(static_cast<useconds_t>(ms) * 1000U);
}
