/*
 * Implements string objects that hold their text as UTF-8 in a std::string, with one struct
 * serving both the mutable and the immutable kind. Input in another encoding is converted to UTF-8
 * by DecodeToUtf8 on the way in, and EncodeFromUtf8 converts back on the way out; both rest on one
 * strict UTF-8 decoder. Public functions first pass their reference through StringOf, which gives
 * null for a null reference or one of another type, so such arguments lead to a null, zero, false
 * or no-op result. Constants sit in a process-wide table behind a mutex, while the text of other
 * strings is read and changed without a lock.
 */
#include "platform/CFString.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFString : HvxCFObject {
    explicit HvxCFString(std::string value, bool isMutableString = false)
        : HvxCFObject(kHvxCFStringTypeID), text(std::move(value)), isMutable(isMutableString)
    {
    }
    // The cast is unchecked, so a caller must have matched the type ids first.
    bool Equals(const HvxCFObject& other) const override
    {
        return text == static_cast<const HvxCFString&>(other).text;
    }
    // Hashes the same bytes Equals compares, so equal strings hash alike. Changing a mutable
    // string changes its hash, so it must not be altered while it serves as a hashed key.
    CFHashCode Hash() const override { return std::hash<std::string>()(text); }

    std::string text;
    const bool isMutable;
};

namespace {

HvxCFString* StringOf(CFTypeRef ref) { return HvxCFCast<HvxCFString>(ref, kHvxCFStringTypeID); }

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid.
size_t Utf8SequenceLength(const std::string& text, size_t i, uint32_t& codePoint)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and break
    // the range tests.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    uint32_t minimum;
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, codePoint = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, codePoint = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, codePoint = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: for C3 A9 the lead gives 3, then (3 << 6) | 0x29 =
        // 0xE9.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, though one byte would
    // do. Surrogate values and anything past 0x10FFFF are not characters either.
    if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return 0;
    return length;
}

// Calls visit with each code point; false when text is not valid UTF-8 or
// visit refuses one.
template <typename Visit>
bool ForEachCodePoint(const std::string& text, Visit&& visit)
{
    uint32_t codePoint;
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8SequenceLength(text, i, codePoint);
        // Length must be tested before the step below, since adding 0 to i would loop forever.
        if (length == 0 || !visit(codePoint))
            return false;
        i += length;
    }
    return true;
}

bool IsValidUtf8(const std::string& text)
{
    return ForEachCodePoint(text, [](uint32_t) { return true; });
}

// Bytes in the given encoding to UTF-8; false when they are not valid in it.
bool DecodeToUtf8(const char* bytes, size_t length, CFStringEncoding encoding, std::string& out)
{
    // out is overwritten even when decoding fails, so callers use it only after a true result.
    out.assign(bytes, length);
    switch (encoding) {
    case kCFStringEncodingUTF8:
        return IsValidUtf8(out);
    case kCFStringEncodingASCII:
    case kCFStringEncodingMacRoman:
        // Bytes below 0x80 are already UTF-8, so the copy in out needs no conversion.
        for (char c : out)
            if (static_cast<unsigned char>(c) >= 0x80)
                return false;
        return true;
    case kCFStringEncodingISOLatin1: {
        std::string utf8;
        for (char c : out) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x80) {
                utf8 += c;
            } else {
                // Latin-1 values equal their code points, so two bytes suffice: E9 becomes 0xC0 |
                // 3 = C3, then 0x80 | 0x29 = A9.
                utf8 += static_cast<char>(0xC0 | (u >> 6));
                utf8 += static_cast<char>(0x80 | (u & 0x3F));
            }
        }
        out.swap(utf8);
        return true;
    }
    default:
        return false;
    }
}

// UTF-8 to the given encoding; false when a character has no form in it.
bool EncodeFromUtf8(const std::string& text, CFStringEncoding encoding, std::string& out)
{
    if (encoding == kCFStringEncodingUTF8) {
        out = text;
        return true;
    }
    if (encoding != kCFStringEncodingISOLatin1 && encoding != kCFStringEncodingASCII &&
        encoding != kCFStringEncodingMacRoman)
        return false;
    const uint32_t limit = encoding == kCFStringEncodingISOLatin1 ? 0xFF : 0x7F;
    out.clear();
    // The character is appended before the limit is checked, so after a false result out ends with
    // a truncated one and must be ignored.
    return ForEachCodePoint(text, [&](uint32_t codePoint) {
        out += static_cast<char>(codePoint);
        return codePoint <= limit;
    });
}

} // namespace

const std::string& HvxCFStringText(CFStringRef string)
{
    // Static, so the reference returned for null stays valid. Otherwise the reference points into
    // the object and lasts only as long as it does.
    static const std::string empty;
    const HvxCFString* object = StringOf(string);
    return object == nullptr ? empty : object->text;
}

CFTypeID CFStringGetTypeID() { return kHvxCFStringTypeID; }

CFStringRef HvxCFStringMakeConstant(const char* text)
{
    // Never destroyed: constants stay valid for code that runs during exit.
    static auto* lock = new std::mutex();
    static auto* constants = new std::unordered_map<std::string, HvxCFString*>();
    std::lock_guard<std::mutex> guard(*lock);
    // A new key starts with a null slot, filled below; later calls with equal text get the same
    // pointer.
    HvxCFString*& slot = (*constants)[text];
    if (slot == nullptr) {
        slot = new HvxCFString(text);
        // Callers share this object, so a release by one of them must not destroy it.
        slot->immortal = true;
    }
    return slot;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding)
{
    if (text == nullptr)
        return nullptr;
    std::string utf8;
    if (!DecodeToUtf8(text, strlen(text), encoding, utf8))
        return nullptr;
    return new HvxCFString(std::move(utf8));
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length, CFStringEncoding encoding,
                                    Boolean)
{
    // Null bytes with length 0 pass and give an empty string. As the length is explicit, the text
    // may contain NUL bytes.
    if (length < 0 || (bytes == nullptr && length > 0))
        return nullptr;
    std::string utf8;
    if (!DecodeToUtf8(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length), encoding, utf8))
        return nullptr;
    return new HvxCFString(std::move(utf8));
}

CFStringRef CFStringCreateWithFormat(CFAllocatorRef, CFDictionaryRef, CFStringRef format, ...)
{
    const HvxCFString* object = StringOf(format);
    if (object == nullptr || object->text.find("%@") != std::string::npos)
        return nullptr;
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int needed = vsnprintf(nullptr, 0, object->text.c_str(), args);
    std::string text;
    if (needed >= 0) {
        // The extra byte holds the NUL that vsnprintf writes; it is left out of text.
        std::vector<char> buffer(static_cast<size_t>(needed) + 1);
        vsnprintf(buffer.data(), buffer.size(), object->text.c_str(), again);
        text.assign(buffer.data(), static_cast<size_t>(needed));
    }
#pragma GCC diagnostic pop
    va_end(again);
    va_end(args);
    // A %s argument can bring in bytes that are not UTF-8, so the finished text is checked too.
    if (needed < 0 || !IsValidUtf8(text))
        return nullptr;
    return new HvxCFString(std::move(text));
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef string)
{
    const HvxCFString* object = StringOf(string);
    // Always a separate immutable object, even for a constant or mutable source, so later changes
    // to the source do not reach it.
    return object == nullptr ? nullptr : new HvxCFString(object->text);
}

// The maximum length is ignored; the string grows as needed.
CFMutableStringRef CFStringCreateMutable(CFAllocatorRef, CFIndex) { return new HvxCFString(std::string(), true); }

CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef, CFIndex, CFStringRef string)
{
    const HvxCFString* object = StringOf(string);
    return object == nullptr ? nullptr : new HvxCFString(object->text, true);
}

void CFStringAppend(CFMutableStringRef string, CFStringRef appended)
{
    HvxCFString* target = StringOf(string);
    const HvxCFString* source = StringOf(appended);
    if (target != nullptr && source != nullptr && target->isMutable)
        target->text += source->text;
}

void CFStringAppendCString(CFMutableStringRef string, const char* text, CFStringEncoding encoding)
{
    HvxCFString* target = StringOf(string);
    std::string utf8;
    // Decoding goes to a temporary first, so invalid input leaves the target unchanged.
    if (target != nullptr && text != nullptr && target->isMutable && DecodeToUtf8(text, strlen(text), encoding, utf8))
        target->text += utf8;
}

void CFStringReplaceAll(CFMutableStringRef string, CFStringRef replacement)
{
    HvxCFString* target = StringOf(string);
    const HvxCFString* source = StringOf(replacement);
    if (target != nullptr && source != nullptr && target->isMutable)
        target->text = source->text;
}

CFIndex CFStringGetLength(CFStringRef string)
{
    const HvxCFString* object = StringOf(string);
    if (object == nullptr)
        return 0;
    CFIndex units = 0;
    ForEachCodePoint(object->text, [&](uint32_t codePoint) {
        // Code points from 0x10000 up take a surrogate pair in UTF-16: U+1F600 is four bytes here
        // but counts as 2.
        units += codePoint >= 0x10000 ? 2 : 1;
        return true;
    });
    return units;
}

// The result leaves no room for the terminating NUL, so a buffer for CFStringGetCString needs one
// more byte.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    // A UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair four for two units).
    return encoding == kCFStringEncodingUTF8 ? length * 3 : length;
}

const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding)
{
    const HvxCFString* object = StringOf(string);
    // An append could move a mutable string's buffer and leave the returned pointer dangling.
    if (object == nullptr || object->isMutable)
        return nullptr;
    if (encoding == kCFStringEncodingUTF8)
        return object->text.c_str();
    std::string encoded;
    // Encoding serves only as a test: if every character is ASCII, the stored bytes are already
    // the answer.
    if (encoding == kCFStringEncodingASCII && EncodeFromUtf8(object->text, encoding, encoded))
        return object->text.c_str();
    return nullptr;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    const HvxCFString* object = StringOf(string);
    std::string encoded;
    if (object == nullptr || buffer == nullptr || bufferSize <= 0 || !EncodeFromUtf8(object->text, encoding, encoded))
        return false;
    // The NUL counts too: "abc" needs a bufferSize of 4. On failure the buffer is left untouched.
    if (encoded.size() + 1 > static_cast<size_t>(bufferSize))
        return false;
    memcpy(buffer, encoded.c_str(), encoded.size() + 1);
    return true;
}

// Null compares as empty text. Bytes compare as unsigned, which for UTF-8 gives code point order,
// and case folding covers A to Z only, so accented letters still differ by case.
CFComparisonResult CFStringCompare(CFStringRef first, CFStringRef second, CFOptionFlags options)
{
    std::string a = HvxCFStringText(first);
    std::string b = HvxCFStringText(second);
    if (options & kCFCompareCaseInsensitive) {
        for (auto* text : {&a, &b})
            for (char& c : *text)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
    }
    const int order = a.compare(b);
    return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}
