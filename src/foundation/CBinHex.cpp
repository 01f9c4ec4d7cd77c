/*
 * Converts bytes to hexadecimal text and back, using buffers the caller owns. Both directions can
 * be asked for the needed size by passing a null output buffer, and both check sizes before
 * writing.
 */
#include "foundation/CBinHex.h"

#include "foundation/CAppLog.h"

long CBinHex::bin2hex(const unsigned char* bytes, unsigned count, char* text, unsigned& size)
{
    // Computed in 64 bits, because doubling a count above 2^31 - 1 would wrap in 32 bits and pass
    // the size check.
    const unsigned long long needed = 2ULL * count;
    if (text == nullptr && bytes != nullptr) {
        if (needed + 1 > 0xFFFFFFFFULL)
            return GLOBAL_ERROR_BAD_PARAMETER;
        size = static_cast<unsigned>(needed + 1);
        return 0;
    }
    // Equality fails too, since the NUL needs a place: 3 bytes give 6 digits and need a size of at
    // least 7.
    if (text == nullptr || bytes == nullptr || needed >= size)
        return GLOBAL_ERROR_BAD_PARAMETER;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < count; ++i) {
        // The high half comes first: 0xAF gives 'A' and then 'F'.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    text[needed] = '\0';
    return 0;
}

// Leaves value untouched when the character is no digit; 'b' and 'B' both give 11.
long CBinHex::hexCharToInt(char digit, unsigned char& value)
{
    if (digit >= '0' && digit <= '9')
        value = static_cast<unsigned char>(digit - '0');
    else if (digit >= 'a' && digit <= 'f')
        value = static_cast<unsigned char>(digit - 'a' + 10);
    else if (digit >= 'A' && digit <= 'F')
        value = static_cast<unsigned char>(digit - 'A' + 10);
    else
        return GLOBAL_ERROR_BAD_PARAMETER;
    return 0;
}

long CBinHex::hex2bin(const char* text, unsigned length, unsigned char* bytes, unsigned& size)
{
    // Two digits make one byte, so an odd length cannot be converted.
    if (length % 2 != 0 || size < length / 2)
        return GLOBAL_ERROR_BAD_PARAMETER;
    if (bytes == nullptr && text != nullptr) {
        size = length / 2;
        return 0;
    }
    if (text == nullptr || bytes == nullptr)
        return GLOBAL_ERROR_BAD_PARAMETER;
    // Every digit is checked before the first byte is written.
    unsigned char value = 0;
    for (unsigned i = 0; i < length; ++i) {
        const long rc = hexCharToInt(text[i], value);
        if (rc != 0) {
            HVX_LOG_RC('E', "CBinHex::hexCharToInt", rc, "not a hexadecimal digit at offset %u", i);
            return rc;
        }
    }
    for (unsigned i = 0; i < length / 2; ++i) {
        unsigned char high = 0, low = 0;
        // The results can be ignored because the loop above has already accepted these characters.
        // "3f" gives 3 and 15, joined below as 0x3F.
        hexCharToInt(text[2 * i], high);
        hexCharToInt(text[2 * i + 1], low);
        bytes[i] = static_cast<unsigned char>((high << 4) | low);
    }
    return 0;
}
