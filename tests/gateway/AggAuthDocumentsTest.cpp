/*
 * Checks the XML documents AggAuth builds for a gateway, its check of new passwords and pins, and
 * its masking of session values. Most tests feed replies through processXML, so that the dialogue
 * holds session values and an opaque element, call a builder, and query the text with
 * LintedDocument; others compare exact bytes or post the documents to a simulated gateway and read
 * its log. The builders change the dialogue as they run, so call order matters. Device values,
 * client version and machine.json root are static, so the fixture sets and clears them around its
 * tests.
 */
#include "gateway/AggAuth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "AggAuthTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "config/XmlHierarchicalMgr.h"
#include "config/XmlParser.h"
#include "gateway/XmlAggAuthMgr.h"
#include "ipc/CCertificateInfoTlv.h"
#include "net/PXUserAgent.h"

namespace {

// Both locations begin with a slash, so they can be appended directly to the root folder of a
// test. The first one takes precedence when both files exist.
const char* const kFirstMachineJson =
    "/Library/Application Support/Veltrane/Veltrane Halvex/Vistrel Endpoint Agent/machine.json";
const char* const kSecondMachineJson = "/Library/Application Support/Vistrel/Endpoint Agent/machine.json";
// The session token the tests expect once complete.xml has been read. It has to agree with that
// fixture, as does the session id 32768, which is also the token's second field.
const char* const kToken = "4F2A19C0DE@32768@7E1F@A0B1C2D3E4F5";

// Strips the line end so that the result can be put inside a JSON string. The exit status is not
// looked at; the tests that compare the value first assert that it has 36 characters.
std::string Uuidgen()
{
    std::string out;
    RunBounded("uuidgen", out, 10);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// Each test starts with no device values, no machine.json (the two
// locations point into a private folder) and a fixed client version.
class AggAuthDocuments : public ::testing::Test {
protected:
    void SetUp() override
    {
        XmlAggAuthWriter::SetMachineIdRootForTesting(m_root.path());
        PXUserAgent::SetLibraryVersionForTesting("5.1.2.42");
        // These values are static and would otherwise carry over from whichever test set them
        // last.
        AggAuth::SetPXIdexParameters({}, {});
    }
    // The three settings outlive the fixture object, because they belong to the classes and not to
    // one AggAuth or writer, so they are cleared here for the tests that follow.
    void TearDown() override
    {
        XmlAggAuthWriter::SetMachineIdRootForTesting("");
        PXUserAgent::SetLibraryVersionForTesting("");
        AggAuth::SetPXIdexParameters({}, {});
    }

    // The parent folders are created first, since writing a file does not make them.
    void WriteMachineJson(const char* location, const std::string& content)
    {
        const std::string path = m_root.path() + location;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteTextFile(path, content);
    }

    static void Reply(AggAuth& auth, const std::string& text)
    {
        XmlAggAuthMgr reply;
        // A failed ASSERT returns from this helper only. The calling test goes on, already marked
        // as failed, so the text is printed here to show which reply was refused.
        ASSERT_EQ(0, auth.processXML(text, reply, true)) << text;
    }

    // A dialogue that went through a login form to "complete", with a group
    // and a group URL for the init documents and the device values set.
    static void Prepare(AggAuth& auth, AGGAUTH_VERSION version)
    {
        // The order matters: the form brings the opaque element that later documents echo, and
        // complete.xml then adds the session token and id while leaving that opaque in place.
        Reply(auth, GatewayFixture("auth-request.xml"));
        Reply(auth, GatewayFixture("complete.xml"));
        auth.SetInitXMLParameters("Staff", "https://gw.example/staff");
        auth.SetAggAuthVersion(version);
        // Five device attributes and two MAC addresses. The addresses are given out of text order
        // and only the second is marked public, so that sorting and marking can both be seen in
        // the output.
        AggAuth::SetPXIdexParameters({{"platform-version", "14.2.1"},
                                      {"device-type", "MacBookPro18,3"},
                                      {"unique-id", "0123ABCD"},
                                      {"unique-id-global", "FEDC3210"},
                                      {"computer-name", "build-mac"}},
                                     {{"aa:bb:cc:00:11:22", false}, {"00:1c:42:aa:bb:cc", true}});
    }

    ScopedTempDir m_root;
};

// A mix that the builders treat differently. The group and the posture token leave the auth
// element and become elements beside it, and verify_password is left out of an auth-reply but kept
// in an auth-poll.
AggAuth::AnswerList LoginAnswers()
{
    return {{"username", "alice"},
            {"password", "pw-secret"},
            {"group_list", "Guests"},
            {"verify_password", "pw-secret"},
            {"posturon-token", "PT-1"}};
}

TEST_F(AggAuthDocuments, EveryBuilderInBothVersionsIsWellFormedWithItsElementsInOrder)
{
    // One builder with the child elements expected of its document. In the two arrays index 0 is
    // for version 1 and index 1 for version 2; a null auth entry skips that check, while an empty
    // one demands an auth element without children.
    struct Row {
        const char* builder;
        std::function<std::string(AggAuth&)> build;
        const char* type;
        const char* children[2]; // version 1, version 2
        const char* auth[2];     // children of "auth", when there is one
    };
    const std::vector<Row> rows = {
        {"init", [](AggAuth& a) { return Plain(a.CreateInitXMLusingCachedAggAuthVersion()); }, "init",
         {"version,device-id,opaque,group-select,group-access",
          "version,device-id,mac-address-list,opaque,group-select,group-access,capabilities"},
         {nullptr, nullptr}},
        {"certificate failure", [](AggAuth& a) { return Plain(a.CreateCertFailXML()); }, "init",
         {"version,device-id,opaque,client-cert-fail,group-select,group-access",
          "version,device-id,mac-address-list,opaque,client-cert-fail,group-select,group-access,capabilities"},
         {nullptr, nullptr}},
        {"auth-reply",
         [](AggAuth& a) {
             // The old content must be gone afterwards: text merely appended to it would fail the
             // check that the document begins with the XML declaration.
             AggAuth::Document out("stale");
             a.CreateAuthReplyXML(LoginAnswers(), out);
             return Plain(out);
         },
         "auth-reply",
         {"version,device-id,session-token,session-id,opaque,auth,posturon-token,group-select",
          "version,device-id,mac-address-list,session-token,session-id,opaque,auth,posturon-token,group-select"},
         {"username,password", "username,password"}},
        {"auth-reply with certificate chains",
         [](AggAuth& a) {
             CCertificateInfoTlv first, second;
             // The first chain went through the handshake and needs just its store, while the
             // second has to bring the certificate, format, signature and hash algorithm itself.
             first.SetCertStoreMultiCertAuth("1M");
             first.SetCertExchangedViaProtocol(true);
             second.SetCertStoreMultiCertAuth("1U");
             second.SetCertBase64("MIIB");
             second.SetCertFormat("pkcs7");
             second.SetCertAuthSignatureBase64("c2ln");
             second.SetCertAuthSignatureHashAlg("sha256");
             AggAuth::Document out;
             // The null between the two chains must be skipped, so three pointers give two
             // client-cert-chain elements in version 2. Version 1 writes none and leaves auth
             // empty.
             a.CreateAuthReplyXML({}, out, {&first, nullptr, &second});
             return Plain(out);
         },
         "auth-reply",
         {"version,device-id,session-token,session-id,opaque,auth",
          "version,device-id,mac-address-list,session-token,session-id,opaque,auth"},
         {"", "client-cert-chain,client-cert-chain"}},
        {"auth-poll",
         [](AggAuth& a) { return Plain(a.CreateAuthPollXML("c2Vzcw==", "aGFzaA==", "sha256", LoginAnswers())); },
         "auth-poll",
         {"version,device-id,session-token,session-id,opaque,auth,posturon-token,group-select",
          "version,device-id,mac-address-list,session-token,session-id,opaque,auth,posturon-token,group-select"},
         {"sso-session,sso-session-hash,sso-hash-method,username,password,verify_password",
          "sso-session,sso-session-hash,sso-hash-method,username,password,verify_password"}},
        {"logout", [](AggAuth& a) { return Plain(a.CreateLogoutXML("User requested.")); }, "logout",
         {"version,device-id,logout-reason,session-token,session-id,opaque",
          "version,device-id,mac-address-list,logout-reason,session-token,session-id,opaque"},
         {nullptr, nullptr}},
        {"second logout",
         [](AggAuth& a) {
             // The first logout uses up the session values and the opaque, which is why the second
             // one is expected to have nothing after its reason.
             a.CreateLogoutXML("first");
             return Plain(a.CreateLogoutXML("second"));
         },
         "logout", {"version,device-id,logout-reason", "version,device-id,mac-address-list,logout-reason"},
         {nullptr, nullptr}},
        {"config-request", [](AggAuth& a) { return Plain(a.CreateConfigRequestXML("tok", "sid")); },
         "config-request",
         {"version,device-id,session-token,session-id", "version,device-id,mac-address-list,session-token,session-id"},
         {nullptr, nullptr}},
        {"ack", [](AggAuth& a) { return Plain(a.CreateAckXML()); }, "ack",
         {"version,device-id", "version,device-id,mac-address-list"}, {nullptr, nullptr}},
    };
    TestLogFront front;
    // Without this file version 2 would write five device attributes, not the six counted below:
    // the five from Prepare and the machine id.
    WriteMachineJson(kFirstMachineJson, "{\"machineId\": \"" + Uuidgen() + "\"}");
    for (const Row& row : rows) {
        for (const AGGAUTH_VERSION version : {AGGAUTH_VERSION_1, AGGAUTH_VERSION_2}) {
            // Index into the two-element arrays of the row; the version number shown in the trace
            // is one higher.
            const int v = version == AGGAUTH_VERSION_2 ? 1 : 0;
            SCOPED_TRACE(std::string(row.builder) + " version " + std::to_string(v + 1));
            // A new dialogue for each pair of row and version, because builders such as init and
            // logout wipe state that the next one would need.
            AggAuth auth;
            Prepare(auth, version);
            const std::string text = row.build(auth);
            const LintedDocument document(text);
            ASSERT_EQ(0, document.Lint()) << text;
            // A position of 0 means the document starts with exactly this text, which also fixes
            // client as the first attribute of the root element.
            EXPECT_EQ(0u, text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config-auth client=\"vpn\""));
            EXPECT_EQ(row.type, document.XPath("string(/config-auth/@type)"));
            // The count tells a missing attribute from an empty one; the string taken in the next
            // line would be empty for both. Version 1 must not write the attribute.
            EXPECT_EQ(v == 1 ? "1" : "0", document.XPath("count(/config-auth/@aggregate-auth-version)"));
            EXPECT_EQ(v == 1 ? "2" : "", document.XPath("string(/config-auth/@aggregate-auth-version)"));
            EXPECT_EQ(row.children[v], document.ChildNames("/config-auth")) << text;
            if (row.auth[v] != nullptr) {
                EXPECT_EQ(row.auth[v], document.ChildNames("/config-auth/auth")) << text;
            }
            EXPECT_EQ("5.1.2.42", document.XPath("string(/config-auth/version[@who=\"vpn\"])"));
            EXPECT_EQ("mac-intel", document.XPath("string(/config-auth/device-id)"));
            // Version 1 has no device attributes. Version 2 has the five set by Prepare plus the
            // machine id from the file written above.
            EXPECT_EQ(v == 1 ? "6" : "0", document.XPath("count(/config-auth/device-id/@*)"));
            // Of the documents built here, the capabilities element belongs to the two of type
            // init, and there only in version 2. The order of its four methods is part of the
            // expectation.
            if (v == 1 && std::string(row.type) == "init") {
                EXPECT_EQ("multiple-cert,single-sign-on,single-sign-on-v2,single-sign-on-external-browser",
                          document.XPath("concat(/config-auth/capabilities/auth-method[1],\",\","
                                         "/config-auth/capabilities/auth-method[2],\",\","
                                         "/config-auth/capabilities/auth-method[3],\",\","
                                         "/config-auth/capabilities/auth-method[4])"));
            }
        }
    }
}

// Follows one AggAuth object through a series of builders, so each block depends on what the
// blocks before it left behind and cannot be moved on its own.
TEST_F(AggAuthDocuments, BuildersCarryTheDialogueStateForward)
{
    TestLogFront front;
    AggAuth auth;
    Prepare(auth, AGGAUTH_VERSION_1);
    AggAuth::Document out;

    // The completed session's values reach the next answer...
    auth.CreateAuthReplyXML({{"username", "alice"}}, out);
    EXPECT_EQ(kToken, LintedDocument(Plain(out)).XPath("string(/config-auth/session-token)"));
    EXPECT_EQ("32768", LintedDocument(Plain(out)).XPath("string(/config-auth/session-id)"));

    // ...the group answered becomes the next init's group; init wipes the session values.
    auth.CreateAuthReplyXML({{"group_list", "First"}, {"group_list", "Guests"}}, out);
    const LintedDocument init(Plain(auth.CreateInitXMLusingCachedAggAuthVersion()));
    EXPECT_EQ("Guests", init.XPath("string(/config-auth/group-select)"));
    EXPECT_EQ("https://gw.example/staff", init.XPath("string(/config-auth/group-access)"));
    // The init document just built has cleared these, although complete.xml had filled them in
    // before.
    EXPECT_EQ("", Plain(auth.getSessionToken()));
    EXPECT_EQ("", Plain(auth.getSessionId()));
    EXPECT_EQ("", auth.getAvailableVersion());
    auth.CreateAuthReplyXML({{"username", "alice"}}, out);
    const LintedDocument afterInit(Plain(out));
    // After an init the element is still written, but empty. The count and the string are both
    // needed, since an absent element would also give an empty string.
    EXPECT_EQ("1", afterInit.XPath("count(/config-auth/session-token)"));
    EXPECT_EQ("", afterInit.XPath("string(/config-auth/session-token)"));
    // An answer without a group empties it.
    EXPECT_EQ("<none>", LintedDocument(Plain(auth.CreateInitXMLusingCachedAggAuthVersion()))
                            .XPath("/config-auth/group-select"));

    // A logout after "complete" ends the session: a second one has neither
    // the session values nor the echoed opaque; the next answer echoes an
    // empty opaque.
    Reply(auth, GatewayFixture("auth-request.xml"));
    // Reads both fixtures again, because the init documents above cleared the session values that
    // the logout has to carry.
    Reply(auth, GatewayFixture("complete.xml"));
    const LintedDocument first(Plain(auth.CreateLogoutXML("User requested.")));
    EXPECT_EQ("User requested.", first.XPath("string(/config-auth/logout-reason)"));
    EXPECT_EQ(kToken, first.XPath("string(/config-auth/session-token)"));
    EXPECT_EQ("Staff", first.XPath("string(/config-auth/opaque[@is-for=\"sg\"]/tunnel-group)"));
    // The logout clears the session only after its own document has been built: the token is in
    // the first document and gone from the object here.
    EXPECT_EQ("", Plain(auth.getSessionToken()));
    const LintedDocument second(Plain(auth.CreateLogoutXML("again")));
    EXPECT_EQ("version,device-id,logout-reason", second.ChildNames("/config-auth"));
    auth.CreateAuthReplyXML({}, out);
    // Unlike a logout, an auth-reply writes the opaque element even when there is nothing to echo,
    // and then without attributes.
    EXPECT_NE(std::string::npos, Plain(out).find("\n<opaque></opaque>")) << Plain(out);

    // A configuration request brings its own session values, which a logout then carries.
    const LintedDocument request(Plain(auth.CreateConfigRequestXML("new-token", "new-id")));
    EXPECT_EQ("new-token", request.XPath("string(/config-auth/session-token)"));
    // The values passed to the request replace those of the dialogue, so the logout in the next
    // line sends new-token although no gateway reply ever contained it.
    EXPECT_EQ("new-id", Plain(auth.getSessionId()));
    EXPECT_EQ("new-token", LintedDocument(Plain(auth.CreateLogoutXML("x"))).XPath("string(/config-auth/session-token)"));
}

TEST_F(AggAuthDocuments, InitVersionComesFromTheGatewaysText)
{
    struct Row {
        const char* text;
        AGGAUTH_VERSION version;
    };
    // The gateway's text is compared as text and not as a number: only exactly 2 selects version
    // 2, while 02, 2 with a trailing blank, 3 and the empty text fall back to version 1.
    const Row rows[] = {{"2", AGGAUTH_VERSION_2}, {"1", AGGAUTH_VERSION_1}, {"02", AGGAUTH_VERSION_1},
                        {"", AGGAUTH_VERSION_1},  {"2 ", AGGAUTH_VERSION_1}, {"3", AGGAUTH_VERSION_1}};
    TestLogFront front;
    for (const Row& row : rows) {
        AggAuth auth;
        // Starts from the opposite version, so that the expected result cannot simply be the value
        // the object had before.
        auth.SetAggAuthVersion(row.version == AGGAUTH_VERSION_2 ? AGGAUTH_VERSION_1 : AGGAUTH_VERSION_2);
        const std::string text = Plain(auth.CreateInitXML(row.text));
        EXPECT_EQ(row.version, auth.GetAggAuthVersion()) << row.text;
        EXPECT_EQ(row.version == AGGAUTH_VERSION_2, text.find("aggregate-auth-version=\"2\"") != std::string::npos)
            << row.text;
        // Later documents keep that version.
        EXPECT_EQ(row.version == AGGAUTH_VERSION_2,
                  Plain(auth.CreateAckXML()).find("aggregate-auth-version=\"2\"") != std::string::npos);
    }
}

// The slash paths of every element of text in document order, as libxml2 reads it.
std::string ElementPaths(const std::string& text)
{
    // The parser fills the tree, which is then walked parent first. For a root with auth and
    // username inside, the result is config-auth;config-auth/auth;config-auth/auth/username; in
    // the same form that LoggedPaths returns.
    XmlHierarchicalMgr tree;
    XmlParser parser(&tree, false);
    if (parser.parseXml(text) != 0 || tree.getRoot() == nullptr)
        return "<unparsed>";
    std::string paths;
    // Held in a std::function because the lambda has to call itself for the child elements, which
    // a lambda stored in an auto variable cannot do by name.
    const std::function<void(const XmlHierarchicalElement&, const std::string&)> walk =
        [&](const XmlHierarchicalElement& element, const std::string& prefix) {
            const std::string path = prefix + element.getElementName();
            paths += path + ";";
            for (const XmlHierarchicalElement* child : element.getChildElements())
                walk(*child, path + "/");
        };
    walk(*tree.getRoot(), "");
    return paths;
}

// The same as gateway-sim logged them for one request: the "path" items of its "xml" record.
std::string LoggedPaths(const std::string& line)
{
    // The search starts at the xml item because the request has a path item of its own, the URL
    // path, which must not be counted as an element.
    const size_t xml = line.find("\"xml\":{");
    if (xml == std::string::npos)
        return "<no xml>";
    std::string paths;
    const std::string key = "\"path\":\"";
    // Collects the paths in the order they were logged and ends each with a semicolon, so that the
    // result can be compared directly with ElementPaths.
    for (size_t at = line.find(key, xml); at != std::string::npos; at = line.find(key, at + 1)) {
        const size_t start = at + key.size();
        paths += line.substr(start, line.find('"', start) - start) + ";";
    }
    return paths;
}

TEST_F(AggAuthDocuments, GatewaySimReadsEveryDocumentAsBuilt)
{
    TestLogFront front;
    WriteMachineJson(kFirstMachineJson, "{\"machineId\": \"" + Uuidgen() + "\"}");
    struct Document {
        std::string what;
        std::string type;
        std::string text;
    };
    // The position in this vector is also the number in the request's URL. Each version adds eight
    // documents, so version 2 begins at 8 and its auth-reply, the third, is number 10, the one
    // whose values are checked at the end.
    std::vector<Document> documents;
    for (const AGGAUTH_VERSION version : {AGGAUTH_VERSION_1, AGGAUTH_VERSION_2}) {
        const std::string v = version == AGGAUTH_VERSION_2 ? " v2" : " v1";
        AggAuth auth;
        Prepare(auth, version);
        // An echoed opaque whose attribute and text need escaping.
        Reply(auth, "<config-auth type=\"auth-request\"><opaque is-for=\"sg\" note=\"a&quot;b&lt;c\">"
                    "<tunnel-group>T&amp;G</tunnel-group></opaque><auth id=\"main\"/></config-auth>");
        // Built while the special opaque has just been read. The two init documents come before
        // complete.xml, because an init clears the session values that the following documents
        // should carry.
        documents.push_back({"init" + v, "init", Plain(auth.CreateInitXMLusingCachedAggAuthVersion())});
        documents.push_back({"certificate failure" + v, "init", Plain(auth.CreateCertFailXML())});
        Reply(auth, GatewayFixture("complete.xml"));
        CCertificateInfoTlv chain;
        chain.SetCertStoreMultiCertAuth("1U");
        chain.SetCertBase64("MIIB");
        chain.SetCertFormat("pkcs7");
        chain.SetCertAuthSignatureBase64("c2ln");
        chain.SetCertAuthSignatureHashAlg("sha256");
        AggAuth::Document reply;
        AggAuth::AnswerList answers = LoginAnswers();
        // Holds both the CDATA end mark and a less-than sign. As an auth-reply writes an answer as
        // a password element, the gateway must read back exactly this text there.
        answers.emplace_back("answer", "x]]>y<z");
        auth.CreateAuthReplyXML(answers, reply, {&chain});
        documents.push_back({"auth-reply" + v, "auth-reply", Plain(reply)});
        documents.push_back({"auth-poll" + v, "auth-poll", Plain(auth.CreateAuthPollXML("s", "h", "sha256", answers))});
        documents.push_back({"logout" + v, "logout", Plain(auth.CreateLogoutXML("User requested."))});
        documents.push_back({"second logout" + v, "logout", Plain(auth.CreateLogoutXML("again"))});
        documents.push_back({"config-request" + v, "config-request", Plain(auth.CreateConfigRequestXML("t", "i"))});
        documents.push_back({"ack" + v, "ack", Plain(auth.CreateAckXML())});
    }

    ScopedTempDir folder;
    GatewaySimProcess sim(folder);
    ASSERT_TRUE(sim.Start()) << sim.Errors();
    const std::string port = std::to_string(sim.Port());
    // One curl command sends the documents one after another, with --next giving each request its
    // own set of options. --resolve points the name gw.test at the loopback address, so the
    // certificate can be checked against that name, and --data-binary keeps the line feeds that
    // plain --data would strip from a file.
    std::string command = "curl";
    for (size_t i = 0; i < documents.size(); ++i) {
        const std::string file = folder / ("document" + std::to_string(i) + ".xml");
        WriteTextFile(file, documents[i].text);
        command += std::string(i > 0 ? " --next" : "") + " -sS -o /dev/null --max-time 20 --cacert '" +
                   sim.CaPath() + "' --resolve gw.test:" + port +
                   ":127.0.0.1 -H 'X-Aggregate-Auth: 1' -H 'Content-Type: text/xml' --data-binary @'" + file +
                   "' https://gw.test:" + port + "/document/" + std::to_string(i);
    }
    std::string output;
    ASSERT_EQ(0, RunBounded(command, output, 60)) << output;
    // curl may be done before the log has been read, so this waits until there is a request record
    // for every document.
    ASSERT_TRUE(sim.WaitForLogLines({GatewaySimProcess::Event("request")}, documents.size())) << sim.Errors();

    for (size_t i = 0; i < documents.size(); ++i) {
        const Document& document = documents[i];
        // The closing quote and comma after the number keep document 1 from also matching
        // documents 10 to 15.
        const std::vector<std::string> lines = sim.LogLines(
            {GatewaySimProcess::Event("request"), "\"path\":\"/document/" + std::to_string(i) + "\","});
        ASSERT_EQ(1u, lines.size()) << document.what;
        EXPECT_NE(std::string::npos,
                  lines[0].find("\"xml\":{\"root\":\"config-auth\",\"type\":\"" + document.type + "\",\"elements\":["))
            << document.what << "\n" << lines[0];
        const std::string paths = ElementPaths(document.text);
        EXPECT_NE("<unparsed>", paths) << document.what;
        // Two independent parsers must see the same elements in the same order: the one here and
        // the one behind the gateway's log.
        EXPECT_EQ(paths, LoggedPaths(lines[0])) << document.what;
    }
    // Values as Python reads them: the escaped attribute, CDATA split around "]]>".
    const std::string reply = sim.LogLines({GatewaySimProcess::Event("request"), "\"path\":\"/document/10\","})[0];
    // The quote in the attribute was sent as an entity, read back as a plain quote and then
    // escaped once more by the JSON of the log record.
    EXPECT_NE(std::string::npos, reply.find("\"attrs\":{\"is-for\":\"sg\",\"note\":\"a\\\"b<c\"}")) << reply;
    EXPECT_NE(std::string::npos, reply.find("{\"path\":\"config-auth/opaque/tunnel-group\",\"text\":\"T&G\"}"));
    EXPECT_NE(std::string::npos, reply.find("{\"path\":\"config-auth/auth/password\",\"text\":\"x]]>y<z\"}"));
    EXPECT_NE(std::string::npos, reply.find("{\"path\":\"config-auth/auth/client-cert-chain/client-cert\","
                                            "\"attrs\":{\"cert-format\":\"pkcs7\"},\"text\":\"MIIB\"}"));
    EXPECT_EQ(0, sim.Stop());
}

// Compares whole documents byte for byte, so a change in line feeds, attribute order or quoting
// shows up even where the parsed content stays the same.
TEST_F(AggAuthDocuments, GoldenBytesOfLineFeedsAndCdata)
{
    TestLogFront front;
    AggAuth auth;
    Reply(auth, "<config-auth type=\"auth-request\"><opaque is-for=\"sg\"><tunnel-group>T</tunnel-group>"
                "</opaque><auth id=\"main\"/></config-auth>");
    AggAuth::Document out;
    // The answers cover the quoting rule. A less-than sign or ampersand puts the text into CDATA,
    // and so does the CDATA end mark alone, as in the group; a lone greater-than sign stays plain.
    // Where the end mark occurs, the section is split after the two brackets, so that neither part
    // contains it.
    auth.CreateAuthReplyXML({{"username", "a<b&c"}, {"password", "x]]>y<z"}, {"answer", "plain > text"},
                             {"group_list", "G]]>H"}},
                            out);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<config-auth client=\"vpn\" type=\"auth-reply\">\n"
              "<version who=\"vpn\">5.1.2.42</version>\n"
              "<device-id>mac-intel</device-id>\n"
              "<session-token></session-token>\n"
              "<session-id></session-id>\n"
              "<opaque is-for=\"sg\">\n"
              "<tunnel-group>T</tunnel-group></opaque>\n"
              "<auth>\n"
              "<username><![CDATA[a<b&c]]></username>\n"
              "<password><![CDATA[x]]]]><![CDATA[>y<z]]></password>\n"
              "<password>plain > text</password></auth>\n"
              "<group-select><![CDATA[G]]]]><![CDATA[>H]]></group-select>\n"
              "</config-auth>\n",
              Plain(out));
    const LintedDocument document(Plain(out));
    ASSERT_EQ(0, document.Lint());
    // A reader joins the split sections again, so the value has to come back as it was given.
    EXPECT_EQ("x]]>y<z", document.XPath("string(/config-auth/auth/password[1])"));
    EXPECT_EQ("G]]>H", document.XPath("string(/config-auth/group-select)"));

    // Version 2: device attributes (escaped), machine id, MAC list, capabilities.
    WriteMachineJson(kFirstMachineJson, "{\"machineId\": \"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"}");
    // The computer name contains all five characters that have predefined XML entities. In an
    // attribute they must be written as entities, since CDATA is not possible there. The MAC
    // addresses are given in reverse order and come out sorted.
    AggAuth::SetPXIdexParameters({{"platform-version", "14.2"}, {"computer-name", "Bob's \"Mac\" <1> & co"}},
                                 {{"b0:00:00:00:00:01", true}, {"a0:00:00:00:00:02", false}});
    // A new object that has read no reply, which is why this init has neither an opaque nor a
    // group element.
    AggAuth fresh;
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<config-auth client=\"vpn\" type=\"init\" aggregate-auth-version=\"2\">\n"
              "<version who=\"vpn\">5.1.2.42</version>\n"
              "<device-id platform-version=\"14.2\" computer-name=\"Bob&apos;s &quot;Mac&quot; &lt;1&gt; &amp; co\" "
              "zov-machine-id=\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\">mac-intel</device-id>\n"
              "<mac-address-list>\n"
              "<mac-address>a0:00:00:00:00:02</mac-address>\n"
              "<mac-address public-interface=\"true\">b0:00:00:00:00:01</mac-address></mac-address-list>\n"
              "<capabilities>\n"
              "<auth-method>multiple-cert</auth-method>\n"
              "<auth-method>single-sign-on</auth-method>\n"
              "<auth-method>single-sign-on-v2</auth-method>\n"
              "<auth-method>single-sign-on-external-browser</auth-method></capabilities>\n"
              "</config-auth>\n",
              Plain(fresh.CreateInitXML(AGGAUTH_VERSION_2)));
}

TEST_F(AggAuthDocuments, AnEchoedOpaqueCannotChangeTheDocumentsShape)
{
    TestLogFront front;
    AggAuth auth;
    // The gateway's own escaped values, once decoded, contain quotes, tags and an end tag for
    // inner. If they were written back without escaping again, x would close the opaque tag and
    // add an element named injected.
    Reply(auth, "<config-auth type=\"auth-request\"><opaque is-for=\"sg\" note=\"a&quot;b&lt;c&gt;\" "
                "x=\"&quot;&gt;&lt;injected/&gt;\"><inner k='q\"&lt;'>t&amp;u&lt;/inner&gt;</inner></opaque>"
                "</config-auth>");
    // The list is built from left to right. The logout stands last because it can clear the opaque
    // that the other two documents have to echo.
    for (const std::string& text : {Plain(auth.CreateInitXML(AGGAUTH_VERSION_1)), Plain(auth.CreateCertFailXML()),
                                    Plain(auth.CreateLogoutXML("bye"))}) {
        const LintedDocument document(text);
        ASSERT_EQ(0, document.Lint()) << text;
        EXPECT_EQ("a\"b<c>", document.XPath("string(/config-auth/opaque/@note)")) << text;
        EXPECT_EQ("\"><injected/>", document.XPath("string(/config-auth/opaque/@x)")) << text;
        EXPECT_EQ("q\"<", document.XPath("string(/config-auth/opaque/inner/@k)")) << text;
        EXPECT_EQ("t&u</inner>", document.XPath("string(/config-auth/opaque/inner)")) << text;
        // The text of the tag may appear in a value but not as an element anywhere in the
        // document.
        EXPECT_EQ("0", document.XPath("count(//injected)")) << text;
        // The opaque still has inner as its single child, so the decoded end tag in inner's text
        // has not opened the way for another one.
        EXPECT_EQ("1", document.XPath("count(/config-auth/opaque/*)")) << text;
    }
}

TEST_F(AggAuthDocuments, AnswersAreWrittenUnderTheirWireNames)
{
    ScopedLogCapture log;
    TestLogFront front;
    AggAuth auth;
    Prepare(auth, AGGAUTH_VERSION_1);
    // Covers every kind of name: those sent as password, the limits and repeats used only for
    // checking, names sent unchanged, the two that leave auth, and at the end three that are not
    // valid element names.
    const AggAuth::AnswerList answers = {
        {"username", "u"},         {"password", "p1"},           {"new_password", "p2"},
        {"whichpin", "p3"},        {"syspin", "p4"},             {"pin", "p5"},
        {"answer", "p6"},          {"password_min", "8"},        {"password_days", "3"},
        {"verify_password", "p2"}, {"verify_pin", "p5"},         {"pin_type", "0"},
        {"pin_max", "8"},          {"pin_min", "4"},             {"net_access", "x"},
        {"secondary_username", "su"}, {"secondary_password", "sp"}, {"custom-field.1", "c"},
        {"group_list", "g"},       {"posturon-token", "t"},      {"bad name", "v1"},
        {"1st", "v2"},             {"a><b", "v3"},
    };
    AggAuth::Document out;
    auth.CreateAuthReplyXML(answers, out);
    const LintedDocument document(Plain(out));
    ASSERT_EQ(0, document.Lint()) << Plain(out);
    // Six answers, from password to answer, become password elements. The verify, limit and type
    // fields and net_access are missing, as are the three invalid names; the secondary and custom
    // fields keep their own names.
    EXPECT_EQ("username,password,password,password,password,password,password,secondary_username,"
              "secondary_password,custom-field.1",
              document.ChildNames("/config-auth/auth"));
    // The position of a password element is the only thing that tells the six apart, so they have
    // to stay in the order the answers were given.
    EXPECT_EQ("p1p2p3p4p5p6", document.XPath("concat(/config-auth/auth/password[1],/config-auth/auth/password[2],"
                                             "/config-auth/auth/password[3],/config-auth/auth/password[4],"
                                             "/config-auth/auth/password[5],/config-auth/auth/password[6])"));
    EXPECT_EQ("t", document.XPath("string(/config-auth/posturon-token)"));
    EXPECT_EQ("g", document.XPath("string(/config-auth/group-select)"));
    EXPECT_TRUE(log->Contains("Dropping an answer whose name is not a valid element name: a><b"));

    // The poll writes every answer under its own name, the client's own
    // fields included, but never the group or the posture token.
    const LintedDocument poll(Plain(auth.CreateAuthPollXML("s", "h", "sha256", answers)));
    ASSERT_EQ(0, poll.Lint());
    // The expected list ends with the sixteenth name, pin_max; the total in the check below
    // accounts for the remaining elements.
    EXPECT_EQ("sso-session,sso-session-hash,sso-hash-method,username,password,new_password,whichpin,syspin,pin,"
              "answer,password_min,password_days,verify_password,verify_pin,pin_type,pin_max",
              poll.ChildNames("/config-auth/auth"));
    // Three sso elements and 18 of the 23 answers. The other five are the group, the posture token
    // and the three names that are not valid element names.
    EXPECT_EQ("21", poll.XPath("count(/config-auth/auth/*)"));
    EXPECT_EQ("0", poll.XPath("count(/config-auth/auth/group_list|/config-auth/auth/posturon-token)"));
}

TEST_F(AggAuthDocuments, CertificateChainsNeedEveryItem)
{
    // One certificate record and what should become of it. The chain text is joined from store,
    // format, certificate, hash algorithm, signature and the number of sent-via-protocol marks, in
    // that order.
    struct Row {
        const char* what;
        std::function<void(CCertificateInfoTlv&)> fill;
        const char* chain; // "" when skipped
        const char* logged;
    };
    // Sets every item a chain needs when the certificate was not sent in the handshake; the rows
    // that expect a skipped chain leave something out.
    const auto full = [](CCertificateInfoTlv& i) {
        i.SetCertStoreMultiCertAuth("1U");
        i.SetCertBase64("MIIB");
        i.SetCertFormat("pkcs7");
        i.SetCertAuthSignatureBase64("c2ln");
        i.SetCertAuthSignatureHashAlg("sha512");
    };
    const std::vector<Row> rows = {
        {"all five items", full, "1U|pkcs7|MIIB|sha512|c2ln|0", nullptr},
        {"sent in the handshake",
         [](CCertificateInfoTlv& i) {
             // With the handshake flag the store alone is enough, and the certificate and
             // signature fields of the expected text stay empty.
             i.SetCertStoreMultiCertAuth("1M");
             i.SetCertExchangedViaProtocol(true);
         },
         "1M|||||1", nullptr},
        {"not sent in the handshake",
         [&](CCertificateInfoTlv& i) {
             full(i);
             // Setting the flag to false must act the same as never setting it: the chain is
             // written with all its items and without the mark.
             i.SetCertExchangedViaProtocol(false);
         },
         "1U|pkcs7|MIIB|sha512|c2ln|0", nullptr},
        {"handshake without store", [](CCertificateInfoTlv& i) { i.SetCertExchangedViaProtocol(true); }, "",
         "cert-store attribute is required for the client-cert-chain."},
        {"no store",
         [](CCertificateInfoTlv& i) {
             i.SetCertBase64("MIIB");
             i.SetCertFormat("pkcs7");
             i.SetCertAuthSignatureBase64("c2ln");
             i.SetCertAuthSignatureHashAlg("sha512");
         },
         "", "cert-store attribute is required for the client-cert-chain."},
        {"no certificate",
         [](CCertificateInfoTlv& i) {
             // The signature and the hash algorithm are missing here too, yet the record looked
             // for is the one about the certificate.
             i.SetCertStoreMultiCertAuth("1U");
             i.SetCertFormat("pkcs7");
         },
         "", "client-cert is required for the client-cert-chain"},
        {"no format",
         [](CCertificateInfoTlv& i) {
             i.SetCertStoreMultiCertAuth("1U");
             i.SetCertBase64("MIIB");
         },
         "", "cert-format attribute is required for the client-cert"},
        {"no signature",
         [](CCertificateInfoTlv& i) {
             i.SetCertStoreMultiCertAuth("1U");
             i.SetCertBase64("MIIB");
             i.SetCertFormat("pkcs7");
             i.SetCertAuthSignatureHashAlg("sha512");
         },
         "", "client-cert-auth-signature is required for the client-cert-chain"},
        {"no hash algorithm",
         [](CCertificateInfoTlv& i) {
             i.SetCertStoreMultiCertAuth("1U");
             i.SetCertBase64("MIIB");
             i.SetCertFormat("pkcs7");
             i.SetCertAuthSignatureBase64("c2ln");
         },
         "", "hash-algorithm-chosen attribute is required for the client-cert-auth-signature"},
    };
    // Joins the parts with bars, so that a value in the wrong place or a missing one shows up. For
    // a handshake chain this gives 1M followed by five bars and 1.
    const std::string chainExpr = "concat(/config-auth/auth/client-cert-chain/@cert-store,\"|\","
                                  "/config-auth/auth/client-cert-chain/client-cert/@cert-format,\"|\","
                                  "/config-auth/auth/client-cert-chain/client-cert,\"|\","
                                  "/config-auth/auth/client-cert-chain/client-cert-auth-signature/"
                                  "@hash-algorithm-chosen,\"|\","
                                  "/config-auth/auth/client-cert-chain/client-cert-auth-signature,\"|\","
                                  "count(/config-auth/auth/client-cert-chain/client-cert-sent-via-protocol))";
    for (const Row& row : rows) {
        ScopedLogCapture log;
        TestLogFront front;
        CCertificateInfoTlv info;
        row.fill(info);
        AggAuth auth;
        // Chains are written in version 2 only, and this object has read no reply, so the version
        // has to be set by hand.
        auth.SetAggAuthVersion(AGGAUTH_VERSION_2);
        AggAuth::Document out;
        auth.CreateAuthReplyXML({{"username", "u"}}, out, {&info});
        const LintedDocument document(Plain(out));
        ASSERT_EQ(0, document.Lint()) << row.what;
        if (*row.chain != '\0') {
            EXPECT_EQ(row.chain, document.XPath(chainExpr)) << row.what;
            EXPECT_EQ("username,client-cert-chain", document.ChildNames("/config-auth/auth")) << row.what;
        } else {
            // An incomplete chain is left out by itself; the rest of the answer is still written
            // and the document stays well formed.
            EXPECT_EQ("username", document.ChildNames("/config-auth/auth")) << row.what;
        }
        if (row.logged != nullptr) {
            EXPECT_TRUE(log->Contains(row.logged)) << row.what;
        }

        // Version 1 writes no chains at all.
        auth.SetAggAuthVersion(AGGAUTH_VERSION_1);
        auth.CreateAuthReplyXML({{"username", "u"}}, out, {&info});
        // Uses the same certificate record as before, so the version is the only difference
        // between the two documents.
        EXPECT_EQ("username", LintedDocument(Plain(out)).ChildNames("/config-auth/auth")) << row.what;
    }
}

TEST_F(AggAuthDocuments, DeviceIdentityComesFromTheAgentAndTheMachineJson)
{
    TestLogFront front;
    AggAuth auth;
    Prepare(auth, AGGAUTH_VERSION_2);
    const std::string uuid = Uuidgen();
    // A missing uuidgen would otherwise show up further down as a puzzling mismatch of machine
    // ids.
    ASSERT_EQ(36u, uuid.size()) << "uuidgen (package uuid-runtime) is needed";
    // The number before the key and the array after it check that other content of the file does
    // not disturb the lookup.
    WriteMachineJson(kFirstMachineJson, "{\"version\": 3, \"machineId\": \"" + uuid + "\", \"extra\": [1, 2]}");
    const LintedDocument document(Plain(auth.CreateAckXML()));
    std::string names = "concat(";
    // Builds one XPath expression that joins the names of attributes 1 to 6 with commas, so the
    // check covers their order and not just their presence.
    for (int i = 1; i <= 6; ++i)
        names += std::string(i > 1 ? ",\",\"," : "") + "name(/config-auth/device-id/@*[" + std::to_string(i) + "])";
    EXPECT_EQ("platform-version,device-type,unique-id,unique-id-global,computer-name,zov-machine-id",
              document.XPath(names + ")"));
    EXPECT_EQ("14.2.1|MacBookPro18,3|0123ABCD|FEDC3210|build-mac|" + uuid,
              document.XPath("concat(/config-auth/device-id/@platform-version,\"|\",/config-auth/device-id/@device-type,"
                             "\"|\",/config-auth/device-id/@unique-id,\"|\",/config-auth/device-id/@unique-id-global,"
                             "\"|\",/config-auth/device-id/@computer-name,\"|\",/config-auth/device-id/@zov-machine-id)"));
    // MAC addresses in text order, the public one marked.
    EXPECT_EQ("00:1c:42:aa:bb:cc|true|aa:bb:cc:00:11:22|",
              document.XPath("concat(/config-auth/mac-address-list/mac-address[1],\"|\","
                             "/config-auth/mac-address-list/mac-address[1]/@public-interface,\"|\","
                             "/config-auth/mac-address-list/mac-address[2],\"|\","
                             "/config-auth/mac-address-list/mac-address[2]/@public-interface)"));

    // Version 1 carries none of it; version 2 without MAC addresses has no list.
    auth.SetAggAuthVersion(AGGAUTH_VERSION_1);
    const LintedDocument v1(Plain(auth.CreateAckXML()));
    EXPECT_EQ("0", v1.XPath("count(/config-auth/device-id/@*)"));
    EXPECT_EQ("version,device-id", v1.ChildNames("/config-auth"));
    // Clears the device values but not machine.json, so the machine id is the one attribute that
    // should still be there in version 2.
    AggAuth::SetPXIdexParameters({}, {});
    auth.SetAggAuthVersion(AGGAUTH_VERSION_2);
    const LintedDocument bare(Plain(auth.CreateAckXML()));
    // An empty address list must leave out the whole mac-address-list element instead of writing
    // it without content.
    EXPECT_EQ("version,device-id", bare.ChildNames("/config-auth"));
    EXPECT_EQ(uuid, bare.XPath("string(/config-auth/device-id/@zov-machine-id)"));
}

TEST_F(AggAuthDocuments, MachineIdIsReadOnlyFromAUsableFile)
{
    // The files to place and the id expected from them. UUID in a text stands for the generated
    // value and is filled in by expand; an empty id means that the lookup fails and no attribute
    // is written.
    struct Row {
        const char* what;
        const char* first;  // content of the first location, null for none
        const char* second; // content of the second location, null for none
        const char* id;     // "" when no attribute is written
        const char* logged;
    };
    const Row rows[] = {
        {"first file", "{\"machineId\": \"UUID\"}", "{\"machineId\": \"0b5e8ad2-94c4-4d44-bb16-03a1b2c3d4e5\"}",
         "UUID", nullptr},
        {"only the second file", nullptr, "{\"machineId\": \"UUID\"}", "UUID", nullptr},
        {"the second file when the first is a folder", "<dir>", "{\"machineId\": \"UUID\"}", "UUID", nullptr},
        {"braces", "{\"machineId\": \"{UUID}\"}", nullptr, "{UUID}", nullptr},
        {"nil UUID", "{\"machineId\": \"00000000-0000-0000-0000-000000000000\"}", nullptr, "",
         "Not a valid UUID retrieved from Vistrel."},
        {"not a UUID", "{\"machineId\": \"machine-7\"}", nullptr, "", "Invalid Vistrel UUID string 'machine-7'"},
        {"bad JSON", "{\"machineId\": ", nullptr, "", "Failed to parse Vistrel machine JSON"},
        {"missing key", "{\"machine_id\": \"UUID\"}", nullptr, "", "Failed to parse Vistrel machine JSON"},
        {"key not at the top", "{\"agent\": {\"machineId\": \"UUID\"}}", nullptr, "",
         "Failed to parse Vistrel machine JSON"},
        {"neither file", nullptr, nullptr, "", "Vistrel machine ID not found"},
        {"a bad first file is not passed over", "[]", "{\"machineId\": \"UUID\"}", "",
         "Failed to parse Vistrel machine JSON"},
    };
    const std::string uuid = Uuidgen();
    ASSERT_EQ(36u, uuid.size());
    // Replaces each occurrence of the word UUID. The loop ends because a generated id has only
    // hexadecimal digits and hyphens and so never contains the word again.
    const auto expand = [&uuid](std::string text) {
        for (size_t at; (at = text.find("UUID")) != std::string::npos;)
            text.replace(at, 4, uuid);
        return text;
    };
    for (const Row& row : rows) {
        ScopedLogCapture log;
        TestLogFront front;
        ScopedTempDir root;
        // Takes the place of the fixture's root with a new folder for every row, so that no file
        // from an earlier row can be found.
        XmlAggAuthWriter::SetMachineIdRootForTesting(root.path());
        // A null content places nothing, and the dir marker makes a folder where the file should
        // be, which has to be passed over in favour of the second location.
        const auto place = [&](const char* location, const char* content) {
            if (content == nullptr)
                return;
            const std::string path = root.path() + location;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            if (std::string(content) == "<dir>")
                std::filesystem::create_directories(path);
            else
                WriteTextFile(path, expand(content));
        };
        place(kFirstMachineJson, row.first);
        place(kSecondMachineJson, row.second);

        XmlAggAuthWriter writer;
        // Starts with a value that must be overwritten, so that a failed lookup is seen to empty
        // the caller's string and not leave it alone.
        std::string id = "stale";
        const long rc = writer.identifyZovMachineId(id);
        EXPECT_EQ(expand(row.id), id) << row.what;
        // A failure gives the same code whether the file is missing, broken or holds an unusable
        // id; the log record is what tells these apart.
        EXPECT_EQ(*row.id != '\0' ? 0 : GLOBAL_ERROR_UNEXPECTED, rc) << row.what;
        if (row.logged != nullptr) {
            EXPECT_TRUE(log->Contains(row.logged)) << row.what << "\n" << log->All();
        }

        // The document leaves the attribute out when there is no id.
        AggAuth auth;
        const LintedDocument document(Plain(auth.CreateInitXML(AGGAUTH_VERSION_2)));
        ASSERT_EQ(0, document.Lint()) << row.what;
        // For a failed lookup the attribute node itself is queried, which gives the helper's
        // marker for no match. Its string value would be empty both for a missing and for an empty
        // attribute.
        EXPECT_EQ(*row.id != '\0' ? expand(row.id) : "<none>",
                  *row.id != '\0' ? document.XPath("string(/config-auth/device-id/@zov-machine-id)")
                                  : document.XPath("/config-auth/device-id/@zov-machine-id"))
            << row.what;
    }
}

TEST_F(AggAuthDocuments, TheClientVersionIsTheBuildsVersion)
{
    // Takes back the fixed version from SetUp, so that the document shows the one the library was
    // built with.
    PXUserAgent::SetLibraryVersionForTesting("");
    AggAuth auth;
    const LintedDocument document(Plain(auth.CreateAckXML()));
    EXPECT_EQ(HVX_LIBRARY_VERSION, document.XPath("string(/config-auth/version[@who=\"vpn\"])"));
    EXPECT_EQ("3", document.XPath("string-length(translate(string(/config-auth/version),\"0123456789\",\"\"))"));
}

// The form's name decides which rules apply: password_new and password_expiring check the new
// password, userpin checks the pin, and main or no form at all checks nothing. For pins, a
// pin_type of 0 or none allows digits, 1 adds unaccented letters, and 2 lets the hyphen through as
// well.
TEST(AggAuthCredentials, NewPasswordsAndPinsFollowTheFormsRules)
{
    struct Row {
        const char* form;
        AggAuth::AnswerList answers;
        long code;
    };
    // Limits are read from the start of the text: 8x counts as 8, so seven characters are too
    // short, and none sets no minimum. A missing or empty pin_max means no upper limit, but abc
    // makes even four digits too long. A pin_min too large for an integer still acts as a limit
    // and does not wrap to a small one.
    const std::vector<Row> rows = {
        {"password_new", {{"new_password", "abcdefgh"}, {"verify_password", "abcdefgh"}, {"password_min", "8"}}, 0},
        {"password_new", {{"new_password", "abcdefg"}, {"verify_password", "abcdefg"}, {"password_min", "8x"}},
         AGGAUTH_ERROR_PASSWORD_TOO_SHORT},
        {"password_new", {{"new_password", "a"}, {"verify_password", "b"}}, AGGAUTH_ERROR_PASSWORD_MISMATCH},
        {"password_new", {{"new_password", "same"}, {"verify_password", "Same"}}, AGGAUTH_ERROR_PASSWORD_MISMATCH},
        {"password_new", {}, 0},
        {"password_new", {{"new_password", "x"}, {"verify_password", "x"}, {"password_min", "none"}}, 0},
        // The last answer of a name counts.
        {"password_new", {{"new_password", "a"}, {"verify_password", "b"}, {"verify_password", "a"}}, 0},
        {"password_expiring", {{"new_password", ""}, {"verify_password", ""}, {"password_min", "8"}}, 0},
        {"password_expiring", {{"verify_password", "x"}}, AGGAUTH_ERROR_PASSWORD_MISMATCH},
        {"password_expiring", {{"new_password", "abc"}, {"verify_password", "abc"}, {"password_min", "4"}},
         AGGAUTH_ERROR_PASSWORD_TOO_SHORT},
        {"userpin", {{"pin", "1234"}, {"verify_pin", "1234"}, {"pin_min", "4"}, {"pin_max", "8"}}, 0},
        {"userpin", {{"pin", "1234"}, {"verify_pin", "1243"}}, AGGAUTH_ERROR_PIN_MISMATCH},
        {"userpin", {{"pin", "123"}, {"verify_pin", "123"}, {"pin_min", "4"}}, AGGAUTH_ERROR_PIN_TOO_SHORT},
        {"userpin", {{"pin", "123456789"}, {"verify_pin", "123456789"}, {"pin_max", "8"}}, AGGAUTH_ERROR_PIN_TOO_LONG},
        // No upper limit given: none applies.
        {"userpin", {{"pin", "123456789012"}, {"verify_pin", "123456789012"}}, 0},
        {"userpin", {{"pin", "1234"}, {"verify_pin", "1234"}, {"pin_max", ""}}, 0},
        {"userpin", {{"pin", "1234"}, {"verify_pin", "1234"}, {"pin_max", "abc"}}, AGGAUTH_ERROR_PIN_TOO_LONG},
        {"userpin", {{"pin", "12a4"}, {"verify_pin", "12a4"}}, AGGAUTH_ERROR_PIN_INVALID_CHARACTERS},
        {"userpin", {{"pin", "12a4"}, {"verify_pin", "12a4"}, {"pin_type", "0"}}, AGGAUTH_ERROR_PIN_INVALID_CHARACTERS},
        {"userpin", {{"pin", "12a4"}, {"verify_pin", "12a4"}, {"pin_type", "1"}}, 0},
        {"userpin", {{"pin", "12-4"}, {"verify_pin", "12-4"}, {"pin_type", "1"}}, AGGAUTH_ERROR_PIN_INVALID_CHARACTERS},
        {"userpin", {{"pin", "12\xC3\xA9" "4"}, {"verify_pin", "12\xC3\xA9" "4"}, {"pin_type", "1"}},
         AGGAUTH_ERROR_PIN_INVALID_CHARACTERS},
        {"userpin", {{"pin", "12-4"}, {"verify_pin", "12-4"}, {"pin_type", "2"}}, 0},
        {"userpin", {{"pin", "1234"}, {"verify_pin", "1234"}, {"pin_min", "99999999999999999999999"}},
         AGGAUTH_ERROR_PIN_TOO_SHORT},
        {"main", {{"new_password", "a"}, {"verify_password", "b"}}, 0},
        {"", {{"pin", "a"}, {"verify_pin", "b"}}, 0},
    };
    // The beginning of the log record that belongs to each error code. A row with a code not
    // listed here would make at() throw below.
    const std::map<long, const char*> messages = {
        {AGGAUTH_ERROR_PASSWORD_MISMATCH, "Passwords do not match."},
        {AGGAUTH_ERROR_PASSWORD_TOO_SHORT, "The new password is too short"},
        {AGGAUTH_ERROR_PIN_MISMATCH, "Pins do not match."},
        {AGGAUTH_ERROR_PIN_TOO_SHORT, "The new pin is too short"},
        {AGGAUTH_ERROR_PIN_TOO_LONG, "The new pin is too long"},
        {AGGAUTH_ERROR_PIN_INVALID_CHARACTERS, "The pin can contain"},
    };
    int index = 0;
    for (const Row& row : rows) {
        ScopedLogCapture log;
        TestLogFront front;
        AggAuth auth;
        // An empty name stands for a dialogue that has not received any form, so no reply is
        // processed for it.
        if (*row.form != '\0') {
            XmlAggAuthMgr reply;
            // The name reaches AggAuth in the same way as in a real dialogue, as the id of the
            // auth element in a reply.
            ASSERT_EQ(0, auth.processXML(std::string("<config-auth type=\"auth-request\"><auth id=\"") + row.form +
                                             "\"/></config-auth>",
                                         reply, true));
        }
        EXPECT_EQ(row.code, auth.verifyCredentials(row.answers)) << "row " << index;
        if (row.code != 0) {
            EXPECT_TRUE(log->Contains(messages.at(row.code))) << "row " << index;
        }
        // Passwords and pins must not turn up in the log. Answers of one or two characters are
        // left out of the check, because text like 8 or a can occur in any record by chance.
        for (const auto& answer : row.answers) {
            if (answer.second.size() > 2) {
                EXPECT_FALSE(log->Contains(answer.second)) << "row " << index;
            }
        }
        ++index;
    }
}

// Mask works on text that may be broken or hostile to a simple search, so the rows pair each input
// with the exact output and include tags that are never closed.
TEST(AggAuthMask, HidesEverySessionValue)
{
    struct Row {
        const char* text;
        const char* masked;
    };
    // The content between a start tag and its end tag becomes four asterisks, even when it is
    // empty. Attributes and spacing inside the tags stay. Self-closing tags, tags without an end
    // and longer names such as session-tokens are left alone, and an end tag inside CDATA does not
    // end the value early.
    const Row rows[] = {
        {"<a><session-token>T</session-token><x>keep</x></a>", "<a><session-token>****</session-token><x>keep</x></a>"},
        {"<session-id>I</session-id><session-token>T</session-token>",
         "<session-id>****</session-id><session-token>****</session-token>"},
        {"<session-token>T1</session-token><session-token>T2</session-token>",
         "<session-token>****</session-token><session-token>****</session-token>"},
        {"<session-token a=\"1\">T</session-token>", "<session-token a=\"1\">****</session-token>"},
        {"<session-token a='>'>T</session-token >", "<session-token a='>'>****</session-token >"},
        {"<session-token><![CDATA[a</session-token>b]]></session-token>", "<session-token>****</session-token>"},
        {"<session-token>\n T \n</session-token>", "<session-token>****</session-token>"},
        {"<session-token></session-token>", "<session-token>****</session-token>"},
        {"<session-token/><b>keep</b><session-token a=\"x\"/>", "<session-token/><b>keep</b><session-token a=\"x\"/>"},
        {"<session-tokens>keep</session-tokens>", "<session-tokens>keep</session-tokens>"},
        {"<session-token>open", "<session-token>open"},
        {"<session-token>open<session-id>I</session-id>", "<session-token>open<session-id>****</session-id>"},
        {"<session-token a=\"unclosed>T", "<session-token a=\"unclosed>T"},
        // Markup inside comments, CDATA, processing instructions and the
        // document type cannot hide a later value; what looks like a session
        // element inside a comment or CDATA is hidden too.
        {"<r><session-token>T<!--<![CDATA[--></session-token><![CDATA[]]></r>",
         "<r><session-token>****</session-token><![CDATA[]]></r>"},
        {"<r><!-- <session-token a=\"x --><session-token>T</session-token><x y=\"1\"/></r>",
         "<r><!-- <session-token a=\"x --><session-token>****</session-token><x y=\"1\"/></r>"},
        {"<r><?p <session-id> ?><session-id>I</session-id><![CDATA[<session-id>]]></r>",
         "<r><?p <session-id> ?><session-id>****</session-id><![CDATA[<session-id>]]></r>"},
        {"<!DOCTYPE r [<!-- ' --><!ENTITY e \"<!--\">]><r><session-token>T</session-token></r>",
         "<!DOCTYPE r [<!-- ' --><!ENTITY e \"<!--\">]><r><session-token>****</session-token></r>"},
        {"<!DOCTYPE r [<!ENTITY e \"<session-id>D</session-id>\">]><r><?p <session-token>P</session-token>?></r>",
         "<!DOCTYPE r [<!ENTITY e \"<session-id>****</session-id>\">]><r><?p <session-token>****</session-token>?></r>"},
        {"<r><!-- <session-token>c</session-token> --><![CDATA[<session-id>d</session-id>]]></r>",
         "<r><!-- <session-token>****</session-token> --><![CDATA[<session-id>****</session-id>]]></r>"},
        {"<r><!-- open <session-token>T</session-token></r>", "<r><!-- open <session-token>****</session-token></r>"},
        {"no xml", "no xml"},
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.masked, AggAuth::Mask(row.text)) << row.text;

    // A whole document of the dialogue: only the two values change.
    AggAuth auth;
    // The token is written as split CDATA sections because it contains the CDATA end mark, so the
    // mask has to cover both sections as one value.
    const std::string config = Plain(auth.CreateConfigRequestXML("tok<&>]]>en", "s-id"));
    AggAuth masked;
    // Building the document with asterisks as values gives the expected text directly: they need
    // no CDATA, so the two must agree in every byte.
    EXPECT_EQ(Plain(masked.CreateConfigRequestXML("****", "****")), AggAuth::Mask(config));
}

} // namespace
