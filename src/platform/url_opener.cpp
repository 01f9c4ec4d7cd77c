#include "platform/url_opener.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

bool url_opener_accepts(const char* url)
{
    if (url == nullptr)
        return false;
    for (const char* scheme : {"http://", "https://"}) {
        const size_t n = strlen(scheme);
        if (strncasecmp(url, scheme, n) == 0 && url[n] != '\0')
            return true;
    }
    return false;
}
