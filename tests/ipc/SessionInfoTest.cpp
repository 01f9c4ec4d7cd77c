// The agent's session description: its attribute table, the two-phase route
// and firewall-rule lists over records built here byte by byte, and the
// session commands.
#include <gtest/gtest.h>

#include <cstring>

#include "IpcTestSupport.h"
#include "MessageTable.h"
#include "ipc/CSessionCommandTlv.h"
#include "ipc/CSessionInfoTlv.h"

namespace {
using M = CSessionInfoTlv;

// The last two header arguments, 8 and 16, mark the frame as a session description. The body's
// length goes into a 16-bit field, so a body above 65535 bytes would wrap in the cast and no
// longer agree with its header.
Frame SessionInfoFrame(const Bytes& body)
{
    return FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 8, 16), body}));
}

// The class has only the received-frame constructor: the agent side builds on
// an empty received body.
std::unique_ptr<M> EmptySessionInfo()
{
    // A frame with a zero-length body still passes the constructor, which lets the setter tests
    // start from it. The frame is released when this helper returns while the message lives on, so
    // callers work with the message alone.
    Frame empty = SessionInfoFrame({});
    // Starting at -1 makes a constructor that forgets to write its result code fail the check for
    // 0. The other tests here that build a message do the same.
    long rc = -1;
    auto m = std::make_unique<M>(rc, *empty);
    EXPECT_EQ(0, rc);
    return m;
}

// The getter and its arguments are copied into the returned check, which runs after this call has
// ended. T is deduced from the getter and again from the expected value, and both must agree, so a
// plain 3 for an unsigned short getter would not compile without its cast.
template <typename T>
std::function<void(const M&)> ReadsFor(long (M::*get)(ADDR_FAMILY, T&) const, ADDR_FAMILY family, T expected)
{
    return [=](const M& m) {
        // Starts from zero, so a getter that reports success without writing anything is caught by
        // the nonzero values the rows expect.
        T value{};
        EXPECT_EQ(0, (m.*get)(family, value));
        EXPECT_EQ(expected, value);
    };
}

// Route record bytes: 16 address bytes, kind, prefix length.
Bytes RouteBytes(std::initializer_list<unsigned char> address, unsigned char kind, unsigned char prefix)
{
    // The resize pads a short IPv4 address with zeros to the fixed 16 bytes: {10, 1, 0, 0} with
    // kind 0 and prefix 16 becomes 0A 01, fourteen zeros, 00 and 10, 18 bytes together. An address
    // list longer than 16 bytes would be cut.
    Bytes b(address);
    b.resize(16, 0);
    b.push_back(kind);
    b.push_back(prefix);
    return b;
}
Bytes Padded(const std::string& text, size_t width)
{
    Bytes b(text.begin(), text.end());
    b.resize(width, 0);
    return b;
}

TEST(CSessionInfoTlv, AttributeTable)
{
    // Each row pairs a setter with the exact element it must add and a check of the getter.
    // Element carries a payload after a four-byte head, while Basic packs a 16-bit value into the
    // head itself, so the 32-bit operating mode 0x101 needs a little-endian payload. Text includes
    // the closing NUL, so even the empty proxy address takes one byte. Row 15 writes with
    // ADDR_FAMILY_ANY and reads with ADDR_FAMILY_IPV4, because both resolve to the same attribute.
    const std::vector<Row<M>> rows = {
        {"1 client IPv4", [](M& m) { return m.setClientIPv4Addr("10.0.0.5"); }, Element(1, Text("10.0.0.5")),
         Reads(&M::getClientIPv4Addr, std::string("10.0.0.5"))},
        {"2 client IPv6", [](M& m) { return m.setClientIPv6Addr(std::string("fd00::5")); },
         Element(2, Text("fd00::5")), Reads(&M::getClientIPv6Addr, std::string("fd00::5"))},
        {"3 gateway address", [](M& m) { return m.setSGAddr("192.0.2.1"); }, Element(3, Text("192.0.2.1")),
         Reads(&M::getSGAddr, std::string("192.0.2.1"))},
        {"4 gateway host", [](M& m) { return m.setSGHostName("vpn.example"); }, Element(4, Text("vpn.example")),
         Reads(&M::getSGHostName, std::string("vpn.example"))},
        {"5 proxy address", [](M& m) { return m.setProxyIPAddr(""); }, Element(5, Text("")),
         Reads(&M::getProxyIPAddr, std::string())},
        {"6 proxy host", [](M& m) { return m.setProxyHostName("proxy"); }, Element(6, Text("proxy")),
         Reads(&M::getProxyHostName, std::string("proxy"))},
        {"7 proxy port", [](M& m) { return m.setProxyPort(8080); }, Basic(7, 8080),
         ReadsValue(&M::getProxyPort, static_cast<unsigned short>(8080))},
        {"8 IPv4 tunnelling", [](M& m) { return m.SetTunnelingMode(ADDR_FAMILY_IPV4, TUNNELING_MODE_SPLIT_INCLUDE); },
         Basic(8, 1), ReadsFor(&M::GetTunnelingMode, ADDR_FAMILY_IPV4, TUNNELING_MODE_SPLIT_INCLUDE)},
        {"9 IPv6 tunnelling", [](M& m) { return m.SetTunnelingMode(ADDR_FAMILY_IPV6, TUNNELING_MODE_DROP_ALL); },
         Basic(9, 4), ReadsFor(&M::GetTunnelingMode, ADDR_FAMILY_IPV6, TUNNELING_MODE_DROP_ALL)},
        {"14 inclusion domains",
         [](M& m) { return m.SetDynamicSplitTunDomains(DYN_SPLIT_TUN_INCLUDE, "in.example"); },
         Element(14, Text("in.example")),
         [](const M& m) {
             // The type argument picks the attribute, DYN_SPLIT_TUN_INCLUDE number 14 and
             // DYN_SPLIT_TUN_EXCLUDE number 21. ReadsFor passes an address family instead, so
             // these two rows bring their own lambda.
             std::string d;
             EXPECT_EQ(0, m.GetDynamicSplitTunDomains(DYN_SPLIT_TUN_INCLUDE, d));
             EXPECT_EQ("in.example", d);
         }},
        {"15 applied IPv4 secure", [](M& m) { return m.SetAppliedSecureRouteCount(ADDR_FAMILY_ANY, 3); },
         Basic(15, 3), ReadsFor(&M::GetAppliedSecureRouteCount, ADDR_FAMILY_IPV4, static_cast<unsigned short>(3))},
        {"16 applied IPv6 secure", [](M& m) { return m.SetAppliedSecureRouteCount(ADDR_FAMILY_IPV6, 1); },
         Basic(16, 1), ReadsFor(&M::GetAppliedSecureRouteCount, ADDR_FAMILY_IPV6, static_cast<unsigned short>(1))},
        {"21 exclusion domains",
         [](M& m) { return m.SetDynamicSplitTunDomains(DYN_SPLIT_TUN_EXCLUDE, "out.example"); },
         Element(21, Text("out.example")),
         [](const M& m) {
             // Row 14 is set earlier on the same message, so a getter that mixed up the two types
             // would return "in.example" here.
             std::string d;
             EXPECT_EQ(0, m.GetDynamicSplitTunDomains(DYN_SPLIT_TUN_EXCLUDE, d));
             EXPECT_EQ("out.example", d);
         }},
        {"22 applied IPv4 non-secure", [](M& m) { return m.SetAppliedNonsecureRouteCount(ADDR_FAMILY_IPV4, 2); },
         Basic(22, 2),
         ReadsFor(&M::GetAppliedNonsecureRouteCount, ADDR_FAMILY_IPV4, static_cast<unsigned short>(2))},
        {"23 applied IPv6 non-secure", [](M& m) { return m.SetAppliedNonsecureRouteCount(ADDR_FAMILY_IPV6, 5); },
         Basic(23, 5),
         ReadsFor(&M::GetAppliedNonsecureRouteCount, ADDR_FAMILY_IPV6, static_cast<unsigned short>(5))},
        {"24 operating mode", [](M& m) { return m.SetClientOperatingMode(0x101); }, Element(24, LE32(0x101)),
         ReadsValue(&M::GetClientOperatingMode, 0x101u)},
        {"25 invoked by", [](M& m) { return m.SetInvokedByCode("gui"); }, Element(25, Text("gui")),
         Reads(&M::GetInvokedByCode, std::string("gui"))},
        {"26 quarantine", [](M& m) { return m.SetQuarantineState(QUARANTINE_STATE_QUARANTINED); }, Basic(26, 1),
         ReadsValue(&M::GetQuarantineState, QUARANTINE_STATE_QUARANTINED)},
        {"27 Always On", [](M& m) { return m.SetAlwaysOnVPN(ALWAYS_ON_VPN_ON); }, Basic(27, 1),
         ReadsValue(&M::GetAlwaysOnVPN, ALWAYS_ON_VPN_ON)},
        {"28 access-policy message", [](M& m) { return m.SetDAPUserMessage("Welcome"); },
         Element(28, Text("Welcome")), Reads(&M::GetDAPUserMessage, std::string("Welcome"))},
        {"30 protocol", [](M& m) { return m.SetVpnProtocol(PROTOCOL_TYPE_IPSEC); }, Basic(30, 2),
         ReadsValue(&M::GetVpnProtocol, PROTOCOL_TYPE_IPSEC)},
        {"31 administrative domain", [](M& m) { return m.SetAdministrativeDomain("corp"); },
         Element(31, Text("corp")), Reads(&M::GetAdministrativeDomain, std::string("corp"))},
        {"32 profile", [](M& m) { return m.SetProfileName("p.xml"); }, Element(32, Text("p.xml")),
         Reads(&M::GetProfileName, std::string("p.xml"))},
        {"33 connect script", [](M& m) { return m.SetOnConnectScriptName("OnConnect.sh"); },
         Element(33, Text("OnConnect.sh")), Reads(&M::GetOnConnectScriptName, std::string("OnConnect.sh"))},
        {"34 disconnect script", [](M& m) { return m.SetOnDisconnectScriptName("OnDisconnect.sh"); },
         Element(34, Text("OnDisconnect.sh")),
         Reads(&M::GetOnDisconnectScriptName, std::string("OnDisconnect.sh"))},
        {"35 scope", [](M& m) { return m.SetSessionInfoScope(M::SESSION_INFO_SCOPE_MGMT_TUNNEL); }, Basic(35, 1),
         ReadsValue(&M::GetSessionInfoScope, M::SESSION_INFO_SCOPE_MGMT_TUNNEL)},
        {"36 display name cut at its NUL",
         [](M& m) { return m.SetSGFriendlyHostName(std::string("Head\0Office", 11)); }, Element(36, Text("Head")),
         Reads(&M::GetSGFriendlyHostName, std::string("Head"))},
        {"37 logout URL", [](M& m) { return m.SetExternalSSOLogoutUrl("https://idp/logout"); },
         Element(37, Text("https://idp/logout")),
         Reads(&M::GetExternalSSOLogoutUrl, std::string("https://idp/logout"))},
    };
    // The rows share this one message, so the header's length field must equal the sum of their
    // elements, which BodySize works out from the rows.
    auto built = EmptySessionInfo();
    CheckTable(*built, rows, Header(BodySize(rows), 0, 0, 0, 8, 16));
}

TEST(CSessionInfoTlv, RefusalsAndPresets)
{
    auto m = EmptySessionInfo();
    // One shared message lets the single count check below prove for the whole list that a refused
    // call adds nothing. These five setters turn an empty text away although setProxyIPAddr
    // accepts one, so the rule belongs to the setter and not to texts in general.
    const std::function<long()> refused[] = {
        [&] { return m->SetDAPUserMessage(""); },          [&] { return m->SetAdministrativeDomain(""); },
        [&] { return m->SetProfileName(""); },             [&] { return m->SetOnConnectScriptName(""); },
        [&] { return m->SetOnDisconnectScriptName(""); },  [&] { return m->setSGHostName(nullptr); },
        [&] { return m->SetInvokedByCode(static_cast<const char*>(nullptr)); },
        [&] { return m->SetDynamicSplitTunDomains(static_cast<DYN_SPLIT_TUN_TYPE>(2), "x"); },
    };
    for (const auto& set : refused)
        EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, set());
    // The value is stored with its NUL, so 65535 characters need 65536 bytes, one more than the
    // 16-bit length field can express. That has its own error code, apart from a bad parameter.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m->setSGAddr(std::string(65535, 'a')));
    EXPECT_EQ(0u, m->GetAttributeCount());

    // Missing values: these write 0, the others leave the variable alone.
    TUNNELING_MODE mode = TUNNELING_MODE_BYPASS_ALL;
    // The variables start at something other than a preset would give, so both outcomes are
    // visible: a written 0 replaces the quarantined state, while an untouched variable keeps its
    // start value.
    QUARANTINE_STATE quarantine = QUARANTINE_STATE_QUARANTINED;
    ALWAYS_ON_VPN alwaysOn = ALWAYS_ON_VPN_ON;
    M::SESSION_INFO_SCOPE scope = M::SESSION_INFO_SCOPE_MGMT_TUNNEL;
    unsigned short applied = 9, port = 443;
    ConnectProtocolType protocol = PROTOCOL_TYPE_SSL;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->GetTunnelingMode(ADDR_FAMILY_IPV6, mode));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->GetQuarantineState(quarantine));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->GetAlwaysOnVPN(alwaysOn));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->GetSessionInfoScope(scope));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->GetAppliedNonsecureRouteCount(ADDR_FAMILY_IPV4, applied));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->getProxyPort(port));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m->GetVpnProtocol(protocol));
    // A caller that drops the return code still gets a defined meaning here, since tunnel-all, no
    // quarantine, Always On off and the user tunnel are the values behind 0.
    EXPECT_EQ(TUNNELING_MODE_TUNNEL_ALL, mode);
    EXPECT_EQ(QUARANTINE_STATE_NONE, quarantine);
    EXPECT_EQ(ALWAYS_ON_VPN_OFF, alwaysOn);
    EXPECT_EQ(M::SESSION_INFO_SCOPE_USER_TUNNEL, scope);
    EXPECT_EQ(0, applied);
    // For these two getters the variable holds just what the caller had put there, so the return
    // code must be checked before either value is used.
    EXPECT_EQ(443, port);
    EXPECT_EQ(PROTOCOL_TYPE_SSL, protocol);
}

// Which attribute each route adder uses, by family: IPv6 the second of the
// pair, every other family the first.
TEST(CSessionInfoTlv, RouteAddersPickTheAttributeByFamily)
{
    // Zeroed records are enough because the adders are judged by attribute number and the contents
    // are not looked at. The lambdas below refer to both records, so these must stay alive until
    // the loop ends.
    ROUTE route{};
    DYN_ROUTE dyn{};
    struct Case {
        const char* what;
        std::function<long(M&)> add;
        unsigned number;
    };
    // The last argument, the size check, is true in some rows and false in others, and the number
    // does not depend on it. ADDR_FAMILY_ANY and ADDR_FAMILY_NONE land on the first of their pair,
    // 10 and 17. A firewall rule has no family and so a single attribute.
    const Case cases[] = {
        {"secure any", [&](M& m) { return m.AddSecureRoute(ADDR_FAMILY_ANY, route, false); }, 10},
        {"secure v4", [&](M& m) { return m.AddSecureRoute(ADDR_FAMILY_IPV4, route, true); }, 10},
        {"secure v6", [&](M& m) { return m.AddSecureRoute(ADDR_FAMILY_IPV6, route, false); }, 11},
        {"dynamic secure v4", [&](M& m) { return m.AddDynamicSecureRoute(ADDR_FAMILY_IPV4, dyn, false); }, 12},
        {"dynamic secure v6", [&](M& m) { return m.AddDynamicSecureRoute(ADDR_FAMILY_IPV6, dyn, true); }, 13},
        {"non-secure none", [&](M& m) { return m.AddNonsecureRoute(ADDR_FAMILY_NONE, route, false); }, 17},
        {"non-secure v6", [&](M& m) { return m.AddNonsecureRoute(ADDR_FAMILY_IPV6, route, false); }, 18},
        {"dynamic non-secure v4", [&](M& m) { return m.AddDynamicNonsecureRoute(ADDR_FAMILY_IPV4, dyn, false); }, 19},
        {"dynamic non-secure v6", [&](M& m) { return m.AddDynamicNonsecureRoute(ADDR_FAMILY_IPV6, dyn, false); }, 20},
        {"firewall rule", [&](M& m) { return m.AddFwRule(FW_RULE{}); }, 29},
    };
    for (const Case& c : cases) {
        // A new message per case puts the element just added at the very start of the body, where
        // the number is read from.
        auto m = EmptySessionInfo();
        ASSERT_EQ(0, c.add(*m)) << c.what;
        const Bytes body = BodyBytes(*m);
        // An element has a four-byte head, so a shorter body means nothing was added. The
        // assertion stops the test before the slice below could run past the end.
        ASSERT_GE(body.size(), 4u);
        // The number is sent high byte first, so 11 reads 00 0B. A basic value has the top bit set
        // and would fail this comparison, which shows that the records travel as payload elements.
        EXPECT_EQ(BE16(c.number), Bytes(body.begin(), body.begin() + 2)) << c.what;
    }
}

// Three IPv4 secure routes from the agent: ask for the size, then read.
TEST(CSessionInfoTlv, SecureRoutesTwoPhase)
{
    const Bytes r1 = RouteBytes({10, 1, 0, 0}, 0, 16);
    const Bytes r2 = RouteBytes({192, 168, 7, 0}, 0, 24);
    // An IPv6 record, fd00::1/128 with kind 1, goes into attribute 11 and also into attribute 10.
    // The list is chosen by attribute number alone, so the IPv4 query must return it unaltered as
    // its third route.
    const Bytes r3 = RouteBytes({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1, 128);
    // Elements 24 and 11 sit between the routes, so the reader has to step over them and still
    // deliver the three number 10 records in wire order.
    Frame frame = SessionInfoFrame(Concat({Element(10, r1), Element(24, LE32(1)), Element(10, r2), Element(11, r3),
                                           Element(10, r3)}));
    long rc = -1;
    M info(rc, *frame);
    ASSERT_EQ(0, rc);

    // A null buffer with size 0 is the size question. The answer is 8 + 3 * 18 = 62, reported as
    // an insufficient buffer because no routes were delivered.
    unsigned size = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, info.GetSecureRoutes(ADDR_FAMILY_IPV4, nullptr, size));
    EXPECT_EQ(62u, size);
    // The 0xEE fill sets unwritten bytes apart from the zeros expected inside the addresses.
    Bytes out(size, 0xEE);
    EXPECT_EQ(0, info.GetSecureRoutes(ADDR_FAMILY_IPV4, reinterpret_cast<ROUTES_STATUS*>(out.data()), size));
    EXPECT_EQ(62u, size);
    // The count takes two bytes and the packed 18-byte records follow at offset 2, ending at 2 +
    // 54 = 56. The required size is reckoned from 8 bytes, so six bytes are left behind the last
    // record; offsets must not be derived from the size formula.
    EXPECT_EQ(LE16(3), Bytes(out.begin(), out.begin() + 2));
    EXPECT_EQ(r1, Bytes(out.begin() + 2, out.begin() + 20));
    EXPECT_EQ(r2, Bytes(out.begin() + 20, out.begin() + 38));
    EXPECT_EQ(r3, Bytes(out.begin() + 38, out.begin() + 56));
    // Reading through the struct ties its layout to the bytes checked above: the kind is byte 16
    // and the prefix byte 17 of a record. Padding between the members or records would break this.
    const auto* routes = reinterpret_cast<const ROUTES_STATUS*>(out.data());
    EXPECT_EQ(24, routes->routes[1].prefixLength);
    EXPECT_EQ(1, routes->routes[2].addressKind);

    // A buffer one record short: the needed size again, never a partial success.
    size = 44;
    // 44 is 8 + 2 * 18, room for two of the three routes. The size is both input and output, so
    // the caller finds 62 in it and can allocate and retry.
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER,
              info.GetSecureRoutes(ADDR_FAMILY_IPV4, reinterpret_cast<ROUTES_STATUS*>(out.data()), size));
    EXPECT_EQ(62u, size);
    size = 4;
    // Null goes with size 0. A claim of four bytes with no buffer behind it is a contradiction, so
    // it is refused and not taken as a size question.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, info.GetSecureRoutes(ADDR_FAMILY_IPV4, nullptr, size));

    // The IPv6 list has one route; no non-secure routes: the bare header, count 0.
    size = 0;
    // The size was set back to 0 first because the earlier calls left a nonzero value, which is
    // refused together with a null buffer. One record gives 8 + 18 = 26.
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, info.GetSecureRoutes(ADDR_FAMILY_IPV6, nullptr, size));
    EXPECT_EQ(26u, size);
    size = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, info.GetNonsecureRoutes(ADDR_FAMILY_IPV4, nullptr, size));
    EXPECT_EQ(8u, size);
    // An empty list is read with the same two calls as a full one, so callers need no separate
    // branch for it.
    Bytes none(size, 0xEE);
    EXPECT_EQ(0, info.GetNonsecureRoutes(ADDR_FAMILY_IPV4, reinterpret_cast<ROUTES_STATUS*>(none.data()), size));
    EXPECT_EQ(0, reinterpret_cast<ROUTES_STATUS*>(none.data())->count);
}

// A body with no elements answers like one without matching records: the
// size is always handed back and the count is set.
TEST(CSessionInfoTlv, EmptyBodyStillAnswersTheSizeAndCount)
{
    auto m = EmptySessionInfo();
    unsigned size = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, m->GetDynamicNonsecureRoutes(ADDR_FAMILY_IPV6, nullptr, size));
    EXPECT_EQ(8u, size);
    size = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, m->GetFwRules(nullptr, size));
    // The firewall list has a smaller header than the route lists, 4 bytes against 8.
    EXPECT_EQ(4u, size);
    Bytes out(size, 0xEE);
    EXPECT_EQ(0, m->GetFwRules(reinterpret_cast<FW_RULES_STATUS*>(out.data()), size));
    // The 0xEE fill would read as a nonzero count, so this 0 was written by the call.
    EXPECT_EQ(0, reinterpret_cast<FW_RULES_STATUS*>(out.data())->count);
}

// Record elements of another length are refused whole, whichever way they
// differ; an over-long one must not look like "give me a bigger buffer".
TEST(CSessionInfoTlv, RecordOfTheWrongLengthIsRefused)
{
    // 17 and 19 bytes lie on either side of the required 18, and a basic element has no payload to
    // copy from.
    const struct {
        const char* what;
        Bytes element;
    } cases[] = {
        {"short route", Element(17, Bytes(17, 0xAB))},
        {"long route", Element(17, Bytes(19, 0xAB))},
        {"basic element", Basic(17, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The well-formed route comes first, so the reader has already met one good record when it
        // reaches the wrong one, and the call must fail all the same.
        Frame frame = SessionInfoFrame(Concat({Element(17, RouteBytes({1, 2, 3, 4}, 0, 32)), c.element}));
        long rc = -1;
        M info(rc, *frame);
        ASSERT_EQ(0, rc);
        unsigned size = 0;
        // The size question counts matching elements without judging their length: two of number
        // 17 give 8 + 2 * 18 = 44. The wrong length comes to light in the read.
        EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, info.GetNonsecureRoutes(ADDR_FAMILY_IPV4, nullptr, size));
        EXPECT_EQ(44u, size);
        Bytes out(size, 0xEE);
        const long result = info.GetNonsecureRoutes(ADDR_FAMILY_IPV4, reinterpret_cast<ROUTES_STATUS*>(out.data()), size);
        EXPECT_NE(0, result);
        // A caller that enlarges its buffer on this code and tries again would never finish,
        // because no buffer size turns 19 bytes into an 18-byte record.
        EXPECT_NE(TLV_ERROR_INSUFFICIENT_BUFFER, result);
        // The second slot covers bytes 20 to 37 and held 0xEE before the call, so zeros show that
        // the getter cleared it and left no part of the wrong record behind.
        EXPECT_EQ(Bytes(18, 0), Bytes(out.begin() + 20, out.begin() + 38)); // never half-filled
    }
}

// Dynamic routes and firewall rules carry fixed text fields; a peer that fills
// them to the brim still yields terminated text.
TEST(CSessionInfoTlv, DynamicRoutesAndFirewallRules)
{
    const Bytes route = RouteBytes({172, 16, 0, 0}, 0, 12);
    const Bytes dyn = Concat({route, Padded("intranet.example", 100)});
    // Exactly 100 bytes of text leave no NUL in the record as sent, so reading hostName as a C
    // string would run on into the following bytes unless the getter terminates it.
    const Bytes fullDyn = Concat({route, Bytes(100, 'x')});
    // Three 32-bit values (12), four 16-bit ports (8), a 64-byte address text and a 32-bit prefix
    // length (4) make 88 bytes, with the numbers little-endian. The source ports run from 1024 to
    // 65535, followed by 443 to 443.
    const Bytes rule = Concat({LE32(2), LE32(1), LE32(1), LE16(1024), LE16(65535), LE16(443), LE16(443),
                               Padded("198.51.100.0", 64), LE32(24)});
    const Bytes fullRule = Concat({LE32(1), LE32(2), LE32(4), LE16(0), LE16(0), LE16(0), LE16(0), Bytes(64, 'y'),
                                   LE32(0)});
    // A slip in the byte lists above stops here instead of surfacing later as a refused element.
    ASSERT_EQ(118u, dyn.size());
    ASSERT_EQ(88u, rule.size());
    // Routes and rules alternate, so each getter must collect its own number and step over the
    // other.
    Frame frame = SessionInfoFrame(
        Concat({Element(12, dyn), Element(29, rule), Element(12, fullDyn), Element(29, fullRule)}));
    long rc = -1;
    M info(rc, *frame);
    ASSERT_EQ(0, rc);

    unsigned size = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, info.GetDynamicSecureRoutes(ADDR_FAMILY_IPV4, nullptr, size));
    EXPECT_EQ(8u + 2 * 118, size);
    Bytes routes(size);
    ASSERT_EQ(0, info.GetDynamicSecureRoutes(ADDR_FAMILY_IPV4, reinterpret_cast<DYN_ROUTES_STATUS*>(routes.data()),
                                             size));
    const auto* dr = reinterpret_cast<const DYN_ROUTES_STATUS*>(routes.data());
    EXPECT_EQ(2, dr->count);
    // The first record has room for its NUL and comes back byte for byte in bytes 2 to 119. The
    // second is not compared this way because termination alters it.
    EXPECT_EQ(dyn, Bytes(routes.begin() + 2, routes.begin() + 120));
    EXPECT_STREQ("intranet.example", dr->routes[0].hostName);
    // The last byte of the 100-byte field becomes the NUL, so 99 of the received characters
    // remain.
    EXPECT_EQ(std::string(99, 'x'), dr->routes[1].hostName);

    size = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, info.GetFwRules(nullptr, size));
    EXPECT_EQ(4u + 2 * 88, size);
    Bytes rules(size);
    ASSERT_EQ(0, info.GetFwRules(reinterpret_cast<FW_RULES_STATUS*>(rules.data()), size));
    const auto* fr = reinterpret_cast<const FW_RULES_STATUS*>(rules.data());
    EXPECT_EQ(2, fr->count);
    // Rules begin at offset 4, not at 2 as routes do, so the first one ends before byte 92.
    EXPECT_EQ(rule, Bytes(rules.begin() + 4, rules.begin() + 92));
    EXPECT_EQ(FW_INTERFACE_PRIVATE, fr->rules[0].interface);
    EXPECT_EQ(65535, fr->rules[0].srcPortEnd);
    EXPECT_STREQ("198.51.100.0", fr->rules[0].dstAddress);
    EXPECT_EQ(24u, fr->rules[0].dstPrefixLength);
    // The 64-byte address is treated like the host name: 63 characters stay and the NUL takes the
    // last place.
    EXPECT_EQ(std::string(63, 'y'), fr->rules[1].dstAddress);
}

// The route adders may ask for the frame-size check: a frame of exactly
// 65535 bytes is accepted, one byte more is refused and changes nothing.
TEST(CSessionInfoTlv, CheckedRouteAddKeepsTheFrameWithinLimits)
{
    ROUTE route{};
    auto full = EmptySessionInfo();
    // Header 26, filler element 4 + n, route element 4 + 18: 65535 in all.
    ASSERT_EQ(0, full->addVectorValue(100, Bytes(65535 - 26 - 4 - 4 - 18, 0)));
    // The filler holds 65483 bytes and brings the frame to 65513; the 22 bytes of this route take
    // it exactly to the limit.
    EXPECT_EQ(0, full->AddSecureRoute(ADDR_FAMILY_IPV4, route, true));
    // Another 22 bytes would make 65557. The final true is what asks for the check in these calls.
    EXPECT_EQ(TLV_ERROR_IPC_MSG_MAX_SIZE_EXCEEDED, full->AddNonsecureRoute(ADDR_FAMILY_IPV4, route, true));
    // The filler and the first route are still there, and the refused one left no element behind.
    EXPECT_EQ(2u, full->GetAttributeCount());
}

TEST(CSessionInfoTlv, TheLibrarysRequestIsEmpty)
{
    long rc = -1;
    M request(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    // The request has all ones in the header's second field, where the agent's frames above carry
    // 0. With a body length of 0, the type and id alone say what is wanted.
    EXPECT_EQ(Header(0, ~uint64_t{0}, 0, 0, 8, 16), FrameBytes(FrameOf(request).get()));
}

TEST(CSessionCommandTlv, CommandsAndTheirChecks)
{
    for (IPC_MESSAGE_ID id : {IPC_MSG_CMD_RESETSTATS, IPC_MSG_CMD_DISCONNECT}) {
        long rc = -1;
        CSessionCommandTlv command(rc, id);
        ASSERT_EQ(0, rc);
        Frame frame = FrameOf(command);
        EXPECT_EQ(Header(0, 0, 0, 0, 6, static_cast<uint8_t>(id)), FrameBytes(frame.get()));
        // The receiving constructor is told which command to expect and gets the frame just built,
        // so both directions must agree on the id.
        CSessionCommandTlv received(rc, *frame, id);
        EXPECT_EQ(0, rc);
    }
    long rc = -1;
    // IPC_MSG_STATE is a message id but not a session command. A constructor returns nothing, so
    // the refusal comes back through rc.
    CSessionCommandTlv wrong(rc, IPC_MSG_STATE);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
}
} // namespace
