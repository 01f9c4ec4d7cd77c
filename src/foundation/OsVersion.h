#pragma once
#include <cstdint>
#include <string>

#include "foundation/Version.h"

enum OS_PLATFORM : uint32_t {
    OS_PLATFORM_UNKNOWN = 0,
    OS_PLATFORM_WIN32S = 1,
    OS_PLATFORM_WIN32_WINDOWS = 2,
    OS_PLATFORM_WIN32_NT = 3,
    OS_PLATFORM_WIN32_CE = 4,
    OS_PLATFORM_MAC = 5,
    OS_PLATFORM_LINUX = 6,
    OS_PLATFORM_SOLARIS = 7,
};

// The operating system as the system reports it: always macOS, with the
// version the platform layer gives.
struct OsVersion {
    uint32_t platformType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t patchVersion;
    char platformName[64];  // "Mac OS X"
    char versionText[256];  // "major.minor.patch"
};

OsVersion GetOsVersion();
Version GetOsVersionID();
// "macOS", then a blank and version when it is not empty, else the system's
// version when withVersion is set.
std::string GetFriendlyOSInfo(const bool& withVersion, const Version& version);
// Bounded copies of the platform name and the version text; false when null.
bool GetOs_PlatformTypeString(char* buffer, unsigned size);
bool GetOs_PlatformVersionString(char* buffer, unsigned size);
int CheckOsVersion(unsigned major, unsigned minor);

bool IsOs_UNKNOWN();
bool IsOs_MAC();
bool IsOS_MacOS_15_OrGreater();
// True from major version 16 on.
bool IsOS_MacOS_26_OrGreater();
bool IsOs_WIN32();
bool IsOs_WINNT_2000();
bool IsOs_WINNT_2000_Only();
bool IsOs_LINUX();
bool IsOs_SOLARIS();

// Never true on this system.
bool IsOs_WINNT_XP();
bool IsOs_WINNT_XP_Only();
bool IsOs_WINNT_XP_HomeEdition();
bool IsOs_WINNT_2K3_Only();
bool IsOs_Wow64();
bool IsOs_Wow64_ARM64();
bool IsOs_WIN_VISTA();
bool IsOs_WIN_VISTA_Only();
bool IsOs_WIN_7();
bool IsOs_WIN_7_Only();
bool IsOs_WIN_7_SP1();
bool IsOs_WIN_8();
bool IsOs_WIN_8_Only();
bool IsOs_WIN_8Point10();
bool IsOs_WIN_8Point10_Only();
bool IsOs_WIN_10();
bool IsOs_WIN_10_Only();
bool IsOs_WIN_11();
bool IsOs_WIN_11_Only();
bool IsOs_WIN_Server();
bool IsOs_LINUX_RedHat();
bool IsOs_LINUX_SUSE();
bool IsOs_LINUX_RedHat_7_Only();
bool IsOs_LINUX_Ubuntu();
bool IsOs_LINUX_Ubuntu_1804_OrGreater();
bool IsOs_PalmWebOS();
bool IsOs_AppleIOS();
bool IsOs_WindowsPhone();
bool IsOS_AppleIOS_7_OrGreater();
bool IsOS_AppleIOS_10_OrGreater();
bool IsOS_AppleIOS_12_OrGreater();
bool IsOs_Android();
bool IsOs_ChromeOS();
bool IsOsType_Mobile();
