#include "ipc/CPacketMetaData.h"

#include "foundation/ResultCodes.h"

long CPacketMetaData::addDataLength(uint32_t bytes)
{
    // Summed in 64 bits so that no length can wrap past the check.
    if (static_cast<uint64_t>(m_offset) + m_length + bytes > m_capacity)
        return GLOBAL_ERROR_BAD_PARAMETER;
    m_length += bytes;
    return 0;
}
