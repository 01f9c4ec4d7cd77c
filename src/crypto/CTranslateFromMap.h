#pragma once
// A bitmap whose set bits can be walked, and a translation through a copy of
// a map, used to turn reason bits into texts.
#include <cstdint>
#include <map>

#include "foundation/CAppLog.h"
#include "foundation/ResultCodes.h"

// Visits the set bits of a bitmap from bit 0 upwards; position 32 is the end.
class CBitmapDataSetBitIterator {
public:
    CBitmapDataSetBitIterator(uint32_t bitmap, unsigned int position) : m_bitmap(bitmap), m_position(position)
    {
        skipClear();
    }
    // The bit's value (1 << position).
    uint32_t operator*() const { return uint32_t{1} << m_position; }
    CBitmapDataSetBitIterator& operator++()
    {
        ++m_position;
        skipClear();
        return *this;
    }
    bool operator==(const CBitmapDataSetBitIterator& other) const { return m_position == other.m_position; }
    bool operator!=(const CBitmapDataSetBitIterator& other) const { return m_position != other.m_position; }

private:
    void skipClear()
    {
        while (m_position < 32 && (m_bitmap & (uint32_t{1} << m_position)) == 0)
            ++m_position;
    }

    uint32_t m_bitmap;
    unsigned int m_position;
};

template <typename T>
class CBitmapData {
public:
    explicit CBitmapData(T bitmap) : m_bitmap(bitmap) {}
    CBitmapDataSetBitIterator begin() const { return CBitmapDataSetBitIterator(static_cast<uint32_t>(m_bitmap), 0); }
    CBitmapDataSetBitIterator end() const { return CBitmapDataSetBitIterator(static_cast<uint32_t>(m_bitmap), 32); }

private:
    T m_bitmap;
};

template <typename Key, typename Value>
class CTranslateFromMap {
public:
    explicit CTranslateFromMap(const std::map<Key, Value>& map) : m_map(map) {}

    // GLOBAL_ERROR_BAD_PARAMETER when the key has no value.
    long Translate(const Key& key, Value& value) const
    {
        const auto found = m_map.find(key);
        if (found == m_map.end())
            return GLOBAL_ERROR_BAD_PARAMETER;
        value = found->second;
        return 0;
    }

    // Translates first..last into out and stops at the first key without a value.
    template <typename InputIterator, typename OutputIterator>
    long Translate(InputIterator first, InputIterator last, OutputIterator out) const
    {
        for (; first != last; ++first) {
            Value value;
            const long rc = Translate(*first, value);
            if (rc != 0) {
                HVX_LOG_ERROR("CTranslateFromMap::Translate", rc);
                return rc;
            }
            *out++ = value;
        }
        return 0;
    }

private:
    std::map<Key, Value> m_map;
};
