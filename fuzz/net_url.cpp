// label: net
// URL texts come from gateway redirects, profiles and the agent; decoded
// URI text from gateway forms.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/CURIUtility.h"
#include "net/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool holdsNul = text.find('\0') != std::string::npos;

    URL url;
    const long parsed = url.setURL(text);
    if (holdsNul && parsed == 0)
        std::abort();  // a NUL is refused, never read up to
    if (parsed == 0 && !url.m_host.empty() && url.m_protocol < URL::PROTOCOL_NOT_SET &&
        text.substr(0, text.size() - url.m_location.size()).find('?') == std::string::npos) {
        // What the URL prints parses back to the same URL (unless a query
        // before the path was dropped, which can leave a "://" in the path).
        URL again;
        if (again.setURL(url.getStoredURL()) != 0 || !(again == url))
            std::abort();
        (void)url.getNormalizedStoredURL();
        (void)url.getHostAndPort(true);
    }
    url.setLocation(text);

    std::string encoded;
    std::string decoded;
    CURIUtility::URIEncode(text, encoded);
    if (!holdsNul && (CURIUtility::URIDecode(encoded, decoded) != 0 || decoded != text))
        std::abort();
    CURIUtility::URIEncodeFullPath(text, encoded);
    if (CURIUtility::URIDecode(text, decoded) == 0 && holdsNul)
        std::abort();
    (void)CURIUtility::ValidateFQDN(text);
    return 0;
}
