/*
 * Turns locale names into language and country strings and wraps them in immutable locale objects.
 * ParseLocaleName does the splitting for explicit identifiers, for the current locale and for each
 * preferred language. CurrentLocaleName reads the environment on every call, so a locale object
 * keeps the values found when it was made. A name that does not parse still gives a locale object,
 * with empty strings, whereas the preferred list skips it.
 */
#include "platform/CFLocale.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFLocale : HvxCFObject {
    // The identifier joins the parts with an underscore, "fr" and "CA" giving "fr_CA", and is the
    // language alone when there is no country. The three strings belong to the object until its
    // destructor.
    HvxCFLocale(const std::string& languageCode, const std::string& countryCode)
        : HvxCFObject(kHvxCFLocaleTypeID),
          identifier(CFStringCreateWithCString(
              nullptr, (countryCode.empty() ? languageCode : languageCode + "_" + countryCode).c_str(),
              kCFStringEncodingUTF8)),
          language(CFStringCreateWithCString(nullptr, languageCode.c_str(), kCFStringEncodingUTF8)),
          country(CFStringCreateWithCString(nullptr, countryCode.c_str(), kCFStringEncodingUTF8))
    {
    }
    ~HvxCFLocale() override
    {
        CFRelease(identifier);
        CFRelease(language);
        CFRelease(country);
    }
    // The identifier is built from the other two parts, so comparing it covers them. Names that
    // differ in spelling, such as "fr-ca" and "fr_CA.UTF-8", come out equal.
    bool Equals(const HvxCFObject& other) const override
    {
        return CFEqual(identifier, static_cast<const HvxCFLocale&>(other).identifier);
    }

    const CFStringRef identifier;
    const CFStringRef language;
    const CFStringRef country;
};

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }

// Splits a POSIX or BCP 47 locale name into language and country; false when
// it names no language (C, POSIX, empty or malformed).
bool ParseLocaleName(std::string name, std::string& language, std::string& country)
{
    language.clear();
    country.clear();
    // Drops the encoding and modifier: "en_US.UTF-8@euro" becomes "en_US". Without either mark
    // find_first_of gives npos and the whole name stays.
    name = name.substr(0, name.find_first_of(".@"));
    const size_t separator = name.find_first_of("_-");
    std::string first = name.substr(0, separator);
    std::string second = separator == std::string::npos ? std::string() : name.substr(separator + 1);
    // The length test also turns away "C" (1 letter), "POSIX" (5) and the empty name. Both outputs
    // were cleared above, so a false return leaves them empty.
    if (first.size() < 2 || first.size() > 3)
        return false;
    for (char& c : first) {
        if (!IsAlpha(c))
            return false;
        // Setting bit 0x20 lower-cases an ASCII letter; the check before it makes sure c is one.
        c = static_cast<char>(c | 0x20);
    }
    // A script subtag (zh-Hans-CN) is skipped; the region follows it.
    const size_t next = second.find_first_of("_-");
    // For "zh-Hans-CN", second is "Hans-CN" and the separator sits at 4, leaving "CN". For
    // "zh-Hans" there is no separator, and the four-letter rest is cleared by the length test
    // below.
    if (next != std::string::npos && next == 4)
        second = second.substr(next + 1);
    second = second.substr(0, second.find_first_of("_-"));
    if (second.size() < 2 || second.size() > 3)
        second.clear();
    for (char& c : second) {
        // Digits are allowed for numeric regions such as 419. The break must follow clear at once,
        // because the loop's iterators no longer fit the string.
        if (!IsAlnum(c)) {
            second.clear();
            break;
        }
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    language = first;
    country = second;
    return true;
}

// An empty variable counts as unset, so the search moves on. The pointer may belong to the
// environment, and callers copy it into a string straight away.
const char* CurrentLocaleName()
{
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = getenv(variable);
        if (value != nullptr && *value != '\0')
            return value;
    }
    return "";
}

} // namespace

const CFLocaleKey kCFLocaleLanguageCode = CFSTR("kCFLocaleLanguageCodeKey");
const CFLocaleKey kCFLocaleCountryCode = CFSTR("kCFLocaleCountryCodeKey");

CFTypeID CFLocaleGetTypeID() { return kHvxCFLocaleTypeID; }

CFLocaleRef CFLocaleCreate(CFAllocatorRef, CFStringRef identifier)
{
    if (identifier == nullptr)
        return nullptr;
    std::string language, country;
    ParseLocaleName(HvxCFStringText(identifier), language, country);
    return new HvxCFLocale(language, country);
}

CFLocaleRef CFLocaleCopyCurrent()
{
    std::string language, country;
    ParseLocaleName(CurrentLocaleName(), language, country);
    return new HvxCFLocale(language, country);
}

// Borrowed from the locale, like the strings from CFLocaleGetValue.
CFStringRef CFLocaleGetIdentifier(CFLocaleRef locale)
{
    const HvxCFLocale* object = HvxCFCast<HvxCFLocale>(locale, kHvxCFLocaleTypeID);
    return object == nullptr ? nullptr : object->identifier;
}

CFTypeRef CFLocaleGetValue(CFLocaleRef locale, CFLocaleKey key)
{
    const HvxCFLocale* object = HvxCFCast<HvxCFLocale>(locale, kHvxCFLocaleTypeID);
    if (object == nullptr)
        return nullptr;
    if (CFEqual(key, kCFLocaleLanguageCode))
        return object->language;
    if (CFEqual(key, kCFLocaleCountryCode))
        return object->country;
    return nullptr;
}

CFArrayRef CFLocaleCopyPreferredLanguages()
{
    std::vector<std::string> names;
    if (const char* list = getenv("LANGUAGE")) {
        const std::string text = list;
        size_t start = 0;
        // For "fr_CA:de" (8 characters) the pieces are 0 to 5 and 6 to 8, then start is 9 and the
        // loop ends. Empty pieces are added too and dropped later by ParseLocaleName.
        while (start <= text.size()) {
            const size_t end = std::min(text.find(':', start), text.size());
            names.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    names.push_back(CurrentLocaleName());

    CFMutableArrayRef languages = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    std::vector<std::string> seen;
    for (const auto& name : names) {
        std::string language, country;
        if (!ParseLocaleName(name, language, country))
            continue;
        // Repeats are judged on the normalised tag, so "fr_CA.UTF-8" and "fr-CA" count as one and
        // the earlier position wins.
        const std::string tag = country.empty() ? language : language + "-" + country;
        if (std::find(seen.begin(), seen.end(), tag) != seen.end())
            continue;
        seen.push_back(tag);
        CFStringRef value = CFStringCreateWithCString(nullptr, tag.c_str(), kCFStringEncodingUTF8);
        CFArrayAppendValue(languages, value);
        // The array keeps its own retain, so the creating reference is given up here.
        CFRelease(value);
    }
    return languages;
}
