// The id and type checks of every report, control, preference, enrollment
// and proxy message class: received frames of the right and the wrong id or
// type, and the ids the outgoing constructors accept.
#include <gtest/gtest.h>

#include <functional>

#include "IpcTestSupport.h"
#include "ipc/CAcknowledge.h"
#include "ipc/CApiCommandTlv.h"
#include "ipc/CConnectFailureTlv.h"
#include "ipc/CEventNotificationTlv.h"
#include "ipc/CLocalLAN.h"
#include "ipc/CPreferenceUpdateTlv.h"
#include "ipc/CProxyAuthentication.h"
#include "ipc/CRedirectTlv.h"
#include "ipc/CServiceFaultTlv.h"
#include "ipc/CSessionCommandTlv.h"
#include "ipc/CSessionInfoTlv.h"
#include "ipc/CStateTlv.h"
#include "ipc/CStatisticsTlv.h"
#include "ipc/CTerminateTlv.h"
#include "ipc/CUserMessageTlv.h"
#include "ipc/NotifyAgentTlv.h"
#include "ipc/SCEPTlv.h"

namespace {
using Build = std::function<long(CIpcMessage&)>;

// Turns the receiving constructor of M into a callable, so that unrelated message classes fit in
// one table. The message is destroyed before the callable returns and only the result code comes
// out, so the frame has to live just for the call.
template <typename M>
Build Received()
{
    return [](CIpcMessage& frame) {
        // Starts at a value other than 0, so a constructor that left its result unwritten could
        // not pass as a success.
        long rc = -1;
        M m(rc, frame);
        return rc;
    };
}
// The same for classes that serve several ids and are told which one to expect. A row can let the
// expected id and the frame's id differ, or let both agree on an id the class does not serve:
// "command expecting a state id" has 15 on both sides and must still be refused.
template <typename M>
Build ReceivedAs(IPC_MESSAGE_ID expected)
{
    // The expected id is captured by value because the callable sits in the table long after this
    // function has returned.
    return [expected](CIpcMessage& frame) {
        long rc = -1;
        M m(rc, frame, expected);
        return rc;
    };
}

constexpr long OK = 0;
// A wrong id, a wrong type and a refused outgoing argument give the same code, so the code alone
// does not tell which check failed. Rows such as "state of type 8" and "state with id 16"
// therefore change one byte of a good row at a time.
constexpr long BAD = TLV_ERROR_BAD_PARAMETER;

TEST(AgentMessageClasses, ReceivedIdAndTypeAreChecked)
{
    struct Case {
        const char* what;
        Build build;
        // The top bit marks a response and the rest is the type: 0x84 is type 4 as a response,
        // 0x8C is type 12. The rows expect the type check to disregard that bit.
        uint8_t type; // the frame's type byte
        // What the frame itself carries, as opposed to the id some constructors are given to
        // expect.
        uint8_t id;
        long expected;
    };
    // CConnectFailureTlv is the exception among these rows: it takes a state frame, type 4 and id
    // 15, as readily as its own type 3 and id 30. The acknowledgement class serves ids 3, 9, 12
    // and 18, all of type 0, and refuses 15 even when told to expect it.
    const Case cases[] = {
        {"state", Received<CStateTlv>(), 4, 15, OK},
        {"state as a response", Received<CStateTlv>(), 0x84, 15, OK},
        {"state of type 8", Received<CStateTlv>(), 8, 15, BAD},
        {"state with id 16", Received<CStateTlv>(), 4, 16, BAD},
        {"session info", Received<CSessionInfoTlv>(), 8, 16, OK},
        {"session info as a response", Received<CSessionInfoTlv>(), 0x88, 16, OK},
        {"session info of type 4", Received<CSessionInfoTlv>(), 4, 16, BAD},
        {"session info with id 4", Received<CSessionInfoTlv>(), 8, 4, BAD},
        {"statistics", Received<CStatisticsTlv>(), 8, 4, OK},
        {"statistics of type 3", Received<CStatisticsTlv>(), 3, 4, BAD},
        {"statistics with id 16", Received<CStatisticsTlv>(), 8, 16, BAD},
        {"disconnect", ReceivedAs<CSessionCommandTlv>(IPC_MSG_CMD_DISCONNECT), 6, 11, OK},
        {"reset given for disconnect", ReceivedAs<CSessionCommandTlv>(IPC_MSG_CMD_DISCONNECT), 6, 10, BAD},
        {"disconnect of type 7", ReceivedAs<CSessionCommandTlv>(IPC_MSG_CMD_DISCONNECT), 7, 11, BAD},
        {"command expecting a state id", ReceivedAs<CSessionCommandTlv>(IPC_MSG_STATE), 6, 15, BAD},
        {"ack 18", ReceivedAs<CAcknowledge>(IPC_MSG_ACK_AGENT_PREFUPDT_RESULT), 0, 18, OK},
        {"ack 3 given for 18", ReceivedAs<CAcknowledge>(IPC_MSG_ACK_AGENT_PREFUPDT_RESULT), 0, 3, BAD},
        {"ack 3 of type 1", ReceivedAs<CAcknowledge>(IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT), 1, 3, BAD},
        {"ack 12 as a response", ReceivedAs<CAcknowledge>(IPC_MSG_ACK_DEPOT_INCAPABLE), 0x80, 12, OK},
        {"ack 9", ReceivedAs<CAcknowledge>(IPC_MSG_ACK_DOWNLOADERRESULT), 0, 9, OK},
        {"ack expecting a non-ack id", ReceivedAs<CAcknowledge>(IPC_MSG_STATE), 0, 15, BAD},
        {"terminate", Received<CTerminateTlv>(), 3, 8, OK},
        {"terminate of type 12", Received<CTerminateTlv>(), 12, 8, BAD},
        {"terminate with id 5", Received<CTerminateTlv>(), 3, 5, BAD},
        {"event notification", Received<CEventNotificationTlv>(), 10, 45, OK},
        {"event notification of type 3", Received<CEventNotificationTlv>(), 3, 45, BAD},
        {"user message", Received<CUserMessageTlv>(), 3, 5, OK},
        {"user message with id 8", Received<CUserMessageTlv>(), 3, 8, BAD},
        {"redirect", Received<CRedirectTlv>(), 12, 28, OK},
        {"redirect of type 3", Received<CRedirectTlv>(), 3, 28, BAD},
        {"local LAN", Received<CLocalLAN>(), 12, 7, OK},
        {"local LAN as a response", Received<CLocalLAN>(), 0x8C, 7, OK},
        {"local LAN with id 6", Received<CLocalLAN>(), 12, 6, BAD},
        {"connect failure", Received<CConnectFailureTlv>(), 3, 30, OK},
        {"connect failure frame of another id", Received<CConnectFailureTlv>(), 4, 15, OK},
        {"service fault", Received<CServiceFaultTlv>(), 3, 46, OK},
        {"service fault of type 12", Received<CServiceFaultTlv>(), 12, 46, BAD},
        {"service fault with id 30", Received<CServiceFaultTlv>(), 3, 30, BAD},
        {"host selection", ReceivedAs<CApiCommandTlv>(IPC_MSG_API_CMD_HOST_SELECTION), 12, 22, OK},
        {"connect given for host selection", ReceivedAs<CApiCommandTlv>(IPC_MSG_API_CMD_HOST_SELECTION), 12, 20,
         BAD},
        {"host selection of type 3", ReceivedAs<CApiCommandTlv>(IPC_MSG_API_CMD_HOST_SELECTION), 3, 22, BAD},
        {"certificate warning", ReceivedAs<CApiCommandTlv>(IPC_MSG_API_CMD_WARN_CERT_EXPIRY), 12, 34, OK},
        {"API command expecting id 15", ReceivedAs<CApiCommandTlv>(IPC_MSG_STATE), 12, 15, BAD},
        {"preference update", Received<CPreferenceUpdateTlv>(), 7, 17, OK},
        {"preference update of type 6", Received<CPreferenceUpdateTlv>(), 6, 17, BAD},
        {"SCEP", ReceivedAs<SCEPTlv>(IPC_MSG_SCEP), 12, 27, OK},
        {"SCEP of type 7", ReceivedAs<SCEPTlv>(IPC_MSG_SCEP), 7, 27, BAD},
        {"SCEP given to a constructor expecting 28", ReceivedAs<SCEPTlv>(IPC_MSG_REDIRECT), 12, 27, BAD},
        {"redirect id given as SCEP", ReceivedAs<SCEPTlv>(IPC_MSG_REDIRECT), 12, 28, BAD},
        {"SCEP initiate", ReceivedAs<NotifyAgentTlv>(IPC_MSG_NAAT_SCEP_INITIATE), 7, 31, OK},
        {"SCEP initiate of type 12", ReceivedAs<NotifyAgentTlv>(IPC_MSG_NAAT_SCEP_INITIATE), 12, 31, BAD},
        {"SCEP frame given as initiate", ReceivedAs<NotifyAgentTlv>(IPC_MSG_NAAT_SCEP_INITIATE), 7, 27, BAD},
        {"initiate expecting id 27", ReceivedAs<NotifyAgentTlv>(IPC_MSG_SCEP), 7, 27, BAD},
        {"proxy request", Received<CProxyAuthentication>(), 12, 6, OK},
        {"proxy response", Received<CProxyAuthentication>(), 0x8C, 6, OK},
        {"proxy with id 7", Received<CProxyAuthentication>(), 12, 7, BAD},
    };
    for (const Case& c : cases) {
        // The first header argument is the body length, as the broken frame below shows with 3 and
        // three body bytes. With 0 the frame is a bare header, which parses, so the result depends
        // on the type and id alone.
        Frame frame = FrameFromBytes(Header(0, 0, 0, 0, c.type, c.id));
        // The next line dereferences the frame, so a frame that could not be built has to end the
        // test here.
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(c.expected, c.build(*frame)) << c.what;
    }

    // A body that does not parse fails before any id check.
    Frame broken = FrameFromBytes(Concat({Header(3, 0, 0, 0, 4, 15), {0, 1, 0}}));
    // Type 4 and id 15 are what CStateTlv wants, so this error can only come from the body. It
    // also differs from the code for a wrong id, which keeps the two kinds of failure apart for
    // callers.
    EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, Received<CStateTlv>()(*broken));
    // The class that accepted this very type and id in the table still refuses the frame when its
    // body does not parse.
    EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, Received<CConnectFailureTlv>()(*broken));
}

// Outgoing constructors: the id and type they write, and the ids refused by
// the classes that serve several.
TEST(AgentMessageClasses, OutgoingIdsAndTypes)
{
    using Make = std::function<std::unique_ptr<CIPCTLV>(long&)>;
    auto* requester = IPC_RESPONSE_AS_MESSAGE;
    // The address 0x50 belongs to no object. It serves as a non-null requester, which works only
    // as long as the constructors carry the pointer along and never call through it.
    const CIpcResponseInfo request(reinterpret_cast<IIpcResponseCB*>(uintptr_t{0x50}), 2, 0);
    struct Case {
        const char* what;
        Make make;
        // The result code of the constructor, compared before anything is read from the message.
        long expected;
        // Includes the response bit, so an answer of type 12 is listed as 0x8C and an
        // acknowledgement, type 0, as 0x80. Rows that expect a refusal hold 0 here and in the id
        // as filler, since neither is looked at.
        uint8_t type; // written type byte when built
        uint8_t id;
    };
    // The lambdas that need a requester or a request capture it by reference, and both outlive the
    // loop below. Casting nullptr to the callback type picks the requester overload, so those rows
    // test a missing requester and no other constructor.
    const Case cases[] = {
        {"state request", [&](long& r) { return std::make_unique<CStateTlv>(r, requester); }, OK, 4, 15},
        {"session info request", [&](long& r) { return std::make_unique<CSessionInfoTlv>(r, requester); }, OK, 8, 16},
        {"reset statistics", [](long& r) { return std::make_unique<CSessionCommandTlv>(r, IPC_MSG_CMD_RESETSTATS); },
         OK, 6, 10},
        {"session command 12", [](long& r) { return std::make_unique<CSessionCommandTlv>(r, IPC_MSG_ACK_DEPOT_INCAPABLE); },
         BAD, 0, 0},
        {"ack 3 request", [&](long& r) { return std::make_unique<CAcknowledge>(r, IPC_MSG_ACK_AGENT_PRETUNNEL_RESULT, requester); },
         OK, 0, 3},
        {"ack 18 response", [&](long& r) { return std::make_unique<CAcknowledge>(r, IPC_MSG_ACK_AGENT_PREFUPDT_RESULT, request); },
         OK, 0x80, 18},
        {"ack with id 4", [&](long& r) { return std::make_unique<CAcknowledge>(r, IPC_MSG_STATISTICS, request); }, BAD, 0,
         0},
        {"ack without a requester",
         [](long& r) { return std::make_unique<CAcknowledge>(r, IPC_MSG_ACK_DOWNLOADERRESULT, nullptr); }, BAD, 0, 0},
        {"terminate", [](long& r) { return std::make_unique<CTerminateTlv>(r); }, OK, 3, 8},
        {"event notification", [](long& r) { return std::make_unique<CEventNotificationTlv>(r); }, OK, 10, 45},
        {"user message", [](long& r) { return std::make_unique<CUserMessageTlv>(r, USER_MESSAGE_TYPE_FIRST); }, OK, 3,
         5},
        {"redirect", [](long& r) { return std::make_unique<CRedirectTlv>(r); }, OK, 12, 28},
        {"local LAN request", [&](long& r) { return std::make_unique<CLocalLAN>(r, requester); }, OK, 12, 7},
        {"local LAN without a requester",
         [](long& r) { return std::make_unique<CLocalLAN>(r, static_cast<IIpcResponseCB*>(nullptr)); }, BAD, 0, 0},
        {"connect failure", [](long& r) { return std::make_unique<CConnectFailureTlv>(r); }, OK, 3, 30},
        {"service fault", [](long& r) { return std::make_unique<CServiceFaultTlv>(r); }, OK, 3, 46},
        {"initiate connect", [](long& r) { return std::make_unique<CApiCommandTlv>(r, IPC_MSG_API_CMD_INITIATE_CONNECT); },
         OK, 12, 20},
        {"host selection request",
         [&](long& r) { return std::make_unique<CApiCommandTlv>(r, IPC_MSG_API_CMD_HOST_SELECTION, requester); }, OK,
         12, 22},
        {"API command 21", [](long& r) { return std::make_unique<CApiCommandTlv>(r, IPC_MSG_NAPT_CONNECT_FAILURE); }, BAD,
         0, 0},
        {"preference update", [&](long& r) { return std::make_unique<CPreferenceUpdateTlv>(r, requester); }, OK, 7, 17},
        {"preference update without a requester",
         [](long& r) { return std::make_unique<CPreferenceUpdateTlv>(r, static_cast<IIpcResponseCB*>(nullptr)); }, BAD,
         0, 0},
        {"SCEP response", [&](long& r) { return std::make_unique<SCEPTlv>(r, IPC_MSG_SCEP, request); }, OK, 0x8C, 27},
        {"SCEP with id 28", [](long& r) { return std::make_unique<SCEPTlv>(r, IPC_MSG_REDIRECT); }, BAD, 0, 0},
        {"SCEP initiate", [](long& r) { return std::make_unique<NotifyAgentTlv>(r, IPC_MSG_NAAT_SCEP_INITIATE); }, OK, 7,
         31},
        {"SCEP initiate with id 27", [](long& r) { return std::make_unique<NotifyAgentTlv>(r, IPC_MSG_SCEP); }, BAD, 0,
         0},
        {"proxy response", [&](long& r) { return std::make_unique<CProxyAuthentication>(r, request); }, OK, 0x8C, 6},
    };
    for (const Case& c : cases) {
        long rc = -1;
        // The message is owned through its base class from here on and is also destroyed through
        // it, which needs a virtual destructor in CIPCTLV.
        std::unique_ptr<CIPCTLV> m = c.make(rc);
        EXPECT_EQ(c.expected, rc) << c.what;
        // A constructor reports failure through rc and still leaves an object behind. There is no
        // frame worth comparing in that case, so the row ends here.
        if (rc != 0)
            continue;
        // The checks read the header of the finished frame, which is what a peer would receive,
        // and not the state of the message object.
        Frame frame = FrameOf(*m);
        ASSERT_TRUE(frame) << c.what;
        EXPECT_EQ(c.type, frame->type) << c.what;
        EXPECT_EQ(c.id, frame->messageId) << c.what;
    }
}
} // namespace
