#pragma once
// A test peer run as a child process for one test: its standard output read
// through a pipe until it prints its ready line, its standard error in a file,
// its JSON-lines log read back by the test; stopped with SIGTERM (SIGKILL if it
// lingers). Every wait is bounded. AgentSimProcess and GatewaySimProcess build
// on it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScopedTempDir.h"

class PeerProcess {
public:
    using Clock = std::chrono::steady_clock;

    PeerProcess(std::string logPath, std::string errorPath)
        : m_logPath(std::move(logPath)), m_errorPath(std::move(errorPath))
    {
    }
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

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

    // The log so far, one JSON object per line.
    std::vector<std::string> LogLines() const
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        ReadNewLogLines();
        return m_logLines;
    }
    // The log lines that hold every fragment.
    std::vector<std::string> LogLines(const std::vector<std::string>& fragments) const
    {
        std::vector<std::string> found;
        std::lock_guard<std::mutex> lock(m_logMutex);
        ReadNewLogLines();
        for (const std::string& line : m_logLines) {
            bool all = true;
            for (const std::string& fragment : fragments)
                all = all && line.find(fragment) != std::string::npos;
            if (all)
                found.push_back(line);
        }
        return found;
    }
    // Waits until at least count log lines hold every fragment; true when they did in time.
    bool WaitForLogLines(const std::vector<std::string>& fragments, size_t count = 1, int timeoutMs = 10000) const
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            if (LogLines(fragments).size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < deadline);
        return false;
    }
    bool WaitForLogLine(const std::vector<std::string>& fragments, int timeoutMs = 10000) const
    {
        return WaitForLogLines(fragments, 1, timeoutMs);
    }

    std::string Errors() const { return ReadTextFileOrEmpty(m_errorPath); }
    bool Started() const { return m_started; }
    const std::string& Output() const { return m_output; }
    const std::string& LogPath() const { return m_logPath; }
    // The peer's process id while it runs, else -1.
    pid_t Pid() const { return m_pid; }

protected:
    // Runs words[0] with the arguments and waits until its standard output
    // holds readyText and the end of that line; true when it did in time.
    bool Launch(std::vector<std::string> words, const std::string& readyText, int timeoutMs)
    {
        if (m_pid > 0)
            return false;
        {
            // A peer started again writes its log afresh.
            std::lock_guard<std::mutex> lock(m_logMutex);
            m_logLines.clear();
            m_logRead = 0;
        }
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return false;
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
        return WaitForOutputLine(readyText, timeoutMs);
    }

    // The rest of the output line that begins with text (empty before it came).
    std::string OutputLine(const std::string& text) const
    {
        const size_t start = m_output.find(text);
        const size_t end = start == std::string::npos ? start : m_output.find('\n', start);
        return end == std::string::npos ? std::string() : m_output.substr(start, end - start);
    }

private:
    // Tests poll the log every few milliseconds while a peer writes it: only
    // what came since the last read is read, and a line only once it is whole.
    void ReadNewLogLines() const
    {
        std::ifstream in(m_logPath, std::ios::binary);
        if (!in)
            return;
        in.seekg(0, std::ios::end);
        const std::streamoff size = in.tellg();
        if (size < m_logRead) { // written afresh
            m_logLines.clear();
            m_logRead = 0;
        }
        if (size <= m_logRead)
            return;
        std::string chunk(static_cast<size_t>(size - m_logRead), '\0');
        in.seekg(m_logRead);
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<size_t>(in.gcount()));
        size_t begin = 0;
        for (size_t end; (end = chunk.find('\n', begin)) != std::string::npos; begin = end + 1)
            m_logLines.push_back(chunk.substr(begin, end - begin));
        m_logRead += static_cast<std::streamoff>(begin);
    }

    bool WaitForOutputLine(const std::string& text, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (OutputLine(text).empty()) {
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
    mutable std::mutex m_logMutex;
    mutable std::vector<std::string> m_logLines;
    mutable std::streamoff m_logRead = 0;
};
