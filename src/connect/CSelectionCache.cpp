/*
 * Keeps headend round-trip times per network, in a map in memory and as XML text in the global
 * preference file. Construction reads the settings, then the stored text, then the DNS key lines
 * of the current network. A selection asks IsInCache first and hands a fresh measurement to the
 * one-argument AddEntry, which files it under the network's key text and rewrites the stored text.
 * Loading and storing each look up the local policy anew, so a restriction takes effect at the
 * next of either. The key lines are read once per instance; a network change needs a new one.
 */
#include "connect/CSelectionCache.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

#include "config/LocalPXPolicyInfo.h"
#include "config/PreferenceMgr.h"
#include "config/QRNSaxWriter.h"
#include "config/UserPreferences.h"
#include "config/XmlParser.h"
#include "connect/XmlAHSMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "foundation/SysUtils.h"
#include "net/CNetInterface.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;

// Null means the system clock. The pointer is atomic, so replacing it while another thread reads
// the time is no data race.
std::atomic<time_t (*)()> g_clock{nullptr};

// True when the local policy forbids keeping selection results.
bool IsCachingRestricted(const LocalPXPolicyInfo& policy)
{
    // The list may be shorter than the option's index; an option beyond its end counts as not
    // restricted.
    const std::vector<bool> restrictions = policy.RestrictPrefCaching();
    const auto restricted = [&restrictions](RestrictPrefCachingOption option) {
        return static_cast<size_t>(option) < restrictions.size() && restrictions[option];
    };
    return restricted(RESTRICT_PREF_CACHING_AUTOMATIC_SERVER_SELECTION) || restricted(RESTRICT_PREF_CACHING_ALL);
}

// The global preference file and the local policy, as loading and storing
// need them; the callee that failed is logged.
long OpenPreferences(std::shared_ptr<UserPreferences>& globalFile, LocalPXPolicyInfo& policy)
{
    // The acquisition is held until this function returns. The file outlives it because globalFile
    // shares ownership.
    CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
    if (preferences.get() == nullptr) {
        HVX_LOG_ERROR("CInstanceSmartPtr<PreferenceMgr>", PREFERENCEMGR_ERROR_NO_INSTANCE);
        return SELECTIONCACHE_ERROR_UNABLE_TO_READ_PREFS;
    }
    long rc = preferences->getParsedPreferenceFile(PREF_SCOPE_GLOBAL, globalFile);
    // Success without a document becomes an error, so callers may dereference globalFile whenever
    // the result is 0.
    if (rc == 0 && globalFile == nullptr)
        rc = PREFERENCEMGR_ERROR_PREFERENCES_NOT_LOADED;
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getParsedPreferenceFile", rc);
        return SELECTIONCACHE_ERROR_UNABLE_TO_READ_PREFS;
    }
    rc = preferences->getLocalPolicyInfo(policy);
    if (rc != 0) {
        HVX_LOG_ERROR("PreferenceMgr::getLocalPolicyInfo", rc);
        return SELECTIONCACHE_ERROR_UNABLE_TO_READ_LOCAL_POLICY;
    }
    return 0;
}

} // namespace

long CSelectionCache::createSingletonInstance(CSelectionCache*& instance)
{
    // Held across the test, the construction and the registration, so two callers cannot both find
    // the place free.
    CManualLockGuard guard(sm_instanceLock);
    instance = nullptr;
    if (!isFree())
        return SELECTIONCACHE_ERROR_ALREADY_INITIALIZED;
    long result = 0;
    auto* cache = new CSelectionCache(result);
    if (result != 0) {
        HVX_LOG_ERROR("CSelectionCache::CSelectionCache", result);
        // The destructor takes sm_instanceLock again while it is held here, so the lock must let
        // its owner re-enter. As this cache was never registered, the destructor leaves the shared
        // pointer alone.
        delete cache;
        return result;
    }
    registerInstance(cache);
    instance = cache;
    return 0;
}

CSelectionCache::CSelectionCache(long& result)
{
    // Comes first because isExpired depends on cacheDays.
    CAHSSettings().GetSettings(m_settings);
    result = buildCacheFromPrefs();
    if (result != 0) {
        // A policy that could not be read is reported with this code too; OpenPreferences has
        // logged the actual cause.
        result = SELECTIONCACHE_ERROR_UNABLE_TO_READ_PREFS;
        return;
    }
    // A failure here does not fail the construction: without key lines every lookup misses and the
    // one-argument AddEntry refuses, but selection itself can go on.
    const long keyResult = calculateKey(m_networkKeys);
    if (keyResult != 0)
        HVX_LOG_ERROR("CSelectionCache::calculateKey", keyResult);
}

CSelectionCache::~CSelectionCache()
{
    m_cacheEntries.clear();
    CManualLockGuard guard(sm_instanceLock);
    // Only the registered instance clears the registration; destroying a separately built cache
    // must not unregister the shared one.
    if (sm_pInstance == this) {
        sm_pInstance = nullptr;
        sm_uiAcquisitionCount = 0;
    }
}

#ifdef HVX_TEST_HOOKS
void CSelectionCache::SetClockForTesting(time_t (*clock)())
{
    g_clock = clock;
}
#endif

time_t CSelectionCache::now()
{
    const auto clock = g_clock.load();
    return clock != nullptr ? clock() : GetCurrentTimeSeconds();
}

long CSelectionCache::buildCacheFromPrefs()
{
    std::shared_ptr<UserPreferences> globalFile;
    LocalPXPolicyInfo policy;
    const long rc = OpenPreferences(globalFile, policy);
    if (rc != 0)
        return rc;
    const std::string text = globalFile->getAHSCacheXML();
    // A restriction is not a failure: the cache starts out empty and the stored text stays until
    // the next store blanks it.
    if (IsCachingRestricted(policy) && !text.empty()) {
        HVX_LOG_DEBUG('I', "Local policy setting restricts using automatic headend selection cache information.");
        return 0;
    }
    XmlAHSMgr reader(*this);
    XmlParser parser(&reader, true);
    // The stored text is a row of SelectionEntry elements without a common root, which is not a
    // well-formed document, so a root is put around it for parsing.
    if (parser.parseXml("<HeadendSelectionCache>" + text + "</HeadendSelectionCache>") != 0) {
        // Refusing to start would stop every selection until someone edits the
        // file; the entries are dropped instead and the next store replaces them.
        HVX_LOG_RC('E', "buildCacheFromPrefs", GLOBAL_ERROR_UNEXPECTED,
                   "Unable to parse OGS cache xml; the stored entries are dropped");
        // Also removes whatever was added before the parser stopped, so a damaged text never
        // leaves a partly loaded cache.
        m_cacheEntries.clear();
    }
    return 0;
}

// Builds one "domain|server" line per DNS server, leaving out IPv6 site-local ones. Repeated lines
// are kept here and merged by networkKeyText. Finding no server at all counts as failure, because
// the network could not be recognised later.
long CSelectionCache::calculateKey(std::vector<std::string>& lines)
{
    lines.clear();
    long rc = 0;
    CNetInterface interfaces(rc, nullptr);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface", rc);
        return SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO;
    }
    std::vector<CNetInterfaceBase::CInterfaceInfo> records;
    rc = interfaces.EnumerateInterfaces(records, true, true, true);
    if (rc != 0) {
        HVX_LOG_ERROR("CNetInterface::EnumerateInterfaces", rc);
        return SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO;
    }
    for (const auto& record : records) {
        for (const CIPAddr& server : record.dnsServers) {
            if (!server.IsIPv6SiteLocalAddress())
                lines.push_back(record.dnsDomain + "|" + server.getIPAddrStr());
        }
    }
    return lines.empty() ? SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO : 0;
}

// Puts each new line in front: the lines "a|1", "b|2", "a|1" give "b|2;a|1;". The closing ";"
// matters, since splitString returns only pieces that a delimiter ends.
std::string CSelectionCache::networkKeyText() const
{
    std::string key;
    for (const std::string& line : m_networkKeys) {
        if (!line.empty() && key.find(line) == std::string::npos)
            key = line + ";" + key;
    }
    return key;
}

// Appends to pieces without clearing it. Every piece must be ended by the delimiter: "a;b;" yields
// "a" and "b", whereas "a;b" yields only "a".
void CSelectionCache::splitString(const std::string& text, char delimiter, std::vector<std::string>& pieces)
{
    size_t from = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos; at = text.find(delimiter, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

bool CSelectionCache::isExpired(unsigned long timestamp, time_t current) const
{
    // Seconds in 32 bits, as the stored files have always been compared.
    const uint32_t limit = static_cast<uint32_t>(timestamp) + m_settings.cacheDays * kSecondsPerDay;
    // With a timestamp of 1000000 and cacheDays of 14, the limit is 1000000 + 1209600 = 2209600.
    // An entry is still valid at exactly 2209600 and expired at 2209601.
    return limit < static_cast<uint32_t>(current);
}

long CSelectionCache::AddEntry(CCacheEntry& entry, const std::string& key)
{
    const time_t current = now();
    if (entry.GetTimestamp() != 0 && isExpired(entry.GetTimestamp(), current))
        return SELECTIONCACHE_ERROR_CACHE_ENTRY_HAS_EXPIRED;
    // The stamp is written into the caller's entry as well, since entry is a reference. An
    // existing entry under the same key is replaced.
    if (entry.GetTimestamp() == 0)
        entry.SetTimestamp(static_cast<unsigned long>(current));
    m_cacheEntries[key] = entry;
    return 0;
}

long CSelectionCache::AddEntry(CCacheEntry& entry)
{
    if (m_networkKeys.empty()) {
        HVX_LOG_ERROR("CSelectionCache::AddEntry", SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO);
        return SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO;
    }
    const long rc = AddEntry(entry, networkKeyText());
    if (rc != 0) {
        HVX_LOG_ERROR("CSelectionCache::AddEntry", rc);
        return rc;
    }
    // If the store fails its code is returned, but the entry stays in memory and can still be
    // found by this instance.
    return updateCache();
}

// One shared line is enough: an entry stored under "b|2;a|1;" is found when the network now has
// only "a|1". If several entries match, the first in key order wins.
bool CSelectionCache::findDnsCacheEntry(std::string& key, CCacheEntry& entry)
{
    if (m_networkKeys.empty())
        return false;
    for (const auto& [text, candidate] : m_cacheEntries) {
        std::vector<std::string> pieces;
        splitString(text, ';', pieces);
        for (const std::string& piece : pieces) {
            if (std::find(m_networkKeys.begin(), m_networkKeys.end(), piece) != m_networkKeys.end()) {
                key = text;
                entry = candidate;
                return true;
            }
        }
    }
    return false;
}

bool CSelectionCache::isCacheCurrent(std::string& knownHeadends, CCacheEntry& entry)
{
    std::vector<std::string> current;
    std::vector<std::string> stored;
    splitString(knownHeadends, ';', current);
    splitString(entry.GetKnownHeadends(), ';', stored);
    // Equal counts are required before the pairwise comparison, which also keeps the index valid
    // for both lists. Sorting makes the order of the candidates irrelevant.
    if (current.size() != stored.size())
        return false;
    std::sort(current.begin(), current.end());
    std::sort(stored.begin(), stored.end());
    for (size_t i = 0; i < current.size(); ++i) {
        if (CStringUtils::toLower(current[i]) != stored[i])
            return false;
    }
    return true;
}

bool CSelectionCache::IsInCache(std::string& knownHeadends, CCacheEntry& entry)
{
    std::string key;
    // The search fills a local copy, so the caller's entry is untouched on a miss and erasing the
    // map element does not invalidate what is being examined.
    CCacheEntry found;
    if (!findDnsCacheEntry(key, found))
        return false;
    if (!isCacheCurrent(knownHeadends, found)) {
        HVX_LOG_DEBUG('I', "The cached OGS entry was measured for other headends; it is dropped.");
        m_cacheEntries.erase(key);
        return false;
    }
    if (isExpired(found.GetTimestamp(), now())) {
        HVX_LOG_DEBUG('I', "The cached OGS entry has expired; it is dropped.");
        m_cacheEntries.erase(key);
        return false;
    }
    entry = found;
    return true;
}

std::string CSelectionCache::getCacheXml() const
{
    QRNSaxWriter writer("", "", "");
    for (const auto& [key, entry] : m_cacheEntries) {
        if (key.empty())
            continue;
        writer.startElement("SelectionEntry", nullptr);
        UserPreferences::StoreAttribute(&writer, "DNS", key);
        std::vector<CHeadendRTT> list;
        entry.GetHeadendList(list);
        for (const CHeadendRTT& rtt : list) {
            writer.startElement("HeadendRTTInfo", nullptr);
            UserPreferences::StoreAttribute(&writer, "Headend", rtt.GetHeadend());
            UserPreferences::StoreAttribute(&writer, "RTT", std::to_string(rtt.GetRTT()));
            writer.endElement("HeadendRTTInfo");
        }
        UserPreferences::StoreAttribute(&writer, "KnownHeadends", entry.GetKnownHeadends());
        UserPreferences::StoreAttribute(&writer, "Expiration", std::to_string(entry.GetTimestamp()));
        writer.endElement("SelectionEntry");
    }
    // Copies the text out before the writer is destroyed.
    return static_cast<const std::string&>(writer.getDocument());
}

long CSelectionCache::updateCache()
{
    std::shared_ptr<UserPreferences> globalFile;
    LocalPXPolicyInfo policy;
    const long rc = OpenPreferences(globalFile, policy);
    if (rc != 0)
        return rc;
    // Storing under a restriction blanks the text instead of leaving it, so results kept before
    // the policy was set disappear from the file too.
    if (IsCachingRestricted(policy)) {
        HVX_LOG_DEBUG('I', "Local policy setting restricts caching automatic headend selection information.");
        globalFile->setAHSCacheXML("");
    } else {
        globalFile->setAHSCacheXML(getCacheXml());
    }
    // Written when the client next saves the global preferences.
    globalFile->hasUpdates(true);
    return 0;
}

std::string CSelectionCache::toString() const
{
    std::string text;
    for (const auto& [key, entry] : m_cacheEntries)
        text += key + " ->\n" + entry.toString() + "\n";
    return text;
}
