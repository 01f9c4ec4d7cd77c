/*
 * Builds folder paths by joining fixed names to one of two bases: the install root, read once at
 * construction, or a home directory looked up on each call. The per-user getters are layered:
 * GetPreferencePath picks global or user scope, GetUserDataPath adds the dotted subfolder and
 * GetUserProgramDataPath supplies the home directory. Where a lookup fails, the getter logs it and
 * returns a fallback string, so callers get no error code from it.
 */
#include "config/CStoragePath.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/MsgCatalogConfig.h"
#include "foundation/CAppLog.h"
#include "foundation/InstallRoot.h"
#include "foundation/auto_cfref.h"
#include "platform/CFBundle.h"
#include "platform/CFURL.h"
#include "platform/RealUser.h"

namespace {
const char* const kUIResourcesFallback = "/Applications/Veltrane/Veltrane Halvex.app/Contents/Resources/";
const char* const kUIBundleIdentifier = "com.veltrane.halvex.gui";

// The home directory from the password database; false when there is no entry.
bool LookUpHome(const std::string& user, bool currentUser, std::string& home)
{
    // The user name is ignored when currentUser is true.
    return currentUser ? RealUserHome(home) : UserHome(user, home);
}

const char* SubpathName(PreferenceSubpath subpath)
{
    switch (subpath) {
    case PREFERENCE_SUBPATH_VPN: return "vpn";
    case PREFERENCE_SUBPATH_TRELLISPOSTURE: return "trellisposture";
    case PREFERENCE_SUBPATH_UI: return "ui";
    // PREFERENCE_SUBPATH_NONE lands here too; null tells GetUserDataPath to add no subfolder.
    default: return nullptr;
    }
}
} // namespace

// The slash added here lets the getters append names directly.
CStoragePath::CStoragePath(long& result) : m_installRoot(HvxInstallRoot() + "/") { result = 0; }

long CStoragePath::CreateSingletonInstance(CStoragePath*& instance)
{
    // The catalogue finds its folders through these paths from now on.
    MsgCatalogConfig::Register();
    // Held across both the check and the registration, so two threads cannot each find no instance
    // and make one.
    CManualLockGuard guard(sm_instanceLock);
    if (!isFree()) {
        instance = acquireInstance();
        return 0;
    }
    long result = 0;
    instance = new CStoragePath(result);
    registerInstance(instance);
    return 0;
}

std::string CStoragePath::GetMainPath(long, bool) const { return m_installRoot; }

std::string CStoragePath::GetBinariesPath(long) const { return m_installRoot + "bin/"; }

std::string CStoragePath::GetLibrariesPath(long) const { return m_installRoot + "/lib"; }

std::string CStoragePath::GetVpnGlobalDataPath() const { return m_installRoot + "vpn" + "/"; }

std::string CStoragePath::GetVpnProfilesPath(VPN_TUNNEL_SCOPE scope) const
{
    // Scopes other than management share the parent folder, so the management profiles sit one
    // level below the others, in "vpn/profile/mgmttun".
    return GetVpnGlobalDataPath() +
           (scope == VPN_TUNNEL_SCOPE_MANAGEMENT ? "profile/mgmttun" : "profile");
}

std::string CStoragePath::GetPhoneHomeDataPath() const
{
    return m_installRoot + "CustomerExperienceFeedback" + "/" + "moduledata";
}

std::string CStoragePath::GetUserProgramDataPath(const std::string& user) const
{
    std::string home;
    if (!LookUpHome(user, user.empty(), home)) {
        HVX_LOG_DEBUG('W', "Error retrieving user pswd struct.");
        // Still usable as a prefix: GetUserDataPath turns it into "./.vpn/", which is relative to
        // the working directory.
        return "./";
    }
    return home + "/";
}

std::string CStoragePath::GetUserDataPath(PreferenceSubpath subpath, const std::string& user, bool legacy) const
{
    std::string path = GetUserProgramDataPath(user);
    const char* name = SubpathName(subpath);
    // With home "/home/user" and the VPN subpath this gives "/home/user/.vpn/"; legacy leaves it
    // at "/home/user/".
    if (!legacy && name != nullptr)
        path += std::string(".") + name + "/";
    return path;
}

std::string CStoragePath::GetPreferencePath(bool userScope, PreferenceSubpath subpath, const std::string& user,
                                            bool legacy) const
{
    // Global scope ignores subpath, user and legacy.
    return userScope ? GetUserDataPath(subpath, user, legacy) : GetVpnGlobalDataPath();
}

std::string CStoragePath::GetUIResourcesPath() const
{
    const std::string fallback = kUIResourcesFallback;
    auto_cfref<CFStringRef> identifier(CFStringCreateWithCString(nullptr, kUIBundleIdentifier, kCFStringEncodingUTF8));
    // A Get call hands out a borrowed reference, so the bundle is not released here, while the URL
    // copied below is owned and released by auto_cfref.
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(identifier.get());
    if (bundle == nullptr) {
        HVX_LOG_DEBUG('W', "CFBundleGetBundleWithIdentifier returned NULL");
        return fallback;
    }
    auto_cfref<CFURLRef> url(CFBundleCopyResourcesDirectoryURL(bundle));
    if (url.get() == nullptr) {
        HVX_LOG_DEBUG('W', "CFBundleCopyResourcesDirectoryURL returned NULL");
        return fallback;
    }
    UInt8 buffer[1024] = {};
    // True asks for an absolute path; the call fails if the result does not fit the buffer.
    if (!CFURLGetFileSystemRepresentation(url.get(), true, buffer, sizeof(buffer))) {
        HVX_LOG_DEBUG('W', "CFURLGetFileSystemRepresentation returned false");
        return fallback;
    }
    std::string path(reinterpret_cast<const char*>(buffer));
    if (path.empty()) {
        HVX_LOG_DEBUG('W', "CFURLGetFileSystemRepresentation returned empty file path");
        return fallback;
    }
    if (path.back() != '/')
        path += "/";
    return path;
}

std::string CStoragePath::GetUILogPath() const
{
    // HOME only has to exist; its value is not used, since the path is built from the looked-up
    // home directory.
    if (std::getenv("HOME") == nullptr) {
        HVX_LOG_DEBUG('W', "Error retrieving user home.");
        return std::string();
    }
    std::string home;
    if (!LookUpHome(std::string(), true, home)) {
        HVX_LOG_DEBUG('W', "Error retrieving user pswd struct.");
        return std::string();
    }
    std::printf("Home directory is %s\n", home.c_str());
    return home + "/" + ".veltrane/vpn/log/";
}

long CStoragePath::GetOSTempPath(std::string& path, unsigned long maxLength) const
{
    path = "/tmp/";
    // The path is set even when it is too long. The length leaves out the terminator: "/tmp/"
    // counts 5, so a maxLength of 5 passes and 4 fails.
    return maxLength < path.length() ? CSTORAGEPATH_ERROR_TEMPPATH_TOO_BIG : 0;
}
