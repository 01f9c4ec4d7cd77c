#pragma once
// The signed downloader stand-in at the installed downloader's place in the
// sandbox's install root, under the build's code-signing anchor that hvxcli
// and the stand-in both chain to. hvxcli hands its environment to the
// downloader it runs, which tells the stand-in where to record its arguments
// and when to end (see the agent simulator's README). For the e2e target,
// which defines the paths used here.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "CodesignScript.h"
#include "InstallRootFiles.h"
#include "ScopedTempDir.h"

class InstalledDownloaderStandIn {
public:
    // argv: the file the stand-in writes its arguments to; signal: the file it
    // creates once running, and it ends after signal + ".up" appears.
    InstalledDownloaderStandIn(const std::string& argv, const std::string& signal)
    {
        m_output = codesign::InstallAnchor(HVX_CODESIGN_IDENTITY, installroot::kRoot);
        if (!m_output.empty())
            return;
        const std::string installed = installroot::kRoot + "/bin/tunfetcher.app/Contents/MacOS/tunfetcher";
        std::error_code failed;
        std::filesystem::create_directories(std::filesystem::path(installed).parent_path(), failed);
        for (const std::string suffix : {"", ".sig"})
            if (!failed)
                std::filesystem::copy_file(HVX_FAKE_DOWNLOADER + suffix, installed + suffix,
                                           std::filesystem::copy_options::overwrite_existing, failed);
        if (failed) {
            m_output = failed.message();
            return;
        }
        setenv("HVX_FAKE_DOWNLOADER_RECORD", argv.c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_SIGNAL", signal.c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_AWAIT", (signal + ".up").c_str(), 1);
        m_ready = true;
    }
    ~InstalledDownloaderStandIn()
    {
        for (const char* name : {"HVX_FAKE_DOWNLOADER_RECORD", "HVX_FAKE_DOWNLOADER_SIGNAL", "HVX_FAKE_DOWNLOADER_AWAIT"})
            unsetenv(name);
    }
    InstalledDownloaderStandIn(const InstalledDownloaderStandIn&) = delete;
    InstalledDownloaderStandIn& operator=(const InstalledDownloaderStandIn&) = delete;

    bool Ready() const { return m_ready; }
    const std::string& Output() const { return m_output; }

private:
    bool m_ready = false;
    std::string m_output;
};
