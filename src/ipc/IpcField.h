#pragma once
#include <cstdint>

// How a message class stores one attribute, and the small rules of its
// accessors. Each message class declares its attributes as a table of these;
// CIPCTLV's setField/getField carry the rules out.
enum class IpcEncoding : uint8_t {
    Basic16,  // the element's own 16-bit value (flags, small enumerations)
    Fixed,    // sizeof(T) bytes in host order
    Bool8,    // one byte, 0 or 1
    Text,     // the characters and one NUL; read up to the first NUL
    WideText, // 4-byte units and one zero unit
    Bytes,    // the bytes as given
};

struct IpcRules {
    bool hasPreset = false;       // the getter writes preset before it reads
    long long preset = 0;
    bool hasMax = false;          // the setter refuses a value above max (TLV_ERROR_BAD_PARAMETER)
    unsigned long long max = 0;
    bool skipEmpty = false;       // the setter adds nothing for an empty text or byte string
    bool refuseEmpty = false;     // the setter refuses an empty text or byte string (TLV_ERROR_BAD_PARAMETER)
    bool cutAtNul = false;        // a text setter sends only the characters before the first NUL
    const char* logAs = nullptr;  // a getter's failure is logged naming this callee
};

template <typename T>
struct IpcField {
    unsigned short number;
    IpcEncoding encoding;
    IpcRules rules = {};
};
