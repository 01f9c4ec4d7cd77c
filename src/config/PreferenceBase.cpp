/*
 * Builds, copies and looks up preference nodes from a static definition table. The main path is
 * createPreferenceFromId, which checks the id, translates the option labels, constructs a
 * Preference and then fills in the row's attribute flags. A node's value lives in its prompt
 * entry, which the node owns and the value getter and setter forward to, while child pointers are
 * merely borrowed. Lookups of a row by id fall back to row 63, the PREF_UNKNOWN row, instead of
 * failing.
 */
#include "config/PreferenceBase.h"

#include <algorithm>

#include "apitypes/PromptEntry.h"
#include "config/Preference.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"

namespace {
bool InPlatformMask(const PreferenceDefinition& row) { return (row.platformMask & 0x60) != 0; }
} // namespace

const PreferenceDefinition& PreferenceBase::rowOf(PreferenceId id)
{
    // Ignores the platform mask, so the constructor gets the real name and scope even for a
    // preference not available here.
    return sm_defaultPreferences[id <= PREF_UNKNOWN ? id : PREF_UNKNOWN];
}

const PreferenceDefinition& PreferenceBase::definitionOf(PreferenceId id)
{
    // Stricter than rowOf: an id whose row is not for this platform also yields row 63, so its
    // name, scope and parent are those of PREF_UNKNOWN.
    return sm_defaultPreferences[isValidPreference(id) ? id : PREF_UNKNOWN];
}

PreferenceBase::PreferenceBase(PreferenceId id, const std::string& label, PromptType type, const std::string& value,
                               std::map<std::string, std::string>* options, Preference* /*parent*/)
    : m_preferenceId(id), m_scope(rowOf(id).scope)
{
    std::string translated;
    MsgCatalog::getMessage(label.c_str(), translated);
    m_promptEntry = new PromptEntry(rowOf(id).name, translated, type, value,
                                    options != nullptr ? *options : PromptEntryBase::EmptyLabelValues);
    // A combo-box default that is neither a label nor a value stays as given.
    (void)m_promptEntry->setValue(value);
}

PreferenceBase::PreferenceBase(const PreferenceBase& other)
    : m_preferenceId(other.m_preferenceId), m_scope(other.m_scope)
{
    // The prompt entry is still null at this point, so the delete inside deepCopy does nothing
    // here.
    deepCopy(other);
}

PreferenceBase::~PreferenceBase()
{
    delete m_promptEntry;
    // Drops the pointers only; the child nodes live on.
    m_children.clear();
}

void PreferenceBase::deepCopy(const PreferenceBase& other)
{
    // Without this check a self-copy would delete the prompt entry and then read from it.
    if (this == &other)
        return;
    // The existing children are unlinked, not deleted, and the other node's children are not taken
    // over.
    m_children.clear();
    m_preferenceId = other.m_preferenceId;
    m_scope = other.m_scope;
    std::copy(std::begin(other.m_attributes), std::end(other.m_attributes), std::begin(m_attributes));
    delete m_promptEntry;
    m_promptEntry = new PromptEntry(*other.m_promptEntry);
}

const std::string& PreferenceBase::getPreferenceValue() const { return m_promptEntry->getTrueValue(); }

bool PreferenceBase::setPreferenceValue(const std::string& value) { return m_promptEntry->setValue(value); }

void PreferenceBase::addChildPreference(Preference* child) { m_children.push_back(child); }

void PreferenceBase::removeChildPreference(Preference* child) { m_children.remove(child); }

bool PreferenceBase::getPreferenceAttribute(const PreferenceAttribute& attribute) const
{
    // Keeps the index within the four flags; PREF_ATTR_UNKNOWN, which is 4, is refused here.
    if (attribute > PREF_ATTR_POST_AUTH_VERIFICATION) {
        HVX_LOG_ERROR("getPreferenceAttribute", GLOBAL_ERROR_UNEXPECTED);
        return false;
    }
    return m_attributes[attribute];
}

void PreferenceBase::setPreferenceAttribute(const PreferenceAttribute& attribute, bool value)
{
    if (attribute > PREF_ATTR_POST_AUTH_VERIFICATION) {
        HVX_LOG_ERROR("setPreferenceAttribute", GLOBAL_ERROR_UNEXPECTED);
        return;
    }
    m_attributes[attribute] = value;
}

Preference* PreferenceBase::createPreferenceFromId(PreferenceId id)
{
    // Null for PREF_UNKNOWN, larger ids and preferences not on this platform, so callers must
    // check. Otherwise the caller receives a new node with no parent.
    if (!isValidPreference(id))
        return nullptr;
    const PreferenceDefinition& row = sm_defaultPreferences[id];
    // Keyed by the translated label, ordered byte-wise: the order a combo box
    // lists its options in. A later label translating to an earlier one wins.
    std::map<std::string, std::string> options;
    // The second bound matches the length of the row's option arrays.
    for (uint32_t i = 0; i < row.optionCount && i < 10; ++i) {
        std::string label;
        MsgCatalog::getMessage(row.optionLabels[i], label);
        options[label] = row.optionValues[i];
    }
    // The label goes in as a catalogue key because the constructor translates it; the option
    // labels are already translated.
    auto* node = new Preference(id, row.label, row.promptType, row.defaultValue,
                                row.optionCount != 0 ? &options : nullptr, nullptr);
    // The constructor leaves all four flags false, so they are taken from the row here.
    for (uint32_t attribute = PREF_ATTR_AVAILABLE; attribute <= PREF_ATTR_POST_AUTH_VERIFICATION; ++attribute)
        node->m_attributes[attribute] = row.attributes[attribute];
    return node;
}

bool PreferenceBase::isValidPreference(PreferenceId id)
{
    // The range test must come first, as it keeps the table access within bounds.
    return id < PREF_UNKNOWN && InPlatformMask(sm_defaultPreferences[id]);
}

// Unlike isValidPreference, true also for a preference that this platform does not offer.
bool PreferenceBase::isPreferenceDefined(PreferenceId id) { return id < PREF_UNKNOWN; }

PreferenceId PreferenceBase::getPreferenceIdFromName(const std::string& name)
{
    // An exact, case-sensitive search that ignores the platform mask, so an id found here can
    // still make createPreferenceFromId return null. Row 63 is left out, but its id is what a
    // failed search returns.
    for (uint32_t id = 0; id < PREF_UNKNOWN; ++id) {
        if (name == sm_defaultPreferences[id].name)
            return static_cast<PreferenceId>(id);
    }
    return PREF_UNKNOWN;
}

std::string PreferenceBase::getPreferenceNameFromId(PreferenceId id) { return definitionOf(id).name; }

PreferenceAttribute PreferenceBase::getAttributeIdFromName(const std::string& name)
{
    for (uint32_t attribute = PREF_ATTR_AVAILABLE; attribute <= PREF_ATTR_POST_AUTH_VERIFICATION; ++attribute) {
        if (name == sm_attributeStrs[attribute])
            return static_cast<PreferenceAttribute>(attribute);
    }
    return PREF_ATTR_UNKNOWN;
}

std::string PreferenceBase::getAttributeNameFromId(PreferenceAttribute attribute)
{
    return attribute <= PREF_ATTR_POST_AUTH_VERIFICATION ? sm_attributeStrs[attribute] : "UnknownAttribute";
}

PreferenceScope PreferenceBase::getPreferenceScopeFromId(PreferenceId id) { return definitionOf(id).scope; }

PreferenceId PreferenceBase::getParentId(PreferenceId id) { return definitionOf(id).parentId; }

bool PreferenceBase::isParentPreference(PreferenceId id)
{
    // True for a top-level preference, whether or not another row names it as parent.
    return isValidPreference(id) && sm_defaultPreferences[id].parentId == PREF_UNKNOWN;
}
