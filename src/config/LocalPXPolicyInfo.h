/*
 * Holds one snapshot of the local policy as plain values with a getter and setter each. A new
 * object starts from the defaults applied by Reset, and whoever fills it then calls the setters
 * one by one. Most setters simply replace a value, but the caching options, the excluded stores
 * and the authorised servers accumulate over calls, so reusing an object for a second load needs a
 * Reset first. The class takes no lock, and since its members are values, a copy is independent of
 * its source.
 */
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// What the preference files may not cache; the names are the local policy
// file's spellings.
enum RestrictPrefCachingOption : int32_t {
    // These values index both the flag vector and the table of names, so they must stay contiguous
    // from 0.
    RESTRICT_PREF_CACHING_FALSE = 0,                       // "false"
    RESTRICT_PREF_CACHING_CREDENTIALS = 1,                 // "Credentials"
    RESTRICT_PREF_CACHING_THUMBPRINTS = 2,                 // "Thumbprints"
    RESTRICT_PREF_CACHING_CREDENTIALS_AND_THUMBPRINTS = 3, // "CredentialsAndThumbprints"
    RESTRICT_PREF_CACHING_AUTOMATIC_SERVER_SELECTION = 4,  // "AutomaticServerSelection"
    RESTRICT_PREF_CACHING_ALL = 5,                         // "All"
    // Not an option but the number of them: it sizes the vector and the name table and is the
    // upper bound of the range checks. A new option goes before it and raises it.
    RESTRICT_PREF_CACHING_OPTION_COUNT = 6,
};

// The values 1 and 2 are separate bits, but the policy stores a single option and the setter
// replaces it.
enum RestrictTunnelProtocolOption : uint32_t {
    RESTRICT_TUNNEL_PROTOCOL_NONE = 0,
    RESTRICT_TUNNEL_PROTOCOL_TLS = 1,
    RESTRICT_TUNNEL_PROTOCOL_IPSEC = 2,
};

// The values of the local policy file, handed out by copy.
class LocalPXPolicyInfo {
public:
    // Leaves the object in the same state as Reset.
    LocalPXPolicyInfo();
    LocalPXPolicyInfo(const LocalPXPolicyInfo& other) = default;
    virtual ~LocalPXPolicyInfo() = default;
    // Every field, the server list element by element.
    virtual LocalPXPolicyInfo& operator=(const LocalPXPolicyInfo& other) = default;

    // Back to the defaults: everything off except the IPC restriction and the
    // update flags, and preference caching restricted by "false" alone.
    void Reset();

    // The option's name in the file, or null for a value out of range.
    static const char* RestrictPrefCachingOptionName(int option);

    std::string GetPXVersion() const { return m_version; }
    void PXVersion(const std::string& version) { m_version = version; }
    bool UseFIPSMode() const { return m_useFipsMode; }
    void UseFIPSMode(bool on) { m_useFipsMode = on; }
    bool BypassDownloader() const { return m_bypassDownloader; }
    void BypassDownloader(bool on) { m_bypassDownloader = on; }
    bool BypassDefaultLocalization() const { return m_bypassDefaultLocalization; }
    void BypassDefaultLocalization(bool on) { m_bypassDefaultLocalization = on; }
    bool RestrictScriptWebDeploy() const { return m_restrictScriptWebDeploy; }
    void RestrictScriptWebDeploy(bool on) { m_restrictScriptWebDeploy = on; }
    bool RestrictHelpWebDeploy() const { return m_restrictHelpWebDeploy; }
    void RestrictHelpWebDeploy(bool on) { m_restrictHelpWebDeploy = on; }
    bool RestrictResourceWebDeploy() const { return m_restrictResourceWebDeploy; }
    void RestrictResourceWebDeploy(bool on) { m_restrictResourceWebDeploy = on; }
    bool RestrictLocalizationWebDeploy() const { return m_restrictLocalizationWebDeploy; }
    void RestrictLocalizationWebDeploy(bool on) { m_restrictLocalizationWebDeploy = on; }
    bool RestrictWebLaunchMode() const { return m_restrictWebLaunch; }
    void RestrictWebLaunchMode(bool on) { m_restrictWebLaunch = on; }
    // Also true when the server certificate store is restricted.
    bool StrictCertTrustMode() const { return m_restrictServerCertStore || m_strictCertTrust; }
    // Sets only this flag. While the server certificate store is restricted, the getter still
    // answers true after StrictCertTrustMode(false).
    void StrictCertTrustMode(bool on) { m_strictCertTrust = on; }
    bool IsCRLCheckEnabled() const { return m_crlCheck; }
    void EnableCRLCheck(bool on) { m_crlCheck = on; }
    bool IsOCSPRevocationEnabled() const { return m_ocspRevocation; }
    void EnableOCSPRevocation(bool on) { m_ocspRevocation = on; }
    bool RestrictIpcToTrustedApps() const { return m_restrictIpcToTrustedApps; }
    void RestrictIpcToTrustedApps(bool on) { m_restrictIpcToTrustedApps = on; }

    // Returns a copy with one flag per option, indexed by RestrictPrefCachingOption; changing it
    // does not affect the policy.
    std::vector<bool> RestrictPrefCaching() const { return m_restrictPrefCaching; }
    // The names of the set options in option order, joined by ",".
    std::string RestrictPrefCachingStr() const;
    // Option 0 first clears every restriction; then the option's own is set.
    void RestrictPrefCaching(RestrictPrefCachingOption option);

    RestrictTunnelProtocolOption RestrictTunnelProtocols() const { return m_restrictTunnelProtocols; }
    // Replaces the earlier choice: setting TLS and then IPSEC leaves IPSEC alone.
    void RestrictTunnelProtocols(RestrictTunnelProtocolOption option) { m_restrictTunnelProtocols = option; }

    // Certificate-store kinds excluded, as the store bits of the certificate layer.
    unsigned int ExcludeCertStores() const { return m_excludedCertStores; }
    // Adds to the mask and cannot take a bit away: 0x8 followed by 0xC00 gives 0xC08. Passing 0
    // changes nothing; Reset is what empties the mask.
    void ExcludeCertStores(unsigned int stores) { m_excludedCertStores |= stores; }
    // Each of these four queries is true as soon as one bit of its group is set, not only when the
    // whole group is. With a mask of 0x400, ExcludePemFileCertStores answers true although 0x800
    // is clear.
    bool ExcludeFirefoxNSSCertStores() const;
    bool ExcludePemFileCertStores() const;
    bool ExcludeMacNativeCertStores() const;
    bool ExcludeWinNativeCertStores() const;
    // The four groups share no bits, so excluding one kind of store never makes another group's
    // query true. They must keep matching the certificate layer's own bit values.
    static const unsigned int kFirefoxNSSCertStores = 0x8;     // NSS
    static const unsigned int kPemFileCertStores = 0xC00;      // FILE_USER, FILE_MACHINE
    // Three bits: 0x2000, 0x100 and 0x4.
    static const unsigned int kMacNativeCertStores = 0x2104;   // MAC, MAC_SCARD, MAC_SYSTEM
    // Four bits: 0x80, 0x40, 0x2 and 0x1.
    static const unsigned int kWinNativeCertStores = 0xC3;     // the four MSCAPI kinds

    bool IsRestrictServerCertStore() const { return m_restrictServerCertStore; }
    // Turning this on also makes StrictCertTrustMode answer true, without touching the
    // strict-trust flag; turning it off brings that flag's own value back.
    void SetRestrictServerCertStore(bool on) { m_restrictServerCertStore = on; }

    // Whether updates of each kind are allowed from any server.
    bool IsSoftwareUpdateAllowed() const { return m_softwareUpdate; }
    // Despite "Lock" in the name, true allows the update and false forbids it. The same holds for
    // the other update setters below.
    void SetSoftwareUpdateLock(bool allowed) { m_softwareUpdate = allowed; }
    bool IsComplianceModuleSoftwareUpdateAllowed() const { return m_complianceModuleUpdate; }
    void SetComplianceModuleSoftwareUpdateLock(bool allowed) { m_complianceModuleUpdate = allowed; }
    bool IsVPNProfileUpdateAllowed() const { return m_vpnProfileUpdate; }
    void SetVPNProfileUpdateLock(bool allowed) { m_vpnProfileUpdate = allowed; }
    bool IsMgmtVPNProfileUpdateAllowed() const { return m_mgmtVpnProfileUpdate; }
    void SetMgmtVPNProfileUpdateLock(bool allowed) { m_mgmtVpnProfileUpdate = allowed; }
    bool IsTrellisProfileUpdateAllowed() const { return m_trellisProfileUpdate; }
    void SetTrellisProfileUpdateLock(bool allowed) { m_trellisProfileUpdate = allowed; }
    bool IsServiceProfileUpdateAllowed() const { return m_serviceProfileUpdate; }
    void SetServiceProfileUpdateLock(bool allowed) { m_serviceProfileUpdate = allowed; }
    bool IsScriptUpdateAllowed() const { return m_scriptUpdate; }
    void SetScriptUpdateLock(bool allowed) { m_scriptUpdate = allowed; }
    bool IsHelpUpdateAllowed() const { return m_helpUpdate; }
    void SetHelpUpdateLock(bool allowed) { m_helpUpdate = allowed; }
    bool IsResourceUpdateAllowed() const { return m_resourceUpdate; }
    void SetResourceUpdateLock(bool allowed) { m_resourceUpdate = allowed; }
    bool IsLocalizationUpdateAllowed() const { return m_localizationUpdate; }
    void SetLocalizationUpdateLock(bool allowed) { m_localizationUpdate = allowed; }

    // A reference into this object: it must not outlive it. When the policy itself was returned by
    // value, keep that copy in a variable before walking the list.
    const std::list<std::string>& GetAuthorizedServerList() const { return m_authorizedServers; }
    // Keeps call order and does not check for duplicates or empty names; adding a server twice
    // lists it twice.
    void AddToAuthorizedServerList(const std::string& server) { m_authorizedServers.push_back(server); }

private:
    std::string m_version;
    // None of the flags below has an initialiser, so a new field also needs a line in Reset, or it
    // starts with an indeterminate value.
    bool m_useFipsMode;
    bool m_bypassDownloader;
    bool m_bypassDefaultLocalization;
    bool m_restrictScriptWebDeploy;
    bool m_restrictHelpWebDeploy;
    bool m_restrictResourceWebDeploy;
    bool m_restrictLocalizationWebDeploy;
    bool m_restrictWebLaunch;
    bool m_strictCertTrust;
    bool m_crlCheck;
    bool m_ocspRevocation;
    bool m_restrictIpcToTrustedApps;
    // Holds RESTRICT_PREF_CACHING_OPTION_COUNT entries from construction on; the methods that
    // index it rely on that.
    std::vector<bool> m_restrictPrefCaching;
    RestrictTunnelProtocolOption m_restrictTunnelProtocols;
    // An OR of the store bits from every ExcludeCertStores call since the last Reset.
    unsigned int m_excludedCertStores;
    bool m_restrictServerCertStore;
    bool m_softwareUpdate;
    bool m_complianceModuleUpdate;
    bool m_vpnProfileUpdate;
    bool m_mgmtVpnProfileUpdate;
    bool m_trellisProfileUpdate;
    bool m_serviceProfileUpdate;
    bool m_scriptUpdate;
    bool m_helpUpdate;
    bool m_resourceUpdate;
    bool m_localizationUpdate;
    std::list<std::string> m_authorizedServers;
};
