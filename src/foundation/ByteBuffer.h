#pragma once
#include <string>
#include <vector>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(BYTE_BUFFER);

// A byte block that either owns its storage (array new) or views someone else's.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(unsigned char* bytes, unsigned length);
    ByteBuffer(unsigned char* bytes, unsigned dlen, unsigned maxlen);
    // An owning buffer of capacity zeroed bytes, holding no data yet.
    explicit ByteBuffer(unsigned capacity);
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    // An owning source is copied deeply, a viewing one is shared.
    ByteBuffer(const ByteBuffer& other);
    ByteBuffer& operator=(const ByteBuffer& other);
    ~ByteBuffer();

    void alloc(unsigned capacity);
    void alloc(const std::string& text);
    long setData(const unsigned char* bytes, unsigned length, unsigned offset);
    long setData(const std::string& text);
    // Copies at the write position when the bytes fit; dlen is not changed.
    void putBytes(const unsigned char* bytes, unsigned length);

    ByteBuffer getShallowSlice(unsigned offset) const;
    ByteBuffer getSlice(unsigned offset, bool shallow) const;
    // A new owning copy; the caller deletes it.
    ByteBuffer* allocDeepClone() const;
    void copyDataTo(std::vector<unsigned char>& out) const;
    bool hasSameDataAs(const ByteBuffer& other) const;
    void setZero();

    static ByteBuffer wrap(const std::string& text);
    static ByteBuffer wrap(const std::vector<unsigned char>& bytes);

    std::string toString() const;
    static std::string toHexString(const unsigned char* bytes, unsigned length);

    bool ownsStorage() const { return m_alloc; }
    unsigned writePosition() const { return m_writePos; }

    unsigned char* data = nullptr;
    unsigned dlen = 0;
    unsigned maxlen = 0;

private:
    bool m_alloc = false;
    unsigned m_writePos = 0;

    void release();
    // Owns capacity fresh zeroed bytes; false (and no storage) when memory ran out.
    bool allocate(unsigned capacity);
};
