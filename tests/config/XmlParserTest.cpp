#include "config/XmlParser.h"

#include <arpa/inet.h>
#include <libxml/globals.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "ConfigTestSupport.h"
#include "config/NVAttributes.h"
#include "config/QRNSaxParser.h"
#include "config/XmlIfcMgr.h"
#include "foundation/CAppLog.h"
#include "foundation/CScopedFd.h"

namespace {

using Events = std::vector<std::string>;

class XmlParserTest : public ::testing::Test {
protected:
    Events Parse(const std::string& text, bool trim, long expected = 0)
    {
        RecordingSink sink;
        XmlParser parser(&sink, trim);
        EXPECT_EQ(parser.parseXml(text), expected) << text;
        return sink.events;
    }

    ScopedLogCapture capture;
    TestLogFront front;
};

struct EventCase {
    const char* name;
    std::string text;
    bool trim;
    Events events;
};

TEST_F(XmlParserTest, DeliversTheEventSequence)
{
    const std::vector<EventCase> cases = {
        {"trimmed attribute and text", "<a x=\" 1 \"> v </a>", true, {"+a", "@x=1", "=v", "-a"}},
        {"untrimmed keeps blanks", "<a x=\" 1 \"> v </a>", false, {"+a", "@x= 1 ", "= v ", "-a"}},
        {"empty-element tag", "<a/>", true, {"+a", "-a"}},
        {"blank lines before the declaration", "\n\n \t\r\n<?xml version=\"1.0\"?>\n<r k=\"v\"/>", true,
         {"+r", "@k=v", "-r"}},
        {"attributes in document order, before text", "<a z=\"1\" b=\"2\" m=\"3\">t</a>", true,
         {"+a", "@z=1", "@b=2", "@m=3", "=t", "-a"}},
        {"white space between tags arrives as empty pieces", "<r>\n  <a>1</a>\n</r>", true,
         {"+r", "=", "+a", "=1", "-a", "=", "-r"}},
        {"white space between tags untrimmed", "<r>\n<a>1</a></r>", false, {"+r", "=\n", "+a", "=1", "-a", "-r"}},
        {"CDATA arrives as text", "<a><![CDATA[x<y&z]]></a>", true, {"+a", "=x<y&z", "-a"}},
        {"prefixes kept, xmlns is an attribute", "<p:a xmlns:p=\"urn:x\" p:k=\"v\"><p:b/></p:a>", true,
         {"+p:a", "@xmlns:p=urn:x", "@p:k=v", "+p:b", "-p:b", "-p:a"}},
        {"references cut the text into pieces", "<a>x &amp; y&#65;</a>", false, {"+a", "=x ", "=&", "= y", "=A", "-a"}},
        {"attribute references resolved", "<a k=\"&lt;&#x41;&quot;\"/>", true, {"+a", "@k=<A\"", "-a"}},
        {"ampersands in attributes as written", "<a k=\"x&amp;y&#38;&#x26;amp;#38;\"/>", true,
         {"+a", "@k=x&y&&amp;#38;", "-a"}},
        {"comments and processing instructions are silent", "<r><!-- c --><?pi x?><a/></r>", true,
         {"+r", "+a", "-a", "-r"}},
        {"element names are never trimmed", "<outer><inner>x</inner></outer>", true,
         {"+outer", "+inner", "=x", "-inner", "-outer"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.text, c.trim), c.events) << c.name;
}

// Names are copied once per parse and then handed out by libxml2's interned
// pointer: with far more distinct names than the cache holds, every start
// tag, end tag and attribute must still carry its own name.
TEST_F(XmlParserTest, ManyDistinctNamesKeepTheirOwnText)
{
    std::string text = "<root>";
    Events expected = {"+root"};
    for (int i = 0; i < 1500; ++i) {
        const std::string n = "n" + std::to_string(i);
        const std::string a = "a" + std::to_string(i * 7 % 1500);
        text += "<" + n + " " + a + "=\"v\" root=\"" + n + "\"><root/></" + n + ">";
        expected.insert(expected.end(), {"+" + n, "@" + a + "=v", "@root=" + n, "+root", "-root", "-" + n});
    }
    text += "</root>";
    expected.push_back("-root");
    EXPECT_EQ(Parse(text, true), expected);
    // A second parse has a new dictionary: pointers of the first mean nothing.
    EXPECT_EQ(Parse(text, false), expected);
}

// A reader that takes the optional hooks: names classified once per parse,
// no blank pieces, text as views. It must see what a plain reader sees, less
// the blank pieces, each tag with the class of its own name.
class HookedSink : public RecordingSink {
public:
    uint32_t classifyName(const std::string& name) override
    {
        ++classified;
        return static_cast<uint32_t>(std::hash<std::string>()(name) | 1);
    }
    void addClassifiedElement(const std::string& name, uint32_t nameClass) override
    {
        EXPECT_EQ(nameClass, static_cast<uint32_t>(std::hash<std::string>()(name) | 1)) << name;
        addElement(name);
    }
    void endClassifiedElement(const std::string& name, uint32_t nameClass) override
    {
        EXPECT_EQ(nameClass, static_cast<uint32_t>(std::hash<std::string>()(name) | 1)) << name;
        endElement(name);
    }
    bool wantsEmptyText() const override { return false; }
    bool takesTextViews() const override { return true; }
    void setElementText(std::string_view text) override { events.push_back("=" + std::string(text)); }
    size_t classified = 0;
};

TEST_F(XmlParserTest, ReadersTakingTheHooksSeeTheSameDocument)
{
    std::string text = "<r a=\"1\">\n  <x k=\"v&amp;w\"> t &amp; u </x>\n  <y/>";
    for (int i = 0; i < 600; ++i)
        text += "<n" + std::to_string(i) + ">" + std::to_string(i) + "</n" + std::to_string(i) + ">";
    text += "</r>";
    Events plain = Parse(text, true);
    std::erase(plain, "=");
    HookedSink hooked;
    ASSERT_EQ(XmlParser(&hooked, true).parseXml(text), 0);
    EXPECT_EQ(hooked.events, plain);
    // Once per distinct interned name, give or take names a full cache slot
    // pushed out; never once per tag.
    EXPECT_GE(hooked.classified, 605u);
    EXPECT_LT(hooked.classified, 1200u);
}

TEST_F(XmlParserTest, FileInputGivesTheSameEventsAsMemory)
{
    ScopedTempDir dir;
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\">\n <b>x</b>\n</r>\n";
    WriteFile(dir / "doc.xml", text);
    RecordingSink fromFile;
    XmlParser parser(&fromFile, true);
    EXPECT_EQ(parser.parseFile(dir / "doc.xml"), 0);
    EXPECT_EQ(fromFile.events, Parse(text, true));
}

// What libxml2 reports for a parse: its result, the events, the first error record.
struct Outcome {
    long result;
    Events events;
    std::string firstError;
    bool operator==(const Outcome&) const = default;
};

Outcome ParseWith(ScopedLogCapture& capture, const std::function<long(XmlParser&)>& parse)
{
    RecordingSink sink;
    XmlParser parser(&sink, true);
    capture->Clear();
    Outcome outcome{parse(parser), sink.events, ""};
    for (const auto& record : capture->Records())
        if (outcome.firstError.empty() && record.text.find("xml errorCB: ") != std::string::npos)
            outcome.firstError = record.text.substr(record.text.find("xml errorCB: "));
    return outcome;
}

// A file read through a descriptor its caller opened parses as its path
// does: the same bytes (nothing trimmed), the same errors naming the file.
TEST_F(XmlParserTest, AnOpenFileParsesAsItsPathDoes)
{
    ScopedTempDir dir;
    std::string large = "<r>";
    for (int i = 0; i < 3000; ++i)
        large += "<n k=\"" + std::to_string(i) + "\">" + std::to_string(i) + "</n>";
    large += "</r>\n";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"declaration, attributes, text", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r a=\"1\">\n <b>x</b>\n</r>\n"},
        {"blank before the declaration", "\n <?xml version=\"1.0\"?>\n<r/>\n"},
        {"mismatched end tag", "<Profile>\n<Hosts>\n  <HostEntry>\n</Hosts>\n</Profile>\n"},
        {"a DOCTYPE", "<!DOCTYPE r [<!ENTITY e \"x\">]>\n<r>&e;</r>\n"},
        {"longer than one read", large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "doc.xml";
        WriteFile(path, c.text);
        const Outcome byPath = ParseWith(capture, [&](XmlParser& parser) { return parser.parseFile(path); });
        CScopedFd opened(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(opened);
        const Outcome byFd =
            ParseWith(capture, [&](XmlParser& parser) { return parser.parseOpenFile(opened.get(), path); });
        EXPECT_EQ(byFd, byPath) << byFd.firstError << " / " << byPath.firstError;
    }
}

// A document longer than one read, from a descriptor that is no plain file,
// is read to its end.
TEST_F(XmlParserTest, AnOpenPipeIsReadToItsEnd)
{
    std::string text = "<r>";
    for (int i = 0; i < 2000; ++i)
        text += "<n>" + std::to_string(i) + "</n>";
    text += "</r>";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    CScopedFd reading(ends[0]);
    ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(ends[1]);
    const Outcome outcome =
        ParseWith(capture, [&](XmlParser& parser) { return parser.parseOpenFile(reading.get(), "pipe"); });
    EXPECT_EQ(outcome.result, 0) << outcome.firstError;
    EXPECT_EQ(outcome.events, Parse(text, true));
}

TEST_F(XmlParserTest, EmptyInputFailsWithoutEventsOrLog)
{
    RecordingSink sink;
    XmlParser parser(&sink, true);
    capture->Clear();
    EXPECT_EQ(parser.parseXml(""), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(parser.parseFile(""), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(parser.parseXml(" \n\r\t \n"), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(parser.invokeParser("<a/>", false, static_cast<XmlParserInputType>(7)), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(capture->Records().empty()) << capture->All();
}

TEST_F(XmlParserTest, NoSinkIsRefused)
{
    XmlParser parser(nullptr, true);
    EXPECT_EQ(parser.parseXml("<a/>"), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_TRUE(capture->Contains("XML Manager not provided"));
}

TEST_F(XmlParserTest, TruncatedDocumentKeepsEventsBeforeTheBreak)
{
    capture->Clear();
    EXPECT_EQ(Parse("<r><a>1</a><b k=\"v\">", true, GLOBAL_ERROR_UNEXPECTED),
              (Events{"+r", "+a", "=1", "-a", "+b", "@k=v"}));
    // libxml2's own message, formatted with its arguments.
    EXPECT_TRUE(capture->Contains("xml errorCB: Premature end of data in tag b line 1")) << capture->All();
    EXPECT_TRUE(capture->Contains("Invoked Function: xmlParseDocument Return Code: -1")) << capture->All();
}

// A parse error names where the parser stood, the line to fix, and the file
// when there is one; not where the unclosed element began, nor libxml2's
// "line 0" for an end tag that does not match.
TEST_F(XmlParserTest, ParseErrorsNameTheLineAndColumnOfTheError)
{
    ScopedTempDir dir;
    const std::string profile = "<Profile>\n"
                                "<Hosts>\n"
                                "  <HostEntry>\n"
                                "    <HostName>Broken</HostName>\n"
                                "</Hosts>\n"
                                "</Profile>\n";
    WriteFile(dir / "broken.xml", profile);
    const struct {
        const char* name;
        bool file;
        std::string text;
        std::string first; // the first error record
    } cases[] = {
        {"mismatched end tag", false, profile,
         "xml errorCB: Opening and ending tag mismatch: HostEntry and Hosts (at line 5, column 9)"},
        {"the same in a file", true, profile,
         "xml errorCB: Opening and ending tag mismatch: HostEntry and Hosts (at line 5, column 9 of " +
             (dir / "broken.xml") + ")"},
        {"undefined entity", false, "<r>\n<a>one &amp; &bogus;</a>\n</r>",
         "xml errorCB: Entity 'bogus' not defined (at line 2, column 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        XmlParser parser(&sink, true);
        capture->Clear();
        EXPECT_EQ(c.file ? parser.parseFile(dir / "broken.xml") : parser.parseXml(c.text), GLOBAL_ERROR_UNEXPECTED);
        std::string first;
        for (const auto& record : capture->Records())
            if (first.empty() && record.text.find("xml errorCB: ") != std::string::npos)
                first = record.text.substr(record.text.find("xml errorCB: "));
        EXPECT_EQ(first, c.first) << capture->All();
    }
}

TEST_F(XmlParserTest, MalformedDocumentsFail)
{
    const std::vector<std::string> broken = {"<a></b>", "not xml", "<a x=1/>", "<a/><b/>", "<a>&undefined;</a>",
                                             "<a x=\"1\" x=\"2\"/>", "<a>\x01</a>"};
    for (const auto& text : broken)
        Parse(text, true, GLOBAL_ERROR_UNEXPECTED);
}

TEST_F(XmlParserTest, MissingFileFailsAtContextCreation)
{
    ScopedTempDir dir;
    RecordingSink sink;
    XmlParser parser(&sink, true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parser.parseFile(dir / "absent.xml"), GLOBAL_ERROR_UNEXPECTED);
    // libxml2's own complaint goes to the log, never to the application's stderr.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(capture->Contains("libxml2: ")) << capture->All();
    EXPECT_TRUE(capture->Contains("Invoked Function: xmlCreateFileParserCtxt Return Code: -33554427 (0xFE000005)"))
        << capture->All();
    EXPECT_TRUE(sink.events.empty());
}

void ApplicationHandler(void*, const char*, ...) {}

// The application's own libxml2 message handler on this thread is the one in
// place again after every parse, whether it succeeded or failed.
TEST_F(XmlParserTest, TheCallersGenericErrorHandlerIsPutBack)
{
    int marker = 0;
    xmlSetGenericErrorFunc(&marker, ApplicationHandler);
    ScopedTempDir dir;
    RecordingSink sink;
    XmlParser parser(&sink, true);
    EXPECT_EQ(parser.parseXml("<r><a>1</a></r>"), 0);
    EXPECT_EQ(xmlGenericError, &ApplicationHandler);
    EXPECT_EQ(xmlGenericErrorContext, &marker);
    EXPECT_EQ(parser.parseXml("<r><a>"), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(parser.parseFile(dir / "absent.xml"), GLOBAL_ERROR_UNEXPECTED);
    EXPECT_EQ(xmlGenericError, &ApplicationHandler);
    EXPECT_EQ(xmlGenericErrorContext, &marker);
    xmlSetGenericErrorFunc(nullptr, nullptr);
}

TEST_F(XmlParserTest, ErrorCallbackWithoutSinkOnlyLogs)
{
    QRNSaxParser::errorCB(nullptr, "%d %s", 3, "x");
    EXPECT_TRUE(capture->Contains("No XML Manager provided."));
}

// Entities and DTDs declared by a document are never loaded, so neither a
// file's contents nor a DTD's defaults can be pulled into a reading.
TEST_F(XmlParserTest, ExternalEntitiesAndDtdsAreNotLoaded)
{
    ScopedTempDir dir;
    WriteFile(dir / "secret.txt", "TOPSECRET");
    WriteFile(dir / "ext.dtd", "<!ENTITY e \"FROMDTD\">\n<!ATTLIST r d CDATA \"DEFAULTED\">\n");
    const std::vector<std::string> documents = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + (dir / "secret.txt") + "\">]><r>&x;</r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + (dir / "secret.txt") + "\">]><r a=\"&x;\"/>",
        "<!DOCTYPE r SYSTEM \"file://" + (dir / "ext.dtd") + "\"><r>&e;</r>",
        "<!DOCTYPE r SYSTEM \"" + (dir / "ext.dtd") + "\"><r/>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + (dir / "ext.dtd") + "\"> %p;]><r>&e;</r>",
        "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;</r>",
    };
    for (const auto& text : documents) {
        RecordingSink sink;
        XmlParser parser(&sink, true);
        parser.parseXml(text);
        for (const auto& event : sink.events) {
            EXPECT_EQ(event.find("TOPSECRET"), std::string::npos) << text;
            EXPECT_EQ(event.find("FROMDTD"), std::string::npos) << text;
            EXPECT_EQ(event.find("DEFAULTED"), std::string::npos) << text;
            EXPECT_EQ(event.find("aaaaaaaaaaaaaaaaaaaa"), std::string::npos) << text;
        }
    }
}

// A DOCTYPE of any kind (nested entities, an external entity or DTD, a bare
// name) fails the parse before the root element, from memory and from a file.
TEST_F(XmlParserTest, DocumentsWithADoctypeAreRefused)
{
    ScopedTempDir dir;
    WriteFile(dir / "secret.txt", "TOPSECRET");
    const std::vector<std::string> documents = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><r>&c;</r>",
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + (dir / "secret.txt") + "\">]><r>&x;</r>",
        "<!DOCTYPE r SYSTEM \"" + (dir / "secret.txt") + "\"><r/>",
        "<!DOCTYPE r><r/>",
    };
    for (const auto& text : documents) {
        EXPECT_EQ(Parse(text, true, GLOBAL_ERROR_UNEXPECTED), Events{}) << text;
        WriteFile(dir / "doc.xml", text);
        RecordingSink sink;
        XmlParser parser(&sink, false);
        EXPECT_EQ(parser.parseFile(dir / "doc.xml"), GLOBAL_ERROR_UNEXPECTED) << text;
        EXPECT_EQ(sink.events, Events{}) << text;
    }
    EXPECT_TRUE(capture->Contains("XML document with a DOCTYPE refused"));
    // The same parser reads a plain document afterwards.
    EXPECT_EQ(Parse("<r>x</r>", true), (Events{"+r", "=x", "-r"}));
}

TEST_F(XmlParserTest, NeverConnectsToTheNetwork)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    RecordingSink sink;
    XmlParser parser(&sink, true);
    parser.parseXml("<!DOCTYPE r SYSTEM \"" + url + "/r.dtd\"><r/>");
    parser.parseXml("<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "/x\">]><r>&x;</r>");
    EXPECT_EQ(parser.parseFile(url + "/doc.xml"), GLOBAL_ERROR_UNEXPECTED);

    // A connection libxml2 had made would be waiting in the backlog by now.
    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

TEST_F(XmlParserTest, FlatReaderListsElementsInStartTagOrder)
{
    XmlIfcMgr flat;
    XmlParser parser(&flat, true);
    ASSERT_EQ(parser.parseXml("<r>\n  <a>1</a>\n  <b k=\"v\"/>\n</r>"), 0);
    auto& list = flat.getElementList();
    ASSERT_EQ(list.size(), 3u);
    auto it = list.begin();
    EXPECT_EQ((*it)->getElementName(), "r");
    EXPECT_EQ((*it)->getElementValue(), "");
    ++it;
    EXPECT_EQ((*it)->getElementName(), "a");
    EXPECT_EQ((*it)->getElementValue(), "1");
    ++it;
    EXPECT_EQ((*it)->getElementName(), "b");
    EXPECT_EQ((*it)->getElementValue(), "");
    EXPECT_EQ((*it)->getElementAttributes()->getAttributeValue("k"), "v");
    // White space after a and b was dropped quietly.
    EXPECT_FALSE(capture->Contains("Called when no element is set"));
}

TEST_F(XmlParserTest, FlatReaderReportsStrayText)
{
    XmlIfcMgr flat;
    XmlParser parser(&flat, true);
    ASSERT_EQ(parser.parseXml("<r><a>1</a>stray<b/></r>"), 0);
    EXPECT_TRUE(capture->Contains("Called when no element is set"));
    EXPECT_EQ(flat.getElementList().size(), 3u);
    // A second parse appends.
    ASSERT_EQ(parser.parseXml("<c/>"), 0);
    EXPECT_EQ(flat.getElementList().size(), 4u);
    flat.deleteXmlElements();
    EXPECT_TRUE(flat.getElementList().empty());
}

TEST(NVAttributesTest, KeepsOneValuePerNameAndTheFirstFlag)
{
    NVAttributes attributes;
    attributes.addNVPair("k", "1", false);
    attributes.addNVPair("k", "2", true);
    attributes.addNVPair("b", "x");
    attributes.addNVPair("a", "y");
    EXPECT_EQ(attributes.numAttributes(), 3u);
    EXPECT_EQ(attributes.getAttributeValue("k"), "2");
    EXPECT_FALSE(attributes.userOverrideAllowed("k"));
    EXPECT_TRUE(attributes.userOverrideAllowed("a"));
    EXPECT_FALSE(attributes.userOverrideAllowed("absent"));
    EXPECT_EQ(attributes.getAttributeValue("absent"), "");
    EXPECT_FALSE(attributes.hasAttribute("absent"));
    std::list<std::string> names{"first"};
    attributes.getAttributeList(names);
    EXPECT_EQ(names, (std::list<std::string>{"first", "a", "b", "k"}));

    NVAttributes copy = attributes;
    EXPECT_TRUE(copy == attributes);
    copy.addNVPair("a", "changed");
    EXPECT_TRUE(copy != attributes);
    NVAttributes flagDiffers;
    flagDiffers.addNVPair("k", "2");
    flagDiffers.addNVPair("b", "x");
    flagDiffers.addNVPair("a", "y");
    EXPECT_TRUE(flagDiffers != attributes);
    attributes.clear();
    EXPECT_EQ(attributes.numAttributes(), 0u);
}

} // namespace
