/*
 * Reads the machine's local policy file into m_policy, and writes such a file from a list of
 * arguments. For a load, this object receives the parser's callbacks: addElement and endElement
 * track the position in the document, and setElementValue turns text into settings, mostly by
 * table. The callbacks take no lock and rely on m_lock, which LoadLocalPellionPolicy holds during
 * the parse. GenerateLocalPolicy goes the other way, from abbreviation=value arguments through the
 * policy map to two groups of settings, which writeLocalPolicy puts into an XML document.
 */
#include "config/XmlLocalPXPolMgr.h"

#include <strings.h>

#include "config/CStoragePath.h"
#include "config/QRNSaxWriter.h"
#include "config/XmlParser.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/FileTests.h"
#include "foundation/ProtectedPath.h"
#include "foundation/Version.h"

#ifndef HVX_LIBRARY_VERSION
#error "HVX_LIBRARY_VERSION must come from the build"
#endif

namespace {
const char* const kPolicyFileName = "PellionLocalPolicy.xml";
const char* const kRootElement = "PellionLocalPolicy";
// These element names serve the reader and the writer alike, which is what lets a generated file
// be read back.
const char* const kUpdatePolicy = "UpdatePolicy";
const char* const kAuthorizedServerList = "AuthorizedServerList";
const char* const kServerName = "ServerName";
const char* const kSoapEncoding = "http://schemas.xmlsoap.org/encoding/";
const char* const kSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";
const char* const kExampleServer = "vpn.example.com";
// Policy files of the 4.0 format are read by every library version; only a
// later format than both that and this library is worth a warning.
const char* const kBaselinePolicyVersion = "4.0";

using BoolSetter = void (*)(LocalPXPolicyInfo&, bool);

// Ties an element name to the setter that takes its value. The setters are lambdas without
// captures, so they convert to plain function pointers. A new boolean element needs a row in one
// of the two tables below and, if GenerateLocalPolicy is to write it, another in kPolicyMap.
struct BoolElement {
    const char* name;
    BoolSetter set;
};

// Elements anywhere in the file whose value is a plain "true" or not.
const BoolElement kBoolElements[] = {
    {"BypassDownloader", [](LocalPXPolicyInfo& p, bool on) { p.BypassDownloader(on); }},
    {"BypassDefaultLocalization", [](LocalPXPolicyInfo& p, bool on) { p.BypassDefaultLocalization(on); }},
    {"RestrictScriptWebDeploy", [](LocalPXPolicyInfo& p, bool on) { p.RestrictScriptWebDeploy(on); }},
    {"RestrictHelpWebDeploy", [](LocalPXPolicyInfo& p, bool on) { p.RestrictHelpWebDeploy(on); }},
    {"RestrictResourceWebDeploy", [](LocalPXPolicyInfo& p, bool on) { p.RestrictResourceWebDeploy(on); }},
    {"RestrictLocalizationWebDeploy", [](LocalPXPolicyInfo& p, bool on) { p.RestrictLocalizationWebDeploy(on); }},
    {"RestrictWebLaunch", [](LocalPXPolicyInfo& p, bool on) { p.RestrictWebLaunchMode(on); }},
    {"StrictCertificateTrust", [](LocalPXPolicyInfo& p, bool on) { p.StrictCertTrustMode(on); }},
    {"EnableCRLCheck", [](LocalPXPolicyInfo& p, bool on) { p.EnableCRLCheck(on); }},
    {"OCSPRevocation", [](LocalPXPolicyInfo& p, bool on) { p.EnableOCSPRevocation(on); }},
    {"RestrictIPCToTrustedApps", [](LocalPXPolicyInfo& p, bool on) { p.RestrictIpcToTrustedApps(on); }},
    {"RestrictServerCertStore", [](LocalPXPolicyInfo& p, bool on) { p.SetRestrictServerCertStore(on); }},
};

// Elements that count only inside "UpdatePolicy".
const BoolElement kUpdateElements[] = {
    {"AllowSoftwareUpdatesFromAnyServer", [](LocalPXPolicyInfo& p, bool on) { p.SetSoftwareUpdateLock(on); }},
    {"AllowComplianceModuleUpdatesFromAnyServer",
     [](LocalPXPolicyInfo& p, bool on) { p.SetComplianceModuleSoftwareUpdateLock(on); }},
    {"AllowVPNProfileUpdatesFromAnyServer", [](LocalPXPolicyInfo& p, bool on) { p.SetVPNProfileUpdateLock(on); }},
    {"AllowManagementVPNProfileUpdatesFromAnyServer",
     [](LocalPXPolicyInfo& p, bool on) { p.SetMgmtVPNProfileUpdateLock(on); }},
    {"AllowTrellisProfileUpdatesFromAnyServer",
     [](LocalPXPolicyInfo& p, bool on) { p.SetTrellisProfileUpdateLock(on); }},
    {"AllowServiceProfileUpdatesFromAnyServer",
     [](LocalPXPolicyInfo& p, bool on) { p.SetServiceProfileUpdateLock(on); }},
    {"AllowScriptUpdatesFromAnyServer", [](LocalPXPolicyInfo& p, bool on) { p.SetScriptUpdateLock(on); }},
    {"AllowHelpUpdatesFromAnyServer", [](LocalPXPolicyInfo& p, bool on) { p.SetHelpUpdateLock(on); }},
    {"AllowResourceUpdatesFromAnyServer", [](LocalPXPolicyInfo& p, bool on) { p.SetResourceUpdateLock(on); }},
    {"AllowLocalizationUpdatesFromAnyServer",
     [](LocalPXPolicyInfo& p, bool on) { p.SetLocalizationUpdateLock(on); }},
};

// Exclusion elements and the store bits a "true" adds.
const struct {
    const char* name;
    unsigned int stores;
} kExclusionElements[] = {
    {"ExcludeMacNativeCertStore", LocalPXPolicyInfo::kMacNativeCertStores},
    {"ExcludeWinNativeCertStore", LocalPXPolicyInfo::kWinNativeCertStores},
    {"ExcludePemFileCertStore", LocalPXPolicyInfo::kPemFileCertStores},
    {"ExcludeFirefoxNSSCertStore", LocalPXPolicyInfo::kFirefoxNSSCertStores},
};

// The policy map: abbreviation, element, inside UpdatePolicy, allowed values.
const struct {
    const char* abbreviation;
    const char* element;
    // Has to agree with the reader: an element of kUpdateElements written outside UpdatePolicy
    // would be ignored on loading.
    bool inUpdatePolicy;
    // Empty means that valueIsAllowed accepts whatever is given, as for the two settings that hold
    // lists. The arrays behind these lists live as long as the table because it is
    // brace-initialised in place; rows built in a function and returned would be left with
    // dangling lists.
    std::initializer_list<const char*> allowed;
} kPolicyMap[] = {
    {"fm", "FipsMode", false, {"false", "true"}},
    {"bd", "BypassDownloader", false, {"false", "true"}},
    {"bdl", "BypassDefaultLocalization", false, {"false", "true"}},
    {"rswd", "RestrictScriptWebDeploy", false, {"false", "true"}},
    {"rhwd", "RestrictHelpWebDeploy", false, {"false", "true"}},
    {"rrwd", "RestrictResourceWebDeploy", false, {"false", "true"}},
    {"rlwd", "RestrictLocalizationWebDeploy", false, {"false", "true"}},
    {"rwl", "RestrictWebLaunch", false, {"false", "true"}},
    {"sct", "StrictCertificateTrust", false, {"false", "true"}},
    {"ecc", "EnableCRLCheck", false, {"true", "false"}},
    {"orc", "OCSPRevocation", false, {"false", "true"}},
    {"rita", "RestrictIPCToTrustedApps", false, {"false", "true"}},
    {"rpc", "RestrictPreferenceCaching", false, {}},
    {"rtp", "RestrictTunnelProtocols", false, {"false", "TLS", "IPSec"}},
    {"efn", "ExcludeFirefoxNSSCertStore", false, {"false", "true"}},
    {"epf", "ExcludePemFileCertStore", false, {"false", "true"}},
    {"emn", "ExcludeMacNativeCertStore", false, {"false", "true"}},
    {"ewn", "ExcludeWinNativeCertStore", false, {"false", "true"}},
    {"rsc", "RestrictServerCertStore", false, {"false", "true"}},
    {"upsu", "AllowSoftwareUpdatesFromAnyServer", true, {"true", "false"}},
    {"upcu", "AllowComplianceModuleUpdatesFromAnyServer", true, {"true", "false"}},
    {"upvp", "AllowVPNProfileUpdatesFromAnyServer", true, {"true", "false"}},
    {"upmv", "AllowManagementVPNProfileUpdatesFromAnyServer", true, {"true", "false"}},
    {"upip", "AllowTrellisProfileUpdatesFromAnyServer", true, {"true", "false"}},
    {"upsp", "AllowServiceProfileUpdatesFromAnyServer", true, {"true", "false"}},
    {"upscr", "AllowScriptUpdatesFromAnyServer", true, {"true", "false"}},
    {"uphlp", "AllowHelpUpdatesFromAnyServer", true, {"true", "false"}},
    {"upres", "AllowResourceUpdatesFromAnyServer", true, {"true", "false"}},
    {"uploc", "AllowLocalizationUpdatesFromAnyServer", true, {"true", "false"}},
    {"upal", "AuthorizedServerList", true, {}},
};

// Takes the table by reference so that its size is deduced. Names must match exactly, case
// included; null tells setElementValue to try the next kind of element.
template <size_t N>
const BoolElement* FindBoolElement(const BoolElement (&table)[N], const std::string& name)
{
    for (const auto& element : table) {
        if (name == element.name)
            return &element;
    }
    return nullptr;
}

void WriteElement(QRNSaxWriter& writer, const std::string& name, const std::string& value)
{
    writer.startElement(name, nullptr);
    writer.characters(value);
    writer.endElement(name);
}
} // namespace

XmlLocalPXPolMgr::XmlLocalPXPolMgr() { initializePolicyMap(); }

long XmlLocalPXPolMgr::createSingletonInstance(XmlLocalPXPolMgr*& instance)
{
    // The test and the registration share one lock, so two threads cannot both find the slot free
    // and each create an instance.
    CManualLockGuard guard(sm_instanceLock);
    if (!isFree()) {
        // A second call fails instead of handing out the existing instance, and the caller's
        // pointer is cleared.
        instance = nullptr;
        return XMLLOCALPXPOLMGR_ERROR_ALREADY_INITIALIZED;
    }
    instance = new XmlLocalPXPolMgr();
    registerInstance(instance);
    return 0;
}

void XmlLocalPXPolMgr::initializePolicyMap()
{
    for (const auto& row : kPolicyMap) {
        LocalPolicySetting setting{row.element, row.inUpdatePolicy, {}};
        for (const char* value : row.allowed)
            setting.allowedValues.emplace_back(value);
        // Abbreviations must be unique in the table: emplace keeps the first entry, and a later
        // row with the same key would be dropped without notice.
        m_policyMap.emplace(row.abbreviation, setting);
    }
}

std::string XmlLocalPXPolMgr::GetLibraryVersion() { return HVX_LIBRARY_VERSION; }

long XmlLocalPXPolMgr::getLocalSecurityPolicyDir(std::string& dir) const
{
    CInstanceSmartPtr<CStoragePath> storagePath(CStoragePath::acquireInstance());
    if (storagePath.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return CSTORAGEPATH_ERROR_NO_INSTANCE;
    }
    // The path has to end in a separator, because the file name is joined to it with nothing in
    // between. On failure dir is left as it was.
    dir = storagePath->GetMainPath();
    return 0;
}

// Folds a failure into an empty string, for callers that have no use for the code.
std::string XmlLocalPXPolMgr::getLocalSecurityPolicyDir() const
{
    std::string dir;
    const long rc = getLocalSecurityPolicyDir(dir);
    if (rc != 0) {
        HVX_LOG_ERROR("XmlLocalPXPolMgr::getLocalSecurityPolicyDir", rc);
        return std::string();
    }
    return dir;
}

long XmlLocalPXPolMgr::GetLocalPolicyLocation(std::string& dir, std::string& fileName) const
{
    const long rc = getLocalSecurityPolicyDir(dir);
    if (rc != 0) {
        HVX_LOG_ERROR("XmlLocalPXPolMgr::getLocalSecurityPolicyDir", rc);
        return rc;
    }
    fileName = kPolicyFileName;
    return 0;
}

bool XmlLocalPXPolMgr::LocalPolicyFileExists() const
{
    std::string dir;
    std::string fileName;
    // False also when the directory cannot be found, not just when the file is missing.
    return GetLocalPolicyLocation(dir, fileName) == 0 && fileExists(dir + fileName);
}

LocalPXPolicyInfo XmlLocalPXPolMgr::GetLocalPolicyInfo() const
{
    CManualLockGuard guard(m_lock);
    // The caller gets a copy made under the lock, so a later load does not change it in the
    // caller's hands.
    return m_policy;
}

void XmlLocalPXPolMgr::ResetLocalPolicyInfo()
{
    CManualLockGuard guard(m_lock);
    // Resets the settings only; the FIPS decision, the modified flag and the refused path keep
    // their values.
    m_policy.Reset();
}

bool XmlLocalPXPolMgr::FipsModeModifiedOnDisk() const
{
    CManualLockGuard guard(m_lock);
    // Tells whether the last load that got through its parse found a FIPS setting other than the
    // one in force.
    return m_fipsModifiedOnDisk;
}

std::string XmlLocalPXPolMgr::RefusedPolicyPath() const
{
    CManualLockGuard guard(m_lock);
    return m_refusedPath;
}

long XmlLocalPXPolMgr::LoadLocalPellionPolicy()
{
    CManualLockGuard guard(m_lock);
    // Starting from the defaults keeps a setting that was since removed from the file from
    // surviving a reload.
    m_policy.Reset();
    m_refusedPath.clear();
    std::string dir;
    std::string fileName;
    long rc = GetLocalPolicyLocation(dir, fileName);
    if (rc != 0)
        return rc;
    // Having no policy file is a normal state: the load succeeds and the defaults apply.
    if (!fileExists(dir + fileName))
        return 0;
    // A policy another user could have written is not the machine's: its
    // defaults stand.
    if (!CheckProtectedPath(dir + fileName, false, "local policy")) {
        // Kept for RefusedPolicyPath, so that a refusal can be told from other errors. Each load
        // clears it first, so a path here refers to the latest attempt.
        m_refusedPath = dir + fileName;
        return XMLLOCALPXPOLMGR_ERROR_UNEXPECTED;
    }

    // A parse that broke off may have left its position behind; a stale m_inUpdatePolicy, for one,
    // would make misplaced elements count. The false here also means that a file without FipsMode
    // reads as FIPS off.
    m_fileFipsMode = false;
    m_currentElement.clear();
    m_inAuthorizedServerList = false;
    m_inUpdatePolicy = false;
    XmlParser parser(this, true);
    rc = parser.parseFile(dir + fileName);
    if (rc != 0) {
        HVX_LOG_ERROR("XmlParser::parseFile", rc);
        return rc;
    }

    // The first load to get this far fixes the FIPS mode, and later loads only compare against it.
    // If the first file says true and a reload finds false, the policy still gets true and
    // m_fipsModifiedOnDisk becomes true; a further reload that finds true again sets it back to
    // false. Loads that return earlier decide nothing.
    if (m_fipsDecision == FIPS_UNDECIDED)
        m_fipsDecision = m_fileFipsMode ? FIPS_ENABLED : FIPS_DISABLED;
    const bool fipsEnabled = m_fipsDecision == FIPS_ENABLED;
    m_policy.UseFIPSMode(fipsEnabled);
    m_fipsModifiedOnDisk = m_fileFipsMode != fipsEnabled;
    HVX_LOG_DEBUG('I', "FIPS mode is %s.", fipsEnabled ? "enabled" : "disabled");
    return 0;
}

// Decides which element the coming text and attributes belong to. An empty m_currentElement makes
// setElementValue ignore the text, and that is how misplaced elements are skipped.
void XmlLocalPXPolMgr::addElement(const std::string& name)
{
    m_currentElement.clear();
    if (name == kUpdatePolicy)
        m_inUpdatePolicy = true;
    if (name == kAuthorizedServerList) {
        // A server list outside UpdatePolicy does not raise the flag, so the ServerName elements
        // in it are skipped as well.
        if (m_inUpdatePolicy)
            m_inAuthorizedServerList = true;
        // The list itself does not become the current element: its servers come from the child
        // elements, not from its own text.
        return;
    }
    if (name == kServerName) {
        if (m_inAuthorizedServerList)
            m_currentElement = name;
        return;
    }
    m_currentElement = name;
}

void XmlLocalPXPolMgr::endElement(const std::string& name)
{
    // Keeps text between this end tag and the next start tag from being taken as a second value of
    // the element just closed.
    m_currentElement.clear();
    if (name == kAuthorizedServerList)
        m_inAuthorizedServerList = false;
    else if (name == kUpdatePolicy)
        m_inUpdatePolicy = false;
}

// Routes the text by element name, from the single cases and tables to the exclusions; a name that
// none of them knows has no effect.
void XmlLocalPXPolMgr::setElementValue(const std::string& text)
{
    const std::string& element = m_currentElement;
    if (element.empty())
        return;
    // Only the exact lower-case word turns a setting on; "True" or "1" reads as off. Generated
    // files meet this because valueIsAllowed replaces the caller's spelling with the one in the
    // table.
    const bool isTrue = text == "true";
    if (element == "FipsMode") {
        m_fileFipsMode = isTrue;
    } else if (const BoolElement* setting = FindBoolElement(kBoolElements, element)) {
        setting->set(m_policy, isTrue);
    } else if (const BoolElement* update = FindBoolElement(kUpdateElements, element)) {
        if (m_inUpdatePolicy)
            update->set(m_policy, isTrue);
        else
            HVX_LOG_DEBUG('W', "Local Policy XML structure is incorrect.");
    } else if (element == "RestrictPreferenceCaching") {
        applyRestrictPreferenceCaching(text);
    } else if (element == "RestrictTunnelProtocols") {
        applyRestrictTunnelProtocols(text);
    } else if (element == kServerName) {
        m_policy.AddToAuthorizedServerList(text);
    } else {
        // Only a "true" acts. A "false" does not take back a store that an earlier element
        // excluded.
        for (const auto& exclusion : kExclusionElements) {
            if (element == exclusion.name && isTrue)
                m_policy.ExcludeCertStores(exclusion.stores);
        }
    }
}

void XmlLocalPXPolMgr::applyRestrictPreferenceCaching(const std::string& text)
{
    for (const std::string& piece : CStringUtils::tokenize(text, ',')) {
        int option = 0;
        // Runs through the option names in order; reaching the count means that no name matched.
        while (option < RESTRICT_PREF_CACHING_OPTION_COUNT &&
               piece != LocalPXPolicyInfo::RestrictPrefCachingOptionName(option))
            ++option;
        if (option == RESTRICT_PREF_CACHING_OPTION_COUNT) {
            // An entry not understood must not lift the restrictions around it.
            if (!piece.empty())
                HVX_LOG_DEBUG('W', "Ignoring unknown RestrictPreferenceCaching entry \"%s\"", piece.c_str());
            continue;
        }
        m_policy.RestrictPrefCaching(static_cast<RestrictPrefCachingOption>(option));
        // This option ends the list: entries after it are not looked at.
        if (option == RESTRICT_PREF_CACHING_FALSE)
            break;
    }
}

// "false" must be in lower case, unlike the protocol names. Other text changes nothing, so the
// value from the reset or from an earlier element stays.
void XmlLocalPXPolMgr::applyRestrictTunnelProtocols(const std::string& text)
{
    // Protocol names in any case, so the generator's "TLS" and "IPSec" read back.
    if (text == "false")
        m_policy.RestrictTunnelProtocols(RESTRICT_TUNNEL_PROTOCOL_NONE);
    else if (strcasecmp(text.c_str(), "tls") == 0)
        m_policy.RestrictTunnelProtocols(RESTRICT_TUNNEL_PROTOCOL_TLS);
    else if (strcasecmp(text.c_str(), "ipsec") == 0)
        m_policy.RestrictTunnelProtocols(RESTRICT_TUNNEL_PROTOCOL_IPSEC);
}

void XmlLocalPXPolMgr::addAttribute(const std::string& name, const std::string& value)
{
    // The root is the current element only from its start tag to the next tag, so a pxversion on
    // some other element is ignored.
    if (name != "pxversion" || m_currentElement != kRootElement)
        return;
    m_policy.PXVersion(value);
    const Version fileVersion(value, ".,");
    // Both comparisons must hold. With library 4.5, a file marked 4.6 is warned about; with
    // library 3.1, a file marked 4.0 is newer than the library but not than the baseline, so
    // nothing is logged. The file is applied in either case.
    if (fileVersion.compare(Version(GetLibraryVersion(), ".,")) > 0 &&
        fileVersion.compare(Version(kBaselinePolicyVersion, ".,")) > 0)
        HVX_LOG_DEBUG('W', "The parsed Local Security Policy File version is newer than the current Veltrane Halvex. "
                           "Unexpected behaviors can result.");
}

// Compares without regard to case and, on a match, rewrites value in the table's spelling, so
// "TRUE" becomes "true" and "ipsec" becomes "IPSec". A rejected value is left as given, for the
// caller's warning.
bool XmlLocalPXPolMgr::valueIsAllowed(const LocalPolicySetting& setting, std::string& value) const
{
    if (setting.allowedValues.empty())
        return true;
    for (const std::string& allowed : setting.allowedValues) {
        if (strcasecmp(value.c_str(), allowed.c_str()) == 0) {
            value = allowed;
            return true;
        }
    }
    return false;
}

// Arguments that cannot be used are skipped and do not fail the call; with none left, the file is
// still written with just its root element. True therefore means that a policy file is in place,
// not that all arguments were taken.
bool XmlLocalPXPolMgr::GenerateLocalPolicy(char** arguments, int count, bool overwrite)
{
    if (arguments == nullptr || count < 0) {
        HVX_LOG_DEBUG('E', "Invalid Arguments");
        return false;
    }
    if (!overwrite && LocalPolicyFileExists()) {
        HVX_LOG_DEBUG('W', "Local Security Policy file already exists and therefore will not be generated");
        // Counts as success, though the arguments have not been looked at and the existing file
        // may say something else.
        return true;
    }
    // Two groups, because the second is written inside UpdatePolicy. Both are sorted by element
    // name, so the order in the file does not follow the order of the arguments.
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> updatePolicySettings;
    for (int i = 0; i < count; ++i) {
        if (arguments[i] == nullptr)
            continue;
        const std::string argument = arguments[i];
        const size_t equals = argument.find('=');
        if (equals == std::string::npos) {
            HVX_LOG_DEBUG('W', "ignoring invalid argument %s. Arguments in the form policy_abbreviation=value expected",
                          argument.c_str());
            continue;
        }
        // Splits at the first equals sign, so a value may contain more of them. For "upsu=FALSE"
        // the abbreviation is "upsu", the value becomes "false", and it is stored among the update
        // settings under AllowSoftwareUpdatesFromAnyServer.
        const std::string abbreviation = argument.substr(0, equals);
        std::string value = argument.substr(equals + 1);
        // An empty value has to stop here, because an empty string marks a setting as not yet
        // given in the duplicate test below.
        if (value.empty())
            continue;
        const auto row = m_policyMap.find(abbreviation);
        if (row == m_policyMap.end()) {
            HVX_LOG_DEBUG('W', "ignoring undefined abbreviation %s", abbreviation.c_str());
            continue;
        }
        const LocalPolicySetting& setting = row->second;
        if (!valueIsAllowed(setting, value)) {
            HVX_LOG_DEBUG('W', "%s is not an allowed value for policy %s", value.c_str(),
                          setting.elementName.c_str());
            continue;
        }
        // The lookup creates a missing entry, so it must come after the checks; otherwise a
        // rejected value would leave an empty element in the file.
        std::string& stored = (setting.inUpdatePolicy ? updatePolicySettings : settings)[setting.elementName];
        if (!stored.empty()) {
            HVX_LOG_DEBUG('W', "ignoring duplicate policy arg %s. The first value will be used",
                          setting.elementName.c_str());
            continue;
        }
        stored = value;
    }
    return writeLocalPolicy(settings, updatePolicySettings);
}

bool XmlLocalPXPolMgr::writeLocalPolicy(const std::map<std::string, std::string>& settings,
                                        const std::map<std::string, std::string>& updatePolicySettings) const
{
    const std::string dir = getLocalSecurityPolicyDir();
    QRNSaxWriter writer(dir, kPolicyFileName, kRootElement);
    XmlAttributeList rootAttributes{
        {"xmlns", kSoapEncoding},
        {"xmlns:xsi", kSchemaInstance},
        {"xsi:schemaLocation", std::string(kSoapEncoding) + " PellionLocalPolicy.xsd"},
        {"pxversion", GetLibraryVersion()},
    };
    writer.startDocument(&rootAttributes);
    for (const auto& [element, value] : settings)
        WriteElement(writer, element, value);

    // Without update settings the whole UpdatePolicy element is left out, and with it the
    // commented example.
    if (!updatePolicySettings.empty()) {
        writer.startElement(kUpdatePolicy, nullptr);
        for (const auto& [element, value] : updatePolicySettings) {
            // Plain settings are written as they are; the server list needs one child element per
            // name.
            if (element != kAuthorizedServerList) {
                WriteElement(writer, element, value);
                continue;
            }
            writer.startElement(element, nullptr);
            std::string server;
            // The added semicolon closes the last name, so no extra step is needed after the loop.
            // The value "a,,b" is walked as "a,,b;": the first comma writes a, the second finds
            // nothing collected, and the semicolon writes b.
            for (const char c : value + ";") {
                if (c != ',' && c != ';') {
                    server += c;
                } else if (!server.empty()) {
                    WriteElement(writer, kServerName, server);
                    server.clear();
                }
            }
            writer.characters("\n");
            writer.endElement(element);
        }
        if (updatePolicySettings.count(kAuthorizedServerList) == 0) {
            // A commented-out example of the server list.
            writer.getDocument() += std::string("\n<!--\n<") + kAuthorizedServerList + ">\n\t<" + kServerName + ">" +
                                    kExampleServer + "</" + kServerName + ">\n</" + kAuthorizedServerList + ">\n-->";
        }
        writer.characters("\n");
        // Closes the element only after the example has been added, so that the example sits
        // inside UpdatePolicy, the one place where a server list counts once uncommented.
        writer.endElement(kUpdatePolicy);
    }
    writer.endDocument();

    const long rc = writer.writeDocument();
    if (rc != 0) {
        HVX_LOG_ERROR("QRNSaxWriter::writeDocument", rc);
        return false;
    }
    return true;
}
