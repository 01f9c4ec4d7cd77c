#pragma once
#include <array>
#include <istream>
#include <ostream>

#include "foundation/ResultCodes.h"

// Streaming Base64 (RFC 4648 alphabet, "=" padding).
class lBase64 {
public:
    // Writes the Base64 text of everything readable from in. A lineLength of 0
    // writes one line; otherwise a line end follows every lineLength characters.
    static void Encode(std::istream& in, std::ostream& out, int lineLength);

    // Writes the bytes of the Base64 text read from in. Whitespace is skipped.
    // Text that is not Base64 (a character outside the alphabet, missing or
    // misplaced padding, a dangling character) writes nothing and gives
    // GLOBAL_ERROR_BAD_PARAMETER.
    static long Decode(std::istream& in, std::ostream& out);

    static constexpr char BCTable[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr unsigned char NotBase64 = 0xFF;
    // Reverse table: the value of an alphabet character, NotBase64 for any other
    // byte. Built at compile time, so no static constructor can see it empty.
    static constexpr std::array<unsigned char, 256> CBTable = [] {
        std::array<unsigned char, 256> table{};
        for (auto& entry : table)
            entry = NotBase64;
        for (unsigned char i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(BCTable[i])] = i;
        return table;
    }();
    // Padding by the number of characters written, modulo 4.
    static constexpr const char* Pad[4] = {"", "", "==", "="};
};
