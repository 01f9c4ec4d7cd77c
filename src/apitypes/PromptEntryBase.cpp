/*
 * Holds one prompt's value and decides which values its kind accepts. setValue takes any text for
 * the secret-bearing kinds, only a known option for combo boxes and checkboxes, and nothing for
 * the rest. Wiping goes through clearValue, which setValue, deepCopy and the destructor call
 * before an old value goes. Copy construction and assignment both rely on deepCopy, so a new field
 * must be added there or copies will lack it.
 */
#include "apitypes/PromptEntryBase.h"

#include <utility>

#include "foundation/CAppLog.h"
#include "foundation/SecureString.h"

namespace {
// The kinds whose values may be secrets: any text is stored, and the old value
// is zeroed before it goes.
bool HoldsSecret(PromptType type)
{
    return type == PROMPT_INPUT || type == PROMPT_PASSWORD || type == PROMPT_HIDDEN || type == PROMPT_SSO;
}

// Only these kinds fill m_options. For the others the map stays empty, and getTrueValue depends on
// that to return the plain value.
bool HasOptions(PromptType type) { return type == PROMPT_COMBO || type == PROMPT_CHECKBOX; }
} // namespace

const std::string PromptEntryBase::EmptyString;
const std::list<std::string> PromptEntryBase::EmptyList;
const std::map<std::string, std::string> PromptEntryBase::EmptyLabelValues;
// Equal to the member defaults of GroupAttributes: authentication required, both user names
// editable, nothing prefilled. getGroupAttributes hands out a reference to it, so it has to
// outlive the entries.
const PromptEntryBase::GroupAttributes PromptEntryBase::DefaultGroupAttributes(true, false, true, "", true, "",
                                                                               false);

PromptEntryBase::GroupAttributes::GroupAttributes(bool authRequired, bool sdiAuth, bool usernameEditable,
                                                  std::string user, bool secondaryUsernameEditable,
                                                  std::string secondaryUser, bool secondAuth)
    : bAuthRequired(authRequired), bSDIAuth(sdiAuth), bUsernameEditable(usernameEditable),
      username(std::move(user)), bSecondaryUsernameEditable(secondaryUsernameEditable),
      secondaryUsername(std::move(secondaryUser)), bSecondAuth(secondAuth)
{
}

void PromptEntryBase::GroupAttributes::deepCopy(const GroupAttributes& other)
{
    if (this == &other)
        return;
    bAuthRequired = other.bAuthRequired;
    bSDIAuth = other.bSDIAuth;
    bUsernameEditable = other.bUsernameEditable;
    // Going through c_str() copies the characters up to the first NUL, so a name with an embedded
    // NUL arrives shortened.
    username = other.username.c_str();
    bSecondaryUsernameEditable = other.bSecondaryUsernameEditable;
    secondaryUsername = other.secondaryUsername.c_str();
    bSecondAuth = other.bSecondAuth;
}

void PromptEntryBase::SingleAttributes::deepCopy(const SingleAttributes& other)
{
    if (this == &other)
        return;
    bSecondAuth = other.bSecondAuth;
    ssoLoginURL = other.ssoLoginURL;
    ssoLoginFinalURL = other.ssoLoginFinalURL;
    ssoTokenCookieName = other.ssoTokenCookieName;
    ssoErrorCookieName = other.ssoErrorCookieName;
    kind = other.kind;
    userAgent = other.userAgent;
    bExternalBrowser = other.bExternalBrowser;
    // A copy, not a union: hosts allowed for an earlier login must not stay
    // allowed for the next one.
    allowedHosts.clear();
    for (const auto& host : other.allowedHosts)
        allowedHosts.insert(host);
}

PromptEntryBase::PromptEntryBase(std::string name, std::string label, PromptType type, const std::string& value,
                                 std::map<std::string, std::string> options)
    : m_name(std::move(name)), m_label(std::move(label)), m_type(type), m_value(value)
{
    // Whatever options the caller passed for a checkbox are discarded here.
    if (type == PROMPT_CHECKBOX)
        options = {{"false", "false"}, {"true", "true"}};
    if (HasOptions(type)) {
        // The key list is derived from the map and follows its sorted order, not the order in
        // which the caller listed the options. The two must change together, since setValue checks
        // the map while getValueOptions returns the list.
        m_options = std::move(options);
        for (const auto& option : m_options)
            m_valueOptions.push_back(option.first);
    }
}

// m_type is set before the body runs because deepCopy starts by calling clearValue, which reads
// it. The value is still empty then, so nothing is wiped.
PromptEntryBase::PromptEntryBase(const PromptEntryBase& other) : m_type(other.m_type) { deepCopy(other); }

PromptEntryBase& PromptEntryBase::operator=(const PromptEntryBase& other)
{
    deepCopy(other);
    return *this;
}

PromptEntryBase::~PromptEntryBase() { clearValue(); }

bool PromptEntryBase::setValue(const std::string& value)
{
    if (HoldsSecret(m_type)) {
        clearValue();
        m_value = value;
        return true;
    }
    if (!HasOptions(m_type))
        return false;
    // Keys are tried before true values. With the options a -> b and b -> c, setValue("b") selects
    // key b, whose true value is c, and not key a.
    if (m_options.count(value) != 0) {
        m_value = value;
        return true;
    }
    // A true value selects its option's key, the first in key order.
    for (const auto& option : m_options) {
        if (option.second == value) {
            m_value = option.first;
            return true;
        }
    }
    // Said at the default level: the caller may not report the refusal, and
    // what is then submitted (a gateway's default group) is not what was asked.
    if (!value.empty()) {
        if (m_value.empty())
            HVX_LOG_DEBUG('W', "Prompt entry %s (%s) has no option '%s'; it keeps no selection.", m_name.c_str(),
                          m_label.c_str(), value.c_str());
        else
            HVX_LOG_DEBUG('W', "Prompt entry %s (%s) has no option '%s'; it keeps '%s'.", m_name.c_str(),
                          m_label.c_str(), value.c_str(), m_value.c_str());
    }
    return false;
}

bool PromptEntryBase::clearValue()
{
    // A combo box or checkbox keeps its selection here, and the false result does not tell that
    // case from a secret that was already empty.
    if (!HoldsSecret(m_type) || m_value.empty())
        return false;
    SecureString<std::string>::Reset(m_value);
    return true;
}

const std::string& PromptEntryBase::getTrueValue() const
{
    // A value that matches no key, possible because the constructor stores it unchecked, is
    // returned as it stands.
    const auto option = m_options.find(m_value);
    return option != m_options.end() ? option->second : m_value;
}

bool PromptEntryBase::isReadOnly() const
{
    // This describes editing by the user and does not bind setValue, which still accepts text for
    // a hidden entry.
    return m_type == PROMPT_BANNER || m_type == PROMPT_LABEL || m_type == PROMPT_HIDDEN;
}

const PromptEntryBase::GroupAttributes& PromptEntryBase::getGroupAttributes(const std::string& group) const
{
    const auto found = m_groupAttributes.find(group);
    return found != m_groupAttributes.end() ? found->second : DefaultGroupAttributes;
}

void PromptEntryBase::setGroupAttributesMap(const std::map<std::string, GroupAttributes>& groups)
{
    copyGroupAttributesMap(groups, m_groupAttributes);
}

void PromptEntryBase::copyGroupAttributesMap(const std::map<std::string, GroupAttributes>& source,
                                             std::map<std::string, GroupAttributes>& target)
{
    // Without this test, clearing the target would also empty the source.
    if (&source == &target)
        return;
    // The target is replaced, not merged: a group missing from the source loses its rules and
    // falls back to the defaults.
    target.clear();
    for (const auto& group : source)
        target[group.first].deepCopy(group.second);
}

void PromptEntryBase::deepCopy(const PromptEntryBase& other)
{
    // Copying an entry onto itself must stop here, or clearValue would wipe the very value about
    // to be copied.
    if (this == &other)
        return;
    m_name = other.m_name;
    m_label = other.m_label;
    // The old value is wiped under the old kind's rule, then the new kind applies.
    clearValue();
    m_type = other.m_type;
    // Copied directly and not through setValue, so a value that is no option key survives the
    // copy.
    m_value = other.m_value;
    m_options.clear();
    m_options = other.m_options;
    m_valueOptions.clear();
    m_valueOptions = other.m_valueOptions;
    m_entryGroup = other.m_entryGroup;
    m_enabled = other.m_enabled;
    m_visible = other.m_visible;
    copyGroupAttributesMap(other.m_groupAttributes, m_groupAttributes);
    m_singleAttributes.deepCopy(other.m_singleAttributes);
}
