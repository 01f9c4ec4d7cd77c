// hvxcli state, the real program, against hvx-agent-sim in the sandbox: its
// whole standard output and exit status for each kind of agent.
#include <gtest/gtest.h>

#include "HvxCliTestSupport.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
using hvxclitest::CliRun;
using hvxclitest::kRoot;

namespace {
class HvxCliState : public hvxclitest::HvxCliTest {};
} // namespace

TEST_F(HvxCliState, ReportsWhatTheAgentSays)
{
    struct Case {
        const char* state;
        const char* out;
    };
    const Case cases[] = {
        {"1", "Tunnel up\nCurrent State (1): Connected\n"},
        {"4", "Tunnel down\nCurrent State (4): Disconnected\n"},
    };
    for (const Case& c : cases) {
        AgentSimProcess sim(m_folder);
        ASSERT_TRUE(sim.Start({"--state", c.state})) << sim.Errors();
        const CliRun run = Run({"state"});
        EXPECT_EQ(run.out, c.out) << "agent state " << c.state << "\n" << run.err;
        EXPECT_EQ(run.status, 0) << c.state;
        sim.Stop();
    }
}

// No agent at all, and an agent that breaks off the key exchange: the library
// reports the state it has (unknown) at once; the error notice that the agent
// cannot be reached, when the library posts it, makes the exit status 1.
TEST_F(HvxCliState, AnAgentThatCannotBeReachedEndsAtOnce)
{
    const std::string expected = "Tunnel down\nCurrent State (4): Unknown\n";
    const std::string notice = "Notice (Error): Unable to proceed.\nCannot contact the VPN service.\n";
    for (bool present : {false, true}) {
        if (present) {
            StartSim({"--refuse-key-exchange"});
        }
        const CliRun run = Run({"state"});
        const bool told = run.out == expected + notice;
        EXPECT_TRUE(run.out == expected || told) << run.out << run.err;
        EXPECT_EQ(run.status, told ? 1 : 0) << present;
        EXPECT_LT(run.seconds, 20) << present;
    }
}

// The service-disable preference refuses the attach before the agent is contacted.
TEST_F(HvxCliState, TheServiceDisablePreferenceRefusesTheAttach)
{
    WriteProfile("disabled.xml", "<ServiceDisable>true</ServiceDisable>");
    StartSim({"--state", "1"});
    const CliRun run = Run({"state"});
    EXPECT_EQ(run.out, "Failed to contact vpn service, check log\n") << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(m_sim.WaitForLogLine({"\"dir\":\"in\""}, 300)) << "the agent was contacted";
}

// Without a local policy only trusted applications may attach, and no
// program here can show the code signature that would make it one.
TEST_F(HvxCliState, AnUntrustedApplicationIsRefused)
{
    std::filesystem::remove(kRoot + "/PellionLocalPolicy.xml");
    StartSim({"--state", "1"});
    const CliRun run = Run({"state"});
    EXPECT_EQ(run.out, "Notice (Error): Application did not meet code signing requirements.\n"
                       "Failed to contact vpn service, check log\n")
        << run.err;
    EXPECT_EQ(run.status, 1);
}

// An agent that accepts the connection and then never answers: the client
// gives up after its bounded wait instead of hanging.
TEST_F(HvxCliState, ASilentAgentDoesNotHoldTheClient)
{
    StartSim({"--delay-ms", "120000"});
    const CliRun run = Run({"state"});
    EXPECT_EQ(run.out, "Failed to contact vpn service, check log\n") << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_LT(run.seconds, 45);
}
#endif
