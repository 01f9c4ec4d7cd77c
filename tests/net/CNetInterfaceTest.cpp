/*
 * Runs CNetInterface against real interfaces, addresses and routes that are created with ip
 * commands inside a private network namespace, then compares its answers with what was configured.
 * Several tests begin with BuildLayout, which waits until the veth address is listed before any
 * query starts. Resolver files, the store contents and the interface class folder are replaced
 * through override functions, which TearDown resets. The ifconfig and tunnel-marking tests work on
 * text lines or hand-built lists and need no namespace.
 */
#include "net/CNetInterface.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "NetNamespace.h"
#include "ParseAddress.h"
#include "ScopedTempDir.h"
#include "platform/CFData.h"
#include "platform/CFPropertyList.h"
#include "platform/NetworkStateLinux.h"
#include "platform/SCDynamicStore.h"
#include "platform/SCNetworkInterface.h"

namespace {

std::string Fixture(const std::string& name) { return std::string(HVX_FIXTURES_DIR) + "/net/" + name; }

// The canonical text of the bytes, whatever text the address was made from.
std::string Text(const CIPAddr& address)
{
    // The zeroed buffer makes a failed inet_ntop yield an empty string. INET6_ADDRSTRLEN is also
    // long enough for IPv4 text.
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(address.isIPv6() ? AF_INET6 : AF_INET, address.getAddressBytes(), text, sizeof(text));
    return text;
}
// Expected literals pass through the same conversion, so a mask written ffff:ffff:ffff:ffff::
// compares equal however the class spells it.
std::string Text(const char* address) { return Text(Parse(address)); }

unsigned Index(const char* name) { return if_nametoindex(name); }

// The interface's link-layer address as the enumeration writes it.
std::string MacText(const char* name)
{
    // The datagram socket only serves as a handle for the ioctl; nothing is sent. Copying at most
    // IFNAMSIZ - 1 bytes into the zeroed request keeps the name terminated.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const int rc = ioctl(sock, SIOCGIFHWADDR, &request);
    close(sock);
    if (rc != 0)
        return "<no address>";
    // Six pairs of hex digits, five dashes and the terminator make 18 bytes.
    char text[18];
    const auto* b = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    std::snprintf(text, sizeof(text), "%02x-%02x-%02x-%02x-%02x-%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

std::vector<std::string> Texts(const std::vector<CIPAddr>& addresses)
{
    std::vector<std::string> texts;
    for (const CIPAddr& a : addresses)
        texts.push_back(Text(a));
    return texts;
}

// Reaches the internal steps the tests pin down.
class ProbedNetInterface : public CNetInterface {
public:
    ProbedNetInterface() : CNetInterface(m_result, nullptr) {}
    using CNetInterface::getDnsConfiguration;
    using CNetInterface::markXcodeDeviceTunInferfaces;

private:
    long m_result = 0;
};

// Every test runs in a network namespace of its own.
class NetInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes the test framework skip the test body, so no test adds
        // interfaces or routes outside the private namespace.
        std::string why;
        ASSERT_TRUE(m_namespace.Enter(why)) << why;
    }
    void TearDown() override
    {
        // The overrides live outside the fixture object. Without this reset a later test in the
        // same process would still read this test's store contents, resolver files or class
        // folder.
        HvxSCDynamicStoreSetContentsForTesting(nullptr);
        HvxNetworkStateSetResolverSourcesForTesting(nullptr, nullptr);
        HvxSCNetworkInterfaceSetClassFolderForTesting(nullptr);
    }

    static void Run(const std::string& arguments)
    {
        // ASSERT only leaves the function it stands in. Callers therefore wrap Run, RunAll,
        // BuildLayout and UseStoreContents in ASSERT_NO_FATAL_FAILURE, or the test would go on
        // with a half-built network.
        std::string output;
        ASSERT_TRUE(Ip(arguments, output)) << "ip " << arguments << ": " << output;
    }

    static void RunAll(const std::vector<std::string>& commands)
    {
        std::string output;
        ASSERT_TRUE(IpBatch(commands, output)) << output;
    }

    // hvxd0: link-less, up, two IPv4 addresses with different masks and one IPv6
    // hvxv0: veth with a running peer, both families, MTU 1450
    // hvxoff: down; hvxnc0: up without carrier (its peer is down)
    // Default routes: IPv4 via hvxv0 (metric 100) and hvxd0 (metric 500), IPv6 via hvxd0.
    static void BuildLayout()
    {
        ASSERT_TRUE(AddDummyInterface("hvxd0"));
        ASSERT_TRUE(AddDummyInterface("hvxoff"));
        // The order matters: addresses come first, then the links go up, and the default routes
        // follow because the kernel accepts a gateway only through a device that is up and can
        // reach it. On the veth links addrgenmode none stops the kernel from adding link-local
        // IPv6 addresses, which would show up as extra rows, and nodad makes the IPv6 addresses
        // usable without waiting for duplicate detection. Promiscuous mode on hvxd0 gives the flag
        // test a bit to watch.
        ASSERT_NO_FATAL_FAILURE(RunAll({
                 "link add hvxv0 type veth peer name hvxv1",
                 "link add hvxnc0 type veth peer name hvxnc1",
                 "link set hvxv0 address 02:00:00:00:0e:00",
                 "link set hvxv0 addrgenmode none",
                 "link set hvxv1 addrgenmode none",
                 "link set hvxnc0 addrgenmode none",
                 "link set hvxv0 mtu 1450",
                 "addr add 192.0.2.1/24 dev hvxd0",
                 "addr add 192.0.2.129/25 dev hvxd0",
                 "addr add 2001:db8:1::1/64 dev hvxd0 nodad",
                 "addr add 198.51.100.1/24 dev hvxv0",
                 "addr add 2001:db8:2::1/64 dev hvxv0 nodad",
                 "addr add 203.0.113.1/24 dev hvxoff",
                 "addr add 203.0.113.65/26 dev hvxnc0",
                 "link set hvxd0 promisc on",
                 "link set hvxd0 up",
                 "link set hvxv1 up",
                 "link set hvxv0 up",
                 "link set hvxnc0 up",
                 "route add default via 198.51.100.254 dev hvxv0 metric 100",
                 "route add default via 192.0.2.254 dev hvxd0 metric 500",
                 "route add default via 2001:db8:1::fe dev hvxd0",
        }));
        // The veth pair reports its carrier asynchronously.
        ASSERT_TRUE(WaitUntilListed("198.51.100.1"));
    }

    // Polls every 20 ms for up to 5 seconds and returns false on timeout. A new CNetInterface is
    // built each round so that no earlier answer is reused, and the steady clock keeps the limit
    // independent of changes to the system time.
    static bool WaitUntilListed(const char* address)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            long rc = 0;
            CNetInterface net(rc, nullptr);
            if (net.IsValidInterface(Parse(address)))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Asks the kernel directly, so the test of EnableInterface and DisableInterface does not
    // depend on the class it checks. A failed request gives -1.
    static short Flags(const char* name)
    {
        const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        const int rc = ioctl(sock, SIOCGIFFLAGS, &request);
        close(sock);
        return rc == 0 ? request.ifr_flags : -1;
    }

    PrivateNetNamespace m_namespace;
    long m_rc = -1;
};

std::string Row(const CNetInterfaceBase::CInterfaceInfo& r)
{
    return std::string(r.name) + " " + Text(r.address) + "/" + std::to_string(r.prefixLength) + " v4:" +
           std::to_string(r.ipv4Index) + " v6:" + std::to_string(r.ipv6Index) + " " + r.mac;
}
std::string Row(const char* name, const char* address, unsigned prefix, const std::string& mac)
{
    // The interface index is expected only in the field of the address's own family: an IPv4 row
    // on index 7 reads v4:7 v6:0, an IPv6 row v4:0 v6:7.
    const bool v6 = Parse(address).isIPv6();
    return std::string(name) + " " + Text(address) + "/" + std::to_string(prefix) + " v4:" +
           std::to_string(v6 ? 0 : Index(name)) + " v6:" + std::to_string(v6 ? Index(name) : 0) + " " + mac;
}

TEST_F(NetInterfaceTest, EnumerationListsRunningAddressesOfBothFamiliesWithTheirOwnMasks)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    CNetInterface net(m_rc, nullptr);
    EXPECT_EQ(m_rc, 0);

    std::vector<CNetInterfaceBase::CInterfaceInfo> records;
    // The first flag asks for DNS details and the second leaves out loopback; further down the
    // same call with the second flag false must list lo.
    ASSERT_EQ(net.EnumerateInterfaces(records, false, true, false), 0);
    std::vector<std::string> rows;
    for (const auto& r : records) {
        rows.push_back(Row(r));
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.pointToPoint, 0);
        EXPECT_EQ(r.physical, 0) << "virtual interfaces are not physical";
        EXPECT_EQ(r.bridge, 0);
        EXPECT_TRUE(r.dnsDomain.empty() && r.dnsServers.empty()) << "DNS was not asked for";
    }
    std::vector<std::string> expected = {
        Row("hvxd0", "192.0.2.1", 24, MacText("hvxd0")),
        Row("hvxd0", "192.0.2.129", 25, MacText("hvxd0")),
        Row("hvxd0", "2001:db8:1::1", 64, MacText("hvxd0")),
        Row("hvxv0", "198.51.100.1", 24, "02-00-00-00-0e-00"),
        Row("hvxv0", "2001:db8:2::1", 64, "02-00-00-00-0e-00"),
    };
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected) << "down, carrier-less and loopback interfaces stay out";

    ASSERT_EQ(net.EnumerateInterfaces(records, false, false, false), 0);
    rows.clear();
    for (const auto& r : records)
        rows.push_back(Row(r));
    for (const std::string& loopback : {Row("lo", "127.0.0.1", 8, MacText("lo")), Row("lo", "::1", 128, MacText("lo"))})
        EXPECT_NE(std::find(rows.begin(), rows.end(), loopback), rows.end()) << loopback;

    unsigned index = 0;
    std::string name;
    ASSERT_EQ(net.GetLoopbackInfo(index, name), 0);
    EXPECT_EQ(name, "lo");
    EXPECT_EQ(index, Index("lo"));
}

TEST_F(NetInterfaceTest, AddressQueriesAnswerFromTheEnumeration)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    CNetInterface net(m_rc, nullptr);

    struct MaskCase {
        const char* address;
        long result;
        const char* mask;
    };
    for (const MaskCase& c : std::vector<MaskCase>{
             {"192.0.2.1", 0, "255.255.255.0"},
             {"192.0.2.129", 0, "255.255.255.128"},
             {"2001:db8:1::1", 0, "ffff:ffff:ffff:ffff::"},
             {"203.0.113.1", NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND, nullptr},
             {"127.0.0.1", NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND, nullptr},
         }) {
        CIPAddr mask;
        EXPECT_EQ(net.GetAssociatedIPMask(Parse(c.address), mask), c.result) << c.address;
        if (c.mask != nullptr) {
            EXPECT_EQ(Text(mask), Text(c.mask)) << c.address;
        }
    }

    std::string name;
    EXPECT_EQ(net.GetAssociatedInterfaceName(Parse("2001:db8:2::1"), name), 0);
    EXPECT_EQ(name, "hvxv0");
    // Inside both hvxd0 subnets but assigned to nothing: only an exact address matches.
    EXPECT_EQ(net.GetAssociatedInterfaceName(Parse("192.0.2.200"), name), NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND);
    // Looking up by index also names an interface that is down, although its addresses are not
    // found. The cast selects the index overload. An unknown index empties the name.
    EXPECT_EQ(net.GetAssociatedInterfaceName(static_cast<unsigned long>(Index("hvxoff")), name), 0);
    EXPECT_EQ(name, "hvxoff");
    EXPECT_EQ(net.GetAssociatedInterfaceName(987654ul, name), NETINTERFACE_ERROR_UNEXPECTED);
    EXPECT_EQ(name, "");

    unsigned index = 0;
    EXPECT_EQ(net.GetIndex(Parse("2001:db8:2::1"), index), 0);
    EXPECT_EQ(index, Index("hvxv0"));
    // GetIndex reports a different code from the mask and name queries when the address is not
    // listed; hvxnc0 is up but has no carrier.
    EXPECT_EQ(net.GetIndex(Parse("203.0.113.65"), index), NETINTERFACE_ERROR_INTERFACE_NOT_AVAILABLE);

    EXPECT_TRUE(net.IsValidInterface(Parse("192.0.2.129")));
    EXPECT_FALSE(net.IsValidInterface(Parse("127.0.0.1")));
    EXPECT_FALSE(net.IsValidInterface(Parse("203.0.113.1")));
    // Each map value is overwritten with the verdict for its address, and the call returns true
    // only if all are valid. The starting values are the opposite of the expected ones, so an
    // untouched entry would be noticed.
    std::map<CIPAddr, bool> some{{Parse("192.0.2.1"), false}, {Parse("127.0.0.1"), true}};
    EXPECT_FALSE(net.AreValidInterfaces(some));
    EXPECT_TRUE(some[Parse("192.0.2.1")]);
    EXPECT_FALSE(some[Parse("127.0.0.1")]);
    std::map<CIPAddr, bool> all{{Parse("192.0.2.1"), false}, {Parse("2001:db8:2::1"), false}};
    EXPECT_TRUE(net.AreValidInterfaces(all));

    struct AdapterCase {
        ADDR_FAMILY family;
        std::vector<std::string> expected;
    };
    // ADDR_FAMILY_NONE is not an error: it gives result 0 with an empty list.
    for (const AdapterCase& c : std::vector<AdapterCase>{
             {ADDR_FAMILY_ANY, {Text("192.0.2.1"), Text("192.0.2.129"), Text("2001:db8:1::1")}},
             {ADDR_FAMILY_IPV4, {Text("192.0.2.1"), Text("192.0.2.129")}},
             {ADDR_FAMILY_IPV6, {Text("2001:db8:1::1")}},
             {ADDR_FAMILY_NONE, {}},
         }) {
        CIPAddrList addresses;
        EXPECT_EQ(net.GetAdapterAddresses(Index("hvxd0"), c.family, addresses), 0);
        std::vector<std::string> got;
        for (const CIPAddr& a : addresses)
            got.push_back(Text(a));
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.family;
    }

    CIPAddrList every;
    EXPECT_EQ(net.EnumerateInterfaceAddr(every), 0);
    EXPECT_EQ(every.size(), 5u);
    EXPECT_TRUE(every.Contains(Parse("198.51.100.1")));

    CIPAddr server = Parse("192.0.2.9");
    EXPECT_EQ(net.GetDhcpServerAddress(Parse("192.0.2.1"), server), NETINTERFACE_ERROR_NOT_IMPLEMENTED);
    EXPECT_TRUE(server.isZero());
    std::vector<std::string> names;
    EXPECT_EQ(net.GetPhysicalOrDhcpEnabledAdapterNames(names), NETINTERFACE_ERROR_NOT_IMPLEMENTED);
}

TEST_F(NetInterfaceTest, CachedEnumerationIsReusedUntilCleared)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    CNetInterface cached(m_rc, nullptr);
    // The first query after this call fills the cache. An address added to hvxd0 afterwards stays
    // unseen until ClearCachedAdapterAddresses forces a new read, while a separate object sees it
    // at once because the cache belongs to one object.
    cached.UseCachedAdapterAddresses();
    EXPECT_TRUE(cached.IsValidInterface(Parse("192.0.2.1")));
    ASSERT_NO_FATAL_FAILURE(Run("addr add 192.0.2.77/24 dev hvxd0"));

    EXPECT_FALSE(cached.IsValidInterface(Parse("192.0.2.77"))) << "answered from the cache";
    unsigned index = 0;
    std::string name;
    EXPECT_EQ(cached.GetLoopbackInfo(index, name), 0) << "the cache keeps loopback for the queries that want it";
    CNetInterface fresh(m_rc, nullptr);
    EXPECT_TRUE(fresh.IsValidInterface(Parse("192.0.2.77")));

    cached.ClearCachedAdapterAddresses();
    EXPECT_TRUE(cached.IsValidInterface(Parse("192.0.2.77")));
}

TEST_F(NetInterfaceTest, PointToPointInterfaceCarriesItsPeerAndIsNeverPhysical)
{
    // The tunnel exists only while this descriptor is open, and the open descriptor also gives the
    // interface its carrier, so it is closed after the last check.
    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0) << strerror(errno);
    ifreq request{};
    // IFF_TUN creates a layer 3 device without a link-layer address, which is why the record's mac
    // is expected to be empty.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "hvxtun0", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(tun, TUNSETIFF, &request), 0) << strerror(errno);
    ASSERT_NO_FATAL_FAILURE(Run("link set hvxtun0 addrgenmode none"));
    ASSERT_NO_FATAL_FAILURE(Run("addr add 192.0.2.201 peer 192.0.2.202 dev hvxtun0"));
    ASSERT_NO_FATAL_FAILURE(Run("link set hvxtun0 up"));
    // Even a hardware-backed name stays non-physical when it is point-to-point.
    ScopedTempDir sysfs;
    // A device entry under the interface's folder is what marks it as hardware-backed; the bridge
    // test shows the same entry making hvxd0 physical.
    std::filesystem::create_directories(sysfs / "hvxtun0/device");
    HvxSCNetworkInterfaceSetClassFolderForTesting(sysfs.path().c_str());
    ASSERT_TRUE(WaitUntilListed("192.0.2.201"));

    CNetInterface net(m_rc, nullptr);
    std::vector<CNetInterfaceBase::CInterfaceInfo> records;
    ASSERT_EQ(net.EnumerateInterfaces(records, false, true, false), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pointToPoint, 1);
    EXPECT_EQ(records[0].physical, 0);
    EXPECT_EQ(records[0].mac, "");
    std::vector<CNetInterface::PPP_INTERFACE_INFO> ppp;
    ASSERT_EQ(net.enumeratePPPInterfaces(ppp), 0);
    ASSERT_EQ(ppp.size(), 1u);
    EXPECT_EQ(Text(ppp[0].localAddress), "192.0.2.201");
    EXPECT_EQ(Text(ppp[0].destinationAddress), "192.0.2.202");
    close(tun);
}

TEST_F(NetInterfaceTest, BridgesAreMarkedAndHardwareInterfacesArePhysical)
{
    ASSERT_TRUE(AddDummyInterface("hvxd0"));
    ASSERT_NO_FATAL_FAILURE(RunAll({"link add hvxbr0 type bridge", "addr add 192.0.2.1/24 dev hvxd0",
                                "addr add 198.51.100.33/27 dev hvxbr0", "link set hvxd0 up", "link set hvxbr0 up"}));
    ScopedTempDir sysfs;
    // hvxd0 gets a device entry and hvxbr0 only a bare folder, so just the first is expected to
    // count as physical, although both are virtual in the kernel.
    std::filesystem::create_directories(sysfs / "hvxd0/device");
    std::filesystem::create_directories(sysfs / "hvxbr0");
    HvxSCNetworkInterfaceSetClassFolderForTesting(sysfs.path().c_str());
    ASSERT_TRUE(WaitUntilListed("198.51.100.33"));

    CNetInterface net(m_rc, nullptr);
    std::vector<CNetInterfaceBase::CInterfaceInfo> records;
    ASSERT_EQ(net.EnumerateActiveInterfaces(records, true), 0);
    std::map<std::string, std::pair<int, int>> kinds; // name -> (bridge, physical)
    for (const auto& r : records)
        kinds[r.name] = {r.bridge, r.physical};
    // A missing interface would read as (0, 0) through operator[], which equals neither expected
    // pair, so these lines also prove that both were listed.
    EXPECT_EQ(kinds["hvxbr0"], std::make_pair(1, 0));
    EXPECT_EQ(kinds["hvxd0"], std::make_pair(0, 1));

    std::set<unsigned int> physical;
    ASSERT_EQ(net.EnumeratePhysicalInterfaceIndexes(physical), 0);
    EXPECT_EQ(physical, std::set<unsigned int>{Index("hvxd0")});
}

TEST_F(NetInterfaceTest, GatewaysPrimaryInterfaceAndServiceFollowTheDefaultRoutes)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    CNetInterface net(m_rc, nullptr);

    CIPAddr gateway;
    // Both IPv4 default routes are candidates: metric 100 through hvxv0 beats 500 through hvxd0.
    // IPv6 has a default route on hvxd0 only, so the two families have different primary
    // interfaces and the checks below can tell them apart.
    EXPECT_EQ(net.GetPrimaryGatewayAddress(ADDR_FAMILY_IPV4, gateway), 0);
    EXPECT_EQ(Text(gateway), "198.51.100.254") << "the lower metric wins";
    EXPECT_EQ(net.GetPrimaryGatewayAddress(ADDR_FAMILY_IPV6, gateway), 0);
    EXPECT_EQ(Text(gateway), Text("2001:db8:1::fe"));
    unsigned index = 0;
    EXPECT_EQ(net.GetPrimaryInterfaceIndex(ADDR_FAMILY_IPV4, index), 0);
    EXPECT_EQ(index, Index("hvxv0"));
    EXPECT_EQ(net.GetPrimaryInterfaceIndex(ADDR_FAMILY_IPV6, index), 0);
    EXPECT_EQ(index, Index("hvxd0"));

    struct ServiceCase {
        ADDR_FAMILY family;
        const char* service;
    };
    // With no store contents set, a service is named after its interface. ADDR_FAMILY_ANY gives
    // the IPv6 answer hvxd0 in this layout, and ADDR_FAMILY_NONE the IPv4 answer hvxv0.
    for (const ServiceCase& c : {ServiceCase{ADDR_FAMILY_IPV4, "hvxv0"}, ServiceCase{ADDR_FAMILY_ANY, "hvxd0"},
                                 ServiceCase{ADDR_FAMILY_IPV6, "hvxd0"}, ServiceCase{ADDR_FAMILY_NONE, "hvxv0"}}) {
        auto_cfref<CFMutableStringRef> service;
        EXPECT_EQ(net.GetPrimaryServiceID(c.family, service), 0) << c.family;
        EXPECT_EQ(HvxCFStringText(service), c.service) << c.family;
    }

    struct GatewayCase {
        const char* local;
        long result;
        const char* gateway;
    };
    for (const GatewayCase& c : std::vector<GatewayCase>{
             {"192.0.2.1", 0, "192.0.2.254"},
             {"198.51.100.1", 0, "198.51.100.254"},
             {"2001:db8:1::1", 0, "2001:db8:1::fe"},
             {"2001:db8:2::1", 0, "0.0.0.0"},          // no IPv6 router on hvxv0
             {"169.254.7.7", 0, "0.0.0.0"},            // link-local: nothing is asked
             {"fe80::7", 0, "0.0.0.0"},
             {"203.0.113.1", NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND, "0.0.0.0"},
         }) {
        // A non-zero start shows that the rows without a router, and the failing one, clear the
        // output.
        gateway = Parse("192.0.2.99");
        EXPECT_EQ(net.GetGatewayAddress(Parse(c.local), gateway), c.result) << c.local;
        EXPECT_EQ(Text(gateway), Text(c.gateway)) << c.local;
    }

    auto_cfref<CFMutableStringRef> service;
    EXPECT_EQ(net.GetServiceIdForInterface(Parse("198.51.100.1"), service), 0);
    EXPECT_EQ(HvxCFStringText(service), "hvxv0");
    EXPECT_EQ(net.GetServiceIdForInterface(Parse("203.0.113.1"), service), NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND);
    // The failed lookup empties the holder, which until then held the string hvxv0.
    EXPECT_EQ(service.get(), nullptr);

    // These two queries need one definite family; anything else is refused and the index is reset
    // to 0.
    for (ADDR_FAMILY family : {ADDR_FAMILY_ANY, ADDR_FAMILY_NONE}) {
        EXPECT_EQ(net.GetPrimaryGatewayAddress(family, gateway), NETINTERFACE_ERROR_BAD_PARAMETER);
        EXPECT_EQ(net.GetPrimaryInterfaceIndex(family, index), NETINTERFACE_ERROR_BAD_PARAMETER);
        EXPECT_EQ(index, 0u);
    }
    EXPECT_FALSE(CNetInterface::IsBackToMyMacEnabled());
}

TEST_F(NetInterfaceTest, PrimaryQueriesWithoutRouterOrWithoutDefaultRoute)
{
    ASSERT_TRUE(AddDummyInterface("hvxd0"));
    // A default route through a device without a via address has an interface but no router, so
    // the gateway query fails while the index query succeeds. IPv6 has no default route at all,
    // which gives a different code.
    ASSERT_NO_FATAL_FAILURE(RunAll({"addr add 192.0.2.1/24 dev hvxd0", "link set hvxd0 up", "route add default dev hvxd0"}));
    ScopedLogCapture log;
    TestLogFront front;
    CNetInterface net(m_rc, nullptr);
    CIPAddr gateway;
    unsigned index = 0;
    EXPECT_EQ(net.GetPrimaryGatewayAddress(ADDR_FAMILY_IPV4, gateway), NETINTERFACE_ERROR_GATEWAY_NOT_FOUND);
    EXPECT_EQ(net.GetPrimaryInterfaceIndex(ADDR_FAMILY_IPV4, index), 0);
    EXPECT_EQ(index, Index("hvxd0"));
    EXPECT_EQ(net.GetPrimaryGatewayAddress(ADDR_FAMILY_IPV6, gateway), NETINTERFACE_ERROR_GLOBAL_IP_CONFIG_NOT_FOUND);
    EXPECT_TRUE(log->Contains("Unable to get global IPv6 information from system configuration [error 1004]."))
        << log->All();
    EXPECT_EQ(net.GetPrimaryInterfaceIndex(ADDR_FAMILY_IPV6, index), NETINTERFACE_ERROR_GLOBAL_IP_CONFIG_NOT_FOUND);
    auto_cfref<CFMutableStringRef> service;
    EXPECT_EQ(net.GetPrimaryServiceID(ADDR_FAMILY_IPV6, service), NETINTERFACE_ERROR_UNEXPECTED);
    EXPECT_EQ(service.get(), nullptr);
}

TEST_F(NetInterfaceTest, PathMtuComesFromTheRouteToThePeerElseFromTheInterface)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    // These host routes carry MTUs that differ from the 1450 of hvxv0, so the result shows which
    // source was used.
    ASSERT_NO_FATAL_FAILURE(RunAll({"route add 198.51.100.77/32 dev hvxv0 mtu 1300",
                                "route add 2001:db8:2::77/128 dev hvxv0 mtu 1400",
                                "route add 192.0.2.77/32 dev hvxd0 mtu 1200"}));
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    CNetInterface net(m_rc, nullptr);
    struct Case {
        const char* local;
        const char* peer;
        unsigned mtu;
        bool fromInterface;
    };
    for (const Case& c : std::vector<Case>{
             {"198.51.100.1", "198.51.100.77", 1300, false},
             {"2001:db8:2::1", "2001:db8:2::77", 1400, false},
             {"192.0.2.1", "192.0.2.77", 1200, false},
             {"198.51.100.1", "198.51.100.78", 1450, true}, // route without an MTU of its own
             {"198.51.100.1", "192.0.2.77", 1450, true},    // the route leaves by another interface
         }) {
        // A new capture for each row keeps a warning from one row out of the next; the warning is
        // expected exactly when the interface MTU was used.
        ScopedLogCapture log;
        TestLogFront front;
        unsigned mtu = 99;
        EXPECT_EQ(net.GetPathMTU(Parse(c.local), Parse(c.peer), sock, mtu), 0) << c.peer;
        EXPECT_EQ(mtu, c.mtu) << c.peer;
        const std::string warning = "Failed to get path MTU from route table [" + Text(c.local) + " -> " +
                                    Text(c.peer) + "]";
        EXPECT_EQ(log->Contains(warning), c.fromInterface) << log->All();
    }
    unsigned mtu = 99;
    EXPECT_EQ(net.GetPathMTU(Parse("203.0.113.9"), Parse("198.51.100.77"), sock, mtu),
              NETINTERFACE_ERROR_IP_ADDRESS_NOT_FOUND);
    EXPECT_EQ(mtu, 0u);
    // This peer needs the interface MTU, which cannot be read through descriptor -1. Here too the
    // output goes from 99 to 0.
    mtu = 99;
    EXPECT_EQ(net.GetPathMTU(Parse("198.51.100.1"), Parse("198.51.100.78"), -1, mtu),
              NETINTERFACE_ERROR_GETADAPTERINFO_FAILED);
    EXPECT_EQ(mtu, 0u);
    close(sock);
}

TEST_F(NetInterfaceTest, DisablingAndEnablingChangesOnlyTheUpFlag)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    CNetInterface net(m_rc, nullptr);
    const unsigned long index = Index("hvxd0");
    // These two bits are left out of the comparison: IFF_UP is what the calls change, and the
    // kernel sets IFF_RUNNING from the link state.
    constexpr short kKernelDriven = IFF_UP | IFF_RUNNING;
    const short before = Flags("hvxd0");
    // Precondition: with promiscuous mode set there is a further bit that writing IFF_UP alone
    // would clear.
    ASSERT_NE(before & IFF_PROMISC, 0);

    ASSERT_EQ(net.DisableInterface(index), 0);
    const short down = Flags("hvxd0");
    EXPECT_EQ(down & IFF_UP, 0);
    EXPECT_EQ(down & ~kKernelDriven, before & ~kKernelDriven);
    EXPECT_FALSE(net.IsValidInterface(Parse("192.0.2.1")));

    ASSERT_EQ(net.EnableInterface(index), 0);
    const short up = Flags("hvxd0");
    EXPECT_NE(up & IFF_UP, 0);
    EXPECT_EQ(up & ~kKernelDriven, before & ~kKernelDriven);
    // IPv4 addresses survive taking a link down, so nothing has to be configured again, but the
    // running state can come back with a delay, hence the polling.
    EXPECT_TRUE(WaitUntilListed("192.0.2.1"));

    EXPECT_EQ(net.DisableInterface(987654ul), NETINTERFACE_ERROR_UNEXPECTED);
    EXPECT_EQ(net.EnableInterface(987654ul), NETINTERFACE_ERROR_UNEXPECTED);
}

// ---- DNS from the resolver files ---------------------------------------------------------------------------------

TEST_F(NetInterfaceTest, DnsComesFromResolvConfAndFromPerLinkStateWhereThereIsOne)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    ScopedTempDir links;
    // One state file per link, named by interface index. The expected servers are the bare
    // addresses, with brackets, port and the #dns.example suffix removed, and the domain is
    // lab.example because ~. is skipped.
    WriteTextFile(links / std::to_string(Index("hvxv0")),
                  "# This is private data. Do not parse.\nLLMNR=yes\n"
                  "SERVERS=198.51.100.53:53 [2001:db8:2::53]:53#dns.example 198.51.100.54\n"
                  "DOMAINS=~. lab.example\n");
    HvxNetworkStateSetResolverSourcesForTesting(Fixture("resolv-basic.conf").c_str(), links.path().c_str());

    CNetInterface net(m_rc, nullptr);
    std::vector<CNetInterfaceBase::CInterfaceInfo> records;
    // Here the first flag is true, so the records carry DNS details. hvxv0 uses its own state
    // file; hvxd0 has none and falls back to the global file.
    ASSERT_EQ(net.EnumerateInterfaces(records, true, true, true), 0);
    ASSERT_EQ(records.size(), 5u);
    const std::vector<std::string> global = {Text("192.0.2.53"), Text("2001:db8::53"), Text("fe80::1")};
    const std::vector<std::string> perLink = {Text("198.51.100.53"), Text("2001:db8:2::53"), Text("198.51.100.54")};
    for (const auto& r : records) {
        const bool ownLink = std::string(r.name) == "hvxv0";
        EXPECT_EQ(r.dnsDomain, ownLink ? "lab.example" : "corp.example") << r.name;
        EXPECT_EQ(Texts(r.dnsServers), ownLink ? perLink : global) << r.name;
    }

    std::vector<CIPAddr> servers;
    EXPECT_EQ(net.GetDnsServers(Parse("192.0.2.129"), servers), 0);
    EXPECT_EQ(Texts(servers), std::vector<std::string>{Text("192.0.2.53")}) << "only the address's own family";
    EXPECT_EQ(net.GetDnsServers(Parse("2001:db8:2::1"), servers), 0);
    EXPECT_EQ(Texts(servers), std::vector<std::string>{Text("2001:db8:2::53")});
    // An address on a down interface gives an empty list with result 0, not an error as in the
    // mask and name queries.
    EXPECT_EQ(net.GetDnsServers(Parse("203.0.113.1"), servers), 0);
    EXPECT_TRUE(servers.empty());
    CIPAddrList both;
    both.AddAddress(Parse("2001:db8:2::1"));
    both.AddAddress(Parse("192.0.2.1"));
    EXPECT_EQ(net.GetDnsServers(both, servers), 0);
    EXPECT_EQ(servers.size(), 2u) << "one IPv4 server for 192.0.2.1, one IPv6 server for hvxv0";

    ProbedNetInterface probe;
    std::string domain;
    // Global asks for the resolver file itself instead of one interface; the family filter keeps
    // the order of the full list.
    EXPECT_EQ(probe.getDnsConfiguration("Global", ADDR_FAMILY_ANY, domain, servers), 0);
    EXPECT_EQ(domain, "corp.example");
    EXPECT_EQ(Texts(servers), global);
    EXPECT_EQ(probe.getDnsConfiguration("Global", ADDR_FAMILY_IPV6, domain, servers), 0);
    EXPECT_EQ(Texts(servers), (std::vector<std::string>{Text("2001:db8::53"), Text("fe80::1")}));
    // The outputs still hold the previous answer, so the emptiness check below shows that they are
    // cleared.
    EXPECT_EQ(probe.getDnsConfiguration("lo", ADDR_FAMILY_ANY, domain, servers), 0) << "loopback has no service";
    EXPECT_TRUE(domain.empty() && servers.empty());
}

TEST_F(NetInterfaceTest, DnsServerListsAreCutAtTenAndStopAtABadServer)
{
    ASSERT_TRUE(AddDummyInterface("hvxd0"));
    ASSERT_NO_FATAL_FAILURE(RunAll({"addr add 192.0.2.1/24 dev hvxd0", "link set hvxd0 up"}));
    struct Case {
        const char* fixture;
        long result;
        size_t servers;
        bool cutWarning;
    };
    // Twelve servers are cut to ten with a warning, while exactly ten pass without one. A server
    // that cannot be parsed stops the reading with an error, yet the server read before it stays
    // in the output.
    for (const Case& c : std::vector<Case>{
             {"resolv-12-servers.conf", 0, 10, true},
             {"resolv-10-servers.conf", 0, 10, false},
             {"resolv-bad-server.conf", IPADDR_ERROR_INVALID_IP_ADDRESS, 1, false},
         }) {
        // The per-link folder does not exist, so hvxd0 answers from the same file as Global and
        // one expectation serves both names.
        HvxNetworkStateSetResolverSourcesForTesting(Fixture(c.fixture).c_str(), "/nonexistent");
        for (const char* name : {"Global", "hvxd0"}) {
            ScopedLogCapture log;
            TestLogFront front;
            ProbedNetInterface probe;
            std::string domain;
            std::vector<CIPAddr> servers;
            EXPECT_EQ(probe.getDnsConfiguration(name, ADDR_FAMILY_ANY, domain, servers), c.result)
                << c.fixture << " " << name;
            EXPECT_EQ(servers.size(), c.servers) << c.fixture << " " << name;
            EXPECT_EQ(log->Contains("Maximum number of DNS servers exceeded"), c.cutWarning) << c.fixture;
            EXPECT_EQ(log->Contains("Invalid DNS Server: not-an-address"), c.result != 0) << c.fixture;
        }
    }
    // The bad server costs the interface its DNS details, never its place in the list.
    ProbedNetInterface net;
    std::vector<CNetInterfaceBase::CInterfaceInfo> records;
    // The resolver file with the bad server is still in force from the last row of the table.
    EXPECT_EQ(net.EnumerateInterfaces(records, true, true, false), 0);
    EXPECT_EQ(records.size(), 1u);
}

// ---- Network services from the store ------------------------------------------------------------------------------

// The store's contents as an XML property list.
void UseStoreContents(const std::string& entries)
{
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries +
                            "</dict></plist>";
    auto_cfref<CFDataRef> data(
        CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()), static_cast<CFIndex>(xml.size())));
    auto_cfref<CFDictionaryRef> contents(static_cast<CFDictionaryRef>(
        CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, nullptr)));
    // Malformed XML makes the parse return null, and the assertion stops before such contents are
    // installed.
    ASSERT_NE(contents.get(), nullptr);
    HvxSCDynamicStoreSetContentsForTesting(contents);
}

std::string Entity(const std::string& key, const std::string& body)
{
    // The body is inserted as it is, so it must be well-formed XML; an empty body gives an empty
    // dictionary.
    return "<key>" + key + "</key><dict>" + body + "</dict>";
}

TEST_F(NetInterfaceTest, ServiceOfAnInterfaceIsFoundBySetupThenByStateAndTakenLiterally)
{
    ASSERT_NO_FATAL_FAILURE(BuildLayout());
    // Both A and B claim hvxv0: A through a Setup entry, B only through State and with a different
    // router, so the gateway also reveals which service was chosen. The name svc.(1) contains
    // pattern characters. Read as a regular expression it would match svcX1 and not itself, and
    // the DNS query would then return 192.0.2.99.
    ASSERT_NO_FATAL_FAILURE(UseStoreContents(
        Entity("Setup:/Network/Service/C/Interface", "<key>DeviceName</key><string>other</string>") +
        Entity("State:/Network/Service/B/IPv4",
               "<key>InterfaceName</key><string>hvxv0</string><key>Router</key><string>198.51.100.9</string>") +
        Entity("Setup:/Network/Service/A/Interface", "<key>DeviceName</key><string>hvxv0</string>") +
        Entity("State:/Network/Service/A/IPv4",
               "<key>InterfaceName</key><string>hvxv0</string><key>Router</key><string>198.51.100.254</string>") +
        Entity("State:/Network/Service/svc.(1)/IPv4", "<key>InterfaceName</key><string>hvxd0</string>") +
        Entity("State:/Network/Service/svc.(1)/DNS",
               "<key>DomainName</key><string>d.example</string>"
               "<key>ServerAddresses</key><array><string>192.0.2.53</string></array>") +
        Entity("State:/Network/Service/svcX1/DNS",
               "<key>DomainName</key><string>wrong.example</string>"
               "<key>ServerAddresses</key><array><string>192.0.2.99</string></array>") +
        Entity("State:/Network/BackToMyMac", "<key>example</key><string>on</string>")));

    CNetInterface net(m_rc, nullptr);
    auto_cfref<CFMutableStringRef> service;
    EXPECT_EQ(net.GetServiceIdForInterface(Parse("198.51.100.1"), service), 0);
    EXPECT_EQ(HvxCFStringText(service), "A") << "the Setup entry wins over the State one";
    EXPECT_EQ(net.GetServiceIdForInterface(Parse("192.0.2.1"), service), 0);
    EXPECT_EQ(HvxCFStringText(service), "svc.(1)");

    CIPAddr gateway;
    EXPECT_EQ(net.GetGatewayAddress(Parse("198.51.100.1"), gateway), 0);
    EXPECT_EQ(Text(gateway), "198.51.100.254");
    gateway = Parse("192.0.2.99");
    EXPECT_EQ(net.GetGatewayAddress(Parse("192.0.2.1"), gateway), 0) << "a service without a router";
    EXPECT_EQ(Text(gateway), "0.0.0.0");
    EXPECT_EQ(net.GetGatewayAddress(Parse("2001:db8:1::1"), gateway), NETINTERFACE_ERROR_NULL_POINTER)
        << "no IPv6 state for the service";

    std::vector<CIPAddr> servers;
    EXPECT_EQ(net.GetDnsServers(Parse("192.0.2.1"), servers), 0);
    EXPECT_EQ(Texts(servers), std::vector<std::string>{Text("192.0.2.53")}) << "svcX1 must not match svc.(1)";
    EXPECT_TRUE(CNetInterface::IsBackToMyMacEnabled());

    // An interface that no service claims.
    ASSERT_NO_FATAL_FAILURE(
        UseStoreContents(Entity("Setup:/Network/Service/A/Interface", "<key>DeviceName</key><string>hvxv0</string>") +
                         Entity("State:/Network/BackToMyMac", "")));
    // The same net object answers from the new contents, so the store is read for the query and
    // not kept from construction. hvxd0 now has no service, and the gateway query reports the same
    // code.
    EXPECT_EQ(net.GetServiceIdForInterface(Parse("192.0.2.1"), service), NETINTERFACE_ERROR_SERVICE_ID_NOT_FOUND);
    EXPECT_EQ(net.GetGatewayAddress(Parse("192.0.2.1"), gateway), NETINTERFACE_ERROR_SERVICE_ID_NOT_FOUND);
    EXPECT_FALSE(CNetInterface::IsBackToMyMacEnabled()) << "an empty entry";
}

// ---- Interface kinds from the ifconfig listing ---------------------------------------------------------------------

std::list<std::string> FixtureLines(const std::string& name)
{
    // A fixture that cannot be opened gives an empty list, so the caller asserts that there are
    // lines before parsing.
    std::ifstream in(Fixture(name));
    std::list<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string Kinds(const CNetInterface::IFCONFIG_INFO& info)
{
    return std::to_string(info.internalCoprocessor) + std::to_string(info.bridge) + std::to_string(info.awdl) +
           std::to_string(info.usbDirectLink) + " " + info.effectiveInterface;
}

TEST(CNetInterfaceIfconfigTest, EveryPatternOfTheListingIsRead)
{
    const std::list<std::string> lines = FixtureLines("ifconfig-vv.txt");
    ASSERT_FALSE(lines.empty());
    std::map<std::string, CNetInterface::IFCONFIG_INFO> table;
    // The whole table is compared afterwards, so a leftover entry would show that the parser adds
    // to the table instead of replacing it.
    table["stale"] = {};
    ASSERT_EQ(CNetInterface::parseIfconfigLines(lines, table), 0);
    std::map<std::string, std::string> got;
    for (const auto& [name, info] : table)
        got[name] = Kinds(info);
    // Flags: coprocessor, bridge, AWDL, USB direct link; then the effective interface.
    const std::map<std::string, std::string> expected = {
        {"lo0", "0000 "},       {"en0", "0000 "},
        {"awdl0", "0010 "},     {"anpi0", "0001 "},
        {"en5", "1000 "},       {"bridge0", "0100 "},
        {"en7", "0000 "},       // subfamily 1 without DIRECTLINK
        {"utun3", "0000 anpi0"}, // the effective-interface line ends the block
        {"en8", "0000 en0"},
    };
    EXPECT_EQ(got, expected);
}

// The type value of en1 has more than the 16 hex digits a 64-bit integer can hold. The parser
// turns the resulting exception into an error code and a log line, and no entry remains, not even
// for en0, whose lines are valid.
TEST(CNetInterfaceIfconfigTest, ATypeValueTooLargeEmptiesTheTable)
{
    ScopedLogCapture log;
    TestLogFront front;
    std::map<std::string, CNetInterface::IFCONFIG_INFO> table;
    const std::list<std::string> lines = {"en0: flags=8863<UP> mtu 1500", "\ttype: Ethernet (0x6) family: 2 subfamily: 0",
                                          "en1: flags=8863<UP> mtu 1500",
                                          "\ttype: X (0xfffffffffffffffffffffffff) family: 2 subfamily: 0"};
    EXPECT_EQ(CNetInterface::parseIfconfigLines(lines, table), NETINTERFACE_ERROR_UNEXPECTED);
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(log->Contains("Exception caught: ")) << log->All();
}

// Only utun3 is marked, because its delegate anpi0 has usbDirectLink set. utun4 delegates to en0,
// which has neither flag and is listed after it, and anpi0 itself stays unmarked.
TEST(CNetInterfaceIfconfigTest, DelegatesOfDirectLinkOrAwdlInterfacesAreDeviceTunnels)
{
    std::list<CNetInterface::IFACE> interfaces(4);
    auto it = interfaces.begin();
    it->name = "anpi0";
    it->usbDirectLink = 1;
    (++it)->name = "utun3";
    it->delegateName = "anpi0";
    (++it)->name = "utun4";
    it->delegateName = "en0"; // en0 is neither
    (++it)->name = "en0";
    ProbedNetInterface::markXcodeDeviceTunInferfaces(interfaces);
    std::vector<int> tunnels;
    for (const auto& iface : interfaces)
        tunnels.push_back(iface.deviceTunnel);
    EXPECT_EQ(tunnels, (std::vector<int>{0, 1, 0, 0}));
}

TEST(CNetInterfaceBaseTest, HelpersForMacTextAndSystemResolvers)
{
    long rc = 0;
    CNetInterface net(rc, nullptr);
    std::string text = "old";
    const unsigned char mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    net.convertMacCharArrayToTstring(mac, 6, text);
    EXPECT_EQ(text, "00-1a-2b-3c-4d-5e");
    // A zero length must clear the text left by the previous call.
    net.convertMacCharArrayToTstring(mac, 0, text);
    EXPECT_EQ(text, "");

    struct Case {
        const char* address;
        bool generated;
    };
    // fec0:0:0:ffff::1 and ::3 match while ::4 does not, and ::2 with a /64 prefix is refused as
    // well, so a prefix on the address changes the answer.
    for (const Case& c : {Case{"fec0:0:0:ffff::1", true}, Case{"fec0:0:0:ffff::3", true},
                          Case{"fec0:0:0:ffff::4", false}, Case{"192.0.2.1", false}, Case{"fec0:0:0:ffff::2/64", false}})
        EXPECT_EQ(CNetInterfaceBase::IsOSGeneratedDnsServer(Parse(c.address)), c.generated) << c.address;
}

} // namespace
