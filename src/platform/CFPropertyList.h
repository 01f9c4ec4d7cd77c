#pragma once
// CoreFoundation stand-in: XML property lists (dict, array, string, integer,
// real, true, false, data, date), read and written through libxml2. Reading
// never loads a DTD or an external entity and refuses entity references.
// Binary property lists are not supported.
#include "platform/CFData.h"
#include "platform/CFString.h"

typedef CFTypeRef CFPropertyListRef;

enum : CFOptionFlags {
    kCFPropertyListImmutable = 0,
    kCFPropertyListMutableContainers = 1,
    kCFPropertyListMutableContainersAndLeaves = 2,
};

// Null on failure, with *errorString (when given) set to a new text saying why.
CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef allocator, CFDataRef xmlData,
                                                  CFOptionFlags mutability, CFStringRef* errorString);
// Null when the value holds something a property list cannot (a dictionary
// key that is not a string, a URL, ...).
CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef allocator, CFPropertyListRef propertyList);
