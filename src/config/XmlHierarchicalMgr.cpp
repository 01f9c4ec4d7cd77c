/*
 * Turns the parser's callbacks into an element tree. m_current is the element now open and
 * m_ancestors the stack of its open parents; a start tag pushes, an end tag pops, and text and
 * attributes go to m_current, or are reported as stray when nothing is open. The finished tree
 * hangs from m_root, which the lookups and the comparison start from.
 */
#include "config/XmlHierarchicalMgr.h"

#include "config/XmlParser.h"

XmlHierarchicalMgr::XmlHierarchicalMgr(long& result, const std::string& input, bool flag, bool isText)
{
    // The parser calls back into this object while it is still being constructed; the members are
    // already initialised by then, but overrides in a derived class would not be reached.
    XmlParser parser(this, true);
    result = isText ? parser.parseXml(input, flag) : parser.parseFile(input, flag);
}

XmlHierarchicalMgr::~XmlHierarchicalMgr() { delete m_root; }

XmlHierarchicalMgr& XmlHierarchicalMgr::operator=(const XmlHierarchicalMgr& other)
{
    if (this == &other)
        return *this;
    if (other.m_root == nullptr) {
        delete m_root;
        // Cleared so that the destructor does not delete the old root again.
        m_root = nullptr;
    } else if (m_root != nullptr) {
        *m_root = *other.m_root;
    } else {
        m_root = new XmlHierarchicalElement(*other.m_root);
    }
    return *this;
}

void XmlHierarchicalMgr::addElement(const std::string& name)
{
    auto* element = new XmlHierarchicalElement(name);
    if (m_current != nullptr) {
        // The parent owns the element from here on, so a parse that stops halfway leaks nothing.
        // With c open inside b inside a, m_ancestors holds a and b.
        m_current->addChildElement(element);
        m_ancestors.push_back(m_current);
    } else {
        // A second top-level element (only a broken document has one) replaces
        // the first rather than leaking it.
        delete m_root;
        m_root = element;
    }
    m_current = element;
}

void XmlHierarchicalMgr::endElement(const std::string&)
{
    // An empty stack means the root has closed; a surplus end tag changes nothing.
    if (m_ancestors.empty()) {
        m_current = nullptr;
    } else {
        m_current = m_ancestors.back();
        m_ancestors.pop_back();
    }
}

void XmlHierarchicalMgr::setElementValue(const std::string& text)
{
    if (m_current != nullptr)
        m_current->setElementValue(text);
    else
        XmlReportStrayContent(text);
}

void XmlHierarchicalMgr::addAttribute(const std::string& name, const std::string& value)
{
    if (m_current != nullptr)
        m_current->addNVPair(name, value);
    else
        XmlReportStrayContent(name, value);
}

XmlHierarchicalElement* XmlHierarchicalMgr::getChild(const std::string& name, const std::string& attrName,
                                                     const std::string& attrValue) const
{
    return m_root != nullptr ? m_root->findChildElement(name, attrName, attrValue) : nullptr;
}

XmlHierarchicalElement* XmlHierarchicalMgr::getDescendant(const std::string& name, const std::string& attrName,
                                                          const std::string& attrValue) const
{
    return m_root != nullptr ? m_root->getDescendant(name, attrName, attrValue) : nullptr;
}

std::string XmlHierarchicalMgr::getDescendantValue(const std::string& name) const
{
    return m_root != nullptr ? m_root->getDescendantValue(name) : std::string();
}

void XmlHierarchicalMgr::dump(std::string& out) const
{
    // The element's dump only appends, so old content has to go here.
    out.clear();
    if (m_root != nullptr)
        m_root->dump(out);
}

bool XmlHierarchicalMgr::operator==(const XmlHierarchicalMgr& other) const
{
    // Two managers without a tree are equal; one with and one without are not.
    if (m_root == nullptr || other.m_root == nullptr)
        return m_root == other.m_root;
    return *m_root == *other.m_root;
}
