#pragma once
// CoreFoundation stand-in: points in time, in seconds since 2001-01-01 00:00 UTC.
#include "platform/CFBase.h"

typedef double CFTimeInterval;
typedef CFTimeInterval CFAbsoluteTime;
constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

struct HvxCFDate;
typedef const HvxCFDate* CFDateRef;

CFTypeID CFDateGetTypeID();
// The wall clock: these are calendar times.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();
CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
CFComparisonResult CFDateCompare(CFDateRef first, CFDateRef second, void* context);
