#pragma once
// The reader of one client profile: host entries become HostProfile objects,
// the ClientInitialization section goes to the file's HostInitSettings.
// Elements are recognised by name wherever they stand; the root and the
// element grouping the host entries are not examined.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/HostInitSettings.h"
#include "config/HostProfile.h"
#include "config/XmlMgr.h"

class XmlProfMgr : public XmlMgr {
public:
    XmlProfMgr();
    ~XmlProfMgr() override;
    XmlProfMgr(const XmlProfMgr&) = delete;
    XmlProfMgr& operator=(const XmlProfMgr&) = delete;

    void addElement(const std::string& name) override;
    void endElement(const std::string& name) override;
    void setElementValue(const std::string& text) override;
    void addAttribute(const std::string& name, const std::string& value) override;
    uint32_t classifyName(const std::string& name) override;
    void addClassifiedElement(const std::string& name, uint32_t nameClass) override;
    void endClassifiedElement(const std::string& name, uint32_t nameClass) override;
    bool wantsEmptyText() const override { return false; }
    bool takesTextViews() const override { return true; }
    void setElementText(std::string_view text) override;

    void setNewElement(const std::string& name);
    void setHostEntryActiveElement(const std::string& name);
    void setHostInitActiveElement(const std::string& name);

    // The host entries read, in document order, handed over whole.
    HostProfileStore takeHostStore();
    // The same as a list.
    std::list<HostProfile> takeHostProfiles();
    // The file's client-initialization settings; the caller owns them after.
    HostInitSettings* takeHostInitSettings();

private:
    // The element names the reader acts on; every other name is Other.
    enum class Tag : uint8_t {
        Other,
        HostEntry,
        ClientInitialization,
        BackupServerList,
        LoadBalancingServerList,
        CertificatePinList,
        MobileHostEntryInfo,
        AlwaysConnectDomainList,
        NeverConnectDomainList,
        ConnectIfNeededDomainList,
    };
    static Tag tagOf(const std::string& name);
    // A name's class: its tag, and what it is as a host entry's element.
    static uint32_t classOf(Tag tag, HostProfile::Element element)
    {
        return static_cast<uint32_t>(tag) | static_cast<uint32_t>(element) << 8;
    }
    static Tag tagOfClass(uint32_t nameClass) { return static_cast<Tag>(nameClass & 0xFF); }
    static HostProfile::Element elementOfClass(uint32_t nameClass)
    {
        return static_cast<HostProfile::Element>(nameClass >> 8 & 0xFF);
    }

    // Sets or clears the flag of a list or section element; false for other names.
    bool setSectionFlag(Tag tag, bool inside);
    // True when the name became the host entry's active element.
    bool setNewElement(uint32_t nameClass, const std::string& name);
    void setHostEntryActiveElement(HostProfile::Element element, const std::string& name);

    // An element whose end tag is still to come, with the text that stood
    // before its first child.
    struct OpenElement {
        std::string text;
        // Its start named it the host entry's active element.
        bool hostElement = false;
    };

    HostProfileStore m_hostProfiles;
    // The open elements, innermost last; slots past m_depth are kept for reuse.
    std::vector<OpenElement> m_open;
    size_t m_depth = 0;
    // The innermost open element has had no child yet: text is still its own.
    bool m_collecting = false;
    HostProfile* m_hostEntry = nullptr;
    bool m_inHostEntry = false;
    bool m_inClientInitialization = false;
    bool m_inBackupServerList = false;
    bool m_inLoadBalancingServerList = false;
    bool m_inCertificatePinList = false;
    bool m_inMobileHostEntryInfo = false;
    bool m_inAlwaysConnectDomainList = false;
    bool m_inNeverConnectDomainList = false;
    bool m_inConnectIfNeededDomainList = false;
    HostInitSettings* m_hostInitSettings;
};
