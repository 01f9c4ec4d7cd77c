// hvxcli state, the real program, against hvx-agent-sim in the sandbox: its
// whole standard output and exit status for each kind of agent.
#include <gtest/gtest.h>

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ScopedTempDir.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace {

const std::string kRoot = "/opt/veltrane/halvex";

struct CliRun {
    std::string out;
    std::string err;
    int status = -1;
    double seconds = 0;
};

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class HvxCliState : public ::testing::Test {
protected:
    // No program can show a code signature here: the local policy lets
    // untrusted applications attach, unless a test says otherwise.
    void SetUp() override { WritePolicy("<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>"); }
    static void WritePolicy(const std::string& body)
    {
        std::filesystem::create_directories(kRoot);
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n" +
                          body + "\n</PellionLocalPolicy>\n");
    }
    // Runs hvxcli with args, killed after 60 s.
    CliRun Run(const std::vector<std::string>& args)
    {
        std::string command = Quote(HVX_CLI);
        for (const auto& arg : args)
            command += " " + Quote(arg);
        command += " 2>" + Quote(m_folder / "cli.err") + " </dev/null";
        CliRun run;
        const auto start = std::chrono::steady_clock::now();
        const int status = RunBounded(command, run.out, 60);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.err = ReadTextFileOrEmpty(m_folder / "cli.err");
        return run;
    }
    void StartSim(const std::vector<std::string>& args) { ASSERT_TRUE(m_sim.Start(args)) << m_sim.Errors(); }
    // A client profile in the install root.
    static void WriteProfile(const std::string& name, const std::string& clientInitialization)
    {
        const std::string folder = kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "/" + name,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>" +
                          clientInitialization +
                          "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName>"
                          "<HostAddress>gateway.test</HostAddress></HostEntry></Hosts>\n</Profile>\n");
    }

    ScopedTempDir m_folder;
    AgentSimProcess m_sim{m_folder};
};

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
