/*
 * Answers requests about hosts, preferences, statistics and operating modes. Host lookups read the
 * profile through a lease and give an empty result when none can be had. Editing preferences is a
 * cycle: getPreferences builds a set that the application changes in place, and savePreferences
 * passes its values to the preference manager, has them written and drops the set. Statistics
 * travel from the agent to the event manager. The mode bits are shared state behind their own
 * lock, and they steer the default host, the tunnel scope and the choices offered.
 */
#include <strings.h>

#include <set>

#include "api/AgentIfc.h"
#include "api/ClientIfcInternal.h"
#include "api/CUserNoticeData.h"
#include "api/EventMgr.h"
#include "apitypes/PromptEntry.h"
#include "api/VPNStats.h"
#include "config/HostEntry.h"
#include "config/HostProfile.h"
#include "config/Preference.h"
#include "config/PreferenceMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/UITranslator.h"
#include "ipc/IpcMessageIds.h"
#include "net/URL.h"

namespace {
// The statistics requests need a running event queue; an unreachable agent
// is made known to the application but does not stop them.
AgentIfc* statisticsAgent(ClientIfcInternal& internals)
{
    // A null result covers both a queue that is not attached and a missing agent, so the callers
    // need one test only.
    EventMgr* events = internals.getEventMgr();
    if (events == nullptr || !events->isAttached()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return nullptr;
    }
    return internals.getAgentIfc(false);
}
} // namespace

// Hosts, preferences, statistics and other requests.
std::list<std::string> ClientIfcInternal::getHostNames()
{
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return {};
    // The names are views, so they are copied into strings while the lease is still held; it ends
    // with this function.
    const ProfileMgr::Texts& names = profiles->getHostNames();
    return std::list<std::string>(names.begin(), names.end());
}

std::list<HostEntry> ClientIfcInternal::getHostEntries()
{
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return {};
    return profiles->getHostEntries();
}

std::string ClientIfcInternal::getDefaultHostName()
{
    // The sources are tried in order of precedence, and in management tunnel mode the first answer
    // is final, even when empty. Otherwise an empty source passes on to the next: with automatic
    // selection on but no host selected, the user's remembered host is tried, then the first host
    // of the profile, then an empty string is returned.
    if (isOperatingMode(OM_MANAGEMENT_TUNNEL))
        return getMgmtTunnelHostname();
    if (isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION)) {
        const std::vector<std::string> selected = getAHSHostList();
        if (!selected.empty())
            return selected.front();
    }
    if (const std::shared_ptr<UserPreferences> user = getUserPreferences()) {
        std::string remembered = user->getDefaultHostName();
        if (!remembered.empty())
            return remembered;
    }
    const std::list<std::string> hosts = getHostNames();
    return hosts.empty() ? std::string() : hosts.front();
}

std::string ClientIfcInternal::getMgmtTunnelHostname()
{
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return {};
    const std::vector<HostProfile*>* hosts = profiles->getProfileHostList(
        ProfileMgr::getProfileDir(VPN_TUNNEL_SCOPE_MANAGEMENT) + PreferenceMgr::MgmtTunnelProfileName);
    if (hosts == nullptr)
        return {};
    // The management tunnel needs a group: named outright or as the URL's path.
    const auto hasPath = [](const std::string& text) {
        long rc = 0;
        // A text that does not parse as a URL counts as having no path.
        const URL url(rc, text);
        return rc == 0 && !url.m_location.empty();
    };
    for (const HostProfile* host : *hosts) {
        if (host == nullptr)
            continue;
        // One of the three is enough, and the first host that meets the test wins. With a first
        // host that has neither path nor group and a second that has a user group, the second
        // one's name is returned. It is the name even when the path was found in the address.
        if (hasPath(host->getHostName()) || hasPath(host->getHostAddress()) || !host->getUserGroup().empty())
            return host->getHostName();
    }
    return {};
}

void ClientIfcInternal::setDefaultHost(std::string& host)
{
    // In this mode getDefaultHostName takes the host from the management profile and does not read
    // the remembered one.
    if (isOperatingMode(OM_MANAGEMENT_TUNNEL))
        return;
    const std::shared_ptr<UserPreferences> user = getUserPreferences();
    if (!user)
        return;
    ProfileMgrLease profiles;
    if (!getProfileMgr(profiles))
        return;
    const ProfileMgr::Texts& names = profiles->getHostNames();
    // Without profile hosts there is nothing to match, so the text is stored as given. Where names
    // exist and none matches, the old default stays.
    if (names.empty()) {
        user->setDefaultHostName(host);
        return;
    }
    // Stored as the profile writes it, whether given by name or by address.
    for (const std::string_view view : names) {
        // Copied because strcasecmp needs a terminated string, which a view does not promise.
        const std::string name(view);
        // Case is ignored in both comparisons, and the address is looked up by the name in lower
        // case. If the profile says "Office" and the caller gives "OFFICE", "Office" is stored;
        // giving that host's address stores "Office" as well.
        if (strcasecmp(name.c_str(), host.c_str()) == 0 ||
            strcasecmp(profiles->GetHostAddressFromName(CStringUtils::toLower(name)).c_str(), host.c_str()) == 0) {
            user->setDefaultHostName(name);
            return;
        }
    }
}

VPN_TUNNEL_SCOPE ClientIfcInternal::getVpnTunnelScope()
{
    return isOperatingMode(OM_MANAGEMENT_TUNNEL) ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER;
}

namespace {
// The application edits only trees of check boxes and combo boxes: any other
// kind of entry takes its whole top-level tree out of the set.
void KeepOnlyChoiceTrees(PreferenceInfo& set)
{
    std::list<std::pair<Preference*, unsigned int>> all;
    set.getAllPreferencesSorted(all);
    // Removal waits until the loop is done, because the list holds raw pointers to the preferences
    // that removal deletes. As a set it also reduces two unwanted entries in one tree to a single
    // removal.
    std::set<PreferenceId> dropped;
    for (const auto& [preference, depth] : all) {
        (void)depth;
        if (preference == nullptr || preference->getPromptEntry() == nullptr) {
            HVX_LOG_DEBUG('W', "NULL pointer.");
            continue;
        }
        const PromptType type = preference->getPromptEntry()->getPromptType();
        if (type == PROMPT_COMBO || type == PROMPT_CHECKBOX)
            continue;
        PreferenceId top = preference->getPreferenceId();
        // Climbs to the root. For a text entry C under B under A, top goes from C to B to A and
        // stops there, since A has no parent. The whole tree of A is then dropped, even if A and B
        // are check boxes.
        for (PreferenceId parent = PreferenceBase::getParentId(top); parent != PREF_UNKNOWN;
             parent = PreferenceBase::getParentId(top))
            top = parent;
        dropped.insert(top);
    }
    for (const PreferenceId id : dropped)
        set.removeAndDeletePreference(id, false);
}

constexpr const char* kErrorGettingPreferences = "Unable to proceed. Error getting preferences.";
} // namespace

// The result is never null, even after an error, and stays owned by m_pEditedPreferences. It ends
// with the next call of this method or the next successful save, so a caller must not keep it
// longer. A shutdown is only logged here, while savePreferences refuses to run.
PreferenceInfo* ClientIfcInternal::getPreferences()
{
    if (isEventShutdown())
        HVX_LOG_DEBUG('W', "API service not ready.");
    m_pEditedPreferences = std::make_unique<PreferenceInfo>();
    PreferenceMgr* preferences = getPreferenceMgr();
    const long rc = preferences != nullptr
                        ? preferences->getPreferenceInfo(PREF_SCOPE_USER_OR_GLOBAL, *m_pEditedPreferences)
                        : PREFERENCEMGR_ERROR_NO_INSTANCE;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getPreferenceInfo", rc);
        CUserNoticeData failed(kErrorGettingPreferences, MSGTYPE_ERROR, false, false, false, false);
        notice(failed);
        return m_pEditedPreferences.get();
    }
    KeepOnlyChoiceTrees(*m_pEditedPreferences);

    LocalPXPolicyInfo policy;
    const long policyRc = preferences->getLocalPolicyInfo(policy);
    if (policyRc != 0)
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", policyRc);
    // Where the user may not lower certificate trust, the choice is not offered.
    if (isOperatingMode(static_cast<OperatingMode>(OM_ALWAYS_ON | OM_STARTED_BEFORE_LOGON)) ||
        policy.StrictCertTrustMode())
        m_pEditedPreferences->removeAndDeletePreference(PREF_BLOCK_UNTRUSTED_SERVERS, false);
    return m_pEditedPreferences.get();
}

bool ClientIfcInternal::savePreferences()
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return false;
    }
    // Only what the application edited is written; without an edited set
    // there is nothing to write and nothing is changed.
    if (!m_pEditedPreferences) {
        HVX_LOG_DEBUG('W', "No edited preferences to save: getPreferences was not called since the last save.");
        return false;
    }
    PreferenceMgr* preferences = getPreferenceMgr();
    if (preferences == nullptr) {
        HVX_LOG_ERROR("PreferenceMgr::savePreferences", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return false;
    }
    // This fresh set supplies the IDs to walk, the edited set the values. A preference that
    // getPreferences took out is not found in the edited set: it is logged and keeps its present
    // value.
    PreferenceInfo current;
    long rc = preferences->getPreferenceInfo(PREF_SCOPE_USER_OR_GLOBAL, current);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getPreferenceInfo", rc);
        CUserNoticeData failed(kErrorGettingPreferences, MSGTYPE_ERROR, false, false, false, false);
        notice(failed);
    }
    for (const Preference* preference : current.getAllPreferences()) {
        const PreferenceId id = preference->getPreferenceId();
        const std::string name = PreferenceBase::getPreferenceNameFromId(id);
        Preference* edited = nullptr;
        if (!m_pEditedPreferences->getPreference(id, edited) || edited == nullptr) {
            HVX_LOG_RC('W', "PreferenceMgr::getPreference", 0, "Preference '%s'", name.c_str());
            continue;
        }
        // A refused value is logged and the loop goes on, so one bad preference does not hold back
        // the others.
        rc = preferences->updatePreference(id, edited->getPreferenceValue(), false);
        if (rc != 0)
            HVX_LOG_RC('W', "PreferenceMgr::updatePreference", rc, "Preference '%s'", name.c_str());
    }
    rc = preferences->savePreferences(PREF_SCOPE_USER);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::savePreferences", rc);
        CUserNoticeData failed(UITranslator::Translate(UITranslator::ErrorSavingPreferences), MSGTYPE_ERROR, false,
                               false, false, false);
        notice(failed);
        return false;
    }
    // The user scope has been written by now; the global preferences are the agent's part. If
    // either step fails the edited set is kept, so the application can call again with the same
    // edits.
    AgentIfc* agent = getAgentIfc(false);
    if (agent == nullptr || !agent->saveGlobalPreferences()) {
        HVX_LOG_ERROR("AgentIfc::saveGlobalPreferences", GLOBAL_ERROR_UNEXPECTED);
        return false;
    }
    handleAHSPreferences(2);
    // From here on a new getPreferences call is needed before the next save.
    m_pEditedPreferences.reset();
    return true;
}

bool ClientIfcInternal::syncProfileChange(const std::string& profile)
{
    HVX_LOG_DEBUG('I', "Syncing profile changes");
    PreferenceMgr* preferences = getPreferenceMgr();
    const long rc = preferences != nullptr ? preferences->loadPreferences(PreferenceMgr::EmptyString, profile, false,
                                                                          getVpnTunnelScope(), ProfileMgr::NONE)
                                           : PREFERENCEMGR_ERROR_NO_INSTANCE;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::loadPreferences", rc);
        return false;
    }
    // Called for its side effect: savePreferences returns false without an edited set. A set the
    // application was still editing is replaced.
    getPreferences();
    if (!savePreferences()) {
        HVX_LOG_DEBUG('E', "Save preferences failed.");
        return false;
    }
    return true;
}

bool ClientIfcInternal::requestImportLocalization(std::string, const std::vector<unsigned char>&)
{
    HVX_LOG_DEBUG('I', "Import API not supported");
    return false;
}

void ClientIfcInternal::startStats()
{
    if (AgentIfc* agent = statisticsAgent(*this))
        agent->setStatsDeliveryEnabled(true);
}

void ClientIfcInternal::stopStats()
{
    if (AgentIfc* agent = statisticsAgent(*this))
        agent->setStatsDeliveryEnabled(false);
}

void ClientIfcInternal::resetStats()
{
    if (AgentIfc* agent = statisticsAgent(*this))
        agent->resetStats();
}

void ClientIfcInternal::getStats()
{
    if (AgentIfc* agent = statisticsAgent(*this)) {
        VPNStats stats = agent->getStats();
        // setStats tests the event manager again, which may have shut down while the agent was
        // being asked.
        setStats(stats);
    }
}

void ClientIfcInternal::setStats(VPNStats& stats)
{
    if (!m_pEventMgr || m_pEventMgr->isShutdown()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    m_pEventMgr->setStats(&stats);
}

void ClientIfcInternal::exportStats(const std::string& path)
{
    // Does not go through statisticsAgent, so an export needs no attached event queue.
    if (AgentIfc* agent = getAgentIfc(false))
        agent->exportStats(path);
}

bool ClientIfcInternal::isOperatingMode(OperatingMode mode)
{
    CManualLockGuard guard(m_operatingModeLock);
    // With several bits in mode, one match is enough: stored bits 4 against a mask of 5 give true,
    // stored bits 2 against 5 give false.
    return (m_operatingModes & mode) != 0;
}

void ClientIfcInternal::setOperatingMode(OperatingMode mode)
{
    CManualLockGuard guard(m_operatingModeLock);
    m_operatingModes |= mode;
}

void ClientIfcInternal::unsetOperatingMode(OperatingMode mode)
{
    CManualLockGuard guard(m_operatingModeLock);
    // Clears only the bits in mode: 7 without 2 leaves 5.
    m_operatingModes &= ~static_cast<uint32_t>(mode);
}

void ClientIfcInternal::setLastVpnError(VPNError error)
{
    CManualLockGuard guard(m_responseLock);
    m_lastVpnError = error;
}

VPNError ClientIfcInternal::getLastVpnError()
{
    CManualLockGuard guard(m_responseLock);
    return m_lastVpnError;
}

long ClientIfcInternal::getLastDisconnectTime()
{
    return m_lastDisconnectTime;
}

void ClientIfcInternal::setLastDisconnectTime(long time)
{
    // 0 means no connection existed yet: there was nothing to disconnect.
    long stored = m_lastDisconnectTime.load();
    // A failed exchange loads the present value into stored, and the test for 0 runs again. A
    // stored 100 becomes the new time, a stored 0 stays 0, and a reset to 0 by another thread
    // between load and exchange is kept too.
    while (stored != 0 && !m_lastDisconnectTime.compare_exchange_weak(stored, time)) {
    }
}

void ClientIfcInternal::resetLastDisconnectTime(long time)
{
    // Writes without a condition, so unlike setLastDisconnectTime it can move the value away from
    // 0.
    m_lastDisconnectTime = time;
}

bool ClientIfcInternal::isAvailable()
{
    // The bit is cleared first and set again only if the preference asks for it, so an earlier
    // answer does not linger.
    unsetOperatingMode(OM_VPN_DISABLED);
    std::string disabled;
    // Only the exact text "true" disables the service. A preference that cannot be read counts as
    // available.
    if (!readPreference(PREF_SERVICE_DISABLE, disabled, 'E') || disabled != "true")
        return true;
    setOperatingMode(OM_VPN_DISABLED);
    HVX_LOG_DEBUG('I', "VPN has been set to disabled");
    return false;
}

bool ClientIfcInternal::isVPNServiceReady()
{
    // Needs an attached event manager, while isEventShutdown asks whether it has been shut down.
    // Without an event manager the service is not ready and counts as shut down.
    return m_pEventMgr && m_pEventMgr->isAttached();
}

bool ClientIfcInternal::isEventShutdown()
{
    return !m_pEventMgr || m_pEventMgr->isShutdown();
}

bool ClientIfcInternal::isUsingEventModel()
{
    return m_bUsingEventModel;
}

bool ClientIfcInternal::suppressConnectionErrorPopups()
{
    CManualLockGuard guard(m_responseLock);
    return m_bConnectStartedAutomatically;
}

bool ClientIfcInternal::isConnected(bool quiet)
{
    if (!isVPNServiceReady()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return false;
    }
    AgentIfc* agent = getAgentIfc(quiet);
    // A missing agent gives false, the same answer as an agent without an active tunnel.
    return agent != nullptr && agent->isTunnelActive();
}

void ClientIfcInternal::processMinimize()
{
    std::string minimize;
    // A pending quarantine message holds the hint back even when the user has chosen to minimize.
    if (readPreference(PREF_MINIMIZE_ON_CONNECT, minimize, 'W') && minimize == "true" && !m_bQuarantineMsgPending)
        setWMHint(static_cast<WMHint>(0), static_cast<WMHintReason>(5));
}

void ClientIfcInternal::RefreshPreferences()
{
    PreferenceMgr* preferences = getPreferenceMgr();
    if (preferences == nullptr)
        return;
    // Reloads with the profile and scope the manager already has, where syncProfileChange takes
    // the profile from its caller and the scope from the operating mode. Nothing is saved, and a
    // set being edited is left alone.
    const long rc = preferences->loadPreferences(PreferenceMgr::EmptyString, preferences->getCurrentProfile(), false,
                                                 preferences->getTunnelScope(), ProfileMgr::NONE);
    if (rc != 0)
        HVX_LOG_RC('W', "PreferenceMgr::loadPreferences", rc, nullptr);
}
