/*
 * Checks PromptEntry from the outside: what each kind of prompt keeps at construction, which
 * values setValue takes, and what becomes of the characters of a replaced value. Most tests build
 * a new entry for each kind, change it, and read the result back through the getters. The wiping
 * tests go below that level: they keep a pointer to the string's buffer, change the value, and
 * look at the bytes left behind. Copying, assignment and the attribute records are tested by
 * changing or comparing the source afterwards.
 */
#include "apitypes/PromptEntry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The key is what an entry stores and offers, the mapped text is what getTrueValue returns for it:
// "Staff" gives "staff-tunnel". std::map sorts its keys, so "Guests" comes first in the option
// list although it is written second here.
const std::map<std::string, std::string> kGroups = {{"Staff", "staff-tunnel"}, {"Guests", "guest-tunnel"}};

TEST(PromptEntryTest, ConstructionKeepsOptionsOnlyForComboAndCheckbox)
{
    const PromptEntry combo("group_list", "Group:", PROMPT_COMBO, "Staff", kGroups);
    EXPECT_EQ(combo.getValueOptions(), (std::list<std::string>{"Guests", "Staff"}));
    EXPECT_EQ(combo.getTrueValue(), "staff-tunnel");
    EXPECT_TRUE(combo.isEnabled());
    EXPECT_TRUE(combo.isVisible());
    EXPECT_FALSE(combo.isEntryGroup());

    // A checkbox offers exactly "false" and "true", whatever it was given.
    const PromptEntry box("remember", "Remember", PROMPT_CHECKBOX, "maybe", kGroups);
    EXPECT_EQ(box.getValueOptions(), (std::list<std::string>{"false", "true"}));
    EXPECT_EQ(box.getValue(), "maybe"); // the initial value is stored as given

    // The value "Staff" is a key of the map on purpose. If one of these kinds still looked it up,
    // the true value would come back as "staff-tunnel" instead of "Staff".
    for (PromptType type : {PROMPT_INPUT, PROMPT_PASSWORD, PROMPT_BANNER, PROMPT_LABEL, PROMPT_HIDDEN, PROMPT_SSO}) {
        const PromptEntry other("x", "X", type, "Staff", kGroups);
        EXPECT_TRUE(other.getValueOptions().empty()) << type;
        EXPECT_EQ(other.getTrueValue(), "Staff") << type;
    }
}

TEST(PromptEntryTest, SetValueFollowsTheKindOfEntry)
{
    // One setValue attempt on an entry that starts with "old"; `stored` is the value expected
    // afterwards, so a refused attempt must leave "old" in place.
    struct Row {
        PromptType type;
        const char* value;
        bool accepted;
        const char* stored;
    };
    // "old" is neither an option key nor "true" or "false", so finding it afterwards can only mean
    // that nothing was stored. The last row passes the raw number 8 as the kind and expects a
    // refusal.
    const std::vector<Row> rows = {
        {PROMPT_INPUT, "alice", true, "alice"},
        {PROMPT_PASSWORD, "s3cret", true, "s3cret"},
        {PROMPT_BANNER, "text", false, "old"},
        {PROMPT_COMBO, "Guests", true, "Guests"},         // an option key
        {PROMPT_COMBO, "guest-tunnel", true, "Guests"},   // a true value selects its key
        {PROMPT_COMBO, "guests", false, "old"},           // neither, exact case
        {PROMPT_LABEL, "text", false, "old"},
        {PROMPT_HIDDEN, "token", true, "token"},          // read-only to the user, yet settable
        {PROMPT_CHECKBOX, "true", true, "true"},
        {PROMPT_CHECKBOX, "TRUE", false, "old"},
        {PROMPT_CHECKBOX, "yes", false, "old"},
        {PROMPT_SSO, "cookie", true, "cookie"},
        {static_cast<PromptType>(8), "anything", false, "old"},
    };
    for (const auto& row : rows) {
        // A new entry for each row, so that a value accepted by one row cannot hide a failure in
        // the next.
        PromptEntry entry("x", "X", row.type, "old", kGroups);
        EXPECT_EQ(entry.setValue(row.value), row.accepted) << row.type << " " << row.value;
        EXPECT_EQ(entry.getValue(), row.stored) << row.type << " " << row.value;
    }
}

TEST(PromptEntryTest, ComboTrueValueMatchesTheFirstKeyInKeyOrder)
{
    // "same" is the true value of both "a" and "b". The map is walked in sorted order, so "a" wins
    // even though "b" is written first.
    PromptEntry combo("x", "X", PROMPT_COMBO, "", {{"b", "same"}, {"a", "same"}, {"c", "other"}});
    EXPECT_TRUE(combo.setValue("same"));
    EXPECT_EQ(combo.getValue(), "a");
    EXPECT_EQ(combo.getTrueValue(), "same");
}

TEST(PromptEntryTest, ReadOnlyKinds)
{
    // Read-only says nothing about what setValue does: a hidden entry is read-only yet takes
    // values, while kind 8 refuses them without being read-only.
    for (int type = 0; type <= 8; ++type) {
        const PromptEntry entry("x", "X", static_cast<PromptType>(type), "", {});
        EXPECT_EQ(entry.isReadOnly(), type == PROMPT_BANNER || type == PROMPT_LABEL || type == PROMPT_HIDDEN)
            << type;
    }
}

// The old characters are zeroed in the buffer they lived in before the value
// changes; a shorter new value reuses that buffer, so what is left of the old
// one can be inspected.
TEST(PromptEntryTest, SecretValuesAreWipedBeforeTheyGo)
{
    for (PromptType type : {PROMPT_INPUT, PROMPT_PASSWORD, PROMPT_HIDDEN, PROMPT_SSO}) {
        PromptEntry entry("password", "Password:", type, "", {});
        // These 19 characters set the size of the buffer. The pointer is taken only after this
        // call, because growing the string may move it.
        ASSERT_TRUE(entry.setValue("hunter2-long-secret"));
        const char* buffer = entry.getValue().data();
        ASSERT_TRUE(entry.setValue("ab"));
        // The bytes below tell something about the old secret only while the entry still uses the
        // same buffer, so a moved buffer ends the test here.
        ASSERT_EQ(entry.getValue().data(), buffer);
        // "ab", its terminator, then zeros where the old secret was.
        EXPECT_EQ(std::string(buffer + 3, 16), std::string(16, '\0')) << type;

        ASSERT_TRUE(entry.clearValue());
        EXPECT_TRUE(entry.getValue().empty());
        // Clearing must also overwrite the two characters of "ab", not just set the length to
        // zero. The second call then returns false because the value is already empty.
        EXPECT_EQ(std::memcmp(buffer, "\0\0", 2), 0) << type;
        EXPECT_FALSE(entry.clearValue()) << "nothing left to clear";
    }
    // Kinds that hold no secrets keep their value.
    PromptEntry combo("x", "X", PROMPT_COMBO, "Staff", kGroups);
    EXPECT_FALSE(combo.clearValue());
    EXPECT_EQ(combo.getValue(), "Staff");
}

TEST(PromptEntryTest, GroupAttributesFallBackToTheDefaultRecord)
{
    PromptEntry combo("group_list", "Group:", PROMPT_COMBO, "Staff", kGroups);
    const auto& fallback = combo.getGroupAttributes("Nobody");
    // Comparing addresses shows that an unknown group gets a reference to the one shared record,
    // not a copy of it.
    EXPECT_EQ(&fallback, &PromptEntryBase::DefaultGroupAttributes);
    EXPECT_TRUE(fallback.bAuthRequired);
    EXPECT_FALSE(fallback.bSDIAuth);
    EXPECT_TRUE(fallback.bUsernameEditable);
    EXPECT_TRUE(fallback.bSecondaryUsernameEditable);
    EXPECT_FALSE(fallback.bSecondAuth);

    std::map<std::string, PromptEntryBase::GroupAttributes> groups;
    groups["Guests"] = PromptEntryBase::GroupAttributes(false, true, false, "guest", false, "", true);
    combo.setGroupAttributesMap(groups);
    // Changing the caller's map after the call shows that the entry holds its own copy: it must
    // still answer "guest".
    groups["Guests"].username = "changed later";
    EXPECT_EQ(combo.GetGroupAttributesCount(), 1u);
    EXPECT_EQ(combo.getGroupAttributes("Guests").username, "guest");
    EXPECT_TRUE(combo.getGroupAttributes("Guests").bSDIAuth);
}

TEST(PromptEntryTest, CopiesAreDeepAndWipeWhatTheyReplace)
{
    PromptEntry source("sso-token", "Token:", PROMPT_SSO, "token-1", {});
    PromptEntryBase::SingleAttributes sso;
    sso.ssoLoginURL = "https://idp.example/login";
    sso.kind = 5;
    sso.bExternalBrowser = true;
    sso.allowedHosts = {"idp.example"};
    source.setSingleAttributes(sso);
    source.setEntryGroup(true);
    source.setEnabled(false);
    std::map<std::string, PromptEntryBase::GroupAttributes> groups{{"Staff", {}}};
    source.setGroupAttributesMap(groups);

    PromptEntry copy(source);
    EXPECT_EQ(copy.getPromptName(), "sso-token");
    EXPECT_EQ(copy.getValue(), "token-1");
    // Each entry needs its own characters; with a shared buffer, wiping one entry would blank the
    // token of the other.
    EXPECT_NE(copy.getValue().data(), source.getValue().data());
    EXPECT_TRUE(copy.isEntryGroup());
    EXPECT_FALSE(copy.isEnabled());
    EXPECT_EQ(copy.getSingleAttributes().ssoLoginURL, "https://idp.example/login");
    EXPECT_EQ(copy.getSingleAttributes().kind, 5);
    EXPECT_EQ(copy.GetGroupAttributesCount(), 1u);

    // Assigning over a password wipes the password even though the new kind keeps its values.
    PromptEntry target("password", "Password:", PROMPT_PASSWORD, "", {});
    target.setValue("old-password"); // short enough to live inside the object
    const char* buffer = target.getValue().data();
    const PromptEntry combo("group_list", "Group:", PROMPT_COMBO, "Staff", kGroups);
    // The wipe has to follow the kind the target had before the assignment. Going by the incoming
    // combo, which keeps its values, would leave the password's characters behind.
    target = combo;
    EXPECT_EQ(target.getPromptType(), PROMPT_COMBO);
    EXPECT_EQ(target.getTrueValue(), "staff-tunnel");
    ASSERT_EQ(target.getValue().data(), buffer);
    // "Staff" and its terminator cover offsets 0 to 5 of the 12-character password, so offsets 6
    // to 11 would still read "ssword" without the wipe.
    EXPECT_EQ(std::string(buffer + 6, 6), std::string(6, '\0'));
}

// Setting single attributes replaces the allowed hosts; hosts of an earlier
// login do not stay allowed.
TEST(PromptEntryTest, SingleAttributesReplaceTheAllowedHosts)
{
    PromptEntry entry("sso-token", "Token:", PROMPT_SSO, "", {});
    PromptEntryBase::SingleAttributes first;
    first.allowedHosts = {"old.example"};
    entry.setSingleAttributes(first);
    PromptEntryBase::SingleAttributes second;
    second.allowedHosts = {"new.example"};
    entry.setSingleAttributes(second);
    // The whole set is compared, so a merge that kept "old.example" beside the new host would
    // fail.
    EXPECT_EQ(entry.getSingleAttributes().allowedHosts, (std::unordered_set<std::string>{"new.example"}));
}

} // namespace
