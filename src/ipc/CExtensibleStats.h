#pragma once
#include <array>
#include <cstdint>
#include <map>

// A statistic is named by a 32-bit key: category in bits 24-31,
// sub-category in bits 16-23, type in bits 0-15.
enum StatCategory : uint32_t {
    STAT_CATEGORY_COUNTER = 0,      // AddStat
    STAT_CATEGORY_USER_VISIBLE = 1, // AddUserVisibleStat, SetUserVisibleStat
    STAT_CATEGORY_TOTAL = 2,        // written by Aggregate
};

enum StatSubCategory : uint32_t {
    STAT_SUBCATEGORY_TOTAL = 7, // the sub-category of the totals
};

// The counters the library shows: types 1 to 20 as totals, 21 and 22 as
// user-visible counters of the totals' sub-category.
enum StatType : uint32_t {
    STAT_ENCRYPTED_BYTES_SENT = 1,
    STAT_ENCRYPTED_BYTES_RECEIVED = 2,
    STAT_ENCRYPTED_PACKETS_SENT = 3,
    STAT_ENCRYPTED_PACKETS_RECEIVED = 4,
    STAT_BYTES_SENT = 5,
    STAT_BYTES_RECEIVED = 6,
    STAT_PACKETS_SENT = 7,
    STAT_PACKETS_RECEIVED = 8,
    STAT_CONTROL_BYTES_SENT = 9,
    STAT_CONTROL_BYTES_RECEIVED = 10,
    STAT_CONTROL_PACKETS_SENT = 11,
    STAT_CONTROL_PACKETS_RECEIVED = 12,
    STAT_COMPRESSED_BYTES_SENT = 13,
    STAT_COMPRESSED_BYTES_RECEIVED = 14,
    STAT_COMPRESSED_PACKETS_SENT = 15,
    STAT_COMPRESSED_PACKETS_RECEIVED = 16,
    STAT_INBOUND_DISCARDED = 17,
    STAT_OUTBOUND_DISCARDED = 18,
    STAT_INBOUND_BYPASSED = 19,
    STAT_OUTBOUND_BYPASSED = 20,
    STAT_TIME_CONNECTED = 21,
    STAT_SESSION_DISCONNECT = 22,
};

// Counters by key, in key order, with the agent's serialised form: one
// 16-byte record per key (u32 key, 4 zero bytes, u64 counter, host order),
// at most 64 records, no header.
class CExtensibleStats {
public:
    static constexpr unsigned MAX_STATS = 64;
    static constexpr unsigned RECORD_SIZE = 16;
    static constexpr unsigned MAX_SERIALIZED_SIZE = MAX_STATS * RECORD_SIZE;

    explicit CExtensibleStats(long& result);
    CExtensibleStats(const CExtensibleStats&) = delete;
    // Copies the counters only.
    CExtensibleStats& operator=(const CExtensibleStats& other);
    virtual ~CExtensibleStats() = default;

    void AddStat(StatSubCategory subCategory, StatType type, uint64_t value);
    void AddUserVisibleStat(StatSubCategory subCategory, StatType type, uint64_t value);
    void SetUserVisibleStat(StatSubCategory subCategory, StatType type, uint64_t value);
    bool ContainsStat(StatCategory category, StatSubCategory subCategory, StatType type) const;
    // 0 when absent.
    uint64_t getStat(StatCategory category, StatSubCategory subCategory, StatType type) const;
    void RemoveStat(StatCategory category, StatSubCategory subCategory, StatType type);
    void Clear() { m_stats.clear(); }
    // Totals: (2, 7, t) := the sum of every user-visible counter of type t.
    void Aggregate();

    // data points into this object's own buffer, valid until the next call.
    long GetSerialized(unsigned char*& data, unsigned& length);
    // Sets the counter of every record's key; the map is not cleared first.
    long DeSerialize(const unsigned char* data, unsigned length);

    static uint32_t MakeKey(StatCategory category, StatSubCategory subCategory, StatType type);

private:
    std::map<uint32_t, uint64_t> m_stats;
    std::array<unsigned char, MAX_SERIALIZED_SIZE> m_buffer{};
};
