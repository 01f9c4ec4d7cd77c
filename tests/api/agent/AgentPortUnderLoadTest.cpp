// The agent's port under a flood of idle connections: hvx-agent-sim (the
// library's own depot) in the sandbox, a thousand connections that never
// register, then the real hvxcli.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HvxCliTestSupport.h"

#if defined(HVX_AGENT_SIM_PATH) && defined(HVX_CLI)
using hvxclitest::CliRun;

namespace {

using Clock = std::chrono::steady_clock;

size_t DescriptorsOf(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

// A connection to the agent's port, connected within timeoutMs; -1 otherwise.
int ConnectToAgent(int timeoutMs)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(29754);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd done{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof(error);
    if (poll(&done, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uintmax_t SizeOf(const std::string& path)
{
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

class AgentPortUnderLoad : public hvxclitest::HvxCliTest {
protected:
    void TearDown() override
    {
        for (int fd : m_idle)
            close(fd);
    }
    std::vector<int> m_idle;
};

} // namespace

TEST_F(AgentPortUnderLoad, AThousandIdleConnectionsNeitherSilenceNorLeakIntoTheAgent)
{
    constexpr int kConnections = 1000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kConnections + 200) {
        if (limit.rlim_max < kConnections + 200)
            GTEST_SKIP() << "needs " << kConnections + 200 << " descriptors";
        limit.rlim_cur = kConnections + 200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    StartSim({"--state", "4"});
    const pid_t sim = m_sim.Pid();
    const size_t beforeAnyClient = DescriptorsOf(sim);
    // The state and the notice the agent sends with it.
    const std::string expected = "Tunnel down\nCurrent State (4): Disconnected\nNotice (Info): Ready to connect.\n";
    const CliRun usual = Run({"state"});
    ASSERT_EQ(usual.out, expected) << usual.err;
    // The idle count: once the first client's connection is gone.
    size_t idleDescriptors = DescriptorsOf(sim);
    for (int wait = 0; wait < 20 && idleDescriptors != beforeAnyClient; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        idleDescriptors = DescriptorsOf(sim);
    }

    // One connection after the other. The listen queue is short: a
    // connection the kernel turned away is given up after 20 ms and tried
    // again (rather than waiting a second for the retry of its handshake);
    // an agent that takes none for 10 s is wedged and the loop ends there.
    size_t peakDescriptors = 0;
    const auto start = Clock::now();
    auto lastTaken = start;
    while (m_idle.size() < kConnections && Clock::now() - start < std::chrono::seconds(120) &&
           Clock::now() - lastTaken < std::chrono::seconds(10)) {
        const int fd = ConnectToAgent(20);
        if (fd < 0)
            continue;
        m_idle.push_back(fd);
        lastTaken = Clock::now();
        if (m_idle.size() % 100 == 0)
            peakDescriptors = std::max(peakDescriptors, DescriptorsOf(sim));
    }
    // Every symptom of a silenced agent is checked below, so no ASSERT here.
    EXPECT_EQ(m_idle.size(), static_cast<size_t>(kConnections));

    const CliRun loaded = Run({"state"});
    EXPECT_EQ(loaded.out, expected) << loaded.err;
    EXPECT_EQ(loaded.status, 0);
    // Its usual time: nothing of the flood stands in its way (a wait on a
    // silenced agent would take the attach's full 10 s and fail).
    EXPECT_LT(loaded.seconds, usual.seconds + 5) << "usual " << usual.seconds << " s";
    peakDescriptors = std::max(peakDescriptors, DescriptorsOf(sim));
    EXPECT_LT(peakDescriptors, 1024u) << "the agent tracks every idle connection";
    std::printf("hvxcli state: %.2f s alone, %.2f s beside %d idle connections; agent descriptors %zu idle, %zu at "
                "most\n",
                usual.seconds, loaded.seconds, kConnections, idleDescriptors, peakDescriptors);

    for (int fd : m_idle)
        close(fd);
    m_idle.clear();
    const auto closed = Clock::now();
    size_t now = DescriptorsOf(sim);
    while (now != idleDescriptors && Clock::now() - closed < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = DescriptorsOf(sim);
    }
    EXPECT_EQ(now, idleDescriptors);

    const uintmax_t logged = SizeOf(m_folder / "agent-sim.jsonl") + SizeOf(m_folder / "agent-sim.err");
    EXPECT_LT(logged, 1024u * 1024u) << "bytes of log";
    std::printf("agent log: %ju bytes\n", logged);
}
#endif
