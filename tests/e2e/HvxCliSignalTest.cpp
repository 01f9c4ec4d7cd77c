// hvxcli connect ended by the user: SIGINT (Ctrl-C) or SIGTERM at three
// stages of a whole login against gateway-sim and hvx-agent-sim, the tunnel
// coming up the default way (the installed downloader's signed stand-in).
// The first signal cancels the login: the agent hears that the user
// cancelled, a gateway session is logged out, no tunnel follows, the program
// says so, keeps the output it printed and exits 128 plus the signal's
// number. A second signal ends it at once. An agent that dies ends it too.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "GatewaySimProcess.h"
#include "InstallRootFiles.h"
#include "InstalledDownloaderStandIn.h"
#include "ScopedTempDir.h"
#include "SyslogCapture.h"
#include "TrustedMachineCa.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

#if defined(HVX_FAKE_DOWNLOADER) && defined(HVX_CODESIGN_IDENTITY)

namespace hvx_cli_signal_test {
namespace {
using Clock = std::chrono::steady_clock;
const std::string kPassword = "s3cret-Pw9";

// hvxcli as a child: its outputs in files, signals sent at the test's moments.
class CliProcess {
public:
    explicit CliProcess(const ScopedTempDir& folder) : m_out(folder / "cli.out"), m_err(folder / "cli.err") {}
    ~CliProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    bool Start(std::vector<std::string> args)
    {
        args.insert(args.begin(), HVX_CLI);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int fd : {out, err, in})
            close(fd);
        return m_pid > 0;
    }
    void Signal(int signo)
    {
        m_signalled = Clock::now();
        kill(m_pid, signo);
    }
    // Stops the program and waits until it is stopped: signals sent then are
    // all pending when it goes on.
    bool Stop()
    {
        kill(m_pid, SIGSTOP);
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const std::string stat = ReadTextFileOrEmpty("/proc/" + std::to_string(m_pid) + "/stat");
            const size_t end = stat.rfind(')');
            if (end != std::string::npos && stat.size() > end + 2 && stat[end + 2] == 'T')
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // The exit status, -1 when it did not exit by itself within timeoutMs.
    int Wait(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_afterSignal = std::chrono::duration<double>(Clock::now() - m_signalled).count();
        if (done == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Seconds from the last signal to the exit.
    double AfterSignal() const { return m_afterSignal; }
    std::string Out() const { return ReadTextFileOrEmpty(m_out) + ReadTextFileOrEmpty(m_err); }
    std::string StandardOutput() const { return ReadTextFileOrEmpty(m_out); }

private:
    std::string m_out;
    std::string m_err;
    pid_t m_pid = -1;
    Clock::time_point m_signalled = Clock::now();
    double m_afterSignal = 0;
};

// Index of the first line that holds every fragment, at or after from; lines.size() when none.
size_t Find(const std::vector<std::string>& lines, const std::vector<std::string>& fragments, size_t from = 0)
{
    for (size_t i = from; i < lines.size(); ++i) {
        bool all = true;
        for (const std::string& fragment : fragments)
            all = all && lines[i].find(fragment) != std::string::npos;
        if (all)
            return i;
    }
    return lines.size();
}

// The default local policy: only trusted applications attach, the installed
// downloader runs, the agent asks for its arguments.
class HvxCliSignals : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_downloader = std::make_unique<InstalledDownloaderStandIn>(m_folder / "downloader-argv", Signal());
        ASSERT_TRUE(m_downloader->Ready()) << m_downloader->Output();
    }
    std::string Signal() const { return m_folder / "downloader-running"; }

    void StartSim(std::vector<std::string> simArgs)
    {
        simArgs.insert(simArgs.end(), {"--state", "4"});
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(simArgs)) << m_sim->Errors();
    }

    void StartPeers(const std::vector<std::string>& gatewayArgs, std::vector<std::string> simArgs)
    {
        m_logged = m_syslog.All().size();
        m_gateway = std::make_unique<GatewaySimProcess>(m_folder, "gateway-" + std::to_string(++m_runs));
        std::vector<std::string> args = {"--user", "alice:" + kPassword};
        args.insert(args.end(), gatewayArgs.begin(), gatewayArgs.end());
        ASSERT_TRUE(m_gateway->Start(args)) << m_gateway->Errors();
        if (!m_trust) {
            m_trust = std::make_unique<TrustedMachineCa>(m_gateway->CaPath());
            ASSERT_TRUE(m_trust->Ready());
        }
        m_host = "gw.test:" + std::to_string(m_gateway->Port());
        installroot::WriteGatewayProfile(m_host);
        simArgs.insert(simArgs.end(), {"--state", "4", "--downloader-signal", Signal()});
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(simArgs)) << m_sim->Errors();
    }

    // What the peers and the program logged, for a failure's message.
    std::string Logs()
    {
        std::string text = "--- agent frames\n";
        for (const std::string& line : m_sim->LogLines())
            text += line.substr(0, 300) + "\n";
        text += "--- gateway's requests\n";
        for (const std::string& line : m_gateway->LogLines({GatewaySimProcess::Event("request")})) {
            const size_t type = line.find("\"type\":");
            text += line.substr(0, 40) + (type == std::string::npos ? "" : " " + line.substr(type, 20)) + "\n";
        }
        return text + "--- hvxcli's log\n" + m_syslog.All().substr(m_logged);
    }

    ScopedTempDir m_folder;
    SyslogCapture m_syslog;
    std::unique_ptr<InstalledDownloaderStandIn> m_downloader;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<GatewaySimProcess> m_gateway;
    std::unique_ptr<AgentSimProcess> m_sim;
    std::string m_host;
    int m_runs = 0;
    size_t m_logged = 0;
};
} // namespace

TEST_F(HvxCliSignals, TheFirstSignalCancelsTheLogin)
{
    struct Stage {
        const char* name;
        std::vector<std::string> gatewayArgs;
        std::vector<std::string> simArgs;
        // The moment to signal: this line in the gateway's log, else in the agent's.
        bool gatewayLog;
        std::vector<std::string> moment;
        // The gateway had given the session: it is logged out.
        bool session;
    };
    // The gateway never answers the credentials; the logout it answers at once.
    WriteTextFile(m_folder / "hang.json",
                  R"({"routes": [{"when": {"doc_type": "auth-reply"}, "reply": {"action": "hang"}}]})");
    const Stage stages[] = {
        {"the agent's answer on the gateway to contact is awaited", {}, {"--late-answer", "23:4000"}, false,
         {"\"dir\":\"in\"", "\"id\":23,"}, false},
        {"the gateway's answer to the credentials is awaited", {"--scenario", m_folder / "hang.json"}, {}, true,
         {GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}, false},
        // The agent asks for the downloader's arguments a second after it runs.
        {"the downloader runs", {}, {"--delay-ms", "1000"}, false, {"\"event\":\"downloader-running\""}, true},
    };
    for (const Stage& stage : stages) {
        for (const int signo : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(stage.name) + (signo == SIGINT ? ", SIGINT" : ", SIGTERM"));
            StartPeers(stage.gatewayArgs, stage.simArgs);
            CliProcess cli(m_folder);
            ASSERT_TRUE(cli.Start({"connect", m_host, "alice", kPassword}));
            const PeerProcess& log = stage.gatewayLog ? static_cast<PeerProcess&>(*m_gateway) : *m_sim;
            ASSERT_TRUE(log.WaitForLogLine(stage.moment, 60000)) << cli.Out();
            cli.Signal(signo);
            const int status = cli.Wait(30000);
            const std::string out = cli.StandardOutput();
            EXPECT_EQ(status, 128 + signo) << cli.Out();
            // Generous for a loaded machine; a cancel that waited for the
            // stalled peer would take its whole delay and more.
            EXPECT_LT(cli.AfterSignal(), 3.5) << cli.Out() << Logs();
            // What was printed before the signal is kept, the cancel is said,
            // and the last state is Disconnected.
            EXPECT_EQ(out.rfind("Current State (4): Disconnected\nNotice (Info): Ready to connect.\n", 0), 0u) << out;
            const std::string said = signo == SIGINT ? "SIGINT received: cancelling the connection attempt.\n"
                                                     : "SIGTERM received: cancelling the connection attempt.\n";
            const size_t cancelled = out.find(said);
            ASSERT_NE(cancelled, std::string::npos) << out;
            EXPECT_NE(out.find("Current State (4): Disconnected\n", cancelled), std::string::npos) << out;
            EXPECT_EQ(out.find("Connected\n", cancelled), std::string::npos) << out;

            // The agent heard the cancel (32), and no tunnel came up after it.
            const std::vector<std::string> frames = m_sim->LogLines();
            const size_t heard = Find(frames, {"\"dir\":\"in\"", "\"id\":32,"});
            EXPECT_LT(heard, frames.size()) << cli.Out() << Logs();
            EXPECT_EQ(Find(frames, {"\"dir\":\"out\"", "\"id\":15,", "\"t\":1,\"basic\":false,\"len\":4,\"hex\":\"01"}),
                      frames.size());
            EXPECT_EQ(Find(frames, {"\"event\":\"start-params\""}), frames.size());
            if (!stage.session) {
                EXPECT_EQ(Find(frames, {"\"event\":\"dnldr-args\""}), frames.size());
            }
            // A session the gateway gave is logged out.
            const bool loggedOut =
                !m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"logout\""}).empty();
            if (stage.session) {
                EXPECT_TRUE(loggedOut) << Logs();
            }
            m_sim.reset();
            m_gateway.reset();
        }
    }
}

// A FIFO among the machine CA folder's revocation lists, under the name of
// the gateway's issuer, holds no login: the login ends at Connected, and a
// cancel while the gateway holds the credentials ends the program at once.
TEST_F(HvxCliSignals, AFifoAmongTheMachineRevocationListsHoldsNoLogin)
{
    WriteTextFile(m_folder / "hang.json",
                  R"({"routes": [{"when": {"doc_type": "auth-reply"}, "reply": {"action": "hang"}}]})");
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "whole login");
        StartPeers(cancel ? std::vector<std::string>{"--scenario", m_folder / "hang.json"} : std::vector<std::string>{},
                   {});
        char folder[PATH_MAX];
        ASSERT_NE(realpath(X509_get_default_cert_dir(), folder), nullptr);
        std::string hash;
        ASSERT_EQ(RunBounded("openssl x509 -hash -noout -in '" + m_gateway->CaPath() + "'", hash), 0) << hash;
        const std::string fifo = std::string(folder) + "/" + hash.substr(0, hash.find_first_of("\r\n")) + ".r0";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        CliProcess cli(m_folder);
        ASSERT_TRUE(cli.Start({"connect", m_host, "alice", kPassword}));
        if (cancel) {
            ASSERT_TRUE(m_gateway->WaitForLogLine({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""},
                                                  60000))
                << cli.Out() << Logs();
            cli.Signal(SIGTERM);
        }
        const int status = cli.Wait(60000);
        EXPECT_EQ(status, cancel ? 128 + SIGTERM : 0) << cli.Out() << Logs();
        EXPECT_NE(cli.StandardOutput().find(cancel ? "Current State (4): Disconnected\n" : "Current State (1): Connected\n"),
                  std::string::npos)
            << cli.Out();
        if (cancel) {
            EXPECT_LT(cli.AfterSignal(), 3.5) << cli.Out() << Logs();
        }
        unlink(fifo.c_str());
        m_sim.reset();
        m_gateway.reset();
    }
}

// The attach is still waiting for an agent that took the connection but does
// not answer, so the first signal is not acted on yet: the second ends the
// program at once, with its own status.
// A signal while the attach still waits for the agent, one that answers
// after 5 s or one that took the connection and never answers (the attach
// would give up after about 10 s), ends the waiting attach at once: nothing
// was asked yet, so nothing is cancelled, and the agent hears of no gateway.
TEST_F(HvxCliSignals, TheFirstSignalEndsASlowAttachAtOnce)
{
    for (const char* delay : {"5000", "60000"}) {
        for (const int signo : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string("agent answers after ") + delay + " ms, signal " + std::to_string(signo));
            StartSim({"--delay-ms", delay});
            CliProcess cli(m_folder);
            ASSERT_TRUE(cli.Start({"connect", "gw.test", "alice", kPassword}));
            ASSERT_TRUE(m_sim->WaitForLogLine({"\"dir\":\"in\""}, 30000));
            cli.Signal(signo);
            EXPECT_EQ(cli.Wait(20000), 128 + signo) << cli.Out();
            // Generous for a loaded machine: the attach would go on for 5 s or 10 s.
            EXPECT_LT(cli.AfterSignal(), 2.5) << cli.Out();
            EXPECT_EQ(cli.StandardOutput(), std::string(signo == SIGINT ? "SIGINT" : "SIGTERM") +
                                                " received: stopping.\n");
            EXPECT_TRUE(m_sim->LogLines({"\"id\":23,"}).empty());
            m_sim.reset();
        }
    }
}

// A second signal that comes before the first one was acted on ends the
// program at once, with its own status: both arrive while the program is
// stopped, so the second is handled right after the first. On resuming, two
// threads may take the two signals at the same moment, so either may be the
// second.
TEST_F(HvxCliSignals, ASecondSignalEndsTheProgramAtOnce)
{
    StartSim({"--delay-ms", "60000"});
    CliProcess cli(m_folder);
    ASSERT_TRUE(cli.Start({"connect", "gw.test", "alice", kPassword}));
    ASSERT_TRUE(m_sim->WaitForLogLine({"\"dir\":\"in\""}, 30000));
    ASSERT_TRUE(cli.Stop());
    cli.Signal(SIGINT);
    cli.Signal(SIGTERM);
    cli.Signal(SIGCONT);
    const int status = cli.Wait(30000);
    EXPECT_TRUE(status == 128 + SIGTERM || status == 128 + SIGINT) << status << "\n" << cli.Out();
    EXPECT_LT(cli.AfterSignal(), 2.0) << cli.Out();
    EXPECT_NE(cli.Out().find("Interrupted again: exiting at once.\n"), std::string::npos) << cli.Out();
}

// The agent dies (SIGKILL) after it was handed the session, before it
// reported the tunnel up: hvxcli hears that the connection to the agent was
// lost and Disconnected at once and exits 1; the gateway session is logged
// out and the attempt's downloader does not run on.
TEST_F(HvxCliSignals, AnAgentThatDiesAfterTheHandOverEndsTheConnect)
{
    // Its Connected would come in ten minutes.
    StartPeers({}, {"--connected-ms", "600000"});
    CliProcess cli(m_folder);
    ASSERT_TRUE(cli.Start({"connect", m_host, "alice", kPassword}));
    ASSERT_TRUE(m_sim->WaitForLogLine({"\"event\":\"dnldr-args\""}, 60000)) << cli.Out();
    const int downloader = StandInPid(StandInPidFile(Signal()));
    ASSERT_GT(downloader, 0);
    const auto died = Clock::now();
    kill(m_sim->Pid(), SIGKILL);
    EXPECT_EQ(cli.Wait(30000), 1) << cli.Out();
    // Generous for a loaded machine; without the agent nothing else would end it.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - died).count(), 3.5) << cli.Out() << Logs();
    const std::string out = cli.StandardOutput();
    const size_t lost = out.find("Notice (Info): Lost connection to VPN service.\n");
    ASSERT_NE(lost, std::string::npos) << out;
    EXPECT_NE(out.find("Current State (4): Disconnected\n", lost), std::string::npos) << out;
    EXPECT_EQ(out.find("Connected\n"), std::string::npos) << out;
    EXPECT_FALSE(m_gateway->LogLines({GatewaySimProcess::Event("request"), "\"type\":\"logout\""}).empty())
        << Logs();
    EXPECT_TRUE(ProcessGone(downloader)) << Logs();
}

}  // namespace hvx_cli_signal_test
#endif
