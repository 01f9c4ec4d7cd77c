/*
 * Runs CConfigCookie's parser and its two static text helpers over tables of inputs. A cookie is a
 * row of name:value pairs joined by "&", with percent escapes in the values. Results are read back
 * by field id through GetCfgCookieValue and by name through HasModule. The two differ on
 * repetition: a field takes the latest value, while the module list keeps growing.
 */
#include "gateway/CConfigCookie.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CapturingLogSink.h"
#include "foundation/ResultCodes.h"

namespace c_config_cookie_test {

namespace {

// Indexed by the numeric value of QRN_CFG_COOKIE_NAME, so the order must follow that enumeration
// and the length must match the loop bound in Fields.
const char* const kKeys[] = {"p", "m", "bu", "fu", "fh", "iu", "ch", "sh", "lu", "lh"};

// The fields that hold a value, as "key=value;", then the module list.
std::string Fields(const CConfigCookie& cookie)
{
    std::string text;
    // Output follows the ids, not the cookie, so "ch:a:b&bu:..." prints bu first. An unset field
    // and an empty one look the same here.
    for (uint32_t id = 0; id < 10; ++id) {
        const std::string value = cookie.GetCfgCookieValue(static_cast<QRN_CFG_COOKIE_NAME>(id));
        if (!value.empty())
            text += std::string(kKeys[id]) + "=" + value + ";";
    }
    return text;
}

TEST(CConfigCookie, ParsesEachCookieIntoItsFields)
{
    struct Row {
        // Quotes come off twice, around the whole cookie and then around each decoded value:
        // lu:%22%22x%22%22 decodes to ""x"" and ends as "x" with one pair left.
        std::string cookie;
        long result;
        std::string fields;
        std::string modules; // "module;" per module the list holds, probed with HasModule
        const char* logged;
    };
    // Pairs without a colon, without a name or with an unknown name are skipped and parsing still
    // returns 0. Only the first colon splits, so "ch:a:b" yields "a:b". A broken escape costs just
    // its own field: after "bu:%4" the later "lh:ok" still arrives. Empty text is refused, yet a
    // bare pair of quotes is not.
    const Row rows[] = {
        {"m:alpha%2Cbeta&sh:AB12", 0, "m=alpha,beta;sh=AB12;", "alpha;beta;", nullptr},
        {"\"m:alpha%2Cbeta&sh:AB12\"", 0, "m=alpha,beta;sh=AB12;", "alpha;beta;", nullptr},
        {"sh:1&sh:2", 0, "sh=2;", "", nullptr},
        {"m:a&m:b%20c", 0, "m=b c;", "a;b;c;", "Module: 'c' (3)"},
        {"m:a,%20b", 0, "m=a, b;", "a;b;", "Module: 'b' (2)"},
        {"fu:&sh:X", 0, "sh=X;", "", "No value for name: fu"},
        {"bu:%4&fu:%G1&fh:%&lh:ok", 0, "lh=ok;", "", "CConfigCookie::UnescapeCookie"},
        {"fh:ab%00cd", 0, "fh=ab;", "", nullptr},
        {"\"lu:\"a\"b\"\"", 0, "lu=a\"b;", "", nullptr},
        {"lu:%22%22x%22%22", 0, "lu=\"x\";", "", nullptr},
        {"sh:v\"", 0, "sh=v;", "", nullptr},
        {"SH:1&sh:2&Sh:3", 0, "sh=2;", "", nullptr},
        {"nocolon&:x&&ch:c1&unknown:u&", 0, "ch=c1;", "", nullptr},
        {"ch:a:b&bu:https%3A%2F%2Fgw%2Fpkg", 0, "bu=https://gw/pkg;ch=a:b;", "", nullptr},
        {"p:1&iu:2&lh:3&lu:4&bu:/b&fu:f&fh:h&m:x+y", 0, "p=1;m=x+y;bu=/b;fu=f;fh=h;iu=2;lu=4;lh=3;", "x+y;",
         nullptr},
        {"", GLOBAL_ERROR_BAD_PARAMETER, "", "", nullptr},
        {"\"\"", 0, "", "", nullptr},
    };
    for (const Row& row : rows) {
        ScopedLogCapture log;
        TestLogFront front;
        CConfigCookie cookie;
        EXPECT_EQ(row.result, cookie.ParseConfigCookie(row.cookie)) << row.cookie;
        EXPECT_EQ(row.fields, Fields(cookie)) << row.cookie;
        std::string modules;
        // "x" and "y" are probed to show that a plus sign neither separates modules nor stands for
        // a space.
        for (const char* name : {"alpha", "beta", "a", "b", "c", "x+y", "x", "y"}) {
            if (cookie.HasModule(name))
                modules += std::string(name) + ";";
        }
        EXPECT_EQ(row.modules, modules) << row.cookie;
        if (row.logged != nullptr) {
            EXPECT_TRUE(log->Contains(row.logged)) << row.cookie << "\n" << log->All();
        }
    }
}

TEST(CConfigCookie, ASecondParseKeepsTheFieldsItDoesNotGiveAndAddsModules)
{
    TestLogFront front;
    CConfigCookie cookie;
    ASSERT_EQ(0, cookie.ParseConfigCookie("m:vpngina&sh:1&fh:h"));
    ASSERT_EQ(0, cookie.ParseConfigCookie("m:posture&sh:2"));
    // The field m shows only the last list, although HasModule still finds the module from the
    // first one.
    EXPECT_EQ("m=posture;fh=h;sh=2;", Fields(cookie));
    EXPECT_TRUE(cookie.HasModule("vpngina"));
    EXPECT_TRUE(cookie.HasModule("sbl")); // the alias of vpngina
    EXPECT_TRUE(cookie.HasModule("posture"));
    EXPECT_FALSE(cookie.HasModule("VPNGINA"));
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, cookie.ParseConfigCookie(""));
    EXPECT_EQ("m=posture;fh=h;sh=2;", Fields(cookie));

    CConfigCookie other;
    // The alias works one way: vpngina answers for sbl, but sbl does not answer for vpngina.
    other.SetModuleList("sbl");
    EXPECT_TRUE(other.HasModule("sbl"));
    EXPECT_FALSE(other.HasModule("vpngina"));
}

TEST(CConfigCookie, UnescapeDecodesOrLeavesTheTextAlone)
{
    struct Row {
        const char* in;
        long result;
        std::string out;
    };
    // Decoding is all or nothing: "ok%%41" fails at the first percent sign and comes back whole,
    // with its valid "%41" untouched. Hex digits may be in either case, and a decoded zero byte
    // ends the text.
    const Row rows[] = {
        {"a%41b", 0, "aAb"},   {"%4a%4A", 0, "JJ"},        {"+%2B", 0, "++"},     {"x%00y", 0, "x"},
        {"", 0, ""},           {"%25", 0, "%"},           {"%C3%A9", 0, "\xC3\xA9"},
        {"%", GLOBAL_ERROR_BAD_PARAMETER, "%"},          {"ab%4", GLOBAL_ERROR_BAD_PARAMETER, "ab%4"},
        {"%zz", GLOBAL_ERROR_BAD_PARAMETER, "%zz"},      {"%4g", GLOBAL_ERROR_BAD_PARAMETER, "%4g"},
        {"ok%%41", GLOBAL_ERROR_BAD_PARAMETER, "ok%%41"},
    };
    for (const Row& row : rows) {
        std::string text = row.in;
        EXPECT_EQ(row.result, CConfigCookie::UnescapeCookie(text)) << row.in;
        EXPECT_EQ(row.out, text) << row.in;
    }
}

TEST(CConfigCookie, StripsOneQuoteAtEachEnd)
{
    // Each end is handled by itself, so an unpaired quote goes too. A single quote character is
    // both first and last, and must leave an empty string.
    const std::map<std::string, std::string> rows = {
        {"\"a\"", "a"}, {"\"a", "a"}, {"a\"", "a"}, {"\"\"a\"\"", "\"a\""}, {"\"", ""}, {"", ""}, {"a\"b", "a\"b"},
    };
    for (const auto& [in, out] : rows) {
        std::string text = in;
        CConfigCookie::StripSurroundingQuotes(text);
        EXPECT_EQ(out, text) << in;
    }
}

} // namespace

}  // namespace c_config_cookie_test
