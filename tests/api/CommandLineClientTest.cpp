// The command-line client as a process: the real hvxcli where it needs no
// agent, and its code over a scripted double of the internals (hvxcli-double)
// for every command's output, finishing rule and exit status. Every other
// command of the real hvxcli attaches to the agent's port, so those run in the
// sandbox against the simulator (tests/api/agent/HvxCliStateTest.cpp).
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ScopedTempDir.h"

namespace {
// Runs the command-line client as a child process and compares its output, its error stream and
// its exit status with fixed texts. RunClient goes through a shell with piped input, Double does
// the same with the scripted double, and RunOnTerminal gives the double a pseudo-terminal for
// password entry, Ctrl-C and output filtering. A script such as "up=0;login=fail" steers the
// double, which reports the requests it receives on its error stream, so tests look there for what
// was submitted.
const std::string kUsage =
    "usage: example [connect <host> <username> <pswd>, disconnect, stats, state, hosts, defaultHost, showGroups "
    "<host>]\n";

// Makes text one shell word. A single quote closes the quoting, adds an escaped quote and reopens
// it: it's becomes 'it'\''s', and empty text becomes ''. RunClient applies it twice, to each part
// and then to the whole command for sh -c.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

struct ClientRun {
    std::string out;
    std::string err;
    // Stays -1 unless the command exited by itself, so no expected status can match by default.
    int status = -1;
};

// Runs the client with args (bounded); script drives the double, input is
// its standard input.
ClientRun RunClient(const std::string& binary, const std::vector<std::string>& args, const std::string& script = "",
              const std::string& input = "")
{
    // Holds the captured error stream and must live until that file has been read below.
    ScopedTempDir dir;
    // printf '%s' adds no newline, so empty input means immediate end of file. The client is the
    // last command of the pipe, so its status, passed on by timeout, becomes the status of the
    // whole. The 30 seconds here run out before the 40 given to RunBounded.
    std::string command = "printf '%s' " + Quote(input) + " | env HVX_CLI_DOUBLE=" + Quote(script) + " timeout 30 " +
                          Quote(binary);
    for (const auto& arg : args)
        command += " " + Quote(arg);
    // Applies to the last command of the pipe only, so err holds what the client wrote and not
    // what printf wrote.
    command += " 2>" + Quote(dir / "err");
    ClientRun run;
    std::string ignored;
    const int status = RunBounded("sh -c " + Quote(command), run.out, 40);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadTextFileOrEmpty(dir / "err");
    return run;
}

ClientRun Double(const std::vector<std::string>& args, const std::string& script = "", const std::string& input = "")
{
    return RunClient(HVX_CLI_DOUBLE, args, script, input);
}

// Advances by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// What a run of the double on a terminal showed, how it ended, and whether
// the terminal echoes again afterwards.
struct TerminalRun {
    std::string shown;
    int status = -1; // the exit status, -1 when killed
    bool echo = false;
};

// Runs the double on a terminal; once the output shows waitFor, types input.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& script,
                          const std::string& waitFor = "", const std::string& input = "")
{
    TerminalRun run;
    int master = -1;
    int terminal = -1;
    // On failure the marker text appears in the failing test's message, and status and echo keep
    // their failure defaults.
    if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
        run.shown = "<openpty failed>";
        return run;
    }
    const pid_t child = fork();
    if (child == 0) {
        // The terminal becomes the child's controlling one, so Ctrl-C typed there signals it.
        setsid();
        // Works only after setsid: a process must lead a session without a controlling terminal to
        // acquire one.
        ioctl(terminal, TIOCSCTTY, 0);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
            dup2(terminal, fd);
        close(master);
        close(terminal);
        setenv("HVX_CLI_DOUBLE", script.c_str(), 1);
        std::vector<char*> argv;
        std::string binary = HVX_CLI_DOUBLE;
        argv.push_back(binary.data());
        // execv wants writable char pointers, so the arguments are copied. argv points into these
        // strings, so copies must not change after it is filled.
        std::vector<std::string> copies(args);
        for (auto& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output
        // inherited from the test process; 127 is the shell's status for a command not found.
        _exit(127);
    }
    // With no text to wait for there is nothing to type, so the step counts as done.
    bool typed = waitFor.empty();
    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A failed fork gives -1, which skips the loop and the kill below and leaves the status at -1.
    while (child > 0 && std::chrono::steady_clock::now() < deadline) {
        // Typing waits for the prompt, since input sent before the client turns echo off would
        // show on the terminal and spoil the count in the password test.
        if (!typed && run.shown.find(waitFor) != std::string::npos) {
            typed = write(master, input.data(), input.size()) == static_cast<ssize_t>(input.size());
        }
        pollfd ready{master, POLLIN, 0};
        // The 100 ms limit lets the loop look at the child and the deadline even while the
        // terminal is silent.
        if (poll(&ready, 1, 100) > 0) {
            char chunk[1024];
            const ssize_t got = read(master, chunk, sizeof(chunk));
            if (got > 0) {
                run.shown.append(chunk, static_cast<size_t>(got));
                // Output goes first: the child's end is looked at only in a round that read
                // nothing.
                continue;
            }
        }
        // All shown, and the child has ended.
        if ((ended = waitpid(child, &status, WNOHANG)) != 0)
            break;
    }
    // Still running at the deadline: the child is killed and reaped. ended stays 0, so the status
    // below becomes -1 even though waitpid filled status.
    if (child > 0 && ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    run.status = ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    termios after{};
    // Asked on the parent's own copy of the terminal side, kept open until here so that the
    // settings the child left behind can still be read.
    run.echo = tcgetattr(terminal, &after) == 0 && (after.c_lflag & ECHO) != 0;
    close(master);
    close(terminal);
    return run;
}
} // namespace

TEST(CommandLineClientTest, WithoutArgumentsTheRealClientPrintsItsUsage)
{
    // The real binary is used because this path makes no request; the script variable is set but
    // empty.
    const ClientRun run = RunClient(HVX_CLI, {});
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.status, 0);
}

TEST(CommandLineClientTest, UnknownCommandsAndWrongArgumentCountsPrintTheUsage)
{
    // Command names are case-sensitive, connect needs at least three arguments and showGroups
    // exactly one. More than four arguments to connect are accepted, as a later test shows.
    const std::vector<std::vector<std::string>> cases = {
        {"bogus"}, {"Connect", "gw", "alice", "pw"}, {"connect", "gw", "alice"}, {"showGroups"},
        {"showGroups", "gw", "extra"}};
    for (const auto& args : cases) {
        const ClientRun run = Double(args);
        EXPECT_EQ(run.out, kUsage) << args[0] << " with " << args.size() - 1 << " arguments";
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "") << "no request was made";
    }
}

TEST(CommandLineClientTest, ARefusedAttachEndsBeforeTheCommandIsExamined)
{
    // "bogus" is the telling case: with an accepted attach it prints the usage, here it reports
    // the refused attach instead.
    for (const char* command : {"state", "bogus", "disconnect"}) {
        const ClientRun run = Double({command}, "attach=refuse");
        EXPECT_EQ(run.out, "Failed to contact vpn service, check log\n") << command;
        EXPECT_EQ(run.status, 1) << command;
    }
}

TEST(CommandLineClientTest, HostsAndDefaultHostNeedNoAttach)
{
    // A newline and a tab follow the heading and each host, then a final newline. Two hosts
    // therefore end in a line with a lone tab, and an empty list prints just that line.
    EXPECT_EQ(Double({"hosts"}, "attach=refuse;hosts=A,B").out, "Host List:\n\tA\n\tB\n\t\n");
    EXPECT_EQ(Double({"hosts"}, "attach=refuse").out, "Host List:\n\t\n");
    const ClientRun run = Double({"defaultHost"}, "attach=refuse;default=gw.example.com");
    EXPECT_EQ(run.out, "Default host: gw.example.com\n");
    EXPECT_EQ(run.status, 0);
}

TEST(CommandLineClientTest, StatePrintsTheTunnelAndTheFirstStateOnly)
{
    ClientRun run = Double({"state"}, "up=0");
    EXPECT_EQ(run.out, "Tunnel down\nCurrent State (4): Disconnected\n");
    EXPECT_EQ(run.status, 0);
    run = Double({"state"}, "up=1");
    EXPECT_EQ(run.out, "Tunnel up\nCurrent State (1): Connected\n");
}

// The notices that come with the state that ended the request are all shown
// (states after the first are not); an error among them says why the request
// failed and makes the status 1.
TEST(CommandLineClientTest, NoticesDeliveredWithTheLastStateAreShown)
{
    // The states=2 row still prints one state line, and the escape row keeps its control
    // characters because the output is a pipe. Its string literal is split after \x9b since the
    // digit 2 would otherwise be read as part of the hex escape.
    const struct {
        const char* script;
        const char* out;
        int status;
    } rows[] = {
        {"up=0;notice=unreachable",
         "Tunnel down\nCurrent State (4): Disconnected\n"
         "Notice (Error): Unable to proceed.\nCannot contact the VPN service.\n",
         1},
        {"up=0;notice=message;states=2",
         "Tunnel down\nCurrent State (4): Disconnected\nNotice (Info): Message from the agent.\n", 0},
        {"up=1;notice=escape",
         "Tunnel up\nCurrent State (1): Connected\n"
         "Notice (Warn): Gateway says \x1b[31mred\x1b[0m\x07 and \xc2\x9b" "2J done\tok\n",
         0},
    };
    for (const auto& row : rows) {
        const ClientRun run = Double({"state"}, row.script);
        EXPECT_EQ(run.out, row.out) << row.script;
        EXPECT_EQ(run.status, row.status) << row.script;
    }
}

TEST(CommandLineClientTest, ConnectAnswersThePromptAndEndsWhenConnected)
{
    struct Case {
        std::vector<std::string> args;
        // Matched as a part of the error stream, so a row may stop early: the last two check the
        // group and the user name only.
        std::string submitted;
    };
    const Case cases[] = {
        {{"connect", "gw", "alice", "secret", "Staff"}, "submit group_list=Staff username=alice password=secret "
                                                        "secondary_password=kept"},
        // No group, an unknown group, or arguments past the group: the
        // gateway's default selection stays.
        {{"connect", "gw", "alice", "secret"}, "submit group_list=Guests username=alice password=secret"},
        {{"connect", "gw", "alice", "secret", "Nope"}, "submit group_list=Guests username=alice"},
        {{"connect", "gw", "alice", "secret", "Staff", "extra"}, "submit group_list=Guests username=alice"},
    };
    for (const Case& c : cases) {
        const ClientRun run = Double(c.args, "up=0");
        // The same four lines are expected for each row: which group was chosen shows only in the
        // submission, not in the output.
        EXPECT_EQ(run.out, "Current State (4): Disconnected\n"
                           "User Message: Please enter your username and password.\n"
                           "Current State (0): Connecting\n"
                           "Current State (1): Connected\n")
            << c.args.size();
        EXPECT_NE(run.err.find(c.submitted), std::string::npos) << run.err;
        EXPECT_EQ(run.status, 0);
    }
}

TEST(CommandLineClientTest, ConnectEndsAtDisconnectedOnceConnectingWasSeen)
{
    // The Disconnected state that comes with the attach does not end the request, since no
    // Connecting was seen yet. The same state after Connecting does, and gives status 1.
    const ClientRun run = Double({"connect", "gw", "alice", "secret"}, "up=0;tunnel=fail");
    EXPECT_EQ(run.out, "Current State (4): Disconnected\n"
                       "User Message: Please enter your username and password.\n"
                       "Current State (0): Connecting\n"
                       "Current State (4): Disconnected\n");
    // The tunnel never came up: a failure.
    EXPECT_EQ(run.status, 1);
}

TEST(CommandLineClientTest, RefusedCredentialsAreNotSubmittedAgain)
{
    const ClientRun run = Double({"connect", "gw", "alice", "wrong"}, "up=0;login=fail");
    EXPECT_EQ(run.out, "Current State (4): Disconnected\n"
                       "User Message: Please enter your username and password.\n"
                       "User Message: Login failed.\n");
    // The second prompt, "Login failed.", would be answered with the same password again. One
    // submission followed by a cancel shows that the client stops instead.
    EXPECT_EQ(CountOf(run.err, "submit"), 1u);
    EXPECT_NE(run.err.find("cancel"), std::string::npos);
    EXPECT_EQ(run.status, 1);
}

TEST(CommandLineClientTest, ALoginRefusedBeforeAnyTunnelEndsTheRequestWithItsReason)
{
    struct Case {
        std::vector<std::string> args;
        std::string script;
        std::string out;
    };
    // login=deny differs from login=fail above: the refusal arrives as an error notice and not as
    // a new prompt, so there is nothing left to answer or cancel.
    const Case cases[] = {
        // The reason, produced before the Disconnected that ends the request, comes before it.
        {{"connect", "gw", "alice", "wrong"}, "up=0;login=deny",
         "Current State (4): Disconnected\nUser Message: Please enter your username and password.\n"
         "Notice (Error): Login denied.\nCurrent State (4): Disconnected\n"},
        // Refused before any prompt: the Disconnected state of the attach
        // already finds the request over.
        {{"connect", "gw", "alice", "wrong"}, "up=0;login=deny;prompt=none",
         "Current State (4): Disconnected\nNotice (Error): Login denied.\n"},
        {{"showGroups", "gw"}, "up=0;login=deny;prompt=none",
         "Current State (4): Disconnected\nNotice (Error): Login denied.\n"},
    };
    for (const Case& c : cases) {
        const ClientRun run = Double(c.args, c.script);
        EXPECT_EQ(run.out, c.out) << c.script;
        EXPECT_EQ(run.status, 1) << c.script;
    }
}

TEST(CommandLineClientTest, AConnectRefusedAtOnceEndsWithWhatTheLibrarySaid)
{
    // Neither a prompt nor a Connecting state follows, so the client must end on the refusal
    // itself; waiting for a further state would run into the time limit.
    const ClientRun run = Double({"connect", "gw", "alice", "secret"}, "up=0;connect=refuse");
    EXPECT_EQ(run.out, "Current State (4): Disconnected\n"
                       "Notice (Error): Connect already in progress. Please wait.\n");
    EXPECT_EQ(run.status, 1);
}

TEST(CommandLineClientTest, ShowGroupsPrintsTheGroupsOfTheFirstPrompt)
{
    const ClientRun run = Double({"showGroups", "gw"}, "up=0");
    EXPECT_EQ(run.out, "Current State (4): Disconnected\nGroup List: \n\tGuests\n\tStaff\n");
    // The group list comes with the login prompt, so printing it needs no credentials and the
    // prompt stays unanswered.
    EXPECT_EQ(CountOf(run.err, "submit"), 0u);
    EXPECT_EQ(run.status, 0);
}

TEST(CommandLineClientTest, DisconnectEndsAtDisconnected)
{
    // With the tunnel up, the Connected state of the attach must not end the request; the client
    // waits through Disconnecting. With the tunnel down, the first state already meets the goal.
    ClientRun run = Double({"disconnect"}, "up=1");
    EXPECT_EQ(run.out, "Current State (1): Connected\nCurrent State (3): Disconnecting\n"
                       "Current State (4): Disconnected\n");
    run = Double({"disconnect"}, "up=0");
    EXPECT_EQ(run.out, "Current State (4): Disconnected\n");
    EXPECT_EQ(run.status, 0);
}

TEST(CommandLineClientTest, StatsPrintTheStatisticsOrSayTheTunnelIsDown)
{
    // A tunnel that is down is an answer and not a failure: the status is 0 and no state line is
    // printed.
    ClientRun run = Double({"stats"}, "up=0");
    EXPECT_EQ(run.out, "Tunnel not up, no stats to print.\n");
    EXPECT_EQ(run.status, 0);
    run = Double({"stats"}, "up=1");
    EXPECT_EQ(run.out, "Current State (1): Connected\n"
                       "VPN Stats:\n\tConnection State: Not Available\n\tConnection Mode (IPv4):Not Available"
                       "\n\tTime Connected: 00:01:02\n\tBytes Sent: 1024\n\tBytes Received: 2048"
                       "\n\tProtocol Cipher: AES_128_CCM_SHA256\n\tProtocol: TLSv1.2\n\tProtocol Compression: Deflate\n");
}

TEST(CommandLineClientTest, ADashReadsThePasswordFromStandardInput)
{
    // The space in the password must survive, which shows that the line is read whole and not just
    // up to the first blank.
    const ClientRun run = Double({"connect", "gw", "alice", "-"}, "up=0", "s3cr3t pass\n");
    EXPECT_NE(run.err.find("username=alice password=s3cr3t pass"), std::string::npos) << run.err;
    EXPECT_EQ(run.status, 0);
    // Nothing to read: no request is made.
    const ClientRun empty = Double({"connect", "gw", "alice", "-"}, "up=0", "");
    // The double writes "connect gw" for a connect request, so its absence means the client gave
    // up before asking the library.
    EXPECT_EQ(CountOf(empty.err, "connect gw"), 0u);
    EXPECT_EQ(empty.status, 1);
}

TEST(CommandLineClientTest, ADashOnATerminalReadsThePasswordWithoutEcho)
{
    const std::string shown =
        RunOnTerminal({"connect", "gw", "alice", "-"}, "up=0", "Password: ", "typed-secret\n").shown;
    EXPECT_NE(shown.find("Password: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Current State (1): Connected"), std::string::npos) << shown;
    // The double reports what was submitted on the same terminal: once, there.
    EXPECT_EQ(CountOf(shown, "typed-secret"), 1u) << shown;
    EXPECT_NE(shown.find("password=typed-secret"), std::string::npos) << shown;
}

// Ctrl-C at the password prompt: the terminal echoes again, nothing is
// asked of the library, and the status says how the program ended.
TEST(CommandLineClientTest, CtrlCAtThePasswordPromptGivesTheEchoBack)
{
    // The terminal turns the byte 3 into SIGINT for the foreground process group, which works
    // because the double has this terminal as its controlling one.
    const TerminalRun run = RunOnTerminal({"connect", "gw", "alice", "-"}, "up=0", "Password: ", "\x03");
    // 128 + 2 = 130. The client catches the signal and exits by itself; death by the signal would
    // give -1 here.
    EXPECT_EQ(run.status, 128 + SIGINT) << run.shown;
    EXPECT_TRUE(run.echo) << run.shown;
    EXPECT_NE(run.shown.find("SIGINT received: stopping."), std::string::npos) << run.shown;
    EXPECT_EQ(run.shown.find("connect gw"), std::string::npos) << run.shown;
}

TEST(CommandLineClientTest, ControlCharactersFromTheGatewayNeverReachTheTerminal)
{
    const std::string shown = RunOnTerminal({"stats"}, "up=1;notice=escape").shown;
    // Only the control characters are dropped: the printable rest of each sequence, such as [31m,
    // remains as plain text, and the tab is kept.
    EXPECT_NE(shown.find("Notice (Warn): Gateway says [31mred[0m and 2J done\tok"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.find('\x07'), std::string::npos);
    // These two bytes are the UTF-8 form of the control character U+009B, which some terminals
    // treat like ESC followed by [. Looking for ESC alone would miss it.
    EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
    // Not on a terminal the text stays as it was sent.
    const ClientRun piped = Double({"stats"}, "up=1;notice=escape");
    EXPECT_NE(piped.out.find("\x1b[31mred"), std::string::npos);
}
