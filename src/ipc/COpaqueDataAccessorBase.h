/*
 * Converts typed values to and from the raw bytes of a store that a derived class supplies through
 * two virtual helpers. SetData picks the byte form from the type at compile time; reading is split
 * by kind into getFixedData for integers, GetData for booleans and getVariableData for text and
 * byte strings. Values carry no type tag here, so the reader must use the type that was written.
 * Helper errors are logged and returned unchanged.
 */
#pragma once
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"

// Typed values over an opaque store: text without its NUL, 4- and 8-byte
// integers in host order, one-byte booleans and byte strings.
class COpaqueDataAccessorBase {
public:
    virtual ~COpaqueDataAccessorBase() = default;
    virtual long setDataHelper(unsigned type, const unsigned char* data, unsigned long length) = 0;
    // length goes in as the room in buffer and comes out as the size of the value; the readers
    // below depend on both directions.
    virtual long getDataHelper(unsigned type, unsigned char* buffer, unsigned long& length, unsigned occurrence,
                               unsigned reserved) const = 0;

    template <typename T>
    long SetData(unsigned type, const T& value);
    template <typename T>
    long getFixedData(unsigned type, T& value, unsigned occurrence = 0) const;
    template <typename T>
    long GetData(unsigned type, T& value, unsigned occurrence = 0) const;
    template <typename T>
    long getVariableData(unsigned type, T& value, unsigned occurrence = 0) const;
};

template <typename T>
long COpaqueDataAccessorBase::SetData(unsigned type, const T& value)
{
    long rc;
    // With if constexpr just the matching branch is compiled, so data() and size() are not
    // required of integers.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<unsigned char>>) {
        rc = setDataHelper(type, reinterpret_cast<const unsigned char*>(value.data()), value.size());
    } else if constexpr (std::is_same_v<T, bool>) {
        // Written as an explicit 0 or 1 byte, because the language does not fix the size of bool.
        const unsigned char byte = value ? 1 : 0;
        rc = setDataHelper(type, &byte, 1);
    } else {
        static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>, "stored type");
        rc = setDataHelper(type, reinterpret_cast<const unsigned char*>(&value), sizeof(T));
    }
    if (rc != 0)
        HVX_LOG_ERROR("COpaqueDataAccessorBase::setDataHelper", rc);
    return rc;
}

template <typename T>
long COpaqueDataAccessorBase::getFixedData(unsigned type, T& value, unsigned occurrence) const
{
    static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>, "stored type");
    // Read into a local, so value stays untouched on failure.
    T read{};
    unsigned long length = sizeof(T);
    const long rc = getDataHelper(type, reinterpret_cast<unsigned char*>(&read), length, occurrence, 0);
    if (rc != 0) {
        HVX_LOG_ERROR("COpaqueDataAccessorBase::getDataHelper", rc);
        return rc;
    }
    // A shorter value would fill just part of the integer, so any other size is refused.
    if (length != sizeof(T)) {
        HVX_LOG_RC('E', "getFixedData", GLOBAL_ERROR_UNEXPECTED, "Invalid size");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    value = read;
    return 0;
}

template <typename T>
long COpaqueDataAccessorBase::GetData(unsigned type, T& value, unsigned occurrence) const
{
    static_assert(std::is_same_v<T, bool>, "GetData reads booleans");
    // Unlike in getFixedData, the output is reset first, so a failed read leaves false.
    value = false;
    unsigned char byte = 0;
    unsigned long length = 1;
    const long rc = getDataHelper(type, &byte, length, occurrence, 0);
    if (rc != 0) {
        HVX_LOG_ERROR("COpaqueDataAccessorBase::getDataHelper", rc);
        return rc;
    }
    value = byte != 0;
    return 0;
}

template <typename T>
long COpaqueDataAccessorBase::getVariableData(unsigned type, T& value, unsigned occurrence) const
{
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<unsigned char>>, "stored type");
    unsigned long length = 0;
    // Asks for the size first, with no buffer. For a 5-byte value length becomes 5, the buffer is
    // resized to 5 and the second call fetches the bytes.
    long rc = getDataHelper(type, nullptr, length, occurrence, 0);
    if (rc == 0 || rc == GLOBAL_ERROR_INSUFFICIENT_BUFFER) {
        CWipedBuffer bytes;
        if (!bytes.resize(length))
            rc = GLOBAL_ERROR_MEMALLOC_FAILED;
        else
            rc = getDataHelper(type, bytes.data(), length, occurrence, 0);
        // Reached only after a successful read, so an error leaves value as it was.
        if (rc == 0)
            value.assign(bytes.data(), bytes.data() + length);
    }
    if (rc != 0) {
        HVX_LOG_ERROR("COpaqueDataAccessorBase::getDataHelper", rc);
        HVX_LOG_ERROR("CAbstractDataSerializer::getVariableData", rc);
    }
    return rc;
}
