/*
 * Answers each lookup with failure, whatever pid is passed.
 */
#include "platform/responsibility.h"

#include <cerrno>

pid_t responsibility_get_pid_responsible_for_pid(pid_t)
{
    errno = ESRCH;
    return -1;
}
