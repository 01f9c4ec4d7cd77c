/*
 * Checks the in6_addr helpers with plain values and the IPv6 capability queries against a
 * replaceable support object. The capability answers are built from two result codes that the fake
 * returns, where 0 means supported. One code counts as a plain no, while another failure is also
 * logged.
 */
#include "net/CIPv6Util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

in6_addr Addr(const char* text)
{
    in6_addr a;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    return a;
}

TEST(CIPv6UtilTest, RawAddressHelpers)
{
    EXPECT_TRUE(CIPv6Util::IPv6SameAddress(Addr("2001:db8::1"), Addr("2001:0db8:0:0::1")));
    EXPECT_FALSE(CIPv6Util::IPv6SameAddress(Addr("2001:db8::1"), Addr("2001:db8::2")));
    // The mask keeps 40 bits: in the third group 00aa & ff00 is 0, so only 2001:db8:: remains.
    EXPECT_TRUE(CIPv6Util::IPv6SameAddress(CIPv6Util::IPv6AndAddress(Addr("2001:db8:aa:bb::1"), Addr("ffff:ffff:ff00::")),
                                           Addr("2001:db8::")));
    EXPECT_TRUE(CIPv6Util::IPv6IsDefaultAddress(Addr("::")));
    EXPECT_FALSE(CIPv6Util::IPv6IsDefaultAddress(Addr("::1")));
    // The low 24 bits, 45:6789, are appended to ff02::1:ff00:0.
    EXPECT_TRUE(CIPv6Util::IPv6SameAddress(CIPv6Util::IPv6DeriveSolicitedNodeAddress(Addr("2001:db8::1:2345:6789")),
                                           Addr("ff02::1:ff45:6789")));
}

class FakeSupport : public IIPv6Support {
public:
    long enabled = 0;
    long onVA = 0;
    long ipv6Enabled() override { return enabled; }
    long ipv6EnabledOnVA() override { return onVA; }
};

class CIPv6UtilCapability : public ::testing::Test {
protected:
    // The installed pointer refers to a fixture member, so it must be withdrawn before that member
    // is destroyed.
    void TearDown() override { CIPv6Util::SetIPv6Support(nullptr); }
    ScopedLogCapture capture;
    TestLogFront front;
    FakeSupport support;
};

TEST_F(CIPv6UtilCapability, AnswersFromTheInstalledTests)
{
    const long notSupported = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x0D);
    const long otherFailure = MakeResultCode(FACILITY_SOCKETSUPPORT, 0x11);
    EXPECT_FALSE(CIPv6Util::IsIPv6FullCapabilitySupported());  // nothing installed

    CIPv6Util::SetIPv6Support(&support);
    EXPECT_TRUE(CIPv6Util::IsIPv6FullCapabilitySupported());
    EXPECT_TRUE(CIPv6Util::IsIPv6VpnConnectionSupported());
    EXPECT_TRUE(CIPv6Util::IsIPv6SplitTunnelingSupported());
    EXPECT_TRUE(CIPv6Util::IsIPv6ClientDnsServerSupported());

    // A missing VA capability turns off split tunneling and client DNS but leaves the VPN
    // connection allowed.
    support.onVA = notSupported;
    EXPECT_TRUE(CIPv6Util::IsIPv6VpnConnectionSupported());
    EXPECT_FALSE(CIPv6Util::IsIPv6SplitTunnelingSupported());
    EXPECT_FALSE(CIPv6Util::IsIPv6ClientDnsServerSupported());

    // Earlier records would spoil the check that this answer logs nothing.
    capture->Clear();
    support.enabled = notSupported;
    EXPECT_FALSE(CIPv6Util::IsIPv6FullCapabilitySupported());
    EXPECT_TRUE(capture->Records().empty()) << capture->All();  // an answer, not a failure

    support.enabled = otherFailure;
    EXPECT_FALSE(CIPv6Util::IsIPv6VpnConnectionSupported());
    EXPECT_TRUE(capture->Contains("CSocketSupport::ipv6Enabled")) << capture->All();
}

} // namespace
