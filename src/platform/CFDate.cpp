/*
 * Wraps a point in time, held as a double, in an immutable reference-counted object, and reads the
 * system clock in the same 2001-based scale.
 */
#include "platform/CFDate.h"

#include <time.h>

#include <functional>

#include "platform/CFRuntime.h"

struct HvxCFDate : HvxCFObject {
    explicit HvxCFDate(CFAbsoluteTime at) : HvxCFObject(kHvxCFDateTypeID), time(at) {}
    bool Equals(const HvxCFObject& other) const override { return time == static_cast<const HvxCFDate&>(other).time; }
    CFHashCode Hash() const override { return std::hash<double>()(time); }
    const CFAbsoluteTime time;
};

CFTypeID CFDateGetTypeID() { return kHvxCFDateTypeID; }

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return 0;
    // Moves the Unix count to the 2001 epoch: tv_sec 978307201 with tv_nsec 500000000 gives 1.5. A
    // clock failure returns 0, which is also the epoch itself.
    return static_cast<double>(now.tv_sec) - kCFAbsoluteTimeIntervalSince1970 + now.tv_nsec / 1e9;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new HvxCFDate(at); }

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date)
{
    const HvxCFDate* object = HvxCFCast<HvxCFDate>(date, kHvxCFDateTypeID);
    return object == nullptr ? 0 : object->time;
}

CFComparisonResult CFDateCompare(CFDateRef first, CFDateRef second, void*)
{
    // A null date reads as 0 and so compares as the start of 2001. The order is found by
    // comparison, not subtraction, so small fractions count.
    const CFAbsoluteTime a = CFDateGetAbsoluteTime(first);
    const CFAbsoluteTime b = CFDateGetAbsoluteTime(second);
    return a < b ? kCFCompareLessThan : a > b ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
