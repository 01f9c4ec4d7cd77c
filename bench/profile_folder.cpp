// Loading a folder of client profiles (ten files) into an empty profile
// manager: listing the folder, reading every file, checking and indexing its
// hosts, merging the client-initialization sections. Beside it, plain libxml2
// SAX with empty callbacks over the same files, the two interleaved in one
// run. One line for each size of folder: 100, 1,000 and 5,000 host entries in
// all, where a fixed cost per file weighs most on the smallest.
#include <dirent.h>
#include <libxml/parser.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "XmlBenchSupport.h"

#include "config/ProfileMgr.h"

namespace {

constexpr int kFiles = 10;

std::string MakeProfile(int file, int hosts)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n"
                       "<AutoConnectOnStart UserControllable=\"true\">false</AutoConnectOnStart>\n"
                       "<AutoReconnect UserControllable=\"false\">true\n"
                       "<AutoReconnectBehavior>ReconnectAfterResume</AutoReconnectBehavior>\n</AutoReconnect>\n"
                       "<ProxySettings>Native</ProxySettings>\n"
                       "<CertificatePinList><Pin>pin-global</Pin></CertificatePinList>\n"
                       "</ClientInitialization>\n<ServerList>\n";
    for (int i = 0; i < hosts; ++i) {
        const std::string n = std::to_string(file) + "-" + std::to_string(i);
        text += BenchHostEntry(n);
    }
    text += "</ServerList>\n</Profile>\n";
    return text;
}

// A new temporary folder holding the profiles, hostsPerFile in each; empty on failure.
std::string MakeProfileFolder(int hostsPerFile)
{
    char pattern[] = "/tmp/hvx-bench-profiles-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return std::string();
    const std::string folder = std::string(pattern) + "/";
    for (int file = 0; file < kFiles; ++file) {
        std::ofstream out(folder + "profile" + std::to_string(file) + ".xml", std::ios::binary);
        out << MakeProfile(file, hostsPerFile);
        if (!out.good())
            return std::string();
    }
    return folder;
}

// The folder's profile files as the profile manager picks them.
std::list<std::string> ListProfiles(const std::string& folder)
{
    std::list<std::string> paths;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return paths;
    while (const dirent* entry = readdir(directory))
        ProfileMgr::addProfile(paths, VPN_TUNNEL_SCOPE_USER, folder, entry->d_name);
    closedir(directory);
    return paths;
}

// Loads the whole folder into an empty manager; true when every host is there.
bool LoadFolder(ProfileMgr& profiles, const std::string& folder, int hostsPerFile)
{
    for (std::string path : ListProfiles(folder))
        if (!profiles.loadProfile(path))
            return false;
    profiles.mergeDefaultHostInitSettings();
    return profiles.getHostNames().size() == static_cast<size_t>(kFiles * hostsPerFile);
}

bool SaxFolder(const std::string& folder)
{
    for (const auto& path : ListProfiles(folder))
        if (!PlainLibxml2Sax(path))
            return false;
    return true;
}

// The line for a folder of hosts entries in all, from count samples each
// side; 0 met, 1 missed, 2 failed.
int MeasureFolder(int hosts, size_t count, double target)
{
    const std::string program = "profile_folder (" + std::to_string(hosts) + " hosts in " +
                                std::to_string(kFiles) + " files)";
    const Comparison what{program.c_str(), "profile folder load", "plain libxml2 SAX", Comparison::MeasuredAtMost,
                          target};
    const int hostsPerFile = hosts / kFiles;
    const std::string folder = MakeProfileFolder(hostsPerFile);
    if (folder.empty())
        return Report(what, {}, false);
    Samples samples;
    const bool completed = Interleave(
        count, 2,
        [&] {
            // Without storage paths a new manager finds no folder of its own
            // and starts empty; making and dropping it is not timed.
            auto profiles = std::make_unique<ProfileMgr>(std::weak_ptr<IProfilesCB>(), VPN_TUNNEL_SCOPE_USER,
                                                         ProfileMgr::NONE);
            bool ok = true;
            return WithCpu([&] {
                const double ns = TimeBatch(1, [&] { ok = LoadFolder(*profiles, folder, hostsPerFile); });
                return ok ? ns : -1;
            });
        },
        [&] {
            bool ok = true;
            return WithCpu([&] {
                const double ns = TimeBatch(1, [&] { ok = SaxFolder(folder); });
                return ok ? ns : -1;
            });
        },
        samples);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return Report(what, samples, completed);
}

} // namespace

int main()
{
    xmlInitParser();
    int status = 0;
    // Smaller folders take more samples: each is shorter, and noisier.
    const struct {
        int hosts;
        size_t samples;
        double target;
    } lines[] = {{100, 101, 2.5}, {1000, 41, 2.0}, {5000, 21, 2.0}};
    for (const auto& line : lines)
        status = std::max(status, MeasureFolder(line.hosts, line.samples, line.target));
    return status;
}
