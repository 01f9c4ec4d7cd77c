#pragma once
// CoreFoundation stand-in: file URLs. A URL holds an absolute file-system
// path (a relative one is taken against the working folder when made).
#include "platform/CFArray.h"
#include "platform/CFData.h"
#include "platform/CFDictionary.h"
#include "platform/CFError.h"
#include "platform/CFString.h"

struct HvxCFURL;
typedef const HvxCFURL* CFURLRef;

enum CFURLPathStyle : CFIndex {
    kCFURLPOSIXPathStyle = 0,
};

// Error codes of the resource calls.
enum : SInt32 {
    kCFURLUnknownError = -10,
    kCFURLResourceNotFoundError = -12,
    kCFURLResourceAccessViolationError = -13,
    kCFURLImproperArgumentsError = -15,
};

// Largest file CFURLCreateDataAndPropertiesFromResource reads.
constexpr CFIndex kHvxCFURLMaxResourceSize = 104857600;

CFTypeID CFURLGetTypeID();
// Null for a null or empty path.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef path, CFURLPathStyle style,
                                       Boolean isDirectory);
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef allocator, const UInt8* buffer, CFIndex length,
                                                 Boolean isDirectory);
// NUL-terminated path into buffer; false when it does not fit.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex size);
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style);
Boolean CFURLHasDirectoryPath(CFURLRef url);
// Whether the file exists; when it cannot be reached and error is given, a
// new error object tells why.
Boolean CFURLResourceIsReachable(CFURLRef url, CFErrorRef* error);
// Reads the whole file into *data (properties are not supported and stay null).
Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef allocator, CFURLRef url, CFDataRef* data,
                                                 CFDictionaryRef* properties, CFArrayRef desiredProperties,
                                                 SInt32* errorCode);
// Replaces the file with data as a whole (temporary file and rename).
Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef data, CFDictionaryRef properties,
                                              SInt32* errorCode);
