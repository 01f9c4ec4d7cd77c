#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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

    // A sink that acts on a few element names can have each distinct name
    // classified once per parse instead of compared at every tag: the parser
    // hands the class to the two calls below, whose defaults drop it.
    virtual uint32_t classifyName(const std::string&) { return 0; }
    virtual void addClassifiedElement(const std::string& name, uint32_t) { addElement(name); }
    virtual void endClassifiedElement(const std::string& name, uint32_t) { endElement(name); }
    // False for a sink that ignores text which trimming left empty, so the
    // parser need not deliver the white space between tags.
    virtual bool wantsEmptyText() const { return true; }
    // True for a sink that holds no secrets and takes each piece of text as a
    // view through setElementText, sparing the parser a wiped copy of it.
    virtual bool takesTextViews() const { return false; }
    virtual void setElementText(std::string_view text) { setElementValue(std::string(text)); }
};

// The white space that separates markup: blank, newline, carriage return, tab.
inline constexpr const char* kXmlBlanks = " \n\r\t";

// True when text holds anything else.
inline bool XmlHasNonBlank(const std::string& text) { return text.find_first_not_of(kXmlBlanks) != std::string::npos; }

// For a sink that got text or an attribute while no element was open: logs
// content that is more than white space; white space between tags is dropped
// quietly.
void XmlReportStrayContent(const std::string& text, const std::string& more = std::string());
