#pragma once
// Test helpers for file work: a private temporary folder removed with its
// contents, a deliberately tiny tmpfs (only inside the test sandbox, where the
// mount is private), whole-file helpers and a bounded shell command.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class ScopedTempDir {
public:
    ScopedTempDir()
    {
        char pattern[] = "/tmp/hvx-test.XXXXXX";
        const char* made = mkdtemp(pattern);
        m_path = made != nullptr ? made : "";
    }
    ~ScopedTempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A tmpfs of the given size over folder, unmounted when it goes. Usable only
// inside the sandbox's private mount namespace: elsewhere Mounted() is false
// and the test should skip.
class ScopedTinyTmpfs {
public:
    ScopedTinyTmpfs(const std::string& folder, size_t bytes) : m_folder(folder)
    {
        const char* sandboxed = getenv("HVX_IN_SANDBOX");
        if (sandboxed == nullptr || std::string(sandboxed) != "1")
            return;
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        m_mounted = mount("hvx-tiny", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~ScopedTinyTmpfs()
    {
        if (m_mounted)
            umount2(m_folder.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return m_mounted; }

private:
    std::string m_folder;
    bool m_mounted = false;
};

inline void WriteTextFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadTextFileOrEmpty(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's lines without their line ends; none when it cannot be read.
inline std::vector<std::string> ReadTextFileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadTextFileOrEmpty(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Runs command through the shell, killed after seconds; its standard output
// goes to output. The exit status as system() reports it.
inline int RunBounded(const std::string& command, std::string& output, int seconds = 30)
{
    output.clear();
    FILE* pipe = popen(("timeout " + std::to_string(seconds) + " " + command).c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, got);
    return pclose(pipe);
}
