// What a gateway form's error means for the user and the login, the user
// names and group remembered between logins, and the notices that show an
// error to the application.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <exception>
#include <sstream>

#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "config/UserPreferences.h"
#include "connect/ConnectMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/MsgCatalog.h"
#include "foundation/MsgWithArg.h"

namespace {
const char* const kReadyToConnect = "Ready to connect";

// The policy's flags are looked up by the option's numeric value. A vector too short to hold that
// index counts as unrestricted, so an empty one restricts nothing.
bool Restricted(const std::vector<bool>& restriction, RestrictPrefCachingOption option)
{
    const auto index = static_cast<size_t>(option);
    return index < restriction.size() && restriction[index];
}

// {"notice": message, "url": uri}, pretty-printed; empty when it cannot be written.
std::string LinkNotice(const std::string& message, const std::string& uri)
{
    try {
        boost::property_tree::ptree tree;
        tree.put("notice", message);
        tree.put("url", uri);
        std::ostringstream out;
        boost::property_tree::write_json(out, tree, true);
        return out.str();
    } catch (const std::exception& e) {
        HVX_LOG_RC('E', "boost::property_tree::write_json", GLOBAL_ERROR_UNEXPECTED, "%s", e.what());
        return {};
    }
}

// A plain text or a catalogue message: the detail first, as information.
template <class Text>
void ShowError(IConnectClientCB& client, Text& message, bool warn, const std::string& detail)
{
    if (!detail.empty())
        client.notice(detail, MSGTYPE_INFO);
    if (!warn) {
        client.notice(message, MSGTYPE_ERROR);
        return;
    }
    // Suppression is consulted on the warning path only; a message sent as an error goes out
    // without touching the operating mode. The mode is set before the notice, so it is already in
    // force when the client receives the warning.
    if (client.suppressConnectionErrorPopups())
        client.setOperatingMode(OM_ERROR_NOTICES_SUPPRESSED);
    client.notice(message, MSGTYPE_WARN);
}
} // namespace

// Sorts the error by its id, compared as text, so "09" would not match "9". setPromptAttributes
// calls this after all form elements are read and passes "-1" when the error had no id, which
// falls through to the general case at the end.
void ConnectMgr::processAuthError(const std::string& id, const std::string& message, const std::string& uri,
                                  bool& tokenRejected, ConnectPromptInfo& prompt)
{
    // These ids show nothing here. The flag travels back to the caller, which hands it to the SDI
    // manager's ProcessPromptData.
    if (id == "15" || id == "16" || id == "88") {
        tokenRejected = true;
        return;
    }
    if (id == "9" || id == "112") {
        if (message.empty()) {
            HVX_LOG_DEBUG('E', "Unexpected empty last error message with error id %s", id.c_str());
            return;
        }
        // For id 9, popup suppression turns the error into a warning, because the flag is passed
        // as errorNotice's warn argument. Id 112 carries a link and goes out as JSON, or not at
        // all if the JSON could not be built.
        if (id == "9") {
            errorNotice(message, m_ClientCallsCB.suppressConnectionErrorPopups(), "");
        } else {
            const std::string notice = LinkNotice(message, uri);
            if (!notice.empty())
                m_ClientCallsCB.notice(notice, MSGTYPE_URL_ERROR);
        }
        std::string ready;
        MsgCatalog::getMessage(kReadyToConnect, ready);
        prompt.setMessage(ready);
        return;
    }
    if (id == "86" || id == "92") {
        // With certificates on hand the user sees no error: the one in use is dropped and, without
        // aggregate authentication, the response type asks for a client certificate. Only an empty
        // list leads to a notice.
        if (!m_clientCertList.empty()) {
            if (!isAggAuthEnabled())
                m_ConnectIfcData.setResponseType(RESPONSE_REQUEST_CLIENT_CERT);
            m_ConnectIfcData.clearClientAuthCert();
        } else {
            errorNotice(message, m_ClientCallsCB.suppressConnectionErrorPopups(), "");
        }
        return;
    }
    // All four conditions must hold for the error to pass silently. With version 1 already in use,
    // or another protocol, id 98 is reported like any other error.
    if (id == "98" && m_ConnectIfcData.m_protocolType == PROTOCOL_TYPE_SSL && isAggAuthEnabled() &&
        m_AggAuth.GetAggAuthVersion() != AGGAUTH_VERSION_1)
        return; // the response loop falls back to version 1
    if (!message.empty())
        errorNotice(message, false, "");
    prompt.setAuthenticationErrorMessage(message);
}

// Fills enabled user name and group fields from the remembered values, as far as the local policy
// allows. The entries must already be in the prompt, so it runs after the form has been read.
void ConnectMgr::getAutomaticPreferences(UserPreferences& prefs, ConnectPromptInfo& prompt)
{
    LocalPXPolicyInfo policy;
    CInstanceSmartPtr<PreferenceMgr> manager(PreferenceMgr::acquireInstance());
    if (manager.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
    } else if (const long rc = manager->getLocalPolicyInfo(policy); rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
        // Drops whatever a failed read may have left behind, so the restrictions come from a
        // default policy.
        policy = LocalPXPolicyInfo();
    }
    const std::vector<bool> restriction = policy.RestrictPrefCaching();
    const bool all = Restricted(restriction, RESTRICT_PREF_CACHING_ALL);
    // The group depends on the "all" flag alone. If only the credentials flag is set, for
    // instance, both user names keep what the form supplied while the group is still filled in.
    const bool credentials = all || Restricted(restriction, RESTRICT_PREF_CACHING_CREDENTIALS) ||
                             Restricted(restriction, RESTRICT_PREF_CACHING_CREDENTIALS_AND_THUMBPRINTS);

    for (PromptEntry* entry : prompt.getListPromptEntry()) {
        if (entry == nullptr || !entry->isEnabled())
            continue;
        const std::string& name = entry->getPromptName();
        if (name == PromptEntry::Username && !credentials)
            entry->setValue(prefs.getDefaultUser());
        else if (name == PromptEntry::SecondaryUsername && !credentials)
            entry->setValue(prefs.getDefaultSecondUser());
        else if (name == PromptEntry::GroupList && !all)
            entry->setValue(prefs.getDefaultGroup());
    }
}

// The reverse of getAutomaticPreferences, using the same three entry names. Disabled entries are
// passed over, so a value the user could not edit does not replace a remembered one.
void ConnectMgr::setAutomaticPreferences(UserPreferences& prefs, ConnectPromptInfo& prompt)
{
    for (PromptEntry* entry : prompt.getListPromptEntry()) {
        if (entry == nullptr || !entry->isEnabled())
            continue;
        const std::string& name = entry->getPromptName();
        if (name == PromptEntry::Username)
            prefs.setDefaultUser(entry->getValue());
        else if (name == PromptEntry::SecondaryUsername)
            prefs.setDefaultSecondUser(entry->getValue());
        else if (name == PromptEntry::GroupList)
            prefs.setDefaultGroup(entry->getValue());
    }
}

void ConnectMgr::errorNotice(const std::string& message, bool warn, const std::string& detail)
{
    ShowError(m_ClientCallsCB, message, warn, detail);
}

void ConnectMgr::errorNotice(MsgWithArg& message, bool warn, const std::string& detail)
{
    ShowError(m_ClientCallsCB, message, warn, detail);
}
