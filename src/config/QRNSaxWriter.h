#pragma once
#include <sys/types.h>

#include <string>

#include "config/SaxWriterIfc.h"

// Writes a document into a wiping in-memory string: the declaration, every
// start tag on a new line, text and end tags right behind what precedes them,
// the root's end tag on a line of its own. Every attribute value and text is
// escaped, so no value can change the structure of the document.
class QRNSaxWriter : public SaxWriterIfc {
public:
    // directory ends with a separator; the file is directory + fileName.
    QRNSaxWriter(const std::string& directory, const std::string& fileName, const std::string& rootName);
    ~QRNSaxWriter() override = default;

    long startDocument(XmlAttributeList* rootAttributes) override;
    long startElement(const std::string& name, XmlAttributeList* attributes) override;
    long characters(const std::string& text) override;
    long endElement(const std::string& name) override;
    long endDocument() override;
    // Replaces the file as a whole (temporary file and rename): a failure or a
    // crash never leaves half a document.
    long writeDocument() const override;
    SecureString<std::string>& getDocument() override { return m_document; }

    // text (up to its first NUL) as CDATA sections that read back to it unchanged.
    std::string cdataWrapper(const std::string& text) const;

    // For files in folders others may write to: the file written gets exactly
    // mode, whatever the umask, and a symbolic link at the target is replaced,
    // never followed; any other kind of non-regular file there is refused.
    void setFileProtection(mode_t mode)
    {
        m_protected = true;
        m_mode = mode;
    }

private:
    SecureString<std::string> m_document;
    std::string m_rootName;
    std::string m_directory;
    std::string m_fileName;
    bool m_protected = false;
    mode_t m_mode = 0;
};
