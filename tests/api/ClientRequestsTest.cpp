// The internals' remaining requests: operating modes, hosts, preferences,
// availability, errors and times.
#include <gtest/gtest.h>

#include "ApiTestSupport.h"

using namespace apitest;

namespace {

class ClientRequestsTest : public ::testing::Test {
protected:
    LogCapture log;
    FakeInternalsScope fakes;
};

// Each bit is its own: set alone it is the only one set, and clearing it
// leaves the others. The management bit alone decides the tunnel scope.
TEST_F(ClientRequestsTest, OperatingModeBits)
{
    RecordingBase client;
    const struct {
        OperatingMode bit;
        uint32_t value;
    } bits[] = {
        {OM_FIPS, 0x1},
        {OM_STARTED_BEFORE_LOGON, 0x2},
        {OM_GUI, 0x4},
        {OM_TRUSTED_NETWORK_DETECTION, 0x8},
        {OM_ALWAYS_ON, 0x10},
        {OM_NETWORK_RESTRICTED, 0x20},
        {OM_QUARANTINED, 0x40},
        {OM_AUTOMATIC_HEADEND_SELECTION, 0x80},
        {OM_DISCONNECT_ALLOWED, 0x100},
        {OM_VPN_DISABLED, 0x200},
        {OM_ENROLLMENT_REDIRECT, 0x400},
        {OM_ON_TRUSTED_NETWORK, 0x800},
        {OM_MANUAL_HOST_INPUT, 0x1000},
        {OM_ERROR_NOTICES_SUPPRESSED, 0x2000},
        {OM_STRICT_CERTIFICATE_TRUST, 0x4000},
        {OM_CLI, 0x8000},
        {OM_MANAGEMENT_TUNNEL, 0x10000},
    };
    for (const auto& row : bits) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(row.value, static_cast<uint32_t>(row.bit));
        client.setOperatingMode(row.bit);
        for (const auto& other : bits)
            EXPECT_EQ(other.bit == row.bit, client.isOperatingMode(other.bit)) << other.value;
        EXPECT_EQ(row.bit == OM_MANAGEMENT_TUNNEL ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER,
                  client.getVpnTunnelScope());
        client.unsetOperatingMode(row.bit);
        EXPECT_FALSE(client.isOperatingMode(row.bit));
    }
    // A test of several bits asks whether any of them is set.
    client.setOperatingMode(OM_GUI);
    client.setOperatingMode(OM_ALWAYS_ON);
    EXPECT_TRUE(client.isOperatingMode(static_cast<OperatingMode>(OM_FIPS | OM_ALWAYS_ON)));
    EXPECT_FALSE(client.isOperatingMode(static_cast<OperatingMode>(OM_FIPS | OM_CLI)));
    client.unsetOperatingMode(OM_GUI);
    EXPECT_TRUE(client.isOperatingMode(OM_ALWAYS_ON));
}

} // namespace
