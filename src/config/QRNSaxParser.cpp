#include "config/QRNSaxParser.h"

#include <libxml/parserInternals.h>
#include <libxml/xmlmemory.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "foundation/CAppLog.h"
#include "foundation/CWipedBuffer.h"
#include "foundation/FreeCallback.h"
#include "foundation/SecureString.h"
#include "platform/ScopedXmlGenericError.h"

namespace {
// isspace of the C locale, without a library call per character.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Narrows [text, text + length) to its part without leading and trailing
// white space, so no untrimmed copy of a value is ever made. Inlined: it runs
// for every piece of text, most of them the white space between tags.
[[gnu::always_inline]] inline void TrimRange(const char*& text, size_t& length)
{
    while (length > 0 && IsSpace(*text)) {
        ++text;
        --length;
    }
    while (length > 0 && IsSpace(text[length - 1]))
        --length;
}

std::string& Wipeable(SecureString<std::string>& text) { return text; }

// Empties the reused text buffer after a value went to the sink; the wipe is
// inline, so a short value costs a few stores rather than library calls.
void Forget(SecureString<std::string>& secure)
{
    std::string& text = Wipeable(secure);
    CWipedBuffer::Wipe(text.data(), text.size());
    text.clear();
}

// Whether libxml2 still allocates with the C library (its default): then
// the zeroing functions free what it allocated before, and after, alike.
bool LibxmlUsesDefaultAllocator()
{
    xmlFreeFunc freeFunc = nullptr;
    xmlMallocFunc mallocFunc = nullptr;
    xmlMallocFunc atomicFunc = nullptr;
    xmlReallocFunc reallocFunc = nullptr;
    xmlStrdupFunc strdupFunc = nullptr;
    if (xmlGcMemGet(&freeFunc, &mallocFunc, &atomicFunc, &reallocFunc, &strdupFunc) != 0)
        return false;
    return freeFunc == &free && mallocFunc == &malloc && atomicFunc == &malloc && reallocFunc == &realloc;
}

void InitLibxml()
{
    // libxml2 must be set up once before threads parse at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        // Gateway replies and profiles pass through libxml2's buffers: every
        // block it gives back is zeroed first. An allocator the application
        // gave libxml2 stays: its blocks, older documents' included, are
        // its own to free.
        if (!LibxmlUsesDefaultAllocator())
            HVX_LOG_DEBUG('W', "libxml2 uses an allocator of the application's; it is kept, and libxml2's blocks "
                               "are not zeroed when they are freed");
        else if (xmlMemSetup(free_callback, malloc, realloc_callback, strdup) != 0)
            HVX_LOG_DEBUG('W', "xmlMemSetup failed; libxml2 keeps its own allocator");
        xmlInitParser();
    });
}
} // namespace

void parseAttribute(std::string& out, const xmlChar* in, bool trim)
{
    out.clear();
    if (in == nullptr)
        return;
    const char* text = reinterpret_cast<const char*>(in);
    size_t length = strlen(text);
    if (trim)
        TrimRange(text, length);
    if (memchr(text, '&', length) == nullptr) {
        out.append(text, length); // into the emptied string: no general replace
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

QRNSaxParser::QRNSaxParser(XmlMgr* sink, bool trim)
    : m_data(new ParseData{sink, trim, trim && sink != nullptr && !sink->wantsEmptyText(),
                           sink != nullptr && sink->takesTextViews(), {}, {}})
{
    InitLibxml();
}

QRNSaxParser::~QRNSaxParser() { delete m_data; }

namespace {
// libxml2 hands a format and its arguments; format them, never read an
// argument as a string on trust.
void FormatLibxmlMessage(char* text, size_t size, const char* message, va_list args)
    __attribute__((format(printf, 3, 0)));
void FormatLibxmlMessage(char* text, size_t size, const char* message, va_list args)
{
    text[0] = '\0';
    if (message != nullptr)
        vsnprintf(text, size, message, args);
}

// libxml2 reports what it finds outside a parse context (a file it cannot open,
// an encoding it does not know) through its per-thread generic handler, which
// writes to standard error; a library must not write there, so those go to our
// log.
void GenericErrorCB(void*, const char* message, ...) __attribute__((format(printf, 2, 3)));
void GenericErrorCB(void*, const char* message, ...)
{
    char text[1024];
    va_list args;
    va_start(args, message);
    FormatLibxmlMessage(text, sizeof(text), message, args);
    va_end(args);
    const size_t length = strlen(text);
    if (length > 0 && text[length - 1] == '\n')
        text[length - 1] = '\0';
    if (text[0] != '\0')
        HVX_LOG_DEBUG('W', "libxml2: %s", text);
}

} // namespace

long QRNSaxParser::startParser(const std::string& input, XmlParserInputType type)
{
    if (input.empty())
        return GLOBAL_ERROR_UNEXPECTED;
    // libxml2's own messages go to our log for this parse only.
    const ScopedXmlGenericError messages(nullptr, GenericErrorCB);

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
    return run(ctxt);
}

namespace {
// libxml2's reader of an open file: the bytes as the file holds them, in
// the chunks the parse asks for.
int ReadDescriptor(void* context, char* buffer, int length)
{
    const int fd = *static_cast<const int*>(context);
    for (;;) {
        const ssize_t got = read(fd, buffer, static_cast<size_t>(length));
        if (got >= 0 || errno != EINTR)
            return static_cast<int>(got);
    }
}
} // namespace

long QRNSaxParser::startParserOnFile(int fd, const char* path)
{
    const ScopedXmlGenericError messages(nullptr, GenericErrorCB);
    int descriptor = fd;
    // The caller keeps the descriptor: no close callback.
    xmlParserCtxtPtr ctxt =
        xmlCreateIOParserCtxt(nullptr, nullptr, ReadDescriptor, nullptr, &descriptor, XML_CHAR_ENCODING_NONE);
    if (ctxt == nullptr) {
        HVX_LOG_ERROR("xmlCreateIOParserCtxt", GLOBAL_ERROR_NULL_POINTER);
        return GLOBAL_ERROR_UNEXPECTED;
    }
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
    // Errors name the file, as a parse of its path does; libxml2 frees the name with the input.
    if (path != nullptr && ctxt->input != nullptr && ctxt->input->filename == nullptr)
        ctxt->input->filename = reinterpret_cast<const char*>(xmlStrdup(BAD_CAST path));
    return run(ctxt);
}

long QRNSaxParser::run(xmlParserCtxtPtr ctxt)
{
    ctxt->_private = m_data;

    // A zeroed handler with only these five entries: initialized stays 0, so
    // libxml2 runs SAX1 (names as written, xmlns as an attribute, CDATA as
    // characters); a DOCTYPE ends the parse where it starts.
    xmlSAXHandler handler;
    memset(&handler, 0, sizeof(handler));
    handler.startElement = startElementCB;
    handler.endElement = endElementCB;
    handler.characters = elementValueCB;
    handler.error = errorCB;
    handler.internalSubset = doctypeCB;

    xmlSAXHandlerPtr saved = ctxt->sax;
    ctxt->sax = &handler;
    long result = 0;
    m_data->doctypeRefused = false;
    const int rc = xmlParseDocument(ctxt);
    if (m_data->doctypeRefused) {
        HVX_LOG_DEBUG('E', "XML document with a DOCTYPE refused");
        result = GLOBAL_ERROR_UNEXPECTED;
    } else if (rc != 0) {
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

// None of the documents read here has a DTD, so a DOCTYPE can only bring
// entities (nested ones that expand without bound, external ones that read
// files): the parse stops before anything of it is read.
void QRNSaxParser::doctypeCB(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    if (ctxt == nullptr)
        return;
    if (ctxt->_private != nullptr)
        static_cast<ParseData*>(ctxt->_private)->doctypeRefused = true;
    xmlStopParser(ctxt);
}

namespace {
[[gnu::noinline]] void ReportNoSink() { HVX_LOG_DEBUG('E', "No XML Manager provided."); }
} // namespace

// Inlined into every callback; only the failure is out of line.
inline QRNSaxParser::ParseData* QRNSaxParser::parseData(void* ctx)
{
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* data = ctxt != nullptr ? static_cast<ParseData*>(ctxt->_private) : nullptr;
    if (data != nullptr && data->sink != nullptr) [[likely]]
        return data;
    ReportNoSink();
    return nullptr;
}

const QRNSaxParser::Name& QRNSaxParser::NameCache::fill(Slot& slot, const xmlChar* name, xmlDictPtr dict,
                                                       XmlMgr& sink)
{
    // Only a name the dictionary owns keeps its pointer for the whole parse.
    Name& entry = name != nullptr && dict != nullptr && xmlDictOwns(dict, name) == 1 ? slot.name : m_uninterned;
    if (&entry == &slot.name)
        slot.key = name;
    if (name != nullptr)
        entry.text.assign(reinterpret_cast<const char*>(name));
    else
        entry.text.clear();
    entry.nameClass = sink.classifyName(entry.text);
    return entry;
}

void QRNSaxParser::startElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes)
{
    ParseData* data = parseData(ctx);
    if (data == nullptr)
        return;
    const xmlDictPtr dict = static_cast<xmlParserCtxtPtr>(ctx)->dict;
    XmlMgr& sink = *data->sink;
    const Name& element = data->names.get(name, dict, sink);
    sink.addClassifiedElement(element.text, element.nameClass);
    if (attributes == nullptr)
        return;
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        // A name holds neither white space nor '&', which parseAttribute would change.
        const std::string& attributeName = data->names.get(attributes[i], dict, sink).text;
        parseAttribute(data->text, attributes[i + 1], data->trim);
        data->sink->addAttribute(attributeName, data->text);
        Forget(data->text);
    }
}

void QRNSaxParser::endElementCB(void* ctx, const xmlChar* name)
{
    ParseData* data = parseData(ctx);
    if (data == nullptr)
        return;
    XmlMgr& sink = *data->sink;
    const Name& element = data->names.get(name, static_cast<xmlParserCtxtPtr>(ctx)->dict, sink);
    sink.endClassifiedElement(element.text, element.nameClass);
}

void QRNSaxParser::elementValueCB(void* ctx, const xmlChar* characters, int length)
{
    ParseData* data = parseData(ctx);
    if (data == nullptr)
        return;
    const char* text = reinterpret_cast<const char*>(characters);
    size_t size = length > 0 ? static_cast<size_t>(length) : 0;
    if (data->trim)
        TrimRange(text, size);
    if (size == 0) {
        // White space between tags: the buffer is empty already.
        if (!data->skipEmptyText)
            data->sink->setElementValue(data->text);
        return;
    }
    if (data->textViews) {
        data->sink->setElementText(std::string_view(text, size));
        return;
    }
    // The buffer holds zeros whenever it is given up, as it is wiped after every
    // use; it is empty here, so appending is the plain copy.
    Wipeable(data->text).append(text, size);
    data->sink->setElementValue(data->text);
    Forget(data->text);
}

namespace {
// libxml2's text names the line where an unclosed element began, and line 0
// where it does not know it (always, for a mismatched end tag): the "line 0"
// goes, and the record adds where the parser stood, which is the line to fix.
void DropUnknownLine(std::string& text)
{
    constexpr std::string_view kUnknown = " line 0";
    for (size_t at = text.find(kUnknown); at != std::string::npos; at = text.find(kUnknown, at)) {
        const size_t after = at + kUnknown.size();
        if (after == text.size() || text[after] == ' ')
            text.erase(at, kUnknown.size());
        else
            at = after;
    }
}
} // namespace

void QRNSaxParser::errorCB(void* ctx, const char* message, ...)
{
    if (parseData(ctx) == nullptr)
        return;
    char formatted[1024];
    va_list args;
    va_start(args, message);
    FormatLibxmlMessage(formatted, sizeof(formatted), message, args);
    va_end(args);
    std::string text(formatted);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    DropUnknownLine(text);
    // libxml2 fills the context's error before it calls this handler.
    const xmlError* error = xmlCtxtGetLastError(ctx);
    if (error == nullptr || error->line <= 0)
        HVX_LOG_DEBUG('E', "xml errorCB: %s", text.c_str());
    else if (error->file == nullptr)
        HVX_LOG_DEBUG('E', "xml errorCB: %s (at line %d, column %d)", text.c_str(), error->line, error->int2);
    else
        HVX_LOG_DEBUG('E', "xml errorCB: %s (at line %d, column %d of %s)", text.c_str(), error->line, error->int2,
                      error->file);
}
