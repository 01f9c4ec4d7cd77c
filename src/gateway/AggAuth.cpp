#include "gateway/AggAuth.h"

namespace {

// Hides the text between the first bare start tag of name and the end tag
// after it; anything else (attributes, no end tag) stays as it is.
void MaskElement(std::string& text, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const std::string close = "</" + name + ">";
    const size_t start = text.find(open);
    if (start == std::string::npos)
        return;
    const size_t valueStart = start + open.size();
    const size_t end = text.find(close, valueStart);
    if (end == std::string::npos)
        return;
    text.replace(valueStart, end - valueStart, "****");
}

} // namespace

std::string AggAuth::Mask(const std::string& text)
{
    std::string masked = text;
    MaskElement(masked, "session-token");
    MaskElement(masked, "session-id");
    return masked;
}
