#pragma once
// The value types of the client API that applications see in the callbacks
// and requests of ClientIfc.
#include <cstdint>
#include <map>

// Defined with the agent messages and network values that carry them; the
// API only passes them through, so they stay opaque here.
enum STATE : uint32_t;
enum NETENV_STATE : uint32_t;
enum NETCTRL_STATE : uint32_t;
enum NETWORK_TYPE : uint32_t;
enum ConnectProtocolType : uint32_t;
enum VPN_TUNNEL_SCOPE : uint32_t;

// The VPN state as the application sees it. The agent's states 8 and 9 arrive
// as unknown; authenticating is never reported.
enum VPNState : int32_t {
    VPNSTATE_UNKNOWN = -1,
    VPNSTATE_CONNECTING = 0,
    VPNSTATE_CONNECTED = 1,
    VPNSTATE_RECONNECTING = 2,
    VPNSTATE_DISCONNECTING = 3,
    VPNSTATE_DISCONNECTED = 4,
    VPNSTATE_PAUSING = 5,
    VPNSTATE_PAUSED = 6,
    VPNSTATE_SSO_POLLING = 8,
};

enum VPNSubState : uint32_t {
    VPNSS_NORMAL = 0,
    VPNSS_INDEFINITE_DELAY = 1,
    VPNSS_SESSION_EXPIRING = 2,
    VPNSS_DISABLED = 4,
    VPNSS_TRUSTED_NETWORK = 8,
    VPNSS_USER_TUNNEL_ACTIVE = 16,
    VPNSS_LAUNCH_FAILED = 32,
    VPNSS_CONNECT_FAILED = 64,
    VPNSS_BAD_VPN_CONFIG = 128,
    VPNSS_SOFTWARE_UPDATE_PENDING = 256,
    VPNSS_MTU_ADJUSTMENT_PENDING = 512,
};

// What kind of notice NoticeCB delivers.
enum MessageType : uint32_t {
    MSGTYPE_ERROR = 0,
    MSGTYPE_ALERT = 1,
    MSGTYPE_WARN = 2,
    MSGTYPE_INFO = 3,
    MSGTYPE_STATUS = 4,
    MSGTYPE_URL_ERROR = 5,
    MSGTYPE_ANNOUNCEMENT = 6,
    MSGTYPE_EPHEMERAL_ALERT = 7,
    MSGTYPE_CRITICAL = 8,
};

// Window-manager hints (WMHintCB): what a program with a window may do with
// it, and why. Only hints; the library expects nothing back. Those marked
// "graphical" come only to CLIENT_TYPE_GUI and CLIENT_TYPE_GUI_SBL clients.
enum WMHint : uint32_t {
    // The tunnel came up and the MinimizeOnConnect preference is on.
    WMHINT_MINIMIZE = 0,
    // Bring the window forward: a prompt waits (not a message with one
    // button), a captive portal blocks the network, or (graphical) a failure
    // notice, a notice while the tunnel goes down or is down, or a second
    // copy of a graphical client attached without the connect capability.
    WMHINT_SHOW = 1,
    // Graphical: another graphical client holds the connect capability; this
    // one is a second copy.
    WMHINT_OTHER_CLIENT_ACTIVE = 2,
    // The tunnel is down: Disconnected after Disconnecting, or as the first
    // state the agent reports.
    WMHINT_TUNNEL_DOWN = 3,
    // The preferences were loaded anew (at the client's start, and when a
    // login brings another profile or the profiles changed): read again
    // those you show.
    WMHINT_PREFERENCES_LOADED = 4,
    // A connection you did not ask for starts (the agent asked for it, or
    // AutoConnectOnStart): show its progress.
    WMHINT_SHOW_CONNECTING = 5,
    // A single sign-on login has succeeded: the browser's part is over.
    WMHINT_SSO_COMPLETE = 6,
};
enum WMHintReason : uint32_t {
    // Another client attached to the agent (WMHINT_SHOW, WMHINT_OTHER_CLIENT_ACTIVE).
    WMHINTREASON_OTHER_CLIENT = 0,
    // The proxy's credentials could not be handed to the agent (a failure notice).
    WMHINTREASON_PROXY_FAILURE = 1,
    // The agent service failed or cannot be reached (a failure notice).
    WMHINTREASON_SERVICE_FAILURE = 2,
    // The tunnel is going down or is down.
    WMHINTREASON_TUNNEL_DOWN = 3,
    // Something in a connection's course asks for the user: a prompt, a
    // captive portal, a connection you did not ask for, the tunnel up.
    WMHINTREASON_CONNECTION = 5,
    // Not about a connection: the preferences loaded, a single sign-on done.
    WMHINTREASON_NONE = 6,
};

// The last error of a connect request (0 none), and why a disconnect was asked.
enum VPNError : uint32_t {};
enum VPNDisconnectReason : uint32_t {};

// The bits of the library's operating mode.
enum OperatingMode : uint32_t {
    OM_FIPS = 0x1,
    OM_STARTED_BEFORE_LOGON = 0x2,
    OM_GUI = 0x4,
    OM_TRUSTED_NETWORK_DETECTION = 0x8,
    OM_ALWAYS_ON = 0x10,
    OM_NETWORK_RESTRICTED = 0x20,
    OM_QUARANTINED = 0x40,
    OM_AUTOMATIC_HEADEND_SELECTION = 0x80,
    OM_DISCONNECT_ALLOWED = 0x100,
    OM_VPN_DISABLED = 0x200,
    OM_ENROLLMENT_REDIRECT = 0x400,
    OM_ON_TRUSTED_NETWORK = 0x800,
    OM_MANUAL_HOST_INPUT = 0x1000,
    OM_ERROR_NOTICES_SUPPRESSED = 0x2000,
    OM_STRICT_CERTIFICATE_TRUST = 0x4000,
    OM_CLI = 0x8000,
    OM_MANAGEMENT_TUNNEL = 0x10000,
};

// Keys of the service status handed to ServiceStatusCB: 1 the VPN service
// needs the user's approval, 2 to 4 the agent's service faults.
enum vpn_fault_t : uint32_t {
    VPN_FAULT_APPROVAL_NEEDED = 1,
    VPN_FAULT_SERVICE = 2,
    VPN_FAULT_SERVICE_TYPE_1 = 3,
    VPN_FAULT_SERVICE_TYPE_2 = 4,
};
using VpnApprovalStatus = std::map<vpn_fault_t, bool>;
