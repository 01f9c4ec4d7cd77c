// The start parameters: every attribute's element, the order the library's
// sender writes them in as the agent receives it, the setters' refusals and
// the proxy credentials that never travel in clear.
#include <gtest/gtest.h>

#include <functional>

#include "AgentSide.h"
#include "CapturingLogSink.h"
#include "FreedMemoryProbe.h"
#include "MessageTable.h"
#include "ipc/CStartParameters.h"

namespace {
using Start = CStartParameters;

// Wraps the reading constructor in a function, since C++ has no pointer to a constructor that
// could be handed to CheckTable. The result code goes back through the caller's rc.
std::unique_ptr<Start> Parse(long& rc, CIpcMessage& frame) { return std::make_unique<Start>(rc, frame); }

// A buffer getter's row check.
std::function<void(const Start&)> ReadsInto(long (Start::*get)(char*, unsigned&) const, const std::string& expected)
{
    // The getter and the expected text are captured by value because the check runs after this
    // function has returned.
    return [get, expected](const Start& m) {
        unsigned length = 0;
        // Null with length 0 asks for the size, which counts the NUL: "/ui" needs 4. The second
        // call then gets a buffer of exactly that size and must succeed, so the two answers have
        // to agree.
        EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, (m.*get)(nullptr, length));
        EXPECT_EQ(expected.size() + 1, length);
        std::string buffer(length, 'x');
        EXPECT_EQ(0, (m.*get)(buffer.data(), length));
        // The buffer string holds the NUL as one of its characters, so it is compared through
        // c_str(); "/ui" would otherwise be set against four characters and differ.
        EXPECT_EQ(expected, std::string(buffer.c_str()));
    };
}

TEST(CStartParameters, AttributeTable)
{
    // Protected values are raw bytes with no NUL added, so three bytes give an element of length
    // 3. Lambdas in the table refer to this variable, which therefore has to be declared before
    // the rows and outlive them.
    const Bytes en = {0xE1, 0xE2, 0xE3};
    // The number opening a row's name is the attribute number its element must carry. The process
    // id is sent as a 32-bit little-endian value, so -5 becomes FB FF FF FF. Flags, enumerations
    // and the proxy type are 16-bit basic values, but the proxy port is text. SetInvokedByCode is
    // the one setter here that adds two elements, the text under 15 and then its number under 12,
    // and the order of the two is part of the expectation.
    const std::vector<Row<Start>> rows = {
        {"1 url", [](Start& m) { return m.SetSGURL("https://gw"); }, Element(1, Text("https://gw")),
         Reads(&Start::GetSGURL, "https://gw")},
        {"2 cookie", [](Start& m) { return m.SetSGCookie("ck"); }, Element(2, Text("ck")),
         Reads(&Start::GetSGCookie, "ck")},
        {"3 pid", [](Start& m) { return m.SetInitiatorPID(-5); }, Element(3, LE32(0xFFFFFFFB)),
         ReadsValue(&Start::GetInitiatorPID, -5)},
        {"4 gui path", [](Start& m) { return m.SetGUIFilePath("/ui"); }, Element(4, Text("/ui")),
         ReadsInto(&Start::GetGUIFilePath, "/ui")},
        {"5 gui command line", [](Start& m) { return m.SetGUICmdLine("-m"); }, Element(5, Text("-m")),
         ReadsInto(&Start::GetGUICmdLine, "-m")},
        {"6 desktop", [](Start& m) { return m.SetGUIDesktop("DISPLAY"); }, Element(6, Text("DISPLAY")),
         ReadsInto(&Start::GetGUIDesktop, "DISPLAY")},
        {"7 primary", [](Start& m) { return m.SetPrimarySGIPAddr("10.0.0.1"); }, Element(7, Text("10.0.0.1")),
         Reads(&Start::GetPrimarySGIPAddr, "10.0.0.1")},
        {"8 protocol", [](Start& m) { return m.SetCfgProtocol("ssl"); }, Element(8, Text("ssl")),
         ReadsInto(&Start::GetCfgProtocol, "ssl")},
        {"9 modules", [](Start& m) { return m.SetCfgModules("posture"); }, Element(9, Text("posture")),
         ReadsInto(&Start::GetCfgModules, "posture")},
        {"10 client thumbprint", [](Start& m) { return m.SetCfgClientCertTp("c1"); }, Element(10, Text("c1")),
         ReadsInto(&Start::GetCfgClientCertTp, "c1")},
        {"11 server thumbprint", [](Start& m) { return m.SetCfgServerCertTp("s1"); }, Element(11, Text("s1")),
         ReadsInto(&Start::GetCfgServerCertTp, "s1")},
        {"13 profile", [](Start& m) { return m.SetProfileName("corp.xml"); }, Element(13, Text("corp.xml")),
         Reads(&Start::GetProfileName, "corp.xml")},
        {"14 wait for gui", [](Start& m) { return m.SetWaitForGUI(true); }, Basic(14, 1),
         ReadsValue(&Start::GetWaitForGUI, true)},
        {"15 and 12 invoked by", [](Start& m) { return m.SetInvokedByCode("tc"); },
         Concat({Element(15, Text("tc")), Element(12, LE32(5))}), Reads(&Start::GetInvokedByCode, "tc")},
        {"16 gui environment", [](Start& m) { return m.SetGUIEnv("E=1"); }, Element(16, Text("E=1")),
         ReadsInto(&Start::GetGUIEnv, "E=1")},
        {"17 vpn type", [](Start& m) { return m.SetVpnType(PROTOCOL_TYPE_IPSEC); }, Basic(17, 2),
         ReadsValue(&Start::GetVpnType, PROTOCOL_TYPE_IPSEC)},
        {"18 auth method", [](Start& m) { return m.SetAuthMethod(USER_AUTH_METHOD_EAP_MD5); }, Basic(18, 5),
         ReadsValue(&Start::GetAuthMethod, USER_AUTH_METHOD_EAP_MD5)},
        {"19 ike identity", [](Start& m) { return m.SetIkeIdentity("id"); }, Element(19, Text("id")),
         Reads(&Start::GetIkeIdentity, "id")},
        {"20 determine proxy", [](Start& m) { return m.SetDetermineProxy(true); }, Basic(20, 1),
         ReadsValue(&Start::GetDetermineProxy, true)},
        {"21 proxy string", [](Start& m) { return m.SetProxyString("PROXY p"); }, Element(21, Text("PROXY p")),
         Reads(&Start::GetProxyString, "PROXY p")},
        {"22 proxy host", [](Start& m) { return m.SetProxyHost("p"); }, Element(22, Text("p")),
         Reads(&Start::GetProxyHost, "p")},
        {"23 proxy port", [](Start& m) { return m.SetProxyPort("8080"); }, Element(23, Text("8080")),
         Reads(&Start::GetProxyPort, "8080")},
        {"24 proxy type", [](Start& m) { return m.SetProxyType(1); }, Basic(24, 1),
         ReadsValue(&Start::GetProxyType, static_cast<unsigned short>(1))},
        {"25 realm", [](Start& m) { return m.SetProxyRealm("R"); }, Element(25, Text("R")),
         Reads(&Start::GetProxyRealm, "R")},
        {"26 proxy message", [](Start& m) { return m.SetProxyMessage("M"); }, Element(26, Text("M")),
         Reads(&Start::GetProxyMessage, "M")},
        {"30 protected user", [&](Start& m) { return m.SetProxyEnUser(3, en.data()); }, Element(30, en),
         [&](const Start& m) {
             // These getters take the length first and the pointer second, the reverse of the text
             // buffer getters. The size they report is the bare byte count, 3 here, with nothing
             // added for a NUL.
             unsigned length = 0;
             EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, m.GetProxyEnUser(length, nullptr));
             Bytes out(length);
             EXPECT_EQ(0, m.GetProxyEnUser(length, out.data()));
             EXPECT_EQ(en, out);
         }},
        {"31 protected password", [&](Start& m) { return m.SetProxyEnPswd(3, en.data()); }, Element(31, en),
         [&](const Start& m) {
             // A caller that already knows the size may skip the size question and read at once.
             Bytes out(3);
             unsigned length = 3;
             EXPECT_EQ(0, m.GetProxyEnPswd(length, out.data()));
             EXPECT_EQ(en, out);
         }},
        {"32 protected authority", [&](Start& m) { return m.SetProxyEnAuthority(0, nullptr); }, Element(32, {}),
         [&](const Start& m) {
             // A value of length 0 is present but has nothing to copy, so null with length 0
             // succeeds at once. A text getter cannot get there, because its NUL needs at least
             // one byte.
             unsigned length = 0;
             EXPECT_EQ(0, m.GetProxyEnAuthority(length, nullptr));
             EXPECT_EQ(0u, length);
         }},
        {"33 smart card", [](Start& m) { return m.SetUsingSmartcard(false); }, Basic(33, 0),
         [](const Start& m) {
             // Starts as true, so the false that is expected must have been written by the getter.
             bool v = true;
             EXPECT_EQ(0, m.GetUsingSmartcard(v));
             EXPECT_FALSE(v);
         }},
        {"34 secondary", [](Start& m) { return m.SetSecondarySGIPAddr(""); }, Element(34, Text("")),
         Reads(&Start::GetSecondarySGIPAddr, "")},
        {"37 friendly name", [](Start& m) { return m.SetSGFriendlyHostName("Gateway"); }, Element(37, Text("Gateway")),
         Reads(&Start::GetSGFriendlyHostName, "Gateway")},
        {"38 logout url", [](Start& m) { return m.SetExternalSSOLogoutUrl("https://idp/out"); },
         Element(38, Text("https://idp/out")), Reads(&Start::GetExternalSSOLogoutUrl, "https://idp/out")},
    };
    long rc = -1;
    Start built(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    // The expected header needs the body length before CheckTable runs on the real message, so the
    // rows are first applied to a second message just to measure them. The two elements of the "15
    // and 12" row are counted that way too.
    Start sizing(rc, IPC_RESPONSE_AS_MESSAGE);
    const uint16_t bodyLength = static_cast<uint16_t>(SetRows(sizing, rows).size());
    // The header's second field is all ones for a message built by the library, and the type and
    // id are both 1. Parse supplies the agent's view of the frame.
    CheckTable(built, rows, Header(bodyLength, ~uint64_t{0}, 0, 0, 1, 1), Parse);
}

// The agent reads the attributes in the order the library's sender writes
// them: an IPsec connection through a proxy with protected credentials.
TEST(CStartParameters, SenderOrderGoldenBytes)
{
    // Arbitrary bytes serve as already protected values here. These setters pass them on as they
    // are, so the expected body can be written down without a session key.
    const Bytes enUser = {0x11, 0x12};
    const Bytes enPswd = {0x21, 0x22, 0x23};
    const Bytes enAuthority = {0x31};
    // Two certificate descriptions, one with a thumbprint and one left blank, follow the two paths
    // of the certificate setters: the first becomes an element, the second adds nothing and still
    // reports success.
    CCertificateInfoTlv client;
    ASSERT_EQ(0, client.SetThumbprint("ab"));
    CCertificateInfoTlv empty;

    long rc = -1;
    Start m(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    // Elements are appended in the order of the calls and not sorted by number, so swapping two
    // lines here changes the bytes. The realm (25), for one, goes out ahead of the proxy type
    // (24).
    ASSERT_EQ(0, m.SetProfileName("corp.xml"));
    ASSERT_EQ(0, m.SetVpnType(PROTOCOL_TYPE_IPSEC));
    ASSERT_EQ(0, m.SetCfgModules("posture"));
    ASSERT_EQ(0, m.SetCfgServerCertTp("F00D"));
    ASSERT_EQ(0, m.SetProxyString("PROXY p:8080"));
    ASSERT_EQ(0, m.SetProxyHost("p"));
    ASSERT_EQ(0, m.SetProxyPort("8080"));
    ASSERT_EQ(0, m.SetProxyRealm("R"));
    // Type 0 is still written, as 80 18 00 00, so the agent can tell a stated 0 from a missing
    // attribute.
    ASSERT_EQ(0, m.SetProxyType(0));
    ASSERT_EQ(0, m.SetProxyMessage("M"));
    ASSERT_EQ(0, m.SetProxyEnUser(2, enUser.data()));
    ASSERT_EQ(0, m.SetProxyEnPswd(3, enPswd.data()));
    ASSERT_EQ(0, m.SetProxyEnAuthority(1, enAuthority.data()));
    ASSERT_EQ(0, m.SetIkeIdentity("me"));
    ASSERT_EQ(0, m.SetAuthMethod(USER_AUTH_METHOD_EAP_GTC));
    ASSERT_EQ(0, m.SetSGURL("https://gw/"));
    ASSERT_EQ(0, m.SetPrimarySGIPAddr("192.0.2.1"));
    // An empty secondary address is sent as a lone NUL with length 1 and is not left out.
    ASSERT_EQ(0, m.SetSecondarySGIPAddr(""));
    ASSERT_EQ(0, m.SetSGCookie("webvpn=c00k1e"));
    // This one call produces two entries of the body below, "gc" under 15 and the number 4 under
    // 12.
    ASSERT_EQ(0, m.SetInvokedByCode("gc"));
    // 4242 is 0x1092, which appears as 92 10 00 00.
    ASSERT_EQ(0, m.SetInitiatorPID(4242));
    ASSERT_EQ(0, m.SetGUIDesktop("DISPLAY"));
    ASSERT_EQ(0, m.SetCertificateInfo(client));
    // Nothing from this call appears below: the body goes from attribute 35 straight to 37.
    ASSERT_EQ(0, m.SetAggAuthCertificateInfo(empty));
    ASSERT_EQ(0, m.SetSGFriendlyHostName("Gateway"));

    // The bytes are spelled out, so this check does not rest on Element and Basic being right. An
    // entry starts with a 16-bit number and a 16-bit length, high byte first. With the top bit
    // set, the second half is the value itself: 80 11 00 02 is attribute 17 with value 2. Entry 35
    // nests a further element, number 1 with length 2 and "ab", which gives it a length of 4 + 2 =
    // 6.
    const Bytes body = Concat({
        {0x00, 0x0D, 0x00, 0x09, 'c', 'o', 'r', 'p', '.', 'x', 'm', 'l', 0},
        {0x80, 0x11, 0x00, 0x02},
        {0x00, 0x09, 0x00, 0x08, 'p', 'o', 's', 't', 'u', 'r', 'e', 0},
        {0x00, 0x0B, 0x00, 0x05, 'F', '0', '0', 'D', 0},
        {0x00, 0x15, 0x00, 0x0D, 'P', 'R', 'O', 'X', 'Y', ' ', 'p', ':', '8', '0', '8', '0', 0},
        {0x00, 0x16, 0x00, 0x02, 'p', 0},
        {0x00, 0x17, 0x00, 0x05, '8', '0', '8', '0', 0},
        {0x00, 0x19, 0x00, 0x02, 'R', 0},
        {0x80, 0x18, 0x00, 0x00},
        {0x00, 0x1A, 0x00, 0x02, 'M', 0},
        {0x00, 0x1E, 0x00, 0x02, 0x11, 0x12},
        {0x00, 0x1F, 0x00, 0x03, 0x21, 0x22, 0x23},
        {0x00, 0x20, 0x00, 0x01, 0x31},
        {0x00, 0x13, 0x00, 0x03, 'm', 'e', 0},
        {0x80, 0x12, 0x00, 0x07},
        {0x00, 0x01, 0x00, 0x0C, 'h', 't', 't', 'p', 's', ':', '/', '/', 'g', 'w', '/', 0},
        {0x00, 0x07, 0x00, 0x0A, '1', '9', '2', '.', '0', '.', '2', '.', '1', 0},
        {0x00, 0x22, 0x00, 0x01, 0},
        {0x00, 0x02, 0x00, 0x0E, 'w', 'e', 'b', 'v', 'p', 'n', '=', 'c', '0', '0', 'k', '1', 'e', 0},
        {0x00, 0x0F, 0x00, 0x03, 'g', 'c', 0},
        {0x00, 0x0C, 0x00, 0x04, 0x04, 0x00, 0x00, 0x00},
        {0x00, 0x03, 0x00, 0x04, 0x92, 0x10, 0x00, 0x00},
        {0x00, 0x06, 0x00, 0x08, 'D', 'I', 'S', 'P', 'L', 'A', 'Y', 0},
        {0x00, 0x23, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 'a', 'b'},
        {0x00, 0x25, 0x00, 0x08, 'G', 'a', 't', 'e', 'w', 'a', 'y', 0},
    });
    Frame frame = FrameOf(m);
    // The frame is dereferenced below, so an empty one has to stop the test here.
    ASSERT_TRUE(frame);
    EXPECT_EQ(Concat({Header(static_cast<uint16_t>(body.size()), ~uint64_t{0}, 0, 0, 0x01, 0x01), body}),
              FrameBytes(frame.get()));
}

TEST(CStartParameters, SetterRulesAndRefusals)
{
    long rc = -1;
    // The cast makes the null an IIpcResponseCB pointer and so selects the constructor that takes
    // a requester.
    Start noRequester(rc, static_cast<IIpcResponseCB*>(nullptr));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);

    Start m(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    // The explicit length of 9 keeps the bytes behind the NUL; without it the string would end at
    // "host".
    const std::string embedded("host\0tail", 9);
    const unsigned char one = 1;
    // A case holds the call, its return code and the bytes it may add to the shared message. An
    // empty list means the body must stay as it was, whether the call failed or not.
    struct Case {
        const char* what;
        std::function<long()> set;
        long expected;
        Bytes wire; // what the setter added
    };
    // A null text is refused, but an empty one depends on the setter: the url is sent as a lone
    // NUL, while the modules succeed and send nothing. The embedded NUL splits the setters as
    // well: the proxy host stops at it, and the profile name keeps all 9 bytes and gains a NUL, 10
    // together. A basic value has 16 bits, so 0x10008 arrives as 8.
    const Case cases[] = {
        {"null url", [&] { return m.SetSGURL(nullptr); }, TLV_ERROR_BAD_PARAMETER, {}},
        {"null modules", [&] { return m.SetCfgModules(nullptr); }, TLV_ERROR_BAD_PARAMETER, {}},
        {"empty url", [&] { return m.SetSGURL(""); }, 0, Element(1, {0})},
        {"empty modules", [&] { return m.SetCfgModules(""); }, 0, {}},
        {"url of 65535",
         [&] { return m.SetSGURL(std::string(65535, 'u').c_str()); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED,
         {}},
        {"profile of 65535",
         [&] { return m.SetProfileName(std::string(65535, 'p')); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED,
         {}},
        {"proxy host of 65535",
         [&] { return m.SetProxyHost(std::string(65535, 'h')); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED,
         {}},
        {"code of 65535",
         [&] { return m.SetInvokedByCode(std::string(65535, 'c')); },
         TLV_ERROR_MAX_VALUE_LEN_EXCEEDED,
         {}},
        {"proxy host up to its NUL", [&] { return m.SetProxyHost(embedded); }, 0, Element(22, Text("host"))},
        {"profile whole", [&] { return m.SetProfileName(embedded); }, 0,
         Element(13, Concat({Bytes(embedded.begin(), embedded.end()), {0}}))},
        {"protected user without bytes", [&] { return m.SetProxyEnUser(5, nullptr); }, TLV_ERROR_INVALID_BUFFER, {}},
        {"enumeration cut to 16 bits", [&] { return m.SetAuthMethod(static_cast<USER_AUTH_METHOD>(0x10008)); }, 0,
         Basic(18, 8)},
        {"pid", [&] { return m.SetInitiatorPID(1); }, 0, Element(3, LE32(1))},
        {"protected authority", [&] { return m.SetProxyEnAuthority(1, &one); }, 0, Element(32, {1})},
    };
    // Grows by each case's bytes in step with the message, so the cases depend on their order.
    Bytes expected;
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.set()) << c.what;
        expected = Concat({expected, c.wire});
    }
    // Comparing the whole body at the end also catches a refused setter that left part of an
    // element behind.
    EXPECT_EQ(expected, PlainBody(m));

    // The longest text that fits.
    Start longest(rc, IPC_RESPONSE_AS_MESSAGE);
    // 65534 characters and the NUL make 65535 bytes, the largest value the length field can hold.
    // One character more is refused in the table above.
    EXPECT_EQ(0, longest.SetSGURL(std::string(65534, 'u').c_str()));
    std::string url;
    EXPECT_EQ(0, longest.GetSGURL(url));
    // The getter gives the text back without its NUL.
    EXPECT_EQ(65534u, url.size());
}

TEST(CStartParameters, InvokedByCodeNumbers)
{
    // Matching is exact and case-sensitive: "gc" is 4, but "GC", "gcx" and "g" are 0. An
    // unrecognised code is not an error, so 0 has to be read as unknown.
    const std::pair<const char*, uint32_t> cases[] = {
        {"ie", 1}, {"ff", 2}, {"sa", 3},  {"gc", 4}, {"tc", 5}, {"vg", 6},
        {"mc", 0}, {"GC", 0}, {"gcx", 0}, {"g", 0},  {"", 0},
    };
    for (const auto& [code, number] : cases) {
        long rc = -1;
        // Each code gets its own message, since the comparison covers the entire body.
        Start m(rc, IPC_RESPONSE_AS_MESSAGE);
        ASSERT_EQ(0, m.SetInvokedByCode(code));
        // The text goes out unchanged even when its number is 0, so the agent can still see what
        // the caller passed.
        EXPECT_EQ(Concat({Element(15, Text(code)), Element(12, LE32(number))}), PlainBody(m)) << code;
    }
}

TEST(CStartParameters, GettersPresetsAndBuffers)
{
    long rc = -1;
    Start m(rc, IPC_RESPONSE_AS_MESSAGE);
    // 19 characters, so the getter needs 20 bytes with the NUL, twice what the buffer below
    // offers.
    ASSERT_EQ(0, m.SetCfgModules("0123456789abcdefghi"));
    ASSERT_EQ(0, m.SetSGURL("u"));
    // Getters are tried on a message read back from this frame, so the values have made the trip
    // to the agent's side.
    Frame frame = FrameOf(m);
    Start received(rc, *frame);
    ASSERT_EQ(0, rc);

    // Too small a buffer: the needed size, nothing copied, and a NUL at its end.
    char buffer[10];
    // Filled to the last byte and without a terminator, so any NUL found later was put there by a
    // getter.
    std::memset(buffer, 'x', sizeof(buffer));
    unsigned length = sizeof(buffer);
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, received.GetCfgModules(buffer, length));
    EXPECT_EQ(20u, length);
    // Nine of the ten bytes keep their fill and the tenth is the NUL. A caller that prints the
    // buffer despite the error therefore stays inside it.
    EXPECT_EQ(std::string(9, 'x'), std::string(buffer));
    length = 5;
    // A length of 5 without a buffer is refused; null is meant for the size question with length
    // 0.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, received.GetCfgModules(nullptr, length));
    length = sizeof(buffer);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetCfgProtocol(buffer, length));
    EXPECT_EQ('\0', buffer[9]);

    // Missing values: booleans and enumerations read as false or 0, the proxy type stays.
    bool flag = true;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetWaitForGUI(flag));
    EXPECT_FALSE(flag);
    // The session description behaves differently: its GetVpnProtocol leaves the variable alone
    // when the attribute is missing, whereas this getter resets it to PROTOCOL_TYPE_UNKNOWN.
    ConnectProtocolType type = PROTOCOL_TYPE_SSL;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetVpnType(type));
    EXPECT_EQ(PROTOCOL_TYPE_UNKNOWN, type);
    // 7 survives the failed call, so a caller must look at the return code before it uses the
    // proxy type.
    unsigned short proxyType = 7;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetProxyType(proxyType));
    EXPECT_EQ(7, proxyType);
    // Text getters empty their output first, so an old value cannot pass for a received one.
    std::string text = "stale";
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetSGCookie(text));
    EXPECT_EQ("", text);
    // A text element read as a basic value is not one.
    EXPECT_EQ(TLV_ERROR_NOT_TV_FIELD,
              CStartParameters(rc, *FrameFromBytes(Concat({Header(7, 0, 0, 0, 1, 1), Element(24, {'x', 0, 0})})))
                  .GetProxyType(proxyType));

    // An empty certificate description is skipped; a missing one is reported.
    CCertificateInfoTlv empty;
    // Both setters report success for a blank description, so a return code of 0 does not prove
    // that an element was added; HasAttribute does.
    EXPECT_EQ(0, m.SetCertificateInfo(empty));
    EXPECT_EQ(0, m.SetAggAuthCertificateInfo(empty));
    EXPECT_FALSE(m.HasAttribute(35));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetCertificateInfo(empty));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, received.GetAggAuthCertificateInfo(empty));

    // Only the agent's side reads one; it must be a start-parameters frame.
    Frame other = FrameFromBytes(Header(0, 0, 0, 0, 2, 1));
    Start wrongType(rc, *other);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
}

// The tests below use both ends of the fixture: m_library, which the protecting setters depend on,
// and m_agent, which opens what they produced.
class StartParametersProxyCredentials : public AgentSideFixture {};

// Clear credentials go out only in their protected form, which the agent
// opens with the exchanged key; without a key they are refused.
TEST_F(StartParametersProxyCredentials, ClearCredentialsAreProtected)
{
    // Installed before the first setter runs, so the checks at the end cover what is logged during
    // the whole test.
    ScopedLogCapture capture;
    TestLogFront front;
    long rc = -1;
    Start m(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, m.SetProxyUser("alice"));
    // 17 bytes: 12 characters, the NUL and "tail". The setter stops at the NUL, so the agent is
    // expected to find the first 12 characters alone.
    ASSERT_EQ(0, m.SetProxyPswd(std::string("pr0xy-s3cret\0tail", 17)));
    ASSERT_EQ(0, m.SetProxyAuthority("CORP"));
    // 27 to 29 are the numbers of the clear forms. The setters put their results under the
    // protected attributes instead, where the GetProxyEn getters find them below.
    EXPECT_FALSE(m.HasAttribute(27));
    EXPECT_FALSE(m.HasAttribute(28));
    EXPECT_FALSE(m.HasAttribute(29));
    Frame frame = FrameOf(m);
    const Bytes wire = FrameBytes(frame.get());
    // Built from the full byte range, so the search goes on past the NULs in the frame instead of
    // ending at the first.
    const std::string wireText(wire.begin(), wire.end());
    EXPECT_EQ(std::string::npos, wireText.find("pr0xy-s3cret"));
    EXPECT_EQ(std::string::npos, wireText.find("alice"));

    Start received(rc, *frame);
    ASSERT_EQ(0, rc);
    const std::pair<long (Start::*)(unsigned&, unsigned char*) const, std::string> credentials[] = {
        {&Start::GetProxyEnUser, "alice"},
        {&Start::GetProxyEnPswd, "pr0xy-s3cret"},
        {&Start::GetProxyEnAuthority, "CORP"},
    };
    for (const auto& [get, expected] : credentials) {
        unsigned length = 0;
        // The size of the protected form is asked for and not assumed, since it need not equal the
        // length of the text.
        ASSERT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, (received.*get)(length, nullptr));
        Bytes blob(length);
        ASSERT_EQ(0, (received.*get)(length, blob.data()));
        AgentDataCrypt agent(*m_agent);
        unsigned char* plain = nullptr;
        unsigned plainLength = 0;
        ASSERT_EQ(0, agent.DecryptDataAlloc(blob.data(), length, plain, plainLength));
        // The NUL is protected along with the text: "CORP" comes back as five bytes. The password
        // ends where the setter cut it.
        EXPECT_EQ(Text(expected), Bytes(plain, plain + plainLength));
        // DecryptDataAlloc allocated this buffer, so it goes back through the matching
        // CryptMemFree and not through delete or free.
        agent.CryptMemFree(plain, true);
    }

    // No session key: refused with a record saying why, and nothing added.
    m_library->DeleteSymmetricKeys();
    Start noKey(rc, IPC_RESPONSE_AS_MESSAGE);
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_SYMMETRIC_KEY_NOT_FOUND, noKey.SetProxyPswd("pr0xy-s3cret"));
    // The refusal leaves no attribute behind, so the frame could not go out with a half-made
    // credential.
    EXPECT_EQ(0u, noKey.GetAttributeCount());
    // No data protection at all.
    m_library->releaseInstance();
    // The instance has been given up, and clearing the pointer keeps later code from using it
    // again.
    m_library = nullptr;
    // A separate error code tells a missing instance from a missing key.
    EXPECT_EQ(OBFUSCATIONMGR_ERROR_NULL_POINTER, noKey.SetProxyUser("alice"));
    EXPECT_EQ(0u, noKey.GetAttributeCount());

    EXPECT_TRUE(capture->Contains("not sent in clear"));
    // The records about the refusals may give the reason but not the value that was refused.
    EXPECT_FALSE(capture->Contains("pr0xy-s3cret"));
    EXPECT_FALSE(capture->Contains("alice"));
}

// Neither the copy cut at the NUL nor anything else the setter makes is
// given back to the heap with the password still in it.
TEST_F(StartParametersProxyCredentials, NoClearCopyIsLeftInFreedMemory)
{
    // At 27 characters the text is too long for the in-place storage of the common std::string
    // implementations, so a copy of it takes a heap block that the probe can see.
    const std::string pattern = "proxy-password-that-is-long";
    // The embedded NUL makes the setter take a shortened copy, and that copy is a block of its own
    // to be wiped. The string is built before the probe exists, so the temporaries of this
    // expression are freed outside its watch.
    const std::string password = pattern + '\0' + "and-a-tail";
    {
        FreedMemoryProbe probe(pattern);
        {
            // The message and the frame live in an inner scope, so their memory has been released
            // before the probe is asked for its counts.
            long rc = -1;
            Start m(rc, IPC_RESPONSE_AS_MESSAGE);
            ASSERT_EQ(0, m.SetProxyPswd(password));
            // The same text goes through the user setter as well, which puts that path under the
            // same check.
            ASSERT_EQ(0, m.SetProxyUser(password));
            Frame frame = FrameOf(m);
            ASSERT_TRUE(frame);
        }
        // Shows that the probe really saw memory being released; without this, a probe that
        // recorded nothing would let the next check pass.
        EXPECT_GT(probe.ReleasedBlocks(), 0u);
        EXPECT_EQ(0u, probe.BlocksWithPattern());
    }
}
} // namespace
