#include "foundation/CCommandShell.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "CapturingLogSink.h"
#include "TempFolder.h"
#include "TestChild.h"
#include "TestDeadline.h"
#include "foundation/CAppLog.h"

namespace {

using Clock = std::chrono::steady_clock;
// A command of 1 s that runs "sleep 30" counts as killed when it ends well
// before the sleep would, even on a loaded two-core machine.
constexpr auto kKilledWithin = std::chrono::seconds(15);

class CCommandShellTest : public ::testing::Test {
protected:
    TestDeadline deadline{60};
    ScopedLogCapture capture;
    TestLogFront front;
    TempFolder tmp;
};

TEST_F(CCommandShellTest, LinesEndAtNewlinesAndCarriageReturns)
{
    struct Case {
        const char* command;
        std::list<std::string> lines;
    };
    const Case cases[] = {
        {"printf 'a\\r\\nb\\n\\nc'", {"a", "b", ""}},
        {"true", {}},
        {"echo out; echo err >&2; exit 3", {"out"}},  // the exit status is not reported
        {"printf 'x\\ry\\nz\\n'", {"x", "z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::list<std::string> lines;
        EXPECT_EQ(CCommandShell::Execute(c.command, lines), 0);
        EXPECT_EQ(lines, c.lines);
    }
    std::list<std::string> lines;
    EXPECT_EQ(CCommandShell::Execute(nullptr, lines), GLOBAL_ERROR_BAD_PARAMETER);
}

TEST_F(CCommandShellTest, WholeOutputIsReadWithAndWithoutTimeout)
{
    for (const char* command : {"head -c 1024 /dev/zero", "head -c 1023 /dev/zero", "head -c 300000 /dev/zero"}) {
        for (unsigned timeout : {0u, 10u}) {
            SCOPED_TRACE(std::string(command) + " timeout " + std::to_string(timeout));
            CCommandShell shell(command);
            std::string output = "stale";
            EXPECT_EQ(shell.Execute(output, timeout), 0);
            const size_t expected = std::stoul(std::string(command).substr(8));
            EXPECT_EQ(output, std::string(expected, '\0'));
        }
    }
    CCommandShell shell("echo to a file");
    const std::string path = tmp / "out";
    std::ofstream file(path);
    EXPECT_EQ(shell.Execute(file, 5), 0);
    file.close();
    EXPECT_EQ(tmp.Read("out"), "to a file\n");
}

TEST_F(CCommandShellTest, EmptyCommandIsRefused)
{
    CCommandShell shell;
    std::string output;
    EXPECT_EQ(shell.Execute(output, 0), GLOBAL_ERROR_NOT_INITIALIZED);
    std::ofstream file(tmp / "out");
    EXPECT_EQ(shell.Execute(file, 1), GLOBAL_ERROR_NOT_INITIALIZED);
}

TEST_F(CCommandShellTest, CommandThatOverrunsItsTimeoutIsKilled)
{
    const std::string pidFile = tmp / "pid";
    // The command starts a background sleep: the whole command is killed, not
    // just the shell. Without the wait the shell itself ends at once and only
    // the sleep keeps the output open: still a command past its time.
    for (const char* tail : {"; wait", ""}) {
        SCOPED_TRACE(tail);
        capture->Clear();
        CCommandShell shell(("sleep 30 & echo $! > " + pidFile + "; echo partial" + tail).c_str());
        std::string output;
        const auto start = Clock::now();
        EXPECT_EQ(shell.Execute(output, 1), GLOBAL_ERROR_UNEXPECTED);
        const auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
        // Far below the command's own 30 s, with room for a loaded machine.
        EXPECT_LT(elapsed, kKilledWithin);
        EXPECT_EQ(output, "partial\n");
        EXPECT_TRUE(capture->Contains("has timed out."));

        const int sleeper = std::stoi(tmp.Read("pid"));
        // Gone, or at worst a zombie waiting for its new parent to collect it.
        bool alive = true;
        for (int i = 0; i < 200 && alive; ++i) {
            std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
            std::string pid, comm, state;
            alive = static_cast<bool>(stat >> pid >> comm >> state) && state != "Z";
            if (alive)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(alive);
    }
}

TEST_F(CCommandShellTest, CommandThatClosesItsOutputStillHonoursTheTimeout)
{
    CCommandShell shell("echo before; exec >&-; sleep 30");
    std::string output;
    const auto start = Clock::now();
    EXPECT_EQ(shell.Execute(output, 1), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_LT(Clock::now() - start, kKilledWithin);
    EXPECT_EQ(output, "before\n");
}

TEST_F(CCommandShellTest, CommandDoesNotInheritOpenDescriptors)
{
    const int sock = socket(AF_INET, SOCK_STREAM, 0);  // deliberately not close-on-exec
    ASSERT_GE(sock, 0);
    struct stat st {};
    ASSERT_EQ(fstat(sock, &st), 0);
    const std::string leaked = "socket:[" + std::to_string(st.st_ino) + "]";
    for (unsigned timeout : {0u, 10u}) {
        std::ostringstream out;
        EXPECT_EQ(CCommandShell::Execute("for f in /proc/$$/fd/*; do readlink $f; done", out, timeout), 0);
        EXPECT_NE(out.str().find("pipe:"), std::string::npos);
        EXPECT_EQ(out.str().find(leaked), std::string::npos) << out.str();
    }
    close(sock);
}

TEST_F(CCommandShellTest, CommandStartsWithoutTheCallersBlockedOrIgnoredSignals)
{
    CallerSignalState callerState;
    for (unsigned timeout : {0u, 10u}) {
        SCOPED_TRACE(timeout);
        std::ostringstream out;
        ASSERT_EQ(CCommandShell::Execute("cat /proc/self/status", out, timeout), 0);
        EXPECT_FALSE(CallerSignalState::Inherited(out.str())) << out.str();
    }
}

TEST_F(CCommandShellTest, ExecuteAndLogResultsLogsTheOutput)
{
    CCommandShell shell("echo one; echo two");
    EXPECT_EQ(shell.ExecuteAndLogResults(), 0);
    EXPECT_TRUE(capture->Contains("Command 'echo one; echo two' took "));
    EXPECT_TRUE(capture->Contains("ms. Output: one two"));  // the sink writes line ends as blanks
}

} // namespace
