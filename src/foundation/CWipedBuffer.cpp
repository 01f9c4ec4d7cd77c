/*
 * Moves and grows a buffer while wiping each place its bytes leave. m_capacity alone tells whether
 * the union holds a heap pointer or inline bytes, so the two must change together. Appends that do
 * not fit go through appendGrowing to grow, which replaces the block.
 */
#include "foundation/CWipedBuffer.h"

#include <cstring>
#include <new>
#include <utility>

CWipedBuffer::CWipedBuffer(CWipedBuffer&& other) noexcept { *this = std::move(other); }

CWipedBuffer& CWipedBuffer::operator=(CWipedBuffer&& other) noexcept
{
    if (this == &other)
        return *this;
    release();
    if (other.onHeap()) {
        m_heap = other.m_heap;
        m_capacity = other.m_capacity;
        // Marks the source as inline again, so it no longer owns the block.
        other.m_capacity = INLINE_CAPACITY;
    } else if (other.m_size != 0) {
        std::memcpy(m_inline, other.m_inline, other.m_size);
        Wipe(other.m_inline, other.m_size);
    }
    m_size = other.m_size;
    other.m_size = 0;
    return *this;
}

bool CWipedBuffer::grow(size_t capacity)
{
    auto* block = new (std::nothrow) unsigned char[capacity];
    if (block == nullptr)
        return false;
    unsigned char* old = data();
    if (m_size != 0)
        std::memcpy(block, old, m_size);
    // Copy and wipe must come before m_heap is set, because the pointer shares its memory with the
    // inline bytes.
    Wipe(old, m_size);
    if (onHeap())
        delete[] m_heap;
    m_heap = block;
    m_capacity = capacity;
    return true;
}

bool CWipedBuffer::reserve(size_t capacity)
{
    return capacity <= m_capacity || grow(capacity);
}

bool CWipedBuffer::resize(size_t size)
{
    if (size < m_size) {
        Wipe(data() + size, m_size - size);
    } else if (size > m_size) {
        if (size > m_capacity && !grow(size))
            return false;
        std::memset(data() + m_size, 0, size - m_size);
    }
    m_size = size;
    return true;
}

bool CWipedBuffer::appendGrowing(const unsigned char* bytes, size_t count)
{
    // Bytes of this buffer itself move with it.
    const bool own = bytes >= data() && bytes < data() + m_size;
    const size_t offset = own ? static_cast<size_t>(bytes - data()) : 0;
    const size_t doubled = m_capacity * 2;
    const size_t needed = m_size + count;
    // The first test catches a wrapped sum. Otherwise the larger size wins: 30 bytes plus 10 need
    // 40, but 32 doubles to 64.
    if (needed < m_size || !grow(needed > doubled ? needed : doubled))
        return false;
    if (own)
        bytes = data() + offset;
    std::memcpy(data() + m_size, bytes, count);
    m_size += count;
    return true;
}

void CWipedBuffer::freeHeap() noexcept
{
    delete[] m_heap;
    m_capacity = INLINE_CAPACITY;
}
