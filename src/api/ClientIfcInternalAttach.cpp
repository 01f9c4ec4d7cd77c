/*
 * Brings a client object into service and takes the single attach slot that the process has. The
 * work runs through a chain of gates: local policy, signature of the running program, client type,
 * process claim, agent, connect thread and FIPS. A failed gate returns false, although a missing
 * agent stops only a management client and a missing scripting manager stops none. Once the event
 * manager is marked ready and attached, control passes to headend selection or to the automatic
 * connect, which goes through the same connect() as a user's request. The slot is a file-wide
 * pointer under its own mutex.
 */
#include <string.h>

#include <mutex>
#include <vector>

#include "api/AgentIfc.h"
#include "api/CUserNoticeData.h"
#include "api/ClientIfcBase.h"
#include "api/ClientIfcInternal.h"
#include "api/EventMgr.h"
#include "apitypes/ApiUtil.h"
#include "config/CVerifyFileSignatureCollective.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceBase.h"
#include "config/PreferenceMgr.h"
#include "config/XmlLocalPXPolMgr.h"
#include "connect/CScriptingMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/CFipsVerifier.h"
#include "foundation/CAppLog.h"
#include "foundation/CProcessApi.h"
#include "foundation/MsgCatalog.h"
#include "ipc/IpcMessageIds.h"

// Build-time settings of the trusted-application check (the build signs its
// programs with the same team, see cmake/HvxCodeSign.cmake).
#ifndef HVX_SIGNING_TEAM_ID
#define HVX_SIGNING_TEAM_ID "HVX7Q2LM4K"
#endif
#ifndef HVX_SIGNING_KILL_DATE
#define HVX_SIGNING_KILL_DATE 1735689600ULL
#endif

namespace {
// The team a trusted application's signature must name.
constexpr const char* kSigningTeamId = HVX_SIGNING_TEAM_ID;
// Signatures made before this time (seconds since 1970) are refused; never 0,
// which would let a signed script of any age pass.
constexpr unsigned long long kSigningKillDate = HVX_SIGNING_KILL_DATE;
// Checked while compiling, so a build that defines the date as 0 stops here.
static_assert(kSigningKillDate != 0, "the kill date of the trusted-application check must be set");
// Serves both as the size of the buffer and as the length given to GetProcessPathName, so the two
// cannot disagree.
constexpr int kProcessPathSize = 4096;
constexpr const char* kNotTrusted = "Application did not meet code signing requirements.";
// Starts with a space because attach() puts "The local policy " and the path in front of it.
constexpr const char* kPolicyRefused =
    " was refused: another user could change it or a folder above it. Its default settings apply; the log says "
    "why in the record \"Refused the local policy\".";
constexpr const char* kAnotherClientAttached =
    "Another client is attached in this process. Detach it before attaching this one.";

// The locks inside a client belong to that one object, so two clients attaching at once need this
// file-wide one to settle who wins.
std::mutex g_processAttachMutex;
// Null while no client holds the slot. It is only compared with this and never dereferenced, so it
// works as an identity and not as a reference to the object.
const ClientIfcInternal* g_processAttachedClient = nullptr; // g_processAttachMutex

} // namespace

// True means attached, not connected: for a user client the result stays true when the agent does
// not answer or the automatic connect fails. Only a management client, which has nobody to retry
// for it, turns those two into false.
bool ClientIfcInternal::attach(ClientType type, bool requestFullCapabilities, bool suppressAutoConnect,
                               bool skipEventProbe)
{
    // Kept for later: notifyNoConnect() reads it to tell an application that never asked for the
    // connect capability from one that asked and did not get it.
    m_bFullCapabilitiesRequested = requestFullCapabilities;

    PreferenceMgr* preferences = getPreferenceMgr();
    LocalPXPolicyInfo policy;
    // A null manager is only logged at this point. It ends the attach further down, after the
    // application's event callback has been probed.
    const long policyRc =
        preferences != nullptr ? preferences->getLocalPolicyInfo(policy) : PREFERENCEMGR_ERROR_NULL_POINTER;
    if (policyRc != 0)
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", policyRc);
    // Its defaults stand in: the user learns why, whatever they decide next.
    const std::string refusedPolicy = m_pLocalPolicyMgr != nullptr ? m_pLocalPolicyMgr->RefusedPolicyPath() : "";
    if (!refusedPolicy.empty()) {
        const std::string text = "The local policy " + refusedPolicy + kPolicyRefused;
        m_pOwner->callApplication([this, &text] { m_pOwner->NoticeCB(text, MSGTYPE_WARN, false); });
    }

    if (policy.RestrictIpcToTrustedApps()) {
        std::vector<char> path(kProcessPathSize, '\0');
        // The file examined is the executable of the current process, so the verdict covers the
        // application that loaded this code.
        long rc = CProcessApi::GetProcessPathName(CProcessApi::GetCurrentProcessId(), path.data(), kProcessPathSize);
        if (rc != 0) {
            HVX_LOG_ERROR("CProcessApi::GetProcessPathName", rc);
            return false;
        }
        CVerifyFileSignatureCollective verifier;
        rc = verifier.IsValid(path.data(), kSigningTeamId, kSigningKillDate, nullptr, nullptr);
        if (rc != 0) {
            CAppLog::LogReturnCode(__FUNCTION__, __FILE__, __LINE__, 'E', "CVerifyFileSignatureCollective::IsValid",
                                   static_cast<unsigned>(rc), kNotTrusted, nullptr);
            m_pOwner->callApplication([this] { m_pOwner->NoticeCB(kNotTrusted, MSGTYPE_ERROR, false); });
            return false;
        }
    }

    if (m_pStoragePath == nullptr) {
        HVX_LOG_DEBUG('E', "API could not create a StoragePath instance");
        return false;
    }

    bool management = false;
    // Modes add up. A start-before-logon client ends with both OM_GUI and OM_STARTED_BEFORE_LOGON,
    // so a test for OM_GUI holds for it too.
    switch (type) {
    case CLIENT_TYPE_GUI:
        setOperatingMode(OM_GUI);
        break;
    case CLIENT_TYPE_GUI_SBL:
        setOperatingMode(OM_GUI);
        setOperatingMode(OM_STARTED_BEFORE_LOGON);
        break;
    case CLIENT_TYPE_CLI:
        setOperatingMode(OM_CLI);
        break;
    case CLIENT_TYPE_MGMT:
        if (requestFullCapabilities) {
            HVX_LOG_DEBUG('E', "Full capabilities not allowed for mananagement tunnel client");
            return false;
        }
        setOperatingMode(OM_MANAGEMENT_TUNNEL);
        management = true;
        break;
    default:
        HVX_LOG_DEBUG('E', "Unsupported client type - %u", static_cast<unsigned>(type));
        return false;
    }

    // Tested before the claim, so that a client which has already been detached does not take the
    // slot of the process.
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('E', "Improper use of API. Attach may not be called after detach.");
        return false;
    }
    // From here on the slot stays with this client even if a later step fails. A repeated attach()
    // of the same object passes again; releaseProcessAttach() frees the slot for others.
    if (!claimProcessAttach()) {
        HVX_LOG_RC('E', "ClientIfcInternal::claimProcessAttach", GLOBAL_ERROR_UNEXPECTED, "%s",
                   kAnotherClientAttached);
        m_pOwner->callApplication([this] { m_pOwner->NoticeCB(kAnotherClientAttached, MSGTYPE_ERROR, false); });
        return false;
    }
    // Only under the claim: the contexts' lists and timers are the process's own.
    if (!holdProcessResources()) {
        HVX_LOG_DEBUG('E', "API does not have an execution context instance");
        return false;
    }
    bool marked;
    {
        // The lock covers only the read, so logging and returning happen without it.
        CManualLockGuard guard(m_promptLock);
        marked = !m_exitNoticeText.empty();
    }
    if (marked) {
        HVX_LOG_DEBUG('E', "Improper use of API. ClientIfc is the intended interface to the API.");
        return false;
    }

    // A repeated attach only logs a warning and skips the probe; the steps below run again and
    // have to tolerate that.
    if (m_pAgentIfc && m_pAgentIfc->isConnectedToAgent()) {
        HVX_LOG_DEBUG('W', "Programming error: Attach already called.");
    } else if (!skipEventProbe) {
        // The probe comes first and isUsingEventModel() is read after it, so the setting passed on
        // is the one that holds once the application has had the call.
        m_pOwner->callApplication([this] { m_pOwner->EventAvailable(); });
        m_pOwner->setApplicationTakesEvents(isUsingEventModel());
    }

    if (preferences == nullptr) {
        CUserNoticeData notice("Failed to load preferences.", MSGTYPE_ERROR, false, false, false, false);
        this->notice(notice);
        return false;
    }

    // The management tunnel has a profile of its own, so its preferences are loaded by that
    // profile's name with no host. User clients load nothing here.
    if (management) {
        const long rc = preferences->loadPreferences(PreferenceMgr::EmptyString, PreferenceMgr::MgmtTunnelProfileName,
                                                     false, VPN_TUNNEL_SCOPE_MANAGEMENT, ProfileMgr::NONE);
        if (rc != 0) {
            HVX_LOG_ERROR("PreferenceMgr::loadPreferences", rc);
            return false;
        }
    }

    // A second attach keeps the manager it already holds.
    if (m_pScriptingMgr == nullptr) {
        const long rc =
            CScriptingMgr::createSingletonInstance(m_pScriptingMgr, isOperatingMode(OM_STARTED_BEFORE_LOGON));
        if (rc != 0) {
            // Not fatal. The pointer goes back to null so that a later attach tries the creation
            // again.
            HVX_LOG_ERROR("CScriptingMgr::createSingletonInstance", rc);
            m_pScriptingMgr = nullptr;
        }
    }

    // Cleared before the preference is read; otherwise a repeated attach would keep the disabled
    // state of an earlier one.
    unsetOperatingMode(OM_VPN_DISABLED);
    if (PreferenceBase::isValidPreference(PREF_SERVICE_DISABLE)) {
        std::string disabled;
        readPreference(PREF_SERVICE_DISABLE, disabled, 'E');
        // Only the exact text "true" disables the service. The attach then ends before the agent
        // is contacted or the connect thread is started.
        if (disabled == "true") {
            setOperatingMode(OM_VPN_DISABLED);
            HVX_LOG_DEBUG('I', "VPN has been set to disabled");
            return false;
        }
    }

    unsetOperatingMode(OM_MANUAL_HOST_INPUT);
    std::string manualHostInput;
    if (readPreference(PREF_ALLOW_MANUAL_HOST_INPUT, manualHostInput, 'E') && manualHostInput == "true")
        setOperatingMode(OM_MANUAL_HOST_INPUT);

    // A null agent counts as a failed attachment. A user client still goes on, and connect() later
    // refuses its requests with a notice of its own.
    const bool agentAttached = m_pAgentIfc && m_pAgentIfc->AgentAttach(requestFullCapabilities, management);
    HVX_LOG_DEBUG('I', "'%s' IPC attachment to Agent '%s'.", ApiUtil::getClientTypeStr(type).c_str(),
                  agentAttached ? "succeeded" : "failed");
    if (!agentAttached && management) {
        HVX_LOG_DEBUG('E', "The VPN service is not responding or is not available.");
        return false;
    }

    {
        // The shutdown test and the thread start share one hold of the lock, so a detach that
        // takes it cannot fall between them.
        CManualLockGuard guard(m_attachLock);
        // A detach from another thread ended the wait for the agent.
        if (isEventShutdown()) {
            HVX_LOG_DEBUG('W', "Attach ended by a detach");
            return false;
        }
        // Without the event model every connect operation runs on the
        // caller's thread; the connect thread then only serves the
        // connection manager's timers (authentication idle, single sign-on poll).
        if (!isUsingEventModel())
            m_pEventMgr->setLockActive(false);
        const long rc = startConnectThread();
        if (rc != 0) {
            HVX_LOG_ERROR("ConnectMgr::WaitForConnectThreadToStart", rc);
            return false;
        }
    }

    if (isOperatingMode(OM_FIPS)) {
        CFipsVerifier fips;
        const long rc = fips.EnableFips();
        if (rc != 0) {
            HVX_LOG_ERROR("CFipsVerifier::EnableFips", rc);
            std::string text;
            // One catalogue text serves both callbacks below: first the error notice, then the
            // exit notice.
            MsgCatalog::getMessage(CFipsVerifier::MapStatusToString(rc), text);
            m_pOwner->callApplication([&] {
                m_pOwner->NoticeCB(text, MSGTYPE_ERROR, false);
                m_pOwner->ExitNoticeCB(text, 0);
            });
            return false;
        }
    }
    // Set on every pass, to false as well, so that strictness from an earlier attach does not
    // linger.
    CFipsVerifier::SetStrict(isOperatingMode(OM_STRICT_CERTIFICATE_TRUST));

    {
        // The lock was free during the FIPS step, so the shutdown test has to be repeated before
        // the client is announced as ready and attached.
        CManualLockGuard guard(m_attachLock);
        if (isEventShutdown()) {
            HVX_LOG_DEBUG('W', "Attach ended by a detach");
            return false;
        }
        m_pEventMgr->setServiceReady();
        m_pEventMgr->setAttached();
    }

    // May switch headend selection on and start it; its end then decides the automatic connect.
    handleAHSPreferences(4);
    bool result = true;
    if (!isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION) && !autoConnectIfEnabled(suppressAutoConnect)) {
        HVX_LOG_DEBUG('E', "autoConnectIfEnabled() failed");
        if (management)
            result = false;
    }
    return result;
}

// Deciding not to connect counts as success. False means that there is no agent or that the
// attempt itself failed.
bool ClientIfcInternal::autoConnectIfEnabled(bool suppressAutoConnect)
{
    AgentIfc* agent = getAgentIfc(true);
    if (agent == nullptr)
        return false;
    if (agent->isTerminateRequestPending())
        return true;
    // Read before connect(), because the pending flag is cleared after the attempt.
    const bool agentAsked = agent->isConnectRequestPending();
    m_bAutoConnectRunning = false;
    const bool management = isOperatingMode(OM_MANAGEMENT_TUNNEL);
    const bool wanted = agentAsked || management || isAutoConnectPostAHS();
    // With suppressAutoConnect true and nothing wanted, the first half is true and no attempt is
    // made. An agent request, a management tunnel or a finished headend selection overrides the
    // suppression, but each still needs the state to be Disconnected.
    if (!(wanted || !suppressAutoConnect) || getCurrentVPNState() != VPNSTATE_DISCONNECTED)
        return true;

    PreferenceMgr* preferences = getPreferenceMgr();
    if (!wanted) {
        std::string autoConnect;
        const bool read = readPreference(PREF_AUTO_CONNECT_ON_START, autoConnect, 'E');
        if (read && autoConnect != "true")
            return true;
    }
    // connect() reads this flag to record that the connection was started automatically, so it has
    // to be set around the call.
    m_bAutoConnectRunning = true;

    const std::string host = getDefaultHostName();
    if (preferences != nullptr) {
        // Loaded ahead of the attempt so that the settings of this host apply to it. A failure is
        // only a warning.
        const long rc = preferences->loadPreferencesForHost(
            host, management ? VPN_TUNNEL_SCOPE_MANAGEMENT : VPN_TUNNEL_SCOPE_USER);
        if (rc != 0)
            HVX_LOG_RC('W', "Preferencemgr::loadPreferencesForHost", rc, nullptr);
    }
    // 0 asked by the agent, 3 management tunnel, 1 the preference.
    const unsigned reason = agentAsked ? 0 : management ? 3 : 1;
    const bool connected = connect(host, reason);
    // Cleared after success and failure alike, so one request of the agent leads to one attempt.
    agent->setConnectRequestPending(false);
    m_bAutoConnectRunning = false;
    if (!connected) {
        HVX_LOG_DEBUG('E', "Connection attempt failed.");
        return false;
    }
    return true;
}

bool ClientIfcInternal::isAutoConnectPostAHS()
{
    CManualLockGuard guard(m_headendSelectionLock);
    return m_bConnectAfterAHS;
}

bool ClientIfcInternal::hasFullCapabilities()
{
    // The public client marks the internals this way while it is built.
    if (isStandaloneConnection()) {
        CManualLockGuard guard(m_promptLock);
        // Test and clear happen in one hold of the lock, so the mark answers a single call; later
        // calls depend on the agent connection.
        if (m_exitNoticeText == "Unknown") {
            m_exitNoticeText.clear();
            return true;
        }
    }
    return m_pAgentIfc && m_pAgentIfc->isFullAgentConnection();
}

void ClientIfcInternal::resetQuarantinedReconnect()
{
    if (m_pConnectMgr)
        m_pConnectMgr->SetQuarantinedReconnect(false);
}

bool ClientIfcInternal::claimProcessAttach()
{
    std::lock_guard<std::mutex> guard(g_processAttachMutex);
    // If client A holds the slot, A passes again and B gets false until A releases it.
    if (g_processAttachedClient != nullptr && g_processAttachedClient != this)
        return false;
    g_processAttachedClient = this;
    return true;
}

void ClientIfcInternal::releaseProcessAttach()
{
    std::lock_guard<std::mutex> guard(g_processAttachMutex);
    // A client that was refused the slot may call this too; the comparison leaves the holder's
    // claim alone.
    if (g_processAttachedClient == this)
        g_processAttachedClient = nullptr;
}
