/*
 * Defines the state values that agent and library exchange and the message that carries them. Each
 * enum has a fixed 32-bit underlying type, so a received number without an enumerator is still a
 * valid value of the type, and a switch over it needs a default branch. The message class is
 * filled with set and add calls on one side and read with getters on the other; each returns a
 * code, 0 for success, and the getters deliver through their reference argument.
 */
#pragma once
#include <string>

#include "ipc/CIPCTLV.h"
#include "net/CProtocolTranslator.h"

// The agent's session states (names in CStringUtils).
enum STATE : uint32_t {
    // Zero is a real state here, so a zero-initialised STATE reads as connecting, not as
    // undefined; look at the getter's return code before the value.
    STATE_CONNECTING = 0,
    STATE_CONNECTED = 1,
    STATE_RECONNECTING = 2,
    STATE_DISCONNECTING = 3,
    STATE_DISCONNECTED = 4,
    STATE_PAUSING = 5,
    STATE_PAUSED = 6,
    STATE_AUTHENTICATING = 7,
    STATE_SSOPOLLING = 8,
    STATE_UNDEFINED = 9,
};

// Sub-state bits; a report may combine several.
enum VPNCON_SUBSTATE : uint32_t {
    // Zero means that no bit is set, so test for it with == rather than &. Bits 2 and 512 together
    // give 514, and each is then tested with &. Combining enumerators with | yields an integer,
    // which must be cast back before it goes to a setter.
    VPNCON_SUBSTATE_NORMAL = 0,
    VPNCON_SUBSTATE_INDEFINITE_DELAY = 1, // waiting for the network
    VPNCON_SUBSTATE_SESSION_EXPIRING = 2,
    VPNCON_SUBSTATE_MT_DISCONNECTED_DISABLED = 4,
    VPNCON_SUBSTATE_MT_DISCONNECTED_TRUSTED_NW = 8,
    VPNCON_SUBSTATE_MT_DISCONNECTED_USER_TUNNEL_ACTIVE = 16,
    VPNCON_SUBSTATE_MT_DISCONNECTED_LAUNCH_FAILED = 32,
    VPNCON_SUBSTATE_MT_DISCONNECTED_CONNECT_FAILED = 64,
    VPNCON_SUBSTATE_MT_DISCONNECTED_BAD_VPN_CONFIG = 128,
    VPNCON_SUBSTATE_MT_DISCONNECTED_SW_UP_PENDING = 256,
    VPNCON_SUBSTATE_MTU_ADJUSTMENT_PENDING = 512,
};

// Network environment: 1 and 2 no connectivity, 32 and 64 accessible.
enum NETENV_STATE : uint32_t {
    NETENV_DNS_FAILURE = 4,
    NETENV_CAPTIVE_PORTAL = 8,
    NETENV_AUTHENTICATING_PROXY = 16,
};

enum NETCTRL_STATE : uint32_t {
    NETCTRL_RESTRICTED = 0,
    NETCTRL_BLOCKED = 1,
    NETCTRL_AVAILABLE = 2,
};

enum NETWORK_TYPE : uint32_t {
    // Zero stands for trusted, so a zeroed variable whose read failed would pass for a trusted
    // network; start from NETWORK_TYPE_UNDEFINED instead.
    NETWORK_TYPE_TRUSTED = 0,
    NETWORK_TYPE_UNTRUSTED = 1,
    NETWORK_TYPE_UNDEFINED = 2,
};

enum MUS_STATUS : uint32_t {
    // Numbering starts at 1, so 0 matches neither status.
    MUS_STATUS_ENABLED = 1,
    MUS_STATUS_DISABLED = 2,
};

// The agent's report of the session state: the user and management tunnels,
// each tunnel's protocol, cipher and compression (one occurrence of 4 to 7
// per tunnel, the occurrence index being the tunnel index), and the network
// around them. The library sends it empty as a request.
class CStateTlv : public CIPCTLV {
public:
    static constexpr IPC_MESSAGE_ID MESSAGE_ID = IPC_MSG_STATE;

    explicit CStateTlv(long& result);
    CStateTlv(long& result, IIpcResponseCB* requester);
    CStateTlv(long& result, const CIpcResponseInfo& request);
    CStateTlv(long& result, CIpcMessage& frame);

    long setSessionState(STATE state);
    long getSessionState(STATE& state) const;
    long setTunnelCount(unsigned count);
    long getTunnelCount(unsigned& count) const;
    long setActiveTunnelIndex(unsigned index);
    long getActiveTunnelIndex(unsigned& index) const;
    // Call each of the four per-tunnel add methods once for a tunnel and in the same tunnel order;
    // the getters find a tunnel's values by that position alone.
    long addTunnelState(STATE state);
    long getTunnelState(unsigned tunnel, STATE& state) const;
    long addTunnelProtocolVersion(ProtocolVersion version);
    long getTunnelProtocolVersion(unsigned tunnel, ProtocolVersion& version) const;
    long addTunnelProtocolCipher(ProtocolCipher cipher);
    long getTunnelProtocolCipher(unsigned tunnel, ProtocolCipher& cipher) const;
    long addTunnelComprAlgorithm(COMPR_ALGORITHM algorithm);
    long getTunnelComprAlgorithm(unsigned tunnel, COMPR_ALGORITHM& algorithm) const;
    long setAggregateTunnelState(STATE state);
    long getAggregateTunnelState(STATE& state) const;
    long setNetEnvState(NETENV_STATE state);
    long getNetEnvState(NETENV_STATE& state) const;
    long setNetCtrlState(NETCTRL_STATE state);
    long getNetCtrlState(NETCTRL_STATE& state) const;
    long setNetType(NETWORK_TYPE type);
    long getNetType(NETWORK_TYPE& type) const;
    long SetMUSStatus(MUS_STATUS status);
    long GetMUSStatus(MUS_STATUS& status) const;
    long SetMUSHostAddr(const std::string& host);
    long GetMUSHostAddr(std::string& host) const;
    long setSessionSubState(VPNCON_SUBSTATE subState);
    long getSessionSubState(VPNCON_SUBSTATE& subState) const;
    long setMgmtTunSessionState(STATE state);
    long getMgmtTunSessionState(STATE& state) const;
    long setMgmtTunSessionSubState(VPNCON_SUBSTATE subState);
    long getMgmtTunSessionSubState(VPNCON_SUBSTATE& subState) const;
    long setUserTunnelStateOnly(bool userTunnelOnly);
    long getUserTunnelStateOnly(bool& userTunnelOnly) const;
    long setMgmtTunSGHostName(const std::string& host);
    long getMgmtTunSGHostName(std::string& host) const;
    long setACBrowserForCPRemediation(bool useOwnBrowser);
    long getACBrowserForCPRemediation(bool& useOwnBrowser) const;
    // The name the client internals know the remediation-browser flag by.
    long getPXBrowserForCPRemediation(bool& useOwnBrowser) const { return getACBrowserForCPRemediation(useOwnBrowser); }
};
