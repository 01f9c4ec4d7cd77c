/*
 * Hands calls made through IConnectClientCB on to the ClientIfcBase behind m_client. A method here
 * makes a single client call with its arguments in the same order and returns the result
 * unchanged. Since nothing is checked, converted or remembered on the way, preconditions and call
 * order are those of the client's own operations, and an exception from the client reaches the
 * caller as it is. ClientIfcBase.h is needed in this place because the class header only declares
 * the client's name.
 */
#include "api/ConnectClientForwarder.h"

#include "api/ClientIfcBase.h"
#include "apitypes/ConnectPromptInfo.h"

void ConnectClientForwarder::cancel()
{
    m_client.cancel();
}

void ConnectClientForwarder::setBanner(const std::string& banner)
{
    m_client.setBanner(banner);
}

// The prompt goes on by non-const reference, so whatever the client changes in it shows up in the
// caller's object once this returns.
void ConnectClientForwarder::sendSSoLogoutPrompt(ConnectPromptInfo& prompt)
{
    m_client.sendSSoLogoutPrompt(prompt);
}

void ConnectClientForwarder::setCertBlocked(const std::string& certificate)
{
    m_client.setCertBlocked(certificate);
}

// The reasons are passed by reference without a copy here; the caller's list has to stay unchanged
// until the call returns.
void ConnectClientForwarder::setCertWarning(const std::string& certificate, const std::list<std::string>& reasons,
                                            bool importAllowed)
{
    m_client.setCertWarning(certificate, reasons, importAllowed);
}

bool ConnectClientForwarder::getUserResponse()
{
    return m_client.getUserResponse();
}

bool ConnectClientForwarder::isUserResponseSet()
{
    return m_client.isUserResponseSet();
}

bool ConnectClientForwarder::getCertImportResponse()
{
    return m_client.getCertImportResponse();
}

void ConnectClientForwarder::setStandaloneConnection(bool standalone)
{
    m_client.setStandaloneConnection(standalone);
}

std::string ConnectClientForwarder::getDefaultHostName()
{
    return m_client.getDefaultHostName();
}

// Takes a non-const reference to match the interface, so callers need a named string; a literal or
// temporary does not bind to it.
void ConnectClientForwarder::setDefaultHost(std::string& host)
{
    m_client.setDefaultHost(host);
}

std::string ConnectClientForwarder::getMgmtTunnelHostname()
{
    return m_client.getMgmtTunnelHostname();
}

VPN_TUNNEL_SCOPE ConnectClientForwarder::getVpnTunnelScope()
{
    return m_client.getVpnTunnelScope();
}

bool ConnectClientForwarder::isOperatingMode(OperatingMode mode)
{
    return m_client.isOperatingMode(mode);
}

void ConnectClientForwarder::setOperatingMode(OperatingMode mode)
{
    m_client.setOperatingMode(mode);
}

void ConnectClientForwarder::unsetOperatingMode(OperatingMode mode)
{
    m_client.unsetOperatingMode(mode);
}

void ConnectClientForwarder::setLastVpnError(VPNError error)
{
    m_client.setLastVpnError(error);
}

long ConnectClientForwarder::getLastDisconnectTime()
{
    return m_client.getLastDisconnectTime();
}

void ConnectClientForwarder::resetLastDisconnectTime(long time)
{
    m_client.resetLastDisconnectTime(time);
}

bool ConnectClientForwarder::isEventShutdown()
{
    return m_client.isEventShutdown();
}

bool ConnectClientForwarder::isUsingEventModel()
{
    return m_client.isUsingEventModel();
}

void ConnectClientForwarder::deliverEventsWhileWaiting()
{
    m_client.deliverEventsWhileWaiting();
}

bool ConnectClientForwarder::suppressConnectionErrorPopups()
{
    return m_client.suppressConnectionErrorPopups();
}

// Two VPNState values and two bools stand side by side, so swapped arguments would still compile.
// The order has to stay new state first, then previous state, in the interface, here and in the
// client.
void ConnectClientForwarder::setState(VPNState state, VPNState previousState, VPNSubState subState,
                                      bool bUpdateStateMsg, bool bOnlyUpdateUI)
{
    m_client.setState(state, previousState, subState, bUpdateStateMsg, bOnlyUpdateUI);
}

VPNState ConnectClientForwarder::getCurrentVPNState()
{
    return m_client.getCurrentVPNState();
}

NETENV_STATE ConnectClientForwarder::getCurrentNetEnvState()
{
    return m_client.getCurrentNetEnvState();
}

void ConnectClientForwarder::refreshOperatingModeForCurrentNetStates()
{
    m_client.refreshOperatingModeForCurrentNetStates();
}

std::string ConnectClientForwarder::getCaptivePortalDetectedMsg()
{
    return m_client.getCaptivePortalDetectedMsg();
}

void ConnectClientForwarder::AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts,
                                             long result, const std::string& realm)
{
    m_client.AHSSelectedHost(attemptType, hosts, result, realm);
}

// Returned by value: the caller holds a list of its own, which does not follow later changes on
// the client's side.
std::vector<std::string> ConnectClientForwarder::getAHSHostList()
{
    return m_client.getAHSHostList();
}

// Four bools in a row are told apart by position alone. All six arguments are passed explicitly,
// so no default of the client's notice can take effect at this call.
void ConnectClientForwarder::notice(const std::string& text, MessageType type, bool clearLastMsg, bool force,
                                    bool stateMsg, bool sensitiveMsg)
{
    m_client.notice(text, type, clearLastMsg, force, stateMsg, sensitiveMsg);
}

// Overload for a message that carries its arguments. The type of the first parameter selects the
// matching client overload, so the message is not turned into text on the way.
void ConnectClientForwarder::notice(MsgWithArg& message, MessageType type, bool clearLastMsg, bool force,
                                    bool stateMsg, bool sensitiveMsg)
{
    m_client.notice(message, type, clearLastMsg, force, stateMsg, sensitiveMsg);
}

void ConnectClientForwarder::ExitNotice(const std::string& text, int code)
{
    m_client.ExitNotice(text, code);
}

void ConnectClientForwarder::setUserPrompt(ConnectPromptInfo& prompt)
{
    m_client.setUserPrompt(prompt);
}

ConnectPromptInfo ConnectClientForwarder::getConnectPromptInfo()
{
    return m_client.getConnectPromptInfo();
}

void ConnectClientForwarder::resetConnectPromptPasswordData()
{
    m_client.resetConnectPromptPasswordData();
}

// Works on the caller's prompt in place; there is no return value to pick up.
void ConnectClientForwarder::insertStateToConnectPrompt(ConnectPromptInfo& prompt)
{
    m_client.insertStateToConnectPrompt(prompt);
}

// The pointer is neither checked nor owned here: a null proxy reaches the client as null.
void ConnectClientForwarder::setProxyAuthPrompts(ProxyIfc* proxy, const std::string& realm)
{
    m_client.setProxyAuthPrompts(proxy, realm);
}

void ConnectClientForwarder::setWMHint(WMHint hint, WMHintReason reason)
{
    m_client.setWMHint(hint, reason);
}
