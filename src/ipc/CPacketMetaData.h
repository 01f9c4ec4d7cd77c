#pragma once
#include <cstdint>

// A buffer being filled by reads: where it is, how much it holds and how much
// of it is filled so far.
class CPacketMetaData {
public:
    CPacketMetaData() = default;
    CPacketMetaData(unsigned char* buffer, uint32_t capacity, uint32_t length = 0)
        : m_pBuffer(buffer), m_capacity(capacity), m_length(length)
    {
    }
    virtual ~CPacketMetaData() = default;

    // Refuses (GLOBAL_ERROR_BAD_PARAMETER) a growth past the capacity.
    long addDataLength(uint32_t bytes);
    void reset() { m_length = 0; }

    unsigned char* GetBuffer() const { return m_pBuffer; }
    uint32_t GetCapacity() const { return m_capacity; }
    uint32_t GetOffset() const { return m_offset; }
    uint32_t GetLength() const { return m_length; }
    uint8_t GetDSCP() const { return m_dscp; }
    void SetDSCP(uint8_t dscp) { m_dscp = dscp; }

private:
    unsigned char* m_pBuffer = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_offset = 0;
    uint32_t m_length = 0;
    uint8_t m_dscp = 0;
};
