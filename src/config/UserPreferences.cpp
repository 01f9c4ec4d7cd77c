/*
 * Loads one scope's preference file, tracks changes to it in memory and writes it back. Automatic
 * values live in members with their last stored copies in m_storedValues and m_storedLists;
 * controllable preferences live in a pending and a stored tree. Each of the two store methods
 * writes the pending half of its own kind beside the stored half of the other, and both do nothing
 * unless m_updated is set. m_lock guards this state and is taken again by nested calls, so it must
 * be re-entrant. Parses of settled files are shared between objects through a process-wide map.
 */
#include "config/UserPreferences.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "config/CStoragePath.h"
#include "config/LocalPXPolicyInfo.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "config/QRNSaxWriter.h"
#include "config/XmlParser.h"
#include "config/XmlPrefMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/FileTests.h"
#include "platform/PosixFile.h"

namespace {
// The user's file may hold user names and thumbprints: only the user reads it.
constexpr mode_t kUserFileMode = 0600;
// Everyone may read the global file, but only its owner may write it.
constexpr mode_t kGlobalFileMode = 0644;
// Far above any real preference file; a larger file is not read.
constexpr size_t kMaxPreferenceFileSize = 16u << 20;
// The files whose last parse is kept: the global file and a few users'.
constexpr size_t kMaxRememberedFiles = 8;
// A file's times have the file system's granularity (up to whole seconds): a
// rewrite in the same tick, of the same size, would keep its identity. Only a
// file that has stood unchanged this many seconds is remembered.
constexpr time_t kSettledSeconds = 2;

// The later of the two times counts, because a modification time can be set back while the change
// time then moves forward. A file changed at second 100 is not settled at 101 but is at 102; a
// time in the future never counts as settled.
bool HasSettled(const FileIdentity& identity)
{
    const time_t changed = std::max(identity.info.st_mtim.tv_sec, identity.info.st_ctim.tv_sec);
    return std::time(nullptr) - changed >= kSettledSeconds;
}
} // namespace

// A file as stat saw it just before it was read, and what its parse left.
struct UserPreferences::FileState {
    // An entry is used only while this still equals the identity taken at the next load.
    FileIdentity identity;
    std::map<std::string, std::string> values;
    std::list<std::string> thumbprints;
    // Objects copy from this tree and never share it, since each one edits its own pending tree.
    std::unique_ptr<PreferenceInfo> tree;
};

// Every load makes new file objects; an unchanged file is not read and
// parsed again for each of them.
struct UserPreferences::RememberedFiles {
    // Guards byPath for all objects. It is taken while the loading object's m_lock is already
    // held, so keep that order: taking another object's m_lock under it could deadlock.
    std::mutex lock;
    std::map<std::string, FileState> byPath;
};

// The static is built on the first call, which C++ makes thread-safe, so it does not depend on the
// initialization order of other files.
UserPreferences::RememberedFiles& UserPreferences::remembered()
{
    static RememberedFiles files;
    return files;
}

// The names that pendingValues uses as keys are also the element names writeFile puts in the file,
// so changing one changes the file format as well as the lookup.
const std::string UserPreferences::DefaultUser = "DefaultUser";
const std::string UserPreferences::DefaultSecondUser = "DefaultSecondUser";
const std::string UserPreferences::DefaultHost = "DefaultHost";
const std::string UserPreferences::DefaultHostName = "DefaultHostName";
const std::string UserPreferences::DefaultHostAddress = "DefaultHostAddress";
const std::string UserPreferences::DefaultGroup = "DefaultGroup";
const std::string UserPreferences::ProxyHost = "ProxyHost";
const std::string UserPreferences::ProxyPort = "ProxyPort";
const std::string UserPreferences::SDITokenType = "SDITokenType";
// A value rather than an element name: it must match the key for SDI_TOKEN_NONE in m_tokenKinds.
const std::string UserPreferences::NoSDIToken = "none";
const std::string UserPreferences::MultiClientCertThumbprintEntry = "Thumbprint";
const std::string UserPreferences::HeadendSelectionCache = "HeadendSelectionCache";
const std::string UserPreferences::PellionPreferences = "PellionPreferences";
const std::string UserPreferences::ClientCertThumbprint = "ClientCertificateThumbprint";
const std::string UserPreferences::MultiClientCertThumbprints = "MultipleClientCertificateThumbprints";
const std::string UserPreferences::ServerCertThumbprint = "ServerCertificateThumbprint";
const std::string UserPreferences::ControllablePreferences = "ControllablePreferences";
const std::string UserPreferences::TrueString = "true";
const std::string UserPreferences::FalseString = "false";
const std::string UserPreferences::GroupList = "group_list";

// For a scope other than user or global, both the file name and the folder stay empty: nothing is
// loaded, and writeFile refuses to write. The object can still be used in memory.
UserPreferences::UserPreferences(PreferenceScope scope, const std::vector<bool>& restrictions, const std::string& user)
    : m_sdiTokenType(NoSDIToken), m_scope(scope),
      m_tokenKinds{{"none", SDI_TOKEN_NONE}, {"hardware", SDI_TOKEN_HARDWARE}, {"software", SDI_TOKEN_SOFTWARE}},
      m_restrictions(restrictions)
{
    if (scope == PREF_SCOPE_USER)
        m_fileName = ".pellion";
    else if (scope == PREF_SCOPE_GLOBAL)
        m_fileName = ".pellion_global";

    // When neither place has a file, m_folder keeps the current place, and the first write goes
    // there.
    m_folder = getPreferenceDir(scope, user, false);
    // A file still at the legacy place is read and later written in place.
    if (!m_folder.empty() && !fileExists(m_folder + m_fileName)) {
        const std::string legacy = getPreferenceDir(scope, user, true);
        if (!legacy.empty() && fileExists(legacy + m_fileName))
            m_folder = legacy;
    }

    // Both trees must exist before loadPreferences, which inspects the pending one and copies
    // between them.
    m_storedTree = new PreferenceInfo();
    m_storedTree->setPreferencesType(scope);
    m_pendingTree = new PreferenceInfo();
    m_pendingTree->setPreferencesType(scope);
    backupAutomaticPreferences(); // nothing stored yet: the stored copy is the empty one

    if (!m_folder.empty())
        loadPreferences();
    else
        HVX_LOG_RC('W', "UserPreferences::getPreferenceDir", GLOBAL_ERROR_UNEXPECTED, "Preferences directory not found");
}

UserPreferences::~UserPreferences()
{
    // The trees are owned here, so a pointer from getPendingPreferences is invalid after this.
    delete m_storedTree;
    delete m_pendingTree;
}

// Returns the folder for the scope, or an empty string when there is no usable one. Callers append
// the file name directly, so a path must come with its trailing separator.
std::string UserPreferences::getPreferenceDir(PreferenceScope scope, const std::string& user, bool legacy)
{
    if (scope != PREF_SCOPE_USER && scope != PREF_SCOPE_GLOBAL) {
        HVX_LOG_DEBUG('E', "Unsupported preference scope while getting directory");
        return std::string();
    }
    CInstanceSmartPtr<CStoragePath> paths(CStoragePath::acquireInstance());
    if (paths.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return std::string();
    }
    std::string folder = paths->GetPreferencePath(scope == PREF_SCOPE_USER, PREFERENCE_SUBPATH_VPN, user, legacy);
    // A user without a home gives a relative path: the file would land in
    // whatever folder the process runs in.
    if (folder.empty() || folder[0] != '/')
        return std::string();
    return folder;
}

// An unreadable file, a failed read and a file over the limit of 16 MiB (16u << 20 bytes) all give
// an empty string, which loadPreferences treats as nothing to load.
std::string UserPreferences::getPreferenceXml(const std::string& path)
{
    if (!fileIsReadable(path))
        return std::string();
    // Read as it stands: line breaks inside values are part of them.
    std::string text;
    if (ReadWholeFile(path, text, kMaxPreferenceFileSize) != 0) {
        HVX_LOG_DEBUG('E', "Error reading file %s.", path.c_str());
        return std::string();
    }
    return text;
}

// Fills the object from its file, either by copying a remembered parse or by parsing the text.
// Afterwards pending and stored state are equal and m_updated is false. A missing or empty file
// leaves the state as it was.
void UserPreferences::loadPreferences()
{
    CManualLockGuard guard(m_lock);
    const std::string path = m_folder + m_fileName;
    // Taken before the read: a file changed while it is read differs next time.
    FileState file{FileIdentity::Of(path, true), {}, {}, nullptr};
    if (!file.identity.exists)
        return;
    // Only a new object takes a remembered parse: the state it restores is
    // what a parse leaves in one.
    const bool fresh = m_pendingTree->getAllPreferences().empty() && !m_updated;
    // Readability is tested even though no read may follow: otherwise a remembered parse would
    // hand out the contents of a file this process can no longer read.
    if (fresh && fileIsReadable(path) && restoreParsed(file))
        return;
    const std::string text = getPreferenceXml(path);
    if (text.empty())
        return;
    // Counts what the parse could not take in, such as a rejected preference or an unknown token
    // kind. It starts from zero so that earlier calls do not count against this file.
    m_parseReports = 0;
    XmlPrefMgr reader(*this);
    XmlParser parser(&reader, true);
    const long result = parser.parseXml(text);
    // Returning before the backup keeps a failed parse out of the stored values, the stored tree
    // and the remembered files.
    if (result != 0) {
        HVX_LOG_RC('E', "loadPreferences", GLOBAL_ERROR_UNEXPECTED, "%s", path.c_str());
        return;
    }
    // The reader hands over the cache only here, after the parse. It must be set before the backup
    // below, or it would be missing from the stored values.
    std::string cache;
    if (reader.getHeadendSelectionCache(cache))
        setAHSCacheXML(cache);
    backupAutomaticPreferences();
    m_storedTree->deepCopy(*m_pendingTree);
    // The setters may have raised the flag during the parse. Left set, it would make the next
    // store rewrite a file that was only read.
    m_updated = false;
    // Remembers only a complete parse into a new object of a file that has settled. If anything
    // was reported, the next load parses the file again instead of copying an incomplete result.
    if (fresh && m_parseReports == 0 && HasSettled(file.identity))
        rememberParsed(file);
}

// Takes over a remembered parse if the file's identity is unchanged; otherwise returns false and
// changes nothing. The caller holds m_lock and has checked that this object is new, since its
// values and trees are overwritten.
bool UserPreferences::restoreParsed(const FileState& file)
{
    RememberedFiles& files = remembered();
    std::lock_guard<std::mutex> guard(files.lock);
    const auto found = files.byPath.find(file.identity.path);
    if (found == files.byPath.end() || !(found->second.identity == file.identity))
        return false;
    m_storedValues = found->second.values;
    m_storedLists[MultiClientCertThumbprints] = found->second.thumbprints;
    // Copies the stored values just set into the pending members and clears m_updated. The trees
    // are not part of that and are copied separately.
    clearPendingPreferences();
    m_pendingTree->deepCopy(*found->second.tree);
    m_storedTree->deepCopy(*found->second.tree);
    return true;
}

// Must follow the backup and tree copy in loadPreferences, because it takes the stored side as the
// result of the parse.
void UserPreferences::rememberParsed(const FileState& file)
{
    // The copies, including the whole tree, are made before the shared lock is taken, which keeps
    // the time under it short.
    FileState parsed{file.identity, m_storedValues, m_storedLists[MultiClientCertThumbprints],
                     std::make_unique<PreferenceInfo>(*m_storedTree)};
    RememberedFiles& files = remembered();
    std::lock_guard<std::mutex> guard(files.lock);
    // A full map is emptied rather than trimmed: with eight files remembered, a ninth path leaves
    // only itself. A path already present just replaces its entry and costs the others nothing.
    if (files.byPath.size() >= kMaxRememberedFiles && files.byPath.count(file.identity.path) == 0)
        files.byPath.clear();
    files.byPath[file.identity.path] = std::move(parsed);
}

// An option beyond the end of the list counts as not restricted, so an empty list restricts
// nothing.
bool UserPreferences::isRestricted(int option) const
{
    return option >= 0 && static_cast<size_t>(option) < m_restrictions.size() && m_restrictions[option];
}

// Must agree with the tests in writeFile: a kind reported here has to be one that writeFile leaves
// out, or the rewrite forced by the setters would not remove the value.
bool UserPreferences::isWithheld(Withheld kind) const
{
    if (isRestricted(RESTRICT_PREF_CACHING_ALL))
        return true;
    switch (kind) {
    case WITHHELD_USER_NAMES:
        return isRestricted(RESTRICT_PREF_CACHING_CREDENTIALS) ||
               isRestricted(RESTRICT_PREF_CACHING_CREDENTIALS_AND_THUMBPRINTS);
    case WITHHELD_THUMBPRINTS:
        return isRestricted(RESTRICT_PREF_CACHING_THUMBPRINTS) ||
               isRestricted(RESTRICT_PREF_CACHING_CREDENTIALS_AND_THUMBPRINTS);
    case WITHHELD_CACHE:
        return isRestricted(RESTRICT_PREF_CACHING_AUTOMATIC_SERVER_SELECTION);
    case WITHHELD_OTHER:
        break;
    }
    return false;
}

// Common path of the automatic setters; pending is the member to change. It only changes memory
// and marks the object for the next store.
void UserPreferences::setAutomaticValue(std::string& pending, const std::string& value, Withheld kind)
{
    CManualLockGuard guard(m_lock);
    // A withheld value must be erased from the file even if it is unchanged.
    if (isWithheld(kind) && !value.empty())
        m_updated = true;
    // An equal value leaves m_updated as it is, so setting the same host again does not by itself
    // cause a write.
    if (pending == value)
        return;
    pending = value;
    m_updated = true;
}

// Takes no lock, so the caller must hold m_lock. A new automatic value has to be added here, in
// clearPendingPreferences and in writeFile, or it is lost on one of those paths. The thumbprint
// list is not included, as it does not fit a map of single strings.
std::map<std::string, std::string> UserPreferences::pendingValues() const
{
    return {{DefaultUser, m_defaultUser},
            {DefaultSecondUser, m_defaultSecondUser},
            {DefaultHostName, m_defaultHostName},
            {DefaultHostAddress, m_defaultHostAddress},
            {DefaultGroup, m_defaultGroup},
            {ProxyHost, m_proxyHost},
            {ProxyPort, m_proxyPort},
            {SDITokenType, m_sdiTokenType},
            {ClientCertThumbprint, m_clientCertThumbprint},
            {ServerCertThumbprint, m_serverCertThumbprint},
            {HeadendSelectionCache, m_ahsCacheXML}};
}

// Makes the current automatic values the ones that clearPendingPreferences returns to and
// storeControllablePreferences writes.
void UserPreferences::backupAutomaticPreferences()
{
    CManualLockGuard guard(m_lock);
    m_storedValues = pendingValues();
    m_storedLists[MultiClientCertThumbprints] = m_multiClientCertThumbprints;
}

// Returns the automatic values to their last stored state. A name missing from the map reads as
// empty, because operator[] adds an empty entry for it.
void UserPreferences::clearPendingPreferences()
{
    CManualLockGuard guard(m_lock);
    m_defaultUser = m_storedValues[DefaultUser];
    m_defaultSecondUser = m_storedValues[DefaultSecondUser];
    m_defaultHostName = m_storedValues[DefaultHostName];
    m_defaultHostAddress = m_storedValues[DefaultHostAddress];
    m_defaultGroup = m_storedValues[DefaultGroup];
    m_proxyHost = m_storedValues[ProxyHost];
    m_proxyPort = m_storedValues[ProxyPort];
    // Looked up with find because a missing token type must read as "none", not as an empty
    // string.
    const auto token = m_storedValues.find(SDITokenType);
    m_sdiTokenType = token != m_storedValues.end() ? token->second : NoSDIToken;
    m_clientCertThumbprint = m_storedValues[ClientCertThumbprint];
    m_serverCertThumbprint = m_storedValues[ServerCertThumbprint];
    m_ahsCacheXML = m_storedValues[HeadendSelectionCache];
    m_multiClientCertThumbprints = m_storedLists[MultiClientCertThumbprints];
    m_updated = false;
}

// Writes the arguments rather than the members, which lets each store method combine pending and
// stored state. Restrictions are applied here, at the last step, so withheld values remain
// available in memory. Returns false if there is no place to write or the write fails.
bool UserPreferences::writeFile(const std::map<std::string, std::string>& values,
                                const std::list<std::string>& thumbprints, const PreferenceInfo& tree)
{
    if (m_folder.empty() || m_fileName.empty()) {
        HVX_LOG_RC('E', "UserPreferences::getPreferenceDir", GLOBAL_ERROR_UNEXPECTED,
                   "Preferences directory not found");
        return false;
    }
    // A name missing from the map gives an empty string and so an empty element.
    auto value = [&values](const std::string& name) {
        const auto found = values.find(name);
        return found != values.end() ? found->second : std::string();
    };
    // The writer builds the document in memory; the disk is not touched until writeDocument.
    QRNSaxWriter writer(m_folder, m_fileName, PellionPreferences);
    writer.setFileProtection(m_scope == PREF_SCOPE_USER ? kUserFileMode : kGlobalFileMode);
    writer.startDocument(nullptr);
    if (isRestricted(RESTRICT_PREF_CACHING_ALL)) {
        HVX_LOG_DEBUG('I', "Local policy setting restricts caching preference information.");
    } else {
        // The combined restriction is tested first, so it logs one message and skips both groups.
        // The two single restrictions are independent of each other and may both apply.
        if (isRestricted(RESTRICT_PREF_CACHING_CREDENTIALS_AND_THUMBPRINTS)) {
            HVX_LOG_DEBUG('I', "Local policy setting restricts caching user names, certificates thumbprint "
                               "preference information.");
        } else {
            if (isRestricted(RESTRICT_PREF_CACHING_CREDENTIALS)) {
                HVX_LOG_DEBUG('I', "Local policy setting restricts caching user names preference information.");
            } else {
                StoreAttribute(&writer, DefaultUser, value(DefaultUser));
                StoreAttribute(&writer, DefaultSecondUser, value(DefaultSecondUser));
            }
            if (isRestricted(RESTRICT_PREF_CACHING_THUMBPRINTS)) {
                HVX_LOG_DEBUG('I', "Local policy setting restricts caching certificates thumbprint preference "
                                   "information.");
            } else {
                StoreAttribute(&writer, ClientCertThumbprint, value(ClientCertThumbprint));
                // The list gets an element of its own with one Thumbprint child per entry, and it
                // is written even when the list is empty.
                writer.startElement(MultiClientCertThumbprints, nullptr);
                for (const auto& thumbprint : thumbprints)
                    StoreAttribute(&writer, MultiClientCertThumbprintEntry, thumbprint);
                writer.endElement(MultiClientCertThumbprints);
                StoreAttribute(&writer, ServerCertThumbprint, value(ServerCertThumbprint));
            }
        }
        // Only the restriction on all caching holds these back. Empty values are written as empty
        // elements, unlike the cache below, which is left out when empty.
        for (const auto* name : {&DefaultHostName, &DefaultHostAddress, &DefaultGroup, &ProxyHost, &ProxyPort,
                                 &SDITokenType})
            StoreAttribute(&writer, *name, value(*name));
        if (isRestricted(RESTRICT_PREF_CACHING_AUTOMATIC_SERVER_SELECTION))
            HVX_LOG_DEBUG('I', "Local policy setting restricts caching automatic headend selection information.");
        else if (!value(HeadendSelectionCache).empty())
            StoreAttribute(&writer, HeadendSelectionCache, value(HeadendSelectionCache));
    }
    // Written under every restriction, including the one on all caching, which covers only the
    // automatic values above.
    writer.startElement(ControllablePreferences, nullptr);
    for (Preference* node : tree.getListPreferences())
        StoreControllablePreference(&writer, node);
    writer.endElement(ControllablePreferences);
    writer.endDocument();
    const long result = writer.writeDocument();
    if (result != 0)
        HVX_LOG_RC('E', "QRNSaxWriter::writeDocument", result, "Write of user preferences failed.");
    return result == 0;
}

// Writes the automatic values as they are now beside the stored tree. If the user name was changed
// and a controllable preference edited, the file gets the new name but the old preference.
void UserPreferences::storeAutomaticPreferences()
{
    CManualLockGuard guard(m_lock);
    if (!m_updated)
        return;
    writeFile(pendingValues(), m_multiClientCertThumbprints, *m_storedTree);
    backupAutomaticPreferences();
}

// The counterpart for controllable preferences: writes the pending tree and keeps unsaved
// automatic changes, apart from the two named below, out of the file. Having nothing to write
// counts as success.
bool UserPreferences::storeControllablePreferences()
{
    CManualLockGuard guard(m_lock);
    if (!m_updated)
        return true;
    // The automatic values as last stored, except the server thumbprint and the
    // cache, which are written as they are now.
    std::map<std::string, std::string> values = m_storedValues;
    values[ServerCertThumbprint] = m_serverCertThumbprint;
    values[HeadendSelectionCache] = m_ahsCacheXML;
    if (!writeFile(values, m_storedLists[MultiClientCertThumbprints], *m_pendingTree)) {
        HVX_LOG_RC('E', "UserPreferences::storePreferences", GLOBAL_ERROR_UNEXPECTED,
                   "Write of user preferences failed.");
        return false;
    }
    // Copied only after a successful write. After a failure the stored tree still holds the old
    // preferences and m_updated stays set, so a later call tries again.
    m_storedTree->deepCopy(*m_pendingTree);
    return true;
}

// Writes a preference and, by recursion, everything below it. The node's own value comes right
// after its start tag and before its children, and the end tag comes last, which keeps the
// writer's calls balanced.
void UserPreferences::StoreControllablePreference(SaxWriterIfc* writer, Preference* node)
{
    if (writer == nullptr || node == nullptr)
        return;
    const std::string name = PreferenceBase::getPreferenceNameFromId(node->getPreferenceId());
    writer->startElement(name, nullptr);
    writer->characters(node->getPreferenceValue());
    for (Preference* child : node->getChildren())
        StoreControllablePreference(writer, child);
    writer->endElement(name);
}

// Produces an element with the value as its text, not an XML attribute. An empty value still gives
// the element.
void UserPreferences::StoreAttribute(SaxWriterIfc* writer, const std::string& name, const std::string& value)
{
    if (writer == nullptr)
        return;
    writer->startElement(name, nullptr);
    writer->characters(value);
    writer->endElement(name);
}

// Changes only the pending tree; the file follows with storeControllablePreferences. A refused
// preference leaves m_updated alone and is counted, which during a load keeps the parse from being
// remembered.
void UserPreferences::setControllablePreference(const std::string& name, const std::string& value,
                                                std::map<std::string, std::string>& attributes,
                                                const std::string& parentName)
{
    CManualLockGuard guard(m_lock);
    if (m_pendingTree->addNewPreference(name, value, attributes, parentName))
        m_updated = true;
    else
        ++m_parseReports;
}

// The tree remains owned by this object: callers must not delete it or keep the pointer beyond the
// object's life.
PreferenceInfo* UserPreferences::getPendingPreferences()
{
    CManualLockGuard guard(m_lock);
    return m_pendingTree;
}

bool UserPreferences::hasUpdates()
{
    CManualLockGuard guard(m_lock);
    return m_updated;
}

// Lets a caller set or clear the flag that both store methods test before writing.
void UserPreferences::hasUpdates(bool updated)
{
    CManualLockGuard guard(m_lock);
    m_updated = updated;
}

// Generates a getter and setter pair. The getter returns a copy made under the lock, so the result
// stays valid when another thread sets the value; the setter leaves locking and change detection
// to setAutomaticValue.
#define HVX_AUTOMATIC_VALUE(Name, member, withheld)                       \
    std::string UserPreferences::get##Name()                              \
    {                                                                     \
        CManualLockGuard guard(m_lock);                                   \
        return member;                                                    \
    }                                                                     \
    void UserPreferences::set##Name(const std::string& value) { setAutomaticValue(member, value, withheld); }

// The last argument must name the group under which writeFile omits the value. WITHHELD_OTHER is
// for values that only the restriction on all caching removes.
HVX_AUTOMATIC_VALUE(DefaultUser, m_defaultUser, WITHHELD_USER_NAMES)
HVX_AUTOMATIC_VALUE(DefaultSecondUser, m_defaultSecondUser, WITHHELD_USER_NAMES)
HVX_AUTOMATIC_VALUE(DefaultHostName, m_defaultHostName, WITHHELD_OTHER)
HVX_AUTOMATIC_VALUE(DefaultHostAddress, m_defaultHostAddress, WITHHELD_OTHER)
HVX_AUTOMATIC_VALUE(DefaultGroup, m_defaultGroup, WITHHELD_OTHER)
HVX_AUTOMATIC_VALUE(ProxyHost, m_proxyHost, WITHHELD_OTHER)
HVX_AUTOMATIC_VALUE(ProxyPort, m_proxyPort, WITHHELD_OTHER)
HVX_AUTOMATIC_VALUE(ClientCertThumbprint, m_clientCertThumbprint, WITHHELD_THUMBPRINTS)
HVX_AUTOMATIC_VALUE(ServerCertThumbprint, m_serverCertThumbprint, WITHHELD_THUMBPRINTS)
HVX_AUTOMATIC_VALUE(AHSCacheXML, m_ahsCacheXML, WITHHELD_CACHE)
#undef HVX_AUTOMATIC_VALUE

bool UserPreferences::hasClientCertThumbprint() { return !getClientCertThumbprint().empty(); }

bool UserPreferences::hasServerCertThumbprint() { return !getServerCertThumbprint().empty(); }

::SDITokenType UserPreferences::getSDITokenType()
{
    CManualLockGuard guard(m_lock);
    // Text that is not a known kind reads as no token, without the log entry and report that
    // convertSDITokenType makes.
    const auto found = m_tokenKinds.find(m_sdiTokenType);
    return found != m_tokenKinds.end() ? found->second : SDI_TOKEN_NONE;
}

// The leading :: is needed because the class's string constant SDITokenType hides the global type
// of that name.
void UserPreferences::setSDITokenType(::SDITokenType type)
{
    CManualLockGuard guard(m_lock);
    setAutomaticValue(m_sdiTokenType, convertSDITokenType(type), WITHHELD_OTHER);
}

std::list<std::string> UserPreferences::getMultiClientCertThumbprints()
{
    CManualLockGuard guard(m_lock);
    return m_multiClientCertThumbprints;
}

bool UserPreferences::hasMultiClientCertThumbprints() { return !getMultiClientCertThumbprints().empty(); }

// Follows the same rules as setAutomaticValue, but for a list: a withheld list that is not empty
// forces a write even when unchanged, so that the file loses it.
void UserPreferences::setMultiClientCertThumbprints(const std::list<std::string>& thumbprints)
{
    CManualLockGuard guard(m_lock);
    if (isWithheld(WITHHELD_THUMBPRINTS) && !thumbprints.empty())
        m_updated = true;
    if (thumbprints == m_multiClientCertThumbprints)
        return;
    m_multiClientCertThumbprints = thumbprints;
    m_updated = true;
}

// Access by id reaches only the server selection cache; another id is logged and gives an empty
// string.
std::string UserPreferences::getAutomaticPreferenceValue(AutoPreferenceId id)
{
    if (id == AUTO_PREF_AHS_CACHE)
        return getAHSCacheXML();
    HVX_LOG_RC('E', "UserPreferences::getAutomaticPreferenceValue", GLOBAL_ERROR_UNEXPECTED,
               "Unknown automatic preference %u", static_cast<unsigned>(id));
    return std::string();
}

// Returns 0 once the cache is set. An unknown id changes nothing and returns
// GLOBAL_ERROR_UNEXPECTED.
long UserPreferences::setAutomaticPreferenceValue(AutoPreferenceId id, const std::string& value)
{
    if (id == AUTO_PREF_AHS_CACHE) {
        setAHSCacheXML(value);
        return 0;
    }
    HVX_LOG_RC('E', "UserPreferences::setAutomaticPreferenceValue", GLOBAL_ERROR_UNEXPECTED,
               "Unknown automatic preference %u", static_cast<unsigned>(id));
    return GLOBAL_ERROR_UNEXPECTED;
}

::SDITokenType UserPreferences::convertSDITokenType(const std::string& text)
{
    // An empty text simply means no token: it is neither logged nor counted, so a file with an
    // empty token element can still be remembered.
    if (text.empty())
        return SDI_TOKEN_NONE;
    const auto found = m_tokenKinds.find(text);
    if (found != m_tokenKinds.end())
        return found->second;
    // Counting the unknown text keeps a file that contains it from being remembered.
    ++m_parseReports;
    HVX_LOG_RC('E', "UserPreferences::convertSDITokenType", GLOBAL_ERROR_UNEXPECTED, "Invalid sdi token - %s",
               text.c_str());
    return SDI_TOKEN_NONE;
}

std::string UserPreferences::convertSDITokenType(::SDITokenType type)
{
    // The map is keyed by text, so the reverse lookup walks it: SDI_TOKEN_SOFTWARE gives
    // "software". A type without an entry is counted, logged and turned into "none".
    for (const auto& kind : m_tokenKinds) {
        if (kind.second == type)
            return kind.first;
    }
    ++m_parseReports;
    HVX_LOG_RC('E', "UserPreferences::convertSDITokenType", GLOBAL_ERROR_UNEXPECTED, "Invalid sdi type - %u",
               static_cast<unsigned>(type));
    return NoSDIToken;
}
