// The preference definition table and the named values: data only.
#include "config/PreferenceBase.h"

// Columns: id, name, label, prompt type, default value, scope, attribute
// defaults (Available, UserControllable, UserControlAllowed,
// PostAuthVerification), option count, option labels, option values, parent,
// platform mask.
const PreferenceDefinition PreferenceBase::sm_defaultPreferences[64] = {
    {PREF_SERVICE_DISABLE, "ServiceDisable", "Disable VPN service",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x77},
    {PREF_CERTIFICATE_STORE_OVERRIDE, "CertificateStoreOverride", "Overrides certificate store",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_CERTIFICATE_STORE, "CertificateStore", "Default cert store",
     PROMPT_COMBO, "All", PREF_SCOPE_USER, {false, false, false, false},
     3, {"All", "Machine", "User"}, {"All", "Machine", "User"}, PREF_UNKNOWN, 0x7},
    {PREF_CERTIFICATE_STORE_MAC, "CertificateStoreMac", "Default keychain",
     PROMPT_COMBO, "All", PREF_SCOPE_USER, {false, false, false, false},
     3, {"All", "System", "Login"}, {"All", "System", "Login"}, PREF_UNKNOWN, 0x60},
    {PREF_CERTIFICATE_STORE_LINUX, "CertificateStoreLinux", "Default cert store",
     PROMPT_COMBO, "All", PREF_SCOPE_USER, {false, false, false, false},
     3, {"All", "Machine", "User"}, {"All", "Machine", "User"}, PREF_UNKNOWN, 0x10},
    {PREF_SHOW_PRE_CONNECT_MESSAGE, "ShowPreConnectMessage", "Show pre-connect message",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x27F},
    {PREF_AUTO_CONNECT_ON_START, "AutoConnectOnStart", "Start VPN when Veltrane Halvex is started",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER_OR_GLOBAL, {true, true, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x27F},
    {PREF_MINIMIZE_ON_CONNECT, "MinimizeOnConnect", "Minimize Veltrane Halvex on VPN connect",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER, {true, true, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x27F},
    {PREF_LOCAL_LAN_ACCESS, "LocalLanAccess", "Allow local (LAN) access when using VPN (if configured)",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER_OR_GLOBAL, {true, true, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x37F},
    {PREF_DISABLE_CAPTIVE_PORTAL_DETECTION, "DisableCaptivePortalDetection", "Disable Captive Portal Detection",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER_OR_GLOBAL, {true, true, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x77},
    {PREF_AUTO_RECONNECT, "AutoReconnect", "Enable automatic VPN reconnect",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER, {false, false, true, true},
     0, {}, {}, PREF_UNKNOWN, 0x3FF},
    {PREF_AUTO_RECONNECT_BEHAVIOR, "AutoReconnectBehavior", "Upon waking from sleep mode:",
     PROMPT_COMBO, "ReconnectAfterResume", PREF_SCOPE_USER, {false, false, true, true},
     2, {"Do not reconnect", "Reconnect"}, {"DisconnectOnSuspend", "ReconnectAfterResume"}, PREF_AUTO_RECONNECT, 0x3EF},
    {PREF_SUSPEND_ON_CONNECTED_STANDBY, "SuspendOnConnectedStandby", "Suspend VPN during Connected Standby",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_USE_START_BEFORE_LOGON, "UseStartBeforeLogon", "Start VPN before user logon to computer",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_GLOBAL, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_AUTO_UPDATE, "AutoUpdate", "Check for updates on VPN connect",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, true},
     0, {}, {}, PREF_UNKNOWN, 0x27F},
    {PREF_RSA_SECURID_INTEGRATION, "RSASecurIDIntegration", "RSA SecurID Behavior:",
     PROMPT_COMBO, "Automatic", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, false},
     3, {"Automatic", "Software Token", "Hardware Token"}, {"Automatic", "SoftwareToken", "HardwareToken"}, PREF_UNKNOWN, 0xF},
    {PREF_WINDOWS_LOGON_ENFORCEMENT, "WindowsLogonEnforcement", "Windows Logon Enforcement",
     PROMPT_COMBO, "SingleLocalLogon", PREF_SCOPE_GLOBAL, {false, false, false, true},
     3, {"Single Logon", "Single Local Logon", "Single Logon No Remote"}, {"SingleLogon", "SingleLocalLogon", "SingleLogonNoRemote"}, PREF_UNKNOWN, 0x7},
    {PREF_WINDOWS_VPN_ESTABLISHMENT, "WindowsVPNEstablishment", "Windows VPN Establishment",
     PROMPT_COMBO, "LocalUsersOnly", PREF_SCOPE_GLOBAL, {false, false, false, true},
     2, {"Local Users Only", "Allow Remote Users"}, {"LocalUsersOnly", "AllowRemoteUsers"}, PREF_UNKNOWN, 0x7},
    {PREF_LINUX_LOGON_ENFORCEMENT, "LinuxLogonEnforcement", "Linux Logon Enforcement",
     PROMPT_COMBO, "SingleLocalLogon", PREF_SCOPE_GLOBAL, {false, false, false, true},
     3, {"Single Logon", "Single Local Logon", "Single Logon No Remote"}, {"SingleLogon", "SingleLocalLogon", "SingleLogonNoRemote"}, PREF_UNKNOWN, 0x10},
    {PREF_LINUX_VPN_ESTABLISHMENT, "LinuxVPNEstablishment", "Linux VPN Establishment",
     PROMPT_COMBO, "LocalUsersOnly", PREF_SCOPE_GLOBAL, {false, false, false, true},
     2, {"Local Users Only", "Allow Remote Users"}, {"LocalUsersOnly", "AllowRemoteUsers"}, PREF_UNKNOWN, 0x10},
    {PREF_PROXY_SETTINGS, "ProxySettings", "Proxy Settings",
     PROMPT_COMBO, "Native", PREF_SCOPE_USER_OR_GLOBAL, {true, true, true, false},
     3, {"Native", "Ignore Proxy", "Override"}, {"Native", "IgnoreProxy", "Override"}, PREF_UNKNOWN, 0x27F},
    {PREF_ALLOW_LOCAL_PROXY_CONNECTIONS, "AllowLocalProxyConnections", "Allow local proxy connections",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER_OR_GLOBAL, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x37F},
    {PREF_PPP_EXCLUSION, "PPPExclusion", "PPP Exclusion:",
     PROMPT_COMBO, "Disable", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, false},
     3, {"Automatic", "Disable", "Override"}, {"Automatic", "Disable", "Override"}, PREF_UNKNOWN, 0x27F},
    {PREF_PPP_EXCLUSION_SERVER_IP, "PPPExclusionServerIP", "PPP Exclusion Server IP:",
     PROMPT_INPUT, "", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, false},
     0, {}, {}, PREF_PPP_EXCLUSION, 0x27F},
    {PREF_AUTOMATIC_VPN_POLICY, "AutomaticVPNPolicy", "Automatic VPN policy",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_UNKNOWN, 0x177},
    {PREF_TRUSTED_NETWORK_POLICY, "TrustedNetworkPolicy", "Trusted network policy",
     PROMPT_COMBO, "Disconnect", PREF_SCOPE_GLOBAL, {false, false, false, true},
     4, {"Connect", "Pause", "Disconnect", "Do nothing"}, {"Connect", "Pause", "Disconnect", "DoNothing"}, PREF_AUTOMATIC_VPN_POLICY, 0x177},
    {PREF_UNTRUSTED_NETWORK_POLICY, "UntrustedNetworkPolicy", "Untrusted network policy",
     PROMPT_COMBO, "Connect", PREF_SCOPE_GLOBAL, {false, false, false, true},
     2, {"Connect", "Do nothing"}, {"Connect", "DoNothing"}, PREF_AUTOMATIC_VPN_POLICY, 0x177},
    {PREF_BYPASS_CONNECT_UPON_SESSION_TIMEOUT, "BypassConnectUponSessionTimeout", "Bypass connect upon VPN session timeout",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_AUTOMATIC_VPN_POLICY, 0x177},
    {PREF_TRUSTED_DNS_DOMAINS, "TrustedDNSDomains", "Trusted DNS domains",
     PROMPT_INPUT, "", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_AUTOMATIC_VPN_POLICY, 0x177},
    {PREF_TRUSTED_DNS_SERVERS, "TrustedDNSServers", "Trusted DNS Servers",
     PROMPT_INPUT, "", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_AUTOMATIC_VPN_POLICY, 0x177},
    {PREF_TRUSTED_HTTPS_SERVER_LIST, "TrustedHttpsServerList", "Trusted Servers @ https://<server>[:<port>]",
     PROMPT_INPUT, "", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_AUTOMATIC_VPN_POLICY, 0x177},
    {PREF_DISABLE_UNTRUSTED_INTERFACES, "DisableUntrustedInterfaces", "Disable interfaces without trusted server connectivity while in trusted network",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_AUTOMATIC_VPN_POLICY, 0x77},
    {PREF_ALWAYS_ON, "AlwaysOn", "Always on",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_AUTOMATIC_VPN_POLICY, 0x77},
    {PREF_CONNECT_FAILURE_POLICY, "ConnectFailurePolicy", "Connect failure policy",
     PROMPT_COMBO, "Closed", PREF_SCOPE_GLOBAL, {false, false, false, true},
     2, {"Open", "Closed"}, {"Open", "Closed"}, PREF_ALWAYS_ON, 0x77},
    {PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION, "AllowCaptivePortalRemediation", "Allow captive portal remediation",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_CONNECT_FAILURE_POLICY, 0x77},
    {PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, "CaptivePortalRemediationTimeout", "Captive portal remediation timeout",
     PROMPT_INPUT, "5", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION, 0x77},
    {PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES, "ApplyLastVPNLocalResourceRules", "Apply last VPN local resource rules",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_CONNECT_FAILURE_POLICY, 0x77},
    {PREF_ALLOW_VPN_DISCONNECT, "AllowVPNDisconnect", "Allow VPN disconnect",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_ALWAYS_ON, 0x77},
    {PREF_SUPPRESS_CONNECTION_RETRIES, "SuppressConnectionRetries", "Suppress connection retries",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_ALWAYS_ON, 0x77},
    {PREF_ALLOWED_HOSTS, "AllowedHosts", "Allowed hosts with VPN disconnected during Always On",
     PROMPT_INPUT, "", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_ALWAYS_ON, 0x77},
    {PREF_ENABLE_SCRIPTING, "EnableScripting", "Enable scripting",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER, {false, false, true, true},
     0, {}, {}, PREF_UNKNOWN, 0x27F},
    {PREF_TERMINATE_SCRIPT_ON_NEXT_EVENT, "TerminateScriptOnNextEvent", "TerminateScriptOnNextEvent",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER, {false, false, false, true},
     0, {}, {}, PREF_ENABLE_SCRIPTING, 0x27F},
    {PREF_ENABLE_POST_SBL_ON_CONNECT_SCRIPT, "EnablePostSBLOnConnectScript", "EnablePostSBLOnConnectScript",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER, {false, false, false, true},
     0, {}, {}, PREF_ENABLE_SCRIPTING, 0x7},
    {PREF_AUTOMATIC_CERT_SELECTION, "AutomaticCertSelection", "Enable automatic certificate selection",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER, {false, false, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_RETAIN_VPN_ON_LOGOFF, "RetainVpnOnLogoff", "Retain VPN on logoff",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_UNKNOWN, 0x67},
    {PREF_USER_ENFORCEMENT, "UserEnforcement", "User Enforcement",
     PROMPT_COMBO, "SameUserOnly", PREF_SCOPE_GLOBAL, {false, false, false, true},
     2, {"Same user only", "Any user"}, {"SameUserOnly", "AnyUser"}, PREF_RETAIN_VPN_ON_LOGOFF, 0x67},
    {PREF_DEVICE_LOCK_REQUIRED, "DeviceLockRequired", "Device Lock Required",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_UNKNOWN, 0x8},
    {PREF_DEVICE_LOCK_MAXIMUM_TIMEOUT_MINUTES, "DeviceLockMaximumTimeoutMinutes", "Maximum Timeout Minutes",
     PROMPT_INPUT, "0", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_DEVICE_LOCK_REQUIRED, 0x8},
    {PREF_DEVICE_LOCK_MINIMUM_PASSWORD_LENGTH, "DeviceLockMinimumPasswordLength", "Minimum Password Length",
     PROMPT_INPUT, "0", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_DEVICE_LOCK_REQUIRED, 0x8},
    {PREF_DEVICE_LOCK_PASSWORD_COMPLEXITY, "DeviceLockPasswordComplexity", "Password Complexity",
     PROMPT_COMBO, "", PREF_SCOPE_GLOBAL, {false, false, false, true},
     3, {"alpha", "PIN", "strong"}, {"alpha", "pin", "strong"}, PREF_DEVICE_LOCK_REQUIRED, 0x8},
    {PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, "EnableAutomaticServerSelection", "Enable automatic VPN server selection",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, true},
     0, {}, {}, PREF_UNKNOWN, 0x77},
    {PREF_AUTO_SERVER_SELECTION_IMPROVEMENT, "AutoServerSelectionImprovement", "Performance Improvement Threshold",
     PROMPT_INPUT, "20", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, 0x67},
    {PREF_AUTO_SERVER_SELECTION_SUSPEND_TIME, "AutoServerSelectionSuspendTime", "Suspension Time Threshold",
     PROMPT_INPUT, "4", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, 0x67},
    {PREF_AUTHENTICATION_TIMEOUT, "AuthenticationTimeout", "Authentication Timeout",
     PROMPT_INPUT, "30", PREF_SCOPE_GLOBAL, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x3FF},
    {PREF_SAFEWORD_SOFTOKEN_INTEGRATION, "SafeWordSofTokenIntegration", "Use SafeWord SofToken PIN to get password",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_ALLOW_IPSEC_OVER_SSL, "AllowIPsecOverSSL", "Allow IPsec over SSL",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_CLEAR_SMARTCARD_PIN, "ClearSmartcardPin", "Do not remember SmartCard PIN",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_GLOBAL, {false, false, true, true},
     0, {}, {}, PREF_UNKNOWN, 0x7},
    {PREF_IP_PROTOCOL_SUPPORT, "IPProtocolSupport", "Supported IP Protocols",
     PROMPT_COMBO, "IPv4,IPv6", PREF_SCOPE_GLOBAL, {false, false, false, false},
     4, {"IPv4", "IPv6", "IPv4,IPv6", "IPv6,IPv4"}, {"IPv4", "IPv6", "IPv4,IPv6", "IPv6,IPv4"}, PREF_UNKNOWN, 0x3FF},
    {PREF_CAPTIVE_PORTAL_REMEDIATION_BROWSER_FAILOVER, "CaptivePortalRemediationBrowserFailover", "Allow user to remediate captive portal via external browser",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x67},
    {PREF_ALLOW_MANUAL_HOST_INPUT, "AllowManualHostInput", "Allow user to add VPN host",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_GLOBAL, {false, false, false, false},
     0, {}, {}, PREF_UNKNOWN, 0x3FF},
    {PREF_BLOCK_UNTRUSTED_SERVERS, "BlockUntrustedServers", "Block connections to untrusted servers",
     PROMPT_CHECKBOX, "true", PREF_SCOPE_USER, {true, true, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x3FF},
    {PREF_PUBLIC_PROXY_SERVER_ADDRESS, "PublicProxyServerAddress", "Public Proxy Server Address",
     PROMPT_INPUT, "", PREF_SCOPE_GLOBAL, {true, true, true, false},
     0, {}, {}, PREF_PROXY_SETTINGS, 0x27F},
    {PREF_CERTIFICATE_PINNING, "CertificatePinning", "Certificate Pinning",
     PROMPT_CHECKBOX, "false", PREF_SCOPE_GLOBAL, {false, false, false, true},
     0, {}, {}, PREF_UNKNOWN, 0x77},
    {PREF_UNKNOWN, "UnknownPreference", "",
     PROMPT_HIDDEN, "", PREF_SCOPE_USER_OR_GLOBAL, {false, false, true, false},
     0, {}, {}, PREF_UNKNOWN, 0x3FF},
};

// These names stand in the same order as the four attribute defaults in each table row, so
// position n here names position n there. The AutoReconnect row's {false, false, true, true} reads
// as Available false, UserControllable false, UserControlAllowed true, PostAuthVerification true.
// Reordering or inserting a name without the same change in each row would hand attributes each
// other's defaults.
const char* const PreferenceBase::sm_attributeStrs[4] = {"Available", "UserControllable", "UserControlAllowed",
                                                         "PostAuthVerification"};

// Preference values are strings, so the checkbox rows above write their defaults as "true" or
// "false" in exactly this lower-case spelling. The table repeats the text of these constants as
// literals, so changing one side alone makes comparisons against it fail. The strings may be
// constructed at run time while the program or library loads, so a static initialiser in another
// source file can't count on them being ready.
const std::string PreferenceBase::PreferenceEnabled = "true";
// A non-empty string like its counterpart, so testing a value for emptiness does not tell on from
// off. PPPExclusion spells its off choice "Disable", which does not compare equal to this.
const std::string PreferenceBase::PreferenceDisabled = "false";
// First option value of AutoReconnectBehavior. Its label there is "Do not reconnect", so label and
// value share no wording and are tied only by their index, 0 in both lists.
const std::string PreferenceBase::DisconnectOnSuspend = "DisconnectOnSuspend";
// Default of AutoReconnectBehavior and its second option, index 1, labelled "Reconnect". The row
// names PREF_AUTO_RECONNECT as parent, so the preference sits beneath AutoReconnect, whose own
// default is "true".
const std::string PreferenceBase::ReconnectAfterResume = "ReconnectAfterResume";
// Shared by CertificateStore, CertificateStoreMac and CertificateStoreLinux, and the default of
// all three. Their platform masks 0x7, 0x60 and 0x10 have no bit in common, so a single platform
// bit selects at most one of these rows.
const std::string PreferenceBase::AllStores = "All";
// An option of CertificateStore and CertificateStoreLinux. CertificateStoreMac does not list it;
// its second option is "System", so a value can't be carried from one row to another without
// checking the options.
const std::string PreferenceBase::MachineStore = "Machine";
// Third option of the same two rows as "Machine". The Mac row has "Login" in this place.
const std::string PreferenceBase::UserStore = "User";
// Listed by CertificateStoreMac alone, whose mask 0x60 shares no bit with the 0x7 of
// CertificateStore.
const std::string PreferenceBase::SystemStore = "System";
// The other choice that only CertificateStoreMac lists; label and value are the same text there.
const std::string PreferenceBase::LoginStore = "Login";
const std::string PreferenceBase::UserFirefoxNSS = "UserFirefoxNSS";
const std::string PreferenceBase::UserPEMFile = "UserPEMFile";
// Default of RSASecurIDIntegration. PPPExclusion has an option with the same text but a constant
// of its own, so the two preferences can change their spelling separately.
const std::string PreferenceBase::Automatic = "Automatic";
// The value has no space, while the label shown for it is "Software Token". Comparing a label with
// this constant would fail, so a chosen label must first be mapped to the value at the same index.
const std::string PreferenceBase::SoftwareToken = "SoftwareToken";
// Third RSASecurIDIntegration option, index 2, again written without the space that its label
// "Hardware Token" has.
const std::string PreferenceBase::HardwareToken = "HardwareToken";
// Shared by WindowsLogonEnforcement and LinuxLogonEnforcement, which list the same three values in
// the same order. A new spelling has to go into both rows.
const std::string PreferenceBase::SingleLogon = "SingleLogon";
// Default of both logon enforcement rows, although it is the second option: the default is matched
// by its text and not by being first in the list.
const std::string PreferenceBase::SingleLocalLogon = "SingleLocalLogon";
// Last option of both logon enforcement rows. It begins with the whole text of SingleLogon, so a
// prefix match would confuse the two; compare the full string.
const std::string PreferenceBase::SingleLogonNoRemote = "SingleLogonNoRemote";
// Default of WindowsVPNEstablishment and LinuxVPNEstablishment. Both rows have PREF_SCOPE_GLOBAL,
// and their masks 0x7 and 0x10 do not overlap.
const std::string PreferenceBase::LocalUsersOnly = "LocalUsersOnly";
// The alternative to LocalUsersOnly in both establishment rows, labelled "Allow Remote Users" with
// spaces.
const std::string PreferenceBase::AllowRemoteUsers = "AllowRemoteUsers";
// Default of ProxySettings. The constant's name carries a prefix that the value lacks: the stored
// text is just "Native".
const std::string PreferenceBase::ProxyNative = "Native";
// The label for this value is "Ignore Proxy"; only the form without the space is an option value.
const std::string PreferenceBase::ProxyIgnoreProxy = "IgnoreProxy";
// Third ProxySettings option. PublicProxyServerAddress is the child of ProxySettings in the table,
// and its parent link is to the preference itself, not to this particular value.
const std::string PreferenceBase::ProxyOverride = "Override";
// Equal in text to Automatic but meant for PPPExclusion, where it is an option and not the
// default. Knowing the text alone does not tell which preference it came from.
const std::string PreferenceBase::PPPExclusionAutomatic = "Automatic";
// Default of PPPExclusion. This is a combo value, so the row does not accept "false" among its
// options even though both express an off state.
const std::string PreferenceBase::PPPExclusionDisable = "Disable";
// Same text as ProxyOverride. PPPExclusionServerIP is the child of PPPExclusion, so that
// preference must be in a set before the address can be added to it.
const std::string PreferenceBase::PPPExclusionOverride = "Override";
// An option of both network policies but the default only of UntrustedNetworkPolicy;
// TrustedNetworkPolicy starts from "Disconnect".
const std::string PreferenceBase::Connect = "Connect";
// Only TrustedNetworkPolicy lists this value. UntrustedNetworkPolicy has just "Connect" and
// "DoNothing", so the two policies can't share one list of choices.
const std::string PreferenceBase::Pause = "Pause";
// Default of TrustedNetworkPolicy, at index 2 of its four options, and absent from
// UntrustedNetworkPolicy.
const std::string PreferenceBase::Disconnect = "Disconnect";
// Offered by both network policies but at different places: index 3 for the trusted one and index
// 1 for the untrusted one. An index is therefore meaningful only together with its row.
const std::string PreferenceBase::DoNothing = "DoNothing";
// Default of UserEnforcement, a child of RetainVpnOnLogoff. Parent and child carry the same mask,
// 0x67, so the child is not offered on a platform where its parent is missing.
const std::string PreferenceBase::SameUserOnly = "SameUserOnly";
// The other UserEnforcement choice; its label is "Any user", differing in both spacing and case.
const std::string PreferenceBase::AnyUser = "AnyUser";
// The three password complexity values are lower case throughout. They belong to
// DeviceLockPasswordComplexity, a child of DeviceLockRequired with the same mask, 0x8.
const std::string PreferenceBase::PasswordComplexityAlpha = "alpha";
// The label is "PIN" and the value "pin", so here the two differ by case alone and an exact
// comparison against the label fails.
const std::string PreferenceBase::PasswordComplexityPin = "pin";
// Last of the three DeviceLockPasswordComplexity options; label and value are identical for this
// one.
const std::string PreferenceBase::PasswordComplexityStrong = "strong";
// First option of ConnectFailurePolicy, which is nested two levels deep: its parent is AlwaysOn,
// whose parent is AutomaticVPNPolicy.
const std::string PreferenceBase::Open = "Open";
// Default of ConnectFailurePolicy. That preference is itself a parent:
// AllowCaptivePortalRemediation and ApplyLastVPNLocalResourceRules hang beneath it, and
// CaptivePortalRemediationTimeout one level further down, at depth 4 counted from
// AutomaticVPNPolicy at 0.
const std::string PreferenceBase::Closed = "Closed";
// A complete IPProtocolSupport value of its own, and also a part of the two combined values, so a
// substring search can't tell the single protocol from a pair.
const std::string PreferenceBase::IPv4 = "IPv4";
// The single-protocol counterpart; the same care about whole-string comparison applies.
const std::string PreferenceBase::IPv6 = "IPv6";
// Default of IPProtocolSupport. The comma is part of one option value and has no space after it;
// the row counts 4 options, not a list to be split into more.
const std::string PreferenceBase::IPv4_IPv6 = "IPv4,IPv6";
// Distinct from IPv4_IPv6: the same two protocols in the other order form a separate option, so
// sorting or normalising the parts would turn one choice into the other.
const std::string PreferenceBase::IPv6_IPv4 = "IPv6,IPv4";
