#pragma once
// CoreFoundation stand-in: arrays. Values are always retained while held and
// compared with CFEqual, whatever call-back table the caller names.
#include "platform/CFBase.h"

struct HvxCFArray;
typedef const HvxCFArray* CFArrayRef;
typedef HvxCFArray* CFMutableArrayRef;

struct CFArrayCallBacks {
    CFIndex version;
};
extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFTypeID CFArrayGetTypeID();
CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks* callBacks);
void CFArrayAppendValue(CFMutableArrayRef array, const void* value);
CFIndex CFArrayGetCount(CFArrayRef array);
// Null when index is out of range (Get rule: not retained for the caller).
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
