/*
 * Answers version queries from three atomics that start at the header's constants. Each part is
 * stored and read on its own, so a caller that needs the full version makes three separate calls.
 */
#include "platform/Gestalt.h"

#include <atomic>

namespace {
std::atomic<int32_t> g_major{kHvxSystemVersionMajor};
std::atomic<int32_t> g_minor{kHvxSystemVersionMinor};
std::atomic<int32_t> g_bugFix{kHvxSystemVersionBugFix};
} // namespace

OSErr Gestalt(OSType selector, int32_t* response)
{
    if (response == nullptr)
        return paramErr;
    switch (selector) {
    case gestaltSystemVersionMajor: *response = g_major; return noErr;
    case gestaltSystemVersionMinor: *response = g_minor; return noErr;
    case gestaltSystemVersionBugFix: *response = g_bugFix; return noErr;
    // An unknown selector leaves *response untouched.
    default: return gestaltUndefSelectorErr;
    }
}

#ifdef HVX_TEST_HOOKS
void HvxSetSystemVersionForTesting(int32_t major, int32_t minor, int32_t bugFix)
{
    g_major = major;
    g_minor = minor;
    g_bugFix = bugFix;
}
#endif
