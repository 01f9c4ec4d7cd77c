/*
 * Holds a fixed table from preference id to forced value and applies it to values the caller owns.
 * Both public methods read the same table, so an id that IsPreferenceOverridable accepts is one
 * that OverridePreferenceValue can replace. Adding or removing a row therefore changes both
 * answers at once.
 */
#include "config/CMgmtTunnelUtil.h"

const std::map<PreferenceId, std::string>& CMgmtTunnelUtil::initMandatoryValueMap()
{
    // Built once, thread-safely, on first use; never changed afterwards.
    static const std::map<PreferenceId, std::string> values = {
        {PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PreferenceBase::PreferenceDisabled},
        {PREF_BLOCK_UNTRUSTED_SERVERS, PreferenceBase::PreferenceEnabled},
        {PREF_CERTIFICATE_STORE, PreferenceBase::MachineStore},
        {PREF_CERTIFICATE_STORE_MAC, PreferenceBase::SystemStore},
        {PREF_CERTIFICATE_STORE_LINUX, PreferenceBase::MachineStore},
        {PREF_CERTIFICATE_STORE_OVERRIDE, PreferenceBase::PreferenceEnabled},
        {PREF_AUTO_CONNECT_ON_START, PreferenceBase::PreferenceDisabled},
        {PREF_AUTOMATIC_CERT_SELECTION, PreferenceBase::PreferenceEnabled},
        {PREF_AUTO_RECONNECT, PreferenceBase::PreferenceEnabled},
        {PREF_AUTO_RECONNECT_BEHAVIOR, PreferenceBase::ReconnectAfterResume},
        {PREF_RETAIN_VPN_ON_LOGOFF, PreferenceBase::PreferenceEnabled},
        {PREF_USER_ENFORCEMENT, PreferenceBase::AnyUser},
        {PREF_WINDOWS_VPN_ESTABLISHMENT, PreferenceBase::AllowRemoteUsers},
        {PREF_USE_START_BEFORE_LOGON, PreferenceBase::PreferenceDisabled},
        {PREF_AUTO_UPDATE, PreferenceBase::PreferenceDisabled},
        {PREF_ENABLE_SCRIPTING, PreferenceBase::PreferenceDisabled},
        {PREF_ALLOW_MANUAL_HOST_INPUT, PreferenceBase::PreferenceDisabled},
        {PREF_MINIMIZE_ON_CONNECT, PreferenceBase::PreferenceDisabled},
        {PREF_SHOW_PRE_CONNECT_MESSAGE, PreferenceBase::PreferenceDisabled},
    };
    return values;
}

bool CMgmtTunnelUtil::IsPreferenceOverridable(PreferenceId id)
{
    return initMandatoryValueMap().count(id) != 0;
}

void CMgmtTunnelUtil::OverridePreferenceValue(PreferenceId id, std::string& value, bool& changed)
{
    // Cleared before the lookup, so a true left over from an earlier call cannot survive the early
    // return.
    changed = false;
    const auto found = initMandatoryValueMap().find(id);
    // An id outside the table keeps its value, and a value already equal to the forced one needs
    // no write; changed stays false in both cases. The comparison is exact, case included.
    if (found == initMandatoryValueMap().end() || value == found->second)
        return;
    value = found->second;
    changed = true;
}
