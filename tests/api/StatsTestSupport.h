/*
 * Builds the messages and records that the statistics tests feed in. Received turns a message into
 * its frame and parses that frame into a new object, so a test works with what survives the trip
 * and not with the object it filled. Route, DynamicRoute and Rule fill the plain structs from
 * readable text, and FullSessionInfo combines them into one session and passes it through
 * Received.
 */
#pragma once
// Agent messages for the statistics tests, built on the agent's side and read
// back from their frames as the IPC thread receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "api/AgentIfc.h"
#include "api/ClientIfcBase.h"
#include "ipc/CIpcMessage.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "net/CIPAddr.h"

// T needs a constructor taking a result code and a frame. The code starts at -1, so a constructor
// that never sets it fails the check. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
template <typename T>
std::unique_ptr<T> Received(const CIPCTLV& sent)
{
    CIpcMessage* frame = nullptr;
    EXPECT_EQ(0, sent.getIpcMessage(frame));
    long rc = -1;
    auto received = std::make_unique<T>(rc, *frame);
    // The frame is released as soon as it is parsed, so the returned object must not depend on its
    // memory.
    frame->destroyIpcMessage();
    EXPECT_EQ(0, rc);
    return received;
}

// The library's text for a state, whatever the state texts say today.
inline std::string StateText(STATE state, VPNCON_SUBSTATE subState = VPNCON_SUBSTATE_NORMAL,
                             NETENV_STATE env = static_cast<NETENV_STATE>(32), const std::string& host = "")
{
    return ClientIfcBase::getStateText(AgentIfc::convertToVPNState(state), AgentIfc::convertToVPNSubState(subState),
                                       env, host);
}

inline ROUTE Route(const char* address, unsigned char prefix)
{
    ROUTE route{};
    long rc = 0;
    CIPAddr parsed(rc, address);
    EXPECT_EQ(0, rc) << address;
    std::memcpy(route.address, parsed.getAddressBytes(), parsed.isIPv6() ? 16 : 4);
    route.addressKind = parsed.isIPv6() ? 1 : 0;
    route.prefixLength = prefix;
    return route;
}

inline DYN_ROUTE DynamicRoute(const char* address, unsigned char prefix, const char* hosts)
{
    DYN_ROUTE route{};
    route.route = Route(address, prefix);
    // strncpy adds no terminator when the text fills the space. Copying one byte less than the
    // size into a zeroed struct keeps the last byte zero, so an overlong name is cut but still
    // ends.
    std::strncpy(route.hostName, hosts, sizeof(route.hostName) - 1);
    return route;
}

// Any source port; the destination range and network as given.
inline FW_RULE Rule(FW_Interface interface, FW_Permission permission, FW_Protocol protocol, uint16_t dstStart,
                    uint16_t dstEnd, const char* address, uint32_t prefix)
{
    // The zeroed struct also supplies the terminator for the destination address copied below.
    FW_RULE rule{};
    rule.interface = interface;
    rule.permission = permission;
    rule.protocol = protocol;
    rule.srcPortStart = 0;
    rule.srcPortEnd = 65535;
    rule.dstPortStart = dstStart;
    rule.dstPortEnd = dstEnd;
    std::strncpy(rule.dstAddress, address, sizeof(rule.dstAddress) - 1);
    rule.dstPrefixLength = prefix;
    return rule;
}

// A session as a gateway with split tunnelling would describe it.
inline std::unique_ptr<CSessionInfoTlv> FullSessionInfo()
{
    long rc = 0;
    CSessionInfoTlv info(rc);
    info.setClientIPv4Addr("192.0.2.10");
    info.setClientIPv6Addr("2001:db8::10");
    info.setSGAddr("198.51.100.1");
    info.setSGHostName("vpn.example.test");
    info.setProxyIPAddr("192.0.2.99");
    info.setProxyHostName("proxy.example.test");
    info.setProxyPort(8080);
    info.SetTunnelingMode(ADDR_FAMILY_IPV4, TUNNELING_MODE_SPLIT_INCLUDE);
    info.SetTunnelingMode(ADDR_FAMILY_IPV6, TUNNELING_MODE_NOT_APPLICABLE);
    info.SetDynamicSplitTunDomains(DYN_SPLIT_TUN_INCLUDE, "intranet.example.test");
    info.AddSecureRoute(ADDR_FAMILY_IPV4, Route("10.1.0.0", 16), false);
    info.AddSecureRoute(ADDR_FAMILY_IPV4, Route("172.16.0.0", 12), false);
    info.AddDynamicSecureRoute(ADDR_FAMILY_IPV4, DynamicRoute("10.9.8.7", 32, "wiki.example.test"), false);
    info.AddSecureRoute(ADDR_FAMILY_IPV6, Route("2001:db8:1::", 48), false);
    info.AddNonsecureRoute(ADDR_FAMILY_IPV4, Route("192.168.1.0", 24), false);
    info.AddDynamicNonsecureRoute(ADDR_FAMILY_IPV6, DynamicRoute("2001:db8:ff::1", 128, "cdn.example.test"), false);
    // Deliberately unlike the routes listed above, which are three secure ones for IPv4 and one
    // for IPv6, so a test can tell the applied count from the length of the list.
    info.SetAppliedSecureRouteCount(ADDR_FAMILY_IPV4, 5);
    info.SetAppliedSecureRouteCount(ADDR_FAMILY_IPV6, 2);
    info.AddFwRule(Rule(FW_INTERFACE_PUBLIC, FW_PERMISSION_ALLOW, FW_PROTOCOL_TCP, 443, 443, "10.0.0.0", 8));
    info.AddFwRule(Rule(FW_INTERFACE_PRIVATE, FW_PERMISSION_DENY, FW_PROTOCOL_UDP, 1000, 2000, "192.0.2.0", 24));
    // Two separate bits, giving 9.
    info.SetClientOperatingMode(1 | 8);
    info.SetAlwaysOnVPN(ALWAYS_ON_VPN_ON);
    info.SetDAPUserMessage("Access limited by policy");
    info.SetAdministrativeDomain("Corp");
    info.SetProfileName("Example Profile");
    return Received<CSessionInfoTlv>(info);
}
