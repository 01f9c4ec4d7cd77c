/*
 * Runs the automatic choice of a headend, from the preference that switches it on to the connect
 * that uses its result. startAHS checks that a selection is wanted, moves the state from 0 to 1
 * and runs a CHeadendSelection on a thread of its own; AHSSelectedHost takes the result, stores
 * the host names, tells the application and sets the state to 2. A failed start or a proxy that
 * wants credentials puts it back to 0. State, host list, connect flag and thread list share the
 * headend-selection lock, which is not held while a thread is joined.
 */
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <thread>

#include "api/AgentIfc.h"
#include "foundation/ApiThread.h"
#include "api/ClientIfcInternal.h"
#include "apitypes/ConnectPromptInfo.h"
#include "api/CUserNoticeData.h"
#include "api/EventMgr.h"
#include "apitypes/PromptEntry.h"
#include "config/HostProfile.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceBase.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "connect/CHeadendSelection.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"
#include "foundation/SysUtils.h"
#include "foundation/UITranslator.h"
#include "proxy/ProxyIfc.h"

namespace {
// What a selection may take beyond its budget to report.
constexpr uint32_t kAHSResultMarginMs = 2000;

std::string catalogText(const char* text)
{
    std::string translated;
    MsgCatalog::getMessage(text, translated);
    return translated;
}
} // namespace

// Automatic headend selection.
void ClientIfcInternal::handleAHSPreferences(unsigned attemptType)
{
    std::string value;
    // When the preference cannot be read, the mode stays as it is.
    if (!readPreference(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, value, 'E'))
        return;
    // Only a difference between preference and mode leads to action, so a reload with an unchanged
    // value neither starts a second selection nor drops the host list. Anything but the exact text
    // "true" counts as off.
    const bool enabled = isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
    if (value == "true" && !enabled) {
        HVX_LOG_DEBUG('I', "OGS is enabled");
        // The mode comes first, because startAHS returns at once without it.
        setOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
        const unsigned environment = static_cast<unsigned>(getCurrentNetEnvState());
        if (!isEventShutdown() && static_cast<unsigned>(getCurrentState()) == VPNSTATE_DISCONNECTED &&
            (environment == 16 || environment == 32 || environment == 64))
            startAHS(attemptType, ProxyIfc(PROXY_TYPE_BASIC, false));
    } else if (value != "true" && enabled) {
        HVX_LOG_DEBUG('I', "OGS is disabled");
        unsetOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
        // With the selection off, the application is shown the default host again in place of a
        // selected one.
        deliverActiveHost(getDefaultHostName(), static_cast<ConnectProtocolType>(0), false);
        CManualLockGuard guard(m_headendSelectionLock);
        m_ahsHostList.clear();
    }
}

void ClientIfcInternal::startAHS(unsigned int attemptType, const ProxyIfc& proxy)
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "OGS startAHS received when API service not ready.");
        return;
    }
    if (!isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION))
        return;
    {
        ProfileMgrLease profiles;
        // Without profiles the mode stays on and a later attempt may succeed; profiles that hold
        // no host switch it off below. The block ends the lease before the selection is made.
        if (!getProfileMgr(profiles))
            return;
        if (profiles->getHostNames().empty()) {
            unsetOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
            HVX_LOG_DEBUG('E', "There are no secure gateways configured in the profile(s). OGS will be disabled.");
            return;
        }
    }
    std::string autoConnect;
    if (!readPreference(PREF_AUTO_CONNECT_ON_START, autoConnect, 'E'))
        return;
    const bool restricted = IsAHSCachingRestricted();
    if (attemptType == 4 && restricted && autoConnect != "true")
        return;
    {
        CManualLockGuard guard(m_headendSelectionLock);
        // Check and change of the state happen under one hold of the lock, so two callers cannot
        // both start a selection. After a finished run, types 0 and 4, and type 5 when caching is
        // unrestricted, keep the old result; the other cases select again.
        switch (m_ahsState) {
        case 2:
            if (attemptType == 0 || attemptType == 4 || (attemptType == 5 && !restricted)) {
                HVX_LOG_DEBUG('I', "OGS was already performed, previous selection will be used.");
                return;
            }
            break;
        case 1:
            return;
        default:
            if (attemptType == 5 && restricted)
                return;
            break;
        }
        // setAHSState takes the lock this thread already holds, here and below, so the lock has to
        // stay re-entrant.
        setAHSState(1);
        m_ahsHostList.clear();
        if (restricted) {
            if (attemptType == 0 || attemptType == 4) {
                setAutoConnectPostAHS(true);
            } else if (attemptType == 5) {
                // A restricted result is forgotten on disconnect: the next connect selects again.
                setAutoConnectPostAHS(false);
                // Type 5 gets here only from state 2, as states 0 and 1 have returned above.
                // Example: state 2, restricted, type 5 empties the list and leaves state 0, so a
                // following type 0 starts a new selection.
                setAHSState(0);
                return;
            }
        }
    }

    long result = 0;
    // The constructor reports failure through result, which has to be checked before the object is
    // used.
    auto selection = std::make_unique<CHeadendSelection>(m_pOwner, getDefaultHostName(), attemptType, result);
    if (result != 0) {
        HVX_LOG_ERROR("CHeadendSelection", result);
        unsetOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION);
        // Left at 1, the state would make every later start return as if a selection were still
        // running.
        setAHSState(0);
        return;
    }
    // The probes read the proxy, so it is in place before the thread starts.
    selection->SetProxy(new ProxyIfc(proxy));
    // Clears away finished threads before another is added, so the list does not grow with each
    // selection.
    reapAHSThreads();
    auto thread = std::make_unique<ApiThread>(selection.get(), "hvx-ahs");
    {
        // The lock is held from the start until the thread is in the list: a report that comes at
        // once waits in getAHSState until then, and waitForAHSThreads cannot miss the thread.
        CManualLockGuard guard(m_headendSelectionLock);
        if (!thread->StartThread()) {
            HVX_LOG_ERROR("ApiThread::StartThread", GLOBAL_ERROR_UNEXPECTED);
            setAHSState(0);
            return;
        }
        // From here the selection deletes itself when its run ends.
        selection.release();
        m_ahsThreads.push_back(std::move(thread));
    }
    // A placeholder for the active host, replaced when displayAHSPrompt(true) delivers the result.
    deliverActiveHost("Automatic Selection", static_cast<ConnectProtocolType>(0), false);
    displayAHSPrompt(false);
}

void ClientIfcInternal::AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts, long result,
                                        const std::string& realm)
{
    // The automatic connect below runs on this thread while the state is still 1. The stored id
    // lets waitForAHSResult return instead of waiting for a report that cannot finish; the guard
    // object clears it on every way out.
    m_ahsReportingThread = std::this_thread::get_id();
    struct Reported {
        std::atomic<std::thread::id>& thread;
        ~Reported() { thread = std::thread::id(); }
    } reported{m_ahsReportingThread};
    if (getAHSState() != 1) {
        HVX_LOG_DEBUG('W', "Received when OGS is not running.");
        return;
    }
    if (result == HEADENDSELECTION_ERROR_AUTH_PROXY_DETECTED) {
        ProxyIfc description(PROXY_TYPE_BASIC, false);
        description.m_realm = realm;
        setProxyAuthPrompts(&description, description.getProxyMessage());
        // No hosts are taken from this result. State 0 lets a selection start again afterwards.
        setAHSState(0);
        return;
    }
    std::vector<std::string> names;
    {
        ProfileMgrLease profiles;
        const bool haveProfiles = getProfileMgr(profiles);
        for (const std::string& address : hosts) {
            if (address.empty())
                continue;
            // Names are stored where profiles can supply them, otherwise the bare address. Empty
            // addresses are skipped, so three addresses with one empty give two entries in the
            // same order.
            names.push_back(haveProfiles ? profiles->GetHostNameFromAddress(address, static_cast<ConnectProtocolType>(0))
                                         : address);
        }
    }
    std::string first;
    {
        CManualLockGuard guard(m_headendSelectionLock);
        m_ahsHostList.insert(m_ahsHostList.end(), names.begin(), names.end());
        if (!m_ahsHostList.empty())
            first = m_ahsHostList.front();
    }
    if (first.empty())
        HVX_LOG_DEBUG('E', "OGS SelectedHostCB, nothing selected");
    else
        HVX_LOG_DEBUG('I', "OGS selected host '%s'", first.c_str());
    if (result == HEADENDSELECTION_ERROR_ADDED_TO_CACHE) {
        HVX_LOG_DEBUG('I', "OGS saving cache to preferences.");
        if (AgentIfc* agent = getAgentIfc(true))
            agent->saveGlobalPreferences();
    }
    displayAHSPrompt(true);
    if (attemptType == 0 || attemptType == 4 || attemptType == 5) {
        // The flag survives only if it was set before and a host was selected, so an empty result
        // does not ask for a connect. It is cleared after the attempt and serves one result only.
        setAutoConnectPostAHS(isAutoConnectPostAHS() && !first.empty());
        if (!autoConnectIfEnabled(false))
            HVX_LOG_DEBUG('E', "OGS autoConnectIfEnabled() failed");
        setAutoConnectPostAHS(false);
    } else {
        std::string selection;
        if (!first.empty()) {
            ProfileMgrLease profiles;
            if (getProfileMgr(profiles)) {
                // The address is copied into selection while the lease still holds the profiles.
                // With no host, no profiles or no matching profile, the agent is sent an empty
                // selection.
                const HostProfile* host = profiles->getHostProfile(first);
                if (host != nullptr)
                    selection = host->getHostAddress();
            }
        }
        if (AgentIfc* agent = getAgentIfc(true))
            agent->setHostSelection(selection);
    }
    // Set last, so that a waiting connect goes on only after the prompt, the automatic connect or
    // the agent call is done, and a start in the meantime is refused.
    setAHSState(2);
}

void ClientIfcInternal::waitForAHSResult()
{
    // The report itself may connect, or run the application's callbacks on its thread.
    if (!isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION) || getAHSState() != 1 ||
        m_ahsReportingThread.load() == std::this_thread::get_id())
        return;
    HS_SETTINGS settings;
    CAHSSettings().GetSettings(settings);
    // With a selection timeout of 5000 ms, for example, the wait ends after 7000 ms.
    const uint32_t limit = settings.selectionTimeoutMs + kAHSResultMarginMs;
    HVX_LOG_DEBUG('I', "OGS is running: the connect waits for its result.");
    const uint32_t started = GetCurrentTimeMillis();
    // The caller is not told whether a result, the shutdown or the limit ended the wait. At the
    // limit the selection itself is not stopped.
    while (getAHSState() == 1 && !isEventShutdown()) {
        if (GetCurrentTimeMillis() - started > limit) {
            HVX_LOG_DEBUG('W', "OGS gave no result in %u ms: connecting without it.", limit);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ClientIfcInternal::displayAHSPrompt(bool done)
{
    ConnectPromptInfo prompt(UITranslator::Translate(UITranslator::Connect));
    prompt.addPromptEntry(new PromptEntry("AHSStatus", "", PROMPT_LABEL, "", {}));
    if (done) {
        CUserNoticeData selected(catalogText("Automatically selected server: ") + getDefaultHostName(), MSGTYPE_INFO,
                                 false, false, false, false);
        notice(selected);
        prompt.setMessage(catalogText(isOperatingMode(OM_ON_TRUSTED_NETWORK) ? "On a trusted network."
                                                                               : "Ready to connect."));
        prompt.setConnectActivity(1);
        const std::vector<std::string> hosts = getAHSHostList();
        // An empty list delivers an empty name, which still replaces the placeholder shown during
        // the search.
        deliverActiveHost(hosts.empty() ? std::string() : hosts.front(), static_cast<ConnectProtocolType>(0), false);
    } else {
        prompt.setMessage(catalogText("Searching for optimal server. Please wait..."));
        prompt.setConnectActivity(2);
    }
    prompt.setSubmitButtonName(UITranslator::Translate(UITranslator::Connect));
    prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
    setUserPrompt(prompt);
}

std::vector<std::string> ClientIfcInternal::getAHSHostList()
{
    CManualLockGuard guard(m_headendSelectionLock);
    // Returns a copy made under the lock, so the caller can walk it while another thread changes
    // the list.
    return m_ahsHostList;
}

unsigned int ClientIfcInternal::getAHSState()
{
    CManualLockGuard guard(m_headendSelectionLock);
    return m_ahsState;
}

void ClientIfcInternal::setAHSState(unsigned int state)
{
    CManualLockGuard guard(m_headendSelectionLock);
    m_ahsState = state;
}

void ClientIfcInternal::setAutoConnectPostAHS(bool connect)
{
    CManualLockGuard guard(m_headendSelectionLock);
    m_bConnectAfterAHS = connect;
}

bool ClientIfcInternal::isAHSHasRun()
{
    // True once a report has been dealt with, even one that selected nothing; the host list may
    // still be empty.
    return getAHSState() == 2;
}

bool ClientIfcInternal::IsAHSCachingRestricted()
{
    LocalPXPolicyInfo policy;
    // A missing manager or unreadable policy is logged and counts as unrestricted.
    const long rc = m_pPreferenceMgr ? m_pPreferenceMgr->getLocalPolicyInfo(policy) : PREFERENCEMGR_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
        return false;
    }
    const std::vector<bool> options = policy.RestrictPrefCaching();
    // The size check makes an option beyond the end of the policy's list count as not set.
    auto isSet = [&options](int option) { return static_cast<size_t>(option) < options.size() && options[option]; };
    return isSet(RESTRICT_PREF_CACHING_AUTOMATIC_SERVER_SELECTION) || isSet(RESTRICT_PREF_CACHING_ALL);
}

void ClientIfcInternal::reapAHSThreads()
{
    std::list<std::unique_ptr<ApiThread>> ended;
    {
        CManualLockGuard guard(m_headendSelectionLock);
        for (auto it = m_ahsThreads.begin(); it != m_ahsThreads.end();) {
            // Taken before the splice, which moves the node into ended; stepping on from it
            // afterwards would walk the wrong list.
            auto next = std::next(it);
            if (!(*it)->IsRunning())
                ended.splice(ended.end(), m_ahsThreads, it);
            it = next;
        }
    }
    // Outside the lock: a thread not yet running may still report under it.
    for (auto& thread : ended)
        thread->JoinThread();
}

void ClientIfcInternal::waitForAHSThreads()
{
    // The list is read afresh in each round, so a thread added during a join is joined too.
    for (;;) {
        std::unique_ptr<ApiThread> thread;
        {
            CManualLockGuard guard(m_headendSelectionLock);
            if (m_ahsThreads.empty())
                return;
            // Taken out under the lock, so reapAHSThreads cannot find and join the same thread.
            thread = std::move(m_ahsThreads.front());
            m_ahsThreads.pop_front();
        }
        // Outside the lock: the selection's report takes it.
        thread->JoinThread();
    }
}
