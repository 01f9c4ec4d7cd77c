#pragma once
// Shared helpers of the config tests: a sink that records every event, a
// private temporary folder, running xmllint with bounded time, and the guard
// of tests that use the real install root and home.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/XmlMgr.h"

// Events as text: "+name" start, "@name=value" attribute, "=text" text, "-name" end.
class RecordingSink : public XmlMgr {
public:
    void addElement(const std::string& name) override { events.push_back("+" + name); }
    void endElement(const std::string& name) override { events.push_back("-" + name); }
    void setElementValue(const std::string& text) override { events.push_back("=" + text); }
    void addAttribute(const std::string& name, const std::string& value) override
    {
        events.push_back("@" + name + "=" + value);
    }
    std::vector<std::string> events;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hvx-config-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Exit status of `xmllint --noout --nonet file`, run for at most 20 seconds.
inline int RunXmllint(const std::string& path)
{
    const std::string command = "timeout 20 xmllint --noout --nonet '" + path + "' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Tests that read and write the real install root or home run only inside the
// test sandbox, where both are private and empty.
#define HVX_REQUIRE_SANDBOX()                                                 \
    do {                                                                      \
        const char* inSandbox = std::getenv("HVX_IN_SANDBOX");                \
        if (inSandbox == nullptr || std::string(inSandbox) != "1")            \
            GTEST_SKIP() << "needs the test sandbox (run it through ctest)"; \
    } while (0)
