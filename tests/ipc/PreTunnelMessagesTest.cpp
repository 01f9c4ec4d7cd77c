// The downloader arguments and the pre-tunnel notices: their attribute
// tables, id checks and the MAC-address map.
#include <gtest/gtest.h>

#include <functional>

#include "CapturingLogSink.h"
#include "MessageTable.h"
#include "ipc/CDnldrArgsTlv.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"

namespace {
using Dnldr = CDnldrArgsTlv;
using Notice = CNotifyAgentPreTunnelTlv;

// The golden elements are joined in row order and compared byte for byte with the frame, so the
// table also fixes that setters append their elements in the order they are called. A row can be
// moved or added freely, because its setter and its expected bytes move together.
TEST(CDnldrArgsTlv, AttributeTable)
{
    // The setters of rows 30 and 31 capture these two descriptions by reference and run twice,
    // once on the sizing message and once on the built one. Both objects must therefore outlive
    // the table and stay unchanged until CheckTable returns.
    CCertificateInfoTlv client;
    ASSERT_EQ(0, client.SetThumbprint("ab"));
    CCertificateInfoTlv signing;
    ASSERT_EQ(0, signing.SetCertStore(4u));
    // Text rows expect a trailing NUL inside the element, so the empty address of row 29 still
    // travels as one zero byte. The enum rows expect four little-endian bytes, while the two flags
    // and the proxy type are expected through Basic, which carries the value without a length of
    // its own.
    const std::vector<Row<Dnldr>> rows = {
        TextRow<Dnldr>("1 config", 1, &Dnldr::SetConfigXml, &Dnldr::GetConfigXml, "<config/>"),
        TextRow<Dnldr>("2 token", 2, &Dnldr::SetSessionToken, &Dnldr::GetSessionToken, "t0k"),
        TextRow<Dnldr>("3 session", 3, &Dnldr::SetSessionID, &Dnldr::GetSessionID, "s1"),
        TextRow<Dnldr>("4 url", 4, &Dnldr::SetGatewayURL, &Dnldr::GetGatewayURL, "https://gw"),
        TextRow<Dnldr>("5 base", 5, &Dnldr::SetBaseURI, &Dnldr::GetBaseURI, "/base"),
        TextRow<Dnldr>("6 server hash", 6, &Dnldr::SetServerCertHash, &Dnldr::GetServerCertHash, "AA"),
        TextRow<Dnldr>("7 client hash", 7, &Dnldr::SetClientCertHash, &Dnldr::GetClientCertHash, "BB"),
        TextRow<Dnldr>("8 modules", 8, &Dnldr::SetOptionalModules, &Dnldr::GetOptionalModules, "posture"),
        TextRow<Dnldr>("9 profile", 9, &Dnldr::SetProfileURI, &Dnldr::GetProfileURI, "/p.xml"),
        TextRow<Dnldr>("10 profile hash", 10, &Dnldr::SetProfileHash, &Dnldr::GetProfileHash, "CC"),
        TextRow<Dnldr>("11 l10n", 11, &Dnldr::SetL10nURI, &Dnldr::GetL10nURI, "/l10n"),
        TextRow<Dnldr>("12 cookie", 12, &Dnldr::SetCfgCookie, &Dnldr::GetCfgCookie, "cfg"),
        {"13 connection type", [](Dnldr& m) { return m.SetConnectionType(PROTOCOL_TYPE_SSL); }, Element(13, LE32(1)),
         ReadsValue(&Dnldr::GetConnectionType, PROTOCOL_TYPE_SSL)},
        {"14 state", [](Dnldr& m) { return m.SetTunnelState(static_cast<STATE>(7)); }, Element(14, LE32(7)),
         ReadsValue(&Dnldr::GetTunnelState, static_cast<STATE>(7))},
        {"15 mode", [](Dnldr& m) { return m.SetOperatingMode(DNLDR_OPERATING_MODE_STANDARD); }, Element(15, LE32(1)),
         ReadsValue(&Dnldr::GetOperatingMode, DNLDR_OPERATING_MODE_STANDARD)},
        {"17 determine proxy", [](Dnldr& m) { return m.SetDetermineProxy(true); }, Basic(17, 1),
         ReadsValue(&Dnldr::GetDetermineProxy, true)},
        TextRow<Dnldr>("18 proxy string", 18, &Dnldr::SetProxyString, &Dnldr::GetProxyString, "DIRECT"),
        TextRow<Dnldr>("19 host", 19, &Dnldr::SetProxyHost, &Dnldr::GetProxyHost, "p"),
        TextRow<Dnldr>("20 port", 20, &Dnldr::SetProxyPort, &Dnldr::GetProxyPort, "3128"),
        TextRow<Dnldr>("21 realm", 21, &Dnldr::SetProxyRealm, &Dnldr::GetProxyRealm, "R"),
        {"22 proxy type", [](Dnldr& m) { return m.SetProxyType(1); }, Basic(22, 1),
         ReadsValue(&Dnldr::GetProxyType, static_cast<unsigned short>(1))},
        TextRow<Dnldr>("23 message", 23, &Dnldr::SetProxyMessage, &Dnldr::GetProxyMessage, "M"),
        TextRow<Dnldr>("24 user", 24, &Dnldr::SetProxyUser, &Dnldr::GetProxyUser, "u"),
        TextRow<Dnldr>("25 password", 25, &Dnldr::SetProxyPassword, &Dnldr::GetProxyPassword, "pw"),
        TextRow<Dnldr>("26 authority", 26, &Dnldr::SetProxyAuthority, &Dnldr::GetProxyAuthority, "CORP"),
        {"27 smart card", [](Dnldr& m) { return m.SetUsingSmartcard(true); }, Basic(27, 1),
         ReadsValue(&Dnldr::GetUsingSmartcard, true)},
        TextRow<Dnldr>("28 primary", 28, &Dnldr::SetGatewayPrimaryIPAddress, &Dnldr::GetGatewayPrimaryIPAddress,
                       "192.0.2.1"),
        TextRow<Dnldr>("29 secondary", 29, &Dnldr::SetGatewaySecondaryIPAddress, &Dnldr::GetGatewaySecondaryIPAddress,
                       ""),
        {"30 certificate", [&](Dnldr& m) { return m.SetCertificateInfo(client); },
         Element(30, {0x00, 0x01, 0x00, 0x02, 'a', 'b'}),
         [](const Dnldr& m) {
             // The certificate travels as a nested element list. Its golden bytes 00 01 00 02 'a'
             // 'b' read as inner type 1, length 2 and the thumbprint, with numbers in big-endian
             // order and no NUL after the text, unlike the outer text rows.
             CCertificateInfoTlv info;
             std::string thumbprint;
             EXPECT_TRUE(m.HasCertificateInfo());
             EXPECT_EQ(0, m.GetCertificateInfo(info));
             EXPECT_EQ(0, info.GetThumbprint(thumbprint));
             EXPECT_EQ("ab", thumbprint);
         }},
        {"31 signing certificate", [&](Dnldr& m) { return m.SetAggAuthCertificateInfo(signing); },
         Element(31, Concat({{0x00, 0x02, 0x00, 0x04}, LE32(4)})),
         [](const Dnldr& m) {
             // Here the inner element is type 2 with length 4, and its value is the store number 4
             // in little-endian order. The type and length are big-endian, so the two byte orders
             // meet within one element.
             CCertificateInfoTlv info;
             unsigned store = 0;
             EXPECT_TRUE(m.HasAggAuthCertificateInfo());
             EXPECT_EQ(0, m.GetAggAuthCertificateInfo(info));
             EXPECT_EQ(0, info.GetCertStore(store));
             EXPECT_EQ(4u, store);
         }},
        TextRow<Dnldr>("32 friendly name", 32, &Dnldr::SetSGFriendlyHostName, &Dnldr::GetSGFriendlyHostName, "GW"),
        TextRow<Dnldr>("33 logout", 33, &Dnldr::SetExternalSSOLogoutUrl, &Dnldr::GetExternalSSOLogoutUrl, "/out"),
        TextRow<Dnldr>("34 alternative profile", 34, &Dnldr::SetAlternativeProfileName,
                       &Dnldr::GetAlternativeProfileName, "local.xml"),
    };
    // The header states the body length, so that length has to be known before CheckTable runs. A
    // throwaway message takes the setters first, and the size of the golden bytes SetRows returns
    // is the length. The real message must start empty, or its elements would not match a single
    // pass over the rows.
    long rc = -1;
    Dnldr sizing(rc);
    const uint16_t bodyLength = static_cast<uint16_t>(SetRows(sizing, rows).size());
    Dnldr built(rc);
    ASSERT_EQ(0, rc);
    // The last two header arguments are the message type 9 and the id 26. The three zeros before
    // them are the response fields, which stay empty because this message answers no request.
    CheckTable(built, rows, Header(bodyLength, 0, 0, 0, 9, 26));
}

// Covers what a table of good values cannot show: text with an embedded NUL, values that are too
// long, empty descriptions, attributes that are absent, and frames of another type or id.
TEST(CDnldrArgsTlv, RulesAndRefusals)
{
    ScopedLogCapture capture;
    TestLogFront front;
    long rc = -1;
    Dnldr m(rc);
    // The explicit length of 7 keeps the NUL and the text after it. Built from the literal alone,
    // the string would end after "one" and the two setters below could not be told apart.
    const std::string embedded("one\0two", 7);
    ASSERT_EQ(0, m.SetProxyHost(embedded));
    ASSERT_EQ(0, m.SetConfigXml(embedded));
    // 65535 characters and the closing NUL make 65536 bytes, one more than a 16-bit element length
    // can express.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetSessionToken(std::string(65535, 't')));
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetProxyPassword(std::string(65535, 'p')));
    // A description without any data is refused, and the refusal must not leave an empty element
    // behind, which the HasCertificateInfo check below confirms.
    CCertificateInfoTlv empty;
    EXPECT_EQ(CERTIFICATEINFO_ERROR_NO_DATA, m.SetCertificateInfo(empty));
    EXPECT_EQ(CERTIFICATEINFO_ERROR_NO_DATA, m.SetAggAuthCertificateInfo(empty));
    EXPECT_FALSE(m.HasCertificateInfo());
    // The proxy host is cut at its first NUL, while the configuration keeps all 7 bytes and gets a
    // NUL of its own, 8 bytes in total. As the whole body is compared, this also proves that the
    // four refused setters added nothing.
    EXPECT_EQ(Concat({Element(19, Text("one")), Element(1, Concat({Bytes(embedded.begin(), embedded.end()), {0}}))}),
              PlainBody(m));

    Frame frame = FrameOf(m);
    Dnldr received(rc, *frame);
    ASSERT_EQ(0, rc);
    // Starts as true so that the check below can see the getter reset it to false although the
    // attribute is missing.
    bool smartcard = true;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetUsingSmartcard(smartcard));
    EXPECT_FALSE(smartcard);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetCertificateInfo(empty));
    EXPECT_TRUE(capture->Contains("CDnldrArgsTlv::GetInfoByType"));

    // Each of the two frames differs from an acceptable one in a single header field: the type is
    // 1 instead of 9 here, and the id is 25 instead of 26 below. The body is empty in both, so the
    // header alone causes the refusal.
    Frame wrongType = FrameFromBytes(Header(0, 0, 0, 0, 1, 26));
    Dnldr refused(rc, *wrongType);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    Frame wrongId = FrameFromBytes(Header(0, 0, 0, 0, 9, 25));
    Dnldr refusedId(rc, *wrongId);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
}

TEST(CNotifyAgentPreTunnelTlv, AttributeTable)
{
    // Flags in this message are ordinary elements with a one-byte value, as in Element(4, {1}),
    // not the Basic form the downloader arguments use. The numbers 10 to 12 have no row.
    const std::vector<Row<Notice>> rows = {
        TextRow<Notice>("1 host", 1, &Notice::SetHostAddress, &Notice::GetHostAddress, "vpn.example"),
        TextRow<Notice>("2 protocol", 2, &Notice::SetHostProtocol, &Notice::GetHostProtocol, "IPsec"),
        {"3 pid", [](Notice& m) { return m.SetUIProcessPID(77); }, Element(3, LE32(77)),
         ReadsValue(&Notice::GetUIProcessPID, 77)},
        {"4 continue", [](Notice& m) { return m.SetConnectContinue(true); }, Element(4, {1}),
         ReadsValue(&Notice::GetConnectContinue, true)},
        TextRow<Notice>("5 profile", 5, &Notice::SetProfileName, &Notice::GetProfileName, "corp.xml"),
        TextRow<Notice>("6 primary", 6, &Notice::SetPrimaryHostIPAddress, &Notice::GetPrimaryHostIPAddress, "1.2.3.4"),
        TextRow<Notice>("7 secondary", 7, &Notice::SetSecondaryHostIPAddress, &Notice::GetSecondaryHostIPAddress,
                        "::1"),
        {"8 stop reason", [](Notice& m) { return m.SetConnectStopReason(Notice::CONNECT_STOP_REASON_CAPTIVE_PORTAL); },
         Element(8, LE32(10)), ReadsValue(&Notice::GetConnectStopReason, Notice::CONNECT_STOP_REASON_CAPTIVE_PORTAL)},
        {"9 determine proxy", [](Notice& m) { return m.SetDetermineProxy(false); }, Element(9, {0}),
         ReadsValue(&Notice::GetDetermineProxy, false)},
        TextRow<Notice>("13 proxy", 13, &Notice::SetProxyString, &Notice::GetProxyString, ""),
        {"14 requires proxy", [](Notice& m) { return m.SetHostRequiresProxyWithAlwaysOn(true); }, Element(14, {1}),
         ReadsValue(&Notice::GetHostRequiresProxyWithAlwaysOn, true)},
        {"15 might require proxy", [](Notice& m) { return m.SetHostMightRequireProxyWithAlwaysOn(true); },
         Element(15, {1}), ReadsValue(&Notice::GetHostMightRequireProxyWithAlwaysOn, true)},
        TextRow<Notice>("16 device id", 16, &Notice::SetDeviceUniqueID, &Notice::GetDeviceUniqueID, "dev"),
        TextRow<Notice>("17 platform", 17, &Notice::SetPlatformVersion, &Notice::GetPlatformVersion, "13.1"),
        TextRow<Notice>("18 device type", 18, &Notice::SetDeviceType, &Notice::GetDeviceType, "x86_64"),
        {"19 macs",
         [](Notice& m) {
             // The pairs are given in reverse on purpose of the ordering: std::map sorts its keys,
             // so "00:11" is written before "aa:bb" and the wire text is the same whatever order
             // the caller used.
             return m.SetMacAddresses({{"aa:bb", true}, {"00:11", false}});
         },
         Element(19, Text("00:11$false$aa:bb$true$")),
         [](const Notice& m) {
             // The stale entry shows that the getter replaces the map's content instead of adding
             // to it.
             std::map<std::string, bool> macs = {{"stale", true}};
             EXPECT_EQ(0, m.GetMacAddresses(macs));
             EXPECT_EQ((std::map<std::string, bool>{{"00:11", false}, {"aa:bb", true}}), macs);
         }},
        TextRow<Notice>("20 name", 20, &Notice::SetDeviceName, &Notice::GetDeviceName, "host"),
        TextRow<Notice>("21 global id", 21, &Notice::SetDeviceGlobalUniqueID, &Notice::GetDeviceGlobalUniqueID, "g"),
        {"22 scope", [](Notice& m) { return m.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_MANAGEMENT); }, Element(22, LE32(1)),
         ReadsValue(&Notice::GetVpnTunnelScope, VPN_TUNNEL_SCOPE_MANAGEMENT)},
        TextRow<Notice>("23 strap key", 23, &Notice::SetStrapPublicKey, &Notice::GetStrapPublicKey, "K1"),
        TextRow<Notice>("24 strap dh key", 24, &Notice::SetStrapDHPublicKey, &Notice::GetStrapDHPublicKey, "K2"),
        TextRow<Notice>("25 encoded token", 25, &Notice::SetEncodedSSOToken, &Notice::GetEncodedSSOToken, "enc"),
        TextRow<Notice>("26 decoded token", 26, &Notice::SetDecodedSSOToken, &Notice::GetDecodedSSOToken, "dec"),
    };
    long rc = -1;
    Notice sizing(rc, IPC_MSG_NAPT_CONNECT_HOST);
    const uint16_t bodyLength = static_cast<uint16_t>(SetRows(sizing, rows).size());
    // The pointer is just a number here. The header must give back 0x99, 8 and 3 in its response
    // fields, and the type becomes 0x81, which is type 1 with the top bit set for a response.
    const CIpcResponseInfo request(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x99}), 8, 3);
    Notice built(rc, IPC_MSG_NAPT_CONNECT_HOST, request);
    ASSERT_EQ(0, rc);
    // The parsing constructor also needs the id the caller expects, so the two-argument parser
    // that CheckTable uses by default does not fit.
    CheckTable(built, rows, Header(bodyLength, 0x99, 8, 3, 0x81, 23), [](long& result, CIpcMessage& frame) {
        return std::make_unique<Notice>(result, frame, IPC_MSG_NAPT_CONNECT_HOST);
    });
}

TEST(CNotifyAgentPreTunnelTlv, MessageIds)
{
    // Walks the ids from 0 to 47 and requires the static check and three ways of building a notice
    // to agree: one-way, as a request and as a response. The accepted ids are 21, 23, 32, 37, 43
    // and 44, so a new member id has to be added to this condition too.
    for (unsigned id = 0; id <= 47; ++id) {
        const bool member = id == 21 || id == 23 || id == 32 || id == 37 || id == 43 || id == 44;
        const long expected = member ? 0 : TLV_ERROR_BAD_PARAMETER;
        const auto messageId = static_cast<IPC_MESSAGE_ID>(id);
        long rc = -1;
        EXPECT_EQ(expected, Notice::validateMessageId(messageId)) << id;
        Notice oneWay(rc, messageId);
        EXPECT_EQ(expected, rc) << id;
        Notice request(rc, messageId, IPC_RESPONSE_AS_MESSAGE);
        EXPECT_EQ(expected, rc) << id;
        Notice response(rc, messageId, CIpcResponseInfo());
        EXPECT_EQ(expected, rc) << id;
    }
    long rc = -1;
    // The cast selects the constructor that takes a requester pointer. A null requester is refused
    // even though id 23 itself is valid.
    Notice noRequester(rc, IPC_MSG_NAPT_CONNECT_HOST, static_cast<IIpcResponseCB*>(nullptr));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);

    struct Case {
        const char* what;
        Bytes header;
        IPC_MESSAGE_ID expected;
        long result;
    };
    // A frame is accepted when its type without the response bit is 1, its id equals the expected
    // one and that id belongs to this class. Type 0x81 therefore passes and 0x82 does not, and id
    // 22 fails although the caller expects exactly 22.
    const Case cases[] = {
        {"connect host", Header(0, 0, 0, 0, 0x81, 23), IPC_MSG_NAPT_CONNECT_HOST, 0},
        {"connect host, expecting the token", Header(0, 0, 0, 0, 0x81, 23), IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN,
         TLV_ERROR_BAD_PARAMETER},
        {"connect host of type 2", Header(0, 0, 0, 0, 0x82, 23), IPC_MSG_NAPT_CONNECT_HOST, TLV_ERROR_BAD_PARAMETER},
        {"id 22 expected as 22", Header(0, 0, 0, 0, 1, 22), IPC_MSG_API_CMD_HOST_SELECTION, TLV_ERROR_BAD_PARAMETER},
        {"token", Header(0, 0, 0, 0, 1, 43), IPC_MSG_NAPT_EXTERNAL_SSO_TOKEN, 0},
    };
    for (const Case& c : cases) {
        Frame frame = FrameFromBytes(c.header);
        Notice parsed(rc, *frame, c.expected);
        EXPECT_EQ(c.result, rc) << c.what;
    }
}

TEST(CNotifyAgentPreTunnelTlv, MacAddressTexts)
{
    struct Case {
        const char* text;
        std::map<std::string, bool> expected;
    };
    // The text is a run of key$value$ pairs. In "x$TRUE$y" the value is not the lower-case "true",
    // so x reads as false, and y is dropped because no value follows it. For a repeated key the
    // first value stays. A pair with an empty key or an empty value is skipped, and reading goes
    // on with the next pair, so "k$$m$true$" yields just m.
    const Case cases[] = {
        {"00:11$false$aa:bb$true$", {{"00:11", false}, {"aa:bb", true}}},
        {"x$TRUE$y", {{"x", false}}},
        {"a$true$a$false$", {{"a", true}}},
        {"$$a$true$", {{"a", true}}},
        {"k$$m$true$", {{"m", true}}},
        {"lonely", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        long rc = -1;
        // The 5 added to the text length is the element's 4 bytes of type and length plus the
        // closing NUL. For "lonely" the body is 6 + 5 = 11 bytes.
        Frame frame = FrameFromBytes(Concat(
            {Header(static_cast<uint16_t>(std::strlen(c.text) + 5), 0, 0, 0, 1, 23), Element(19, Text(c.text))}));
        Notice parsed(rc, *frame, IPC_MSG_NAPT_CONNECT_HOST);
        ASSERT_EQ(0, rc);
        std::map<std::string, bool> macs;
        // Malformed text is not an error for the getter: it returns 0 and delivers the pairs it
        // could read, possibly none.
        EXPECT_EQ(0, parsed.GetMacAddresses(macs)) << c.text;
        EXPECT_EQ(c.expected, macs) << c.text;
    }
    // An empty map is a text of one NUL; no text at all is reported.
    long rc = -1;
    Notice m(rc, IPC_MSG_NAPT_CONNECT_HOST);
    ASSERT_EQ(0, m.SetMacAddresses({}));
    EXPECT_EQ(Element(19, {0}), PlainBody(m));
    Notice none(rc, IPC_MSG_NAPT_CONNECT_HOST);
    // The map is emptied even when the attribute is missing, so a caller that ignores the error
    // does not go on with old entries.
    std::map<std::string, bool> macs = {{"stale", true}};
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, none.GetMacAddresses(macs));
    EXPECT_TRUE(macs.empty());
}
} // namespace
