#include "config/TextTable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace {

// Every key in one run of slots, so probing and the key comparison decide.
struct OneHash {
    uint64_t operator()(std::string_view) const { return 0x9E3779B97F4A7C15ULL; }
};

// Every key with the same fragment but its own slot bits: the full hash decides.
struct SameHighBits {
    uint64_t operator()(std::string_view key) const
    {
        return 0xABCD000000000000ULL | std::hash<std::string_view>{}(key) >> 32;
    }
};

template <class Hash>
void CheckManyKeys(size_t count)
{
    SCOPED_TRACE(count);
    TextTable<size_t, Hash> table;
    // The table views its keys: they must stay put while it lives.
    std::deque<std::string> keys{""};
    for (size_t i = 1; i < count; ++i)
        keys.push_back("host-" + std::to_string(i) + ".example.com");
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto [value, isNew] = table.tryEmplace(keys[i]);
        ASSERT_TRUE(isNew) << keys[i];
        *value = i;
    }
    EXPECT_EQ(table.size(), keys.size());
    // Every key still leads to its own value after the table has grown.
    for (size_t i = 0; i < keys.size(); ++i) {
        const size_t* found = table.find(keys[i]);
        ASSERT_NE(found, nullptr) << keys[i];
        EXPECT_EQ(*found, i);
        const auto [again, isNew] = table.tryEmplace(std::string(keys[i]));
        EXPECT_FALSE(isNew);
        EXPECT_EQ(again, found);
    }
    EXPECT_EQ(table.size(), keys.size());
    // Absent: a prefix, an extension, a different case.
    for (const std::string_view absent : {"host-1", "host-1.example.com.", "HOST-1.EXAMPLE.COM"})
        EXPECT_EQ(table.find(absent), nullptr) << absent;
}

TEST(TextTableTest, KeysFindTheirValuesWhateverTheirHashesShare)
{
    for (const size_t count : {1, 2, 13, 14, 1000}) {
        CheckManyKeys<std::hash<std::string_view>>(count);
        CheckManyKeys<SameHighBits>(count);
    }
    // All in one run: quadratic, so fewer keys.
    for (const size_t count : {1, 2, 13, 14, 200})
        CheckManyKeys<OneHash>(count);
}

TEST(TextTableTest, ReservingKeepsWhatIsThereAndAnEmptyTableFindsNothing)
{
    TextTable<int> table;
    EXPECT_EQ(table.find("a"), nullptr);
    *table.tryEmplace("a").first = 1;
    table.reserve(5000);
    *table.tryEmplace("b").first = 2;
    table.reserve(1);
    EXPECT_EQ(*table.find("a"), 1);
    EXPECT_EQ(*table.find("b"), 2);
    EXPECT_EQ(table.find("c"), nullptr);
    EXPECT_EQ(table.size(), 2u);
}

} // namespace
