#include "api/ClientIfcInternal.h"

#include "api/ConnectPromptInfo.h"
#include "api/CUserNoticeData.h"
#include "api/EventMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

namespace {
#ifdef HVX_TEST_HOOKS
ClientIfcInternalFactory& TestFactory()
{
    static ClientIfcInternalFactory factory;
    return factory;
}
#endif

// An operation whose implementation does not exist yet refuses loudly.
void RefuseNotBuilt(const char* function, unsigned line)
{
    CAppLog::LogReturnCode(function, __FILE__, line, 'E', "ClientIfcInternal", GLOBAL_ERROR_NOT_IMPLEMENTED, nullptr,
                           "%s is not available in this build", function);
}
} // namespace

#define HVX_NOT_BUILT(...)                           \
    do {                                             \
        RefuseNotBuilt(__FUNCTION__, __LINE__);      \
        return __VA_ARGS__;                          \
    } while (0)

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

ClientIfcInternal::ClientIfcInternal(ClientIfcBase* owner) : m_pOwner(owner) {}

ClientIfcInternal::~ClientIfcInternal()
{
    detach();
    m_pEventMgr.reset();
}

void ClientIfcInternal::Init()
{
    m_pEventMgr = std::make_unique<EventMgr>(m_pOwner);
}

// Attach, detach and rebuild.
bool ClientIfcInternal::attach(ClientType, bool, bool, bool)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::detach()
{
    HVX_LOG_DEBUG('I', "Performing detach from Agent IPC");
    if (m_pEventMgr)
        m_pEventMgr->setShutdown();
}

bool ClientIfcInternal::hasFullCapabilities()
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::resetQuarantinedReconnect()
{
    HVX_NOT_BUILT();
}


// Connection requests and the user's answers.
bool ClientIfcInternal::connect(std::string)
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::connect(std::string, unsigned int)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::disconnect(VPNDisconnectReason)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::cancel()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::UserSubmit()
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::setNewTunnelGroup(const std::string&)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::setBanner(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setBannerResponse(bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setPreConnectReminder(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setPreConnectReminderResponse()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::sendSSoLogoutPrompt(ConnectPromptInfo&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertBlocked(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertWarning(const std::string&, const std::list<std::string>&, bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertBlockedResponse(bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setCertWarningResponse(bool, bool)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::getUserResponse()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isUserResponseSet()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::getCertImportResponse()
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::linuxCertImportWarnUser()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::linuxCertImportWarnUserResponse(bool)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isConnectRequestActive()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isConnectRequestCleanup()
{
    HVX_NOT_BUILT(false);
}

std::string ClientIfcInternal::getConnectHost()
{
    HVX_NOT_BUILT({});
}

void ClientIfcInternal::setStandaloneConnection(bool)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isStandaloneConnection()
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::setEnrollClientCert(CertObj*)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setExternalSSOLogoutUrlFromAgent(const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::activateConnectMgrTunnelInitiationCompletionEvent()
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::IsQdkTokenVerified() const
{
    HVX_NOT_BUILT(false);
}


// Hosts, preferences, statistics and other requests.
std::list<std::string> ClientIfcInternal::getHostNames()
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getDefaultHostName()
{
    HVX_NOT_BUILT({});
}

void ClientIfcInternal::setDefaultHost(std::string&)
{
    HVX_NOT_BUILT();
}

std::string ClientIfcInternal::getMgmtTunnelHostname()
{
    HVX_NOT_BUILT({});
}

VPN_TUNNEL_SCOPE ClientIfcInternal::getVpnTunnelScope()
{
    HVX_NOT_BUILT(static_cast<VPN_TUNNEL_SCOPE>(2));
}

PreferenceInfo* ClientIfcInternal::getPreferences()
{
    HVX_NOT_BUILT(nullptr);
}

bool ClientIfcInternal::savePreferences()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::syncProfileChange(const std::string&)
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::requestImportLocalization(std::string, const std::vector<unsigned char>&)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::startStats()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::stopStats()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::resetStats()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::getStats()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setStats(VPNStats&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::exportStats(const std::string&)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isOperatingMode(OperatingMode)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::setOperatingMode(OperatingMode)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::unsetOperatingMode(OperatingMode)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setLastVpnError(VPNError)
{
    HVX_NOT_BUILT();
}

VPNError ClientIfcInternal::getLastVpnError()
{
    HVX_NOT_BUILT(static_cast<VPNError>(1));
}

long ClientIfcInternal::getLastDisconnectTime()
{
    HVX_NOT_BUILT(0);
}

void ClientIfcInternal::resetLastDisconnectTime(long)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isAvailable()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isVPNServiceReady()
{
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
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isConnected(bool)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::processMinimize()
{
    HVX_NOT_BUILT();
}


// State reporting.
void ClientIfcInternal::setState(VPNState, VPNState, VPNSubState, bool, bool, bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::getState()
{
    HVX_NOT_BUILT();
}

VPNState ClientIfcInternal::getCurrentVPNState()
{
    HVX_NOT_BUILT(VPNSTATE_UNKNOWN);
}

VPNSubState ClientIfcInternal::getCurrentVPNSubState()
{
    HVX_NOT_BUILT(static_cast<VPNSubState>(4));
}

VPNSubState ClientIfcInternal::getPreviousVPNSubState()
{
    HVX_NOT_BUILT(static_cast<VPNSubState>(4));
}

STATE ClientIfcInternal::getCurrentState()
{
    HVX_NOT_BUILT(static_cast<STATE>(9));
}

std::string ClientIfcInternal::getStateText()
{
    HVX_NOT_BUILT({});
}

NETENV_STATE ClientIfcInternal::getCurrentNetEnvState()
{
    HVX_NOT_BUILT(static_cast<NETENV_STATE>(1));
}

NETENV_STATE ClientIfcInternal::getPreviousNetEnvState()
{
    HVX_NOT_BUILT(static_cast<NETENV_STATE>(1));
}

NETCTRL_STATE ClientIfcInternal::getCurrentNetCtrlState()
{
    HVX_NOT_BUILT(static_cast<NETCTRL_STATE>(2));
}

NETWORK_TYPE ClientIfcInternal::getCurrentNetType()
{
    HVX_NOT_BUILT(static_cast<NETWORK_TYPE>(2));
}

std::string ClientIfcInternal::getNetworkStatusText(VPNState, VPNSubState, NETENV_STATE, NETCTRL_STATE)
{
    HVX_NOT_BUILT({});
}

void ClientIfcInternal::setNetworkStates(NETENV_STATE, NETCTRL_STATE, NETWORK_TYPE, bool, bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::refreshOperatingModeForCurrentNetStates()
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isPXBrowserForCPRemediation()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::CanRemediateCaptivePortal()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::policyAllowsCaptivePortalRemediation()
{
    HVX_NOT_BUILT(false);
}

std::string ClientIfcInternal::getCaptivePortalDetectedMsg()
{
    HVX_NOT_BUILT({});
}

void ClientIfcInternal::deliverActiveHost(const std::string&, ConnectProtocolType, bool)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::signalDisconnectedToEventNtfctnThread()
{
    HVX_NOT_BUILT();
}


// Automatic headend selection.
void ClientIfcInternal::startAHS(unsigned int, const ProxyIfc&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::AHSSelectedHost(unsigned int, const std::vector<std::string>&, long, const std::string&)
{
    HVX_NOT_BUILT();
}

std::vector<std::string> ClientIfcInternal::getAHSHostList()
{
    HVX_NOT_BUILT({});
}

unsigned int ClientIfcInternal::getAHSState()
{
    HVX_NOT_BUILT(0);
}

bool ClientIfcInternal::IsAHSCachingRestricted()
{
    HVX_NOT_BUILT(false);
}

bool ClientIfcInternal::isAHSHasRun()
{
    HVX_NOT_BUILT(false);
}


// Notices, prompts and agent messages.
void ClientIfcInternal::notice(CUserNoticeData&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::ExitNotice(const std::string&, int)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setUserPrompt(ConnectPromptInfo&)
{
    HVX_NOT_BUILT();
}

ConnectPromptInfo ClientIfcInternal::getConnectPromptInfo()
{
    HVX_NOT_BUILT(ConnectPromptInfo(""));
}

void ClientIfcInternal::resetConnectPromptPasswordData()
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::insertStateToConnectPrompt(ConnectPromptInfo&)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::isLastConnectType(ConnectPromptType)
{
    HVX_NOT_BUILT(false);
}

void ClientIfcInternal::setProxyAuthPrompts(ProxyIfc*, const std::string&)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setWMHint(WMHint, WMHintReason)
{
    HVX_NOT_BUILT();
}

void ClientIfcInternal::setServiceStatus(const VpnApprovalStatus&)
{
    HVX_NOT_BUILT();
}

bool ClientIfcInternal::handleIpcMessage(CIpcMessage*)
{
    HVX_NOT_BUILT(false);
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


// Texts.
std::string ClientIfcInternal::getNoticeTypeText(MessageType)
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getStateText(VPNState, VPNSubState, NETENV_STATE, const std::string&)
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getNetCtrlText(NETCTRL_STATE)
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getNetTypeText(NETWORK_TYPE)
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getNetEnvText(NETENV_STATE, bool)
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getQuarantinedStatusText()
{
    HVX_NOT_BUILT({});
}

std::string ClientIfcInternal::getNetworkStatusSimpleText(NETENV_STATE, NETCTRL_STATE)
{
    HVX_NOT_BUILT({});
}
