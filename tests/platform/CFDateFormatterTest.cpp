/*
 * Drives CFDateFormatter in both directions with explicit patterns, and checks the basic CFDate
 * calls. The fixture's formatter is shared by its helpers: Format and Parse each set their pattern
 * on it first, so a pattern lasts until the next call replaces it. Times are CFAbsoluteTime
 * values, counted from 2001, and kCFAbsoluteTimeIntervalSince1970 converts them to and from Unix
 * time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/CoreFoundation.h"

namespace {

// Each test runs in its own process: fixing the time zone here touches no other test.
class CFDateFormatterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zone is set before the formatter is created, so the expected texts hold on a machine
        // in whatever zone; tzset makes the C library take up the change.
        setenv("TZ", "UTC", 1);
        tzset();
        m_formatter = CFDateFormatterCreate(nullptr, nullptr, kCFDateFormatterNoStyle, kCFDateFormatterNoStyle);
    }
    void TearDown() override { CFRelease(m_formatter); }

    std::string Format(const char* pattern, CFAbsoluteTime at)
    {
        CFStringRef text = CFStringCreateWithCString(nullptr, pattern, kCFStringEncodingUTF8);
        // The caller's reference to the pattern is dropped right after this, so the formatter must
        // keep what it needs by itself.
        CFDateFormatterSetFormat(m_formatter, text);
        CFRelease(text);
        CFStringRef out = CFDateFormatterCreateStringWithAbsoluteTime(nullptr, m_formatter, at);
        std::string result = HvxCFStringText(out);
        CFRelease(out);
        return result;
    }

    // The parsed time, or NAN when the text does not match.
    double Parse(const char* pattern, const char* input)
    {
        CFStringRef text = CFStringCreateWithCString(nullptr, pattern, kCFStringEncodingUTF8);
        CFDateFormatterSetFormat(m_formatter, text);
        CFRelease(text);
        CFStringRef value = CFStringCreateWithCString(nullptr, input, kCFStringEncodingUTF8);
        CFDateRef date = CFDateFormatterCreateDateFromString(nullptr, m_formatter, value, nullptr);
        CFRelease(value);
        // NAN stands for a refused text because 0 is a valid time, the start of 2001.
        const double at = date == nullptr ? NAN : CFDateGetAbsoluteTime(date);
        // The date is null after a refused text. This CFRelease accepts that, whereas Apple's own
        // crashes on null.
        CFRelease(date);
        return at;
    }

    CFDateFormatterRef m_formatter = nullptr;
};

// 2024-02-29 13:05:09.042 UTC
const CFAbsoluteTime kSample = 1709211909.042 - kCFAbsoluteTimeIntervalSince1970;

TEST_F(CFDateFormatterTest, FormatsPatternFields)
{
    // SSS is padded to three digits, so 42 milliseconds come out as 042.
    EXPECT_EQ(Format("MM-dd-yy HH:mm:ss:SSS", kSample), "02-29-24 13:05:09:042");
    EXPECT_EQ(Format("yyyy/M/d h:mm a", kSample), "2024/2/29 1:05 PM");
    EXPECT_EQ(Format("EEE, d MMM yyyy", kSample), "Thu, 29 Feb 2024");
    EXPECT_EQ(Format("EEEE MMMM", kSample), "Thursday February");
    // Quoted text is copied as it is, and a doubled quote stands for one quote, so 'h''' gives h'.
    // A single S shows tenths of a second: .042 gives 0.
    EXPECT_EQ(Format("'at' HH'h''' S", kSample), "at 13h' 0");
    EXPECT_EQ(Format("", kSample), "");
}

TEST_F(CFDateFormatterTest, ParsesWhatItFormats)
{
    // The last pattern has no separators, so the reader must split 20240229130509042 by field
    // width: 2024, 02, 29, 13, 05, 09, 042.
    const char* patterns[] = {"MM-dd-yy HH:mm:ss:SSS", "yyyy-MM-dd'T'HH:mm:ss.SSS", "d MMM yyyy h:mm:ss.SSS a",
                              "yyyyMMddHHmmssSSS"};
    for (const char* pattern : patterns) {
        const std::string text = Format(pattern, kSample);
        // The patterns carry milliseconds at best, so half a millisecond is the widest rounding
        // error allowed.
        EXPECT_NEAR(Parse(pattern, text.c_str()), kSample, 0.0005) << pattern << " " << text;
    }
}

TEST_F(CFDateFormatterTest, RefusesTextThatDoesNotMatch)
{
    const char* pattern = "MM-dd-yy HH:mm:ss:SSS";
    EXPECT_TRUE(std::isnan(Parse(pattern, "02-29-24 13:05:09")));          // ends early
    EXPECT_TRUE(std::isnan(Parse(pattern, "02-29-24 13:05:09:042 extra"))); // text left over
    EXPECT_TRUE(std::isnan(Parse(pattern, "13-01-24 00:00:00:000")));      // month 13
    EXPECT_TRUE(std::isnan(Parse(pattern, "02/29/24 13:05:09:042")));      // wrong literal
    EXPECT_TRUE(std::isnan(Parse(pattern, "")));
    // Two-digit years land within 80 years before and 20 after now.
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    const int thisYear = utc.tm_year + 1900;
    // Adding 100 and dropping the first digit keeps a leading zero: in 2024 this gives 43, 143,
    // "43", and in 2090 it gives 9, 109, "09". Nineteen years ahead stays just inside the window
    // of twenty.
    const double parsed = Parse("yy", std::to_string((thisYear + 19) % 100 + 100).substr(1).c_str());
    const time_t clock = static_cast<time_t>(parsed + kCFAbsoluteTimeIntervalSince1970);
    gmtime_r(&clock, &utc);
    EXPECT_EQ(utc.tm_year + 1900, thisYear + 19);
}

TEST_F(CFDateFormatterTest, ParsesWithinARange)
{
    CFDateFormatterSetFormat(m_formatter, CFSTR("HH:mm"));
    CFStringRef text = CFStringCreateWithCString(nullptr, "at 10:30 today", kCFStringEncodingUTF8);
    // Position 3 skips "at ", and the 11 characters left are "10:30 today".
    CFRange range = CFRangeMake(3, 11);
    CFDateRef date = CFDateFormatterCreateDateFromString(nullptr, m_formatter, text, &range);
    ASSERT_NE(date, nullptr);
    // With a range, left-over text is no failure: the length shrinks to the five characters used,
    // "10:30". Without one, trailing text is refused, as the test above shows.
    EXPECT_EQ(range.length, 5);
    // Fields the pattern lacks default to 1 January 1970, so 10:30 is 37800 seconds after the Unix
    // epoch.
    EXPECT_DOUBLE_EQ(CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970, 10 * 3600 + 30 * 60);
    CFRelease(date);
    CFRelease(text);
}

TEST(CFDate, ComparesAndReadsTheWallClock)
{
    CFDateRef early = CFDateCreate(nullptr, 1.0);
    CFDateRef late = CFDateCreate(nullptr, 2.0);
    EXPECT_EQ(CFDateCompare(early, late, nullptr), kCFCompareLessThan);
    EXPECT_EQ(CFDateCompare(late, early, nullptr), kCFCompareGreaterThan);
    EXPECT_EQ(CFDateCompare(early, early, nullptr), kCFCompareEqualTo);
    // time() counts whole seconds and is read separately, so the two clocks may differ by a second
    // or so.
    EXPECT_NEAR(CFAbsoluteTimeGetCurrent() + kCFAbsoluteTimeIntervalSince1970, static_cast<double>(time(nullptr)), 2.0);
    CFRelease(early);
    CFRelease(late);
}

} // namespace
