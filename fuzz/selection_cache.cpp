// label: connect
// The stored headend-selection cache text, as the global preference file
// hands it over: whatever the reader accepts, the text written back from it
// reads back, and after one such round the text no longer changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/XmlParser.h"
#include "connect/CSelectionCache.h"
#include "connect/XmlAHSMgr.h"

namespace {

// A cache filled from text alone: without preferences it reads nothing itself.
bool Read(const std::string& text, std::string& written)
{
    long rc = 0;
    CSelectionCache cache(rc);
    XmlAHSMgr reader(cache);
    if (XmlParser(&reader, true).parseXml("<HeadendSelectionCache>" + text + "</HeadendSelectionCache>") != 0)
        return false;
    written = cache.getCacheXml();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string first;
    if (!Read(text, first))
        return 0;
    std::string second;
    std::string third;
    if (!Read(first, second) || !Read(second, third) || second != third)
        std::abort();
    return 0;
}
