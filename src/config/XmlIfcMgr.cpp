/*
 * Collects one list entry per start tag and sends text and attributes to the element opened last,
 * with no record of nesting.
 */
#include "config/XmlIfcMgr.h"

XmlIfcMgr::~XmlIfcMgr() { deleteXmlElements(); }

void XmlIfcMgr::deleteXmlElements()
{
    for (XmlElement* element : m_elements)
        delete element;
    m_elements.clear();
    m_current = nullptr;
}

void XmlIfcMgr::setNewElement(const std::string& name)
{
    m_current = new XmlElement(name);
    m_elements.push_back(m_current);
}

void XmlIfcMgr::addElement(const std::string& name) { setNewElement(name); }

// No parent is restored, so text of a that follows a closed child b is reported as stray.
void XmlIfcMgr::endElement(const std::string&) { m_current = nullptr; }

void XmlIfcMgr::setElementValue(const std::string& text)
{
    if (m_current != nullptr)
        m_current->appendElementValue(text);
    else
        XmlReportStrayContent(text);
}

void XmlIfcMgr::addAttribute(const std::string& name, const std::string& value)
{
    if (m_current != nullptr)
        m_current->addNVPair(name, value);
    else
        XmlReportStrayContent(name, value);
}
