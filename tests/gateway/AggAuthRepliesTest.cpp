/*
 * Feeds gateway replies to AggAuth::processXML and checks what the object keeps from them. A test
 * reads the result through the getters, through the saved configuration text and through the XML
 * documents AggAuth builds next, because these echo parts that no getter used here returns.
 * processXML also fills a reader supplied by the caller, and some tests look at that tree too.
 * Replies given to one AggAuth build on each other, so the order of the calls within a test
 * matters. The walk from a tree to a flat sequence of calls is tested on its own, without AggAuth.
 */
#include "gateway/AggAuth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "AggAuthTestSupport.h"
#include "CapturingLogSink.h"
#include "config/XmlIfcMgr.h"
#include "gateway/XmlAggAuthMgr.h"

namespace {

// What the dialogue keeps, as one line: session values, package version, the
// last form's id, the saved configuration's length and the length of the
// "opaque" echoed to the gateway (by a document that changes no state).
std::string State(AggAuth& auth)
{
    const std::string document = Plain(auth.CreateCertFailXML());
    const size_t opaque = document.find("<opaque");
    // The 9 is the length of the closing tag, so the count spans both tags: "<opaque>ab</opaque>"
    // gives 10 + 9 - 0 = 19. A "-" keeps a missing element apart from an empty one.
    const std::string echoed =
        opaque == std::string::npos ? "-"
                                    : std::to_string(document.find("</opaque>", opaque) + 9 - opaque);
    return "token=" + Plain(auth.getSessionToken()) + " id=" + Plain(auth.getSessionId()) +
           " pkg=" + auth.getAvailableVersion() + " form=" + auth.getAuthElement().getAttribute("id") +
           " config=" + std::to_string(auth.getConfigStr().size()) + " opaque=" + echoed;
}

// Replies the dialogue as far as "complete", without the init that would wipe
// the session values.
void Complete(AggAuth& auth)
{
    // The first reply brings the form and the opaque, the second the token, id, version and
    // configuration, so afterwards every part that State prints has been filled.
    for (const char* fixture : {"auth-request.xml", "complete.xml"}) {
        XmlAggAuthMgr reply;
        // A fatal assertion leaves only this helper. The calling test carries on, with a
        // half-filled dialogue.
        ASSERT_EQ(0, auth.processXML(GatewayFixture(fixture), reply, true)) << fixture;
    }
}

TEST(AggAuthReplies, RefusalsReturnTheirCodeLogAndLeaveTheStateAlone)
{
    struct Row {
        const char* what;
        std::string text;
        long code;
        const char* logged;
    };
    // Empty text has a code of its own, while blank text already counts as a parse failure. A
    // missing or empty type is an unknown format, and a type is compared with its case, so
    // "Complete" is unsupported instead of being taken for "complete". A null message means that
    // nothing is asserted about the log.
    const std::vector<Row> rows = {
        {"empty", "", AGGAUTH_ERROR_EMPTY_RESPONSE, nullptr},
        {"not XML", GatewayFixture("malformed.xml"), AGGAUTH_ERROR_PARSE_FAILED,
         "Unable to process response from Gateway."},
        {"blank", " \n ", AGGAUTH_ERROR_PARSE_FAILED, "Unable to process response from Gateway."},
        {"other root", GatewayFixture("wrong-root.xml"), AGGAUTH_ERROR_UNKNOWN_FORMAT,
         "Received unknown xml document format"},
        {"no type", GatewayFixture("no-type.xml"), AGGAUTH_ERROR_UNKNOWN_FORMAT,
         "Received unknown xml document format"},
        {"empty type", "<config-auth type=\"\"><session-token>x</session-token></config-auth>",
         AGGAUTH_ERROR_UNKNOWN_FORMAT, "Received unknown xml document format"},
        {"unsupported type", GatewayFixture("unsupported-type.xml"), AGGAUTH_ERROR_UNSUPPORTED_TYPE,
         "Received xml document of unsupported type: logout"},
        {"type in other case", "<config-auth type=\"Complete\"/>", AGGAUTH_ERROR_UNSUPPORTED_TYPE,
         "Received xml document of unsupported type: Complete"},
    };
    for (const Row& row : rows) {
        // Capture and dialogue are new for each row, so a message logged for one row cannot
        // satisfy the next.
        ScopedLogCapture log;
        TestLogFront front;
        AggAuth auth;
        // The dialogue has to be filled first: on a new object, a refusal that wiped everything
        // would look the same as one that changed nothing.
        Complete(auth);
        const std::string before = State(auth);
        XmlAggAuthMgr reply;
        EXPECT_EQ(row.code, auth.processXML(row.text, reply, true)) << row.what;
        EXPECT_EQ(before, State(auth)) << row.what;
        if (row.logged != nullptr) {
            EXPECT_TRUE(log->Contains(row.logged)) << row.what;
        }
        // These are the first characters of the session token in complete.xml. The capture began
        // before Complete, so this covers the accepted replies as well as the refused one.
        EXPECT_FALSE(log->Contains("4F2A19C0DE")) << row.what;
    }
}

// One dialogue takes all four replies in turn, so each expectation also rests on what the earlier
// replies left behind.
TEST(AggAuthReplies, EachKindOfReplyKeepsItsParts)
{
    TestLogFront front;
    AggAuth auth;
    const std::string fresh = State(auth);
    EXPECT_EQ("token= id= pkg= form= config=6 opaque=-", fresh); // config "\n<></>"

    XmlAggAuthMgr hello;
    EXPECT_EQ(0, auth.processXML(GatewayFixture("hello.xml"), hello, true));
    EXPECT_EQ(fresh, State(auth));
    EXPECT_EQ("hello", hello.getDocType()); // the caller's reader keeps the tree

    XmlAggAuthMgr request;
    EXPECT_EQ(0, auth.processXML(GatewayFixture("auth-request.xml"), request, true));
    // The init document is the view of the stored opaque and group alias. The alias is written
    // inside CDATA, which is why its ampersand appears unescaped.
    const std::string init = Plain(auth.CreateInitXMLusingCachedAggAuthVersion());
    EXPECT_NE(std::string::npos, init.find("<opaque is-for=\"sg\">")) << init;
    EXPECT_NE(std::string::npos, init.find("<group-alias><![CDATA[staff & guests]]></group-alias>")) << init;
    EXPECT_EQ("main", auth.getAuthElement().getAttribute("id"));

    // A token inside an auth-pending reply is not a session token.
    XmlAggAuthMgr pending;
    EXPECT_EQ(0, auth.processXML(GatewayFixture("auth-pending.xml"), pending, true));
    EXPECT_EQ("", Plain(auth.getSessionToken()));
    EXPECT_EQ("main", auth.getAuthElement().getAttribute("id"));

    XmlAggAuthMgr complete;
    EXPECT_EQ(0, auth.processXML(GatewayFixture("complete.xml"), complete, true));
    EXPECT_EQ("4F2A19C0DE@32768@7E1F@A0B1C2D3E4F5", Plain(auth.getSessionToken()));
    EXPECT_EQ("32768", Plain(auth.getSessionId()));
    EXPECT_EQ("5.1.2.42", auth.getAvailableVersion()); // found below "upgrade"
    EXPECT_EQ("main", auth.getAuthElement().getAttribute("id")); // "complete" keeps the form
    const std::string config = auth.getConfigStr();
    EXPECT_EQ(0u, config.find("\n<config client=\"vpn\" type=\"private\">")) << config;
    EXPECT_NE(std::string::npos, config.find("<base-package-uri>/VLTRESSL/pkg</base-package-uri>")) << config;
    // The leading line feed does no harm to well-formedness, since white space may precede the
    // root element when there is no XML declaration.
    EXPECT_EQ(0, LintedDocument(config).Lint()) << config;
}

TEST(AggAuthReplies, PartialRepliesKeepOrDropWhatTheyLack)
{
    TestLogFront front;
    AggAuth auth;
    Complete(auth);

    // An opaque that is not for the gateway is not kept; the form still is.
    XmlAggAuthMgr request;
    ASSERT_EQ(0, auth.processXML(GatewayFixture("auth-request-certificates.xml"), request, true));
    EXPECT_EQ("main", auth.getAuthElement().getAttribute("id"));
    EXPECT_NE(std::string::npos, Plain(auth.CreateCertFailXML()).find("<tunnel-group>Staff</tunnel-group>"));

    // No token or id: the old ones stay; no package version: it is emptied;
    // no config: the old one stays.
    const std::string config = auth.getConfigStr();
    XmlAggAuthMgr bare;
    ASSERT_EQ(0, auth.processXML("<config-auth type=\"complete\"><session-id>77</session-id></config-auth>", bare,
                                 true));
    EXPECT_EQ("4F2A19C0DE@32768@7E1F@A0B1C2D3E4F5", Plain(auth.getSessionToken()));
    EXPECT_EQ("77", Plain(auth.getSessionId()));
    EXPECT_EQ("", auth.getAvailableVersion());
    EXPECT_EQ(config, auth.getConfigStr());

    // Values are taken as sent, white space included.
    XmlAggAuthMgr spaced;
    // The version sits below an arbitrary element here, so finding it does not depend on a parent
    // named "upgrade".
    ASSERT_EQ(0, auth.processXML("<config-auth type=\"complete\"><session-token> t </session-token>"
                                 "<a><pkgversion>1.2</pkgversion></a></config-auth>",
                                 spaced, true));
    EXPECT_EQ(" t ", Plain(auth.getSessionToken()));
    EXPECT_EQ("1.2", auth.getAvailableVersion());
}

// Lists direct children only, in document order, each name ended by ";". A "-" stands for no
// custom part at all, an empty string for one without children.
std::string CustomNames(const XmlHierarchicalElement* custom)
{
    if (custom == nullptr)
        return "-";
    std::string names;
    for (const XmlHierarchicalElement* child : custom->getChildElements())
        names += child->getElementName() + ";";
    return names;
}

// The last argument of processXML decides: with true, three of the five custom attributes are
// dropped; with false, all five stay.
TEST(AggAuthReplies, PostTunnelCustomAttributesLeaveTheSavedConfigAndTheCallersTree)
{
    TestLogFront front;
    const std::string kept = "DeferredUpdateAllowed;UseLocalProfileAsAlternative;";
    const std::string all = "DeferredUpdateAllowed;perapp;dynamic-split-exclude-domains;"
                            "UseLocalProfileAsAlternative;BypassVirtualSubnetsOnlyV4;";
    {
        AggAuth auth;
        XmlAggAuthMgr reply;
        ASSERT_EQ(0, auth.processXML(GatewayFixture("complete.xml"), reply, true));
        EXPECT_EQ(kept, CustomNames(auth.getCustomPart()));
        // The caller's reader shows the same shortened list, so a caller that needs the dropped
        // attributes cannot get them from its own tree after a call with true.
        EXPECT_EQ(kept, CustomNames(reply.getCustomPart()));
        const std::string config = auth.getConfigStr();
        EXPECT_EQ(std::string::npos, config.find("perapp")) << config;
        EXPECT_EQ(std::string::npos, config.find("BypassVirtualSubnetsOnlyV4")) << config;
    }
    {
        AggAuth auth;
        XmlAggAuthMgr reply;
        ASSERT_EQ(0, auth.processXML(GatewayFixture("complete.xml"), reply, false));
        EXPECT_EQ(all, CustomNames(auth.getCustomPart()));
        EXPECT_EQ(all, CustomNames(reply.getCustomPart()));
    }
    AggAuth auth;
    EXPECT_EQ(nullptr, auth.getCustomPart());
}

TEST(AggAuthReplies, ConfigTextBeforeAnyReplyIsAnEmptyNamelessElement)
{
    AggAuth auth;
    // One line feed and five characters of markup make the six that State reports as "config=6"
    // for a new object.
    EXPECT_EQ("\n<></>", auth.getConfigStr());
}

// Every call as text: "+name", "=text", "@name=value", "-name".
class RecordingSink : public XmlMgr {
public:
    void addElement(const std::string& name) override { events += "+" + name + " "; }
    void endElement(const std::string& name) override { events += "-" + name + " "; }
    void setElementValue(const std::string& text) override { events += "=" + text + " "; }
    void addAttribute(const std::string& name, const std::string& value) override
    {
        events += "@" + name + "=" + value + " ";
    }
    // Grows in call order and is never cleared, so one sink serves one walk and the comparison
    // checks order as well as content.
    std::string events;
};

TEST(AggAuthReplies, ElemToFlatListEndsEachElementBeforeItsChildren)
{
    // Starts at a failure value, so the assertion below holds only if the constructor has set it.
    long result = -1;
    XmlAggAuthMgr tree(result,
                       "<auth id=\"main\" type=\"x\">a<form method=\"post\"><input name=\"u\"/>"
                       "<input name=\"p\">v</input></form><banner>b</banner></auth>",
                       false);
    ASSERT_EQ(0, result);
    RecordingSink sink;
    ElemToFlatList(*tree.getRoot(), sink);
    // The value comes before the attributes and is sent even when empty, as in "+form =". Since
    // "-form" precedes the first "+input", the sequence no longer tells which element was the
    // parent.
    EXPECT_EQ("+auth =a @id=main @type=x -auth +form = @method=post -form +input = @name=u -input "
              "+input =v @name=p -input +banner =b -banner ",
              sink.events);

    // The form model's own reader takes the same sequence as a flat list.
    XmlIfcMgr flat;
    ElemToFlatList(*tree.getRoot(), flat);
    std::string names;
    for (XmlElement* element : flat.getElementList())
        names += element->getElementName() + "=" + element->getElementValue() + ";";
    EXPECT_EQ("auth=a;form=;input=;input=v;banner=b;", names);
}

TEST(AggAuthReplies, RepliesAreReadWithoutDtdEntitiesOrNetwork)
{
    ScopedLogCapture log;
    TestLogFront front;
    ScopedTempDir dir;
    // The file has to exist with a known text, or a resolved file entity would leave no trace to
    // look for.
    WriteTextFile(dir / "secret.txt", "LEAKED-FILE-CONTENT");
    // Each level repeats the one below it 16 times. From the 32 characters of l0, l1 comes to 512
    // and l8 to 32 * 16^8, about 137 billion, so expanding it would break the time limit or
    // exhaust memory.
    std::string laughs = "<!ENTITY l0 \"0123456789abcdef0123456789abcdef\">\n";
    for (int i = 1; i <= 8; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 16; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">\n";
    }
    const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE config-auth [\n"
                             "<!ENTITY file SYSTEM \"file://" + dir.path() + "/secret.txt\">\n"
                             "<!ENTITY net SYSTEM \"http://127.0.0.1:9/dtd\">\n" + laughs +
                             "]>\n<config-auth type=\"complete\"><session-token>T&file;&net;</session-token>"
                             "<session-id>I&l8;</session-id></config-auth>";
    AggAuth auth;
    XmlAggAuthMgr reply;
    const auto start = std::chrono::steady_clock::now();
    const long result = auth.processXML(text, reply, true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Either outcome will do: the reply is accepted with the entities left out, or refused as
    // unparsable. The checks on the token, the id and the log hold in both cases.
    EXPECT_TRUE(result == 0 || result == AGGAUTH_ERROR_PARSE_FAILED) << std::hex << result;
    EXPECT_EQ(std::string::npos, Plain(auth.getSessionToken()).find("LEAKED")) << Plain(auth.getSessionToken());
    // The bound lies between the 32 characters of l0 and the 512 of l1, so an id with even one
    // full l1 in it would fail.
    EXPECT_LT(Plain(auth.getSessionId()).size(), 64u);
    EXPECT_FALSE(log->Contains("LEAKED"));
}

} // namespace
