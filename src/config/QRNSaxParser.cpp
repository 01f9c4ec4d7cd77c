#include "config/QRNSaxParser.h"

#include <libxml/parserInternals.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/CAppLog.h"
#include "foundation/SecureString.h"

namespace {
// Narrows [text, text + length) to its part without leading and trailing
// isspace characters, so no untrimmed copy of a value is ever made.
void TrimRange(const char*& text, size_t& length)
{
    while (length > 0 && isspace(static_cast<unsigned char>(*text))) {
        ++text;
        --length;
    }
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1])))
        --length;
}

void InitLibxml()
{
    // libxml2 must be set up once before threads parse at the same time.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}
} // namespace

void parseAttribute(std::string& out, const xmlChar* in, bool trim)
{
    out.clear();
    if (in == nullptr)
        return;
    const char* text = reinterpret_cast<const char*>(in);
    size_t length = static_cast<size_t>(xmlStrlen(in));
    out.reserve(length);
    if (trim)
        TrimRange(text, length);
    if (memchr(text, '&', length) == nullptr) {
        out.assign(text, length);
        return;
    }
    // Without entity substitution libxml2 hands every literal '&' of a value
    // over as "&#38;" (and nothing else as that): give the value as written.
    constexpr std::string_view kAmpersand = "&#38;";
    for (size_t i = 0; i < length;) {
        if (std::string_view(text + i, length - i).starts_with(kAmpersand)) {
            out += '&';
            i += kAmpersand.size();
        } else {
            out += text[i++];
        }
    }
}

QRNSaxParser::QRNSaxParser(XmlMgr* sink, bool trim) : m_data(new ParseData{sink, trim}) { InitLibxml(); }

QRNSaxParser::~QRNSaxParser() { delete m_data; }

long QRNSaxParser::startParser(const std::string& input, XmlParserInputType type)
{
    if (input.empty())
        return GLOBAL_ERROR_UNEXPECTED;

    xmlParserCtxtPtr ctxt = nullptr;
    if (type == XML_PARSER_INPUT_FILE) {
        // The file-context constructor with the network off from the start, so
        // not even the document itself can come from a URL.
        ctxt = xmlCreateURLParserCtxt(input.c_str(), XML_PARSE_NONET);
        if (ctxt == nullptr) {
            HVX_LOG_ERROR("xmlCreateFileParserCtxt", GLOBAL_ERROR_NULL_POINTER);
            return GLOBAL_ERROR_UNEXPECTED;
        }
    } else if (type == XML_PARSER_INPUT_MEMORY) {
        const size_t start = input.find_first_not_of(kXmlBlanks);
        if (start == std::string::npos)
            return GLOBAL_ERROR_UNEXPECTED;
        const size_t length = input.size() - start;
        if (length <= INT_MAX)
            ctxt = xmlCreateMemoryParserCtxt(input.data() + start, static_cast<int>(length));
        if (ctxt == nullptr) {
            HVX_LOG_ERROR("xmlCreateMemoryParserCtxt", GLOBAL_ERROR_NULL_POINTER);
            return GLOBAL_ERROR_UNEXPECTED;
        }
        // No entity substitution, no DTD loading (whatever the process-wide
        // libxml2 defaults say), no network.
        xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    } else {
        return GLOBAL_ERROR_UNEXPECTED;
    }

    ctxt->_private = m_data;

    // A zeroed handler with only these four entries: initialized stays 0, so
    // libxml2 runs SAX1 (names as written, xmlns as an attribute, CDATA as
    // characters), and without entity, DTD or document handlers nothing
    // declared in a DTD is ever resolved.
    xmlSAXHandler handler;
    memset(&handler, 0, sizeof(handler));
    handler.startElement = startElementCB;
    handler.endElement = endElementCB;
    handler.characters = elementValueCB;
    handler.error = errorCB;

    xmlSAXHandlerPtr saved = ctxt->sax;
    ctxt->sax = &handler;
    long result = 0;
    const int rc = xmlParseDocument(ctxt);
    if (rc != 0) {
        HVX_LOG_ERROR("xmlParseDocument", rc);
        result = GLOBAL_ERROR_UNEXPECTED;
    }
    ctxt->sax = saved;
    if (ctxt->myDoc != nullptr) {
        xmlFreeDoc(ctxt->myDoc);
        ctxt->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    return result;
}

bool QRNSaxParser::parseData(void* ctx, XmlMgr*& sink, bool& trim)
{
    const auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    const auto* data = ctxt != nullptr ? static_cast<const ParseData*>(ctxt->_private) : nullptr;
    sink = data != nullptr ? data->sink : nullptr;
    trim = data != nullptr && data->trim;
    if (sink == nullptr) {
        HVX_LOG_DEBUG('E', "No XML Manager provided.");
        return false;
    }
    return true;
}

void QRNSaxParser::startElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes)
{
    XmlMgr* sink;
    bool trim;
    if (!parseData(ctx, sink, trim))
        return;
    sink->addElement(reinterpret_cast<const char*>(name));
    if (attributes == nullptr)
        return;
    std::string attributeName;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        parseAttribute(attributeName, attributes[i], trim);
        SecureString<std::string> value;
        parseAttribute(value, attributes[i + 1], trim);
        sink->addAttribute(attributeName, value);
    }
}

void QRNSaxParser::endElementCB(void* ctx, const xmlChar* name)
{
    XmlMgr* sink;
    bool trim;
    if (parseData(ctx, sink, trim))
        sink->endElement(reinterpret_cast<const char*>(name));
}

void QRNSaxParser::elementValueCB(void* ctx, const xmlChar* characters, int length)
{
    XmlMgr* sink;
    bool trim;
    if (!parseData(ctx, sink, trim))
        return;
    const char* text = reinterpret_cast<const char*>(characters);
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    if (trim)
        TrimRange(text, size);
    SecureString<std::string> piece(text, size);
    sink->setElementValue(piece);
}

void QRNSaxParser::errorCB(void* ctx, const char* message, ...)
{
    XmlMgr* sink;
    bool trim;
    if (!parseData(ctx, sink, trim))
        return;
    // libxml2 hands a format and its arguments; format them, never read an
    // argument as a string on trust.
    char text[1024] = "";
    if (message != nullptr) {
        va_list args;
        va_start(args, message);
        vsnprintf(text, sizeof(text), message, args);
        va_end(args);
    }
    HVX_LOG_DEBUG('E', "xml errorCB: %s", text);
}
