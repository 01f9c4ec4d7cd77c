// Token pages of the gateway's login with the real client internals and user
// preferences; the token software is a double behind the adapter's entry
// points, on a clock of the test. The notices the client would show are
// recorded.
#include "connect/SDIMgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AgentTestSupport.h"
#include "FakeSoftwareToken.h"
#include "SandboxGuard.h"
#include "apitypes/ConnectPromptInfo.h"
#include "apitypes/PromptEntry.h"
#include "foundation/InstallRoot.h"

using namespace agenttest;
using namespace tokentest;

namespace {

// Records each notice with its kind and whether it is marked sensitive.
class TokenInternals : public RecordingInternals {
public:
    // The list belongs to the fixture and is held by reference, so it must outlive the client that
    // owns this object.
    TokenInternals(ClientIfcBase* owner, Heard& heard) : RecordingInternals(owner, heard), m_heard(heard) {}
    void notice(CUserNoticeData& data) override
    {
        // The tests compare these strings whole. A plain notice reads "notice 3 Validating
        // credentials.", a sensitive one "notice 1 sensitive Your new PIN is 2468".
        m_heard.Add("notice " + std::to_string(data.m_type) + (data.m_sensitiveMsg ? " sensitive " : " ") +
                    data.m_text);
    }

private:
    Heard& m_heard;
};

const std::string kWaitPasscode = "notice 3 Acquiring passcode. Please wait.";
const std::string kValidating = "notice 3 Validating credentials.";

// What a case starts from: whether token software is present, and which token kind the user's
// preferences hold before the SDIMgr is made.
struct TokenSetup {
    bool software = false;
    SDITokenType stored = SDI_TOKEN_NONE;
};

class SDIMgrTest : public ::testing::Test {
protected:
    void SetUp() override { HVX_REQUIRE_SANDBOX(); }
    // The SDIMgr was built on a reference to the client, so it goes first; the token double goes
    // last, when nothing that could call it is left.
    void TearDown() override
    {
        m_sdi.reset();
        m_client.reset();
        m_token.reset();
    }

    // Can be called repeatedly in one test, as the case tables do: whatever the previous case left
    // is taken down in the same order as in TearDown(). The prompt entries are not reset, so a
    // test that depends on a label or value sets it itself.
    void Start(const TokenSetup& setup)
    {
        m_sdi.reset();
        m_client.reset();
        m_token.reset();
        const std::string folder = HvxInstallRoot() + "/vpn/profile/";
        std::filesystem::create_directories(folder);
        // The profile has to be on disk before the client below is created.
        WriteTextFile(folder + "token.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Profile>\n"
                                            "<ClientInitialization></ClientInitialization>\n"
                                            "<ServerList><HostEntry><HostName>vpn</HostName><HostAddress>"
                                            "vpn.example.com</HostAddress></HostEntry></ServerList>\n</Profile>\n");
        // The token software is there only while this optional holds a value; without it the
        // SDIMgr has to treat tokens as hardware.
        if (setup.software)
            m_token.emplace(m_fake);
        m_client = std::make_unique<apitest::RecordingBase>();
        // The preferences are reached through the client's preference manager, so this comes after
        // the client exists, and before the SDIMgr so that it starts with the stored kind in
        // place.
        UserFile()->setSDITokenType(setup.stored);
        m_sdi = std::make_unique<SDIMgr>(*m_client);
        // Anything heard while the client started is dropped, so that tests can compare the whole
        // list.
        m_heard.Clear();
    }
    // Looks the file up through the preference manager on each call instead of keeping it, since
    // Start() replaces the client between cases. Stored() reads through it what the SDIMgr last
    // wrote.
    std::shared_ptr<UserPreferences> UserFile()
    {
        CInstanceSmartPtr<PreferenceMgr> preferences(PreferenceMgr::acquireInstance());
        std::shared_ptr<UserPreferences> file;
        EXPECT_NE(preferences.get(), nullptr);
        if (preferences.get() != nullptr) {
            EXPECT_EQ(preferences->getParsedPreferenceFile(PREF_SCOPE_USER, file), 0);
        }
        return file;
    }
    SDITokenType Stored() { return UserFile()->getSDITokenType(); }

    // One page of the gateway; the password entry keeps what the user typed.
    long Page(const std::string& pageId, bool retry = false, const std::string& authType = "sdi")
    {
        // A fixed text put in before every page shows whether the SDIMgr replaced the message or
        // kept it: a first main page turns it into "Awaiting user input.", a retry leaves it
        // alone.
        m_message = "gateway message";
        return m_sdi->ProcessPromptData(retry, pageId, authType, &m_user, &m_password, m_message, m_prompts);
    }
    // The user types into the password entry and submits.
    long Submit(const std::string& typed)
    {
        // The SDIMgr rewrites this entry in place, so Value() afterwards is what would go to the
        // gateway: the typed text itself, or a passcode made from it.
        m_password.setValue(typed);
        return m_sdi->ProcessInputData(&m_password, nullptr, &m_user);
    }
    // A passcode is the PIN followed directly by the token code of the given time; without a PIN
    // it is the bare token code.
    std::string Code(int64_t tokenTime, const std::string& pin = "") { return pin + m_fake.Tokencode(tokenTime); }
    std::string Label() { return m_password.getPromptLabel(); }
    std::string Value() { return m_password.getValue(); }

    apitest::LogCapture m_log; // first: it moves the install root to a folder of its own
    Heard m_heard;
    // Makes each client created during the test use TokenInternals. It is declared after m_heard,
    // which the internals write to, and before m_client, so it is in place when a client is made
    // and is removed only after the last one is gone.
    struct Factory {
        explicit Factory(SDIMgrTest& test)
        {
            SetClientIfcInternalFactoryForTesting([&test](ClientIfcBase* owner) -> std::unique_ptr<ClientIfcInternal> {
                return std::make_unique<TokenInternals>(owner, test.m_heard);
            });
        }
        // The installed function refers to this fixture, so it must not stay behind for the next
        // test.
        ~Factory() { SetClientIfcInternalFactoryForTesting(nullptr); }
    } m_factory{*this};
    FakeToken m_fake;
    // Declared after m_fake, which it is built on, so that it is destroyed first.
    std::optional<ScopedFakeToken> m_token;
    std::unique_ptr<apitest::RecordingBase> m_client;
    std::unique_ptr<SDIMgr> m_sdi;
    ConnectPromptInfo m_prompts{"Connect"};
    PromptEntry m_user{"username", "Username:", PROMPT_INPUT, "alice", PromptEntryBase::EmptyLabelValues};
    PromptEntry m_password{"password", "Password:", PROMPT_PASSWORD, "", PromptEntryBase::EmptyLabelValues};
    std::string m_message;
};

// Each case goes through a main page, an answer and the follow-up pages, and checks the label, the
// stored kind and whether the SDIMgr answers by itself. The second half repeats the start with
// authentication types that are not token groups.
TEST_F(SDIMgrTest, TokenPagesRelabelThePasswordPrompt)
{
    struct Case {
        const char* what;
        TokenSetup setup;
        std::string authType;
        std::string mainLabel;     // after the "main" page
        SDITokenType stored;       // after it
        std::string passcodeLabel; // after "next_passcode"; "" when answered automatically
    };
    // The mode preference does not exist on this platform: the mode is always automatic.
    const std::vector<Case> cases = {
        {"no software", {false, SDI_TOKEN_NONE}, "sdi", "Passcode:", SDI_TOKEN_HARDWARE, "Passcode:"},
        {"a token group behind a proxy", {false, SDI_TOKEN_NONE}, "sdi-via-proxy", "Passcode:",
         SDI_TOKEN_HARDWARE, "Passcode:"},
        {"a stored software token without software", {false, SDI_TOKEN_SOFTWARE}, "sdi", "Passcode:",
         SDI_TOKEN_HARDWARE, "Passcode:"},
        {"software, hardware token first", {true, SDI_TOKEN_HARDWARE}, "sdi", "Passcode or PIN:",
         SDI_TOKEN_HARDWARE, "Passcode:"},
        {"software, software token first", {true, SDI_TOKEN_SOFTWARE}, "sdi", "PIN or Passcode:",
         SDI_TOKEN_SOFTWARE, ""},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Start(c.setup)) << c.what;
        // The entry is shared by all cases and still carries the label the previous one gave it.
        m_password.setPromptLabel("Password:");
        ASSERT_EQ(Page("main", false, c.authType), 0) << c.what;
        EXPECT_EQ(Label(), c.mainLabel) << c.what;
        EXPECT_EQ(m_message, "Awaiting user input.") << c.what;
        EXPECT_EQ(Stored(), c.stored) << c.what;
        EXPECT_FALSE(m_sdi->isAutoRespond()) << c.what;
        // Without token software the page is relabelled all the same, but the SDIMgr does not
        // count as active.
        EXPECT_EQ(m_sdi->IsSDIActive(), c.setup.software) << c.what;
        // In the software case this text is kept as the PIN, from which the next page is answered
        // without the user.
        ASSERT_EQ(Submit("4321"), 0) << c.what;

        ASSERT_EQ(Page("next_passcode"), 0) << c.what;
        // An empty passcodeLabel stands for an automatic answer; the label and the next_tokencode
        // page are then not looked at.
        EXPECT_EQ(m_sdi->isAutoRespond(), c.passcodeLabel.empty()) << c.what;
        if (!c.passcodeLabel.empty()) {
            EXPECT_EQ(Label(), c.passcodeLabel) << c.what;
            ASSERT_EQ(Page("next_tokencode"), 0) << c.what;
            EXPECT_EQ(Label(), "Token code:") << c.what;
        }
    }

    // Not a token group: no token kind, no challenge, no relabelling.
    for (const char* authType : {"SDI", "password", ""}) {
        // Software is both present and stored, so the missing token handling can come only from
        // the authentication type. "SDI" is among them because the comparison respects case.
        ASSERT_NO_FATAL_FAILURE(Start({true, SDI_TOKEN_SOFTWARE}));
        m_password.setPromptLabel("Password:");
        ASSERT_EQ(Page("main", false, authType), 0);
        EXPECT_EQ(Label(), "Password:") << authType;
        EXPECT_EQ(Stored(), SDI_TOKEN_NONE) << authType;
        EXPECT_FALSE(m_sdi->IsSDIActive()) << authType;
        ASSERT_EQ(Page("next_passcode"), 0) << authType << ": a follow-up page outside a challenge";
        EXPECT_EQ(Label(), "Password:") << authType;
    }
}

// One login with a software token from the typed PIN to the success page, then an unknown page, a
// reset and a failing token. Each step builds on the state the one before it left in the SDIMgr.
TEST_F(SDIMgrTest, TokenSoftwareFillsThePasswordEntryOnEveryPage)
{
    ASSERT_NO_FATAL_FAILURE(Start({true, SDI_TOKEN_SOFTWARE}));
    // Read before the first page, as the expected codes are given relative to it: t for the typed
    // PIN, t + 120 for both follow-up pages.
    const int64_t t = FakeClock::Now();
    ASSERT_EQ(Page("main"), 0);
    ASSERT_EQ(Submit("8642"), 0);
    EXPECT_EQ(Value(), Code(t, "8642")) << "the typed PIN became this minute's passcode";
    EXPECT_EQ(m_heard.Items(), (std::vector<std::string>{kWaitPasscode, kValidating}));

    // The gateway asks for the next passcode: answered without the user, never
    // with a passcode already handed out.
    m_heard.Clear();
    // Emptied so that the value found after the page was put there by the SDIMgr, from the PIN it
    // remembers.
    m_password.setValue("");
    ASSERT_EQ(Page("next_passcode"), 0);
    EXPECT_TRUE(m_sdi->isAutoRespond());
    EXPECT_EQ(Value(), Code(t + 120, "8642"));
    EXPECT_EQ(m_heard.Items(),
              (std::vector<std::string>{"notice 3 Acquiring next passcode. Please wait.", kValidating}));
    // ... and for the next tokencode, from the same reading.
    m_heard.Clear();
    ASSERT_EQ(Page("next_tokencode"), 0);
    EXPECT_EQ(Value(), Code(t + 120));
    EXPECT_EQ(m_heard.Items(),
              (std::vector<std::string>{"notice 3 Acquiring next token code. Please wait.", kValidating}));
    // The flag stays set until it is reset. Clearing it here means the check after the success
    // page shows that this page does not set it again.
    m_sdi->resetAutoRespond();

    ASSERT_EQ(Page("success"), 0);
    EXPECT_FALSE(m_sdi->isAutoRespond());
    // Checked before the strange page, which puts this very text into the log. Both pages return
    // 0, so the log is what tells a known page from an unknown one.
    EXPECT_FALSE(m_log.Contains("Unknown RSA token authentication page ID")) << m_log.All();
    ASSERT_EQ(Page("strange"), 0);
    EXPECT_TRUE(m_log.Contains("Unknown RSA token authentication page ID \"strange\"")) << m_log.All();
    m_sdi->reset(SDIMgr::RESET_ALL);
    EXPECT_FALSE(m_sdi->IsSDIActive());

    // A token that fails: the user hears it, and the answer is not sent by itself.
    m_fake.getPasscodeWorks = false;
    // The failure is set in the double, so the main page still succeeds and the error appears only
    // when Submit() asks for a passcode. No "Validating credentials." notice follows, as there is
    // nothing to send.
    m_heard.Clear();
    ASSERT_EQ(Page("main"), 0);
    EXPECT_EQ(Submit("8642"), RSASECURIDSDI_ERROR_GETPASSCODE);
    EXPECT_EQ(m_heard.Items(),
              (std::vector<std::string>{kWaitPasscode, "notice 0 Passcode failure.  Please try again in 60 seconds."}));
    EXPECT_EQ(m_sdi->ProcessInputData(nullptr, nullptr, nullptr), SDIMGR_ERROR_BAD_PARAMETER);

    const std::string log = m_log.All();
    // The token code alone is searched for, which finds it both as the tokencode answer and inside
    // the passcode that begins with the PIN.
    for (const std::string& secret : {std::string("8642"), Code(t + 120)})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a PIN or code reached the log";
}

// The gateway's rejection is a main page with retry set. The SDIMgr then takes the same typed text
// as the other token kind and answers by itself, once; a further rejection restores the first kind
// and leaves the answer to the user.
TEST_F(SDIMgrTest, AutomaticModeRetriesARejectedAnswerOnceAsTheOtherKind)
{
    struct Case {
        const char* what;
        SDITokenType first;
        bool followUp;        // a follow-up page came before the rejection
        // "PIN+CODE" is a marker, not a value: the real text depends on the clock and is worked
        // out in the loop.
        std::string retried;  // the password sent on the gateway's behalf; "" when the user is asked
        SDITokenType storedAfter;
    };
    // With hardware first, 123456 went out as typed and is retried as a PIN, giving 123456 plus
    // the code of time t. With software first it was the PIN, and the retry sends the bare 123456.
    // In the last case a follow-up page came in between, so the kind stays and the entry remains
    // empty.
    const std::vector<Case> cases = {
        {"a hardware passcode is tried as a PIN", SDI_TOKEN_HARDWARE, false, "PIN+CODE", SDI_TOKEN_SOFTWARE},
        {"a PIN is tried as a hardware passcode", SDI_TOKEN_SOFTWARE, false, "123456", SDI_TOKEN_HARDWARE},
        {"not after a follow-up page", SDI_TOKEN_HARDWARE, true, "", SDI_TOKEN_HARDWARE},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(Start({true, c.first}));
        const int64_t t = FakeClock::Now();
        ASSERT_EQ(Page("main"), 0) << c.what;
        ASSERT_EQ(Submit("123456"), 0) << c.what;
        if (c.followUp) {
            ASSERT_EQ(Page("next_tokencode"), 0) << c.what;
            m_sdi->resetAutoRespond();
        }
        // With the entry emptied, the retry can only use the text the SDIMgr kept from Submit().
        m_password.setValue("");
        m_heard.Clear();
        ASSERT_EQ(Page("main", true), 0) << c.what;
        EXPECT_EQ(m_message, "gateway message") << c.what << ": a retry keeps the gateway's message";
        EXPECT_EQ(Stored(), c.storedAfter) << c.what;
        EXPECT_EQ(m_sdi->isAutoRespond(), !c.retried.empty()) << c.what;
        const std::string expected = c.retried == "PIN+CODE" ? Code(t, "123456") : c.retried;
        EXPECT_EQ(Value(), expected) << c.what;
        if (c.retried.empty())
            continue;
        // A second rejection goes back to the first kind and asks the user.
        m_sdi->resetAutoRespond();
        m_password.setValue("");
        ASSERT_EQ(Page("main", true), 0) << c.what;
        EXPECT_EQ(Stored(), c.first) << c.what;
        EXPECT_FALSE(m_sdi->isAutoRespond()) << c.what;
        EXPECT_EQ(Label(), c.first == SDI_TOKEN_SOFTWARE ? "PIN or Passcode:" : "Passcode or PIN:") << c.what;
        EXPECT_EQ(Value(), "") << c.what;
        EXPECT_TRUE(m_log.Contains("Automatic attempts of both RSA token types have failed.")) << c.what;
    }
}

// Token groups are recognised here by the attributes of the group list, not by an authentication
// type. A changed user name or group drops the stored software kind, because it belonged to the
// earlier login.
TEST_F(SDIMgrTest, AnotherUserOrGroupStartsOverWithAHardwareToken)
{
    ASSERT_NO_FATAL_FAILURE(Start({true, SDI_TOKEN_SOFTWARE}));
    std::map<std::string, std::string> groups = {{"Tokens", "tokens"}, {"Staff", "staff"}};
    PromptEntry groupList("group_list", "Group:", PROMPT_COMBO, "Tokens", groups);
    std::map<std::string, PromptEntryBase::GroupAttributes> attributes;
    // These flags decide which group uses tokens; the keys are the group names as the list shows
    // them.
    attributes["Tokens"].bSDIAuth = true;
    attributes["Staff"].bSDIAuth = false;
    groupList.setGroupAttributesMap(attributes);

    ASSERT_EQ(m_sdi->ProcessPromptData(false, groupList, &m_user, &m_password, m_message, m_prompts), 0);
    EXPECT_EQ(Label(), "PIN or Passcode:");
    EXPECT_TRUE(m_sdi->IsSDIActive());
    ASSERT_EQ(m_sdi->UpdateSDIState(groupList), 0);
    EXPECT_EQ(Stored(), SDI_TOKEN_SOFTWARE) << "the same group keeps the kind";

    // Another user name: hardware again, so the typed text goes as it is.
    PromptEntry otherUser("username", "Username:", PROMPT_INPUT, "bob", PromptEntryBase::EmptyLabelValues);
    m_password.setValue("135790");
    // The page was processed for alice and the answer comes with bob, which is how the SDIMgr
    // notices the change. Still taken as software, 135790 would have become a PIN with a code
    // appended.
    ASSERT_EQ(m_sdi->ProcessInputData(&m_password, nullptr, &otherUser), 0);
    EXPECT_EQ(Stored(), SDI_TOKEN_HARDWARE);
    EXPECT_EQ(Value(), "135790");

    // A group without tokens ends the challenge; a token group starts over.
    UserFile()->setSDITokenType(SDI_TOKEN_SOFTWARE);
    ASSERT_TRUE(groupList.setValue("Staff"));
    ASSERT_EQ(m_sdi->UpdateSDIState(groupList), 0);
    EXPECT_EQ(Stored(), SDI_TOKEN_NONE);
    EXPECT_FALSE(m_sdi->IsSDIActive());
    // Put back to software so that the hardware found afterwards shows a return to the default
    // kind, not a value left from before.
    UserFile()->setSDITokenType(SDI_TOKEN_SOFTWARE);
    ASSERT_TRUE(groupList.setValue("Tokens"));
    ASSERT_EQ(m_sdi->UpdateSDIState(groupList), 0);
    EXPECT_EQ(Stored(), SDI_TOKEN_HARDWARE);
    EXPECT_TRUE(m_sdi->IsSDIActive());
    EXPECT_TRUE(m_log.Contains("Group selection has been changed, resetting token type to default setting"));
}

// The gateway assigns a PIN in the middle of a challenge. The user must see it, later codes must
// use it in place of the typed 1111, and it must stay out of the log.
TEST_F(SDIMgrTest, AnAssignedPinIsShownAsSensitiveAndUsedForLaterCodes)
{
    ASSERT_NO_FATAL_FAILURE(Start({true, SDI_TOKEN_SOFTWARE}));
    const int64_t t = FakeClock::Now();
    ASSERT_EQ(Page("main"), 0);
    ASSERT_EQ(Submit("1111"), 0);
    m_prompts.addPromptEntry(new PromptEntry("syspin", "", PROMPT_HIDDEN, "2468", PromptEntryBase::EmptyLabelValues));
    m_heard.Clear();
    m_message = "Your new PIN is 2468";
    // Called directly because Page() would overwrite the message. The empty authentication type
    // shows that a page inside a running challenge is handled without one.
    ASSERT_EQ(m_sdi->ProcessPromptData(false, "syspin", "", &m_user, &m_password, m_message, m_prompts), 0);
    EXPECT_TRUE(m_sdi->isAutoRespond());
    EXPECT_EQ(m_heard.Items(), std::vector<std::string>{"notice 1 sensitive Your new PIN is 2468"});
    m_sdi->resetAutoRespond();

    ASSERT_EQ(Page("next_passcode"), 0);
    EXPECT_EQ(Value(), Code(t + 60, "2468")) << "later codes come from the assigned PIN";
    // The same digits were just shown in a notice, so this separates what the user sees from what
    // is logged.
    EXPECT_EQ(m_log.All().find("2468"), std::string::npos) << m_log.All();
}

} // namespace
