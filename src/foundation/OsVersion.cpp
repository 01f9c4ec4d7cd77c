/*
 * Describes the running system from one snapshot: GetOsVersion asks the Gestalt selectors for the
 * version numbers and sets the platform to Mac, and the text, Version and comparing functions are
 * all derived from its result. Nothing is cached here, so each of those calls queries again. Since
 * platformType is fixed, the tests for Windows, Linux and Solaris that compare it come out false,
 * and the predicates at the end are plain constants.
 */
#include "foundation/OsVersion.h"

#include <cstring>

#include "foundation/CStringUtils.h"
#include "platform/Gestalt.h"

namespace {
// A failed query and a negative value both become 0, so callers cannot tell an unreadable number
// from a real zero. The sign is checked before the cast because -1 would turn into 4294967295 and
// pass each "or greater" test.
uint32_t Selector(OSType selector)
{
    int32_t value = 0;
    if (Gestalt(selector, &value) != noErr || value < 0)
        return 0;
    return static_cast<uint32_t>(value);
}

// True says only that there was a buffer to write to, not that the whole text fitted.
bool BoundedCopy(char* buffer, unsigned size, const char* text)
{
    if (buffer == nullptr || size == 0)
        return false;
    safe_strlcpyA(buffer, text, size);
    return true;
}
} // namespace

OsVersion GetOsVersion()
{
    OsVersion version;
    // Clears the unused tails of the character arrays too, as the struct is returned by value with
    // all its bytes.
    memset(&version, 0, sizeof(version));
    version.platformType = OS_PLATFORM_MAC;
    version.majorVersion = Selector(gestaltSystemVersionMajor);
    version.minorVersion = Selector(gestaltSystemVersionMinor);
    version.patchVersion = Selector(gestaltSystemVersionBugFix);
    safe_strlcpyA(version.platformName, "Mac OS X", sizeof(version.platformName));
    // Selectors giving 15, 3 and 1 make "15.3.1"; if all three fail the text is "0.0.0".
    safe_snprintfA(version.versionText, sizeof(version.versionText), "%u.%u.%u", version.majorVersion,
                   version.minorVersion, version.patchVersion);
    return version;
}

Version GetOsVersionID() { return Version(GetOsVersion().versionText, ".,"); }

std::string GetFriendlyOSInfo(const bool& withVersion, const Version& version)
{
    std::string info = "macOS";
    // A version passed in wins even when withVersion is false; the system is queried only in the
    // second branch. With neither, the result is the bare "macOS".
    if (!version.IsEmpty()) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        info += " " + version.ToString(0, ".");
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    } else if (withVersion) {
        // GCC 12's libstdc++ false positive: an impossible overlap in the inlined string copy.
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic push
        #pragma GCC diagnostic ignored "-Wrestrict"
        #endif
        info += " " + GetOsVersionID().ToString(0, ".");
        #if defined(__GNUC__) && !defined(__clang__)
        #pragma GCC diagnostic pop
        #endif
    }
    return info;
}

// The temporary OsVersion lives until the full expression ends, so the pointer into it holds for
// the length of the copy.
bool GetOs_PlatformTypeString(char* buffer, unsigned size) { return BoundedCopy(buffer, size, GetOsVersion().platformName); }

bool GetOs_PlatformVersionString(char* buffer, unsigned size)
{
    return BoundedCopy(buffer, size, GetOsVersion().versionText);
}

int CheckOsVersion(unsigned, unsigned) { return 0; }

bool IsOs_UNKNOWN() { return GetOsVersion().platformType == OS_PLATFORM_UNKNOWN; }
bool IsOs_MAC() { return GetOsVersion().platformType == OS_PLATFORM_MAC; }

bool IsOS_MacOS_15_OrGreater()
{
    const OsVersion version = GetOsVersion();
    // The major number alone decides: 15.0 passes and 14.7 does not.
    return version.platformType == OS_PLATFORM_MAC && version.majorVersion >= 15;
}

bool IsOS_MacOS_26_OrGreater()
{
    // The release after 15 reports major version 16 to callers of the selectors.
    const OsVersion version = GetOsVersion();
    // Both 16 and 26 pass, while 15 fails whatever its minor number.
    return version.platformType == OS_PLATFORM_MAC && version.majorVersion >= 16;
}

bool IsOs_WIN32()
{
    const uint32_t platform = GetOsVersion().platformType;
    // Relies on the enum keeping the Windows values together, 1 to 4, with Mac at 5 just outside;
    // a new platform put between them would count as Windows.
    return platform >= OS_PLATFORM_WIN32S && platform <= OS_PLATFORM_WIN32_CE;
}

bool IsOs_WINNT_2000()
{
    const OsVersion version = GetOsVersion();
    return version.platformType == OS_PLATFORM_WIN32_NT && version.majorVersion > 4;
}

bool IsOs_WINNT_2000_Only()
{
    const OsVersion version = GetOsVersion();
    return version.platformType == OS_PLATFORM_WIN32_NT && version.majorVersion == 5 && version.minorVersion == 0;
}

bool IsOs_LINUX() { return GetOsVersion().platformType == OS_PLATFORM_LINUX; }
bool IsOs_SOLARIS() { return GetOsVersion().platformType == OS_PLATFORM_SOLARIS; }

// The answers from here on are fixed, so unlike the tests above they make no query and do not
// depend on one succeeding.
bool IsOs_WINNT_XP() { return false; }
bool IsOs_WINNT_XP_Only() { return false; }
bool IsOs_WINNT_XP_HomeEdition() { return false; }
bool IsOs_WINNT_2K3_Only() { return false; }
bool IsOs_Wow64() { return false; }
bool IsOs_Wow64_ARM64() { return false; }
bool IsOs_WIN_VISTA() { return false; }
bool IsOs_WIN_VISTA_Only() { return false; }
bool IsOs_WIN_7() { return false; }
bool IsOs_WIN_7_Only() { return false; }
bool IsOs_WIN_7_SP1() { return false; }
bool IsOs_WIN_8() { return false; }
bool IsOs_WIN_8_Only() { return false; }
bool IsOs_WIN_8Point10() { return false; }
bool IsOs_WIN_8Point10_Only() { return false; }
bool IsOs_WIN_10() { return false; }
bool IsOs_WIN_10_Only() { return false; }
bool IsOs_WIN_11() { return false; }
bool IsOs_WIN_11_Only() { return false; }
bool IsOs_WIN_Server() { return false; }
bool IsOs_LINUX_RedHat() { return false; }
bool IsOs_LINUX_SUSE() { return false; }
bool IsOs_LINUX_RedHat_7_Only() { return false; }
bool IsOs_LINUX_Ubuntu() { return false; }
bool IsOs_LINUX_Ubuntu_1804_OrGreater() { return false; }
bool IsOs_PalmWebOS() { return false; }
bool IsOs_AppleIOS() { return false; }
bool IsOs_WindowsPhone() { return false; }
bool IsOS_AppleIOS_7_OrGreater() { return false; }
bool IsOS_AppleIOS_10_OrGreater() { return false; }
bool IsOS_AppleIOS_12_OrGreater() { return false; }
bool IsOs_Android() { return false; }
bool IsOs_ChromeOS() { return false; }
bool IsOsType_Mobile() { return false; }
