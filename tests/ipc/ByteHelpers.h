/*
 * Builds expected wire bytes with plain shifts and copies, so a test compares the product's output
 * with bytes the product did not make. The integer helpers feed Element and Basic, which lay out
 * one attribute each, and Header, which lays out a frame head; Concat joins the pieces.
 */
#pragma once
// Golden bytes written out by hand from the documented layouts.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}
// Element heads are big-endian.
inline Bytes BE16(unsigned v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }
// Frame headers and payload integers are in host order, little-endian here.
inline Bytes LE16(unsigned v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
inline Bytes LE32(uint32_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 24)};
}
inline Bytes LE64(uint64_t v) { return Concat({LE32(static_cast<uint32_t>(v)), LE32(static_cast<uint32_t>(v >> 32))}); }
inline Bytes Text(const std::string& s)
{
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}
// The length covers the payload alone: Element(1, {'a', 'b', 0}) gives 00 01 00 03 61 62 00.
inline Bytes Element(unsigned type, const Bytes& payload)
{
    return Concat({BE16(type), BE16(static_cast<unsigned>(payload.size())), payload});
}
// The top bit of the type says the value sits where a length would: Basic(6, 0x0102) gives 80 06
// 01 02.
inline Bytes Basic(unsigned type, unsigned value) { return Concat({BE16(type | 0x8000), BE16(value)}); }
// The head is 4 + 2 + 2 + 8 + 4 + 4 + 2 = 26 bytes.
inline Bytes Header(uint16_t bodyLength, uint64_t cookie, uint32_t requestId, uint32_t peerId, uint8_t type,
                    uint8_t id)
{
    return Concat({{0x52, 0x54, 0x4C, 0x56}, LE16(26), LE16(bodyLength), LE64(cookie), LE32(requestId), LE32(peerId),
                   {type, id}});
}
