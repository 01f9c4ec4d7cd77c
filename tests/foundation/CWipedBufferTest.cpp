/*
 * Checks that CWipedBuffer keeps its bytes through growth, self-append and moves, and zeroes what
 * it gives up. Some tests read the storage directly through a pointer kept from before the change;
 * others let FreedMemoryProbe count released blocks that still contain kSecret. A last test shows
 * that the probe does notice such a block.
 */
#include "foundation/CWipedBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "FreedMemoryProbe.h"

namespace {
const std::string kSecret = "W1ped-Buffer-S3cret-0123456789-abcdefghijklmnop";

TEST(CWipedBufferTest, KeepsContentsAcrossGrowth)
{
    CWipedBuffer buffer;
    ASSERT_TRUE(buffer.assign("abc", 3));
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(buffer.append("0123456789", 10));
    // 3 + 100 * 10 = 1003 bytes, so index 1002 holds the last digit appended.
    ASSERT_EQ(buffer.size(), 1003U);
    EXPECT_EQ(std::memcmp(buffer.data(), "abc0123456789", 13), 0);
    EXPECT_EQ(buffer[1002], '9');
}

TEST(CWipedBufferTest, ResizeZeroFillsAndShrinkWipesTheTail)
{
    CWipedBuffer buffer;
    ASSERT_TRUE(buffer.assign(kSecret.data(), kSecret.size()));
    // Kept from before the shrink to read bytes beyond the new size; this relies on shrinking
    // staying in the same block.
    unsigned char* storage = buffer.data();
    ASSERT_TRUE(buffer.resize(4));
    // The cut-off bytes are zero in the same block.
    for (size_t i = 4; i < kSecret.size(); ++i)
        ASSERT_EQ(storage[i], 0) << i;
    // Growing again must show zeros, not the old bytes.
    ASSERT_TRUE(buffer.resize(10));
    EXPECT_EQ(std::memcmp(buffer.data(), kSecret.data(), 4), 0);
    for (size_t i = 4; i < 10; ++i)
        EXPECT_EQ(buffer[i], 0);
}

TEST(CWipedBufferTest, AppendFromItselfSurvivesGrowth)
{
    CWipedBuffer buffer;
    ASSERT_TRUE(buffer.assign("0123456789abcdefghij", 20));
    // The source lies inside the buffer, so growth must not give up the old block before copying
    // from it. The second append takes bytes 10 to 39 of 40, for 70 in all.
    ASSERT_TRUE(buffer.append(buffer.data(), buffer.size()));
    ASSERT_TRUE(buffer.append(buffer.data() + 10, 30));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
              "0123456789abcdefghij0123456789abcdefghij" "abcdefghij0123456789abcdefghij");
}

TEST(CWipedBufferTest, MoveLeavesTheSourceEmptyAndWiped)
{
    CWipedBuffer small;
    ASSERT_TRUE(small.assign("tiny", 4));
    // Stays readable after the move, as the bytes of so short a text lie in the object, which
    // still exists.
    unsigned char* inlineBytes = small.data();
    CWipedBuffer moved(std::move(small));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.data()), moved.size()), "tiny");
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(std::memcmp(inlineBytes, "\0\0\0\0", 4), 0);

    CWipedBuffer large;
    ASSERT_TRUE(large.assign(kSecret.data(), kSecret.size()));
    CWipedBuffer target;
    ASSERT_TRUE(target.assign("old", 3));
    target = std::move(large);
    EXPECT_EQ(target.size(), kSecret.size());
    EXPECT_TRUE(large.empty());
    // A moved-from buffer must be usable again, not just destructible.
    ASSERT_TRUE(large.append("again", 5));
    EXPECT_EQ(large.size(), 5U);
}

// Every block the buffer gives back, on growth, release or destruction,
// is zeroed first.
TEST(CWipedBufferTest, NoReleasedBlockStillHoldsTheSecret)
{
    // Declared outside the inner scope, so it still watches when the buffers are destroyed.
    FreedMemoryProbe probe(kSecret);
    {
        CWipedBuffer buffer;
        ASSERT_TRUE(buffer.assign(kSecret.data(), kSecret.size()));
        ASSERT_TRUE(buffer.reserve(4096));
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(buffer.append(kSecret.data(), kSecret.size()));
        buffer.release();
        ASSERT_TRUE(buffer.assign(kSecret.data(), kSecret.size()));
        CWipedBuffer other(std::move(buffer));
    }
    // One block on reserve, one on release, one when the last owner dies. The appends bring the
    // size to 51 * 47 = 2397 bytes, which fits the reserved 4096.
    EXPECT_GE(probe.ReleasedBlocks(), 3U);
    EXPECT_EQ(probe.BlocksWithPattern(), 0U);
}

// The probe itself: an ordinary string released with the secret is caught.
TEST(CWipedBufferTest, ProbeSeesAnUnwipedRelease)
{
    FreedMemoryProbe probe(kSecret);
    { std::string plain = kSecret + kSecret; }
    // Without this, a count of zero above could simply mean that the probe sees nothing.
    EXPECT_GE(probe.BlocksWithPattern(), 1U);
}
} // namespace
