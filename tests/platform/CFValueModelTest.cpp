/*
 * Pins down the object rules that the other CoreFoundation code rests on: who owns a reference,
 * when two values are equal, which constants ignore release, and how strings, numbers, data and
 * errors convert. Each test builds its own objects and releases them itself, so there is no shared
 * fixture. Several checks settle cases that Apple's library leaves undefined or treats as fatal,
 * such as array indexes out of range or a null passed to release.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/CoreFoundation.h"

namespace {

TEST(CFValueModel, ContainersRetainWhatTheyHoldAndReleaseItWhenFreed)
{
    CFStringRef key = CFStringCreateWithCString(nullptr, "key", kCFStringEncodingUTF8);
    CFStringRef value = CFStringCreateWithCString(nullptr, "value", kCFStringEncodingUTF8);
    ASSERT_EQ(CFGetRetainCount(value), 1);

    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(array, value);
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(dictionary, key, value);
    // One reference belongs to the creator, one to the array and one to the dictionary. The key
    // has two: the creator's and the dictionary's.
    EXPECT_EQ(CFGetRetainCount(value), 3);
    EXPECT_EQ(CFGetRetainCount(key), 2);

    // Replacing a value releases the old one.
    CFDictionarySetValue(dictionary, key, kCFBooleanTrue);
    // The dictionary has let go of the old value, leaving the creator's and the array's
    // references.
    EXPECT_EQ(CFGetRetainCount(value), 2);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, key), kCFBooleanTrue);

    CFRelease(array);
    CFRelease(dictionary);
    // Freeing the containers gives back their references, so just the creator's are left for the
    // two releases below.
    EXPECT_EQ(CFGetRetainCount(value), 1);
    EXPECT_EQ(CFGetRetainCount(key), 1);
    CFRelease(key);
    CFRelease(value);
}

TEST(CFValueModel, DictionaryLooksKeysUpByValueNotIdentity)
{
    CFMutableDictionaryRef dictionary =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFStringRef key = CFStringCreateWithCString(nullptr, "Name", kCFStringEncodingUTF8);
    const int32_t seven = 7;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &seven);
    CFDictionarySetValue(dictionary, key, number);
    // Add differs from Set in that it leaves an existing entry alone, so the count stays 1 and the
    // number is still found.
    CFDictionaryAddValue(dictionary, CFSTR("Name"), kCFBooleanFalse); // present: not replaced

    EXPECT_EQ(CFDictionaryGetCount(dictionary), 1);
    // The lookup uses a different string object from the one stored, so it succeeds only if keys
    // are compared by their text. The next check shows that the comparison is case-sensitive.
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("Name")), number);
    EXPECT_EQ(CFDictionaryGetValue(dictionary, CFSTR("name")), nullptr);
    CFDictionaryRemoveValue(dictionary, CFSTR("Name"));
    EXPECT_FALSE(CFDictionaryContainsKey(dictionary, key));
    CFRelease(dictionary);
    CFRelease(key);
    CFRelease(number);
}

TEST(CFValueModel, EqualityIsDeepAndTypeAware)
{
    const int64_t one = 1;
    const double oneAsDouble = 1.0;
    CFNumberRef integer = CFNumberCreate(nullptr, kCFNumberSInt64Type, &one);
    CFNumberRef real = CFNumberCreate(nullptr, kCFNumberFloat64Type, &oneAsDouble);
    EXPECT_TRUE(CFEqual(integer, real));
    // Equal objects need equal hashes, or a hashed lookup could miss a key that CFEqual accepts.
    // The integer 1 and the double 1.0 therefore have to hash alike.
    EXPECT_EQ(CFHash(integer), CFHash(real));
    EXPECT_FALSE(CFEqual(integer, kCFBooleanTrue)); // booleans are not numbers

    const void* items[] = {integer, CFSTR("x")};
    const void* same[] = {real, CFSTR("x")};
    CFArrayRef a = CFArrayCreate(nullptr, items, 2, &kCFTypeArrayCallBacks);
    CFArrayRef b = CFArrayCreate(nullptr, same, 2, &kCFTypeArrayCallBacks);
    CFArrayRef shorter = CFArrayCreate(nullptr, items, 1, &kCFTypeArrayCallBacks);
    // The first items are different objects of different number types, so the arrays are equal
    // only if CFEqual goes down into their elements.
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_FALSE(CFEqual(a, shorter));
    // For two items the valid indexes are 0 and 1; one past the end and a negative index both give
    // null and no out-of-range read.
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 2), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(a, -1), nullptr);
    for (CFTypeRef object : {CFTypeRef(integer), CFTypeRef(real), CFTypeRef(a), CFTypeRef(b), CFTypeRef(shorter)})
        CFRelease(object);
}

TEST(CFValueModel, ConstantsAndNullAreLeftAlone)
{
    // The same literal gives the same object each time, which is what lets callers use CFSTR
    // without keeping or releasing it.
    EXPECT_EQ(CFSTR("same text"), CFSTR("same text"));
    CFRelease(CFSTR("same text"));
    CFRelease(kCFBooleanTrue);
    CFRetain(nullptr);
    CFRelease(nullptr);
    // Read after the unmatched release above: the constant has to be still alive and unchanged.
    EXPECT_STREQ(CFStringGetCStringPtr(CFSTR("same text"), kCFStringEncodingUTF8), "same text");
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_FALSE(CFBooleanGetValue(kCFBooleanFalse));
}

TEST(CFValueModel, StringEncodings)
{
    // Invalid UTF-8 is refused; Latin-1 is converted.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\x28", kCFStringEncodingUTF8), nullptr);
    // The byte 0xE9 lies outside ASCII's 0 to 127, so the string is refused and not guessed at.
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingASCII), nullptr);
    CFStringRef latin = CFStringCreateWithCString(nullptr, "caf\xE9", kCFStringEncodingISOLatin1);
    ASSERT_NE(latin, nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(latin, kCFStringEncodingUTF8), "caf\xC3\xA9");
    // Length counts UTF-16 units, so "café" has 4 although it takes 5 bytes in UTF-8. Code that
    // sizes a UTF-8 buffer from this number alone would make it too small.
    EXPECT_EQ(CFStringGetLength(latin), 4);
    char buffer[8];
    // Conversion fails as a whole when a character has no place in the target encoding; é exists
    // in Latin-1 but not in ASCII.
    EXPECT_FALSE(CFStringGetCString(latin, buffer, sizeof(buffer), kCFStringEncodingASCII));
    EXPECT_TRUE(CFStringGetCString(latin, buffer, sizeof(buffer), kCFStringEncodingISOLatin1));
    EXPECT_STREQ(buffer, "caf\xE9");
    // The NUL must fit too.
    EXPECT_FALSE(CFStringGetCString(latin, buffer, 5, kCFStringEncodingUTF8));
    // Five UTF-8 bytes and the NUL make six, the smallest buffer that works.
    EXPECT_TRUE(CFStringGetCString(latin, buffer, 6, kCFStringEncodingUTF8));

    // Characters beyond the basic plane count as two UTF-16 units.
    CFStringRef emoji = CFStringCreateWithCString(nullptr, "\xF0\x9F\x98\x80", kCFStringEncodingUTF8);
    EXPECT_EQ(CFStringGetLength(emoji), 2);
    CFRelease(emoji);
    CFRelease(latin);
}

TEST(CFValueModel, MutableStringsDoNotOfferTheirCharacters)
{
    CFMutableStringRef text = CFStringCreateMutable(nullptr, 0);
    CFStringAppendCString(text, "abc", kCFStringEncodingUTF8);
    CFStringAppend(text, CFSTR("def"));
    // The characters may move or change with the next append, so no pointer to them is given out;
    // callers must copy them with CFStringGetCString.
    EXPECT_EQ(CFStringGetCStringPtr(text, kCFStringEncodingUTF8), nullptr);
    char buffer[16];
    ASSERT_TRUE(CFStringGetCString(text, buffer, sizeof(buffer), kCFStringEncodingUTF8));
    EXPECT_STREQ(buffer, "abcdef");
    EXPECT_TRUE(CFEqual(text, CFSTR("abcdef")));
    CFRelease(text);
}

TEST(CFValueModel, FormatRefusesObjectConversions)
{
    CFStringRef made = CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%s-%d"), "a", 5);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(CFEqual(made, CFSTR("a-5")));
    CFRelease(made);
    // %@ would need an object to be described, which this version of the formatter does not do, so
    // it returns null for the whole format.
    EXPECT_EQ(CFStringCreateWithFormat(nullptr, nullptr, CFSTR("%@"), nullptr), nullptr);
}

TEST(CFValueModel, NumbersReportLossyReads)
{
    const int64_t big = int64_t(1) << 40;
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
    int32_t small = 0;
    // 2^40 does not fit in 32 bits, so the read reports failure; the same number reads back
    // exactly as 64 bits or as a double, since a power of two needs no rounding.
    EXPECT_FALSE(CFNumberGetValue(number, kCFNumberSInt32Type, &small));
    int64_t back = 0;
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberSInt64Type, &back));
    EXPECT_EQ(back, big);
    double real = 0;
    EXPECT_TRUE(CFNumberGetValue(number, kCFNumberDoubleType, &real));
    EXPECT_EQ(real, 1099511627776.0);
    CFRelease(number);

    const double half = 2.5;
    CFNumberRef fraction = CFNumberCreate(nullptr, kCFNumberDoubleType, &half);
    int32_t truncated = 0;
    // False here means that something was lost, not that nothing was stored: 2.5 is cut to 2 and
    // written to the output. Callers that need an exact value must check the result.
    EXPECT_FALSE(CFNumberGetValue(fraction, kCFNumberIntType, &truncated));
    EXPECT_EQ(truncated, 2);
    EXPECT_TRUE(CFNumberIsFloatType(fraction));
    CFRelease(fraction);
    // An unknown number type gives null; its size would not be known, so the value behind the
    // pointer could not be read.
    EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &half), nullptr);
}

TEST(CFValueModel, DataCopiesItsBytes)
{
    UInt8 bytes[] = {1, 2, 3};
    CFDataRef data = CFDataCreate(nullptr, bytes, sizeof(bytes));
    // Changing the source after the call shows that the data holds its own copy: the first byte
    // below is still 1.
    bytes[0] = 9;
    ASSERT_EQ(CFDataGetLength(data), 3);
    EXPECT_EQ(CFDataGetBytePtr(data)[0], 1);
    CFMutableDataRef grown = CFDataCreateMutable(nullptr, 0);
    for (int i = 0; i < 100; ++i)
        CFDataAppendBytes(grown, bytes, sizeof(bytes));
    EXPECT_EQ(CFDataGetLength(grown), 300);
    // One hundred appends of three bytes give 300, and index 297 starts the last group of three.
    // It holds 9 because the array was changed before the loop.
    EXPECT_EQ(CFDataGetBytePtr(grown)[297], 9);
    // A null pointer with a length of 1 promises a byte that is not there, so creation is refused.
    EXPECT_EQ(CFDataCreate(nullptr, nullptr, 1), nullptr);
    CFRelease(grown);
    CFRelease(data);
}

TEST(CFValueModel, ErrorsDescribeThemselves)
{
    CFErrorRef plain = CFErrorCreate(nullptr, CFSTR("TestDomain"), 42, nullptr);
    CFStringRef text = CFErrorCopyDescription(plain);
    // With no user info the description is built from the domain and the code alone.
    EXPECT_EQ(std::string(CFStringGetCStringPtr(text, kCFStringEncodingUTF8)),
              "The operation couldn't be completed. (TestDomain error 42.)");
    EXPECT_TRUE(CFEqual(CFErrorGetDomain(plain), CFSTR("TestDomain")));
    CFRelease(text);
    CFRelease(plain);

    CFErrorRef posix = HvxCFErrorCreateWithErrno(ENOENT, "/nowhere");
    EXPECT_EQ(CFErrorGetCode(posix), ENOENT);
    text = CFErrorCopyDescription(posix);
    // An error made from errno puts the path before the system's message. The expected text calls
    // strerror too, so the check does not depend on that message's wording.
    EXPECT_EQ(std::string(CFStringGetCStringPtr(text, kCFStringEncodingUTF8)),
              std::string("/nowhere: ") + strerror(ENOENT));
    CFRelease(text);
    CFRelease(posix);
}

} // namespace
