#pragma once
// The client profiles of one tunnel scope: finds the profile files, reads
// them, indexes their host entries by name, address and file, merges every
// file's client-initialization settings into one default set, notices changed
// files and reloads, and answers host lookups. No lock of its own: the owner
// serialises loads and lookups.
#include <strings.h>

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/HostEntry.h"
#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/TextTable.h"
#include "foundation/ResultCodes.h"
#include "ipc/IpcMessageIds.h"
#include "net/URL.h"

HVX_DECLARE_COMMON_CODES(PROFILEMGR);
constexpr long PROFILEMGR_ERROR_HOST_PROFILE_NOT_FOUND = MakeResultCode(FACILITY_PROFILEMGR, 0x0A);
constexpr long PROFILEMGR_ERROR_HOST_ADDRESS_NOT_FOUND_IN_ANY_PROFILE = MakeResultCode(FACILITY_PROFILEMGR, 0x0B);

class IProfilesCB;

class ProfileMgr {
public:
    enum PROFILE_MONITOR_ACTION : uint32_t {
        NONE = 0,
        RESTART = 1,
    };

    ProfileMgr(const std::weak_ptr<IProfilesCB>& callback, VPN_TUNNEL_SCOPE scope, PROFILE_MONITOR_ACTION action);
    virtual ~ProfileMgr();
    ProfileMgr(const ProfileMgr&) = delete;
    ProfileMgr& operator=(const ProfileMgr&) = delete;

    // Rereads every file when one was added, removed or modified (after the
    // first load, everything is unloaded first); always 0.
    long loadProfiles(bool& changed, PROFILE_MONITOR_ACTION action);
    // Loads or refreshes one file.
    bool loadProfile(std::string& path);
    void unloadProfiles();
    bool haveProfilesChanged(std::list<std::string> paths) const;

    // The profile files of the scope, in directory-listing order.
    static std::list<std::string> getProfileList(VPN_TUNNEL_SCOPE scope);
    // Appends folder + fileName when the entry is a profile of the scope.
    static void addProfile(std::list<std::string>& profiles, VPN_TUNNEL_SCOPE scope, const std::string& folder,
                           const std::string& fileName);
    // The profile folder with its trailing "/"; empty without the storage paths.
    static std::string getProfileDir(VPN_TUNNEL_SCOPE scope);

    void mergeDefaultHostInitSettings();
    // Drops, with a log record, every entry that does not parse as a URL.
    static void eliminateInvalidHosts(std::list<std::string>& hosts);
    static void eliminateInvalidHosts(std::vector<std::string>& hosts);

    // Never null: a name no profile holds gets the default host profile carrying it.
    HostProfile* getHostProfile(const std::string& name) const;
    std::string GetHostAddressFromName(const std::string& name) const;
    // The address itself when no host has it.
    std::string GetHostNameFromAddress(const std::string& address, ConnectProtocolType protocol) const;
    std::string getHostNameOrEmtpyFromAddress(const std::string& address, ConnectProtocolType protocol) const;
    // The profile path, or empty.
    std::string getProfileNameFromHost(const std::string& host) const;
    // Never null: the default (merged) settings when no file matches.
    HostInitSettings* getHostInitSettings(const std::string& key, bool keyIsProfileName) const;
    ConnectProtocolType getProtocolType(const std::string& name) const;
    bool IsHostInProfile(const URL& url) const;
    static long GetHostProfileFromList(const std::vector<HostProfile*>* hosts, const std::string& address,
                                       ConnectProtocolType protocol, HostProfile*& found);
    long GetProfileNameFromAddress(const std::string& address, ConnectProtocolType protocol,
                                   std::string& profilePath) const;
    // Every host entry of one file, in document order, duplicates and entries
    // without an address included; null when the file is not loaded.
    const std::vector<HostProfile*>* getProfileHostList(const std::string& path) const;

    void enforceSingleAlwaysOnProfile(const std::string& keep);
    // Applies operation to every path whose file name is not keep (compared
    // without regard to case); the number of files it succeeded on.
    unsigned applyFileOperation(int (*operation)(const char*), const std::string& operationName,
                                const std::list<std::string>& paths, const std::string& keep) const;

    static std::string ProfileMonitorActionToString(PROFILE_MONITOR_ACTION action, bool nameOnly);

    // These lists view texts the manager keeps in its arena: the views stay
    // valid until the profiles are next unloaded or reloaded.
    using Texts = std::deque<std::string_view>;
    // Names of the accepted host entries, in load order, as written.
    const Texts& getHostNames() const { return m_hostNames; }
    // Lower-case addresses and backup servers; sorted, unique, parseable.
    const Texts& getServerAddresses() const { return m_serverAddresses.texts; }
    const Texts& getLoadBalancingServers() const { return m_loadBalancingServers.texts; }
    // Copies of the accepted entries, each followed by a made-up entry per
    // backup and load-balancing server of it; built on request, so a load
    // does not pay for it.
    std::list<HostProfile> getHostProfiles() const;
    const std::list<HostEntry>& getHostEntries() const { return m_hostEntries; }
    VPN_TUNNEL_SCOPE getTunnelScope() const { return m_scope; }

private:
    struct CaseInsensitiveLess {
        bool operator()(const std::string& a, const std::string& b) const
        {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        }
    };

    // Bump storage for the lookup tables' keys and the listed texts: one
    // allocation per block instead of one per text, blocks small enough for
    // malloc to reuse freed heap rather than map fresh pages. Texts are given
    // back only by release(), which unloadProfiles calls once nothing views them.
    class Arena {
    public:
        Arena() = default;
        Arena(const Arena&) = delete;
        Arena& operator=(const Arena&) = delete;
        ~Arena() { release(); }
        // Copies that live until release().
        std::string_view copy(std::string_view text);
        std::string_view copyLower(std::string_view text);
        void release();

    private:
        static constexpr size_t kBlockSize = 32 * 1024;
        // A longer text gets a block of its own.
        static constexpr size_t kLargest = kBlockSize / 8;
        char* take(size_t bytes);
        std::vector<void*> m_blocks;
        char* m_next = nullptr;
        size_t m_left = 0;
    };

    // Servers of one file on their way into the sorted lists: views of the
    // arena's address keys and of the file's host entries and settings.
    struct ServerLists {
        std::vector<std::string_view> parsed;    // host addresses, known to parse
        std::vector<std::string_view> unchecked; // backup servers
        std::vector<std::string_view> balancers; // load-balancing servers
    };
    // Indexes one file's hosts, which then stay in m_hostStores.
    void addHostEntries(const std::string& path, HostProfileStore& hosts, ServerLists& servers);
    // 0 when key is new and parses as a URL, the URL's code when it is new
    // and does not, or a positive value when an earlier entry has it. The key
    // lives in the arena.
    long addHostAddress(std::string_view key, HostProfile* host);
    // A sorted, unique server list and, in the same order, each text's
    // leading bytes as a number: merging a file's servers compares numbers
    // and reads few of the list's texts. Chunked, never one large block:
    // blocks that size come from fresh pages, which cost more than they save.
    struct SortedServers {
        Texts texts;
        std::deque<uint64_t> prefixes;
        void clear()
        {
            texts.clear();
            prefixes.clear();
        }
    };
    // Copies into the arena only the texts that join the list.
    void addServers(SortedServers& sorted, const std::vector<std::string_view>& parsed,
                    const std::vector<std::string_view>& unchecked);
    void setEnableAutomaticServerSelectionUserControllable(HostInitSettings& settings) const;
    // unloadProfiles without making the default settings afresh.
    void clearLoaded();

    bool m_firstLoad = true;
    // While the constructor's load runs: nothing is loaded yet and the
    // default settings are new, so there is nothing to unload.
    bool m_bConstructing = true;
    std::weak_ptr<IProfilesCB> m_callback;
    VPN_TUNNEL_SCOPE m_scope;
    std::unique_ptr<HostProfile> m_defaultHostProfile;
    std::unique_ptr<HostInitSettings> m_defaultSettings;
    // Declared before the tables that use it, so it outlives them.
    Arena m_arena;
    // What a lower-case host name leads to: its file (the path, copied once
    // per file) and its entry, which lives in m_acceptedHosts. Keys and
    // paths live in m_arena.
    struct NamedHost {
        std::string_view file;
        HostProfile* host;
    };
    using NameTable = TextTable<NamedHost>;
    NameTable m_nameToHost;
    std::map<std::string, std::unique_ptr<HostInitSettings>, CaseInsensitiveLess> m_fileToSettings;
    std::map<std::string, long, CaseInsensitiveLess> m_fileToTime;
    // Lower-case addresses and their URL forms, to accepted entries.
    // Nearly every address has one host: the first lives inside the entry.
    using AddressTable = TextTable<boost::container::small_vector<HostProfile*, 1>>;
    AddressTable m_addressToHosts;
    // Every entry of each file, in document order, duplicates and entries
    // without an address included.
    std::map<std::string, std::vector<HostProfile*>> m_fileToHosts;
    Texts m_hostNames;
    SortedServers m_serverAddresses;
    SortedServers m_loadBalancingServers;
    // Own every file's entries until the profiles are unloaded, those of a
    // file read again included, as the tables may still point to them.
    std::vector<HostProfileStore> m_hostStores;
    // The accepted entries, in load order.
    std::vector<HostProfile*> m_acceptedHosts;
    std::list<HostEntry> m_hostEntries;
};

// The owner's callback; the profile manager holds it weakly.
class IProfilesCB {
public:
    virtual ProfileMgr::PROFILE_MONITOR_ACTION PrepForInBandProfileFileChanges(int reason) = 0;
    virtual void OnLoadingProfiles(ProfileMgr::PROFILE_MONITOR_ACTION action) = 0;
    virtual ~IProfilesCB() = default;
};
