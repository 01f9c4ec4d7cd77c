// hvxcli state, the real program, against hvx-agent-sim in the sandbox: its
// whole standard output and exit status for each kind of agent.
#include <gtest/gtest.h>

#include "HvxCliTestSupport.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
using hvxclitest::CliRun;
using hvxclitest::kRoot;

namespace {
class HvxCliState : public hvxclitest::HvxCliTest {};

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// An agent that cannot be reached: the library reports the state it has
// (Disconnected) at once, and every notice of that delivery is shown, its
// own about the failed attach (produced first) included; the error notice
// that the agent cannot be reached, when the library posts it, makes the exit
// status 1.
void ExpectUnreachable(const CliRun& run)
{
    EXPECT_EQ(run.out.rfind("Tunnel down\nNotice (Warn): ", 0), 0u) << run.out << run.err;
    EXPECT_EQ(CountOf(run.out, "Current State"), 1u) << run.out;
    EXPECT_NE(run.out.find(" to VPN service. Reattach failed.\nCurrent State (4): Disconnected\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.status, run.out.find("Notice (Error): ") != std::string::npos ? 1 : 0) << run.out;
}
} // namespace

TEST_F(HvxCliState, ReportsWhatTheAgentSays)
{
    struct Case {
        const char* state;
        const char* out;
    };
    // The state's own notice comes in the same delivery as the state.
    const Case cases[] = {
        {"1", "Tunnel up\nCurrent State (1): Connected\nNotice (Info): Connected to gateway.test.\n"},
        {"4", "Tunnel down\nCurrent State (4): Disconnected\nNotice (Info): Ready to connect.\n"},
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

// Notices come in the order produced: the agent's message sent just before
// its state answer comes before that state, and the state's own notice right
// after it.
TEST_F(HvxCliState, AnAgentMessageBeforeTheStateIsShownFirst)
{
    StartSim({"--state", "4", "--before-state", "user-message 3 Maintenance tonight at 22:00."});
    const CliRun run = Run({"state"});
    EXPECT_EQ(run.out, "Tunnel down\nNotice (Info): Maintenance tonight at 22:00.\n"
                       "Current State (4): Disconnected\nNotice (Info): Ready to connect.\n")
        << run.err;
    EXPECT_EQ(run.status, 0);
}

// No agent at all, and an agent that breaks off the key exchange.
TEST_F(HvxCliState, AnAgentThatCannotBeReachedEndsAtOnce)
{
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        if (present) {
            StartSim({"--refuse-key-exchange"});
        }
        const CliRun run = Run({"state"});
        ExpectUnreachable(run);
        EXPECT_LT(run.seconds, 20);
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
                       "Attach refused: Application did not meet code signing requirements. The log names the check "
                       "that failed; signing is explained under \"Code signing\" in the README.\n")
        << run.err;
    EXPECT_EQ(run.status, 1);
}

// An agent that accepts the connection and then never answers: the
// library's attach gives up on it within its own bound, before the client's
// last-resort limit, and the agent counts as one that cannot be reached.
TEST_F(HvxCliState, ASilentAgentDoesNotHoldTheClient)
{
    StartSim({"--delay-ms", "120000"});
    const CliRun run = Run({"state"});
    ExpectUnreachable(run);
    EXPECT_LT(run.seconds, 45);
}
#endif
