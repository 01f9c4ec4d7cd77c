/*
 * Provides Core Foundation style arrays as an object wrapped around a vector. An array holds one
 * reference to each element, taken on insertion and released in its destructor. Mutable and
 * immutable arrays share one type, and the allocator and callback arguments are ignored. The
 * functions taking an array go through ArrayOf and treat a null result as an empty array, or do
 * nothing.
 */
#include "platform/CFArray.h"

#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFArray : HvxCFObject {
    HvxCFArray() : HvxCFObject(kHvxCFArrayTypeID) {}
    ~HvxCFArray() override
    {
        for (CFTypeRef value : values)
            CFRelease(value);
    }
    bool Equals(const HvxCFObject& other) const override
    {
        // The cast is unchecked, so other must already be known to be an array.
        const auto& b = static_cast<const HvxCFArray&>(other);
        if (values.size() != b.values.size())
            return false;
        for (size_t i = 0; i < values.size(); ++i)
            if (!CFEqual(values[i], b.values[i]))
                return false;
        return true;
    }
    // Equal arrays have equal counts and so equal hashes, as hashing requires; different arrays of
    // one length collide.
    CFHashCode Hash() const override { return values.size(); }

    std::vector<CFTypeRef> values;
};

namespace {
HvxCFArray* ArrayOf(CFTypeRef ref) { return HvxCFCast<HvxCFArray>(ref, kHvxCFArrayTypeID); }
} // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

CFTypeID CFArrayGetTypeID() { return kHvxCFArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*)
{
    // A null values pointer is accepted with a count of zero and gives an empty array.
    if (count < 0 || (values == nullptr && count > 0))
        return nullptr;
    auto* array = new HvxCFArray();
    for (CFIndex i = 0; i < count; ++i)
        array->values.push_back(CFRetain(values[i]));
    return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity, const CFArrayCallBacks*)
{
    auto* array = new HvxCFArray();
    // Capacity is only a reservation: the array can grow past it, and zero or negative values are
    // ignored.
    if (capacity > 0)
        array->values.reserve(static_cast<size_t>(capacity));
    return array;
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value)
{
    HvxCFArray* object = ArrayOf(array);
    if (object != nullptr)
        object->values.push_back(CFRetain(value));
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    const HvxCFArray* object = ArrayOf(array);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    const HvxCFArray* object = ArrayOf(array);
    if (object == nullptr || index < 0 || static_cast<size_t>(index) >= object->values.size())
        return nullptr;
    // No reference is added for the caller, who must retain the value to keep it beyond the
    // array's lifetime.
    return object->values[static_cast<size_t>(index)];
}
