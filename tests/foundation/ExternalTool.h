#pragma once
// Runs a standard tool on given input bytes and collects its standard output,
// bounded by timeout(1) so that a stuck tool fails the test instead of hanging.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

struct ToolResult {
    int status = -1;
    std::string output;
};

inline ToolResult RunTool(const std::string& command, const std::string& input)
{
    char path[] = "/tmp/hvx-tool-input.XXXXXX";
    const int fd = mkstemp(path);
    ToolResult result;
    if (fd < 0)
        return result;
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        close(fd);
        unlink(path);
        return result;
    }
    close(fd);
    // The whole pipeline reads the file and runs under one time limit.
    setenv("HVX_TOOL_COMMAND", command.c_str(), 1);
    const std::string line = std::string("timeout 10 sh -c \"$HVX_TOOL_COMMAND\" < ") + path + " 2>/dev/null";
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            result.output.append(chunk, n);
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    unlink(path);
    return result;
}
