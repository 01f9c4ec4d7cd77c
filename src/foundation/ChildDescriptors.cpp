/*
 * Prepares a child process's signals and descriptors, and collects its exit status in the parent.
 * Keep builds a sorted set of descriptors to spare, and Apply closes everything else from 3 up.
 */
#include "foundation/ChildDescriptors.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/CAppLog.h"

bool ReapChild(pid_t pid, int* status, long code)
{
    while (waitpid(pid, status, 0) == -1) {
        // A signal can interrupt the wait while the child still runs, so EINTR only repeats it.
        if (errno != EINTR) {
            const int err = errno;
            HVX_LOG_RC('E', "waitpid", code, "%d: %s", err, strerror(err));
            return false;
        }
    }
    return true;
}

void ResetChildSignals()
{
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, so a blocked signal would stay blocked in the new program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Handlers are reset by exec itself; only ignored signals stay ignored.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction current {};
        if (sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_IGN)
            continue;
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
        sigaction(number, &fallback, nullptr);
    }
}

ChildDescriptors::ChildDescriptors() : m_kept{}, m_openMax(static_cast<int>(sysconf(_SC_OPEN_MAX))) {}

void ChildDescriptors::Keep(int fd)
{
    // Apply starts at 3, so the standard streams need no entry.
    if (fd <= 2 || m_keptCount == kMaxKept)
        return;
    // Kept sorted so that Apply closes the gaps between them.
    int i = m_keptCount++;
    while (i > 0 && m_kept[i - 1] > fd) {
        m_kept[i] = m_kept[i - 1];
        --i;
    }
    m_kept[i] = fd;
}

namespace {
void CloseRange(int first, int last, int openMax)
{
    if (first > last)
        return;
    if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
        return;
    // Kernels without close_range: one by one up to the descriptor limit.
    const int end = openMax > 0 && last > openMax ? openMax : last;
    for (int fd = first; fd <= end; ++fd)
        close(fd);
}
} // namespace

void ChildDescriptors::Apply() const
{
    int next = 3;
    for (int i = 0; i < m_keptCount; ++i) {
        // With 5 and 9 kept, this closes 3-4 and 6-8, and the call after the loop takes 10 upward.
        // Adjacent or repeated entries give an empty range, which CloseRange skips.
        CloseRange(next, m_kept[i] - 1, m_openMax);
        next = m_kept[i] + 1;
    }
    CloseRange(next, 0x7FFFFFFF, m_openMax);
}
