/*
 * Stores each number as either a 64-bit integer or a double, along with the type it was created
 * with, and converts on reading. IntegerWidth sorts the type codes into byte widths, and both
 * CFNumberCreate and CFNumberGetValue branch on that width. Values are moved with memcpy or as
 * single bytes, so the caller's pointer needs no particular alignment. Booleans are two static
 * objects outside the numeric code.
 */
#include "platform/CFNumber.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "platform/CFRuntime.h"

struct HvxCFNumber : HvxCFObject {
    HvxCFNumber(CFNumberType numberType, bool floating, int64_t integerValue, double floatValue)
        : HvxCFObject(kHvxCFNumberTypeID), type(numberType), isFloat(floating), integer(integerValue),
          real(floatValue)
    {
    }
    // Two integers are compared exactly; once a float is involved both sides are compared as
    // doubles, so integer 3 equals real 3.0. The creation type plays no part.
    bool Equals(const HvxCFObject& other) const override
    {
        const auto& b = static_cast<const HvxCFNumber&>(other);
        if (!isFloat && !b.isFloat)
            return integer == b.integer;
        return AsDouble() == b.AsDouble();
    }
    CFHashCode Hash() const override
    {
        const double value = AsDouble();
        // Numbers that compare equal must hash alike, so integers also go through the double: 3
        // and 3.0 both hash to 3. The bound lies just under 2^63 and keeps the cast in range.
        // Fractions, infinities, NaN and larger values use the bits of the double.
        if (value == std::floor(value) && std::fabs(value) < 9.2e18)
            return static_cast<CFHashCode>(static_cast<int64_t>(value));
        CFHashCode bits;
        memcpy(&bits, &value, sizeof(bits));
        return bits;
    }
    double AsDouble() const { return isFloat ? real : static_cast<double>(integer); }

    const CFNumberType type;
    const bool isFloat;
    // Meaningful when isFloat is false; CFNumberCreate sets it to 0 for a float, and real to 0 for
    // an integer.
    const int64_t integer;
    const double real;
};

struct HvxCFBoolean : HvxCFObject {
    // Being constexpr is what lets the two objects below be constinit.
    constexpr explicit HvxCFBoolean(bool boolValue) : HvxCFObject(kHvxCFBooleanTypeID, true), value(boolValue) {}
    const bool value;
};

namespace {

// Constant-initialised, so they are usable from any other static initialiser.
constinit HvxCFBoolean g_true(true);
constinit HvxCFBoolean g_false(false);

// Width in bytes of an integer type, 0 for a float type, -1 when unknown.
int IntegerWidth(CFNumberType type)
{
    switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return 1;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return 2;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return 4;
    case kCFNumberSInt64Type:
    // long is taken as 8 bytes, which holds on LP64 platforms.
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType: return 8;
    case kCFNumberFloat32Type:
    case kCFNumberFloat64Type:
    case kCFNumberFloatType:
    case kCFNumberDoubleType: return 0;
    default: return -1;
    }
}

bool IsSingleFloat(CFNumberType type) { return type == kCFNumberFloat32Type || type == kCFNumberFloatType; }

// Writes the narrowed value first and then reports whether it survived. 300 stored as int8_t
// becomes 44 and gives false; 100 stays 100 and gives true.
template <typename T>
bool StoreInteger(int64_t value, void* out)
{
    const T converted = static_cast<T>(value);
    memcpy(out, &converted, sizeof(T));
    return static_cast<int64_t>(converted) == value;
}

} // namespace

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

CFTypeID CFBooleanGetTypeID() { return kHvxCFBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    const HvxCFBoolean* object = HvxCFCast<HvxCFBoolean>(boolean, kHvxCFBooleanTypeID);
    return object != nullptr && object->value;
}

CFTypeID CFNumberGetTypeID() { return kHvxCFNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value)
{
    const int width = IntegerWidth(type);
    if (value == nullptr || width < 0)
        return nullptr;
    switch (width) {
    case 0:
        if (IsSingleFloat(type)) {
            // Widening a float to double is exact, so reading it back as a float returns the same
            // value.
            float f;
            memcpy(&f, value, sizeof(f));
            return new HvxCFNumber(type, true, 0, f);
        } else {
            double d;
            memcpy(&d, value, sizeof(d));
            return new HvxCFNumber(type, true, 0, d);
        }
    case 1: return new HvxCFNumber(type, false, *static_cast<const int8_t*>(value), 0);
    case 2: {
        int16_t v;
        memcpy(&v, value, sizeof(v));
        return new HvxCFNumber(type, false, v, 0);
    }
    case 4: {
        int32_t v;
        memcpy(&v, value, sizeof(v));
        return new HvxCFNumber(type, false, v, 0);
    }
    // Width 8 is the one case left, as unknown types returned null above.
    default: {
        int64_t v;
        memcpy(&v, value, sizeof(v));
        return new HvxCFNumber(type, false, v, 0);
    }
    }
}

// An object that is not a number reports kCFNumberSInt32Type, so this result alone does not prove
// that there is a number.
CFNumberType CFNumberGetType(CFNumberRef number)
{
    const HvxCFNumber* object = HvxCFCast<HvxCFNumber>(number, kHvxCFNumberTypeID);
    return object == nullptr ? kCFNumberSInt32Type : object->type;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    const HvxCFNumber* object = HvxCFCast<HvxCFNumber>(number, kHvxCFNumberTypeID);
    return object != nullptr && object->isFloat;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    const HvxCFNumber* object = HvxCFCast<HvxCFNumber>(number, kHvxCFNumberTypeID);
    const int width = IntegerWidth(type);
    if (object == nullptr || value == nullptr || width < 0)
        return false;
    if (width == 0) {
        const double d = object->AsDouble();
        if (IsSingleFloat(type)) {
            const auto f = static_cast<float>(d);
            memcpy(value, &f, sizeof(f));
            // NaN differs from itself, so it needs its own test to count as preserved.
            return static_cast<double>(f) == d || std::isnan(d);
        }
        memcpy(value, &d, sizeof(d));
        return object->isFloat || static_cast<int64_t>(d) == object->integer;
    }
    int64_t integer = object->integer;
    bool exact = true;
    if (object->isFloat) {
        const double d = object->real;
        // The upper test uses >= because 2^63 is itself a double but one past the largest int64_t.
        // The lower bound is allowed, since -2^63 fits.
        if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
            integer = std::isnan(d) ? 0 : d > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
            exact = false;
        } else {
            integer = static_cast<int64_t>(d);
            // The cast drops the fraction: 3.7 becomes 3, and 3.0 differs from 3.7, so the read is
            // inexact. 4.0 gives 4 and is exact.
            exact = static_cast<double>(integer) == d;
        }
    }
    // StoreInteger stands before && so that the value is written even when exact is already false.
    switch (width) {
    case 1: return StoreInteger<int8_t>(integer, value) && exact;
    case 2: return StoreInteger<int16_t>(integer, value) && exact;
    case 4: return StoreInteger<int32_t>(integer, value) && exact;
    default: return StoreInteger<int64_t>(integer, value) && exact;
    }
}
