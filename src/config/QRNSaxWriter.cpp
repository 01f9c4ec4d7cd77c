#include "config/QRNSaxWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/CAppLog.h"
#include "foundation/FileUtility.h"
#include "platform/CAtomicFile.h"
#include "platform/CScopedFd.h"
#include "platform/PosixFile.h"

namespace {
// Control characters that XML 1.0 cannot carry at all; written raw they would
// make the whole document unreadable, so they are left out.
bool IsForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// The value (up to its first NUL) as attribute text: markup characters and the
// white space a reader would normalise become references.
void EscapeAttributeValue(std::string& out, const std::string& value)
{
    out.reserve(value.size() * 6); // never regrown, so no unwiped copy is left behind
    for (const char c : value) {
        switch (c) {
        case '\0':
            return;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            if (!IsForbiddenControl(static_cast<unsigned char>(c)))
                out += c;
        }
    }
}

// Whether target is already a regular file of this user holding exactly these
// bytes, with the mode the writer sets where it sets one: writing it again
// would change nothing but its times.
bool HoldsAlready(const std::string& target, const char* text, size_t length, bool protectedMode, mode_t mode)
{
    // No link followed, and a FIFO put there does not block the open.
    CScopedFd fd(open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
        static_cast<size_t>(info.st_size) != length || (protectedMode && (info.st_mode & 07777) != mode))
        return false;
    // One byte more than expected shows a file that grew meanwhile.
    std::vector<char> held(length + 1);
    size_t got = 0;
    ReadFully(fd.get(), held.data(), held.size(), &got);
    const bool same = got == length && std::memcmp(held.data(), text, length) == 0;
    explicit_bzero(held.data(), held.size());
    return same;
}
} // namespace

QRNSaxWriter::QRNSaxWriter(const std::string& directory, const std::string& fileName, const std::string& rootName)
    : m_rootName(rootName), m_directory(directory), m_fileName(fileName)
{
}

long QRNSaxWriter::startDocument(XmlAttributeList* rootAttributes)
{
    SecureString<std::string>::Reset(static_cast<std::string&>(m_document));
    m_document += std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    return startElement(m_rootName, rootAttributes);
}

long QRNSaxWriter::startElement(const std::string& name, XmlAttributeList* attributes)
{
    m_document += "\n<" + name;
    if (attributes != nullptr) {
        for (const auto& attribute : *attributes) {
            SecureString<std::string> value;
            EscapeAttributeValue(value, attribute.second);
            m_document += " " + attribute.first + "=\"";
            m_document += value;
            m_document += std::string("\"");
        }
    }
    m_document += std::string(">");
    return 0;
}

long QRNSaxWriter::characters(const std::string& text)
{
    // The text up to its first NUL, without the controls XML cannot carry.
    SecureString<std::string> clean;
    std::string& value = clean;
    value.reserve(text.size()); // never regrown: no unwiped copies
    for (const char c : std::string_view(text.c_str())) {
        if (!IsForbiddenControl(static_cast<unsigned char>(c)))
            value += c;
    }
    // "]]>" is markup in text too, not only '&' and '<'.
    if (value.find_first_of("&<") == std::string::npos && value.find("]]>") == std::string::npos) {
        m_document += value;
        return 0;
    }
    std::string wrapped = cdataWrapper(value);
    m_document += wrapped;
    SecureString<std::string>::Reset(wrapped);
    return 0;
}

std::string QRNSaxWriter::cdataWrapper(const std::string& text) const
{
    const std::string_view all(text.c_str());
    std::string out;
    out.reserve(all.size() + 12 * (all.size() / 3 + 2)); // never regrown: no unwiped copies
    size_t from = 0;
    // Each "]]>" is cut after its "]]", so ">" opens the next section.
    for (size_t p = all.find("]]>"); p != std::string_view::npos; p = all.find("]]>", from)) {
        out += "<![CDATA[";
        out += all.substr(from, p + 2 - from);
        out += "]]>";
        from = p + 2;
    }
    out += "<![CDATA[";
    out += all.substr(from);
    out += "]]>";
    return out;
}

long QRNSaxWriter::endElement(const std::string& name)
{
    m_document += "</" + name + ">";
    return 0;
}

long QRNSaxWriter::endDocument()
{
    m_document += "\n</" + m_rootName + ">\n";
    return 0;
}

long QRNSaxWriter::writeDocument() const
{
    if (!MakeSureDirectoryPathExists(m_directory.c_str())) {
        HVX_LOG_RC('E', "QRNSaxWriter::writeDocument", GLOBAL_ERROR_UNEXPECTED, "Error creating needed directory");
        return GLOBAL_ERROR_UNEXPECTED;
    }
    // The file is replaced as a whole, so a failure or a crash never leaves half
    // a document; an existing file keeps its permissions unless the writer
    // sets them.
    const std::string target = m_directory + m_fileName;
    unsigned flags = CAtomicFile::PRESERVE_EXISTING;
    if (m_protected) {
        struct stat existing;
        if (lstat(target.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
            HVX_LOG_RC('E', "QRNSaxWriter::writeDocument", GLOBAL_ERROR_UNEXPECTED, "Not a regular file: %s",
                       target.c_str());
            return GLOBAL_ERROR_UNEXPECTED;
        }
        flags |= CAtomicFile::REPLACE_LINK;
    }
    const char* text = m_document.c_str();
    const size_t length = strnlen(text, m_document.length());
    // Stores repeat mostly what the file holds (a login stores its choices
    // every time): an unchanged file is left as it is.
    if (HoldsAlready(target, text, length, m_protected, m_mode))
        return 0;
    CAtomicFile file;
    int error = file.Open(target, flags, m_protected ? m_mode : 0666);
    if (error == 0 && m_protected)
        error = file.SetMode(m_mode);
    if (error != 0) {
        HVX_LOG_RC('E', "std::ofstream::open", error, "%s", target.c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    error = file.Write(text, length);
    if (error == 0)
        error = file.Commit();
    if (error != 0) {
        HVX_LOG_RC('E', "std::ofstream::operator<<", error, "%s", target.c_str());
        return GLOBAL_ERROR_UNEXPECTED;
    }
    return 0;
}
