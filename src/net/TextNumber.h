#pragma once
#include <climits>
#include <cstdlib>

// atoi's reading (leading blanks, optional sign, leading digits, 0 for no
// digits) without its undefined result on overflow: out-of-range values
// saturate, so a huge port or prefix text is simply out of range.
inline int AtoiText(const char* text)
{
    if (text == nullptr)
        return 0;
    const long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}
