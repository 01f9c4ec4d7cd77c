#pragma once
// The object model behind the CoreFoundation stand-in, for the stand-in's own
// types and for stand-ins of later services that hand out CF-style references
// (their structs derive from HvxCFObject and register a type id).
#include <atomic>

#include "platform/CFBase.h"

struct HvxCFObject {
    constexpr explicit HvxCFObject(CFTypeID type, bool isImmortal = false) : typeID(type), immortal(isImmortal) {}
    virtual ~HvxCFObject() = default;
    HvxCFObject(const HvxCFObject&) = delete;
    HvxCFObject& operator=(const HvxCFObject&) = delete;

    virtual bool Equals(const HvxCFObject& other) const { return this == &other; }
    virtual CFHashCode Hash() const { return reinterpret_cast<CFHashCode>(this); }

    const CFTypeID typeID;
    std::atomic<CFIndex> retainCount{1};
    // Constants (CFSTR texts, the booleans, cached bundles) live for the whole
    // process: retain and release leave them alone.
    bool immortal;
};

// Type ids of the stand-in's own types; later stand-ins ask for new ones.
enum : CFTypeID {
    kHvxCFStringTypeID = 1,
    kHvxCFNumberTypeID,
    kHvxCFBooleanTypeID,
    kHvxCFDataTypeID,
    kHvxCFArrayTypeID,
    kHvxCFDictionaryTypeID,
    kHvxCFDateTypeID,
    kHvxCFDateFormatterTypeID,
    kHvxCFLocaleTypeID,
    kHvxCFURLTypeID,
    kHvxCFErrorTypeID,
    kHvxCFBundleTypeID,
    kHvxCFFirstFreeTypeID,
};
CFTypeID HvxCFRegisterTypeID();

inline const HvxCFObject* HvxCFObjectOf(CFTypeRef ref) { return static_cast<const HvxCFObject*>(ref); }

// The object behind ref when it has the given type, else null.
template <typename T>
T* HvxCFCast(CFTypeRef ref, CFTypeID type)
{
    const HvxCFObject* object = HvxCFObjectOf(ref);
    if (object == nullptr || object->typeID != type)
        return nullptr;
    return const_cast<T*>(static_cast<const T*>(object));
}
