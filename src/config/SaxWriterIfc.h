#pragma once
#include <list>
#include <string>
#include <utility>

#include "foundation/SecureString.h"

// Attributes of one start tag, written in list order.
typedef std::list<std::pair<std::string, std::string>> XmlAttributeList;

// A streaming XML writer: the caller keeps start and end calls balanced.
class SaxWriterIfc {
public:
    virtual ~SaxWriterIfc() = default;
    // A null list means no attributes.
    virtual long startDocument(XmlAttributeList* rootAttributes) = 0;
    virtual long startElement(const std::string& name, XmlAttributeList* attributes) = 0;
    virtual long characters(const std::string& text) = 0;
    virtual long endElement(const std::string& name) = 0;
    virtual long endDocument() = 0;
    virtual long writeDocument() const = 0;
    // The document so far; a writer may append text of its own (a comment)
    // directly.
    virtual SecureString<std::string>& getDocument() = 0;
};
