#pragma once
// CoreFoundation stand-in: formatting and parsing dates in the local time zone
// with Unicode date patterns. Supported fields: y, M (numeric, MMM, MMMM),
// d, H, h, m, s, S (fraction of a second), a (AM/PM) and E (weekday); text in
// single quotes and any other character stand for themselves. Names are
// English whatever the locale.
#include "platform/CFDate.h"
#include "platform/CFLocale.h"
#include "platform/CFString.h"

struct HvxCFDateFormatter;
typedef HvxCFDateFormatter* CFDateFormatterRef;

enum CFDateFormatterStyle : CFIndex {
    kCFDateFormatterNoStyle = 0,
    kCFDateFormatterShortStyle = 1,
    kCFDateFormatterMediumStyle = 2,
    kCFDateFormatterLongStyle = 3,
    kCFDateFormatterFullStyle = 4,
};

CFTypeID CFDateFormatterGetTypeID();
// locale may be null.
CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef allocator, CFLocaleRef locale, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle);
void CFDateFormatterSetFormat(CFDateFormatterRef formatter, CFStringRef pattern);
CFStringRef CFDateFormatterGetFormat(CFDateFormatterRef formatter);
CFStringRef CFDateFormatterCreateStringWithAbsoluteTime(CFAllocatorRef allocator, CFDateFormatterRef formatter,
                                                        CFAbsoluteTime at);
CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef allocator, CFDateFormatterRef formatter,
                                                CFDateRef date);
// Null when the text does not match the pattern. Without a range the whole
// text must match; with one, the match starts at its location (byte offsets)
// and its length is set to what was used.
CFDateRef CFDateFormatterCreateDateFromString(CFAllocatorRef allocator, CFDateFormatterRef formatter,
                                              CFStringRef text, CFRange* range);
