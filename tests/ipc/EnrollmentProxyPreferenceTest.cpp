// Preference update, certificate enrollment and proxy authentication: the
// attribute tables, the documented orders and the size limits.
#include <gtest/gtest.h>

#include <algorithm>

#include "IpcTestSupport.h"
#include "MessageTable.h"
#include "crypto/CDataCrypt.h"
#include "crypto/CSingletonObfuscationMgr.h"
#include "ipc/CPreferenceUpdateTlv.h"
#include "ipc/CProxyAuthentication.h"
#include "ipc/NotifyAgentTlv.h"
#include "ipc/SCEPTlv.h"

namespace {
PreferenceId Pref(unsigned id) { return static_cast<PreferenceId>(id); }

// Built the way the client sends it: 1, 7, the pairs, 4 and no automatic value.
TEST(CPreferenceUpdateTlv, TwoPreferencesWithoutAutomaticValue)
{
    // Constructors here report through this reference, so starting at -1 proves that the
    // constructor really wrote its 0.
    long rc = -1;
    CPreferenceUpdateTlv update(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, update.setPreferenceCount(2));
    ASSERT_EQ(0, update.SetProfileName("corp.xml"));
    ASSERT_EQ(0, update.addPreferenceSetting(Pref(3), "true"));
    ASSERT_EQ(0, update.addPreferenceSetting(Pref(17), "vpn.example"));
    ASSERT_EQ(0, update.setAutoPreferenceCount(0));
    // The body is an ordered list, so the setters must run in this sequence. Attributes 2 and 3
    // repeat once per preference, and a value belongs to the id written just before it.
    const Bytes body = Concat({Element(1, LE32(2)), Element(7, Text("corp.xml")), Element(2, LE32(3)),
                               Element(3, Text("true")), Element(2, LE32(17)), Element(3, Text("vpn.example")),
                               Element(4, LE32(0))});
    Frame frame = FrameOf(update);
    // A response wanted as a message shows as a cookie with all 64 bits set. Type 7 carries no
    // response flag.
    EXPECT_EQ(Concat({Header(static_cast<uint16_t>(body.size()), ~uint64_t{0}, 0, 0, 7, 17), body}),
              FrameBytes(frame.get()));

    // What the agent reads of those bytes.
    Frame received = FrameFromBytes(FrameBytes(frame.get()));
    CPreferenceUpdateTlv parsed(rc, *received);
    ASSERT_EQ(0, rc);
    unsigned count = 0;
    EXPECT_EQ(0, parsed.getPreferenceCount(count));
    EXPECT_EQ(2u, count);
    PreferenceId id = Pref(0);
    std::string value;
    // The index counts pairs from zero and picks that occurrence of attributes 2 and 3: index 1
    // gives 17 with its host name, and index 2 is past the two pairs sent.
    EXPECT_EQ(0, parsed.getPreferenceSetting(1, id, value));
    EXPECT_EQ(Pref(17), id);
    EXPECT_EQ("vpn.example", value);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.getPreferenceSetting(2, id, value));
    std::string profile;
    EXPECT_EQ(0, parsed.GetProfileName(profile));
    EXPECT_EQ("corp.xml", profile);
}

TEST(CPreferenceUpdateTlv, AutomaticValueAndTheValueLimit)
{
    long rc = -1;
    CPreferenceUpdateTlv update(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, update.setAutoPreferenceCount(1));
    ASSERT_EQ(0, update.addAutoPreferenceSetting(static_cast<AutoPreferenceId>(0), "<cache/>"));
    EXPECT_EQ(Concat({Element(4, LE32(1)), Element(5, LE32(0)), Element(6, Text("<cache/>"))}), BodyBytes(update));
    // Starts at 9 because the id expected back is 0, which an untouched zero would fake.
    AutoPreferenceId id = static_cast<AutoPreferenceId>(9);
    std::string value;
    EXPECT_EQ(0, update.getAutoPreferenceSetting(0, id, value));
    EXPECT_EQ(0u, static_cast<unsigned>(id));
    EXPECT_EQ("<cache/>", value);

    // A value too long for one element is refused after its id went in.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, update.addPreferenceSetting(Pref(5), std::string(65535, 'v')));
    // Elements 4, 5 and 6 plus the id in attribute 2 make four. The value's 65535 characters and
    // its terminator come to 65536 bytes, one over the limit. The add is not rolled back, so after
    // this error the message no longer holds whole pairs.
    EXPECT_EQ(4u, update.GetAttributeCount());
}

TEST(SCEPTlv, AttributeTable)
{
    using M = SCEPTlv;
    const Bytes dn = {0x30, 0x0B, 0x31, 0x09, 0x30, 0x07, 0x06, 0x03, 0x55, 0x04, 0x03};
    const Bytes p12(300, 0x5A);
    // Each row holds a label, the setter call, the bytes it must add and a check on the getter. A
    // Basic element carries its small value inside the four-byte head, while Element places the
    // value after the head. The status of -2 travels as the 64-bit pattern ~1, which is
    // 0xFFFFFFFFFFFFFFFE, so the sign has to survive the round trip.
    const std::vector<Row<M>> rows = {
        {"1 kind", [](M& m) { return m.SetMessageType(SCEP_TLV_CERT_INFO_REQUEST); }, Basic(1, 2),
         ReadsValue(&M::GetMessageType, SCEP_TLV_CERT_INFO_REQUEST)},
        {"2 status", [](M& m) { return m.SetMessageStatus(-2); }, Element(2, LE64(~uint64_t{1})),
         ReadsValue(&M::GetMessageStatus, int64_t{-2})},
        {"3 request kind", [](M& m) { return m.SetInfoRequestType(static_cast<SCEP_INFO_REQUEST_TYPE>(4)); },
         Basic(3, 4), ReadsValue(&M::GetInfoRequestType, static_cast<SCEP_INFO_REQUEST_TYPE>(4))},
        {"4 profile", [](M& m) { return m.SetProfileName("corp.xml"); }, Element(4, Text("corp.xml")),
         Reads(&M::GetProfileName, std::string("corp.xml"))},
        {"5 gateway", [](M& m) { return m.SetSGHost("vpn.example"); }, Element(5, Text("vpn.example")),
         Reads(&M::GetSGHost, std::string("vpn.example"))},
        {"6 notification", [](M& m) { return m.SetNotificationID(static_cast<SCEP_NOTIFICATION_TYPE>(3)); },
         Basic(6, 3), ReadsValue(&M::GetNotificationID, static_cast<SCEP_NOTIFICATION_TYPE>(3))},
        {"7 distinguished name", [&](M& m) { return m.SetDistName(dn); }, Element(7, dn), ReadsValue(&M::GetDistName, dn)},
        {"8 challenge password", [](M& m) { return m.SetCAPass("s3cret"); }, Element(8, Text("s3cret")),
         Reads(&M::GetCAPass, std::string("s3cret"))},
        {"9 PKCS#12", [&](M& m) { return m.SetP12Data(p12); }, Element(9, p12), ReadsValue(&M::GetP12Data, p12)},
        {"10 cookie", [](M& m) { return m.SetP12Cookie("c"); }, Element(10, Text("c")),
         Reads(&M::GetP12Cookie, std::string("c"))},
        {"11 thumbprint", [](M& m) { return m.SetCertThumbprint("0A1B"); }, Element(11, Text("0A1B")),
         Reads(&M::GetCertThumbprint, std::string("0A1B"))},
        {"12 expiry", [](M& m) { return m.SetCertExpiry(30); }, Element(12, LE64(30)),
         ReadsValue(&M::GetCertExpiry, int64_t{30})},
        {"13 access control", [](M& m) { return m.SetCertAccessControl(1); }, Element(13, LE32(1)),
         ReadsValue(&M::GetCertAccessControl, 1)},
    };
    long rc = -1;
    // The cookie is a made-up address used as a plain number; it comes back in the answer's header
    // together with 21 and 3.
    const CIpcResponseInfo request(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x60}), 21, 3);
    M built(rc, IPC_MSG_SCEP, request);
    ASSERT_EQ(0, rc);
    // Type 0x8C is type 12 with the response flag 0x80. The receiving constructor takes the
    // message id as a third argument, hence the factory passed along with the table.
    CheckTable(built, rows, Header(BodySize(rows), 0x60, 21, 3, 0x8C, 27),
               [](long& r, CIpcMessage& f) { return std::make_unique<M>(r, f, IPC_MSG_SCEP); });
    // The overload with an output argument reads attribute 1, while this one gives the frame type:
    // 12 and not 0x8C, because the response flag is left out.
    EXPECT_EQ(12u, static_cast<unsigned>(built.GetMessageType())); // the frame type stays reachable
}

TEST(SCEPTlv, ByteLimitsAndMissingValues)
{
    long rc = -1;
    SCEPTlv m(rc, IPC_MSG_SCEP);
    ASSERT_EQ(0, rc);
    // Binary values have no terminator, so 65535 bytes fit and 65536 do not. The count of 0 shows
    // that a refused value leaves no partial element behind.
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetP12Data(Bytes(65536, 1)));
    EXPECT_EQ(TLV_ERROR_MAX_VALUE_LEN_EXCEEDED, m.SetDistName(Bytes(65536, 1)));
    EXPECT_EQ(0u, m.GetAttributeCount());
    EXPECT_EQ(0, m.SetP12Data(Bytes(65535, 1)));
    Bytes read;
    EXPECT_EQ(0, m.GetP12Data(read));
    EXPECT_EQ(65535u, read.size());

    // Both outputs are preloaded to show how the getters differ on a missing attribute: the
    // message type keeps the caller's value, the byte vector is emptied.
    SCEP_TLV_TYPE type = SCEP_TLV_DELETE_CERT;
    Bytes dn = {1};
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m.GetMessageType(type));
    EXPECT_EQ(SCEP_TLV_DELETE_CERT, type);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m.GetDistName(dn));
    EXPECT_TRUE(dn.empty());
}

// The import password of an enrollment travels in attribute 14 sealed under
// the session key: never its text on the wire, readable only with that key.
TEST(SCEPTlv, ImportPasswordTravelsSealed)
{
    CSingletonObfuscationMgr* keys = nullptr;
    ASSERT_EQ(0, CSingletonObfuscationMgr::createSingletonInstance(keys));
    unsigned keyRef = 0;
    // The key has to exist before the password is set, because the sealing uses it.
    ASSERT_EQ(0, keys->GenerateSymmetricKey(keyRef));
    const std::string text = "5EA1ED0123456789ABCDEF";
    long rc = -1;
    SCEPTlv m(rc, IPC_MSG_SCEP);
    ASSERT_EQ(0, rc);
    // An empty password and a null factory are each refused before anything is added to the
    // message.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, m.SetP12Password(SecureString<std::string>(), CDataCrypt::CreateDataCrypt));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, m.SetP12Password(SecureString<std::string>(text), nullptr));
    EXPECT_EQ(0u, m.GetAttributeCount());
    ASSERT_EQ(0, m.SetP12Password(SecureString<std::string>(text), CDataCrypt::CreateDataCrypt));
    // The temporary Frame lives until the end of this statement, so the bytes are copied before
    // the frame is destroyed.
    const Bytes wire = FrameBytes(FrameOf(m).get());
    EXPECT_EQ(std::search(wire.begin(), wire.end(), text.begin(), text.end()), wire.end());

    Frame received = FrameFromBytes(wire);
    SCEPTlv parsed(rc, *received, IPC_MSG_SCEP);
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(parsed.HasAttribute(14));
    SecureString<std::string> read;
    // The factory is given to this call and not to the constructor: parsed holds the sealed bytes
    // and opens them when asked. That lets the same object be tried again below after the key has
    // changed.
    ASSERT_EQ(0, parsed.GetP12Password(read, CDataCrypt::CreateDataCrypt));
    EXPECT_EQ(text, static_cast<const std::string&>(read));

    // Another session's key cannot open it; a message without it has none.
    keys->DeleteSymmetricKeys();
    ASSERT_EQ(0, keys->GenerateSymmetricKey(keyRef));
    EXPECT_NE(0, parsed.GetP12Password(read, CDataCrypt::CreateDataCrypt));
    // read still held the password from the successful call; the failed one must clear it, so that
    // a caller cannot go on with the old text.
    EXPECT_EQ(0u, read.length());
    SCEPTlv empty(rc, IPC_MSG_SCEP);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, empty.GetP12Password(read, CDataCrypt::CreateDataCrypt));
    // The manager is shared by the whole process, so it is given back for the tests that create
    // their own.
    keys->releaseInstance();
}

// The host URL travels in attribute 2; attribute 1 is not it.
TEST(NotifyAgentTlv, HostUrlInAttributeTwo)
{
    long rc = -1;
    NotifyAgentTlv notice(rc, IPC_MSG_NAAT_SCEP_INITIATE);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, notice.SetSCEPHostUrl("http://ca.example/scep"));
    const Bytes body = Element(2, Text("http://ca.example/scep"));
    EXPECT_EQ(Concat({Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 7, 31), body}),
              FrameBytes(FrameOf(notice).get()));

    // Only the attribute number differs from the good body, so body.size() is right here too and
    // the frame parses. The misplaced URL comes to light in the getter, which also clears the
    // stale text.
    Frame wrongPlace = FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 7, 31),
                                              Element(1, Text("http://ca.example/scep"))}));
    NotifyAgentTlv parsed(rc, *wrongPlace, IPC_MSG_NAAT_SCEP_INITIATE);
    ASSERT_EQ(0, rc);
    std::string url = "stale";
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.GetSCEPHostUrl(url));
    EXPECT_EQ("", url);
}

// The agent's request for credentials, then the library's answer with the
// protected credential blobs as opaque bytes.
TEST(CProxyAuthentication, RequestAndAnswer)
{
    using M = CProxyAuthentication;
    // The attributes arrive as 8, 1, 2, 3, 7 and not in numeric order; the getters find them by
    // number.
    const Bytes request = Concat({Element(8, Text("corp.example")), Element(1, Text("proxy.corp")),
                                  Element(2, Text("CorpRealm")), Element(3, Text("Basic")),
                                  Element(7, Text("Authentication failed"))});
    Frame frame = FrameFromBytes(Concat({Header(static_cast<uint16_t>(request.size()), 0x70, 6, 0, 12, 6), request}));
    long rc = -1;
    M asked(rc, *frame);
    ASSERT_EQ(0, rc);
    const struct {
        long (M::*get)(std::string&) const;
        const char* expected;
    } reads[] = {{&M::GetSGDomainName, "corp.example"},
                 {&M::GetServerName, "proxy.corp"},
                 {&M::GetRealm, "CorpRealm"},
                 {&M::GetScheme, "Basic"},
                 {&M::GetErrorMessage, "Authentication failed"}};
    for (const auto& r : reads) {
        std::string value;
        EXPECT_EQ(0, (asked.*r.get)(value));
        EXPECT_EQ(r.expected, value);
    }

    const Bytes user = {0x01, 0x02, 0x03}, password(44, 0xA7), authority = {0x09};
    // Builds the read check for one blob: with a null buffer the getter reports the size it needs,
    // 44 for the password, and the second call fills a buffer of that size. The inner lambda
    // captures copies, because the parameters get and expected are gone by the time a row runs it.
    auto copies = [](long (M::*get)(unsigned char*, unsigned&) const, const Bytes& expected) {
        return [=](const M& m) {
            unsigned length = 0;
            EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, (m.*get)(nullptr, length));
            EXPECT_EQ(expected.size(), length);
            Bytes out(length);
            EXPECT_EQ(0, (m.*get)(out.data(), length));
            EXPECT_EQ(expected, out);
        };
    };
    const std::vector<Row<M>> rows = {
        {"4 principal", [&](M& m) { return m.SetEnPrincipal(user.data(), 3); }, Element(4, user),
         copies(&M::GetEnPrincipal, user)},
        {"5 password", [&](M& m) { return m.SetEnPassword(password.data(), 44); }, Element(5, password),
         copies(&M::GetEnPassword, password)},
        {"6 authority", [&](M& m) { return m.SetEnAuthority(authority.data(), 1); }, Element(6, authority),
         copies(&M::GetEnAuthority, authority)},
    };
    // Building the answer from the request takes over its routing: cookie 0x70 and request id 6
    // return, and type 12 becomes 0x8C.
    M answer(rc, asked);
    ASSERT_EQ(0, rc);
    CheckTable(answer, rows, Header(BodySize(rows), 0x70, 6, 0, 0x8C, 6));
}

TEST(CProxyAuthentication, EmptyCredentialsAreRefused)
{
    long rc = -1;
    CProxyAuthentication answer(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    const unsigned char byte = 1;
    // A zero length and a null pointer are each refused alone, then together, and none of the
    // calls leaves an attribute.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, answer.SetEnPassword(&byte, 0));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, answer.SetEnPrincipal(nullptr, 4));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, answer.SetEnAuthority(nullptr, 0));
    EXPECT_EQ(0u, answer.GetAttributeCount());
}
} // namespace
