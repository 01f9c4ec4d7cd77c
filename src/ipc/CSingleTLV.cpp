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
    if (m_payload && !m_basic && m_valueOrLength != 0)
        explicit_bzero(m_payload.get(), m_valueOrLength);
    m_payload.reset();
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
    if (second != 0) {
        m_payload = std::make_unique<unsigned char[]>(second);
        std::memcpy(m_payload.get(), data + HEAD_SIZE, second);
    }
    m_type = word;
    m_valueOrLength = second;
    length = HEAD_SIZE + second;
    return 0;
}

unsigned CSingleTLV::GetSize() const { return m_basic ? HEAD_SIZE : HEAD_SIZE + m_valueOrLength; }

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
        std::memcpy(out + HEAD_SIZE, m_payload.get(), m_valueOrLength);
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
    if (length != 0) {
        m_payload = std::make_unique<unsigned char[]>(length);
        std::memcpy(m_payload.get(), data, length);
    }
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
        std::memcpy(buffer, m_payload.get(), m_valueOrLength);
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
        *view = m_payload.get();
    return 0;
}
