/*
 * Stores attributes in two maps keyed by name, one for values and one for override flags. Both are
 * filled together by addNVPair and emptied together by clear, so they hold the same names.
 */
#include "config/NVAttributes.h"

#include <string_view>

namespace {
// A view into the value's own buffer, so comparing makes no further copy; it is valid only while
// that value lives unchanged.
std::string_view Text(const SecureString<std::string>& value) { return {value.c_str(), value.length()}; }
} // namespace

void NVAttributes::addNVPair(const std::string& name, const std::string& value)
{
    // Override is allowed by default, but only for a new name: after ("a", "1", false), adding
    // ("a", "2") changes the value and leaves the flag false.
    addNVPair(name, value, true);
}

void NVAttributes::addNVPair(const std::string& name, const std::string& value, bool userOverride)
{
    // Assigning wipes the old value first.
    m_values[name] = SecureString<std::string>(value);
    m_userOverride.emplace(name, userOverride);
}

std::string NVAttributes::getAttributeValue(const std::string& name) const
{
    const auto it = m_values.find(name);
    // A missing name and an empty value both give an empty string; hasAttribute tells them apart.
    // The result is an ordinary string outside the wiping storage.
    return it == m_values.end() ? std::string() : std::string(Text(it->second));
}

bool NVAttributes::hasAttribute(const std::string& name) const { return m_values.count(name) != 0; }

bool NVAttributes::userOverrideAllowed(const std::string& name) const
{
    const auto it = m_userOverride.find(name);
    // An unknown name counts as not overridable.
    return it != m_userOverride.end() && it->second;
}

void NVAttributes::getAttributeList(std::list<std::string>& names) const
{
    for (const auto& entry : m_values)
        names.push_back(entry.first);
}

void NVAttributes::clear()
{
    m_values.clear(); // each value wipes itself
    m_userOverride.clear();
}

bool NVAttributes::operator==(const NVAttributes& other) const
{
    // Equal sizes let the loop below advance both iterators while testing only one for the end.
    if (m_values.size() != other.m_values.size() || m_userOverride.size() != other.m_userOverride.size())
        return false;
    for (auto a = m_values.begin(), b = other.m_values.begin(); a != m_values.end(); ++a, ++b) {
        if (a->first != b->first || Text(a->second) != Text(b->second))
            return false;
    }
    return m_userOverride == other.m_userOverride;
}
