/*
 * Finds the profile files of one tunnel scope, parses them and answers which host entry, protocol,
 * settings or file belongs to a name, address or URL. A load lists the folder, compares paths and
 * times with those recorded, and on a difference drops everything and parses each file again into
 * settings, host stores and lookup tables; then the settings are merged into one default set.
 * Table keys are lower-cased text in the arena, so lookups lower-case their argument first.
 * Tables, lists and arena share one lifetime and are dropped together. Nothing here takes a lock,
 * so callers must keep loads and lookups apart.
 */
#include "config/ProfileMgr.h"

#include <ctype.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <tuple>

#include "config/CStoragePath.h"
#include "config/XmlParser.h"
#include "config/XmlProfMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/CStringUtils.h"
#include "foundation/FileTests.h"
#include "foundation/ProtectedPath.h"

namespace {

constexpr CUST_LOG_LEVEL kProfilesLogLevel = 3;
// The one file name the management scope accepts; the other scopes go by the extension below.
const std::string kManagementTunnelProfile = "VpnMgmtTunProfile.xml";
const std::string kProfileExtension = ".xml";

// A verbose record of the profiles component at the given importance.
#define PROFILES_VERBOSE(importance, ...)                                                                   \
    do {                                                                                                    \
        const std::string components_ =                                                                     \
            CAppLog::IsLogVerboseMessage(CUST_LOG_COMPONENT_PROFILES, kProfilesLogLevel);                  \
        if (!components_.empty())                                                                           \
            CAppLog::LogVerboseMessage(__FUNCTION__, __FILE_NAME__, __LINE__, importance, components_,     \
                                       kProfilesLogLevel, __VA_ARGS__);                                    \
    } while (0)

std::string FileNameOf(const std::string& path)
{
    // A path without a slash is returned whole: "/a/b.xml" and "b.xml" both give "b.xml", and a
    // path ending in a slash gives an empty name.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The host of a text parsed as a URL; false when it does not parse.
bool HostOfUrl(const std::string& text, std::string& host)
{
    long result = 0;
    URL url(result, text);
    if (result != 0)
        return false;
    host = url.m_host;
    return true;
}

// Marks an address that an earlier entry has indexed already.
constexpr long kAddressKnown = 1;

// The characters of a plain host name. ASCII only, whatever the locale:
// anything else takes the URL parse.
constexpr std::array<bool, 256> kPlainHostChars = [] {
    std::array<bool, 256> plain{};
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // never end.
    for (int c = 0; c < 256; ++c)
        plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '-' || c == '*';
    return plain;
}();

// Letters, digits, '.', '-' and '*' only: such a text parses as a URL with
// no scheme, port or path, whose host is the text itself, so no parse is
// needed to know it is valid or to find its URL form.
bool IsPlainHostName(std::string_view text)
{
    // No early exit: host names are short and nearly always plain.
    bool plain = !text.empty();
    // The cast matters where char is signed: a byte above 127 would otherwise become a negative
    // index.
    for (const char c : text)
        plain &= kPlainHostChars[static_cast<unsigned char>(c)];
    return plain;
}

// True, with a log record, when host does not parse as a URL.
bool IsInvalidHost(std::string_view host)
{
    // Most hosts end here, without a string copy or a URL parse.
    if (IsPlainHostName(host))
        return false;
    const std::string text(host);
    long result = 0;
    URL url(result, text);
    if (result == 0)
        return false;
    HVX_LOG_RC('W', "URL::URL", result, "Failed to parse host string %s, will discard", text.c_str());
    return true;
}

// tolower of the current locale, read from its table once per text rather
// than called per character.
void CopyLower(std::string_view text, char* to)
{
    // The caller provides room for text.size() characters; no terminator is written. The unsigned
    // cast below keeps bytes above 127 at their own table slots.
    const int32_t* lower = *__ctype_tolower_loc();
    for (const char c : text)
        *to++ = static_cast<char>(lower[static_cast<unsigned char>(c)]);
}

const std::string& ProtocolText(ConnectProtocolType protocol)
{
    // Everything but IPsec gives the SSL text, PROTOCOL_TYPE_UNKNOWN included, so a caller that
    // means "any protocol" has to test for that before asking.
    return protocol == PROTOCOL_TYPE_IPSEC ? HostProfile::ProtocolIPsec : HostProfile::ProtocolSSL;
}

} // namespace

// Loads at once, so a new object can answer lookups. m_bConstructing is cleared only after that
// load: a first load that finds no files then skips unloading, as there is nothing to drop yet.
ProfileMgr::ProfileMgr(const std::weak_ptr<IProfilesCB>& callback, VPN_TUNNEL_SCOPE scope,
                       PROFILE_MONITOR_ACTION action)
    : m_callback(callback),
      m_scope(scope),
      m_defaultHostProfile(new HostProfile(false)),
      m_defaultSettings(new HostInitSettings())
{
    bool changed = false;
    loadProfiles(changed, action);
    m_bConstructing = false;
}

// Default settings made afresh only to be destroyed would cost a whole
// preference set.
ProfileMgr::~ProfileMgr() { clearLoaded(); }

// Brings the loaded data in line with the folder. A file that fails to load is logged and left out
// while the others still load, and the result is 0 in that case too.
long ProfileMgr::loadProfiles(bool& changed, PROFILE_MONITOR_ACTION action)
{
    // The locked pointer keeps the callback alive during the call, and the call comes before the
    // folder is read.
    if (auto callback = m_callback.lock())
        callback->OnLoadingProfiles(action);
    else
        PROFILES_VERBOSE('W', "No registered profiles callback, skipping OnLoadingProfiles call");

    changed = false;
    // A missing folder, one that fails its check and one without profiles all give an empty list
    // here, and in each case what was loaded before is dropped.
    std::list<std::string> paths = getProfileList(m_scope);
    if (paths.empty()) {
        if (!m_bConstructing)
            unloadProfiles();
        HVX_LOG_DEBUG('I', "No profile is available.");
    } else {
        changed = haveProfilesChanged(paths);
        if (changed) {
            HVX_LOG_DEBUG('I', "Cached profile data is obsolete, will force reload.");
            // A change in one file reloads all of them: names, addresses and server lists are
            // shared between files, so one file's part can't be taken out alone. Unloading also
            // clears the recorded times; otherwise loadProfile would skip the unchanged files and
            // their entries would be missing.
            if (!m_firstLoad) {
                unloadProfiles();
                HVX_LOG_DEBUG('I', "Not first time profiles loaded, unloaded profiles");
                PROFILES_VERBOSE('I', "Reloading client profiles");
            }
            m_firstLoad = false;
            std::string loaded;
            // The order of the list matters: when two files name the same host, the file loaded
            // first keeps it.
            for (auto& path : paths) {
                if (loadProfile(path))
                    loaded += path + "\n";
                else
                    HVX_LOG_ERROR("ProfileMgr::loadProfile", PROFILEMGR_ERROR_UNEXPECTED);
            }
            HVX_LOG_DEBUG('I', "Loaded profiles:\n%s", loaded.c_str());
        }
    }
    // Runs on every call, also when nothing was reloaded; with no files loaded it leaves the
    // default settings as they are.
    mergeDefaultHostInitSettings();
    return 0;
}

// Takes the list by value because it strikes out each path it recognises. With a and b loaded and
// unchanged and a, b and c listed, c is left over and the answer is true. A file that could not be
// parsed has no settings entry, so it is left over as well and causes another reload.
bool ProfileMgr::haveProfilesChanged(std::list<std::string> paths) const
{
    for (const auto& [loadedPath, settings] : m_fileToSettings) {
        auto listed = paths.begin();
        while (listed != paths.end() && *listed != loadedPath)
            ++listed;
        // A loaded file that is no longer listed was removed or renamed, and its hosts must go.
        if (listed == paths.end())
            return true;
        paths.erase(listed);
        // One look at the file tells both whether it is there and its time.
        struct stat info {};
        const bool found = stat(loadedPath.c_str(), &info) == 0;
        // A missing file is an ordinary change and gets its own record below; only other errors
        // are logged with their error text.
        if (const int error = found ? 0 : errno; error != 0 && error != ENOENT) {
            char text[256];
            HVX_LOG_RC('E', "_tstat", error, "File: %s\nError: %s", loadedPath.c_str(),
                       strerror_r(error, text, sizeof(text)));
        }
        if (!found || !S_ISREG(info.st_mode)) {
            HVX_LOG_DEBUG('E', "File does not exist: %s", loadedPath.c_str());
            return true;
        }
        // Any difference counts, not just a newer time, so an older file copied back is noticed
        // too.
        const auto recorded = m_fileToTime.find(loadedPath);
        if (recorded != m_fileToTime.end() && recorded->second != static_cast<long>(info.st_mtime))
            return true;
    }
    return !paths.empty();
}

// Loads one file in a fixed order: check and open, compare the time, parse, take over the settings
// and hosts, then add the servers. Returns true without parsing when the file is already recorded
// with the same time, and false when it can't be read, opened, examined or parsed.
bool ProfileMgr::loadProfile(std::string& path)
{
    if (!fileIsReadable(path)) {
        HVX_LOG_DEBUG('E', "Profile is unreadable: %s", path.c_str());
        return false;
    }
    // The file checked is the one parsed: it is read through what the check opened.
    CScopedFd opened;
    if (!OpenCheckedPath(path, false, "profile", opened))
        return false;
    struct stat info {};
    // Asks the open descriptor, not the path, so the recorded time belongs to the very file that
    // is parsed even if the path is replaced meanwhile.
    if (fstat(opened.get(), &info) != 0) {
        const int error = errno;
        HVX_LOG_RC('E', "_tstat", error, "File: %s\nError: %s", path.c_str(), strerror(error));
        return false;
    }
    const long seconds = static_cast<long>(info.st_mtime);
    const auto recorded = m_fileToTime.find(path);
    if (recorded != m_fileToTime.end() && recorded->second == seconds)
        return true;
    m_fileToTime[path] = seconds;

    // Whatever an earlier version of this file left under its path goes before the parse, so a
    // failed parse leaves no old settings behind.
    m_fileToSettings.erase(path);
    m_fileToHosts.erase(path);

    XmlProfMgr reader;
    if (XmlParser(&reader, true).parseOpenFile(opened.get(), path) != 0) {
        HVX_LOG_DEBUG('E', "Unable to parse the profile (%s). Host data may not available.", path.c_str());
        return false;
    }
    std::unique_ptr<HostInitSettings>& settings = m_fileToSettings[path];
    // The reader gives up its settings here, and from now on the map entry owns them.
    settings.reset(reader.takeHostInitSettings());
    m_hostEntries.clear();

    ServerLists servers;
    // The store is put into m_hostStores before it is indexed, because the tables and host lists
    // keep bare pointers to its entries.
    addHostEntries(path, m_hostStores.emplace_back(reader.takeHostStore()), servers);
    for (const std::string& server : settings->getBackupServers())
        servers.unchecked.push_back(server);
    // Host addresses and backup servers share one list; load-balancing servers have their own.
    // Both calls must come while the settings and the store still hold the texts, since the views
    // in servers point into them.
    addServers(m_serverAddresses, servers.parsed, servers.unchecked);
    addServers(m_loadBalancingServers, {}, servers.balancers);
    return true;
}

namespace {
// The first eight bytes of text, zero-padded, as a big-endian number: numbers
// compare as the texts' beginnings do, and equal numbers leave the rest to decide.
uint64_t PrefixOf(std::string_view text)
{
    // "ab" becomes 0x6162000000000000, which is below "abc" at 0x6162630000000000, just as the
    // texts sort. Unsigned bytes keep characters above 127 in the same order as the comparison of
    // string views.
    unsigned char bytes[8] = {};
    memcpy(bytes, text.data(), std::min(text.size(), sizeof(bytes)));
    uint64_t prefix = 0;
    for (const unsigned char byte : bytes)
        prefix = prefix << 8 | byte;
    return prefix;
}

// a < b for texts with the given prefixes.
bool Before(uint64_t prefixA, std::string_view a, uint64_t prefixB, std::string_view b)
{
    // Equal numbers don't mean equal texts: "vpn.example.com" and "vpn.example.org" share
    // "vpn.exam", so the full comparison decides.
    return prefixA != prefixB ? prefixA < prefixB : a < b;
}

// The first entry of sorted at or after from that text does not follow.
// Galloping: a file's servers tend to land in a few runs far apart, so the
// search costs little per server however long the list grows.
template <class Sorted>
size_t LowerBound(const Sorted& sorted, size_t from, uint64_t prefix, std::string_view text)
{
    const size_t size = sorted.texts.size();
    const auto before = [&](size_t i) { return Before(sorted.prefixes[i], sorted.texts[i], prefix, text); };
    // Every entry before low precedes text; high does not, or is past the end.
    size_t low = from;
    // Say the answer is 10 of 100 entries, searching from 0: entries 0, 2, 5 and 10 are tried with
    // growing steps, then only 6 to 9 remain for the binary search.
    size_t high = from;
    for (size_t step = 1; high < size && before(high); step *= 2) {
        low = high + 1;
        high = low + step;
    }
    // The last step may have jumped past the end, and entries there must not be read.
    high = std::min(high, size);
    while (low < high) {
        const size_t middle = low + (high - low) / 2;
        if (before(middle))
            low = middle + 1;
        else
            high = middle;
    }
    // Equals the size of the list when every entry precedes the text, so the caller must compare
    // before it uses the index.
    return low;
}
} // namespace

// Adds one file's servers to a list kept as two parallel arrays, where prefixes[i] always belongs
// to texts[i]. Texts in parsed must already live in the arena because they are stored as they are;
// those in unchecked may live anywhere.
void ProfileMgr::addServers(SortedServers& sorted, const std::vector<std::string_view>& parsed,
                            const std::vector<std::string_view>& unchecked)
{
    // The list stays sorted, unique and parseable: only this file's entries
    // need checking and sorting before they join, in one pass over the list.
    // Sorting views moves no texts; each says whether its text needs checking.
    struct Incoming {
        uint64_t prefix;
        std::string_view text;
        // Also decides where the text is stored: one that needs checking is copied into the arena
        // before it joins the list.
        bool check;
    };
    std::vector<Incoming> order;
    order.reserve(parsed.size() + unchecked.size());
    for (const std::string_view server : parsed)
        order.push_back({PrefixOf(server), server, false});
    for (const std::string_view server : unchecked)
        order.push_back({PrefixOf(server), server, true});
    // Sorted on the numbers alone, which nearly always decide; then each run
    // of equal numbers, mostly one or two long, on the texts.
    std::sort(order.begin(), order.end(), [](const Incoming& a, const Incoming& b) { return a.prefix < b.prefix; });
    for (auto run = order.begin(); run != order.end();) {
        // The run holds at least its own first element, so starting one further on is valid even
        // at the last entry.
        const auto end = std::find_if(run + 1, order.end(), [&](const Incoming& i) { return i.prefix != run->prefix; });
        if (end - run > 1)
            std::sort(run, end, [](const Incoming& a, const Incoming& b) { return a.text < b.text; });
        run = end;
    }
    // The new entries, each with the number of old ones before it; the list
    // takes them afterwards, merged in place from the back.
    struct Fresh {
        // An index into the list as it was before this call; several new entries may share one.
        size_t at;
        uint64_t prefix;
        std::string_view text;
    };
    std::vector<Fresh> fresh;
    fresh.reserve(order.size());
    size_t at = 0;
    const size_t old = sorted.texts.size();
    // The text last dealt with.
    std::string_view previous;
    // Needed because an empty text equals an unset view: without the flag, an empty first server
    // would pass for a repeat.
    bool anyPrevious = false;
    for (const auto& [prefix, server, check] : order) {
        // Equal texts are neighbours after the sort, so comparing with the last one finds every
        // repeat, including one that came both as an address and as a backup server.
        if (anyPrevious && previous == server)
            continue;
        anyPrevious = true;
        previous = server;
        // Checked once per text; one that does not parse is logged and left out.
        if (check && IsInvalidHost(server))
            continue;
        // Texts arrive in ascending order, so each search starts where the previous one ended. The
        // list itself is not changed in this loop, which keeps the indexes in fresh valid.
        at = LowerBound(sorted, at, prefix, server);
        // Already listed by an earlier file. The numbers are compared first because that is cheap
        // and settles nearly all cases.
        if (at != old && sorted.prefixes[at] == prefix && sorted.texts[at] == server)
            continue;
        // Address keys live in the arena already; backup and load-balancing
        // servers live in entries and settings that a reload may replace.
        fresh.push_back({at, prefix, check ? m_arena.copy(server) : server});
    }
    // Each old entry moves up by the number of new ones placed before it;
    // new ones past the old end move nothing.
    sorted.texts.resize(old + fresh.size());
    sorted.prefixes.resize(old + fresh.size());
    auto textTo = sorted.texts.end();
    auto prefixTo = sorted.prefixes.end();
    size_t from = old;
    // From back to front, so no old entry is overwritten before it has moved. With b, d in the
    // list and a, c, e new at 0, 1, 2: e goes to slot 4, d moves to 3, c goes to 2, b moves to 1
    // and a goes to 0.
    for (auto next = fresh.rbegin(); next != fresh.rend(); ++next) {
        if (next->at != from) {
            textTo = std::move_backward(sorted.texts.begin() + next->at, sorted.texts.begin() + from, textTo);
            prefixTo = std::move_backward(sorted.prefixes.begin() + next->at, sorted.prefixes.begin() + from, prefixTo);
            from = next->at;
        }
        *--textTo = next->text;
        *--prefixTo = next->prefix;
    }
}

// Enters the hosts of one file into the name and address tables and collects their servers as
// views for addServers. An entry is accepted if its name is new among all files loaded so far and
// it has an address.
void ProfileMgr::addHostEntries(const std::string& path, HostProfileStore& hosts, ServerLists& servers)
{
    // Takes every entry of the file, also those rejected below, so a search by file sees hosts
    // that the name table does not know.
    std::vector<HostProfile*>& fileHosts = m_fileToHosts[path];
    fileHosts.reserve(hosts.size());
    const std::string_view file = m_arena.copy(path);
    m_nameToHost.reserve(m_nameToHost.size() + hosts.size());
    m_addressToHosts.reserve(m_addressToHosts.size() + hosts.size());
    m_acceptedHosts.reserve(m_acceptedHosts.size() + hosts.size());
    servers.parsed.reserve(hosts.size());
    std::vector<std::string> unparsed;
    hosts.forEach([&](HostProfile& entry) {
        HostProfile* host = &entry;
        fileHosts.push_back(host);
        // A rejected entry leaves its name key unused in the arena: rare and small.
        const std::string_view nameKey = m_arena.copyLower(host->getHostNameRef());
        const std::string_view address = host->getHostAddressRef();
        // An entry with an address takes its name in the same lookup that
        // tells whether an earlier entry has it.
        NamedHost* named = nullptr;
        // An entry without an address only looks its name up and does not claim it, so a later
        // entry with the same name and an address can still be accepted.
        bool isNew = false;
        if (address.empty()) {
            isNew = m_nameToHost.find(nameKey) == nullptr;
        } else {
            // This claims the name with an empty slot, which is filled below before anything else
            // goes into the table.
            std::tie(named, isNew) = m_nameToHost.tryEmplace(nameKey);
        }
        if (!isNew) {
            HVX_LOG_DEBUG('E', "Duplicate host <%s> found in the profile <%s>. Host discarded.",
                          host->getHostName().c_str(), path.c_str());
            // Leaves the lambda only; the walk goes on with the next entry.
            return;
        }
        if (address.empty()) {
            // Neither name nor address: nothing to list.
            HVX_LOG_DEBUG('W', "Invalid <HostEntry> in profile for <HostName> '%s': <HostAddress> is empty.",
                          host->getHostName().c_str());
            return;
        }
        *named = NamedHost{file, host};
        m_acceptedHosts.push_back(host);
        // Listed in the spelling of the profile, unlike the lower-cased key.
        m_hostNames.push_back(m_arena.copy(host->getHostNameRef()));
        const std::string_view addressKey = m_arena.copyLower(address);
        // Three outcomes: 0 is a new address that parses and joins the servers, kAddressKnown
        // needs nothing more, and any other value is the parse error of a new address.
        const long parsed = addHostAddress(addressKey, host);
        if (parsed == 0)
            servers.parsed.push_back(addressKey);
        else if (parsed != kAddressKnown)
            unparsed.emplace_back(addressKey);
        // The store outlives the views.
        host->appendListed(HostProfile::Element::BackupServerList, servers.unchecked);
        host->appendListed(HostProfile::Element::LoadBalancingServerList, servers.balancers);
    });
    // Addresses that are no URL stay out of the server list, logged once each.
    std::sort(unparsed.begin(), unparsed.end());
    // Removing repeats this way works only on sorted texts.
    unparsed.erase(std::unique(unparsed.begin(), unparsed.end()), unparsed.end());
    // Called for its log records; the shortened vector is not used afterwards.
    eliminateInvalidHosts(unparsed);
}

// Files the host under its address and returns 0 for a new address that parses, kAddressKnown for
// one seen before, or else the URL error. The key must live in the arena because the table keeps
// the view.
long ProfileMgr::addHostAddress(std::string_view key, HostProfile* host)
{
    const auto [hosts, isNew] = m_addressToHosts.tryEmplace(key);
    // Comes before any check, so hosts that share an address are all kept, in load order, and an
    // address that does not parse can still be found by its exact text.
    hosts->push_back(host);
    if (!isNew)
        return kAddressKnown;
    // A plain host name is its own URL form.
    if (IsPlainHostName(key))
        return 0;
    long result = 0;
    URL url(result, std::string(key));
    if (result != 0)
        return result;
    // Also findable by its URL form, host and port lower-cased.
    const std::string form = url.getNormalizedURL(URL::PROTOCOL_NO_SCHEME);
    // The form is a local string, so it is copied into the arena before it becomes a key, and only
    // when it is not a key yet.
    if (m_addressToHosts.find(form) == nullptr)
        m_addressToHosts.tryEmplace(m_arena.copy(form)).first->push_back(host);
    return 0;
}

// Hands out raw, unaligned bytes, fit for characters only. Memory is never given back piece by
// piece, just all at once by release.
char* ProfileMgr::Arena::take(size_t bytes)
{
    if (bytes > m_left) {
        // A long text gets a block of its own, leaving the current block in use.
        if (bytes > kLargest) {
            m_blocks.push_back(::operator new(bytes));
            return static_cast<char*>(m_blocks.back());
        }
        // What is left of the previous block stays unused from here on; only texts up to kLargest
        // can cause that, which bounds the waste per block.
        m_blocks.push_back(::operator new(kBlockSize));
        m_next = static_cast<char*>(m_blocks.back());
        m_left = kBlockSize;
    }
    char* const at = m_next;
    m_next += bytes;
    m_left -= bytes;
    return at;
}

// The view has no terminator and stays valid until release. An empty text takes no memory.
std::string_view ProfileMgr::Arena::copy(std::string_view text)
{
    if (text.empty())
        return {};
    char* const at = take(text.size());
    memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

// Makes the keys of the tables. The length stays the same because each byte is mapped on its own.
std::string_view ProfileMgr::Arena::copyLower(std::string_view text)
{
    if (text.empty())
        return {};
    char* const at = take(text.size());
    CopyLower(text, at);
    return {at, text.size()};
}

// Ends every view handed out before. With m_left at 0, the next take starts a new block.
void ProfileMgr::Arena::release()
{
    for (void* block : m_blocks)
        ::operator delete(block);
    m_blocks.clear();
    m_next = nullptr;
    m_left = 0;
}

void ProfileMgr::unloadProfiles()
{
    clearLoaded();
    // The default settings are merged from all files, so without this the values of removed
    // profiles would live on under the next merge.
    m_defaultSettings->Reset();
}

// Drops all that came from files but leaves the default settings alone. Everything here belongs
// together: a table or list kept after the arena or the host stores are gone would point to freed
// memory.
void ProfileMgr::clearLoaded()
{
    m_fileToSettings.clear();
    // Emptied tables would keep their slots.
    m_nameToHost = NameTable();
    m_addressToHosts = AddressTable();
    // The lists cleared below still hold views into these blocks, which is harmless because
    // clearing them reads no text.
    m_arena.release();
    m_fileToTime.clear();
    m_hostNames.clear();
    m_serverAddresses.clear();
    m_loadBalancingServers.clear();
    m_acceptedHosts.clear();
    m_hostEntries.clear();
    m_fileToHosts.clear();
    m_hostStores.clear();
}

// Returns full paths in the order readdir gives them, which is not sorted. An empty list may also
// mean that the folder is missing, fails its check or can't be opened.
std::list<std::string> ProfileMgr::getProfileList(VPN_TUNNEL_SCOPE scope)
{
    std::list<std::string> profiles;
    const std::string folder = getProfileDir(scope);
    if (folder.empty() || !directoryExists(folder) || !CheckProtectedPath(folder, true, "profile folder"))
        return profiles;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return profiles;
    while (const dirent* entry = readdir(directory))
        addProfile(profiles, scope, folder, entry->d_name);
    closedir(directory);
    return profiles;
}

void ProfileMgr::addProfile(std::list<std::string>& profiles, VPN_TUNNEL_SCOPE scope, const std::string& folder,
                            const std::string& fileName)
{
    if (fileName == "." || fileName == "..")
        return;
    // The management scope wants exactly its one file; any other scope takes every file with the
    // profile extension.
    const bool qualifies = scope == VPN_TUNNEL_SCOPE_MANAGEMENT ? fileName == kManagementTunnelProfile
                                                                : CStringUtils::endsWith(fileName, kProfileExtension);
    // Relies on the folder ending in a slash, which getProfileDir sees to.
    if (qualifies)
        profiles.push_back(folder + fileName);
}

// The result ends in a slash so that a file name can simply be appended; it is empty when there is
// no storage path instance.
std::string ProfileMgr::getProfileDir(VPN_TUNNEL_SCOPE scope)
{
    CInstanceSmartPtr<CStoragePath> storagePath(CStoragePath::acquireInstance());
    if (storagePath == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<StoragePath>", CSTORAGEPATH_ERROR_NO_INSTANCE);
        return std::string();
    }
    return storagePath->GetVpnProfilesPath(scope) + "/";
}

// Folds the settings of every loaded file into the default set, which serves callers that select
// no profile or one that isn't found.
void ProfileMgr::mergeDefaultHostInitSettings()
{
    for (auto& [path, settings] : m_fileToSettings) {
        if (settings == nullptr) {
            HVX_LOG_DEBUG('E', "NULL pointer.");
            continue;
        }
        m_defaultSettings->mergeWith(*settings);
    }
    // The step below is for several profiles only; with one file the merged value keeps the
    // control flag that the merge gave it.
    if (m_fileToSettings.size() < 2)
        return;
    Preference* preference = nullptr;
    if (!m_defaultSettings->getPreferenceInfo()->getPreference(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, preference) ||
        preference == nullptr) {
        HVX_LOG_DEBUG('E', "Unable to get preference EnableAutomaticServerSelection");
        return;
    }
    if (preference->getPreferenceValue() == PreferenceBase::PreferenceEnabled)
        setEnableAutomaticServerSelectionUserControllable(*m_defaultSettings);
}

void ProfileMgr::setEnableAutomaticServerSelectionUserControllable(HostInitSettings& settings) const
{
    // Must come first: it selects the preference that the attribute set next applies to.
    settings.setActiveElement(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION);
    settings.setAttribute(PreferenceBase::getAttributeNameFromId(PREF_ATTR_USER_CONTROLLABLE), PreferenceBase::PreferenceEnabled);
}

void ProfileMgr::eliminateInvalidHosts(std::list<std::string>& hosts) { hosts.remove_if(IsInvalidHost); }

void ProfileMgr::eliminateInvalidHosts(std::vector<std::string>& hosts)
{
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(), IsInvalidHost), hosts.end());
}

// Returns copies, so the list stays valid after a reload. Each server of a host becomes an entry
// of its own right after that host: one with two backup servers and one load-balancing server
// gives four entries.
std::list<HostProfile> ProfileMgr::getHostProfiles() const
{
    std::list<HostProfile> profiles;
    std::vector<std::string_view> servers;
    for (const HostProfile* host : m_acceptedHosts) {
        profiles.push_back(*host);
        servers.clear();
        host->appendListed(HostProfile::Element::BackupServerList, servers);
        host->appendListed(HostProfile::Element::LoadBalancingServerList, servers);
        for (const std::string_view server : servers) {
            HostProfile& madeUp = profiles.emplace_back(true);
            madeUp.setHostName(std::string(server));
            madeUp.setHostAddress(std::string(server));
            // The server takes over its host's protocol, since the profile lists servers by text
            // alone.
            madeUp.setPrimaryProtocol(host->getPrimaryProtocol());
        }
    }
    return profiles;
}

// Never returns null, and the caller does not own the result. An unknown name gives the one shared
// default entry, so that result changes with the next unknown name.
HostProfile* ProfileMgr::getHostProfile(const std::string& name) const
{
    if (const NamedHost* found = m_nameToHost.find(CStringUtils::toLower(name)))
        return found->host;
    m_defaultHostProfile->setHostName(name);
    return m_defaultHostProfile.get();
}

ConnectProtocolType ProfileMgr::getProtocolType(const std::string& name) const
{
    // Any protocol text other than IPsec counts as SSL, as does whatever the default entry holds
    // for an unknown name.
    return getHostProfile(name)->getPrimaryProtocol() == HostProfile::ProtocolIPsec ? PROTOCOL_TYPE_IPSEC
                                                                                     : PROTOCOL_TYPE_SSL;
}

std::string ProfileMgr::GetHostAddressFromName(const std::string& name) const
{
    const std::string address = getHostProfile(name)->getHostAddress();
    // Without an address in the entry, the name itself is handed back so the caller still has
    // something to connect to.
    return address.empty() ? name : address;
}

// Finds hosts by the address as written in the profile or by its URL form, ignoring case. Among
// hosts that share it, the first loaded with the wanted protocol wins; PROTOCOL_TYPE_UNKNOWN
// accepts the first of any protocol.
std::string ProfileMgr::getHostNameOrEmtpyFromAddress(const std::string& address, ConnectProtocolType protocol) const
{
    const auto* found = m_addressToHosts.find(CStringUtils::toLower(address));
    if (found == nullptr)
        return std::string();
    for (const HostProfile* host : *found) {
        if (protocol == PROTOCOL_TYPE_UNKNOWN || host->getPrimaryProtocol() == ProtocolText(protocol))
            return host->getHostName();
    }
    return std::string();
}

std::string ProfileMgr::GetHostNameFromAddress(const std::string& address, ConnectProtocolType protocol) const
{
    const std::string name = getHostNameOrEmtpyFromAddress(address, protocol);
    return name.empty() ? address : name;
}

// Tries names before addresses: the text as given, its URL form, its host fragment, then the same
// text as an address, with its port, and last the fragment as an address. Returns an empty path
// when nothing fits or the text is no URL.
std::string ProfileMgr::getProfileNameFromHost(const std::string& host) const
{
    if (host.empty())
        return std::string();
    auto lookUp = [this](const std::string& key, std::string& path) {
        const NamedHost* found = m_nameToHost.find(key);
        if (found == nullptr)
            return false;
        // Copies the path out of the arena, so the result survives a reload.
        path = found->file;
        return true;
    };
    std::string path;
    if (lookUp(CStringUtils::toLower(host), path))
        return path;
    long result = 0;
    URL url(result, host);
    if (result != 0) {
        HVX_LOG_RC('E', "URL", result, "Failed to parse host string %s.", host.c_str());
        return std::string();
    }
    const std::string fragment = CStringUtils::toLower(url.getHostFragment());
    const std::string normalized = CStringUtils::toLower(url.getNormalizedURL(URL::PROTOCOL_NO_SCHEME));
    if (lookUp(normalized, path) || lookUp(fragment, path))
        return path;
    // An entry's address names its port: look the host up with it first.
    std::string name = getHostNameOrEmtpyFromAddress(host, PROTOCOL_TYPE_UNKNOWN);
    if (name.empty())
        name = getHostNameOrEmtpyFromAddress(CStringUtils::toLower(url.getHostAndPort(false)), PROTOCOL_TYPE_UNKNOWN);
    // The address table leads to a host, not to a file, so its name goes through the name table
    // once more to get the path.
    if (!name.empty() && lookUp(CStringUtils::toLower(name), path))
        return path;
    name = getHostNameOrEmtpyFromAddress(fragment, PROTOCOL_TYPE_UNKNOWN);
    if (!name.empty() && lookUp(CStringUtils::toLower(name), path))
        return path;
    HVX_LOG_DEBUG('W', "No profile available for host %s.", url.m_host.c_str());
    return std::string();
}

// Gives the settings of one profile, chosen by file name or by host, and the merged default
// settings for an empty key or an unknown profile. Never null; the object stays with the manager
// and ends at the next reload.
HostInitSettings* ProfileMgr::getHostInitSettings(const std::string& key, bool keyIsProfileName) const
{
    if (key.empty())
        return m_defaultSettings.get();
    // Any folder in the key is cut off and the scope's own put in front, so a profile can be named
    // by path or by bare file name.
    const std::string path = keyIsProfileName ? getProfileDir(m_scope) + FileNameOf(key) : getProfileNameFromHost(key);
    const auto found = m_fileToSettings.find(path);
    if (found == m_fileToSettings.end() || found->second == nullptr) {
        HVX_LOG_DEBUG('I', "Profile (%s) not found. Using default settings.", path.c_str());
        return m_defaultSettings.get();
    }
    HostInitSettings& settings = *found->second;
    // The merge may have given the user control of this preference in the default set only; this
    // carries it over to the single profile. It changes the loaded settings themselves, so the
    // next call finds the flag set and skips this.
    if (PreferenceBase::isValidPreference(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION) &&
        m_defaultSettings->isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_USER_CONTROLLABLE) &&
        !settings.isEnabled(PREF_ENABLE_AUTOMATIC_SERVER_SELECTION, PREF_ATTR_USER_CONTROLLABLE))
        setEnableAutomaticServerSelectionUserControllable(settings);
    return &settings;
}

// Looks for the URL's host among the server lists first and then in the name and address tables,
// ignoring case.
bool ProfileMgr::IsHostInProfile(const URL& url) const
{
    const std::string givenHost = CStringUtils::toLower(url.m_host);
    for (const auto* list : {&m_serverAddresses.texts, &m_loadBalancingServers.texts}) {
        for (const std::string_view entry : *list) {
            long result = 0;
            URL entryUrl(result, std::string(entry));
            if (result != 0) {
                HVX_LOG_RC('W', "URL::URL", result, "malformed profile URL");
                continue;
            }
            const std::string entryHost = CStringUtils::toLower(entryUrl.m_host);
            // An entry with a '*' is compared as a pattern only; the others must equal the given
            // host, either by address or by the host name listed for that address.
            if (entryHost.find('*') != std::string::npos) {
                if (CStringUtils::compareWithWildStr(givenHost, entryHost))
                    return true;
            } else if (entryHost == givenHost ||
                       CStringUtils::toLower(GetHostNameFromAddress(entryUrl.m_host, PROTOCOL_TYPE_UNKNOWN)) ==
                           givenHost) {
                return true;
            }
        }
    }
    return !getProfileNameFromHost(url.getHostFragment()).empty();
}

// Finds the first host of the wanted protocol whose own address or one of whose backup servers has
// exactly this URL host. The address must be a bare host, without scheme or port, and letter case
// counts. Load-balancing servers are not searched.
long ProfileMgr::GetHostProfileFromList(const std::vector<HostProfile*>* hosts, const std::string& address,
                                        ConnectProtocolType protocol, HostProfile*& found)
{
    // Cleared first, so the caller gets null with every error.
    found = nullptr;
    if (hosts == nullptr || hosts->empty())
        return PROFILEMGR_ERROR_HOST_PROFILE_NOT_FOUND;
    for (HostProfile* host : *hosts) {
        const std::string& hostProtocol = host->getPrimaryProtocol();
        const ConnectProtocolType type = hostProtocol == HostProfile::ProtocolSSL     ? PROTOCOL_TYPE_SSL
                                         : hostProtocol == HostProfile::ProtocolIPsec ? PROTOCOL_TYPE_IPSEC
                                                                                      : PROTOCOL_TYPE_UNKNOWN;
        // The protocol must match exactly; unlike in the lookup by address above,
        // PROTOCOL_TYPE_UNKNOWN finds nothing here.
        if (type == PROTOCOL_TYPE_UNKNOWN || type != protocol)
            continue;
        std::string urlHost;
        bool matches = HostOfUrl(host->getHostAddress(), urlHost) && urlHost == address;
        for (const auto& backup : host->getBackupServerList()) {
            if (matches)
                break;
            matches = HostOfUrl(backup, urlHost) && urlHost == address;
        }
        if (matches) {
            found = host;
            return 0;
        }
    }
    return PROFILEMGR_ERROR_HOST_PROFILE_NOT_FOUND;
}

// Searches file by file and returns the path of the first that has a match. The error tells two
// cases apart: one code when no file has hosts on record, another when none of them matches.
long ProfileMgr::GetProfileNameFromAddress(const std::string& address, ConnectProtocolType protocol,
                                           std::string& profilePath) const
{
    profilePath.clear();
    if (m_fileToHosts.empty())
        return PROFILEMGR_ERROR_HOST_ADDRESS_NOT_FOUND_IN_ANY_PROFILE;
    long result = PROFILEMGR_ERROR_HOST_PROFILE_NOT_FOUND;
    for (const auto& [path, hosts] : m_fileToHosts) {
        HostProfile* found = nullptr;
        result = GetHostProfileFromList(&hosts, address, protocol, found);
        if (result == 0) {
            profilePath = path;
            return 0;
        }
        HVX_LOG_RC('W', "ProfileMgr::GetHostProfileFromList", result, "Host entry %s not found in %s profile.",
                   address.c_str(), path.c_str());
    }
    return result;
}

// Null means the file is not loaded, while an empty list means it is loaded without hosts. The
// pointer is valid until the next reload.
const std::vector<HostProfile*>* ProfileMgr::getProfileHostList(const std::string& path) const
{
    const auto found = m_fileToHosts.find(path);
    return found == m_fileToHosts.end() ? nullptr : &found->second;
}

// Deletes every profile of the scope but one and reloads. The argument is compared with bare file
// names, so it must be the name of a listed profile without its folder.
void ProfileMgr::enforceSingleAlwaysOnProfile(const std::string& keep)
{
    if (keep.empty()) {
        HVX_LOG_DEBUG('E', "name of profile to preserve is empty");
        return;
    }
    const std::list<std::string> paths = getProfileList(m_scope);
    // With one file or none there is nothing to choose between, so nothing is deleted or reloaded.
    if (paths.size() <= 1)
        return;
    PROFILE_MONITOR_ACTION action = NONE;
    if (auto callback = m_callback.lock())
        action = callback->PrepForInBandProfileFileChanges(1);
    else
        HVX_LOG_DEBUG('E', "No registered profiles callback, skipping PrepForInBandProfileFileChanges call");

    const unsigned deleted = applyFileOperation(unlink_file, "unlink_file", paths, keep);
    if (deleted > 0)
        HVX_LOG_DEBUG('I', "'%d' profile(s) deleted to enforce single Always On profile, reloading profile",
                      static_cast<int>(deleted));
    else
        HVX_LOG_DEBUG('E', "Expected profiles to be deleted but none were, reloading profile");
    bool changed = false;
    // Reloads even when nothing was deleted, so memory follows whatever is in the folder now.
    loadProfiles(changed, action);
}

// Runs the operation on every path except the one to keep and returns how many succeeded. A result
// other than 0 is logged and the rest still get their turn.
unsigned ProfileMgr::applyFileOperation(int (*operation)(const char*), const std::string& operationName,
                                        const std::list<std::string>& paths, const std::string& keep) const
{
    unsigned done = 0;
    for (const auto& path : paths) {
        // Whole names: a file whose name is only the start of keep is not kept.
        if (strcasecmp(FileNameOf(path).c_str(), keep.c_str()) == 0)
            continue;
        const int result = operation(path.c_str());
        if (result != 0) {
            HVX_LOG_RC('W', operationName.c_str(), result, "Profile '%s'", path.c_str());
            continue;
        }
        ++done;
    }
    return done;
}

std::string ProfileMgr::ProfileMonitorActionToString(PROFILE_MONITOR_ACTION action, bool nameOnly)
{
    const char* name = action == NONE ? "NONE" : action == RESTART ? "RESTART" : "UNKNOWN";
    if (nameOnly)
        return name;
    // RESTART reads "RESTART" followed by its number in brackets; an unlisted value reads
    // "UNKNOWN", and the number then still identifies it in a log.
    return std::string(name) + "(" + std::to_string(static_cast<unsigned>(action)) + ")";
}
