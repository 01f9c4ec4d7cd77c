#include "connect/XmlAHSMgr.h"

#include <charconv>

#include "connect/CCacheEntry.h"
#include "connect/CSelectionCache.h"

namespace {

// A whole unsigned decimal text; anything else, or a number too large for T, counts as 0.
template <class T>
T ParseUnsigned(const std::string& text)
{
    T value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && stop == end ? value : 0;
}

} // namespace

XmlAHSMgr::XmlAHSMgr(CSelectionCache& cache) : m_rSelectionCache(cache) {}

void XmlAHSMgr::addElement(const std::string& name)
{
    m_currentElement = name;
    m_text.clear();
    if (name == "SelectionEntry")
        m_headendList.clear();
}

// The parser may hand an element's text over in pieces (a CDATA section
// split in two); the value is taken whole when the element ends.
void XmlAHSMgr::setElementValue(const std::string& value)
{
    if (!m_currentElement.empty())
        m_text += value;
}

void XmlAHSMgr::endElement(const std::string& name)
{
    if (name == "Headend") {
        m_headend = m_text;
    } else if (name == "RTT") {
        if (!m_text.empty())
            m_rtt = ParseUnsigned<unsigned int>(m_text);
    } else if (name == "Expiration") {
        if (!m_text.empty())
            m_timestamp = ParseUnsigned<unsigned long>(m_text);
    } else if (name == "DNS") {
        m_dnsKey = m_text;
    } else if (name == "KnownHeadends") {
        m_knownHeadends = m_text;
    } else if (name == "HeadendRTTInfo") {
        m_headendList.emplace_back(m_headend, m_rtt);
    } else if (name == "SelectionEntry") {
        CCacheEntry entry(m_headendList);
        entry.SetKnownHeadends(m_knownHeadends);
        entry.SetTimestamp(m_timestamp);
        // An expired entry is refused there, quietly.
        m_rSelectionCache.AddEntry(entry, m_dnsKey);
    }
    // Text after an end tag belongs to no value.
    m_currentElement.clear();
    m_text.clear();
}

void XmlAHSMgr::addAttribute(const std::string&, const std::string&) {}
