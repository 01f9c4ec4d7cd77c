#pragma once
// Shared helpers of the config tests: a sink that records every event,
// writing files with their folders, running xmllint with bounded time, and the
// guard of tests that use the real install root and home.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "SandboxGuard.h"
#include "ScopedTempDir.h"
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

// Writes bytes to path, making its folders first.
inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteTextFile(path, bytes);
}

// Exit status of `xmllint --noout --nonet file`, run for at most 20 seconds.
inline int RunXmllint(const std::string& path)
{
    std::string output;
    const int status = RunBounded("xmllint --noout --nonet '" + path + "' 2>&1", output, 20);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
