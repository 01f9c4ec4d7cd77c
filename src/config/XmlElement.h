/*
 * Holds what a parse reports about a single element, with no link to a parent or children.
 */
#pragma once
#include <string>

#include "config/NVAttributes.h"

// One element of a flat reading: its name, its text and its attributes.
class XmlElement {
public:
    explicit XmlElement(const std::string& name) : m_name(name) {}
    virtual ~XmlElement() = default;

    std::string getElementName() const { return m_name; }
    std::string getElementValue() const { return m_value; }
    NVAttributes* getElementAttributes() { return &m_attributes; }

    void setElementValue(const std::string& text) { m_value = text; }
    // Text can arrive in several pieces, so XmlIfcMgr appends here; setElementValue would drop the
    // pieces before the last.
    void appendElementValue(const std::string& text) { m_value += text; }
    void addNVPair(const std::string& name, const std::string& value) { m_attributes.addNVPair(name, value); }

private:
    std::string m_name;
    std::string m_value;
    NVAttributes m_attributes;
};
