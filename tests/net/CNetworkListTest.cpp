/*
 * Checks how a list of address and mask pairs grows, shrinks, compares and prints. Each test
 * builds its own list, mostly from text through AddNetwork, and then judges the result by return
 * code, GetCount and ToString. The static relations between two networks are tested on pairs built
 * by Net, without a list. The expected values also fix where a return code alone does not tell
 * whether the list changed.
 */
#include "net/CNetworkList.h"

#include <gtest/gtest.h>

#include <string>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "ParseAddress.h"

namespace {

// Fills the pair directly instead of going through AddNetwork, so address and mask are not
// compared for family here. Callers pass both in the same family.
NETWORK Net(const char* address, const char* mask)
{
    NETWORK n;
    n.address = Parse(address);
    n.mask = Parse(mask);
    return n;
}

// Entries are matched by address alone, and on a match the wider mask wins.
TEST(CNetworkListTest, AddingTheSameAddressWidensButNeverNarrows)
{
    CNetworkList list;
    EXPECT_EQ(list.AddNetwork("10.0.0.0", "255.255.255.0"), 0);
    // The error code does not mean the list is unchanged: the stored /24 becomes /8 in this call,
    // as the mask check below shows.
    EXPECT_EQ(list.AddNetwork("10.0.0.0", "255.0.0.0"), NETWORKLIST_ERROR_ALREADY_IN_LIST);
    // A /32 is narrower than the stored /8, so the same code comes back but the mask stays
    // 255.0.0.0.
    EXPECT_EQ(list.AddNetwork("10.0.0.0", "255.255.255.255"), NETWORKLIST_ERROR_ALREADY_IN_LIST);
    ASSERT_EQ(list.GetCount(), 1u);
    EXPECT_STREQ(list.GetNetworkFromList(0)->mask.getIPAddrStr(), "255.0.0.0");
    // An index equal to the count yields null, so a caller can walk the list until it gets one.
    EXPECT_EQ(list.GetNetworkFromList(1), nullptr);

    // Neither this call nor the next may leave an entry behind; the final count of 2 is the first
    // entry plus 10.1.0.0.
    EXPECT_EQ(list.AddNetwork(Parse("10.0.0.0"), Parse("ffff::")), NETWORKLIST_ERROR_IPADDR_AND_MASK_DIFF_TYPES);
    EXPECT_EQ(list.AddNetwork("gw.example", "255.0.0.0"), IPADDR_ERROR_INVALID_IP_ADDRESS);
    EXPECT_EQ(list.AddNetwork("10.1.0.0", "255.255.0.0"), 0);
    EXPECT_EQ(list.GetCount(), 2u);
}

TEST(CNetworkListTest, LocalLanWildcardIsAlwaysAppended)
{
    CNetworkList list;
    EXPECT_FALSE(list.ContainsLocalLanSplitExcludeNetwork());
    EXPECT_EQ(list.AddNetwork("0.0.0.0", "255.255.255.255"), 0);
    EXPECT_EQ(list.AddNetwork("0.0.0.0", "255.255.255.255"), 0);
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_TRUE(list.ContainsLocalLanSplitExcludeNetwork());
    // Searching skips the wildcards: 0.0.0.0 with another mask is new.
    EXPECT_EQ(list.AddNetwork("0.0.0.0", "0.0.0.0"), 0);
    EXPECT_EQ(list.GetCount(), 3u);
}

// Removal compares networks under the mask, not the address text, and both masks must be equal.
TEST(CNetworkListTest, RemoveTakesEveryEntryOnTheSameNetwork)
{
    CNetworkList list;
    list.AddNetwork("10.0.0.0", "255.0.0.0");
    list.AddNetwork("10.0.0.1", "255.255.0.0");
    list.AddNetwork("2001:db8::", "ffff:ffff::");
    EXPECT_EQ(list.RemoveNetwork("10.0.0.7", "255.0.0.0"), 0);
    EXPECT_EQ(list.ToString(), "10.0.0.1/16, 2001:DB8::/32");
    // Under a /32 mask the ffff group is cut off, which leaves 2001:db8:: and matches the stored
    // entry.
    EXPECT_EQ(list.RemoveNetwork("2001:db8:ffff::1", "ffff:ffff::"), 0);
    EXPECT_EQ(list.ToString(), "10.0.0.1/16");
    EXPECT_EQ(list.RemoveNetwork("172.16.0.0", "255.240.0.0"), 0);  // nothing matched
    EXPECT_EQ(list.RemoveNetwork(Parse("10.0.0.1"), Parse("::")), NETWORKLIST_ERROR_IPADDR_AND_MASK_DIFF_TYPES);
    EXPECT_EQ(list.GetCount(), 1u);
}

TEST(CNetworkListTest, SubnetSupernetAndSameNet)
{
    struct Case {
        NETWORK a;
        NETWORK b;
        bool subnet;
        bool same;
    } cases[] = {
        {Net("10.1.0.0", "255.255.0.0"), Net("10.0.0.0", "255.0.0.0"), true, false},
        {Net("10.0.0.0", "255.0.0.0"), Net("10.0.0.0", "255.0.0.0"), false, true},
        {Net("10.0.0.0", "255.0.0.0"), Net("10.9.9.9", "255.0.0.0"), false, true},
        {Net("11.1.0.0", "255.255.0.0"), Net("10.0.0.0", "255.0.0.0"), false, false},
        {Net("192.168.1.0", "255.255.255.0"), Net("0.0.0.0", "0.0.0.0"), true, false},
        {Net("192.168.1.0", "255.255.255.0"), Net("1.0.0.0", "0.0.0.0"), false, false},
        {Net("10.1.0.0", "255.0.255.0"), Net("10.0.0.0", "255.255.0.0"), false, false},  // b's mask not inside a's
        {Net("2001:db8:1::", "ffff:ffff:ffff::"), Net("2001:db8::", "ffff:ffff::"), true, false},
        {Net("2001:db8::1", "ffff:ffff::"), Net("2001:db8::2", "ffff:ffff::"), false, true},
        {Net("10.1.0.0", "255.255.0.0"), Net("::", "::"), false, false},  // families differ
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.a.address.getIPAddrStr()) + " in " + c.b.address.getIPAddrStr();
        EXPECT_EQ(CNetworkList::IsSubnet(c.a, c.b), c.subnet) << label;
        // The arguments are swapped on purpose: b is a supernet of a exactly when a is a subnet of
        // b.
        EXPECT_EQ(CNetworkList::IsSupernet(c.b, c.a), c.subnet) << label;
        EXPECT_EQ(CNetworkList::IsSameNet(c.a, c.b), c.same) << label;
    }
}

TEST(CNetworkListTest, TextFormAndFamilyFilters)
{
    CNetworkList list;
    list.AddNetwork("10.0.0.0", "255.0.0.0");
    list.AddNetwork("192.168.1.5", "255.255.255.255");
    list.AddNetwork("fe80::", "ffff:ffff:ffff:ffff::");
    list.AddNetwork("::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(list.ToString(), "10.0.0.0/8, 192.168.1.5, FE80::/64, ::1");

    // Counting and clearing treat the family differently. With two entries of each family,
    // ADDR_FAMILY_ANY counts 2 but clears all 4, and ADDR_FAMILY_NONE counts 2 but clears none, so
    // the count does not foretell how many entries ClearMatching removes.
    struct Case {
        ADDR_FAMILY family;
        unsigned int count;
        unsigned int afterClear;
    } cases[] = {
        {ADDR_FAMILY_ANY, 2, 0}, {ADDR_FAMILY_IPV4, 2, 2}, {ADDR_FAMILY_IPV6, 2, 2}, {ADDR_FAMILY_NONE, 2, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(list.CountMatching(c.family), c.count) << c.family;
        // Each row clears a fresh copy, so the original keeps its four entries for the next row.
        CNetworkList copy = list;
        copy.ClearMatching(c.family);
        EXPECT_EQ(copy.GetCount(), c.afterClear) << c.family;
    }
    CNetworkList mixed;
    mixed.AddNetwork("10.0.0.0", "255.0.0.0");
    mixed.AddNetwork("fe80::", "ffff::");
    EXPECT_EQ(mixed.CountMatching(ADDR_FAMILY_ANY), 1u);  // 0 counts the IPv4 entries
    list.ResetNetworkList();
    EXPECT_EQ(list.ToString(), "");
}

// Equality ignores order: b holds the same two networks as a, added the other way round.
TEST(CNetworkListTest, CopyCompareAndContain)
{
    CNetworkList a;
    a.AddNetwork("10.0.0.0", "255.0.0.0");
    a.AddNetwork("fe80::", "ffff::");
    CNetworkList b;
    b.AddNetwork("fe80::", "ffff::");
    b.AddNetwork("10.0.0.0", "255.0.0.0");
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(a.ContainsNetwork(Net("10.0.0.0", "255.0.0.0")));
    // The address is in the list, but containment needs the same mask as well.
    EXPECT_FALSE(a.ContainsNetwork(Net("10.0.0.0", "255.255.0.0")));
    EXPECT_TRUE(a.ContainsNetworkList(CNetworkList()));

    CNetworkList c;
    c = a;
    c.AddNetwork("172.16.0.0", "255.240.0.0");
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(c.ContainsNetworkList(a));
    EXPECT_FALSE(a.ContainsNetworkList(c));
    EXPECT_EQ(a.GetCount(), 2u);  // deep copies: a is untouched
}

TEST(CNetworkListTest, ReplaceWithMovesTheDroppedEntries)
{
    CNetworkList current;
    current.AddNetwork("10.0.0.0", "255.0.0.0");
    current.AddNetwork("172.16.0.0", "255.240.0.0");
    current.AddNetwork("fe80::", "ffff::");
    CNetworkList next;
    next.AddNetwork("fe80::", "ffff::");
    next.AddNetwork("192.168.0.0", "255.255.0.0");
    CNetworkList removed;
    removed.AddNetwork("1.1.1.1", "255.255.255.255");

    current.ReplaceWith(next, removed);
    EXPECT_EQ(current.ToString(), "FE80::/16, 192.168.0.0/16");
    EXPECT_EQ(removed.ToString(), "10.0.0.0/8, 172.16.0.0/12");
    EXPECT_EQ(next.GetCount(), 0u);

    // Passing the list as its own replacement must not empty it, although the source is normally
    // drained. Nothing is dropped, so removed ends up empty.
    current.ReplaceWith(current, removed);
    EXPECT_EQ(current.GetCount(), 2u);
    EXPECT_EQ(removed.GetCount(), 0u);
}

TEST(CNetworkListTest, AddressListBecomesHostNetworks)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    CIPAddrList addresses;
    addresses.AddAddress(Parse("10.0.0.1"));
    addresses.AddAddress(Parse("2001:db8::1/64"));
    CNetworkList list;
    list.AddNetwork("10.0.0.1", "255.0.0.0");
    // Drops whatever was logged during the setup, so the final check sees only records from
    // AddAddressList.
    capture->Clear();
    EXPECT_EQ(list.AddAddressList(addresses), 0);
    EXPECT_EQ(list.ToString(), "10.0.0.1/8, 2001:DB8:0:0:0:0:0:1/64");
    EXPECT_TRUE(capture->Records().empty()) << capture->All();  // already in the list: not logged
}

} // namespace
