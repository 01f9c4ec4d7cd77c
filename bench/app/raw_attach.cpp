// The baseline of the startup benchmark: the least a program has to do to
// attach to the agent, with nothing of the library and no library beyond
// OpenSSL's: the raw attach with its own key exchange (RawAttach.h) on a
// thread started for it while the main thread waits to hear of the state, as
// the library's process model does. Once it has heard it writes
// "state <processor ns>\n" (the user + system time of the whole process so
// far) and exits 0; a failure exits 1.
#include "RawAttach.h"

int main()
{
    return MeasureRawAttachOnThread() >= 0 && WriteMark("state") ? 0 : 1;
}
