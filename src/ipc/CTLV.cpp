/*
 * Holds an ordered list of type-length-value elements and converts it to and from a flat byte
 * buffer. Elements sit in segments of doubling size that are allocated as the list grows, so
 * growth does not move an element. m_count separates constructed elements from raw memory, and the
 * bounds checks rest on it. Lookups by type and occurrence resolve to an index first. Parsing or
 * copying into the list replaces its contents, and a failure midway leaves it empty.
 */
#include "ipc/CTLV.h"

#include <algorithm>
#include <bit>
#include <new>

#include "foundation/CAppLog.h"
#include "foundation/CByteReader.h"

CTLV::~CTLV() { Clear(); }

// Segment k covers 2^k blocks of 1 << FIRST_SEGMENT_SHIFT elements: block 0 lies in segment 0,
// blocks 1 and 2 in segment 1, blocks 3 to 6 in segment 2. For block 5, 5 + 1 = 6 has bit width 3,
// hence segment 2. segmentStart and segmentSize must follow the same layout.
unsigned CTLV::segmentOf(unsigned index)
{
    return static_cast<unsigned>(std::bit_width((index >> FIRST_SEGMENT_SHIFT) + 1)) - 1;
}

CSingleTLV& CTLV::atLater(unsigned index) const
{
    const unsigned segment = segmentOf(index);
    return m_segments[segment][index - segmentStart(segment)];
}

CSingleTLV* CTLV::appendLater()
{
    const unsigned segment = segmentOf(m_count);
    if (segment >= MAX_SEGMENTS)
        return nullptr;
    if (m_segments[segment] == nullptr) {
        void* block = ::operator new(sizeof(CSingleTLV) * segmentSize(segment), std::nothrow);
        if (block == nullptr)
            return nullptr;
        m_segments[segment] = static_cast<CSingleTLV*>(block);
    }
    // The block is raw memory, so the element is constructed in place. Counting it only afterwards
    // keeps m_count equal to the number of constructed elements.
    CSingleTLV* element = new (m_segments[segment] + (m_count - segmentStart(segment))) CSingleTLV();
    ++m_count;
    return element;
}

// Needs a non-empty list: m_count is unsigned and would wrap below zero.
void CTLV::dropLast()
{
    --m_count;
    at(m_count).~CSingleTLV();
}

template <class F>
long CTLV::scan(F&& f) const
{
    unsigned index = 0;
    for (unsigned segment = 0; index < m_count; ++segment) {
        const unsigned start = segmentStart(segment);
        const unsigned end = std::min(m_count, start + segmentSize(segment));
        const CSingleTLV* elements = m_segments[segment] - start;
        for (; index < end; ++index)
            if (f(elements[index]))
                return index;
    }
    return -1;
}

void CTLV::Clear()
{
    // The destructor of each element wipes its payload.
    unsigned left = m_count;
    // Segments are allocated without gaps, so the first null ends the walk. dropLast keeps the
    // memory of a segment it empties; such a segment is freed here too, with left at 0 so that no
    // destructor runs on raw memory.
    for (unsigned segment = 0; segment < MAX_SEGMENTS && m_segments[segment] != nullptr; ++segment) {
        CSingleTLV* elements = m_segments[segment];
        const unsigned inSegment = std::min(left, segmentSize(segment));
        for (unsigned i = 0; i < inSegment; ++i)
            elements[i].~CSingleTLV();
        left -= inSegment;
        ::operator delete(elements);
        m_segments[segment] = nullptr;
    }
    m_count = 0;
}

long CTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& length, unsigned char* buffer) const
{
    if (index >= m_count)
        return TLV_ERROR_NO_MORE_DATA;
    return at(index).GetAttribute(type, length, buffer);
}

long CTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& value) const
{
    if (index >= m_count)
        return TLV_ERROR_NO_MORE_DATA;
    return at(index).GetAttribute(type, value);
}

long CTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                        const unsigned char** view) const
{
    if (index >= m_count)
        return TLV_ERROR_NO_MORE_DATA;
    return at(index).GetAttribute(type, length, view);
}

long CTLV::AddAttribute(unsigned short type, unsigned short length, const unsigned char* data)
{
    if (data == nullptr && length != 0)
        return TLV_ERROR_INVALID_BUFFER;
    CSingleTLV* element = append();
    if (element == nullptr)
        return TLV_ERROR_MEMALLOC_FAILED;
    const long rc = element->SetAttribute(type, length, data);
    // Takes the new element out again, so a refused value leaves the list as it was.
    if (rc != 0)
        dropLast();
    return rc;
}

long CTLV::AddAttribute(unsigned short type, unsigned short value)
{
    CSingleTLV* element = append();
    if (element == nullptr)
        return TLV_ERROR_MEMALLOC_FAILED;
    return element->SetAttribute(type, value);
}

// On success the list takes over the content and deletes the passed object, which must come from
// new; on an error the caller still owns it.
long CTLV::AddSingleTLV(CSingleTLV* element)
{
    if (element == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    CSingleTLV* added = append();
    if (added == nullptr)
        return TLV_ERROR_MEMALLOC_FAILED;
    added->TakeFrom(*element);
    delete element;
    return 0;
}

long CTLV::SetTLV(const unsigned char* data, unsigned length)
{
    if (data == nullptr)
        return TLV_ERROR_INVALID_BUFFER;
    // The null check comes first, so a null pointer leaves the old contents in place; from here on
    // they are gone. A length of 0 gives an empty list and succeeds.
    Clear();
    CByteReader reader(data, length);
    while (!reader.atEnd()) {
        CSingleTLV* element = append();
        const long rc = element != nullptr ? element->ReadFrom(reader) : TLV_ERROR_MEMALLOC_FAILED;
        if (rc != 0) {
            Clear();
            return rc;
        }
    }
    return 0;
}

long CTLV::SetTLV(const CTLV& other)
{
    Clear();
    for (unsigned index = 0; index < other.GetAttributeCount(); ++index) {
        unsigned short type = 0;
        long rc;
        if (other.IsBasicValue(index)) {
            unsigned short value = 0;
            rc = other.GetAttribute(index, type, value);
            if (rc == 0)
                rc = AddAttribute(type, value);
        } else {
            unsigned short length = 0;
            const unsigned char* view = nullptr;
            rc = other.GetAttribute(index, type, length, &view);
            if (rc == 0)
                rc = AddAttribute(type, length, view);
        }
        if (rc == TLV_ERROR_NO_MORE_DATA)
            return 0;
        if (rc != 0) {
            Clear();
            return rc;
        }
    }
    return 0;
}

long CTLV::GetTLV(unsigned char* buffer, unsigned& length) const
{
    if (buffer == nullptr && length != 0) {
        HVX_LOG_DEBUG('E', "NULL buffer passed with non-zero buffer length");
        return TLV_ERROR_BAD_PARAMETER;
    }
    unsigned total = 0;
    scan([&total](const CSingleTLV& element) {
        total += element.GetSize();
        return false;
    });
    // Passing null with length 0 asks for the size: if the list needs 12 bytes, length becomes 12
    // with TLV_ERROR_INSUFFICIENT_BUFFER, and nothing is written.
    if (length < total) {
        length = total;
        return TLV_ERROR_INSUFFICIENT_BUFFER;
    }
    unsigned offset = 0;
    long rc = 0;
    scan([&](const CSingleTLV& element) {
        unsigned room = total - offset;
        rc = element.GetBuffer(buffer + offset, room);
        offset += room;
        return rc != 0;
    });
    if (rc != 0)
        return rc;
    length = total;
    return 0;
}

long CTLV::GetType(unsigned index, unsigned short& type) const
{
    if (index >= m_count)
        return TLV_ERROR_NO_MORE_DATA;
    return at(index).GetType(type);
}

bool CTLV::IsBasicValue(unsigned index) const
{
    return index < m_count && at(index).IsBasicValue();
}

long CTLV::GetSingleTLV(unsigned index, CSingleTLV** element) const
{
    if (element == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    if (index >= m_count)
        return TLV_ERROR_NO_MORE_DATA;
    *element = &at(index);
    return 0;
}

long CTLV::GetSingleTLVByType(unsigned type, CSingleTLV** element) const
{
    if (element == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    const long index = findByType(type, 0);
    if (index < 0)
        return TLV_ERROR_NO_MORE_DATA;
    *element = &at(static_cast<unsigned>(index));
    return 0;
}

// Occurrences count from 0 among elements of that type: for types 4, 5, 4, findByType(4, 1) skips
// the first match and returns index 2.
long CTLV::findByType(unsigned type, unsigned occurrence) const
{
    unsigned index = 0;
    for (unsigned segment = 0; index < m_count; ++segment) {
        const unsigned end = std::min(m_count, segmentStart(segment) + segmentSize(segment));
        const CSingleTLV* elements = m_segments[segment] - segmentStart(segment);
        for (; index < end; ++index) {
            if (elements[index].Type() == type) [[unlikely]] {
                if (occurrence == 0)
                    return index;
                --occurrence;
            }
        }
    }
    return -1;
}

long CTLV::GetInfoByType(unsigned type, unsigned char* buffer, unsigned& length, unsigned occurrence) const
{
    const long index = findByType(type, occurrence);
    if (index < 0)
        return TLV_ERROR_NO_ATTRIBUTE;
    unsigned short elementType = 0;
    // Values never exceed 16 bits of length; a larger capacity is simply ample.
    unsigned short capacity = static_cast<unsigned short>(std::min(length, MAX_VALUE_LENGTH));
    const long rc = GetAttribute(static_cast<unsigned>(index), elementType, capacity, buffer);
    // The length is also updated when the buffer is too small, so the caller can learn the size to
    // retry with; other errors leave it untouched.
    if (rc == 0 || rc == TLV_ERROR_INSUFFICIENT_BUFFER)
        length = capacity;
    return rc;
}

long CTLV::GetInfoByType(unsigned type, const unsigned char*& view, unsigned& length, unsigned occurrence) const
{
    const long index = findByType(type, occurrence);
    if (index < 0)
        return TLV_ERROR_NO_ATTRIBUTE;
    unsigned short elementType = 0;
    unsigned short elementLength = 0;
    const long rc = GetAttribute(static_cast<unsigned>(index), elementType, elementLength, &view);
    if (rc == 0)
        length = elementLength;
    return rc;
}

long CTLV::GetInfoByType(unsigned type, unsigned short& value, unsigned occurrence) const
{
    const long index = findByType(type, occurrence);
    if (index < 0)
        return TLV_ERROR_NO_ATTRIBUTE;
    unsigned short elementType = 0;
    return GetAttribute(static_cast<unsigned>(index), elementType, value);
}

// With types 4, 5, 4, 6 and 4 removed, 5 moves to slot 0 and 6 to slot 1, the two tail slots are
// dropped and 2 is returned. The remaining elements keep their order but not their indexes.
unsigned CTLV::RemoveAttribute(unsigned type)
{
    // The kept elements close up in place; the emptied tail is released.
    unsigned kept = 0;
    for (unsigned index = 0; index < m_count; ++index) {
        CSingleTLV& element = at(index);
        // The test itself advances kept, so kept - 1 is the target slot; before the first removal
        // source and target coincide and nothing moves.
        if (element.Type() == type)
            element.Clear();
        else if (kept++ != index)
            at(kept - 1).TakeFrom(element);
    }
    const unsigned removed = m_count - kept;
    while (m_count > kept)
        dropLast();
    return removed;
}

// Probes with zero capacity: a non-empty value answers with TLV_ERROR_INSUFFICIENT_BUFFER and an
// empty one with 0, and both mean the attribute is there.
bool CTLV::HasAttribute(unsigned type) const
{
    unsigned length = 0;
    const long rc = GetInfoByType(type, static_cast<unsigned char*>(nullptr), length, 0);
    return rc == 0 || rc == TLV_ERROR_INSUFFICIENT_BUFFER;
}

// Steps before looking, so read index 0 first and call this to reach the next element.
long CTLV::NextTLV(unsigned& index) const
{
    ++index;
    return index < m_count ? 0 : TLV_ERROR_NO_MORE_DATA;
}

long CTLV::NextTLV(unsigned& index, unsigned short& type) const
{
    long rc = NextTLV(index);
    if (rc != 0)
        return rc;
    rc = GetType(index, type);
    if (rc != 0)
        HVX_LOG_RC('E', "CTLV::GetType", rc, nullptr);
    return rc;
}

// Reading the last element returns its data together with TLV_ERROR_NO_MORE_DATA. With three
// attributes, starting at index 0, the first two calls return 0 and the third returns that code
// with its outputs filled, so use them before ending the loop. The index advances even when the
// read fails.
long CTLV::afterRead(long result, unsigned& index) const
{
    ++index;
    if (result != 0)
        return result;
    return index < m_count ? 0 : TLV_ERROR_NO_MORE_DATA;
}

long CTLV::GetNextAttribute(unsigned& index, unsigned short& type, unsigned short& value) const
{
    return afterRead(GetAttribute(index, type, value), index);
}

long CTLV::GetNextAttribute(unsigned& index, unsigned short& type, unsigned short& length,
                            unsigned char* buffer) const
{
    return afterRead(GetAttribute(index, type, length, buffer), index);
}

long CTLV::GetNextAttribute(unsigned& index, unsigned short& type, unsigned short& length,
                            const unsigned char** view) const
{
    return afterRead(GetAttribute(index, type, length, view), index);
}

long CTLV::GetNextAttribute(unsigned& index, bool& isBasic, unsigned short& type, unsigned short& value,
                            unsigned short& length, unsigned char* buffer) const
{
    // An index past the end counts as not basic and takes the second read, which returns
    // TLV_ERROR_NO_MORE_DATA.
    isBasic = IsBasicValue(index);
    const long rc = isBasic ? GetAttribute(index, type, value) : GetAttribute(index, type, length, buffer);
    return afterRead(rc, index);
}
