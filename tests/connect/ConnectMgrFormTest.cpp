// The login form as the gateway sends it becomes the prompt set the
// application sees, and the form's error ids reach the user as the
// connection manager decides: tables over gateway documents, through the
// reply dispatcher, with the client's notices noted.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "ConnectMgrTestBed.h"
#include "api/AgentIfc.h"
#include "apitypes/PromptEntry.h"
#include "connect/ConnectMgr.h"
#include "gateway/ConnectIfcData.h"

namespace {
// Fixture that runs a real connection manager against hand-written gateway documents. A test
// passes the inside of an auth-request to Dispatch and then reads the outcome in up to three
// places: the prompt set that was filled, the connection record inside m_mgr, and the client's
// log, which Notices filters. The bed is a base class, so its members such as m_mgr and m_control
// are used directly. The bed is rebuilt for each test, but table rows within one test share it, so
// rows that look at notices clear the log first.
class FormTest : public ::testing::Test, protected ConnectMgrTestBed<> {
protected:
    void SetUp() override
    {
        // Build has to come first, since the lines after it work on the m_mgr it provides.
        Build();
        m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
        // The row for error 98 in ErrorIdsReachTheUserAsDecided depends on version 2 being set
        // here: it expects no notice.
        m_mgr->AggAuthForTesting().SetAggAuthVersion(AGGAUTH_VERSION_2);
        m_mgr->ConnectIfcDataForTesting().setHost("gw.test");
        m_mgr->ConnectIfcDataForTesting().setPort("4443");
        // Not 1: error 86 on a first reply would end the attempt as timed out.
        m_mgr->ConnectIfcDataForTesting().setResponseType(RESPONSE_FAILED);
    }
    void TearDown() override { Drop(); }

    // The form wrapped in an auth-request and dispatched.
    bool Dispatch(const std::string& auth, ConnectPromptInfo& prompt)
    {
        // The text goes in unescaped, so callers must pass well-formed XML and escape markup meant
        // as text themselves, as the line break row does with &lt;BR&gt;.
        const std::string document = R"(<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">)" +
                                     auth + "</config-auth>";
        std::string reply;
        // One variable serves for both trailing arguments. Neither it nor reply is looked at
        // afterwards; the tests judge only the return value, the prompt set and the manager's
        // state.
        bool flag = false;
        return m_mgr->processResponseStringFromSG(document, prompt, reply, flag, flag);
    }

    // "name:type:value" per entry in order, "!" after a disabled one.
    static std::string Entries(const ConnectPromptInfo& prompt)
    {
        // An empty value still leaves its colon, so a plain login form reads "username:0:
        // password:1:" and a disabled field holding bob reads "username:0:bob!". Spaces inside
        // values are not escaped, as the banner row shows.
        std::string text;
        for (const PromptEntry* entry : prompt.getListPromptEntry()) {
            text += (text.empty() ? "" : " ") + entry->getPromptName() + ":" +
                    std::to_string(entry->getPromptType()) + ":" + entry->getValue();
            if (!entry->isEnabled())
                text += "!";
        }
        return text;
    }

    // Picks the log lines that begin with "notice", in log order; rfind with position 0 is a
    // starts-with test. The whole log is read, so a test that counts notices has to clear
    // m_control.log just before the step it examines.
    std::vector<std::string> Notices()
    {
        std::vector<std::string> notices;
        for (const std::string& line : m_control.Log())
            if (line.rfind("notice", 0) == 0)
                notices.push_back(line);
        return notices;
    }

    ScopedLogCapture m_capture;
};

// The label "Ignored" gives the label check at the end of TheFormBecomesThePromptSet its meaning:
// the prompt has to say "Username:" although the gateway sent something else.
const char* const kFields = R"(<input type="text" name="username" label="Ignored"/>)"
                            R"(<input type="password" name="password" label="P"/>)";
} // namespace

// Each form gives the entries, message, error and result of its row; labels
// come from the client's own names, never from the gateway's "label".
TEST_F(FormTest, TheFormBecomesThePromptSet)
{
    // The columns after result are compared only when result is true; in the rejected rows they
    // are fillers, whatever they hold.
    struct Case {
        const char* name;
        std::string auth;
        bool result;
        const char* entries;
        const char* message;
        int error;
        ConnectPromptType kind;
    };
    // These options carry no value attribute, so the selected one, Contractors, becomes the
    // entry's value. The first row below gives its options values, and there the first option
    // wins, by its text Staff and not by its value "s".
    const std::string groups = R"(<select name="group_list" label="G"><option>Staff</option>)"
                               R"(<option selected="true">Contractors</option></select>)";
    // Some expectations are easy to misread. The group list leads the entries even when the form
    // sends it last. On the token page the message moves into a banner entry and the prompt's own
    // message is a single space. In the line break row the upper-case tag turns into \r, the
    // lower-case one stays as text, and of the two line feeds at the end one is left.
    const Case cases[] = {
        {"options with values ignore selected",
         R"(<auth id="main"><form><select name="group_list" label="G"><option value="s">Staff</option>)"
         R"(<option value="c" selected="true">Contractors</option></select></form></auth>)",
         true, "group_list:3:Staff", "", 0, CONNECT_PROMPT_NONE},
        {"username, password and a group list, the second group selected",
         std::string(R"(<auth id="main"><message>Log in</message><form method="post" action="/">)") + kFields +
             groups + "</form></auth>",
         true, "group_list:3:Contractors username:0: password:1:", "Log in", 0, CONNECT_PROMPT_CREDENTIALS},
        {"a select at the very end still comes first",
         std::string(R"(<auth id="main"><form>)") + kFields + groups + "</form></auth>", true,
         "group_list:3:Contractors username:0: password:1:", "", 0, CONNECT_PROMPT_CREDENTIALS},
        {"an unknown input name ends the form",
         R"(<auth id="main"><form><input type="text" name="nickname" label="N"/></form></auth>)", false, "", "", 0,
         CONNECT_PROMPT_NONE},
        {"the method is compared exactly",
         std::string(R"(<auth id="main"><form method="POST">)") + kFields + "</form></auth>", false, "", "", 0,
         CONNECT_PROMPT_NONE},
        {"a pre-filled disabled field",
         R"(<auth id="main"><form><input type="text" name="username" label="U" disabled="true">bob</input>)"
         R"(</form></auth>)",
         true, "username:0:bob!", "", 0, CONNECT_PROMPT_CREDENTIALS},
        {"a token page shows its message as a banner entry",
         R"(<auth id="next_passcode"><message>Wait for the next code</message><form>)"
         R"(<input type="password" name="password" label="P"/></form></auth>)",
         true, "banner:2:Wait for the next code password:1:", " ", 0, CONNECT_PROMPT_CREDENTIALS},
        {"line breaks of the gateway and one trailing line feed",
         R"(<auth id="main"><message>one&lt;BR&gt;two&lt;br&gt;

</message></auth>)",
         true, "", "one\rtwo<br>\n", 0, CONNECT_PROMPT_NONE},
        {"an error without id sets 24 and shows nothing",
         std::string(R"(<auth id="main"><error>Try again</error><message>Later</message><form>)") + kFields +
             "</form></auth>",
         true, "username:0: password:1:", "Try again", 24, CONNECT_PROMPT_CREDENTIALS},
        {"a single sign-on input before its login URL",
         R"(<auth id="main"><form><input type="sso" name="sso-token" label="S"/></form></auth>)", false, "", "", 0,
         CONNECT_PROMPT_NONE},
        {"single sign-on login alone has no message: invalid", R"(<auth id="main"><sso-login>x</sso-login></auth>)",
         false, "", "", 0, CONNECT_PROMPT_SSO_AUTO_LOGIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The braces matter: with parentheses around std::string() this line would declare a
        // function instead of a variable. A new prompt set per row keeps entries of one form out
        // of the next.
        ConnectPromptInfo prompt{std::string()};
        EXPECT_EQ(Dispatch(c.auth, prompt), c.result);
        // For a rejected form only the false result is promised, so what the prompt set holds then
        // is not checked.
        if (!c.result)
            continue;
        EXPECT_EQ(Entries(prompt), c.entries);
        EXPECT_EQ(prompt.getMessage(), c.message);
        EXPECT_EQ(prompt.getAuthenticationError(), c.error);
        EXPECT_EQ(prompt.getConnectPromptType(), c.kind);
    }
    // The lambda is called on the spot, which lets the filled prompt set be const and keeps it
    // apart from the ones in the loop.
    const ConnectPromptInfo labelled = [this] {
        ConnectPromptInfo prompt{std::string()};
        Dispatch(std::string(R"(<auth id="main"><form>)") + kFields + "</form></auth>", prompt);
        return prompt;
    }();
    EXPECT_EQ(labelled.getPromptEntry("username")->getPromptLabel(), "Username:");
}

// The form's action and method go into the record; a GET form's answer never
// lands in the record's location.
TEST_F(FormTest, TheFormActionAndMethodGoToTheRecord)
{
    ConnectPromptInfo prompt{std::string()};
    // An ASSERT, because the entries fetched by name below are dereferenced and exist only if the
    // form was accepted.
    ASSERT_TRUE(Dispatch(std::string(R"(<auth id="main"><form method="get" action="/next">)") + kFields +
                             R"(<input type="hidden" name="step" value="2"/></form></auth>)",
                         prompt));
    // A reference to the manager's own record, so the checks after generateResponse see what that
    // call changed.
    ConnectIfcData& record = m_mgr->ConnectIfcDataForTesting();
    EXPECT_EQ(record.getLocation(), "/next");
    EXPECT_EQ(record.getOpcode(), OPERATION_GET);

    prompt.getPromptEntry("username")->setValue("alice");
    // The ampersand and the space would need encoding in a URL; the record must give the password
    // back exactly as typed.
    prompt.getPromptEntry("password")->setValue("p&ss word");
    m_mgr->generateResponse(record, prompt);
    EXPECT_EQ(record.getLocation(), "/next");
    EXPECT_EQ(record.getURL().find("alice"), std::string::npos);
    EXPECT_EQ(record.getCredentialValue("password"), "p&ss word");
    // Hidden fields go only with POST.
    EXPECT_EQ(record.getCredentialValue("step"), "");
}

// What each error id does to the prompt set and which notice the user gets.
TEST_F(FormTest, ErrorIdsReachTheUserAsDecided)
{
    // errorText is compared while the error is still set, message only after the error number has
    // been put back to 0, because getMessage can show the error's text in its place.
    struct Case {
        const char* name;
        const char* error;
        const char* message;   // the prompt set's own message afterwards
        const char* errorText; // its authentication error message
        int noticeType;        // -1: no notice
        const char* noticeText;
    };
    // Id 9 replaces the message with "Ready to connect" and keeps the gateway's text as the error,
    // whereas 86, 98 and 51 leave that text in both. Without an id it is the other way round: the
    // text survives as the message and the error text is empty. The row for 86 also relies on the
    // response type chosen in SetUp.
    const Case cases[] = {
        {"9: a notice and ready to connect", R"(<error id="9">Your account is locked.</error>)", "Ready to connect",
         "Your account is locked.", MSGTYPE_ERROR, "Your account is locked."},
        {"9 without text: logged only", R"(<error id="9"></error>)", "", "", -1, ""},
        {"86 without candidate certificates: a notice", R"(<error id="86">No certificate.</error>)",
         "No certificate.", "No certificate.", MSGTYPE_ERROR, "No certificate."},
        {"98 on version 2: nothing, the loop falls back", R"(<error id="98">Parse error.</error>)", "Parse error.",
         "Parse error.", -1, ""},
        {"any other id: a notice, the text stays the error",
         R"(<error id="51">Login failed.</error>)", "Login failed.", "Login failed.", MSGTYPE_ERROR,
         "Login failed."},
        {"no id: the error text is emptied, no notice", R"(<error>Login failed.</error>)", "Login failed.", "", -1,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, notices of the previous row would be counted again and break the checks
        // for none or exactly one.
        m_control.log.clear();
        ConnectPromptInfo prompt{std::string()};
        ASSERT_TRUE(Dispatch(std::string(R"(<auth id="main">)") + c.error + "<form>" + kFields + "</form></auth>",
                             prompt));
        EXPECT_EQ(prompt.getAuthenticationErrorMessage(), c.errorText);
        prompt.setAuthenticationError(0); // the message behind the error text
        EXPECT_EQ(prompt.getMessage(), c.message);
        const std::vector<std::string> notices = Notices();
        if (c.noticeType < 0) {
            // The streamed part is evaluated only when the check fails, so front() is not called
            // on an empty list.
            EXPECT_TRUE(notices.empty()) << notices.front();
        } else {
            ASSERT_EQ(notices.size(), 1u);
            // A prefix comparison: the line must start with the quoted text and the type number,
            // and whatever the log adds after them is ignored.
            EXPECT_EQ(notices.front().rfind("notice '" + std::string(c.noticeText) + "' " +
                                                std::to_string(c.noticeType),
                                            0),
                      0u)
                << notices.front();
        }
    }
}

// Error 112 shows its link as {"notice", "url"}; the link always names the
// gateway itself, whatever the gateway's "uri" holds.
TEST_F(FormTest, ALinkErrorStaysOnTheGateway)
{
    struct Case {
        const char* uri;
        const char* url;
    };
    const Case cases[] = {
        {"/help/reset.html", "https://gw.test:4443/help/reset.html"},
        {"help", "https://gw.test:4443/help"},
        {"@evil.example/x", "https://gw.test:4443/@evil.example/x"},
        {"https://evil.example/", "https://gw.test:4443/https://evil.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        m_control.log.clear();
        ConnectPromptInfo prompt{std::string()};
        ASSERT_TRUE(Dispatch(std::string(R"(<auth id="main"><error id="112" uri=")") + c.uri +
                                 R"(">Reset your password.</error></auth>)",
                             prompt));
        prompt.setAuthenticationError(0);
        EXPECT_EQ(prompt.getMessage(), "Ready to connect");
        const std::vector<std::string> notices = Notices();
        ASSERT_EQ(notices.size(), 1u);
        const std::string& line = notices.front();
        // The JSON text lies between the first and the last single quote of the line; searching
        // from the end lets the text itself contain quotes.
        const size_t open = line.find('\'');
        const size_t close = line.rfind('\'');
        // Equal positions mean no quote at all or just one. The length close - open - 1 would then
        // wrap round to a huge number and the substring would be meaningless.
        ASSERT_NE(open, close);
        EXPECT_NE(line.find("' 5 "), std::string::npos) << line;
        boost::property_tree::ptree tree;
        std::istringstream json(line.substr(open + 1, close - open - 1));
        ASSERT_NO_THROW(boost::property_tree::read_json(json, tree)) << line;
        // Exactly two members, with "notice" first: the property tree keeps the order of the JSON
        // text, so begin() is the first key written.
        ASSERT_EQ(tree.size(), 2u);
        EXPECT_EQ(tree.begin()->first, "notice");
        EXPECT_EQ(tree.get<std::string>("notice"), "Reset your password.");
        EXPECT_EQ(tree.get<std::string>("url"), c.url);
    }
}

// Application-side errors and new-credential checks, as the user reads them.
TEST_F(FormTest, ApplicationErrorsAndCredentialChecksGiveTheirTexts)
{
    struct ErrorCase {
        UserResponseError error;
        int id;
    };
    // The last entry casts 42, a number outside the named errors above it, and expects the same id
    // 1001 as USER_RESPONSE_ERROR_UNEXPECTED.
    for (const ErrorCase& c : {ErrorCase{USER_RESPONSE_ERROR_NONE, 0}, ErrorCase{USER_RESPONSE_ERROR_UNEXPECTED, 1001},
                               ErrorCase{USER_RESPONSE_ERROR_SERVER_CERT, 1004},
                               ErrorCase{USER_RESPONSE_ERROR_CLIENT_CERT, 1010},
                               ErrorCase{USER_RESPONSE_ERROR_ABORTED_CONNECTION, 1011},
                               ErrorCase{static_cast<UserResponseError>(42), 1001}}) {
        std::string message;
        // Starts at -1 so that the expected 0 for USER_RESPONSE_ERROR_NONE has to be written by
        // the call. That case must supply a text too.
        int id = -1;
        ConnectMgr::getAuthErrInfoFromUserResponseError(c.error, message, id);
        EXPECT_EQ(id, c.id) << c.error;
        EXPECT_FALSE(message.empty());
    }

    ConnectPromptInfo prompt{std::string()};
    ASSERT_TRUE(Dispatch(R"(<auth id="password_new"><form><input type="password" name="new_password" label="N"/>)"
                         R"(<input type="password" name="verify_password" label="V"/></form></auth>)",
                         prompt));
    // Cleared after the form has been dispatched, so the single notice counted below can come only
    // from userInputValid.
    m_control.log.clear();
    // Differing entries are refused with one notice of type 0; the equal pair further down is
    // accepted.
    EXPECT_FALSE(m_mgr->userInputValid({{"new_password", "one"}, {"verify_password", "two"}}));
    ASSERT_EQ(Notices().size(), 1u);
    EXPECT_EQ(Notices().front().rfind("notice 'Passwords do not match.' 0", 0), 0u) << Notices().front();
    EXPECT_TRUE(m_mgr->userInputValid({{"new_password", "same"}, {"verify_password", "same"}}));
}
