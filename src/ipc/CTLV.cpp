#include "ipc/CTLV.h"

#include <algorithm>

#include "foundation/CAppLog.h"
#include "foundation/CByteReader.h"

CTLV::~CTLV() = default;

long CTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& length, unsigned char* buffer) const
{
    if (index >= m_elements.size())
        return TLV_ERROR_NO_MORE_DATA;
    return m_elements[index].GetAttribute(type, length, buffer);
}

long CTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& value) const
{
    if (index >= m_elements.size())
        return TLV_ERROR_NO_MORE_DATA;
    return m_elements[index].GetAttribute(type, value);
}

long CTLV::GetAttribute(unsigned index, unsigned short& type, unsigned short& length,
                        const unsigned char** view) const
{
    if (index >= m_elements.size())
        return TLV_ERROR_NO_MORE_DATA;
    return m_elements[index].GetAttribute(type, length, view);
}

long CTLV::AddAttribute(unsigned short type, unsigned short length, const unsigned char* data)
{
    if (data == nullptr && length != 0)
        return TLV_ERROR_INVALID_BUFFER;
    return m_elements.emplace_back().SetAttribute(type, length, data);
}

long CTLV::AddAttribute(unsigned short type, unsigned short value)
{
    return m_elements.emplace_back().SetAttribute(type, value);
}

long CTLV::AddSingleTLV(CSingleTLV* element)
{
    if (element == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    m_elements.emplace_back().TakeFrom(*element);
    delete element;
    return 0;
}

long CTLV::SetTLV(const unsigned char* data, unsigned length)
{
    if (data == nullptr)
        return TLV_ERROR_INVALID_BUFFER;
    Clear();
    CByteReader reader(data, length);
    while (!reader.atEnd()) {
        const long rc = m_elements.emplace_back().ReadFrom(reader);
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
    for (const auto& element : m_elements)
        total += element.GetSize();
    if (length < total) {
        length = total;
        return TLV_ERROR_INSUFFICIENT_BUFFER;
    }
    unsigned offset = 0;
    for (const auto& element : m_elements) {
        unsigned room = total - offset;
        const long rc = element.GetBuffer(buffer + offset, room);
        if (rc != 0)
            return rc;
        offset += room;
    }
    length = total;
    return 0;
}

long CTLV::GetType(unsigned index, unsigned short& type) const
{
    if (index >= m_elements.size())
        return TLV_ERROR_NO_MORE_DATA;
    return m_elements[index].GetType(type);
}

bool CTLV::IsBasicValue(unsigned index) const
{
    return index < m_elements.size() && m_elements[index].IsBasicValue();
}

long CTLV::GetSingleTLV(unsigned index, CSingleTLV** element) const
{
    if (element == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    if (index >= m_elements.size())
        return TLV_ERROR_NO_MORE_DATA;
    *element = const_cast<CSingleTLV*>(&m_elements[index]);
    return 0;
}

long CTLV::GetSingleTLVByType(unsigned type, CSingleTLV** element) const
{
    if (element == nullptr)
        return TLV_ERROR_BAD_PARAMETER;
    const long index = findByType(type, 0);
    if (index < 0)
        return TLV_ERROR_NO_MORE_DATA;
    *element = const_cast<CSingleTLV*>(&m_elements[static_cast<size_t>(index)]);
    return 0;
}

long CTLV::findByType(unsigned type, unsigned occurrence) const
{
    long index = 0;
    for (const CSingleTLV& element : m_elements) {
        if (element.Type() == type) {
            if (occurrence == 0)
                return index;
            --occurrence;
        }
        ++index;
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

unsigned CTLV::RemoveAttribute(unsigned type)
{
    // Elements cannot be moved in place: the kept ones go to a new list.
    std::deque<CSingleTLV> kept;
    unsigned removed = 0;
    for (CSingleTLV& element : m_elements) {
        if (element.Type() == type)
            ++removed;
        else
            kept.emplace_back().TakeFrom(element);
    }
    m_elements.swap(kept);
    return removed;
}

bool CTLV::HasAttribute(unsigned type) const
{
    unsigned length = 0;
    const long rc = GetInfoByType(type, static_cast<unsigned char*>(nullptr), length, 0);
    return rc == 0 || rc == TLV_ERROR_INSUFFICIENT_BUFFER;
}

long CTLV::NextTLV(unsigned& index) const
{
    ++index;
    return index < m_elements.size() ? 0 : TLV_ERROR_NO_MORE_DATA;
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

long CTLV::afterRead(long result, unsigned& index) const
{
    ++index;
    if (result != 0)
        return result;
    return index < m_elements.size() ? 0 : TLV_ERROR_NO_MORE_DATA;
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
    isBasic = IsBasicValue(index);
    const long rc = isBasic ? GetAttribute(index, type, value) : GetAttribute(index, type, length, buffer);
    return afterRead(rc, index);
}
