#pragma once
// What the benchmarks that run inside tests/sandbox/hvx-sandbox share: knowing
// that they run there, and timing one curl process over a config file.
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

// True inside the sandbox: /opt is its private tmpfs.
inline bool OptIsPrivate()
{
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs info {};
    return getenv("HVX_IN_SANDBOX") != nullptr && statfs("/opt", &info) == 0 &&
           static_cast<long>(info.f_type) == kTmpfsMagic;
}

// Nanoseconds of one curl process run with the config, or -1 when it failed.
inline double TimeCurl(const std::string& configPath)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        execlp("curl", "curl", "--config", configPath.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}
