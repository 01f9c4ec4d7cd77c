#include "api/ClientIfcInternal.h"
#include "api/ClientIfcInternalNotBuilt.h"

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
