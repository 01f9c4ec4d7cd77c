/*
 * Checks a set of connection prompt entries: how choosing a group in its selector reshapes the
 * other entries, which message the set reports, and how it is searched, copied, reset, validated
 * and printed. Most cases start from one login form built afresh for each test, act on it through
 * the set's own methods and read the results back from the entries. A log capture runs alongside,
 * because a refused value shows up as a log record as well as a false result. The last test works
 * on heap memory instead, looking for secret text in blocks that were freed.
 */
#include "apitypes/ConnectPromptInfo.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>

#include "CapturingLogSink.h"
#include "FreedMemoryProbe.h"
#include "apitypes/PromptEntry.h"

namespace {

const char kCertificateMessage[] = "Your client certificate will be used for authentication";

// A login form: group selector, user name, password, and a second
// authentication's user name and password.
class LoginForm : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each option pairs the label with its true value, as in "Certificate" and "cert". Entries
        // are created with new and handed to the form, which keeps that very object, so the tests
        // never delete them.
        auto* group = new PromptEntry(PromptEntry::GroupList, "Group:", PROMPT_COMBO, "Staff",
                                      {{"Staff", "staff"}, {"Certificate", "cert"}, {"Fixed", "fixed"}, {"Other", "o"}});
        group->setEntryGroup(true);
        std::map<std::string, PromptEntryBase::GroupAttributes> groups;
        // The records are keyed by label, not by true value. "Certificate" turns the credentials
        // off, while "Fixed" keeps the password, locks the user name and permits the second
        // authentication. "Staff" and "Other" get no record on purpose, so that choosing "Other"
        // exercises the default rules.
        groups["Certificate"] = PromptEntryBase::GroupAttributes(false, false, true, "cert-user", true, "", false);
        groups["Fixed"] = PromptEntryBase::GroupAttributes(true, false, false, "fixed-user", true, "", true);
        group->setGroupAttributesMap(groups);
        form.addPromptEntry(group);
        form.addPromptEntry(new PromptEntry(PromptEntry::Username, "Username:", PROMPT_INPUT, "alice", {}));
        form.addPromptEntry(new PromptEntry(PromptEntry::Password, "Password:", PROMPT_PASSWORD, "pw", {}));
        PromptEntryBase::SingleAttributes second;
        // This flag ties an entry to the group's permission for a second authentication; without
        // it the two entries below would not be told apart from the first login's.
        second.bSecondAuth = true;
        for (const auto& name : {PromptEntry::SecondaryUsername, PromptEntry::SecondaryPassword}) {
            auto* entry = new PromptEntry(name, "Second:", name == PromptEntry::SecondaryPassword ? PROMPT_PASSWORD
                                                                                                 : PROMPT_INPUT,
                                          "second", {});
            entry->setSingleAttributes(second);
            form.addPromptEntry(entry);
        }
        form.setMessage("Please enter your username and password.");
    }

    // The result is null for a name the form lacks, and Shown dereferences it unchecked, so pass
    // only names of entries that are present.
    PromptEntry* Entry(const std::string& name) { return form.getPromptEntry(name); }
    // enabled/visible as "EV", "E-", "-V" or "--".
    std::string Shown(const std::string& name)
    {
        // The first operand has to be a std::string, since two character pointers cannot be added.
        return std::string(Entry(name)->isEnabled() ? "E" : "-") + (Entry(name)->isVisible() ? "V" : "-");
    }

    // Members are destroyed in reverse order, so the capture outlives the form and is still in
    // place while the form's entries go away.
    ScopedLogCapture capture;
    TestLogFront front;
    ConnectPromptInfo form{"Connect"};
};

TEST_F(LoginForm, GroupWithoutCredentialsDisablesTheCredentialEntries)
{
    ASSERT_TRUE(form.setTunnelGroup("Certificate"));
    EXPECT_EQ(Entry(PromptEntry::GroupList)->getValue(), "Certificate");
    // The group's user name is shown in a disabled entry; the password is emptied and hidden.
    EXPECT_EQ(Entry(PromptEntry::Username)->getValue(), "cert-user");
    EXPECT_EQ(Shown(PromptEntry::Username), "-V");
    EXPECT_EQ(Entry(PromptEntry::Password)->getValue(), "");
    EXPECT_EQ(Shown(PromptEntry::Password), "--");
    EXPECT_EQ(Shown(PromptEntry::SecondaryPassword), "--");
    // No one set this text: it follows from the chosen group and takes precedence over the message
    // from SetUp, which comes back once another group is chosen.
    EXPECT_EQ(form.getMessage(), kCertificateMessage);
}

TEST_F(LoginForm, GroupWithoutRecordUsesTheDefaultRules)
{
    ASSERT_TRUE(form.setTunnelGroup("Certificate"));
    // Going through "Certificate" first leaves the entries disabled and the password empty, so the
    // "EV" results below prove that the switch turns them on again rather than leaving them
    // untouched.
    ASSERT_TRUE(form.setTunnelGroup("Other"));
    EXPECT_EQ(Shown(PromptEntry::Username), "EV");
    EXPECT_EQ(Entry(PromptEntry::Username)->getValue(), ""); // the default record has no user name
    EXPECT_EQ(Shown(PromptEntry::Password), "EV");
    // Second-authentication entries stay off under the default record.
    EXPECT_EQ(Shown(PromptEntry::SecondaryUsername), "--");
    EXPECT_EQ(Entry(PromptEntry::SecondaryUsername)->getValue(), "");
    EXPECT_EQ(Shown(PromptEntry::SecondaryPassword), "--");
    EXPECT_EQ(form.getMessage(), "Please enter your username and password.");
}

TEST_F(LoginForm, EnabledEntriesThatStayAllowedKeepTheirValues)
{
    // The entry is now hidden but still enabled. Its value survives the switch and it becomes
    // visible again, so keeping a value depends on being enabled, not on being visible.
    Entry(PromptEntry::Password)->setVisible(false);
    ASSERT_TRUE(form.setTunnelGroup("Fixed"));
    EXPECT_EQ(Entry(PromptEntry::Password)->getValue(), "pw");
    EXPECT_EQ(Shown(PromptEntry::Password), "EV");
    // A user name that may not be edited is shown, disabled.
    EXPECT_EQ(Entry(PromptEntry::Username)->getValue(), "fixed-user");
    EXPECT_EQ(Shown(PromptEntry::Username), "-V");
    // The group allows a second authentication.
    EXPECT_EQ(Entry(PromptEntry::SecondaryUsername)->getValue(), "second");
    EXPECT_EQ(Shown(PromptEntry::SecondaryUsername), "EV");
}

TEST_F(LoginForm, RefusedGroupsChangeNothing)
{
    form.setAuthenticationErrorMessage("Login failed.");
    EXPECT_FALSE(form.setTunnelGroup(""));
    // The log accumulates, so this check has to come before the unknown name is tried, which does
    // leave a record.
    EXPECT_FALSE(capture->Contains("PromptEntry::setValue"));
    EXPECT_FALSE(form.setTunnelGroup("Unknown"));
    EXPECT_TRUE(capture->Contains("PromptEntry::setValue"));
    EXPECT_EQ(Entry(PromptEntry::GroupList)->getValue(), "Staff");
    // The error text survives a refused switch; the successful one at the end of this test clears
    // it.
    EXPECT_EQ(form.getAuthenticationErrorMessage(), "Login failed.");

    ConnectPromptInfo noSelector("Connect");
    // With no group entry in the set there is nothing to select, so even a plausible name is
    // refused.
    EXPECT_FALSE(noSelector.setTunnelGroup("Staff"));
    // A true value selects its group as well.
    EXPECT_TRUE(form.setTunnelGroup("cert"));
    EXPECT_EQ(Entry(PromptEntry::GroupList)->getValue(), "Certificate");
    EXPECT_EQ(form.getAuthenticationErrorMessage(), "");
}

// A value a combo box does not offer is refused with one record at the
// default level naming it and what the entry keeps; asking for nothing, or
// for an option by its true value, says nothing.
TEST_F(LoginForm, AValueNotOfferedIsLoggedWithWhatTheEntryKeeps)
{
    // Starting with an empty value gives the other wording of the record, "keeps no selection".
    PromptEntry unselected("pick", "Pick:", PROMPT_COMBO, "", {{"A", "a"}});
    const struct {
        PromptEntry* entry;
        const char* value;
        bool accepted;
        const char* logged; // null: no record
    } cases[] = {
        {Entry(PromptEntry::GroupList), "cert", true, nullptr},
        {Entry(PromptEntry::GroupList), "", false, nullptr},
        {Entry(PromptEntry::GroupList), "Bogus", false,
         "Prompt entry group_list (Group:) has no option 'Bogus'; it keeps 'Certificate'."},
        {&unselected, "B", false, "Prompt entry pick (Pick:) has no option 'B'; it keeps no selection."},
    };
    // The rows build on each other: the first selects "Certificate" through "cert", and the third
    // expects the record to name "Certificate" as the value kept. Reordering them changes the
    // expected text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        capture->Clear();
        EXPECT_EQ(c.entry->setValue(c.value), c.accepted);
        const std::vector<CapturingLogSink::Record> records = capture->Records();
        if (c.logged == nullptr) {
            EXPECT_TRUE(records.empty()) << capture->All();
            continue;
        }
        // This has to stop the test on failure, because the next lines index the first record.
        ASSERT_EQ(records.size(), 1u) << capture->All();
        EXPECT_EQ(records[0].type, OS_LOG_TYPE_DEFAULT);
        EXPECT_NE(records[0].text.find(c.logged), std::string::npos) << records[0].text;
    }
}

TEST_F(LoginForm, MessageRules)
{
    form.setAuthenticationError(1);
    EXPECT_EQ(form.getMessage(), "Please enter your username and password."); // error without a text
    form.setAuthenticationErrorMessage("Login failed.");
    EXPECT_EQ(form.getMessage(), "Login failed.");
    // A zero error code is enough to bring the normal message back; the error text need not be
    // emptied first.
    form.setAuthenticationError(0);
    EXPECT_EQ(form.getMessage(), "Please enter your username and password.");

    ConnectPromptInfo plain("OK");
    plain.setMessage("Hello");
    plain.setAuthenticationError(1);
    EXPECT_EQ(plain.getMessage(), "Hello");
}

TEST_F(LoginForm, LookupsAndRemoval)
{
    EXPECT_EQ(form.countPromptEntry(), 5u);
    // The list starts with an element of its own to show that names are appended and earlier
    // contents stay.
    std::list<std::string> names{"kept"};
    form.getListPromptNames(names);
    EXPECT_EQ(names, (std::list<std::string>{"kept", "group_list", "username", "password", "secondary_username",
                                             "secondary_password"}));

    auto* second = new PromptEntry(PromptEntry::Username, "Again:", PROMPT_INPUT, "bob", {});
    form.addPromptEntry(second);
    // With two entries added under one name, the lookup gives the later one. The next line shows
    // that names are matched with regard to case.
    EXPECT_EQ(form.getPromptEntry(PromptEntry::Username), second);
    EXPECT_EQ(form.getPromptEntry("USERNAME"), nullptr);
    EXPECT_EQ(form.getFirstPromptEntryOfType(PROMPT_PASSWORD), Entry(PromptEntry::Password));
    EXPECT_EQ(form.getFirstPromptEntryOfType(PROMPT_SSO), nullptr);

    auto* banner = new PromptEntry(PromptEntry::Banner, "", PROMPT_BANNER, "Welcome", {});
    form.insertPromptEntry(banner);
    EXPECT_EQ(form.getListPromptEntry().front(), banner);

    // Clearing goes by the password type, so both password entries are emptied while the text
    // entry keeps "bob". The pointer to that entry is last used here, before the input entries are
    // removed.
    form.clearPasswordData();
    EXPECT_EQ(Entry(PromptEntry::Password)->getValue(), "");
    EXPECT_EQ(Entry(PromptEntry::SecondaryPassword)->getValue(), "");
    EXPECT_EQ(second->getValue(), "bob");

    form.removeMatchingPromptEntry(PROMPT_INPUT);
    EXPECT_EQ(form.getPromptEntry(PromptEntry::Username), nullptr);
    EXPECT_EQ(form.countPromptEntry(), 4u); // banner, group, both passwords
}

TEST_F(LoginForm, CopiesAreDeep)
{
    // Each field gets a value that differs from a new set's, so that one forgotten by the copy
    // would show.
    form.setConnectPromptType(CONNECT_PROMPT_CREDENTIALS);
    form.setHasEnrollmentCA(true);
    form.setAutoSubmit(true);
    form.setConnectActivity(2);
    form.setResponseError(USER_RESPONSE_ERROR_CLIENT_CERT);
    form.setSubmitButtonName("Login");

    ConnectPromptInfo copy(form);
    ASSERT_EQ(copy.countPromptEntry(), form.countPromptEntry());
    EXPECT_NE(copy.getPromptEntry(PromptEntry::Password), Entry(PromptEntry::Password));
    EXPECT_EQ(copy.getPromptEntry(PromptEntry::Password)->getValue(), "pw");
    EXPECT_EQ(copy.getPromptEntry(PromptEntry::GroupList)->getGroupAttributes("Fixed").username, "fixed-user");
    EXPECT_EQ(copy.getMessage(), form.getMessage());
    EXPECT_EQ(copy.getConnectPromptType(), CONNECT_PROMPT_CREDENTIALS);
    EXPECT_TRUE(copy.hasEnrollmentCA());
    EXPECT_TRUE(copy.isAutoSubmit());
    EXPECT_EQ(copy.getConnectActivity(), 2);
    EXPECT_EQ(copy.getResponseError(), USER_RESPONSE_ERROR_CLIENT_CERT);
    EXPECT_EQ(copy.getSubmitButtonName(), "Login");

    // Changing the copy leaves the original alone; assignment replaces everything.
    copy.getPromptEntry(PromptEntry::Password)->setValue("changed");
    EXPECT_EQ(Entry(PromptEntry::Password)->getValue(), "pw");
    ConnectPromptInfo other("Other");
    other = copy;
    // Assigning through a second name makes this a self-assignment without a compiler warning. An
    // assignment that dropped its own entries before copying would lose "changed" here.
    const ConnectPromptInfo& same = other;
    other = same;
    EXPECT_EQ(other.getPromptEntry(PromptEntry::Password)->getValue(), "changed");
    // The button reads "Login" before this and "Connect" after, although this set was constructed
    // with "Other": reset goes back to the default that came with the assignment.
    other.reset();
    EXPECT_EQ(other.getSubmitButtonName(), "Connect"); // the default was copied too
}

TEST_F(LoginForm, ResetKeepsAutoSubmitResponseErrorAndActivity)
{
    form.setConnectPromptType(CONNECT_PROMPT_SSO_FORM);
    form.setCanceled(true);
    form.setAuthenticationError(3);
    form.setAuthenticationErrorMessage("bad");
    form.setHasEnrollmentCA(true);
    form.setUseEnrollmentCA(true);
    form.setAgentRequest(true);
    form.setAutoSubmit(true);
    form.setResponseError(USER_RESPONSE_ERROR_SSO_COOKIE);
    form.setConnectActivity(2);
    form.setSubmitButtonName("Login");

    form.reset();
    EXPECT_EQ(form.countPromptEntry(), 0u);
    EXPECT_EQ(form.getConnectPromptType(), CONNECT_PROMPT_NONE);
    EXPECT_FALSE(form.isCanceled());
    EXPECT_FALSE(form.hasAuthenticationError());
    EXPECT_EQ(form.getAuthenticationErrorMessage(), "");
    EXPECT_FALSE(form.hasEnrollmentCA());
    EXPECT_FALSE(form.useEnrollmentCA());
    EXPECT_FALSE(form.isAgentRequest());
    EXPECT_EQ(form.getMessage(), "");
    EXPECT_EQ(form.getSubmitButtonName(), "Connect");
    EXPECT_TRUE(form.isAutoSubmit());
    EXPECT_EQ(form.getResponseError(), USER_RESPONSE_ERROR_SSO_COOKIE);
    EXPECT_EQ(form.getConnectActivity(), 2);
}

TEST(ConnectPromptInfoTest, ValidAndEmpty)
{
    ConnectPromptInfo prompt("OK");
    EXPECT_TRUE(prompt.valid()); // type 0 is always valid
    EXPECT_TRUE(prompt.isEmpty());
    prompt.setConnectPromptType(CONNECT_PROMPT_MESSAGE_CONTINUE);
    EXPECT_FALSE(prompt.valid());
    prompt.setHasEnrollmentCA(true);
    EXPECT_TRUE(prompt.valid());
    // The flag is withdrawn so that the message alone has to make the set valid.
    prompt.setHasEnrollmentCA(false);
    prompt.setMessage("Continue?");
    EXPECT_TRUE(prompt.valid());

    // These four kinds do not count as asking for input, even though each holds a value or can be
    // ticked.
    prompt.addPromptEntry(new PromptEntry("banner", "", PROMPT_BANNER, "Welcome", {}));
    prompt.addPromptEntry(new PromptEntry("accept", "Accept", PROMPT_CHECKBOX, "false", {}));
    prompt.addPromptEntry(new PromptEntry("state", "", PROMPT_HIDDEN, "x", {}));
    prompt.addPromptEntry(new PromptEntry("note", "", PROMPT_LABEL, "y", {}));
    EXPECT_TRUE(prompt.isEmpty());
    auto* text = new PromptEntry("username", "Username:", PROMPT_INPUT, "", {});
    prompt.addPromptEntry(text);
    EXPECT_FALSE(prompt.isEmpty()); // an empty, enabled, visible text entry asks for input
    text->setVisible(false);
    EXPECT_TRUE(prompt.isEmpty());
    // Visibility is restored first, so that being disabled is the sole reason the set counts as
    // empty again.
    text->setVisible(true);
    text->setEnabled(false);
    EXPECT_TRUE(prompt.isEmpty());
}

TEST(ConnectPromptInfoTest, ToStringMasksSecretKinds)
{
    ConnectPromptInfo prompt("OK");
    prompt.addPromptEntry(new PromptEntry("username", "User", PROMPT_INPUT, "alice", {}));
    prompt.addPromptEntry(new PromptEntry("group_list", "Group", PROMPT_COMBO, "A", {{"A", "a-tunnel"}}));
    prompt.addPromptEntry(new PromptEntry("password", "Password", PROMPT_PASSWORD, "s3cret", {}));
    prompt.addPromptEntry(new PromptEntry("sso-token", "Token", PROMPT_SSO, "tok", {}));
    prompt.addPromptEntry(new PromptEntry("csrf", "csrf", PROMPT_HIDDEN, "state-secret", {}));
    // Masking goes by the entry's type and covers both the value and the true value, but never the
    // label. Lines are joined by a newline with none after the last, which is why a set without
    // entries gives an empty string.
    EXPECT_EQ(prompt.toString(), "label: User\tvalue: alice\ttrue value: alice\n"
                                 "label: Group\tvalue: A\ttrue value: a-tunnel\n"
                                 "label: Password\tvalue: ****\ttrue value: ****\n"
                                 "label: Token\tvalue: ****\ttrue value: ****\n"
                                 "label: csrf\tvalue: ****\ttrue value: ****");
    EXPECT_EQ(ConnectPromptInfo("OK").toString(), "");
}

} // namespace

namespace {

// Whatever a prompt set does with secret values (replacing them, copying the
// set, resetting or deleting it), no freed heap block still holds one.
TEST(PromptSecretsTest, NoSecretIsLeftInFreedMemory)
{
    // Both texts are too long for the small buffer inside a std::string, so they live in heap
    // blocks the probe can see. The second is longer, 33 characters against 29, so replacing the
    // first can force a new block and free the old one.
    const std::string secret = "hunter2-correct-horse-battery";
    const std::string other = "a-different-long-value-0123456789";
    // Its tail: emptying a string overwrites only the first character.
    const std::string tail = secret.substr(4);
    {
        // The probe is created before the prompt sets and checked after the inner scope has
        // destroyed them, so it covers their whole life. The strings above are outside its scope
        // and are not freed while it watches.
        FreedMemoryProbe probe(tail);
        {
            ConnectPromptInfo prompt("OK");
            prompt.setMessage(secret);
            for (PromptType type : {PROMPT_INPUT, PROMPT_PASSWORD, PROMPT_HIDDEN, PROMPT_SSO})
                prompt.addPromptEntry(new PromptEntry("entry", "Entry", type, secret, {}));
            ConnectPromptInfo copy(prompt);
            ConnectPromptInfo assigned("Other");
            assigned = copy;
            // By now the third set has entries of its own, so the secret can be released here and
            // still be present for the steps below.
            copy.reset();
            prompt.setMessage(other);
            for (PromptEntry* entry : prompt.getListPromptEntry())
                entry->setValue(other);
            PromptEntry single(*assigned.getListPromptEntry().front());
            // The single entry was copied from a set still holding the secret and now takes a
            // value already replaced, which makes entry assignment give up a secret too.
            single = *prompt.getListPromptEntry().front();
            assigned.removeMatchingPromptEntry(PROMPT_SSO);
            assigned.clearPasswordData();
        }
        // Without released blocks the zero below would prove nothing, so this confirms that the
        // probe did see memory being freed.
        EXPECT_GT(probe.ReleasedBlocks(), 0u);
        EXPECT_EQ(probe.BlocksWithPattern(), 0u);
    }
}

} // namespace
