#pragma once
#include <list>
#include <map>
#include <string>

#include "config/XmlMgr.h"

class UserPreferences;

// Reads one preference file into a UserPreferences: automatic values through
// its setters, controllable preferences into its pending tree. The
// headend-selection cache is gathered from its element's own text and handed
// out after the parse.
class XmlPrefMgr : public XmlMgr {
public:
    explicit XmlPrefMgr(UserPreferences& target) : m_target(target) {}
    ~XmlPrefMgr() override = default;

    void addElement(const std::string& name) override;
    void endElement(const std::string& name) override;
    void setElementValue(const std::string& text) override;
    void addAttribute(const std::string& name, const std::string& value) override;

    // The cache's entries, from the first entry's start tag to the last
    // entry's end tag; false when the file holds none.
    bool getHeadendSelectionCache(std::string& cache) const;

private:
    UserPreferences& m_target;
    std::string m_currentElement;
    std::map<std::string, std::string> m_attributes;
    std::list<std::string> m_openElements; // controllable elements, outermost first
    std::list<std::string> m_thumbprints;
    bool m_inControllable = false;
    bool m_inCache = false;
    bool m_inThumbprints = false;
    std::map<std::string, std::string> m_elementTexts;
    std::string m_cacheText;
};
