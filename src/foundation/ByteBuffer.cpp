/*
 * Implements a byte block that carries a pointer, a data length, a capacity and a flag telling
 * whether it must free the storage. Owned storage comes from allocate and goes back through
 * release, which constructors, assignment and the destructor share. Buffers built around a
 * caller's pointer, the wrap functions and shallow slices are views that free nothing, so the
 * viewed memory must outlive them. setData moves the data length, while putBytes moves only a
 * separate write position.
 */
#include "foundation/ByteBuffer.h"

#include <cstring>
#include <new>
#include <sstream>
#include <utility>

#include "foundation/CAppLog.h"

ByteBuffer::ByteBuffer(unsigned char* bytes, unsigned length) : data(bytes), dlen(length), maxlen(length) {}

ByteBuffer::ByteBuffer(unsigned char* bytes, unsigned dlen_, unsigned maxlen_)
    : data(bytes), dlen(dlen_), maxlen(maxlen_)
{
}

ByteBuffer::ByteBuffer(unsigned capacity) { allocate(capacity); }

// Emptying the source leaves its destructor nothing to free, so the storage has one owner.
ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      dlen(std::exchange(other.dlen, 0)),
      maxlen(std::exchange(other.maxlen, 0)),
      m_alloc(std::exchange(other.m_alloc, false)),
      m_writePos(std::exchange(other.m_writePos, 0))
{
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
{
    std::swap(data, other.data);
    std::swap(dlen, other.dlen);
    std::swap(maxlen, other.maxlen);
    std::swap(m_alloc, other.m_alloc);
    return *this;
}

// The member initializers have already made this object an empty view, so the release inside the
// assignment frees nothing.
ByteBuffer::ByteBuffer(const ByteBuffer& other) { *this = other; }

ByteBuffer& ByteBuffer::operator=(const ByteBuffer& other)
{
    if (this == &other)
        return *this;
    release();
    // The whole capacity is copied, not just dlen bytes, because putBytes may have stored bytes
    // beyond dlen. If memory runs out, this buffer stays empty with zero lengths.
    if (other.m_alloc) {
        if (allocate(other.maxlen) && other.data != nullptr)
            std::memcpy(data, other.data, other.maxlen);
        if (data == nullptr)
            return *this;
    } else {
        data = other.data;
        maxlen = other.maxlen;
        m_alloc = false;
    }
    dlen = other.dlen;
    m_writePos = other.m_writePos;
    return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release()
{
    if (m_alloc)
        delete[] data;
    data = nullptr;
    maxlen = 0;
    dlen = 0;
    m_alloc = false;
    m_writePos = 0;
}

bool ByteBuffer::allocate(unsigned capacity)
{
    // The old storage goes first, so earlier contents are lost even when the new allocation fails.
    release();
    // A capacity of 0 still gets one byte, while maxlen stays 0.
    data = new (std::nothrow) unsigned char[capacity == 0 ? 1 : capacity]();
    if (data == nullptr) {
        HVX_LOG_RC('E', "new", BYTE_BUFFER_ERROR_MEMALLOC_FAILED, "insufficient buffer: %u", capacity);
        return false;
    }
    maxlen = capacity;
    m_alloc = true;
    return true;
}

void ByteBuffer::alloc(unsigned capacity) { allocate(capacity); }

void ByteBuffer::alloc(const std::string& text)
{
    if (!allocate(static_cast<unsigned>(text.size())))
        return;
    std::memcpy(data, text.data(), text.size());
    dlen = static_cast<unsigned>(text.size());
}

long ByteBuffer::setData(const unsigned char* bytes, unsigned length, unsigned offset)
{
    // The sum is taken in 64 bits: offset 4294967295 plus length 2 would wrap to 1 in 32 bits and
    // pass the check.
    const unsigned long long end = static_cast<unsigned long long>(offset) + length;
    if (end > maxlen) {
        HVX_LOG_DEBUG('E', "insufficient buffer: %llu > %u", end, maxlen);
        return BYTE_BUFFER_ERROR_INSUFFICIENT_BUFFER;
    }
    if (length != 0)
        std::memmove(data + offset, bytes, length);
    // The data now ends where this write ended, even if it was longer before: 2 bytes at offset 3
    // turn a dlen of 10 into 5.
    dlen = static_cast<unsigned>(end);
    return 0;
}

long ByteBuffer::setData(const std::string& text)
{
    return setData(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), 0);
}

void ByteBuffer::putBytes(const unsigned char* bytes, unsigned length)
{
    // It is all or nothing, without an error: with maxlen 8 and position 6, 3 bytes are dropped
    // and the position stays 6.
    if (static_cast<unsigned long long>(m_writePos) + length > maxlen || length == 0)
        return;
    std::memmove(data + m_writePos, bytes, length);
    m_writePos += length;
}

ByteBuffer ByteBuffer::getShallowSlice(unsigned offset) const
{
    // An offset past the end gives an empty view rather than a wrapped length.
    if (offset > maxlen)
        return ByteBuffer(nullptr, 0u, 0u);
    // With dlen 10 and maxlen 16, offset 4 gives dlen 6 and maxlen 12; offset 12 gives dlen 0 and
    // maxlen 4.
    return ByteBuffer(data == nullptr ? nullptr : data + offset, offset < dlen ? dlen - offset : 0, maxlen - offset);
}

ByteBuffer ByteBuffer::getSlice(unsigned offset, bool shallow) const
{
    // A view yields another view even when a deep slice was asked for.
    if (shallow || !m_alloc)
        return getShallowSlice(offset);
    ByteBuffer slice;
    if (offset > maxlen || !slice.allocate(maxlen - offset))
        return slice;
    if (offset < dlen) {
        std::memcpy(slice.data, data + offset, dlen - offset);
        slice.dlen = dlen - offset;
    }
    return slice;
}

ByteBuffer* ByteBuffer::allocDeepClone() const
{
    // The result is null if the object itself cannot be allocated, but an empty buffer if only its
    // storage cannot.
    auto* clone = new (std::nothrow) ByteBuffer();
    if (clone == nullptr || !clone->allocate(maxlen))
        return clone;
    if (data != nullptr && dlen != 0)
        std::memcpy(clone->data, data, dlen);
    clone->dlen = dlen;
    return clone;
}

void ByteBuffer::copyDataTo(std::vector<unsigned char>& out) const
{
    out.clear();
    if (data != nullptr)
        out.assign(data, data + dlen);
}

bool ByteBuffer::hasSameDataAs(const ByteBuffer& other) const
{
    if (dlen != other.dlen)
        return false;
    // Two empty buffers are equal, and the short cut keeps null pointers away from memcmp.
    return dlen == 0 || std::memcmp(data, other.data, dlen) == 0;
}

void ByteBuffer::setZero()
{
    if (data != nullptr && maxlen != 0)
        std::memset(data, 0, maxlen);
}

ByteBuffer ByteBuffer::wrap(const std::string& text)
{
    // The cast only satisfies the pointer type; the view must not be written through, and it
    // dangles once the text is changed or destroyed.
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
    return ByteBuffer(bytes, static_cast<unsigned>(text.size()));
}

ByteBuffer ByteBuffer::wrap(const std::vector<unsigned char>& bytes)
{
    return ByteBuffer(const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

std::string ByteBuffer::toString() const
{
    std::ostringstream text;
    text << "ByteBuffer " << static_cast<const void*>(data) << " dlen=" << dlen << " maxlen=" << maxlen
         << " alloc=" << (m_alloc ? 1 : 0);
    return text.str();
}

std::string ByteBuffer::toHexString(const unsigned char* bytes, unsigned length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    if (bytes == nullptr)
        return text;
    text.reserve(2ULL * length);
    // The high half of each byte comes first, so 0xA7 becomes "a7".
    for (unsigned i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}
