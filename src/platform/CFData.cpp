/*
 * Stores byte blocks in a vector and wipes the contents before their memory is given up, both on
 * destruction and when a block outgrows its buffer. Immutable and mutable blocks are the same
 * type, and the public functions reach it through DataOf, testing for null.
 */
#include "platform/CFData.h"

#include <string.h>

#include <string_view>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFData : HvxCFObject {
    HvxCFData() : HvxCFObject(kHvxCFDataTypeID) {}
    ~HvxCFData() override
    {
        // explicit_bzero is used because a plain memset just before the memory is freed may be
        // optimised away.
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
    bool Equals(const HvxCFObject& other) const override
    {
        return bytes == static_cast<const HvxCFData&>(other).bytes;
    }
    CFHashCode Hash() const override
    {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    void Append(const UInt8* more, size_t length)
    {
        if (bytes.size() + length > bytes.capacity()) {
            // Grow by hand so the old buffer is wiped before it is freed.
            std::vector<UInt8> grown;
            // Reserves twice the new size so that repeated appends seldom copy. With 10 bytes
            // held, capacity 16 and 10 more to add, 20 exceeds 16 and 40 are reserved. The insert
            // below then fits and cannot make the vector reallocate by itself, which would free a
            // buffer unwiped. Pointers from CFDataGetBytePtr become invalid here.
            grown.reserve((bytes.size() + length) * 2);
            grown.assign(bytes.begin(), bytes.end());
            if (!bytes.empty())
                explicit_bzero(bytes.data(), bytes.size());
            bytes.swap(grown);
        }
        bytes.insert(bytes.end(), more, more + length);
    }

    std::vector<UInt8> bytes;
};

namespace {
HvxCFData* DataOf(CFTypeRef ref) { return HvxCFCast<HvxCFData>(ref, kHvxCFDataTypeID); }
} // namespace

CFTypeID CFDataGetTypeID() { return kHvxCFDataTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length)
{
    // A null pointer with length 0 is accepted and gives an empty block.
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    auto* data = new HvxCFData();
    if (length > 0)
        data->bytes.assign(bytes, bytes + length);
    return data;
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex capacity)
{
    auto* data = new HvxCFData();
    // The capacity is only a hint that saves regrowth, not a limit. Zero or a negative value
    // reserves nothing.
    if (capacity > 0)
        data->bytes.reserve(static_cast<size_t>(capacity));
    return data;
}

void CFDataAppendBytes(CFMutableDataRef data, const UInt8* bytes, CFIndex length)
{
    HvxCFData* object = DataOf(data);
    if (object != nullptr && bytes != nullptr && length > 0)
        object->Append(bytes, static_cast<size_t>(length));
}

CFIndex CFDataGetLength(CFDataRef data)
{
    const HvxCFData* object = DataOf(data);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->bytes.size());
}

const UInt8* CFDataGetBytePtr(CFDataRef data)
{
    const HvxCFData* object = DataOf(data);
    return object == nullptr || object->bytes.empty() ? nullptr : object->bytes.data();
}
