/*
 * Checks a bounds-checked cursor over a byte range: fixed-width reads in both byte orders, slices,
 * seeking and null data. The tests look at the returned flag together with the cursor or the next
 * value read, because a refused call must consume nothing. kBytes holds distinct ascending values,
 * so an expected constant shows which bytes were read and in which order.
 */
#include "foundation/CByteReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace c_byte_reader_test {

namespace {
const unsigned char kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

// One read of any width, widened, leaving value alone when it fails.
template <typename T, bool (CByteReader::*Read)(T&)>
bool ReadAs(CByteReader& reader, uint64_t& value)
{
    // The reader methods take a reference to their exact width, so the read goes into a T first
    // and is widened only on success.
    T narrow = 0;
    if (!(reader.*Read)(narrow))
        return false;
    value = narrow;
    return true;
}

TEST(CByteReaderTest, ReadsEachWidthInBothOrders)
{
    struct Case {
        const char* name;
        // Plain function pointers let methods with different parameter types share one table
        // column.
        bool (*read)(CByteReader&, uint64_t&);
        uint64_t expected;
        size_t width;
    };
    const Case cases[] = {
        {"u8", ReadAs<uint8_t, &CByteReader::readU8>, 0x01, 1},
        {"BE16", ReadAs<uint16_t, &CByteReader::readBE16>, 0x0102, 2},
        {"LE16", ReadAs<uint16_t, &CByteReader::readLE16>, 0x0201, 2},
        {"BE32", ReadAs<uint32_t, &CByteReader::readBE32>, 0x01020304, 4},
        {"LE32", ReadAs<uint32_t, &CByteReader::readLE32>, 0x04030201, 4},
        {"BE64", ReadAs<uint64_t, &CByteReader::readBE64>, 0x0102030405060708ULL, 8},
        {"LE64", ReadAs<uint64_t, &CByteReader::readLE64>, 0x0807060504030201ULL, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole: the value and the cursor behind it.
        CByteReader whole(kBytes, sizeof kBytes);
        uint64_t value = 0;
        ASSERT_TRUE(c.read(whole, value));
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(whole.position(), c.width);
        // One byte short: refused, nothing consumed, value untouched.
        CByteReader shortReader(kBytes, c.width - 1);
        // A marker that matches none of the expected values. For the one-byte case the short
        // reader has length 0, so an empty range is covered too.
        value = 0xAA;
        EXPECT_FALSE(c.read(shortReader, value));
        EXPECT_EQ(value, 0xAAU);
        EXPECT_EQ(shortReader.position(), 0U);
    }
}

TEST(CByteReaderTest, ReadsHighBytesWithoutSignExtension)
{
    // All four bytes have the top bit set. Widened through a signed char, 0x81 would become
    // 0xFFFFFF81 and spoil the bytes above it.
    const unsigned char high[] = {0xFF, 0xFE, 0x80, 0x81};
    CByteReader reader(high, sizeof high);
    uint32_t value = 0;
    ASSERT_TRUE(reader.readBE32(value));
    EXPECT_EQ(value, 0xFFFE8081U);
}

TEST(CByteReaderTest, TakeNeverRunsPastTheEnd)
{
    CByteReader reader(kBytes, sizeof kBytes);
    ASSERT_TRUE(reader.skip(3));
    std::span<const unsigned char> view;
    // A length that would wrap a pointer sum is refused like any other.
    EXPECT_FALSE(reader.take(std::numeric_limits<size_t>::max(), view));
    // Three of eight bytes are skipped, so 5 remain and 6 is one too many.
    EXPECT_FALSE(reader.take(6, view));
    EXPECT_EQ(reader.position(), 3U);
    ASSERT_TRUE(reader.take(5, view));
    EXPECT_EQ(view.size(), 5U);
    EXPECT_EQ(view[0], 0x04);
    EXPECT_TRUE(reader.atEnd());
    // At the end a zero-length take still succeeds, while asking for even one byte fails.
    EXPECT_TRUE(reader.take(0, view));
    uint8_t byte = 0;
    EXPECT_FALSE(reader.readU8(byte));
    EXPECT_FALSE(reader.skip(1));
}

TEST(CByteReaderTest, SubReaderIsConfinedToItsSlice)
{
    CByteReader reader(kBytes, sizeof kBytes);
    CByteReader slice;
    ASSERT_TRUE(reader.take(3, slice));
    uint32_t word = 0;
    // The slice holds 3 bytes, so a 4-byte read fails although the parent has more behind them.
    EXPECT_FALSE(slice.readBE32(word));
    uint16_t half = 0;
    ASSERT_TRUE(slice.readBE16(half));
    EXPECT_EQ(half, 0x0102);
    // Taking the slice moved the parent by 3, whatever is later read from the slice, so the parent
    // goes on at 0x04.
    ASSERT_TRUE(reader.readBE16(half));
    EXPECT_EQ(half, 0x0405);
}

TEST(CByteReaderTest, SeekStaysInsideTheBytes)
{
    CByteReader reader(kBytes, sizeof kBytes);
    // The position just behind the last byte is valid; one further is refused and leaves the
    // cursor at 8.
    EXPECT_TRUE(reader.seek(sizeof kBytes));
    EXPECT_TRUE(reader.atEnd());
    EXPECT_FALSE(reader.seek(sizeof kBytes + 1));
    EXPECT_EQ(reader.position(), sizeof kBytes);
    ASSERT_TRUE(reader.seek(6));
    EXPECT_EQ(reader.rest().size(), 2U);
}

TEST(CByteReaderTest, NullDataIsEmptyWhateverTheSize)
{
    CByteReader reader(nullptr, 100);
    EXPECT_EQ(reader.size(), 0U);
    uint8_t byte = 0;
    EXPECT_FALSE(reader.readU8(byte));
}

TEST(CByteReaderTest, HostOrderCopiesTheValue)
{
    const uint32_t stored = 0x11223344;
    // The bytes lie in the machine's own order, so the expected value holds on either endianness.
    CByteReader reader(&stored, sizeof stored);
    uint32_t value = 0;
    ASSERT_TRUE(reader.readHost(value));
    EXPECT_EQ(value, stored);
    EXPECT_FALSE(reader.readHost(value));
}
} // namespace

}  // namespace c_byte_reader_test
