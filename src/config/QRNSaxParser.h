#pragma once
#include <libxml/parser.h>

#include <string>

#include "config/XmlMgr.h"
#include "config/XmlParser.h"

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
    struct ParseData {
        XmlMgr* sink;
        bool trim;
    };
    static bool parseData(void* ctx, XmlMgr*& sink, bool& trim);

    ParseData* m_data;
};

// Copies in (up to its NUL) into out, trimmed when trim is set.
void parseAttribute(std::string& out, const xmlChar* in, bool trim);
