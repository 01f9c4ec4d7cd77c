// Each message class against its attribute table: what every setter writes
// on the wire, and what its getter reads back (presets included).
#include <gtest/gtest.h>

#include <functional>

#include "IpcTestSupport.h"
#include "MessageTable.h"
#include "ipc/CIpcClosingTlv.h"
#include "ipc/CKeyExchangeTLV.h"
#include "ipc/CMessageTypeBitmapTlv.h"

namespace {
using Bitmap = CMessageTypeBitmapTlv;

TEST(CMessageTypeBitmapTlv, AttributeTable)
{
    // The rows follow attribute order, which is also the order of the elements in the body. The
    // constructor writes the bitmap, so that row's setter does nothing and returns 0, yet its
    // bytes and getter are still described. The pid of -2 travels as the 32-bit pattern 0xFFFFFFFE
    // and must come back negative.
    const std::vector<Row<Bitmap>> rows = {
        {"1 bitmap (constructor)", [](Bitmap&) { return 0L; }, Element(1, LE32(5405)),
         [](const Bitmap& m) {
             unsigned v = 0;
             EXPECT_EQ(0, m.GetMessageTypeBitmap(v));
             EXPECT_EQ(5405u, v);
         }},
        {"2 application name", [](Bitmap& m) { return m.SetApplicationName(std::string("gui")); },
         Element(2, Text("gui")),
         [](const Bitmap& m) {
             std::string v;
             EXPECT_EQ(0, m.GetApplicationName(v));
             EXPECT_EQ("gui", v);
         }},
        {"3 notification flag", [](Bitmap& m) { return m.SetNotificationFlag(true); }, Basic(3, 1),
         [](const Bitmap& m) {
             bool v = false;
             EXPECT_EQ(0, m.GetNotificationFlag(v));
             EXPECT_TRUE(v);
         }},
        {"4 pid", [](Bitmap& m) { return m.SetPID(-2); }, Element(4, LE32(0xFFFFFFFE)),
         [](const Bitmap& m) {
             int v = 0;
             EXPECT_EQ(0, m.GetPID(v));
             EXPECT_EQ(-2, v);
         }},
        {"5 operating mode", [](Bitmap& m) { return m.SetAppOperatingMode(0x4008); }, Element(5, LE32(0x4008)),
         [](const Bitmap& m) {
             unsigned v = 0;
             EXPECT_EQ(0, m.GetAppOperatingMode(v));
             EXPECT_EQ(0x4008u, v);
         }},
        {"6 active client policy", [](Bitmap& m) { return m.SetActiveClientPolicy(2); }, Element(6, LE32(2)),
         [](const Bitmap& m) {
             unsigned v = 0;
             EXPECT_EQ(0, m.GetActiveClientPolicy(v));
             EXPECT_EQ(2u, v);
         }},
        {"7 same-application registrations", [](Bitmap& m) { return m.SetNumSameAppRegistration(3); },
         Element(7, LE32(3)),
         [](const Bitmap& m) {
             unsigned v = 0;
             EXPECT_EQ(0, m.GetNumSameAppRegistration(v));
             EXPECT_EQ(3u, v);
         }},
        {"8 token", [](Bitmap& m) { return m.SetToken("t0k"); }, Element(8, Text("t0k")),
         [](const Bitmap& m) {
             std::string v;
             EXPECT_EQ(0, m.GetToken(v));
             EXPECT_EQ("t0k", v);
         }},
    };
    long rc = -1;
    Bitmap built(rc, 5405u);
    ASSERT_EQ(0, rc);
    // Seven elements take 8 bytes each, a 4-byte head and a 4-byte value (the short texts count
    // their terminator), and the Basic flag takes 4, so the body is 60 bytes.
    const Bytes body = Concat({Element(1, LE32(5405)), Element(2, Text("gui")), Basic(3, 1), Element(4, LE32(0xFFFFFFFE)),
                               Element(5, LE32(0x4008)), Element(6, LE32(2)), Element(7, LE32(3)),
                               Element(8, Text("t0k"))});
    CheckTable(built, rows, Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 5, 0));
}

// What the connection's negotiation reads of an answer.
TEST(CMessageTypeBitmapTlv, AnswersWithOptionalAttributesAbsent)
{
    Frame onlyTypes = FrameFromBytes(Concat({Header(8, 0, 0, 0, 5, 0), Element(1, LE32(1305))}));
    long rc = -1;
    Bitmap answer(rc, *onlyTypes);
    ASSERT_EQ(0, rc);
    unsigned types = 0, policy = 0, count = 0;
    // The name and the flag below are preloaded so that their resets show: a missing name reads as
    // empty and a missing flag as false.
    std::string name = "stale";
    bool notification = true;
    EXPECT_EQ(0, answer.GetMessageTypeBitmap(types));
    EXPECT_EQ(1305u, types);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, answer.GetApplicationName(name));
    EXPECT_EQ("", name);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, answer.GetActiveClientPolicy(policy));
    EXPECT_EQ(0u, policy);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, answer.GetNotificationFlag(notification));
    EXPECT_FALSE(notification);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, answer.GetNumSameAppRegistration(count));

    // A Basic element has its value in the head, so this body is 4 bytes long. The constructor
    // accepts a message without a bitmap.
    Frame noTypes = FrameFromBytes(Concat({Header(4, 0, 0, 0, 5, 0), Basic(3, 1)}));
    Bitmap notice(rc, *noTypes);
    ASSERT_EQ(0, rc);
    // Unlike the name and the flag, a missing bitmap leaves the caller's variable as it was, so
    // callers have to go by the return code.
    types = 77;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, notice.GetMessageTypeBitmap(types));
    EXPECT_EQ(77u, types);
    EXPECT_EQ(0, notice.GetNotificationFlag(notification));
    EXPECT_TRUE(notification);
}

TEST(CMessageTypeBitmapTlv, SetterRefusals)
{
    long rc = -1;
    Bitmap m(rc, 0u);
    // The cast picks the overload that takes a pointer, where null is refused and not treated as
    // an empty name.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, m.SetApplicationName(static_cast<const char*>(nullptr)));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, m.SetToken(static_cast<const char*>(nullptr)));
    // With the terminator, 65535 characters need 65536 bytes, one more than a 16-bit length can
    // express; 65534 is the longest text that fits.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetApplicationName(std::string(65535, 'n')));
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetToken(std::string(65535, 't').c_str()));
    EXPECT_EQ(0, m.SetApplicationName(std::string(65534, 'n')));
    // One is the constructor's bitmap, present even for the value 0, and the other is the accepted
    // name. The four refused calls added nothing.
    EXPECT_EQ(2u, m.GetAttributeCount());
}

using KeyExchange = CKeyExchangeTLV;

TEST(CKeyExchangeTLV, AttributeTable)
{
    const Bytes der = {0x30, 0x0A, 0x02, 0x03, 0x01, 0x00, 0x01};
    const Bytes wrapped(256, 0xA5);
    const std::vector<Row<KeyExchange>> rows = {
        {"1 public key", [&](KeyExchange& m) { return m.SetPublicKey(der.data(), static_cast<unsigned>(der.size())); },
         Element(1, der),
         [&](const KeyExchange& m) {
             unsigned length = 0;
             unsigned char* none = nullptr;
             EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, m.GetPublicKey(none, length));
             EXPECT_EQ(der.size(), length);
             Bytes out(length);
             unsigned char* buffer = out.data();
             EXPECT_EQ(0, m.GetPublicKey(buffer, length));
             // The pointer is passed by reference, so this makes sure that the getter filled the
             // caller's buffer and did not point it elsewhere.
             EXPECT_EQ(out.data(), buffer);
             EXPECT_EQ(der, out);
         }},
        {"2 encrypted key",
         [&](KeyExchange& m) { return m.SetEncryptedKey(wrapped.data(), static_cast<unsigned>(wrapped.size())); },
         Element(2, wrapped),
         [&](const KeyExchange& m) {
             Bytes out(256);
             unsigned char* buffer = out.data();
             unsigned length = 256;
             EXPECT_EQ(0, m.GetEncryptedKey(buffer, length));
             EXPECT_EQ(wrapped, out);
         }},
        {"3 tunnel scope", [](KeyExchange& m) { return m.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_MANAGEMENT); },
         Basic(3, 1),
         [](const KeyExchange& m) {
             // Starts at a different scope, so a getter that wrote nothing would fail the check.
             VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_USER;
             EXPECT_EQ(0, m.GetVpnTunnelScope(scope));
             EXPECT_EQ(VPN_TUNNEL_SCOPE_MANAGEMENT, scope);
         }},
    };
    long rc = -1;
    const CIpcResponseInfo request(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x10}), 5, 2);
    KeyExchange built(rc, request);
    ASSERT_EQ(0, rc);
    // Each element costs a 4-byte head: 4 + 7 for the public key, 4 + 256 for the wrapped key and
    // 4 for the scope, whose value sits in the head, 275 in all.
    const unsigned bodySize = 4 + 7 + 4 + 256 + 4;
    CheckTable(built, rows, Header(bodySize, 0x10, 5, 2, 0x8C, 29));
}

TEST(CKeyExchangeTLV, ScopeRulesAndTheUncheckedReceiver)
{
    long rc = -1;
    KeyExchange request(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    // Undefined is what a missing scope reads as, so it is refused as a value to send.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, request.SetVpnTunnelScope(VPN_TUNNEL_SCOPE_UNDEFINED));
    EXPECT_EQ(0u, request.GetAttributeCount());
    // The cast selects the constructor that takes a requester; a null one is reported through rc.
    KeyExchange noRequester(rc, static_cast<IIpcResponseCB*>(nullptr));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc);

    // Without attribute 3 the scope reads as undefined.
    Frame frame = FrameFromBytes(Concat({Header(5, 0x10, 1, 0, 12, 29), Element(1, {0x30})}));
    KeyExchange parsed(rc, *frame);
    ASSERT_EQ(0, rc);
    VPN_TUNNEL_SCOPE scope = VPN_TUNNEL_SCOPE_USER;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.GetVpnTunnelScope(scope));
    EXPECT_EQ(VPN_TUNNEL_SCOPE_UNDEFINED, scope);

    // The dispatcher picks the class by id, so the class itself does not check it.
    Frame other = FrameFromBytes(Header(0, 0, 0, 0, 4, 15));
    KeyExchange unchecked(rc, *other);
    EXPECT_EQ(0, rc);
}

TEST(CIpcClosingTlv, EmptyFrameAndItsChecks)
{
    long rc = -1;
    CIpcClosingTlv closing(rc);
    ASSERT_EQ(0, rc);
    Frame frame = FrameOf(closing);
    // A closing message needs no attribute, so the header of type 5 and id 13 is the whole frame.
    EXPECT_EQ(Header(0, 0, 0, 0, 5, 13), FrameBytes(frame.get()));
    CIpcClosingTlv parsed(rc, *frame);
    EXPECT_EQ(0, rc);

    const std::vector<Row<CIpcClosingTlv>> rows = {
        {"1 exit status", [](CIpcClosingTlv& m) { return m.SetExitStatus(-1); }, Element(1, LE32(0xFFFFFFFF)),
         [](const CIpcClosingTlv& m) {
             int status = 0;
             EXPECT_EQ(0, m.GetExitStatus(status));
             EXPECT_EQ(-1, status);
         }},
    };
    // A fresh message, so the body holds the exit status alone: 4 + 4 = 8 bytes.
    CIpcClosingTlv withStatus(rc);
    CheckTable(withStatus, rows, Header(8, 0, 0, 0, 5, 13));
}

// A received frame of another id or type is refused even though its body parsed.
TEST(MessageClasses, ReceivedIdAndTypeAreChecked)
{
    struct Case {
        const char* what;
        Bytes frame;
        std::function<long(CIpcMessage&)> build;
        long expected;
    };
    // The wrappers hand back the constructor's result, which is what each case compares; the
    // message itself is dropped.
    auto bitmap = [](CIpcMessage& f) {
        long rc = -1;
        Bitmap m(rc, f);
        return rc;
    };
    auto closing = [](CIpcMessage& f) {
        long rc = -1;
        CIpcClosingTlv m(rc, f);
        return rc;
    };
    const Bytes types = Element(1, LE32(1));
    // Type 0x85 is type 5 with the response flag 0x80, and it passes because the flag does not
    // count in the comparison. In the id 13 case the attribute itself is well formed, so the
    // refusal comes from the id. A body of 3 bytes cannot hold a 4-byte head and gives an error of
    // its own.
    const Case cases[] = {
        {"bitmap", Concat({Header(8, 0, 0, 0, 5, 0), types}), bitmap, 0},
        {"bitmap as a response", Concat({Header(8, 0, 0, 0, 0x85, 0), types}), bitmap, 0},
        {"bitmap of type 4", Concat({Header(8, 0, 0, 0, 4, 0), types}), bitmap, TLV_ERROR_BAD_PARAMETER},
        {"bitmap with id 13", Concat({Header(8, 0, 0, 0, 5, 13), types}), bitmap, TLV_ERROR_BAD_PARAMETER},
        {"bitmap with a broken body", Concat({Header(3, 0, 0, 0, 5, 0), {0, 1, 0}}), bitmap, TLV_ERROR_INVALID_BUFFER},
        {"closing", Header(0, 0, 0, 0, 5, 13), closing, 0},
        {"closing with id 0", Header(0, 0, 0, 0, 5, 0), closing, TLV_ERROR_BAD_PARAMETER},
        {"closing of type 12", Header(0, 0, 0, 0, 12, 13), closing, TLV_ERROR_BAD_PARAMETER},
    };
    for (const Case& c : cases) {
        Frame frame = FrameFromBytes(c.frame);
        // Stops before a null frame is dereferenced, and shows that the error expected below comes
        // from the message class. Even the broken body gets past this point, as its 3 bytes match
        // the length in the header.
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(c.expected, c.build(*frame)) << c.what;
    }
}
} // namespace
