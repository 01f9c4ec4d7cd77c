#include "platform/url_opener.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <initializer_list>

bool url_opener_accepts(const char* url)
{
    if (url == nullptr)
        return false;
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = strlen(scheme);
        // A host must follow the scheme: "http:///x" names none.
        if (strncasecmp(url, scheme, n) == 0)
            return url[n] != '\0' && strchr("/?#@:", url[n]) == nullptr && !isspace(static_cast<unsigned char>(url[n]));
    }
    return false;
}
