/*
 * Runs the string helpers against their edge cases: empty text, null pointers, embedded NULs and
 * buffers that are too small. Many tests walk a table of inputs through a function and compare
 * with the expected column, while the token parser is checked in sequence because each call starts
 * from what the previous one left. The std::string cases that hold a NUL use the s literal, since
 * building from a plain literal would stop at the NUL. For the bounded C functions the return
 * value is checked along with the bytes written, as it is how a caller notices a cut.
 */
#include "foundation/CStringUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/TTokenParser.h"

namespace {

using namespace std::string_literals;

// The pattern has to cover the whole text and is case-sensitive; '*' stands for any run of
// characters, including none.
TEST(CStringUtilsTest, WildcardComparison)
{
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    };
    // Several rows need the star to stretch past the first possible hit: in "abcabc" against "a*c"
    // it must take "bcab", because stopping at the first 'c' would leave "abc" unmatched. "ab"
    // fails "a*ab" since the fixed parts alone need three characters.
    const Case cases[] = {
        {"", "*", true},          {"anything", "*", true},  {"", "", true},          {"a", "", false},
        {"", "a", false},         {"abx", "*x", true},      {"ab", "*x", false},     {"aab", "a*ab", true},
        {"ab", "a*ab", false},    {"ab", "a*b*", true},     {"abc", "A*", false},    {"abc", "abc", true},
        {"abcd", "abc", false},   {"abc", "abcd", false},   {"abc", "a**c", true},   {"xaybzc", "*a*b*c", true},
        {"acb", "*a*b*c", false}, {"abcabc", "a*c", true},  {"vpn.example.com", "*.example.com", true},
        {"example.com", "*.example.com", false}, {"abc", "*b", false}, {"aa", "*a*a", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CStringUtils::compareWithWildStr(c.text, c.pattern), c.match)
            << "'" << c.text << "' ~ '" << c.pattern << "'";
}

TEST(CStringUtilsTest, Trimming)
{
    struct Case {
        std::string text;
        std::string both;
        // Expected with the flag true: only '\r' and '\n' are dropped, so "x \r\n" keeps its blank
        // and becomes "x ".
        std::string trailingLineEnds;
        std::string trailingAll;
    };
    const Case cases[] = {
        {"  x y \t\f\v\r\n", "x y", "  x y \t\f\v", "  x y"},
        {"x \r\n", "x", "x ", "x"},
        {" \t\r\n", "", " \t", ""},
        {"", "", "", ""},
        {"ab\0 cd "s, "ab", "ab", "ab"}, // a NUL ends the text
    };
    // The plain function and its A twin get the same input and must agree, so a change to one of
    // them has to be made in both.
    for (const Case& c : cases) {
        EXPECT_EQ(CStringUtils::removeLeadingAndTrailingWhitespaces(c.text), c.both);
        EXPECT_EQ(CStringUtils::removeLeadingAndTrailingWhitespacesA(c.text), c.both);
        EXPECT_EQ(CStringUtils::removeTrailingWhitespaces(c.text, true), c.trailingLineEnds);
        EXPECT_EQ(CStringUtils::removeTrailingWhitespacesA(c.text, true), c.trailingLineEnds);
        EXPECT_EQ(CStringUtils::removeTrailingWhitespaces(c.text, false), c.trailingAll);
        EXPECT_EQ(CStringUtils::removeTrailingWhitespacesA(c.text, false), c.trailingAll);
    }

    std::string inPlace = " \n value\t ";
    // Comparing addresses shows that the call hands back its own argument rather than a copy,
    // which lets it be used inside an expression.
    EXPECT_EQ(&CStringUtils::removeLeadingAndTrailingWhitespacesNoCopy(inPlace), &inPlace);
    EXPECT_EQ(inPlace, "value");
    std::string blank = " \t\n";
    EXPECT_EQ(CStringUtils::removeLeadingAndTrailingWhitespacesNoCopy(blank), "");

    EXPECT_TRUE(CStringUtils::hasAnyNonWhitespace(" \tx "));
    EXPECT_FALSE(CStringUtils::hasAnyNonWhitespace(" \t\r\n\f\v"));
    EXPECT_FALSE(CStringUtils::hasAnyNonWhitespace(""));
    // The byte 0xC4 lies outside ASCII and passes through unchanged, so UTF-8 sequences are not
    // damaged by lowering.
    EXPECT_EQ(CStringUtils::toLower("MiXeD 123\xC4"), "mixed 123\xC4");
    EXPECT_EQ(CStringUtils::toLower("AB\0CD"s), "ab");
    // The check looks at the full length of the std::string, so it finds text that toLower, which
    // stops at the NUL, would drop.
    EXPECT_TRUE(CStringUtils::containsNul("AB\0CD"s));
    EXPECT_TRUE(CStringUtils::containsNul("\0"s));
    EXPECT_FALSE(CStringUtils::containsNul("ABCD"));
    // Unlike the copying functions above, the in-place one keeps a NUL and what follows it: five
    // characters go in and the three between the blanks remain.
    std::string withNul = " a\0b "s;
    EXPECT_EQ(CStringUtils::removeLeadingAndTrailingWhitespacesNoCopy(withNul), "a\0b"s);
}

TEST(CStringUtilsTest, PrefixSuffixReplaceTokenize)
{
    EXPECT_TRUE(CStringUtils::beginsWith("abc", ""));
    EXPECT_TRUE(CStringUtils::beginsWith("abc", "ab"));
    EXPECT_FALSE(CStringUtils::beginsWith("ab", "abc"));
    EXPECT_TRUE(CStringUtils::endsWith("abc", ""));
    EXPECT_TRUE(CStringUtils::endsWith("abc", "bc"));
    EXPECT_FALSE(CStringUtils::endsWith("bc", "abc"));

    // Inserted text is not searched again. Each of the three 'a' becomes "aa", giving six;
    // rescanning the replacement would find new matches without end.
    EXPECT_EQ(CStringUtils::stringReplace("aaa", "a", "aa"), "aaaaaa");
    // An empty search text counts as nothing to replace, so the input comes back unchanged.
    EXPECT_EQ(CStringUtils::stringReplace("aaa", "", "x"), "aaa");
    EXPECT_EQ(CStringUtils::stringReplace("a b  c", " ", "%20"), "a%20b%20%20c");
    EXPECT_EQ(CStringUtils::stringReplace("abab", "ab", ""), "");
    std::string result;
    CStringUtils::stringReplace(result, "x-y-z", "-", "+");
    EXPECT_EQ(result, "x+y+z");

    using Pieces = std::vector<std::string>;
    // The number of pieces is the number of separators plus one. Empty pieces are kept, so "a,,b"
    // gives three, and empty text gives one empty piece, not an empty vector.
    EXPECT_EQ(CStringUtils::tokenize("a,,b", ','), (Pieces{"a", "", "b"}));
    EXPECT_EQ(CStringUtils::tokenize("a,", ','), (Pieces{"a", ""}));
    EXPECT_EQ(CStringUtils::tokenize("", ','), (Pieces{""}));
    EXPECT_EQ(CStringUtils::tokenize(",", ','), (Pieces{"", ""}));
    EXPECT_EQ(CStringUtils::tokenize("abc", ','), (Pieces{"abc"}));
}

TEST(CStringUtilsTest, EscapeXmlAndParseBool)
{
    // The ampersands brought in by the other replacements must stay as they are: if '&' were
    // handled after '<', the result would be "&amp;lt;".
    std::string text = "&<>\"'";
    CStringUtils::EscapeXML(text);
    EXPECT_EQ(text, "&amp;&lt;&gt;&quot;&apos;");
    // Escaping twice is not harmless: an existing "&amp;" has its ampersand escaped again, so text
    // must pass through here just once.
    std::string escaped = "a &amp; b";
    CStringUtils::EscapeXML(escaped);
    EXPECT_EQ(escaped, "a &amp;amp; b");

    struct Case {
        std::string text;
        bool parsed;
        bool value;
    };
    // After trimming, just "true" and "false" in any case and the single digits 1 and 0 are
    // accepted; "10" and "yes" are refused instead of being read as true.
    const Case cases[] = {
        {" TRUE\n", true, true}, {"1", true, true},    {"False", true, false}, {"0", true, false},
        {"yes", false, false},   {"10", false, false}, {"", false, false},     {"true x", false, false},
        // Trimming stops at a NUL; the text behind it must still count.
        {"1\0x"s, false, false}, {"false\0"s, false, false},
    };
    for (const Case& c : cases) {
        // Starting from the opposite of the expected value also exposes a successful parse that
        // forgets to write its result.
        bool value = !c.value; // a failure must leave it alone
        const bool before = value;
        EXPECT_EQ(CStringUtils::tryParseBool(c.text, value), c.parsed) << c.text;
        EXPECT_EQ(value, c.parsed ? c.value : before) << c.text;
    }
}

TEST(CStringUtilsTest, FormatStringCutsAt1023)
{
    EXPECT_EQ(CStringUtils::formatString("%s-%d", "n", 5), "n-5");
    // Of 2000 characters 1023 come back, and the returned string gives no sign that the rest was
    // lost.
    const std::string longText(2000, 'z');
    EXPECT_EQ(CStringUtils::formatString("%s", longText.c_str()), std::string(1023, 'z'));
}

TEST(CStringUtilsTest, EnumerationTexts)
{
    struct Case {
        std::string text;
        std::string expected;
    };
    // The casts let the table pass numbers that have no enumerator. With the flag true the text is
    // the bare name; with false the number follows in brackets.
    const auto state = [](uint32_t v, bool n) { return CStringUtils::VpnSessionStateToString(STATE(v), n); };
    const auto sub = [](uint32_t v, bool n) { return CStringUtils::VpnSessionSubstateToString(VPNCON_SUBSTATE(v), n); };
    const auto ipc = [](uint32_t v, bool n) { return CStringUtils::IpcMessageIdToString(IPC_MESSAGE_ID(v), n); };
    const auto scope = [](uint32_t v, bool n) { return CStringUtils::TunnelScopeToString(VPN_TUNNEL_SCOPE(v), n); };
    // Unlisted numbers still give a text: state 12 becomes "UNKNOWN(12)", whereas state 9 has
    // "UNDEFINED" as its own name. For scopes the fallback itself reads "Undefined", so without
    // the number 2 and 7 look alike.
    const Case cases[] = {
        {state(1, true), "CONNECTED"},
        {state(1, false), "CONNECTED(1)"},
        {state(0, false), "CONNECTING(0)"},
        {state(8, true), "SSOPOLLING"},
        {state(9, false), "UNDEFINED(9)"},
        {state(12, false), "UNKNOWN(12)"},
        {sub(0, true), "NORMAL"},
        {sub(16, false), "MT_DISCONNECTED_USER_TUNNEL_ACTIVE(16)"},
        {sub(512, true), "MTU_ADJUSTMENT_PENDING"},
        {sub(3, false), "UNKNOWN(3)"},
        {ipc(0, true), "MESSAGE_TYPE_BITMAP"},
        {ipc(15, false), "STATE(15)"},
        {ipc(29, true), "KEY_EXCHANGE"},
        {ipc(45, true), "EVENT_NOTIFICATION"},
        {ipc(46, false), "UNKNOWN(46)"},
        {scope(0, true), "User"},
        {scope(1, false), "Management(1)"},
        {scope(2, false), "Undefined(2)"},
        {scope(7, true), "Undefined"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(TTokenParserTest, TokensThenTheRest)
{
    // NextToken succeeds only if a delimiter ends the token. The "b" has none behind it, so the
    // call fails and empties the output, but the text stays in the parser for RestOfStr.
    TTokenParser<char> parser("a;b");
    std::string token = "stale";
    EXPECT_TRUE(parser.NextToken(token, ";"));
    EXPECT_EQ(token, "a");
    EXPECT_FALSE(parser.NextToken(token, ";"));
    EXPECT_EQ(token, "");
    EXPECT_TRUE(parser.RestOfStr(token));
    EXPECT_EQ(token, "b");
    EXPECT_FALSE(parser.RestOfStr(token));
    EXPECT_FALSE(parser.NextToken(token, ";"));

    // Each character of the second argument is a delimiter by itself. The loop yields "x", "" and
    // "y", and the last piece has to be fetched with RestOfStr or it would be lost.
    TTokenParser<char> sets("x,,y;z");
    std::vector<std::string> tokens;
    while (sets.NextToken(token, ",;"))
        tokens.push_back(token);
    EXPECT_TRUE(sets.RestOfStr(token));
    tokens.push_back(token);
    EXPECT_EQ(tokens, (std::vector<std::string>{"x", "", "y", "z"}));

    TTokenParser<char> empty("abc");
    EXPECT_FALSE(empty.NextToken(token, ""));
    EXPECT_FALSE(empty.NextTokenStr(token, ""));

    // NextTokenStr takes "::" as one separator; NextToken with the same argument would report an
    // empty token between the two colons.
    TTokenParser<char> words("key::value::rest");
    EXPECT_TRUE(words.NextTokenStr(token, "::"));
    EXPECT_EQ(token, "key");
    EXPECT_TRUE(words.NextTokenStr(token, "::"));
    EXPECT_EQ(token, "value");
    EXPECT_FALSE(words.NextTokenStr(token, "::"));
    EXPECT_TRUE(words.RestOfStr(token));
    EXPECT_EQ(token, "rest");
}

TEST(SafeStringTest, BoundedCopyAndAppend)
{
    struct CopyCase {
        const char* source;
        size_t size;
        const char* written;
        // The length copied, or the size when the text was cut. "abcdef" returns 6 for both size 7
        // and size 6, so only comparing the result with the size tells a full copy from a cut one.
        size_t result;
    };
    const CopyCase copies[] = {
        {"abcdef", 4, "abc", 4},  // cut: result equals the size
        {"abcdef", 7, "abcdef", 6},
        {"abcdef", 6, "abcde", 6},
        {"", 4, "", 0},
        {"abc", 1, "", 1},
    };
    for (const CopyCase& c : copies) {
        char buffer[16];
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(safe_strlcpyA(buffer, c.source, c.size), c.result) << c.source << " " << c.size;
        EXPECT_STREQ(buffer, c.written);
        EXPECT_EQ(buffer[c.size], '#'); // nothing written past the size
    }
    char untouched[4] = "xy";
    // A null source or a zero size gives 0 and leaves the buffer alone, while a null destination
    // gives the size, which reads as a cut.
    EXPECT_EQ(safe_strlcpyA(untouched, nullptr, 4), 0u);
    EXPECT_EQ(safe_strlcpyA(untouched, "abc", 0), 0u);
    EXPECT_STREQ(untouched, "xy");
    EXPECT_EQ(safe_strlcpyA(nullptr, "abcdef", 4), 4u);

    struct CatCase {
        const char* start;
        const char* source;
        size_t size;
        const char* written;
        // The length the joined text needs, whatever fits: "abc" plus "def" gives 6 even at size
        // 4. The size covers the whole buffer, so at size 5 there is room for one more character
        // and the NUL.
        size_t result;
    };
    const CatCase cats[] = {
        {"abc", "def", 5, "abcd", 6},
        {"abc", "def", 7, "abcdef", 6},
        {"abc", "def", 4, "abc", 6},
        {"", "xyz", 3, "xy", 3},
    };
    for (const CatCase& c : cats) {
        char buffer[16];
        memset(buffer, '#', sizeof(buffer));
        strcpy(buffer, c.start);
        EXPECT_EQ(safe_strlcatA(buffer, c.source, c.size), c.result) << c.start << "+" << c.source;
        EXPECT_STREQ(buffer, c.written);
    }
    // With no NUL inside the first four bytes there is no end to append to, so the size is
    // returned and nothing is written.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(safe_strlcatA(unterminated, "x", 4), 4u);
    EXPECT_EQ(memcmp(unterminated, "abcd", 4), 0);
    EXPECT_EQ(safe_strlcatA(nullptr, "x", 8), 8u);
    char some[8] = "a";
    EXPECT_EQ(safe_strlcatA(some, nullptr, 8), 8u);
    EXPECT_EQ(safe_strlcatA(some, nullptr, 0), 0u);
    EXPECT_STREQ(some, "a");
}

TEST(SafeStringTest, LengthSpanAndFormatting)
{
    EXPECT_EQ(safe_strnlenA("abcdef", 4), 4u);
    EXPECT_EQ(safe_strnlenA("ab", 4), 2u);
    EXPECT_EQ(safe_strnlenA(nullptr, 4), 0u);
    EXPECT_EQ(safe_strnlenA("ab", 0), 0u);

    const char* text = "key=value;x";
    // The result points at the first character found from the set: '=' at index 3 comes before ';'
    // at index 9. The limit counts characters searched, so ';' is out of reach with a limit of 5.
    EXPECT_EQ(safe_strlcspnA(text, ";=", 20), text + 3);
    EXPECT_EQ(safe_strlcspnA(text, ";", 5), nullptr);
    EXPECT_EQ(safe_strlcspnA(text, "#", 20), nullptr);
    EXPECT_EQ(safe_strlcspnA(nullptr, ";", 5), nullptr);
    EXPECT_EQ(safe_strlcspnA(text, nullptr, 5), nullptr);
    EXPECT_EQ(safe_strlcspnA(text, "=", 0), nullptr);

    char buffer[8];
    // The fill proves that the NUL later seen at index 7 was written by the call, as the text
    // itself ends at index 5.
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(safe_snprintfA(buffer, 8, "%s-%d", "ab", 42), 5u);
    EXPECT_STREQ(buffer, "ab-42");
    EXPECT_EQ(buffer[7], '\0'); // the last byte is always terminated
    EXPECT_EQ(safe_snprintfA(buffer, 8, "%s", "0123456789"), 10u); // cut: result not below the size
    EXPECT_STREQ(buffer, "0123456");
    // Size 0 returns 0 and a null buffer or format returns the size, so the test "result below
    // size" fails for these just as for a cut.
    EXPECT_EQ(safe_snprintfA(buffer, 0, "%s", "x"), 0u);
    EXPECT_EQ(safe_snprintfA(nullptr, 8, "%s", "x"), 8u);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    EXPECT_EQ(safe_snprintfA(buffer, 8, nullptr), 8u);
#pragma GCC diagnostic pop
}

} // namespace
