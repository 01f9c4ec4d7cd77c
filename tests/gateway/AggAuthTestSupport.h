#pragma once
// Shared by the tests of the gateway login documents: reply fixtures, and
// a document read as xmllint reads it (well-formedness and XPath).
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>

#include "ScopedTempDir.h"
#include "foundation/SecureString.h"

inline std::string GatewayFixture(const std::string& name)
{
    return ReadTextFileOrEmpty(std::string(HVX_FIXTURES_DIR) + "/gateway/" + name);
}

inline std::string Plain(const SecureString<std::string>& text) { return std::string(text.c_str(), text.length()); }

// One document parsed by libxml2, as xmllint would read it (no network), for
// well-formedness and XPath. In-process: a test asks dozens of questions of
// each document, and a process per question took minutes on a loaded machine.
class LintedDocument {
public:
    explicit LintedDocument(const std::string& text)
        : m_doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "document.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
                xmlFreeDoc)
    {
    }

    // 0 when the document is well-formed (as `xmllint --noout --nonet`).
    int Lint() const { return m_doc ? 0 : 1; }

    // The value of expr as xmllint --xpath prints it, without its line feed;
    // "<none>" for an empty node set or an expression that fails.
    std::string XPath(const std::string& expr) const
    {
        if (!m_doc)
            return "<none>";
        std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> context(xmlXPathNewContext(m_doc.get()),
                                                                               xmlXPathFreeContext);
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> value(
            context ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expr.c_str()), context.get()) : nullptr,
            xmlXPathFreeObject);
        if (!value)
            return "<none>";
        if (value->type == XPATH_NODESET) {
            if (value->nodesetval == nullptr || value->nodesetval->nodeNr == 0)
                return "<none>";
            std::string out;
            for (int i = 0; i < value->nodesetval->nodeNr; ++i) {
                const xmlNodePtr node = value->nodesetval->nodeTab[i];
                std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> buffer(xmlBufferCreate(), xmlBufferFree);
                xmlNodeDump(buffer.get(), m_doc.get(), node, 0, 0);
                out += (i > 0 ? "\n" : "") + std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())));
            }
            return out;
        }
        xmlChar* text = xmlXPathCastToString(value.get());
        const std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        xmlFree(text);
        return out;
    }

    // The names of the element children of path, in order, joined by ",".
    std::string ChildNames(const std::string& path) const
    {
        std::string expr = "concat(";
        for (int i = 1; i <= 16; ++i)
            expr += std::string(i > 1 ? ",\",\"," : "") + "name(" + path + "/*[" + std::to_string(i) + "])";
        std::string names = XPath(expr + ")");
        while (!names.empty() && names.back() == ',')
            names.pop_back();
        return names;
    }

private:
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> m_doc;
};
