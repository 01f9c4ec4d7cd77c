/*
 * Pins down how the CTLV attribute list behaves in memory and on the wire. The tests fill a list
 * through AddAttribute or SetTLV, read it back by position, by type or by stepping an index, and
 * compare its serialised bytes with expected ones. Two element forms run through them: a basic one
 * with a 16-bit value inside its four-byte head, and one whose head gives the length of a payload
 * that follows. When a read copies a payload into caller storage, the length argument is the
 * capacity going in and the size coming out.
 */
#include "ipc/CTLV.h"

#include <gtest/gtest.h>

#include <random>

#include "ByteHelpers.h"
#include "CapturingLogSink.h"
#include "foundation/CAppLog.h"

namespace {
// Works in two calls: a null buffer of size 0 makes GetTLV report the size it needs, and the
// second call fills a buffer of just that size. An empty list needs no bytes, so its sizing call
// already succeeds.
Bytes Serialise(const CTLV& list)
{
    unsigned size = 0;
    EXPECT_EQ(list.GetAttributeCount() == 0 ? 0 : TLV_ERROR_INSUFFICIENT_BUFFER, list.GetTLV(nullptr, size));
    Bytes out(size);
    EXPECT_EQ(0, list.GetTLV(out.data(), size));
    return out;
}

TEST(CTLV, GoldenElementsParseAndSerialiseBack)
{
    // Three elements share type 5. In 80 05 00 2A the top bit marks the basic form and the value
    // 42 sits in the head; 00 05 00 02 41 42 has a two-byte payload; 00 05 00 00 has an empty one.
    // Heads are big-endian.
    const Bytes body = {0x80, 0x05, 0x00, 0x2A, 0x00, 0x05, 0x00, 0x02, 0x41, 0x42, 0x00, 0x05, 0x00, 0x00};
    CTLV list;
    ASSERT_EQ(0, list.SetTLV(body.data(), static_cast<unsigned>(body.size())));
    ASSERT_EQ(3u, list.GetAttributeCount());

    unsigned short type = 0, value = 0;
    EXPECT_TRUE(list.IsBasicValue(0));
    EXPECT_EQ(0, list.GetAttribute(0, type, value));
    EXPECT_EQ(5, type);
    EXPECT_EQ(42, value);

    unsigned char payload[2];
    unsigned short length = sizeof(payload);
    EXPECT_EQ(0, list.GetAttribute(1, type, length, payload));
    EXPECT_EQ(2, length);
    EXPECT_EQ(0x41, payload[0]);
    EXPECT_EQ(0x42, payload[1]);

    // An empty payload needs no room, so capacity 0 with a null buffer succeeds.
    length = 0;
    EXPECT_EQ(0, list.GetAttribute(2, type, length, static_cast<unsigned char*>(nullptr)));
    EXPECT_EQ(0, length);
    EXPECT_EQ(body, Serialise(list));

    // Built by hand, the same bytes come out.
    CTLV built;
    EXPECT_EQ(0, built.AddAttribute(5, 42));
    EXPECT_EQ(0, built.AddAttribute(5, 2, payload));
    EXPECT_EQ(0, built.AddAttribute(5, 0, nullptr));
    EXPECT_EQ(body, Serialise(built));
}

TEST(CTLV, BasicAndEmptyElementsAnswerByForm)
{
    CTLV list;
    list.AddAttribute(5, 7);
    list.AddAttribute(6, 0, nullptr);
    // HasAttribute answers for the payload form only: type 5 is in the list as a basic value and
    // still gives false, while the empty payload of type 6 counts as present.
    EXPECT_FALSE(list.HasAttribute(5));
    EXPECT_TRUE(list.HasAttribute(6));
    EXPECT_FALSE(list.HasAttribute(7));

    unsigned char buffer[4];
    unsigned length = sizeof(buffer);
    // Asking for the wrong form has its own error, so a caller can tell a mismatch from an absent
    // type.
    EXPECT_EQ(TLV_ERROR_NOT_TLV_FIELD, list.GetInfoByType(5, buffer, length));
    unsigned short value = 0;
    EXPECT_EQ(0, list.GetInfoByType(5, value));
    EXPECT_EQ(7, value);
    EXPECT_EQ(TLV_ERROR_NOT_TV_FIELD, list.GetInfoByType(6, value));
    length = 0;
    EXPECT_EQ(0, list.GetInfoByType(6, static_cast<unsigned char*>(nullptr), length));
    // With no matching element, length must come back untouched; the 9 would reveal a write.
    length = 9;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, list.GetInfoByType(7, buffer, length));
    EXPECT_EQ(9u, length);
    EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, list.AddAttribute(8, 3, nullptr));
    EXPECT_EQ(2u, list.GetAttributeCount());
}

TEST(CTLV, MalformedBodiesLeaveAnEmptyList)
{
    const Bytes good = Element(1, {0xAA});
    struct Case {
        const char* what;
        Bytes body;
    };
    // Two bodies are too short for even one four-byte head. The other two begin with a valid
    // element, so the fault is met after something has been parsed: one head promises 4 payload
    // bytes where 3 follow, the other stops after 3 of its 4 bytes.
    const Case cases[] = {
        {"three bytes", {0x00, 0x05, 0x00}},
        {"one byte", {0x80}},
        {"last payload runs past the end", Concat({good, BE16(2), BE16(4), {1, 2, 3}})},
        {"basic head cut short", Concat({good, {0x80, 0x01, 0x00}})},
    };
    for (const Case& c : cases) {
        CTLV list;
        // Filling the list first shows that a failed parse also discards the previous contents.
        ASSERT_EQ(0, list.SetTLV(good.data(), static_cast<unsigned>(good.size())));
        EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, list.SetTLV(c.body.data(), static_cast<unsigned>(c.body.size())))
            << c.what;
        EXPECT_EQ(0u, list.GetAttributeCount()) << c.what;
    }
    CTLV list;
    EXPECT_EQ(TLV_ERROR_INVALID_BUFFER, list.SetTLV(nullptr, 4));
    const unsigned char none = 0;
    EXPECT_EQ(0, list.SetTLV(&none, 0));
    EXPECT_EQ(0u, list.GetAttributeCount());
    EXPECT_TRUE(Serialise(list).empty());
}

TEST(CTLV, OccurrencesCountInListOrder)
{
    CTLV list;
    // The types alternate, so type 7 sits at positions 0, 2 and 4 while its occurrences are 0, 1
    // and 2. The list has to copy the payload, since v is gone when the reads begin.
    for (unsigned char v : {10, 11, 12}) {
        list.AddAttribute(7, 1, &v);
        list.AddAttribute(8, 1, &v);
    }
    for (unsigned occurrence = 0; occurrence < 3; ++occurrence) {
        unsigned char v = 0;
        unsigned length = 1;
        ASSERT_EQ(0, list.GetInfoByType(7, &v, length, occurrence));
        EXPECT_EQ(10 + occurrence, v);
        const unsigned char* view = nullptr;
        ASSERT_EQ(0, list.GetInfoByType(8, view, length, occurrence));
        EXPECT_EQ(10 + occurrence, view[0]);
    }
    unsigned char v = 0;
    unsigned length = 1;
    EXPECT_EQ(TLV_ERROR_NO_ATTRIBUTE, list.GetInfoByType(7, &v, length, 3));
    CSingleTLV* element = nullptr;
    ASSERT_EQ(0, list.GetSingleTLVByType(8, &element));
    unsigned short type = 0;
    element->GetType(type);
    EXPECT_EQ(8, type);
    // A missing type is reported here as no more data, whereas GetInfoByType uses the no-attribute
    // code.
    EXPECT_EQ(TLV_ERROR_NO_MORE_DATA, list.GetSingleTLVByType(9, &element));
}

TEST(CTLV, TwoPhaseReadsReportExactSizes)
{
    CTLV list;
    const Bytes payload(300, 0x33);
    list.AddAttribute(1, static_cast<unsigned short>(payload.size()), payload.data());
    // One byte short of the 300 stored: the read fails, yet length comes back as 300, so a caller
    // can allocate and try again.
    Bytes out(299);
    unsigned length = 299;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, list.GetInfoByType(1, out.data(), length));
    EXPECT_EQ(300u, length);
    // Capacities beyond 16 bits are simply ample.
    out.resize(70000);
    length = 70000;
    EXPECT_EQ(0, list.GetInfoByType(1, out.data(), length));
    EXPECT_EQ(300u, length);

    ScopedLogCapture capture;
    long rc = 0;
    CAppLog front(rc, "hvx_tunapi");
    // The list takes 304 bytes, a four-byte head plus 300 of payload. Null works as a size query
    // with length 0; with length 4 it is a parameter error and is logged.
    length = 0;
    EXPECT_EQ(TLV_ERROR_INSUFFICIENT_BUFFER, list.GetTLV(nullptr, length));
    EXPECT_EQ(304u, length);
    length = 4;
    EXPECT_EQ(TLV_ERROR_BAD_PARAMETER, list.GetTLV(nullptr, length));
    EXPECT_TRUE(capture->Contains("NULL buffer passed with non-zero buffer length"));
}

// A capacity past 16 bits is clamped to 65535, never cut to its low 16 bits
// (which would make 65536 look like no room and 65536 + 300 like 300).
TEST(CTLV, CapacitiesBeyondSixteenBitsAreClampedNotTruncated)
{
    CTLV list;
    const Bytes payload(400, 0x5A);
    list.AddAttribute(1, static_cast<unsigned short>(payload.size()), payload.data());
    const Bytes largest(0xFFFF, 0xA5);
    list.AddAttribute(2, 0xFFFF, largest.data());
    for (unsigned capacity : {0xFFFFu, 0x10000u, 0x10000u + 300, 0xFFFFFFFFu}) {
        SCOPED_TRACE(capacity);
        // The buffer holds 65836 bytes, fewer than the largest capacity claimed. That works
        // because a read writes no more than the stored payload, here at most 65535 bytes.
        Bytes out(0x10000 + 300);
        unsigned length = capacity;
        ASSERT_EQ(0, list.GetInfoByType(1, out.data(), length));
        EXPECT_EQ(400u, length);
        length = capacity;
        ASSERT_EQ(0, list.GetInfoByType(2, out.data(), length));
        EXPECT_EQ(0xFFFFu, length);
        EXPECT_EQ(0, std::memcmp(out.data(), largest.data(), largest.size()));
    }
}

TEST(CTLV, IterationDeliversTheLastElementWithNoMoreData)
{
    CTLV list;
    list.AddAttribute(3, 9);
    unsigned index = 0;
    bool isBasic = false;
    unsigned short type = 0, value = 0, length = 0;
    // The code tells whether anything follows this element, and the outputs are filled either way.
    // A loop that stops on it before using them would lose the last element.
    EXPECT_EQ(TLV_ERROR_NO_MORE_DATA, list.GetNextAttribute(index, isBasic, type, value, length, nullptr));
    EXPECT_TRUE(isBasic);
    EXPECT_EQ(3, type);
    EXPECT_EQ(9, value);
    EXPECT_EQ(1u, index);

    list.AddAttribute(4, 1, reinterpret_cast<const unsigned char*>("z"));
    index = 0;
    // NextTLV moves first and then reports the type at the new index, so from 0 it gives the
    // second element. GetNextAttribute reads at the current index and then moves.
    EXPECT_EQ(0, list.NextTLV(index, type));
    EXPECT_EQ(4, type);
    EXPECT_EQ(TLV_ERROR_NO_MORE_DATA, list.NextTLV(index));
    index = 0;
    EXPECT_EQ(0, list.GetNextAttribute(index, type, value));
    const unsigned char* view = nullptr;
    EXPECT_EQ(TLV_ERROR_NO_MORE_DATA, list.GetNextAttribute(index, type, length, &view));
    EXPECT_EQ('z', view[0]);
}

TEST(CTLV, CopyAndRandomRoundTrips)
{
    std::mt19937 random(1234);
    for (int round = 0; round < 50; ++round) {
        CTLV list;
        const unsigned count = 1 + random() % 20;
        for (unsigned i = 0; i < count; ++i) {
            // Types stay below 0x8000 because the top bit of the head marks the basic form.
            const unsigned short type = static_cast<unsigned short>(random() % 0x8000);
            if (random() % 2) {
                list.AddAttribute(type, static_cast<unsigned short>(random()));
            } else {
                Bytes payload(random() % 64);
                for (auto& b : payload)
                    b = static_cast<unsigned char>(random());
                list.AddAttribute(type, static_cast<unsigned short>(payload.size()), payload.data());
            }
        }
        const Bytes wire = Serialise(list);
        CTLV parsed;
        ASSERT_EQ(0, parsed.SetTLV(wire.data(), static_cast<unsigned>(wire.size())));
        EXPECT_EQ(wire, Serialise(parsed));
        CTLV copy;
        ASSERT_EQ(0, copy.SetTLV(parsed));
        EXPECT_EQ(wire, Serialise(copy));
    }
}
TEST(CTLV, RemovingATypeKeepsTheOthersInOrder)
{
    CTLV list;
    const Bytes big(100, 0x77);
    // Type 1 stands both first and between the kept elements, so removal has to close a gap at the
    // front and one in the middle.
    ASSERT_EQ(0, list.AddAttribute(1, 1, Bytes{'a'}.data()));
    ASSERT_EQ(0, list.AddAttribute(2, 7));
    ASSERT_EQ(0, list.AddAttribute(1, 100, big.data()));
    ASSERT_EQ(0, list.AddAttribute(3, 100, big.data()));
    const Bytes kept = Concat({Basic(2, 7), Element(3, big)});
    EXPECT_EQ(0u, list.RemoveAttribute(9));
    EXPECT_EQ(4u, list.GetAttributeCount());
    EXPECT_EQ(2u, list.RemoveAttribute(1));
    EXPECT_EQ(kept, Serialise(list));
    EXPECT_FALSE(list.HasAttribute(1));
}
} // namespace

namespace {
// Long lists span several storage blocks: what was borrowed before later
// appends stays valid, lookups and removal work across the block edges, and
// the list serialises and parses back whole.
TEST(CTLV, LongListsKeepBorrowedElementsAcrossGrowth)
{
    CTLV list;
    const Bytes first = {'f', 'i', 'r', 's', 't'};
    ASSERT_EQ(0, list.AddAttribute(7, static_cast<unsigned short>(first.size()), first.data()));
    CSingleTLV* borrowed = nullptr;
    // borrowed and view point into the list rather than to copies, so the appends below must not
    // move or free the first element or its payload.
    ASSERT_EQ(0, list.GetSingleTLVByType(7, &borrowed));
    const unsigned char* view = nullptr;
    unsigned length = 0;
    ASSERT_EQ(0, list.GetInfoByType(7, view, length));

    constexpr unsigned kCount = 300;
    // Odd indexes become one-byte payloads of type 1, even ones basic values of type 2. With type
    // 7 at index 0 that makes 150 elements of type 1 and 149 of type 2.
    for (unsigned i = 1; i < kCount; ++i) {
        const unsigned char byte = static_cast<unsigned char>(i);
        ASSERT_EQ(0, i % 2 ? list.AddAttribute(1, 1, &byte) : list.AddAttribute(2, static_cast<unsigned short>(i)));
    }
    ASSERT_EQ(kCount, list.GetAttributeCount());
    unsigned short type = 0;
    EXPECT_EQ(0, borrowed->GetType(type));
    EXPECT_EQ(7, type);
    EXPECT_EQ(Bytes(view, view + length), first);

    // The last odd index is 299: occurrence 149 of type 1.
    unsigned char byte = 0;
    unsigned one = 1;
    ASSERT_EQ(0, list.GetInfoByType(1, &byte, one, 149));
    // A single byte holds 299 as 299 - 256 = 43.
    EXPECT_EQ(static_cast<unsigned char>(299), byte);
    ASSERT_EQ(0, list.GetType(kCount - 1, type));
    EXPECT_EQ(1, type);
    unsigned short value = 0;

    const Bytes wire = Serialise(list);
    CTLV parsed;
    ASSERT_EQ(0, parsed.SetTLV(wire.data(), static_cast<unsigned>(wire.size())));
    EXPECT_EQ(kCount, parsed.GetAttributeCount());
    EXPECT_EQ(wire, Serialise(parsed));

    EXPECT_EQ(150u, parsed.RemoveAttribute(1));
    ASSERT_EQ(150u, parsed.GetAttributeCount());
    // Left are the type 7 element at position 0 and the even values in order, so position 1 holds
    // 2 and position 149 holds 298.
    for (unsigned i = 1; i < 150; ++i) {
        ASSERT_EQ(0, parsed.GetAttribute(i, type, value));
        EXPECT_EQ(2, type);
        EXPECT_EQ(2 * i, value);
    }
    // The emptied storage takes new elements again.
    ASSERT_EQ(0, parsed.AddAttribute(9, 99));
    ASSERT_EQ(0, parsed.GetInfoByType(9, value));
    EXPECT_EQ(99, value);
    EXPECT_EQ(151u, parsed.GetAttributeCount());
}
} // namespace
