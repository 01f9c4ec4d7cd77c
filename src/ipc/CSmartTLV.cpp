/*
 * Adapts the attribute list's add and lookup calls to the typed accessor interface, narrowing its
 * unsigned long lengths and giving a too-small buffer the global error code.
 */
#include "ipc/CSmartTLV.h"

long CSmartTLV::setDataHelper(unsigned type, const unsigned char* data, unsigned long length)
{
    if (data == nullptr && length != 0) {
        HVX_LOG_RC('E', "setDataHelper", TLV_ERROR_BAD_PARAMETER, "Buffer is NULL");
        return TLV_ERROR_BAD_PARAMETER;
    }
    // Tested before the cast to unsigned short below, which would keep just the low 16 bits and
    // turn 65537 into 1.
    if (length > MAX_VALUE_LENGTH) {
        HVX_LOG_RC('E', "setDataHelper", TLV_ERROR_BAD_PARAMETER, "Data is too large for TLV");
        return TLV_ERROR_BAD_PARAMETER;
    }
    const long rc = AddAttribute(static_cast<unsigned short>(type), static_cast<unsigned short>(length), data);
    if (rc != 0)
        HVX_LOG_ERROR("CTLV::AddAttribute", rc);
    return rc;
}

long CSmartTLV::getDataHelper(unsigned type, unsigned char* buffer, unsigned long& length, unsigned occurrence,
                              unsigned /*reserved*/) const
{
    // Without a buffer the capacity offered is 0, whatever the caller left in length.
    if (buffer == nullptr)
        length = 0;
    if (length > 0xFFFFFFFEUL) {
        HVX_LOG_RC('E', "getDataHelper", TLV_ERROR_BAD_PARAMETER, "Data is too large for TLV");
        return TLV_ERROR_BAD_PARAMETER;
    }
    unsigned capacity = static_cast<unsigned>(length);
    const long rc = GetInfoByType(type, buffer, capacity, occurrence);
    if (rc == 0) {
        length = capacity;
        return 0;
    }
    // On this failure too, length receives what GetInfoByType left in capacity.
    if (rc == TLV_ERROR_INSUFFICIENT_BUFFER) {
        length = capacity;
        return GLOBAL_ERROR_INSUFFICIENT_BUFFER;
    }
    HVX_LOG_ERROR("CTLV::GetInfoByType", rc);
    return rc;
}
