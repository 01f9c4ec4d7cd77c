#pragma once
// CoreFoundation stand-in: byte blocks. The bytes are wiped when the block is
// freed, as blocks may carry key material.
#include "platform/CFBase.h"

struct HvxCFData;
typedef const HvxCFData* CFDataRef;
typedef HvxCFData* CFMutableDataRef;

CFTypeID CFDataGetTypeID();
// Null when bytes is null and length is not 0, or length is negative.
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef allocator, CFIndex capacity);
void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
// Null for an empty block.
const UInt8* CFDataGetBytePtr(CFDataRef data);
