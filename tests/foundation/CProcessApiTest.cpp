#include "foundation/CProcessApi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CapturingLogSink.h"
#include "PidNamespace.h"
#include "TempFolder.h"
#include "TestChild.h"
#include "TestDeadline.h"
#include "foundation/CAppLog.h"
#include "foundation/CCEvent.h"
#include "foundation/IVerifyFileSignature.h"
#include "platform/sysctl.h"

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Records what it was asked and what the file it was shown contains; can run
// a hook after it has looked (to swap the file under the launcher).
class FakeVerifier : public IVerifyFileSignature {
public:
    // The launcher uses only the list form.
    long IsValid(const char*, const char*, unsigned long long, const char*, const char*) override
    {
        return MakeResultCode(FACILITY_VERIFY_FILE_SIGNATURE, 0x01);
    }
    long GetTimestamp(const char*, unsigned long long& timestamp) override
    {
        timestamp = 0;
        return MakeResultCode(FACILITY_VERIFY_FILE_SIGNATURE, 0x01);
    }
    long IsValid(const char* path, std::vector<const char*> signers, unsigned long long killDate,
                 const char* codeIdentifier, const char* fileVersion) override
    {
        ++calls;
        seenPath = path;
        seenContent = TempFolder::ReadFile(path);
        seenSigners.assign(signers.begin(), signers.end());
        seenKillDate = killDate;
        seenCodeIdentifier = codeIdentifier != nullptr ? codeIdentifier : "";
        seenFileVersion = fileVersion != nullptr ? fileVersion : "";
        if (afterCheck)
            afterCheck();
        return result;
    }

    long result = 0;
    std::function<void()> afterCheck;
    int calls = 0;
    std::string seenPath, seenContent, seenCodeIdentifier, seenFileVersion;
    std::vector<std::string> seenSigners;
    uint64_t seenKillDate = 0;
};

class CProcessApiTest : public ::testing::Test {
protected:
    // Runs the folder's script.sh, verified, through its interpreter or
    // directly; its exit status.
    unsigned RunVerifiedScript(bool throughInterpreter)
    {
        CProcessApi::ProcessAttributes script;
        script.verifySignature = true;
        script.workingDirectory = tmp.path().c_str();
        if (throughInterpreter) {
            script.verifyArgument = 1;
            return Run(script, {"/bin/sh", "script.sh"});
        }
        script.programDirectory = tmp.path().c_str();
        return Run(script, {"script.sh"});
    }
    // Launches and waits (at most 10 s) for the exit status.
    unsigned Run(CProcessApi::ProcessAttributes& attributes, const std::vector<const char*>& arguments)
    {
        EXPECT_EQ(api.Launch(attributes, arguments), 0);
        unsigned exitCode = 1000;
        if (attributes.pid > 0) {
            EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, nullptr, false, 10000), 0);
        }
        return exitCode;
    }

    TestDeadline deadline{60};
    ScopedLogCapture capture;
    TestLogFront front;
    TempFolder tmp;
    CProcessApi api;
};

TEST_F(CProcessApiTest, ChildStartsInTheWorkingFolderWithAddedEnvironment)
{
    setenv("HVX_INHERITED", "kept", 1);
    char added[] = "HVX_ADDED=one two";
    char replaced[] = "HVX_INHERITED=replaced";
    char* environment[] = {added, replaced, nullptr};
    CProcessApi::ProcessAttributes attributes;
    attributes.workingDirectory = tmp.path().c_str();
    attributes.environment = environment;
    // Found on the search path; "out" is relative to the working folder.
    EXPECT_EQ(Run(attributes, {"sh", "-c", "pwd > out; echo \"$HVX_ADDED|$HVX_INHERITED|$HOME\" >> out"}), 0u);
    EXPECT_EQ(tmp.Read("out"), tmp.path() + "\none two|replaced|" + getenv("HOME") + "\n");
}

TEST_F(CProcessApiTest, ChildBecomesTheRequestedUserWithOnlyTheGivenEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching user needs root";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    chmod(tmp.path().c_str(), 0777);
    char entry[] = "HVX_ONLY=1";
    char* environment[] = {entry, nullptr};
    CProcessApi::ProcessAttributes attributes;
    attributes.runAsUser = true;
    attributes.userName = "nobody";
    attributes.environment = environment;
    attributes.workingDirectory = tmp.path().c_str();
    EXPECT_EQ(Run(attributes, {"/bin/sh", "-c", "/usr/bin/id -u > out; /usr/bin/id -G >> out; /usr/bin/env | "
                                                 "/usr/bin/grep -v '^PWD=' >> out"}),
              0u);
    const std::string uid = std::to_string(nobody->pw_uid);
    EXPECT_EQ(tmp.Read("out"), uid + "\n" + std::to_string(nobody->pw_gid) + "\nHVX_ONLY=1\n");
}

TEST_F(CProcessApiTest, ReservedExitStatusesReachTheWaiter)
{
    tmp.Write("plain", "not a program\n", 0644);
    mkdir((tmp / "folder").c_str(), 0755);
    struct Case {
        std::vector<const char*> arguments;
        const char* user;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {{"hvx-no-such-program-anywhere"}, nullptr, 238},
        {{"/nonexistent/program"}, nullptr, 238},
        {{"plain"}, nullptr, 239},    // exists but cannot be executed
        {{"folder"}, nullptr, 239},
        {{"sh", "-c", "exit 7"}, nullptr, 7},
        {{"/bin/true"}, "hvx-no-such-user", 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        CProcessApi::ProcessAttributes attributes;
        if (std::string(c.arguments[0]).find('/') == std::string::npos && std::string(c.arguments[0]) != "sh" &&
            std::string(c.arguments[0]) != "hvx-no-such-program-anywhere")
            attributes.programDirectory = tmp.path().c_str();
        attributes.runAsUser = c.user != nullptr;
        attributes.userName = c.user;
        EXPECT_EQ(Run(attributes, c.arguments), c.status);
    }
    // The variable-argument form ends at the null pointer.
    CProcessApi::ProcessAttributes attributes;
    ASSERT_EQ(api.Launch(attributes, "/bin/sh", "-c", "exit 3", nullptr), 0);
    unsigned exitCode = 0;
    EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, nullptr, false, 10000), 0);
    EXPECT_EQ(exitCode, 3u);

    EXPECT_EQ(api.Launch(attributes, std::vector<const char*>{}), PROCESS_API_ERROR_BAD_PARAMETER);
    EXPECT_EQ(api.Launch(attributes, std::vector<const char*>{nullptr}), PROCESS_API_ERROR_BAD_PARAMETER);
    EXPECT_EQ(attributes.pid, 0);
}

TEST_F(CProcessApiTest, WaitTimesOutOrIsSuspended)
{
    CProcessApi::ProcessAttributes attributes;
    // Margins are wide so a loaded machine cannot turn a late thread into a time-out.
    ASSERT_EQ(api.Launch(attributes, "/bin/sleep", "2", nullptr), 0);
    unsigned exitCode = 77;
    auto start = Clock::now();
    EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, nullptr, false, 100), PROCESS_API_ERROR_WAIT_TIMEOUT);
    EXPECT_LT(msSince(start), 1500);
    EXPECT_GE(msSince(start), 100);
    EXPECT_EQ(exitCode, 1u);
    // Still running; a suspended time-out then waits for the end.
    EXPECT_EQ(api.IsRunning(attributes.pid), 0);
    std::thread suspender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        api.ResetWaitTimer(true);
    });
    EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, nullptr, false, 1000), 0);
    suspender.join();
    EXPECT_EQ(exitCode, 0u);
    EXPECT_GE(msSince(start), 1900);

    // A child ended by a signal is reported as the time-out, exit code left at 1.
    api.ResetWaitTimer(false);
    ASSERT_EQ(api.Launch(attributes, "/bin/sleep", "30", nullptr), 0);
    kill(attributes.pid, SIGKILL);
    EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, nullptr, false, CProcessApi::kInfinite),
              PROCESS_API_ERROR_WAIT_TIMEOUT);
    EXPECT_EQ(exitCode, 1u);
    EXPECT_EQ(api.WaitForProcess(0, exitCode, nullptr, false, 100), PROCESS_API_ERROR_BAD_PARAMETER);
}

TEST_F(CProcessApiTest, CancelEventInterruptsTheWait)
{
    long rc = -1;
    CCEvent cancel(rc, -1, CCEvent::EVENT_HANDLE_NONE, "cancel");
    ASSERT_EQ(rc, 0);
    CProcessApi::ProcessAttributes attributes;
    ASSERT_EQ(api.Launch(attributes, "/bin/sleep", "30", nullptr), 0);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.SetEvent();
    });
    unsigned exitCode = 0;
    const auto start = Clock::now();
    EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, &cancel, false, CProcessApi::kInfinite),
              PROCESS_API_ERROR_WAIT_INTERRUPTED);
    canceller.join();
    EXPECT_LT(msSince(start), 2000);
    EXPECT_EQ(exitCode, 1u);
    // The child keeps running until someone ends it.
    EXPECT_EQ(api.IsRunning(attributes.pid), 0);
    EXPECT_EQ(api.Terminate(attributes.pid), 0);

    // A cancel event that is never set does not stop a child from being collected.
    cancel.ResetEvent();
    ASSERT_EQ(api.Launch(attributes, "/bin/sh", "-c", "exit 4", nullptr), 0);
    EXPECT_EQ(api.WaitForProcess(attributes.pid, exitCode, &cancel, false, 10000), 0);
    EXPECT_EQ(exitCode, 4u);
}

TEST_F(CProcessApiTest, TerminateEndsAndCollectsTheChild)
{
    CProcessApi::ProcessAttributes attributes;
    ASSERT_EQ(api.Launch(attributes, "/bin/sleep", "30", nullptr), 0);
    EXPECT_EQ(api.IsRunning(attributes.pid), 0);
    EXPECT_EQ(api.Terminate(attributes.pid), 0);
    EXPECT_EQ(api.IsRunning(attributes.pid), PROCESS_API_ERROR_UNKNOWN);  // already collected

    // One that ignores SIGTERM is killed after the grace period, the default or the one given.
    for (const unsigned grace : {0u, 300u}) {
        SCOPED_TRACE(grace);
        // The child says when the trap is set; a loaded machine may take longer than any fixed pause.
        attributes.workingDirectory = tmp.path().c_str();
        unlink((tmp / "trapped").c_str());
        ASSERT_EQ(api.Launch(attributes, "/bin/sh", "-c", "trap '' TERM; : > trapped; exec /bin/sleep 30", nullptr), 0);
        for (int i = 0; i < 1000 && access((tmp / "trapped").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access((tmp / "trapped").c_str(), F_OK), 0);
        const auto start = Clock::now();
        EXPECT_EQ(grace == 0 ? api.Terminate(attributes.pid) : api.Terminate(attributes.pid, grace), 0);
        EXPECT_LT(msSince(start), grace == 0 ? 10000 : 3000);
        EXPECT_GE(msSince(start), grace == 0 ? 4900 : 290);
        EXPECT_EQ(kill(attributes.pid, 0), -1);
    }

    ASSERT_EQ(api.Launch(attributes, "/bin/true", nullptr), 0);
    unsigned exitCode = 1;
    ASSERT_EQ(api.WaitForProcess(attributes.pid, exitCode, nullptr, false, 10000), 0);
    EXPECT_EQ(api.Terminate(attributes.pid), PROCESS_API_ERROR_UNKNOWN);
}

// A child already collected (here by a wait; a wait also collects one that
// ended by a signal) is not looked for again: its pid may name another
// process by then, and that one is never signalled. In a PID namespace of
// its own the test gives the pid to a process that is no child of this one.
TEST_F(CProcessApiTest, TerminateSparesTheProcessThatTookACollectedChildsPid)
{
    pidns::Run([] { return true; },
               [&] {
                   CProcessApi::ProcessAttributes attributes;
                   ASSERT_EQ(api.Launch(attributes, "/bin/true", nullptr), 0);
                   const pid_t collected = attributes.pid;
                   unsigned exitCode = 1;
                   ASSERT_EQ(api.WaitForProcess(collected, exitCode, nullptr, false, 10000), 0);
                   int report[2];
                   ASSERT_EQ(pipe(report), 0);
                   const pid_t parent = fork();
                   if (parent == 0) {
                       // The namespace's next pid is the collected child's.
                       if (!pidns::Set("kernel/ns_last_pid", collected - 1))
                           _exit(1);
                       const pid_t other = fork();
                       if (other == 0) {
                           pause();
                           _exit(0);
                       }
                       ssize_t ignored = write(report[1], &other, sizeof other);
                       (void)ignored;
                       int status = 0;
                       waitpid(other, &status, 0);
                       _exit(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
                   }
                   close(report[1]);
                   pid_t other = 0;
                   ASSERT_EQ(read(report[0], &other, sizeof other), static_cast<ssize_t>(sizeof other));
                   close(report[0]);
                   ASSERT_EQ(other, collected);
                   EXPECT_EQ(api.Terminate(collected), PROCESS_API_ERROR_UNKNOWN);
                   EXPECT_EQ(api.Terminate(collected, 100), PROCESS_API_ERROR_UNKNOWN);
                   kill(other, SIGKILL);
                   // The other process ended by the test's SIGKILL, not by a SIGTERM.
                   EXPECT_EQ(WaitForChildExit(parent, std::chrono::seconds(10)), SIGKILL);
               },
               "this system gives the test no PID namespace of its own");
}

TEST_F(CProcessApiTest, DoubleForkDetachesTheChild)
{
    CProcessApi::ProcessAttributes attributes;
    attributes.doubleFork = true;
    attributes.workingDirectory = tmp.path().c_str();
    ASSERT_EQ(api.Launch(attributes, "/bin/sh", "-c", "echo $PPID > ppid.tmp; mv ppid.tmp ppid", nullptr), 0);
    EXPECT_EQ(attributes.pid, 0);
    // Nothing is left for this process to collect: the intermediate is reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::string ppid;
    for (int i = 0; i < 500 && (ppid = tmp.Read("ppid")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ppid.empty());
    EXPECT_NE(std::stoi(ppid), getpid());
}

TEST_F(CProcessApiTest, ChildDoesNotInheritOpenDescriptors)
{
    // Made without close-on-exec on purpose: the child must close it anyway.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct stat st {};
    ASSERT_EQ(fstat(sock, &st), 0);
    CProcessApi::ProcessAttributes attributes;
    attributes.workingDirectory = tmp.path().c_str();
    EXPECT_EQ(Run(attributes, {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done > out; exit 0"}), 0u);
    const std::string fds = tmp.Read("out");
    EXPECT_NE(fds.find("out"), std::string::npos);
    EXPECT_EQ(fds.find("socket:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << fds;
    close(sock);
}

TEST_F(CProcessApiTest, ChildStartsWithoutTheCallersBlockedOrIgnoredSignals)
{
    CallerSignalState callerState;
    for (bool doubleFork : {false, true}) {
        SCOPED_TRACE(doubleFork);
        unlink((tmp / "status").c_str());
        CProcessApi::ProcessAttributes attributes;
        attributes.workingDirectory = tmp.path().c_str();
        attributes.doubleFork = doubleFork;
        // Written under another name first, so the file appears only whole.
        const std::vector<const char*> arguments = {"/bin/sh", "-c", "cat /proc/self/status > part && mv part status"};
        if (doubleFork)
            ASSERT_EQ(api.Launch(attributes, arguments), 0);
        else
            EXPECT_EQ(Run(attributes, arguments), 0u);
        for (int i = 0; i < 500 && access((tmp / "status").c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string status = tmp.Read("status");
        EXPECT_FALSE(CallerSignalState::Inherited(status)) << status;
    }
}

TEST_F(CProcessApiTest, RefusedVerificationStartsNothing)
{
    CProcessApi::ProcessAttributes attributes;
    attributes.verifySignature = true;
    attributes.workingDirectory = tmp.path().c_str();
    const std::vector<const char*> arguments = {"/bin/sh", "-c", "touch ran"};
    EXPECT_EQ(api.Launch(attributes, arguments), PROCESS_API_ERROR_BAD_HANDLE);
    EXPECT_EQ(api.SetVerifyFileSignature(nullptr), PROCESS_API_ERROR_BAD_PARAMETER);

    FakeVerifier verifier;
    verifier.result = MakeResultCode(FACILITY_VERIFY_FILE_SIGNATURE, 0x0B);
    ASSERT_EQ(api.SetVerifyFileSignature(&verifier), 0);
    EXPECT_EQ(api.Launch(attributes, arguments), verifier.result);
    EXPECT_EQ(attributes.pid, 0);
    EXPECT_EQ(verifier.calls, 1);
    EXPECT_TRUE(capture->Contains("VerifyFileSignature IsValid"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(access((tmp / "ran").c_str(), F_OK), -1);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

    // A file to verify that cannot be opened is refused before the verifier.
    attributes.verifyArgument = 1;
    EXPECT_EQ(api.Launch(attributes, {"/bin/sh", "missing.sh"}), PROCESS_API_ERROR_BAD_PARAMETER);
    EXPECT_EQ(verifier.calls, 1);
}

TEST_F(CProcessApiTest, WhatRunsIsWhatWasVerifiedEvenWhenTheFileIsReplaced)
{
    const std::string trueBytes = TempFolder::ReadFile("/bin/true");
    tmp.Write("prog", trueBytes, 0755);
    tmp.Write("other", TempFolder::ReadFile("/bin/false"), 0755);
    FakeVerifier verifier;
    verifier.afterCheck = [&] { rename((tmp / "other").c_str(), (tmp / "prog").c_str()); };
    ASSERT_EQ(api.SetVerifyFileSignature(&verifier), 0);

    CProcessApi::ProcessAttributes attributes;
    attributes.verifySignature = true;
    attributes.programDirectory = tmp.path().c_str();
    attributes.firstSigner = "TEAM1";
    attributes.secondSigner = "TEAM2";
    attributes.codeIdentifier = "com.example.prog";
    attributes.killDate = 1700000000;
    EXPECT_EQ(Run(attributes, {"prog"}), 0u);  // /bin/true ran, not the replacement
    EXPECT_EQ(verifier.seenContent, trueBytes);
    EXPECT_EQ(verifier.seenSigners, (std::vector<std::string>{"TEAM1", "TEAM2"}));
    EXPECT_EQ(verifier.seenKillDate, 1700000000u);
    EXPECT_EQ(verifier.seenCodeIdentifier, "com.example.prog");
    // The replacement really is in place now.
    CProcessApi::ProcessAttributes plain;
    plain.programDirectory = tmp.path().c_str();
    EXPECT_EQ(Run(plain, {"prog"}), 1u);

    // A script run through its interpreter, and a script run directly.
    const std::string verified = "#!/bin/sh\necho verified > out\n";
    const std::string replacement = "#!/bin/sh\necho replaced > out\n";
    for (bool throughInterpreter : {true, false}) {
        SCOPED_TRACE(throughInterpreter);
        tmp.Write("script.sh", verified, 0755);
        tmp.Write("evil.sh", replacement, 0755);
        verifier.afterCheck = [&] { rename((tmp / "evil.sh").c_str(), (tmp / "script.sh").c_str()); };
        EXPECT_EQ(RunVerifiedScript(throughInterpreter), 0u);
        EXPECT_EQ(verifier.seenContent, verified);
        EXPECT_EQ(tmp.Read("out"), "verified\n");
        EXPECT_EQ(tmp.Read("script.sh"), replacement);
    }

    // A verify-argument index past the arguments verifies the program.
    verifier.afterCheck = nullptr;
    CProcessApi::ProcessAttributes last;
    last.verifySignature = true;
    last.verifyArgument = 2;
    EXPECT_EQ(Run(last, {"/bin/true", "x"}), 0u);
    EXPECT_EQ(verifier.seenContent, trueBytes);
    EXPECT_TRUE(verifier.seenSigners.empty());
}

// A file rewritten in place after its check (the same file, new bytes) does
// not run its new bytes: the child is given a sealed copy of the bytes the
// verifier saw, for a program as for a script and its interpreter.
TEST_F(CProcessApiTest, AFileRewrittenInPlaceAfterItsCheckRunsAsVerified)
{
    FakeVerifier verifier;
    ASSERT_EQ(api.SetVerifyFileSignature(&verifier), 0);
    const auto rewrite = [&](const std::string& name, const std::string& bytes) {
        return [this, name, bytes] {
            std::ofstream(tmp / name, std::ios::binary | std::ios::trunc) << bytes;
        };
    };

    const std::string trueBytes = TempFolder::ReadFile("/bin/true");
    tmp.Write("prog", trueBytes, 0755);
    verifier.afterCheck = rewrite("prog", TempFolder::ReadFile("/bin/false"));
    CProcessApi::ProcessAttributes program;
    program.verifySignature = true;
    program.programDirectory = tmp.path().c_str();
    EXPECT_EQ(Run(program, {"prog"}), 0u); // /bin/true ran
    EXPECT_EQ(verifier.seenContent, trueBytes);
    EXPECT_NE(tmp.Read("prog"), trueBytes); // the rewrite took place

    const std::string verified = "#!/bin/sh\necho verified > out\n";
    for (bool throughInterpreter : {true, false}) {
        SCOPED_TRACE(throughInterpreter);
        tmp.Write("script.sh", verified, 0755);
        verifier.afterCheck = rewrite("script.sh", "#!/bin/sh\necho rewritten > out\n");
        EXPECT_EQ(RunVerifiedScript(throughInterpreter), 0u);
        EXPECT_EQ(verifier.seenContent, verified);
        EXPECT_EQ(tmp.Read("out"), "verified\n");
    }
}

// Where the kernel makes memory files unexecutable unless made as such
// (vm.memfd_noexec 1), a verified program, or a script run directly, still
// runs from its sealed copy. Where it allows no executable memory file (2),
// nothing starts: the launch fails with the system's refusal, logged as such.
TEST_F(CProcessApiTest, AVerifiedCopyRunsWhereTheKernelGuardsMemoryFiles)
{
    FakeVerifier verifier;
    ASSERT_EQ(api.SetVerifyFileSignature(&verifier), 0);
    tmp.Write("prog", TempFolder::ReadFile("/bin/true"), 0755);
    tmp.Write("script.sh", "#!/bin/sh\necho ran > out\n", 0755);
    memfdnoexec::Run(1, [&] {
        CProcessApi::ProcessAttributes program;
        program.verifySignature = true;
        program.programDirectory = tmp.path().c_str();
        EXPECT_EQ(Run(program, {"prog"}), 0u);
        EXPECT_EQ(RunVerifiedScript(false), 0u);
        EXPECT_EQ(tmp.Read("out"), "ran\n");
    });
    memfdnoexec::Run(2, [&] {
        CProcessApi::ProcessAttributes program;
        program.verifySignature = true;
        program.programDirectory = tmp.path().c_str();
        EXPECT_EQ(api.Launch(program, std::vector<const char*>{"prog"}), EACCES);
        EXPECT_EQ(program.pid, 0);
        EXPECT_TRUE(capture->Contains("The verified copy of " + tmp.path() + "/prog cannot be run: this system "
                                      "refuses to execute programs from memory files"))
            << capture->All();
        // A script its interpreter reads is not executed itself: it runs.
        capture->Clear();
        unlink((tmp / "out").c_str());
        EXPECT_EQ(RunVerifiedScript(true), 0u);
        EXPECT_EQ(tmp.Read("out"), "ran\n");
    });
}

// A program the caller opened (and checked) itself is the one started, under
// the name it is given, whatever the path holds by then.
TEST_F(CProcessApiTest, AnOpenedProgramIsStartedAsItIs)
{
    tmp.Write("script.sh", "#!/bin/sh\necho \"opened $0 $#\" > out\n", 0755);
    const int opened = open((tmp / "script.sh").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    tmp.Write("other.sh", "#!/bin/sh\necho replaced > out\n", 0755);
    ASSERT_EQ(rename((tmp / "other.sh").c_str(), (tmp / "script.sh").c_str()), 0);
    CProcessApi::ProcessAttributes attributes;
    attributes.workingDirectory = tmp.path().c_str();
    attributes.programFd = opened;
    const std::string name = tmp / "script.sh";
    EXPECT_EQ(Run(attributes, {name.c_str()}), 0u);
    EXPECT_EQ(tmp.Read("out").rfind("opened ", 0), 0u) << tmp.Read("out");
    EXPECT_NE(fcntl(opened, F_GETFD), -1) << "the caller's descriptor stays the caller's";
    close(opened);
}

TEST_F(CProcessApiTest, ProcessFacts)
{
    char path[4096];
    ASSERT_EQ(CProcessApi::GetProcessPathName(CProcessApi::GetCurrentProcessId(), path, sizeof path), 0);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_STREQ(path, self);
    EXPECT_EQ(CProcessApi::GetProcessPathName(getpid(), path, 4), PROCESS_API_ERROR_PROCESS_NOT_FOUND);
    EXPECT_EQ(CProcessApi::GetProcessPathName(getpid(), nullptr, 10), PROCESS_API_ERROR_BAD_PARAMETER);
    EXPECT_TRUE(capture->Contains("Invalid buffer or buffer length"));

    // The runner may start tests at any nice value; compare with the one we started at.
    const int initial = getpriority(PRIO_PROCESS, 0);
    int priority = 5;
    ASSERT_EQ(CProcessApi::SetThreadPriority(priority), 0);
    EXPECT_EQ(priority, initial);
    priority = initial;
    ASSERT_EQ(CProcessApi::SetThreadPriority(priority), 0);
    EXPECT_EQ(priority, 5);
}

TEST_F(CProcessApiTest, ProcessRecordsAndLiveness)
{
    kinfo_proc* info = nullptr;
    ASSERT_TRUE(CProcessApi::GetProcessInfo(&info, getpid()));
    EXPECT_EQ(info->p_pid, getpid());
    free(info);
    EXPECT_FALSE(CProcessApi::GetProcessInfo(nullptr, getpid()));
    EXPECT_TRUE(CProcessApi::ProcessIsAlive(getpid()));
    EXPECT_FALSE(CProcessApi::ProcessIsAlive(0x7FFFFFF0));

    CProcessApi::ProcessAttributes attributes;
    ASSERT_EQ(api.Launch(attributes, "/bin/sleep", "30", nullptr), 0);
    EXPECT_TRUE(CProcessApi::ProcessIsAlive(attributes.pid));
    kill(attributes.pid, SIGKILL);
    // Dead but not yet collected: a zombie is not alive.
    bool alive = true;
    for (int i = 0; i < 200 && alive; ++i) {
        alive = CProcessApi::ProcessIsAlive(attributes.pid);
        if (alive)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(alive);
    unsigned exitCode = 0;
    api.WaitForProcess(attributes.pid, exitCode, nullptr, false, 10000);
}

TEST_F(CProcessApiTest, TerminateByExecutablePathSparesYoungProcesses)
{
    const std::string sleeper = tmp.Write("hvx-sleeper", TempFolder::ReadFile("/bin/sleep"), 0755);
    CProcessApi::ProcessAttributes first, second;
    first.programDirectory = second.programDirectory = tmp.path().c_str();
    ASSERT_EQ(api.Launch(first, "hvx-sleeper", "30", nullptr), 0);
    ASSERT_EQ(api.Launch(second, "hvx-sleeper", "30", nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    unsigned long killed = 7, youngest = 7;
    EXPECT_EQ(CProcessApi::TerminateProcessByName(sleeper.c_str(), killed, 60000, &youngest), 0);
    EXPECT_EQ(killed, 0u);
    EXPECT_GT(youngest, 0u);
    EXPECT_LT(youngest, 60000u);

    // No browser-engine helper exists here: the "browser" is only counted.
    unsigned long withoutHelper = 0;
    EXPECT_EQ(CProcessApi::GetWebKitProcessForBrowser(first.pid), 0);
    EXPECT_EQ(CProcessApi::TerminateBrowserWithWebKitProcess(sleeper.c_str(), killed, withoutHelper), 0);
    EXPECT_EQ(killed, 0u);
    EXPECT_EQ(withoutHelper, 2u);
    EXPECT_EQ(api.IsRunning(first.pid), 0);

    EXPECT_EQ(CProcessApi::TerminateProcessByName(sleeper.c_str(), killed, 0, &youngest), 0);
    EXPECT_EQ(killed, 2u);
    EXPECT_EQ(youngest, 0u);
    // Both were collected by the kill.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

    EXPECT_EQ(CProcessApi::TerminateProcessByName(nullptr, killed, 0, nullptr), PROCESS_API_ERROR_BAD_PARAMETER);
    EXPECT_EQ(CProcessApi::TerminateBrowserWithWebKitProcess(nullptr, killed, withoutHelper),
              PROCESS_API_ERROR_BAD_PARAMETER);
}

} // namespace
