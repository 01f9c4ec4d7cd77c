// label: gateway
// Any bytes as a gateway reply through the dialogue's parse, then through the
// mask applied before a reply is logged. Whatever the reply holds (comments,
// CDATA, processing instructions, attributes, repeated or nested elements),
// a masked text that still parses carries no session value: every
// "session-token" and "session-id" element in it is empty or "****", and the
// token the dialogue kept from the reply is not in it as a plain element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "config/XmlHierarchicalMgr.h"
#include "config/XmlParser.h"
#include "gateway/AggAuth.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {

// Whether element or a descendant is a session element holding anything but
// nothing or the mask.
bool HoldsSessionValue(const XmlHierarchicalElement& element)
{
    const std::string& name = element.getElementName();
    if (name == "session-token" || name == "session-id") {
        const std::string value = element.getElementValue();
        if (!value.empty() && value != "****")
            return true;
    }
    for (const XmlHierarchicalElement* child : element.getChildElements()) {
        if (HoldsSessionValue(*child))
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    AggAuth auth;
    XmlAggAuthMgr reply;
    const long taken = auth.processXML(text, reply, true);

    const std::string masked = AggAuth::Mask(text);
    XmlHierarchicalMgr tree;
    XmlParser parser(&tree, false);
    if (parser.parseXml(masked) == 0 && tree.getRoot() != nullptr && HoldsSessionValue(*tree.getRoot())) {
        fprintf(stderr, "MASKED[%s]\n", masked.c_str());
        std::abort();
    }

    // What the dialogue kept is not in the masked text as a plain element.
    const std::string token = std::string(auth.getSessionToken().c_str(), auth.getSessionToken().length());
    if (taken == 0 && !token.empty() && token != "****" &&
        masked.find("<session-token>" + token + "</session-token>") != std::string::npos)
        std::abort();
    return 0;
}
