#include "config/QRNSaxWriter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "config/XmlHierarchicalMgr.h"
#include "config/XmlParser.h"
#include "foundation/CAppLog.h"

namespace {

std::string Document(QRNSaxWriter& writer)
{
    const auto& document = writer.getDocument();
    return std::string(document.c_str(), document.length());
}

// Root r with a child a holding 1 and an empty child b with k="v".
void WriteSample(QRNSaxWriter& writer)
{
    writer.startDocument(nullptr);
    writer.startElement("a", nullptr);
    writer.characters("1");
    writer.endElement("a");
    XmlAttributeList attributes{{"k", "v"}};
    writer.startElement("b", &attributes);
    writer.endElement("b");
    writer.endDocument();
}

const char* const kSample = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<r>\n"
                            "<a>1</a>\n"
                            "<b k=\"v\"></b>\n"
                            "</r>\n";

TEST(QRNSaxWriterTest, WritesTheExactLayout)
{
    QRNSaxWriter writer("/unused/", "f.xml", "r");
    WriteSample(writer);
    EXPECT_EQ(Document(writer), kSample);

    // Starting again wipes and restarts; root attributes go on the root tag.
    XmlAttributeList rootAttributes{{"x", "1"}, {"a", "2"}};
    writer.startDocument(&rootAttributes);
    EXPECT_EQ(Document(writer), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r x=\"1\" a=\"2\">");
}

TEST(QRNSaxWriterTest, TextWithMarkupIsWrappedInCdata)
{
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"plain > text", "plain > text"},
        {"a & b", "<![CDATA[a & b]]>"},
        {"<x>", "<![CDATA[<x>]]>"},
        {"a<]]>b", "<![CDATA[a<]]]]><![CDATA[>b]]>"},
        // Without '&' or '<' a "]]>" would still end nothing and break the document.
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
        {std::string("cut\0here", 8), "cut"},
        {"bell\x07 and\x1f controls", "bell and controls"},
    };
    for (const auto& c : cases) {
        QRNSaxWriter writer("/unused/", "f.xml", "r");
        writer.characters(c.text);
        EXPECT_EQ(Document(writer), c.written) << c.text;
    }
}

TEST(QRNSaxWriterTest, AttributeValuesAreEscaped)
{
    QRNSaxWriter writer("/unused/", "f.xml", "r");
    XmlAttributeList attributes{{"k", "x\"><evil a='1'/>&\t\n\r\x01y"}};
    writer.startElement("e", &attributes);
    EXPECT_EQ(Document(writer), "\n<e k=\"x&quot;&gt;&lt;evil a=&apos;1&apos;/&gt;&amp;&#9;&#10;&#13;y\">");
}

// Whatever values go in, the document stays well-formed, xmllint accepts it,
// and reading it back gives the very tree that was written.
TEST(QRNSaxWriterTest, OutputIsWellFormedAndReadsBackToTheSameTree)
{
    const std::vector<std::string> values = {
        "simple", "a & b < c > d", "quote \" and ' apostrophe", "]]>", "x]]>y<]]>&z", "<![CDATA[inner]]>",
        "</r><injected/>", "tab\tand newline\ninside", "unicode \xc3\xa9\xe2\x82\xac", "&amp; already escaped",
    };
    ScopedTempDir dir;
    QRNSaxWriter writer(dir.path() + "/", "doc.xml", "r");
    XmlHierarchicalElement expected("r");
    XmlAttributeList rootAttributes{{"version", "1"}};
    expected.addNVPair("version", "1");
    writer.startDocument(&rootAttributes);
    for (const auto& value : values) {
        XmlAttributeList attributes{{"v", value}};
        writer.startElement("item", &attributes);
        writer.characters(value);
        writer.endElement("item");
        auto* item = new XmlHierarchicalElement("item");
        item->addNVPair("v", value);
        item->setElementValue(value);
        expected.addChildElement(item);
    }
    writer.endDocument();
    // The line ends before each start tag are the root's own text.
    expected.setElementValue(std::string(values.size() + 1, '\n'));
    ASSERT_EQ(writer.writeDocument(), 0);
    EXPECT_EQ(ReadTextFileOrEmpty(dir / "doc.xml"), Document(writer));
    EXPECT_EQ(RunXmllint(dir / "doc.xml"), 0);

    // Untrimmed, as a trimmed reading trims each piece of a text on its own.
    XmlHierarchicalMgr reread;
    XmlParser parser(&reread, false);
    ASSERT_EQ(parser.parseFile(dir / "doc.xml"), 0);
    ASSERT_NE(reread.getRoot(), nullptr);
    std::string got, want;
    reread.getRoot()->dump(got);
    expected.dump(want);
    EXPECT_TRUE(*reread.getRoot() == expected) << got << "\n----\n" << want;
}

TEST(QRNSaxWriterTest, WriteCreatesTheFolderAndReplacesTheWholeFile)
{
    ScopedTempDir dir;
    const std::string folder = dir.path() + "/a/b/";
    WriteFile(folder + "f.xml", std::string(4096, 'x'));
    chmod((folder + "f.xml").c_str(), 0640);
    QRNSaxWriter writer(folder, "f.xml", "r");
    WriteSample(writer);
    ASSERT_EQ(writer.writeDocument(), 0);
    EXPECT_EQ(ReadTextFileOrEmpty(folder + "f.xml"), kSample);
    struct stat info;
    ASSERT_EQ(stat((folder + "f.xml").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);

    QRNSaxWriter fresh(dir.path() + "/new/deeper/", "g.xml", "r");
    WriteSample(fresh);
    ASSERT_EQ(fresh.writeDocument(), 0);
    EXPECT_EQ(ReadTextFileOrEmpty(dir.path() + "/new/deeper/g.xml"), kSample);
    // No temporary file is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() + "/new/deeper"))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A file that holds the document already, as a plain file of this user with
// the mode the writer sets, is left as it is; anything else is written.
TEST(QRNSaxWriterTest, AFileHoldingTheDocumentAlreadyIsLeftAsItIs)
{
    const std::string sample = kSample;
    const struct {
        const char* what;
        std::string bytes; // what the file holds
        mode_t mode;
        bool link; // a link to a file holding the bytes
        bool left;
    } cases[] = {
        {"the same bytes and mode", sample, 0600, false, true},
        {"another mode", sample, 0644, false, false},
        {"a link to the same bytes", sample, 0600, true, false},
        {"one byte changed", sample.substr(0, sample.size() - 2) + "?\n", 0600, false, false},
        {"one byte more", sample + " ", 0600, false, false},
        {"one byte less", sample.substr(0, sample.size() - 1), 0600, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedTempDir dir;
        const std::string path = dir / "f.xml";
        const std::string held = c.link ? dir / "elsewhere" : path;
        WriteFile(held, c.bytes);
        ASSERT_EQ(chmod(held.c_str(), c.mode), 0);
        if (c.link)
            std::filesystem::create_symlink(held, path);
        // Back in time, so a rewrite shows however coarse the clock.
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, held.c_str(), old, 0), 0);
        QRNSaxWriter writer(dir.path() + "/", "f.xml", "r");
        writer.setFileProtection(0600);
        WriteSample(writer);
        ASSERT_EQ(writer.writeDocument(), 0);
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_EQ(ReadTextFileOrEmpty(path), kSample);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_mtim.tv_sec == old[1].tv_sec, c.left);
    }
}

TEST(QRNSaxWriterTest, WriteIntoAFolderThatCannotBeMadeFails)
{
    ScopedLogCapture capture;
    long rc = -1;
    CAppLog front(rc, "hvx_tunapi");
    ScopedTempDir dir;
    WriteFile(dir / "plain", "a regular file");
    QRNSaxWriter writer((dir / "plain") + "/sub/", "f.xml", "r");
    WriteSample(writer);
    EXPECT_EQ(writer.writeDocument(), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("Invoked Function: QRNSaxWriter::writeDocument")) << capture->All();
    EXPECT_TRUE(capture->Contains("Error creating needed directory"));
    EXPECT_EQ(ReadTextFileOrEmpty(dir / "plain"), "a regular file");
}

} // namespace
