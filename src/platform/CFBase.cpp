/*
 * Runs the operations that work on any reference, whatever its type. Apart from type registration,
 * each function turns the opaque pointer into its HvxCFObject base and tests that for null first.
 * The count is handled here, while comparing and hashing contents is left to the object's virtual
 * Equals and Hash.
 */
#include "platform/CFBase.h"

#include <climits>

#include "platform/CFRuntime.h"

CFTypeID HvxCFRegisterTypeID()
{
    static std::atomic<CFTypeID> next{kHvxCFFirstFreeTypeID};
    return next++;
}

CFTypeRef CFRetain(CFTypeRef object)
{
    const HvxCFObject* base = HvxCFObjectOf(object);
    // Relaxed order is enough, since the caller already holds a reference that keeps the object
    // alive.
    if (base != nullptr && !base->immortal)
        const_cast<HvxCFObject*>(base)->retainCount.fetch_add(1, std::memory_order_relaxed);
    return object;
}

void CFRelease(CFTypeRef object)
{
    const HvxCFObject* base = HvxCFObjectOf(object);
    if (base == nullptr || base->immortal)
        return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
    // Acquire-release order makes other threads' earlier writes visible before the delete.
    if (const_cast<HvxCFObject*>(base)->retainCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete base;
}

CFIndex CFGetRetainCount(CFTypeRef object)
{
    const HvxCFObject* base = HvxCFObjectOf(object);
    if (base == nullptr)
        return 0;
    return base->immortal ? LONG_MAX : base->retainCount.load(std::memory_order_relaxed);
}

CFTypeID CFGetTypeID(CFTypeRef object)
{
    const HvxCFObject* base = HvxCFObjectOf(object);
    return base == nullptr ? 0 : base->typeID;
}

Boolean CFEqual(CFTypeRef first, CFTypeRef second)
{
    if (first == second)
        return true;
    const HvxCFObject* a = HvxCFObjectOf(first);
    const HvxCFObject* b = HvxCFObjectOf(second);
    if (a == nullptr || b == nullptr)
        return false;
    // Booleans and numbers are different types that never compare equal.
    return a->typeID == b->typeID && a->Equals(*b);
}

CFHashCode CFHash(CFTypeRef object)
{
    const HvxCFObject* base = HvxCFObjectOf(object);
    return base == nullptr ? 0 : base->Hash();
}
