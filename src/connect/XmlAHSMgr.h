#pragma once
#include <string>
#include <vector>

#include "config/XmlMgr.h"
#include "connect/CHeadendRTT.h"

class CSelectionCache;

// Reads the stored headend-selection cache (a run of SelectionEntry elements)
// into a cache: each complete entry goes to CSelectionCache::AddEntry under
// its DNS key. Values other than the headend list carry over to the next
// entry when that entry lacks the element.
class XmlAHSMgr : public XmlMgr {
public:
    explicit XmlAHSMgr(CSelectionCache& cache);
    ~XmlAHSMgr() override = default;
    XmlAHSMgr(const XmlAHSMgr&) = delete;
    XmlAHSMgr& operator=(const XmlAHSMgr&) = delete;

    void addElement(const std::string& name) override;
    void endElement(const std::string& name) override;
    void setElementValue(const std::string& value) override;
    void addAttribute(const std::string& name, const std::string& value) override;
    bool wantsEmptyText() const override { return false; }

private:
    CSelectionCache& m_rSelectionCache;
    std::string m_currentElement;
    std::vector<CHeadendRTT> m_headendList;
    unsigned int m_rtt = 0;
    unsigned long m_timestamp = 0;
    std::string m_headend;
    std::string m_dnsKey;
    std::string m_knownHeadends;
    std::string m_text; // of the element open now
};
