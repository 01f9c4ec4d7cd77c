/*
 * Adapts the client to the interface that the connect code calls, so that code can depend on
 * IConnectClientCB without including ClientIfcBase. An instance holds one reference and no other
 * state, which makes it cheap to give each connect object a forwarder of its own.
 */
#pragma once
#include "connect/IConnectClientCB.h"

// A name is enough because only a reference is stored; including the full class would pull the
// client's header into whatever includes this one.
class ClientIfcBase;

// The client as the connect folder sees it. Each call goes to the guarded
// operation of the same name on the client, which takes the client's locks in
// its usual order; nothing is kept or locked here.
class ConnectClientForwarder final : public IConnectClientCB {
public:
    // Keeps a reference and takes no ownership, so the client has to outlive the forwarder and the
    // object that holds it.
    explicit ConnectClientForwarder(ClientIfcBase& client) : m_client(client) {}

    // With override on these declarations, a signature changed in the interface but not here fails
    // to compile instead of silently adding an unrelated method.
    void cancel() override;
    void setBanner(const std::string& banner) override;
    void sendSSoLogoutPrompt(ConnectPromptInfo& prompt) override;
    void setCertBlocked(const std::string& certificate) override;
    void setCertWarning(const std::string& certificate, const std::list<std::string>& reasons,
                        bool importAllowed) override;
    bool getUserResponse() override;
    bool isUserResponseSet() override;
    bool getCertImportResponse() override;
    void setStandaloneConnection(bool standalone) override;
    std::string getDefaultHostName() override;
    void setDefaultHost(std::string& host) override;
    std::string getMgmtTunnelHostname() override;
    VPN_TUNNEL_SCOPE getVpnTunnelScope() override;
    bool isOperatingMode(OperatingMode mode) override;
    void setOperatingMode(OperatingMode mode) override;
    void unsetOperatingMode(OperatingMode mode) override;
    void setLastVpnError(VPNError error) override;
    long getLastDisconnectTime() override;
    void resetLastDisconnectTime(long time) override;
    bool isEventShutdown() override;
    bool isUsingEventModel() override;
    void deliverEventsWhileWaiting() override;
    bool suppressConnectionErrorPopups() override;
    void setState(VPNState state, VPNState previousState, VPNSubState subState, bool bUpdateStateMsg,
                  bool bOnlyUpdateUI) override;
    VPNState getCurrentVPNState() override;
    NETENV_STATE getCurrentNetEnvState() override;
    void refreshOperatingModeForCurrentNetStates() override;
    std::string getCaptivePortalDetectedMsg() override;
    void AHSSelectedHost(unsigned int attemptType, const std::vector<std::string>& hosts, long result,
                         const std::string& realm) override;
    std::vector<std::string> getAHSHostList() override;
    // Overriders get no defaults of their own: callers go through the
    // interface, whose defaults are the client's.
    void notice(const std::string& text, MessageType type, bool clearLastMsg, bool force, bool stateMsg,
                bool sensitiveMsg) override;
    void notice(MsgWithArg& message, MessageType type, bool clearLastMsg, bool force, bool stateMsg,
                bool sensitiveMsg) override;
    void ExitNotice(const std::string& text, int code) override;
    void setUserPrompt(ConnectPromptInfo& prompt) override;
    ConnectPromptInfo getConnectPromptInfo() override;
    void resetConnectPromptPasswordData() override;
    void insertStateToConnectPrompt(ConnectPromptInfo& prompt) override;
    void setProxyAuthPrompts(ProxyIfc* proxy, const std::string& realm) override;
    void setWMHint(WMHint hint, WMHintReason reason) override;

private:
    // A reference cannot be null or be pointed at another client later. Code that may have no
    // client, as in the CHeadendSelection constructor, therefore passes a null forwarder rather
    // than a forwarder without a client.
    ClientIfcBase& m_client;
};
