// label: gateway
// The reader of the gateway's login replies on any bytes: every query
// answers, and a reply read through the dialogue's own parse (without
// stripping) gives the same answers as one read by the reader itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/AggAuth.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {

std::string Element(const XmlHierarchicalElement* element)
{
    return element == nullptr ? "-" : element->getElementName() + "/" + element->getElementValue();
}

std::string Answers(const XmlAggAuthMgr& reply)
{
    std::string answers = reply.getDocType() + "|" + reply.getAggAuthVersion() + "|" + Element(reply.getAuthPart()) +
                          "|" + Element(reply.getConfigPart()) + "|" + Element(reply.getCustomPart()) + "|" +
                          std::to_string(reply.isCertRequired()) + std::to_string(reply.isMultiCertAuthRequired()) +
                          reply.getMultiCertStore() + "|";
    for (const std::string& algorithm : reply.getMultiCertHashAlgorithm())
        answers += algorithm + ",";
    answers += std::to_string(reply.isCriticalErrorReceived()) + std::to_string(reply.isSCEPEnabled()) +
               std::to_string(reply.isEnrollNowEnabled()) + std::to_string(reply.isNoPkgPresent()) +
               std::to_string(reply.isPosturonRequired()) + "|" + reply.getCSPort() + "|";
    const SecureString<std::string> token = reply.getSessionToken();
    const SecureString<std::string> id = reply.getSessionId();
    answers += std::string(token.c_str(), token.length()) + "|" + std::string(id.c_str(), id.length());
    return answers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    long result = 0;
    const XmlAggAuthMgr parsed(result, text, false);
    const std::string answers = Answers(parsed);
    if (text.empty())
        return 0;
    AggAuth auth;
    XmlAggAuthMgr filled;
    auth.processXML(text, filled, false);
    if (Answers(filled) != answers)
        std::abort();
    return 0;
}
