// What the agent's messages hand on to the client, on the IPC thread.
#include "api/AgentIfc.h"
#include "api/ApiIpc.h"
#include "api/ClientIfcBase.h"
#include "apitypes/ConnectPromptInfo.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgWithArg.h"
#include "ipc/CStateTlv.h"
#include "proxy/ProxyIfc.h"

namespace {
// Passes calls through to the client object behind m_pClient and, for proxy sign-in, carries the
// user's answers back to the agent connection. Most methods are single forwards that keep no copy
// of the result, so m_pClient must be set before they run. The proxy exchange does keep state:
// setProxy stores the pending request, sendProxyPrompts shows the prompt, and sendResponse fills
// the stored request in and uses it up.
constexpr WMHint kHintShow = static_cast<WMHint>(1);
} // namespace

void AgentIfc::sendNotice(MsgWithArg& message, MessageType type, bool clearLast)
{
    m_pClient->notice(message, type, clearLast, false, false, false);
    showAfterNotice();
}

// Without a GUI nothing happens. A disconnecting state gives the hint at once, but a disconnected
// one gives it only when no connect request is active, so a notice in the middle of a new attempt
// does not raise the window.
void AgentIfc::showAfterNotice()
{
    if (!m_bGui)
        return;
    const STATE state = getCurrentState();
    if (state == STATE_DISCONNECTING || (state == STATE_DISCONNECTED && !m_pClient->isConnectRequestActive()))
        m_pClient->setWMHint(kHintShow, static_cast<WMHintReason>(3));
}

bool AgentIfc::sendProxyPrompts(ConnectPromptInfo& prompt)
{
    if (!m_pClient->isVPNServiceReady()) {
        // False tells the caller that the prompt was not shown; the flag records the outstanding
        // request until a later call finds the service ready and clears it.
        m_bAgentRequestPending = true;
        return false;
    }
    m_bAgentRequestPending = false;
    m_pClient->setUserPrompt(prompt);
    return true;
}

void AgentIfc::setProxy(const ProxyIfc* proxy)
{
    // A private copy is kept, so the caller's object may go away after the call; null drops the
    // stored request.
    m_pProxy = proxy != nullptr ? std::make_unique<ProxyIfc>(*proxy) : nullptr;
}

void AgentIfc::sendResponse(ConnectPromptInfo& answers)
{
    if (answers.getConnectPromptType() != CONNECT_PROMPT_PROXY || !m_pApiIpc)
        return;
    // Held from the null test to the reset, so that other holders of this lock never see a
    // half-answered request.
    std::lock_guard<std::recursive_mutex> hold(m_pApiIpc->proxyLock());
    if (!m_pProxy)
        return;
    m_pProxy->transferFromConnectPromptInfo(answers);
    m_pApiIpc->processProxyAuth();
    // The request is used up here: a second answer finds m_pProxy null and returns without
    // sending.
    m_pProxy.reset();
}

long AgentIfc::forwardIPCMessage(CIpcMessage* message)
{
    return m_pClient->handleIpcMessage(message) ? 0 : GLOBAL_ERROR_UNEXPECTED;
}

void AgentIfc::setActiveHost(const std::string& host, ConnectProtocolType protocol, bool friendlyNameFound)
{
    m_pClient->deliverActiveHost(host, protocol, friendlyNameFound);
}

void AgentIfc::setExternalSSOLogoutUrl(const std::string& url)
{
    HVX_LOG_VERBOSE(CUST_LOG_COMPONENT_SAML, 3, "setExternalSSOLogoutUrl '%s'", url.c_str());
    m_pClient->setExternalSSOLogoutUrlFromAgent(url);
}

void AgentIfc::startAHS(unsigned int attemptType)
{
    // The proxy argument is built on the spot; a request stored by setProxy plays no part.
    m_pClient->startAHS(attemptType, ProxyIfc(PROXY_TYPE_BASIC, false));
}

void AgentIfc::signalDisconnectedToEventNtfctnThread()
{
    m_pClient->signalDisconnectedToEventNtfctnThread();
}

void AgentIfc::setNetworkStates(NETENV_STATE environment, NETCTRL_STATE control, NETWORK_TYPE type,
                                bool browserForRemediation, bool refreshState)
{
    m_pClient->setNetworkStates(environment, control, type, browserForRemediation, refreshState);
}

NETENV_STATE AgentIfc::getCurrentNetEnvState()
{
    return m_pClient->getCurrentNetEnvState();
}

NETCTRL_STATE AgentIfc::getCurrentNetCtrlState()
{
    return m_pClient->getCurrentNetCtrlState();
}

NETWORK_TYPE AgentIfc::getCurrentNetType()
{
    return m_pClient->getCurrentNetType();
}

bool AgentIfc::isPXBrowserForCPRemediation()
{
    return m_pClient->isPXBrowserForCPRemediation();
}

bool AgentIfc::CanRemediateCaptivePortal()
{
    return m_pClient->CanRemediateCaptivePortal();
}

bool AgentIfc::suppressConnectionErrorPopups()
{
    return m_pClient->suppressConnectionErrorPopups();
}

bool AgentIfc::isLastConnectType(ConnectPromptType type)
{
    return m_pClient->isLastConnectType(type);
}

bool AgentIfc::isStandaloneConnection()
{
    return m_pClient->isStandaloneConnection();
}
