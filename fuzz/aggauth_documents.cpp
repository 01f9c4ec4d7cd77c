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

// Whether text, up to its first NUL (where the writer ends a value), is UTF-8
// of characters XML can carry (the writer drops the C0 controls itself).
bool IsXmlText(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.c_str());
    while (*p != 0) {
        uint32_t c = *p;
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0)
            return false;
        c &= more == 0 ? 0x7F : more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (c < least[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
            return false;
        p += more + 1;
    }
    return true;
}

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
    // The user's own answers are text, so the raw bytes go in only when they
    // are UTF-8 (up to the first NUL, where the writer ends a value).
    const std::string typed = IsXmlText(text) ? text : std::string("typed");
    const AggAuth::AnswerList answers = {{reply.getDocType(), token}, {"group_list", id}, {"username", typed}};
    AggAuth::Document out;
    auth.CreateAuthReplyXML(answers, out);
    MustParse(Plain(out));
    MustParse(Plain(auth.CreateAuthPollXML(token, id, reply.getAggAuthVersion(), answers)));
    MustParse(Plain(auth.CreateCertFailXML()));
    MustParse(Plain(auth.CreateInitXMLusingCachedAggAuthVersion()));
    MustParse(Plain(auth.CreateLogoutXML(typed)));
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
