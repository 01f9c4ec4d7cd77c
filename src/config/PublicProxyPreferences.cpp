/*
 * Forwards proxy questions to the preference manager and hands the answers back through the
 * caller's references. Register installs one shared object that keeps no state, so each query
 * acquires the manager anew. Without one, the long methods return an error code, while the user
 * proxy lookup just leaves its strings empty.
 */
#include "config/PublicProxyPreferences.h"

#include "config/Preference.h"
#include "config/PreferenceMgr.h"

void PublicProxyPreferences::Register()
{
    // Static, because only its address is handed over and must stay valid after this returns.
    static PublicProxyPreferences answerer;
    CPublicProxies::SetPreferenceSource(&answerer);
}

long PublicProxyPreferences::GetSupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second)
{
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr)
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    // The call demands both override flags, but their values are dropped here.
    bool ipv6OnlyOverridden = false;
    bool ipv6Overridden = false;
    return manager->GetSupportedIPProtocols(first, second, ipv6OnlyOverridden, ipv6Overridden);
}

long PublicProxyPreferences::GetProxySettings(std::string& value, bool& validHere)
{
    value.clear();
    // Set before the manager is acquired, so it is filled in even when
    // PREFERENCEMGR_ERROR_NO_INSTANCE is returned.
    validHere = PreferenceBase::isValidPreference(PREF_PROXY_SETTINGS);
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr)
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    return manager->getPreferenceValue(PREF_PROXY_SETTINGS, value);
}

long PublicProxyPreferences::GetPublicProxyServerAddress(std::string& value, bool& userControllable)
{
    value.clear();
    userControllable = false;
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr)
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    std::shared_ptr<const Preference> preference;
    const long rc = manager->getPreference(PREF_PUBLIC_PROXY_SERVER_ADDRESS, preference);
    if (rc != PREFERENCEMGR_SUCCESS)
        return rc;
    value = preference->getPreferenceValue();
    userControllable = preference->getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE);
    return PREFERENCEMGR_SUCCESS;
}

void PublicProxyPreferences::GetUserProxyHostAndPort(std::string& host, std::string& port)
{
    host.clear();
    port.clear();
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    std::shared_ptr<UserPreferences> file;
    // The order matters: the null test must precede the call through manager.
    if (manager.get() == nullptr || manager->getParsedPreferenceFile(PREF_SCOPE_USER, file) != PREFERENCEMGR_SUCCESS ||
        file == nullptr)
        return;
    host = file->getProxyHost();
    port = file->getProxyPort();
}
