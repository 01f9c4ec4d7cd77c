#pragma once
#include <list>
#include <string>

#include "config/XmlElement.h"
#include "config/XmlMgr.h"

// Reads any document as a flat list of its elements, in the order of their
// start tags. The list owns the elements.
class XmlIfcMgr : public XmlMgr {
public:
    XmlIfcMgr() = default;
    ~XmlIfcMgr() override;
    XmlIfcMgr(const XmlIfcMgr&) = delete;
    XmlIfcMgr& operator=(const XmlIfcMgr&) = delete;

    void addElement(const std::string& name) override;
    // Closes the current element; the name is not checked.
    void endElement(const std::string& name) override;
    void setElementValue(const std::string& text) override;
    void addAttribute(const std::string& name, const std::string& value) override;

    std::list<XmlElement*>& getElementList() { return m_elements; }
    void deleteXmlElements();

private:
    void setNewElement(const std::string& name);

    std::list<XmlElement*> m_elements;
    XmlElement* m_current = nullptr;
};
