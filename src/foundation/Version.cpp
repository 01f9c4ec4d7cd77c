/*
 * Turns a version text into numbers and compares, prints or prefix-matches them. The constructor
 * cuts the text at the separators and runs each piece through LeadingNumber; the other methods
 * only read the resulting list.
 */
#include "foundation/Version.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {
// atoi's reading (leading blanks, a sign, digits, the rest ignored), clamped
// to the 32-bit range instead of overflowing.
int32_t LeadingNumber(const std::string& piece)
{
    // On overflow strtol returns its own limit, so "99999999999" ends as 2147483647 either way.
    const long value = strtol(piece.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}
} // namespace

Version::Version(const std::string& text, const std::string& separators)
{
    size_t start = 0;
    if (!separators.empty()) {
        for (size_t end = text.find_first_of(separators); end != std::string::npos;
             end = text.find_first_of(separators, start)) {
            m_components.push_back(LeadingNumber(text.substr(start, end - start)));
            start = end + 1;
        }
    }
    // "10.15.7" arrives here with "7" left, and "1." with an empty piece that counts as 0. Without
    // separators the whole text is one piece.
    m_components.push_back(LeadingNumber(text.substr(start)));
}

int Version::compare(const Version& other) const
{
    const size_t length = std::max(m_components.size(), other.m_components.size());
    for (size_t i = 0; i < length; ++i) {
        const int32_t mine = i < m_components.size() ? m_components[i] : 0;
        const int32_t theirs = i < other.m_components.size() ? other.m_components[i] : 0;
        if (mine != theirs)
            return mine > theirs ? 1 : -1;
    }
    return 0;
}

bool Version::HaveCommonPrefix(const Version& other) const
{
    // Only shared positions count, so 10.15 and 10.15.7 match here although compare tells them
    // apart.
    const size_t length = std::min(m_components.size(), other.m_components.size());
    for (size_t i = 0; i < length; ++i)
        if (m_components[i] != other.m_components[i])
            return false;
    return true;
}

std::string Version::ToString(size_t first, const std::string& separator) const
{
    std::string text;
    for (size_t i = first; i < m_components.size(); ++i) {
        if (i > first)
            text += separator;
        text += std::to_string(m_components[i]);
    }
    return text;
}
