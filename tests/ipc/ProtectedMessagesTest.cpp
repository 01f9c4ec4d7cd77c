// The two protected messages under real protection: the library builds them
// with its data protection, an agent with only the exchanged key reads them
// and answers, and the library reads the answer.
#include <gtest/gtest.h>

#include <functional>

#include "AgentSide.h"
#include "CapturingLogSink.h"
#include "FreedMemoryProbe.h"
#include "MessageTable.h"
#include "OpensslCli.h"
#include "crypto/CDataCrypt.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/UserAuthenticationTlv.h"

namespace {
using Record = CConnectIfcDataTLV;
using UA = UserAuthenticationTlv;

// Every element of a protected body is a sealed record (28-byte head, the
// value and one cipher block) and no clear text of the given values shows.
void ExpectSealed(const CIpcMessage& frame, const std::vector<std::string>& secrets)
{
    // A plain CTLV reads the body without decrypting it, so the loop sees the elements as they
    // travel. PlainBody, by contrast, reads through the message and gets the decrypted values.
    CTLV raw;
    ASSERT_EQ(0, raw.SetTLV(frame.body(), frame.bodyLength));
    for (unsigned index = 0; index < raw.GetAttributeCount(); ++index) {
        // A basic value sits in the element without a length and could not hold a sealed record,
        // so even numbers and flags must arrive here as length-carrying elements.
        EXPECT_FALSE(raw.IsBasicValue(index)) << index;
        unsigned short type = 0, length = 0;
        const unsigned char* view = nullptr;
        ASSERT_EQ(0, raw.GetAttribute(index, type, length, &view));
        // The smallest sealed record is 28 bytes of head, one byte of value and a cipher block of
        // 16 bytes, 45 in all. The check also guarantees that the 12 bytes copied below exist.
        ASSERT_GE(length, 45u);
        // The second 32-bit word of the head gives the number of bytes after the head, so a
        // shortest record of 45 bytes holds 17 there. The words are copied out because the view
        // into the body need not be aligned for a 32-bit read.
        uint32_t head[3];
        std::memcpy(head, view, sizeof(head));
        EXPECT_EQ(length, 28u + head[1]) << index;
    }
    // The length is passed explicitly because sealed bytes may contain zeros, which would
    // otherwise end the string and hide the rest of the body from the search.
    const std::string wire(reinterpret_cast<const char*>(frame.body()), frame.bodyLength);
    for (const std::string& secret : secrets)
        EXPECT_EQ(std::string::npos, wire.find(secret)) << secret;
}

// Makes a row for a binary attribute. The value is compared as it is, with no NUL added as in a
// text row, and its size has to fit the 16-bit length the setter takes.
Row<Record> BytesRow(const char* name, unsigned number, long (Record::*set)(unsigned short, const unsigned char*),
                     long (Record::*get)(unsigned&, unsigned char*) const, const Bytes& value)
{
    return {name, [set, value](Record& m) { return (m.*set)(static_cast<unsigned short>(value.size()), value.data()); },
            Element(number, value),
            [get, value](const Record& m) {
                // Reading takes two calls. The first passes no buffer and a length of 0, and it
                // must fail with the insufficient-buffer code while storing the needed length. The
                // second fills a buffer of that size.
                unsigned length = 0;
                EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, (m.*get)(length, nullptr));
                Bytes out(length);
                EXPECT_EQ(0, (m.*get)(length, out.data()));
                EXPECT_EQ(value, out);
            }};
}

// Supplies the two readers that CheckProtectedTable takes as its parser. Both create the same
// class from a frame and differ in the protection they hand over: the agent's own, or the one the
// library creates. Reading a frame with the opposite side's protection is what shows that the two
// sides understand each other.
class ProtectedMessages : public AgentSideFixture {
protected:
    static std::unique_ptr<Record> AgentReads(long& rc, CIpcMessage& frame)
    {
        return std::make_unique<Record>(rc, frame, AgentCrypt);
    }
    static std::unique_ptr<Record> LibraryReads(long& rc, CIpcMessage& frame)
    {
        return std::make_unique<Record>(rc, frame, CDataCrypt::CreateDataCrypt);
    }
};

// The library's request carries the whole record; the agent answers with an
// updated one.
TEST_F(ProtectedMessages, ConnectionRecordRoundTrip)
{
    // The zero byte in the middle would cut the value short if it were handled as text.
    const Bytes blob = {0x30, 0x82, 0x00, 0x01, 0x02};
    // The rows stand in the order in which the elements are written, not by number: 56 follows 15,
    // and the request type, number 1, comes last. PlainBody keeps the body's order, so the
    // comparison covers it. The widths differ by attribute as well: the result takes 8 bytes, so
    // -2 is written as LE64(~1), the process id takes 4 and the enums take 2.
    const std::vector<Row<Record>> request = {
        {"2 result", [](Record& m) { return m.SetConnectMessageResult(-2L); }, Element(2, LE64(~uint64_t{1})),
         ReadsValue(&Record::GetConnectMessageResult, -2L)},
        {"3 pid", [](Record& m) { return m.SetPID(321); }, Element(3, LE32(321)), ReadsValue(&Record::GetPID, 321)},
        TextRow<Record>("4 last error", 4, &Record::SetLastConnectError, &Record::GetLastConnectError, "none"),
        TextRow<Record>("5 config cookie", 5, &Record::SetConfigCookie, &Record::GetConfigCookie, "cfg=1"),
        TextRow<Record>("6 auth cookie", 6, &Record::SetAuthCookie, &Record::GetAuthCookie, "webvpn=s3ss10n"),
        TextRow<Record>("7 response", 7, &Record::SetResponseString, &Record::GetResponseString, "<auth/>"),
        TextRow<Record>("8 match", 8, &Record::SetCertMatchPattern, &Record::GetCertMatchPattern, "CN=*"),
        TextRow<Record>("9 enrollment", 9, &Record::SetEnrollmentCAHref, &Record::GetEnrollmentCAHref, "/ca"),
        {"10 response type", [](Record& m) { return m.SetResponseType(6); }, Element(10, LE16(6)),
         ReadsValue(&Record::GetResponseType, static_cast<unsigned short>(6))},
        {"11 opcode", [](Record& m) { return m.SetOpCode(3); }, Element(11, LE16(3)),
         ReadsValue(&Record::GetOpCode, static_cast<unsigned short>(3))},
        TextRow<Record>("12 server thumbprint", 12, &Record::SetServerCertThumbprint, &Record::GetServerCertThumbprint,
                        "AA"),
        TextRow<Record>("15 client thumbprint", 15, &Record::SetClientCertThumbprint, &Record::GetClientCertThumbprint,
                        "BB"),
        {"56 store type", [](Record& m) { return m.SetClientCertStoreType(2048u); }, Element(56, LE32(2048)),
         ReadsValue(&Record::GetClientCertStoreType, 2048u)},
        {"52 cert needed", [](Record& m) { return m.SetClientAuthCertNeeded(true); }, Element(52, {1}),
         ReadsValue(&Record::GetClientAuthCertNeeded, true)},
        TextRow<Record>("24 url", 24, &Record::SetPeerUrl, &Record::GetPeerUrl, "https://gw/auth"),
        TextRow<Record>("25 original url", 25, &Record::SetOrigPeerUrl, &Record::GetOrigPeerUrl, "https://gw"),
        TextRow<Record>("50 primary", 50, &Record::SetPeerPrimaryIPAddress, &Record::GetPeerPrimaryIPAddress,
                        "192.0.2.1"),
        TextRow<Record>("51 secondary", 51, &Record::SetPeerSecondaryIPAddress, &Record::GetPeerSecondaryIPAddress, ""),
        {"53 use primary", [](Record& m) { return m.SetUsePeerPrimaryIPAddress(false); }, Element(53, {0}),
         ReadsValue(&Record::GetUsePeerPrimaryIPAddress, false)},
        {"55 scope", [](Record& m) { return m.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_MANAGEMENT); }, Element(55, LE16(1)),
         ReadsValue(&Record::GetVpnTunnelScope, VPN_TUNNEL_SCOPE_MANAGEMENT)},
        TextRow<Record>("48 proxy string", 48, &Record::SetProxyString, &Record::GetProxyString, "PROXY p"),
        TextRow<Record>("42 group cookie", 42, &Record::SetGroupURLCookie, &Record::GetGroupURLCookie, "grp"),
        {"26/27 credentials",
         [](Record& m) {
             // One row writes six elements, a name and a value for each of three pairs. After the
             // first failure the remaining calls are skipped, so the row reports the code of the
             // call that failed and not that of a later one.
             long rc = 0;
             for (const auto& [name, value] :
                  {std::pair{"password", "pa55"}, {"secondary", "2nd"}, {"username", "bob"}}) {
                 if (rc == 0)
                     rc = m.AddCredentialsName(name);
                 if (rc == 0)
                     rc = m.AddCredentialsValue(value);
             }
             return rc;
         },
         Concat({Element(26, Text("password")), Element(27, Text("pa55")), Element(26, Text("secondary")),
                 Element(27, Text("2nd")), Element(26, Text("username")), Element(27, Text("bob"))}),
         [](const Record& m) {
             // The count comes from element 28, which the next row sets. That works because all
             // setters run before the first check, so this row depends on that later one staying
             // in the table.
             unsigned short count = 0;
             ASSERT_EQ(0, m.GetCredentialsCount(count));
             std::vector<std::string> pairs;
             // Names and values are separate repeated elements. They belong together by position
             // alone: index 1 must give "secondary" from the names and "2nd" from the values.
             for (unsigned i = 0; i < count; ++i) {
                 std::string name, value;
                 EXPECT_EQ(0, m.GetCredentialsName(name, i));
                 EXPECT_EQ(0, m.GetCredentialsValue(value, i));
                 pairs.push_back(name + "=" + value);
             }
             EXPECT_EQ((std::vector<std::string>{"password=pa55", "secondary=2nd", "username=bob"}), pairs);
         }},
        {"28 count", [](Record& m) { return m.SetCredentialsCount(3); }, Element(28, LE16(3)),
         ReadsValue(&Record::GetCredentialsCount, static_cast<unsigned short>(3))},
        {"29 content type", [](Record& m) { return m.SetContentType(2); }, Element(29, LE16(2)),
         ReadsValue(&Record::GetContentType, static_cast<unsigned short>(2))},
        BytesRow("30 body", 30, &Record::SetDataBlobBuffer, &Record::GetDataBlobBuffer, blob),
        TextRow<Record>("31 destination", 31, &Record::SetDestFilePath, &Record::GetDestFilePath, "/tmp/x"),
        TextRow<Record>("32 posture token", 32, &Record::SetQDKToken, &Record::GetQDKToken, "qt"),
        TextRow<Record>("33 ticket", 33, &Record::SetQDKTicket, &Record::GetQDKTicket, "qk"),
        TextRow<Record>("34 stub", 34, &Record::SetQDKStubUrl, &Record::GetQDKStubUrl, "/stub"),
        TextRow<Record>("35 start", 35, &Record::SetQDKStartUrl, &Record::GetQDKStartUrl, "/start"),
        {"36 verified", [](Record& m) { return m.SetQDKTokenVerified(1); }, Element(36, LE32(1)),
         ReadsValue(&Record::GetQDKTokenVerified, 1)},
        {"37 processed", [](Record& m) { return m.SetProcessedQDKData(0); }, Element(37, LE32(0)),
         ReadsValue(&Record::GetProcessedQDKData, 0)},
        {"38 fired", [](Record& m) { return m.SetQDKEventFired(1); }, Element(38, LE32(1)),
         ReadsValue(&Record::GetQDKEventFired, 1)},
        {"39 verify only", [](Record& m) { return m.SetVerifyQDKTokenOnly(0); }, Element(39, LE32(0)),
         ReadsValue(&Record::GetVerifyQDKTokenOnly, 0)},
        TextRow<Record>("16 proxy host", 16, &Record::SetProxyHost, &Record::GetProxyHost, "p"),
        TextRow<Record>("17 proxy port", 17, &Record::SetProxyPort, &Record::GetProxyPort, "8080"),
        TextRow<Record>("18 realm", 18, &Record::SetProxyRealm, &Record::GetProxyRealm, "R"),
        TextRow<Record>("19 proxy message", 19, &Record::SetProxyMessage, &Record::GetProxyMessage, "M"),
        {"20 proxy type", [](Record& m) { return m.SetProxyType(1); }, Element(20, LE16(1)),
         ReadsValue(&Record::GetProxyType, static_cast<unsigned short>(1))},
        BytesRow("21 principal", 21, &Record::SetProxyEnPrincipal, &Record::GetProxyEnPrincipal, {0x21}),
        BytesRow("22 password", 22, &Record::SetProxyEnPassword, &Record::GetProxyEnPassword, {0x22, 0x22}),
        BytesRow("23 authority", 23, &Record::SetProxyEnAuthority, &Record::GetProxyEnAuthority, {0x23}),
        {"43 protocol", [](Record& m) { return m.SetProtocolType(PROTOCOL_TYPE_IPSEC); }, Element(43, LE16(2)),
         ReadsValue(&Record::GetProtocolType, PROTOCOL_TYPE_IPSEC)},
        {"54 version", [](Record& m) { return m.SetProtocolVersion(PROTOCOL_VERSION_IKEV2_IPSEC); },
         Element(54, LE16(4)), ReadsValue(&Record::GetProtocolVersion, PROTOCOL_VERSION_IKEV2_IPSEC)},
        {"44 ike method", [](Record& m) { return m.SetIKEAuthMethod(USER_AUTH_METHOD_EAP_MSCHAPV2); },
         Element(44, LE16(6)), ReadsValue(&Record::GetIKEAuthMethod, USER_AUTH_METHOD_EAP_MSCHAPV2)},
        TextRow<Record>("45 ike identity", 45, &Record::SetIKEIdentity, &Record::GetIKEIdentity, "me@corp"),
        TextRow<Record>("46 agg-auth request", 46, &Record::SetAggAuthRequest, &Record::GetAggAuthRequest,
                        "<config-auth/>"),
        TextRow<Record>("47 agg-auth flag", 47, &Record::SetAggAuthFlag, &Record::GetAggAuthFlag, "f"),
        {"49 before logon", [](Record& m) { return m.SetIsSBL(true); }, Element(49, {1}),
         ReadsValue(&Record::GetIsSBL, true)},
        {"57/58 strap keys", [](Record& m) { return m.SetStrapPubKey("PUB", "DH"); },
         Concat({Element(57, Text("PUB")), Element(58, Text("DH"))}),
         [](const Record& m) {
             // One setter call writes both keys, as elements 57 and 58 in that order, and each key
             // has its own getter.
             std::string key, dh;
             EXPECT_EQ(0, m.GetStrapPubKey(key));
             EXPECT_EQ(0, m.GetStrapDHPubKey(dh));
             EXPECT_EQ("PUB", key);
             EXPECT_EQ("DH", dh);
         }},
        TextRow<Record>("59 friendly name", 59, &Record::SetSGFriendlyHostName, &Record::GetSGFriendlyHostName,
                        "Gateway"),
        {"1 request type", [](Record& m) { return m.SetConnectMessageType(AgentConnectRequestConnect); },
         Element(1, LE16(0)), ReadsValue(&Record::GetConnectMessageType, AgentConnectRequestConnect)},
    };
    long rc = -1;
    Record built(rc, IPC_RESPONSE_AS_MESSAGE, CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    // Encryption makes the bytes differ each time, so this compares decrypted elements and not the
    // frame. The header and the sealing are checked separately below, on another frame taken from
    // the same message.
    CheckProtectedTable(built, request, AgentReads);
    Frame frame = FrameOf(built);
    EXPECT_EQ(0x01, frame->type);
    EXPECT_EQ(19, frame->messageId);
    ExpectSealed(*frame, {"webvpn=s3ss10n", "pa55", "config-auth"});

    // The agent's answer to it, read by the library.
    const std::vector<Row<Record>> answer = {
        {"2 result", [](Record& m) { return m.SetConnectMessageResult(0L); }, Element(2, LE64(0)),
         ReadsValue(&Record::GetConnectMessageResult, 0L)},
        TextRow<Record>("6 auth cookie", 6, &Record::SetAuthCookie, &Record::GetAuthCookie, "webvpn=n3w"),
        {"10 response type", [](Record& m) { return m.SetResponseType(14); }, Element(10, LE16(14)),
         ReadsValue(&Record::GetResponseType, static_cast<unsigned short>(14))},
        TextRow<Record>("59 friendly name", 59, &Record::SetSGFriendlyHostName, &Record::GetSGFriendlyHostName, "GW"),
    };
    // The reply is built from response details and sealed with the agent's protection. The request
    // number 11 given here must show up in the reply's header.
    Record reply(rc, CIpcResponseInfo(IPC_RESPONSE_AS_MESSAGE, 11, 2), AgentCrypt);
    ASSERT_EQ(0, rc);
    CheckProtectedTable(reply, answer, LibraryReads);
    Frame replyFrame = FrameOf(reply);
    // 0x81 is the request's type 0x01 with the response bit 0x80 added.
    EXPECT_EQ(0x81, replyFrame->type);
    EXPECT_EQ(11u, replyFrame->requestId);
    ExpectSealed(*replyFrame, {"webvpn=n3w"});
}

// Collects the limits of the connection record: refused values and what they leave behind, what
// getters do to their output when an attribute is missing, and which frames the parsing
// constructor turns down.
TEST_F(ProtectedMessages, ConnectionRecordRules)
{
    long rc = -1;
    Record m(rc, IPC_RESPONSE_AS_MESSAGE, CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    // 65535 characters and the NUL exceed the 16-bit length. The first key is written first, so
    // this call stores neither key, while the next one stores "PUB" and then fails on the second
    // key.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetStrapPubKey(std::string(65535, 'k'), "DH"));
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetStrapPubKey("PUB", std::string(65535, 'd')));
    // A null pointer with a length above zero is refused as an invalid buffer, a different code
    // from the one for an empty value below.
    EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, m.SetDataBlobBuffer(4, nullptr));
    // A plain value close to the limit no longer fits once protected.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetResponseString(std::string(65500, 'r')));
    // Protection cannot seal an empty value.
    EXPECT_EQ(DATACRYPT_ERROR_BAD_PARAMETER, m.SetDataBlobBuffer(0, nullptr));
    // The 9 characters are "GW", a NUL and "hidden". The setter keeps the part before the NUL.
    ASSERT_EQ(0, m.SetSGFriendlyHostName(std::string("GW\0hidden", 9)));
    // Element 57 is still there although the call that wrote it failed, so SetStrapPubKey is not
    // all or nothing. The response text left no trace: 65501 bytes with its NUL, 28 for the head
    // and 16 for the cipher block make 65545, above the limit of 65535.
    EXPECT_EQ(Concat({Element(57, Text("PUB")), Element(59, Text("GW"))}), PlainBody(m));

    Frame frame = FrameOf(m);
    Record parsed(rc, *frame, AgentCrypt);
    ASSERT_EQ(0, rc);
    // The two getters treat a missing attribute differently. The scope is set back to the user
    // scope, so it starts here as the management scope to make the change visible.
    VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_MANAGEMENT;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.GetVpnTunnelScope(scope));
    EXPECT_EQ(VPN_TUNNEL_SCOPE_USER, scope);
    // The operation code keeps the value the caller had, so a caller must check the return code
    // before using it.
    unsigned short opcode = 9;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.GetOpCode(opcode));
    EXPECT_EQ(9, opcode);

    // Another id or type is refused after the body parsed.
    const Bytes other = FrameBytes(frame.get());
    // The frame is changed in one header byte at a time, with the body left intact and readable.
    // Byte 24 holds the type and byte 25 the message id, which goes from 19 to 20 below.
    Bytes typeTwo = other;
    typeTwo[24] = 0x02;
    // The temporary frame lives until the end of this declaration, which is long enough for the
    // constructor. Afterwards the test looks at the result code and leaves the message alone.
    Record wrongType(rc, *FrameFromBytes(typeTwo), AgentCrypt);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    Bytes idTwenty = other;
    idTwenty[25] = 20;
    Record wrongId(rc, *FrameFromBytes(idTwenty), AgentCrypt);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    // The cast picks the constructor for a requester pointer, which refuses null even with a
    // working protection factory.
    Record noRequester(rc, static_cast<IIpcResponseCB*>(nullptr), CDataCrypt::CreateDataCrypt);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
}

// One user-authentication exchange: the agent's request and the library's answer.
struct Exchange {
    const char* name;
    // Runs on a message sealed by the agent. readRequest then runs on the library's parsed copy of
    // it.
    std::function<long(UA&)> request;
    std::function<void(const UA&)> readRequest;
    // Runs on the library's answer to the parsed request. readAnswer then runs on the copy the
    // agent parsed, so each function pair crosses from one side to the other.
    std::function<long(UA&)> answer;
    std::function<void(const UA&)> readAnswer;
    std::vector<std::string> secrets; // never in clear on the wire
};

// Drives a table of exchanges through the full path: the agent builds and seals a request, the
// library parses it and builds its answer from the parsed message, and the agent reads that
// answer. Success and failure answers have entries of their own.
TEST_F(ProtectedMessages, EveryUserAuthenticationKindRoundTrips)
{
    ScopedLogCapture capture;
    TestLogFront front;
    OpensslCli cli;
    ASSERT_TRUE(cli.Ready());
    // Creates a key and a self-signed certificate, which the next command packs into a PKCS#7
    // file. The commands build on each other's files, so their order matters, and each one has to
    // succeed before the exchanges can use the result.
    ASSERT_TRUE(cli.Run("req -x509 -newkey rsa:2048 -nodes -keyout gw.key -out gw.pem -days 2 -subj /CN=gw.example"));
    ASSERT_TRUE(cli.Run("crl2pkcs7 -nocrl -certfile gw.pem -outform DER -out gw.p7b"));
    ASSERT_TRUE(cli.Run("x509 -in gw.pem -outform DER -out gw.der"));
    const Bytes pkcs7 = cli.Read("gw.p7b");
    ASSERT_FALSE(pkcs7.empty());
    // The hash and the signature are filler of 32 and 256 bytes. No key checks them here; they
    // just have to arrive unchanged.
    const Bytes hash(32, 0x5A);
    const Bytes signature(256, 0xC3);
    // Several exchanges capture this description by reference, so it has to be complete before the
    // loop starts and outlive the table.
    CCertificateInfoTlv client;
    ASSERT_EQ(0, client.SetThumbprint("0A1B2C"));
    ASSERT_EQ(0, client.SetCertStore(2u));
    ASSERT_EQ(0, client.SetCertPKCS7(pkcs7));
    auto thumbprintOf = [](const CCertificateInfoTlv& info) {
        std::string t;
        EXPECT_EQ(0, info.GetThumbprint(t));
        return t;
    };
    // Turns a status getter into a reader for the table. The getter itself must return 0 even for
    // a failure answer, as the failure code is the value it delivers, for example -7.
    auto statusIs = [](long (UA::*get)(long&) const, long expected) {
        return [get, expected](const UA& m) {
            long status = 0;
            EXPECT_EQ(0, (m.*get)(status));
            EXPECT_EQ(expected, status);
        };
    };

    const Exchange exchanges[] = {
        {"aggregate authentication",
         [](UA& m) { return m.SetAggAuthRequest("<config-auth type=\"auth-request\"/>"); },
         [](const UA& m) {
             std::string doc;
             EXPECT_TRUE(m.IsTypeAggAuth());
             EXPECT_EQ(0, m.GetAggAuthRequest(doc));
             EXPECT_EQ("<config-auth type=\"auth-request\"/>", doc);
         },
         [](UA& m) { return m.SetAggAuthResponse("<auth-reply>s3cret-answer</auth-reply>", true, false, true); },
         [](const UA& m) {
             std::string doc;
             // Each flag starts as the opposite of the value that was sent, so a getter that left
             // one of them alone would be noticed.
             bool cert = false, banner = true, signing = false;
             EXPECT_EQ(0, m.GetAggAuthResponse(doc, cert, banner, signing));
             EXPECT_EQ("<auth-reply>s3cret-answer</auth-reply>", doc);
             EXPECT_TRUE(cert);
             EXPECT_FALSE(banner);
             EXPECT_TRUE(signing);
         },
         {"auth-request", "s3cret-answer"}},
        {"aggregate authentication failed",
         [](UA& m) { return m.SetAggAuthRequest("<x/>"); },
         [](const UA&) {},
         [](UA& m) { return m.SetAggAuthFailureResponse(0xFE3D0001); },
         statusIs(&UA::GetAggAuthFailureResponse, 0xFE3D0001),
         {}},
        {"EAP credentials",
         [](UA& m) { return m.SetEapCredentialsRequest("Enter your credentials", "Username:", "Password:", ""); },
         [](const UA& m) {
             // The fourth prompt is sent empty. The stale text proves that an empty value is
             // delivered as such and does not leave the caller's string as it was.
             std::string message, identity, password, verify = "stale";
             EXPECT_TRUE(m.IsTypeEapCredentials());
             EXPECT_EQ(0, m.GetEapCredentialsRequest(message, identity, password, verify));
             EXPECT_EQ("Enter your credentials", message);
             EXPECT_EQ("Username:", identity);
             EXPECT_EQ("Password:", password);
             EXPECT_EQ("", verify);
         },
         [](UA& m) { return m.SetEapCredentialsResponse("alice", "eap-pa55word"); },
         [](const UA& m) {
             std::string identity, password;
             EXPECT_EQ(0, m.GetEapCredentialsResponse(identity, password));
             EXPECT_EQ("alice", identity);
             EXPECT_EQ("eap-pa55word", password);
         },
         {"Enter your", "alice", "eap-pa55word"}},
        {"certificate thumbprint",
         [](UA& m) { return m.SetCertThumbprintRequest(USER_AUTH_METHOD_IKE_RSA); },
         [](const UA& m) {
             USER_AUTH_METHOD method = USER_AUTH_METHOD_UNKNOWN;
             EXPECT_EQ(0, m.GetCertThumbprintRequest(method));
             EXPECT_EQ(USER_AUTH_METHOD_IKE_RSA, method);
         },
         [&](UA& m) { return m.SetCertThumbprintResponse(client); },
         [&](const UA& m) {
             CCertificateInfoTlv info;
             EXPECT_EQ(0, m.GetCertThumbprintResponse(info));
             EXPECT_EQ("0A1B2C", thumbprintOf(info));
         },
         {"0A1B2C"}},
        {"certificate thumbprint failed",
         [](UA& m) { return m.SetCertThumbprintRequest(USER_AUTH_METHOD_IKE_ECDSA); },
         [](const UA&) {},
         [](UA& m) { return m.SetCertThumbprintFailureResponse(-7); },
         statusIs(&UA::GetCertThumbprintFailureResponse, -7),
         {}},
        {"certificate signing",
         [&](UA& m) { return m.SetCertSigningRequest("0A1B2C", 2, hash, 3); },
         [&](const UA& m) {
             std::string thumbprint;
             unsigned store = 0, alg = 0;
             Bytes data;
             EXPECT_EQ(0, m.GetCertSigningRequest(thumbprint, store, data, alg));
             EXPECT_EQ("0A1B2C", thumbprint);
             EXPECT_EQ(2u, store);
             EXPECT_EQ(hash, data);
             EXPECT_EQ(3u, alg);
         },
         [&](UA& m) { return m.SetCertSigningResponse(signature, client); },
         [&](const UA& m) {
             // The signing answer returns the signature together with the certificate description.
             // The chain is compared byte by byte with the file, so a large binary value inside a
             // nested description is covered too.
             Bytes sig;
             CCertificateInfoTlv info;
             EXPECT_EQ(0, m.GetCertSigningResponse(sig, info));
             EXPECT_EQ(signature, sig);
             Bytes chain;
             EXPECT_EQ(0, info.GetCertPKCS7(chain));
             EXPECT_EQ(pkcs7, chain);
         },
         {"0A1B2C"}},
        {"certificate signing failed",
         [&](UA& m) { return m.SetCertSigningRequest("0A1B2C", 2, hash, 3); },
         [](const UA&) {},
         [](UA& m) { return m.SetCertSigningFailureResponse(-9); },
         statusIs(&UA::GetCertSigningFailureResponse, -9),
         {}},
        {"authentication complete",
         [](UA& m) {
             // The third argument is binary data, here the bytes 7 and 8. The other seven are
             // texts.
             return m.SetAuthCompleteRequest("sess-t0ken", "sid-1", {7, 8}, "/profile.xml", "F00D", "192.0.2.1",
                                             "192.0.2.2", "Welcome");
         },
         [](const UA& m) {
             std::string token, id, uri, hash, primary, secondary, banner;
             Bytes data;
             EXPECT_EQ(0, m.GetAuthCompleteRequest(token, id, data, uri, hash, primary, secondary, banner));
             EXPECT_EQ("sess-t0ken", token);
             EXPECT_EQ("sid-1", id);
             EXPECT_EQ(Bytes({7, 8}), data);
             EXPECT_EQ("/profile.xml", uri);
             EXPECT_EQ("F00D", hash);
             EXPECT_EQ("192.0.2.1", primary);
             EXPECT_EQ("192.0.2.2", secondary);
             EXPECT_EQ("Welcome", banner);
         },
         [](UA& m) { return m.SetAuthCompleteResponse(0); },
         statusIs(&UA::GetAuthCompleteResponse, 0),
         {"sess-t0ken", "profile.xml"}},
        {"authentication complete, addresses only",
         [](UA& m) { return m.SetAuthCompleteRequest("198.51.100.1", "198.51.100.2"); },
         [](const UA& m) {
             // The overload with two arguments sends just the addresses and has a matching reader.
             // The reader with eight arguments needs the other attributes as well.
             std::string primary, secondary;
             EXPECT_EQ(0, m.GetAuthCompleteRequest(primary, secondary));
             EXPECT_EQ("198.51.100.1", primary);
             EXPECT_EQ("198.51.100.2", secondary);
         },
         [](UA& m) { return m.SetAuthCompleteResponse(-3); },
         statusIs(&UA::GetAuthCompleteResponse, -3),
         {"198.51.100"}},
        {"server certificate",
         [&](UA& m) { return m.SetServerCertRequest("gw.example", pkcs7); },
         [&](const UA& m) {
             std::string server;
             Bytes chain;
             EXPECT_EQ(0, m.GetServerCertRequest(server, chain));
             EXPECT_EQ("gw.example", server);
             EXPECT_EQ(pkcs7, chain);
         },
         [](UA& m) { return m.SetServerCertResponse(1); },
         statusIs(&UA::GetServerCertResponse, 1),
         {"gw.example"}},
        {"signing certificate thumbprint",
         [](UA& m) { return m.SetAggAuthCertThumbprintRequest(); },
         [](const UA& m) {
             EXPECT_TRUE(m.IsTypeAggAuthCertThumbprint());
             // This request has no content besides its kind, so a single element is expected.
             EXPECT_EQ(1u, m.GetAttributeCount());
         },
         [&](UA& m) { return m.SetAggAuthCertThumbprintResponse(client); },
         [&](const UA& m) {
             CCertificateInfoTlv info;
             // The output already holds a format that the sent description lacks. Reading must
             // replace the whole description, or the stale format would be taken for part of the
             // answer.
             EXPECT_EQ(0, info.SetCertFormat("stale"));
             EXPECT_EQ(0, m.GetAggAuthCertThumbprintResponse(info));
             EXPECT_EQ("0A1B2C", thumbprintOf(info));
             EXPECT_FALSE(info.HasCertFormat());
         },
         {"0A1B2C"}},
        {"signing certificate thumbprint failed",
         [](UA& m) { return m.SetAggAuthCertThumbprintRequest(); },
         [](const UA&) {},
         [](UA& m) { return m.SetAggAuthCertThumbprintFailureResponse(5); },
         statusIs(&UA::GetAggAuthCertThumbprintFailureResponse, 5),
         {}},
    };
    // The number is raised before use, so the exchanges carry 101, 102 and so on. A distinct
    // number for each one lets the check below notice an answer that carries the number of another
    // exchange.
    uint32_t requestId = 100;
    for (const Exchange& e : exchanges) {
        SCOPED_TRACE(e.name);
        long rc = -1;
        // The requester pointer is a plain number that is expected back as the answer's response
        // cookie.
        UA request(rc, reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x4000}), AgentCrypt);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, e.request(request));
        Frame requestFrame = FrameOf(request);
        // Written straight into the frame's header, which is not sealed; the library later copies
        // the number from there into its answer.
        requestFrame->requestId = ++requestId;
        ExpectSealed(*requestFrame, e.secrets);

        UA received(rc, *requestFrame, CDataCrypt::CreateDataCrypt);
        ASSERT_EQ(0, rc);
        e.readRequest(received);
        // Building the answer from the received request carries over the cookie and the request
        // number, so the code that fills in the answer does not have to handle them.
        UA answer(rc, received, CDataCrypt::CreateDataCrypt);
        ASSERT_EQ(0, rc);
        ASSERT_EQ(0, e.answer(answer));
        Frame answerFrame = FrameOf(answer);
        // 0x8C is the request type 12 with the response bit 0x80 added.
        EXPECT_EQ(0x8C, answerFrame->type);
        EXPECT_EQ(24, answerFrame->messageId);
        EXPECT_EQ(0x4000u, answerFrame->responseCookie);
        EXPECT_EQ(requestId, answerFrame->requestId);
        ExpectSealed(*answerFrame, e.secrets);

        UA answered(rc, *answerFrame, AgentCrypt);
        ASSERT_EQ(0, rc);
        e.readAnswer(answered);
    }
    // One capture spans all the exchanges, so this covers what was logged while building, parsing
    // and reading each of them.
    for (const char* secret : {"eap-pa55word", "sess-t0ken", "s3cret-answer"})
        EXPECT_FALSE(capture->Contains(secret)) << secret;
}

TEST_F(ProtectedMessages, UserAuthenticationRules)
{
    ScopedLogCapture capture;
    TestLogFront front;
    long rc = -1;
    // Each of the three ways to create the message, as a request, as an answer and from a frame,
    // needs a factory for its protection and refuses null.
    UA noFactory(rc, IPC_RESPONSE_AS_MESSAGE, nullptr);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    UA noFactoryAnswer(rc, CIpcResponseInfo(), nullptr);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    // Type 12 and id 24 are the values this message normally carries, so the missing factory is
    // the reason for the refusal below.
    Frame empty = FrameFromBytes(Header(0, 0, 0, 0, 12, 24));
    UA noFactoryParse(rc, *empty, nullptr);
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);
    // Unlike the connection record, this class accepts a frame of another type and id. A caller
    // has to check the header before choosing this class for a frame.
    UA unchecked(rc, *FrameFromBytes(Header(0, 0, 0, 0, 4, 15)), AgentCrypt);
    EXPECT_EQ(0, rc);

    UA m(rc, CIpcResponseInfo(), CDataCrypt::CreateDataCrypt);
    ASSERT_EQ(0, rc);
    // The banner's answer travels only when it was refused.
    ASSERT_EQ(0, m.SetAggAuthResponse("<a/>", false, true, false));
    // Element 0 is the kind and element 1 the document. A flag that has its default value, false
    // for the two certificate flags and true for the banner, adds no element.
    EXPECT_EQ(Concat({Element(0, LE16(1)), Element(1, Text("<a/>"))}), PlainBody(m));
    std::string doc;
    // The flags start opposite to the defaults, so the checks below show that missing elements are
    // read as false, true and false.
    bool cert = true, banner = false, signing = true;
    EXPECT_EQ(0, m.GetAggAuthResponse(doc, cert, banner, signing));
    EXPECT_FALSE(cert);
    EXPECT_TRUE(banner);
    EXPECT_FALSE(signing);
    ASSERT_EQ(0, m.SetAggAuthResponse("<a/>", false, false, false));
    // The refused banner adds element 18 with a zero byte. The earlier document is gone and not
    // doubled, which shows that the builder clears the message before it writes.
    EXPECT_EQ(Concat({Element(0, LE16(1)), Element(1, Text("<a/>")), Element(18, {0})}), PlainBody(m));

    // Readers on another kind.
    USER_AUTH_METHOD method = USER_AUTH_METHOD_EAP_GTC;
    // The message holds an aggregate-authentication answer. This reader reports the mismatch as
    // unexpected and resets its output to the unknown method, while the readers below use the
    // unknown code for the same situation.
    EXPECT_EQ(TLV_ERROR_UNEXPECTED, m.GetCertThumbprintRequest(method));
    EXPECT_EQ(USER_AUTH_METHOD_UNKNOWN, method);
    CCertificateInfoTlv info;
    EXPECT_EQ(TLV_ERROR_UNKNOWN, m.GetCertThumbprintResponse(info));
    long status = 0;
    EXPECT_EQ(TLV_ERROR_UNKNOWN, m.GetAggAuthCertThumbprintFailureResponse(status));
    // The failure reader also puts its error code into the output, so the initial 0 cannot be
    // mistaken for a status of success.
    EXPECT_EQ(TLV_ERROR_UNKNOWN, status);
    EXPECT_TRUE(capture->Contains("Trying to process GetCertThumbprintRequest with a non-CertThumbprint Tlv"));

    // Without a kind no test holds and no reader reads.
    UA kindless(rc, CIpcResponseInfo(), CDataCrypt::CreateDataCrypt);
    // This low-level setter writes the document without the kind element, so the document is
    // present and yet the message counts as no kind at all.
    ASSERT_EQ(0, kindless.setAggAuthMessage("<a/>"));
    EXPECT_FALSE(kindless.IsTypeAggAuth());
    EXPECT_EQ(TLV_ERROR_UNKNOWN, kindless.GetAggAuthRequest(doc));

    // Authentication complete: the data is optional, the banner is not.
    ASSERT_EQ(0, m.SetAuthCompleteRequest("t", "i", {}, "u", "h", "p", "s", "b"));
    // Attribute 12 is the binary data. An empty value cannot be sealed, so the builder leaves the
    // element out.
    EXPECT_FALSE(m.HasAttribute(12));
    std::string token, id, uri, hash, primary, secondary, bannerText;
    // Starts with one byte to show that the reader empties the data when the element is missing,
    // and still succeeds.
    Bytes data = {1};
    EXPECT_EQ(0, m.GetAuthCompleteRequest(token, id, data, uri, hash, primary, secondary, bannerText));
    EXPECT_TRUE(data.empty());
    // Starts from the form with addresses only and adds the token, the id, the profile location
    // and its hash one by one. Of the attributes the long reader requires, the banner alone is
    // then missing, so that is what the error stands for.
    ASSERT_EQ(0, m.SetAuthCompleteRequest("p", "s"));
    ASSERT_EQ(0, m.setAuthToken("t"));
    ASSERT_EQ(0, m.setAuthID("i"));
    ASSERT_EQ(0, m.setProfileURI("u"));
    ASSERT_EQ(0, m.setProfileHash("h"));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE,
              m.GetAuthCompleteRequest(token, id, data, uri, hash, primary, secondary, bannerText));

    // Over-long hash data stops the builder after the kind, the thumbprint and the store.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetCertSigningRequest("t", 1, Bytes(65536, 1), 1));
    // The builder does not undo its work on failure: the kind, the thumbprint and the store
    // remain. A caller should not send the message after such an error.
    EXPECT_EQ(3u, m.GetAttributeCount());
    // Protection makes a value of 65535 bytes too long as well.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetCertSigningRequest("t", 1, Bytes(65535, 1), 1));

    // A second thumbprint or PKCS#7 replaces the first instead of hiding behind it.
    UA twice(rc, CIpcResponseInfo(), CDataCrypt::CreateDataCrypt);
    // The thumbprint and the PKCS#7 data are parts of one certificate description, and the
    // signer's thumbprint belongs to a second one. Five setter calls therefore end in two
    // elements, and replacing "first" with "second" must keep the PKCS#7 bytes set in between.
    ASSERT_EQ(0, twice.setCertThumbprint("first"));
    ASSERT_EQ(0, twice.setCertPKCS7({1, 2}));
    ASSERT_EQ(0, twice.setCertThumbprint("second"));
    ASSERT_EQ(0, twice.setAggAuthCertThumbprint("signer"));
    ASSERT_EQ(0, twice.setAggAuthCertThumbprint("signer2"));
    EXPECT_EQ(2u, twice.GetAttributeCount());
    std::string thumbprint;
    Bytes chain;
    EXPECT_EQ(0, twice.getCertThumbprint(thumbprint));
    EXPECT_EQ("second", thumbprint);
    EXPECT_EQ(0, twice.getCertPKCS7(chain));
    EXPECT_EQ(Bytes({1, 2}), chain);
    EXPECT_EQ(0, twice.getAggAuthCertThumbprint(thumbprint));
    EXPECT_EQ("signer2", thumbprint);

    // An empty description cannot be sent.
    CCertificateInfoTlv nothing;
    // Both the full answer builder and the single setter pass on the description's own error code
    // for missing data.
    EXPECT_EQ(CERTIFICATEINFO_ERROR_NO_DATA, m.SetCertThumbprintResponse(nothing));
    EXPECT_EQ(CERTIFICATEINFO_ERROR_NO_DATA, m.setAggAuthCertificateInfo(nothing));

    // The readers that log, and what they never log.
    ASSERT_EQ(0, m.SetEapCredentialsResponse("alice", "eap-pa55word"));
    // The message now holds an answer with credentials and no certificate store. The failed read
    // produces a log line from a message that contains a password, and the line must not include
    // it.
    unsigned store = 0;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m.getCertStoreType(store));
    EXPECT_TRUE(capture->Contains("UserAuthenticationTlv::GetInfoByType"));
    EXPECT_FALSE(capture->Contains("eap-pa55word"));
}

// What the library does with secrets of these messages (build, protect,
// read back) leaves no clear copy in freed memory.
TEST_F(ProtectedMessages, NoClearSecretIsLeftInFreedMemory)
{
    // One probe at a time: both secrets share the pattern it looks for.
    const std::string pattern = "s3cret-value-xyz";
    // Both secrets contain the pattern, so a single search finds a leftover of either one.
    const std::string cookie = "webvpn=cookie-" + pattern;
    const std::string password = "eap-" + pattern + "-pw";
    // Declared outside the probe's block, so the caller's own clear copies are still allocated
    // when the probe counts and are not taken for leftovers of the library.
    std::string cookieRead, identityRead, passwordRead;
    Bytes agentFrame;
    {
        // The agent's frame is prepared before the probe starts, because building it handles the
        // same secrets on the agent's side. What stays for the library is the finished frame as
        // bytes.
        long rc = -1;
        Record reply(rc, CIpcResponseInfo(IPC_RESPONSE_AS_MESSAGE, 1, 1), AgentCrypt);
        ASSERT_EQ(0, reply.SetAuthCookie(cookie));
        ASSERT_EQ(0, reply.AddCredentialsValue(password));
        agentFrame = FrameBytes(FrameOf(reply).get());
    }
    {
        // The probe watches the blocks released during its lifetime. The inner block ends before
        // the counts are read, so the messages and frames have been destroyed by then and their
        // memory is included.
        FreedMemoryProbe probe(pattern);
        {
            long rc = -1;
            Frame frame = FrameFromBytes(agentFrame);
            Record received(rc, *frame, CDataCrypt::CreateDataCrypt);
            ASSERT_EQ(0, rc);
            ASSERT_EQ(0, received.GetAuthCookie(cookieRead));
            ASSERT_EQ(0, received.GetCredentialsValue(passwordRead, 0));

            // Follows the library's other direction: it seals the password in an answer and then
            // opens that answer again, so building, protecting and reading all happen under the
            // probe.
            UA answer(rc, CIpcResponseInfo(), CDataCrypt::CreateDataCrypt);
            ASSERT_EQ(0, answer.SetEapCredentialsResponse("alice", password));
            Frame answerFrame = FrameOf(answer);
            UA reread(rc, *answerFrame, CDataCrypt::CreateDataCrypt);
            ASSERT_EQ(0, reread.GetEapCredentialsResponse(identityRead, passwordRead));
        }
        // Guards the next check: a probe that saw no released memory would report zero matches as
        // well and prove nothing.
        EXPECT_GT(probe.ReleasedBlocks(), 0u);
        EXPECT_EQ(0u, probe.BlocksWithPattern());
    }
    // Confirms that the secrets were really decrypted and delivered, so the zero count above does
    // not come from reads that produced nothing.
    EXPECT_EQ(cookie, cookieRead);
    EXPECT_EQ(password, passwordRead);
}
} // namespace
