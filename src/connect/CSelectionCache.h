#pragma once
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "connect/CAHSSettings.h"
#include "connect/CCacheEntry.h"
#include "foundation/CInstanceSmartPtr.h"
#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(SELECTIONCACHE);
constexpr long SELECTIONCACHE_ERROR_UNABLE_TO_READ_PREFS = MakeResultCode(FACILITY_SELECTIONCACHE, 0x0C);
constexpr long SELECTIONCACHE_ERROR_UNABLE_TO_GET_DNS_INFO = MakeResultCode(FACILITY_SELECTIONCACHE, 0x0E);
constexpr long SELECTIONCACHE_ERROR_CACHE_ENTRY_HAS_EXPIRED = MakeResultCode(FACILITY_SELECTIONCACHE, 0x0F);
constexpr long SELECTIONCACHE_ERROR_UNABLE_TO_READ_LOCAL_POLICY = MakeResultCode(FACILITY_SELECTIONCACHE, 0x10);

// The round-trip times headend selection measured, per network, so that a
// later selection on the same network, for the same candidates and within
// the age limit, sends no probe. A network is known by its DNS configuration:
// one key line "domain|server" per DNS server of each interface. The entries
// live in the global preference file as the text of "HeadendSelectionCache";
// the local policy can forbid reading and keeping them.
//
// A process-wide singleton with one holder at a time: a selection creates it
// (reading the stored entries and the network's key lines of that moment) and
// gives it back when it ends. The entries have no lock: only the holder's
// thread uses them. A stored text that cannot be read is logged and dropped,
// so one damaged file never stops selection; the next store replaces it.
class CSelectionCache : public CRefCountedSingleton<CSelectionCache> {
public:
    // Refuses with SELECTIONCACHE_ERROR_ALREADY_INITIALIZED while an instance
    // or a holder exists; a failed creation registers nothing.
    static long createSingletonInstance(CSelectionCache*& instance);

    // An unregistered cache; result says whether the stored entries could be
    // read. createSingletonInstance is the way to get the shared one.
    explicit CSelectionCache(long& result);
    ~CSelectionCache();
    CSelectionCache(const CSelectionCache&) = delete;
    CSelectionCache& operator=(const CSelectionCache&) = delete;

    // True, with a copy of the entry, when the current network has an entry
    // for the same candidates that has not expired. An entry found stale is
    // dropped from memory (the stored text follows at the next store).
    bool IsInCache(std::string& knownHeadends, CCacheEntry& entry);
    // Stores a measurement for the current network (a timestamp of 0 is
    // stamped now) and rewrites the stored text.
    long AddEntry(CCacheEntry& entry);
    // Stores entry under key; an expired entry is refused.
    long AddEntry(CCacheEntry& entry, const std::string& key);

    // For diagnostics: every entry in key order.
    std::string toString() const;
    // The entries as the preference file keeps them.
    std::string getCacheXml() const;

#ifdef HVX_TEST_HOOKS
    // Test build only: the clock the ages are measured by; null restores it.
    static void SetClockForTesting(time_t (*now)());
#endif

private:
    long buildCacheFromPrefs();
    long calculateKey(std::vector<std::string>& lines);
    bool findDnsCacheEntry(std::string& key, CCacheEntry& entry);
    bool isCacheCurrent(std::string& knownHeadends, CCacheEntry& entry);
    bool isExpired(unsigned long timestamp, time_t now) const;
    long updateCache();
    // The network key text of the current key lines: each new line in front,
    // followed by ";".
    std::string networkKeyText() const;
    static void splitString(const std::string& text, char delimiter, std::vector<std::string>& pieces);
    static time_t now();

    std::map<std::string, CCacheEntry> m_cacheEntries;
    HS_SETTINGS m_settings;
    std::vector<std::string> m_networkKeys;
};
