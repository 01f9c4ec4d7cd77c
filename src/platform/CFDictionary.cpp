/*
 * Keeps key-value pairs in a flat vector and searches it linearly with CFEqual, so a lookup costs
 * time in proportion to the number of entries. The free functions turn the caller's reference into
 * the object through DictionaryOf, then read through Find and insert through Set, which keeps keys
 * unique. Each stored key and value carries one retain, given back by Set, by removal or by the
 * destructor. Getters hand out borrowed pointers, so a caller that outlives the entry must retain
 * them itself.
 */
#include "platform/CFDictionary.h"

#include <utility>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFDictionary : HvxCFObject {
    HvxCFDictionary() : HvxCFObject(kHvxCFDictionaryTypeID) {}
    ~HvxCFDictionary() override
    {
        for (auto& entry : entries) {
            CFRelease(entry.first);
            CFRelease(entry.second);
        }
    }
    // Order does not matter: {a:1, b:2} equals {b:2, a:1}. With equal sizes and unique keys,
    // finding each entry of one side in the other is enough, and no reverse pass is needed. The
    // cast relies on the caller having matched the types.
    bool Equals(const HvxCFObject& other) const override
    {
        const auto& b = static_cast<const HvxCFDictionary&>(other);
        if (entries.size() != b.entries.size())
            return false;
        for (const auto& entry : entries) {
            const auto* found = b.Find(entry.first);
            if (found == nullptr || !CFEqual(entry.second, found->second))
                return false;
        }
        return true;
    }
    // Equal dictionaries must hash alike whatever their order; the entry count meets that, at the
    // price of collisions between dictionaries of the same size.
    CFHashCode Hash() const override { return entries.size(); }

    // The pointer aims into the vector, so it is good only until entries next changes.
    const std::pair<CFTypeRef, CFTypeRef>* Find(CFTypeRef key) const
    {
        for (const auto& entry : entries)
            if (CFEqual(entry.first, key))
                return &entry;
        return nullptr;
    }
    // With replace false an existing entry is left as it is. With replace true the value changes
    // but the first key object stays, as does its position.
    void Set(CFTypeRef key, CFTypeRef value, bool replace)
    {
        auto* found = const_cast<std::pair<CFTypeRef, CFTypeRef>*>(Find(key));
        if (found == nullptr) {
            entries.emplace_back(CFRetain(key), CFRetain(value));
        } else if (replace) {
            // Retain before release: the new value may be the very object already stored, held by
            // nothing but this entry.
            CFRetain(value);
            CFRelease(found->second);
            found->second = value;
        }
    }

    std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

namespace {
HvxCFDictionary* DictionaryOf(CFTypeRef ref) { return HvxCFCast<HvxCFDictionary>(ref, kHvxCFDictionaryTypeID); }
} // namespace

const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};

CFTypeID CFDictionaryGetTypeID() { return kHvxCFDictionaryTypeID; }

// A count of 0 gives an empty dictionary even with null arrays. The caller owns the result.
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex count,
                                   const CFDictionaryKeyCallBacks*, const CFDictionaryValueCallBacks*)
{
    if (count < 0 || (count > 0 && (keys == nullptr || values == nullptr)))
        return nullptr;
    auto* dictionary = new HvxCFDictionary();
    for (CFIndex i = 0; i < count; ++i)
        dictionary->Set(keys[i], values[i], true);
    return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*)
{
    auto* dictionary = new HvxCFDictionary();
    // The capacity is a hint, not a limit. Zero and negative values are skipped, since a negative
    // one cast to size_t would ask for an enormous block.
    if (capacity > 0)
        dictionary->entries.reserve(static_cast<size_t>(capacity));
    return dictionary;
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    HvxCFDictionary* object = DictionaryOf(dictionary);
    if (object != nullptr && key != nullptr)
        object->Set(key, value, true);
}

void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value)
{
    HvxCFDictionary* object = DictionaryOf(dictionary);
    if (object != nullptr && key != nullptr)
        object->Set(key, value, false);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key)
{
    HvxCFDictionary* object = DictionaryOf(dictionary);
    if (object == nullptr)
        return;
    for (auto it = object->entries.begin(); it != object->entries.end(); ++it) {
        if (CFEqual(it->first, key)) {
            // The pair is copied out because erase invalidates the iterator. The releases follow
            // once the entry is gone, and the return is right since keys are unique.
            const auto entry = *it;
            object->entries.erase(it);
            CFRelease(entry.first);
            CFRelease(entry.second);
            return;
        }
    }
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary)
{
    const HvxCFDictionary* object = DictionaryOf(dictionary);
    return object == nullptr ? 0 : static_cast<CFIndex>(object->entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key)
{
    const void* value = nullptr;
    CFDictionaryGetValueIfPresent(dictionary, key, &value);
    return value;
}

// When the key is absent *value is left untouched, which is why CFDictionaryGetValue starts from
// null. The return value tells presence apart from the stored pointer.
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key, const void** value)
{
    const HvxCFDictionary* object = DictionaryOf(dictionary);
    const auto* found = object == nullptr ? nullptr : object->Find(key);
    if (found == nullptr)
        return false;
    if (value != nullptr)
        *value = found->second;
    return true;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key)
{
    return CFDictionaryGetValueIfPresent(dictionary, key, nullptr);
}

// Index i refers to the same entry in both arrays. The pointers are borrowed from the dictionary.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys, const void** values)
{
    const HvxCFDictionary* object = DictionaryOf(dictionary);
    if (object == nullptr)
        return;
    for (size_t i = 0; i < object->entries.size(); ++i) {
        if (keys != nullptr)
            keys[i] = object->entries[i].first;
        if (values != nullptr)
            values[i] = object->entries[i].second;
    }
}
