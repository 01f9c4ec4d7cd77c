/*
 * Turns dates into text and text into dates by way of a pattern. Tokenize splits the formatter's
 * pattern into fields and literal text, then Format writes the tokens out or Parse consumes input
 * against them. The pattern is split again on each call, so the pattern string is the formatter's
 * only state. Both directions go through the C library's local time, so results depend on the
 * process time zone.
 */
#include "platform/CFDateFormatter.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/CFRuntime.h"

struct HvxCFDateFormatter : HvxCFObject {
    HvxCFDateFormatter() : HvxCFObject(kHvxCFDateFormatterTypeID) {}
    ~HvxCFDateFormatter() override { CFRelease(pattern); }
    CFStringRef pattern = nullptr;
};

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// One pattern field or one stretch of fixed text. count is the length of the letter run, so "yyyy"
// becomes letter 'y' with count 4; literal is filled only when letter is 0.
struct Token {
    char letter; // 0 for literal text
    int count;
    std::string literal;
};

bool IsPatternLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<Token> Tokenize(const std::string& pattern)
{
    std::vector<Token> tokens;
    // Joins neighbouring literal pieces into one token, so quoted text and the punctuation around
    // it are handled as a single string.
    const auto addLiteral = [&](const std::string& text) {
        if (!tokens.empty() && tokens.back().letter == 0)
            tokens.back().literal += text;
        else
            tokens.push_back({0, 0, text});
    };
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        if (c == '\'') {
            // A doubled quote stands for one quote character, outside quoted text here and inside
            // it below. The pattern "h 'o''clock'" gives the field h and the literal " o'clock".
            if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                addLiteral("'");
                i += 2;
                continue;
            }
            std::string quoted;
            // Quoted text with no closing quote runs to the end of the pattern.
            for (++i; i < pattern.size(); ++i) {
                if (pattern[i] == '\'') {
                    if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
                        quoted += '\'';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                quoted += pattern[i];
            }
            addLiteral(quoted);
        } else if (IsPatternLetter(c)) {
            size_t end = i;
            while (end < pattern.size() && pattern[end] == c)
                ++end;
            tokens.push_back({c, static_cast<int>(end - i), std::string()});
            i = end;
        } else {
            addLiteral(std::string(1, c));
            ++i;
        }
    }
    return tokens;
}

// Tells whether a field is read as digits. M is numeric for M and MM, but a name from MMM on.
// Parse uses this to see where two digit fields touch.
bool IsNumeric(const Token& token)
{
    switch (token.letter) {
    case 'y': case 'd': case 'H': case 'h': case 'm': case 's': case 'S': return true;
    case 'M': return token.count < 3;
    default: return false;
    }
}

// width is a minimum: 5 with width 2 gives "05", while 2024 with width 1 stays "2024".
std::string Padded(long value, int width)
{
    char buffer[32];
    snprintf(buffer, sizeof(buffer), "%0*ld", width, value);
    return buffer;
}

std::string Format(const std::vector<Token>& tokens, CFAbsoluteTime at)
{
    // Works in whole milliseconds so that seconds and fraction come from one number. The small
    // addition makes up for binary rounding, where a stored .123 may come out just below 123 and
    // would be cut to 122.
    const double unixMillis = std::floor((at + kCFAbsoluteTimeIntervalSince1970) * 1000.0 + 0.0005);
    const auto totalMillis = static_cast<long long>(unixMillis);
    long long seconds = totalMillis / 1000;
    long millis = static_cast<long>(totalMillis % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative remainder. A total of
    // -1 gives 0 seconds and -1 ms, corrected to second -1 and 999 ms.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    const auto clock = static_cast<time_t>(seconds);
    struct tm local = {};
    localtime_r(&clock, &local);

    std::string out;
    for (const Token& token : tokens) {
        switch (token.letter) {
        case 0: out += token.literal; break;
        case 'y':
            // Only the two-letter form drops the century: 2005 prints as "05" for yy, and as
            // "2005" for y or yyyy.
            out += token.count == 2 ? Padded((local.tm_year + 1900) % 100, 2) : Padded(local.tm_year + 1900, token.count);
            break;
        case 'M':
            if (token.count >= 4)
                out += kMonths[local.tm_mon];
            else if (token.count == 3)
                out += std::string(kMonths[local.tm_mon], 3);
            else
                out += Padded(local.tm_mon + 1, token.count);
            break;
        case 'd': out += Padded(local.tm_mday, token.count); break;
        case 'H': out += Padded(local.tm_hour, token.count); break;
        // Hours 0 and 12 both print as 12, and 13 prints as 1.
        case 'h': out += Padded(local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12, token.count); break;
        case 'm': out += Padded(local.tm_min, token.count); break;
        case 's': out += Padded(local.tm_sec, token.count); break;
        case 'S': {
            std::string fraction = Padded(millis, 3);
            // The fraction is cut or extended on the right, never rounded. With 45 ms the text is
            // "045", so SS gives "04" and SSSSS gives "04500".
            fraction.resize(static_cast<size_t>(token.count), '0');
            out += fraction;
            break;
        }
        case 'a': out += local.tm_hour < 12 ? "AM" : "PM"; break;
        case 'E': out += token.count >= 4 ? std::string(kWeekdays[local.tm_wday]) : std::string(kWeekdays[local.tm_wday], 3); break;
        // An unsupported letter is written as it stands, as often as it was repeated. Parse
        // expects the same text back.
        default: out += std::string(static_cast<size_t>(token.count), token.letter); break;
        }
    }
    return out;
}

bool MatchesNoCase(const std::string& text, size_t at, const std::string& word)
{
    if (at + word.size() > text.size())
        return false;
    for (size_t i = 0; i < word.size(); ++i)
        if ((text[at + i] | 0x20) != (word[i] | 0x20))
            return false;
    return true;
}

// Index of the name matched at text[pos] (full names first), advancing pos; -1 when none.
int MatchName(const std::string& text, size_t& pos, const char* const* names, int count)
{
    // Full names must be tried before three-letter ones, or "March" would match as "Mar" and leave
    // "ch" for the next token. Both forms are accepted whichever the pattern asks for.
    for (int full = 1; full >= 0; --full) {
        for (int i = 0; i < count; ++i) {
            const std::string name = full ? std::string(names[i]) : std::string(names[i], 3);
            if (MatchesNoCase(text, pos, name)) {
                pos += name.size();
                return i;
            }
        }
    }
    return -1;
}

// Consumes text from pos, token by token, and sets at only on success. pos is advanced along the
// way, even if a later token fails. Fields that the pattern lacks keep their defaults, so a
// pattern with only a time gives that time on 1 January 1970.
bool Parse(const std::vector<Token>& tokens, const std::string& text, size_t& pos, CFAbsoluteTime& at)
{
    long year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
    int pm = -1;
    bool twelveHour = false;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const Token& token = tokens[t];
        if (token.letter == 0) {
            // pos never passes the end of text, which compare requires, as it would throw
            // otherwise. Text that is too short simply compares unequal.
            if (text.compare(pos, token.literal.size(), token.literal) != 0)
                return false;
            pos += token.literal.size();
            continue;
        }
        if (IsNumeric(token)) {
            // Adjacent numeric fields (HHmm) take exactly their width.
            const bool fixed = t + 1 < tokens.size() && IsNumeric(tokens[t + 1]);
            // A field not followed by another digit field takes up to 9 digits whatever its count,
            // so "M/d/yy" reads both "3/4/24" and "03/04/2024". The cap also keeps value from
            // overflowing. With HHmm, "0930" splits into 09 and 30.
            const size_t limit = fixed ? static_cast<size_t>(token.count) : 9;
            size_t digits = 0;
            long value = 0;
            while (digits < limit && pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                value = value * 10 + (text[pos] - '0');
                ++pos;
                ++digits;
            }
            if (digits == 0 || (fixed && digits != limit))
                return false;
            switch (token.letter) {
            case 'y':
                // Only exactly two digits are given a century. "2024" read by yy is taken as the
                // year 2024.
                if (token.count == 2 && digits == 2) {
                    // Two-digit years fall in the century from 80 years ago.
                    time_t now = time(nullptr);
                    struct tm local = {};
                    localtime_r(&now, &local);
                    const long start = local.tm_year + 1900 - 80;
                    // If the current year is 2024, start is 1944. Then "44" gives 1944, while "43"
                    // first gives 1943, lies before start and becomes 2043.
                    year = start - start % 100 + value;
                    if (year < start)
                        year += 100;
                } else {
                    year = value;
                }
                break;
            case 'M': month = value; break;
            case 'd': day = value; break;
            case 'H': hour = value; break;
            case 'h': hour = value, twelveHour = true; break;
            case 'm': minute = value; break;
            case 's': second = value; break;
            case 'S':
                millis = value;
                // The digits are a decimal fraction, so they are scaled to three places: "5" means
                // 500 ms, and "123456" is cut to 123.
                for (size_t k = digits; k < 3; ++k)
                    millis *= 10;
                for (size_t k = 3; k < digits; ++k)
                    millis /= 10;
                break;
            }
            continue;
        }
        switch (token.letter) {
        case 'M': {
            const int index = MatchName(text, pos, kMonths, 12);
            if (index < 0)
                return false;
            month = index + 1;
            break;
        }
        case 'E':
            // The weekday must be a valid name, but it is not checked against the date and does
            // not affect the result.
            if (MatchName(text, pos, kWeekdays, 7) < 0)
                return false;
            break;
        case 'a':
            if (MatchesNoCase(text, pos, "AM"))
                pm = 0;
            else if (MatchesNoCase(text, pos, "PM"))
                pm = 1;
            else
                return false;
            pos += 2;
            break;
        default:
            if (text.compare(pos, static_cast<size_t>(token.count), std::string(static_cast<size_t>(token.count), token.letter)) != 0)
                return false;
            pos += static_cast<size_t>(token.count);
            break;
        }
    }
    if (twelveHour) {
        if (hour < 1 || hour > 12)
            return false;
        // Maps 12 to 0 before the PM shift, so 12 AM becomes hour 0 and 12 PM becomes 12. Without
        // an AM/PM field the hour is taken as morning.
        hour %= 12;
    }
    if (pm == 1 && hour < 12)
        hour += 12;
    // Lower limits are needed only for month and day, since no sign is ever read. Second 60 is let
    // through for leap seconds, and mktime carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    struct tm local = {};
    local.tm_year = static_cast<int>(year - 1900);
    local.tm_mon = static_cast<int>(month - 1);
    local.tm_mday = static_cast<int>(day);
    local.tm_hour = static_cast<int>(hour);
    local.tm_min = static_cast<int>(minute);
    local.tm_sec = static_cast<int>(second);
    // A negative value makes mktime work out whether daylight saving time applies on that date. A
    // fixed 0 would shift summer times by an hour in many zones.
    local.tm_isdst = -1;
    const time_t clock = mktime(&local);
    // -1 is mktime's error value but also the real time one second before the Unix epoch. A local
    // date of 31 December 1969 is therefore not treated as a failure.
    if (clock == static_cast<time_t>(-1) && !(local.tm_year == 69 && local.tm_mon == 11 && local.tm_mday == 31))
        return false;
    at = static_cast<double>(clock) - kCFAbsoluteTimeIntervalSince1970 + static_cast<double>(millis) / 1000.0;
    return true;
}

HvxCFDateFormatter* FormatterOf(CFTypeRef ref)
{
    return HvxCFCast<HvxCFDateFormatter>(ref, kHvxCFDateFormatterTypeID);
}

const char* DatePattern(CFDateFormatterStyle style)
{
    switch (style) {
    case kCFDateFormatterNoStyle: return "";
    case kCFDateFormatterShortStyle: return "M/d/yy";
    case kCFDateFormatterMediumStyle: return "MMM d, y";
    case kCFDateFormatterLongStyle: return "MMMM d, y";
    default: return "EEEE, MMMM d, y";
    }
}

const char* TimePattern(CFDateFormatterStyle style)
{
    switch (style) {
    // All styles above short share the pattern with seconds, as no time zone field is supported.
    case kCFDateFormatterNoStyle: return "";
    case kCFDateFormatterShortStyle: return "h:mm a";
    default: return "h:mm:ss a";
    }
}

} // namespace

CFTypeID CFDateFormatterGetTypeID() { return kHvxCFDateFormatterTypeID; }

// Ignores allocator and locale. The separator is added only when both parts are present: short and
// short give "M/d/yy, h:mm a", and no style for either gives an empty pattern that formats to
// empty text.
CFDateFormatterRef CFDateFormatterCreate(CFAllocatorRef, CFLocaleRef, CFDateFormatterStyle dateStyle,
                                         CFDateFormatterStyle timeStyle)
{
    auto* formatter = new HvxCFDateFormatter();
    std::string pattern = DatePattern(dateStyle);
    const std::string time = TimePattern(timeStyle);
    if (!pattern.empty() && !time.empty())
        pattern += ", ";
    pattern += time;
    formatter->pattern = CFStringCreateWithCString(nullptr, pattern.c_str(), kCFStringEncodingUTF8);
    return formatter;
}

void CFDateFormatterSetFormat(CFDateFormatterRef formatter, CFStringRef pattern)
{
    HvxCFDateFormatter* object = FormatterOf(formatter);
    if (object == nullptr || pattern == nullptr)
        return;
    // The copy is made before the old pattern is released, because the caller may pass the very
    // string that CFDateFormatterGetFormat returned. A null pattern leaves the current one in
    // place.
    CFStringRef copy = CFStringCreateCopy(nullptr, pattern);
    CFRelease(object->pattern);
    object->pattern = copy;
}

CFStringRef CFDateFormatterGetFormat(CFDateFormatterRef formatter)
{
    const HvxCFDateFormatter* object = FormatterOf(formatter);
    return object == nullptr ? nullptr : object->pattern;
}

CFStringRef CFDateFormatterCreateStringWithAbsoluteTime(CFAllocatorRef, CFDateFormatterRef formatter,
                                                        CFAbsoluteTime at)
{
    const HvxCFDateFormatter* object = FormatterOf(formatter);
    if (object == nullptr)
        return nullptr;
    const std::string text = Format(Tokenize(HvxCFStringText(object->pattern)), at);
    return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

CFStringRef CFDateFormatterCreateStringWithDate(CFAllocatorRef allocator, CFDateFormatterRef formatter, CFDateRef date)
{
    // Tested here because CFDateGetAbsoluteTime reads a null date as 0, which would be printed as
    // a real date.
    if (date == nullptr)
        return nullptr;
    return CFDateFormatterCreateStringWithAbsoluteTime(allocator, formatter, CFDateGetAbsoluteTime(date));
}

CFDateRef CFDateFormatterCreateDateFromString(CFAllocatorRef, CFDateFormatterRef formatter, CFStringRef text,
                                              CFRange* range)
{
    const HvxCFDateFormatter* object = FormatterOf(formatter);
    if (object == nullptr || text == nullptr)
        return nullptr;
    std::string input = HvxCFStringText(text);
    size_t pos = 0;
    if (range != nullptr) {
        if (range->location < 0 || range->length < 0 ||
            static_cast<size_t>(range->location + range->length) > input.size())
            return nullptr;
        // Cuts only the end and keeps the start, so that pos stays an offset into the whole text.
        // Parsing then cannot read past the range.
        input = input.substr(0, static_cast<size_t>(range->location + range->length));
        pos = static_cast<size_t>(range->location);
    }
    CFAbsoluteTime at = 0;
    if (!Parse(Tokenize(HvxCFStringText(object->pattern)), input, pos, at))
        return nullptr;
    if (range == nullptr && pos != input.size())
        return nullptr;
    // Text left over is allowed with a range. For "at: 09:30 x" with location 4, length 7 and
    // pattern HH:mm, parsing stops at 9 and length becomes 5. On failure the range is left as it
    // was.
    if (range != nullptr)
        range->length = static_cast<CFIndex>(pos) - range->location;
    return CFDateCreate(nullptr, at);
}
