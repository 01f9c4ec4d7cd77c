#pragma once
// What the benchmarks that run inside hvx-sandbox (tests/sandbox) share: knowing
// that they run there, and timing one process (curl over a config file, say)
// from its start to its exit.
#include <stdlib.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <vector>

// True inside the sandbox: /opt is its private tmpfs.
inline bool OptIsPrivate()
{
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs info {};
    return getenv("HVX_IN_SANDBOX") != nullptr && statfs("/opt", &info) == 0 &&
           static_cast<long>(info.f_type) == kTmpfsMagic;
}

// Nanoseconds of one process run with these words (found on PATH), its
// output thrown away, or -1 when it failed.
inline double TimeProcess(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1.0;
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
}

// Nanoseconds of one curl process run with the config, or -1 when it failed.
inline double TimeCurl(const std::string& configPath) { return TimeProcess({"curl", "--config", configPath}); }
