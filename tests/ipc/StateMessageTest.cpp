// The agent's state report: its attribute table, the per-tunnel occurrences
// and the reads the client internals make of a report built here by hand.
#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "MessageTable.h"
#include "ipc/CStateTlv.h"

namespace {
// Each row holds a label, the setter to call, the element bytes expected on the wire and a check
// of the matching getter. The label starts with the element's type number. Enum values are pinned
// as plain numbers, so STATE_RECONNECTING must go out as 2, and renumbering an enumerator breaks
// its row here.
TEST(CStateTlv, AttributeTable)
{
    using M = CStateTlv;
    const std::vector<Row<M>> rows = {
        {"1 session state", [](M& m) { return m.setSessionState(STATE_CONNECTED); }, Element(1, LE32(1)),
         ReadsValue(&M::getSessionState, STATE_CONNECTED)},
        {"2 tunnel count", [](M& m) { return m.setTunnelCount(1); }, Element(2, LE32(1)),
         ReadsValue(&M::getTunnelCount, 1u)},
        {"3 active tunnel", [](M& m) { return m.setActiveTunnelIndex(0); }, Element(3, LE32(0)),
         ReadsValue(&M::getActiveTunnelIndex, 0u)},
        {"4 tunnel state", [](M& m) { return m.addTunnelState(STATE_RECONNECTING); }, Element(4, LE32(2)),
         [](const M& m) {
             // The variable starts at a value the row does not set, so a getter that returns 0
             // without writing its output still fails. Tunnel attributes are added rather than
             // set, and the first one added is read back at index 0.
             STATE s = STATE_UNDEFINED;
             EXPECT_EQ(0, m.getTunnelState(0, s));
             EXPECT_EQ(STATE_RECONNECTING, s);
         }},
        {"5 protocol version", [](M& m) { return m.addTunnelProtocolVersion(PROTOCOL_VERSION_TLS_1_3); },
         Element(5, LE32(9)),
         [](const M& m) {
             ProtocolVersion v = PROTOCOL_VERSION_UNKNOWN;
             EXPECT_EQ(0, m.getTunnelProtocolVersion(0, v));
             EXPECT_EQ(PROTOCOL_VERSION_TLS_1_3, v);
         }},
        {"6 cipher", [](M& m) { return m.addTunnelProtocolCipher(static_cast<ProtocolCipher>(42)); },
         Element(6, LE32(42)),
         [](const M& m) {
             // The cipher is a bare number cast to the enum: 42 goes in, 42 is on the wire and 42
             // comes back.
             ProtocolCipher c = PROTOCOL_CIPHER_UNKNOWN;
             EXPECT_EQ(0, m.getTunnelProtocolCipher(0, c));
             EXPECT_EQ(42u, c);
         }},
        {"7 compression", [](M& m) { return m.addTunnelComprAlgorithm(COMPR_LZS); }, Element(7, LE32(2)),
         [](const M& m) {
             // COMPR_NONE is itself a real wire value, 0, so the row sends COMPR_LZS, 2, to tell a
             // true read from an untouched variable.
             COMPR_ALGORITHM a = COMPR_NONE;
             EXPECT_EQ(0, m.getTunnelComprAlgorithm(0, a));
             EXPECT_EQ(COMPR_LZS, a);
         }},
        {"8 aggregate state", [](M& m) { return m.setAggregateTunnelState(STATE_PAUSED); }, Element(8, LE32(6)),
         ReadsValue(&M::getAggregateTunnelState, STATE_PAUSED)},
        {"9 network environment", [](M& m) { return m.setNetEnvState(NETENV_CAPTIVE_PORTAL); }, Element(9, LE32(8)),
         ReadsValue(&M::getNetEnvState, NETENV_CAPTIVE_PORTAL)},
        {"10 network control", [](M& m) { return m.setNetCtrlState(NETCTRL_BLOCKED); }, Element(10, LE32(1)),
         ReadsValue(&M::getNetCtrlState, NETCTRL_BLOCKED)},
        {"11 network type", [](M& m) { return m.setNetType(NETWORK_TYPE_UNTRUSTED); }, Element(11, LE32(1)),
         ReadsValue(&M::getNetType, NETWORK_TYPE_UNTRUSTED)},
        {"12 MUS status", [](M& m) { return m.SetMUSStatus(MUS_STATUS_DISABLED); }, Element(12, LE32(2)),
         ReadsValue(&M::GetMUSStatus, MUS_STATUS_DISABLED)},
        {"13 MUS host", [](M& m) { return m.SetMUSHostAddr("mus.example"); }, Element(13, Text("mus.example")),
         Reads(&M::GetMUSHostAddr, std::string("mus.example"))},
        {"14 sub-state bits",
         [](M& m) {
             // An OR of two enumerators has an integer type, which does not convert back to the
             // enum by itself, hence the cast. The two flags combine to 3, the value both the
             // element and the getter must show.
             return m.setSessionSubState(static_cast<VPNCON_SUBSTATE>(VPNCON_SUBSTATE_INDEFINITE_DELAY |
                                                                      VPNCON_SUBSTATE_SESSION_EXPIRING));
         },
         Element(14, LE32(3)), ReadsValue(&M::getSessionSubState, static_cast<VPNCON_SUBSTATE>(3))},
        {"15 management state", [](M& m) { return m.setMgmtTunSessionState(STATE_DISCONNECTED); },
         Element(15, LE32(4)), ReadsValue(&M::getMgmtTunSessionState, STATE_DISCONNECTED)},
        {"16 management sub-state",
         [](M& m) { return m.setMgmtTunSessionSubState(VPNCON_SUBSTATE_MT_DISCONNECTED_TRUSTED_NW); },
         Element(16, LE32(8)), ReadsValue(&M::getMgmtTunSessionSubState, VPNCON_SUBSTATE_MT_DISCONNECTED_TRUSTED_NW)},
        {"17 user tunnel only", [](M& m) { return m.setUserTunnelStateOnly(true); }, Element(17, {1}),
         ReadsValue(&M::getUserTunnelStateOnly, true)},
        {"18 management gateway", [](M& m) { return m.setMgmtTunSGHostName("mgmt.example"); },
         Element(18, Text("mgmt.example")), Reads(&M::getMgmtTunSGHostName, std::string("mgmt.example"))},
        {"19 own browser for remediation", [](M& m) { return m.setACBrowserForCPRemediation(false); },
         Element(19, {0}),
         [](const M& m) {
             // The row sends false, so the flag starts as true. This getter has another name than
             // the setter, yet it reads the same element 19, as does getACBrowserForCPRemediation
             // in the next test, and neither inverts the byte.
             bool flag = true;
             EXPECT_EQ(0, m.getPXBrowserForCPRemediation(flag));
             EXPECT_FALSE(flag);
         }},
    };
    // Starting at -1 proves that the constructor itself reports success.
    long rc = -1;
    // The 7 and 3 given here must come back in the header of the answer, so that the message can
    // be matched to its request.
    const CIpcResponseInfo request(IPC_RESPONSE_AS_MESSAGE, 7, 3);
    CStateTlv built(rc, request);
    ASSERT_EQ(0, rc);
    // The body length is computed from the rows, so a new row needs no change here. The 0x84 is
    // the 4 of the other headers in these tests with bit 0x80 added, as this message was built
    // from a request's response info.
    CheckTable(built, rows, Header(BodySize(rows), ~uint64_t{0}, 7, 3, 0x84, 15));
}

// A report of two tunnels as the agent sends it, read in the client's order.
TEST(CStateTlv, TwoTunnelsReadByOccurrence)
{
    // Types 4 to 7 occur once per tunnel, and their order of appearance is the tunnel index. The
    // second element of type 4 holds 0, so tunnel 1 is STATE_CONNECTING, and the second of type 5
    // holds 8, so it uses DTLS 1.2. Other elements may stand before, between or after these
    // groups.
    const Bytes body = Concat({Element(1, LE32(1)), Element(14, LE32(0)), Element(8, LE32(1)), Element(2, LE32(2)),
                               Element(3, LE32(1)), Element(4, LE32(1)), Element(5, LE32(7)), Element(6, LE32(11)),
                               Element(7, LE32(0)), Element(4, LE32(0)), Element(5, LE32(8)), Element(6, LE32(12)),
                               Element(7, LE32(1)), Element(19, {1})});
    Frame frame = FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 4, 15), body}));
    long rc = -1;
    CStateTlv state(rc, *frame);
    ASSERT_EQ(0, rc);

    // Neither start value is the expected one: the report says 2 tunnels with number 1 active.
    unsigned count = 0, active = 9;
    // A fatal check, because count bounds the loop below: if it stayed 0, no tunnel would be
    // compared and the loop would pass unnoticed.
    ASSERT_EQ(0, state.getTunnelCount(count));
    ASSERT_EQ(0, state.getActiveTunnelIndex(active));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(1u, active);
    const struct {
        STATE state;
        ProtocolVersion version;
        unsigned cipher;
        COMPR_ALGORITHM compression;
    } expected[] = {{STATE_CONNECTED, PROTOCOL_VERSION_TLS_1_2, 11, COMPR_NONE},
                    {STATE_CONNECTING, PROTOCOL_VERSION_DTLS_1_2, 12, COMPR_DEFLATE}};
    for (unsigned t = 0; t < count; ++t) {
        SCOPED_TRACE(t);
        STATE s = STATE_UNDEFINED;
        ProtocolVersion v = PROTOCOL_VERSION_UNKNOWN;
        ProtocolCipher c = PROTOCOL_CIPHER_UNKNOWN;
        // Starts at COMPR_LZS, which neither tunnel uses; COMPR_NONE would hide a missed read for
        // tunnel 0.
        COMPR_ALGORITHM a = COMPR_LZS;
        EXPECT_EQ(0, state.getTunnelState(t, s));
        EXPECT_EQ(0, state.getTunnelProtocolVersion(t, v));
        EXPECT_EQ(0, state.getTunnelProtocolCipher(t, c));
        EXPECT_EQ(0, state.getTunnelComprAlgorithm(t, a));
        EXPECT_EQ(expected[t].state, s);
        EXPECT_EQ(expected[t].version, v);
        EXPECT_EQ(expected[t].cipher, c);
        EXPECT_EQ(expected[t].compression, a);
    }
    // A third tunnel is not there; the variable keeps its value.
    STATE s = STATE_PAUSING;
    // Indexes count from 0, so with two elements of type 4 the first missing one is 2.
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, state.getTunnelState(2, s));
    EXPECT_EQ(STATE_PAUSING, s);

    // No management tunnel in this report: its state and host are absent.
    STATE mgmt = STATE_UNDEFINED;
    // Unlike the enum above, a string is emptied when its attribute is absent. The stale text
    // shows this; callers cannot rely on an earlier host name surviving a failed read.
    std::string host = "stale";
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, state.getMgmtTunSessionState(mgmt));
    EXPECT_EQ(STATE_UNDEFINED, mgmt);
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, state.getMgmtTunSGHostName(host));
    EXPECT_EQ("", host);
    bool ownBrowser = false;
    EXPECT_EQ(0, state.getACBrowserForCPRemediation(ownBrowser));
    EXPECT_TRUE(ownBrowser);
}

TEST(CStateTlv, EmptyHostNamesAreRefusedAndTheRequestIsEmpty)
{
    long rc = -1;
    CStateTlv request(rc, IPC_RESPONSE_AS_MESSAGE);
    ASSERT_EQ(0, rc);
    // A refused setter must leave no element behind, not even an empty one: the attribute count
    // stays 0 and the frame below is a header with body length 0.
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, request.SetMUSHostAddr(""));
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, request.setMgmtTunSGHostName(""));
    EXPECT_EQ(0u, request.GetAttributeCount());
    Frame frame = FrameOf(request);
    EXPECT_EQ(Header(0, ~uint64_t{0}, 0, 0, 4, 15), FrameBytes(frame.get()));

    // Built without a response kind, the message has 0 in the second header field, where the
    // request above has all bits set.
    CStateTlv unsolicited(rc);
    EXPECT_EQ(Header(0, 0, 0, 0, 4, 15), FrameBytes(FrameOf(unsolicited).get()));
}

// A four-byte value where one byte is expected, and a peer's host text without
// its NUL: neither reads past the element.
TEST(CStateTlv, MalformedValuesStayInsideTheirElements)
{
    // Three wrong sizes in one body: four bytes for a flag, text with no NUL at its end, and two
    // bytes for a four-byte state. The message still parses, as the sizes of the elements
    // themselves are right; each getter has to deal with its own value.
    const Bytes body = Concat({Element(19, LE32(1)), Element(13, {'m', 'u', 's'}), Element(1, {1, 0})});
    Frame frame = FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 4, 15), body}));
    long rc = -1;
    CStateTlv state(rc, *frame);
    ASSERT_EQ(0, rc);
    bool flag = false;
    // The first of the four bytes is 1, so a getter that took just that byte would turn the flag
    // true. It must stay false along with the error.
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, state.getACBrowserForCPRemediation(flag));
    EXPECT_FALSE(flag);
    std::string host;
    EXPECT_EQ(0, state.GetMUSHostAddr(host));
    // The last byte of the element is taken as the place of the NUL, whatever it holds, so "mus"
    // loses its final letter instead of the read running on.
    EXPECT_EQ("mu", host);
    STATE s = STATE_UNDEFINED;
    EXPECT_EQ(0, state.getSessionState(s)); // a short value fills only its own bytes
    // On a little-endian host the bytes 1, 0 land in the low half and give 0x0001. The mask leaves
    // out the upper half, which still holds what STATE_UNDEFINED put there.
    EXPECT_EQ(1u, static_cast<unsigned>(s) & 0xFFFF);
}
} // namespace
