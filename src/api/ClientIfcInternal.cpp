#include "api/ClientIfcInternal.h"

#include <curl/curl.h>
#include <malloc.h>
#include <string.h>

#include <cstdlib>

#include "api/AgentIfc.h"
#include "api/ApiThread.h"
#include "api/ConnectPromptInfo.h"
#include "api/EventMgr.h"
#include "config/CStoragePath.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "ipc/IpcMessageIds.h"
#include "config/XmlLocalPXPolMgr.h"
#include "connect/CScriptingMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/COpensslUtility.h"
#include "foundation/CAppLog.h"
#include "foundation/CExecutionContext.h"
#include "foundation/CLoggingMessages.h"
#include "foundation/ResultCodes.h"
#include "foundation/UITranslator.h"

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

ClientIfcInternal::ClientIfcInternal(ClientIfcBase* owner) : m_pOwner(owner)
{
    m_pLogger = std::make_unique<CAppLog>(m_loggerResult, "hvx_tunapi");
}

ClientIfcInternal::~ClientIfcInternal()
{
    detach();
    m_pAgentIfc.reset();
    if (m_pScriptingMgr != nullptr) {
        m_pScriptingMgr->releaseInstance();
        m_pScriptingMgr = nullptr;
    }
    m_pConnectMgr.reset();
    m_pEventMgr.reset();
    m_pLastSubmittedPrompt.reset();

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
        const unsigned count = CExecutionContext::GetAcquisitionCount(entry.id);
        if (count != 0)
            CAppLog::LogMessage(MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK, entry.name, static_cast<int>(count));
    }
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
    if (block == nullptr)
        return;
    // libcurl's blocks can hold credentials and cookies.
    explicit_bzero(block, malloc_usable_size(block));
    free(block);
}

namespace {
// Takes the context of id, making it when it does not exist yet.
CExecutionContext* HoldExecutionContext(CExecutionContext::INSTANCE_ID id)
{
    CExecutionContext* context = nullptr;
    const long rc = CExecutionContext::CreateMultitonInstance(context, id);
    if (rc == 0)
        return context;
    if (rc == EXECUTIONCONTEXT_ERROR_ALREADY_INITIALIZED) {
        context = CExecutionContext::acquireInstance(id);
        if (context != nullptr)
            return context;
    }
    HVX_LOG_ERROR("CExecutionContext::createMultitonInstance", rc);
    return nullptr;
}
} // namespace

void ClientIfcInternal::Init()
{
    CAppLog::LogMessage(MID_QRNAPI_I_INITIALIZING_API_INTERNALS, "tunapi", HVX_LIBRARY_VERSION, "release");
    COpensslUtility::InitOpenSSL(false);
    const CURLcode curlRc = curl_global_init_mem(CURL_GLOBAL_ALL, &malloc, &WipingFree, &realloc, &strdup, &calloc);
    if (curlRc != CURLE_OK)
        HVX_LOG_RC('E', "::curl_global_init_mem", curlRc, "%s", curl_easy_strerror(curlRc));
    else
        m_bCurlInitialized = true;

    m_pConnectMgrContext = HoldExecutionContext(CExecutionContext::INSTANCE_ID_CONNECTION_MANAGER);
    m_pApiContext = HoldExecutionContext(CExecutionContext::INSTANCE_ID_API);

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
    m_pEventMgr = std::make_unique<EventMgr>(m_pOwner);

    // The preference manager comes with its own build step; until then the
    // operating modes come from the local policy file itself. They are set
    // before the agent interface exists: its constructor reads the FIPS bit.
    if (m_pLocalPolicyMgr != nullptr) {
        const LocalPXPolicyInfo policy = m_pLocalPolicyMgr->GetLocalPolicyInfo();
        if (policy.UseFIPSMode())
            setOperatingMode(OM_FIPS);
        if (policy.StrictCertTrustMode())
            setOperatingMode(OM_STRICT_CERTIFICATE_TRUST);
    }

    {
        PreferenceMgr* created = nullptr;
        if (PreferenceMgr::createSingletonInstance(created, false, nullptr, VPN_TUNNEL_SCOPE_USER, true, {}) == 0) {
            m_pPreferenceMgr.AttachInstance(created);
            if (m_pPreferenceMgr->loadPreferences(PreferenceMgr::EmptyString, PreferenceMgr::EmptyString, false,
                                                  VPN_TUNNEL_SCOPE_USER, ProfileMgr::NONE) != 0)
                m_pPreferenceMgr.AttachInstance(nullptr);
        } else {
            m_pPreferenceMgr.AttachInstance(PreferenceMgr::acquireInstance());
        }
    }
    m_pAgentIfc = std::make_unique<AgentIfc>(m_pOwner);
    m_pConnectMgr = std::make_unique<ConnectMgr>(*m_pOwner, *m_pAgentIfc);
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
    auto thread = std::make_unique<ApiThread>(m_pConnectMgr.get());
    if (!thread->StartThread())
        return GLOBAL_ERROR_UNEXPECTED;
    m_pConnectThread = std::move(thread);
    return m_pConnectMgr->WaitForConnectThreadToStart();
}

void ClientIfcInternal::detach()
{
    HVX_LOG_DEBUG('I', "Performing detach from Agent IPC");
    if (m_pEventMgr)
        m_pEventMgr->setShutdown();
    if (m_pAgentIfc)
        m_pAgentIfc->AgentDetach();
    if (m_pConnectMgr)
        m_pConnectMgr->stopEventLoop();
    if (m_pConnectThread) {
        m_pConnectThread->JoinThread();
        m_pConnectThread.reset();
    }
}

void ClientIfcInternal::ProcessEvents()
{
    if (isEventShutdown()) {
        HVX_LOG_DEBUG('W', "Called when API service not ready.");
        return;
    }
    m_pEventMgr->ProcessEvents();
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
