#pragma once
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "config/IPreferenceUpdateCB.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceBase.h"
#include "config/PreferenceInfo.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CManualLock.h"
#include "foundation/ResultCodes.h"
#include "ipc/IpcMessageIds.h"
#include "net/CIPAddr.h"
#include "net/CNetworkList.h"
#include "net/CProtocolTranslator.h"

HVX_DECLARE_COMMON_CODES(PREFERENCEMGR);
constexpr long PREFERENCEMGR_ERROR_NO_INSTANCE = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0A);
constexpr long PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0B);
constexpr long PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0C);
constexpr long PREFERENCEMGR_ERROR_NO_USER = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0D);
constexpr long PREFERENCEMGR_ERROR_NOT_IN_PRIVILEGED_MODE = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0E);
constexpr long PREFERENCEMGR_ERROR_NOT_ALLOWED = MakeResultCode(FACILITY_PREFERENCEMGR, 0x0F);
constexpr long PREFERENCEMGR_ERROR_LOCAL_POLICY_LOAD_FAILED = MakeResultCode(FACILITY_PREFERENCEMGR, 0x10);
constexpr long PREFERENCEMGR_ERROR_DUPLICATE_CB_IFC = MakeResultCode(FACILITY_PREFERENCEMGR, 0x11);
constexpr long PREFERENCEMGR_ERROR_GET_LOCAL_POLICY_LOCATION_FAILED = MakeResultCode(FACILITY_PREFERENCEMGR, 0x12);
constexpr long PREFERENCEMGR_ERROR_UNKNOWN = MakeResultCode(FACILITY_PREFERENCEMGR, 0x13);

class XmlLocalPXPolMgr;

class PreferenceMgr;

// The profile manager with a hold of the preference manager's lock: while it
// lives no load reloads or replaces the profiles. Keep it briefly; while
// holding it neither load nor add or remove listeners (the listener lock
// comes before the manager lock). It keeps the preference manager acquired,
// so the manager outlives the hold even when the caller's own reference was
// the last; the reference is given back after the lock.
class ProfileMgrLease {
public:
    ProfileMgrLease() = default;
    ProfileMgrLease(ProfileMgrLease&& other) noexcept
        : m_owner(std::move(other.m_owner)), m_hold(std::move(other.m_hold)),
          m_profileMgr(std::exchange(other.m_profileMgr, nullptr))
    {
    }
    // The old hold is let go before the old reference is given back.
    ProfileMgrLease& operator=(ProfileMgrLease&& other) noexcept
    {
        if (this != &other) {
            m_profileMgr = std::exchange(other.m_profileMgr, nullptr);
            m_hold = std::move(other.m_hold);
            m_owner = std::move(other.m_owner);
        }
        return *this;
    }
    ProfileMgr* get() const { return m_profileMgr; }
    ProfileMgr* operator->() const { return m_profileMgr; }
    explicit operator bool() const { return m_profileMgr != nullptr; }

private:
    friend class PreferenceMgr;
    struct ReleaseInstance {
        void operator()(PreferenceMgr* instance) const;
    };
    // Declared first, so destroyed after the hold is let go.
    std::unique_ptr<PreferenceMgr, ReleaseInstance> m_owner;
    std::unique_lock<CManualLock> m_hold;
    ProfileMgr* m_profileMgr = nullptr;
};

// The process-wide preferences: for one tunnel scope and one selected profile,
// the profile layer overlaid by the global preference file and then the user
// preference file, where the profile lets the user control a preference.
// Owns the profile manager, holds the local policy manager, writes user changes
// back and tells listeners after every load.
//
// Locks, always in this order: listener lock, manager lock, a file's own lock.
// Listeners are called without the manager lock. Values are handed out as
// copies or shared owners, so nothing a caller holds dies at the next load.
class PreferenceMgr : public CRefCountedSingleton<PreferenceMgr> {
public:
    // The user name or profile passed when there is none.
    static const std::string EmptyString;
    static const std::string MgmtTunnelProfileName; // "VpnMgmtTunProfile.xml"

    // Refuses with PREFERENCEMGR_ERROR_ALREADY_INITIALIZED (out null) while an
    // instance exists. Unless deferLoad, loads at once; a failed load is
    // returned and the instance stays registered.
    static long createSingletonInstance(PreferenceMgr*& out, bool privileged, IPreferenceUpdateCB* listener,
                                        VPN_TUNNEL_SCOPE scope, bool deferLoad,
                                        const std::weak_ptr<IProfilesCB>& callback);

    PreferenceMgr(const std::weak_ptr<IProfilesCB>& callback, bool privileged, IPreferenceUpdateCB* listener,
                  VPN_TUNNEL_SCOPE scope);
    PreferenceMgr(const PreferenceMgr&) = delete;
    PreferenceMgr& operator=(const PreferenceMgr&) = delete;

    long AddPreferenceUpdateCB(IPreferenceUpdateCB* listener);
    long RemovePreferenceUpdateCB(IPreferenceUpdateCB* listener);

    // user: whose user file (empty: the current user); profile: the selected
    // profile (empty: the merged settings of all profiles).
    long loadPreferences(const std::string& user, const std::string& profile, bool force, VPN_TUNNEL_SCOPE scope,
                         ProfileMgr::PROFILE_MONITOR_ACTION action);
    long loadPreferencesForHost(const std::string& host, VPN_TUNNEL_SCOPE scope);
    long reloadLocalPolicy();

    // A copy of the effective node (user file, else global file, else profile).
    long getPreference(PreferenceId id, std::shared_ptr<const Preference>& out);
    long getPreferenceValue(PreferenceId id, std::string& value);
    // The preferences the user may change, with their effective values, in the
    // profile's order.
    long getPreferenceInfo(PreferenceScope scope, PreferenceInfo& out);
    // Scope 0 the user file, 1 the global file (null before the first load).
    // A later load replaces the manager's file but not the one handed out; its
    // pending tree belongs to the manager, which changes it under its lock.
    long getParsedPreferenceFile(PreferenceScope scope, std::shared_ptr<UserPreferences>& out);
    long getProfileMgr(ProfileMgrLease& out);
    std::string getCurrentProfile();
    void setCurrentProfile(const std::string& path);
    static std::string getFileNameNoPath(const std::string& path);
    VPN_TUNNEL_SCOPE getTunnelScope();
    bool IsPrefStoredControllablePref(PreferenceId id);
    long getAutomaticPreferenceValue(PreferenceScope scope, AutoPreferenceId id, std::string& value);
    long setAutomaticPreferenceValue(PreferenceScope scope, AutoPreferenceId id, const std::string& value);

    long getLocalPolicyInfo(LocalPXPolicyInfo& info);
    long GetLocalPolicyLocation(std::string& folder, std::string& file);
    bool FipsModeModifiedOnDisk();
    std::string GetAdministrativeDomain();

    long GetSupportedIPProtocols(ADDR_FAMILY& primary, ADDR_FAMILY& secondary, bool& ipv6OnlyOverridden,
                                 bool& ipv6Overridden);
    void GetAlwaysOnPreferences(bool& failOpen, bool& applyLastRules, bool& allowRemediation,
                                unsigned long& remediationTimeout, std::list<std::string>& allowedHostNames,
                                CNetworkList& allowedNetworks);
    std::list<std::string> GetCertificatePins(const std::string& address, ConnectProtocolType protocol);

    // Changes the in-memory value; savePreferences writes it.
    long updatePreference(PreferenceId id, const std::string& value, bool force);
    long savePreferences(PreferenceScope scope);

private:
    friend class CRefCountedSingleton<PreferenceMgr>;
    ~PreferenceMgr();

    // profilesRead: the caller has just reread the profiles; they are not read again.
    long load(const std::string& user, const std::string& profile, bool force, VPN_TUNNEL_SCOPE scope,
              ProfileMgr::PROFILE_MONITOR_ACTION action, bool profilesRead);
    long loadLocked(const std::string& user, const std::string& profile, bool force, VPN_TUNNEL_SCOPE scope,
                    ProfileMgr::PROFILE_MONITOR_ACTION action, bool profilesRead, bool& reloaded);
    void replaceProfileMgr(VPN_TUNNEL_SCOPE scope, ProfileMgr::PROFILE_MONITOR_ACTION action);
    long mergePreferences(const PreferenceInfo& profileSet, PreferenceInfo& fileSet, PreferenceScope scope);
    void copyScopeTwoValuesToGlobal();
    // The effective node itself; call with the manager lock held.
    long findEffective(PreferenceId id, Preference*& out);
    long setStoredValue(Preference& node, const std::string& value);
    long addToFile(PreferenceScope scope, const Preference& profileNode, const std::string& value);
    // The user (0) or global (1) file; null when not loaded.
    std::shared_ptr<UserPreferences> fileOf(PreferenceScope scope);
    long ensureLocalPolicyMgr();
    void invokePreferenceUpdateCBs();
    void logPreferences();
    void copyLegacyFileIfNewFileUnavailable() const;

    std::weak_ptr<IProfilesCB> m_profilesCB;
    std::unique_ptr<ProfileMgr> m_profileMgr;
    // The profile layer of the last load, the manager's own copy so that a
    // reread of the profiles never pulls nodes from under a reader.
    std::unique_ptr<PreferenceInfo> m_profileSet;
    std::shared_ptr<UserPreferences> m_globalFile;
    std::shared_ptr<UserPreferences> m_userFile;
    std::set<IPreferenceUpdateCB*> m_listeners;
    XmlLocalPXPolMgr* m_localPolicyMgr = nullptr;
    bool m_privileged;
    VPN_TUNNEL_SCOPE m_tunnelScope;
    std::string m_userName;
    std::string m_currentProfile;
    // Profiles reread by loadPreferencesForHost that no load has merged yet.
    bool m_profilesChangedUnmerged = false;
    CManualLock m_lock;
    CManualLock m_listenerLock;
};
