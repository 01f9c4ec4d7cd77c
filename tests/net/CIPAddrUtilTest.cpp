/*
 * Tests the conversions between address text, CIPAddr and the NETWORK pair of address and mask,
 * together with the random address and number generators. The conversion tests compare exact text,
 * so letter case and zero compression of the result matter. Output arguments are often preset to
 * recognisable values, so a failing call shows whether it left them alone or reset them. The
 * random tests check bounds over many draws instead of fixed results.
 */
#include "net/CIPAddrUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include "ParseAddress.h"

namespace {

TEST(CIPAddrUtilTest, NetworkFromText)
{
    struct Case {
        const char* text;
        long rc;
        const char* address;
        const char* mask;
    } cases[] = {
        {"192.168.1.0/24", 0, "192.168.1.0", "255.255.255.0"},
        {"192.168.1.7", 0, "192.168.1.7", "255.255.255.255"},
        {"10.1.2.3/8", 0, "10.1.2.3", "255.0.0.0"},  // the address is not masked
        {"10.1.2.3/", 0, "10.1.2.3", "0.0.0.0"},     // an empty length reads as 0
        {"10.1.2.3/32", 0, "10.1.2.3", "255.255.255.255"},
        {"2001:db8::/64", 0, "2001:DB8::", "FFFF:FFFF:FFFF:FFFF:0:0:0:0"},
        {"fe80::1", 0, "FE80::1", "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF"},
        {"192.168.1.0/33", IPADDR_ERROR_BAD_PARAMETER, nullptr, nullptr},
        {"192.168.1.0/-1", IPADDR_ERROR_BAD_PARAMETER, nullptr, nullptr},
        {"2001:db8::/129", IPADDR_ERROR_BAD_PARAMETER, nullptr, nullptr},
        {"1.2.3.4/8/1", IPADDR_ERROR_BAD_PARAMETER, nullptr, nullptr},
        {"/8", IPADDR_ERROR_BAD_PARAMETER, nullptr, nullptr},
        {"1.2.3.4:443/8", IPADDR_ERROR_INVALID_IP_ADDRESS, nullptr, nullptr},
        {"gw.example/24", IPADDR_ERROR_INVALID_IP_ADDRESS, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        NETWORK n;
        n.address = Parse("9.9.9.9");
        n.mask = Parse("255.255.0.0");
        EXPECT_EQ(CIPAddrUtil::ConvertAddressToNetwork(c.text, n), c.rc) << c.text;
        EXPECT_STREQ(n.address.getIPAddrStr(), c.rc == 0 ? c.address : "9.9.9.9") << c.text;
        EXPECT_STREQ(n.mask.getIPAddrStr(), c.rc == 0 ? c.mask : "255.255.0.0") << c.text;
    }
    NETWORK n;
    // With an address overload beside the text one, the cast makes the call pick the text version.
    EXPECT_EQ(CIPAddrUtil::ConvertAddressToNetwork(static_cast<const char*>(nullptr), n), IPADDR_ERROR_BAD_PARAMETER);
}

TEST(CIPAddrUtilTest, NetworkFromAddressAndBack)
{
    NETWORK n;
    ASSERT_EQ(CIPAddrUtil::ConvertAddressToNetwork(Parse("10.1.2.3"), n), 0);
    EXPECT_STREQ(n.address.getIPAddrStr(), "10.1.2.3");
    EXPECT_STREQ(n.mask.getIPAddrStr(), "255.255.255.255");

    // The prefix carried by the address becomes the mask, while the host part ::5 stays in
    // n.address.
    ASSERT_EQ(CIPAddrUtil::ConvertAddressToNetwork(Parse("2001:db8::5/48"), n), 0);
    EXPECT_STREQ(n.address.getIPAddrStr(), "2001:DB8:0:0:0:0:0:5");  // bytes only, text dropped
    EXPECT_EQ(n.mask.getPrefixLength(), 48u);

    CIPAddr out = Parse("1.1.1.1");
    ASSERT_EQ(CIPAddrUtil::ConvertNetworkToAddress(n, out), 0);
    EXPECT_STREQ(out.getIPAddrStr(), "2001:DB8:0:0:0:0:0:5/48");
    EXPECT_EQ(out.getIPv6PrefixLength(), 48u);

    ASSERT_EQ(CIPAddrUtil::ConvertAddressToNetwork("10.1.2.3/8", n), 0);
    ASSERT_EQ(CIPAddrUtil::ConvertNetworkToAddress(n, out), 0);
    EXPECT_STREQ(out.getIPAddrStr(), "10.0.0.0");

    // An IPv4 address with an IPv6 mask is refused, and out is reset instead of keeping the
    // earlier 10.0.0.0.
    n.mask = Parse("ffff::");
    EXPECT_EQ(CIPAddrUtil::ConvertNetworkToAddress(n, out), IPADDR_ERROR_BAD_PARAMETER);
    EXPECT_STREQ(out.getIPAddrStr(), "0.0.0.0");

    CIPAddr mask;
    ASSERT_EQ(CIPAddrUtil::ConvertPrefixLengthToMask(ADDR_FAMILY_IPV6, 16, mask), 0);
    EXPECT_STREQ(mask.getIPAddrStr(), "FFFF:0:0:0:0:0:0:0");
    // ADDR_FAMILY_ANY is treated as IPv4 here: 16 bits give 255.255.0.0.
    ASSERT_EQ(CIPAddrUtil::ConvertPrefixLengthToMask(ADDR_FAMILY_ANY, 16, mask), 0);
    EXPECT_STREQ(mask.getIPAddrStr(), "255.255.0.0");
}

// Prefix 8 fixes the first byte and leaves three random bytes from 31 to 223; prefix 32 fixes two
// IPv6 groups and leaves six random ones from 0x1FFF to 0xDFFF.
TEST(CIPAddrUtilTest, RandomAddressesStayInsideTheNetworkAndRange)
{
    std::set<std::string> seen;
    for (int i = 0; i < 300; ++i) {
        CIPAddr out;
        ASSERT_EQ(CIPAddrUtil::GenerateRandomAddress(Parse("10.20.30.40"), 8, out), 0);
        const unsigned char* b = out.getAddressBytes();
        EXPECT_EQ(b[0], 10);
        for (int k = 1; k < 4; ++k) {
            EXPECT_GE(b[k], 31);
            EXPECT_LE(b[k], 223);
        }
        seen.insert(out.getIPAddrStr());

        ASSERT_EQ(CIPAddrUtil::GenerateRandomAddress(Parse("2001:db8:1:2::"), 32, out), 0);
        ASSERT_TRUE(out.isIPv6());
        b = out.getAddressBytes();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 4), std::string("\x20\x01\x0d\xb8", 4));
        for (int g = 2; g < 8; ++g) {
            const unsigned int group = (b[2 * g] << 8) | b[2 * g + 1];
            EXPECT_GE(group, 0x1FFFu);
            EXPECT_LE(group, 0xDFFFu);
        }
    }
    EXPECT_GT(seen.size(), 1u);

    CIPAddr out;
    ASSERT_EQ(CIPAddrUtil::GenerateRandomAddress(Parse("10.20.30.40"), 32, out), 0);
    EXPECT_STREQ(out.getIPAddrStr(), "10.20.30.40");
    ASSERT_EQ(CIPAddrUtil::GenerateRandomAddress(Parse("2001:db8::1"), 128, out), 0);
    EXPECT_STREQ(out.getIPAddrStr(), "2001:0DB8:0000:0000:0000:0000:0000:0001");

    // 12 ends inside a byte and 40 exceeds the 32 bits of IPv4; the IPv6 prefix 24 below ends
    // inside a 16-bit group.
    for (unsigned int bad : {12u, 40u}) {
        out = Parse("1.1.1.1");
        EXPECT_EQ(CIPAddrUtil::GenerateRandomAddress(Parse("10.0.0.0"), bad, out), IPADDR_ERROR_BAD_PARAMETER);
        EXPECT_STREQ(out.getIPAddrStr(), "0.0.0.0");
    }
    EXPECT_EQ(CIPAddrUtil::GenerateRandomAddress(Parse("2001:db8::"), 24, out), IPADDR_ERROR_BAD_PARAMETER);
}

TEST(CIPAddrUtilTest, RandomNumberInRange)
{
    EXPECT_EQ(CIPAddrUtil::randInit(), 0);
    unsigned short out = 7;
    // The upper bound is exclusive, so 5 to 5 holds no value and fails with out set to 0.
    EXPECT_EQ(CIPAddrUtil::randGenerate(5, 5, out), IPADDR_ERROR_BAD_PARAMETER);
    EXPECT_EQ(out, 0);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(CIPAddrUtil::randGenerate(1000, 1010, out), 0);
        EXPECT_GE(out, 1000);
        EXPECT_LT(out, 1010);
    }
    EXPECT_EQ(CIPAddrUtil::randCleanup(), 0);
}

// The wildcard needs a zero address and a full-length mask of the same family; the last row fails
// only because the families differ.
TEST(CIPAddrUtilTest, LocalLanWildcard)
{
    struct Case {
        const char* address;
        const char* mask;
        bool wildcard;
    } cases[] = {
        {"0.0.0.0", "255.255.255.255", true},
        {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"0.0.0.0", "0.0.0.0", false},
        {"10.0.0.0", "255.255.255.255", false},
        {"0.0.0.0", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
    };
    for (const Case& c : cases) {
        NETWORK n;
        n.address = Parse(c.address);
        n.mask = Parse(c.mask);
        EXPECT_EQ(n.IsLocalLanSplitExclude(), c.wildcard) << c.address << " " << c.mask;
    }
}

} // namespace
