/*
 * Sets the local policy's defaults and turns its two encoded settings, the preference-caching
 * options and the excluded certificate stores, into names and yes/no answers. The caching options
 * are a vector of flags indexed by option number, the stores a bit mask. Reset gives that vector
 * its full length, and the other methods index it without checking its size.
 */
#include "config/LocalPXPolicyInfo.h"

namespace {
// Indexed by RestrictPrefCachingOption, so the order here must follow the enum's values.
const char* const kRestrictPrefCachingNames[RESTRICT_PREF_CACHING_OPTION_COUNT] = {
    "false", "Credentials", "Thumbprints", "CredentialsAndThumbprints", "AutomaticServerSelection", "All",
};
} // namespace

// The fields have no initialisers of their own; Reset is what gives the flags and masks a defined
// value.
LocalPXPolicyInfo::LocalPXPolicyInfo() { Reset(); }

void LocalPXPolicyInfo::Reset()
{
    m_version.clear();
    m_useFipsMode = false;
    m_bypassDownloader = false;
    m_bypassDefaultLocalization = false;
    m_restrictScriptWebDeploy = false;
    m_restrictHelpWebDeploy = false;
    m_restrictResourceWebDeploy = false;
    m_restrictLocalizationWebDeploy = false;
    m_restrictWebLaunch = false;
    m_strictCertTrust = false;
    m_crlCheck = false;
    m_ocspRevocation = false;
    m_restrictIpcToTrustedApps = true;
    // assign sets the length as well as the contents, so this also sizes the vector on first
    // construction.
    m_restrictPrefCaching.assign(RESTRICT_PREF_CACHING_OPTION_COUNT, false);
    m_restrictPrefCaching[RESTRICT_PREF_CACHING_FALSE] = true;
    m_restrictTunnelProtocols = RESTRICT_TUNNEL_PROTOCOL_NONE;
    m_excludedCertStores = 0;
    m_restrictServerCertStore = false;
    m_softwareUpdate = true;
    m_complianceModuleUpdate = true;
    m_vpnProfileUpdate = true;
    m_mgmtVpnProfileUpdate = true;
    m_trellisProfileUpdate = true;
    m_serviceProfileUpdate = true;
    m_scriptUpdate = true;
    m_helpUpdate = true;
    m_resourceUpdate = true;
    m_localizationUpdate = true;
    m_authorizedServers.clear();
}

const char* LocalPXPolicyInfo::RestrictPrefCachingOptionName(int option)
{
    return option >= 0 && option < RESTRICT_PREF_CACHING_OPTION_COUNT ? kRestrictPrefCachingNames[option] : nullptr;
}

std::string LocalPXPolicyInfo::RestrictPrefCachingStr() const
{
    std::string names;
    for (int option = 0; option < RESTRICT_PREF_CACHING_OPTION_COUNT; ++option) {
        if (!m_restrictPrefCaching[option])
            continue;
        // No comma before the first name: options 1 and 4 alone give
        // "Credentials,AutomaticServerSelection", and no options give an empty string.
        if (!names.empty())
            names += ",";
        names += kRestrictPrefCachingNames[option];
    }
    return names;
}

void LocalPXPolicyInfo::RestrictPrefCaching(RestrictPrefCachingOption option)
{
    // An enum variable can hold a number outside its named values, so the index is checked before
    // use; such a value changes nothing.
    if (option < 0 || option >= RESTRICT_PREF_CACHING_OPTION_COUNT)
        return;
    // Other options add to what is set, entry 0 included: after Reset, option 1 leaves entries 0
    // and 1 both true.
    if (option == RESTRICT_PREF_CACHING_FALSE)
        m_restrictPrefCaching.assign(RESTRICT_PREF_CACHING_OPTION_COUNT, false);
    m_restrictPrefCaching[option] = true;
}

bool LocalPXPolicyInfo::ExcludeFirefoxNSSCertStores() const
{
    return (m_excludedCertStores & kFirefoxNSSCertStores) != 0;
}

bool LocalPXPolicyInfo::ExcludePemFileCertStores() const { return (m_excludedCertStores & kPemFileCertStores) != 0; }

bool LocalPXPolicyInfo::ExcludeMacNativeCertStores() const
{
    return (m_excludedCertStores & kMacNativeCertStores) != 0;
}

bool LocalPXPolicyInfo::ExcludeWinNativeCertStores() const
{
    return (m_excludedCertStores & kWinNativeCertStores) != 0;
}
