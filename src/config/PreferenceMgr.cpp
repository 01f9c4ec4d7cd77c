/*
 * Answers what value a preference has now by layering three sources: the user's file, then the
 * global file, then a copy of the current profile's set. A load builds the three in the opposite
 * order, removes from the files what the profile does not leave to the user, and then lets
 * listeners override single values. Changes go into the in-memory trees and reach disk only
 * through savePreferences. Two locks guard the state: the listener lock is taken before the
 * manager lock, so listeners and full loads are run with the manager lock released. The manager
 * lock is taken again by nested calls on the same thread, so it has to stay recursive.
 */
#include "config/PreferenceMgr.h"

#include <cstdlib>
#include <map>
#include <vector>

#include "config/CInstalledManifestInfo.h"
#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/Preference.h"
#include "config/PublicProxyPreferences.h"
#include "config/XmlLocalPXPolMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/CStringUtils.h"
#include "foundation/FileTests.h"
#include "foundation/FileUtility.h"
#include "net/CIPAddrUtil.h"
#include "net/CIPv6Util.h"
#include "net/CURIUtility.h"

// Passed as both user and profile in the load calls, where empty means that none was named: the
// current user, and the default preferences.
const std::string PreferenceMgr::EmptyString;
// A bare file name without a folder, the same form that m_currentProfile keeps.
const std::string PreferenceMgr::MgmtTunnelProfileName = "VpnMgmtTunProfile.xml";

namespace {

const char* const kUserFileName = ".pellion";
const char* const kGlobalNotLoaded = "Global preferences have not been loaded.";
const char* const kUserNotLoaded = "User preferences have not been loaded.";
const char* const kProfileNotLoaded = "Profile preferences have not been loaded.";
// Only the first items of "AllowedHosts" are looked at.
const size_t kMaxAllowedHosts = 500;

std::string NameOf(PreferenceId id) { return PreferenceBase::getPreferenceNameFromId(id); }

// Every preference valid on this platform, in ascending id order.
std::vector<PreferenceId> ValidIds()
{
    std::vector<PreferenceId> ids;
    // PREF_UNKNOWN is the end of the range and is itself left out. Ids not valid here are skipped,
    // so the result is ascending but may have gaps.
    for (uint32_t raw = 0; raw < PREF_UNKNOWN; ++raw)
        if (PreferenceBase::isValidPreference(static_cast<PreferenceId>(raw)))
            ids.push_back(static_cast<PreferenceId>(raw));
    return ids;
}

// Looks in the pending tree, so a value set by updatePreference is found before it has been saved.
// The tree keeps ownership of the node: the pointer must not be used after the manager lock is
// released or the file is replaced.
bool Holds(const std::shared_ptr<UserPreferences>& file, PreferenceId id, Preference*& node)
{
    node = nullptr;
    if (file == nullptr)
        return false;
    PreferenceInfo* tree = file->getPendingPreferences();
    return tree != nullptr && tree->getPreference(id, node) && node != nullptr;
}

} // namespace

// ---------------------------------------------------------------- lifetime

long PreferenceMgr::createSingletonInstance(PreferenceMgr*& out, bool privileged, IPreferenceUpdateCB* listener,
                                            VPN_TUNNEL_SCOPE scope, bool deferLoad,
                                            const std::weak_ptr<IProfilesCB>& callback)
{
    out = nullptr;
    PreferenceMgr* created = nullptr;
    {
        // The test for an existing instance and the registration of the new one share one lock, so
        // two threads creating at the same time cannot both succeed.
        CManualLockGuard guard(sm_instanceLock);
        if (!isFree())
            return PREFERENCEMGR_ERROR_ALREADY_INITIALIZED;
        created = new PreferenceMgr(callback, privileged, listener, scope);
        registerInstance(created);
    }
    PublicProxyPreferences::Register();
    // Set before the load starts. A caller that gets a load error therefore still receives an
    // instance in out, and with it the acquisition to give back; out stays null only when an
    // instance already existed.
    out = created;
    if (deferLoad)
        return PREFERENCEMGR_SUCCESS;
    // The creator holds the one acquisition, so loading outside the class lock
    // is safe and keeps that lock out of the listener calls.
    const std::string& profile = scope == VPN_TUNNEL_SCOPE_MANAGEMENT ? MgmtTunnelProfileName : EmptyString;
    // No force is needed on a fresh instance: it has no profile manager yet, and that alone sends
    // loadLocked into a full load.
    const long result = created->loadPreferences(EmptyString, profile, false, scope, ProfileMgr::NONE);
    if (result != PREFERENCEMGR_SUCCESS)
        HVX_LOG_ERROR("PreferenceMgr::loadPreferences", result);
    return result;
}

// Loads nothing itself, which is what lets createSingletonInstance offer a deferred load. Until
// the first load the file and profile pointers are null and the read methods answer that
// preferences are not loaded.
PreferenceMgr::PreferenceMgr(const std::weak_ptr<IProfilesCB>& callback, bool privileged,
                             IPreferenceUpdateCB* listener, VPN_TUNNEL_SCOPE scope)
    : m_profilesCB(callback), m_privileged(privileged), m_tunnelScope(scope)
{
    // A null listener is allowed here, unlike in AddPreferenceUpdateCB. No listener lock is needed
    // because the object is registered only after the constructor has returned.
    if (listener != nullptr)
        m_listeners.insert(listener);
    // Done here so that the copied file is in place before any load looks for it.
    if (!CInstalledManifestInfo::IsInstalledVersionDravikOrEarlier())
        copyLegacyFileIfNewFileUnavailable();
}

PreferenceMgr::~PreferenceMgr()
{
    CManualLockGuard guard(m_lock);
    m_profileSet.reset();
    m_profileMgr.reset();
    // Callers of getParsedPreferenceFile share ownership of the file objects, so this drops the
    // manager's share and an object may live on with such a caller.
    m_globalFile.reset();
    m_userFile.reset();
    // The policy manager is a shared singleton. The acquisition taken in ensureLocalPolicyMgr is
    // given back; the object is not deleted here.
    if (m_localPolicyMgr != nullptr)
        m_localPolicyMgr->releaseInstance();
    m_localPolicyMgr = nullptr;
}

void PreferenceMgr::copyLegacyFileIfNewFileUnavailable() const
{
    // Both folders are absolute or empty (no home, no storage paths).
    const std::string folder = UserPreferences::getPreferenceDir(PREF_SCOPE_USER, EmptyString, false);
    const std::string legacyFolder = UserPreferences::getPreferenceDir(PREF_SCOPE_USER, EmptyString, true);
    if (folder.empty() || legacyFolder.empty())
        return;
    // The name is appended without a separator, so getPreferenceDir has to return the folder with
    // its trailing one.
    const std::string target = folder + kUserFileName;
    const std::string legacy = legacyFolder + kUserFileName;
    // A file in the new place is left alone, so the user's newer settings are not replaced by
    // older ones. With no legacy file there is nothing to do.
    if (fileExists(target) || !fileExists(legacy))
        return;
    // Failures here and in the copy are only logged: the constructor goes on and the first load
    // works with whatever file is there.
    if (!MakeSureDirectoryPathExists(folder.c_str()))
        HVX_LOG_DEBUG('W', "Failed to create the directory: %s", folder.c_str());
    if (!FileCopy(legacy, target, false))
        HVX_LOG_DEBUG('W', "Failed to copy the file from %s to %s", legacy.c_str(), target.c_str());
}

// ---------------------------------------------------------------- listeners

long PreferenceMgr::AddPreferenceUpdateCB(IPreferenceUpdateCB* listener)
{
    // The set stores the raw pointer and does not own it, so a listener has to be removed before
    // it is destroyed.
    if (listener == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::AddPreferenceUpdateCB", PREFERENCEMGR_ERROR_BAD_PARAMETER);
        return PREFERENCEMGR_ERROR_BAD_PARAMETER;
    }
    CManualLockGuard guard(m_listenerLock);
    // The set refuses a pointer it already holds. The second registration is reported as an error,
    // and one removal is then enough to stop the calls.
    if (!m_listeners.insert(listener).second) {
        HVX_LOG_ERROR("PreferenceMgr::AddPreferenceUpdateCB", PREFERENCEMGR_ERROR_DUPLICATE_CB_IFC);
        return PREFERENCEMGR_ERROR_DUPLICATE_CB_IFC;
    }
    return PREFERENCEMGR_SUCCESS;
}

long PreferenceMgr::RemovePreferenceUpdateCB(IPreferenceUpdateCB* listener)
{
    if (listener == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::RemovePreferenceUpdateCB", PREFERENCEMGR_ERROR_BAD_PARAMETER);
        return PREFERENCEMGR_ERROR_BAD_PARAMETER;
    }
    // invokePreferenceUpdateCBs holds this lock for its whole round. A removal from another thread
    // waits for that round, so when it returns no call to the listener is running. A removal from
    // inside a callback goes through at once, and the round skips the listener from then on.
    CManualLockGuard guard(m_listenerLock);
    // Removing a listener that was not registered changes nothing and still counts as success.
    m_listeners.erase(listener);
    return PREFERENCEMGR_SUCCESS;
}

// Offers each valid preference to the listeners. The first that claims it may replace the
// effective value, and when all ids are done the remaining listeners are told that loading is
// complete. Must be called without the manager lock: this method takes the listener lock first,
// and the opposite order in another thread could deadlock. Listeners are walked in the order of
// the pointer set, not of registration, so which of two claimants wins does not depend on who came
// first.
void PreferenceMgr::invokePreferenceUpdateCBs()
{
    CManualLockGuard listenerGuard(m_listenerLock);
    if (m_listeners.empty()) {
        HVX_LOG_DEBUG('W', "Callback interface address set is empty.");
        return;
    }
    // A listener may add or remove listeners from its callbacks (same thread,
    // the lock is recursive): walk a copy and skip the ones gone meanwhile.
    const std::set<IPreferenceUpdateCB*> listeners = m_listeners;
    for (const PreferenceId id : ValidIds()) {
        IPreferenceUpdateCB* owner = nullptr;
        for (IPreferenceUpdateCB* listener : listeners) {
            // Covers a listener removed by a callback earlier in this round, whose pointer may
            // already be dangling. One that was added meanwhile is not in the copy and first takes
            // part in the next round.
            if (m_listeners.count(listener) == 0)
                continue;
            if (listener->IsPreferenceOverridable(id)) {
                owner = listener;
                break;
            }
        }
        if (owner == nullptr)
            continue;
        std::string old;
        {
            CManualLockGuard guard(m_lock);
            Preference* node = nullptr;
            const long result = findEffective(id, node);
            // An id that no layer holds is an ordinary case, so it is skipped without a log entry;
            // other results are logged.
            if (result == PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND)
                continue;
            if (result != PREFERENCEMGR_SUCCESS) {
                HVX_LOG_RC('E', "PreferenceMgr::getPreference", result, "%s", NameOf(id).c_str());
                continue;
            }
            // Copied while the lock is held, because the node may be gone once the lock is
            // released.
            old = node->getPreferenceValue();
        }
        // The listener runs without the manager lock: it may call back in.
        std::string value = old;
        bool changed = false;
        owner->OverridePreferenceValue(id, value, changed);
        if (!changed)
            continue;
        CManualLockGuard guard(m_lock);
        Preference* node = nullptr;
        // Looked up again: while the listener ran without the lock, a reload may have replaced the
        // trees and deleted the earlier node.
        if (findEffective(id, node) != PREFERENCEMGR_SUCCESS)
            continue;
        if (node->setPreferenceValue(value))
            HVX_LOG_DEBUG('I', "Overrided value for preference %s (from %s to %s)", NameOf(id).c_str(), old.c_str(),
                          value.c_str());
        else
            HVX_LOG_DEBUG('E', "Failed to override value for preference %s (from %s to %s)", NameOf(id).c_str(),
                          old.c_str(), value.c_str());
    }
    // Sent only after every override has been applied, so a listener that reads preferences from
    // this callback sees the final values. Listeners that claimed no preference are told as well.
    for (IPreferenceUpdateCB* listener : listeners)
        if (m_listeners.count(listener) != 0)
            listener->OnLoadPreferencesComplete();
}

// ---------------------------------------------------------------- loading

long PreferenceMgr::loadPreferences(const std::string& user, const std::string& profile, bool force,
                                    VPN_TUNNEL_SCOPE scope, ProfileMgr::PROFILE_MONITOR_ACTION action)
{
    // The last argument says that nobody has just read the profiles, so the load reads them itself
    // if it needs to.
    return load(user, profile, force, scope, action, false);
}

// Splits a load in two: the trees are rebuilt under the manager lock, then the listeners are
// called and the result is logged without it. The log comes last so that it shows the overridden
// values.
long PreferenceMgr::load(const std::string& user, const std::string& profile, bool force, VPN_TUNNEL_SCOPE scope,
                         ProfileMgr::PROFILE_MONITOR_ACTION action, bool profilesRead)
{
    bool reloaded = false;
    long result;
    {
        CManualLockGuard guard(m_lock);
        result = loadLocked(user, profile, force, scope, action, profilesRead, reloaded);
    }
    // When nothing was rebuilt the nodes still carry the overrides of the earlier round, so the
    // listeners are not asked again.
    if (result != PREFERENCEMGR_SUCCESS || !reloaded)
        return result;
    invokePreferenceUpdateCBs();
    logPreferences();
    return PREFERENCEMGR_SUCCESS;
}

// The caller must hold the manager lock. A ProfileMgrLease holds that same lock, so no other
// thread can be using the old manager while it is destroyed here.
void PreferenceMgr::replaceProfileMgr(VPN_TUNNEL_SCOPE scope, ProfileMgr::PROFILE_MONITOR_ACTION action)
{
    m_tunnelScope = scope;
    // Destroys the old manager before the new one is built. The assignment alone would construct
    // the new one first, and both would exist for a moment.
    m_profileMgr.reset();
    m_profileMgr = std::make_unique<ProfileMgr>(m_profilesCB, scope, action);
    // Records that m_profileSet no longer matches the manager. After loadPreferencesForHost has
    // replaced the manager, scope, profile name and user can all look unchanged to loadLocked, and
    // only this flag makes it rebuild the set.
    m_profilesChangedUnmerged = true;
}

// Rebuilds the profile set and both files; the caller holds the manager lock. It returns early
// when nothing relevant changed, and then leaves reloaded false although the result is success.
// The order is fixed: the profile set has to exist before the files, because it decides which of
// their entries are kept.
long PreferenceMgr::loadLocked(const std::string& user, const std::string& profile, bool force,
                               VPN_TUNNEL_SCOPE scope, ProfileMgr::PROFILE_MONITOR_ACTION action, bool profilesRead,
                               bool& reloaded)
{
    reloaded = false;
    if (m_profileMgr == nullptr || m_tunnelScope != scope) {
        replaceProfileMgr(scope, action);
    } else {
        // Default preferences are in use and are asked for again: this returns without even
        // reading the profile folder.
        if (!force && m_currentProfile.empty() && profile.empty() && !m_profilesChangedUnmerged) {
            CAppLog::LogMessage(MID_QRNAPI_I_LOADING_DEFAULT_PREFERENCES);
            return PREFERENCEMGR_SUCCESS;
        }
        // A change found by that reading is in m_profilesChangedUnmerged.
        bool changed = false;
        if (const long result = profilesRead ? 0 : m_profileMgr->loadProfiles(changed, action); result != 0) {
            HVX_LOG_ERROR("ProfileMgr::loadProfiles", result);
            return result;
        }
        // Same profile, same user and no change on disk or still pending, so the present trees
        // stay. Profiles are compared by file name: a request for "/a/Corp.xml" matches a stored
        // "Corp.xml".
        if (!force && !changed && !m_profilesChangedUnmerged && m_currentProfile == getFileNameNoPath(profile) &&
            m_userName == user)
            return PREFERENCEMGR_SUCCESS;
        if (!profile.empty())
            CAppLog::LogMessage(MID_QRNAPI_I_LOADING_PREFERENCES_FOR_USER_FROM_PROFILE,
                                user.empty() ? "the current user" : user.c_str(), profile.c_str());
        else
            CAppLog::LogMessage(MID_QRNAPI_I_LOADING_DEFAULT_PREFERENCES);
    }
    // Every path that reaches this line rebuilds the set, so the pending change is taken care of
    // from here on.
    m_profilesChangedUnmerged = false;
    m_currentProfile = getFileNameNoPath(profile);
    m_userName = user;

    HostInitSettings* settings = m_profileMgr->getHostInitSettings(m_currentProfile, true);
    PreferenceInfo* source = settings != nullptr ? settings->getPreferenceInfo() : nullptr;
    // Dropping the set makes findEffective fail for ids that the files do not hold, where it would
    // otherwise answer with values of the previous profile.
    if (source == nullptr) {
        m_profileSet.reset();
        HVX_LOG_RC('E', "ProfileMgr::getHostInitSettings", PREFERENCEMGR_ERROR_UNEXPECTED, "%s",
                   m_currentProfile.c_str());
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    // A copy of its own, because listener overrides are written into these nodes and must not
    // alter the settings kept by the profile manager.
    m_profileSet = std::make_unique<PreferenceInfo>(*source);

    LocalPXPolicyInfo policy;
    // A policy that cannot be obtained does not stop the load. The restrictions are then those of
    // a reset policy object.
    if (const long result = getLocalPolicyInfo(policy); result != PREFERENCEMGR_SUCCESS) {
        HVX_LOG_RC('W', "PreferenceMgr::getLocalPolicyInfo", result, nullptr);
        policy.Reset();
    }
    const std::vector<bool> restrictions = policy.RestrictPrefCaching();

    // Whoever still holds the previous file object keeps it, but it is detached: changes made to
    // it no longer reach the manager.
    m_globalFile.reset();
    m_globalFile = std::make_shared<UserPreferences>(PREF_SCOPE_GLOBAL, restrictions, EmptyString);
    if (const long result = mergePreferences(*m_profileSet, *m_globalFile->getPendingPreferences(), PREF_SCOPE_GLOBAL);
        result != PREFERENCEMGR_SUCCESS) {
        HVX_LOG_ERROR("PreferenceMgr::mergePreferences", result);
        return result;
    }

    m_userFile.reset();
    // A privileged run without a user name has no user whose file could be read. m_userFile then
    // stays null, lookups go on to the global file, and addToFile treats the missing file as
    // nothing to do.
    if (!(m_privileged && m_userName.empty())) {
        m_userFile = std::make_shared<UserPreferences>(PREF_SCOPE_USER, restrictions, m_userName);
        if (const long result = mergePreferences(*m_profileSet, *m_userFile->getPendingPreferences(), PREF_SCOPE_USER);
            result != PREFERENCEMGR_SUCCESS) {
            HVX_LOG_ERROR("PreferenceMgr::mergePreferences", result);
            return result;
        }
        // Runs after both files have been pruned, so a user value that the profile does not permit
        // cannot get into the global tree.
        copyScopeTwoValuesToGlobal();
    }
    // Set last, so that a load that failed half way does not trigger the listeners.
    reloaded = true;
    return PREFERENCEMGR_SUCCESS;
}

// Only removes, copying no values: an entry that the profile does not leave to the user is taken
// out of the file's tree, and lookups then fall through to the profile. If the file says "true"
// and the profile fixes "false", the node goes and findEffective returns "false". Entries unknown
// to the profile set are not touched.
long PreferenceMgr::mergePreferences(const PreferenceInfo& profileSet, PreferenceInfo& fileSet,
                                     PreferenceScope /*scope*/)
{
    for (Preference* profileNode : profileSet.getAllPreferences()) {
        const PreferenceId id = profileNode->getPreferenceId();
        Preference* fileNode = nullptr;
        // Removing a parent also deletes its descendants, so a later id in this loop may already
        // be gone. That is not an error; the lookup fails and the loop goes on.
        if (!fileSet.getPreference(id, fileNode) || profileNode->getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE))
            continue;
        if (!fileSet.removeAndDeletePreference(id, false)) {
            HVX_LOG_RC('E', "PreferenceInfo::removeAndDeletePreference", PREFERENCEMGR_ERROR_UNEXPECTED, "%s",
                       NameOf(id).c_str());
            return PREFERENCEMGR_ERROR_UNEXPECTED;
        }
    }
    return PREFERENCEMGR_SUCCESS;
}

// Works in one direction and in memory. With "true" in the user's file and "false" in the global
// one, the global node becomes "true"; without a user entry the global "false" stays. The global
// file on disk changes only when savePreferences writes it.
void PreferenceMgr::copyScopeTwoValuesToGlobal()
{
    // A preference kept in either file reads the same in both: the user's.
    for (Preference* globalNode : m_globalFile->getPendingPreferences()->getAllPreferences()) {
        const PreferenceId id = globalNode->getPreferenceId();
        if (PreferenceBase::getPreferenceScopeFromId(id) != PREF_SCOPE_USER_OR_GLOBAL)
            continue;
        Preference* userNode = nullptr;
        if (!Holds(m_userFile, id, userNode))
            continue;
        if (!globalNode->setPreferenceValue(userNode->getPreferenceValue()))
            HVX_LOG_RC('E', "PreferenceInfo::setPreferenceValue", 0, "%s", NameOf(id).c_str());
    }
}

// Finds the profile that belongs to host and loads it for the current user. It works in two steps
// because the load calls listeners and so must start without the manager lock.
long PreferenceMgr::loadPreferencesForHost(const std::string& host, VPN_TUNNEL_SCOPE scope)
{
    std::string profile;
    VPN_TUNNEL_SCOPE tunnelScope;
    {
        CManualLockGuard guard(m_lock);
        // Without a profile manager yet, this is a first load of the scope.
        if (m_profileMgr == nullptr || scope != m_tunnelScope)
            replaceProfileMgr(scope, ProfileMgr::NONE);
        bool changed = false;
        const long result = m_profileMgr->loadProfiles(changed, ProfileMgr::NONE);
        if (result != 0) {
            HVX_LOG_ERROR("ProfileMgr::loadProfiles", result);
            return result;
        }
        // The load below is told not to read the profiles again, so it cannot discover this change
        // itself. Without the flag an unchanged profile name would end the load early with
        // outdated values. The flag is only raised here, so an earlier pending change is not lost.
        if (changed)
            m_profilesChangedUnmerged = true;
        profile = m_profileMgr->getProfileNameFromHost(host);
        tunnelScope = m_tunnelScope;
    }
    // The profiles were just read: the load does not walk their folder again.
    const long result = load(EmptyString, profile, false, tunnelScope, ProfileMgr::NONE, true);
    if (result != PREFERENCEMGR_SUCCESS)
        HVX_LOG_ERROR("PreferenceMgr::loadPreferences", result);
    return result;
}

long PreferenceMgr::reloadLocalPolicy()
{
    std::string user;
    std::string profile;
    VPN_TUNNEL_SCOPE scope;
    {
        CManualLockGuard guard(m_lock);
        // Works only on a policy manager that an earlier call has obtained; it does not create
        // one.
        if (m_localPolicyMgr == nullptr) {
            HVX_LOG_ERROR("PreferenceMgr::reloadLocalPolicy", PREFERENCEMGR_ERROR_NULL_POINTER);
            return PREFERENCEMGR_ERROR_NULL_POINTER;
        }
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_LOCAL_POLICY, 3, "Reloading local policy settings");
        if (const long result = m_localPolicyMgr->LoadLocalPellionPolicy(); result != 0) {
            HVX_LOG_ERROR("XmlLocalPXPolMgr::LoadLocalPellionPolicy", result);
            return PREFERENCEMGR_ERROR_LOCAL_POLICY_LOAD_FAILED;
        }
        // Copied under the lock for the load that follows. That load is forced because user,
        // profile and scope are the same as before: loadLocked would otherwise return early, and
        // the new restrictions would not reach the file objects.
        user = m_userName;
        profile = m_currentProfile;
        scope = m_tunnelScope;
    }
    // Loaded without the manager lock: the listeners it calls take the
    // listener lock, which comes before the manager lock.
    const long result = loadPreferences(user, profile, true, scope, ProfileMgr::NONE);
    if (result != PREFERENCEMGR_SUCCESS)
        HVX_LOG_ERROR("PreferenceMgr::loadPreferences", result);
    return result;
}

// Logs one "name: value" line for each valid id, as findEffective resolves it.
void PreferenceMgr::logPreferences()
{
    // One pass under the lock, appending in place: this runs at every reload.
    std::string lines;
    {
        CManualLockGuard guard(m_lock);
        for (const PreferenceId id : ValidIds()) {
            Preference* node = nullptr;
            const long result = findEffective(id, node);
            // An id that no layer holds is not an error here; it is listed with an empty value.
            if (result != PREFERENCEMGR_SUCCESS && result != PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND)
                HVX_LOG_RC('E', "PreferenceMgr::getPreference", result, "%s", NameOf(id).c_str());
            lines += PreferenceBase::getPreferenceNameFromId(id);
            lines += ": ";
            if (result == PREFERENCEMGR_SUCCESS)
                lines += node->getPreferenceValue();
            lines += '\n';
        }
    }
    // Written after the lock is released, so that logging does not hold up other callers.
    CAppLog::LogMessage(MID_QRNAPI_I_CURRENT_PREFERENCES, lines.c_str());
}

// ---------------------------------------------------------------- reading

long PreferenceMgr::findEffective(PreferenceId id, Preference*& out)
{
    // The caller must hold the manager lock for as long as it uses the node, which stays owned by
    // its tree. The first layer that has the id wins: with "A" in the user's file, "B" in the
    // global one and "C" in the profile the result is "A"; without the user entry it is "B".
    out = nullptr;
    if (Holds(m_userFile, id, out))
        return PREFERENCEMGR_SUCCESS;
    // A missing user file is passed over above, since a privileged run may have none. The global
    // file is created by each completed load, so its absence means that nothing has been loaded.
    if (m_globalFile == nullptr) {
        HVX_LOG_DEBUG('E', "%s", kGlobalNotLoaded);
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    if (Holds(m_globalFile, id, out))
        return PREFERENCEMGR_SUCCESS;
    if (m_profileMgr == nullptr || m_profileSet == nullptr) {
        HVX_LOG_DEBUG('E', "%s", kProfileNotLoaded);
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    if (m_profileSet->getPreference(id, out) && out != nullptr)
        return PREFERENCEMGR_SUCCESS;
    out = nullptr;
    return PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND;
}

// Hands out a copy, so the object stays usable after the lock is released and after a reload, but
// does not follow later changes. On failure out is null.
long PreferenceMgr::getPreference(PreferenceId id, std::shared_ptr<const Preference>& out)
{
    out.reset();
    CManualLockGuard guard(m_lock);
    Preference* node = nullptr;
    const long result = findEffective(id, node);
    if (result == PREFERENCEMGR_SUCCESS)
        out = std::make_shared<const Preference>(*node);
    return result;
}

// On failure value is empty, never the caller's old text. A preference that was not found is
// returned without a log entry, because callers may ask for one that no layer holds.
long PreferenceMgr::getPreferenceValue(PreferenceId id, std::string& value)
{
    value.clear();
    CManualLockGuard guard(m_lock);
    Preference* node = nullptr;
    const long result = findEffective(id, node);
    if (result == PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND)
        return result;
    if (result != PREFERENCEMGR_SUCCESS) {
        HVX_LOG_RC('E', "PreferenceMgr::getPreference", result, "%s", NameOf(id).c_str());
        return result;
    }
    value = node->getPreferenceValue();
    return PREFERENCEMGR_SUCCESS;
}

// Fills out with the effective values of the preferences that the profile marks as available and
// user controllable. The set is not emptied here and holds one node per id, so the caller should
// pass an empty one. After an error it may be partly filled.
long PreferenceMgr::getPreferenceInfo(PreferenceScope scope, PreferenceInfo& out)
{
    CManualLockGuard guard(m_lock);
    if (m_profileMgr == nullptr || m_profileSet == nullptr || m_globalFile == nullptr) {
        HVX_LOG_DEBUG('E', "Profile or global preferences have not been loaded.");
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    out.setPreferencesType(scope);
    out.setPreferenceHeading("Preferences");
    if ((scope == PREF_SCOPE_USER || scope == PREF_SCOPE_USER_OR_GLOBAL) && m_userFile == nullptr && !m_privileged)
        HVX_LOG_DEBUG('W', "%s", kUserNotLoaded);

    // The ids come in ascending order. Since a set never holds a nested node without its parent,
    // this relies on parents having lower ids than their children.
    for (Preference* node : m_profileSet->getAllPreferences()) {
        const PreferenceId id = node->getPreferenceId();
        const PreferenceScope nodeScope = PreferenceBase::getPreferenceScopeFromId(id);
        if (!node->getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE) ||
            !node->getPreferenceAttribute(PREF_ATTR_AVAILABLE))
            continue;
        // A request for user preferences takes those of user scope and those of the combined
        // scope, but not the global ones; a request for the combined scope takes them all.
        if (scope != PREF_SCOPE_USER_OR_GLOBAL && nodeScope != scope && nodeScope != PREF_SCOPE_USER_OR_GLOBAL)
            continue;
        Preference* effective = nullptr;
        if (const long result = findEffective(id, effective); result != PREFERENCEMGR_SUCCESS) {
            HVX_LOG_RC('E', "PreferenceMgr::getPreference", result, "%s", NameOf(id).c_str());
            return result;
        }
        // Stays empty: addNewPreference takes the options from the definition table and needs the
        // argument only for its signature.
        std::map<std::string, std::string> options;
        if (!out.addNewPreference(NameOf(id), effective->getPreferenceValue(), options,
                                  PreferenceInfoBase::EmptyString)) {
            HVX_LOG_DEBUG('E', "Error adding preference %s", NameOf(id).c_str());
            return PREFERENCEMGR_ERROR_UNEXPECTED;
        }
    }
    // The nodes were added by id, so this second pass restores the profile's display order. The
    // position advances only for nodes present in out: if the profile lists A, B, C and B was
    // filtered out, A moves to 0 and C to 1.
    unsigned int position = 0;
    for (Preference* node : m_profileSet->getListPreferences()) {
        Preference* listed = nullptr;
        if (!out.getPreference(node->getPreferenceId(), listed))
            continue;
        // movePreference takes the position by reference and may write to it, so it gets a copy
        // and the counter stays intact.
        unsigned int target = position;
        if (!out.movePreference(listed, target)) {
            HVX_LOG_DEBUG('E', "Error moving preference %s", NameOf(node->getPreferenceId()).c_str());
            return PREFERENCEMGR_ERROR_UNEXPECTED;
        }
        ++position;
    }
    return PREFERENCEMGR_SUCCESS;
}

// Returns the live file object, not a copy. Shared ownership keeps it alive for the caller when a
// reload replaces it.
long PreferenceMgr::getParsedPreferenceFile(PreferenceScope scope, std::shared_ptr<UserPreferences>& out)
{
    out.reset();
    CManualLockGuard guard(m_lock);
    switch (scope) {
    case PREF_SCOPE_USER:
        if (m_userFile == nullptr) {
            HVX_LOG_DEBUG('E', "%s", kUserNotLoaded);
            return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
        }
        out = m_userFile;
        return PREFERENCEMGR_SUCCESS;
    case PREF_SCOPE_GLOBAL:
        // A global file that is not loaded yet gives success with a null out, unlike the user
        // case, so callers have to test the pointer too, as addToFile does.
        out = m_globalFile;
        return PREFERENCEMGR_SUCCESS;
    default:
        HVX_LOG_DEBUG('E', "Unknown preference scope.");
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
}

// Deleter for the lease's owner pointer: it gives the acquisition back and does not delete the
// singleton. unique_ptr calls it only for a non-null pointer.
void ProfileMgrLease::ReleaseInstance::operator()(PreferenceMgr* instance) const
{
    instance->releaseInstance();
}

// Lends out the profile manager together with the manager lock and a reference to the singleton.
// Other threads wait at every method that takes the lock until the lease ends, so it should be
// kept only briefly.
long PreferenceMgr::getProfileMgr(ProfileMgrLease& out)
{
    // Gives up whatever lease the caller's object still holds before a new one is taken.
    out = ProfileMgrLease();
    // Acquired before the lock: a reference is never taken or given back
    // under the manager's lock.
    std::unique_ptr<PreferenceMgr, ProfileMgrLease::ReleaseInstance> owner(acquireInstance());
    std::unique_lock<CManualLock> hold(m_lock);
    if (m_profileMgr == nullptr) {
        // Unlocked before logging, and before owner gives its reference back at the return.
        hold.unlock();
        HVX_LOG_DEBUG('E', "%s", kProfileNotLoaded);
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    // This raw pointer is good only while the lease holds the lock, because a load in another
    // thread may replace the profile manager as soon as the lock is free.
    out.m_profileMgr = m_profileMgr.get();
    out.m_hold = std::move(hold);
    out.m_owner = std::move(owner);
    return PREFERENCEMGR_SUCCESS;
}

std::string PreferenceMgr::getCurrentProfile()
{
    CManualLockGuard guard(m_lock);
    return m_currentProfile;
}

// Records the name and loads nothing: the values in the trees stay as they are. GetCertificatePins
// uses the new name at once.
void PreferenceMgr::setCurrentProfile(const std::string& path)
{
    CManualLockGuard guard(m_lock);
    m_currentProfile = getFileNameNoPath(path);
}

std::string PreferenceMgr::getFileNameNoPath(const std::string& path)
{
    // "/a/Corp.xml" has its last slash at 2, so the text from 3 on is "Corp.xml". A name without a
    // slash comes back unchanged, and a path that ends in one gives an empty string.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

VPN_TUNNEL_SCOPE PreferenceMgr::getTunnelScope()
{
    CManualLockGuard guard(m_lock);
    return m_tunnelScope;
}

// True if either file has an entry, saved or not. A value that comes from the profile alone does
// not count.
bool PreferenceMgr::IsPrefStoredControllablePref(PreferenceId id)
{
    CManualLockGuard guard(m_lock);
    Preference* node = nullptr;
    return Holds(m_userFile, id, node) || Holds(m_globalFile, id, node);
}

// Any scope other than the global one yields the user's file, so callers check the scope first.
// The result is null if that file is not loaded.
std::shared_ptr<UserPreferences> PreferenceMgr::fileOf(PreferenceScope scope)
{
    CManualLockGuard guard(m_lock);
    return scope == PREF_SCOPE_GLOBAL ? m_globalFile : m_userFile;
}

long PreferenceMgr::getAutomaticPreferenceValue(PreferenceScope scope, AutoPreferenceId id, std::string& value)
{
    // Other scopes have no file of their own. They return success and leave value as the caller
    // set it.
    if (scope != PREF_SCOPE_USER && scope != PREF_SCOPE_GLOBAL)
        return PREFERENCEMGR_SUCCESS;
    // The shared pointer keeps the file object alive through the call below, which runs without
    // the manager lock.
    const std::shared_ptr<UserPreferences> file = fileOf(scope);
    if (file == nullptr) {
        HVX_LOG_ERROR("getAutomaticPreferenceValue", PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED);
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    value = file->getAutomaticPreferenceValue(id);
    return PREFERENCEMGR_SUCCESS;
}

long PreferenceMgr::setAutomaticPreferenceValue(PreferenceScope scope, AutoPreferenceId id, const std::string& value)
{
    // Other scopes are ignored and reported as success, as in the getter.
    if (scope != PREF_SCOPE_USER && scope != PREF_SCOPE_GLOBAL)
        return PREFERENCEMGR_SUCCESS;
    const std::shared_ptr<UserPreferences> file = fileOf(scope);
    if (file == nullptr) {
        HVX_LOG_DEBUG('E', "%s", scope == PREF_SCOPE_GLOBAL ? kGlobalNotLoaded : kUserNotLoaded);
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    file->setAutomaticPreferenceValue(id, value);
    return PREFERENCEMGR_SUCCESS;
}

// ---------------------------------------------------------------- local policy

long PreferenceMgr::ensureLocalPolicyMgr()
{
    // The caller holds the manager lock. The sources are tried from cheap to costly: the pointer
    // already held, an existing singleton, then a new one. The policy is loaded only by the caller
    // that creates the singleton.
    if (m_localPolicyMgr != nullptr)
        return PREFERENCEMGR_SUCCESS;
    XmlLocalPXPolMgr* manager = XmlLocalPXPolMgr::acquireInstance();
    if (manager != nullptr) {
        // Loaded by whoever made it.
        m_localPolicyMgr = manager;
        return PREFERENCEMGR_SUCCESS;
    }
    long result = XmlLocalPXPolMgr::createSingletonInstance(manager);
    // Another thread may create the singleton between the failed acquisition and this creation.
    // The creation then reports that one exists, and a second acquisition picks it up.
    if (result == XMLLOCALPXPOLMGR_ERROR_ALREADY_INITIALIZED && (manager = XmlLocalPXPolMgr::acquireInstance())) {
        m_localPolicyMgr = manager;
        return PREFERENCEMGR_SUCCESS;
    }
    // Success without an object is turned into an error, so that getLocalPolicyInfo can use the
    // pointer whenever this method succeeds.
    if (result != 0 || manager == nullptr) {
        HVX_LOG_ERROR("XmlLocalPXPolMgr::createSingletonInstance", result);
        return result != 0 ? result : PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    // Stored before the load so that the destructor gives the acquisition back even if the load
    // fails.
    m_localPolicyMgr = manager;
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_LOCAL_POLICY, 3, "Loading local policy settings");
    if ((result = m_localPolicyMgr->LoadLocalPellionPolicy()) != 0) {
        HVX_LOG_ERROR("XmlLocalPXPolMgr::LoadLocalPellionPolicy", result);
        return PREFERENCEMGR_ERROR_LOCAL_POLICY_LOAD_FAILED;
    }
    return PREFERENCEMGR_SUCCESS;
}

// Obtains the policy manager on first use, which may load the policy from disk. On failure info is
// left reset and holds nothing from the caller's earlier use.
long PreferenceMgr::getLocalPolicyInfo(LocalPXPolicyInfo& info)
{
    CManualLockGuard guard(m_lock);
    info.Reset();
    if (const long result = ensureLocalPolicyMgr(); result != PREFERENCEMGR_SUCCESS)
        return result;
    info = m_localPolicyMgr->GetLocalPolicyInfo();
    return PREFERENCEMGR_SUCCESS;
}

// Does not create the policy manager: before the first getLocalPolicyInfo or load it reports that
// none is initialised.
long PreferenceMgr::GetLocalPolicyLocation(std::string& folder, std::string& file)
{
    CManualLockGuard guard(m_lock);
    if (m_localPolicyMgr == nullptr) {
        HVX_LOG_DEBUG('E', "Policy Manager not yet instanced");
        return PREFERENCEMGR_ERROR_NOT_INITIALIZED;
    }
    if (const long result = m_localPolicyMgr->GetLocalPolicyLocation(folder, file); result != 0) {
        HVX_LOG_ERROR("XmlLocalPXPolMgr::GetLocalPolicyLocation", result);
        return PREFERENCEMGR_ERROR_GET_LOCAL_POLICY_LOCATION_FAILED;
    }
    return PREFERENCEMGR_SUCCESS;
}

// Also false when no policy manager has been obtained yet.
bool PreferenceMgr::FipsModeModifiedOnDisk()
{
    CManualLockGuard guard(m_lock);
    return m_localPolicyMgr != nullptr && m_localPolicyMgr->FipsModeModifiedOnDisk();
}

std::string PreferenceMgr::GetAdministrativeDomain()
{
    LocalPXPolicyInfo policy;
    if (const long result = getLocalPolicyInfo(policy); result != PREFERENCEMGR_SUCCESS) {
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", result);
        return "Undefined";
    }
    // One authorized server is enough for "Admin Defined". An empty list gives the same
    // "Undefined" as a policy that could not be read.
    return policy.GetAuthorizedServerList().empty() ? "Undefined" : "Admin Defined";
}

// ---------------------------------------------------------------- derived values

long PreferenceMgr::GetSupportedIPProtocols(ADDR_FAMILY& primary, ADDR_FAMILY& secondary, bool& ipv6OnlyOverridden,
                                            bool& ipv6Overridden)
{
    // These defaults, IPv4 first and IPv6 second where supported, also remain in place when the
    // preference cannot be read or has a value that none of the branches below knows.
    const bool supported = CIPv6Util::IsIPv6VpnConnectionSupported();
    primary = ADDR_FAMILY_IPV4;
    secondary = supported ? ADDR_FAMILY_IPV6 : ADDR_FAMILY_NONE;
    ipv6OnlyOverridden = false;
    ipv6Overridden = false;

    std::string value;
    if (const long result = getPreferenceValue(PREF_IP_PROTOCOL_SUPPORT, value); result != PREFERENCEMGR_SUCCESS) {
        HVX_LOG_RC('W', "PreferenceMgr::getPreferenceValue", result, "IPProtocolSupport");
        return result;
    }
    const bool asksIPv6 = value == PreferenceBase::IPv6 || value == PreferenceBase::IPv4_IPv6 ||
                          value == PreferenceBase::IPv6_IPv4;
    // Has to come before the branches that follow, which would choose IPv6 whatever the endpoint
    // supports. Without support, a wish for IPv6 alone gives IPv4 and sets ipv6OnlyOverridden; a
    // wish for both families gives IPv4 and sets ipv6Overridden.
    if (!supported && asksIPv6) {
        HVX_LOG_DEBUG('I',
                      "The endpoint does not fully support IPv6. IPProtocolSupport value %s is being overridden and "
                      "only IPv4 will be used.",
                      value.c_str());
        primary = ADDR_FAMILY_IPV4;
        secondary = ADDR_FAMILY_NONE;
        (value == PreferenceBase::IPv6 ? ipv6OnlyOverridden : ipv6Overridden) = true;
    } else if (value == PreferenceBase::IPv4) {
        primary = ADDR_FAMILY_IPV4;
        secondary = ADDR_FAMILY_NONE;
    } else if (value == PreferenceBase::IPv6) {
        primary = ADDR_FAMILY_IPV6;
        secondary = ADDR_FAMILY_NONE;
    } else if (value == PreferenceBase::IPv4_IPv6) {
        primary = ADDR_FAMILY_IPV4;
        secondary = ADDR_FAMILY_IPV6;
    } else if (value == PreferenceBase::IPv6_IPv4) {
        primary = ADDR_FAMILY_IPV6;
        secondary = ADDR_FAMILY_IPV4;
    }

    // The branches above always give two different values. The checks from here on guard the
    // callers against a later change to the branches or the enumeration.
    if (primary == secondary) {
        HVX_LOG_DEBUG('E', "Primary and secondary IP protocols cannot be the same.");
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    if (primary != ADDR_FAMILY_IPV4 && primary != ADDR_FAMILY_IPV6) {
        HVX_LOG_DEBUG('E', "Invalid primary IP protocol [%i]", static_cast<int>(primary));
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    // The range test depends on the order of the enumerators: ADDR_FAMILY_NONE must not lie below
    // either of the two families.
    if (secondary < ADDR_FAMILY_IPV4 || secondary > ADDR_FAMILY_NONE) {
        HVX_LOG_DEBUG('E', "Invalid secondary IP protocol [%i]", static_cast<int>(secondary));
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    return PREFERENCEMGR_SUCCESS;
}

// Reads the settings one by one. A value that cannot be read is logged and leaves its output at
// the initial false, zero or empty, and the others are still read.
void PreferenceMgr::GetAlwaysOnPreferences(bool& failOpen, bool& applyLastRules, bool& allowRemediation,
                                           unsigned long& remediationTimeout, std::list<std::string>& allowedHostNames,
                                           CNetworkList& allowedNetworks)
{
    failOpen = false;
    applyLastRules = false;
    allowRemediation = false;
    remediationTimeout = 0;
    allowedHostNames.clear();
    allowedNetworks.ResetNetworkList();

    auto read = [this](PreferenceId id, std::string& value) {
        const long result = getPreferenceValue(id, value);
        if (result != PREFERENCEMGR_SUCCESS)
            HVX_LOG_RC('E', "PreferenceMgr::getPreferenceValue", result, "%s", NameOf(id).c_str());
        return result == PREFERENCEMGR_SUCCESS;
    };
    std::string value;
    if (read(PREF_CONNECT_FAILURE_POLICY, value))
        failOpen = value == PreferenceBase::Open;
    if (read(PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES, value))
        applyLastRules = value == PreferenceBase::PreferenceEnabled;
    if (read(PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION, value))
        allowRemediation = value == PreferenceBase::PreferenceEnabled;
    // atoi stops at the first character that is not a digit and gives 0 when there is no leading
    // number, so unreadable text counts as a timeout of 0.
    if (read(PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, value))
        remediationTimeout = static_cast<unsigned long>(std::atoi(value.c_str()));
    if (!read(PREF_ALLOWED_HOSTS, value))
        return;

    const std::vector<std::string> items = CStringUtils::tokenize(CStringUtils::toLower(value), ',');
    // The limit counts list positions, not accepted entries. Blank and rejected items use up
    // places, and the item at index 500 is not looked at.
    for (size_t i = 0; i < items.size() && i < kMaxAllowedHosts; ++i) {
        const std::string item = CStringUtils::removeLeadingAndTrailingWhitespaces(items[i]);
        if (item.empty())
            continue;
        // Names are tried first; only what is not a valid host name is converted as an address. An
        // item that is neither is logged and skipped, and the rest of the list still counts.
        if (CURIUtility::ValidateFQDN(item)) {
            allowedHostNames.push_back(item);
            continue;
        }
        NETWORK network;
        long result = CIPAddrUtil::ConvertAddressToNetwork(item.c_str(), network);
        if (result != 0) {
            HVX_LOG_RC('E', "CIPAddrUtil::ConvertAddressToNetwork", result, "%s", item.c_str());
            continue;
        }
        result = allowedNetworks.AddNetwork(network.address, network.mask);
        // An address listed twice is harmless, so that result is not logged.
        if (result != 0 && result != NETWORKLIST_ERROR_ALREADY_IN_LIST)
            HVX_LOG_RC('E', "CNetworkList::AddNetwork", result, "%s", item.c_str());
    }
}

// Returns the pins of the matching host entry followed by those of the whole profile. The list is
// empty if no profile applies, if pinning is off in it or if it has no host list.
std::list<std::string> PreferenceMgr::GetCertificatePins(const std::string& address, ConnectProtocolType protocol)
{
    std::list<std::string> pins;
    CManualLockGuard guard(m_lock);
    if (m_profileMgr == nullptr) {
        HVX_LOG_DEBUG('E', "%s", kProfileNotLoaded);
        return pins;
    }
    // The folder of the loaded profiles' own scope: the management tunnel's
    // pins live in its own profile folder.
    std::string profile = m_currentProfile;
    // m_currentProfile is a bare file name, so the folder is put in front. With no current profile
    // the address is searched for in the profiles, and the one found is written to profile.
    if (!profile.empty()) {
        profile = ProfileMgr::getProfileDir(m_tunnelScope) + profile;
    } else if (m_profileMgr->GetProfileNameFromAddress(address, protocol, profile) != 0) {
        HVX_LOG_DEBUG('W', "Server address %s not found in any profile.", address.c_str());
        return pins;
    }
    const HostInitSettings* settings = m_profileMgr->getHostInitSettings(profile, true);
    if (settings == nullptr || !settings->isEnabled(PREF_CERTIFICATE_PINNING))
        return pins;
    const std::vector<HostProfile*>* hosts = m_profileMgr->getProfileHostList(profile);
    if (hosts == nullptr)
        return pins;
    HostProfile* entry = nullptr;
    if (ProfileMgr::GetHostProfileFromList(hosts, address, protocol, entry) == 0 && entry != nullptr)
        pins.splice(pins.end(), entry->getCertificatePinList());
    else
        HVX_LOG_DEBUG('W', "Host entry %s not found in %s profile.", address.c_str(), profile.c_str());
    // Added even if the host entry was not found, so profile-wide pins apply to such an address
    // too. getCertificatePins must return a reference, because begin and end have to come from one
    // container.
    pins.insert(pins.end(), settings->getCertificatePins().begin(), settings->getCertificatePins().end());
    return pins;
}

// ---------------------------------------------------------------- changing and saving

long PreferenceMgr::setStoredValue(Preference& node, const std::string& value)
{
    // A refused value becomes an error here, so that updatePreference stops and reports it.
    if (node.setPreferenceValue(value))
        return PREFERENCEMGR_SUCCESS;
    HVX_LOG_RC('W', "Preference::setPreferenceValue", PREFERENCEMGR_ERROR_UNEXPECTED, "%s",
               NameOf(node.getPreferenceId()).c_str());
    return PREFERENCEMGR_ERROR_UNEXPECTED;
}

// Creates the entry in the file's pending tree. updatePreference calls it with the lock held,
// after testing the value and seeing to the parent; a nested node cannot be added while its parent
// is missing.
long PreferenceMgr::addToFile(PreferenceScope scope, const Preference& profileNode, const std::string& value)
{
    const char* fileName = scope == PREF_SCOPE_GLOBAL ? "Global" : "User";
    const PreferenceId id = profileNode.getPreferenceId();
    std::shared_ptr<UserPreferences> file;
    if (const long result = getParsedPreferenceFile(scope, file); result != PREFERENCEMGR_SUCCESS || file == nullptr) {
        // There is no user file in this mode by design. Success lets a preference of the combined
        // scope still be stored in the global file.
        if (scope == PREF_SCOPE_USER && m_privileged && m_userName.empty())
            return PREFERENCEMGR_SUCCESS;
        const long failure = result != PREFERENCEMGR_SUCCESS ? result : PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
        HVX_LOG_RC('E', "PreferenceMgr::getParsedPreferenceFile", failure, "%s preferences", fileName);
        return failure;
    }
    PreferenceInfo* tree = file->getPendingPreferences();
    std::map<std::string, std::string> options;
    if (!tree->addNewPreference(NameOf(id), value, options, PreferenceInfoBase::EmptyString)) {
        HVX_LOG_RC('E', "PreferenceInfo::addNewPreference", PREFERENCEMGR_ERROR_UNEXPECTED, "%s to %s preferences",
                   NameOf(id).c_str(), fileName);
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    Preference* added = nullptr;
    // addNewPreference reports only success or failure, so the new node is fetched to set its
    // attributes.
    if (!tree->getPreference(id, added) || added == nullptr) {
        HVX_LOG_RC('E', "PreferenceInfo::getPreference", PREFERENCEMGR_ERROR_UNEXPECTED, "%s from %s preferences",
                   NameOf(id).c_str(), fileName);
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }
    // The new node comes from the definition table and does not know what the profile permits, so
    // each attribute up to PREF_ATTR_UNKNOWN is copied from the profile's node.
    for (uint32_t attribute = PREF_ATTR_AVAILABLE; attribute < PREF_ATTR_UNKNOWN; ++attribute) {
        const auto which = static_cast<PreferenceAttribute>(attribute);
        added->setPreferenceAttribute(which, profileNode.getPreferenceAttribute(which));
    }
    return PREFERENCEMGR_SUCCESS;
}

// Changes the value in each file that the preference's scope covers, adding an entry where there
// is none. With force an entry is stored even if it only repeats the profile's value. Nothing is
// written to disk until savePreferences is called.
long PreferenceMgr::updatePreference(PreferenceId id, const std::string& value, bool force)
{
    CManualLockGuard guard(m_lock);
    const PreferenceScope scope = PreferenceBase::getPreferenceScopeFromId(id);
    const bool userKind = scope == PREF_SCOPE_USER || scope == PREF_SCOPE_USER_OR_GLOBAL;
    const bool globalKind = scope == PREF_SCOPE_GLOBAL || scope == PREF_SCOPE_USER_OR_GLOBAL;
    bool missingFromUser = false;
    bool missingFromGlobal = false;
    Preference* node = nullptr;

    if (userKind) {
        if (Holds(m_userFile, id, node)) {
            if (const long result = setStoredValue(*node, value); result != PREFERENCEMGR_SUCCESS)
                return result;
            // A preference of user scope is finished here and does not need the global file. One
            // of the combined scope goes on, so that both files keep the same value.
            if (scope == PREF_SCOPE_USER)
                return PREFERENCEMGR_SUCCESS;
        } else {
            missingFromUser = true;
        }
    }
    if (m_globalFile == nullptr) {
        HVX_LOG_DEBUG('E', "Global preferences not loaded");
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    if (globalKind) {
        if (Holds(m_globalFile, id, node)) {
            if (const long result = setStoredValue(*node, value); result != PREFERENCEMGR_SUCCESS)
                return result;
        } else {
            missingFromGlobal = true;
        }
    }
    if (!missingFromUser && !missingFromGlobal)
        return PREFERENCEMGR_SUCCESS;

    if (m_profileMgr == nullptr || m_profileSet == nullptr) {
        HVX_LOG_DEBUG('E', "%s", kProfileNotLoaded);
        return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    }
    Preference* profileNode = nullptr;
    if (!m_profileSet->getPreference(id, profileNode) || profileNode == nullptr) {
        HVX_LOG_DEBUG('E', "Unable to get preference %s", NameOf(id).c_str());
        return PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND;
    }
    // Lookups fall through to the profile anyway, so an entry that only repeats its value is not
    // stored. If the profile says "true", no file has an entry and "true" is asked for, nothing
    // changes.
    if (!force && value == profileNode->getPreferenceValue())
        return PREFERENCEMGR_SUCCESS;
    if (!profileNode->getPreferenceAttribute(PREF_ATTR_USER_CONTROL_ALLOWED)) {
        HVX_LOG_DEBUG('E', "Attempt to allow user control.");
        return PREFERENCEMGR_ERROR_NOT_ALLOWED;
    }
    // A value the preference refuses would be stored as the default instead.
    std::unique_ptr<Preference> probe(PreferenceBase::createPreferenceFromId(id));
    if (probe == nullptr || !probe->setPreferenceValue(value)) {
        HVX_LOG_RC('E', "Preference::setPreferenceValue", PREFERENCEMGR_ERROR_UNEXPECTED, "%s",
                   NameOf(id).c_str());
        return PREFERENCEMGR_ERROR_UNEXPECTED;
    }

    // A tree cannot hold a nested node without its parent, so the parent is put into the files
    // first, with the value it has now. That value is often the profile's own, and without force
    // the recursive call would return without storing it. The recursion climbs until an ancestor
    // has no parent.
    const PreferenceId parent = PreferenceBase::getParentId(id);
    if (parent != PREF_UNKNOWN) {
        std::string parentValue;
        if (const long result = getPreferenceValue(parent, parentValue); result != PREFERENCEMGR_SUCCESS) {
            HVX_LOG_RC('E', "PreferenceMgr::getPreferenceValue", result, "%s", NameOf(parent).c_str());
            return result;
        }
        if (const long result = updatePreference(parent, parentValue, true); result != PREFERENCEMGR_SUCCESS) {
            HVX_LOG_RC('E', "PreferenceMgr::updatePreference", result, "%s", NameOf(parent).c_str());
            return result;
        }
    }
    // Each file gets an entry only if it had none; one that had the preference was already updated
    // above.
    if (missingFromGlobal) {
        if (const long result = addToFile(PREF_SCOPE_GLOBAL, *profileNode, value); result != PREFERENCEMGR_SUCCESS)
            return result;
    }
    if (missingFromUser) {
        if (const long result = addToFile(PREF_SCOPE_USER, *profileNode, value); result != PREFERENCEMGR_SUCCESS)
            return result;
    }
    return PREFERENCEMGR_SUCCESS;
}

// Writes one file's pending tree to disk.
long PreferenceMgr::savePreferences(PreferenceScope scope)
{
    CManualLockGuard guard(m_lock);
    if (scope == PREF_SCOPE_GLOBAL) {
        if (m_globalFile == nullptr) {
            HVX_LOG_DEBUG('E', "%s", kGlobalNotLoaded);
            return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
        }
        // The global file applies beyond one user, so only a manager created as privileged may
        // write it.
        if (!m_privileged) {
            HVX_LOG_DEBUG('E', "Attempt to write global preferences while not in privileged mode.");
            return PREFERENCEMGR_ERROR_NOT_IN_PRIVILEGED_MODE;
        }
        // updatePreference changes nodes directly in the tree, without telling the file object, so
        // the file is marked as changed here.
        m_globalFile->hasUpdates(true);
        if (!m_globalFile->storeControllablePreferences()) {
            HVX_LOG_ERROR("UserPreferences::storeControllablePreferences", PREFERENCEMGR_ERROR_UNEXPECTED);
            return PREFERENCEMGR_ERROR_UNEXPECTED;
        }
        return PREFERENCEMGR_SUCCESS;
    }
    if (scope == PREF_SCOPE_USER) {
        if (m_userFile == nullptr) {
            HVX_LOG_DEBUG('E', "%s", kUserNotLoaded);
            return PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
        }
        if (m_privileged && m_userName.empty()) {
            HVX_LOG_DEBUG('I', "The user name has not been specified.");
            return PREFERENCEMGR_SUCCESS;
        }
        m_userFile->hasUpdates(true);
        if (!m_userFile->storeControllablePreferences()) {
            HVX_LOG_DEBUG('E', "Error storing user controllable preferences.");
            return PREFERENCEMGR_ERROR_UNEXPECTED;
        }
    }
    // The combined scope and unknown ones save nothing and still return success. To save a
    // preference kept in both files, call this once for each file.
    return PREFERENCEMGR_SUCCESS;
}
