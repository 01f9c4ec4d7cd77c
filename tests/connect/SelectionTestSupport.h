#pragma once
// What the selection settings and cache tests share: the preferences loaded
// as the library loads them, from a profile and the preference files of the
// sandbox's private install root and home.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "NetNamespace.h"
#include "SandboxGuard.h"
#include "ScopedTempDir.h"
#include "config/CStoragePath.h"
#include "config/PreferenceMgr.h"
#include "platform/NetworkStateLinux.h"

namespace selectiontest {

inline const std::string kVpnFolder = "/opt/veltrane/halvex/vpn/";
inline const std::string kGlobalFile = kVpnFolder + ".pellion_global";
inline const std::string kPolicyFile = "/opt/veltrane/halvex/PellionLocalPolicy.xml";

inline const std::string kTwoHeadends =
    "<HostEntry><HostName>East</HostName><HostAddress>east.example.com</HostAddress></HostEntry>\n"
    "<HostEntry><HostName>West</HostName><HostAddress>west.example.com:8443</HostAddress></HostEntry>\n";

// A profile with these client-initialization settings and host entries.
inline std::string Profile(const std::string& settings, const std::string& hostEntries = kTwoHeadends)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>\n" + settings +
           "\n</ClientInitialization>\n<ServerList>\n" + hostEntries + "</ServerList>\n</Profile>\n";
}

inline void WriteFileWithFolders(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteTextFile(path, text);
}

// Clears what an earlier test left in the install root and enters a private
// network namespace with one interface on the corporate network, whose DNS
// settings come from the resolver file resolvConf.
inline void EnterCorpNetwork(PrivateNetNamespace& network, const std::string& resolvConf)
{
    std::filesystem::remove(kPolicyFile);
    std::filesystem::remove(kGlobalFile);
    std::string why;
    ASSERT_TRUE(network.Enter(why)) << why;
    ASSERT_TRUE(AddDummyInterface("hvxd0"));
    ASSERT_TRUE(Ip("addr add 192.0.2.1/24 dev hvxd0"));
    ASSERT_TRUE(Ip("link set hvxd0 up"));
    WriteTextFile(resolvConf, "domain corp.example\nnameserver 192.0.2.53\n");
    HvxNetworkStateSetResolverSourcesForTesting(resolvConf.c_str(), "/nonexistent");
}

// The preference manager of the process, loaded from profile.xml.
class LoadedPreferences {
public:
    ~LoadedPreferences() { Release(); }

    void Start(const std::string& profileSettings, const std::string& hostEntries = kTwoHeadends)
    {
        Stop();
        if (m_paths == nullptr) {
            ASSERT_EQ(CStoragePath::CreateSingletonInstance(m_paths), 0);
        }
        WriteFileWithFolders(kVpnFolder + "profile/profile.xml", Profile(profileSettings, hostEntries));
        ASSERT_EQ(PreferenceMgr::createSingletonInstance(m_mgr, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}), 0);
        ASSERT_EQ(m_mgr->loadPreferences("", "profile.xml", true, VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE), 0);
    }
    void Stop()
    {
        if (m_mgr != nullptr)
            m_mgr->releaseInstance();
        m_mgr = nullptr;
    }
    void Release()
    {
        Stop();
        if (m_paths != nullptr)
            m_paths->releaseInstance();
        m_paths = nullptr;
    }
    std::shared_ptr<UserPreferences> GlobalFile()
    {
        std::shared_ptr<UserPreferences> file;
        EXPECT_EQ(m_mgr->getParsedPreferenceFile(PREF_SCOPE_GLOBAL, file), 0);
        return file;
    }

private:
    CStoragePath* m_paths = nullptr;
    PreferenceMgr* m_mgr = nullptr;
};

} // namespace selectiontest
