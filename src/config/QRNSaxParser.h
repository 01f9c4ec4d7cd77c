#pragma once
#include <libxml/parser.h>

#include <cstdint>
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
    // The file open at fd, read from where it stands; errors name it path.
    long startParserOnFile(int fd, const char* path);

    static void startElementCB(void* ctx, const xmlChar* name, const xmlChar** attributes);
    static void endElementCB(void* ctx, const xmlChar* name);
    static void elementValueCB(void* ctx, const xmlChar* characters, int length);
    static void errorCB(void* ctx, const char* message, ...) __attribute__((format(printf, 2, 3)));
    static void doctypeCB(void* ctx, const xmlChar* name, const xmlChar* externalId, const xmlChar* systemId);

private:
    // Parses with ctxt, which it frees, while libxml2's messages go to the log.
    long run(xmlParserCtxtPtr ctxt);

    // A name as the sink sees it: the text and the sink's class of it.
    struct Name {
        std::string text;
        uint32_t nameClass = 0;
    };

    // libxml2 interns element and attribute names in the parse's dictionary,
    // which keeps them until the parse ends: there the same pointer is the same
    // name. One entry per name pointer, so a name is copied and classified once
    // per parse rather than once per tag.
    class NameCache {
    public:
        // Valid until the next call.
        const Name& get(const xmlChar* name, xmlDictPtr dict, XmlMgr& sink)
        {
            Slot& slot = m_slots[(reinterpret_cast<uintptr_t>(name) >> 3) * 0x9E3779B97F4A7C15ULL >> 56];
            if (slot.key == name && name != nullptr)
                return slot.name;
            return fill(slot, name, dict, sink);
        }

    private:
        static constexpr size_t SLOTS = 256;
        struct Slot {
            const xmlChar* key = nullptr;
            Name name;
        };
        const Name& fill(Slot& slot, const xmlChar* name, xmlDictPtr dict, XmlMgr& sink);

        Slot m_slots[SLOTS];
        Name m_uninterned;
    };

    // Reached by every callback through the libxml2 context's _private field.
    // The strings are reused from callback to callback, so a parse does not
    // allocate for every name and piece of text; the secure one is wiped
    // after each use.
    struct ParseData {
        XmlMgr* sink;
        bool trim;
        // Trimming is on and the sink ignores text it leaves empty.
        bool skipEmptyText;
        // The sink takes text as views (XmlMgr::takesTextViews).
        bool textViews;
        NameCache names;
        SecureString<std::string> text;
        // The document declared a DOCTYPE and the parse was stopped there.
        bool doctypeRefused = false;
    };
    // The parse data of a callback's context; null (logged) when it has no sink.
    static ParseData* parseData(void* ctx);

    ParseData* m_data;
};

// Copies in (up to its NUL) into out, trimmed when trim is set.
void parseAttribute(std::string& out, const xmlChar* in, bool trim);
