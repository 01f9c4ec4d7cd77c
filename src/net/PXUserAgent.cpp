/*
 * Builds the identification text for each kind of client component, in most cases by putting the
 * library version into a fixed pattern. The version is a build macro, without which compilation
 * stops. In test-hook builds the setter and the getter share a lock-guarded override that wins
 * while it is not empty.
 */
#include "net/PXUserAgent.h"

#ifndef HVX_LIBRARY_VERSION
#error "HVX_LIBRARY_VERSION must come from the build"
#endif

#ifdef HVX_TEST_HOOKS
#include <mutex>

namespace {
std::mutex g_versionLock;
std::string g_versionForTesting;
} // namespace

void PXUserAgent::SetLibraryVersionForTesting(const std::string& version)
{
    std::lock_guard<std::mutex> lock(g_versionLock);
    g_versionForTesting = version;
}
#endif

std::string PXUserAgent::GetLibraryVersion()
{
#ifdef HVX_TEST_HOOKS
    std::lock_guard<std::mutex> lock(g_versionLock);
    if (!g_versionForTesting.empty())
        return g_versionForTesting;
#endif
    return HVX_LIBRARY_VERSION;
}

std::string PXUserAgent::GenerateUserAgent(PX_USERAGENT_FORMAT format)
{
    switch (format) {
    case PX_USERAGENT_AGENT:
        return "Veltrane Pellion VPN Agent for Mac OS X";
    case PX_USERAGENT_CLIENT_LIBRARY:
        return "Pellion Darwin_i386 " + GetLibraryVersion();
    case PX_USERAGENT_DOWNLOADER:
        return "Pellion Downloader Darwin_i386 " + GetLibraryVersion();
    case PX_USERAGENT_SINGLE_SIGN_ON:
        return "Pellion/" + GetLibraryVersion() + " (mac-intel)";
    case PX_USERAGENT_DIAGNOSTIC_TOOL:
        return "Pulsar/" + GetLibraryVersion();
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "Unknown Pellion UserAgent";
}
