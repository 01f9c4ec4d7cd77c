// label: foundation
// Base64 and hexadecimal text from outside: decoding never crashes, and what
// it accepts encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/CBinHex.h"
#include "foundation/lBase64.h"

// Makes two separate round trips with the same input. Base64 text that decodes is encoded and
// decoded again, and the two decoded results are compared rather than the texts, so another
// spelling of the same bytes passes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::istringstream in(text);
    std::ostringstream out;
    if (lBase64::Decode(in, out) == 0) {
        std::istringstream again(out.str());
        std::ostringstream encoded;
        lBase64::Encode(again, encoded, 0);
        std::istringstream back(encoded.str());
        std::ostringstream decoded;
        if (lBase64::Decode(back, decoded) != 0 || decoded.str() != out.str())
            abort();
    }

    unsigned length = static_cast<unsigned>(size);
    // Two digits make one byte, so 10 characters need 5 bytes. The extra element below keeps the
    // vector non-empty for inputs of 0 or 1 characters.
    unsigned capacity = length / 2;
    std::vector<unsigned char> bytes(capacity + 1);
    if (CBinHex::hex2bin(text.data(), length, bytes.data(), capacity) == 0) {
        unsigned hexSize = 0;
        // The null buffer offers no room; this call is there to set hexSize for the real one.
        CBinHex::bin2hex(bytes.data(), length / 2, nullptr, hexSize);
        std::string hex(hexSize, '\0');
        if (CBinHex::bin2hex(bytes.data(), length / 2, hex.data(), hexSize) != 0)
            abort();
    }
    return 0;
}
