#pragma once
#include <sys/types.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "config/PreferenceBase.h"
#include "foundation/CManualLock.h"

class Preference;
class PreferenceInfo;
class SaxWriterIfc;

// The kind of software token in use.
enum SDITokenType : uint32_t {
    SDI_TOKEN_NONE = 0,
    SDI_TOKEN_HARDWARE = 1,
    SDI_TOKEN_SOFTWARE = 2,
};

// The automatic values reached through the generic accessors.
enum AutoPreferenceId : uint32_t {
    AUTO_PREF_AHS_CACHE = 0, // the headend-selection cache
};

// One preference file: the user's {home}.vpn/.pellion (or the legacy
// {home}.pellion) or the global {root}vpn/.pellion_global. It holds what the
// system remembers by itself (automatic values) and the preferences the user
// changed (a preference tree), each with a pending and a stored copy. Read at
// construction; written, as a whole and atomically, on request. Every
// operation takes the file's recursive lock.
class UserPreferences {
public:
    // Element names of the file.
    static const std::string DefaultUser;
    static const std::string DefaultSecondUser;
    static const std::string DefaultHost; // the older name of DefaultHostName, still read
    static const std::string DefaultHostName;
    static const std::string DefaultHostAddress;
    static const std::string DefaultGroup;
    static const std::string ProxyHost;
    static const std::string ProxyPort;
    static const std::string SDITokenType;
    static const std::string NoSDIToken;
    static const std::string MultiClientCertThumbprintEntry;
    static const std::string HeadendSelectionCache;
    static const std::string PellionPreferences; // the root
    static const std::string ClientCertThumbprint;
    static const std::string MultiClientCertThumbprints;
    static const std::string ServerCertThumbprint;
    static const std::string ControllablePreferences;
    static const std::string TrueString;
    static const std::string FalseString;
    static const std::string GroupList;

    // restrictions: flag i set when local policy option i of
    // RestrictPreferenceCaching is in force. user names the home the user file
    // lives in (empty: the current user); the global file ignores it.
    UserPreferences(PreferenceScope scope, const std::vector<bool>& restrictions, const std::string& user);
    UserPreferences(const UserPreferences&) = delete;
    UserPreferences& operator=(const UserPreferences&) = delete;
    virtual ~UserPreferences();

    // The folder (ending in "/") of the file of scope; empty when none.
    static std::string getPreferenceDir(PreferenceScope scope, const std::string& user, bool legacy);

    void loadPreferences();
    // The file's text; empty when it cannot be read.
    std::string getPreferenceXml(const std::string& path);
    // Writes the pending automatic values with the stored preference tree.
    void storeAutomaticPreferences();
    // Writes the stored automatic values (the server thumbprint and the cache
    // pending) with the pending preference tree; false when the write failed.
    bool storeControllablePreferences();
    static void StoreControllablePreference(SaxWriterIfc* writer, Preference* node);
    static void StoreAttribute(SaxWriterIfc* writer, const std::string& name, const std::string& value);

    // Adds the preference to the pending tree (options unused).
    void setControllablePreference(const std::string& name, const std::string& value,
                                   std::map<std::string, std::string>& attributes, const std::string& parentName);
    // The pending tree; it belongs to this file and is used under its lock
    // or its holder's.
    PreferenceInfo* getPendingPreferences();

    void backupAutomaticPreferences();
    // Drops pending automatic changes; the trees are not touched.
    void clearPendingPreferences();
    bool hasUpdates();
    void hasUpdates(bool updated);

    std::string getDefaultUser();
    void setDefaultUser(const std::string& value);
    std::string getDefaultSecondUser();
    void setDefaultSecondUser(const std::string& value);
    std::string getDefaultHostName();
    void setDefaultHostName(const std::string& value);
    std::string getDefaultHostAddress();
    void setDefaultHostAddress(const std::string& value);
    std::string getDefaultGroup();
    void setDefaultGroup(const std::string& value);
    std::string getProxyHost();
    void setProxyHost(const std::string& value);
    std::string getProxyPort();
    void setProxyPort(const std::string& value);
    ::SDITokenType getSDITokenType();
    void setSDITokenType(::SDITokenType type);
    std::string getClientCertThumbprint();
    bool hasClientCertThumbprint();
    void setClientCertThumbprint(const std::string& value);
    std::list<std::string> getMultiClientCertThumbprints();
    bool hasMultiClientCertThumbprints();
    void setMultiClientCertThumbprints(const std::list<std::string>& thumbprints);
    std::string getServerCertThumbprint();
    bool hasServerCertThumbprint();
    void setServerCertThumbprint(const std::string& value);
    std::string getAHSCacheXML();
    void setAHSCacheXML(const std::string& value);

    std::string getAutomaticPreferenceValue(AutoPreferenceId id);
    long setAutomaticPreferenceValue(AutoPreferenceId id, const std::string& value);

    ::SDITokenType convertSDITokenType(const std::string& text);
    std::string convertSDITokenType(::SDITokenType type);

private:
    friend class XmlPrefMgr;
    struct FileState;
    struct RememberedFiles;
    static RememberedFiles& remembered();

    // Which restriction options withhold a value.
    enum Withheld { WITHHELD_USER_NAMES, WITHHELD_THUMBPRINTS, WITHHELD_CACHE, WITHHELD_OTHER };

    bool isWithheld(Withheld kind) const;
    bool isRestricted(int option) const;
    void setAutomaticValue(std::string& pending, const std::string& value, Withheld kind);
    // The document of the two stores; automatic values from the given maps.
    bool writeFile(const std::map<std::string, std::string>& values,
                   const std::list<std::string>& thumbprints, const PreferenceInfo& tree);
    std::map<std::string, std::string> pendingValues() const;
    // The state a parse of the file left, taken from the last parse of the
    // same file when it has not changed since; false when there is none.
    bool restoreParsed(const FileState& file);
    void rememberParsed(const FileState& file);

    bool m_updated = false;
    std::string m_defaultUser;
    std::string m_defaultSecondUser;
    std::string m_defaultHostName;
    std::string m_defaultHostAddress;
    std::string m_defaultGroup;
    std::string m_proxyHost;
    std::string m_proxyPort;
    std::string m_sdiTokenType;
    std::string m_clientCertThumbprint;
    std::string m_serverCertThumbprint;
    std::string m_ahsCacheXML;
    std::list<std::string> m_multiClientCertThumbprints;
    std::string m_fileName;
    std::string m_folder;
    PreferenceScope m_scope;
    std::map<std::string, ::SDITokenType> m_tokenKinds;
    std::map<std::string, std::string> m_storedValues;
    std::map<std::string, std::list<std::string>> m_storedLists;
    PreferenceInfo* m_storedTree = nullptr;
    PreferenceInfo* m_pendingTree = nullptr;
    CManualLock m_lock;
    std::vector<bool> m_restrictions;
    // What the parse under way reported (logged): such a parse is not
    // remembered, so that a reread reports it again.
    unsigned m_parseReports = 0;
};
