// How the agent interface turns the agent's states into what the client hears.
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "ipc/CStateTlv.h"

using namespace agenttest;

namespace {

TEST(AgentIfcState, ConversionsOfStatesAndSubStates)
{
    // State 7 folds into 4, while 8, 9 and the out-of-range 42 all come back as -1.
    const std::pair<uint32_t, int> states[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                                               {6, 6}, {7, 4}, {8, -1}, {9, -1}, {42, -1}};
    for (const auto& [state, expected] : states)
        EXPECT_EQ(expected, AgentIfc::convertToVPNState(static_cast<STATE>(state))) << state;
    // Only 0, 1, 2 and 512 pass through; the rest become 0. 516 is 512 + 4 and still gives 0, so
    // the value is matched whole and not as a set of bits.
    const std::pair<uint32_t, uint32_t> subStates[] = {{0, 0},   {1, 1},     {2, 2},     {3, 0},
                                                       {512, 512}, {1024, 0}, {516, 0}, {0x80000000u, 0}};
    for (const auto& [subState, expected] : subStates)
        EXPECT_EQ(expected, AgentIfc::convertToVPNSubState(static_cast<VPNCON_SUBSTATE>(subState))) << subState;
}

TEST(AgentIfcState, AuthenticatingIsRecordedNotForwardedAndEightNineAreUnknown)
{
    apitest::LogCapture log;
    InternalsScope scope;
    apitest::RecordingBase client;
    AgentIfc* agent = scope.Agent();

    // The true in the last argument makes this arrive as "initial 1 0" and not as a "state" entry.
    agent->setState(STATE_CONNECTED, VPNCON_SUBSTATE_NORMAL, true);
    agent->setState(STATE_AUTHENTICATING, VPNCON_SUBSTATE_NORMAL, false);
    EXPECT_EQ(STATE_AUTHENTICATING, agent->getCurrentState());
    agent->setState(STATE_DISCONNECTED, static_cast<VPNCON_SUBSTATE>(3), false);
    agent->setState(STATE_SSOPOLLING, VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING, false);
    agent->setState(STATE_UNDEFINED, VPNCON_SUBSTATE_NORMAL, false);
    // Five calls leave four entries, as the authenticating one is only recorded. Sub-state 3 is
    // heard as 0, and 512 is kept even beside the unknown state -1.
    const std::vector<std::string> expected = {"initial 1 0", "state 4 0", "state -1 512", "state -1 0"};
    EXPECT_EQ(expected, scope.heard.Items());
    // The last call moved the sub-state from 512 to 0, so 512 is now the previous one.
    EXPECT_EQ(static_cast<VPNCON_SUBSTATE>(512), agent->getPreviousSubState());
}

TEST(AgentIfcState, RequestsSentOnlyInTheStatesThatNeedThem)
{
    apitest::LogCapture log;
    InternalsScope scope;
    apitest::RecordingBase client;
    AgentIfc* agent = scope.Agent();

    // Nothing to disconnect: true without a message (no connection exists to refuse it).
    for (STATE state : {STATE_DISCONNECTING, STATE_DISCONNECTED, STATE_SSOPOLLING, STATE_UNDEFINED}) {
        agent->setCurrentState(state);
        EXPECT_TRUE(agent->disconnect()) << state;
    }
    // Checked before the next case, which logs this very line.
    EXPECT_FALSE(log.Contains("Not connected to Agent."));
    agent->setCurrentState(STATE_AUTHENTICATING);
    EXPECT_FALSE(agent->disconnect());
    EXPECT_TRUE(log.Contains("Not connected to Agent."));

    // Emptied so that the next check sees only what resetStats() writes.
    log.Clear();
    agent->setCurrentState(STATE_DISCONNECTING);
    agent->resetStats();
    EXPECT_EQ("", log.All());
    agent->setCurrentState(STATE_CONNECTED);
    agent->resetStats();
    // Nothing is attached, so the logged failure is the proof that a send was tried in this state.
    EXPECT_TRUE(log.Contains("Statistics reset request failed."));
}

TEST(AgentIfcState, FlagsNoticesAndHints)
{
    apitest::LogCapture log;
    InternalsScope scope;
    apitest::RecordingBase client;
    AgentIfc* agent = scope.Agent();

    agent->SetConnectionFailure(static_cast<CONNECT_FAILURE_REASON>(5));
    EXPECT_EQ(5u, agent->GetConnectionFailure(true));
    // The first read with true also reset the reason: 5, then 0.
    EXPECT_EQ(0u, agent->GetConnectionFailure(true));

    // Hints go only to a graphical client, and only for the graphical client's registrations.
    agent->sendOtherAppRegNotice("gui", true);
    agent->sendDuplicateNotice();
    EXPECT_TRUE(scope.heard.Items().empty());
    client.setOperatingMode(OM_GUI);
    agent->AgentAttach(false, false); // records the graphical mode; no agent listens
    // Detaching comes before the clear: a re-attach attempt still running could add its notices to
    // the list compared below.
    agent->AgentDetach();
    scope.heard.Clear();
    agent->sendOtherAppRegNotice("cli", true);
    agent->sendOtherAppRegNotice("gui", true);
    agent->sendOtherAppRegNotice("gui", false);
    agent->sendDuplicateNotice();
    // Four calls give three hints: "cli" gives none, "gui" gives 2 for true and 1 for false, and
    // the duplicate notice gives 2 again.
    const std::vector<std::string> expected = {"hint 2 0", "hint 1 0", "hint 2 0"};
    EXPECT_EQ(expected, scope.heard.Items());
    EXPECT_FALSE(agent->suppressTerminateErrorPopup(6));
    EXPECT_TRUE(agent->suppressTerminateErrorPopup(7));
}

} // namespace
