/*
 * Keeps counters in a map under packed 32-bit keys and converts them to and from fixed-size
 * records. Callers add or set counters, run Aggregate to refresh the totals, then call
 * GetSerialized; the totals are not updated by adding alone. DeSerialize merges received records
 * into the same map.
 */
#include "ipc/CExtensibleStats.h"

#include <cstring>

#include "foundation/CByteReader.h"
#include "foundation/ResultCodes.h"

namespace {
constexpr unsigned kValueOffset = 8;

StatCategory CategoryOf(uint32_t key) { return static_cast<StatCategory>(key >> 24); }
StatType TypeOf(uint32_t key) { return static_cast<StatType>(key & 0xFFFF); }
} // namespace

CExtensibleStats::CExtensibleStats(long& result) { result = 0; }

CExtensibleStats& CExtensibleStats::operator=(const CExtensibleStats& other)
{
    if (this != &other)
        m_stats = other.m_stats;
    return *this;
}

uint32_t CExtensibleStats::MakeKey(StatCategory category, StatSubCategory subCategory, StatType type)
{
    // Each part is masked so that an oversized value cannot spill into its neighbour. Category 1,
    // sub-category 7 and type 21 give 0x01070015.
    return (static_cast<uint32_t>(category & 0xFF) << 24) | (static_cast<uint32_t>(subCategory & 0xFF) << 16) |
           static_cast<uint32_t>(type & 0xFFFF);
}

void CExtensibleStats::AddStat(StatSubCategory subCategory, StatType type, uint64_t value)
{
    // An absent key is created at 0 by operator[], so the first add needs no special case.
    m_stats[MakeKey(STAT_CATEGORY_COUNTER, subCategory, type)] += value;
}

void CExtensibleStats::AddUserVisibleStat(StatSubCategory subCategory, StatType type, uint64_t value)
{
    m_stats[MakeKey(STAT_CATEGORY_USER_VISIBLE, subCategory, type)] += value;
}

void CExtensibleStats::SetUserVisibleStat(StatSubCategory subCategory, StatType type, uint64_t value)
{
    m_stats[MakeKey(STAT_CATEGORY_USER_VISIBLE, subCategory, type)] = value;
}

bool CExtensibleStats::ContainsStat(StatCategory category, StatSubCategory subCategory, StatType type) const
{
    return m_stats.count(MakeKey(category, subCategory, type)) != 0;
}

uint64_t CExtensibleStats::getStat(StatCategory category, StatSubCategory subCategory, StatType type) const
{
    const auto found = m_stats.find(MakeKey(category, subCategory, type));
    return found == m_stats.end() ? 0 : found->second;
}

void CExtensibleStats::RemoveStat(StatCategory category, StatSubCategory subCategory, StatType type)
{
    m_stats.erase(MakeKey(category, subCategory, type));
}

void CExtensibleStats::Aggregate()
{
    // Keys are collected first: the totals are keys of the same map.
    std::map<uint32_t, uint64_t> totals;
    for (const auto& [key, value] : m_stats) {
        // Existing totals start again from 0. Otherwise a total whose user-visible counters were
        // all removed would keep its old sum.
        if (CategoryOf(key) == STAT_CATEGORY_TOTAL)
            totals.try_emplace(MakeKey(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, TypeOf(key)), 0);
    }
    for (const auto& [key, value] : m_stats) {
        // Only user-visible counters are summed, so earlier totals are not counted again and
        // repeated calls give the same result. With 100 and 40 of type 5 in two sub-categories,
        // key 0x02070005 becomes 140.
        if (CategoryOf(key) == STAT_CATEGORY_USER_VISIBLE)
            totals[MakeKey(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, TypeOf(key))] += value;
    }
    for (const auto& [key, value] : totals)
        m_stats[key] = value;
}

long CExtensibleStats::GetSerialized(unsigned char*& data, unsigned& length)
{
    data = nullptr;
    length = 0;
    // The buffer holds exactly 64 records, 1024 bytes; a larger map must be refused before the
    // loop writes past its end.
    if (m_stats.size() > MAX_STATS)
        return GLOBAL_ERROR_BAD_PARAMETER;
    unsigned char* record = m_buffer.data();
    for (const auto& [key, value] : m_stats) {
        // Clears bytes 4 to 7, which neither copy below touches and which would otherwise keep
        // data from an earlier call.
        std::memset(record, 0, RECORD_SIZE);
        std::memcpy(record, &key, sizeof(key));
        std::memcpy(record + kValueOffset, &value, sizeof(value));
        record += RECORD_SIZE;
    }
    data = m_buffer.data();
    length = static_cast<unsigned>(m_stats.size()) * RECORD_SIZE;
    return 0;
}

long CExtensibleStats::DeSerialize(const unsigned char* data, unsigned length)
{
    // Only whole records are accepted: 32 bytes are two, 40 are refused before the map changes.
    // Null is refused even with length 0, while a non-null empty block succeeds and changes
    // nothing.
    if (data == nullptr || length % RECORD_SIZE != 0)
        return GLOBAL_ERROR_BAD_PARAMETER;
    CByteReader blob(data, length);
    while (!blob.atEnd()) {
        uint32_t key = 0;
        uint64_t value = 0;
        if (!blob.readHost(key) || !blob.skip(kValueOffset - sizeof(key)) || !blob.readHost(value))
            return GLOBAL_ERROR_BAD_PARAMETER;
        // Assigns and does not add, so the last record wins when a key repeats.
        m_stats[key] = value;
    }
    return 0;
}
