// label: config
// The XML reader on arbitrary bytes, trimmed and untrimmed, into the flat and
// the tree reader. Whatever tree comes out is written back with the writer,
// and that document must parse: no value may break the writer's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/QRNSaxWriter.h"
#include "config/XmlHierarchicalMgr.h"
#include "config/XmlIfcMgr.h"
#include "config/XmlParser.h"

namespace {

void WriteElement(QRNSaxWriter& writer, const XmlHierarchicalElement& element)
{
    XmlAttributeList attributes;
    element.getAttributesList(attributes);
    writer.startElement(element.getElementName(), &attributes);
    writer.characters(element.getElementValue());
    for (const XmlHierarchicalElement* child : element.getChildElements())
        WriteElement(writer, *child);
    writer.endElement(element.getElementName());
}

void CheckRewrite(const XmlHierarchicalMgr& tree)
{
    const XmlHierarchicalElement* root = tree.getRoot();
    if (root == nullptr)
        return;
    XmlAttributeList attributes;
    root->getAttributesList(attributes);
    QRNSaxWriter writer("", "", root->getElementName());
    writer.startDocument(&attributes);
    writer.characters(root->getElementValue());
    for (const XmlHierarchicalElement* child : root->getChildElements())
        WriteElement(writer, *child);
    writer.endDocument();
    const auto& document = writer.getDocument();
    XmlHierarchicalMgr reread;
    XmlParser parser(&reread, false);
    if (parser.parseXml(std::string(document.c_str(), document.length())) != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool trim : {true, false}) {
        XmlHierarchicalMgr tree;
        XmlParser(&tree, trim).parseXml(text);
        CheckRewrite(tree);
        XmlIfcMgr flat;
        XmlParser(&flat, trim).parseXml(text);
    }
    return 0;
}
