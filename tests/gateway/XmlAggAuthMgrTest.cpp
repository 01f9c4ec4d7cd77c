/*
 * Parses gateway replies with XmlAggAuthMgr and compares what its getters say with one expected
 * line per document. The constructor parses at once and reports through its first argument, after
 * which the tests query a const object. One table runs over fixture files and another over short
 * inline documents that each isolate a lookup rule; both go through the same formatter, so their
 * expected strings share one layout. A last test checks what remains readable after a failed
 * parse.
 */
#include "gateway/XmlAggAuthMgr.h"

#include <gtest/gtest.h>

#include <string>

#include "AggAuthTestSupport.h"
#include "CapturingLogSink.h"

namespace {

// Shows which element was found without printing its content: an "auth" element with id "main" and
// five child elements becomes "auth#main(5)", one without an id drops the "#" part, and a null
// pointer becomes "-".
std::string Element(const XmlHierarchicalElement* element)
{
    if (element == nullptr)
        return "-";
    std::string text = element->getElementName();
    const std::string id = element->getAttribute("id");
    if (!id.empty())
        text += "#" + id;
    return text + "(" + std::to_string(element->getChildElements().size()) + ")";
}

// Every answer of the reader on one line, so a table row shows them all.
std::string Answers(const XmlAggAuthMgr& reply)
{
    // Brackets around each name keep an empty entry visible: "[sha256][][sha512]" is three
    // algorithms, the middle one empty.
    std::string hashes;
    for (const std::string& algorithm : reply.getMultiCertHashAlgorithm())
        hashes += "[" + algorithm + "]";
    // Labels and their order must match the expected strings in both tables, so adding an answer
    // here means extending each row. The brackets around csport make a value of one blank
    // distinguishable from an empty one.
    return "type=" + reply.getDocType() + " version=" + reply.getAggAuthVersion() +
           " auth=" + Element(reply.getAuthPart()) + " config=" + Element(reply.getConfigPart()) +
           " custom=" + Element(reply.getCustomPart()) + " cert=" + std::to_string(reply.isCertRequired()) +
           " multi=" + std::to_string(reply.isMultiCertAuthRequired()) + " store=" + reply.getMultiCertStore() +
           " hash=" + hashes + " error=" + std::to_string(reply.isCriticalErrorReceived()) +
           " scep=" + std::to_string(reply.isSCEPEnabled()) + " enroll=" + std::to_string(reply.isEnrollNowEnabled()) +
           " nopkg=" + std::to_string(reply.isNoPkgPresent()) + " csport=[" + reply.getCSPort() + "]" +
           " posture=" + std::to_string(reply.isPosturonRequired()) + " token=" + Plain(reply.getSessionToken()) +
           " id=" + Plain(reply.getSessionId());
}

// Each fixture is a whole reply, and its row also pins the answers that must stay at their
// defaults, so a lookup that starts matching too much shows up as well as one that stops matching.
TEST(XmlAggAuthMgr, AnswersEveryQueryOnReplyFixtures)
{
    struct Row {
        const char* fixture;
        const char* answers;
    };
    const Row rows[] = {
        {"hello.xml", "type=hello version=2 auth=- config=- custom=- cert=0 multi=0 store= hash= error=0 scep=0 "
                      "enroll=0 nopkg=0 csport=[] posture=0 token= id="},
        // The "error" inside "auth" is no critical error; "Enabled" is not "enabled".
        {"auth-request.xml", "type=auth-request version=2 auth=auth#main(5) config=- custom=- cert=0 multi=0 "
                             "store= hash= error=0 scep=0 enroll=0 nopkg=0 csport=[] posture=0 token= id="},
        // Only the first multiple-certificate request counts, and only its
        // direct "hash-algorithm" children, the empty one included.
        {"auth-request-certificates.xml", "type=auth-request version=2 auth=auth#main(1) config=- custom=- cert=1 "
                                          "multi=1 store=1M hash=[sha256][][sha512] error=0 scep=0 enroll=0 "
                                          "nopkg=0 csport=[ ] posture=0 token= id="},
        {"complete.xml", "type=complete version=2 auth=auth#success(1) config=config(4) custom=custom-attr(5) "
                         "cert=0 multi=0 store= hash= error=0 scep=1 enroll=1 nopkg=1 csport=[0] posture=1 "
                         "token=4F2A19C0DE@32768@7E1F@A0B1C2D3E4F5 id=32768"},
        // Text is compared as sent: " enabled" is not "enabled".
        {"complete-error.xml", "type=complete version= auth=- config=- custom=- cert=0 multi=0 store= hash= "
                               "error=1 scep=0 enroll=0 nopkg=0 csport=[] posture=0 token= id="},
        {"auth-pending.xml", "type=auth-pending version=2 auth=auth#sso-poll(0) config=- custom=- cert=0 multi=0 "
                             "store= hash= error=0 scep=0 enroll=0 nopkg=0 csport=[] posture=0 "
                             "token=pending-token id="},
    };
    TestLogFront front;
    for (const Row& row : rows) {
        const std::string text = GatewayFixture(row.fixture);
        // An empty document would yield blank answers and look like a reader failure, so the test
        // stops here and names the fixture instead.
        ASSERT_FALSE(text.empty()) << row.fixture;
        // Starts at a failure value, so the 0 expected below must have been written by the
        // constructor.
        long result = -1;
        const XmlAggAuthMgr reply(result, text, false);
        EXPECT_EQ(0, result) << row.fixture;
        EXPECT_EQ(row.answers, Answers(reply)) << row.fixture;
    }
}

// Only the answers are compared here; the parse result is passed in because the constructor needs
// it, but no row states what it should be.
TEST(XmlAggAuthMgr, EdgesOfTheLookups)
{
    struct Row {
        const char* what;
        const char* document;
        const char* answers;
    };
    // In the value lookup row, "direct" wins over "deep" although it stands later, because the
    // root's own children are looked at first. No session-id is a direct child, so the subtree of
    // "a" is searched before that of "c" and gives "first". In the row before it, "auth" counts
    // three children, yet cert, multi and error stay 0 because those elements are not children of
    // the root.
    const Row rows[] = {
        {"no tree", "",
         "type= version= auth=- config=- custom=- cert=0 multi=0 store= hash= error=0 scep=0 enroll=0 nopkg=0 "
         "csport=[] posture=0 token= id="},
        {"root without children", "<config-auth type=\"complete\" aggregate-auth-version=\"1\"/>",
         "type=complete version=1 auth=- config=- custom=- cert=0 multi=0 store= hash= error=0 scep=0 enroll=0 "
         "nopkg=0 csport=[] posture=0 token= id="},
        {"requests and error only count as children of the root",
         "<config-auth type=\"auth-request\"><auth id=\"x\"><error>e</error><client-cert-request/>"
         "<multiple-client-cert-request cert-store=\"1U\"><hash-algorithm>sha1</hash-algorithm>"
         "</multiple-client-cert-request></auth></config-auth>",
         "type=auth-request version= auth=auth#x(3) config=- custom=- cert=0 multi=0 store= hash= error=0 scep=0 "
         "enroll=0 nopkg=0 csport=[] posture=0 token= id="},
        {"value lookups: direct children first, then each child's subtree in order",
         "<config-auth type=\"complete\"><a><b><session-token>deep</session-token><session-id>first</session-id>"
         "</b></a><c><session-id>second</session-id><posturon-token>p</posturon-token></c>"
         "<session-token>direct</session-token><multiple-client-cert-request/><scep>enabled</scep></config-auth>",
         "type=complete version= auth=- config=- custom=- cert=0 multi=1 store= hash= error=0 scep=1 enroll=0 "
         "nopkg=0 csport=[] posture=1 token=direct id=first"},
        {"only the first opaque is searched for custom-attr",
         "<config-auth type=\"complete\"><opaque is-for=\"sg\"/><config><opaque><custom-attr><x/></custom-attr>"
         "</opaque></config></config-auth>",
         "type=complete version= auth=- config=config(1) custom=- cert=0 multi=0 store= hash= error=0 scep=0 "
         "enroll=0 nopkg=0 csport=[] posture=0 token= id="},
        {"empty posture token and names are exact",
         "<config-auth type=\"complete\"><posturon-token></posturon-token><SCEP>enabled</SCEP>"
         "<Session-Token>x</Session-Token></config-auth>",
         "type=complete version= auth=- config=- custom=- cert=0 multi=0 store= hash= error=0 scep=0 enroll=0 "
         "nopkg=0 csport=[] posture=0 token= id="},
    };
    TestLogFront front;
    for (const Row& row : rows) {
        long result = -1;
        const XmlAggAuthMgr reply(result, row.document, true);
        EXPECT_EQ(row.answers, Answers(reply)) << row.what;
    }
}

// A caller has to check the result code itself: after a failed parse the getters still return the
// document type and session token that were read, so filled answers do not prove that the reply
// was complete.
TEST(XmlAggAuthMgr, AFailedParseReportsItsCodeAndKeepsWhatWasRead)
{
    ScopedLogCapture log;
    TestLogFront front;
    // Starts at 0, so a constructor that failed to report the error would be caught.
    long result = 0;
    const XmlAggAuthMgr reply(result, GatewayFixture("malformed.xml"), false);
    EXPECT_NE(0, result);
    EXPECT_EQ("complete", reply.getDocType());
    EXPECT_EQ("x", Plain(reply.getSessionToken()));
}

} // namespace
