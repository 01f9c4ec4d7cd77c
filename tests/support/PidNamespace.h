#pragma once
// Runs a test body as the first process of a new PID namespace: settings
// that belong to a PID namespace (vm.memfd_noexec, kernel.ns_last_pid) can
// be changed there without touching the machine's. The body runs before the
// test starts threads of its own; its gtest failures show in its output and
// as one failure here.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "ChildWait.h"

namespace pidns {

// Exit statuses of the namespace's first process besides the body's verdict.
constexpr int kUnavailable = 77;
constexpr int kTimedOut = 78;

// Writes value to a setting of /proc/sys for this PID namespace.
inline bool Set(const char* setting, long value)
{
    std::ofstream file(std::string("/proc/sys/") + setting);
    file << value << std::flush;
    return static_cast<bool>(file);
}

// Runs body in a new PID namespace after prepare (false: this system cannot
// give the namespace what the test needs; the test is then skipped and false
// returned).
inline bool Run(const std::function<bool()>& prepare, const std::function<void()>& body, const char* skipReason,
                std::chrono::seconds limit = std::chrono::seconds(90))
{
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0)
            _exit(kUnavailable);
        const pid_t first = fork();
        if (first == 0) {
            // A leak check reads /proc, which shows the outer namespace's
            // process numbers here: the programs started inside skip it.
            const char* options = getenv("ASAN_OPTIONS");
            const std::string kept = options != nullptr && *options != '\0' ? std::string(options) + ":" : "";
            setenv("ASAN_OPTIONS", (kept + "detect_leaks=0").c_str(), 1);
            if (!prepare())
                _exit(kUnavailable);
            // Only the body's own failures count: the test's earlier ones
            // came along with the fork.
            const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = result->total_part_count();
            body();
            bool failed = false;
            for (int i = before; i < result->total_part_count(); ++i)
                failed = failed || result->GetTestPartResult(i).failed();
            _exit(failed ? 1 : 0);
        }
        // The namespace ends with its first process.
        const int status = first > 0 ? WaitForChildExit(first, limit) : -1;
        _exit(status == -1 ? kTimedOut : status);
    }
    const int status = WaitForChildExit(child, limit + std::chrono::seconds(10));
    if (status == kUnavailable) {
        // Marks the test skipped; the caller goes on with what it can test.
        [skipReason] { GTEST_SKIP() << skipReason; }();
        return false;
    }
    EXPECT_EQ(status, 0) << (status == kTimedOut ? "the body did not end in time" : "the body failed (see above)");
    return true;
}

} // namespace pidns

namespace memfdnoexec {

// Runs body where vm.memfd_noexec is value (1: a memory file is executable
// only when made as such; 2: none is).
inline bool Run(int value, const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(90))
{
    return pidns::Run([value] { return pidns::Set("vm/memfd_noexec", value); }, body,
                      "this system cannot give a PID namespace its own vm.memfd_noexec", limit);
}

} // namespace memfdnoexec
