#pragma once
// Closing inherited descriptors in a freshly forked child. The plan is made
// before fork; Apply only calls async-signal-safe functions.
#include <sys/types.h>

// Blocks until the child pid has ended and collects it (status may be null);
// a failure other than an interruption is logged as invoked "waitpid" with
// code, and false is returned.
bool ReapChild(pid_t pid, int* status, long code);

// In a freshly forked child, before exec: unblocks every signal and sets every
// ignored one back to its default action, so the program starts as if from a
// clean parent rather than with the caller's signal mask and ignored signals.
// Async-signal-safe.
void ResetChildSignals();

class ChildDescriptors {
public:
    static constexpr int kMaxKept = 4;

    ChildDescriptors();
    // Keeps fd (above standard error) open in the child.
    void Keep(int fd);
    // In the child: closes every descriptor above 2 that is not kept.
    void Apply() const;

private:
    int m_kept[kMaxKept];
    int m_keptCount = 0;
    int m_openMax;
};
