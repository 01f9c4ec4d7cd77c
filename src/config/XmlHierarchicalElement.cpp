/*
 * Builds, copies, searches, compares and frees a tree in which a node owns its children through
 * raw pointers. Copying, lookup of descendants, comparison and dumping recurse from a node into
 * its children, so the nesting of the document sets the depth of the calls. Copying goes through
 * operator=, which wipes its temporary copies of attribute values.
 */
#include "config/XmlHierarchicalElement.h"

#include <algorithm>

XmlHierarchicalElement::XmlHierarchicalElement(const std::string& name) : m_name(name) {}

// The members start out empty, so the clearing steps of the assignment have nothing to do here.
XmlHierarchicalElement::XmlHierarchicalElement(const XmlHierarchicalElement& other) { *this = other; }

XmlHierarchicalElement::~XmlHierarchicalElement() { deleteChildElements(); }

XmlHierarchicalElement& XmlHierarchicalElement::operator=(const XmlHierarchicalElement& other)
{
    // Without this test a self-assignment would delete the attributes and children it is about to
    // copy.
    if (this == &other)
        return *this;
    m_name = other.m_name;
    m_value = other.m_value; // wipes the old text first
    m_attributes.clear();
    std::list<std::pair<std::string, std::string>> attributes;
    other.getAttributesList(attributes);
    for (auto& attribute : attributes) {
        m_attributes.addNVPair(attribute.first, attribute.second);
        // The list holds plain copies, so each value is wiped once the node has its own.
        SecureString<std::string>::Reset(attribute.second);
    }
    // The children go before those of other are copied, so other must lie outside this node's
    // subtree.
    deleteChildElements();
    for (const XmlHierarchicalElement* child : other.m_children)
        m_children.push_back(new XmlHierarchicalElement(*child));
    return *this;
}

void XmlHierarchicalElement::setElementValue(const std::string& text) { m_value += text; }

void XmlHierarchicalElement::resetElementValue(const std::string& text) { m_value = SecureString<std::string>(text); }

void XmlHierarchicalElement::addNVPair(const std::string& name, const std::string& value)
{
    m_attributes.addNVPair(name, value);
}

void XmlHierarchicalElement::addChildElement(XmlHierarchicalElement* child)
{
    if (child != nullptr)
        m_children.push_back(child);
}

std::string XmlHierarchicalElement::getAttribute(const std::string& name) const
{
    return m_attributes.getAttributeValue(name);
}

void XmlHierarchicalElement::getAttributesList(std::list<std::pair<std::string, std::string>>& out) const
{
    std::list<std::string> names;
    m_attributes.getAttributeList(names);
    for (const std::string& name : names) {
        std::string value = m_attributes.getAttributeValue(name);
        // The copies in out belong to the caller, who has to wipe them if that matters, as
        // operator= does.
        out.emplace_back(name, value);
        SecureString<std::string>::Reset(value);
    }
}

XmlHierarchicalElement* XmlHierarchicalElement::findChildElement(const std::string& name, const std::string& attrName,
                                                                 const std::string& attrValue) const
{
    for (XmlHierarchicalElement* child : m_children) {
        if (child->m_name != name)
            continue;
        const NVAttributes& attributes = child->m_attributes;
        // hasAttribute is asked as well, so that a child lacking the attribute does not match an
        // empty attrValue.
        if (attrName.empty() ||
            (attributes.hasAttribute(attrName) && attributes.getAttributeValue(attrName) == attrValue))
            return child;
    }
    return nullptr;
}

XmlHierarchicalElement* XmlHierarchicalElement::getDescendant(const std::string& name, const std::string& attrName,
                                                              const std::string& attrValue) const
{
    // For a root holding b, which holds an x, followed by a second x, a search for x returns the
    // second one: direct children win over deeper nodes that come earlier in the document.
    if (XmlHierarchicalElement* found = findChildElement(name, attrName, attrValue))
        return found;
    for (const XmlHierarchicalElement* child : m_children) {
        if (XmlHierarchicalElement* found = child->getDescendant(name, attrName, attrValue))
            return found;
    }
    return nullptr;
}

std::string XmlHierarchicalElement::getDescendantValue(const std::string& name) const
{
    const XmlHierarchicalElement* found = getDescendant(name, "", "");
    // An empty result means either that no such element exists or that it has no text.
    return found != nullptr ? found->getElementValue() : std::string();
}

void XmlHierarchicalElement::Clear()
{
    SecureString<std::string>::Reset(static_cast<std::string&>(m_value));
    deleteChildElements();
}

void XmlHierarchicalElement::deleteChildElements()
{
    for (XmlHierarchicalElement* child : m_children)
        delete child;
    m_children.clear();
}

void XmlHierarchicalElement::deleteChildElements(const std::list<std::string>& names)
{
    // Looks at direct children only, and a match takes its whole subtree with it. Deleting inside
    // the predicate works because the list then drops just the pointer and does not follow it.
    m_children.remove_if([&names](XmlHierarchicalElement* child) {
        if (std::find(names.begin(), names.end(), child->m_name) == names.end())
            return false;
        delete child;
        return true;
    });
}

bool XmlHierarchicalElement::operator==(const XmlHierarchicalElement& other) const
{
    // The lengths are compared first because this form of std::equal reads as many characters from
    // the second text as the first one has.
    return m_name == other.m_name && m_value.length() == other.m_value.length() &&
           std::equal(m_value.c_str(), m_value.c_str() + m_value.length(), other.m_value.c_str()) &&
           m_attributes == other.m_attributes && areChildElementsEqual(other);
}

bool XmlHierarchicalElement::areChildElementsEqual(const XmlHierarchicalElement& other) const
{
    // Passing both ends makes lists of different length unequal; the order of the children counts
    // too.
    return std::equal(m_children.begin(), m_children.end(), other.m_children.begin(), other.m_children.end(),
                      [](const XmlHierarchicalElement* a, const XmlHierarchicalElement* b) { return *a == *b; });
}

void XmlHierarchicalElement::dump(std::string& out) const
{
    out += "\n" + m_name + " : " + getElementValue() + "\n";
    std::list<std::pair<std::string, std::string>> attributes;
    getAttributesList(attributes);
    for (const auto& attribute : attributes)
        out += "\t- " + attribute.first + " : " + attribute.second + "\n";
    for (const XmlHierarchicalElement* child : m_children)
        child->dump(out);
}
