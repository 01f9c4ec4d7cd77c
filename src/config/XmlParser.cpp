/*
 * Runs each parse on a QRNSaxParser built for that call around the sink and the trim setting, so
 * no parser outlives its document. Memory and path input meet in invokeParser and differ by the
 * input type, while an open descriptor goes straight to the parser.
 */
#include "config/XmlParser.h"

#include "config/QRNSaxParser.h"
#include "foundation/CAppLog.h"
#include "foundation/SecureString.h"

long XmlParser::parseXml(const std::string& text, bool flag)
{
    return invokeParser(text, flag, XML_PARSER_INPUT_MEMORY);
}

long XmlParser::parseFile(const std::string& path, bool flag)
{
    return invokeParser(path, flag, XML_PARSER_INPUT_FILE);
}

long XmlParser::parseOpenFile(int fd, const std::string& path)
{
    if (m_sink == nullptr) {
        HVX_LOG_DEBUG('E', "XML Manager not provided");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    QRNSaxParser parser(m_sink, m_trim);
    return parser.startParserOnFile(fd, path.c_str());
}

long XmlParser::invokeParser(const std::string& input, bool, XmlParserInputType type)
{
    if (m_sink == nullptr) {
        HVX_LOG_DEBUG('E', "XML Manager not provided");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // With XML_PARSER_INPUT_FILE the string copied and wiped is the path, not the document.
    QRNSaxParser parser(m_sink, m_trim);
    // The document may carry secrets: parse a copy that is wiped afterwards.
    SecureString<std::string> copy(input);
    return parser.startParser(copy, type);
}
