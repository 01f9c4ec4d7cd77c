/*
 * Checks how one IPv4 or IPv6 address is read from text, raw bytes or a socket address, and how it
 * is then printed, compared, masked, classified and changed. Text passes a coarse check first and
 * a strict conversion after it, and several tests turn on the gap between the two. An address
 * carries its bytes, a cached text and an IPv6 prefix length; the text is either the caller's
 * input in upper case or a form generated from the bytes, and the tests tell which one a call
 * leaves behind. The system's inet_pton and inet_ntop serve as the reference.
 */
#include "net/CIPAddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "ParseAddress.h"

namespace {

CIPAddr FromBytes(std::initializer_list<unsigned char> bytes)
{
    std::vector<unsigned char> v(bytes);
    long rc = -1;
    CIPAddr a(rc, v.data(), static_cast<unsigned int>(v.size()));
    EXPECT_EQ(rc, 0);
    return a;
}

// Gives the raw address in network order. The length is passed along because the bytes may contain
// zeros, where a plain C string would end.
std::string Bytes(const CIPAddr& a)
{
    return std::string(reinterpret_cast<const char*>(a.getAddressBytes()), a.isIPv6() ? 16 : 4);
}

TEST(CIPAddrTest, FreshAddressIsIPv4ZeroWithPrefix128)
{
    CIPAddr a;
    EXPECT_FALSE(a.isIPv6());
    EXPECT_EQ(a.getIPv6PrefixLength(), 128u);
    EXPECT_TRUE(a.isZero());
    EXPECT_STREQ(a.getIPAddrStr(), "0.0.0.0");
}

TEST(CIPAddrTest, ValidatorsFollowTheirCoarseRules)
{
    // These mark the length limits. Eight full groups take 39 characters and "/128" brings them to
    // 43, which still passes; "/1280" makes 44 and fails.
    const std::string len39 = "1234:1234:1234:1234:1234:1234:1234:1234";
    const std::string len40 = "1234:1234:1234:1234:1234:1234:1234:12345";
    const std::string slash43 = len39 + "/128";
    const std::string slash44 = len39 + "/1280";
    ASSERT_EQ(len39.size(), 39u);
    ASSERT_EQ(slash43.size(), 43u);
    struct Case {
        std::string text;
        bool v6;
        bool v4;
    } cases[] = {
        {"1:2:3:4:5:6:7:8", true, false},
        {"::1", true, false},
        {"::", true, false},
        {"fe80::1/64", true, false},
        {"1::", true, false},
        {"1:2:3:4:5:6:7", false, false},    // six ':' and no "::"
        {"1::2::3", false, false},
        {"1:::2", false, false},
        {"12345::1", false, false},         // a group of five digits
        {"::ffff:1.2.3.4", false, false},   // dotted tail
        {"fe80::1%en0", false, false},      // zone suffix
        {"1::2:", false, false},            // ends in a single ':'
        {"::1/64/1", false, false},
        {"g::1", false, false},
        {len39, true, false},
        {len40.substr(0, 40), false, false},
        {"1234:1234:1234:1234:1234:1234::1/128", true, false},
        {slash43, true, false},
        {slash44, false, false},
        {"1.2.3.4", false, true},
        {"0.0.0.0", false, true},
        {"255.255.255.255", false, true},
        {"1.2.3.4:443", false, true},
        {"1.2.3.", false, true},            // the fourth extraction reads 0 at the end
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.256", false, false},
        {"1.2.3.4x", false, false},
        {"1. 2.3.4", false, true},          // a number read skips white space
        {"1.2.3.+4", false, true},          // and takes a sign
        {"1.2.3.-1", false, false},         // a minus wraps past 255
        {"1.2.3.99999999999", false, false},
        {"1.2.3.4.5:443", false, true},     // what follows the fourth number is not read
        {"a.2.3.4", false, false},
        {"1234.1234.1234.1", false, false}, // 16 characters
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CIPAddr::IsIPv6Address(c.text.c_str()), c.v6) << c.text;
        EXPECT_EQ(CIPAddr::IsIPv4Address(c.text.c_str()), c.v4) << c.text;
    }
    EXPECT_FALSE(CIPAddr::IsIPv6Address(nullptr));
    EXPECT_FALSE(CIPAddr::IsIPv4Address(nullptr));
}

TEST(CIPAddrTest, SetFromTextCachesUpperCasedInputOrResetsOnFailure)
{
    struct Case {
        const char* text;
        long rc;
        bool v6;
        const char* cached;
        unsigned int prefix;
    } cases[] = {
        {"fe80::1", 0, true, "FE80::1", 48},  // no suffix: the prefix length is kept
        {"2001:db8::/64", 0, true, "2001:DB8::/64", 64},
        {"::/0", 0, true, "::/0", 0},
        {"2001:db8::/129", IPADDR_ERROR_INVALID_IP_ADDRESS, false, "0.0.0.0", 128},
        {"2001:db8::/-1", IPADDR_ERROR_INVALID_IP_ADDRESS, false, "0.0.0.0", 128},
        {"10.0.0.1", 0, false, "10.0.0.1", 48},
        // Text that is no address never becomes 255.255.255.255.
        {"1.2.3.4:443", IPADDR_ERROR_INVALID_IP_ADDRESS, false, "0.0.0.0", 128},
        {"1.2.3.", IPADDR_ERROR_INVALID_IP_ADDRESS, false, "0.0.0.0", 128},
        {"::ffff:1.2.3.4", IPADDR_ERROR_INVALID_IP_ADDRESS, false, "0.0.0.0", 128},
        // Passes the coarse check only: the conversion's own code.
        {":1::", MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0B), false, "0.0.0.0", 128},
        {"gw.example", IPADDR_ERROR_INVALID_IP_ADDRESS, false, "0.0.0.0", 128},
        {"", IPADDR_ERROR_BAD_PARAMETER, false, "0.0.0.0", 128},
    };
    for (const Case& c : cases) {
        CIPAddr a = Parse("2001:db8::1/48");  // a failure must not keep any of this
        EXPECT_EQ(a.setIPAddress(c.text), c.rc) << c.text;
        EXPECT_EQ(a.isIPv6(), c.v6) << c.text;
        EXPECT_STREQ(a.getIPAddrStr(), c.cached) << c.text;
        EXPECT_EQ(a.getIPv6PrefixLength(), c.prefix) << c.text;
        if (c.rc != 0) {
            EXPECT_TRUE(a.isZero()) << c.text;
        }
    }
    CIPAddr a;
    EXPECT_EQ(a.setIPAddress(nullptr), IPADDR_ERROR_BAD_PARAMETER);
    long rc = 0;
    CIPAddr b(rc, static_cast<const char*>(nullptr));
    EXPECT_EQ(rc, IPADDR_ERROR_BAD_PARAMETER);
}

TEST(CIPAddrTest, Ipv6TextWithoutSuffixKeepsThePrefixLength)
{
    // An object that is used again brings its old prefix length along. A bare IPv6 text has 128 in
    // a fresh object, but here the 64 from the first text stays.
    CIPAddr a = Parse("2001:db8::/64");
    ASSERT_EQ(a.setIPAddress("fe80::2"), 0);
    EXPECT_EQ(a.getIPv6PrefixLength(), 64u);
}

TEST(CIPAddrTest, Ipv4TextKeepsTheLegacyOctalReading)
{
    CIPAddr a = Parse("010.1.1.1");
    // Value and text part ways here: 010 is stored as 8, while the cached text still shows 010.
    // Comparing texts would therefore not compare addresses.
    EXPECT_EQ(Bytes(a), std::string("\x08\x01\x01\x01", 4));
    EXPECT_STREQ(a.getIPAddrStr(), "010.1.1.1");
}

TEST(CIPAddrTest, FailedConversionIsLoggedAsError)
{
    // The capture has to be in place before the failing call. The text chosen passes the coarse
    // IPv4 check, so it gets as far as the conversion, which is the step that logs.
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    CIPAddr a;
    EXPECT_EQ(a.setIPAddress("1.2.3.4:443"), IPADDR_ERROR_INVALID_IP_ADDRESS);
    EXPECT_TRUE(capture->Contains("failed to convert '1.2.3.4:443' to IPv4 address")) << capture->All();
}

// inet_pton is the reference for which texts are addresses and which bytes
// they stand for; inet_ntop for the canonical text of those bytes.
TEST(CIPAddrTest, AgreesWithInetPtonAndInetNtop)
{
    const char* texts[] = {
        "::", "::1", "fe80::1", "2001:db8::8a2e:370:7334", "1:2:3:4:5:6:7:8", "1::", "::3:4:5:0:7:8", "1:2:3:4:5:6::",
        "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "2001:0db8:0000:0000:0000:ff00:0042:8329",
        "1:2:3:4:5:6:7", "1::2::3", "1:::2", "12345::", ":1::", "1:2:3:4:5:6:7:8:9", "fe80::1%eth0", "1::2:",
        "0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.1.7", "1.2.3.4", "1.2.3", "1.2.3.4.5",
        "1.2.3.256", "1.2.3.4x", "1.2.3.4:443", "1.2.3.", "1. 2.3.4", "-1.2.3.4", "0x7f.0.0.1", "gw.example",
    };
    for (const char* text : texts) {
        unsigned char ref[16] = {};
        const bool colon = std::strchr(text, ':') != nullptr && !CIPAddr::IsIPv4Address(text);
        const int family = colon ? AF_INET6 : AF_INET;
        const bool refValid = inet_pton(family, text, ref) == 1;

        CIPAddr a;
        const long rc = a.setIPAddress(text);
        ASSERT_EQ(rc == 0, refValid) << text;
        if (!refValid)
            continue;
        EXPECT_EQ(a.isIPv6(), family == AF_INET6) << text;
        EXPECT_EQ(Bytes(a), std::string(reinterpret_cast<char*>(ref), family == AF_INET6 ? 16 : 4)) << text;

        // The generated form reads back to the same bytes, and inet_ntop
        // prints both the same way.
        long rc2 = -1;
        // Built from bytes, so its text is the generated one and not the cached input.
        CIPAddr generated(rc2, a.getAddressBytes(), a.isIPv6() ? 16 : 4);
        unsigned char back[16] = {};
        ASSERT_EQ(inet_pton(family, generated.getIPAddrStr(), back), 1) << generated.getIPAddrStr();
        EXPECT_EQ(std::memcmp(back, ref, family == AF_INET6 ? 16 : 4), 0) << text;
        char ours[INET6_ADDRSTRLEN];
        char theirs[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(family, a.getAddressBytes(), ours, sizeof(ours)), nullptr);
        ASSERT_NE(inet_ntop(family, ref, theirs, sizeof(theirs)), nullptr);
        EXPECT_STREQ(ours, theirs) << text;
    }
}

// Where the address texts deliberately part from inet_pton.
TEST(CIPAddrTest, DiffersFromInetPtonOnlyInTheKnownForms)
{
    unsigned char ref[16];
    // "::" standing for a single group at either end is refused by the
    // coarse check (more than 7 ':'), as are dotted IPv4 tails.
    for (const char* text : {"::2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::ffff:1.2.3.4"}) {
        EXPECT_EQ(inet_pton(AF_INET6, text, ref), 1) << text;
        CIPAddr a;
        EXPECT_EQ(a.setIPAddress(text), IPADDR_ERROR_INVALID_IP_ADDRESS) << text;
    }
    // Dotted parts with a leading 0 are octal, as inet_addr reads them.
    EXPECT_EQ(inet_pton(AF_INET, "010.1.1.1", ref), 0);
    CIPAddr a;
    EXPECT_EQ(a.setIPAddress("010.1.1.1"), 0);
}

TEST(CIPAddrTest, BytesSetterPrintsTheGeneratedFormAndKeepsPrefix)
{
    CIPAddr a = Parse("2001:db8::/64");
    const unsigned char fe80_1[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(a.setIPAddress(fe80_1, 16), 0);
    // An address set from bytes prints all eight groups, with no "::" and no prefix suffix,
    // although the 64 from the earlier text is still stored.
    EXPECT_STREQ(a.getIPAddrStr(), "FE80:0:0:0:0:0:0:1");
    EXPECT_EQ(a.getIPv6PrefixLength(), 64u);

    const unsigned char v4[4] = {10, 0, 0, 1};
    ASSERT_EQ(a.setIPAddress(v4, 4), 0);
    EXPECT_STREQ(a.getIPAddrStr(), "10.0.0.1");
    EXPECT_FALSE(a.isIPv6());

    EXPECT_EQ(a.setIPAddress(v4, 5), IPADDR_ERROR_INVALID_IP_ADDRESS);
    EXPECT_STREQ(a.getIPAddrStr(), "0.0.0.0");
    // Filled again first, so that the zero after the null call shows a reset and not an old state.
    a = FromBytes({1, 2, 3, 4});
    EXPECT_EQ(a.setIPAddress(nullptr, 4), IPADDR_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(a.isZero());
    long rc = 0;
    CIPAddr b(rc, v4, 0);
    EXPECT_EQ(rc, IPADDR_ERROR_BAD_PARAMETER);
}

TEST(CIPAddrTest, SockaddrSetterTakesBothFamiliesAndRefusesOthers)
{
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // Port and scope id are given values to show that neither reaches the address text.
    in6.sin6_port = htons(8443);
    in6.sin6_scope_id = 7;
    inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr);
    long rc = -1;
    CIPAddr a(rc, reinterpret_cast<const sockaddr&>(in6));
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(a.isIPv6());
    EXPECT_STREQ(a.getIPAddrStr(), "FE80:0:0:0:0:0:0:1");

    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.7", &in4.sin_addr);
    ASSERT_EQ(a.setIPAddress(reinterpret_cast<const sockaddr&>(in4)), 0);
    EXPECT_STREQ(a.getIPAddrStr(), "192.168.1.7");

    // A family other than the two is refused without touching the object: the earlier address
    // stays, unlike after a failed set from text or bytes.
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_EQ(a.setIPAddress(reinterpret_cast<const sockaddr&>(un)), IPADDR_ERROR_BAD_PARAMETER);
    EXPECT_STREQ(a.getIPAddrStr(), "192.168.1.7");
}

TEST(CIPAddrTest, SocketStorageAddressCarriesPort443)
{
    sockaddr_storage ss;
    // The return value is the size of the structure filled in, 16 for sockaddr_in and 28 for
    // sockaddr_in6, which socket calls need as the address length.
    EXPECT_EQ(Parse("10.1.2.3").getSocketStorageAddr(ss), 16);
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(ss);
    EXPECT_EQ(in4.sin_family, AF_INET);
    EXPECT_EQ(ntohs(in4.sin_port), 443);
    EXPECT_EQ(std::memcmp(&in4.sin_addr, "\x0A\x01\x02\x03", 4), 0);

    EXPECT_EQ(Parse("::1").getSocketStorageAddr(ss), 28);
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    EXPECT_EQ(in6.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(in6.sin6_port), 443);
    EXPECT_EQ(in6.sin6_addr.s6_addr[15], 1);
    EXPECT_EQ(in6.sin6_scope_id, 0u);
}

TEST(CIPAddrTest, CopiesKeepValueTextAndPrefix)
{
    CIPAddr a = Parse("2001:db8::/64");
    CIPAddr b(a);
    EXPECT_TRUE(b == a);
    EXPECT_STREQ(b.getIPAddrStr(), "2001:DB8::/64");
    const char* before = a.getIPAddrStr();
    b = Parse("10.0.0.1");
    EXPECT_STREQ(before, "2001:DB8::/64");  // the copy owns its own text
    // Assigns b to itself through a reference; an assignment that dropped its text before copying
    // would lose it here.
    const CIPAddr& alias = b;
    b = alias;
    EXPECT_STREQ(b.getIPAddrStr(), "10.0.0.1");
}

TEST(CIPAddrTest, OrderingIsNumericWithIpv4First)
{
    EXPECT_TRUE(Parse("255.255.255.255") < Parse("::"));
    EXPECT_TRUE(Parse("::") > Parse("255.255.255.255"));
    EXPECT_TRUE(Parse("10.0.0.2") < Parse("10.0.0.10"));
    EXPECT_FALSE(Parse("10.0.0.10") < Parse("10.0.0.2"));

    // The same bytes with prefix 64 and 128 are unequal, yet neither is less than the other. An
    // ordered container such as std::set would treat them as one key, so the two relations must
    // not be mixed.
    CIPAddr p64 = Parse("2001:db8::/64");
    CIPAddr p128 = Parse("2001:db8::");
    EXPECT_FALSE(p64 == p128);
    EXPECT_FALSE(p64 < p128);
    EXPECT_FALSE(p128 < p64);
    EXPECT_TRUE(Parse("10.0.0.1") == Parse("10.0.0.1"));

    std::vector<CIPAddr> v = {Parse("::1"), Parse("10.0.0.10"), Parse("fe80::1"), Parse("10.0.0.2"),
                              Parse("1.2.3.4"), Parse("::")};
    std::sort(v.begin(), v.end());
    std::vector<std::string> order;
    for (const CIPAddr& a : v)
        order.push_back(a.getIPAddrStr());
    EXPECT_EQ(order, (std::vector<std::string>{"1.2.3.4", "10.0.0.2", "10.0.0.10", "::", "::1", "FE80::1"}));
}

TEST(CIPAddrTest, EqualityWithANumber)
{
    EXPECT_TRUE(Parse("::") == 0u);
    EXPECT_TRUE(Parse("0.0.0.0") == 0u);
    // The number is compared with the stored bytes as they lie in memory, so it must be in network
    // order. On a little-endian host 0x0A000001 has its bytes the other way round, which is what
    // the next line relies on.
    EXPECT_TRUE(Parse("10.0.0.1") == htonl(0x0A000001));
    EXPECT_FALSE(Parse("10.0.0.1") == 0x0A000001u);  // host order does not match
    EXPECT_FALSE(Parse("::1") == htonl(1));
}

TEST(CIPAddrTest, HashFollowsTheCombineFormula)
{
    // Reference values computed outside this code from the formula
    // seed = mix(seed + 0x9E3779B9 + word) over the stored 32-bit words.
    struct Case {
        // The two all-zero addresses differ in hash, as one 32-bit word goes in for IPv4 and four
        // for IPv6.
        const char* text;
        uint64_t hash;
    } cases[] = {
        {"0.0.0.0", 0xa55db391e20904c2ULL},  {"10.0.0.1", 0xc47353997238c0eeULL},
        {"192.168.1.255", 0x2659355537c5bcc1ULL}, {"::", 0x0b8c3647d2d6e14dULL},
        {"::1", 0x8a5feab380d496a1ULL},      {"fe80::1", 0xca077187b7f4996bULL},
        {"2001:db8::/64", 0x05b464c2c0955bb3ULL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Parse(c.text).GetHashCode(), c.hash) << c.text;
}

TEST(CIPAddrTest, MaskingInPlace)
{
    CIPAddr a = Parse("192.168.17.9");
    // The operator changes its left side, unlike the usual &. In the third byte 17 & 240 leaves
    // 16, and the text is generated anew.
    a & Parse("255.255.240.0");
    EXPECT_STREQ(a.getIPAddrStr(), "192.168.16.0");

    CIPAddr b = Parse("2001:db8:1:2:3:4:5:6");
    b &= Parse("ffff:ffff:ffff::");
    EXPECT_STREQ(b.getIPAddrStr(), "2001:DB8:1:0:0:0:0:0");

    CIPAddr c = Parse("10.1.2.3");
    c & Parse("ffff::");  // other family: unchanged
    EXPECT_STREQ(c.getIPAddrStr(), "10.1.2.3");
    c & c;
    EXPECT_STREQ(c.getIPAddrStr(), "10.1.2.3");
}

TEST(CIPAddrTest, PrefixAndMaskConversions)
{
    // Length 20 fills two bytes and leaves four bits for the third, 11110000 or 240. Lengths above
    // 32 act like 32, so 40 gives the full mask and converts back to 32.
    struct V4 {
        unsigned int length;
        const char* mask;
    } v4[] = {{0, "0.0.0.0"}, {1, "128.0.0.0"}, {8, "255.0.0.0"}, {20, "255.255.240.0"},
              {31, "255.255.255.254"}, {32, "255.255.255.255"}, {40, "255.255.255.255"}};
    for (const V4& c : v4) {
        const uint32_t mask = CIPAddr::ConvertPrefixLengthToIPv4Mask(c.length);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &mask, text, sizeof(text));
        EXPECT_STREQ(text, c.mask) << c.length;
        EXPECT_EQ(CIPAddr::ConvertIPv4MaskToPrefixLength(mask), std::min(c.length, 32u));
        EXPECT_EQ(Parse(c.mask).getPrefixLength(), std::min(c.length, 32u));
    }
    // Leading ones only for IPv4; IPv6 sums each byte's leading ones.
    EXPECT_EQ(Parse("255.0.255.0").getPrefixLength(), 8u);
    // Bytes ff 00 ff 00 add up as 8 + 0 + 8 + 0 = 16, so the count goes on past a gap where IPv4
    // stops.
    EXPECT_EQ(Parse("ff00:ff00::").getPrefixLength(), 16u);

    struct V6 {
        unsigned int length;
        const char* mask;
    } v6[] = {{0, "::"}, {1, "8000::"}, {64, "ffff:ffff:ffff:ffff::"}, {127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
              {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, {200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}};
    for (const V6& c : v6) {
        const in6_addr mask = CIPAddr::ConvertPrefixLengthToIPv6Mask(c.length);
        in6_addr ref;
        inet_pton(AF_INET6, c.mask, &ref);
        EXPECT_EQ(std::memcmp(&mask, &ref, 16), 0) << c.length;
        EXPECT_EQ(CIPAddr::ConvertIPv6MaskToPrefixLength(mask), std::min(c.length, 128u));
    }

    CIPAddr out;
    ASSERT_EQ(Parse("2001:db8::/48").getIPv6PrefixMask(out), 0);
    EXPECT_TRUE(out.isIPv6());
    EXPECT_STREQ(out.getIPAddrStr(), "FFFF:FFFF:FFFF:0:0:0:0:0");
}

TEST(CIPAddrTest, Classification)
{
    // One bit for each test below. An address may carry several, and an absent bit is checked as
    // well, so each case also says which tests must answer false.
    enum { MC = 1, LL = 2, LB = 4, SITE = 8, ULA = 16, GLOBAL = 32, SIX4 = 64 };
    struct Case {
        const char* text;
        int bits;
    } cases[] = {
        {"224.0.0.1", MC},
        {"239.255.255.255", MC},
        {"240.0.0.1", 0},
        {"169.254.3.4", LL},
        {"169.253.3.4", 0},
        {"127.0.0.1", LB},
        {"127.255.0.9", LB},
        {"10.0.0.1", 0},
        {"ff02::1", MC},
        {"fe80::1", LL | LB},  // fe80::1 with prefix 128 counts as loopback
        {"fe80::1/64", LL},
        {"febf::1", LL},
        {"fec0::1", SITE},
        {"::1", LB},
        {"::1/64", 0},
        {"fc00::1", ULA},
        {"fd12::1", ULA},
        {"e000::1", GLOBAL},
        {"2001:db8::1", GLOBAL},
        {"1000::", GLOBAL},
        {"1::", 0},
        {"f000::", 0},
        {"::", 0},
        {"2001:0:1::", GLOBAL | SIX4},                    // Teredo
        {"2002:0a00:0001::0a00:1", GLOBAL | SIX4},        // 6to4 with the IPv4 repeated at the end
        {"2002:0a00:0001::1", GLOBAL},
        {"fe80::200:5efe:a00:1", LL | SIX4},              // ISATAP
        {"fe80::5efe:a00:1", LL | SIX4},
    };
    for (const Case& c : cases) {
        const CIPAddr a = Parse(c.text);
        EXPECT_EQ(a.IsMulticastAddress(), (c.bits & MC) != 0) << c.text;
        EXPECT_EQ(a.IsLinkLocalAddress(), (c.bits & LL) != 0) << c.text;
        EXPECT_EQ(a.IsLoopbackAddress(), (c.bits & LB) != 0) << c.text;
        EXPECT_EQ(a.IsIPv6SiteLocalAddress(), (c.bits & SITE) != 0) << c.text;
        EXPECT_EQ(a.IsIPv6UniqueLocalAddress(), (c.bits & ULA) != 0) << c.text;
        EXPECT_EQ(a.IsIPv6GlobalAddress(), (c.bits & GLOBAL) != 0) << c.text;
        EXPECT_EQ(a.Is6in4TunnelingAddress(), (c.bits & SIX4) != 0) << c.text;
    }

    CIPAddr embedded = Parse("1.1.1.1");
    EXPECT_TRUE(Parse("fe80::200:5efe:a00:1").Is6in4IsatapAddress(embedded));
    EXPECT_STREQ(embedded.getIPAddrStr(), "10.0.0.1");
    EXPECT_FALSE(Parse("fe80::1").Is6in4IsatapAddress(embedded));
    EXPECT_TRUE(embedded.isZero());

    EXPECT_TRUE(Parse("fe80::1/64").HasSameScope(Parse("fe80::2")));
    EXPECT_FALSE(Parse("fe80::1/64").HasSameScope(Parse("2001:db8::1")));
    EXPECT_TRUE(Parse("10.0.0.1").HasSameScope(Parse("192.168.1.1")));
    EXPECT_FALSE(Parse("10.0.0.1").HasSameScope(Parse("::")));
}

TEST(CIPAddrTest, KameMangledAddresses)
{
    // The KAME form keeps an interface index in the second 16-bit group of a link-local address,
    // so fe80:4::1 stands for fe80::1 on interface 4. Clearing that group rebuilds the text.
    CIPAddr a = Parse("fe80:4::1");
    EXPECT_TRUE(a.IsKameMangledAddress());
    ASSERT_EQ(a.FixKameMangledAddress(), 0);
    EXPECT_FALSE(a.IsKameMangledAddress());
    EXPECT_STREQ(a.getIPAddrStr(), "FE80:0:0:0:0:0:0:1");

    CIPAddr b = Parse("fe80:4::1/64");
    ASSERT_EQ(b.FixKameMangledAddress(), 0);
    // The prefix suffix survives in the rebuilt text, unlike after a set from bytes.
    EXPECT_STREQ(b.getIPAddrStr(), "FE80:0:0:0:0:0:0:1/64");
    EXPECT_EQ(b.getIPv6PrefixLength(), 64u);

    CIPAddr c = Parse("ff02::1");
    ASSERT_EQ(c.MakeKameMangledAddress(5), 0);
    EXPECT_STREQ(c.getIPAddrStr(), "FF02:5:0:0:0:0:0:1");
    EXPECT_TRUE(c.IsKameMangledAddress());

    // In a global address the second group belongs to the address itself. The call therefore
    // leaves it alone and still returns 0, and the cached input text stays.
    CIPAddr global = Parse("2001:4::1");
    EXPECT_FALSE(global.IsKameMangledAddress());
    EXPECT_EQ(global.MakeKameMangledAddress(5), 0);
    EXPECT_STREQ(global.getIPAddrStr(), "2001:4::1");

    CIPAddr v4 = Parse("10.0.0.1");
    EXPECT_EQ(v4.updateIPv6Address(in6_addr{}), IPADDR_ERROR_UNEXPECTED);
}

TEST(CIPAddrTest, MacAddressFromEui64)
{
    std::string mac = "old";
    // The low 64 bits are 02 11 22 ff fe 33 44 55. The ff fe in the middle is dropped and the 02
    // bit of the first byte is flipped, so 02 becomes 00; in the next address a8 becomes aa.
    EXPECT_EQ(Parse("fe80::211:22ff:fe33:4455").ExtractMacAddress(mac), 0);
    EXPECT_EQ(mac, "00:11:22:33:44:55");
    EXPECT_EQ(Parse("fe80::a8bb:ccff:fedd:eeff").ExtractMacAddress(mac), 0);
    EXPECT_EQ(mac, "AA:BB:CC:DD:EE:FF");
    // Without the ff fe marker there is no hardware address to take out, and the output is emptied
    // instead of keeping the former result.
    EXPECT_EQ(Parse("fe80::1").ExtractMacAddress(mac), IPADDR_ERROR_UNEXPECTED);
    EXPECT_TRUE(mac.empty());
    EXPECT_EQ(Parse("10.0.0.1").ExtractMacAddress(mac), IPADDR_ERROR_UNEXPECTED);
}

TEST(CIPAddrTest, SanitizeInterfaceAddress)
{
    struct Case {
        const char* address;
        const char* mask;
        long rc;
        const char* after;
    } cases[] = {
        {"192.168.1.0", "255.255.255.0", 0, "192.168.1.1"},
        {"192.168.1.255", "255.255.255.0", 0, "192.168.1.1"},
        {"192.168.1.7", "255.255.255.0", 0, "192.168.1.7"},
        {"10.0.15.255", "255.255.240.0", 0, "10.0.0.1"},
        {"10.0.0.0", "255.255.255.255", 0, "10.0.0.0"},
        {"10.0.0.0", "255.255.255.254", 0, "10.0.0.1"},
        {"10.0.0.0", "ffff::", IPADDR_ERROR_BAD_PARAMETER, "10.0.0.0"},
        {"2001:db8::", "ffff:ffff:ffff:ffff::", 0, "2001:DB8:0:0:0:0:0:1"},
        {"2001:db8::ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::", 0, "2001:DB8:0:0:0:0:0:1"},
        {"2001:db8::5", "ffff:ffff:ffff:ffff::", 0, "2001:DB8::5"},
    };
    for (const Case& c : cases) {
        CIPAddr a = Parse(c.address);
        EXPECT_EQ(a.SanitizeInterfaceAddress(Parse(c.mask)), c.rc) << c.address;
        // The text tells whether the address was rewritten: 2001:DB8::5 is still the input, while
        // a replaced IPv6 address shows all eight groups.
        EXPECT_STREQ(a.getIPAddrStr(), c.after) << c.address;
    }
}

} // namespace
