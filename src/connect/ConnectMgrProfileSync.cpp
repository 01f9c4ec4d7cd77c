// The profile the gateway names for its group, the check of the local copy
// against it, the preference reload after updates and the gateway's
// client-services port.
#include <cstdlib>

#include "config/HostProfile.h"
#include "config/PreferenceMgr.h"
#include "config/ProfileMgr.h"
#include "config/UserPreferences.h"
#include "config/XmlHierarchicalMgr.h"
#include "connect/ConnectMgr.h"
#include "crypto/COpenSSLHash.h"
#include "foundation/CAppLog.h"
#include "foundation/CLoggingMessages.h"
#include "gateway/CConfigCookie.h"
#include "gateway/ConnectIfc.h"
#include "net/URL.h"

namespace {
// A gateway-named file is joined to the profile folder: it must stay a plain
// name in that folder.
bool IsPlainFileName(const std::string& name)
{
    // Rejecting every slash rules out both absolute paths and steps through subfolders; "." and
    // ".." hold no slash, so they need their own tests. For example "corp.xml" passes, while
    // "a/corp.xml" and the empty string do not.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Parses the login's config part into config and finds the first element
// named name in it; missing, missingText is logged at importance.
long FindConfigElement(const std::string& text, XmlHierarchicalMgr& config, const char* name, char importance,
                       const char* missingText, const XmlHierarchicalElement*& found)
{
    // Cleared first, so on either error return the caller holds a null pointer and not a stale
    // one.
    found = nullptr;
    long rc = 0;
    XmlHierarchicalMgr parsed(rc, text, false, true);
    if (rc != 0) {
        HVX_LOG_ERROR("XmlHierarchicalMgr::XmlHierarchicalMgr", rc);
        return rc;
    }
    // The search runs on the caller's config, not on the local parsed, because found points into
    // the tree it was searched in and parsed ends with this function. Callers must therefore keep
    // config alive for as long as they use found.
    config = parsed;
    found = config.getDescendant(name, "", "");
    if (found == nullptr) {
        HVX_LOG_DEBUG(importance, "%s", missingText);
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    return 0;
}

// Logs a parse failure in one place for both cookie readers below; they only pass the code on.
long ParseConfigCookie(const std::string& text, CConfigCookie& cookie)
{
    const long rc = cookie.ParseConfigCookie(text);
    if (rc != 0)
        HVX_LOG_ERROR("CConfigCookie::ParseConfigCookie", rc);
    return rc;
}

// Text without a slash comes back whole. "a/corp.xml" gives "corp.xml", and "a/" gives an empty
// string, which the caller has to handle.
std::string AfterLastSlash(const std::string& location)
{
    const size_t slash = location.rfind('/');
    return slash == std::string::npos ? location : location.substr(slash + 1);
}
} // namespace

// Reads the profile's location and hash from the config part under aggregate authentication,
// otherwise from the config cookie, then splits the location into a bare file name and a URL. With
// neither source it still returns 0 with all three outputs empty, so callers must test profileName
// to learn whether a profile was named.
long ConnectMgr::getProfileConfiguredOnSG(std::string& profileName, std::string& profileHash, std::string& profileURL)
{
    // Cleared before anything can fail, so every error return leaves the three outputs empty.
    profileName.clear();
    profileHash.clear();
    profileURL.clear();
    if (isAggAuthEnabled()) {
        XmlHierarchicalMgr config;
        const XmlHierarchicalElement* manifest = nullptr;
        const long rc = FindConfigElement(m_AggAuth.getConfigStr(), config, "vpn-profile-manifest", 'E',
                                          "VPN Profile Manifest entry not present", manifest);
        if (rc != 0)
            return rc;
        // The manifest's file entries are told apart by their service-type attribute, so a
        // management tunnel gets its own profile and not the user's.
        const char* serviceType = m_ClientCallsCB.isOperatingMode(OM_MANAGEMENT_TUNNEL) ? "vpn-mgmt" : "user";
        const XmlHierarchicalElement* file = manifest->getDescendant("file", "service-type", serviceType);
        if (file == nullptr) {
            HVX_LOG_DEBUG('E', "VPN Profile entry not present");
            return CONNECTMGR_ERROR_UNEXPECTED;
        }
        profileName = file->getDescendantValue("uri");
        profileHash = file->getDescendantValue("hash");
    } else if (m_ConnectIfcData.hasConfigCookie()) {
        CConfigCookie cookie;
        if (const long rc = ParseConfigCookie(m_ConnectIfcData.getConfigCookie(), cookie); rc != 0)
            return rc;
        profileName = cookie.GetCfgCookieValue(QRN_CFG_COOKIE_PROFILE_URL);
        profileHash = cookie.GetCfgCookieValue(QRN_CFG_COOKIE_PROFILE_HASH);
        profileURL = cookie.GetCfgCookieValue(QRN_CFG_COOKIE_BASE_URL);
        // An empty base stays empty rather than becoming "/".
        if (!profileURL.empty() && profileURL.back() != '/')
            profileURL += '/';
    }
    // The cookie gives a base and a relative location: base "b" and location "p/corp.xml" make
    // "b/p/corp.xml". In the aggregate case profileURL is still empty here, so the result is the
    // manifest's uri unchanged.
    profileURL += profileName;
    const std::string location = profileName;
    profileName = AfterLastSlash(location);
    // An empty location is valid and means no profile. One that is not empty but ends in a slash,
    // "." or ".." leaves no usable file name and is refused.
    if (!location.empty() && !IsPlainFileName(profileName)) {
        HVX_LOG_RC('E', "ConnectMgr::getProfileConfiguredOnSG", CONNECTMGR_ERROR_UNEXPECTED,
                   "Profile location from the secure gateway names no file: %s", location.c_str());
        profileName.clear();
        profileHash.clear();
        profileURL.clear();
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    if (!profileName.empty())
        CAppLog::LogMessage(MID_QRNAPI_I_PROFILE_ON_SG, profileName.c_str());
    else
        CAppLog::LogMessage(MID_QRNAPI_I_NO_PROFILE_ON_SG);
    return 0;
}

// A mismatch is logged and handed back unchanged, so the caller can tell it from other failures by
// its code.
long ConnectMgr::verifyAndSync(const std::string&, const std::string& profileName, const std::string& profileHash)
{
    const long rc = verifyProfileHash(profileName, profileHash);
    if (rc != 0)
        HVX_LOG_ERROR("ConnectMgr::verifyProfileHash", rc);
    return rc;
}

// Hashes the local copy with SHA-1 and compares the hex text with the gateway's. An empty name
// means there is nothing to check and counts as success.
long ConnectMgr::verifyProfileHash(const std::string& profileName, const std::string& profileHash)
{
    if (profileName.empty())
        return 0;
    // Checked again here because the name is about to become part of a path, whichever caller
    // supplied it.
    if (!IsPlainFileName(profileName)) {
        HVX_LOG_RC('E', "ConnectMgr::verifyProfileHash", CONNECTMGR_ERROR_PROFILE_MISMATCH,
                   "Profile name is not a file name: %s", profileName.c_str());
        return CONNECTMGR_ERROR_PROFILE_MISMATCH;
    }
    long rc = 0;
    COpenSSLHash hash(rc, "sha1");
    if (rc != 0) {
        HVX_LOG_ERROR("CHash", rc);
        return rc;
    }
    // No separator is added, so the folder has to come back with a trailing one. It depends on the
    // tunnel scope.
    const std::string path = ProfileMgr::getProfileDir(m_ClientCallsCB.getVpnTunnelScope()) + profileName;
    std::string hex;
    rc = hash.HashFile(path, hex);
    if (rc != 0) {
        HVX_LOG_RC('E', "CHash::HashFile", rc, "%s", path.c_str());
        // A file that can't be hashed, such as one not there yet, is reported as a mismatch and
        // not with the hash error, so the caller treats it like an outdated copy.
        return CONNECTMGR_ERROR_PROFILE_MISMATCH;
    }
    // Exact: the gateway's hash in lower case does not match.
    if (profileHash.empty() || hex == profileHash)
        return 0;
    return CONNECTMGR_ERROR_PROFILE_MISMATCH;
}

// Reloads the preferences for the given profile, then looks the gateway up in it and makes the
// match the default host.
long ConnectMgr::reloadPreferencesAfterUpdates(const std::string& profileName, const std::string& host,
                                               HostProfile& hostProfile)
{
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (!preferences) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    long rc = preferences->loadPreferences(PreferenceMgr::EmptyString, profileName, false,
                                           m_ClientCallsCB.getVpnTunnelScope(), ProfileMgr::NONE);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::loadPreferences", rc);
        return rc;
    }
    ProfileMgrLease profiles;
    rc = preferences->getProfileMgr(profiles);
    // A zero code with an empty lease is a failure too; the fallback code keeps it from being
    // returned as success.
    if (rc != 0 || !profiles) {
        HVX_LOG_ERROR("PreferenceMgr::getProfileMgr", rc != 0 ? rc : PREFERENCEMGR_ERROR_NO_INSTANCE);
        return rc != 0 ? rc : PREFERENCEMGR_ERROR_NO_INSTANCE;
    }
    // The gateway by the name it was asked for, by its profile entry's name,
    // then by the entry that holds its address.
    std::string candidate = host;
    bool found = profiles->IsHostInProfile(URL(candidate));
    if (!found) {
        candidate = hostProfile.getHostName();
        found = profiles->IsHostInProfile(URL(candidate));
    }
    if (!found) {
        const std::string address = hostProfile.getHostAddress();
        candidate = profiles->GetHostNameFromAddress(address, m_ConnectIfcData.m_protocolType);
        found = profiles->IsHostInProfile(URL(address));
    }
    if (!found) {
        HVX_LOG_DEBUG('W', "Secure gateway (%s) was not found in profile %s.", candidate.c_str(),
                      profileName.c_str());
        // Not finding the gateway isn't an error: the preferences are already reloaded, and the
        // default host just stays as it was.
        return 0;
    }
    m_ClientCallsCB.setDefaultHost(candidate);
    // Without a user preferences object the store is skipped and the call still succeeds.
    if (std::shared_ptr<UserPreferences> user = getUserPreferences())
        user->storeAutomaticPreferences();
    return 0;
}

// Applies the port only for IKEv2 connections. "0" means HTTP is forbidden, "443" and unreadable
// text leave the stored port alone, and a value such as "8443" replaces it.
void ConnectMgr::handleClientServicesPort(const std::string& port)
{
    if (getConnectionType() != CONNECTION_TYPE_IKEV2)
        return;
    ConnectIfc* connectIfc = getConnectIfc();
    const bool notAllowed = port == "0";
    // Set on both outcomes, so a port other than "0" also lifts a ban left by an earlier call.
    if (connectIfc != nullptr)
        connectIfc->setHttpNotAllowed(notAllowed);
    if (notAllowed) {
        HVX_LOG_DEBUG('I', "HTTP access is not allowed due to SG policy.");
        return;
    }
    const auto number = static_cast<uint16_t>(std::strtol(port.c_str(), nullptr, 10));
    if (number == 443)
        return;
    // strtol yields 0 for text without leading digits, such as "abc" or an empty string. The plain
    // "0" has already returned above.
    if (number == 0) {
        HVX_LOG_DEBUG('W', "Invalid Client Services port (%s), defaulting to: %s", port.c_str(),
                      m_ConnectIfcData.getPort().c_str());
        return;
    }
    m_ConnectIfcData.setPort(port);
}

// Always fails with the not-implemented code, so a caller can't mistake it for a completed
// synchronization.
long ConnectMgr::synchronizeProfile()
{
    HVX_LOG_DEBUG('I', "Profile synchronization not handled by ConnectMgr on this platform");
    return CONNECTMGR_ERROR_NOT_IMPLEMENTED;
}

// Fetches the module list and server certificate hash from the same two sources as the profile
// lookup.
long ConnectMgr::readGatewayBaseConfig(std::string& modules, std::string& serverCertHash, bool& fromConfigPart)
{
    modules.clear();
    serverCertHash.clear();
    // Set before any parsing, so the caller knows which source was consulted even when an error
    // comes back.
    fromConfigPart = isAggAuthEnabled();
    if (fromConfigPart) {
        XmlHierarchicalMgr config;
        const XmlHierarchicalElement* base = nullptr;
        const long rc = FindConfigElement(m_AggAuth.getConfigStr(), config, "vpn-base-config", 'I',
                                          "Profile manifest not present", base);
        if (rc != 0)
            return rc;
        modules = base->getDescendantValue("optional-modules");
        serverCertHash = base->getDescendantValue("server-cert-hash");
        return 0;
    }
    // No cookie is not a failure here: both strings stay empty and the caller decides whether that
    // matters.
    if (!m_ConnectIfcData.hasConfigCookie())
        return 0;
    CConfigCookie cookie;
    if (const long rc = ParseConfigCookie(m_ConnectIfcData.getConfigCookie(), cookie); rc != 0)
        return rc;
    modules = cookie.GetCfgCookieValue(QRN_CFG_COOKIE_MODULES);
    serverCertHash = cookie.GetCfgCookieValue(QRN_CFG_COOKIE_SERVER_CERT_HASH);
    return 0;
}

// Stricter than readGatewayBaseConfig, which accepts a missing hash: here an empty one becomes an
// error, so a return of 0 guarantees a non-empty hash. The module list and source flag are read
// only to satisfy the shared reader and are dropped.
long ConnectMgr::getServerCertHashFromSGConfig(std::string& hash)
{
    std::string modules;
    bool fromConfigPart = false;
    const long rc = readGatewayBaseConfig(modules, hash, fromConfigPart);
    if (rc != 0)
        return rc;
    if (hash.empty()) {
        HVX_LOG_DEBUG('E', "unexpected empty server cert hash");
        return CONNECTMGR_ERROR_UNEXPECTED;
    }
    return 0;
}
