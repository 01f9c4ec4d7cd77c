/*
 * Checks the built-in table of preferences, the nodes made from it and the sets those nodes form.
 * An id leads to a table row, the factory turns the row into a node, and the node's prompt entry
 * decides which values it accepts. Combo boxes keep two texts per option: the label shown and the
 * value reported. The later tests install an Italian catalogue and confirm that labels and their
 * order follow the language while values do not. Those tests change the process environment and
 * write files under /opt, which the fixture's SetUp and TearDown manage.
 */
#include "config/PreferenceBase.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CapturingLogSink.h"
#include "CatalogFixtures.h"
#include "ConfigTestSupport.h"
#include "apitypes/PromptEntry.h"
#include "config/CStoragePath.h"
#include "config/Preference.h"
#include "config/PreferenceInfo.h"
#include "foundation/MsgCatalog.h"

namespace {

// The factory returns a raw pointer that the caller owns, and the unique_ptr frees it. For an id
// that cannot be made here the result is null, so callers have to check before using it.
std::unique_ptr<Preference> Create(PreferenceId id)
{
    return std::unique_ptr<Preference>(PreferenceBase::createPreferenceFromId(id));
}

// Scans the ids from 0 to 64 instead of trusting a list. The upper end lies beyond 62, the last
// valid id, so one added just after it would be noticed.
std::vector<int> ValidIds()
{
    std::vector<int> ids;
    for (int id = 0; id <= 64; ++id) {
        if (PreferenceBase::isValidPreference(static_cast<PreferenceId>(id)))
            ids.push_back(id);
    }
    return ids;
}

// Every preference valid here, its nesting, defaults and attribute defaults.
TEST(PreferenceTableTest, ValidPreferencesAndTheirPlaces)
{
    // Valid ids have gaps, such as 1, 2 and 4, so code must not assume that each number in the
    // range can be made.
    EXPECT_EQ(ValidIds(), (std::vector<int>{0,  3,  5,  6,  7,  8,  9,  10, 11, 14, 20, 21, 22, 23, 24,
                                            25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39,
                                            40, 41, 44, 45, 50, 51, 52, 53, 57, 58, 59, 60, 61, 62}));
    std::vector<int> topLevel;
    for (int id : ValidIds()) {
        const auto preference = static_cast<PreferenceId>(id);
        // The table is indexed by id, so a row must sit at the position of its own id; one row
        // inserted or left out would shift those after it.
        ASSERT_EQ(PreferenceBase::sm_defaultPreferences[id].id, preference);
        // Being a parent here means having no parent of its own, not having children: 32 has
        // children such as 33 but is itself under 24, so it is not in the list.
        if (PreferenceBase::isParentPreference(preference))
            topLevel.push_back(id);
        else // every parent precedes its children
            EXPECT_LT(PreferenceBase::getParentId(preference), preference) << id;
    }
    EXPECT_EQ(topLevel, (std::vector<int>{0, 3, 5, 6, 7, 8, 9, 10, 14, 20, 21, 22, 24, 40, 44, 50, 53, 57, 58, 59,
                                          60, 62}));
    // Each pair is child, then parent. Nesting can run deep: 35 is under 34, which is under 33,
    // then 32, then 24.
    const std::vector<std::pair<int, int>> nested = {
        {11, 10}, {23, 22}, {25, 24}, {31, 24}, {32, 24}, {33, 32}, {37, 32}, {38, 32}, {39, 32},
        {34, 33}, {36, 33}, {35, 34}, {41, 40}, {45, 44}, {51, 50}, {52, 50}, {61, 20}};
    for (const auto& [child, parent] : nested)
        EXPECT_EQ(PreferenceBase::getParentId(static_cast<PreferenceId>(child)), parent) << child;

    // The attributes stand in the numeric order of PreferenceAttribute, because the loop below
    // casts the index 0 to 3 to that type.
    struct Row {
        PreferenceId id;
        const char* name;
        PromptType type;
        const char* value;
        PreferenceScope scope;
        bool attributes[4];
    };
    // The value column holds what the node reports, not the label on screen: the reconnect
    // behaviour has "ReconnectAfterResume" here while its prompt entry shows "Reconnect".
    const std::vector<Row> rows = {
        {PREF_SERVICE_DISABLE, "ServiceDisable", PROMPT_CHECKBOX, "false", PREF_SCOPE_USER, {0, 0, 0, 0}},
        {PREF_AUTO_CONNECT_ON_START, "AutoConnectOnStart", PROMPT_CHECKBOX, "false", PREF_SCOPE_USER_OR_GLOBAL,
         {1, 1, 1, 0}},
        {PREF_AUTO_RECONNECT_BEHAVIOR, "AutoReconnectBehavior", PROMPT_COMBO, "ReconnectAfterResume",
         PREF_SCOPE_USER, {0, 0, 1, 1}},
        {PREF_PPP_EXCLUSION_SERVER_IP, "PPPExclusionServerIP", PROMPT_INPUT, "", PREF_SCOPE_USER_OR_GLOBAL,
         {0, 0, 1, 0}},
        {PREF_CAPTIVE_PORTAL_REMEDIATION_TIMEOUT, "CaptivePortalRemediationTimeout", PROMPT_INPUT, "5",
         PREF_SCOPE_GLOBAL, {0, 0, 0, 1}},
        {PREF_AUTHENTICATION_TIMEOUT, "AuthenticationTimeout", PROMPT_INPUT, "30", PREF_SCOPE_GLOBAL, {0, 0, 0, 0}},
        {PREF_IP_PROTOCOL_SUPPORT, "IPProtocolSupport", PROMPT_COMBO, "IPv4,IPv6", PREF_SCOPE_GLOBAL, {0, 0, 0, 0}},
        {PREF_BLOCK_UNTRUSTED_SERVERS, "BlockUntrustedServers", PROMPT_CHECKBOX, "true", PREF_SCOPE_USER,
         {1, 1, 1, 0}},
        {PREF_PUBLIC_PROXY_SERVER_ADDRESS, "PublicProxyServerAddress", PROMPT_INPUT, "", PREF_SCOPE_GLOBAL,
         {1, 1, 1, 0}},
    };
    for (const auto& row : rows) {
        const auto node = Create(row.id);
        // The fatal check stops the test before a null node is dereferenced in the lines below.
        ASSERT_NE(node, nullptr) << row.name;
        EXPECT_EQ(PreferenceBase::getPreferenceNameFromId(row.id), row.name);
        EXPECT_EQ(node->getPromptEntry()->getPromptName(), row.name);
        EXPECT_EQ(node->getPromptEntry()->getPromptType(), row.type) << row.name;
        EXPECT_EQ(node->getPreferenceValue(), row.value) << row.name;
        EXPECT_EQ(node->getPreferenceScope(), row.scope) << row.name;
        // The scope is read both from the node and straight from the id, so the two routes cannot
        // drift apart.
        EXPECT_EQ(PreferenceBase::getPreferenceScopeFromId(row.id), row.scope) << row.name;
        for (uint32_t a = 0; a < 4; ++a)
            EXPECT_EQ(node->getPreferenceAttribute(static_cast<PreferenceAttribute>(a)), row.attributes[a])
                << row.name << " attribute " << a;
        // The factory makes a single node. Children are linked by passing a parent to the
        // constructor or by addChildPreference.
        EXPECT_TRUE(node->getChildren().empty());
    }
}

TEST(PreferenceTableTest, LookupsByNameAndForOtherPlatforms)
{
    // Names of other platforms' preferences resolve; those preferences cannot be made here.
    EXPECT_EQ(PreferenceBase::getPreferenceIdFromName("CertificateStore"), PREF_CERTIFICATE_STORE);
    // The lookup works in one direction only: the name finds the id, but the id gives back the
    // placeholder name, since the preference is defined without being valid here.
    EXPECT_EQ(PreferenceBase::getPreferenceNameFromId(PREF_CERTIFICATE_STORE), "UnknownPreference");
    EXPECT_EQ(Create(PREF_CERTIFICATE_STORE), nullptr);
    EXPECT_TRUE(PreferenceBase::isPreferenceDefined(PREF_CERTIFICATE_STORE));
    EXPECT_FALSE(PreferenceBase::isValidPreference(PREF_CERTIFICATE_STORE));
    EXPECT_FALSE(PreferenceBase::isPreferenceDefined(PREF_UNKNOWN));
    // Names must match exactly; a change of case, a trailing blank or a missing last letter each
    // gives PREF_UNKNOWN. The placeholder name does too, so it never leads back to a real
    // preference.
    for (const char* name : {"UnknownPreference", "autoreconnect", "AutoReconnect ", "", "AutoReconnec"})
        EXPECT_EQ(PreferenceBase::getPreferenceIdFromName(name), PREF_UNKNOWN) << '"' << name << '"';
    EXPECT_EQ(PreferenceBase::getPreferenceIdFromName("CertificatePinning"), PREF_CERTIFICATE_PINNING);

    // An id outside the table gets a fixed answer from each lookup: the widest scope, an unknown
    // parent, the placeholder name or a null node.
    const auto bad = static_cast<PreferenceId>(99);
    EXPECT_EQ(PreferenceBase::getPreferenceScopeFromId(bad), PREF_SCOPE_USER_OR_GLOBAL);
    EXPECT_EQ(PreferenceBase::getParentId(bad), PREF_UNKNOWN);
    EXPECT_FALSE(PreferenceBase::isParentPreference(bad));
    EXPECT_EQ(PreferenceBase::getPreferenceNameFromId(bad), "UnknownPreference");
    EXPECT_EQ(Create(bad), nullptr);

    EXPECT_EQ(PreferenceBase::getAttributeIdFromName("UserControlAllowed"), PREF_ATTR_USER_CONTROL_ALLOWED);
    // Attribute names are case-sensitive as well, so the lower-case form is not found.
    EXPECT_EQ(PreferenceBase::getAttributeIdFromName("available"), PREF_ATTR_UNKNOWN);
    EXPECT_EQ(PreferenceBase::getAttributeNameFromId(PREF_ATTR_POST_AUTH_VERIFICATION), "PostAuthVerification");
    EXPECT_EQ(PreferenceBase::getAttributeNameFromId(PREF_ATTR_UNKNOWN), "UnknownAttribute");
}

TEST(PreferenceTableTest, ValuesAreValidatedByTheKindOfEntry)
{
    // Combo box: an option label or value is accepted; the node reports the value.
    const auto behavior = Create(PREF_AUTO_RECONNECT_BEHAVIOR);
    // The prompt entry answers with the label and the node with the value behind it.
    EXPECT_EQ(behavior->getPromptEntry()->getValue(), "Reconnect");
    EXPECT_EQ(behavior->getPreferenceValue(), "ReconnectAfterResume");
    EXPECT_TRUE(behavior->setPreferenceValue("DisconnectOnSuspend"));
    EXPECT_EQ(behavior->getPreferenceValue(), "DisconnectOnSuspend");
    // Going back to "Reconnect" first matters: the value already was "DisconnectOnSuspend", so
    // without this step the next label could be ignored unnoticed.
    EXPECT_TRUE(behavior->setPreferenceValue("Reconnect"));
    EXPECT_TRUE(behavior->setPreferenceValue("Do not reconnect"));
    EXPECT_EQ(behavior->getPreferenceValue(), "DisconnectOnSuspend");
    // A refused value returns false and leaves the earlier choice in place.
    EXPECT_FALSE(behavior->setPreferenceValue("Sometimes"));
    EXPECT_FALSE(behavior->setPreferenceValue("reconnectafterresume"));
    EXPECT_EQ(behavior->getPreferenceValue(), "DisconnectOnSuspend");

    // Check box: exactly "true" or "false".
    const auto reconnect = Create(PREF_AUTO_RECONNECT);
    for (const char* refused : {"TRUE", "False", "1", "yes", ""})
        EXPECT_FALSE(reconnect->setPreferenceValue(refused)) << refused;
    // After five refusals the default is still there.
    EXPECT_EQ(reconnect->getPreferenceValue(), "true");
    EXPECT_TRUE(reconnect->setPreferenceValue("false"));
    EXPECT_EQ(reconnect->getPreferenceValue(), "false");

    // Text: anything.
    const auto servers = Create(PREF_TRUSTED_DNS_SERVERS);
    EXPECT_TRUE(servers->setPreferenceValue("10.0.0.1, 10.0.0.2"));
    EXPECT_EQ(servers->getPreferenceValue(), "10.0.0.1, 10.0.0.2");

    // Options are listed in label order, not table order.
    const auto protocols = Create(PREF_IP_PROTOCOL_SUPPORT);
    // Labels sort as plain strings, so "IPv4" comes before "IPv4,IPv6", which begins with it.
    EXPECT_EQ(protocols->getPromptEntry()->getValueOptions(),
              (std::list<std::string>{"IPv4", "IPv4,IPv6", "IPv6", "IPv6,IPv4"}));
}

TEST(PreferenceNodeTest, AttributesChildrenAndCopies)
{
    ScopedLogCapture capture;
    TestLogFront front;
    // The map goes from label to value, so this option is shown as "a" and reported as "1".
    std::map<std::string, std::string> options{{"a", "1"}};
    // The node is built directly and not by the factory, so no table defaults are applied and its
    // four attributes start out false. The two null arguments are the options and the parent.
    Preference parent(PREF_AUTO_RECONNECT, "Enable automatic VPN reconnect", PROMPT_CHECKBOX, "true", nullptr,
                      nullptr);
    for (uint32_t a = 0; a < 4; ++a)
        EXPECT_FALSE(parent.getPreferenceAttribute(static_cast<PreferenceAttribute>(a)));
    parent.setPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE, true);
    EXPECT_TRUE(parent.getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE));
    // An unknown attribute is refused with a log message naming the method, and reading it gives
    // false with a message of its own.
    parent.setPreferenceAttribute(PREF_ATTR_UNKNOWN, true);
    EXPECT_TRUE(capture->Contains("setPreferenceAttribute"));
    EXPECT_FALSE(parent.getPreferenceAttribute(PREF_ATTR_UNKNOWN));
    EXPECT_TRUE(capture->Contains("getPreferenceAttribute"));

    // A node made with its parent is linked to it.
    Preference child(PREF_AUTO_RECONNECT_BEHAVIOR, "Upon waking from sleep mode:", PROMPT_COMBO, "1", &options,
                     &parent);
    EXPECT_EQ(child.getPreferenceValue(), "1");
    EXPECT_EQ(child.getPromptEntry()->getValue(), "a");
    ASSERT_EQ(parent.getChildren(), (std::list<Preference*>{&child}));

    // A copy gets its own prompt entry and keeps the attributes and value, but not the children,
    // which stay linked to the original alone.
    const Preference copy(parent);
    EXPECT_TRUE(copy.getChildren().empty());
    EXPECT_EQ(parent.getChildren().size(), 1u);
    EXPECT_TRUE(copy.getPreferenceAttribute(PREF_ATTR_USER_CONTROLLABLE));
    EXPECT_NE(copy.getPromptEntry(), parent.getPromptEntry());
    EXPECT_EQ(copy.getPreferenceValue(), "true");

    // The constructor has already linked the child, so this adds a second entry for it. Removal
    // has to take both.
    parent.addChildPreference(&child);
    parent.removeChildPreference(&child);
    EXPECT_TRUE(parent.getChildren().empty()) << "every occurrence goes";
}

// Option labels are catalogue keys: a combo box lists and accepts the
// translated labels while its value stays untranslated.
class TranslatedPreferenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This check stands ahead of the steps that create files under /opt.
        HVX_REQUIRE_SANDBOX();
        // The environment is inherited from whoever starts the tests, so the variable is removed
        // and LC_ALL overwritten to get the same language each time.
        unsetenv("HVX_BYPASS_LOCALIZATION");
        setenv("LC_ALL", "it_IT.UTF-8", 1);
        InstallCatalog("/opt/veltrane/halvex/l10n", "it", "Pellion");
        ASSERT_EQ(CStoragePath::CreateSingletonInstance(paths), 0);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the pointer may still
        // be null here.
        if (paths != nullptr)
            paths->releaseInstance();
        std::filesystem::remove_all("/opt/veltrane/halvex/l10n");
    }

    // Filled by CreateSingletonInstance and given back through releaseInstance, not deleted.
    CStoragePath* paths = nullptr;
};

TEST_F(TranslatedPreferenceTest, OptionLabelsAndHeadingAreTranslated)
{
    const auto behavior = Create(PREF_AUTO_RECONNECT_BEHAVIOR);
    EXPECT_EQ(behavior->getPromptEntry()->getPromptLabel(), "Al risveglio:");
    EXPECT_EQ(behavior->getPromptEntry()->getValueOptions(),
              (std::list<std::string>{"Non riconnettere", "Riconnetti"}));
    EXPECT_EQ(behavior->getPromptEntry()->getValue(), "Riconnetti");
    EXPECT_EQ(behavior->getPreferenceValue(), "ReconnectAfterResume");
    EXPECT_TRUE(behavior->setPreferenceValue("Non riconnettere"));
    EXPECT_EQ(behavior->getPreferenceValue(), "DisconnectOnSuspend");
    // The untranslated value is accepted next to the translated label, and the label shown follows
    // it.
    EXPECT_TRUE(behavior->setPreferenceValue("ReconnectAfterResume"));
    EXPECT_EQ(behavior->getPromptEntry()->getValue(), "Riconnetti");
    EXPECT_FALSE(behavior->setPreferenceValue("Do not reconnect")) << "the English label is no option here";

    // The translated labels decide the order.
    const auto protocols = Create(PREF_IP_PROTOCOL_SUPPORT);
    // In English "IPv4" came first; as "Solo IPv4" it comes last, because S sorts after I. Code
    // must not rely on an option's position.
    EXPECT_EQ(protocols->getPromptEntry()->getValueOptions(),
              (std::list<std::string>{"IPv4,IPv6", "IPv6", "IPv6,IPv4", "Solo IPv4"}));
    EXPECT_TRUE(protocols->setPreferenceValue("Solo IPv4"));
    EXPECT_EQ(protocols->getPreferenceValue(), "IPv4");

    // Two labels with one translation: the later option keeps it.
    const auto proxy = Create(PREF_PROXY_SETTINGS);
    EXPECT_EQ(proxy->getPromptEntry()->getValueOptions(), (std::list<std::string>{"Ignora", "Native"}));
    EXPECT_TRUE(proxy->setPreferenceValue("Ignora"));
    EXPECT_EQ(proxy->getPreferenceValue(), "Override");

    // The heading is a catalogue key too: it goes in as English text and is read back translated.
    PreferenceInfo set;
    set.setPreferenceHeading("Preferences");
    EXPECT_EQ(set.getPreferenceHeading(), "Preferenze");
}

// Each default set is a set of its own in the translations of the moment,
// however many were made before.
TEST_F(TranslatedPreferenceTest, EachDefaultSetIsItsOwnInTheTranslationsOfTheMoment)
{
    const auto label = [](PreferenceInfo& set) {
        Preference* node = nullptr;
        EXPECT_TRUE(set.getPreference(PREF_AUTO_RECONNECT_BEHAVIOR, node));
        return node != nullptr ? node->getPromptEntry()->getPromptLabel() : std::string("<none>");
    };
    // Every node in tree order with its depth and value.
    const auto layout = [](PreferenceInfo& set) {
        // Each node adds its depth, name, "=", value and a blank to the text. Labels are left out,
        // so layouts made in different languages can be compared.
        std::list<std::pair<Preference*, unsigned int>> all;
        set.getAllPreferencesSorted(all);
        std::string text;
        for (const auto& [node, depth] : all)
            text += std::to_string(depth) + PreferenceBase::getPreferenceNameFromId(node->getPreferenceId()) + "=" +
                    node->getPreferenceValue() + " ";
        return text;
    };
    std::unique_ptr<PreferenceInfo> first(PreferenceInfoBase::createDefaultPreferenceInfo());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(label(*first), "Al risveglio:");
    // The layout is saved as text before the change below, so it keeps the defaults even though
    // the set itself does not.
    const std::string defaults = layout(*first);
    Preference* changed = nullptr;
    // The pointer refers to the node inside the first set, so setting its value changes that set
    // directly.
    ASSERT_TRUE(first->getPreference(PREF_AUTO_RECONNECT_BEHAVIOR, changed));
    ASSERT_TRUE(changed->setPreferenceValue("DisconnectOnSuspend"));

    std::unique_ptr<PreferenceInfo> second(PreferenceInfoBase::createDefaultPreferenceInfo());
    EXPECT_EQ(layout(*second), defaults) << "a change to one set is no other set's";
    EXPECT_EQ(first->countPreferences(), second->countPreferences());

    // The locale changes while the earlier sets are still alive. The new set takes the
    // untranslated labels, yet its layout equals the Italian one, as values do not depend on the
    // language.
    MsgCatalog::setCurrentLocale("de");
    std::unique_ptr<PreferenceInfo> english(PreferenceInfoBase::createDefaultPreferenceInfo());
    EXPECT_EQ(label(*english), "Upon waking from sleep mode:") << "no catalogue for de: the text as written";
    EXPECT_EQ(layout(*english), defaults);
    // Switching back shows that a locale without a catalogue does not block the Italian one
    // afterwards.
    MsgCatalog::setCurrentLocale("it");
    std::unique_ptr<PreferenceInfo> italian(PreferenceInfoBase::createDefaultPreferenceInfo());
    EXPECT_EQ(label(*italian), "Al risveglio:");
}

} // namespace
