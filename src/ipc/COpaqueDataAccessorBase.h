#pragma once
#include <string.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/CAppLog.h"

// Typed values over an opaque store: text without its NUL, 4- and 8-byte
// integers in host order, one-byte booleans and byte strings.
class COpaqueDataAccessorBase {
public:
    virtual ~COpaqueDataAccessorBase() = default;
    virtual long setDataHelper(unsigned type, const unsigned char* data, unsigned long length) = 0;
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
    std::vector<unsigned char> bytes;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<unsigned char>>) {
        bytes.assign(value.begin(), value.end());
    } else if constexpr (std::is_same_v<T, bool>) {
        bytes.push_back(value ? 1 : 0);
    } else {
        static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>, "stored type");
        bytes.resize(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
    }
    const long rc = setDataHelper(type, bytes.data(), bytes.size());
    if (!bytes.empty())
        explicit_bzero(bytes.data(), bytes.size());
    if (rc != 0)
        HVX_LOG_ERROR("COpaqueDataAccessorBase::setDataHelper", rc);
    return rc;
}

template <typename T>
long COpaqueDataAccessorBase::getFixedData(unsigned type, T& value, unsigned occurrence) const
{
    static_assert(std::is_same_v<T, unsigned int> || std::is_same_v<T, unsigned long>, "stored type");
    T read{};
    unsigned long length = sizeof(T);
    const long rc = getDataHelper(type, reinterpret_cast<unsigned char*>(&read), length, occurrence, 0);
    if (rc != 0) {
        HVX_LOG_ERROR("COpaqueDataAccessorBase::getDataHelper", rc);
        return rc;
    }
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
    long rc = getDataHelper(type, nullptr, length, occurrence, 0);
    if (rc == 0 || rc == GLOBAL_ERROR_INSUFFICIENT_BUFFER) {
        std::vector<unsigned char> bytes(length);
        rc = getDataHelper(type, bytes.data(), length, occurrence, 0);
        if (rc == 0)
            value.assign(bytes.begin(), bytes.begin() + static_cast<long>(length));
        if (!bytes.empty())
            explicit_bzero(bytes.data(), bytes.size());
    }
    if (rc != 0) {
        HVX_LOG_ERROR("COpaqueDataAccessorBase::getDataHelper", rc);
        HVX_LOG_ERROR("CAbstractDataSerializer::getVariableData", rc);
    }
    return rc;
}
