#pragma once
#include <cstddef>
#include <cstring>
#include <span>

// A byte buffer for anything that may hold a secret (decrypted values, keys,
// frames, decoded text). Its bytes are zeroed before their memory is given
// back: on destruction, on release, when it shrinks and when it grows into a
// new block. Small contents live inside the object. Move-only, so a secret is
// never copied by accident; growth reports an allocation failure as false.
class CWipedBuffer {
public:
    static constexpr size_t INLINE_CAPACITY = 32;

    // The one wipe primitive: zeroes bytes with a store the compiler cannot drop.
    // Inline, so wiping a few bytes is a few stores rather than two library
    // calls; the empty asm claims to read the memory, which keeps the stores.
    static void Wipe(void* data, size_t size) noexcept
    {
        if (data == nullptr || size == 0)
            return;
        std::memset(data, 0, size);
        asm volatile("" : : "r"(data) : "memory");
    }

    CWipedBuffer() noexcept {}
    ~CWipedBuffer() { release(); }
    CWipedBuffer(CWipedBuffer&& other) noexcept;
    CWipedBuffer& operator=(CWipedBuffer&& other) noexcept;
    CWipedBuffer(const CWipedBuffer&) = delete;
    CWipedBuffer& operator=(const CWipedBuffer&) = delete;

    unsigned char* data() { return onHeap() ? m_heap : m_inline; }
    const unsigned char* data() const { return onHeap() ? m_heap : m_inline; }
    size_t size() const { return m_size; }
    size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    unsigned char& operator[](size_t index) { return data()[index]; }
    const unsigned char& operator[](size_t index) const { return data()[index]; }
    unsigned char* begin() { return data(); }
    unsigned char* end() { return data() + m_size; }
    const unsigned char* begin() const { return data(); }
    const unsigned char* end() const { return data() + m_size; }
    std::span<const unsigned char> bytes() const { return {data(), m_size}; }

    // New bytes read as zero; bytes cut off are wiped.
    [[nodiscard]] bool resize(size_t size);
    [[nodiscard]] bool reserve(size_t capacity);
    [[nodiscard]] bool assign(const void* bytes, size_t count)
    {
        clear();
        return append(bytes, count);
    }
    [[nodiscard]] bool append(const void* bytes, size_t count)
    {
        if (count == 0)
            return true;
        if (bytes == nullptr)
            return false;
        if (count > m_capacity - m_size)
            return appendGrowing(static_cast<const unsigned char*>(bytes), count);
        std::memcpy(data() + m_size, bytes, count);
        m_size += count;
        return true;
    }
    // Wipes the contents and keeps the storage.
    void clear() noexcept
    {
        // Small contents: the whole inline block, a size the compiler turns into two stores.
        if (onHeap())
            Wipe(m_heap, m_size);
        else if (m_size != 0)
            Wipe(m_inline, INLINE_CAPACITY);
        m_size = 0;
    }
    // Wipes the contents and gives the storage back.
    void release() noexcept
    {
        clear();
        if (onHeap())
            freeHeap();
    }

private:
    bool onHeap() const { return m_capacity > INLINE_CAPACITY; }
    bool grow(size_t capacity);
    bool appendGrowing(const unsigned char* bytes, size_t count);
    void freeHeap() noexcept;

    union {
        unsigned char* m_heap = nullptr;
        unsigned char m_inline[INLINE_CAPACITY];
    };
    size_t m_size = 0;
    size_t m_capacity = INLINE_CAPACITY;
};
