// label: crypto
// Signed scripts and XML files are checked before they run or are read. Each
// input is such a file on disk, checked the way a caller checks one (signer,
// kill date, original name) and asked for its signing time: nothing crashes,
// and nothing passes, since no signer of the inputs is a code-signing anchor.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/CVerifyFileSignatureOpenSSL.h"
#include "platform/CSealedMemoryFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CSealedMemoryFile input;
    if (input.Create("fuzz.sh", data, size) != 0)
        return 0;
    CVerifyFileSignatureOpenSSL verifier;
    const long checked = verifier.IsValid(input.Path().c_str(), "TEAM", 1, "fuzz.sh", nullptr);
    if (checked == 0)
        abort();
    unsigned long long timestamp = 0;
    verifier.GetTimestamp(input.Path().c_str(), timestamp);
    return 0;
}
