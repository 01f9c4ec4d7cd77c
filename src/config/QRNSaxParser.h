#pragma once
#include <libxml/parser.h>

#include <string>

#include "config/XmlMgr.h"
#include "config/XmlParser.h"
#include "foundation/SecureString.h"

// Drives libxml2's SAX1 interface for one parse and turns its callbacks into
// calls on the sink. External entities, DTDs and the network are never loaded.
class QRNSaxParser {
public:
    QRNSaxParser(XmlMgr* sink, bool trim);
    virtual ~QRNSaxParser();
    QRNSaxParser(const QRNSaxParser&) = delete;
    QRNSaxParser& operator=(const QRNSaxParser&) = delete;

    long startParser(const std::string& input, XmlParserInputType type);

    static void startElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes);
    static void endElementCB(void* ctx, const xmlChar* name);
    static void elementValueCB(void* ctx, const xmlChar* characters, int length);
    static void errorCB(void* ctx, const char* message, ...) __attribute__((format(printf, 2, 3)));

private:
    // Reached by every callback through the libxml2 context's _private field.
    // The strings are reused from callback to callback, so a parse does not
    // allocate for every name and piece of text; the secure ones are wiped
    // after each use.
    struct ParseData {
        XmlMgr* sink;
        bool trim;
        const xmlChar* elementName; // libxml2's interned name that `name` holds
        std::string name;
        std::string attributeName;
        SecureString<std::string> text;
    };
    // The parse data of a callback's context; null (logged) when it has no sink.
    static ParseData* parseData(void* ctx);
    static void setName(ParseData& data, const xmlChar* name);

    ParseData* m_data;
};

// Copies in (up to its NUL) into out, trimmed when trim is set.
void parseAttribute(std::string& out, const xmlChar* in, bool trim);
