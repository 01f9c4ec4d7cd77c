/*
 * Checks a list that holds each IP address once and keeps the order in which they were added. The
 * tests build lists from text with List(), change or compare them, and read many results back as
 * the joined string, so that one comparison covers both content and order.
 */
#include "net/CIPAddrList.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include "ParseAddress.h"

namespace {

// Each text must parse and be new to the list; a duplicate shows up as a failure that names the
// text.
CIPAddrList List(std::initializer_list<const char*> texts)
{
    CIPAddrList list;
    for (const char* t : texts)
        EXPECT_EQ(list.AddAddress(Parse(t)), 0) << t;
    return list;
}

TEST(CIPAddrListTest, KeepsDistinctAddressesInOrder)
{
    CIPAddrList list = List({"10.0.0.1", "::1", "192.168.1.1"});
    EXPECT_EQ(list.AddAddress(Parse("10.0.0.1")), IPADDRLIST_ERROR_ALREADY_IN_LIST);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(list.GetAddrListString(), "10.0.0.1, ::1, 192.168.1.1");
    EXPECT_EQ(CIPAddrList().GetAddrListString(), "");

    // ::1 and ::1/64 differ (the prefix length is part of an IPv6 address).
    EXPECT_EQ(list.AddAddress(Parse("::1/64")), 0);
    EXPECT_TRUE(list.Contains(Parse("::1")));
    EXPECT_FALSE(list.Contains(Parse("::2")));
}

TEST(CIPAddrListTest, ContainsRemoveAndCompare)
{
    const CIPAddrList all = List({"10.0.0.1", "::1", "10.0.0.2", "fe80::1"});
    EXPECT_TRUE(all.Contains(List({"fe80::1", "10.0.0.1"})));
    EXPECT_TRUE(all.Contains(CIPAddrList()));
    EXPECT_FALSE(all.Contains(List({"10.0.0.1", "10.0.0.3"})));

    CIPAddrList list = all;
    list.RemoveAddress(Parse("::1"));
    EXPECT_EQ(list.GetAddrListString(), "10.0.0.1, 10.0.0.2, FE80::1");
    list.RemoveAddressList(List({"10.0.0.2", "1.1.1.1"}));
    EXPECT_EQ(list.GetAddrListString(), "10.0.0.1, FE80::1");

    // Equality ignores order but not the number of entries.
    EXPECT_TRUE(List({"10.0.0.1", "::1"}) == List({"::1", "10.0.0.1"}));
    EXPECT_FALSE(List({"10.0.0.1", "::1"}) == List({"10.0.0.1"}));
    EXPECT_FALSE(List({"10.0.0.1"}) == List({"10.0.0.2"}));
}

TEST(CIPAddrListTest, FamilyFilters)
{
    const CIPAddrList all = List({"10.0.0.1", "::1", "10.0.0.2", "fe80::1", "fe80::2"});
    struct Case {
        ADDR_FAMILY family;
        unsigned int count;
        const char* afterClear;
    } cases[] = {
        {ADDR_FAMILY_ANY, 5, ""},
        {ADDR_FAMILY_IPV4, 2, "::1, FE80::1, FE80::2"},
        {ADDR_FAMILY_IPV6, 3, "10.0.0.1, 10.0.0.2"},
        {ADDR_FAMILY_NONE, 2, "10.0.0.1, ::1, 10.0.0.2, FE80::1, FE80::2"},  // counts IPv4, clears nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(all.CountMatching(c.family), c.count) << c.family;
        CIPAddrList list = all;
        list.ClearMatching(c.family);
        EXPECT_EQ(list.GetAddrListString(), c.afterClear) << c.family;
    }
}

TEST(CIPAddrListTest, DifferencesInSourceOrder)
{
    const CIPAddrList current = List({"10.0.0.1", "10.0.0.2", "::1"});
    const CIPAddrList next = List({"::2", "10.0.0.2", "10.0.0.9"});
    // Both outputs start with an entry of their own to show that GetDifferences replaces their
    // content instead of adding to it.
    CIPAddrList added = List({"1.1.1.1"});
    CIPAddrList removed = List({"1.1.1.1"});
    current.GetDifferences(next, added, removed);
    EXPECT_EQ(added.GetAddrListString(), "::2, 10.0.0.9");
    EXPECT_EQ(removed.GetAddrListString(), "10.0.0.1, ::1");

    current.GetDifferences(current, added, removed);
    EXPECT_TRUE(added.empty());
    EXPECT_TRUE(removed.empty());
}

} // namespace
