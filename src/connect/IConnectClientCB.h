#pragma once
// What the connection manager and the headend selection ask of the client
// above them: notices, prompts and the user's answers, the operating modes,
// the VPN state and the hosts. The client's implementation forwards each call
// to the guarded operation of the same name, which takes the client's locks
// itself; the connect folder never holds the client.
#include <list>
#include <string>
#include <vector>

#include "apitypes/ApiTypes.h"

class ConnectPromptInfo;
class MsgWithArg;
class ProxyIfc;

class IConnectClientCB {
public:
    virtual ~IConnectClientCB() = default;

    // Connection requests and the user's answers.
    virtual void cancel() = 0;
    virtual void setBanner(const std::string& banner) = 0;
    virtual void sendSSoLogoutPrompt(ConnectPromptInfo& prompt) = 0;
    virtual void setCertBlocked(const std::string& certificate) = 0;
    virtual void setCertWarning(const std::string& certificate, const std::list<std::string>& reasons,
                                bool importAllowed) = 0;
    virtual bool getUserResponse() = 0;
    virtual bool isUserResponseSet() = 0;
    virtual bool getCertImportResponse() = 0;
    virtual void setStandaloneConnection(bool standalone) = 0;

    // Hosts and modes.
    virtual std::string getDefaultHostName() = 0;
    virtual void setDefaultHost(std::string& host) = 0;
    virtual std::string getMgmtTunnelHostname() = 0;
    virtual VPN_TUNNEL_SCOPE getVpnTunnelScope() = 0;
    virtual bool isOperatingMode(OperatingMode mode) = 0;
    virtual void setOperatingMode(OperatingMode mode) = 0;
    virtual void unsetOperatingMode(OperatingMode mode) = 0;
    virtual void setLastVpnError(VPNError error) = 0;
    virtual long getLastDisconnectTime() = 0;
    virtual void resetLastDisconnectTime(long time) = 0;
    virtual bool isEventShutdown() = 0;
    virtual bool isUsingEventModel() = 0;
    // Without the event model, from a long wait of the login on a thread that
    // may be delivering a callback (a form answered inside UserPromptCB):
    // delivers what other threads left to that delivery meanwhile.
    virtual void deliverEventsWhileWaiting() = 0;
    virtual bool suppressConnectionErrorPopups() = 0;

    // State reporting.
    virtual void setState(VPNState state, VPNState previousState, VPNSubState subState, bool bUpdateStateMsg,
                          bool bOnlyUpdateUI) = 0;
    virtual VPNState getCurrentVPNState() = 0;
    virtual NETENV_STATE getCurrentNetEnvState() = 0;
    virtual void refreshOperatingModeForCurrentNetStates() = 0;
    virtual std::string getCaptivePortalDetectedMsg() = 0;

    // Automatic headend selection.
    virtual void AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts, long result,
                                 const std::string& realm) = 0;
    virtual std::vector<std::string> getAHSHostList() = 0;

    // Notices and prompts. The defaults are the client's own: a default
    // argument is taken from the type called through.
    virtual void notice(const std::string& text, MessageType type, bool clearLastMsg = false, bool force = false,
                        bool stateMsg = false, bool sensitiveMsg = false) = 0;
    virtual void notice(MsgWithArg& message, MessageType type, bool clearLastMsg = false, bool force = false,
                        bool stateMsg = false, bool sensitiveMsg = false) = 0;
    virtual void ExitNotice(const std::string& text, int code) = 0;
    virtual void setUserPrompt(ConnectPromptInfo& prompt) = 0;
    virtual ConnectPromptInfo getConnectPromptInfo() = 0;
    virtual void resetConnectPromptPasswordData() = 0;
    virtual void insertStateToConnectPrompt(ConnectPromptInfo& prompt) = 0;
    virtual void setProxyAuthPrompts(ProxyIfc* proxy, const std::string& realm) = 0;
    virtual void setWMHint(WMHint hint, WMHintReason reason) = 0;
};
