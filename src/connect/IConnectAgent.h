#pragma once
// What the connection manager asks of the agent interface: the agent's state,
// the requests of a connect attempt and the records they carry. The client's
// agent interface implements it.
#include <cstdint>
#include <map>
#include <string>

#include "apitypes/ApiTypes.h"
#include "foundation/SecureString.h"
#include "ipc/CCertificateInfoTlv.h"
#include "ipc/CConnectIfcDataTLV.h"
#include "ipc/CNotifyAgentPreTunnelTlv.h"
#include "ipc/IpcMessageIds.h"

class CManualLock;
class ConnectIfcData;
class ProxyIfc;
struct CIpcMessage;
enum VPNCON_SUBSTATE : uint32_t;

class IConnectAgent {
public:
    // What the agent needs to start a tunnel by itself. Secrets are wiped when
    // cleared and destroyed; proxy credentials only ever leave in their
    // protected form. The encrypted blobs are not owned.
    struct START_PARAMS {
        struct EncryptedBlob {
            const unsigned char* data = nullptr;
            uint16_t length = 0;
        };

        std::string profileName;
        ConnectProtocolType vpnType{};
        std::string sgUrl;
        std::string primarySgIpAddr;
        std::string secondarySgIpAddr;
        std::string invokedByCode;
        std::string ikeIdentity;
        USER_AUTH_METHOD authMethod{};
        SecureString<std::string> sgCookie;
        std::string cfgModules;
        std::string cfgServerCertTp;
        std::string proxyString;
        std::string proxyHost;
        std::string proxyPort;
        std::string proxyRealm;
        std::string proxyMessage;
        SecureString<std::string> proxyUser;
        SecureString<std::string> proxyPassword;
        SecureString<std::string> proxyAuthority;
        uint16_t proxyType = 0;
        EncryptedBlob encryptedProxyUser;
        EncryptedBlob encryptedProxyPassword;
        EncryptedBlob encryptedProxyAuthority;
        CCertificateInfoTlv certificateInfo;
        CCertificateInfoTlv aggAuthCertificateInfo;
        std::string sgFriendlyHostName;
    };

    // The agent's answer to the connect-host notification.
    struct AGENT_NOTIFY_CONNECT_RESPONSE {
        std::string hostAddress;
        bool valid = false; // set only after a complete decode
        bool connectContinue = false;
        CNotifyAgentPreTunnelTlv::CONNECT_STOP_REASON connectStopReason{};
        std::string primaryHostIpAddress;
        std::string secondaryHostIpAddress;
        std::string proxyString;
        bool hostRequiresProxyWithAlwaysOn = false;
        bool hostMightRequireProxyWithAlwaysOn = false;
        std::string platformVersion;
        std::string deviceType;
        std::string deviceUniqueId;
        std::string deviceGlobalUniqueId;
        std::string deviceName;
        std::map<std::string, bool> macAddresses;
        std::string strapPublicKey;
        std::string strapDhPublicKey;

        void Reset() { *this = AGENT_NOTIFY_CONNECT_RESPONSE(); }
    };

    static void ClearStartParams(START_PARAMS& parameters);
    // The agent reports a tunnel that is up: connected, reconnecting, pausing or paused.
    static bool IsTunnelUp(STATE state);

    virtual ~IConnectAgent() = default;

    // The agent's state and the IPC thread.
    virtual bool isIpcThread() const = 0;
    virtual bool IsIpcThreadRunning() = 0;
    virtual bool isConnectedToAgent() = 0;
    virtual STATE getCurrentState() = 0;
    virtual VPNCON_SUBSTATE getCurrentSubState() = 0;
    virtual NETENV_STATE getCurrentNetEnvState() = 0;
    virtual std::string getStateText() = 0;

    // Requests of a connect attempt.
    virtual bool disconnect() = 0;
    // What the end of an attempt found at the agent: nothing of the attempt,
    // a session it takes back, or a tunnel it already reported up, which is
    // disconnected as the user's disconnect would.
    enum class AttemptEnd { Nothing, TakenBack, TunnelUp };
    virtual AttemptEnd endAttempt(bool underWay) = 0;
    virtual void sessionHandedOver() = 0;
    virtual bool isSessionHandedOver() = 0;
    // How long the reports of a session taken back are still held (0 when none is).
    virtual unsigned takeBackHeldMs() = 0;
    virtual long SendIpcMessageToAgent(CIpcMessage& message) = 0;
    virtual long SendStartParams(const START_PARAMS& parameters) = 0;
    virtual long sendPreTunnelNotification(CNotifyAgentPreTunnelTlv& notification) = 0;
    virtual long notifyAgentOfConnectHost(const std::string& host, const std::string& profile,
                                          const std::string& protocol, bool determineProxy) = 0;
    virtual void setConnectAttemptCancelled(bool cancelled) = 0;
    virtual AGENT_NOTIFY_CONNECT_RESPONSE getAgentConnectNotifyResponse() = 0;
    virtual void setConnectIfcData(ConnectIfcData& data) = 0;
    virtual ConnectIfcData* getConnectIfcData() = 0;
    virtual CManualLock& getConnectIfcDataLock() = 0;
    virtual long sendAgentConnectIfcRequest(AgentConnectRequestType type) = 0;
    virtual void setProxy(const ProxyIfc* proxy) = 0;
};
