#include "ipc/CSingleTLV.h"

#include <string.h>

#include <cstring>

#include "ipc/CTLV.h"

namespace {
unsigned short ReadBE16(const unsigned char* p) { return static_cast<unsigned short>((p[0] << 8) | p[1]); }
void WriteBE16(unsigned char* p, unsigned short v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}
} // namespace

CSingleTLV::~CSingleTLV() { releasePayload(); }

void CSingleTLV::releasePayload()
{
    // Only a length-carrying element with a payload holds bytes (and maybe a heap block).
    if (m_basic || m_valueOrLength == 0)
        return;
    if (m_heap) {
        explicit_bzero(m_heap.get(), m_valueOrLength);
        m_heap.reset();
    } else {
        // A few bytes inside the element: volatile stores the compiler keeps.
        volatile unsigned char* bytes = m_inline;
        for (unsigned i = 0; i < m_valueOrLength; ++i)
            bytes[i] = 0;
    }
}

unsigned char* CSingleTLV::storeFor(unsigned short length)
{
    if (length <= INLINE_SIZE)
        return m_inline;
    m_heap.reset(new unsigned char[length]);
    return m_heap.get();
}

void CSingleTLV::TakeFrom(CSingleTLV& other)
{
    if (other.m_basic)
        SetAttribute(other.m_type, other.m_valueOrLength);
    else
        SetAttribute(other.m_type, other.m_valueOrLength, other.payload());
    other.Clear();
}

void CSingleTLV::Clear()
{
    releasePayload();
    m_type = 0;
    m_basic = false;
    m_valueOrLength = 0;
}

long CSingleTLV::SetBuffer(const unsigned char* data, unsigned& length)
{
    Clear();
    if (data == nullptr || length < 2)
        return TLV_ERROR_INVALID_BUFFER;
    const unsigned short word = ReadBE16(data);
    if (length < HEAD_SIZE)
        return TLV_ERROR_INVALID_BUFFER;
    const unsigned short second = ReadBE16(data + 2);
    if (word & BASIC_FLAG) {
        m_type = static_cast<unsigned short>(word & ~BASIC_FLAG);
        m_basic = true;
        m_valueOrLength = second;
        length = HEAD_SIZE;
        return 0;
    }
    if (length - HEAD_SIZE < second)
        return TLV_ERROR_INVALID_BUFFER;
    if (second != 0)
        std::memcpy(storeFor(second), data + HEAD_SIZE, second);
    m_type = word;
    m_valueOrLength = second;
    length = HEAD_SIZE + second;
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
        std::memcpy(out + HEAD_SIZE, payload(), m_valueOrLength);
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
    Clear();
    if (length != 0)
        std::memcpy(storeFor(length), data, length);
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
        std::memcpy(buffer, payload(), m_valueOrLength);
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
    if (view != nullptr)
        *view = m_valueOrLength != 0 ? payload() : nullptr;
    return 0;
}
