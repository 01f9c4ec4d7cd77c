// The connection manager's reply dispatcher and gateway response loop, as
// tables over gateway replies and connection records, with the form builder,
// the tunnel start and the logout stood in for; and the reconnect delay over
// an injected clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "api/AgentIfc.h"
#include "apitypes/PromptEntry.h"
#include "config/XmlIfcMgr.h"
#include "connect/ConnectMgr.h"
#include "gateway/ConnectIfcData.h"
#include "http/CTransport.h"

namespace connect_mgr_response_test {

namespace {
// The internals of the test's client: notices, states and prompts are noted.
class NotingInternals : public apitest::FakeInternals {
public:
    using FakeInternals::FakeInternals;
    void setUserPrompt(ConnectPromptInfo& prompt) override
    {
        // A line such as "prompt 1 entries 2" holds the numeric prompt type and the number of
        // entries, which is enough for a table row to match on.
        noted.push_back("prompt " + std::to_string(prompt.getConnectPromptType()) + " entries " +
                        std::to_string(prompt.getListPromptEntry().size()));
    }
    std::vector<std::string> noted;
};

// Later work stood in for: the form builder makes one text entry per
// "input" element (and reports error 98 when asked to), the tunnel start
// answers as told, logouts are noted.
class ScriptedConnectMgr : public ConnectMgr {
public:
    using ConnectMgr::ConnectMgr;
    bool setPromptAttributes(XmlIfcMgr& form, ConnectPromptInfo& prompt) override
    {
        ++forms;
        // The check for an empty entry list lets only the first input element act, and it adds a
        // user name and a password entry together. A form with one input, such as kForm, therefore
        // gives two entries, and further inputs add nothing.
        for (XmlElement* element : form.getElementList())
            if (element != nullptr && element->getElementName() == "input" && prompt.getListPromptEntry().empty()) {
                prompt.addPromptEntry(new PromptEntry("username", "Username:", PROMPT_INPUT, "", {}));
                prompt.addPromptEntry(new PromptEntry("password", "Password:", PROMPT_PASSWORD, "", {}));
                prompt.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
            }
        // The error is set apart from the entries and from the return value, so a test can have a
        // form that is built successfully and still carries an error.
        if (formError != 0)
            prompt.setAuthenticationError(formError);
        return formResult;
    }
    long initiateTunnel() override
    {
        // The call is counted before the scripted result is returned, so a failing start also
        // shows up as an attempt.
        ++tunnels;
        return tunnelResult;
    }
    // The exchange as the test scripts it: every answer is an empty reply.
    long doConnectIfcConnect(bool send) override
    {
        // Unless a test turns scripting on, the call goes to the real exchange. Only the test of
        // endless empty replies does so.
        if (!scriptExchange)
            return ConnectMgr::doConnectIfcConnect(send);
        ++exchanges;
        // Unknown content, a failed response and the empty-reply code together form the record
        // that the response loop answers by sending again. The return value stays 0, so the
        // outcome reaches the manager through the record alone.
        ConnectIfcDataForTesting().m_contentType = CONTENT_UNKNOWN;
        ConnectIfcDataForTesting().setResponseType(RESPONSE_FAILED);
        ConnectIfcDataForTesting().setLastError("", CTRANSPORT_ERROR_EMPTY_REPLY, false);
        return 0;
    }
    bool scriptExchange = false;
    int exchanges = 0;
    long requestLogout(const std::string& reason) override
    {
        logouts.push_back(reason);
        return 0;
    }
    int forms = 0;
    bool formResult = true;
    int formError = 0;
    int tunnels = 0;
    long tunnelResult = 0;
    std::vector<std::string> logouts;
};

// The single input element is what makes the scripted form builder produce entries. The dispatcher
// test also relies on the "<auth " tag here as the place to insert an idle time-out.
const char* const kForm = R"(<config-auth client="vpn" type="auth-request" aggregate-auth-version="2">)"
                          R"(<opaque is-for="sg"><x>1</x></opaque><auth id="main"><message>Log in</message>)"
                          R"(<form method="post" action="/"><input type="text" name="username" label="U"/></form>)"
                          R"(</auth></config-auth>)";
// TOKEN-1 is the value the dispatcher test expects to find as the record's authentication cookie.
// The config element matters too: a complete reply with neither config nor an error is rejected.
const char* const kComplete = R"(<config-auth client="vpn" type="complete" aggregate-auth-version="2">)"
                              R"(<session-id>ID</session-id><session-token>TOKEN-1</session-token>)"
                              R"(<auth id="success"><message>ok</message></auth><config client="vpn" )"
                              R"(type="private"><base-package-uri>/pkg</base-package-uri></config></config-auth>)";

// The fixture wires a scripted manager to a recording client and agent. What the client is told
// arrives in two places, the control's log and the internals' own notes, and Heard joins them.
class ConnectMgrResponse : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The factory has to be in place before the client is built, so that the client gets
        // internals that note prompts. The raw pointer kept here only observes them, because
        // ownership leaves with the returned unique_ptr.
        SetClientIfcInternalFactoryForTesting([this](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
            auto internals = std::make_unique<NotingInternals>(owner, m_control);
            m_internals = internals.get();
            return internals;
        });
        m_client = std::make_unique<apitest::RecordingBase>();
        m_agent = std::make_unique<AgentIfc>(m_client.get());
        m_mgr = std::make_unique<ScriptedConnectMgr>(*m_client, *m_agent);
        // A non-empty marker makes the manager treat replies as aggregate authentication. The
        // dispatcher test clears it later to reach the plain form path.
        m_mgr->AggAuthForTesting().m_aggAuthMarker = "1";
    }
    void TearDown() override
    {
        // The order is the reverse of SetUp: the manager was given references to the client and
        // the agent, and the agent a pointer to the client, so each goes before what it was built
        // on.
        m_mgr.reset();
        m_agent.reset();
        m_client.reset();
        // The factory captures this fixture, so it must not stay installed once the fixture is
        // gone.
        SetClientIfcInternalFactoryForTesting(nullptr);
    }
    ConnectIfcData& Record() { return m_mgr->ConnectIfcDataForTesting(); }
    // Notices and prompts the client got, in order.
    std::vector<std::string> Heard()
    {
        // Control lines come first and prompts after them. Order is kept within each group, but
        // the result does not tell whether a notice came before or after a prompt.
        std::vector<std::string> heard;
        for (const std::string& line : m_control.Log())
            if (line.rfind("notice", 0) == 0 || line.rfind("setState", 0) == 0)
                heard.push_back(line);
        for (const std::string& line : m_internals->noted)
            heard.push_back(line);
        return heard;
    }
    bool HeardText(const std::string& text)
    {
        for (const std::string& line : Heard())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    ScopedLogCapture m_capture;
    apitest::FakeControl m_control;
    NotingInternals* m_internals = nullptr;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<AgentIfc> m_agent;
    std::unique_ptr<ScriptedConnectMgr> m_mgr;
};
} // namespace

// What each kind of gateway reply leaves in the record and sends back.
TEST_F(ConnectMgrResponse, TheDispatcherReadsEachKindOfReply)
{
    // The fields up to typeBefore set up the call, and the rest is what it must leave behind. The
    // number of forms tells whether the reply got as far as the form builder or was settled before
    // it.
    struct Case {
        const char* name;
        std::string reply;
        bool certNeeded;          // the gateway asked for a certificate at the protocol layer
        ResponseType typeBefore;
        bool result;
        const char* sentBack;     // part of the document to send at once; "" none
        int responseType;         // -1: unchanged
        bool newConnection;
        int forms;
        const char* authCookie;
        unsigned idleTimeout;
    };
    // The search text ends in a space, so it finds the auth element and not a longer name that
    // starts the same way. The time-out lands just before that element, as its sibling.
    const std::string idle20 = std::string(kForm).insert(std::string(kForm).find("<auth "),
                                                         "<auth-idle-timeout>20s</auth-idle-timeout>");
    const std::string idleWord = std::string(kForm).insert(std::string(kForm).find("<auth "),
                                                           "<auth-idle-timeout>soon</auth-idle-timeout>");
    const std::string certRequest = R"(<config-auth client="vpn" type="auth-request"><client-cert-request/>)"
                                    R"(</config-auth>)";
    // The idle time-out "20s" is read as 20, and a word without digits as 0. A complete reply
    // needs a config part unless it carries an error, in which case its token is still stored and
    // acknowledged. A certificate request asks for a new connection only if none was made at the
    // protocol layer before; otherwise the response type changes instead. Error 86 ends the
    // attempt only when the response type was connected, and after a failed response it is handled
    // as a form.
    const Case cases[] = {
        {"hello, version 2", R"(<config-auth client="vpn" type="hello" aggregate-auth-version="2"/>)", false,
         RESPONSE_CONNECTED, true, "aggregate-auth-version=\"2\"", -1, false, 0, "", 0},
        {"hello without a version", R"(<config-auth client="vpn" type="hello"/>)", false, RESPONSE_CONNECTED, true,
         "type=\"init\"", -1, false, 0, "", 0},
        {"complete", kComplete, false, RESPONSE_CONNECTED, true, "type=\"ack\"", -1, false, 1, "TOKEN-1", 0},
        {"complete without config",
         R"(<config-auth client="vpn" type="complete"><session-token>T</session-token><auth id="success"/>)"
         R"(</config-auth>)",
         false, RESPONSE_CONNECTED, false, "", -1, false, 0, "", 0},
        {"complete carrying an error",
         R"(<config-auth client="vpn" type="complete"><session-token>T-2</session-token><error id="9">x</error>)"
         R"(</config-auth>)",
         false, RESPONSE_CONNECTED, true, "type=\"ack\"", -1, false, 1, "T-2", 0},
        {"auth-pending", R"(<config-auth client="vpn" type="auth-pending"/>)", false, RESPONSE_CONNECTED, true, "",
         27, false, 0, "", 0},
        {"unknown type", R"(<config-auth client="vpn" type="surprise"/>)", false, RESPONSE_CONNECTED, false, "", -1,
         false, 0, "", 0},
        {"form", kForm, false, RESPONSE_CONNECTED, true, "", -1, false, 1, "", 0},
        {"form with an idle time-out", idle20, false, RESPONSE_CONNECTED, true, "", -1, false, 1, "", 20},
        {"idle time-out without digits", idleWord, false, RESPONSE_CONNECTED, true, "", -1, false, 1, "", 0},
        {"auth-request without auth", R"(<config-auth client="vpn" type="auth-request"/>)", false,
         RESPONSE_CONNECTED, false, "", -1, false, 0, "", 0},
        {"certificate request over a new connection", certRequest, false, RESPONSE_CONNECTED, true, "", -1, true, 0,
         "", 0},
        {"certificate request already made at the protocol layer", certRequest, true, RESPONSE_CONNECTED, true, "",
         RESPONSE_REQUEST_CLIENT_CERT, false, 0, "", 0},
        {"error 86 times the attempt out",
         R"(<config-auth client="vpn" type="auth-request"><auth id="main"><error id="86">t</error></auth>)"
         R"(</config-auth>)",
         false, RESPONSE_CONNECTED, false, "", -1, false, 0, "", 0},
        {"error 86 after another response is a form",
         R"(<config-auth client="vpn" type="auth-request"><auth id="main"><error id="86">t</error></auth>)"
         R"(</config-auth>)",
         false, RESPONSE_FAILED, true, "", -1, false, 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes first, since the fields set below it would otherwise be lost. It also
        // keeps the cookie and time-out of one row from satisfying the next.
        Record().reset();
        Record().m_bNewConnectionNeeded = false;
        Record().m_bClientAuthCertNeeded = c.certNeeded;
        Record().setResponseType(c.typeBefore);
        m_mgr->forms = 0;
        ConnectPromptInfo prompt("Connect");
        // The outputs start with text and true, so the checks below prove that the call itself
        // clears them, including on the rows it rejects.
        std::string reply = "left over";
        bool chosen = true;
        bool next = true;
        EXPECT_EQ(m_mgr->processResponseStringFromSG(c.reply, prompt, reply, chosen, next), c.result);
        EXPECT_FALSE(chosen);
        EXPECT_FALSE(next);
        // An empty string would be found in any reply, so rows that send nothing back are compared
        // for equality instead.
        if (*c.sentBack == '\0') {
            EXPECT_EQ(reply, "");
        } else {
            EXPECT_NE(reply.find(c.sentBack), std::string::npos) << reply;
        }
        // With -1 the type set before the call must still be there. The auth-pending row shows the
        // other case: connected goes in and 27 comes out.
        EXPECT_EQ(static_cast<int>(Record().getResponseType()),
                  c.responseType < 0 ? static_cast<int>(c.typeBefore) : c.responseType);
        EXPECT_EQ(Record().m_bNewConnectionNeeded, c.newConnection);
        EXPECT_EQ(m_mgr->forms, c.forms);
        EXPECT_EQ(Record().getAuthCookie(), c.authCookie);
        EXPECT_EQ(Record().m_authIdleTimeout, c.idleTimeout);
    }
    // Without aggregate authentication an empty body ends the login; a body is a plain form.
    m_mgr->AggAuthForTesting().m_aggAuthMarker.clear();
    ConnectPromptInfo prompt("Connect");
    std::string reply;
    bool flag = false;
    // One variable serves both flag outputs, because neither is examined in this part; only the
    // result and the number of forms count.
    EXPECT_FALSE(m_mgr->processResponseStringFromSG("", prompt, reply, flag, flag));
    EXPECT_FALSE(m_mgr->processResponseStringFromSG("<not xml", prompt, reply, flag, flag));
    m_mgr->forms = 0;
    // The root here is a bare auth element without the config-auth wrapper, and it still reaches
    // the form builder exactly once.
    EXPECT_TRUE(m_mgr->processResponseStringFromSG("<auth><input name=\"u\"/></auth>", prompt, reply, flag, flag));
    EXPECT_EQ(m_mgr->forms, 1);
}

// What the response loop makes of each record the exchange leaves.
TEST_F(ConnectMgrResponse, TheResponseLoopDecidesWhatComesNext)
{
    // The exchange is left out: the first fields are written straight into the record as if it had
    // just run. The failure kind is 0 when the row leaves none noted, and it can be 0 even though
    // the result is false.
    struct Case {
        const char* name;
        ContentType content;
        ResponseType type;
        std::string body;
        long lastErrorCode;
        std::string lastError;
        std::string secondary;              // the agent's secondary address
        std::vector<std::string> backups;
        bool result;
        bool newConnection;
        const char* heard;                  // part of a notice or prompt; "" none
        uint32_t failureKind;
        const char* host;                   // the record's host afterwards
    };
    // An unreachable host is replaced in steps. With a secondary address the host stays gw.test
    // and the backups are left alone. Without one the first backup becomes the host, so b1.test is
    // taken from b1.test and b2.test. Having no network skips the backups, as trying another host
    // would not help. An empty reply asks for a new connection to the same host without telling
    // the user anything. A failed reply shows its own error text and falls back to a general one
    // when that text is empty.
    const Case cases[] = {
        {"a form becomes the prompt", CONTENT_XML, RESPONSE_CONNECTED, kForm, 0, "", "", {}, true, false,
         "prompt 1 entries 2", 0, "gw.test"},
        // A reply without a body is first announced as a failed attempt (a warning), whatever follows.
        {"unreachable primary with a secondary", CONTENT_UNKNOWN, RESPONSE_HOST_UNREACHABLE, "", 0, "refused",
         "127.0.0.2", {"b1.test"}, true, true, "notice 'Connection attempt has failed.' 2", 0, "gw.test"},
        {"unreachable, a backup is next", CONTENT_UNKNOWN, RESPONSE_HOST_UNREACHABLE, "", 0, "refused", "",
         {"b1.test", "b2.test"}, true, true, "Failed contacting %1$s.  Trying backup %2$s", 0, "b1.test"},
        {"no network tries no backup", CONTENT_UNKNOWN, RESPONSE_NO_NETWORK, "", 0, "No network", "", {"b1.test"},
         false, false, "Unable to contact %1$s.", 1, "gw.test"},
        {"unreachable, nothing left", CONTENT_UNKNOWN, static_cast<ResponseType>(32), "", 0, "", "", {}, false, false,
         "Unable to contact %1$s.", 1, "gw.test"},
        {"an empty reply is sent again", CONTENT_UNKNOWN, RESPONSE_FAILED, "", CTRANSPORT_ERROR_EMPTY_REPLY, "", "",
         {}, true, true, "", 0, "gw.test"},
        {"a failed reply shows its error", CONTENT_UNKNOWN, RESPONSE_FAILED, "", GLOBAL_ERROR_UNEXPECTED,
         "The gateway said no.", "", {}, false, false, "The gateway said no.", 1, "gw.test"},
        {"a failed reply without text", CONTENT_UNKNOWN, RESPONSE_FAILED, "", GLOBAL_ERROR_UNEXPECTED, "", "", {},
         false, false, "Connection attempt has failed.", 1, "gw.test"},
        {"a server certificate error", CONTENT_UNKNOWN, RESPONSE_SERVER_CERT_ERROR, "", 0, "Certificate is bad.", "",
         {}, false, false, "Certificate is bad.", 1, "gw.test"},
        {"a rejected peer certificate is the user's", CONTENT_XML, RESPONSE_PEER_CERT_REJECTED, "", 0, "", "", {},
         false, false, "", 2, "gw.test"},
        {"a reply that is not understood", CONTENT_XML, RESPONSE_CONNECTED, "<config-auth type=\"surprise\"/>", 0, "",
         "", {}, false, false, "Connection attempt has failed.", 0, "gw.test"},
        {"an unexpected PKCS#12 body", CONTENT_PKCS12, RESPONSE_CONNECTED, "", 0, "", "", {}, false, false, "", 0,
         "gw.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record().reset();
        Record().setHost("gw.test");
        Record().m_contentType = c.content;
        Record().setResponseType(c.type);
        Record().setResponseString(c.body);
        Record().m_aggAuthFlag = "1";
        Record().setLastError(c.lastError.c_str(), c.lastErrorCode, false);
        Record().updateHostAddresses("127.0.0.1", c.secondary);
        // The primary address is marked as in use, so that a move to the secondary can be seen as
        // this flag turning false.
        Record().m_bUsePeerPrimaryAddr = true;
        m_mgr->BackupServersForTesting().assign(c.backups.begin(), c.backups.end());
        m_internals->noted.clear();
        // The control's log keeps growing over the rows while the noted prompts are cleared. A row
        // that must stay silent is therefore judged by what was added after this point.
        const size_t before = m_control.Log().size();
        EXPECT_EQ(m_mgr->processIfcData(), c.result);
        EXPECT_EQ(Record().m_bNewConnectionNeeded, c.newConnection);
        EXPECT_EQ(m_mgr->FailureKindForTesting(), c.failureKind);
        EXPECT_EQ(Record().getHost(), c.host);
        // A row without expected text demands silence: both the growth of the log and the count of
        // prompts must be zero, not merely lack a certain message.
        if (*c.heard != '\0') {
            EXPECT_TRUE(HeardText(c.heard)) << testing::PrintToString(Heard());
        } else {
            EXPECT_EQ(m_control.Log().size() - before + m_internals->noted.size(), 0u)
                << testing::PrintToString(Heard());
        }
        if (!c.secondary.empty()) {
            EXPECT_FALSE(Record().m_bUsePeerPrimaryAddr);
            EXPECT_FALSE(m_mgr->UsePrimaryAddressForTesting());
            EXPECT_EQ(m_mgr->BackupServersForTesting().size(), c.backups.size()) << "the secondary comes first";
        }
        // Reset what this case left for the next one.
        while (m_mgr->FailureKindForTesting() != 0)
            m_mgr->HandleConnectFailures("gw.test");
    }
}

// Authentication succeeded: the tunnel starts; its failure is told with its
// own text and logs out with its own reason. Error 98 falls back to version 1
// once.
TEST_F(ConnectMgrResponse, AfterAuthenticationTheTunnelStartsOrTheSessionIsLoggedOut)
{
    // The notice is matched as a part of what the user heard, but the logout reason must match in
    // full.
    struct Case {
        const char* name;
        long tunnel;
        bool result;
        const char* notice;
        const char* logout; // null: no logout
    };
    // The two package codes lead to the same notice and the same logout reason. A profile mismatch
    // has its own pair, and any other code, here the unexpected error, gets the general one.
    const Case cases[] = {
        {"tunnel up", 0, true, "", nullptr},
        {"package missing", static_cast<long>(0xFE360011), false,
         "The Veltrane Halvex package on the secure gateway could not be located.",
         "Pellion package on the secure gateway could not be located."},
        {"no remote downloader", static_cast<long>(0xFE3D0018), false,
         "The Veltrane Halvex package on the secure gateway could not be located.",
         "Pellion package on the secure gateway could not be located."},
        {"profile mismatch", CONNECTMGR_ERROR_PROFILE_MISMATCH, false, "Automatic profile updates are disabled",
         "Automatic profile updates are disabled and the local VPN profile does not match the secure gateway VPN "
         "profile."},
        {"other failure", GLOBAL_ERROR_UNEXPECTED, false, "was not able to establish a connection",
         "Unable to establish VPN."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record().reset();
        Record().setHost("gw.test");
        Record().m_contentType = CONTENT_XML;
        Record().setResponseType(RESPONSE_CONNECTED);
        // A complete reply takes processIfcData through the dispatcher and on to the tunnel start
        // within the same call, so the scripted result decides what the call returns.
        Record().setResponseString(kComplete);
        Record().m_aggAuthFlag = "1";
        m_mgr->tunnelResult = c.tunnel;
        m_mgr->tunnels = 0;
        m_mgr->logouts.clear();
        m_internals->noted.clear();
        EXPECT_EQ(m_mgr->processIfcData(), c.result);
        EXPECT_EQ(m_mgr->tunnels, 1);
        EXPECT_TRUE(HeardText("setState 0")) << testing::PrintToString(Heard());
        if (*c.notice != '\0') {
            EXPECT_TRUE(HeardText(c.notice)) << testing::PrintToString(Heard());
        }
        // Comparing whole vectors also fixes the number of logouts: exactly one for a row with a
        // reason and none for the tunnel that came up.
        EXPECT_EQ(m_mgr->logouts, c.logout ? std::vector<std::string>{c.logout} : std::vector<std::string>{});
        // The request must be over in either outcome, since one still marked active would stand in
        // the way of the next.
        EXPECT_FALSE(m_mgr->isConnectRequestActive());
    }

    Record().reset();
    Record().m_contentType = CONTENT_XML;
    Record().setResponseType(RESPONSE_CONNECTED);
    Record().setResponseString(kForm);
    Record().m_aggAuthFlag = "1";
    // The fallback needs a version to step down from, so the manager is put on version 2 before
    // the first call.
    m_mgr->AggAuthForTesting().SetAggAuthVersion(AGGAUTH_VERSION_2);
    // The error stays at 98 for both calls below. The first steps down to version 1 and asks for a
    // new connection, and the second, already on version 1, must not ask again.
    m_mgr->formError = 98;
    EXPECT_TRUE(m_mgr->processIfcData()) << m_capture->All();
    EXPECT_TRUE(Record().m_bNewConnectionNeeded);
    EXPECT_EQ(m_mgr->AggAuthForTesting().GetAggAuthVersion(), AGGAUTH_VERSION_1);
    // The request prepared for the new connection must not announce version 2 any more, or the
    // gateway would be asked for the same exchange again.
    EXPECT_EQ(Record().m_aggAuthRequest.find("aggregate-auth-version=\"2\""), std::string::npos);
    // With version 1 already, 98 is an ordinary error and reaches the user.
    EXPECT_TRUE(m_mgr->processIfcData());
    EXPECT_FALSE(Record().m_bNewConnectionNeeded);
}

// Gateway text in a log record: the session values masked, the length capped.
TEST_F(ConnectMgrResponse, GatewayTextInTheLogIsMaskedAndCapped)
{
    Record().reset();
    Record().setHost("gw.test");
    Record().m_contentType = CONTENT_HTML;
    Record().setResponseType(RESPONSE_FAILED);
    // The token comes before the filler, so cutting the text at the limit is not what keeps it out
    // of the log. The filler of 20000 letters has to stay longer than LOGGED_REPLY_LIMIT, or the
    // check of the cap would prove nothing.
    Record().setResponseString("<x><session-token>SECRET-TOKEN</session-token>" + std::string(20000, 'a') + "</x>");
    Record().setLastError("", GLOBAL_ERROR_UNEXPECTED, false);
    EXPECT_FALSE(m_mgr->processIfcData());
    const std::string all = m_capture->All();
    // This shows that the reply was logged at all. Without it the two checks for missing text
    // would also pass on an empty log.
    EXPECT_NE(all.find("Content type"), std::string::npos);
    EXPECT_EQ(all.find("SECRET-TOKEN"), std::string::npos);
    // A run one letter longer than the limit must not occur. The filler is the only long run of
    // this letter, so finding one would mean the text was written uncapped.
    EXPECT_EQ(all.find(std::string(ConnectMgr::LOGGED_REPLY_LIMIT + 1, 'a')), std::string::npos);
}

namespace {
// The clock is set as a plain function pointer, which cannot capture a fixture, so the time it
// reports lives at namespace scope.
time_t g_now = 1000000;
time_t FakeNow()
{
    return g_now;
}
} // namespace

// Two initiations for the same host within 3 s of a failure: the second
// waits; another host or a later time does not.
TEST_F(ConnectMgrResponse, TheReconnectDelayFollowsARecentFailure)
{
    // The clock is set on the class rather than on one manager, so it is put back to null at the
    // end to keep later tests off the fake time.
    ConnectMgr::SetClockForTesting(&FakeNow);
    struct Case {
        const char* host;
        time_t secondsLater;
        bool delayed;
    };
    // The limit is exclusive: 2 seconds after the failure still delays and 3 seconds does not. The
    // other host comes only 1 second later, so it is the host and not the time that spares it.
    const Case cases[] = {{"gw.test", 0, true}, {"gw.test", 2, true}, {"gw.test", 3, false}, {"other.test", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " +" + std::to_string(c.secondsLater));
        // The failure is stamped before the clock moves, so each row measures its own interval
        // although the time adds up: it reads 1000000, 1000002, 1000005 and 1000006 when the four
        // rows are checked.
        m_mgr->SetLastFailureForTesting("gw.test", g_now);
        g_now += c.secondsLater;
        EXPECT_EQ(m_mgr->connectNeedsDelay(c.host), c.delayed);
    }
    ConnectMgr::SetClockForTesting(nullptr);
}

// A gateway that answers every request with an empty reply: the request goes
// again over new connections, eight in all, then the attempt ends as a failed
// reply does.
TEST_F(ConnectMgrResponse, EndlessEmptyRepliesEndTheAttemptAtTheBound)
{
    AgentIfc::AGENT_NOTIFY_CONNECT_RESPONSE answer;
    answer.valid = true;
    answer.connectContinue = true;
    answer.hostAddress = "gw.test";
    answer.primaryHostIpAddress = "127.0.0.1";
    m_mgr->SetAgentAnswerForTesting(answer);
    // From here each exchange leaves an empty reply, so nothing but the bound on new connections
    // can end the loop inside connect.
    m_mgr->scriptExchange = true;
    Record().setHost("gw.test");
    EXPECT_FALSE(m_mgr->connect("gw.test", false, AGGAUTH_VERSION_2));
    // Every pass through the exchange is counted, the first one included, so the bound limits the
    // total number of tries and not just the repeats.
    EXPECT_EQ(m_mgr->exchanges, static_cast<int>(ConnectMgr::MAX_NEW_CONNECTIONS));
    EXPECT_EQ(m_mgr->FailureKindForTesting(), ConnectMgr::CONNECT_FAILURE_KIND_GATEWAY);
    // The single empty replies are silent in the response loop. The user hears of a failed attempt
    // once the bound is reached.
    EXPECT_TRUE(HeardText("notice 'Connection attempt has failed.' 2")) << testing::PrintToString(Heard());
}

// A request that no connect thread can take is refused and leaves nothing
// active behind: the next request is not blocked by it.
TEST_F(ConnectMgrResponse, ARequestNoThreadTakesLeavesNothingActive)
{
    m_agent->setCurrentState(STATE_DISCONNECTED);
    // The second round is the real check: if the refused request had stayed active, it would be
    // turned away as already in progress instead of failing for want of a thread.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(m_mgr->connectRequest("gw.test", true, true));
        EXPECT_FALSE(m_mgr->isConnectRequestActive());
        EXPECT_TRUE(m_capture->Contains("Failed to activate connect event"));
        // The capture is not cleared between the rounds, so this rules out the message for both of
        // them.
        EXPECT_FALSE(m_capture->Contains("Connection already in progress"));
    }
}

}  // namespace connect_mgr_response_test
