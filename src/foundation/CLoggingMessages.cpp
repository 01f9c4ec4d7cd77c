// The catalogue of log messages, shared with the system's sibling programs:
// {name, severity, format} per message id, in sets of consecutive ids.
// Entries this library never writes keep their ids and names; their format is
// empty, so whatever arguments a caller passes, the record is empty and dropped.
#include "foundation/CLoggingMessages.h"

#include <array>
#include <iterator>
#include <utility>

namespace {

// Ids 0 to 3, in the order of the MID_ enumerators in the header; a row inserted before the end
// would move the later ids onto the wrong text. The formats fix what a caller must pass: id 1
// takes four arguments, id 2 eight and id 3 six. Id 2 needs the return code twice, once for %d and
// once for %.8X, which pads to eight hex digits: 5 prints as 5 (0x00000005).
const LoggingMessage kSet0[] = {
    {"MID_UNKNOWN", 5, "%s"},
    {"MID_DEBUG_MESSAGE", 7, "Function: %s\nFile: %s\nLine: %d\n%s"},
    {"MID_DEBUG_RETURN_CODE", 7, "Function: %s\nFile: %s\nLine: %d\nInvoked Function: %s\nReturn Code: %d (0x%.8X)\nDescription: %s\n%s"},
    {"MID_VERBOSE_MESSAGE", 7, "[CLL=%d][%s] %s:%d(%s) %s"},
};
// Ids 101 to 103 repeat the formats of ids 1 to 3 with a PID field in front, so each takes one
// more integer, passed first: five, nine and seven arguments. In id 103 the PID shares its bracket
// with CLL and comes before it. Ids 4 to 100 belong to no set and resolve to kUnknown.
const LoggingMessage kSet101[] = {
    {"MID_DEBUG_MESSAGE_WITH_PID", 7, "[PID=%d]\nFunction: %s\nFile: %s\nLine: %d\n%s"},
    {"MID_DEBUG_RETURN_CODE_WITH_PID", 7, "[PID=%d]\nFunction: %s\nFile: %s\nLine: %d\nInvoked Function: %s\nReturn Code: %d (0x%.8X)\nDescription: %s\n%s"},
    {"MID_VERBOSE_MESSAGE_WITH_PID", 7, "[PID=%d CLL=%d][%s] %s:%d(%s) %s"},
};
// Ids 201 to 203, with a leading TID in place of the PID. The rows keep the order used at 101 and
// 301, so one kind of message stays at a fixed distance: the return-code form is 2, 102, 202 and
// 302. Reordering one of these sets alone would break that pattern.
const LoggingMessage kSet201[] = {
    {"MID_DEBUG_MESSAGE_WITH_TID", 7, "[TID=%d]\nFunction: %s\nFile: %s\nLine: %d\n%s"},
    {"MID_DEBUG_RETURN_CODE_WITH_TID", 7, "[TID=%d]\nFunction: %s\nFile: %s\nLine: %d\nInvoked Function: %s\nReturn Code: %d (0x%.8X)\nDescription: %s\n%s"},
    {"MID_VERBOSE_MESSAGE_WITH_TID", 7, "[TID=%d CLL=%d][%s] %s:%d(%s) %s"},
};
// Ids 301 to 303 take both numbers, TID before PID, which makes six, ten and eight arguments. Both
// are printed with %d, so passing them in the wrong order raises no format mismatch; the two
// values just appear under each other's label.
const LoggingMessage kSet301[] = {
    {"MID_DEBUG_MESSAGE_WITH_TID_PID", 7, "[TID=%d PID=%d]\nFunction: %s\nFile: %s\nLine: %d\n%s"},
    {"MID_DEBUG_RETURN_CODE_WITH_TID_PID", 7, "[TID=%d PID=%d]\nFunction: %s\nFile: %s\nLine: %d\nInvoked Function: %s\nReturn Code: %d (0x%.8X)\nDescription: %s\n%s"},
    {"MID_VERBOSE_MESSAGE_WITH_TID_PID", 7, "[TID=%d PID=%d CLL=%d][%s] %s:%d(%s) %s"},
};
// Ids 400 to 405. With an empty format none of the arguments reach the text, so giving one of
// these rows a format would start writing whatever its callers pass into the log.
const LoggingMessage kSet400[] = {
    {"MID_IPSEC_OSAL_CALLBACK", 5, ""},
    {"MID_IPSEC_IKEV2_MY_DH_KEYS", 5, ""},
    {"MID_IPSEC_IKEV2_PEER_DH_KEYS", 5, ""},
    {"MID_IPSEC_IKEV2_CRYPTO_KEYS", 5, ""},
    {"MID_IPSEC_ESP_CRYPTO_KEYS", 5, ""},
    {"MID_IPSEC_DUMP_BYTES", 5, ""},
};
const LoggingMessage kSet2000[] = {
    {"MID_QRNAGENT_W_VA_COMPLETED_PREMATURELY", 4, ""},
    {"MID_QRNAGENT_E_ADMIN_ERROR_CLOSE", 3, ""},
    {"MID_QRNAGENT_E_INVALID_HTTP_RESPONSE", 3, ""},
    {"MID_QRNAGENT_E_HTTP_ERROR_RESPONSE", 3, ""},
    {"MID_QRNAGENT_E_INCOMPATIBLE_SERVICE", 3, ""},
    {"MID_QRNAGENT_E_TNLP_COMPR_MODULE", 3, ""},
    {"MID_QRNAGENT_E_TNLP_COMPRNOTIFY_EVENT", 3, ""},
    {"MID_QRNAGENT_E_NULL_PKT_PTR", 3, ""},
    {"MID_QRNAGENT_E_ROUTE_CHANGE_FAILURE", 3, ""},
    {"MID_QRNAGENT_E_TERMINATION_REASON_CODE", 3, ""},
    {"MID_QRNAGENT_I_TERMINATION_REASON_CODE", 5, ""},
    {"MID_QRNAGENT_W_SESSION_LEVEL_RECONNECT_REASON_CODE", 4, ""},
    {"MID_QRNAGENT_W_RECONFIGURE_REASON_CODE", 4, ""},
    {"MID_QRNAGENT_W_NETWORK_INTERFACE_REINIT", 4, ""},
    {"MID_QRNAGENT_W_FAILED_ROUTE_CHANGE", 4, ""},
    {"MID_QRNAGENT_W_AUTO_ROUTING_CORRECTION_FAILURE", 4, ""},
    {"MID_QRNAGENT_W_TUNNEL_LEVEL_RECONNECT_REASON_CODE", 4, ""},
    {"MID_QRNAGENT_W_SKIPPED_TIME_PERIODS", 4, ""},
    {"MID_QRNAGENT_W_UNKNOWN_CONFIG_PARAMETER", 4, ""},
    {"MID_QRNAGENT_I_SERVICE_STARTED", 5, ""},
    {"MID_QRNAGENT_I_SERVICE_STOPPED", 5, ""},
    {"MID_QRNAGENT_I_SERVICE_INSTALLED", 5, ""},
    {"MID_QRNAGENT_I_SERVICE_UNINSTALLED", 5, ""},
    {"MID_QRNAGENT_I_ADMIN_LOGOUT", 5, ""},
    {"MID_QRNAGENT_I_ADMIN_MESSAGE", 5, ""},
    {"MID_QRNAGENT_I_SC_CONFIGURATION", 5, ""},
    {"MID_QRNAGENT_I_ROUTING_TABLE", 5, ""},
    {"MID_QRNAGENT_I_ROUTING_TABLE_CHANGES", 5, ""},
    {"MID_QRNAGENT_I_CONNECT_VIA_PROXY", 5, ""},
    {"MID_QRNAGENT_I_CLOSE_MESSAGE_FOR_GATEWAY", 5, ""},
    {"MID_QRNAGENT_I_CONNECT_PROXY_CONFIG", 5, "The Veltrane Halvex - Pellion VPN has obtained the following proxy server configuration from the operating system:\n%s"},
    {"MID_QRNAGENT_I_CONNECT_PROXY_EXCEPTION", 5, "The Veltrane Halvex - Pellion VPN has obtained the following proxy exception list from the operating system:\n%s"},
    {"MID_QRNAGENT_I_ADDR_RENEW_MESSAGE", 5, ""},
    {"MID_QRNAGENT_I_CONFIG_INFO", 5, ""},
    {"MID_QRNAGENT_I_SG_PARAM", 5, ""},
    {"MID_QRNAGENT_I_BROWSER_PROXY_SETTINGS_RESTORED", 5, ""},
    {"MID_QRNAGENT_I_INITIATING_CONNECTION", 5, ""},
    {"MID_QRNAGENT_I_CONNECTION_TERMINATED", 5, ""},
    {"MID_QRNAGENT_I_PROXY_CONNECT_ERROR", 5, ""},
    {"MID_QRNAGENT_I_VPN_CONNECTION_ESTABLISHED", 5, ""},
    {"MID_QRNAGENT_I_VPN_CONNECTION_RECONFIGURED", 5, ""},
    {"MID_QRNAGENT_I_VPN_CONNECTION_REESTABLISHED", 5, ""},
    {"MID_QRNAGENT_I_RECONFIGURING_VPN_CONNECTION", 5, ""},
    {"MID_QRNAGENT_I_REESTABLISHING_VPN_CONNECTION", 5, ""},
    {"MID_QRNAGENT_I_SG_CONNECTION_ESTABLISHED", 5, ""},
    {"MID_QRNAGENT_I_SG_CONNECTION_REESTABLISHED", 5, ""},
    {"MID_QRNAGENT_I_REESTABLISHING_SG_CONNECTION", 5, ""},
    {"MID_QRNAGENT_I_SG_CONNECTION_DOWN", 5, ""},
    {"MID_QRNAGENT_I_TLS_CIPHER", 5, ""},
    {"MID_QRNAGENT_E_TLS_ALERT_RECV", 3, ""},
    {"MID_QRNAGENT_W_TLS_ALERT_RECV", 4, ""},
    {"MID_QRNAGENT_E_TLS_ALERT_SENT", 3, ""},
    {"MID_QRNAGENT_W_TLS_ALERT_SENT", 4, ""},
    {"MID_QRNAGENT_I_TLS_REKEY_STARTED", 5, ""},
    {"MID_QRNAGENT_I_ESTABLISHING_SG_CONNECTION", 5, ""},
    {"MID_QRNAGENT_I_DISESTABLISHING_SG_CONNECTION", 5, ""},
    {"MID_QRNAGENT_I_STARTING_AUTO_ROUTING_CORRECTION", 5, ""},
    {"MID_QRNAGENT_I_AUTO_ROUTING_CORRECTION_SUCCESS", 5, ""},
    {"MID_QRNAGENT_I_CONNECT_AUTO_PROXY_LIST", 5, ""},
    {"MID_QRNAGENT_I_CONNECT_AUTOPROXYURL_EMPTY", 5, ""},
    {"MID_QRNAGENT_I_READ_ROUTE_CHANGE_FILE", 5, ""},
    {"MID_QRNAGENT_I_NETWORK_INTERFACE_DOWN", 5, ""},
    {"MID_QRNAGENT_I_BETTER_INTERFACE_TO_SG", 5, ""},
    {"MID_QRNAGENT_I_GETBESTINTERFACE_RETRIES", 5, ""},
    {"MID_QRNAGENT_I_SYSTEM_DOES_NOT_SUPPORT_IPV6", 5, ""},
    {"MID_QRNAGENT_I_SWAPPING_CONNECTIONS", 5, ""},
    {"MID_QRNAGENT_I_RECONNECTING_FOR_REKEY", 5, ""},
    {"MID_QRNAGENT_I_SG_CONNECTION_IDLE", 5, ""},
    {"MID_QRNAGENT_I_BLOCKING_FOR_SUSPEND", 5, ""},
    {"MID_QRNAGENT_I_BLOCKING_FOR_CONNECTED_STANDBY", 5, ""},
    {"MID_QRNAGENT_I_NEW_NETWORK_INTERFACE", 5, ""},
    {"MID_QRNAGENT_I_OTHER_NETWORK_INTERFACE_DOWN", 5, ""},
    {"MID_QRNAGENT_I_INTERFACE_DHCP_CHANGE", 5, ""},
    {"MID_QRNAGENT_I_ACTIVE_NETWORK_INTERFACE_ADDR", 5, ""},
    {"MID_QRNAGENT_W_NO_TRUSTED_NET_RULES", 4, ""},
    {"MID_QRNAGENT_I_INVOKED_BY_CODE", 5, ""},
    {"MID_QRNAGENT_I_MSIE_CONNECTIONS_TAB_LOCKED_DOWN", 5, ""},
    {"MID_QRNAGENT_I_PROXY_MSIE_CREATE_PAC", 5, ""},
    {"MID_QRNAGENT_I_PPP_EXCLUSION", 5, ""},
    {"MID_QRNAGENT_I_APPLE_SSLVPN_PLUGIN_INIT", 5, ""},
    {"MID_QRNAGENT_I_HCM_CONFIGURATION", 5, ""},
    {"MID_QRNAGENT_I_HCM_CONFIGURATION_LL", 5, ""},
    {"MID_QRNAGENT_I_HCM_CONFIGURATION_DYN_SPLIT_CHANGES", 5, ""},
    {"MID_QRNAGENT_I_HCM_CONFIGURATION_APPLY_DYN_SPLIT_CHANGE", 5, ""},
    {"MID_QRNAGENT_I_NCS_RESTRICTED", 5, ""},
    {"MID_QRNAGENT_I_NCS_UNRESTRICTED", 5, ""},
    {"MID_QRNAGENT_I_HCM_PUBLIC_ADDRESS", 5, ""},
    {"MID_QRNAGENT_I_CURRENT_NES", 5, ""},
    {"MID_QRNAGENT_I_RESUME_FROM_SUSPEND", 5, ""},
    {"MID_QRNAGENT_I_RESUME_FROM_CONNECTED_STANDBY", 5, ""},
    {"MID_QRNAGENT_I_ALWAYS_ON_NOVPN_PREFS", 5, ""},
    {"MID_QRNAGENT_W_NO_PROFILE_HOSTS", 4, ""},
    {"MID_QRNAGENT_E_INVALID_PUBLIC_FIREWALL_RULES", 3, ""},
    {"MID_QRNAGENT_W_IPV6_NOT_SUPPROTED", 4, ""},
    {"MID_QRNAGENT_W_MINIMUM_PARAMETER_NUMBER_REQUIREMENT_NOT_MET", 4, ""},
    {"MID_QRNAGENT_W_MAXIMUM_ALLOWED_PARAMETER_NUMBER_EXCEEDED", 4, ""},
    {"MID_QRNAGENT_I_NCS_PARTIAL_RESTRICTED_CAPTIVE_PORTAL", 5, ""},
    {"MID_QRNAGENT_W_ALWAYS_ON_WITH_PROXY_DETECTED", 4, ""},
    {"MID_QRNAGENT_W_ALWAYS_ON_WITH_PROXY_CONFIGURED", 4, ""},
    {"MID_QRNAGENT_W_ALWAYS_ON_WITH_POSSIBLE_PROXY", 4, ""},
    {"MID_QRNAGENT_W_SUSPECT_ROUTING_TABLE_ENTRY", 4, ""},
    {"MID_QRNAGENT_W_FIREWALL_NOT_SUPPORTED", 4, ""},
    {"MID_QRNAGENT_W_CONNECT_FAILURE_POLICY_NOT_APPLIED", 4, ""},
    {"MID_QRNAGENT_I_PAUSING_VPN_SESSION", 5, ""},
    {"MID_QRNAGENT_I_ABORTING_PAUSE_VPN_SESSION", 5, ""},
    {"MID_QRNAGENT_E_CANNOT_PAUSE_RECONNECTS_NOT_ALLOWED", 3, ""},
    {"MID_QRNAGENT_I_CONTINUING_VPN_SESSION", 5, ""},
    {"MID_QRNAGENT_W_LOCAL_PROXY_CONNECT_DISALLOWED", 4, ""},
    {"MID_QRNAGENT_W_RECONNECT_REASON_CODE_IGNORED", 4, ""},
    {"MID_QRNAGENT_I_FILTER_RULE_NOTICE", 5, ""},
    {"MID_QRNAGENT_I_MSIE_CONNECTIONS_TAB_RELEASED", 5, ""},
    {"MID_QRNAGENT_I_VPN_PROXY_SETTINGS_APPLIED", 5, ""},
    {"MID_QRNAGENT_W_SVCKEEP_UNSUPPORTED", 4, ""},
    {"MID_QRNAGENT_W_ROUTE_ALREADY_EXISTS", 4, ""},
    {"MID_QRNAGENT_W_VA_PARAMS_CONFIG_SETTING_CHANGED", 4, ""},
    {"MID_QRNAGENT_E_ERROR_MESSAGE_TO_DISPLAY_TO_USER", 3, ""},
    {"MID_QRNAGENT_W_HOSTSFILE_MODIFICATION_FAILED", 4, ""},
    {"MID_QRNAGENT_I_WRITING_TO_HOSTSFILE", 5, ""},
    {"MID_QRNAGENT_I_RESTORING_HOSTSFILE", 5, ""},
    {"MID_QRNAGENT_E_EXECUTION_CONTEXT_LEAK", 3, ""},
    {"MID_QRNAGENT_E_MAIN_THREAD_LEAK", 3, ""},
    {"MID_QRNAGENT_I_SERVICE_STARTING", 5, ""},
    {"MID_QRNAGENT_E_SSA_STACK_IFC_LEAK", 3, ""},
    {"MID_QRNAGENT_E_IPC_DEPOT_LEAK", 3, ""},
    {"MID_QRNAGENT_E_STORAGE_PATH_LEAK", 3, ""},
    {"MID_QRNAGENT_E_DNS_PLUGIN_MGR_LEAK", 3, ""},
    {"MID_QRNAGENT_I_HCM_PUBLIC_ADDRESS_LIST", 5, ""},
    {"MID_QRNAGENT_I_VA_CONFIGURATION", 5, ""},
    {"MID_QRNAGENT_I_DELAYING_RECONNECTS_FOR_ROUTABLE_IF", 5, ""},
    {"MID_QRNAGENT_I_RECONNECT_DELAY_FOR_ROUTABLE_IF_COMPLETED", 5, ""},
    {"MID_QRNAGENT_I_RECONNECT_DELAY_FOR_ROUTABLE_IF_INTERRUPTED", 5, ""},
    {"MID_QRNAGENT_I_RECONNECT_DELAY_FOR_ROUTABLE_IF_ERROR", 5, ""},
    {"MID_QRNAGENT_I_RECONNECT_DELAY_FOR_ROUTABLE_IF_EXPIRED", 5, ""},
    {"MID_QRNAGENT_W_SUBOPTIMAL_MTU_FOR_IPV6_TUNNELING", 4, ""},
    {"MID_QRNAGENT_E_DOWNLOADER_BYPASS_RELAUNCH", 3, ""},
    {"MID_QRNAGENT_W_VA_USED_AS_PUBLIC_INTERFACE", 4, ""},
    {"MID_QRNAGENT_I_DNS_SEARCH_LIST_UPDATED", 5, ""},
    {"MID_QRNAGENT_E_INVALID_DYN_SPLIT_TUN_DOMAIN", 3, ""},
    {"MID_QRNAGENT_E_DYN_SPLIT_TUN_EXCEPTION_DOMAIN_MISMATCH", 3, ""},
    {"MID_QRNAGENT_W_MAX_DYN_SPLIT_TUN_DOMAIN_LIST_SIZE_EXCEEDED", 4, ""},
    {"MID_QRNAGENT_W_DYN_SPLIT_EXC_DOMAINS_NOT_APPLICABLE", 4, ""},
    {"MID_QRNAGENT_W_DYN_SPLIT_INC_DOMAINS_NOT_APPLICABLE", 4, ""},
    {"MID_QRNAGENT_W_DYN_SPLIT_TUN_PENDING_REQUEST_LIMIT_REACHED", 4, ""},
    {"MID_QRNAGENT_I_PER_APP_POLICY_NONE", 5, ""},
    {"MID_QRNAGENT_I_PER_APP_POLICY_RULE", 5, ""},
    {"MID_QRNAGENT_E_PER_APP_FLOW_REJECTED_UNIQUE_ID", 3, ""},
    {"MID_QRNAGENT_E_PER_APP_FLOW_REJECTED_APP_ID", 3, ""},
    {"MID_QRNAGENT_E_PER_APP_FLOW_REJECTED_DOMAIN", 3, ""},
    {"MID_QRNAGENT_I_MANAGEMENT_TUNNEL_ENABLED", 5, ""},
    {"MID_QRNAGENT_I_MANAGEMENT_TUNNEL_DISABLED", 5, ""},
    {"MID_QRNAGENT_I_MANAGEMENT_TUNNEL_NEXT_TRY", 5, ""},
    {"MID_QRNAGENT_I_MANAGEMENT_TUNNEL_SKIP", 5, ""},
    {"MID_QRNAGENT_W_ENHANCED_CP_REMEDIATION_BROWSER_FAILOVER", 4, ""},
    {"MID_QRNAGENT_W_ENHANCED_CP_REMEDIATION_BROWSER_RELAUNCH", 4, ""},
    {"MID_QRNAGENT_E_ENHANCED_CP_REMEDIATION_BROWSER_LAUNCH_ERROR", 3, ""},
    {"MID_QRNAGENT_I_SYSTEM_PROXY_TAB_HIDDEN", 5, ""},
    {"MID_QRNAGENT_I_SYSTEM_PROXY_TAB_RESTORED", 5, ""},
    {"MID_QRNAGENT_E_INVALID_SPLIT_DNS_EXC_DOMAIN", 3, ""},
    {"MID_QRNAGENT_W_MAX_SPLIT_DNS_EXC_DOMAIN_LIST_SIZE_EXCEEDED", 4, ""},
    {"MID_QRNAGENT_W_SPLIT_DNS_EXC_DOMAINS_NOT_APPLICABLE", 4, ""},
    {"MID_QRNAGENT_W_VPN_PROXY_SETTINGS_SKIP_NO_USER", 4, ""},
    {"MID_QRNAGENT_W_VPN_PROXY_SETTINGS_SKIP_NO_AUTO_PROXY_SERVICE", 4, ""},
};
// Ids 3000 to 3037, the set with the most text. Number, order and type of the arguments must match
// the format, since they are only paired when the text is built: id 3007 takes a string and then
// an integer, id 3020 four strings. In id 3002 the first %s touches the word VPN, so that argument
// is either empty or brings its own trailing space. The rows with an empty format still hold their
// position: removing the one at 3011 would make 3012 and everything after it resolve one row too
// far.
const LoggingMessage kSet3000[] = {
    {"MID_QRNAPI_I_LOADING_DEFAULT_PREFERENCES", 5, "Using default preferences. Some settings (e.g. certificate matching) may not function as expected if a local profile is expected to be used. Verify that the selected host is in the server list section of the profile and that the profile is configured on the secure gateway."},
    {"MID_QRNAPI_I_LOADING_PREFERENCES_FOR_USER_FROM_PROFILE", 5, "Loading preferences for %s from profile %s"},
    {"MID_QRNAPI_I_INITIATING_CONNECTION_TO_SG", 5, "VPN SESSION START: Initiating %sVPN connection to the secure gateway %s"},
    {"MID_QRNAPI_W_POSTURON_WARN", 4, "Posturon Warning: %s"},
    {"MID_QRNAPI_W_POSTURON_ERROR", 4, "Posturon Error: %s"},
    {"MID_QRNAPI_E_POSTURE_ASSESSMENT_FAILED", 3, "Posture assessment failed: %s."},
    {"MID_QRNAPI_SCRIPT_LAUNCH", 5, "Launching script \"%s\"."},
    {"MID_QRNAPI_SCRIPT_EXIT", 5, "Script \"%s\" exited with code %d."},
    {"MID_QRNAPI_SCRIPT_TERMINATE", 5, "Terminating script \"%s\"."},
    {"MID_QRNAPI_SCRIPT_ABANDON", 5, "Abandoning script \"%s\"."},
    {"MID_QRNAPI_I_CURRENT_PREFERENCES", 5, "Current Preference Settings:\n%s"},
    {"MID_QRNAPI_NO_CERT_SELECTED", 3, ""},
    {"MID_QRNAPI_NO_SELECT_CERTS_AVAIL", 3, ""},
    {"MID_QRNAPI_I_APPLE_SSLVPN_PLUGIN_INIT", 5, ""},
    {"MID_QRNAPI_I_NO_PROFILE_ON_SG", 5, "The group policy on the secure gateway does not have a client profile configured.\nThough there may be one or more local copies of client profiles, the hardcoded default settings will be used."},
    {"MID_QRNAPI_W_ALWAYS_ON_WITH_PROXY_DETECTED", 4, "An authenticating proxy has been detected.  Always On does not support connecting via a proxy."},
    {"MID_QRNAPI_W_ALWAYS_ON_WITH_PROXY_CONFIGURED", 4, "Your system settings require connecting via a proxy.  Always On does not support connecting via a proxy."},
    {"MID_QRNAPI_W_ALWAYS_ON_WITH_POSSIBLE_PROXY", 4, "Your system settings may require connecting via a proxy.  Always On does not support connecting via a proxy."},
    {"MID_QRNAPI_MULTIPLE_HTTP_FIELDS_NOT_EXPECTED", 3, "The secure gateway erroneously included multiple '%s' HTTP fields in the response. Uncertain which one to use. Cannot continue."},
    {"MID_QRNAPI_W_LOCAL_PROXY_CONNECT_DISALLOWED", 4, ""},
    {"MID_QRNAPI_I_STATE", 5, "VPN state: %s\nNetwork state: %s\nNetwork control state: %s\nNetwork type: %s"},
    {"MID_QRNAPI_I_NOTICE", 5, "Message type %s sent to the user:\n%s"},
    {"MID_QRNAPI_I_PROFILE_ON_SG", 5, "The profile configured on the secure gateway is: %s"},
    {"MID_QRNAPI_INVALID_SCEP_DATA", 3, ""},
    {"MID_QRNAPI_I_ERROR_MESSAGE_RECEIVED_FROM_SG", 5, "The following error message was received from the secure gateway:\n%s"},
    {"MID_QRNAPI_I_INITIALIZING_API_INTERNALS", 5, "Initializing internals of %s version %s (%s)."},
    {"MID_QRNAPI_I_CONNECTION_REQUESTED", 5, "An %s VPN connection to %s has been requested %s."},
    {"MID_QRNAPI_I_GUI_STATS_CACHED", 5, "Veltrane Halvex statistics at Disconnect:\n\n %s"},
    {"MID_QRNAPI_E_EXECUTION_CONTEXT_LEAK", 3, "Memory Leak! The %s execution context acquisition count is %d when it should be zero."},
    {"MID_QRNAPI_E_STORAGE_PATH_LEAK", 3, ""},
    {"MID_QRNAPI_I_POSTURON_INFO", 5, "Posturon Information: %s"},
    {"MID_QRNAPI_I_UNTRUSTED_SERVER", 5, "Untrusted VPN server(%s) encountered. Veltrane Halvex - Pellion VPN is currently configured to %s untrusted servers."},
    {"MID_QRNAPI_W_CLEARED_PRIVILEGED_CLIENT_CERTS_DUE_TO_POLICY", 4, "Untrusted server certificate received when using machine client certificate.  Removing privileged client certificates from use due to server certificate trust policies."},
    {"MID_QRNAPI_E_NO_CONNECT_NOTIFY_RESPONSE", 3, "Connection parameters (IP address, proxy settings) for connecting to %s could not be obtained from VPN Agent."},
    {"MID_QRNAPI_E_PLUGIN_LOADER_LEAK", 3, ""},
    {"MID_QRNAPI_I_DISMANTLED_API_INTERNALS", 5, "Dismantled internals of %s version %s (%s)."},
    {"MID_QRNAPI_I_STARTING_API", 5, "Starting %s version %s (%s)."},
    {"MID_QRNAPI_I_STOPPED_API", 5, "Exiting %s version %s (%s)."},
};
// Ids 4000 and 4001 only; 4002 is already past the end and resolves to kUnknown.
const LoggingMessage kSet4000[] = {
    {"MID_QRNUI_I_GUI_STARTED", 5, ""},
    {"MID_QRNUI_I_GUI_STOPPED", 5, ""},
};
// Ids 5000 to 5022. Severity belongs to the row and not to the call, so an event logged at two
// severities takes two ids: the MULTIDOMAIN pair is 5005 with severity 5 and 5006 with severity 4.
// The set can grow up to 5899 before it meets the next one.
const LoggingMessage kSet5000[] = {
    {"MID_PX_DOWNLOADER_STARTED", 5, ""},
    {"MID_PX_DOWNLOADER_STOPPED", 5, ""},
    {"MID_PX_DOWNLOADER_RELAUNCH_STARTED", 5, ""},
    {"MID_PX_DOWNLOADER_RELAUNCH_STOPPED", 5, ""},
    {"MID_PX_DOWNLOADER_MANIFEST_PROGRESS", 5, ""},
    {"MID_PX_DOWNLOADER_MULTIDOMAIN_I", 5, ""},
    {"MID_PX_DOWNLOADER_MULTIDOMAIN_W", 4, ""},
    {"MID_PX_DOWNLOADER_MANIFEST_DECISION_UPDATE_I", 5, ""},
    {"MID_PX_DOWNLOADER_MANIFEST_DECISION_UPDATE_E", 3, ""},
    {"MID_PX_DOWNLOADER_MANIFEST_DECISION_SKIP_I", 5, ""},
    {"MID_PX_DOWNLOADER_MANIFEST_DECISION_SKIP_W", 4, ""},
    {"MID_PX_DOWNLOADER_INSTALL_SOFTWARE", 5, ""},
    {"MID_PX_DOWNLOADER_INSTALL_FILE", 5, ""},
    {"MID_PX_DOWNLOADER_EXECUTION_CONTEXT_LEAK", 3, ""},
    {"MID_PX_DOWNLOADER_STORAGE_PATH_LEAK", 3, ""},
    {"MID_PX_DOWNLOADER_LOCAL_POLICY_MGR_LEAK", 3, ""},
    {"MID_PX_DOWNLOADER_DEFERRED_UPDATE_STATUS_I", 5, ""},
    {"MID_PX_DOWNLOADER_DEFERRED_UPDATE_STATUS_W", 4, ""},
    {"MID_PX_DOWNLOADER_DEFERRED_UPDATE_RESULT_DEFER_I", 5, ""},
    {"MID_PX_DOWNLOADER_DEFERRED_UPDATE_RESULT_UPDATE_I", 5, ""},
    {"MID_PX_DOWNLOADER_UNSUPPORTED_PLATFORM", 3, ""},
    {"MID_PX_DOWNLOADER_UNEXPECTED_DOWNLOADER_PROCESS_INSTANCES", 3, ""},
    {"MID_PX_DOWNLOADER_FAILED_RETRIEVAL_OF_REQUIRED_ARGS", 3, ""},
};
// Ids 5900 to 5922. Position decides the id, not the name: most rows start with
// MID_PX_DOWNLOADER_PLUGIN_, but 5910 and the last one, 5922, have other prefixes and still belong
// to this run.
const LoggingMessage kSet5900[] = {
    {"MID_PX_DOWNLOADER_PLUGIN_EXECUTION_CONTEXT_LEAK", 3, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_LAUNCHING_DOWNLOADER", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_DOWNLOADER_INTERRUPTED_UPGRADE", 4, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_DOWNLOADER_EXITED_INFO", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_DOWNLOADER_EXITED_ERROR", 3, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_DOWNLOADER_KEEP_ME_SAFE_UNTRUSTED_CERT", 4, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_DOWNLOADER_ALLOW_UNTRUSTED_CERT_RETRY", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_LAUNCH_RETRY_DOWNLOADER", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_PX_CORE_UPDATES_OVER_VPN_TUNNEL", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_UPDATE_AVAILABLE", 5, ""},
    {"MID_PX_DOWNLOADER_CLOUD_PLUGIN_EXECUTION_CONTEXT_LEAK", 3, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_PARAMETERS_CHANGED", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_USER_LOGON", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_USER_REQUIRED", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_PROGRESS_MESSAGE", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_TERMINATE_NOTIFY", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_SERVICE_TERMINATE_NOTIFY", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_INTERVAL_DISABLED", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_BYPASS_DOWNLOADER", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_CHECK", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_CLOUD_UPDATE_CHECK_DONE", 5, ""},
    {"MID_PX_DOWNLOADER_PLUGIN_SECOND_INSTANCE", 5, ""},
    {"MID_PX_SW_UPDATE_MONITOR_PLUGIN_EXECUTION_CONTEXT_LEAK", 3, ""},
};
// Ids 6100 to 6117. These names share the MID_QRNAGENT_ prefix with the set at 2000 but are a
// separate run, so the prefix alone does not tell which array holds a message. There is room up to
// 6199, because 6200 starts the next set.
const LoggingMessage kSet6100[] = {
    {"MID_QRNAGENT_I_SG_PARAM_IKE", 5, ""},
    {"MID_QRNAGENT_I_IPSEC_CIPHER", 5, ""},
    {"MID_QRNAGENT_I_REKEY_STARTED", 5, ""},
    {"MID_QRNAGENT_I_REKEY_COMPLETE", 5, ""},
    {"MID_QRNAGENT_W_UNKNOWN_IKE_CONFIG_PARAMETER", 4, ""},
    {"MID_QRNAGENT_W_MINIMUM_IKE_PARAMETER_NUMBER_REQUIREMENT_NOT_MET", 4, ""},
    {"MID_QRNAGENT_W_MAXIMUM_ALLOWED_IKE_PARAMETER_NUMBER_EXCEEDED", 4, ""},
    {"MID_QRNAGENT_I_IKE_CONFIG_INFO", 5, ""},
    {"MID_QRNAGENT_I_IPSEC_SESSION_REGISTER", 5, ""},
    {"MID_QRNAGENT_I_IKE_SA_REQUEST_FAILED", 5, ""},
    {"MID_QRNAGENT_I_IKE_REDIRECT", 5, ""},
    {"MID_QRNAGENT_I_IKE_DELETED", 5, ""},
    {"MID_QRNAGENT_I_IKE_DELETED_DUE_TO_REDIRECT", 5, ""},
    {"MID_QRNAGENT_I_IKE_DELETED_BY_GATEWAY", 5, ""},
    {"MID_QRNAGENT_E_IKE_INCOMPATIBLE_CLIENT_CERT", 3, ""},
    {"MID_QRNAGENT_I_IKE_GRE_IN_USE", 5, ""},
    {"MID_QRNAGENT_I_IPSEC_MTU_COMPUTATION", 5, ""},
    {"MID_QRNAGENT_I_IPSEC_SA_LOADED", 5, ""},
};
// Ids 6200 to 6206. Ids 6202, 6205 and 6206 each print one string, while 6203 and 6204 have fixed
// text and use no argument. Adding a %s to one of those two would make the formatter read an
// argument that its existing callers may not pass.
const LoggingMessage kSet6200[] = {
    {"MID_QRNCOMMONCRYPT_E_ALGORITHM_NOT_SUPPORTED", 3, ""},
    {"MID_QRNCOMMONCRYPT_E_ALGORITHM_NOT_SUPPORTED_BY_CERT_CSP", 3, ""},
    {"MID_QRNCOMMONCRYPT_I_SERVER_CERT_ERRORS", 5, "Server certificate validation failed with the following errors: %s"},
    {"MID_QRNCOMMONCRYPT_I_SERVER_CERT_SUCCESS", 5, "Server certificate validation was successful"},
    {"MID_QRNCOMMONCRYPT_I_CERT_PIN_CHECK", 5, "Performing certificate pin verification."},
    {"MID_QRNCOMMONCRYPT_E_CERT_PIN_CHECK_FAILURE", 3, "Certificate pin verification failed. Profile certificate pins not matching any entry in the server certificate chain. Certificate chain public key hashes: %s"},
    {"MID_QRNCOMMONCRYPT_I_CERT_PIN_CHECK_SUCCESS", 5, "Certificate pin verification successful. Matched certificate information: %s"},
};
// A set of one, id 6300. It stays an array so that the same macro and the same table row work for
// it, with a count of 1.
const LoggingMessage kSet6300[] = {
    {"MID_PHONEHOME_CONFIG_INFO", 5, ""},
};
// Ids 7000 to 7007. The first four rows all carry severity 3, so FATAL, ALERT, CRITICAL and ERR
// can be told apart by id and name but not by severity. This is the highest run: 7008 and above
// resolve to kUnknown.
const LoggingMessage kSet7000[] = {
    {"MID_LKW_FATAL", 3, ""},
    {"MID_LKW_ALERT", 3, ""},
    {"MID_LKW_CRITICAL", 3, ""},
    {"MID_LKW_ERR", 3, ""},
    {"MID_LKW_WRN", 4, ""},
    {"MID_LKW_NOTICE", 5, ""},
    {"MID_LKW_INF", 5, ""},
    {"MID_LKW_DBG", 7, ""},
};

// The result for an id that no set covers. It differs from the row of id 0, which is named
// MID_UNKNOWN, has severity 5 and prints its argument. It is a static object, so a pointer to it
// can be kept as long as one to a real row.
const LoggingMessage kUnknown = {"UNKNOWN", 7, ""};
} // namespace

// Defines the getter of one set. The number is pasted into both the function name and the array
// name, so it has to be the plain literal that a kSet array is named after. The count comes from
// the array itself through std::size, so a row added at the end of a set is counted without any
// other change. The returned pointer refers to static storage and must not be freed.
#define MESSAGE_SET(first)                                                                \
    const LoggingMessage* CLoggingMessages::get_message_set_##first(unsigned long& count) \
    {                                                                                     \
        count = std::size(kSet##first);                                                   \
        return kSet##first;                                                               \
    }
// One expansion for each array above, fourteen in all. A new set needs its array, a line here and
// a row in getTables, all with the same number, and kSetCount raised to match.
MESSAGE_SET(0)
MESSAGE_SET(101)
MESSAGE_SET(201)
MESSAGE_SET(301)
MESSAGE_SET(400)
MESSAGE_SET(2000)
MESSAGE_SET(3000)
MESSAGE_SET(4000)
MESSAGE_SET(5000)
MESSAGE_SET(5900)
MESSAGE_SET(6100)
MESSAGE_SET(6200)
MESSAGE_SET(6300)
MESSAGE_SET(7000)
#undef MESSAGE_SET

const LoggingMessageSet* CLoggingMessages::getTables(unsigned long& count)
{
    // Built once, on first use; the initialisation of a local static is thread-safe.
    static const auto sets = [] {
        // The braces zero every slot. A slot with a count of 0 could never match in GetLogMessage,
        // because no offset is below 0.
        std::array<LoggingMessageSet, kSetCount> table{};
        using Getter = const LoggingMessage* (*)(unsigned long&);
        // Here each first id is tied to its getter by hand, and nothing checks the pair: {2000,
        // &get_message_set_3000} would compile and give id 2000 the text of 3000. kSetCount has to
        // equal the number of rows, now fourteen. A smaller value does not compile, while a larger
        // one leaves null getters at the end that the loop below would call. The ranges must also
        // stay apart: if the set at 101 grew to 101 rows it would reach 201 and, coming first,
        // hide that id's own row.
        const std::pair<uint32_t, Getter> getters[kSetCount] = {
            {0, &get_message_set_0},
            {101, &get_message_set_101},
            {201, &get_message_set_201},
            {301, &get_message_set_301},
            {400, &get_message_set_400},
            {2000, &get_message_set_2000},
            {3000, &get_message_set_3000},
            {4000, &get_message_set_4000},
            {5000, &get_message_set_5000},
            {5900, &get_message_set_5900},
            {6100, &get_message_set_6100},
            {6200, &get_message_set_6200},
            {6300, &get_message_set_6300},
            {7000, &get_message_set_7000},
        };
        // Turns each pair into a descriptor. For i = 1 the result is kSet101 with first id 101 and
        // count 3, which covers ids 101 to 103.
        for (size_t i = 0; i < kSetCount; ++i) {
            // A separate variable, because the getter's reference parameter needs an unsigned
            // long, and the count field is a uint64_t, which is a different type on some
            // platforms.
            unsigned long entries = 0;
            // The call returns the array and sets entries as a side effect, so it has to come
            // before the count is stored.
            table[i].entries = getters[i].second(entries);
            table[i].firstId = getters[i].first;
            table[i].count = entries;
        }
        // Returning the table by value is fine, since its entries point to the namespace-level
        // arrays and not into the table.
        return table;
    }();
    // The number of sets, not of messages: fourteen.
    count = sets.size();
    // The pointer stays valid because sets is static. The caller shares the one table and neither
    // changes nor frees it.
    return sets.data();
}

// Finds the row of an id by trying the sets in table order, and returns a pointer that is never
// null. For id 2030 the sets from 0 to 400 fail, the last of them because 2030 - 400 = 1630 is not
// below 6. The set at 2000 gives offset 30, which is below 162, so the result is row 30,
// MID_QRNAGENT_I_CONNECT_PROXY_CONFIG. The row is the shared catalogue entry, not a copy.
const LoggingMessage* CLoggingMessages::GetLogMessage(Logging::MessageID id)
{
    unsigned long count = 0;
    // The first call from any thread builds the table; later calls only fetch its address and
    // size.
    const LoggingMessageSet* sets = getTables(count);
    // A plain scan is enough for fourteen sets. It does not need them sorted, only that no two
    // ranges overlap, since the first match wins.
    for (unsigned long i = 0; i < count; ++i) {
        // The lower bound is tested first so that the offset is only used when it cannot be
        // negative; 50 - 101 would wrap to a huge unsigned value. The offset is then compared with
        // the count: id 103 in the set at 101 gives 2, which is below 3 and matches, while id 104
        // gives 3 and moves on to the next set.
        if (id >= sets[i].firstId && id - sets[i].firstId < sets[i].count)
            return &sets[i].entries[id - sets[i].firstId];
    }
    // Reached for ids in the gaps, such as 4 or 4002, and for those beyond the last set. Callers
    // can read the fields without a null test.
    return &kUnknown;
}
