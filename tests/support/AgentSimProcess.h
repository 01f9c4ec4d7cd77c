#pragma once
// Runs hvx-agent-sim as a child for one test: started with its frame log and
// standard error in the test's temporary folder, ready once it printed its
// ready line, stopped with SIGTERM (SIGKILL if it lingers). Every wait is
// bounded. The simulator takes 127.0.0.1:29754, so tests that use it run in
// the sandbox's network namespace. HVX_AGENT_SIM_PATH names the binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ScopedTempDir.h"

class AgentSimProcess {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* READY_LINE = "hvx-agent-sim ready 127.0.0.1:29754";

    explicit AgentSimProcess(const ScopedTempDir& folder)
        : m_logPath(folder / "agent-sim.jsonl"), m_errorPath(folder / "agent-sim.err")
    {
    }
    ~AgentSimProcess() { Stop(); }
    AgentSimProcess(const AgentSimProcess&) = delete;
    AgentSimProcess& operator=(const AgentSimProcess&) = delete;

    // Starts the simulator with args (besides --log) and waits for its ready line.
    bool Start(const std::vector<std::string>& args = {}, int timeoutMs = 30000)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> words = {HVX_AGENT_SIM_PATH, "--log", m_logPath};
        words.insert(words.end(), args.begin(), args.end());
        // A forgotten child ends by itself.
        words.insert(words.end(), {"--lifetime-ms", "300000"});
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const int error = open(m_errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            if (error >= 0)
                dup2(error, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        if (error >= 0)
            close(error);
        m_stdout = out[0];
        if (m_pid < 0)
            return false;
        m_started = true;
        return WaitForOutput(READY_LINE, timeoutMs);
    }

    // Sends SIGTERM and waits for the exit (SIGKILL after timeoutMs); the exit status, or -1.
    int Stop(int timeoutMs = 10000)
    {
        if (m_pid <= 0)
            return m_exitStatus;
        kill(m_pid, SIGTERM);
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        pid_t done = 0;
        while ((done = waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        m_exitStatus = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (m_stdout >= 0)
            close(m_stdout);
        m_stdout = -1;
        return m_exitStatus;
    }

    // The frame log so far, one JSON object per line.
    std::vector<std::string> LogLines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_logPath);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Waits until some log line holds every fragment; true when one did in time.
    bool WaitForLogLine(const std::vector<std::string>& fragments, int timeoutMs = 10000) const
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            for (const std::string& line : LogLines()) {
                bool all = true;
                for (const std::string& fragment : fragments)
                    all = all && line.find(fragment) != std::string::npos;
                if (all)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < deadline);
        return false;
    }
    std::string Errors() const { return ReadFile(m_errorPath); }
    bool Started() const { return m_started; }
    // The simulator's process id while it runs, else -1.
    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_output; }

private:
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool WaitForOutput(const std::string& text, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd reader{m_stdout, POLLIN, 0};
            if (poll(&reader, 1, static_cast<int>(left)) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = read(m_stdout, chunk, sizeof(chunk));
            if (got <= 0)
                return false; // it exited
            m_output.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    std::string m_logPath;
    std::string m_errorPath;
    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_exitStatus = -1;
    bool m_started = false;
    std::string m_output;
};
