#pragma once
#include <deque>
#include <string>

#include "config/XmlHierarchicalElement.h"
#include "config/XmlMgr.h"

// Reads any document into a tree of XmlHierarchicalElement and answers lookups
// by element name and attribute. Lookups return pointers into the tree, valid
// until the manager is destroyed or assigned.
class XmlHierarchicalMgr : public XmlMgr {
public:
    XmlHierarchicalMgr() = default;
    // Parses input (the document itself when isText, else a file path) with
    // trimming on; result is the parse's code, and the object is usable either way.
    XmlHierarchicalMgr(long& result, const std::string& input, bool flag, bool isText);
    ~XmlHierarchicalMgr() override;
    XmlHierarchicalMgr(const XmlHierarchicalMgr&) = delete;
    XmlHierarchicalMgr& operator=(const XmlHierarchicalMgr& other);

    void addElement(const std::string& name) override;
    void endElement(const std::string& name) override;
    void setElementValue(const std::string& text) override;
    void addAttribute(const std::string& name, const std::string& value) override;

    // The root itself is never matched.
    XmlHierarchicalElement* getChild(const std::string& name, const std::string& attrName,
                                     const std::string& attrValue) const;
    XmlHierarchicalElement* getDescendant(const std::string& name, const std::string& attrName,
                                          const std::string& attrValue) const;
    std::string getDescendantValue(const std::string& name) const;
    const XmlHierarchicalElement* getRoot() const { return m_root; }

    // Diagnostics only: renders values in the clear.
    void dump(std::string& out) const;

    bool operator==(const XmlHierarchicalMgr& other) const;
    bool operator!=(const XmlHierarchicalMgr& other) const { return !(*this == other); }

private:
    std::deque<XmlHierarchicalElement*> m_ancestors;
    XmlHierarchicalElement* m_root = nullptr;
    XmlHierarchicalElement* m_current = nullptr;
};
