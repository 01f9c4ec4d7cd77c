#include "net/CSocketSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"
#include "net/CIPAddr.h"

// These tests run in the test sandbox (own mount and network namespace, as
// root), so they may rewrite the IPv6 switches and /etc/hosts for themselves.
namespace {

class SocketSupportTest : public ::testing::Test {
protected:
    // ASSERT_TRUE returns only from this helper, which must therefore return void; after a failure
    // the calling test carries on.
    static void WriteFile(const std::string& path, const std::string& text)
    {
        std::ofstream out(path);
        out << text;
        ASSERT_TRUE(out.good()) << path;
    }

    // Declared before m_front, so the capture is in place while the log object is built and is
    // destroyed after it.
    ScopedLogCapture m_capture;
    long m_logRc = 0;
    CAppLog m_front{m_logRc, "hvx_tunapi"};
};

TEST_F(SocketSupportTest, LocalhostResolvesToTheLoopbackAddress)
{
    CIPAddr address;
    ASSERT_EQ(0, CSocketSupport::getHostIPAddrByName("localhost", address, false));
    EXPECT_STREQ("127.0.0.1", address.getIPAddrStr());
    EXPECT_EQ(SOCKETSUPPORT_ERROR_BAD_PARAMETER, CSocketSupport::getHostIPAddrByName("", address, false));
    std::vector<CIPAddr> all;
    // The overload that collects several addresses reports not implemented even for a name the
    // single-address overload has just resolved.
    EXPECT_EQ(SOCKETSUPPORT_ERROR_NOT_IMPLEMENTED, CSocketSupport::getHostIPAddrByName("localhost", all, false));
}

TEST_F(SocketSupportTest, AnIPv4MappedAnswerToAnIPv6LookupIsRefused)
{
    char hosts[] = "/tmp/hvx-hosts-XXXXXX";
    // mkstemp fills in the X characters in place, so the name must be a writable array. Only the
    // name is needed, as WriteFile opens the file again by path.
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    close(fd);
    WriteFile(hosts, "::ffff:10.0.0.1 mapped.example\n::1 localhost6.example\n");
    ASSERT_EQ(0, mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr)) << "needs the test sandbox";

    CIPAddr address;
    EXPECT_EQ(SOCKETSUPPORT_ERROR_GETADDRINFO, CSocketSupport::getHostIPAddrByName("mapped.example", address, true));
    EXPECT_TRUE(m_capture->Contains(
        "Host mapped.example resolved to unacceptable IPv4-mapped IPv6 address ::ffff:10.0.0.1"));
    // The second entry of the same file resolves, which shows that the refusal above concerns the
    // mapped form and not IPv6 lookups from this file.
    ASSERT_EQ(0, CSocketSupport::getHostIPAddrByName("localhost6.example", address, true));
    EXPECT_TRUE(address.isIPv6());
    EXPECT_TRUE(address.IsLoopbackAddress());

    umount("/etc/hosts");
    unlink(hosts);
}

TEST_F(SocketSupportTest, ResolvedAddressCarriesThePortInNetworkOrder)
{
    sockaddr_storage out{};
    ASSERT_EQ(0, CSocketSupport::resolveAddress("127.0.0.1", 29754, out, 0, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(AF_INET, out.ss_family);
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(out);
    const auto* port = reinterpret_cast<const unsigned char*>(&in4.sin_port);
    // 29754 is 0x743A, so network order stores 0x74 first and 0x3A second. Looking at single bytes
    // keeps the check independent of the host's own byte order.
    EXPECT_EQ(0x74, port[0]);
    EXPECT_EQ(0x3A, port[1]);
    EXPECT_EQ(htonl(INADDR_LOOPBACK), in4.sin_addr.s_addr);
    EXPECT_EQ(SOCKETSUPPORT_ERROR_BAD_PARAMETER, CSocketSupport::resolveAddress(nullptr, 1, out, 0, 0, 0));
}

TEST_F(SocketSupportTest, AddressTextBothWaysLeavesTheInputAlone)
{
    sockaddr_storage v6{};
    v6.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6&>(v6).sin6_addr = in6addr_loopback;
    sockaddr_storage v4{};
    v4.ss_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &reinterpret_cast<sockaddr_in&>(v4).sin_addr);
    const sockaddr_storage v6Before = v6;

    std::string text;
    ASSERT_EQ(0, CSocketSupport::stringFromAddress(v6, text));
    EXPECT_EQ("::1", text);
    EXPECT_EQ(0, std::memcmp(&v6Before, &v6, sizeof(v6)));
    ASSERT_EQ(0, CSocketSupport::stringFromAddress(v4, text));
    EXPECT_EQ("10.1.2.3", text);

    in6_addr six{};
    EXPECT_EQ(0, CSocketSupport::stringToAddress("fe80::1", six));
    EXPECT_EQ(0xFE, six.s6_addr[0]);
    EXPECT_EQ(SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS, CSocketSupport::stringToAddress("not an address", six));
    EXPECT_EQ(SOCKETSUPPORT_ERROR_BAD_PARAMETER, CSocketSupport::stringToAddress(nullptr, six));
}

TEST_F(SocketSupportTest, IPv4TextThatDoesNotConvertIsAFailureNotTheBroadcastAddress)
{
    in_addr four{};
    EXPECT_EQ(0, CSocketSupport::stringToAddress("192.168.1.20", four));
    EXPECT_EQ(htonl(0xC0A80114), four.s_addr);
    EXPECT_EQ(0, CSocketSupport::stringToAddress("255.255.255.255", four));
    EXPECT_EQ(INADDR_NONE, four.s_addr);
    // The broadcast address has the same bits as INADDR_NONE, so only the return code tells
    // success from failure. Clearing the value first proves that the failing call below wrote
    // INADDR_NONE itself.
    four.s_addr = 0;
    EXPECT_EQ(SOCKETSUPPORT_ERROR_STRING_TO_ADDRESS, CSocketSupport::stringToAddress("300.1.1.1", four));
    EXPECT_EQ(INADDR_NONE, four.s_addr);
}

TEST_F(SocketSupportTest, SourceAddressTowardsLoopbackIsLoopback)
{
    long rc = 0;
    const CIPAddr destination(rc, "127.0.0.1");
    // Starts as an unrelated address, so the loopback result can only come from the call.
    CIPAddr source(rc, "10.9.9.9");
    ASSERT_EQ(0, CSocketSupport::DetermineSourceAddress(destination, source));
    EXPECT_STREQ("127.0.0.1", source.getIPAddrStr());
}

TEST_F(SocketSupportTest, HostNamesLocalAndReverse)
{
    std::string name;
    ASSERT_EQ(0, CSocketSupport::getHostName(name));
    EXPECT_FALSE(name.empty());
    long rc = 0;
    const CIPAddr loopback(rc, "127.0.0.1");
    ASSERT_EQ(0, CSocketSupport::getHostName(loopback, 80, name));
    EXPECT_FALSE(name.empty());
}

TEST_F(SocketSupportTest, IPv6IsOffWhenEitherSysctlSwitchSaysSo)
{
    const std::string all = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
    const std::string defaults = "/proc/sys/net/ipv6/conf/default/disable_ipv6";
    struct Case {
        const char* all;
        const char* defaults;
        long expected;
    };
    const Case cases[] = {
        {"1", "0", SOCKETSUPPORT_ERROR_IPV6_NOT_SUPPORTED},
        {"0", "1", SOCKETSUPPORT_ERROR_IPV6_NOT_SUPPORTED},
        {"0", "0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.all) + "/" + c.defaults);
        // Both switches are written on every pass, so no case inherits a value from the one
        // before. The last case leaves both at 0.
        WriteFile(all, c.all);
        WriteFile(defaults, c.defaults);
        EXPECT_EQ(c.expected, CSocketSupport::ipv6Enabled());
        EXPECT_EQ(c.expected, CSocketSupport::ipv6EnabledOnVA());
    }
    EXPECT_EQ(0, CSocketSupport::ipv6Installed());
}

TEST_F(SocketSupportTest, ClosingNoDescriptorIsABadHandleWithoutALogRecord)
{
    // Drops whatever was logged earlier, so the empty check judges the CloseSocket(-1) call alone.
    m_capture->Clear();
    EXPECT_EQ(SOCKETSUPPORT_ERROR_BAD_HANDLE, CSocketSupport::CloseSocket(-1));
    EXPECT_TRUE(m_capture->Records().empty()) << m_capture->All();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, CSocketSupport::CloseSocket(fd));
    // The number is no longer open, so the system call itself fails. Unlike -1, this gives a close
    // failure and leaves a log record.
    EXPECT_EQ(SOCKETSUPPORT_ERROR_CLOSE_FAILURE, CSocketSupport::CloseSocket(fd));
    EXPECT_TRUE(m_capture->Contains("::close"));
}

} // namespace
