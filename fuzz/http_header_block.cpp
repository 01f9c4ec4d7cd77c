// label: net
// Response header blocks come from gateways and proxies. A block is parsed as
// a response and as plain fields and read every way the transports read one;
// no value is longer than the block, and a field that was found can be
// removed again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/CHttpHeader.h"

namespace {
void CheckValues(const std::vector<std::string>& values, size_t size)
{
    for (const std::string& value : values)
        if (value.empty() || value.size() > size)
            abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string block(reinterpret_cast<const char*>(data), size);
    CHttpHeaderResponse response;
    if (response.set(block)) {
        response.isOk();
        response.isRedirect();
        response.isProxyAuthRequest();
        response.isContentTypeText();
        response.getContentType();
        CheckValues(response.getCookies(), size);
        CheckValues(response.getProxyAuthStrings(), size);
        if (response.getLocation().size() > size)
            abort();
    }
    CHttpHeaderResponse::getHttpVersionFromLine(block);
    CHttpHeaderResponse::getHttpResponseCodeFromLine(block);

    CHttpHeader header;
    if (header.set(block)) {
        for (const char* name : {"set-cookie", "location", "content-type", "proxy-authenticate", "content-length"}) {
            const std::vector<std::string> values = header.getFieldValues(name);
            CheckValues(values, size);
            if (!values.empty() && (!header.removeField(name) || !header.getFieldValues(name).empty()))
                abort();
        }
    }
    CHttpHeader line;
    line.addField(block.substr(0, block.find('\n')));
    return 0;
}
