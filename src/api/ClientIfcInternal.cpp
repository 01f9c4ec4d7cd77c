#include "api/ClientIfcInternal.h"

#include <curl/curl.h>
#include <malloc.h>
#include <string.h>

#include <cstdlib>

#include "api/AgentIfc.h"
#include "api/CUserNoticeData.h"
#include "api/EventMgr.h"
#include "api/SCEPIfc.h"
#include "apitypes/ConnectPromptInfo.h"
#include "config/CMgmtTunnelUtil.h"
#include "config/CStoragePath.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/Preference.h"
#include "config/PreferenceMgr.h"
#include "config/XmlLocalPXPolMgr.h"
#include "connect/CScriptingMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/COpensslUtility.h"
#include "foundation/ApiThread.h"
#include "foundation/CAppLog.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/FileTests.h"
#include "foundation/FreeCallback.h"
#include "foundation/ResultCodes.h"
#include "foundation/UITranslator.h"
#include "http/CurlLog.h"
#include "ipc/IpcMessageIds.h"

namespace {
#ifdef HVX_TEST_HOOKS
ClientIfcInternalFactory& TestFactory()
{
    static ClientIfcInternalFactory factory;
    return factory;
}
#endif
} // namespace

#ifdef HVX_TEST_HOOKS
void SetClientIfcInternalFactoryForTesting(ClientIfcInternalFactory factory)
{
    TestFactory() = std::move(factory);
}
#endif

std::unique_ptr<ClientIfcInternal> MakeClientIfcInternal(ClientIfcBase* owner)
{
#ifdef HVX_TEST_HOOKS
    if (TestFactory())
        return TestFactory()(owner);
#endif
    return std::make_unique<ClientIfcInternal>(owner);
}

ClientIfcInternal::ClientIfcInternal(ClientIfcBase* owner)
    : m_pOwner(owner), m_pPreferenceMgr(PreferenceMgr::acquireInstance())
{
    m_pLogger = std::make_unique<CAppLog>(m_loggerResult, "hvx_tunapi");
}

void ClientIfcInternal::stopPreferenceUpdates()
{
    // Removal waits for a running call.
    if (m_pPreferenceMgr != nullptr) {
        const long rc = m_pPreferenceMgr->RemovePreferenceUpdateCB(this);
        if (rc != 0)
            HVX_LOG_ERROR("PreferenceMgr::RemovePreferenceUpdateCB", rc);
    }
}

ClientIfcInternal::~ClientIfcInternal()
{
    // A load on another thread calls its listeners; none may reach this
    // object once its parts start to go.
    stopPreferenceUpdates();
    // A running selection reports to these internals and reads the profiles.
    waitForAHSThreads();
    detach();
    // What a detach on a library thread, or during connect work, left held.
    releaseProcessResources(true);
    // It holds a reference to the agent interface.
    m_pSCEPIfc.reset();
    m_pAgentIfc.reset();
    m_pConnectMgr.reset();
    m_pEventMgr.reset();
    m_pLastSubmittedPrompt.reset();

    if (m_pStoragePath != nullptr) {
        m_pStoragePath->releaseInstance();
        m_pStoragePath = nullptr;
    }
    if (m_bCurlInitialized)
        curl_global_cleanup();
    if (m_pLocalPolicyMgr != nullptr) {
        m_pLocalPolicyMgr->releaseInstance();
        m_pLocalPolicyMgr = nullptr;
    }
    CAppLog::LogMessage(MID_QRNAPI_I_DISMANTLED_API_INTERNALS, "tunapi", HVX_LIBRARY_VERSION, "release");
    m_pLogger.reset();
}

void WipingFree(void* block)
{
    // libcurl's blocks can hold credentials and cookies.
    free_callback(block);
}

void ClientIfcInternal::Init()
{
    CAppLog::LogMessage(MID_QRNAPI_I_INITIALIZING_API_INTERNALS, "tunapi", HVX_LIBRARY_VERSION, "release");
    COpensslUtility::InitOpenSSL(false);
    const CURLcode curlRc = curl_global_init_mem(CURL_GLOBAL_ALL, &malloc, &WipingFree, &realloc, &strdup, &calloc);
    if (curlRc != CURLE_OK)
        HVX_LOG_CURL('E', "::curl_global_init_mem", curlRc, nullptr);
    else
        m_bCurlInitialized = true;

    // The execution contexts are the process's own: they are taken at the
    // attach, under the one-client claim (holdProcessResources).
    long rc = CStoragePath::CreateSingletonInstance(m_pStoragePath);
    if (rc != 0) {
        HVX_LOG_ERROR("CStoragePath::CreateSingletonInstance", rc);
        m_pStoragePath = nullptr;
    }

    m_pLocalPolicyMgr = XmlLocalPXPolMgr::acquireInstance();
    if (m_pLocalPolicyMgr == nullptr) {
        rc = XmlLocalPXPolMgr::createSingletonInstance(m_pLocalPolicyMgr);
        if (rc != 0) {
            HVX_LOG_ERROR("XmlLocalPXPolMgr::createSingletonInstance", rc);
            m_pLocalPolicyMgr = nullptr;
        }
    }
    if (m_pLocalPolicyMgr != nullptr) {
        HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_LOCAL_POLICY, 3, "Loading local policy settings");
        rc = m_pLocalPolicyMgr->LoadLocalPellionPolicy();
        if (rc != 0)
            HVX_LOG_ERROR("XmlLocalPXPolMgr::LoadLocalPellionPolicy", rc);
    }

    m_pLastSubmittedPrompt = std::make_unique<ConnectPromptInfo>(UITranslator::Translate(UITranslator::Connect));
    m_pEventMgr = std::make_shared<EventMgr>(m_pOwner);
    holdPreferenceMgr();

    // Set before the agent interface exists: its constructor reads the FIPS bit.
    if (m_pPreferenceMgr != nullptr) {
        LocalPXPolicyInfo policy;
        rc = m_pPreferenceMgr->getLocalPolicyInfo(policy);
        if (rc != 0)
            HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
        if (policy.UseFIPSMode())
            setOperatingMode(OM_FIPS);
        if (policy.StrictCertTrustMode())
            setOperatingMode(OM_STRICT_CERTIFICATE_TRUST);
    }

    auto agent = std::make_unique<AgentIfc>(m_pOwner);
    auto connectMgr = std::make_unique<ConnectMgr>(*m_pOwner, *agent);
    auto scep = std::make_unique<SCEPIfc>(*m_pOwner, *agent);
    {
        // A load on another client's thread may already call this listener;
        // it reads these under the same lock.
        CManualLockGuard guard(m_stateLock);
        m_pAgentIfc = std::move(agent);
        m_pConnectMgr = std::move(connectMgr);
        m_pSCEPIfc = std::move(scep);
    }

    if (m_pPreferenceMgr != nullptr) {
        consumeAllowUntrustedServersMarker();
        validateCurrentDefaultHost();
    }
}

void ClientIfcInternal::holdPreferenceMgr()
{
    if (m_pPreferenceMgr != nullptr) {
        // An earlier client made and loaded it: listen and take the policy anew.
        long rc = m_pPreferenceMgr->AddPreferenceUpdateCB(this);
        if (rc != 0) {
            HVX_LOG_ERROR("PreferenceMgr::AddPreferenceUpdateCB", rc);
            return;
        }
        rc = m_pPreferenceMgr->reloadLocalPolicy();
        if (rc != 0)
            HVX_LOG_RC('E', "PreferenceMgr::reloadLocalPolicy", rc,
                       "Unable to reload local policy, continuing with previously loaded values.");
        return;
    }
    PreferenceMgr* created = nullptr;
    long rc = PreferenceMgr::createSingletonInstance(created, false, this, VPN_TUNNEL_SCOPE_USER, true, {});
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::createSingletonInstance", rc);
        return;
    }
    m_pPreferenceMgr.AttachInstance(created);
    rc = m_pPreferenceMgr->loadPreferences(PreferenceMgr::EmptyString, PreferenceMgr::EmptyString, false,
                                           VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::loadPreferences", rc);
        m_pPreferenceMgr->RemovePreferenceUpdateCB(this);
        m_pPreferenceMgr.AttachInstance(nullptr);
    }
}

// The user's one-time choice to allow untrusted servers, left as a marker file
// by older versions, becomes the preference once and the marker goes. It never
// lowers what local policy or the profile keeps from the user.
void ClientIfcInternal::consumeAllowUntrustedServersMarker()
{
    if (m_pStoragePath == nullptr)
        return;
    const std::string path =
        m_pStoragePath->GetPreferencePath(true, PREFERENCE_SUBPATH_VPN, PreferenceMgr::EmptyString, false) +
        "AllowUntrustedServers";
    if (!fileExists(path))
        return;
    if (!m_pPreferenceMgr->IsPrefStoredControllablePref(PREF_BLOCK_UNTRUSTED_SERVERS)) {
        std::shared_ptr<const Preference> preference;
        const bool userControllable =
            m_pPreferenceMgr->getPreference(PREF_BLOCK_UNTRUSTED_SERVERS, preference) == 0 && preference &&
            preference->getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE);
        if (isOperatingMode(OM_STRICT_CERTIFICATE_TRUST) || !userControllable) {
            HVX_LOG_DEBUG('W', "Untrusted servers stay blocked: %s",
                          userControllable ? "local policy requires strict certificate trust"
                                           : "the preference is not user controllable");
        } else if (const long rc = m_pPreferenceMgr->updatePreference(PREF_BLOCK_UNTRUSTED_SERVERS, "false", false);
                   rc != 0) {
            HVX_LOG_ERROR("PreferenceMgr::updatePreference", rc);
        } else if (const long saved = m_pPreferenceMgr->savePreferences(PREF_SCOPE_USER); saved != 0) {
            HVX_LOG_ERROR("PreferenceMgr::savePreferences", saved);
        }
    }
    const int err = unlink_file(path.c_str());
    if (err != 0)
        HVX_LOG_RC('E', "unlink_file", GLOBAL_ERROR_UNEXPECTED, "%s", strerror(err));
}

// A remembered default host that no profile lists any more is forgotten.
void ClientIfcInternal::validateCurrentDefaultHost()
{
    if (isOperatingMode(OM_MANAGEMENT_TUNNEL))
        return;
    if (isOperatingMode(OM_AUTOMATIC_HEADEND_SELECTION) && !getAHSHostList().empty())
        return;
    const std::shared_ptr<UserPreferences> user = getUserPreferences();
    if (!user)
        return;
    const std::string current = user->getDefaultHostName();
    if (current.empty())
        return;
    {
        ProfileMgrLease profiles;
        if (!getProfileMgr(profiles))
            return;
        const ProfileMgr::Texts& hosts = profiles->getHostNames();
        if (hosts.empty())
            return;
        for (const std::string_view host : hosts)
            if (host.size() == current.size() && strncasecmp(host.data(), current.data(), host.size()) == 0)
                return;
    }
    HVX_LOG_DEBUG('I', "The default host '%s' is in no profile; it is forgotten.", current.c_str());
    user->setDefaultHostName("");
    user->setDefaultHostAddress("");
    user->setDefaultGroup("");
    user->storeAutomaticPreferences();
}

bool ClientIfcInternal::getProfileMgr(ProfileMgrLease& lease)
{
    const long rc =
        m_pPreferenceMgr != nullptr ? m_pPreferenceMgr->getProfileMgr(lease) : PREFERENCEMGR_ERROR_NO_INSTANCE;
    if (rc == 0 && lease)
        return true;
    noticeUnexpected("PreferenceMgr::getProfileMgr", rc);
    return false;
}

std::shared_ptr<UserPreferences> ClientIfcInternal::getUserPreferences()
{
    std::shared_ptr<UserPreferences> file;
    const long rc = m_pPreferenceMgr != nullptr ? m_pPreferenceMgr->getParsedPreferenceFile(PREF_SCOPE_USER, file)
                                                : PREFERENCEMGR_ERROR_NO_INSTANCE;
    if (rc == 0 && file)
        return file;
    noticeUnexpected("PreferenceMgr::getParsedPreferenceFile", rc);
    return nullptr;
}

void ClientIfcInternal::noticeUnexpected(const char* invoked, long rc)
{
    HVX_LOG_ERROR(invoked, rc != 0 ? rc : PREFERENCEMGR_ERROR_UNEXPECTED);
    CUserNoticeData unexpected("Unable to proceed. Unexpected error occurred.", MSGTYPE_ERROR, false, false, false,
                               false);
    notice(unexpected);
}

void ClientIfcInternal::OnLoadPreferencesComplete()
{
    if (isOperatingMode(OM_MANAGEMENT_TUNNEL))
        return;
    setWMHint(static_cast<WMHint>(4), static_cast<WMHintReason>(6));
    CManualLockGuard guard(m_stateLock);
    if (!m_bLegacyEnrollRequested && m_pConnectMgr && m_pConnectMgr->ShouldAutoSCEPEnroll(true) &&
        getCurrentVPNState() == VPNSTATE_CONNECTED)
        requestLegacyAutoEnrollment();
}

bool ClientIfcInternal::requestLegacyAutoEnrollment()
{
    HVX_LOG_DEBUG('I', "Informing Agent legacy auto SCEP should be performed");
    std::string host = m_pConnectMgr ? m_pConnectMgr->GetConnectHostCurrent() : std::string();
    const long rc = m_pSCEPIfc ? m_pSCEPIfc->InformAgentLegacyRequest(host) : SCEPIFC_ERROR_NULL_POINTER;
    if (rc != 0) {
        HVX_LOG_ERROR("SCEPIfc::InformatAgentManualRequest", rc);
        return false;
    }
    m_bLegacyEnrollRequested = true;
    return true;
}

bool ClientIfcInternal::IsPreferenceOverridable(PreferenceId id)
{
    return m_pPreferenceMgr != nullptr && m_pPreferenceMgr->getTunnelScope() == VPN_TUNNEL_SCOPE_MANAGEMENT &&
           CMgmtTunnelUtil::IsPreferenceOverridable(id);
}

void ClientIfcInternal::OverridePreferenceValue(PreferenceId id, std::string& value, bool& changed)
{
    changed = false;
    if (m_pPreferenceMgr != nullptr && m_pPreferenceMgr->getTunnelScope() == VPN_TUNNEL_SCOPE_MANAGEMENT)
        CMgmtTunnelUtil::OverridePreferenceValue(id, value, changed);
}

AgentIfc* ClientIfcInternal::getAgentIfc(bool quiet)
{
    if (!quiet && m_pAgentIfc && !m_pAgentIfc->isConnectedToAgent())
        displayAgentAttachMessage();
    return m_pAgentIfc.get();
}

long ClientIfcInternal::startConnectThread()
{
    if (!m_pConnectMgr)
        return GLOBAL_ERROR_NULL_POINTER;
    if (m_pConnectThread)
        return 0;
    // The start event of an earlier thread is gone once its start was awaited.
    const long rc = m_pConnectMgr->createThreadStartEvent();
    if (rc != 0)
        return rc;
    auto thread = std::make_unique<ApiThread>(m_pConnectMgr.get(), "hvx-connect");
    if (!thread->StartThread())
        return GLOBAL_ERROR_UNEXPECTED;
    m_pConnectThread = std::move(thread);
    return m_pConnectMgr->WaitForConnectThreadToStart();
}

void ClientIfcInternal::stopConnectWork()
{
    if (m_pConnectMgr)
        m_pConnectMgr->stopEventLoop();
}

void ClientIfcInternal::detach()
{
    HVX_LOG_DEBUG('I', "Performing detach from Agent IPC");
    // Producers waiting for a delivery give up from here on, so the threads
    // below end even when a callback detaches.
    if (m_pEventMgr)
        m_pEventMgr->setShutdown();
    // The connect work's waits end before the IPC thread is joined: a login
    // waiting on the agent must not keep the detach waiting for it.
    stopConnectWork();
    // Also ends an agent attach that another thread is waiting for.
    if (m_pAgentIfc)
        m_pAgentIfc->AgentDetach();
    bool threadsEnded = false;
    {
        CManualLockGuard guard(m_attachLock);
        if (m_pConnectMgr)
            m_pConnectMgr->stopEventLoop();
        // A detach on the connect thread itself (a callback of its timers)
        // leaves the join to the destructor.
        if (m_pConnectThread && !m_pConnectThread->IsCallingThread()) {
            m_pConnectThread->JoinThread();
            m_pConnectThread.reset();
        }
        threadsEnded = !m_pConnectThread && (!m_pAgentIfc || m_pAgentIfc->isIpcThreadGone());
    }
    if (threadsEnded)
        releaseProcessResources(false);
}

bool ClientIfcInternal::holdProcessResources()
{
    // The order Init once made them in: "Connection Manager", then "API".
    for (auto [held, id] : {std::pair{&m_pConnectMgrContext, CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER},
                            std::pair{&m_pApiContext, CExecutionContext::INSTANCE_ID_API}}) {
        if (*held != nullptr)
            continue;
        long rc = 0;
        *held = CExecutionContext::acquireOrCreateInstance(id, rc);
        if (*held == nullptr) {
            HVX_LOG_ERROR("CExecutionContext::createMultitonInstance", rc);
            return false;
        }
    }
    // The connection manager's timers exist before the agent's first state
    // report, which stops the idle timer.
    if (m_pConnectMgr) {
        const long rc = m_pConnectMgr->acquireContext();
        if (rc != 0)
            return false;
    }
    return true;
}

void ClientIfcInternal::releaseProcessResources(bool force)
{
    if (!force) {
        // Connect work on an application call (the non-event model) or a
        // running headend selection may still use what goes here: the
        // destructor lets go of it then.
        if (m_pConnectMgr && m_pConnectMgr->isInlineWorkRunning())
            return;
        reapAHSThreads();
        CManualLockGuard guard(m_headendSelectionLock);
        if (!m_ahsThreads.empty())
            return;
    }
    if (m_pAgentIfc)
        m_pAgentIfc->releaseContext();
    if (m_pConnectMgr)
        m_pConnectMgr->releaseContext();
    if (m_pScriptingMgr != nullptr) {
        m_pScriptingMgr->releaseInstance();
        m_pScriptingMgr = nullptr;
    }
    const struct {
        CExecutionContext*& context;
        CExecutionContext::INSTANCE_ID id;
        const char* name;
    } contexts[] = {{m_pApiContext, CExecutionContext::INSTANCE_ID_API, "API"},
                    {m_pConnectMgrContext, CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER, "Connection Manager"}};
    for (const auto& entry : contexts) {
        if (entry.context == nullptr)
            continue;
        entry.context->releaseInstance();
        entry.context = nullptr;
        // Under the claim nobody else holds it.
        const unsigned count = CExecutionContext::GetAcquisitionCount(entry.id);
        if (count != 0)
            CAppLog::LogMessage(MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK, entry.name, static_cast<int>(count));
    }
    releaseProcessAttach();
}

void ClientIfcInternal::ProcessEvents()
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    // A callback may destroy the client and these internals with it: the
    // queue stays until its delivery has returned, and nothing of this
    // object is touched afterwards.
    const std::shared_ptr<EventMgr> events = m_pEventMgr;
    events->ProcessEvents();
}

void ClientIfcInternal::deliverEventsWhileWaiting()
{
    if (isEventShutdown())
        return;
    const std::shared_ptr<EventMgr> events = m_pEventMgr;
    events->deliverLeftItems();
}

void ClientIfcInternal::EventAvailable()
{
    if (isEventShutdown())
        return;
    if (m_bUsingEventModel) {
        HVX_LOG_DEBUG('I', "The API is operating in non event model mode.");
        m_bUsingEventModel = false;
    }
    ProcessEvents();
}
