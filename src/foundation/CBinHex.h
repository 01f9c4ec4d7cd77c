#pragma once
#include "foundation/ResultCodes.h"

// Bytes to hexadecimal text and back, into caller-supplied buffers.
class CBinHex {
public:
    // Upper-case digits and a NUL into text, which must hold more than
    // 2 * count characters; with a null text, size receives 2 * count + 1.
    static long bin2hex(const unsigned char* bytes, unsigned count, char* text, unsigned& size);
    // length digits of either case into length / 2 bytes; with a null byte
    // buffer, size receives length / 2. Text with any other character writes
    // nothing and gives GLOBAL_ERROR_BAD_PARAMETER.
    static long hex2bin(const char* text, unsigned length, unsigned char* bytes, unsigned& size);
    static long hexCharToInt(char digit, unsigned char& value);
};
