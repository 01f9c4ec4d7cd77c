/*
 * Checks how the current locale and the preferred languages are derived from environment
 * variables. Both tests are tables: a row's variables are put in place by Apply, the locale
 * functions are called afresh, and the results are compared as text. The environment belongs to
 * the whole process and is not restored, so a row relies on Apply setting or clearing the four
 * variables itself.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/CoreFoundation.h"

namespace {

// A null field means the variable is unset, while "" means it is set but empty; the tables use
// both.
struct Environment {
    const char* language; // LANGUAGE
    const char* all;      // LC_ALL
    const char* messages; // LC_MESSAGES
    const char* lang;     // LANG
};

void Apply(const Environment& environment)
{
    const std::pair<const char*, const char*> variables[] = {{"LANGUAGE", environment.language},
                                                             {"LC_ALL", environment.all},
                                                             {"LC_MESSAGES", environment.messages},
                                                             {"LANG", environment.lang}};
    // All four variables are written or removed on each call, so nothing carries over from the
    // previous row.
    for (const auto& [name, value] : variables) {
        if (value == nullptr)
            unsetenv(name);
        else
            setenv(name, value, 1);
    }
}

// Null becomes "(null)", so a missing value cannot pass for the empty text that the C locale rows
// expect.
std::string Text(CFTypeRef value) { return value == nullptr ? "(null)" : HvxCFStringText(static_cast<CFStringRef>(value)); }

std::vector<std::string> PreferredLanguages()
{
    CFArrayRef languages = CFLocaleCopyPreferredLanguages();
    std::vector<std::string> out;
    for (CFIndex i = 0; i < CFArrayGetCount(languages); ++i)
        out.push_back(Text(CFArrayGetValueAtIndex(languages, i)));
    CFRelease(languages);
    return out;
}

TEST(CFLocale, CurrentLocaleFollowsLcAllThenLcMessagesThenLang)
{
    // LC_ALL wins, then LC_MESSAGES, then LANG, and an empty variable is skipped. In the second
    // row LC_ALL is empty, so "de_AT.ISO-8859-1@euro" is used and loses its encoding and modifier,
    // giving "de_AT". In the sixth row "C.UTF-8" counts as set: the result is empty and LANG is
    // not consulted.
    struct Case {
        Environment environment;
        const char* identifier;
        const char* language;
        const char* country;
    } cases[] = {
        {{nullptr, "fr_CA.UTF-8", "de_DE.UTF-8", "en_US.UTF-8"}, "fr_CA", "fr", "CA"},
        {{nullptr, "", "de_AT.ISO-8859-1@euro", "en_US.UTF-8"}, "de_AT", "de", "AT"},
        {{nullptr, nullptr, nullptr, "pt_br"}, "pt_BR", "pt", "BR"},
        {{nullptr, nullptr, nullptr, "de"}, "de", "de", ""},
        {{nullptr, nullptr, nullptr, "zh-Hans-CN"}, "zh_CN", "zh", "CN"},
        {{nullptr, "C.UTF-8", nullptr, "fr_FR"}, "", "", ""},
        {{nullptr, nullptr, nullptr, "POSIX"}, "", "", ""},
        {{"it", nullptr, nullptr, nullptr}, "", "", ""}, // LANGUAGE is a preference list, not the locale
    };
    for (const auto& c : cases) {
        Apply(c.environment);
        CFLocaleRef locale = CFLocaleCopyCurrent();
        EXPECT_EQ(Text(CFLocaleGetIdentifier(locale)), c.identifier) << c.identifier;
        EXPECT_EQ(Text(CFLocaleGetValue(locale, kCFLocaleLanguageCode)), c.language) << c.identifier;
        EXPECT_EQ(Text(CFLocaleGetValue(locale, kCFLocaleCountryCode)), c.country) << c.identifier;
        EXPECT_EQ(CFLocaleGetValue(locale, CFSTR("kCFLocaleCurrencyCodeKey")), nullptr);
        CFRelease(locale);
    }
}

TEST(CFLocale, PreferredLanguagesListLanguageEntriesThenTheLocale)
{
    // LANGUAGE entries come first, then the locale, with underscores turned into hyphens. Empty
    // entries, C and POSIX are left out, and repeats are dropped: "de_DE:" with a de_DE locale
    // gives just "de-DE".
    struct Case {
        Environment environment;
        std::vector<std::string> expected;
    } cases[] = {
        {{"fr_CA:fr:en", nullptr, nullptr, "de_DE.UTF-8"}, {"fr-CA", "fr", "en", "de-DE"}},
        {{"de_DE:", nullptr, "de_DE.UTF-8", nullptr}, {"de-DE"}},
        {{nullptr, nullptr, nullptr, "ja_JP.UTF-8"}, {"ja-JP"}},
        {{"", "es_MX", nullptr, nullptr}, {"es-MX"}},
        {{"C:POSIX", nullptr, nullptr, "C"}, {}},
        {{nullptr, nullptr, nullptr, nullptr}, {}},
    };
    for (const auto& c : cases) {
        Apply(c.environment);
        EXPECT_EQ(PreferredLanguages(), c.expected);
    }
}

} // namespace
