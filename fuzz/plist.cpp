// label: platform
// Property-list reader: any input either fails cleanly or gives a value whose
// written form reads back and writes out the same again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/CoreFoundation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CFDataRef input = CFDataCreate(nullptr, data, static_cast<CFIndex>(size));
    CFStringRef error = nullptr;
    CFPropertyListRef plist = CFPropertyListCreateFromXMLData(nullptr, input, kCFPropertyListImmutable, &error);
    CFRelease(input);
    if (plist == nullptr) {
        if (error == nullptr)
            abort(); // a failure always says why
        CFRelease(error);
        return 0;
    }
    CFDataRef first = CFPropertyListCreateXMLData(nullptr, plist);
    CFRelease(plist);
    if (first == nullptr)
        abort();
    CFPropertyListRef again = CFPropertyListCreateFromXMLData(nullptr, first, kCFPropertyListImmutable, nullptr);
    if (again == nullptr)
        abort();
    CFDataRef second = CFPropertyListCreateXMLData(nullptr, again);
    CFRelease(again);
    if (second == nullptr || CFDataGetLength(first) != CFDataGetLength(second) ||
        memcmp(CFDataGetBytePtr(first), CFDataGetBytePtr(second), static_cast<size_t>(CFDataGetLength(first))) != 0)
        abort();
    CFRelease(first);
    CFRelease(second);
    return 0;
}
