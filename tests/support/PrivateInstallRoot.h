#pragma once
// An install root of the test's own under the sandbox's private install
// folder, with a home inside it and the build's code-signing anchor; the
// library's install root and keychain roots point at it until it goes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "CodesignScript.h"
#include "foundation/InstallRoot.h"
#include "platform/SecKeychain.h"

class PrivateInstallRoot {
public:
    // Only the sandbox, run as root there, has an install folder of our own.
    static bool Available()
    {
        const char* sandboxed = std::getenv("HVX_IN_SANDBOX");
        return sandboxed != nullptr && std::string(sandboxed) == "1" && geteuid() == 0;
    }

    // Empty when the root is ready, else what failed.
    std::string Make(const std::string& prefix, const std::string& identity)
    {
        std::error_code error;
        std::filesystem::create_directories("/opt/veltrane/halvex", error);
        std::string pattern = "/opt/veltrane/halvex/" + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            return "mkdtemp failed for " + pattern;
        m_path = pattern + "/";
        chmod(m_path.c_str(), 0755);
        std::filesystem::create_directories(m_path + "home", error);
        HvxSetInstallRootForTesting(m_path);
        HvxSecSetRootsForTesting(m_path + "home", m_path);
        return codesign::InstallAnchor(identity, m_path);
    }

    ~PrivateInstallRoot()
    {
        if (m_path.empty())
            return;
        HvxSecSetRootsForTesting("", "");
        HvxSetInstallRootForTesting("");
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    // With its trailing slash.
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};
