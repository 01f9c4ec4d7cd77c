// label: config
// Signed scripts and XML files from outside: opening never crashes, what opens
// splits into a signed part that is a prefix of the input, and the fields read
// from it stay inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/CSignFile.h"
#include "platform/CSealedMemoryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CSealedMemoryFile input;
    if (input.Create("fuzz", data, size) != 0)
        return 0;
    CSignFile file;
    if (file.Open(input.Path().c_str()) != 0)
        return 0;
    const unsigned char* binary = nullptr;
    unsigned length = 0;
    if (file.GetBinary(binary, length) != 0 || length == 0 || length > size)
        abort();
    unsigned long long timestamp = 0;
    file.GetTimestamp(timestamp);
    std::string name;
    if (file.GetObjname(name) == 0 && name.size() > CSignFile::OBJNAME_FIELD_WIDTH)
        abort();
    CCodeSignTlv tlv;
    if (file.GetTlv(tlv) != 0)
        abort();
    // Fields may be rewritten in place without touching anything outside the signed part.
    if (file.SetObjname("n") == 0 && (file.GetBinary(binary, length) != 0 || length > size))
        abort();
    return 0;
}
