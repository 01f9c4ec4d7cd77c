#pragma once
// Shared by the tests of the gateway login documents: reply fixtures, and
// xmllint run over a written document (well-formedness and XPath).
#include <sys/wait.h>

#include <string>

#include "ScopedTempDir.h"
#include "foundation/SecureString.h"

inline std::string GatewayFixture(const std::string& name)
{
    return ReadTextFileOrEmpty(std::string(HVX_FIXTURES_DIR) + "/gateway/" + name);
}

inline std::string Plain(const SecureString<std::string>& text) { return std::string(text.c_str(), text.length()); }

// One document on disk for xmllint to read.
class LintedDocument {
public:
    explicit LintedDocument(const std::string& text) : m_path(m_dir / "document.xml")
    {
        WriteTextFile(m_path, text);
    }

    // Exit status of `xmllint --noout --nonet`, bounded in time.
    int Lint() const
    {
        std::string output;
        const int status = RunBounded("xmllint --noout --nonet '" + m_path + "' 2>&1", output, 20);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The text xmllint prints for expr (in double quotes only), less its
    // final line feed; "<none>" for an empty node set.
    std::string XPath(const std::string& expr) const
    {
        std::string output;
        const int status = RunBounded("xmllint --nonet --xpath '" + expr + "' '" + m_path + "' 2>/dev/null", output, 20);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 10)
            return "<none>";
        if (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    // The names of the element children of path, in order, joined by ",".
    std::string ChildNames(const std::string& path) const
    {
        std::string expr = "concat(";
        for (int i = 1; i <= 16; ++i)
            expr += std::string(i > 1 ? ",\",\"," : "") + "name(" + path + "/*[" + std::to_string(i) + "])";
        std::string names = XPath(expr + ")");
        while (!names.empty() && names.back() == ',')
            names.pop_back();
        return names;
    }

private:
    ScopedTempDir m_dir;
    std::string m_path;
};
