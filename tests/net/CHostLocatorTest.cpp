/*
 * Builds host locators from URLs and checks the result code, kind, addresses and port they report,
 * with and without name lookups. A test that needs predictable lookups calls UseFake, which sets
 * the static state of FakeResolver and installs its functions; the locator then reaches them while
 * it is built or through ResolveHostname. TearDown removes the installed resolver after each test,
 * which lets the localhost test run against the system's own.
 */
#include "net/CHostLocator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

// A resolver double: every lookup fails after a pause, or answers a fixed address.
struct FakeResolver {
    // Forward and Reverse are static and have no object to keep state in, so these values outlast
    // a test until UseFake rewrites them.
    static inline int sleepMs = 0;
    static inline bool fail = true;
    static inline int lookups = 0;
    // The call is counted before the pause and the outcome, so failed lookups count too. On
    // failure `out` is left untouched.
    static long Forward(const char*, CIPAddr& out, bool ipv6)
    {
        ++lookups;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        return fail ? 0xFE1A0009L : out.setIPAddress(ipv6 ? "2001:db8::5" : "10.0.0.5");
    }
    // Neither pauses nor counts, so `lookups` holds forward lookups only. The name is written even
    // when failure is returned.
    static long Reverse(const CIPAddr&, unsigned short, std::string& name)
    {
        name = "gw.corp.example";
        return fail ? 0xFE1A0009L : 0;
    }
};
const CHostLocator::Resolver kFake = {FakeResolver::Forward, FakeResolver::Reverse};

class CHostLocatorTest : public ::testing::Test {
protected:
    // GoogleTest runs this even after a failed ASSERT in the test body, so the fake cannot leak
    // into the next test.
    void TearDown() override { CHostLocator::SetResolverForTesting(nullptr); }
    // May be called again within a test: the count restarts at zero for each scenario.
    void UseFake(bool fail, int sleepMs)
    {
        FakeResolver::fail = fail;
        FakeResolver::sleepMs = sleepMs;
        FakeResolver::lookups = 0;
        CHostLocator::SetResolverForTesting(&kFake);
    }
};

TEST_F(CHostLocatorTest, BuildingWithoutResolution)
{
    long rc = -1;
    // rc starts at -1, so the zero checked next must have been written by the constructor. The
    // fifth argument, false, leaves the name unresolved, hence the two zero addresses.
    CHostLocator name(rc, "https://vpn.example.com", nullptr, nullptr, false, nullptr, ADDR_FAMILY_ANY, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(name.getKind(), CHostLocator::KIND_NAME);
    EXPECT_TRUE(name.getIPv4Addr().isZero());
    EXPECT_TRUE(name.getIPv6Addr().isZero());
    EXPECT_EQ(name.getPort(), 443);

    CHostLocator literal(rc, "https://10.1.2.3:8443/x", nullptr, nullptr, false, nullptr, ADDR_FAMILY_IPV4, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(literal.getKind(), CHostLocator::KIND_LITERAL);
    EXPECT_STREQ(literal.getIPv4Addr().getIPAddrStr(), "10.1.2.3");
    EXPECT_EQ(literal.getPort(), 8443);

    CHostLocator six(rc, "https://[2001:db8::1]/", nullptr, nullptr, false, nullptr, ADDR_FAMILY_ANY, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(six.getIPv6Addr().isIPv6());

    // Differs from `name` only in its time limit, 4000 against 5000, which is enough to make the
    // two unequal.
    CHostLocator other(rc, "https://vpn.example.com", nullptr, nullptr, false, nullptr, ADDR_FAMILY_ANY, 4000);
    EXPECT_FALSE(other == name);
    CHostLocator copy(name);
    EXPECT_TRUE(copy == name);
}

TEST_F(CHostLocatorTest, FamilyLimitsAndBadArguments)
{
    long rc = 0;
    CHostLocator wrongFamily(rc, "https://10.1.2.3:8443", nullptr, nullptr, false, nullptr, ADDR_FAMILY_IPV6, 5000);
    EXPECT_EQ(rc, HOSTLOCATOR_ERROR_BAD_PARAMETER);
    CHostLocator noSix(rc, "https://[::1]", nullptr, nullptr, false, nullptr, ADDR_FAMILY_IPV4, 5000);
    EXPECT_EQ(rc, HOSTLOCATOR_ERROR_BAD_PARAMETER);
    CHostLocator empty(rc, "", nullptr, nullptr, false, nullptr, ADDR_FAMILY_ANY, 5000);
    EXPECT_EQ(rc, HOSTLOCATOR_ERROR_BAD_PARAMETER);

    ScopedLogCapture log;
    CAppLog front(rc, "hvx_tunapi");
    CIPAddr six(rc, "2001:db8::1");
    // The third argument is the IPv4 slot and the fourth the IPv6 one, so an IPv6 address in third
    // place is refused.
    CHostLocator swapped(rc, "https://vpn.example.com", &six, nullptr, false, nullptr, ADDR_FAMILY_ANY, 5000);
    EXPECT_EQ(rc, HOSTLOCATOR_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(log->Contains("Invalid IP address family.")) << log->All();

    // A name given an IPv4 address its family does not allow keeps it out.
    CIPAddr four(rc, "10.0.0.9");
    CHostLocator v6only(rc, "https://vpn.example.com", &four, &six, false, nullptr, ADDR_FAMILY_IPV6, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(v6only.getIPv4Addr().isZero());
    // Addresses are printed with upper-case hex digits, so the text differs from the input.
    EXPECT_STREQ(v6only.getIPv6Addr().getIPAddrStr(), "2001:DB8::1");

    // Family "none" resolves nothing and still builds.
    UseFake(false, 0);
    // Lookups are requested and the fake would succeed, so a count of zero can only come from the
    // family.
    CHostLocator none(rc, "https://vpn.example.com", nullptr, nullptr, true, nullptr, ADDR_FAMILY_NONE, 5000);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(FakeResolver::lookups, 0);
    EXPECT_TRUE(none.getIPv4Addr().isZero());
}

TEST_F(CHostLocatorTest, LocalhostForwardAnd127ReverseWithTheSystemResolver)
{
    long rc = -1;
    CHostLocator local(rc, "https://localhost", nullptr, nullptr, true, nullptr, ADDR_FAMILY_IPV4, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_STREQ(local.getIPv4Addr().getIPAddrStr(), "127.0.0.1");
    // The dotless name was replaced by its reverse name, for display only.
    EXPECT_EQ(local.getKind(), CHostLocator::KIND_REVERSE_NAME);
    EXPECT_EQ(local.getURLAsBuilt().m_host, "localhost");

    CHostLocator loop(rc, "https://127.0.0.1:9443", nullptr, nullptr, true, nullptr, ADDR_FAMILY_ANY, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(loop.getKind(), CHostLocator::KIND_REVERSE_NAME);
    EXPECT_EQ(loop.getURL().m_host, "localhost");
    EXPECT_EQ(loop.getURLAsBuilt().m_host, "127.0.0.1");
    EXPECT_EQ(loop.getPort(), 9443);
}

TEST_F(CHostLocatorTest, SlowFailureIsClassifiedAsTimeLimit)
{
    // In the first case one 60 ms pause already exceeds the 20 ms limit, so the time limit code
    // replaces the resolver's own. In the second there is no pause, and 0xFE1A0009 comes through
    // unchanged.
    struct Case {
        int sleepMs;
        unsigned long timeoutMs;
        long expected;
    } cases[] = {{60, 20, HOSTLOCATOR_ERROR_DNS_TIME_LIMIT_EXCEEDED}, {0, 5000, 0xFE1A0009L}};
    for (const Case& c : cases) {
        UseFake(true, c.sleepMs);
        long rc = -1;
        CHostLocator loc(rc, "https://vpn.example.com", nullptr, nullptr, false, nullptr, ADDR_FAMILY_ANY,
                         c.timeoutMs);
        ASSERT_EQ(0, rc);
        EXPECT_EQ(loc.ResolveHostname(nullptr), c.expected) << c.sleepMs;
        // ADDR_FAMILY_ANY tries both families, and the first failure does not stop the second
        // lookup. This must be checked before `built` adds its own lookups to the count.
        EXPECT_EQ(FakeResolver::lookups, 2);
        // During building a failed lookup is logged, not fatal.
        CHostLocator built(rc, "https://vpn.example.com", nullptr, nullptr, true, nullptr, ADDR_FAMILY_ANY,
                           c.timeoutMs);
        EXPECT_EQ(0, rc);
        EXPECT_TRUE(built.getIPv4Addr().isZero());
    }
    UseFake(false, 0);
    long rc = -1;
    CHostLocator both(rc, "https://vpn.example.com", nullptr, nullptr, true, nullptr, ADDR_FAMILY_ANY, 5000);
    ASSERT_EQ(0, rc);
    EXPECT_STREQ(both.getIPv4Addr().getIPAddrStr(), "10.0.0.5");
    EXPECT_STREQ(both.getIPv6Addr().getIPAddrStr(), "2001:DB8::5");
    EXPECT_EQ(both.getKind(), CHostLocator::KIND_NAME);  // dotted name: no reverse lookup
}

TEST_F(CHostLocatorTest, SetLocation)
{
    long rc = -1;
    CHostLocator loc(rc, "https://vpn.example.com", nullptr, nullptr, false, nullptr, ADDR_FAMILY_IPV4, 5000);
    CIPAddr six(rc, "::1");
    // A refused address leaves the locator as it was: still a name.
    EXPECT_EQ(loc.SetLocation(six, 443), HOSTLOCATOR_ERROR_BAD_PARAMETER);
    EXPECT_EQ(loc.getKind(), CHostLocator::KIND_NAME);
    // The URL names no port, so 8443 comes from the second argument, not from the https default of
    // 443.
    EXPECT_EQ(0, loc.SetLocation(std::string("https://192.0.2.7/path"), 8443));
    EXPECT_EQ(loc.getKind(), CHostLocator::KIND_LITERAL);
    EXPECT_STREQ(loc.getIPv4Addr().getIPAddrStr(), "192.0.2.7");
    EXPECT_EQ(loc.getPort(), 8443);
    loc.ClearAddr(ADDR_FAMILY_IPV4);
    EXPECT_TRUE(loc.getIPv4Addr().isZero());
    EXPECT_EQ(loc.resolveHostNameAlt("x", false, 0, six), HOSTLOCATOR_ERROR_NOT_IMPLEMENTED);
}

} // namespace
