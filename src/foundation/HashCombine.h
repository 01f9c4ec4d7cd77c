#pragma once
#include <cstdint>

// Boost's 64-bit hash-combine step, written out so that hash values do not
// change with the Boost release installed: seed = mix(seed + 0x9E3779B9 + value).
inline uint64_t HashCombineStep(uint64_t seed, uint64_t value)
{
    uint64_t x = seed + 0x9E3779B9u + value;
    x ^= x >> 32;
    x *= 0x0E9846AF9B1A615DULL;
    x ^= x >> 32;
    x *= 0x0E9846AF9B1A615DULL;
    x ^= x >> 28;
    return x;
}
