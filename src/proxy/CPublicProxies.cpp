/*
 * Keeps one process-wide proxy object by reference count and fills it with settings chosen from
 * the preferences. CreateSingletonInstance makes the object with a count of one, a successful
 * acquireInstance adds one, and the releaseInstance that brings the count to zero deletes it.
 * Queries go to the callback if there is one. Preferences are read through a source registered
 * with SetPreferenceSource; without it those reads return the no-instance code.
 */
#include "proxy/CPublicProxies.h"

#include <atomic>

#include "foundation/CAppLog.h"
#include "net/CIPAddrList.h"
#include "net/URL.h"

CPublicProxiesCommon* CPublicProxiesCommon::sm_pInstance = nullptr;
unsigned CPublicProxiesCommon::sm_uiAcquisitionCount = 0;

namespace {
// Not owned: replacing the source does not delete the old one, so a source has to outlive the
// calls that may have loaded it.
std::atomic<IPublicProxiesPreferences*> g_preferences{nullptr};

const char* const kIgnoreProxy = "IgnoreProxy";
const char* const kOverride = "Override";

// The preference manager's source, or null after logging its absence.
IPublicProxiesPreferences* Preferences()
{
    IPublicProxiesPreferences* source = g_preferences.load();
    if (source == nullptr)
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE);
    return source;
}

// An absent manager is logged under its smart pointer's name, as when the
// source is not registered.
void LogPreferenceError(char importance, const char* invoked, long rc)
{
    if (rc == PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE)
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", rc);
    else
        HVX_LOG_RC(importance, invoked, rc, nullptr);
}
} // namespace

CPublicProxiesCommon::CPublicProxiesCommon(long& result) : CProxyCommonInfo(result)
{
    // A second object leaves the first one registered and its count unchanged. It still exists
    // after the error, so its creator has to release it.
    if (sm_pInstance != nullptr) {
        result = PUBLICPROXIES_ERROR_INSTANCE_ALREADY_EXISTS;
        return;
    }
    sm_pInstance = this;
    ++sm_uiAcquisitionCount;
    result = 0;
}

CPublicProxiesCommon::~CPublicProxiesCommon()
{
    // A rejected duplicate must not unregister the live instance or reset its count.
    if (sm_pInstance == this) {
        sm_pInstance = nullptr;
        sm_uiAcquisitionCount = 0;
    }
    ClearProxyCredentials();
}

CPublicProxiesCommon* CPublicProxiesCommon::acquireInstance()
{
    // This never creates an object: with no instance the result is null and the count stays at
    // zero.
    if (sm_pInstance != nullptr)
        ++sm_uiAcquisitionCount;
    return sm_pInstance;
}

void CPublicProxiesCommon::releaseInstance()
{
    // A rejected duplicate was never counted, so it is deleted at once and the references to the
    // real instance stay as they are.
    if (this != sm_pInstance) {
        delete this;
        return;
    }
    if (sm_uiAcquisitionCount > 0)
        --sm_uiAcquisitionCount;
    if (sm_uiAcquisitionCount == 0)
        delete this;
}

void CPublicProxies::SetPreferenceSource(IPublicProxiesPreferences* source) { g_preferences = source; }

CPublicProxies::CPublicProxies(long& result, IPublicProxiesCB* callback)
    : CPublicProxiesCommon(result), m_callback(callback)
{
}

long CPublicProxies::CreateSingletonInstance(CPublicProxies*& out, IPublicProxiesCB* callback)
{
    long rc = 0;
    out = new CPublicProxies(rc, callback);
    if (rc != 0) {
        HVX_LOG_ERROR("CPublicProxies", rc);
        // The constructor reports failure through rc and does not throw for it, so out is a live
        // object here and would leak without this call.
        out->releaseInstance();
        out = nullptr;
    }
    return rc;
}

CPublicProxies* CPublicProxies::acquireInstance()
{
    CPublicProxiesCommon* common = CPublicProxiesCommon::acquireInstance();
    auto* proxies = dynamic_cast<CPublicProxies*>(common);
    // The base call has already raised the count, so an instance of another class is given back
    // here; otherwise the count could not return to zero.
    if (common != nullptr && proxies == nullptr)
        common->releaseInstance();
    return proxies;
}

bool CPublicProxies::IsProxyConnectionFeasible(const CIPAddr& address)
{
    // Without a callback, every address counts as feasible.
    return m_callback == nullptr || m_callback->IsProxyConnectionFeasible(address);
}

long CPublicProxies::GetProxySupportedIPProtocols(ADDR_FAMILY& first, ADDR_FAMILY& second)
{
    // IPv4 alone is the starting value, so both arguments are defined even when there is no
    // callback and no preference source.
    first = ADDR_FAMILY_IPV4;
    second = ADDR_FAMILY_NONE;
    if (m_callback != nullptr)
        return m_callback->GetProxySupportedIPProtocols(first, second);
    IPublicProxiesPreferences* preferences = Preferences();
    if (preferences == nullptr)
        return PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE;
    const long rc = preferences->GetSupportedIPProtocols(first, second);
    if (rc != 0)
        LogPreferenceError('W', "PreferenceMgr::GetSupportedIPProtocols", rc);
    return rc;
}

long CPublicProxies::GetDnsServersForNameResolution(CIPAddrList& servers)
{
    servers = CIPAddrList();
    if (m_callback == nullptr)
        return GLOBAL_ERROR_NOT_IMPLEMENTED;
    return m_callback->GetDnsServersForNameResolution(servers);
}

long CPublicProxies::ObtainProxySettings(bool ignoreBrowserSettings)
{
    // Clearing comes before the first early return, so neither a failed read nor IgnoreProxy
    // leaves the settings of an earlier call in place.
    ClearCachedProxySettings();
    ResetProxyState();
    IPublicProxiesPreferences* preferences = Preferences();
    if (preferences == nullptr)
        return PUBLICPROXIES_PREFERENCEMGR_ERROR_NO_INSTANCE;

    std::string setting;
    bool validHere = true;
    long rc = preferences->GetProxySettings(setting, validHere);
    // A missing preference is tolerated only where the platform does not have it; not found with
    // validHere true still ends in an error.
    if (rc == PUBLICPROXIES_PREFERENCEMGR_ERROR_PREFERENCE_NOT_FOUND && !validHere) {
        HVX_LOG_DEBUG('W', "ProxySettings preference not supported on this platform.");
        setting = kIgnoreProxy;
    } else if (rc != 0) {
        LogPreferenceError('E', "PreferenceMgr::getPreferenceValue", rc);
        return rc;
    }
    if (setting == kIgnoreProxy)
        return 0;

    std::string proxyString;
    // A setting other than IgnoreProxy and Override keeps this value and the empty proxy string.
    PROXY_PREFERENCE preference = PROXY_PREFERENCE_SYSTEM;
    if (setting == kOverride) {
        bool userControllable = false;
        rc = preferences->GetPublicProxyServerAddress(proxyString, userControllable);
        if (rc != 0) {
            LogPreferenceError('E', "PreferenceMgr::getPreference", rc);
            return rc;
        }
        // The user's own host is consulted only if the preference allows user control and supplies
        // no address itself.
        if (userControllable && proxyString.empty()) {
            std::string host;
            std::string port;
            preferences->GetUserProxyHostAndPort(host, port);
            if (!host.empty()) {
                URL url;
                rc = url.setURL(host);
                if (rc != 0) {
                    HVX_LOG_RC('E', "URL::setURL", rc, "Invalid proxy host %s", host.c_str());
                    return rc;
                }
                // A host fragment of proxy with port 8080 gives "proxy:8080;", and without a port
                // "proxy;".
                proxyString = url.getHostFragment();
                if (!port.empty())
                    proxyString += ":" + port;
                proxyString += ";";
            }
        }
        if (proxyString.empty())
            HVX_LOG_DEBUG('W', "Invalid public proxy settings, Proxy Override selected without a valid proxy address");
        // Override without an address falls back to the system settings instead of failing.
        preference = proxyString.empty() ? PROXY_PREFERENCE_SYSTEM : PROXY_PREFERENCE_STRING;
    }

    rc = CProxyCommonInfo::ObtainProxySettings(proxyString, preference, ignoreBrowserSettings);
    // The base class reports ignored settings as an error code; if the caller asked for that, it
    // becomes success with everything cleared.
    if (rc == PROXYCOMMON_ERROR_PROXY_SETTINGS_IGNORED && ignoreBrowserSettings) {
        HVX_LOG_DEBUG('I', "Ignoring browser proxy settings");
        ClearCachedProxySettings();
        ResetProxyState();
        return 0;
    }
    if (rc != 0)
        HVX_LOG_ERROR("CPublicProxiesCommon::ObtainProxySettings", rc);
    return rc;
}
