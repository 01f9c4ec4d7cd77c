#pragma once
#include <string>

#include "foundation/CInstanceSmartPtr.h"
#include "ipc/IpcMessageIds.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(CSTORAGEPATH);
constexpr long CSTORAGEPATH_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_CSTORAGEPATH, 10);
constexpr long CSTORAGEPATH_ERROR_TEMPPATH_TOO_BIG = MakeResultCode(FACILITY_CSTORAGEPATH, 12);

// The per-user subfolder of a preference path; any other value means none.
enum PreferenceSubpath : uint32_t {
    PREFERENCE_SUBPATH_NONE = 0,
    PREFERENCE_SUBPATH_VPN = 1,            // ".vpn"
    PREFERENCE_SUBPATH_TRELLISPOSTURE = 2, // ".trellisposture", the posture module's
    PREFERENCE_SUBPATH_UI = 3,             // ".ui", the graphical client's
};

// Where the system's files live: the install root "/opt/veltrane/halvex/" and
// its folders, the per-user folders under a home directory, the graphical
// client's resources, and the temporary folder. A reference-counted process
// singleton; users hold it through CInstanceSmartPtr<CStoragePath>. Paths are
// joined by plain concatenation, exactly as they always have been.
class CStoragePath : public CRefCountedSingleton<CStoragePath> {
public:
    explicit CStoragePath(long& result);
    ~CStoragePath() = default;
    CStoragePath(const CStoragePath&) = delete;
    CStoragePath& operator=(const CStoragePath&) = delete;

    // Hands out one more acquisition of the existing instance when there is
    // one, else makes and registers it. Always 0.
    static long CreateSingletonInstance(CStoragePath*& instance);

    std::string GetMainPath(long = 0, bool = false) const;
    std::string GetBinariesPath(long = 0) const;
    // The doubled separator is the path as it has always been built.
    std::string GetLibrariesPath(long = 0) const;
    std::string GetVpnGlobalDataPath() const;
    // No separator at the end.
    std::string GetVpnProfilesPath(VPN_TUNNEL_SCOPE scope) const;
    std::string GetPhoneHomeDataPath() const;
    // The home directory of user (the current user when empty) with "/";
    // "./" when the password database has no entry.
    std::string GetUserProgramDataPath(const std::string& user) const;
    std::string GetUserDataPath(PreferenceSubpath subpath, const std::string& user, bool legacy) const;
    std::string GetPreferencePath(bool userScope, PreferenceSubpath subpath, const std::string& user,
                                  bool legacy) const;
    std::string GetUIResourcesPath() const;
    std::string GetUILogPath() const;
    long GetOSTempPath(std::string& path, unsigned long maxLength) const;

private:
    std::string m_installRoot;
};
