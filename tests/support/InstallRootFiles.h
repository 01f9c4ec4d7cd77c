#pragma once
// The install root's files that a login against the simulators needs, for
// programs run in the sandbox (where the install root is private): the local
// policy and a client profile naming the gateway; where the user preference
// file lives.
#include <filesystem>
#include <string>

#include "ScopedTempDir.h"
#include "config/CStoragePath.h"

namespace installroot {

inline const std::string kRoot = "/opt/veltrane/halvex";

// The local policy file holding these elements.
inline void WriteLocalPolicy(const std::string& elements)
{
    std::filesystem::create_directories(kRoot);
    WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                  "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n" +
                      elements + "</PellionLocalPolicy>\n");
}

// A host entry of a client profile.
inline std::string HostEntry(const std::string& name, const std::string& address)
{
    return "<HostEntry><HostName>" + name + "</HostName><HostAddress>" + address + "</HostAddress></HostEntry>";
}

// A client profile with these client-initialization settings and host entries.
inline void WriteProfile(const std::string& settings, const std::string& hostEntries)
{
    const std::string folder = kRoot + "/vpn/profile";
    std::filesystem::create_directories(folder);
    WriteTextFile(folder + "/gateways.xml",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>" + settings +
                      "</ClientInitialization>\n<Hosts>" + hostEntries + "</Hosts>\n</Profile>\n");
}

// A client profile with one host entry "Gateway" at address.
inline void WriteGatewayProfile(const std::string& address)
{
    WriteProfile("", HostEntry("Gateway", address));
}

// The user preference file of the home.
inline std::string UserPreferenceFile()
{
    CStoragePath* paths = nullptr;
    if (CStoragePath::CreateSingletonInstance(paths) != 0)
        paths = CStoragePath::acquireInstance();
    const std::string folder = paths->GetPreferencePath(true, PREFERENCE_SUBPATH_VPN, "", false);
    paths->releaseInstance();
    return folder + ".pellion";
}

} // namespace installroot
