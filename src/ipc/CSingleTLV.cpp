/*
 * Holds one attribute and converts it to and from wire form: a big-endian type word, then a
 * big-endian word that is the value itself for a basic attribute or the payload length otherwise.
 * BASIC_FLAG in the type word tells the two apart on the wire, while m_basic does so in memory.
 * Asking a getter for the wrong kind returns an error.
 */
#include "ipc/CSingleTLV.h"

#include <cstring>
#include <utility>

#include "ipc/CTLV.h"

namespace {
void WriteBE16(unsigned char* p, unsigned short v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}
} // namespace

void CSingleTLV::TakeFrom(CSingleTLV& other)
{
    // other must be a different object, because this Clear would otherwise empty the source before
    // it is moved.
    Clear();
    m_payload = std::move(other.m_payload);
    m_type = other.m_type;
    m_basic = other.m_basic;
    m_valueOrLength = other.m_valueOrLength;
    other.Clear();
}

long CSingleTLV::SetBuffer(const unsigned char* data, unsigned& length)
{
    CByteReader reader(data, length);
    const long rc = ReadFrom(reader);
    // length comes in as the bytes available and goes out as the bytes this one element used, so a
    // caller can step to the next; a failure leaves it unchanged.
    if (rc == 0)
        length = static_cast<unsigned>(reader.position());
    return rc;
}

long CSingleTLV::ReadFrom(CByteReader& reader)
{
    Clear();
    // Parsing runs on a copy, so reader moves on only after success; this object, however, is
    // already cleared when a read fails.
    CByteReader element = reader;
    unsigned char head[HEAD_SIZE];
    if (!element.read(head, HEAD_SIZE))
        return TLV_ERROR_INVALID_BUFFER;
    const auto word = static_cast<unsigned short>(head[0] << 8 | head[1]);
    const auto second = static_cast<unsigned short>(head[2] << 8 | head[3]);
    if (word & BASIC_FLAG) {
        m_type = static_cast<unsigned short>(word & ~BASIC_FLAG);
        m_basic = true;
    } else {
        std::span<const unsigned char> payload;
        if (!element.take(second, payload))
            return TLV_ERROR_INVALID_BUFFER;
        // Cleared above: appending is the copy.
        if (!m_payload.append(payload.data(), payload.size()))
            return TLV_ERROR_MEMALLOC_FAILED;
        // m_basic is not set on this path and relies on Clear having reset it.
        m_type = word;
    }
    m_valueOrLength = second;
    reader = element;
    return 0;
}

long CSingleTLV::GetBuffer(unsigned char* out, unsigned& length) const
{
    const unsigned size = GetSize();
    if (out == nullptr || length < size) {
        length = size;
        return TLV_ERROR_INSUFFICIENT_BUFFER;
    }
    WriteBE16(out, m_basic ? static_cast<unsigned short>(m_type | BASIC_FLAG) : m_type);
    WriteBE16(out + 2, m_valueOrLength);
    if (!m_basic && m_valueOrLength != 0)
        std::memcpy(out + HEAD_SIZE, m_payload.data(), m_valueOrLength);
    length = size;
    return 0;
}

long CSingleTLV::SetAttribute(unsigned short type, unsigned short value)
{
    Clear();
    m_type = type;
    m_basic = true;
    m_valueOrLength = value;
    return 0;
}

long CSingleTLV::SetAttribute(unsigned short type, unsigned short length, const unsigned char* data)
{
    if (data == nullptr && length != 0)
        return TLV_ERROR_INVALID_BUFFER;
    // Clearing comes after the argument check, so a refused call keeps the old content, and before
    // the copy, so data must not point into this element's own payload.
    Clear();
    if (!m_payload.append(data, length))
        return TLV_ERROR_MEMALLOC_FAILED;
    m_type = type;
    m_valueOrLength = length;
    return 0;
}

long CSingleTLV::GetType(unsigned short& type) const
{
    type = m_type;
    return 0;
}

long CSingleTLV::GetAttribute(unsigned short& type, unsigned short& value) const
{
    if (!m_basic)
        return TLV_ERROR_NOT_TV_FIELD;
    type = m_type;
    value = m_valueOrLength;
    return 0;
}

long CSingleTLV::GetAttribute(unsigned short& type, unsigned short& length, unsigned char* buffer) const
{
    if (m_basic)
        return TLV_ERROR_NOT_TLV_FIELD;
    // A null buffer counts as no room at all.
    if (length < m_valueOrLength || (buffer == nullptr && m_valueOrLength != 0)) {
        length = m_valueOrLength;
        return TLV_ERROR_INSUFFICIENT_BUFFER;
    }
    if (m_valueOrLength != 0)
        std::memcpy(buffer, m_payload.data(), m_valueOrLength);
    type = m_type;
    length = m_valueOrLength;
    return 0;
}

long CSingleTLV::GetAttribute(unsigned short& type, unsigned short& length, const unsigned char** view) const
{
    if (m_basic)
        return TLV_ERROR_NOT_TLV_FIELD;
    type = m_type;
    length = m_valueOrLength;
    // The view points into m_payload and stays usable only until this element is changed or
    // destroyed; an empty payload gives null.
    if (view != nullptr)
        *view = m_valueOrLength != 0 ? m_payload.data() : nullptr;
    return 0;
}
