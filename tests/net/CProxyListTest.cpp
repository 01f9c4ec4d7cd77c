/*
 * Checks how proxy strings become an ordered server list, how that list is walked, and how
 * credentials and the shared instance are held and released. TestProxies answers the protocol
 * query itself, so most tests need no singleton or preference manager. Its Servers method flattens
 * the list to strings that can be compared in one step. The singleton test works on state shared
 * by the whole process and therefore has to give back each hold it takes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FreedMemoryProbe.h"
#include "proxy/CPublicProxies.h"

namespace {

// A proxy list whose protocol preference is set by the test.
class TestProxies : public CProxyCommonInfo {
public:
    // With the defaults both IPv4 and IPv6 literals are accepted. A first family of
    // ADDR_FAMILY_IPV4 with no second one drops IPv6 literals.
    explicit TestProxies(ADDR_FAMILY first = ADDR_FAMILY_ANY, ADDR_FAMILY second = ADDR_FAMILY_NONE)
        : CProxyCommonInfo(m_rc), m_first(first), m_second(second)
    {
    }
    // Returns 0 because a failing protocol query makes AddProxyServersToList fail and add nothing,
    // as the singleton test shows.
    long GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override
    {
        first = m_first;
        second = m_second;
        return 0;
    }
    std::vector<std::string> Servers() const
    {
        std::vector<std::string> out;
        for (const CProxyServer& s : GetServers())
            out.push_back(s.m_name + "|" + std::to_string(s.m_port) + "|" +
                          (s.m_address.isZero() ? "-" : s.m_address.getIPAddrStr()) + (s.m_local ? "|local" : ""));
        return out;
    }

private:
    long m_rc = 0;
    ADDR_FAMILY m_first;
    ADDR_FAMILY m_second;
};

using Strings = std::vector<std::string>;

// A preference manager whose protocol preference is "IPv4".
class IPv4OnlyPreferences : public IPublicProxiesPreferences {
public:
    long GetSupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second) override
    {
        first = ADDR_FAMILY_IPV4;
        second = ADDR_FAMILY_NONE;
        return 0;
    }
    // This and the next two leave their arguments untouched; the singleton test relies only on the
    // protocol answer above.
    long GetProxySettings(std::string&, bool&) override { return 0; }
    long GetPublicProxyServerAddress(std::string&, bool&) override { return 0; }
    void GetUserProxyHostAndPort(std::string&, std::string&) override {}
};

TEST(CProxyListTest, PublicProxyStringsBecomeTheOrderedServerList)
{
    // Entries are separated by semicolons and empty ones are skipped. An entry counts with the
    // prefix https= or with none, while http= entries are dropped. A port that is missing or 0
    // becomes 80, so "proxy3:0" gives "proxy3|80|-". A scheme, a path and the IPv6 brackets are
    // stripped from the name. Host names keep a zero address here because resolving is off, and
    // localhost then carries no local flag, unlike 127.0.0.1.
    struct Case {
        const char* proxies;
        ADDR_FAMILY first;
        Strings servers;
    } cases[] = {
        {"https=proxy1:8080;https=proxy2", ADDR_FAMILY_ANY, {"proxy1|8080|-", "proxy2|80|-"}},
        {"http=proxy1:8080", ADDR_FAMILY_ANY, {}},
        {"http=a:1;https=b:2", ADDR_FAMILY_ANY, {"b|2|-"}},
        {"https=[2001:db8::1]:3128", ADDR_FAMILY_ANY, {"2001:db8::1|3128|2001:DB8::1"}},
        {"https=[2001:db8::1]:3128", ADDR_FAMILY_IPV4, {}},
        {"https=http://proxy1:8080/path", ADDR_FAMILY_ANY, {"proxy1|8080|-"}},
        {"proxy3:0;;10.0.0.1:8080", ADDR_FAMILY_ANY, {"proxy3|80|-", "10.0.0.1|8080|10.0.0.1"}},
        {"127.0.0.1:3128;localhost:3128", ADDR_FAMILY_ANY, {"127.0.0.1|3128|127.0.0.1|local", "localhost|3128|-"}},
        {"https=:8080", ADDR_FAMILY_ANY, {}},
    };
    for (const Case& c : cases) {
        TestProxies list(c.first);
        ASSERT_EQ(0, list.AddProxyServersToList(c.proxies, false)) << c.proxies;
        EXPECT_EQ(list.Servers(), c.servers) << c.proxies;
        // The add returns 0 even when each entry was dropped, so the state is what tells the cases
        // apart: 2 with servers, 0 without.
        EXPECT_EQ(list.GetState(), c.servers.empty() ? 0 : 2) << c.proxies;
    }

    // The single-entry parser reports the reasons that the list call above passes over:
    // "http=proxy1:8080" gives an error here but only an empty list there.
    std::string entry = "http=proxy1:8080", name;
    unsigned short port = 0;
    EXPECT_EQ(CProxyCommonInfo::getProxyNamePort(entry, name, port), PROXYCOMMON_ERROR_PROXY_NO_HTTPS_PROTOCOL);
    entry = "https=:8080";
    EXPECT_NE(CProxyCommonInfo::getProxyNamePort(entry, name, port), 0);
    entry.clear();
    EXPECT_EQ(CProxyCommonInfo::getProxyNamePort(entry, name, port), PROXYCOMMON_ERROR_BAD_PARAMETER);
}

TEST(CProxyListTest, LocalAndRemoteServersAndTheirFlags)
{
    TestProxies list;
    ASSERT_EQ(0, list.AddProxyServersToList("127.0.0.1:3128;192.0.2.1:8080", true));
    EXPECT_TRUE(list.HasLocalProxy());
    EXPECT_TRUE(list.HasRemoteProxy());
    // The name is compared without regard to case.
    EXPECT_TRUE(CProxyCommonInfo::IsLocalProxy("LocalHost", false));
    EXPECT_FALSE(CProxyCommonInfo::IsLocalProxy("proxy.example", false));
    // Removes only the flagged servers and takes the local flag down with them; the remote one
    // keeps its place.
    list.ClearLocalProxyServers();
    EXPECT_EQ(list.Servers(), Strings{"192.0.2.1|8080|192.0.2.1"});
    EXPECT_FALSE(list.HasLocalProxy());
    // Each entry ends in a semicolon, the last one included.
    EXPECT_EQ(list.GetProxyServerList(), "192.0.2.1:8080;");
}

TEST(CProxyListTest, NamesResolveToOneServerPerAddressIPv4First)
{
    // Answers any name with one fixed address per family, so the test needs no DNS. Reverse
    // lookups fail.
    struct Fake {
        static long Forward(const char*, CIPAddr& out, bool ipv6)
        {
            return out.setIPAddress(ipv6 ? "2001:db8::7" : "192.0.2.7");
        }
        static long Reverse(const CIPAddr&, unsigned short, std::string&) { return -1; }
    };
    static const CHostLocator::Resolver fake = {Fake::Forward, Fake::Reverse};
    CHostLocator::SetResolverForTesting(&fake);
    // IPv6 is preferred here, yet the IPv4 address is expected first: the preference selects the
    // families, not their order in the list.
    TestProxies list(ADDR_FAMILY_IPV6, ADDR_FAMILY_IPV4);
    ASSERT_EQ(0, list.AddProxyServersToList("https=proxy.corp.example:3128", true));
    // The resolver is set through a static call and outlives this list, so it is put back before
    // later tests can meet the fake.
    CHostLocator::SetResolverForTesting(nullptr);
    EXPECT_EQ(list.Servers(), (Strings{"proxy.corp.example|3128|192.0.2.7", "proxy.corp.example|3128|2001:DB8::7"}));
    // IPv6 addresses get their brackets back here, since the colon before the port would otherwise
    // be ambiguous.
    EXPECT_EQ(list.GetProxyServerList(), "192.0.2.7:3128;[2001:DB8::7]:3128;");
}

TEST(CProxyListTest, WalkingTheListAndCachedCredentials)
{
    TestProxies empty;
    bool restart = true;
    // With no servers even a restart fails at once and leaves the state at 5, the same value as at
    // the end of a list.
    EXPECT_FALSE(empty.NextProxyServer(restart));
    EXPECT_EQ(empty.GetState(), 5);

    TestProxies list;
    ASSERT_EQ(0, list.AddProxyServersToList("10.0.0.1:8080;10.0.0.2:8080", false));
    // restart is both input and output: true begins at the first server, and the call sets it to
    // false so that the next call moves on.
    restart = true;
    EXPECT_TRUE(list.NextProxyServer(restart));
    EXPECT_FALSE(restart);
    EXPECT_EQ(list.GetState(), 4);
    unsigned char bytes[] = {1, 2, 3};
    _ENCRYPTEDDATA user{3, bytes};
    // A length of 0 counts as no credential although the pointer is set, so slot 1 stays null
    // below.
    _ENCRYPTEDDATA none{0, bytes};
    ASSERT_EQ(0, list.CacheProxyCredentials(&user, &none, nullptr));
    // Changing the source after caching shows that the list holds its own copy: the cached byte is
    // still 1.
    bytes[0] = 9;
    ASSERT_NE(list.GetCachedCredential(0), nullptr);
    EXPECT_EQ(list.GetCachedCredential(0)->data[0], 1);
    EXPECT_EQ(list.GetCachedCredential(1), nullptr);
    EXPECT_TRUE(list.AreCachedCredsForCurProxy());
    // The cached credentials belong to the server that was current when they were stored, so
    // moving to the second one makes the check false.
    EXPECT_TRUE(list.NextProxyServer(restart));
    EXPECT_FALSE(list.AreCachedCredsForCurProxy());
    // Past the last server the walk stays at its end: the current server is blank with port 0, and
    // another call without restart fails again.
    EXPECT_FALSE(list.NextProxyServer(restart));
    EXPECT_EQ(list.GetState(), 5);
    EXPECT_EQ(list.GetCurProxyServer().m_port, 0);
    EXPECT_FALSE(list.NextProxyServer(restart));
    // Goes further than rewinding: the servers are dropped too, so the list has to be filled again
    // before the next walk.
    list.ResetProxyState();
    EXPECT_EQ(list.GetState(), 1);
    EXPECT_TRUE(list.GetServers().empty());
}

// Protected, but still credentials: the cached copies are wiped when they go,
// whether cleared, replaced or dropped with the list.
TEST(CProxyListTest, CachedCredentialsAreWipedWhenTheyGo)
{
    unsigned char bytes[] = "PROTECTED-CREDENTIAL-BLOB";
    // The length leaves out the terminating NUL, so the blob holds exactly the bytes of the search
    // pattern.
    _ENCRYPTEDDATA blob{static_cast<uint32_t>(sizeof(bytes) - 1), bytes};
    const std::string pattern(reinterpret_cast<const char*>(bytes));
    FreedMemoryProbe probe(pattern);
    {
        // The inner scope destroys the list before the probe is read, which brings the
        // destructor's release into the check.
        TestProxies list;
        ASSERT_EQ(0, list.CacheProxyCredentials(&blob, &blob, &blob));
        list.ClearProxyCredentials();
        ASSERT_EQ(0, list.CacheProxyCredentials(&blob, nullptr, nullptr));
        ASSERT_EQ(0, list.CacheProxyCredentials(nullptr, &blob, nullptr));
    }
    // Three copies go with the clear, one when the next call replaces it and one with the list,
    // which makes five. Without this lower bound the pattern check could pass simply because
    // nothing had been freed.
    EXPECT_GE(probe.ReleasedBlocks(), 5u);
    EXPECT_EQ(probe.BlocksWithPattern(), 0u);
}

// Creating the instance counts as the first hold and each acquire adds one; the instance can be
// acquired until the last hold is released.
TEST(CProxyListTest, PublicProxiesSingletonCountsItsHolders)
{
    CPublicProxies* proxies = nullptr;
    ASSERT_EQ(0, CPublicProxies::CreateSingletonInstance(proxies, nullptr));
    CPublicProxies* second = nullptr;
    // A second create fails and leaves its pointer null; further holders have to use
    // acquireInstance.
    EXPECT_EQ(CPublicProxies::CreateSingletonInstance(second, nullptr), PUBLICPROXIES_ERROR_INSTANCE_ALREADY_EXISTS);
    EXPECT_EQ(second, nullptr);
    CPublicProxies* held = CPublicProxies::acquireInstance();
    ASSERT_EQ(held, proxies);
    EXPECT_EQ(CPublicProxiesCommon::GetAcquisitionCount(), 2u);

    // No callback and no preference manager: the protocol query fails and nothing is added.
    EXPECT_EQ(proxies->AddProxyServersToList("10.0.0.1:80", false), PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE);
    IPv4OnlyPreferences preferences;
    CPublicProxies::SetPreferenceSource(&preferences);
    // The preference allows IPv4 only, so [::1]:80 is left out while the call still succeeds.
    EXPECT_EQ(0, proxies->AddProxyServersToList("10.0.0.1:80;[::1]:80", false));
    CPublicProxies::SetPreferenceSource(nullptr);
    EXPECT_EQ(proxies->GetProxyServerList(), "10.0.0.1:80;");

    held->releaseInstance();
    // This check takes a hold of its own and raises the count from 1 back to 2, which is why two
    // releases follow.
    EXPECT_NE(CPublicProxiesCommon::acquireInstance(), nullptr);
    proxies->releaseInstance();
    proxies->releaseInstance();
    EXPECT_EQ(CPublicProxies::acquireInstance(), nullptr);
}

} // namespace
