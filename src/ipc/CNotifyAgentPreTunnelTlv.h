#pragma once
#include <map>

#include "ipc/CIPCTLV.h"

// The notices that pass between the library and the agent before a tunnel
// exists: the gateway about to be contacted and what the agent knows about
// reaching it, a failed or cancelled attempt, an accepted server certificate,
// and the decoding of a single-sign-on token. One class for six message ids;
// never value-protected.
class CNotifyAgentPreTunnelTlv : public CIPCTLV {
public:
    // Why the agent stops a connect attempt.
    enum CONNECT_STOP_REASON : uint32_t {
        CONNECT_STOP_REASON_INVALID = 0,
        CONNECT_STOP_REASON_INTERNAL_ERROR = 1,
        CONNECT_STOP_REASON_NAME_RESOLUTION_FAILED = 2,
        CONNECT_STOP_REASON_IPV4_REQUIRED_ONLY_IPV6_RESOLVED = 3,
        CONNECT_STOP_REASON_IPV6_REQUIRED_ONLY_IPV4_RESOLVED = 4,
        CONNECT_STOP_REASON_NO_ROUTABLE_IPV4_ADDRESS = 5,
        CONNECT_STOP_REASON_NO_ROUTABLE_IPV6_ADDRESS = 6,
        CONNECT_STOP_REASON_NO_ROUTABLE_ADDRESS = 7,
        CONNECT_STOP_REASON_IPV6_NOT_SUPPORTED = 8,
        CONNECT_STOP_REASON_SERVER_UNREACHABLE = 9,
        CONNECT_STOP_REASON_CAPTIVE_PORTAL = 10,
        CONNECT_STOP_REASON_LOCAL_PROXY_NOT_ALLOWED = 11,
        CONNECT_STOP_REASON_CONNECTION_PENDING = 12,
        CONNECT_STOP_REASON_STOP_WITHOUT_MESSAGE = 13,
    };

    // One-way notice.
    CNotifyAgentPreTunnelTlv(long& result, IPC_MESSAGE_ID id);
    // Request whose answer goes to requester.
    CNotifyAgentPreTunnelTlv(long& result, IPC_MESSAGE_ID id, IIpcResponseCB* requester);
    // Answer to a received request.
    CNotifyAgentPreTunnelTlv(long& result, IPC_MESSAGE_ID id, const CIpcResponseInfo& request);
    // Received frame, which must carry the expected id.
    CNotifyAgentPreTunnelTlv(long& result, CIpcMessage& frame, IPC_MESSAGE_ID expected);

    // 0 for the six ids of this class, else TLV_ERROR_BAD_PARAMETER.
    static long validateMessageId(IPC_MESSAGE_ID id);

    long SetHostAddress(const std::string& value);
    long GetHostAddress(std::string& value) const;
    long SetHostProtocol(const std::string& value);
    long GetHostProtocol(std::string& value) const;
    long SetUIProcessPID(int value);
    long GetUIProcessPID(int& value) const;
    long SetConnectContinue(bool value);
    long GetConnectContinue(bool& value) const;
    long SetProfileName(const std::string& value);
    long GetProfileName(std::string& value) const;
    long SetPrimaryHostIPAddress(const std::string& value);
    long GetPrimaryHostIPAddress(std::string& value) const;
    long SetSecondaryHostIPAddress(const std::string& value);
    long GetSecondaryHostIPAddress(std::string& value) const;
    long SetConnectStopReason(CONNECT_STOP_REASON value);
    long GetConnectStopReason(CONNECT_STOP_REASON& value) const;
    long SetDetermineProxy(bool value);
    long GetDetermineProxy(bool& value) const;
    long SetProxyString(const std::string& value);
    long GetProxyString(std::string& value) const;
    long SetHostRequiresProxyWithAlwaysOn(bool value);
    long GetHostRequiresProxyWithAlwaysOn(bool& value) const;
    long SetHostMightRequireProxyWithAlwaysOn(bool value);
    long GetHostMightRequireProxyWithAlwaysOn(bool& value) const;
    long SetDeviceUniqueID(const std::string& value);
    long GetDeviceUniqueID(std::string& value) const;
    long SetPlatformVersion(const std::string& value);
    long GetPlatformVersion(std::string& value) const;
    long SetDeviceType(const std::string& value);
    long GetDeviceType(std::string& value) const;
    // Addresses in key order as "key$true$" or "key$false$".
    long SetMacAddresses(const std::map<std::string, bool>& addresses);
    long GetMacAddresses(std::map<std::string, bool>& addresses) const;
    long SetDeviceName(const std::string& value);
    long GetDeviceName(std::string& value) const;
    long SetDeviceGlobalUniqueID(const std::string& value);
    long GetDeviceGlobalUniqueID(std::string& value) const;
    long SetVpnTunnelScope(VPN_TUNNEL_SCOPE value);
    long GetVpnTunnelScope(VPN_TUNNEL_SCOPE& value) const;
    long SetStrapPublicKey(const std::string& value);
    long GetStrapPublicKey(std::string& value) const;
    long SetStrapDHPublicKey(const std::string& value);
    long GetStrapDHPublicKey(std::string& value) const;
    long SetEncodedSSOToken(const std::string& value);
    long GetEncodedSSOToken(std::string& value) const;
    long SetDecodedSSOToken(const std::string& value);
    long GetDecodedSSOToken(std::string& value) const;
};
