// hvxcli stats, the real program, against hvx-agent-sim in the sandbox: its
// whole standard output and exit status with the tunnel up and down.
#include <gtest/gtest.h>

#include "HvxCliTestSupport.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
using hvxclitest::CliRun;

namespace {
class HvxCliStats : public hvxclitest::HvxCliTest {};
} // namespace

// The simulator's full session: split include over IPv4, 125 s connected,
// its fixed counters (type t counts 1000 t) and one active TLS 1.2 tunnel.
// The state and its notice come first: they wait in the queue from the attach.
TEST_F(HvxCliStats, PrintsTheStatisticsOfATunnelThatIsUp)
{
    StartSim({"--state", "1", "--full-session"});
    const CliRun run = Run({"stats"});
    EXPECT_EQ(run.out, "Current State (1): Connected\n"
                       "Notice (Info): Connected to gateway.test.\n"
                       "VPN Stats:\n"
                       "\tConnection State: Connected\n"
                       "\tConnection Mode (IPv4):Split Include\n"
                       "\tTime Connected: 00:02:05\n"
                       "\tBytes Sent: 5000\n"
                       "\tBytes Received: 6000\n"
                       "\tProtocol Cipher: RSA_RC4_128_MD5\n"
                       "\tProtocol: TLSv1.2\n"
                       "\tProtocol Compression: None\n")
        << run.err;
    EXPECT_EQ(run.status, 0);
}

// Disconnected, or no agent at all: nothing is asked of the agent and no
// state is shown, the request ends at once.
TEST_F(HvxCliStats, ATunnelThatIsNotUpHasNoStatistics)
{
    for (const char* state : {"4", ""}) {
        AgentSimProcess sim(m_folder);
        if (*state != '\0') {
            ASSERT_TRUE(sim.Start({"--state", state, "--full-session"})) << sim.Errors();
        }
        const CliRun run = Run({"stats"});
        EXPECT_EQ(run.out, "Tunnel not up, no stats to print.\n") << "agent state '" << state << "'\n" << run.err;
        EXPECT_EQ(run.status, 0) << state;
        EXPECT_LT(run.seconds, 20) << state;
        sim.Stop();
    }
}
#endif
