// label: gateway
// A gateway reply of any bytes through the login dialogue's state. The reply
// is refused or taken; every request built afterwards (echoing the "opaque"
// the reply left, answering with its values) must still parse, and masking a
// request hides its session values whatever they hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/XmlHierarchicalMgr.h"
#include "config/XmlIfcMgr.h"
#include "config/XmlParser.h"
#include "gateway/AggAuth.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {

std::string Plain(const SecureString<std::string>& text) { return std::string(text.c_str(), text.length()); }

void MustParse(const std::string& document)
{
    XmlHierarchicalMgr tree;
    XmlParser parser(&tree, false);
    if (parser.parseXml(document) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool strip = size > 0 && (data[0] & 1) != 0;

    AggAuth auth;
    auth.SetAggAuthVersion(size > 0 && (data[0] & 2) != 0 ? AGGAUTH_VERSION_2 : AGGAUTH_VERSION_1);
    XmlAggAuthMgr reply;
    auth.processXML(text, reply, strip);

    const std::string token = Plain(reply.getSessionToken());
    const std::string id = Plain(reply.getSessionId());
    const AggAuth::AnswerList answers = {{reply.getDocType(), token}, {"group_list", id}, {"username", text}};
    AggAuth::Document out;
    auth.CreateAuthReplyXML(answers, out);
    MustParse(Plain(out));
    MustParse(Plain(auth.CreateAuthPollXML(token, id, reply.getAggAuthVersion(), answers)));
    MustParse(Plain(auth.CreateCertFailXML()));
    MustParse(Plain(auth.CreateInitXMLusingCachedAggAuthVersion()));
    MustParse(Plain(auth.CreateLogoutXML(text)));
    const std::string config = auth.getConfigStr();
    if (config != "\n<></>") // nothing saved yet
        MustParse(config);
    XmlIfcMgr flat;
    ElemToFlatList(auth.getAuthElement(), flat);

    // Masking a request hides exactly its two session values.
    const std::string request = Plain(auth.CreateConfigRequestXML(token, id));
    AggAuth hidden;
    hidden.SetAggAuthVersion(auth.GetAggAuthVersion());
    if (AggAuth::Mask(request) != Plain(hidden.CreateConfigRequestXML("****", "****")))
        std::abort();
    AggAuth::Mask(text);
    return 0;
}
