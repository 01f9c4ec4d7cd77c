#pragma once
#include <string>

// The event sink of every XML document reader. The parser calls these in
// document order; the attributes of an element arrive right after its
// addElement, before any of its text.
class XmlMgr {
public:
    virtual ~XmlMgr() = default;
    virtual void addElement(const std::string& name) = 0;
    virtual void endElement(const std::string& name) = 0;
    virtual void setElementValue(const std::string& text) = 0;
    virtual void addAttribute(const std::string& name, const std::string& value) = 0;
};

// The white space that separates markup: blank, newline, carriage return, tab.
inline constexpr const char* kXmlBlanks = " \n\r\t";

// True when text holds anything else.
inline bool XmlHasNonBlank(const std::string& text) { return text.find_first_not_of(kXmlBlanks) != std::string::npos; }

// For a sink that got text or an attribute while no element was open: logs
// content that is more than white space; white space between tags is dropped
// quietly.
void XmlReportStrayContent(const std::string& text, const std::string& more = std::string());
