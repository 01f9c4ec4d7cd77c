// The agent's notices and commands and the acknowledgements: each class
// against its attribute table, and the received forms built here by hand.
#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "MessageTable.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CLocalLAN.h"
#include "ipc/CRedirectTlv.h"
#include "ipc/CServiceFaultTlv.h"
#include "ipc/CTerminateTlv.h"
#include "ipc/CUserMessageTlv.h"

namespace {
// Tests the message classes in both directions. Each table row pairs a setter with the attribute
// bytes expected from it and a getter check, and CheckTable() takes the built message, the rows
// and the expected header. MessageFrame() makes received messages from raw bytes, which allows
// forms with attributes left out. Constructors report through rc, and outputs of getters that
// should fail are preset, so that a change to them shows. Answers are built from the request they
// belong to and carry its cookie and request id.
Frame MessageFrame(uint8_t type, uint8_t id, const Bytes& body, uint64_t cookie = 0, uint32_t requestId = 0)
{
    return FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), cookie, requestId, 0, type, id), body}));
}

using UserMessage = CUserMessageTlv;

TEST(CUserMessageTlv, ListFormTable)
{
    // The constructor has already stored the kind, so the first setter does nothing. Each text
    // adds a pair of attributes, 5 for the words and 6 for the translate flag, and the index given
    // to GetMessage() selects the pair. The flag starts out opposite to the expected value, so a
    // getter that does not write it is noticed.
    const std::vector<Row<UserMessage>> rows = {
        {"1 kind (constructor)", [](UserMessage&) { return 0L; }, Basic(1, 3),
         ReadsValue(&UserMessage::getMessageType, static_cast<USER_MESSAGE_TYPE>(3))},
        {"5/6 first text", [](UserMessage& m) { return m.AddMessage("Connected to ", true); },
         Concat({Element(5, Text("Connected to ")), Basic(6, 1)}),
         [](const UserMessage& m) {
             std::string text;
             bool translate = false;
             EXPECT_EQ(0, m.GetMessage(0, text, translate));
             EXPECT_EQ("Connected to ", text);
             EXPECT_TRUE(translate);
         }},
        {"5/6 second text", [](UserMessage& m) { return m.AddMessage("vpn.example", false); },
         Concat({Element(5, Text("vpn.example")), Basic(6, 0)}),
         [](const UserMessage& m) {
             std::string text;
             bool translate = true;
             EXPECT_EQ(0, m.GetMessage(1, text, translate));
             EXPECT_EQ("vpn.example", text);
             EXPECT_FALSE(translate);
         }},
    };
    long rc = -1;
    UserMessage built(rc, static_cast<USER_MESSAGE_TYPE>(3));
    ASSERT_EQ(0, rc);
    // The body comes to 46 bytes: 4 for the kind, 18 + 4 for the first text and 16 + 4 for the
    // second. Text() adds one byte to the characters, so 13 characters take 4 + 13 + 1 = 18.
    CheckTable(built, rows, Header(BodySize(rows), 0, 0, 0, 3, 5));
}

TEST(CUserMessageTlv, KindOutsideOneToTenIsRefused)
{
    // These are the two neighbours of the accepted range; a constructor has no return value, so
    // the refusal arrives in rc.
    for (unsigned kind : {0u, 11u}) {
        long rc = -1;
        UserMessage m(rc, static_cast<USER_MESSAGE_TYPE>(kind));
        EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, rc) << kind;
    }
    long rc = -1;
    UserMessage last(rc, USER_MESSAGE_TYPE_LAST);
    EXPECT_EQ(0, rc);
}

// The list form with its second text missing, as the client reads it.
TEST(CUserMessageTlv, ListWithAMissingText)
{
    // Attribute 7 announces two texts, but one pair follows. The count is handed out as sent, not
    // compared with the pairs, so a reader looping up to it must be ready for GetMessage() to
    // fail.
    Frame frame = MessageFrame(3, 5, Concat({Basic(1, 2), Basic(7, 2), Element(5, Text("first")), Basic(6, 0)}));
    long rc = -1;
    UserMessage m(rc, *frame);
    ASSERT_EQ(0, rc);
    unsigned short count = 0;
    EXPECT_EQ(0, m.GetMessageCount(count));
    EXPECT_EQ(2, count);
    std::string text;
    bool translate = true;
    EXPECT_EQ(0, m.GetMessage(0, text, translate));
    EXPECT_EQ("first", text);
    EXPECT_FALSE(translate);
    translate = true;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m.GetMessage(1, text, translate));
    EXPECT_TRUE(translate); // left as it was
}

// The catalogued form: a key with placeholders and its arguments.
TEST(CUserMessageTlv, CataloguedForm)
{
    // Attribute 2 holds the key, 4 the number of arguments, and each 3 one argument, in order.
    // There is no attribute 7 here, so GetMessageCount() fails and leaves the 9 in place.
    Frame frame = MessageFrame(3, 5,
                               Concat({Basic(1, 1), Element(2, Text("Login failed on %s (%s).")), Basic(4, 2),
                                       Element(3, Text("vpn.example")), Element(3, Text("denied"))}));
    long rc = -1;
    UserMessage m(rc, *frame);
    ASSERT_EQ(0, rc);
    unsigned short count = 9, arguments = 0;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m.GetMessageCount(count));
    EXPECT_EQ(9, count);
    EXPECT_EQ(0, m.getArgumentCount(arguments));
    EXPECT_EQ(2, arguments);
    // The last string starts non-empty to show that getMessageArg() empties it on failure, unlike
    // the count above, which keeps its old value.
    std::string text, first, second, third = "x";
    EXPECT_EQ(0, m.getMessageText(text));
    EXPECT_EQ("Login failed on %s (%s).", text);
    EXPECT_EQ(0, m.getMessageArg(0, first));
    EXPECT_EQ(0, m.getMessageArg(1, second));
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, m.getMessageArg(2, third));
    EXPECT_EQ("vpn.example", first);
    EXPECT_EQ("denied", second);
    EXPECT_EQ("", third);
}

TEST(CAcknowledge, ResponseTable)
{
    using M = CAcknowledge;
    // The value -5 travels as its two's complement 0xFFFFFFFB, low byte first: FB FF FF FF.
    const std::vector<Row<M>> rows = {
        {"1 ack value", [](M& m) { return m.setAckValue(-5); }, Element(1, LE32(0xFFFFFFFB)),
         ReadsValue(&M::getAckValue, -5)},
        {"2 system error", [](M& m) { return m.setSystemErrorValue(13); }, Element(2, LE32(13)),
         ReadsValue(&M::getSystemErrorValue, 13u)},
    };
    long rc = -1;
    // The pointer is just the number 0x30 and refers to no object; it has to turn up as the cookie
    // in the header, followed by 9 and 1.
    const CIpcResponseInfo request(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x30}), 9, 1);
    M built(rc, IPC_MSG_ACK_DEPOT_INCAPABLE, request);
    ASSERT_EQ(0, rc);
    // This class needs the message id as a third argument when it is built from a frame, so the
    // table check is given a function that supplies it.
    CheckTable(built, rows, Header(16, 0x30, 9, 1, 0x80, 12), [](long& r, CIpcMessage& f) {
        return std::make_unique<M>(r, f, IPC_MSG_ACK_DEPOT_INCAPABLE);
    });
}

TEST(CTerminateTlv, TableAndReasonTexts)
{
    using M = CTerminateTlv;
    const std::vector<Row<M>> rows = {
        {"1 reason", [](M& m) { return m.SetReasonCode(M::REASON_USER_LOGOFF); }, Basic(1, 4),
         ReadsValue(&M::GetReasonCode, M::REASON_USER_LOGOFF)},
        {"2 delay", [](M& m) { return m.SetDelayLimit(10000); }, Element(2, LE64(10000)),
         ReadsValue(&M::GetDelayLimit, uint64_t{10000})},
    };
    long rc = -1;
    M built(rc);
    ASSERT_EQ(0, rc);
    // The basic attribute takes 4 bytes, and the delay takes a 4-byte header plus 8 value bytes:
    // 16 in all.
    CheckTable(built, rows, Header(16, 0, 0, 0, 3, 8));

    // The position in this list is the reason code, since the loop below casts the index:
    // USER_LOGOFF stands at 4, the value sent in the table above. A new code needs its text at the
    // matching place.
    const char* const texts[] = {"UNKNOWN",         "SYSTEM_SHUTDOWN",    "SERVICE_FAILURE",
                                 "SERVICE_STOPPED", "USER_LOGOFF",        "SOFTWARE_UPDATE",
                                 "SOFTWARE_UNINSTALL", "SBL_BYPASS",      "USER_TUNNEL_STARTED"};
    for (unsigned reason = 0; reason < 9; ++reason)
        EXPECT_STREQ(texts[reason], M::GetReasonCodeText(static_cast<M::REASON_CODE>(reason)));
    // The first code past the list gets a text of its own, so it cannot be confused with UNKNOWN,
    // which is code 0.
    EXPECT_STREQ("UNLISTED", M::GetReasonCodeText(static_cast<M::REASON_CODE>(9)));

    Frame noReason = MessageFrame(3, 8, Element(2, LE64(5)));
    M parsed(rc, *noReason);
    ASSERT_EQ(0, rc);
    M::REASON_CODE reason = M::REASON_SBL_BYPASS;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.GetReasonCode(reason));
    EXPECT_EQ(M::REASON_SBL_BYPASS, reason);
}

TEST(CEventNotificationTlv, Table)
{
    using M = CEventNotificationTlv;
    const std::vector<Row<M>> rows = {
        {"1 code", [](M& m) { return m.SetEventCode(M::EVENT_LOCAL_POLICY_CHANGED); }, Basic(1, 1),
         ReadsValue(&M::GetEventCode, M::EVENT_LOCAL_POLICY_CHANGED)},
        {"2 restart reason", [](M& m) { return m.SetSystemRestartReason(SYSTEM_RESTART_REQUIRED); }, Basic(2, 1),
         ReadsValue(&M::GetSystemRestartReason, SYSTEM_RESTART_REQUIRED)},
    };
    long rc = -1;
    M built(rc);
    ASSERT_EQ(0, rc);
    CheckTable(built, rows, Header(8, 0, 0, 0, 10, 45));

    // Event code 2 arrives without a restart reason. The message is still accepted, and the gap
    // shows only when the getter is called, so callers must check its return code.
    Frame profileChanged = MessageFrame(10, 45, Basic(1, 2));
    M parsed(rc, *profileChanged);
    ASSERT_EQ(0, rc);
    SYSTEM_RESTART_REASON restart = SYSTEM_RESTART_REQUIRED;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, parsed.GetSystemRestartReason(restart));
    EXPECT_EQ(SYSTEM_RESTART_REQUIRED, restart);
}

TEST(CRedirectTlv, Table)
{
    using M = CRedirectTlv;
    // The addresses travel as text, not in binary form, so their attributes differ in size: 4 + 10
    // + 1 = 15 bytes for the primary and 4 + 12 + 1 = 17 for the secondary.
    const std::vector<Row<M>> rows = {
        {"1 redirect address", [](M& m) { return m.SetRedirectAddress("https://vpn2.example/"); },
         Element(1, Text("https://vpn2.example/")), Reads(&M::GetRedirectAddress, std::string("https://vpn2.example/"))},
        {"2 primary", [](M& m) { return m.SetPrimaryIPAddress("192.0.2.10"); }, Element(2, Text("192.0.2.10")),
         Reads(&M::GetPrimaryIPAddress, std::string("192.0.2.10"))},
        {"3 secondary", [](M& m) { return m.SetSecondaryIPAddress("2001:db8::10"); },
         Element(3, Text("2001:db8::10")), Reads(&M::GetSecondaryIPAddress, std::string("2001:db8::10"))},
    };
    long rc = -1;
    M built(rc);
    ASSERT_EQ(0, rc);
    CheckTable(built, rows, Header(BodySize(rows), 0, 0, 0, 12, 28));
}

// The agent's question and the library's answer, which carries its routing back.
TEST(CLocalLAN, AnswerToTheAgentsRequest)
{
    // The request is complete without a body; what the answer needs from it is the cookie 0x20 and
    // request id 4 in the header.
    Frame request = MessageFrame(12, 7, {}, 0x20, 4);
    long rc = -1;
    CLocalLAN asked(rc, *request);
    ASSERT_EQ(0, rc);
    const std::vector<Row<CLocalLAN>> rows = {
        {"1 local LAN wanted", [](CLocalLAN& m) { return m.SetLocalLANFlag(true); }, Basic(1, 1),
         ReadsValue(&CLocalLAN::GetLocalLANFlag, true)},
    };
    CLocalLAN answer(rc, asked);
    ASSERT_EQ(0, rc);
    // The answer keeps id 7 and sets the top bit of the request's type: 12 is 0x0C, and with 0x80
    // it becomes 0x8C.
    CheckTable(answer, rows, Header(4, 0x20, 4, 0, 0x8C, 7));
}

TEST(CConnectFailureTlv, TableAndTheUncheckedReceiver)
{
    using M = CConnectFailureTlv;
    const std::vector<Row<M>> rows = {
        {"1 reason", [](M& m) { return m.SetFailureReason(static_cast<CONNECT_FAILURE_REASON>(7)); },
         Element(1, LE32(7)), ReadsValue(&M::GetFailureReason, static_cast<CONNECT_FAILURE_REASON>(7))},
    };
    long rc = -1;
    M built(rc);
    ASSERT_EQ(0, rc);
    CheckTable(built, rows, Header(8, 0, 0, 0, 3, 30));
    // Type 4 with id 15 is not this class's own 3 and 30, and the reason is missing too, yet
    // construction succeeds. Code that receives messages must therefore choose the class by type
    // and id beforehand; rc will not reveal a wrong choice.
    Frame other = MessageFrame(4, 15, {});
    M unchecked(rc, *other);
    EXPECT_EQ(0, rc);
}

// The fault kind travels in attribute number 0.
TEST(CServiceFaultTlv, Table)
{
    using M = CServiceFaultTlv;
    const std::vector<Row<M>> rows = {
        {"0 kind", [](M& m) { return m.SetType(static_cast<M::TLV_FAULT_TYPE>(2)); }, Element(0, LE32(2)),
         ReadsValue(&M::GetType, static_cast<M::TLV_FAULT_TYPE>(2))},
        {"1 status", [](M& m) { return m.SetStatus(true); }, Element(1, {1}), ReadsValue(&M::GetStatus, true)},
    };
    long rc = -1;
    M built(rc);
    ASSERT_EQ(0, rc);
    // The kind takes 4 + 4 bytes and the status 4 + 1, so the body is 13 bytes long: attributes
    // are not padded to a multiple of four.
    CheckTable(built, rows, Header(13, 0, 0, 0, 3, 46));
}

// Host selection: the agent asks, the library answers with the chosen host.
TEST(CApiCommandTlv, HostSelectionAnswerAndCertificateWarning)
{
    Frame request = MessageFrame(12, 22, {}, 0x40, 11);
    long rc = -1;
    CApiCommandTlv asked(rc, *request, IPC_MSG_API_CMD_HOST_SELECTION);
    ASSERT_EQ(0, rc);
    CApiCommandTlv answer(rc, IPC_MSG_API_CMD_HOST_SELECTION, asked);
    ASSERT_EQ(0, rc);
    const std::vector<Row<CApiCommandTlv>> rows = {
        {"1 selected host", [](CApiCommandTlv& m) { return m.SetStringParam("vpn2.example"); },
         Element(1, Text("vpn2.example")), Reads(&CApiCommandTlv::GetStringParam, std::string("vpn2.example"))},
    };
    // The 17 bytes are a 4-byte header, 12 characters and the byte Text() adds. The id goes to the
    // receiving constructor again, because this one class serves several commands.
    CheckTable(answer, rows, Header(17, 0x40, 11, 0, 0x8C, 22), [](long& r, CIpcMessage& f) {
        return std::make_unique<CApiCommandTlv>(r, f, IPC_MSG_API_CMD_HOST_SELECTION);
    });

    // Attribute 1 is a general string whose meaning depends on the command: a host name under id
    // 22, a certificate thumbprint under id 34.
    Frame warning = MessageFrame(12, 34, Element(1, Text("AB:CD:EF")));
    CApiCommandTlv expiry(rc, *warning, IPC_MSG_API_CMD_WARN_CERT_EXPIRY);
    ASSERT_EQ(0, rc);
    std::string thumbprint;
    EXPECT_EQ(0, expiry.GetStringParam(thumbprint));
    EXPECT_EQ("AB:CD:EF", thumbprint);
}
} // namespace
