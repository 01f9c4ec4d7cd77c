#pragma once
// CoreFoundation stand-in: strings. Text is held as UTF-8; lengths count
// UTF-16 units as the real interface does.
#include <string>

#include "platform/CFBase.h"

struct HvxCFString;
typedef const HvxCFString* CFStringRef;
typedef HvxCFString* CFMutableStringRef;
typedef const struct HvxCFDictionary* CFDictionaryRef;

typedef UInt32 CFStringEncoding;
enum : CFStringEncoding {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUTF8 = 0x08000100,
};
constexpr CFIndex kCFNotFound = -1;

enum : CFOptionFlags {
    kCFCompareCaseInsensitive = 1,
};

CFTypeID CFStringGetTypeID();

// A process-lifetime constant string of the literal text.
#define CFSTR(text) HvxCFStringMakeConstant("" text "")
CFStringRef HvxCFStringMakeConstant(const char* text);

// Null when text is null or not valid in the encoding (Mac Roman is taken
// as ASCII).
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
// printf conversions only (no %@); the format must be the caller's own text.
CFStringRef CFStringCreateWithFormat(CFAllocatorRef allocator, CFDictionaryRef options, CFStringRef format, ...);
CFStringRef CFStringCreateCopy(CFAllocatorRef allocator, CFStringRef string);
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef allocator, CFIndex maxLength);
CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef allocator, CFIndex maxLength, CFStringRef string);
void CFStringAppend(CFMutableStringRef string, CFStringRef appended);
void CFStringAppendCString(CFMutableStringRef string, const char* text, CFStringEncoding encoding);
// The mutable string's text becomes replacement's.
void CFStringReplaceAll(CFMutableStringRef string, CFStringRef replacement);

CFIndex CFStringGetLength(CFStringRef string);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// The characters without copying, or null when the string does not offer
// them in that encoding (mutable strings never do).
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
// Copies with a terminating NUL; false when it does not fit or cannot be encoded.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef first, CFStringRef second, CFOptionFlags options);

// The UTF-8 text (empty for null), for the stand-in's own use.
const std::string& HvxCFStringText(CFStringRef string);
