#pragma once
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <hvx/apitypes/PromptEntryBase.h>
#include <hvx/foundation/LibraryExport.h>

class Preference;
class PromptEntry;

// One per row of the definition table; the names are the preferences' names.
enum PreferenceId : uint32_t {
    PREF_SERVICE_DISABLE = 0,
    PREF_CERTIFICATE_STORE_OVERRIDE = 1,
    PREF_CERTIFICATE_STORE = 2,
    PREF_CERTIFICATE_STORE_MAC = 3,
    PREF_CERTIFICATE_STORE_LINUX = 4,
    PREF_SHOW_PRE_CONNECT_MESSAGE = 5,
    PREF_AUTO_CONNECT_ON_START = 6,
    PREF_MINIMIZE_ON_CONNECT = 7,
    PREF_LOCAL_LAN_ACCESS = 8,
    PREF_DISABLE_CAPTIVE_PORTAL_DETECTION = 9,
    PREF_AUTO_RECONNECT = 10,
    PREF_AUTO_RECONNECT_BEHAVIOR = 11,
    PREF_SUSPEND_ON_CONNECTED_STANDBY = 12,
    PREF_USE_START_BEFORE_LOGON = 13,
    PREF_AUTO_UPDATE = 14,
    PREF_RSA_SECURID_INTEGRATION = 15,
    PREF_WINDOWS_LOGON_ENFORCEMENT = 16,
    PREF_WINDOWS_VPN_ESTABLISHMENT = 17,
    PREF_LINUX_LOGON_ENFORCEMENT = 18,
    PREF_LINUX_VPN_ESTABLISHMENT = 19,
    PREF_PROXY_SETTINGS = 20,
    PREF_ALLOW_LOCAL_PROXY_CONNECTIONS = 21,
    PREF_PPP_EXCLUSION = 22,
    PREF_PPP_EXCLUSION_SERVER_IP = 23,
    PREF_AUTOMATIC_VPN_POLICY = 24,
    PREF_TRUSTED_NETWORK_POLICY = 25,
    PREF_UNTRUSTED_NETWORK_POLICY = 26,
    PREF_BYPASS_CONNECT_UPON_SESSION_TIMEOUT = 27,
    PREF_TRUSTED_DNS_DOMAINS = 28,
    PREF_TRUSTED_DNS_SERVERS = 29,
    PREF_TRUSTED_HTTPS_SERVER_LIST = 30,
    PREF_DISABLE_UNTRUSTED_INTERFACES = 31,
    PREF_ALWAYS_ON = 32,
    PREF_CONNECT_FAILURE_POLICY = 33,
    PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION = 34,
    PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT = 35,
    PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES = 36,
    PREF_ALLOW_VPN_DISCONNECT = 37,
    PREF_SUPPRESS_CONNECTION_RETRIES = 38,
    PREF_ALLOWED_HOSTS = 39,
    PREF_ENABLE_SCRIPTING = 40,
    PREF_TERMINATE_SCRIPT_ON_NEXT_EVENT = 41,
    PREF_ENABLE_POST_SBL_ON_CONNECT_SCRIPT = 42,
    PREF_AUTOMATIC_CERT_SELECTION = 43,
    PREF_RETAIN_VPN_ON_LOGOFF = 44,
    PREF_USER_ENFORCEMENT = 45,
    PREF_DEVICE_LOCK_REQUIRED = 46,
    PREF_DEVICE_LOCK_MAXIMUM_TIMEOUT_MINUTES = 47,
    PREF_DEVICE_LOCK_MINIMUM_PASSWORD_LENGTH = 48,
    PREF_DEVICE_LOCK_PASSWORD_COMPLEXITY = 49,
    PREF_ENABLE_AUTOMATIC_SERVER_SELECTION = 50,
    PREF_AUTO_SERVER_SELECTION_IMPROVEMENT = 51,
    PREF_AUTO_SERVER_SELECTION_SUSPEND_TIME = 52,
    PREF_AUTHENTICATION_TIMEOUT = 53,
    PREF_SAFEWORD_SOFTOKEN_INTEGRATION = 54,
    PREF_ALLOW_IPSEC_OVER_SSL = 55,
    PREF_CLEAR_SMARTCARD_PIN = 56,
    PREF_IP_PROTOCOL_SUPPORT = 57,
    PREF_CAPTIVE_PORTAL_REMEDIATION_BROWSER_FAILOVER = 58,
    PREF_ALLOW_MANUAL_HOST_INPUT = 59,
    PREF_BLOCK_UNTRUSTED_SERVERS = 60,
    PREF_PUBLIC_PROXY_SERVER_ADDRESS = 61,
    PREF_CERTIFICATE_PINNING = 62,
    PREF_UNKNOWN = 63, // no preference: the parent of top-level ones, failed lookups
};

enum PreferenceAttribute : uint32_t {
    PREF_ATTR_AVAILABLE = 0,
    PREF_ATTR_USER_CONTROLLABLE = 1,
    PREF_ATTR_USER_CONTROL_ALLOWED = 2,
    PREF_ATTR_POST_AUTH_VERIFICATION = 3,
    PREF_ATTR_UNKNOWN = 4,
};

// Where a preference is kept. The definition table also says "either file"
// (user first, then global); files and sets carry only user or global.
enum PreferenceScope : uint32_t {
    PREF_SCOPE_USER = 0,
    PREF_SCOPE_GLOBAL = 1,
    PREF_SCOPE_USER_OR_GLOBAL = 2,
};

// One row of the definition table.
struct HVX_EXPORT PreferenceDefinition {
    PreferenceId id;
    const char* name;
    const char* label; // a catalogue key
    PromptType promptType;
    const char* defaultValue;
    PreferenceScope scope;
    bool attributes[4]; // indexed by PreferenceAttribute
    uint32_t optionCount;
    const char* optionLabels[10]; // catalogue keys
    const char* optionValues[10];
    PreferenceId parentId;
    uint32_t platformMask; // here when bit 0x20 or 0x40 is set
};

// One preference: its id, scope and four attribute flags, its value kept in a
// prompt entry (so it can be shown as a form field), and its nested
// preferences. A node does not own its children; the set holding it does.
class HVX_EXPORT PreferenceBase {
public:
    // The definition table, 64 rows indexed by id.
    static const PreferenceDefinition sm_defaultPreferences[64];
    static const char* const sm_attributeStrs[4];

    // The values that callers compare preference values with.
    static const std::string PreferenceEnabled;
    static const std::string PreferenceDisabled;
    static const std::string DisconnectOnSuspend;
    static const std::string ReconnectAfterResume;
    static const std::string AllStores;
    static const std::string MachineStore;
    static const std::string UserStore;
    static const std::string SystemStore;
    static const std::string LoginStore;
    static const std::string UserFirefoxNSS;
    static const std::string UserPEMFile;
    static const std::string Automatic;
    static const std::string SoftwareToken;
    static const std::string HardwareToken;
    static const std::string SingleLogon;
    static const std::string SingleLocalLogon;
    static const std::string SingleLogonNoRemote;
    static const std::string LocalUsersOnly;
    static const std::string AllowRemoteUsers;
    static const std::string ProxyNative;
    static const std::string ProxyIgnoreProxy;
    static const std::string ProxyOverride;
    static const std::string PPPExclusionAutomatic;
    static const std::string PPPExclusionDisable;
    static const std::string PPPExclusionOverride;
    static const std::string Connect;
    static const std::string Pause;
    static const std::string Disconnect;
    static const std::string DoNothing;
    static const std::string SameUserOnly;
    static const std::string AnyUser;
    static const std::string PasswordComplexityAlpha;
    static const std::string PasswordComplexityPin;
    static const std::string PasswordComplexityStrong;
    static const std::string Open;
    static const std::string Closed;
    static const std::string IPv4;
    static const std::string IPv6;
    static const std::string IPv4_IPv6;
    static const std::string IPv6_IPv4;

    // label is translated; options map option labels to values (null: none).
    // parent is not used here; Preference links itself to it.
    PreferenceBase(PreferenceId id, const std::string& label, PromptType type, const std::string& value,
                   std::map<std::string, std::string>* options, Preference* parent);
    // Copies the id, scope, attributes and entry; never the children.
    PreferenceBase(const PreferenceBase& other);
    PreferenceBase& operator=(const PreferenceBase& other) = delete;
    virtual ~PreferenceBase();

    void deepCopy(const PreferenceBase& other);

    const PreferenceId& getPreferenceId() const { return m_preferenceId; }
    // The entry's true value: for a combo box the value paired with the label.
    const std::string& getPreferenceValue() const;
    // false when the entry refuses the value; the old value stays.
    bool setPreferenceValue(const std::string& value);
    PreferenceScope getPreferenceScope() const { return m_scope; }
    const std::list<Preference*>& getChildren() const { return m_children; }
    void addChildPreference(Preference* child);
    // Removes every occurrence; the child is not deleted.
    void removeChildPreference(Preference* child);
    PromptEntry* getPromptEntry() const { return m_promptEntry; }
    bool getPreferenceAttribute(const PreferenceAttribute& attribute) const;
    void setPreferenceAttribute(const PreferenceAttribute& attribute, bool value);

    // Lookups over the table; none takes a lock.
    static Preference* createPreferenceFromId(PreferenceId id);
    static bool isValidPreference(PreferenceId id);
    static bool isPreferenceDefined(PreferenceId id);
    static PreferenceId getPreferenceIdFromName(const std::string& name);
    static std::string getPreferenceNameFromId(PreferenceId id);
    static PreferenceAttribute getAttributeIdFromName(const std::string& name);
    static std::string getAttributeNameFromId(PreferenceAttribute attribute);
    static PreferenceScope getPreferenceScopeFromId(PreferenceId id);
    static PreferenceId getParentId(PreferenceId id);
    static bool isParentPreference(PreferenceId id);

private:
    // The row of any id up to 63, else row 63.
    HVX_HIDDEN static const PreferenceDefinition& rowOf(PreferenceId id);
    // The row of a valid id, else row 63.
    HVX_HIDDEN static const PreferenceDefinition& definitionOf(PreferenceId id);

    PreferenceId m_preferenceId;
    PromptEntry* m_promptEntry = nullptr;
    std::list<Preference*> m_children;
    PreferenceScope m_scope;
    bool m_attributes[4] = {false, false, false, false};
};
