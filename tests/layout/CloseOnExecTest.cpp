// Every layer opens its files close-on-exec: the library starts child
// programs (and the application may too, from any thread), and a descriptor
// opened without the flag leaks into each of them. C++ file streams cannot
// ask for the flag at all, so they are refused outright; open() and fopen()
// must ask for it. The test names each call it refuses.
#include <gtest/gtest.h>

// GCC 12 reports a false maybe-uninitialized inside std::regex's own members.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The text without // comments, so prose about streams does not count.
std::string WithoutLineComments(const std::string& text)
{
    static const std::regex comment("//[^\n]*");
    return std::regex_replace(text, comment, "");
}

// The text with each string and character literal emptied, so a log text
// naming a stream call is not taken for one.
std::string WithoutStringLiterals(const std::string& text)
{
    static const std::regex literal(R"re('([^'\\\n]|\\.)*'|"([^"\\\n]|\\.)*")re");
    return std::regex_replace(text, literal, "\"\"");
}

int LineOf(const std::string& text, size_t offset)
{
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The call from its name up to the end of its statement.
std::string Statement(const std::string& text, size_t offset)
{
    const size_t end = text.find(';', offset);
    return text.substr(offset, end == std::string::npos ? std::string::npos : end - offset);
}

// Every offending call in one source text, as "line: statement".
std::vector<std::string> Refusals(const std::string& source)
{
    const std::string text = WithoutLineComments(source);
    const std::string code = WithoutStringLiterals(text);
    std::vector<std::string> refused;
    auto scan = [&](const std::regex& call, auto refuses, const std::string& text) {
        for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
            const size_t at = static_cast<size_t>(it->position(0));
            const std::string statement = Statement(text, at);
            if (refuses(statement))
                refused.push_back(std::to_string(LineOf(text, at)) + ": " + statement);
        }
    };
    // A stream object or temporary, not a reference to the caller's stream.
    scan(std::regex(R"(std::(i|o)?fstream\b(?!\s*&))"), [](const std::string&) { return true; }, code);
    scan(std::regex(R"((^|[^\w.>])(::)?(open|openat)\s*\()"),
         [](const std::string& s) { return s.find("O_CLOEXEC") == std::string::npos; }, code);
    static const std::regex mode(R"re(fopen\s*\([^;]*,\s*"([^"]*)")re");
    scan(std::regex(R"(\bfopen\s*\()"), [](const std::string& s) {
        std::smatch m;
        return !std::regex_search(s, m, mode) || m[1].str().find('e') == std::string::npos;
    }, text);
    return refused;
}

TEST(CloseOnExecTest, TheRuleCatchesEachKindOfOpen)
{
    EXPECT_EQ(Refusals("std::ifstream in(path, std::ios::binary);").size(), 1u);
    EXPECT_EQ(Refusals("std::ofstream(path) << text;").size(), 1u);
    EXPECT_EQ(Refusals("int fd = open(path.c_str(),\n O_RDONLY);").size(), 1u);
    EXPECT_EQ(Refusals("FILE* f = fopen(path, \"r\");").size(), 1u);
    EXPECT_TRUE(Refusals("int fd = ::open(path,\n O_RDONLY | O_CLOEXEC);").empty());
    EXPECT_TRUE(Refusals("FILE* f = fopen(path, \"re\");").empty());
    EXPECT_TRUE(Refusals("long Execute(std::ofstream& file);\nfile.open(x);\n// std::ifstream in(p);").empty());
    EXPECT_TRUE(Refusals("Log(\"std::ofstream::open\", \"a \\\"quoted\\\" open(x)\");").empty());
    EXPECT_EQ(Refusals("Log(\"x\", '\"'); std::ofstream out(\"y\");").size(), 1u);
}

TEST(CloseOnExecTest, EveryLayerOpensFilesCloseOnExec)
{
    const fs::path src = fs::path(HVX_SOURCE_DIR) / "src";
    int scanned = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h"))
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        ++scanned;
        for (const std::string& refusal : Refusals(text.str()))
            ADD_FAILURE() << fs::relative(entry.path(), src).string() << ":" << refusal;
    }
    EXPECT_GT(scanned, 50);
}

} // namespace
