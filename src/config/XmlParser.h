#pragma once
#include <cstdint>
#include <string>

#include "config/XmlMgr.h"

// What the input string of a parse holds.
enum XmlParserInputType : uint32_t {
    XML_PARSER_INPUT_MEMORY = 0, // the document itself
    XML_PARSER_INPUT_FILE = 1,   // the path of a file holding it
};

// The front end of the XML layer: feeds one document into a sink. Every
// failure is GLOBAL_ERROR_UNEXPECTED; what the sink received before a failure
// stays with it.
class XmlParser {
public:
    // trim: text pieces and attribute values arrive without surrounding white space.
    XmlParser(XmlMgr* sink, bool trim) : m_sink(sink), m_trim(trim) {}
    virtual ~XmlParser() = default;

    // The flag has no effect; trimming is fixed at construction.
    long parseXml(const std::string& text, bool flag = false);
    long parseFile(const std::string& path, bool flag = false);
    // The file open at fd, read from where it stands to its end: the file a
    // caller checked is the one parsed, whatever its path (named in errors)
    // leads to meanwhile.
    long parseOpenFile(int fd, const std::string& path);
    long invokeParser(const std::string& input, bool flag, XmlParserInputType type);

private:
    XmlMgr* m_sink;
    bool m_trim;
};
