// label: gateway
// The configuration cookie on any bytes: parsing never fails past an empty
// cookie, and a successful decode is exact (every byte escaped again decodes
// back to it) and never longer than its input; a failed one changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway/CConfigCookie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    CConfigCookie cookie;
    if (cookie.ParseConfigCookie(text) != 0 && !text.empty())
        std::abort();
    for (uint32_t id = 0; id < 10; ++id)
        cookie.GetCfgCookieValue(static_cast<QRN_CFG_COOKIE_NAME>(id));
    cookie.HasModule("sbl");

    std::string decoded = text;
    if (CConfigCookie::UnescapeCookie(decoded) != 0) {
        if (decoded != text)
            std::abort();
        return 0;
    }
    if (decoded.size() > text.size() || decoded.find('\0') != std::string::npos)
        std::abort();
    std::string escaped;
    for (const unsigned char c : decoded) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02x", c);
        escaped += hex;
    }
    if (CConfigCookie::UnescapeCookie(escaped) != 0 || escaped != decoded)
        std::abort();
    return 0;
}
