#pragma once
#include <list>
#include <string>
#include <utility>

#include "config/NVAttributes.h"
#include "foundation/SecureString.h"

// One node of an element tree: name, text, attributes and owned children in
// document order. The text is wiped whenever it is cleared, replaced or freed.
class XmlHierarchicalElement {
public:
    explicit XmlHierarchicalElement(const std::string& name);
    XmlHierarchicalElement(const XmlHierarchicalElement& other);
    virtual ~XmlHierarchicalElement();
    XmlHierarchicalElement& operator=(const XmlHierarchicalElement& other);

    const std::string& getElementName() const { return m_name; }
    std::string getElementValue() const { return std::string(m_value.c_str(), m_value.length()); }
    const NVAttributes& getElementAttributes() const { return m_attributes; }
    const std::list<XmlHierarchicalElement*>& getChildElements() const { return m_children; }

    // Appends: text that arrives in pieces, or around child elements, collects here.
    void setElementValue(const std::string& text);
    void resetElementValue(const std::string& text);
    void addNVPair(const std::string& name, const std::string& value);
    // Takes ownership; null is ignored.
    void addChildElement(XmlHierarchicalElement* child);

    std::string getAttribute(const std::string& name) const;
    void getAttributesList(std::list<std::pair<std::string, std::string>>& out) const;

    // The first direct child named name that, when attrName is not empty, has
    // attrName equal to attrValue.
    XmlHierarchicalElement* findChildElement(const std::string& name, const std::string& attrName,
                                             const std::string& attrValue) const;
    // A matching direct child first, then each child's subtree in order.
    XmlHierarchicalElement* getDescendant(const std::string& name, const std::string& attrName,
                                          const std::string& attrValue) const;
    std::string getDescendantValue(const std::string& name) const;

    // Wipes the text and deletes the children; name and attributes stay.
    void Clear();
    void deleteChildElements();
    void deleteChildElements(const std::list<std::string>& names);

    bool operator==(const XmlHierarchicalElement& other) const;
    bool operator!=(const XmlHierarchicalElement& other) const { return !(*this == other); }
    bool areChildElementsEqual(const XmlHierarchicalElement& other) const;

    // Diagnostics only: renders values, secrets included, in the clear.
    void dump(std::string& out) const;

private:
    std::string m_name;
    SecureString<std::string> m_value;
    NVAttributes m_attributes;
    std::list<XmlHierarchicalElement*> m_children;
};
