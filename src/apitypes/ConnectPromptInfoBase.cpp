/*
 * Keeps the prompts for one request to the user as a list of owned PromptEntry pointers, with the
 * message and flags that go with them. Choosing a group through setTunnelGroup rewrites the state
 * of the text and password entries, and getMessage picks its text from the error, the selected
 * group and the stored message. Assignment and the destructor both clean up through reset. The
 * list can hold null pointers, so each walk checks for them before use.
 */
#include "apitypes/ConnectPromptInfoBase.h"

#include <utility>

#include "apitypes/PromptEntry.h"
#include "foundation/CAppLog.h"
#include "foundation/MsgCatalog.h"

// The submit name is copied from the member, not from the parameter, which has been moved from;
// this relies on the default name being declared first in the class.
ConnectPromptInfoBase::ConnectPromptInfoBase(std::string defaultSubmitName)
    : m_defaultSubmitButtonName(std::move(defaultSubmitName)), m_submitButtonName(m_defaultSubmitButtonName)
{
    MsgCatalog::getMessage("Your client certificate will be used for authentication",
                           m_certificateAuthenticationMessage);
}

ConnectPromptInfoBase::ConnectPromptInfoBase(const ConnectPromptInfoBase& other) { *this = other; }

ConnectPromptInfoBase& ConnectPromptInfoBase::operator=(const ConnectPromptInfoBase& other)
{
    // Without this check, reset would delete the very entries about to be copied.
    if (this == &other)
        return *this;
    reset();
    for (const PromptEntry* entry : other.m_entries) {
        if (entry != nullptr)
            m_entries.push_back(new PromptEntry(*entry));
    }
    m_message = other.m_message;
    m_certificateAuthenticationMessage = other.m_certificateAuthenticationMessage;
    m_authenticationErrorMessage = other.m_authenticationErrorMessage;
    m_defaultSubmitButtonName = other.m_defaultSubmitButtonName;
    m_submitButtonName = other.m_submitButtonName;
    m_connectPromptType = other.m_connectPromptType;
    m_canceled = other.m_canceled;
    m_hasEnrollmentCA = other.m_hasEnrollmentCA;
    m_useEnrollmentCA = other.m_useEnrollmentCA;
    m_agentRequest = other.m_agentRequest;
    m_autoSubmit = other.m_autoSubmit;
    m_connectActivity = other.m_connectActivity;
    m_responseError = other.m_responseError;
    m_authenticationError = other.m_authenticationError;
    return *this;
}

ConnectPromptInfoBase::~ConnectPromptInfoBase() { reset(); }

void ConnectPromptInfoBase::reset()
{
    for (PromptEntry* entry : m_entries) {
        // The value is wiped while the entry still exists; pointers handed out earlier by
        // getPromptEntry are invalid after the delete.
        if (entry != nullptr)
            entry->clearValue();
        delete entry;
    }
    m_entries.clear();
    m_connectPromptType = CONNECT_PROMPT_NONE;
    m_canceled = false;
    m_submitButtonName = m_defaultSubmitButtonName;
    m_message = SecureString<std::string>();
    m_authenticationError = 0;
    m_hasEnrollmentCA = false;
    m_useEnrollmentCA = false;
    m_agentRequest = false;
    m_authenticationErrorMessage.clear();
}

void ConnectPromptInfoBase::setMessage(const std::string& message) { m_message = SecureString<std::string>(message); }

const std::string& ConnectPromptInfoBase::getMessage() const
{
    // Both the number and the text must be set: error 5 with an empty text falls through to the
    // group check.
    if (m_authenticationError != 0 && !m_authenticationErrorMessage.empty())
        return m_authenticationErrorMessage;
    if (const PromptEntry* group = getPromptEntry(PromptEntry::GroupList)) {
        if (!group->getGroupAttributes(group->getValue()).bAuthRequired)
            return m_certificateAuthenticationMessage;
    }
    return m_message;
}

// The entry must come from new and be added only once, because reset deletes each pointer in the
// list.
void ConnectPromptInfoBase::addPromptEntry(PromptEntry* entry) { m_entries.push_back(entry); }

void ConnectPromptInfoBase::insertPromptEntry(PromptEntry* entry) { m_entries.push_front(entry); }

void ConnectPromptInfoBase::getListPromptNames(std::list<std::string>& names) const
{
    for (const PromptEntry* entry : m_entries) {
        if (entry != nullptr)
            names.push_back(entry->getPromptName());
    }
}

PromptEntry* ConnectPromptInfoBase::getPromptEntry(const std::string& name) const
{
    // The walk goes on after a match so that the last of several equal names wins, whereas the
    // search by type stops at the first.
    PromptEntry* found = nullptr;
    for (PromptEntry* entry : m_entries) {
        if (entry != nullptr && entry->getPromptName() == name)
            found = entry;
    }
    return found;
}

PromptEntry* ConnectPromptInfoBase::getFirstPromptEntryOfType(PromptType type)
{
    for (PromptEntry* entry : m_entries) {
        if (entry != nullptr && entry->getPromptType() == type)
            return entry;
    }
    return nullptr;
}

void ConnectPromptInfoBase::removeMatchingPromptEntry(PromptType type)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (*it != nullptr && (*it)->getPromptType() == type) {
            delete *it;
            // erase hands back the following position, so the loop advances by itself only when
            // nothing was removed.
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

void ConnectPromptInfoBase::clearPasswordData()
{
    for (PromptEntry* entry : m_entries) {
        if (entry != nullptr && entry->getPromptType() == PROMPT_PASSWORD)
            entry->clearValue();
    }
}

bool ConnectPromptInfoBase::setTunnelGroup(const std::string& group)
{
    PromptEntry* groupEntry = getPromptEntry(PromptEntry::GroupList);
    if (groupEntry == nullptr || group.empty())
        return false;
    // A refused group ends here, before the error text or another entry is changed.
    if (!groupEntry->setValue(group)) {
        HVX_LOG_ERROR("PromptEntry::setValue", GLOBAL_ERROR_BAD_PARAMETER);
        return false;
    }
    // With the text gone, getMessage stops returning the previous error even though the error
    // number stays.
    m_authenticationErrorMessage.clear();
    const PromptEntryBase::GroupAttributes& rules = groupEntry->getGroupAttributes(group);
    for (PromptEntry* entry : m_entries) {
        if (entry == nullptr ||
            (entry->getPromptType() != PROMPT_INPUT && entry->getPromptType() != PROMPT_PASSWORD))
            continue;
        // A group with bAuthRequired true and bSecondAuth false allows an ordinary password but
        // not an entry whose own bSecondAuth is true. With bAuthRequired false nothing is allowed.
        bool allowed = rules.bAuthRequired && (rules.bSecondAuth || !entry->getSingleAttributes().bSecondAuth);
        const std::string* groupValue = &PromptEntryBase::EmptyString;
        if (entry->getPromptName() == PromptEntry::Username) {
            allowed = allowed && rules.bUsernameEditable;
            groupValue = &rules.username;
        } else if (entry->getPromptName() == PromptEntry::SecondaryUsername) {
            allowed = allowed && rules.bSecondaryUsernameEditable;
            groupValue = &rules.secondaryUsername;
        }
        // An entry that was enabled and remains allowed keeps what the user typed. Any other takes
        // the group's value, which is an empty text for all but the two user names.
        if (entry->isEnabled() && allowed) {
            entry->setVisible(true);
            continue;
        }
        entry->setValue(*groupValue);
        entry->setEnabled(allowed);
        // Decided after setValue: a disallowed user name preset by the group, say "guest", stays
        // visible but disabled, while one without a value is hidden.
        entry->setVisible(allowed || !entry->getValue().empty());
    }
    return true;
}

bool ConnectPromptInfoBase::valid() const
{
    return !getMessage().empty() || !m_entries.empty() || m_hasEnrollmentCA ||
           m_connectPromptType == CONNECT_PROMPT_NONE;
}

bool ConnectPromptInfoBase::isEmpty() const
{
    for (const PromptEntry* entry : m_entries) {
        if (entry == nullptr || !entry->isEnabled() || !entry->isVisible())
            continue;
        switch (entry->getPromptType()) {
        case PROMPT_BANNER:
        case PROMPT_LABEL:
        case PROMPT_HIDDEN:
        case PROMPT_CHECKBOX:
            break;
        // Types not listed above count as input, so one visible, enabled password entry next to a
        // label gives false.
        default:
            return false;
        }
    }
    return true;
}

std::string ConnectPromptInfoBase::toString() const
{
    std::list<std::string> names;
    getListPromptNames(names);
    std::string text;
    for (const auto& name : names) {
        // Not null here, because the names were taken from entries in this same list.
        const PromptEntry* entry = getPromptEntry(name);
        if (!text.empty())
            text += "\n";
        // Hidden form fields are masked too: they carry the gateway's own tokens.
        const PromptType type = entry->getPromptType();
        const bool masked = type == PROMPT_PASSWORD || type == PROMPT_SSO || type == PROMPT_HIDDEN;
        text += "label: " + entry->getPromptLabel();
        text += "\tvalue: " + (masked ? std::string("****") : entry->getValue());
        text += "\ttrue value: " + (masked ? std::string("****") : entry->getTrueValue());
    }
    return text;
}
