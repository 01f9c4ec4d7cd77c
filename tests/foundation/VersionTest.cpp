/*
 * Pins down how Version splits text into numbers, compares two versions and prints them, with
 * tables of inputs and expected results.
 */
#include "foundation/Version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Version, ParsesEveryPieceBetweenSeparators)
{
    // A piece keeps its leading number, so 3rc1 gives 3 and x gives 0. A number too large stops at
    // INT32_MAX, and without separators 1.2.3 is a single piece, 1.
    struct Case {
        const char* text;
        const char* separators;
        std::vector<int32_t> components;
    } cases[] = {
        {"10.15.7", ".", {10, 15, 7}},
        {"1.2.", ".", {1, 2, 0}},
        {"", ".", {0}},
        {"1..3", ".", {1, 0, 3}},
        {"4.10,2", ".,", {4, 10, 2}},
        {"5.1.0.123", ".", {5, 1, 0, 123}},
        {"3rc1.x.-2", ".", {3, 0, -2}},
        {" 7.8", ".", {7, 8}},
        {"1.2.3", "", {1}},
        {"99999999999.1", ".", {INT32_MAX, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Version(c.text, c.separators).GetComponents(), c.components) << c.text;
}

TEST(Version, ComparesComponentWiseWithMissingOnesAsZero)
{
    struct Case {
        const char* first;
        const char* second;
        int expected;
    } cases[] = {
        {"1.10", "1.9", 1},   {"1.9", "1.10", -1}, {"2", "2.0.0", 0},     {"1.2", "1.2.0", 0},
        {"1.2.1", "1.2", 1},  {"4.10", "4.10.0", 0}, {"5.0", "4.99.99", 1}, {"1.0.0.1", "1.0", 1},
        {"", "0.0", 0},       {"1.-1", "1", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Version(c.first, ".").compare(Version(c.second, ".")), c.expected) << c.first << " vs " << c.second;
        // Swapping the operands must flip the sign, so an equal pair has to give 0 both ways.
        EXPECT_EQ(Version(c.second, ".").compare(Version(c.first, ".")), -c.expected) << c.second << " vs " << c.first;
    }
}

TEST(Version, CommonPrefixAndText)
{
    EXPECT_TRUE(Version("4.10", ".").HaveCommonPrefix(Version("4.10.3", ".")));
    EXPECT_FALSE(Version("4.9", ".").HaveCommonPrefix(Version("4.10.3", ".")));
    EXPECT_TRUE(Version().HaveCommonPrefix(Version("1", ".")));

    const Version version("5.1.2.3", ".");
    EXPECT_EQ(version.ToString(0, "."), "5.1.2.3");
    // The first argument is the index to start from: 2 skips 5 and 1, and 4 lies past the last
    // component.
    EXPECT_EQ(version.ToString(2, "-"), "2-3");
    EXPECT_EQ(version.ToString(4, "."), "");
    EXPECT_EQ(Version().ToString(0, "."), "");
}

} // namespace
