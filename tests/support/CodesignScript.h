#pragma once
// The build's code-signing stand-in (scripts/codesign) for tests that make
// identities, sign files or give an install root its trust anchor; and the
// /tmp/vpn* folders a download may leave behind.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "ScopedTempDir.h"

namespace codesign {

// One shell word, whatever the text holds.
inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs scripts/codesign with these (already quoted) arguments: empty when it
// succeeds, else its output and exit status, for ASSERT_EQ(..., "").
inline std::string Run(const std::string& arguments)
{
    std::string output;
    const int rc = RunBounded(Quote(std::string(HVX_SOURCE_DIR) + "/scripts/codesign") + " " + arguments + " 2>&1",
                              output, 60);
    return rc == 0 ? std::string() : output + " (exit " + std::to_string(rc) + ")";
}

// Makes the identity's anchor the install root's only trusted signer.
inline std::string InstallAnchor(const std::string& identity, const std::string& root)
{
    return Run("install-anchor " + Quote(identity) + " " + Quote(root));
}

// The folders under /tmp named vpn*, the downloads' temporary folders.
inline std::vector<std::string> VpnTempFolders()
{
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored))
        if (entry.path().filename().string().rfind("vpn", 0) == 0)
            found.push_back(entry.path());
    return found;
}

} // namespace codesign
