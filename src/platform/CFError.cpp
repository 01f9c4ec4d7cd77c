/*
 * Builds immutable error objects from a domain, a code and a details dictionary, and turns them
 * into readable text. CFErrorCreate copies the details through CopyDictionary, so later changes to
 * the caller's dictionary do not reach the error. CFErrorCopyDescription prefers the text stored
 * under kCFErrorLocalizedDescriptionKey and composes one otherwise. HvxCFErrorCreateWithErrno
 * stores its text under that same key, so the two meet there.
 */
#include "platform/CFError.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFError : HvxCFObject {
    // Takes over the caller's reference to details without a retain, while the domain is copied.
    // The destructor releases both, so details must be a reference made for this object.
    HvxCFError(CFErrorDomain errorDomain, CFIndex errorCode, CFDictionaryRef details)
        : HvxCFObject(kHvxCFErrorTypeID), domain(CFStringCreateCopy(nullptr, errorDomain)), code(errorCode),
          userInfo(details)
    {
    }
    ~HvxCFError() override
    {
        CFRelease(domain);
        CFRelease(userInfo);
    }
    bool Equals(const HvxCFObject& other) const override
    {
        const auto& b = static_cast<const HvxCFError&>(other);
        return code == b.code && CFEqual(domain, b.domain) && CFEqual(userInfo, b.userInfo);
    }
    const CFStringRef domain;
    const CFIndex code;
    const CFDictionaryRef userInfo;
};

namespace {
const HvxCFError* ErrorOf(CFTypeRef ref) { return HvxCFCast<HvxCFError>(ref, kHvxCFErrorTypeID); }

// A shallow copy: the new dictionary retains the same key and value objects. A null source counts
// 0 entries and yields an empty dictionary, so an error's userInfo is not null.
CFDictionaryRef CopyDictionary(CFDictionaryRef source)
{
    const CFIndex count = CFDictionaryGetCount(source);
    std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
    CFDictionaryGetKeysAndValues(source, keys.data(), values.data());
    return CFDictionaryCreate(nullptr, keys.data(), values.data(), count, &kCFTypeDictionaryKeyCallBacks,
                              &kCFTypeDictionaryValueCallBacks);
}
} // namespace

const CFErrorDomain kCFErrorDomainPOSIX = CFSTR("NSPOSIXErrorDomain");
const CFErrorDomain kCFErrorDomainOSStatus = CFSTR("NSOSStatusErrorDomain");
const CFErrorDomain kCFErrorDomainCocoa = CFSTR("NSCocoaErrorDomain");
const CFStringRef kCFErrorLocalizedDescriptionKey = CFSTR("NSLocalizedDescription");

CFTypeID CFErrorGetTypeID() { return kHvxCFErrorTypeID; }

CFErrorRef CFErrorCreate(CFAllocatorRef, CFErrorDomain domain, CFIndex code, CFDictionaryRef userInfo)
{
    if (domain == nullptr)
        return nullptr;
    return new HvxCFError(domain, code, CopyDictionary(userInfo));
}

// The domain is borrowed from the error; CFErrorCopyUserInfo, by contrast, gives the caller a new
// dictionary to release.
CFErrorDomain CFErrorGetDomain(CFErrorRef error)
{
    const HvxCFError* object = ErrorOf(error);
    return object == nullptr ? nullptr : object->domain;
}

CFIndex CFErrorGetCode(CFErrorRef error)
{
    const HvxCFError* object = ErrorOf(error);
    return object == nullptr ? 0 : object->code;
}

CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef error)
{
    const HvxCFError* object = ErrorOf(error);
    return object == nullptr ? nullptr : CopyDictionary(object->userInfo);
}

CFStringRef CFErrorCopyDescription(CFErrorRef error)
{
    const HvxCFError* object = ErrorOf(error);
    if (object == nullptr)
        return nullptr;
    const void* described = CFDictionaryGetValue(object->userInfo, kCFErrorLocalizedDescriptionKey);
    // The details may hold an object of another type under this key, so the type is checked before
    // the cast.
    if (described != nullptr && CFGetTypeID(described) == CFStringGetTypeID())
        return CFStringCreateCopy(nullptr, static_cast<CFStringRef>(described));
    std::string text = "The operation couldn't be completed. ";
    // The range check keeps the cast to int from changing the code. Other codes take the generic
    // form: code 4 in the Cocoa domain ends in "(NSCocoaErrorDomain error 4.)".
    if (CFEqual(object->domain, kCFErrorDomainPOSIX) && object->code > 0 && object->code < 4096) {
        char buffer[256];
        // This is the GNU strerror_r, which returns the text and may leave buffer unused, so the
        // returned pointer is what counts.
        text += strerror_r(static_cast<int>(object->code), buffer, sizeof(buffer));
    } else {
        text += "(" + HvxCFStringText(object->domain) + " error " + std::to_string(object->code) + ".)";
    }
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

// For error 2 and what "/tmp/a" the description reads "/tmp/a: No such file or directory" on
// Linux. The caller owns the result.
CFErrorRef HvxCFErrorCreateWithErrno(int error, const std::string& what)
{
    char buffer[256];
    const std::string text = what + ": " + strerror_r(error, buffer, sizeof(buffer));
    CFStringRef description = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    if (description == nullptr) // a path that is not UTF-8
        description = CFStringCreateWithCString(nullptr, strerror_r(error, buffer, sizeof(buffer)), kCFStringEncodingUTF8);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {description};
    CFDictionaryRef userInfo = CFDictionaryCreate(nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks);
    // The dictionary holds its own retain on the description by now, and CFErrorCreate below
    // copies userInfo, so both local references are given up.
    CFRelease(description);
    CFErrorRef result = CFErrorCreate(nullptr, kCFErrorDomainPOSIX, error, userInfo);
    CFRelease(userInfo);
    return result;
}
