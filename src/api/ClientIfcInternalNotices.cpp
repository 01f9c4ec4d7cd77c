#include "api/ClientIfcInternal.h"
#include "api/ClientIfcInternalNotBuilt.h"
#include "api/ConnectPromptInfo.h"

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
