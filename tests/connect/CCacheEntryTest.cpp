// The measurement records of headend selection.
#include "connect/CCacheEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Checks that a cache entry prints and hands out its records in the order they were given, an
// added one last, and that sorting them looks at the time and at nothing else.
TEST(CCacheEntryTest, RecordsPrintAndOrderByRoundTripTimeAlone)
{
    CCacheEntry entry({CHeadendRTT("west.example.com:8443", 80), CHeadendRTT("east.example.com", 40)});
    entry.AddHeadend(CHeadendRTT("north.example.com", 40));
    entry.SetTimestamp(1700000000);
    EXPECT_EQ(entry.toString(), "headend list: \n"
                                "\theadend: west.example.com:8443, rtt: 80\n"
                                "\theadend: east.example.com, rtt: 40\n"
                                "\theadend: north.example.com, rtt: 40\n"
                                "timestamp: 1700000000\n");

    std::vector<CHeadendRTT> list;
    EXPECT_EQ(entry.GetHeadendList(list), 0);
    ASSERT_EQ(list.size(), entry.GetListSize());
    std::stable_sort(list.begin(), list.end());
    std::vector<std::string> order;
    for (const auto& rtt : list)
        order.push_back(rtt.GetHeadend());
    // Equal times compare as equal: the stable sort keeps their order.
    EXPECT_EQ(order, (std::vector<std::string>{"east.example.com", "north.example.com", "west.example.com:8443"}));
    // False both ways means the two 40 ms records are equivalent. A tie-break on the name, or a
    // comparison with <=, would make one of these true and upset the sort.
    EXPECT_FALSE(list[0] < list[1]);
    EXPECT_FALSE(list[1] < list[0]);

    // An entry without records still prints both of its own lines, with timestamp 0.
    const CCacheEntry empty;
    EXPECT_EQ(empty.toString(), "headend list: \ntimestamp: 0\n");
    EXPECT_EQ(CHeadendRTT().toString(), "headend: , rtt: 0\n");
}

} // namespace
