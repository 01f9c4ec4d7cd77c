#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

// A cursor over bytes that came from outside (a peer, a file, a decrypted
// block). Every read checks what is left first: a read that does not fit
// returns false and leaves the cursor where it was, so no parser can run past
// the end whatever the bytes claim. The reader never owns the bytes.
class CByteReader {
public:
    CByteReader() = default;
    CByteReader(const void* data, size_t size)
        : m_data(static_cast<const unsigned char*>(data)), m_size(data != nullptr ? size : 0)
    {
    }
    explicit CByteReader(std::span<const unsigned char> bytes) : CByteReader(bytes.data(), bytes.size()) {}

    size_t size() const { return m_size; }
    size_t position() const { return m_pos; }
    size_t remaining() const { return m_size - m_pos; }
    bool atEnd() const { return m_pos == m_size; }
    // What is left, from the cursor on.
    std::span<const unsigned char> rest() const { return {m_data + m_pos, remaining()}; }

    // Moves the cursor to an absolute offset inside the bytes (the end included).
    [[nodiscard]] bool seek(size_t offset)
    {
        if (offset > m_size)
            return false;
        m_pos = offset;
        return true;
    }
    [[nodiscard]] bool skip(size_t count)
    {
        if (count > remaining())
            return false;
        m_pos += count;
        return true;
    }

    // The next count bytes as a view, or false when fewer are left.
    [[nodiscard]] bool take(size_t count, std::span<const unsigned char>& out)
    {
        if (count > remaining())
            return false;
        out = {m_data + m_pos, count};
        m_pos += count;
        return true;
    }
    // The next count bytes as a reader of their own.
    [[nodiscard]] bool take(size_t count, CByteReader& out)
    {
        std::span<const unsigned char> bytes;
        if (!take(count, bytes))
            return false;
        out = CByteReader(bytes);
        return true;
    }
    // Copies the next count bytes out.
    [[nodiscard]] bool read(void* out, size_t count)
    {
        if (count > remaining())
            return false;
        if (count != 0)
            std::memcpy(out, m_data + m_pos, count);
        m_pos += count;
        return true;
    }

    [[nodiscard]] bool readU8(uint8_t& value) { return read(&value, 1); }
    [[nodiscard]] bool readBE16(uint16_t& value) { return readOrdered(value, true); }
    [[nodiscard]] bool readBE32(uint32_t& value) { return readOrdered(value, true); }
    [[nodiscard]] bool readBE64(uint64_t& value) { return readOrdered(value, true); }
    [[nodiscard]] bool readLE16(uint16_t& value) { return readOrdered(value, false); }
    [[nodiscard]] bool readLE32(uint32_t& value) { return readOrdered(value, false); }
    [[nodiscard]] bool readLE64(uint64_t& value) { return readOrdered(value, false); }
    // A value in this machine's own byte order (records written by a peer on
    // the same host).
    template <typename T>
    [[nodiscard]] bool readHost(T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>, "plain value");
        return read(&value, sizeof(T));
    }

private:
    template <typename T>
    bool readOrdered(T& value, bool bigEndian)
    {
        if (sizeof(T) > remaining())
            return false;
        T result = 0;
        for (size_t i = 0; i < sizeof(T); ++i) {
            const size_t shift = 8 * (bigEndian ? sizeof(T) - 1 - i : i);
            result = static_cast<T>(result | static_cast<T>(static_cast<T>(m_data[m_pos + i]) << shift));
        }
        value = result;
        m_pos += sizeof(T);
        return true;
    }

    const unsigned char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};
