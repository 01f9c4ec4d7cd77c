// Tunnel protocol records in the statistics, and the agent state conversion
// their state text starts from.
#include <gtest/gtest.h>

#include "api/AgentIfc.h"
#include "api/ProtocolInfo.h"
#include "api/VPNStats.h"
#include "ipc/CStateTlv.h"
#include "net/CProtocolTranslator.h"

TEST(ProtocolInfoTest, RecordsHoldTheirTextsAndCopiesAreDeep)
{
    VPNStats stats;
    stats.getProtocolInfo().push_back(
        new ProtocolInfo(STATE_CONNECTED, PROTOCOL_VERSION_DTLS_1_2, PROTOCOL_CIPHER_UNKNOWN, COMPR_LZS, true));
    // A null entry in the list is put there on purpose, to see how copying deals with it.
    stats.getProtocolInfo().push_back(nullptr);
    // Points into the original's list and is used until the end, so it also shows that changing
    // the copy leaves the original's record alone.
    const ProtocolInfo* record = stats.getProtocolInfo().front();
    EXPECT_TRUE(record->isActive());
    EXPECT_EQ(record->getProtocolValue(ProtocolInfo::Protocol), "DTLSv1.2");
    EXPECT_EQ(record->getProtocolValue(ProtocolInfo::Compression), "LZS");
    EXPECT_EQ(record->getProtocolValue("no such label"), ProtocolInfo::EmptyString);

    // A copy drops the null record and owns records of its own.
    VPNStats copy(stats);
    ASSERT_EQ(copy.getProtocolInfo().size(), 1u);
    copy.getProtocolInfo().front()->getProtocolMap()[ProtocolInfo::Protocol] = "changed";
    EXPECT_EQ(record->getProtocolValue(ProtocolInfo::Protocol), "DTLSv1.2");
    // Assignment must replace the record altered above, so "changed" gives way to the original
    // text.
    copy = stats;
    EXPECT_EQ(copy.getProtocolInfo().front()->getProtocolValue(ProtocolInfo::Protocol), "DTLSv1.2");
    copy.clearProtocolInfo();
    EXPECT_TRUE(copy.getProtocolInfo().empty());
    // Clearing the copy leaves both entries of the original, the null one included.
    EXPECT_EQ(stats.getProtocolInfo().size(), 2u);

    const char* const* table = ProtocolInfo::getProtocolInfoStringTable();
    // Joining the four labels checks their order as well as their text. The null pointer after
    // them lets a caller walk the table without knowing its length.
    EXPECT_EQ(std::string(table[0]) + table[1] + table[2] + table[3],
              ProtocolInfo::State + ProtocolInfo::Protocol + ProtocolInfo::Cipher + ProtocolInfo::Compression);
    EXPECT_EQ(table[4], nullptr);
}

TEST(AgentIfcTest, AgentStatesAsTheApplicationSeesThem)
{
    // The mapping is not one to one: authenticating appears as disconnected, and single sign-on
    // polling shares the unknown state with undefined and unlisted numbers such as 77.
    const std::pair<STATE, VPNState> cases[] = {
        {STATE_CONNECTING, VPNSTATE_CONNECTING}, {STATE_PAUSED, VPNSTATE_PAUSED},
        {STATE_AUTHENTICATING, VPNSTATE_DISCONNECTED}, {STATE_SSOPOLLING, VPNSTATE_UNKNOWN},
        {STATE_UNDEFINED, VPNSTATE_UNKNOWN}, {static_cast<STATE>(77), VPNSTATE_UNKNOWN}};
    for (const auto& [state, expected] : cases)
        EXPECT_EQ(AgentIfc::convertToVPNState(state), expected) << state;
}
