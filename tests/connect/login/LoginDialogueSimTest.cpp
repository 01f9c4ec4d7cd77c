// The login dialogue from the application's side: a test application answers
// each prompt set as a user would, against gateway-sim's login and
// hvx-agent-sim in the sandbox. What the client sent is read back from the
// gateway's log with XPath; what the user saw from the delivered callbacks.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "CapturingLogSink.h"
#include "GatewaySimProcess.h"
#include "LoginSimSupport.h"
#include "TrustedMachineCa.h"
#include "api/AgentIfc.h"
#include "apitypes/ApiUtil.h"
#include "apitypes/PromptEntry.h"
// After the library's headers: <sys/mount.h> defines BLOCK_SIZE.
#include "AgentSimProcess.h"

namespace login_dialogue_sim_test {

namespace {
using Clock = std::chrono::steady_clock;
using Answers = std::map<std::string, std::string>;
// The policy file and the profile are written below this fixed path, outside the per-test
// temporary folder. They therefore outlast a test, and each test has to write its own before its
// client attaches.
const std::string kRoot = "/opt/veltrane/halvex";
// This password, the token and the cookie below are handed to the gateway in StartGateway and
// searched for in the client's log by ExpectNoSecretInTheLog, so a value that could turn up in a
// log by chance would fail every test making that check.
const std::string kPassword = "s3cret-Pw9";
const std::string kToken = "sim-token-5b1e";
const std::string kConfigCookie = "bu:/pkg&iu:cookie77";

// Answers each prompt set with the next answers of its list (entries named
// there get those values), and accepts every banner. An answer naming
// kChangeGroup picks that group from the form's list instead, as a user
// changing the group does.
const std::string kChangeGroup = "!group";
// One queued answer set is used up per prompt set, in order. Once the queue is empty a form is
// recorded but left unanswered, which the idle and prefill tests rely on.
class AnsweringClient : public apitest::RecordingClient {
public:
    void UserPromptCB(ConnectPromptInfo& prompt) override
    {
        // Recording runs ahead of the early returns below, so a prompt set that gets no answer
        // still appears among the delivered items.
        RecordingClient::UserPromptCB(prompt);
        // Builds one line per prompt set, for example "error 0 username=alice group_list=Staff".
        // Each entry is preceded by a space, which lets a test search for " username=" as a whole
        // name. Password entries are left out, so failure output that prints these lines does not
        // show their values.
        std::string seen = "error " + std::to_string(prompt.getAuthenticationError());
        for (const PromptEntry* entry : prompt.getListPromptEntry())
            if (entry->getPromptType() != PROMPT_PASSWORD)
                seen += " " + entry->getPromptName() + "=" + entry->getValue();
        Answers answers;
        {
            // The lock ends with this block, before setNewTunnelGroup or UserSubmit is called.
            // std::mutex is not recursive, so holding it there would deadlock if either call led
            // to another UserPromptCB on the same thread.
            std::lock_guard<std::mutex> guard(m_mutex);
            // Stored before the check for an empty queue, so Prompts() also counts a form nobody
            // answers; the prefill test waits for exactly that count to grow.
            m_prompts.push_back(seen);
            if (m_answers.empty())
                return;
            answers = m_answers.front();
            m_answers.pop_front();
        }
        // A group change uses up a whole answer set and submits nothing; other entries in the same
        // set are ignored. The form that follows takes the next set, so {kChangeGroup} then
        // Login() means two prompts but one auth-reply.
        if (const auto group = answers.find(kChangeGroup); group != answers.end()) {
            EXPECT_TRUE(setNewTunnelGroup(group->second));
            return;
        }
        // A name the form does not have is skipped, and an entry the answers do not name keeps the
        // value it came with. That is how Login() without a group ends up sending the preselected
        // "Staff".
        for (const auto& [name, value] : answers)
            if (PromptEntry* entry = prompt.getPromptEntry(name))
                entry->setValue(value);
        UserSubmit();
    }
    void BannerCB(const std::string& banner) override
    {
        RecordingClient::BannerCB(banner);
        setBannerResponse(true);
    }
    // Replaces whatever is still queued instead of adding to it. Call it before connect(), or the
    // first form may find the queue empty and stay unanswered.
    void Queue(const std::vector<Answers>& answers)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_answers.assign(answers.begin(), answers.end());
    }
    // Returns a copy made under the lock, so a test can walk through it while further callbacks
    // add prompts.
    std::vector<std::string> Prompts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_prompts;
    }

private:
    // Guards both containers below: with eventModel false the callbacks run on the library's
    // threads while the test thread reads the prompts.
    std::mutex m_mutex;
    std::deque<Answers> m_answers;
    std::vector<std::string> m_prompts;
};

// A form like the gateway's own, with an error of the given id.
std::string FormWithError(const std::string& id, const std::string& text, const std::string& uri = "")
{
    // An empty uri adds nothing; "reset.html" adds , "attrs": {"uri": "reset.html"} inside the
    // error object, after its text.
    const std::string attrs = uri.empty() ? "" : R"(, "attrs": {"uri": ")" + uri + R"("})";
    // The arguments go into the JSON unescaped, so id, text and uri must not contain a quote or a
    // backslash. The username and password fields are present even with an error.
    return R"({"type": "auth-request", "opaque": {"children": [{"name": "dialogue", "text": "gateway-sim"}]},
               "auth": {"id": "main", "error": {"id": ")" +
           id + R"(", "text": ")" + text + "\"" + attrs + R"(},
                        "form": {"fields": [{"type": "text", "name": "username", "label": "U"},
                                            {"type": "password", "name": "password", "label": "P"}]}}})";
}

struct Case {
    // Also becomes the test's name suffix, with other characters than letters and digits turned
    // into underscores, so names must still differ after that.
    const char* name;
    std::vector<std::string> gatewayArgs;
    // The text of a JSON array; StartGateway wraps it as {"routes": ...}.
    std::string routes;                  // scenario routes, "" for none
    std::vector<Answers> answers;
    // Compared with the exact number of auth-replies in the gateway's log. For rows that do not
    // connect it is also the count the test waits for.
    size_t authReplies;                  // sent to the gateway
    std::vector<std::pair<std::string, std::string>> lastReply; // path -> text in the last auth-reply
    // For a row that connects, the test appends "state 0" itself, so it is not listed here.
    std::vector<std::string> heard;      // delivered items, each found in order of the list
    bool connecting;                     // the login completed: state Connecting reported
};

// Without a group the set has no group_list entry at all, which leaves the form's own selection
// untouched; an empty value would overwrite it.
Answers Login(const std::string& group = "")
{
    Answers answers = {{"username", "alice"}, {"password", kPassword}};
    if (!group.empty())
        answers["group_list"] = group;
    return answers;
}

// Staff comes first, so it is the group expected in the reply when the user picks none.
const std::vector<std::string> kGroups = {"--groups", "Staff,Contractors"};

// The table is built anew on each call and rows are addressed by index. A new row is picked up by
// the instantiation below without further changes.
std::vector<Case> Cases()
{
    // The gateway puts this dialogue text in its form's opaque part, and the client has to hand it
    // back in the reply.
    const std::pair<std::string, std::string> opaque = {"opaque[@is-for='sg']/dialogue", "gateway-sim"};
    const std::pair<std::string, std::string> user = {"auth/username", "alice"};
    const std::pair<std::string, std::string> password = {"auth/password", kPassword};
    // Prompts and replies are counted separately. In the last row three answer sets give two
    // replies: Login() sends the first, the pair one-Pw1/two-Pw2 only brings the notice, and the
    // matching new-Pw3 pair sends the second, holding auth/password but no verify_password. Where
    // a route has "times": 1, the scripted reply serves one request only, so the row for error 98
    // can still go on to a completed login.
    return {
        {"group given", kGroups, "", {Login("Contractors")}, 1,
         {user, password, opaque, {"group-select", "Contractors"}}, {"prompt "}, true},
        {"group changed in the form: its own form, then the login", kGroups, "",
         {{{kChangeGroup, "Contractors"}}, Login()}, 1,
         {user, password, opaque, {"group-select", "Contractors"}},
         {"prompt ", "prompt "}, true},
        {"group absent: the first one", kGroups, "", {Login()}, 1, {user, password, opaque, {"group-select", "Staff"}},
         {}, true},
        {"no group offered", {}, "", {Login()}, 1, {user, password, opaque, {"group-select", "<none>"}}, {}, true},
        {"a banner, accepted", {"--banner", "Authorised use only."}, "", {Login()}, 1, {user},
         {"banner Authorised use only."}, true},
        {"a wrong password, then the right one", {}, "", {{{"username", "alice"}, {"password", "wrong"}}, Login()}, 2,
         {password}, {"notice Login failed. 0"}, true},
        {"error 9: shown, the attempt ends", {},
         R"([{"when": {"doc_type": "auth-reply"}, "reply": {"document": )" + FormWithError("9", "Account locked.") +
             "}}]",
         {Login()}, 1, {user}, {"notice Account locked. 0", "state 4"}, false},
        {"error 112: a notice with the gateway's link", {},
         R"([{"when": {"doc_type": "auth-reply"}, "reply": {"document": )" +
             FormWithError("112", "Reset your password.", "reset.html") + "}}]",
         {Login()}, 1, {user}, {"\"Reset your password.\",\n    \"url\": \"https:\\/\\/gw.test:", "state 4"}, false},
        {"error 86 on the first answer: timed out", {},
         R"([{"when": {"doc_type": "auth-reply"}, "reply": {"document": )" +
             FormWithError("86", "Certificate required.") + "}}]",
         {Login()}, 1, {user}, {"notice Connection attempt timed out. Please try again. 2"}, false},
        {"error 98 on the init: version 1, then the login", {},
         R"([{"when": {"doc_type": "init"}, "times": 1, "reply": {"document": )" +
             FormWithError("98", "Parse error.") + "}}]",
         {Login()}, 1, {user}, {}, true},
        {"new passwords that differ are asked again", {},
         R"([{"when": {"doc_type": "auth-reply", "answers": {"username": "alice"}}, "times": 1,
              "reply": {"document": {"type": "auth-request", "auth": {"id": "password_new",
                "message": "Choose a new password.",
                "form": {"fields": [{"type": "password", "name": "new_password", "label": "N"},
                                    {"type": "password", "name": "verify_password", "label": "V"}]}}}}}])",
         {Login(), {{"new_password", "one-Pw1"}, {"verify_password", "two-Pw2"}},
          {{"new_password", "new-Pw3"}, {"verify_password", "new-Pw3"}}},
         2, {{"auth/password", "new-Pw3"}, {"auth/verify_password", "<none>"}},
         {"notice Passwords do not match. 0"}, false},
    };
}

// Tests call StartGateway, then Attach, then Queue if the forms are to be answered, then connect
// with the host StartGateway returned. The parameter is a plain index whose meaning each derived
// suite chooses; none of the helpers reads it.
class LoginDialogueSim : public ::testing::TestWithParam<size_t> {
protected:
    // Writing the unrestricted policy here clears a restriction that an earlier test left in the
    // shared file.
    void SetUp() override
    {
        std::filesystem::create_directories(kRoot);
        WritePolicy("");
    }
    // Runs before the members are destroyed, so the client detaches while both simulators still
    // exist.
    void TearDown() override { DropClient(); }

    // An empty restriction leaves the element out, which differs from "false", where the element
    // is present with that value. A running client is not expected to notice a change: write the
    // policy before Attach.
    static void WritePolicy(const std::string& restriction)
    {
        WriteTextFile(kRoot + "/PellionLocalPolicy.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PellionLocalPolicy "
                      "xmlns=\"http://schemas.xmlsoap.org/encoding/\">\n"
                      "<RestrictIPCToTrustedApps>false</RestrictIPCToTrustedApps>\n" +
                          (restriction.empty() ? ""
                                               : "<RestrictPreferenceCaching>" + restriction +
                                                     "</RestrictPreferenceCaching>\n") +
                          "</PellionLocalPolicy>\n");
    }

    // Does nothing when there is no client, so a test may call it midway and TearDown can call it
    // again.
    void DropClient()
    {
        if (m_client)
            m_client->detach();
        m_client.reset();
    }

    // gateway-sim with the login dialogue, its CA trusted, and a profile for it.
    std::string StartGateway(std::vector<std::string> args, const std::string& routes)
    {
        // args is a copy, so the row's own list stays as it was; the common options follow the
        // row's.
        args.insert(args.end(), {"--user", "alice:" + kPassword, "--session-token", kToken, "--config-cookie",
                                 kConfigCookie});
        const bool started = routes.empty() ? m_gateway.Start(args)
                                            : m_gateway.StartWithScenario(R"({"routes": )" + routes + "}", args);
        // The function returns a value, and gtest's ASSERT macros need a void function. EXPECT
        // records the failure and the steps below still run.
        EXPECT_TRUE(started) << m_gateway.Errors();
        // Held by the fixture because a local object would be destroyed on return, before the test
        // connects.
        m_trust = std::make_unique<TrustedMachineCa>(m_gateway.CaPath());
        EXPECT_TRUE(m_trust->Ready());
        // The port is known from the running simulator, so the address is put together after the
        // start. The same string goes into the profile and to connect().
        const std::string host = "gw.test:" + std::to_string(m_gateway.Port());
        const std::string folder = kRoot + "/vpn/profile";
        std::filesystem::create_directories(folder);
        WriteTextFile(folder + "/gateways.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n<ClientInitialization>"
                      "</ClientInitialization>\n<Hosts><HostEntry><HostName>Gateway</HostName><HostAddress>" +
                          host + "</HostAddress></HostEntry></Hosts>\n</Profile>\n");
        return host;
    }

    // eventModel false: the library delivers the callbacks on its own threads.
    void Attach(bool eventModel = true, const std::vector<std::string>& simArgs = {"--state", "4"})
    {
        // The agent simulator has to be running before the client attaches. On a second call in
        // one test, DropClient must come first, so that no client is still attached to the
        // simulator being replaced.
        m_sim = std::make_unique<AgentSimProcess>(m_folder);
        ASSERT_TRUE(m_sim->Start(simArgs)) << m_sim->Errors();
        m_client = std::make_unique<AnsweringClient>();
        m_client->eventModel = eventModel;
        ASSERT_TRUE(m_client->attach(CLIENT_TYPE_GUI, true, true)) << m_capture->All();
    }

    bool HeardInOrder(const std::vector<std::string>& texts, int timeoutMs = 30000)
    {
        return loginsim::HeardInOrder(*m_client, texts, timeoutMs);
    }

    // Pumps events until the login has ended one way or the other.
    bool LoginEnded(bool connecting)
    {
        // Waits only for the expected outcome: a login that ends the other way uses up the 60
        // seconds and returns false.
        return HeardInOrder({connecting ? "state 0" : "state 4"}, 60000);
    }

    std::string AllDelivered() { return loginsim::AllDelivered(*m_client); }

    // Meant for the end of a test, since it sees only what has been logged so far.
    void ExpectNoSecretInTheLog()
    {
        const std::string log = m_capture->All();
        for (const std::string& secret : {kPassword, kToken, kConfigCookie, std::string("one-Pw1"),
                                          std::string("new-Pw3")})
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }

    // Declaration order matters: m_gateway is constructed from m_folder, and destruction runs in
    // reverse, so the client goes first and the folder last.
    ScopedTempDir m_folder;
    ScopedLogCapture m_capture;
    GatewaySimProcess m_gateway{m_folder};
    std::unique_ptr<AgentSimProcess> m_sim;
    std::unique_ptr<TrustedMachineCa> m_trust;
    std::unique_ptr<AnsweringClient> m_client;
};
} // namespace

// Each row: the gateway's dialogue, the user's answers, what reached the
// gateway in the last auth-reply and what the user was shown.
TEST_P(LoginDialogueSim, TheUserAnswersTheGatewaysForms)
{
    // A copy, because Cases() returns a temporary vector and a reference to its element would
    // dangle after this statement.
    const Case c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);
    const std::string host = StartGateway(c.gatewayArgs, c.routes);
    Attach();
    // Queued before connect() so that the first form already finds its answer.
    m_client->Queue(c.answers);
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    if (!c.connecting) {
        // The attempt ends (or waits for an answer nobody gives): the replies are all in.
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        // ProcessEvents has to be called in the loop: in the event model the application pumps the
        // callbacks itself, and without them no form would be answered. Running out of time only
        // ends the loop; the reply count below then fails.
        while (m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).size() <
                   c.authReplies &&
               Clock::now() < deadline) {
            m_client->ProcessEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::vector<std::string> heard = c.heard;
    // Waiting for "state 0" last means the gateway's log is read only after the login has
    // completed, when its replies are in.
    if (c.connecting)
        heard.push_back("state 0");
    EXPECT_TRUE(HeardInOrder(heard, 60000)) << AllDelivered() << m_capture->All();

    std::vector<std::string> paths;
    for (const auto& [path, text] : c.lastReply)
        paths.push_back(path);
    // The result holds the number of auth-replies first and then one text per path, taken from the
    // last reply; hence the size of paths plus one and the index i + 1 below.
    const std::vector<std::string> found = loginsim::LoggedDocument(m_gateway.LogPath(), "auth-reply", -1, paths);
    // Must be an ASSERT, as the loop below indexes found by the number of paths.
    ASSERT_EQ(found.size(), paths.size() + 1);
    EXPECT_EQ(found[0], std::to_string(c.authReplies));
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(found[i + 1], c.lastReply[i].second) << paths[i] << "\n"
                                                       << testing::PrintToString(m_client->Prompts());
    ExpectNoSecretInTheLog();
}

INSTANTIATE_TEST_SUITE_P(Rows, LoginDialogueSim, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             // gtest allows only letters, digits and underscores here: "no group
                             // offered" becomes "no_group_offered". The cast is needed because
                             // std::isalnum is undefined for negative char values.
                             for (char ch : std::string(Cases()[info.param].name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

// The user name and group of one login fill the next login's form, as far as
// the local policy's caching restriction allows; a value remembered before
// an administrator set the restriction is not filled in either.
class RememberedValuesSim : public LoginDialogueSim {};

TEST_P(RememberedValuesSim, TheNextFormIsPrefilledUnlessRestricted)
{
    // user and group say whether the second login's form is expected to carry the value from the
    // first.
    struct Row {
        const char* restriction;
        bool user;
        bool group;
        bool setLater; // by the administrator, between the two logins
    };
    // The number of rows must match the range given in the instantiation below.
    static const Row rows[] = {{"false", true, true, false},
                               {"Credentials", false, true, false},
                               {"Thumbprints", true, true, false},
                               {"CredentialsAndThumbprints", false, true, false},
                               {"AutomaticServerSelection", true, true, false},
                               {"All", false, false, false},
                               {"Credentials", false, true, true},
                               {"All", false, false, true}};
    const Row& row = rows[GetParam()];
    SCOPED_TRACE(std::string(row.restriction) + (row.setLater ? ", set later" : ""));
    // With setLater the first login runs unrestricted, so there are remembered values for the
    // later restriction to hold back.
    WritePolicy(row.setLater ? "" : row.restriction);
    // The form never marks a group selected, so only the remembered group can choose one.
    const std::string host = StartGateway(
        {}, R"([{"when": {"doc_type": "init"}, "reply": {"document": {"type": "auth-request",
               "opaque": {"children": [{"name": "dialogue", "text": "gateway-sim"}]},
               "auth": {"id": "main", "form": {"fields": [{"type": "text", "name": "username", "label": "U"},
                 {"type": "password", "name": "password", "label": "P"},
                 {"type": "select", "name": "group_list", "label": "G", "options": ["Staff", "Contractors"]}]}}}}}])");
    Attach();
    // Only one set is queued: it answers the first login, and the second login's form stays open
    // for inspection.
    m_client->Queue({Login("Contractors")});
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    ASSERT_TRUE(LoginEnded(true)) << AllDelivered() << m_capture->All();
    // The agent starts in state 4, so "state 4" alone could match an early report. Asking for it
    // after "state 0" proves that the first connection is over before the next connect().
    ASSERT_TRUE(HeardInOrder({"state 0", "state 4"})) << AllDelivered();
    if (row.setLater) {
        // The next client reads the new policy.
        DropClient();
        WritePolicy(row.restriction);
        Attach();
    }

    // This is 1 when the same client goes on, and 0 after setLater has created a new one, whose
    // list starts empty.
    const size_t before = m_client->Prompts().size();
    ASSERT_TRUE(m_client->connect(host)) << AllDelivered() << m_capture->All();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (m_client->Prompts().size() <= before && Clock::now() < deadline) {
        m_client->ProcessEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::vector<std::string> prompts = m_client->Prompts();
    ASSERT_EQ(prompts.size(), before + 1) << AllDelivered();
    const std::string& form = prompts[before];
    // Comparing with row.user checks both directions: a missing name fails when it is allowed, and
    // a filled-in one fails when it is restricted.
    EXPECT_EQ(form.find("username=alice") != std::string::npos, row.user) << form;
    // Without a remembered group the first option stands, so for "All" the form is expected to
    // show group_list=Staff.
    EXPECT_NE(form.find(row.group ? "group_list=Contractors" : "group_list=Staff"), std::string::npos) << form;
    ExpectNoSecretInTheLog();
}

// The end of the range is exclusive: 0 to 7 are the eight rows. Change it together with the table.
INSTANTIATE_TEST_SUITE_P(Restrictions, RememberedValuesSim, ::testing::Range<size_t>(0, 8));

// A login left at the gateway's form ends once the gateway's idle time
// (auth-idle-timeout, seconds) has run out: the agent is told of the cancel
// (message 32) and the user sees Disconnected, whether the application pumps
// the events itself or lets the library deliver them.
class AuthIdleSim : public LoginDialogueSim {};

TEST_P(AuthIdleSim, AnUnansweredFormEndsAfterTheGatewaysIdleTime)
{
    const bool eventModel = GetParam() == 0;
    SCOPED_TRACE(eventModel ? "event model" : "library delivers");
    const std::string host = StartGateway(
        {}, R"([{"when": {"doc_type": "init"}, "reply": {"document": {"type": "auth-request",
               "opaque": {"children": [{"name": "dialogue", "text": "gateway-sim"}]},
               "auth": {"id": "main", "form": {"fields": [{"type": "text", "name": "username", "label": "U"},
                 {"type": "password", "name": "password", "label": "P"}]}},
               "children": [{"name": "auth-idle-timeout", "text": "2"}]}}}])");
    Attach(eventModel);
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    // Taken after connect() returns; the lower bound checked below is measured from here.
    const auto asked = Clock::now();
    bool ended = false;
    while (!ended && Clock::now() < asked + std::chrono::seconds(20)) {
        // In the library-delivers variant the test must not pump, or it would no longer show that
        // delivery works without the application's help.
        if (eventModel)
            m_client->ProcessEvents();
        // What() is scanned from the start on each pass, which is why prompted begins as false
        // every time.
        const std::vector<std::string> items = m_client->delivered.What();
        bool prompted = false;
        for (const std::string& item : items) {
            prompted = prompted || item.rfind("prompt ", 0) == 0;
            // State 4 counts only after a prompt, since the agent begins in that state and may
            // report it before the form arrives.
            ended = ended || (prompted && item.rfind("state 4", 0) == 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ended) << AllDelivered() << m_capture->All();
    // The gateway's idle time is 2 seconds; 1500 ms leaves half a second for the gap between the
    // timer's start and asked, and still fails if the form ends at once.
    EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(1500));
    EXPECT_NE(m_capture->All().find("AuthIdleTimer fired"), std::string::npos);
    // The comma after 32 keeps a longer id such as 320 from matching.
    EXPECT_TRUE(m_sim->WaitForLogLines({"\"dir\":\"in\"", "\"id\":32,"})) << m_capture->All();
    // Nothing was answered.
    EXPECT_TRUE(m_gateway.LogLines({GatewaySimProcess::Event("request"), "\"type\":\"auth-reply\""}).empty());
}

INSTANTIATE_TEST_SUITE_P(EventModels, AuthIdleSim, ::testing::Range<size_t>(0, 2));

// Under an Always On policy the gateway's form reaches the user with the
// network-status line (a read-only label) in front of its entries.
TEST_F(LoginDialogueSim, AlwaysOnFormsStartWithTheNetworkStatus)
{
    // A TEST_F on a parameterized fixture has no parameter, so GetParam() must not be called in
    // this test.
    const std::string host = StartGateway({}, "");
    // A given list replaces the default arguments, so --state 4 has to be repeated here.
    Attach(true, {"--state", "4", "--policy", "4"});
    ASSERT_TRUE(m_client->connect(host)) << m_capture->All();
    std::string form;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    // No answers are queued, so the form stays unanswered. Prompt sets without a username entry
    // are passed over until the login form arrives.
    while (form.empty() && Clock::now() < deadline) {
        m_client->ProcessEvents();
        for (const std::string& prompt : m_client->Prompts())
            if (prompt.find(" username=") != std::string::npos)
                form = prompt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(form.empty()) << AllDelivered() << m_capture->All();
    // Position 0 means that net_access follows the error number directly, with no other
    // non-password entry before it.
    EXPECT_EQ(form.find("error 0 net_access="), 0u) << form;
    EXPECT_LT(form.find(" net_access="), form.find(" username=")) << form;
}

}  // namespace login_dialogue_sim_test
