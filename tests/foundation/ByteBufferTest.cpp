/*
 * Pins down who owns the bytes behind a ByteBuffer, and how its capacity, data length and write
 * position move separately. A buffer built from a size owns its storage, while one built over a
 * caller's pointer is a view of it. The copy, move, slice and clone tests tell the two apart by
 * comparing data pointers and asking ownsStorage(). The other tests cover writes that do not fit
 * and the text forms.
 */
#include "foundation/ByteBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {

const unsigned char kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(ByteBufferTest, CopiesAreDeepOnlyForOwnedStorage)
{
    ByteBuffer owner(16);
    ASSERT_EQ(owner.setData(kBytes, 8, 0), 0);
    ByteBuffer copy(owner);
    EXPECT_TRUE(copy.ownsStorage());
    EXPECT_NE(copy.data, owner.data);
    EXPECT_EQ(copy.maxlen, 16u);
    owner.data[0] = 99;
    EXPECT_EQ(copy.data[0], 1);
    // The temporary view spans the eight source bytes, so a match also shows that the 99 written
    // to the owner did not reach the copy.
    EXPECT_TRUE(copy.hasSameDataAs(ByteBuffer(const_cast<unsigned char*>(kBytes), 8)));

    unsigned char storage[8] = {};
    ByteBuffer view(storage, 4, 8);
    ByteBuffer viewCopy;
    viewCopy = view;
    EXPECT_FALSE(viewCopy.ownsStorage());
    EXPECT_EQ(viewCopy.data, storage);
    EXPECT_EQ(viewCopy.dlen, 4u);

    // Assigning a view over an owner releases the owner's storage first.
    copy = view;
    EXPECT_EQ(copy.data, storage);
    // Self-assignment must not drop the pointer before it is read back.
    copy = copy;
    EXPECT_EQ(copy.data, storage);
}

TEST(ByteBufferTest, MovesTakeOverOrSwapStorage)
{
    ByteBuffer a(8);
    a.setData(kBytes, 3, 0);
    unsigned char* storage = a.data;
    ByteBuffer b(std::move(a));
    EXPECT_EQ(b.data, storage);
    EXPECT_TRUE(b.ownsStorage());
    EXPECT_EQ(a.data, nullptr);
    EXPECT_FALSE(a.ownsStorage());

    ByteBuffer c(4);
    unsigned char* other = c.data;
    // The two blocks change places: c takes the 8-byte one and b is left with c's old 4-byte one,
    // so neither is lost.
    c = std::move(b);
    EXPECT_EQ(c.data, storage);
    EXPECT_EQ(c.dlen, 3u);
    EXPECT_EQ(b.data, other);
    EXPECT_EQ(b.maxlen, 4u);
}

TEST(ByteBufferTest, SetDataRefusesWritesPastCapacity)
{
    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    ByteBuffer buffer(16);
    ASSERT_EQ(buffer.setData(kBytes, 4, 0), 0);
    unsigned char ten[10] = {};
    // Offset 8 plus 10 bytes needs 18 of 16, so nothing is accepted and dlen keeps the 4 of the
    // first write.
    EXPECT_EQ(buffer.setData(ten, 10, 8), BYTE_BUFFER_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer.dlen, 4u);
    EXPECT_TRUE(capture->Contains("insufficient buffer: 18 > 16"));
    // An offset near the top of the range must not wrap around.
    EXPECT_EQ(buffer.setData(ten, 10, 0xFFFFFFFAu), BYTE_BUFFER_ERROR_INSUFFICIENT_BUFFER);
    // 8 + 8 fills the capacity exactly, which is allowed; dlen becomes offset plus length, 16.
    EXPECT_EQ(buffer.setData(ten, 8, 8), 0);
    EXPECT_EQ(buffer.dlen, 16u);

    buffer.alloc(std::string("xyz"));
    EXPECT_EQ(buffer.dlen, 3u);
    EXPECT_EQ(buffer.maxlen, 3u);
    EXPECT_EQ(std::memcmp(buffer.data, "xyz", 3), 0);
}

TEST(ByteBufferTest, PutBytesAdvancesWithoutTouchingDlen)
{
    ByteBuffer buffer(6);
    buffer.putBytes(kBytes, 4);
    buffer.putBytes(kBytes, 4);  // does not fit: ignored
    // The refused call left the position at 4, so 5 and 6 land at offsets 4 and 5.
    buffer.putBytes(kBytes + 4, 2);
    EXPECT_EQ(buffer.writePosition(), 6u);
    EXPECT_EQ(buffer.dlen, 0u);
    const unsigned char expected[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(std::memcmp(buffer.data, expected, 6), 0);
}

TEST(ByteBufferTest, SlicesAndClones)
{
    ByteBuffer buffer(10);
    buffer.setData(kBytes, 8, 0);

    ByteBuffer shallow = buffer.getShallowSlice(3);
    EXPECT_EQ(shallow.data, buffer.data + 3);
    EXPECT_EQ(shallow.dlen, 5u);
    EXPECT_EQ(shallow.maxlen, 7u);
    EXPECT_FALSE(shallow.ownsStorage());
    // Offset 9 is beyond the 8 data bytes but within the capacity of 10; the length stops at 0
    // instead of going to 8 - 9.
    EXPECT_EQ(buffer.getShallowSlice(9).dlen, 0u);
    // Past the capacity the view is empty, not a wrapped length.
    ByteBuffer past = buffer.getShallowSlice(11);
    EXPECT_EQ(past.maxlen, 0u);
    EXPECT_EQ(past.dlen, 0u);

    // The second argument chooses the kind of slice: false copies the bytes, true gives a view
    // into the buffer.
    ByteBuffer deep = buffer.getSlice(3, false);
    EXPECT_TRUE(deep.ownsStorage());
    EXPECT_NE(deep.data, buffer.data + 3);
    EXPECT_EQ(deep.maxlen, 7u);
    EXPECT_TRUE(deep.hasSameDataAs(shallow));
    EXPECT_EQ(buffer.getSlice(3, true).data, buffer.data + 3);

    std::unique_ptr<ByteBuffer> clone(buffer.allocDeepClone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->maxlen, 10u);
    EXPECT_TRUE(clone->hasSameDataAs(buffer));
    std::vector<unsigned char> copied;
    clone->copyDataTo(copied);
    EXPECT_EQ(copied, std::vector<unsigned char>(kBytes, kBytes + 8));
    // If the clone shared the buffer's storage, both would change together and still compare
    // equal.
    clone->setZero();
    EXPECT_FALSE(clone->hasSameDataAs(buffer));
}

TEST(ByteBufferTest, TextForms)
{
    const unsigned char bytes[] = {0x0A, 0xFF};
    EXPECT_EQ(ByteBuffer::toHexString(bytes, 2), "0aff");
    EXPECT_EQ(ByteBuffer::toHexString(nullptr, 2), "");
    const std::string text = "hello";
    ByteBuffer view = ByteBuffer::wrap(text);
    EXPECT_EQ(view.dlen, 5u);
    EXPECT_EQ(view.data, reinterpret_cast<const unsigned char*>(text.data()));
    ByteBuffer owned(4);
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<void*>(owned.data));
    EXPECT_EQ(owned.toString(), std::string("ByteBuffer ") + address + " dlen=0 maxlen=4 alloc=1");
}

} // namespace
