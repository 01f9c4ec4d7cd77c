#pragma once
// CoreFoundation stand-in: locales and the user's preferred languages, taken
// from the POSIX locale environment. The current locale is the first set of
// LC_ALL, LC_MESSAGES and LANG ("fr_CA.UTF-8" is language fr, country CA); C
// and POSIX, or none set, give a locale without a language. The preferred
// languages are the entries of LANGUAGE ("fr_CA:de" gives fr-CA, de) followed by
// the current locale's, without repeats.
#include "platform/CFArray.h"
#include "platform/CFString.h"

struct HvxCFLocale;
typedef const HvxCFLocale* CFLocaleRef;
typedef CFStringRef CFLocaleKey;

extern const CFLocaleKey kCFLocaleLanguageCode;
extern const CFLocaleKey kCFLocaleCountryCode;

CFTypeID CFLocaleGetTypeID();
CFLocaleRef CFLocaleCopyCurrent();
// identifier as in the environment ("de_AT", "fr-CA", "en_US.UTF-8@euro").
CFLocaleRef CFLocaleCreate(CFAllocatorRef allocator, CFStringRef identifier);
// The canonical identifier ("fr_CA"; empty for a locale without a language).
CFStringRef CFLocaleGetIdentifier(CFLocaleRef locale);
// Language code lower case, country code upper case; a part the locale does
// not name is the empty string. Null for an unknown key.
CFTypeRef CFLocaleGetValue(CFLocaleRef locale, CFLocaleKey key);
CFArrayRef CFLocaleCopyPreferredLanguages();
