/*
 * Exercises the tree of preference nodes on its own, with no manager and no files on disk. The
 * fixture builds the default set, and the tests read it back through small helpers that flatten
 * nodes into ids, so that order and nesting can be compared as plain numbers. Three views must
 * agree after an add, move, removal or copy: the ordered top-level list, the children list inside
 * a node, and the lookup by id. Ownership runs through the tests too: a set takes a node when an
 * add succeeds and leaves it with the caller when the add is refused.
 */
#include "config/PreferenceInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CapturingLogSink.h"
#include "config/Preference.h"

namespace {

// Keeps the order of the input, so comparing the result with a list of ids checks sequence as well
// as content.
std::vector<int> Ids(const std::vector<Preference*>& nodes)
{
    std::vector<int> ids;
    for (const Preference* node : nodes)
        ids.push_back(node->getPreferenceId());
    return ids;
}

// A missing node gives {-1}, which no real id matches, so a failed lookup cannot be mistaken for a
// node without children, which gives an empty vector.
std::vector<int> ChildIds(const PreferenceInfoBase& set, PreferenceId id)
{
    Preference* node = nullptr;
    if (!set.getPreference(id, node))
        return {-1};
    return Ids(std::vector<Preference*>(node->getChildren().begin(), node->getChildren().end()));
}

// (id, depth) pairs of the sorted walk.
std::vector<std::pair<int, unsigned>> Walk(const PreferenceInfoBase& set)
{
    // The depth counts from 0 at the top level, so a child of a top-level node is at 1 and a
    // grandchild at 2.
    std::list<std::pair<Preference*, unsigned int>> sorted;
    set.getAllPreferencesSorted(sorted);
    std::vector<std::pair<int, unsigned>> walk;
    for (const auto& [node, depth] : sorted)
        walk.emplace_back(node->getPreferenceId(), depth);
    return walk;
}

// The expected top-level order, used by index in the tests below: 24 sits at index 12, 57 at 17
// and 62 at 21, the last of 22. An id absent here is either nested, such as 25 to 39 below 24, or
// not valid on this platform, such as 2. A change to this list means checking the literal indexes
// again.
const std::vector<int> kTopLevel = {0, 3, 5, 6, 7, 8, 9, 10, 14, 20, 21, 22, 24, 40, 44, 50, 53, 57, 58, 59, 60, 62};

class PreferenceInfoTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(defaults, nullptr); }

    // Members are built from top to bottom, so log capture is in place before the default set is
    // created, and the set is destroyed before the capture ends.
    ScopedLogCapture capture;
    TestLogFront front;
    std::unique_ptr<PreferenceInfo> defaults{PreferenceInfoBase::createDefaultPreferenceInfo()};
    std::map<std::string, std::string> noOptions;
};

TEST_F(PreferenceInfoTest, DefaultSetHoldsEveryValidPreference)
{
    // The 44 nodes are the 22 top-level ones plus 22 nested ones; the subtree below 24 supplies 15
    // of those.
    EXPECT_EQ(defaults->countPreferences(), 44u);
    EXPECT_EQ(Ids(defaults->getListPreferences()), kTopLevel);
    EXPECT_EQ(defaults->getAllPreferences().size(), 44u);
    EXPECT_EQ(Ids(defaults->getAllPreferences()).front(), 0);
    EXPECT_EQ(Ids(defaults->getAllPreferences()).back(), 62);
    EXPECT_EQ(ChildIds(*defaults, PREF_AUTOMATIC_VPN_POLICY), (std::vector<int>{25, 26, 27, 28, 29, 30, 31, 32}));
    EXPECT_EQ(ChildIds(*defaults, PREF_ALWAYS_ON), (std::vector<int>{33, 37, 38, 39}));

    // The sorted walk lists a node's children last first.
    const auto walk = Walk(*defaults);
    const auto from24 = std::find(walk.begin(), walk.end(), std::make_pair(24, 0u));
    ASSERT_NE(from24, walk.end());
    // Traced from 24: its children are 25 to 32, so 32 comes first. The children of 32 follow as
    // 39, 38, 37, 33; then 33 opens into 36 and 34, and 34 into 35 at depth 4. Only then does the
    // walk go on with 31 down to 25. The closing {40, 0} shows that the subtree ends there.
    const std::vector<std::pair<int, unsigned>> expected = {
        {24, 0}, {32, 1}, {39, 2}, {38, 2}, {37, 2}, {33, 2}, {36, 3}, {34, 3},
        {35, 4}, {31, 1}, {30, 1}, {29, 1}, {28, 1}, {27, 1}, {26, 1}, {25, 1}, {40, 0}};
    const std::vector<std::pair<int, unsigned>> found(from24, from24 + expected.size());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(walk.size(), 44u);

    Preference* node = nullptr;
    EXPECT_FALSE(defaults->getPreference(PREF_CERTIFICATE_STORE, node)); // not valid here: no log
    EXPECT_EQ(node, nullptr);
    // Must stand before the lookup of PREF_UNKNOWN, because the capture accumulates and that
    // lookup does log an invalid preference.
    EXPECT_FALSE(capture->Contains("Invalid preference"));
    EXPECT_FALSE(defaults->getPreference(PREF_UNKNOWN, node));
    EXPECT_TRUE(capture->Contains("Invalid preference 63"));
    EXPECT_TRUE(defaults->getPreference(PREF_ALLOWED_HOSTS, node));
    EXPECT_EQ(node->getPreferenceId(), PREF_ALLOWED_HOSTS);
}

TEST_F(PreferenceInfoTest, AddRefusesDuplicatesOrphansAndInvalidNodes)
{
    PreferenceInfo set;
    // Held in a unique_ptr because the first add is expected to fail, and a refused node stays
    // with the caller, who has to delete it.
    std::unique_ptr<Preference> orphan(PreferenceBase::createPreferenceFromId(PREF_AUTO_RECONNECT_BEHAVIOR));
    EXPECT_FALSE(set.addPreference(orphan.get())); // still ours
    EXPECT_TRUE(capture->Contains("Parent of AutoReconnectBehavior has not been added"));

    // The raw result can be passed straight in because this add succeeds and the set becomes the
    // owner.
    ASSERT_TRUE(set.addPreference(PreferenceBase::createPreferenceFromId(PREF_AUTO_RECONNECT)));
    std::unique_ptr<Preference> twice(PreferenceBase::createPreferenceFromId(PREF_AUTO_RECONNECT));
    EXPECT_FALSE(set.addPreference(twice.get()));
    EXPECT_TRUE(capture->Contains("Trying to add an existing preference: AutoReconnect."));
    // The same node is accepted now that its parent is in the set. release() hands it over;
    // keeping it in the unique_ptr as well would delete it twice.
    EXPECT_TRUE(set.addPreference(orphan.release()));
    EXPECT_EQ(set.countPreferences(), 2u);
    EXPECT_EQ(ChildIds(set, PREF_AUTO_RECONNECT), (std::vector<int>{11}));

    std::map<std::string, std::string> none;
    std::unique_ptr<Preference> foreign(
        new Preference(PREF_CERTIFICATE_STORE, "Default cert store", PROMPT_COMBO, "All", &none, nullptr));
    EXPECT_FALSE(set.addPreference(foreign.get()));
    EXPECT_TRUE(capture->Contains("Invalid preference 2"));
}

TEST_F(PreferenceInfoTest, AddNewPreferenceChecksNameValueAndParent)
{
    PreferenceInfo set;
    ASSERT_TRUE(set.addNewPreference("AutoReconnect", "false", noOptions, PreferenceInfoBase::EmptyString));
    // The parent name is checked against the fixed structure: AutoReconnectBehavior belongs below
    // AutoReconnect, so naming EnableScripting fails and the count stays at 1.
    EXPECT_FALSE(set.addNewPreference("AutoReconnectBehavior", "Reconnect", noOptions, "EnableScripting"));
    EXPECT_TRUE(capture->Contains("Invalid structure. The allowed structure is AutoReconnect parent of "
                                  "AutoReconnectBehavior"));
    EXPECT_EQ(set.countPreferences(), 1u);
    // The value is given as its display label; the node stores the matching internal value,
    // DisconnectOnSuspend, which is what the check below reads back.
    EXPECT_TRUE(set.addNewPreference("AutoReconnectBehavior", "Do not reconnect", noOptions, "AutoReconnect"));
    Preference* node = nullptr;
    ASSERT_TRUE(set.getPreference(PREF_AUTO_RECONNECT_BEHAVIOR, node));
    EXPECT_EQ(node->getPreferenceValue(), "DisconnectOnSuspend");

    // A refused value keeps the table default; the node is still added.
    EXPECT_TRUE(set.addNewPreference("EnableScripting", "maybe", noOptions, PreferenceInfoBase::EmptyString));
    ASSERT_TRUE(set.getPreference(PREF_ENABLE_SCRIPTING, node));
    EXPECT_EQ(node->getPreferenceValue(), "false");
    EXPECT_TRUE(capture->Contains("Preference::setPreferenceValue"));
    // Without a parent name only the set's own rule applies.
    EXPECT_TRUE(set.addNewPreference("TerminateScriptOnNextEvent", "true", noOptions, ""));

    EXPECT_FALSE(set.addNewPreference("NoSuchPreference", "1", noOptions, ""));
    EXPECT_TRUE(capture->Contains("preference 'NoSuchPreference'"));
    EXPECT_FALSE(set.addNewPreference("CertificateStore", "All", noOptions, "")); // not valid here
    EXPECT_FALSE(set.addNewPreference("AutoReconnect", "true", noOptions, "")); // already there
    // AutoReconnect, AutoReconnectBehavior, EnableScripting and TerminateScriptOnNextEvent; the
    // refused calls added nothing.
    EXPECT_EQ(set.countPreferences(), 4u);
    // Each listed node is written as name, colon, value and a blank, including after the last one.
    // The nested AutoReconnectBehavior is in the set but not in the text.
    EXPECT_EQ(set.getString(), "AutoReconnect:false EnableScripting:false ");

    PreferenceInfo single;
    single.addNewPreference("ServiceDisable", "false", noOptions, "");
    EXPECT_EQ(single.getString(), "ServiceDisable:false ");
    EXPECT_EQ(PreferenceInfo().getString(), "");
}

TEST_F(PreferenceInfoTest, MoveShiftsThePositionsBetween)
{
    Preference* protocols = nullptr;
    ASSERT_TRUE(defaults->getPreference(PREF_IP_PROTOCOL_SUPPORT, protocols));
    // The position is passed by reference and can be written back, as the nested case further down
    // shows, so it needs a variable and is set again before each move.
    unsigned int position = 0;
    ASSERT_TRUE(defaults->movePreference(protocols, position));
    std::vector<int> moved = kTopLevel;
    // Builds the expectation by hand: 57 is taken from index 17 and put in front, which pushes the
    // 17 ids before it one place back.
    moved.erase(moved.begin() + 17);
    moved.insert(moved.begin(), 57);
    EXPECT_EQ(Ids(defaults->getListPreferences()), moved);
    // The positions follow: moving another node uses them.
    Preference* last = nullptr;
    ASSERT_TRUE(defaults->getPreference(PREF_CERTIFICATE_PINNING, last));
    position = 1;
    ASSERT_TRUE(defaults->movePreference(last, position));
    EXPECT_EQ(Ids(defaults->getListPreferences())[1], 62);
    // The list now starts 57, 62, 0, 3. Sending 62 to index 21 and then 57 to index 17 undoes both
    // moves, which works only if the stored positions were updated by the earlier ones.
    position = 21;
    ASSERT_TRUE(defaults->movePreference(last, position));
    position = 17;
    ASSERT_TRUE(defaults->movePreference(protocols, position));
    EXPECT_EQ(Ids(defaults->getListPreferences()), kTopLevel);

    // A move does not lengthen the list, so the valid targets are 0 to 21 and 22 is already one
    // too far.
    position = 22; // the length of the list
    EXPECT_FALSE(defaults->movePreference(protocols, position));
    EXPECT_TRUE(capture->Contains("Trying to add preference 57 to position 22"));
    EXPECT_EQ(Ids(defaults->getListPreferences()), kTopLevel);

    // A nested node stays; the position of its top-level ancestor is reported.
    Preference* timeout = nullptr;
    ASSERT_TRUE(defaults->getPreference(PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, timeout));
    position = 0;
    EXPECT_TRUE(defaults->movePreference(timeout, position));
    // The timeout lies below 24, whose index in the list is 12; the 0 passed in is overwritten
    // with it.
    EXPECT_EQ(position, 12u);

    PreferenceInfo other;
    // This set is empty, so the parent of the loose node cannot be found. The node was never added
    // and remains owned here.
    std::unique_ptr<Preference> loose(PreferenceBase::createPreferenceFromId(PREF_ALWAYS_ON));
    position = 0;
    EXPECT_FALSE(other.movePreference(loose.get(), position));
    EXPECT_TRUE(capture->Contains("Position of parent (AutomaticVPNPolicy) not found."));
}

TEST_F(PreferenceInfoTest, RemoveTakesDescendantsAlong)
{
    ASSERT_TRUE(defaults->removeAndDeletePreference(PREF_AUTOMATIC_VPN_POLICY, false));
    // The 16 nodes are ids 24 to 39, the policy node and its descendants, which leaves 28.
    EXPECT_EQ(defaults->countPreferences(), 44u - 16u);
    Preference* node = nullptr;
    for (int id = 24; id <= 39; ++id)
        EXPECT_FALSE(defaults->getPreference(static_cast<PreferenceId>(id), node)) << id;
    std::vector<int> remaining = kTopLevel;
    remaining.erase(std::find(remaining.begin(), remaining.end(), 24));
    EXPECT_EQ(Ids(defaults->getListPreferences()), remaining);
    // Positions moved up with the list.
    ASSERT_TRUE(defaults->getPreference(PREF_CERTIFICATE_PINNING, node));
    unsigned int position = 0;
    ASSERT_TRUE(defaults->movePreference(node, position));
    EXPECT_EQ(Ids(defaults->getListPreferences()).front(), 62);

    // A nested node leaves its parent's children; the parent stays.
    ASSERT_TRUE(defaults->removeAndDeletePreference(PREF_AUTO_RECONNECT_BEHAVIOR, false));
    EXPECT_TRUE(ChildIds(*defaults, PREF_AUTO_RECONNECT).empty());
    // A second removal fails as not found, since the id is valid but the node is gone. The
    // certificate store below fails earlier, on the validity of the id, and logs a different
    // message.
    EXPECT_FALSE(defaults->removeAndDeletePreference(PREF_AUTO_RECONNECT_BEHAVIOR, false));
    EXPECT_TRUE(capture->Contains("AutoReconnectBehavior not found"));
    EXPECT_FALSE(defaults->removeAndDeletePreference(PREF_CERTIFICATE_STORE, false));
    EXPECT_TRUE(capture->Contains("Preference::isValidPreference UnknownPreference"));
}

// Copies keep the order of every children list, however often they are made.
TEST_F(PreferenceInfoTest, DeepCopyKeepsValuesAndOrder)
{
    Preference* node = nullptr;
    ASSERT_TRUE(defaults->getPreference(PREF_IP_PROTOCOL_SUPPORT, node));
    // Value, attribute, scope and order are all changed first, so a copy rebuilt from the defaults
    // instead of from the source would be noticed.
    node->setPreferenceValue("IPv6");
    node->setPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE, true);
    defaults->setPreferencesType(PREF_SCOPE_GLOBAL);
    unsigned int position = 0;
    defaults->movePreference(node, position);

    // One copy comes from the constructor and the second from deepCopy of that copy. Both are
    // checked because a children list reversed by each copy would look right again after two.
    PreferenceInfo copy(*defaults);
    PreferenceInfo second;
    second.deepCopy(copy);
    for (const PreferenceInfoBase* set : {static_cast<const PreferenceInfoBase*>(&copy),
                                          static_cast<const PreferenceInfoBase*>(&second)}) {
        EXPECT_EQ(set->countPreferences(), 44u);
        EXPECT_EQ(Ids(set->getListPreferences()), Ids(defaults->getListPreferences()));
        EXPECT_EQ(Walk(*set), Walk(*defaults));
        EXPECT_EQ(ChildIds(*set, PREF_AUTOMATIC_VPN_POLICY), (std::vector<int>{25, 26, 27, 28, 29, 30, 31, 32}));
        EXPECT_EQ(set->getPreferencesType(), PREF_SCOPE_GLOBAL);
        Preference* copied = nullptr;
        ASSERT_TRUE(set->getPreference(PREF_IP_PROTOCOL_SUPPORT, copied));
        // Equal content but a different object: the copy must own its nodes, or two sets would
        // delete the same one.
        EXPECT_NE(copied, node);
        EXPECT_EQ(copied->getPreferenceValue(), "IPv6");
        EXPECT_TRUE(copied->getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE));
        EXPECT_EQ(set->getString(), defaults->getString());
    }
    // Copying a set onto itself must not empty it first, or there would be nothing left to copy.
    const PreferenceInfoBase& same = second;
    second.deepCopy(same);
    EXPECT_EQ(second.countPreferences(), 44u);

    // Forgetting the nodes leaves them to the caller.
    const std::vector<Preference*> nodes = copy.getAllPreferences();
    copy.removeAllPreferences();
    EXPECT_EQ(copy.countPreferences(), 0u);
    EXPECT_TRUE(copy.getListPreferences().empty());
    for (Preference* forgotten : nodes)
        delete forgotten;
}

} // namespace
