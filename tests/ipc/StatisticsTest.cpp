// The statistics blob and its message: serialised form, limits, totals, and
// a report built here byte by byte read as the client reads it.
#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "ipc/CStatisticsTlv.h"

namespace statistics_test {

namespace {
// Packs the category into the top byte, the subcategory into the next and the type into the low 16
// bits: Key(1, 7, 21) is 0x01070015. Sorting by key therefore sorts by category first, then
// subcategory, then type. A subcategory above 255 or a type above 65535 would spill into the field
// above it.
uint32_t Key(unsigned category, unsigned subCategory, unsigned type)
{
    return (category << 24) | (subCategory << 16) | type;
}
// One record takes 16 bytes: 4 for the key, 4 zero bytes and 8 for the value. The sizes 16, 17,
// 1024 and 1040 in the tests below follow from this.
Bytes Record(uint32_t key, uint64_t value) { return Concat({LE32(key), LE32(0), LE64(value)}); }

Frame StatisticsFrame(const Bytes& body)
{
    return FrameFromBytes(Concat({Header(static_cast<uint16_t>(body.size()), 0, 0, 0, 8, 4), body}));
}

// The user-visible value is set first but has category 1, so its key 0x01070015 must come after
// 0x00020005. The two AddStat calls on one key add up, 5 + 6 = 11, in a single record.
TEST(CExtensibleStats, SerialisesInKeyOrder)
{
    long rc = -1;
    CExtensibleStats stats(rc);
    stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED, 3600);
    stats.AddStat(static_cast<StatSubCategory>(2), STAT_BYTES_SENT, 5);
    stats.AddStat(static_cast<StatSubCategory>(2), STAT_BYTES_SENT, 6);
    unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, stats.GetSerialized(data, length));
    EXPECT_EQ(Concat({Record(Key(0, 2, 5), 11), Record(Key(1, 7, 21), 3600)}), Bytes(data, data + length));
}

TEST(CExtensibleStats, SixtyFourKeysAtMost)
{
    long rc = -1;
    CExtensibleStats stats(rc);
    for (unsigned type = 1; type <= 64; ++type)
        stats.AddStat(STAT_SUBCATEGORY_TOTAL, static_cast<StatType>(type), type);
    unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, stats.GetSerialized(data, length));
    // 64 records of 16 bytes each.
    EXPECT_EQ(1024u, length);
    stats.AddStat(STAT_SUBCATEGORY_TOTAL, static_cast<StatType>(65), 1);
    // The test sees the 65th key refused here, when serialising. Both outputs still hold the
    // earlier result at this point, so null and 0 show that a failure clears them.
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, stats.GetSerialized(data, length));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, length);
}

TEST(CExtensibleStats, DeserialiseRules)
{
    long rc = -1;
    CExtensibleStats stats(rc);
    // Both records have the same key. The later one replaces the earlier, so the result is 99, not
    // 1 and not 100.
    const Bytes blob = Concat({Record(Key(2, 7, 1), 1), Record(Key(2, 7, 1), 99)});
    // 17 bytes hold one whole record and one byte more. The length must be a multiple of 16, and
    // the check further down shows that not even the whole record was taken in.
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, stats.DeSerialize(blob.data(), 17));
    EXPECT_EQ(GLOBAL_ERROR_BAD_PARAMETER, stats.DeSerialize(nullptr, 16));
    // Length 0 is a valid blob with no records.
    EXPECT_EQ(0, stats.DeSerialize(blob.data(), 0));
    EXPECT_FALSE(stats.ContainsStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_ENCRYPTED_BYTES_SENT));
    ASSERT_EQ(0, stats.DeSerialize(blob.data(), static_cast<unsigned>(blob.size())));
    EXPECT_EQ(99u, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_ENCRYPTED_BYTES_SENT));
    // Not cleared first: a later blob adds to what is there.
    const Bytes more = Record(Key(1, 7, 22), 30);
    ASSERT_EQ(0, stats.DeSerialize(more.data(), 16));
    EXPECT_EQ(99u, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_ENCRYPTED_BYTES_SENT));
    EXPECT_EQ(30u, stats.getStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT));
    stats.RemoveStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT);
    // getStat gives 0 for a missing key, so it cannot tell a missing counter from one that is
    // zero; ContainsStat can.
    EXPECT_EQ(0u, stats.getStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT));
}

// Totals are sums over the subcategories of user-visible counters: 10 from subcategory 3 and 7
// from subcategory 4 give 17.
TEST(CExtensibleStats, AggregateSumsUserVisibleCountersPerType)
{
    long rc = -1;
    CExtensibleStats stats(rc);
    stats.AddUserVisibleStat(static_cast<StatSubCategory>(3), STAT_BYTES_SENT, 10);
    stats.AddUserVisibleStat(static_cast<StatSubCategory>(4), STAT_BYTES_SENT, 7);
    stats.AddStat(static_cast<StatSubCategory>(3), STAT_BYTES_RECEIVED, 1000); // not user-visible: no total
    // The second record is an old total for STAT_BYTES_SENT. Aggregate must replace its 123,
    // giving 17 rather than 140.
    const Bytes staleTotal = Concat({Record(Key(2, 1, 9), 5), Record(Key(2, 7, 5), 123)});
    ASSERT_EQ(0, stats.DeSerialize(staleTotal.data(), static_cast<unsigned>(staleTotal.size())));
    stats.Aggregate();
    EXPECT_EQ(17u, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_SENT));
    // This type has no user-visible counter here, yet its total must exist with value 0. Received
    // bytes, counted only outside the user-visible category, must get no total.
    EXPECT_TRUE(stats.ContainsStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_CONTROL_BYTES_SENT));
    EXPECT_EQ(0u, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_CONTROL_BYTES_SENT));
    EXPECT_FALSE(stats.ContainsStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_RECEIVED));
    stats.Aggregate(); // totals are recomputed, not added again
    EXPECT_EQ(17u, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, STAT_BYTES_SENT));
}

// The agent's report, read the way the client fills its statistics record.
TEST(CStatisticsTlv, ReportFromTheAgent)
{
    Bytes blob;
    // Each value depends on its type, so a counter stored under the wrong key shows up.
    for (unsigned type = 1; type <= 20; ++type)
        blob = Concat({blob, Record(Key(2, 7, type), 1000 + type)});
    blob = Concat({Record(Key(1, 7, 21), 3600), blob}); // any order on the wire
    Frame frame = StatisticsFrame(Element(1, blob));
    long rc = -1;
    CStatisticsTlv message(rc, *frame);
    ASSERT_EQ(0, rc);
    CExtensibleStats stats(rc);
    ASSERT_EQ(0, message.GetStatisticsInfo(stats));
    for (unsigned type = 1; type <= 20; ++type)
        EXPECT_EQ(1000u + type, stats.getStat(STAT_CATEGORY_TOTAL, STAT_SUBCATEGORY_TOTAL, static_cast<StatType>(type)));
    EXPECT_EQ(3600u, stats.getStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED));
    EXPECT_FALSE(stats.ContainsStat(STAT_CATEGORY_USER_VISIBLE, STAT_SUBCATEGORY_TOTAL, STAT_SESSION_DISCONNECT));
}

TEST(CStatisticsTlv, MalformedBlobsAreRefused)
{
    const struct {
        const char* what;
        Bytes body;
        long expected;
    } cases[] = {
        {"65 records", Element(1, Bytes(1040, 0)), TLV_ERROR_INSUFFICIENT_BUFFER},
        {"17 bytes", Element(1, Bytes(17, 0)), GLOBAL_ERROR_BAD_PARAMETER},
        {"no blob", Element(2, Bytes(16, 0)), TLV_ERROR_NO_ATTRIBUTE},
        {"blob as a basic value", Basic(1, 16), TLV_ERROR_NOT_TLV_FIELD},
        {"empty blob", Element(1, {}), 0},
    };
    for (const auto& c : cases) {
        Frame frame = StatisticsFrame(c.body);
        long rc = -1;
        CStatisticsTlv message(rc, *frame);
        // Parsing the frame succeeds in each case, even for a blob of the wrong size; the refusal
        // comes from GetStatisticsInfo. The 65 records make 1040 bytes, over the limit of 1024,
        // and give a different error from a length that is no multiple of 16.
        ASSERT_EQ(0, rc) << c.what;
        CExtensibleStats stats(rc);
        EXPECT_EQ(c.expected, message.GetStatisticsInfo(stats)) << c.what;
    }
}

TEST(CStatisticsTlv, SetterWritesTheBlob)
{
    // An empty body as the start, so the one element compared at the end can only come from the
    // setter.
    Frame empty = StatisticsFrame({});
    long rc = -1;
    CStatisticsTlv message(rc, *empty);
    ASSERT_EQ(0, rc);
    CExtensibleStats stats(rc);
    stats.SetUserVisibleStat(STAT_SUBCATEGORY_TOTAL, STAT_TIME_CONNECTED, 5);
    ASSERT_EQ(0, message.SetStatisticsInfo(stats));
    EXPECT_EQ(Element(1, Record(Key(1, 7, 21), 5)), BodyBytes(message));
}
} // namespace

}  // namespace statistics_test
