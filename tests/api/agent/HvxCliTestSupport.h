#pragma once
// Runs the real hvxcli program against hvx-agent-sim in the sandbox and
// captures its whole standard output and exit status.
#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ScopedTempDir.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace hvxclitest {

inline const std::string kRoot = "/opt/veltrane/halvex";

struct CliRun {
    std::string out;
    std::string err;
    int status = -1;
    double seconds = 0;
};

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class HvxCliTest : public ::testing::Test {
protected:
    // The build's code-signing anchor is not installed here: the local policy
    // lets untrusted applications attach, unless a test says otherwise.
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

} // namespace hvxclitest
#endif
