/*
 * Turns parse events into settings of a UserPreferences, steered by flags for the block being
 * read. Outside the controllable block, text gathers under its element's name and reaches a setter
 * at the end tag; inside it, each piece of text is offered at once with the attributes and parent
 * known so far. Thumbprints are listed until their block closes. Cache text is kept whole, to be
 * cut to its entries on request.
 */
#include "config/XmlPrefMgr.h"

#include <algorithm>
#include <iterator>

#include "config/UserPreferences.h"
#include "foundation/CAppLog.h"

namespace {
const char kSelectionEntry[] = "SelectionEntry";
} // namespace

void XmlPrefMgr::addElement(const std::string& name)
{
    if (name == UserPreferences::ControllablePreferences) {
        m_inControllable = true;
        return;
    }
    if (name == UserPreferences::HeadendSelectionCache) {
        m_inCache = true;
        m_cacheText.clear();
        return;
    }
    if (name == UserPreferences::MultiClientCertThumbprints) {
        m_inThumbprints = true;
        return;
    }
    m_currentElement = name;
    // Drops text left under this name, such as a line break that arrived after an earlier element
    // of the same name had closed.
    m_elementTexts[name].clear();
    if (m_inControllable)
        m_openElements.push_back(name);
}

void XmlPrefMgr::setElementValue(const std::string& text)
{
    if (m_inCache)
        m_cacheText += text;
    // Pieces made of spaces alone are skipped; a newline or tab still counts as text here.
    if (text.find_first_not_of(' ') != std::string::npos && !m_currentElement.empty())
        m_elementTexts[m_currentElement] += text;
    if (!m_inControllable)
        return;
    // Every piece, blank ones too, offers the current element: a repeated
    // offer is refused by the set as an existing preference.
    std::string parent;
    // The last open element is the current one, so the one before it is the parent: with A and B
    // open, text in B gets parent A, while text in A gets an empty parent.
    if (m_openElements.size() >= 2)
        parent = *std::prev(m_openElements.end(), 2);
    m_target.setControllablePreference(m_currentElement, text, m_attributes, parent);
}

void XmlPrefMgr::addAttribute(const std::string& name, const std::string& value)
{
    if (m_inControllable) {
        // The map keeps the first value of a repeated name until an end tag clears it.
        m_attributes.emplace(name, value);
        return;
    }
    ++m_target.m_parseReports;
    HVX_LOG_DEBUG('W', "Unknown attribute: name=\"%s\"  value=\"%s\"", name.c_str(), value.c_str());
}

void XmlPrefMgr::endElement(const std::string& name)
{
    std::string value;
    const auto gathered = m_elementTexts.find(name);
    // Taking the text out by the closing name leaves nothing for a later element of that name to
    // inherit.
    if (gathered != m_elementTexts.end()) {
        value = gathered->second;
        m_elementTexts.erase(gathered);
    }
    // The setters below are chosen by m_currentElement, which still names the last child at this
    // point. Falling through would call that child's setter again with the root's own text.
    if (name == UserPreferences::PellionPreferences)
        return;
    if (name == UserPreferences::ControllablePreferences) {
        m_inControllable = false;
        return;
    }
    if (m_inControllable) {
        // Going back to the parent makes text that follows a closed child count as the parent's;
        // once the outermost element closes, the current element stays as it was.
        if (!m_openElements.empty())
            m_openElements.pop_back();
        if (!m_openElements.empty())
            m_currentElement = m_openElements.back();
        m_attributes.clear();
        return;
    }
    if (name == UserPreferences::HeadendSelectionCache) {
        m_inCache = false;
        return;
    }
    // Elements within the cache reach neither the setters nor the report of undefined preferences.
    if (m_inCache)
        return;
    if (m_inThumbprints) {
        if (name == UserPreferences::MultiClientCertThumbprints) {
            m_inThumbprints = false;
            // The target gets the whole list in one call at the block's end tag, and the list is
            // emptied for a further block.
            m_target.setMultiClientCertThumbprints(m_thumbprints);
            m_thumbprints.clear();
        } else if (m_currentElement == UserPreferences::MultiClientCertThumbprintEntry && !value.empty()) {
            m_thumbprints.push_back(value);
        }
        return;
    }
    const std::string& element = m_currentElement;
    if (element == UserPreferences::DefaultUser)
        m_target.setDefaultUser(value);
    else if (element == UserPreferences::DefaultSecondUser)
        m_target.setDefaultSecondUser(value);
    else if (element == UserPreferences::ClientCertThumbprint)
        m_target.setClientCertThumbprint(value);
    else if (element == UserPreferences::ServerCertThumbprint)
        m_target.setServerCertThumbprint(value);
    else if (element == UserPreferences::DefaultHostName || element == UserPreferences::DefaultHost)
        m_target.setDefaultHostName(value);
    else if (element == UserPreferences::DefaultHostAddress)
        m_target.setDefaultHostAddress(value);
    else if (element == UserPreferences::DefaultGroup)
        m_target.setDefaultGroup(value);
    else if (element == UserPreferences::ProxyHost)
        m_target.setProxyHost(value);
    else if (element == UserPreferences::ProxyPort)
        m_target.setProxyPort(value);
    else if (element == UserPreferences::SDITokenType)
        m_target.setSDITokenType(m_target.convertSDITokenType(value));
    else {
        ++m_target.m_parseReports;
        HVX_LOG_RC('E', "UserPreferences::endElement", GLOBAL_ERROR_UNEXPECTED,
                   "Attempt to set undefined preference <%s>.", element.c_str());
    }
}

bool XmlPrefMgr::getHeadendSelectionCache(std::string& cache) const
{
    // An enclosing element of the cache's own format is left out.
    const size_t first = m_cacheText.find(kSelectionEntry);
    if (first == std::string::npos)
        return false;
    const size_t last = m_cacheText.rfind(kSelectionEntry);
    // Steps back one character to take in the "<" before the first name, unless the text begins
    // with the name itself.
    const size_t from = first > 0 ? first - 1 : 0;
    // The array's size is 15, the 14 letters and the terminator, which here stands in for the
    // closing ">". In "<SelectionEntry>x</SelectionEntry>" the last name starts at 19, so the end
    // is 34, the full length; the minimum covers text that stops right after the name.
    const size_t end = std::min(last + sizeof(kSelectionEntry), m_cacheText.size());
    cache = m_cacheText.substr(from, end - from);
    return true;
}
