#pragma once
// The signed downloader stand-in at the installed downloader's place in the
// sandbox's install root, under the build's code-signing anchor that hvxcli
// and the stand-in both chain to. hvxcli hands its environment to the
// downloader it runs, which tells the stand-in where to record its arguments
// and when to end (see the agent simulator's README). For test targets that
// define HVX_FAKE_DOWNLOADER and HVX_CODESIGN_IDENTITY.
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "CodesignScript.h"
#include "InstallRootFiles.h"
#include "ScopedTempDir.h"

inline const std::string kInstalledDownloader = installroot::kRoot + "/bin/tunfetcher.app/Contents/MacOS/tunfetcher";

// Gives the install root the build's anchor and puts the signed stand-in (with
// its signature) at the installed downloader's place: empty, or what failed.
inline std::string InstallDownloaderStandIn()
{
    std::string failure = codesign::InstallAnchor(HVX_CODESIGN_IDENTITY, installroot::kRoot);
    if (!failure.empty())
        return failure;
    std::error_code failed;
    std::filesystem::create_directories(std::filesystem::path(kInstalledDownloader).parent_path(), failed);
    for (const std::string suffix : {"", ".sig"})
        if (!failed)
            std::filesystem::copy_file(HVX_FAKE_DOWNLOADER + suffix, kInstalledDownloader + suffix,
                                       std::filesystem::copy_options::overwrite_existing, failed);
    return failed ? failed.message() : std::string();
}

// Where a stand-in started with signal writes its process id.
inline std::string StandInPidFile(const std::string& signal)
{
    return signal + ".pid";
}

// The process id the stand-in wrote to pidFile once it ran; 0 before.
inline int StandInPid(const std::string& pidFile)
{
    return std::atoi(ReadTextFileOrEmpty(pidFile).c_str());
}

// True once no process has pid: it ended and was collected (one that ended
// and was not collected still has it).
inline bool ProcessGone(int pid)
{
    return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH;
}

// The stand-in installed, told by the environment where to record and when to end.
class InstalledDownloaderStandIn {
public:
    // argv: the file the stand-in writes its arguments to; signal: the file it
    // creates once running (its process id in StandInPidFile(signal) first),
    // and it ends after signal + ".up" appears.
    InstalledDownloaderStandIn(const std::string& argv, const std::string& signal)
    {
        m_output = InstallDownloaderStandIn();
        if (!m_output.empty())
            return;
        setenv("HVX_FAKE_DOWNLOADER_RECORD", argv.c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_SIGNAL", signal.c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_PID", StandInPidFile(signal).c_str(), 1);
        setenv("HVX_FAKE_DOWNLOADER_AWAIT", (signal + ".up").c_str(), 1);
        m_ready = true;
    }
    ~InstalledDownloaderStandIn()
    {
        for (const char* name : {"HVX_FAKE_DOWNLOADER_RECORD", "HVX_FAKE_DOWNLOADER_SIGNAL", "HVX_FAKE_DOWNLOADER_PID",
                                 "HVX_FAKE_DOWNLOADER_AWAIT"})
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
