#pragma once
#include <memory>

// One element of an attribute list. On the wire the head is big-endian:
// a type word (bit 15 marks a basic 16-bit value) and either that value or
// the payload length, followed by the payload for length-carrying elements.
class CSingleTLV final {
public:
    static constexpr unsigned HEAD_SIZE = 4;
    static constexpr unsigned short BASIC_FLAG = 0x8000;

    CSingleTLV() = default;
    virtual ~CSingleTLV();
    CSingleTLV(const CSingleTLV&) = delete;
    CSingleTLV& operator=(const CSingleTLV&) = delete;

    // Parses one element from the front of data; length in: bytes available,
    // out: bytes consumed.
    long SetBuffer(const unsigned char* data, unsigned& length);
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

    void Clear();

    // Takes over another element's contents, leaving it cleared.
    void TakeFrom(CSingleTLV& other);

private:
    // Values up to this size (most of them) live inside the element.
    static constexpr unsigned INLINE_SIZE = 32;

    unsigned char* storeFor(unsigned short length);
    const unsigned char* payload() const { return m_heap ? m_heap.get() : m_inline; }
    void releasePayload();

    unsigned char m_inline[INLINE_SIZE];
    std::unique_ptr<unsigned char[]> m_heap;
    unsigned short m_type = 0;
    bool m_basic = false;
    unsigned short m_valueOrLength = 0;
};
