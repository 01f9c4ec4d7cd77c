#pragma once
// CoreFoundation stand-in: error objects (a domain, a code and a dictionary of
// details).
#include "platform/CFDictionary.h"
#include "platform/CFString.h"

struct HvxCFError;
typedef const HvxCFError* CFErrorRef;
typedef CFStringRef CFErrorDomain;

extern const CFErrorDomain kCFErrorDomainPOSIX;
extern const CFErrorDomain kCFErrorDomainOSStatus;
extern const CFErrorDomain kCFErrorDomainCocoa;
extern const CFStringRef kCFErrorLocalizedDescriptionKey;

CFTypeID CFErrorGetTypeID();
// userInfo may be null; it is copied.
CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFErrorDomain domain, CFIndex code, CFDictionaryRef userInfo);
CFErrorDomain CFErrorGetDomain(CFErrorRef error);
CFIndex CFErrorGetCode(CFErrorRef error);
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef error);
// The localized description when the details carry one; else a text made of
// the domain and code (with the system's text for POSIX errors).
CFStringRef CFErrorCopyDescription(CFErrorRef error);

// An error of the POSIX domain for errno value, with a description naming what.
CFErrorRef HvxCFErrorCreateWithErrno(int error, const std::string& what);
