/*
 * Tests the dynamic store at three levels: the two parsers that turn resolver files into settings,
 * key matching and lookup over fixed contents, and the store filled from real Linux interfaces and
 * routes in a private network namespace. Keys and Property turn Core Foundation results into plain
 * strings, with marker texts for failure and absence, so the tests compare text and handle few
 * references themselves. The contents and the resolver paths are set through global functions, so
 * they are set before a store is created and cleared again afterwards.
 */
#include "platform/SCDynamicStore.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <string>
#include <vector>

#include <algorithm>
#include <filesystem>

#include "NetNamespace.h"
#include "platform/NetworkStateLinux.h"

namespace sc_dynamic_store_test {

namespace {

std::string TextOf(CFTypeRef value)
{
    return value != nullptr && CFGetTypeID(value) == CFStringGetTypeID() ? HvxCFStringText(static_cast<CFStringRef>(value))
                                                                         : "<none>";
}

// The keys matching pattern, in the order the store lists them. A null list becomes the single
// entry "<failed>", which keeps a failed call apart from a pattern that matches nothing and gives
// an empty vector.
std::vector<std::string> Keys(SCDynamicStoreRef store, const char* pattern)
{
    std::vector<std::string> keys;
    CFStringRef expression = CFStringCreateWithCString(nullptr, pattern, kCFStringEncodingUTF8);
    CFArrayRef list = SCDynamicStoreCopyKeyList(store, expression);
    CFRelease(expression);
    if (list == nullptr)
        return {"<failed>"};
    for (CFIndex i = 0; i < CFArrayGetCount(list); ++i)
        keys.push_back(TextOf(CFArrayGetValueAtIndex(list, i)));
    CFRelease(list);
    return keys;
}

// The value under key's property, "<none>" when either is missing.
std::string Property(SCDynamicStoreRef store, const std::string& key, const char* property)
{
    CFStringRef name = CFStringCreateWithCString(nullptr, key.c_str(), kCFStringEncodingUTF8);
    CFPropertyListRef entity = SCDynamicStoreCopyValue(store, name);
    CFRelease(name);
    if (entity == nullptr)
        return "<none>";
    CFStringRef propertyName = CFStringCreateWithCString(nullptr, property, kCFStringEncodingUTF8);
    // The looked-up value is borrowed from entity, so its text must be copied out before entity is
    // released.
    const std::string text = TextOf(CFDictionaryGetValue(static_cast<CFDictionaryRef>(entity), propertyName));
    CFRelease(propertyName);
    CFRelease(entity);
    return text;
}

// Both domain and search set the domain and the later line wins, whichever keyword it uses. Of
// several names on a search line the first counts.
TEST(ResolverFilesTest, ResolvConfGivesServersInOrderAndTheLastSearchDomain)
{
    struct Case {
        const char* text;
        const char* domain;
        std::vector<std::string> servers;
    };
    for (const Case& c : std::vector<Case>{
             {"nameserver 192.0.2.1\nnameserver 2001:db8::1 # trailing\n", "", {"192.0.2.1", "2001:db8::1"}},
             {"domain a.example\nsearch b.example c.example\n", "b.example", {}},
             {"search b.example\ndomain a.example\n", "a.example", {}},
             {"# nameserver 192.0.2.9\n; nameserver 192.0.2.8\n  nameserver   192.0.2.7  \n", "", {"192.0.2.7"}},
             {"nameserver fe80::1%eth0\nnameserver\noptions ndots:2\n", "", {"fe80::1"}},
             {"nameserver not-an-address\n", "", {"not-an-address"}}, // judged by the reader of the store
             {"", "", {}},
         }) {
        const HvxResolverSettings settings = HvxParseResolvConf(c.text);
        EXPECT_EQ(settings.domain, c.domain) << c.text;
        EXPECT_EQ(settings.servers, c.servers) << c.text;
    }
}

TEST(ResolverFilesTest, ResolvedLinkStateGivesBareAddressesAndTheFirstSearchDomain)
{
    const HvxResolverSettings settings = HvxParseResolvedLinkState(
        "# This is private data. Do not parse.\nLLMNR=yes\n"
        "SERVERS=192.0.2.1 192.0.2.2:5353 [2001:db8::1]:53 [fe80::1%3]:53#dns.example fe80::2%3 192.0.2.3#name\n"
        "DOMAINS=~. ~route.example search.example later.example\n");
    EXPECT_EQ(settings.domain, "search.example");
    EXPECT_EQ(settings.servers, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "2001:db8::1", "fe80::1",
                                                          "fe80::2", "192.0.2.3"}));
    // With routing domains alone there is no search domain, and an empty SERVERS value gives no
    // servers rather than one empty entry.
    const HvxResolverSettings routeOnly = HvxParseResolvedLinkState("DOMAINS=~example\nSERVERS=\n");
    EXPECT_EQ(routeOnly.domain, "");
    EXPECT_TRUE(routeOnly.servers.empty());
}

// Gives each test a store over four known keys, with no dependence on the machine's network.
class StoreContentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CFMutableDictionaryRef contents = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                    &kCFTypeDictionaryValueCallBacks);
        // The Extra key extends the one before it, which shows whether a pattern has to match to
        // the end of the key.
        for (const char* key : {"State:/Network/Service/a/IPv4", "State:/Network/Service/a/IPv4/Extra",
                                "Setup:/Network/Service/a/Interface", "State:/Network/Global/IPv4"}) {
            CFStringRef name = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
            CFMutableDictionaryRef entity = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                      &kCFTypeDictionaryValueCallBacks);
            // Each entity carries its own key as a value, so a lookup can prove that it returned
            // the right entry.
            CFDictionarySetValue(entity, CFSTR("Key"), name);
            CFDictionarySetValue(contents, name, entity);
            // The dictionary's callbacks retain what is stored, so the local references are given
            // up here.
            CFRelease(entity);
            CFRelease(name);
        }
        HvxSCDynamicStoreSetContentsForTesting(contents);
        CFRelease(contents);
        m_store = SCDynamicStoreCreate(nullptr, CFSTR("com.veltrane.pellion"), nullptr, nullptr);
        ASSERT_NE(m_store, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs after the assertion in SetUp has failed, when m_store is still null.
        if (m_store != nullptr)
            CFRelease(m_store);
        // Without this, the fixed contents would still be in place for later tests that expect the
        // system's own state.
        HvxSCDynamicStoreSetContentsForTesting(nullptr);
    }

    SCDynamicStoreRef m_store = nullptr;
};

TEST_F(StoreContentsTest, KeyPatternsMatchWholeKeysInTheStoresOrder)
{
    EXPECT_EQ(Keys(m_store, "State:/Network/Service/.*/IPv4"),
              std::vector<std::string>{"State:/Network/Service/a/IPv4"});
    // The expected order is that of insertion. Sorting would put the Setup key before the State
    // keys.
    EXPECT_EQ(Keys(m_store, ".*:/Network/Service/a/.*"),
              (std::vector<std::string>{"State:/Network/Service/a/IPv4", "State:/Network/Service/a/IPv4/Extra",
                                        "Setup:/Network/Service/a/Interface"}));
    EXPECT_EQ(Keys(m_store, "Network"), std::vector<std::string>{}) << "no partial matches";
    // An unclosed group is not a valid expression, so the call fails instead of matching nothing.
    EXPECT_EQ(Keys(m_store, "State:/(unclosed"), std::vector<std::string>{"<failed>"});
    EXPECT_EQ(SCError(), kSCStatusFailed);
}

TEST_F(StoreContentsTest, ValuesAndGlobalKeys)
{
    EXPECT_EQ(Property(m_store, "Setup:/Network/Service/a/Interface", "Key"), "Setup:/Network/Service/a/Interface");
    EXPECT_EQ(Property(m_store, "State:/Network/Service/b/IPv4", "Key"), "<none>");
    EXPECT_EQ(SCError(), kSCStatusNoKey);
    CFStringRef key = SCDynamicStoreKeyCreateNetworkGlobalEntity(nullptr, kSCDynamicStoreDomainState, kSCEntNetIPv6);
    EXPECT_EQ(TextOf(key), "State:/Network/Global/IPv6");
    CFRelease(key);
    // A store needs a name; without one, creation returns null and sets the error.
    EXPECT_EQ(SCDynamicStoreCreate(nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(SCError(), kSCStatusInvalidArgument);
}

// The Linux reading behind the store, in a namespace of the test's own.
TEST(NetworkStateLinuxTest, ServicesRoutersAndDnsFollowTheSystem)
{
    std::string why;
    PrivateNetNamespace private_namespace;
    ASSERT_TRUE(private_namespace.Enter(why)) << why;
    ASSERT_TRUE(AddDummyInterface("hvxd0"));
    std::string output;
    // Two default routes compete: metric 50 through hvxd0 and metric 10 through hvxv0. The lower
    // one wins, which makes hvxv0 primary below. hvxv1 gets no address but is brought up, since a
    // veth end has carrier only while its peer is up.
    ASSERT_TRUE(IpBatch({"link add hvxv0 type veth peer name hvxv1", "addr add 192.0.2.1/24 dev hvxd0",
                         "addr add 198.51.100.1/24 dev hvxv0", "link set hvxd0 up", "link set hvxv0 up",
                         "link set hvxv1 up", "route add default via 192.0.2.254 dev hvxd0 metric 50",
                         "route add default via 198.51.100.254 dev hvxv0 metric 10"},
                        output))
        << output;
    ScopedTempDir files;
    WriteTextFile(files / "resolv.conf", "search corp.example\nnameserver 192.0.2.53\n");
    std::filesystem::create_directories(files / "links");
    // Link files are named by interface index, so the interface must exist before this line. The
    // file names a server but no domain, which matters for the DNS checks below.
    WriteTextFile(files / ("links/" + std::to_string(if_nametoindex("hvxv0"))), "SERVERS=198.51.100.53\n");
    HvxNetworkStateSetResolverSourcesForTesting((files / "resolv.conf").c_str(), (files / "links").c_str());

    SCDynamicStoreRef store = SCDynamicStoreCreate(nullptr, CFSTR("com.veltrane.pellion"), nullptr, nullptr);
    ASSERT_NE(store, nullptr);
    std::vector<std::string> services = Keys(store, "Setup:/Network/Service/.*/Interface");
    // Only the set of services is checked here, not their order.
    std::sort(services.begin(), services.end());
    EXPECT_EQ(services,
              (std::vector<std::string>{"Setup:/Network/Service/hvxd0/Interface",
                                        "Setup:/Network/Service/hvxv0/Interface",
                                        "Setup:/Network/Service/hvxv1/Interface"}))
        << "every interface but loopback is a service";
    EXPECT_EQ(Property(store, "Setup:/Network/Service/hvxv0/Interface", "DeviceName"), "hvxv0");
    EXPECT_EQ(Property(store, "State:/Network/Service/hvxd0/IPv4", "InterfaceName"), "hvxd0");
    EXPECT_EQ(Property(store, "State:/Network/Service/hvxd0/IPv4", "Router"), "192.0.2.254");
    EXPECT_EQ(Property(store, "State:/Network/Service/hvxv1/IPv4", "InterfaceName"), "<none>") << "no address";
    EXPECT_EQ(Property(store, "State:/Network/Global/IPv4", "Router"), "198.51.100.254") << "lowest metric";
    EXPECT_EQ(Property(store, "State:/Network/Global/IPv4", "PrimaryInterface"), "hvxv0");
    EXPECT_EQ(Property(store, "State:/Network/Global/IPv4", "PrimaryService"), "hvxv0");
    EXPECT_EQ(Property(store, "State:/Network/Global/IPv6", "Router"), "<none>") << "no IPv6 default route";
    EXPECT_EQ(Property(store, "State:/Network/Global/DNS", "DomainName"), "corp.example");
    // hvxd0 has no link file and takes the domain from resolv.conf. hvxv0 has one, and its missing
    // domain is not filled in from resolv.conf.
    EXPECT_EQ(Property(store, "State:/Network/Service/hvxd0/DNS", "DomainName"), "corp.example");
    EXPECT_EQ(Property(store, "State:/Network/Service/hvxv0/DNS", "DomainName"), "<none>") << "the link's own";
    CFRelease(store);

    // Neither path exists. A new store is created so that the changed sources are read.
    HvxNetworkStateSetResolverSourcesForTesting((files / "missing.conf").c_str(), (files / "none").c_str());
    store = SCDynamicStoreCreate(nullptr, CFSTR("com.veltrane.pellion"), nullptr, nullptr);
    EXPECT_EQ(Keys(store, ".*/DNS"), std::vector<std::string>{}) << "no resolver file, no DNS keys";
    CFRelease(store);
    // Ends the override, whose paths lie in a temporary folder that goes away with this test.
    HvxNetworkStateSetResolverSourcesForTesting(nullptr, nullptr);
}

} // namespace

}  // namespace sc_dynamic_store_test
