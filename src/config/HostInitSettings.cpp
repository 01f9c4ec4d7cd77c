/*
 * Collects a client profile's settings from its XML parse events and merges several profiles into
 * one. Element, text and end events go first to whichever block is open: certificate matching,
 * enrolment or the trusted HTTPS servers. The rest end up as preferences, backup servers, pins or
 * plain name-value pairs. The active element name and preference id carry over from one event to
 * the next, so events must arrive in document order. mergeWith replays chosen values of another
 * object through the same events, so it must run with the blocks closed.
 */
#include "config/HostInitSettings.h"

#include <sstream>

#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

// These literals are compared exactly, case included, with names and values from the profile.
// Changing one stops the matching element, attribute or flag from being recognised.
const std::string HostInitSettings::CertMatch = "CertificateMatch";
const std::string HostInitSettings::CertEnrollment = "CertificateEnrollment";
const std::string HostInitSettings::TrueString = "true";
const std::string HostInitSettings::FalseString = "false";
const std::string HostInitSettings::BackupServerList = "BackupServerList";
const std::string HostInitSettings::AutomaticVpnPolicy = "AutomaticVPNPolicy";
const std::string HostInitSettings::CertificatePinList = "CertificatePinList";
const std::string HostInitSettings::sm_MobilePolicy = "MobilePolicy";
const std::string HostInitSettings::sm_MobilePolicyMaximumTimeoutMinutes = "MaximumTimeoutMinutes";
const std::string HostInitSettings::sm_MobilePolicyMinimumPasswordLength = "MinimumPasswordLength";
const std::string HostInitSettings::sm_MobilePolicyPasswordComplexity = "PasswordComplexity";
const std::string HostInitSettings::SecureTND = "TrustedHttpsServerList";

namespace {

// Both ends count, and the test relies on the device-lock ids being consecutive in the enum. An
// unrelated id placed between them would be dropped along with them once device lock is closed.
bool IsDeviceLockPreference(PreferenceId id) { return id >= PREF_DEVICE_LOCK_REQUIRED && id <= PREF_DEVICE_LOCK_PASSWORD_COMPLEXITY; }

const char* const kSecureTNDSuffix = " (with secure TND enabled)";

} // namespace

HostInitSettings::HostInitSettings()
    : m_pPreferenceInfo(PreferenceInfoBase::createDefaultPreferenceInfo()), m_activePreferenceId(PREF_UNKNOWN)
{
}

HostInitSettings::~HostInitSettings() { releaseResources(); }

// Leaves each pointer null, so the destructor can run it again after Reset. Until new preference
// info is created, findPreference returns null for every id.
void HostInitSettings::releaseResources()
{
    m_pCertificateMatch.reset();
    m_pCertificateEnrollment.reset();
    m_pPreferenceInfo.reset();
    m_pSecureTNDServerList.reset();
}

// Brings the object back to its freshly constructed state. A new state field has to be cleared
// here too, or it would carry over from one profile load to the next.
void HostInitSettings::Reset()
{
    releaseResources();
    NVAttributes::clear();
    m_activeElement.clear();
    m_backupServers.clear();
    m_certificatePins.clear();
    m_bInCertificateMatch = false;
    m_bInCertificateEnrollment = false;
    m_bInSecureTND = false;
    m_bInMobilePolicy = false;
    m_bDeviceLockClosed = false;
    // A reload merges afresh: an administrator who stops disabling the
    // service in every profile is obeyed without a restart.
    m_bServiceDisableLatch = false;
    m_activePreferenceId = PREF_UNKNOWN;
    m_nextParentPosition = 0;
    // Built again last because releaseResources dropped it; without it the next load would find no
    // preference to write to.
    m_pPreferenceInfo.reset(PreferenceInfoBase::createDefaultPreferenceInfo());
}

// Returns null both when the info is absent and when the lookup fails, so callers have one case to
// test. The method is const, yet the node it returns can be modified.
Preference* HostInitSettings::findPreference(PreferenceId id) const
{
    Preference* preference = nullptr;
    if (m_pPreferenceInfo == nullptr || !m_pPreferenceInfo->getPreference(id, preference))
        return nullptr;
    return preference;
}

// Ids that are not valid preferences are skipped silently, so asking for a setting that does not
// apply yields false or no change without filling the log.
void HostInitSettings::logMissingPreference(PreferenceId id, const char* text)
{
    if (!PreferenceBase::isValidPreference(id))
        return;
    if (text == nullptr)
        HVX_LOG_ERROR("PreferenceInfo::getPreference", GLOBAL_ERROR_UNEXPECTED);
    else
        HVX_LOG_RC('E', "PreferenceInfo::getPreference", GLOBAL_ERROR_UNEXPECTED, "%s", text);
}

template <typename Block>
void HostInitSettings::openBlock(std::unique_ptr<Block>& block, bool& inside, const std::string& name)
{
    // Set before the duplicate check, so a repeated element still has its contents sent to the
    // block. The first object is kept and the second definition's events are added to it.
    inside = true;
    if (block == nullptr) {
        block = std::make_unique<Block>();
        return;
    }
    HVX_LOG_RC('E', name.c_str(), GLOBAL_ERROR_UNEXPECTED, "%s being defined a second time.", name.c_str());
}

// Goes through the name so that values set by id take the same routing as parsed elements,
// including the diversion into an open block.
void HostInitSettings::setActiveElement(PreferenceId id)
{
    setActiveElement(PreferenceBase::getPreferenceNameFromId(id));
}

// The tests run in a fixed order and the first hit returns. An open block is asked before later
// block names are tried, so a "CertificateEnrollment" element inside "CertificateMatch" goes to
// the match rules and opens nothing.
void HostInitSettings::setActiveElement(const std::string& name)
{
    if (name == CertMatch) {
        openBlock(m_pCertificateMatch, m_bInCertificateMatch, CertMatch);
        return;
    }
    if (m_bInCertificateMatch) {
        m_pCertificateMatch->setActiveElement(name);
        return;
    }
    if (name == CertEnrollment) {
        openBlock(m_pCertificateEnrollment, m_bInCertificateEnrollment, CertEnrollment);
        return;
    }
    if (m_bInCertificateEnrollment) {
        m_pCertificateEnrollment->setActiveElement(name);
        return;
    }
    if (name == SecureTND) {
        openBlock(m_pSecureTNDServerList, m_bInSecureTND, SecureTND);
        return;
    }
    if (m_bInSecureTND) {
        m_pSecureTNDServerList->setActiveElement(name);
        return;
    }
    // Only the flag is raised; the policy's own attributes are picked up by setOwnAttribute while
    // it is set.
    if (name == sm_MobilePolicy) {
        m_bInMobilePolicy = true;
        return;
    }
    // Name and id are set together: the name tells the list elements and plain pairs apart, the id
    // selects the preference that later text and attributes apply to.
    m_activeElement = name;
    m_activePreferenceId = PreferenceBase::getPreferenceIdFromName(name);
    if (IsDeviceLockPreference(m_activePreferenceId) && m_bDeviceLockClosed) {
        // After the first device-lock element has ended, later ones are ignored. With the name
        // empty, setActiveElementValue drops their text.
        m_activeElement.clear();
        return;
    }
    // Inside the mobile policy the element's presence enables device lock.
    if (m_activePreferenceId == PREF_DEVICE_LOCK_REQUIRED && m_bInMobilePolicy)
        setActiveElementValue(TrueString);
}

// A string literal passed as the value would pick this overload, since C++ prefers pointer to bool
// over a conversion to std::string. Pass a std::string for text.
void HostInitSettings::setActiveElementValue(bool value) { setActiveElementValue(value ? TrueString : FalseString); }

void HostInitSettings::setActiveElementValue(const std::string& value)
{
    if (m_bInCertificateMatch) {
        m_pCertificateMatch->setActiveElementValue(value);
        return;
    }
    if (m_bInCertificateEnrollment) {
        m_pCertificateEnrollment->setActiveElementValue(value);
        return;
    }
    if (m_bInSecureTND) {
        m_pSecureTNDServerList->setActiveElementValue(value);
        return;
    }
    if (m_activeElement == BackupServerList) {
        m_backupServers.push_back(value);
        // Clearing the name means one server per element event; further text before the next
        // element is dropped. The pin list below keeps its name, so each text event until the end
        // event adds another pin.
        m_activeElement.clear();
        return;
    }
    if (m_activeElement == CertificatePinList) {
        m_certificatePins.push_back(value);
        return;
    }
    if (m_activeElement.empty())
        return;
    // Elements that are no preference here are kept as name-value pairs instead of being lost.
    // Their names are the keys under which they can be read back.
    if (!PreferenceBase::isValidPreference(m_activePreferenceId)) {
        addNVPair(m_activeElement, value);
        return;
    }
    Preference* preference = findPreference(m_activePreferenceId);
    if (preference == nullptr) {
        HVX_LOG_DEBUG('E', "Unable to get preference %s", m_activeElement.c_str());
        return;
    }
    // A value the preference refuses is only logged; parsing goes on with the next event.
    if (!preference->setPreferenceValue(value))
        HVX_LOG_DEBUG('E', "Unable to set value \"%s\" for preference \"%s\"", value.c_str(),
                      m_activeElement.c_str());
}

void HostInitSettings::setAttribute(const std::string& name, const std::string& value)
{
    if (m_bInCertificateMatch) {
        if (m_pCertificateMatch != nullptr)
            m_pCertificateMatch->setAttribute(name, value);
        return;
    }
    if (m_bInCertificateEnrollment) {
        if (m_pCertificateEnrollment != nullptr)
            m_pCertificateEnrollment->setAttribute(name, value);
        return;
    }
    // Outside the two certificate blocks, an attribute belongs to the mobile policy or to the
    // preference that was made active last.
    setOwnAttribute(name, value);
}

void HostInitSettings::setOwnAttribute(const std::string& name, const std::string& value)
{
    // Until device lock closes, the mobile policy consumes every attribute: the three known names
    // are translated and others are ignored without a log entry.
    if (m_bInMobilePolicy && !m_bDeviceLockClosed) {
        // The device-lock attributes are values of preferences of their own,
        // named as in the definition table. They do not exist on this
        // platform, so they end up as name-value pairs under those names.
        const char* selected = nullptr;
        if (name == sm_MobilePolicyMaximumTimeoutMinutes)
            selected = "DeviceLockMaximumTimeoutMinutes";
        else if (name == sm_MobilePolicyMinimumPasswordLength)
            selected = "DeviceLockMinimumPasswordLength";
        else if (name == sm_MobilePolicyPasswordComplexity)
            selected = "DeviceLockPasswordComplexity";
        if (selected != nullptr) {
            // Replays the attribute as an element with text. For example MinimumPasswordLength="6"
            // becomes the element "DeviceLockMinimumPasswordLength" with the value "6". That
            // element stays active afterwards, which is why the end handler looks up its id afresh
            // from the name.
            setActiveElement(std::string(selected));
            setActiveElementValue(value);
        }
        return;
    }
    if (m_activeElement.empty()) {
        HVX_LOG_RC('E', "inline", GLOBAL_ERROR_UNEXPECTED, "Unrecognized XML attribute received=\"%s\"",
                   name.c_str());
        return;
    }
    // An unknown element gets a warning, while a known id that is not a valid preference is passed
    // over quietly by the next test.
    if (m_activePreferenceId == PREF_UNKNOWN) {
        HVX_LOG_DEBUG('W', "Invalid preference ID or not handling attributes for element %s", m_activeElement.c_str());
        return;
    }
    if (!PreferenceBase::isValidPreference(m_activePreferenceId))
        return;
    Preference* preference = findPreference(m_activePreferenceId);
    if (preference == nullptr)
        return;
    const PreferenceAttribute attribute = PreferenceBase::getAttributeIdFromName(name);
    // Ids above this enumerator count as unrecognised, so an attribute added to the enum after it
    // would be rejected until this bound is moved.
    if (attribute > PREF_ATTR_POST_AUTH_VERIFICATION) {
        HVX_LOG_RC('E', "Preference::getAttributeIdFromName", GLOBAL_ERROR_UNEXPECTED,
                   "Unrecognized XML attribute received=\"%s\"", name.c_str());
        return;
    }
    // Only the exact text "true" turns an attribute on; "True" or "1" counts as false. User
    // control takes its own path because it depends on the preference's parent.
    if (attribute == PREF_ATTR_USER_CONTROLLABLE)
        setUserControllable(*preference, value == TrueString);
    else
        preference->setPreferenceAttribute(attribute, value == TrueString);
}

// Applies two rules: the preference must allow user control at all, and a child may be
// controllable only if its parent is. The parent's flag is read as it stands now, so it has to be
// set before the children's.
void HostInitSettings::setUserControllable(Preference& preference, bool controllable)
{
    const PreferenceId id = preference.getPreferenceId();
    const std::string name = PreferenceBase::getPreferenceNameFromId(id);
    if (!preference.getPreferenceAttribute(PREF_ATTR_USER_CONTROL_ALLOWED)) {
        HVX_LOG_RC('E', "Preference::getPreferenceAttribute", GLOBAL_ERROR_UNEXPECTED,
                   "Attempt to allow user control on %s", name.c_str());
        return;
    }
    if (PreferenceBase::isParentPreference(id)) {
        preference.setPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE, controllable);
        return;
    }
    Preference* parent = findPreference(PreferenceBase::getParentId(id));
    if (parent == nullptr) {
        HVX_LOG_DEBUG('E', "Invalid profile structure. Parent of %s has not been added", name.c_str());
        return;
    }
    if (controllable && !parent->getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE)) {
        HVX_LOG_DEBUG('W', "Child preference %s cannot be User Controllable in the profile if its parent is not.",
                      name.c_str());
        // Lowered rather than rejected: a child asking for true under a parent with false is
        // stored as false, overwriting whatever flag it had.
        controllable = false;
    }
    preference.setPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE, controllable);
}

// Tests in the same order as setActiveElement, so a nested end event reaches the block that
// received its start. Only the block's own name closes it.
void HostInitSettings::setEndElement(const std::string& name)
{
    if (name == CertMatch) {
        m_bInCertificateMatch = false;
        return;
    }
    if (m_bInCertificateMatch) {
        m_pCertificateMatch->setEndElement(name);
        return;
    }
    if (name == CertEnrollment) {
        m_bInCertificateEnrollment = false;
        return;
    }
    if (m_bInCertificateEnrollment) {
        m_pCertificateEnrollment->setEndElement(name);
        return;
    }
    if (name == SecureTND) {
        // The servers are gathered in the list object while the block is open and reach the
        // preference here as one formatted string. Before this end event the preference does not
        // reflect them.
        m_bInSecureTND = false;
        m_activePreferenceId = PREF_TRUSTED_HTTPS_SERVER_LIST;
        Preference* preference = findPreference(PREF_TRUSTED_HTTPS_SERVER_LIST);
        if (preference != nullptr && m_pSecureTNDServerList != nullptr)
            preference->setPreferenceValue(m_pSecureTNDServerList->getFormattedPrefValue());
        return;
    }
    if (m_bInSecureTND) {
        m_pSecureTNDServerList->setEndElement(name);
        return;
    }
    setOwnEndElement(name);
}

void HostInitSettings::setOwnEndElement(const std::string& name)
{
    // Looked up again from the name because the end of a nested preference has already reset the
    // id to PREF_UNKNOWN.
    m_activePreferenceId = PreferenceBase::getPreferenceIdFromName(name);
    if (m_activePreferenceId == PREF_DEVICE_LOCK_REQUIRED) {
        m_bInMobilePolicy = false;
        // Closing the device-lock element ends the mobile policy's hold on attributes and, through
        // setActiveElement, bars any later device-lock element until Reset.
        m_bDeviceLockClosed = true;
    } else if (name == sm_MobilePolicy) {
        // A mobile policy without device lock must not swallow later attributes.
        m_bInMobilePolicy = false;
    }
    Preference* preference =
        PreferenceBase::isValidPreference(m_activePreferenceId) ? findPreference(m_activePreferenceId) : nullptr;
    if (preference != nullptr) {
        // A preference the profile names is shown.
        preference->setPreferenceAttribute(PREF_ATTR_AVAILABLE, true);
        // Looks at the DNS servers and domains as they are now, so their values must have arrived
        // before the policy element ends. With both empty, the availability set just above is
        // withdrawn.
        if (m_activePreferenceId == PREF_AUTOMATIC_VPN_POLICY && !isTNDRulesConfigured()) {
            preference->setPreferenceAttribute(PREF_ATTR_AVAILABLE, false);
            HVX_LOG_DEBUG('I', "Hiding AutomaticVpnPolicy Preference because no valid TND rules are configured.");
        }
        // The profile's parent preferences come first, in document order.
        unsigned position = m_nextParentPosition;
        m_pPreferenceInfo->movePreference(preference, position);
        // The cursor moves only for a parent whose position came back unchanged. The first parent
        // goes to 0 and the cursor becomes 1, so the next parent goes to 1; a child leaves the
        // cursor where it is.
        if (position == m_nextParentPosition && PreferenceBase::isParentPreference(m_activePreferenceId))
            ++m_nextParentPosition;
        m_activePreferenceId = PREF_UNKNOWN;
    }
    m_activeElement.clear();
}

// Appends directly without touching the active element, so it does not depend on where the parser
// stands.
void HostInitSettings::addBackupServer(std::string server) { m_backupServers.push_back(std::move(server)); }

// A missing preference reads as disabled. The merge conditions depend on this: an absent setting
// can never switch something on, but it does count as off where both sides must agree.
bool HostInitSettings::isEnabled(PreferenceId id) const
{
    const Preference* preference = findPreference(id);
    if (preference == nullptr) {
        logMissingPreference(id, nullptr);
        return false;
    }
    return preference->getPreferenceValue() == TrueString;
}

bool HostInitSettings::isEnabled(PreferenceId id, PreferenceAttribute attribute) const
{
    Preference* preference = findPreference(id);
    if (preference == nullptr) {
        logMissingPreference(id, PreferenceBase::getPreferenceNameFromId(id).c_str());
        return false;
    }
    return preference->getPreferenceAttribute(attribute);
}

// Returns false for a missing preference whatever the value, so comparing with "false" tells an
// explicit off from an absent setting, which isEnabled cannot do.
bool HostInitSettings::compareValue(PreferenceId id, const std::string& value) const
{
    const Preference* preference = findPreference(id);
    if (preference == nullptr) {
        logMissingPreference(id, nullptr);
        return false;
    }
    return preference->getPreferenceValue() == value;
}

// False only when both preferences exist and both are empty. One filled list is enough, and a
// preference that cannot be found does not count as empty.
bool HostInitSettings::isTNDRulesConfigured() const
{
    const Preference* servers = findPreference(PREF_TRUSTED_DNS_SERVERS);
    const Preference* domains = findPreference(PREF_TRUSTED_DNS_DOMAINS);
    const bool noServers = servers != nullptr && servers->getPreferenceValue().empty();
    const bool noDomains = domains != nullptr && domains->getPreferenceValue().empty();
    return !(noServers && noDomains);
}

// Ranks a network policy for merging: the lower number wins. Empty and unknown values get 4 and so
// lose to every named policy, but only an unknown one is logged.
int HostInitSettings::getTNDPRL(const std::string& policy)
{
    if (policy == PreferenceBase::Connect)
        return 0;
    if (policy == PreferenceBase::Pause)
        return 1;
    if (policy == PreferenceBase::Disconnect)
        return 2;
    if (policy == PreferenceBase::DoNothing)
        return 3;
    if (!policy.empty())
        HVX_LOG_DEBUG('E', "Undefined TND Policy setting value %s", policy.c_str());
    return 4;
}

// Reads a leading whole number and ignores what follows it, so "30min" gives 30. Text without a
// number, "-5" and "3000000000", which exceeds INT32_MAX, are logged and give 0, the same result
// as a plain "0".
int32_t HostInitSettings::tstringToInt(const std::string& text) const
{
    std::istringstream in(text);
    long long number = 0;
    if (!(in >> number) || number < 0 || number > INT32_MAX) {
        HVX_LOG_DEBUG('W', "Expected unsigned numerical value, unexpected value found: %s", text.c_str());
        return 0;
    }
    return static_cast<int32_t>(number);
}

// Merging. A value goes in through the same events a profile's element would
// send, so the attribute rules hold for merged values too.

void HostInitSettings::setValue(PreferenceId id, const std::string& value)
{
    setActiveElement(id);
    setActiveElementValue(value);
}

// Because this goes through setAttribute, a request for user control can still be refused or
// lowered by setUserControllable.
void HostInitSettings::setAttributeOf(PreferenceId id, PreferenceAttribute attribute, const std::string& value)
{
    setActiveElement(id);
    setAttribute(PreferenceBase::getAttributeNameFromId(attribute), value);
}

// Copies the other side's value even if it is empty. When the other side lacks the preference,
// ours stays as it was.
void HostInitSettings::takeValue(PreferenceId id, const HostInitSettings& other, const char* text)
{
    const Preference* theirs = other.findPreference(id);
    if (theirs == nullptr) {
        logMissingPreference(id, text);
        return;
    }
    setValue(id, theirs->getPreferenceValue());
}

// Folds another profile into this one, setting by setting. Some options are on if either side has
// them on, others only if both do, so the direction of each test matters. Where values conflict,
// the result can depend on the order of merging.
void HostInitSettings::mergeWith(HostInitSettings& other)
{
    if (&other == this)
        return;
    // The service is disabled only when every merged profile disables it.
    if (!other.isEnabled(PREF_SERVICE_DISABLE)) {
        // The latch remembers that one profile wanted the service. Merging disable, keep, disable
        // gives true, false, false: the third profile cannot turn disabling back on.
        m_bServiceDisableLatch = true;
        setValue(PREF_SERVICE_DISABLE, FalseString);
    } else if (!m_bServiceDisableLatch) {
        setValue(PREF_SERVICE_DISABLE, TrueString);
    }

    if (!isEnabled(PREF_AUTO_CONNECT_ON_START) && other.isEnabled(PREF_AUTO_CONNECT_ON_START))
        setValue(PREF_AUTO_CONNECT_ON_START, TrueString);
    if (isEnabled(PREF_AUTO_CONNECT_ON_START, PREF_ATTR_USER_CONTROLLABLE) && !other.isEnabled(PREF_AUTO_CONNECT_ON_START, PREF_ATTR_USER_CONTROLLABLE))
        setAttributeOf(PREF_AUTO_CONNECT_ON_START, PREF_ATTR_USER_CONTROLLABLE, FalseString);

    if (isEnabled(PREF_ALLOW_LOCAL_PROXY_CONNECTIONS) && !other.isEnabled(PREF_ALLOW_LOCAL_PROXY_CONNECTIONS))
        setValue(PREF_ALLOW_LOCAL_PROXY_CONNECTIONS, FalseString);
    if (!isEnabled(PREF_CAPTIVE_PORTAL_REMEDIATION_BROWSER_FAILOVER) && other.isEnabled(PREF_CAPTIVE_PORTAL_REMEDIATION_BROWSER_FAILOVER))
        setValue(PREF_CAPTIVE_PORTAL_REMEDIATION_BROWSER_FAILOVER, TrueString);
    if (isEnabled(PREF_ALLOW_MANUAL_HOST_INPUT) && !other.isEnabled(PREF_ALLOW_MANUAL_HOST_INPUT))
        setValue(PREF_ALLOW_MANUAL_HOST_INPUT, FalseString);
    if (!isEnabled(PREF_SHOW_PRE_CONNECT_MESSAGE) && other.isEnabled(PREF_SHOW_PRE_CONNECT_MESSAGE))
        setValue(PREF_SHOW_PRE_CONNECT_MESSAGE, TrueString);

    mergeProxySettings(other);

    // The improvement and suspend time come along only when server selection is switched on here.
    // If ours was already on, our two values stay and theirs are ignored.
    if (!isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION) && other.isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION)) {
        setValue(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, TrueString);
        takeValue(PREF_AUTO_SERVER_SELECTION_IMPROVEMENT, other, nullptr);
        takeValue(PREF_AUTO_SERVER_SELECTION_SUSPEND_TIME, other, nullptr);
    }
    for (PreferenceAttribute attribute : {PREF_ATTR_AVAILABLE, PREF_ATTR_USER_CONTROLLABLE})
        if (!isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, attribute) &&
            other.isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, attribute))
            setAttributeOf(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, attribute, TrueString);

    // Where the automatic policy is not a valid preference, always-on and trusted-network merging
    // are skipped as a whole.
    if (PreferenceBase::isValidPreference(PREF_AUTOMATIC_VPN_POLICY)) {
        for (PreferenceAttribute attribute : {PREF_ATTR_AVAILABLE, PREF_ATTR_USER_CONTROLLABLE}) {
            if (!isEnabled(PREF_AUTOMATIC_VPN_POLICY, attribute) && other.isEnabled(PREF_AUTOMATIC_VPN_POLICY, attribute)) {
                setActiveElement(AutomaticVpnPolicy);
                setAttribute(PreferenceBase::getAttributeNameFromId(attribute), TrueString);
            }
        }
        mergeAlwaysOn(other);
        if (other.isEnabled(PREF_AUTOMATIC_VPN_POLICY) && other.isTNDRulesConfigured())
            mergeTrustedNetworkPolicy(other);
    }

    // The all-stores value never replaces a narrower choice, whichever side has it. When both
    // sides name different specific stores, the one merged last wins and the conflict is logged.
    const Preference* theirStore = other.findPreference(PREF_CERTIFICATE_STORE_MAC);
    if (theirStore == nullptr) {
        logMissingPreference(PREF_CERTIFICATE_STORE_MAC, "CertificateStoreMac");
    } else if (theirStore->getPreferenceValue() != PreferenceBase::AllStores) {
        const Preference* ourStore = findPreference(PREF_CERTIFICATE_STORE_MAC);
        const std::string ours = ourStore != nullptr ? ourStore->getPreferenceValue() : std::string();
        if (ours != PreferenceBase::AllStores && ours != theirStore->getPreferenceValue())
            HVX_LOG_DEBUG('W', "Conflicting %s settings found. Using %s instead of %s", "CertificateStoreMac",
                          theirStore->getPreferenceValue().c_str(), ours.c_str());
        setValue(PREF_CERTIFICATE_STORE_MAC, theirStore->getPreferenceValue());
    }
}

void HostInitSettings::mergeProxySettings(const HostInitSettings& other)
{
    const Preference* theirs = other.findPreference(PREF_PROXY_SETTINGS);
    if (theirs == nullptr) {
        logMissingPreference(PREF_PROXY_SETTINGS, "ProxySettings");
        return;
    }
    // The native setting never overrides ours, so merging such a profile leaves an earlier proxy
    // choice in place. Any other value replaces it.
    const std::string value = theirs->getPreferenceValue();
    if (value != PreferenceBase::ProxyNative)
        setValue(PREF_PROXY_SETTINGS, value);
    // Only an override brings its own address; the address setting never
    // takes a flag value.
    if (value == PreferenceBase::ProxyOverride)
        takeValue(PREF_PUBLIC_PROXY_SERVER_ADDRESS, other, "PublicProxyServerAddress");
}

void HostInitSettings::mergeAlwaysOn(const HostInitSettings& other)
{
    // Always-on counts only together with the other side's automatic policy. This part runs when
    // ours is still off, so the first profile to turn it on decides the failure policy and the
    // portal timeout.
    if (!isEnabled(PREF_ALWAYS_ON) && other.isEnabled(PREF_AUTOMATIC_VPN_POLICY) && other.isEnabled(PREF_ALWAYS_ON)) {
        setValue(PREF_AUTOMATIC_VPN_POLICY, TrueString);
        setValue(PREF_ALWAYS_ON, TrueString);
        // The four companion settings are taken as a group: if one is missing on the other side,
        // none is copied, though always-on itself has already been set.
        if (other.findPreference(PREF_CONNECT_FAILURE_POLICY) != nullptr &&
            other.findPreference(PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION) != nullptr &&
            other.findPreference(PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT) != nullptr &&
            other.findPreference(PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES) != nullptr) {
            takeValue(PREF_CONNECT_FAILURE_POLICY, other, nullptr);
            takeValue(PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, other, nullptr);
            if (other.isEnabled(PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION))
                setValue(PREF_ALLOW_CAPTIVE_PORTAL_REMEDIATION, TrueString);
            if (other.isEnabled(PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES))
                setValue(PREF_APPLY_LAST_VPN_LOCAL_RESOURCE_RULES, TrueString);
        } else {
            HVX_LOG_ERROR("PreferenceInfo::getPreference", GLOBAL_ERROR_UNEXPECTED);
        }
        // Can only take the right to disconnect away; an absent or "true" setting on the other
        // side leaves ours unchanged.
        if (other.compareValue(PREF_ALLOW_VPN_DISCONNECT, FalseString))
            setValue(PREF_ALLOW_VPN_DISCONNECT, FalseString);
    }
    // Also runs when ours was already always-on. The allowed hosts are replaced, not joined, so
    // the last always-on profile merged determines the list.
    if (other.isEnabled(PREF_AUTOMATIC_VPN_POLICY) && other.isEnabled(PREF_ALWAYS_ON)) {
        const Preference* ours = findPreference(PREF_ALLOWED_HOSTS);
        const Preference* theirs = other.findPreference(PREF_ALLOWED_HOSTS);
        if (ours != nullptr && theirs != nullptr && ours->getPreferenceValue() != theirs->getPreferenceValue())
            setValue(PREF_ALLOWED_HOSTS, theirs->getPreferenceValue());
        if (!isEnabled(PREF_SUPPRESS_CONNECTION_RETRIES) && other.isEnabled(PREF_SUPPRESS_CONNECTION_RETRIES))
            setValue(PREF_SUPPRESS_CONNECTION_RETRIES, TrueString);
    }
}

// Takes the trusted and untrusted policies together with their DNS rules from one side, so that
// actions are never paired with the other profile's rules. mergeWith calls it only when the other
// side has the policy on and rules configured.
void HostInitSettings::mergeTrustedNetworkPolicy(HostInitSettings& other)
{
    setValue(PREF_AUTOMATIC_VPN_POLICY, TrueString);
    const Preference* theirTrusted = other.findPreference(PREF_TRUSTED_NETWORK_POLICY);
    const Preference* theirUntrusted = other.findPreference(PREF_UNTRUSTED_NETWORK_POLICY);
    if (theirTrusted == nullptr || theirUntrusted == nullptr) {
        HVX_LOG_ERROR("PreferenceInfo::getPreference", GLOBAL_ERROR_UNEXPECTED);
    } else {
        const std::string oT = theirTrusted->getPreferenceValue();
        const std::string oU = theirUntrusted->getPreferenceValue();
        const bool haveRules = isTNDRulesConfigured();
        // True when the other side checks trusted HTTPS servers and ours does not. It lets the
        // other side win even with an identical pair of policies.
        const bool secure = other.findPreference(PREF_TRUSTED_HTTPS_SERVER_LIST) != nullptr &&
                            other.isEnabledSecureTND() &&
                            (findPreference(PREF_TRUSTED_HTTPS_SERVER_LIST) == nullptr || !isEnabledSecureTND());
        const bool samePair =
            haveRules && compareValue(PREF_TRUSTED_NETWORK_POLICY, oT) && compareValue(PREF_UNTRUSTED_NETWORK_POLICY, oU);
        if (!samePair || secure) {
            const Preference* ourTrusted = findPreference(PREF_TRUSTED_NETWORK_POLICY);
            const Preference* ourUntrusted = findPreference(PREF_UNTRUSTED_NETWORK_POLICY);
            if (ourTrusted == nullptr || ourUntrusted == nullptr)
                HVX_LOG_ERROR("PreferenceInfo::getPreference", GLOBAL_ERROR_UNEXPECTED);
            const std::string sT = ourTrusted != nullptr ? ourTrusted->getPreferenceValue() : std::string();
            const std::string sU = ourUntrusted != nullptr ? ourUntrusted->getPreferenceValue() : std::string();
            const char* suffix = secure ? kSecureTNDSuffix : "";
            // The untrusted policy decides first. Ours Connect (0) against theirs DoNothing (3)
            // stays, since 3 >= 0 and the two differ. With Connect on both sides the trusted
            // policy breaks the tie: ours DoNothing (3) against theirs Disconnect (2) fails 2 >=
            // 3, so theirs is taken. Without rules of our own, theirs is taken outright.
            const bool oursStays = haveRules && getTNDPRL(oU) >= getTNDPRL(sU) &&
                                   (oU != sU || (!secure && getTNDPRL(oT) >= getTNDPRL(sT)));
            if (oursStays) {
                HVX_LOG_DEBUG('W', "Conflicting Trusted/Untrusted policy settings found. Using %s/%s instead of %s/%s%s",
                              sT.c_str(), sU.c_str(), oT.c_str(), oU.c_str(), suffix);
            } else {
                if (haveRules)
                    HVX_LOG_DEBUG('W',
                                  "Conflicting Trusted/Untrusted policy settings found. Using %s/%s%s instead of %s/%s",
                                  oT.c_str(), oU.c_str(), suffix, sT.c_str(), sU.c_str());
                setValue(PREF_TRUSTED_NETWORK_POLICY, oT);
                setValue(PREF_UNTRUSTED_NETWORK_POLICY, oU);
                if (!isEnabled(PREF_BYPASS_CONNECT_UPON_SESSION_TIMEOUT) && other.isEnabled(PREF_BYPASS_CONNECT_UPON_SESSION_TIMEOUT))
                    setValue(PREF_BYPASS_CONNECT_UPON_SESSION_TIMEOUT, TrueString);
                takeValue(PREF_TRUSTED_DNS_DOMAINS, other, nullptr);
                takeValue(PREF_TRUSTED_DNS_SERVERS, other, nullptr);
                if (other.findPreference(PREF_TRUSTED_HTTPS_SERVER_LIST) != nullptr && other.isEnabledSecureTND()) {
                    // Opening the block makes sure a list object exists to copy into. No end event
                    // follows, so the flag is lowered by hand; left set, it would divert every
                    // later merged value into the list.
                    setActiveElement(SecureTND);
                    *m_pSecureTNDServerList = *other.m_pSecureTNDServerList;
                    m_bInSecureTND = false;
                    // Set on the node itself: the preference's element name
                    // is the list's, whose events go to the list.
                    if (Preference* servers = findPreference(PREF_TRUSTED_HTTPS_SERVER_LIST))
                        servers->setPreferenceValue(m_pSecureTNDServerList->getFormattedPrefValue());
                }
            }
        }
    }
    // Stands outside the policy comparison, so it applies even when our policies were kept, but
    // only if the other side has secure TND enabled.
    if (!isEnabled(PREF_DISABLE_UNTRUSTED_INTERFACES) && other.isEnabled(PREF_DISABLE_UNTRUSTED_INTERFACES) &&
        other.isEnabledSecureTND())
        setValue(PREF_DISABLE_UNTRUSTED_INTERFACES, TrueString);
}
