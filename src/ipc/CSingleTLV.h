#pragma once
#include "foundation/CByteReader.h"
#include "foundation/CWipedBuffer.h"

// One element of an attribute list. On the wire the head is big-endian:
// a type word (bit 15 marks a basic 16-bit value) and either that value or
// the payload length, followed by the payload for length-carrying elements.
class CSingleTLV final {
public:
    static constexpr unsigned HEAD_SIZE = 4;
    static constexpr unsigned short BASIC_FLAG = 0x8000;

    CSingleTLV() = default;
    ~CSingleTLV() = default;
    CSingleTLV(const CSingleTLV&) = delete;
    CSingleTLV& operator=(const CSingleTLV&) = delete;

    // Parses one element from the front of data; length in: bytes available,
    // out: bytes consumed.
    long SetBuffer(const unsigned char* data, unsigned& length);
    // The same from a reader, which moves past the element only on success.
    long ReadFrom(CByteReader& reader);
    unsigned GetSize() const { return m_basic ? HEAD_SIZE : HEAD_SIZE + m_valueOrLength; }
    long GetBuffer(unsigned char* out, unsigned& length) const;

    long SetAttribute(unsigned short type, unsigned short value);
    long SetAttribute(unsigned short type, unsigned short length, const unsigned char* data);

    bool IsBasicValue() const { return m_basic; }
    unsigned short Type() const { return m_type; }
    long GetType(unsigned short& type) const;
    long GetAttribute(unsigned short& type, unsigned short& value) const;
    long GetAttribute(unsigned short& type, unsigned short& length, unsigned char* buffer) const;
    long GetAttribute(unsigned short& type, unsigned short& length, const unsigned char** view) const;

    void Clear()
    {
        m_payload.clear();
        m_type = 0;
        m_basic = false;
        m_valueOrLength = 0;
    }

    // Takes over another element's contents, leaving it cleared.
    void TakeFrom(CSingleTLV& other);

private:
    // Wiped whenever it is cleared or released; most values fit inside it.
    CWipedBuffer m_payload;
    unsigned short m_type = 0;
    bool m_basic = false;
    unsigned short m_valueOrLength = 0;
};
