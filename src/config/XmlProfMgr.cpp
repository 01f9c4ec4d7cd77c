/*
 * Fills host profiles and client initialization settings from a profile document. Each tag name is
 * reduced to a class that carries its section tag and its host element; section flags set from it
 * decide where text goes. A start tag opens an entry in m_open, text collects there, and the end
 * tag trims it and delivers it to the open host entry or, with none open, to the client
 * initialization settings. The take methods hand the results over and belong after the parse.
 */
#include "config/XmlProfMgr.h"

namespace {

// tagOf selects by the length of these names, so a changed or added name needs a matching case
// there.
const std::string kHostEntry = "HostEntry";
const std::string kClientInitialization = "ClientInitialization";
const std::string kBackupServerList = "BackupServerList";
const std::string kLoadBalancingServerList = "LoadBalancingServerList";
const std::string kCertificatePinList = "CertificatePinList";
const std::string kMobileHostEntryInfo = "MobileHostEntryInfo";
const std::string kAlwaysConnectDomainList = "AlwaysConnectDomainList";
const std::string kNeverConnectDomainList = "NeverConnectDomainList";
const std::string kConnectIfNeededDomainList = "ConnectIfNeededDomainList";

} // namespace

XmlProfMgr::XmlProfMgr() : m_hostInitSettings(new HostInitSettings()) {}

// The pointer is null once the settings have been taken, which delete accepts.
XmlProfMgr::~XmlProfMgr() { delete m_hostInitSettings; }

HostProfileStore XmlProfMgr::takeHostStore()
{
    HostProfileStore taken = std::move(m_hostProfiles);
    // Assigning a new store gives a defined empty state after the move. The entry pointer led into
    // the store handed out, so it must go too.
    m_hostProfiles = HostProfileStore();
    m_hostEntry = nullptr;
    return taken;
}

std::list<HostProfile> XmlProfMgr::takeHostProfiles()
{
    std::list<HostProfile> taken;
    // Each profile is moved, not copied, out of a temporary store that lives until the loop has
    // finished.
    takeHostStore().forEach([&](HostProfile& host) { taken.push_back(std::move(host)); });
    return taken;
}

HostInitSettings* XmlProfMgr::takeHostInitSettings()
{
    // Deleting the object passes to the caller. Nothing replaces it, and the ClientInitialization
    // code uses the pointer unchecked, so take it only when no more parsing follows.
    HostInitSettings* taken = m_hostInitSettings;
    m_hostInitSettings = nullptr;
    return taken;
}

XmlProfMgr::Tag XmlProfMgr::tagOf(const std::string& name)
{
    // Runs for every start and end tag: the length leaves one candidate.
    const std::string* candidate = nullptr;
    Tag tag = Tag::Other;
    switch (name.size()) {
    case 9:
        candidate = &kHostEntry;
        tag = Tag::HostEntry;
        break;
    case 16:
        candidate = &kBackupServerList;
        tag = Tag::BackupServerList;
        break;
    case 18:
        candidate = &kCertificatePinList;
        tag = Tag::CertificatePinList;
        break;
    case 19:
        candidate = &kMobileHostEntryInfo;
        tag = Tag::MobileHostEntryInfo;
        break;
    case 20:
        candidate = &kClientInitialization;
        tag = Tag::ClientInitialization;
        break;
    case 22:
        candidate = &kNeverConnectDomainList;
        tag = Tag::NeverConnectDomainList;
        break;
    case 23:
        // Two names of this length.
        if (name == kLoadBalancingServerList)
            return Tag::LoadBalancingServerList;
        candidate = &kAlwaysConnectDomainList;
        tag = Tag::AlwaysConnectDomainList;
        break;
    case 25:
        candidate = &kConnectIfNeededDomainList;
        tag = Tag::ConnectIfNeededDomainList;
        break;
    default:
        return Tag::Other;
    }
    // The length alone proves nothing: another name of 9 letters picks HostEntry as its candidate
    // and still ends as Other.
    return name == *candidate ? tag : Tag::Other;
}

// Returns whether the tag is a section, which tells callers that it is fully dealt with. HostEntry
// yields false because its start and end also manage the profile pointer.
bool XmlProfMgr::setSectionFlag(Tag tag, bool inside)
{
    bool* flag = nullptr;
    switch (tag) {
    case Tag::ClientInitialization:
        flag = &m_inClientInitialization;
        break;
    case Tag::BackupServerList:
        flag = &m_inBackupServerList;
        break;
    case Tag::LoadBalancingServerList:
        flag = &m_inLoadBalancingServerList;
        break;
    case Tag::CertificatePinList:
        flag = &m_inCertificatePinList;
        break;
    case Tag::MobileHostEntryInfo:
        flag = &m_inMobileHostEntryInfo;
        break;
    case Tag::AlwaysConnectDomainList:
        flag = &m_inAlwaysConnectDomainList;
        break;
    case Tag::NeverConnectDomainList:
        flag = &m_inNeverConnectDomainList;
        break;
    case Tag::ConnectIfNeededDomainList:
        flag = &m_inConnectIfNeededDomainList;
        break;
    case Tag::Other:
    case Tag::HostEntry:
        return false;
    }
    *flag = inside;
    return true;
}

uint32_t XmlProfMgr::classifyName(const std::string& name)
{
    // Both lookups depend on the name alone, never on the position in the document, so one class
    // serves every occurrence of a name.
    return classOf(tagOf(name), HostProfile::elementOf(name));
}

void XmlProfMgr::addElement(const std::string& name) { addClassifiedElement(name, classifyName(name)); }

void XmlProfMgr::endElement(const std::string& name) { endClassifiedElement(name, classifyName(name)); }

void XmlProfMgr::addClassifiedElement(const std::string& name, uint32_t nameClass)
{
    // The nesting level is m_depth, not the size of m_open. Entries above it are kept for reuse,
    // so a second sibling gets the first one's entry, and its old text must be cleared.
    if (m_depth == m_open.size())
        m_open.emplace_back();
    OpenElement& element = m_open[m_depth++];
    element.text.clear();
    // Remembers whether this start tag went through the host entry's active element, so that the
    // end tag can skip naming it again.
    element.hostElement = setNewElement(nameClass, name);
    // Text is accepted from a start tag to the next end tag. In "<a>x<b>y</b>z</a>", a collects x,
    // b collects y, and z is dropped.
    m_collecting = true;
}

void XmlProfMgr::setNewElement(const std::string& name) { setNewElement(classifyName(name), name); }

bool XmlProfMgr::setNewElement(uint32_t nameClass, const std::string& name)
{
    const Tag tag = tagOfClass(nameClass);
    // Section tags stop here, even inside a host entry: they change the routing of what follows
    // and do not become the active element at their start.
    if (setSectionFlag(tag, true))
        return false;
    if (tag == Tag::HostEntry) {
        m_inHostEntry = true;
        // The profile joins the store at its start tag and is filled in place through this
        // pointer.
        m_hostEntry = &m_hostProfiles.emplaceBack(true);
    } else if (m_inHostEntry) {
        setHostEntryActiveElement(elementOfClass(nameClass), name);
        return true;
    } else if (m_inClientInitialization) {
        setHostInitActiveElement(name);
    }
    return false;
}

void XmlProfMgr::setHostEntryActiveElement(const std::string& name)
{
    setHostEntryActiveElement(HostProfile::elementOf(name), name);
}

void XmlProfMgr::setHostEntryActiveElement(HostProfile::Element element, const std::string& name)
{
    using Element = HostProfile::Element;
    // The pointer can be null inside an entry if the store was taken meanwhile; the text is then
    // dropped.
    if (m_hostEntry == nullptr)
        return;
    // Every text inside a server or pin list is one of its entries; inside the
    // mobile block, so is every text inside a domain list.
    if (m_inBackupServerList)
        m_hostEntry->setActiveElement(Element::BackupServerList, kBackupServerList);
    else if (m_inLoadBalancingServerList)
        m_hostEntry->setActiveElement(Element::LoadBalancingServerList, kLoadBalancingServerList);
    else if (m_inCertificatePinList)
        m_hostEntry->setActiveElement(Element::CertificatePinList, kCertificatePinList);
    else if (!m_inMobileHostEntryInfo)
        m_hostEntry->setActiveElement(element, name);
    else if (m_inAlwaysConnectDomainList)
        m_hostEntry->setActiveElement(Element::AlwaysConnectDomainList, kAlwaysConnectDomainList);
    else if (m_inNeverConnectDomainList)
        m_hostEntry->setActiveElement(Element::NeverConnectDomainList, kNeverConnectDomainList);
    else if (m_inConnectIfNeededDomainList)
        m_hostEntry->setActiveElement(Element::ConnectIfNeededDomainList, kConnectIfNeededDomainList);
    else
        m_hostEntry->setActiveElement(element, name);
}

// Server and pin lists are routed as for a host entry, but the mobile and domain list flags play
// no part here.
void XmlProfMgr::setHostInitActiveElement(const std::string& name)
{
    if (m_inBackupServerList)
        m_hostInitSettings->setActiveElement(kBackupServerList);
    else if (m_inLoadBalancingServerList)
        m_hostInitSettings->setActiveElement(kLoadBalancingServerList);
    else if (m_inCertificatePinList)
        m_hostInitSettings->setActiveElement(kCertificatePinList);
    else
        m_hostInitSettings->setActiveElement(name);
}

void XmlProfMgr::setElementValue(const std::string& text) { setElementText(text); }

// Collecting is switched on right after an entry is opened and off by the next end tag, so m_depth
// is at least 1 whenever the index is formed.
void XmlProfMgr::setElementText(std::string_view text)
{
    // Text after a child's end tag belongs to no element.
    if (m_collecting && !text.empty())
        m_open[m_depth - 1].text += text;
}

void XmlProfMgr::addAttribute(const std::string& name, const std::string& value)
{
    // Attributes within a pin list are dropped for host entries and client initialization alike.
    if (m_inCertificatePinList)
        return;
    if (m_inHostEntry) {
        if (m_hostEntry != nullptr)
            m_hostEntry->setAttribute(name, value);
    } else if (m_inClientInitialization) {
        m_hostInitSettings->setAttribute(name, value);
    }
}

void XmlProfMgr::endClassifiedElement(const std::string& name, uint32_t nameClass)
{
    // Only text, never a child, came since a leaf's start.
    const bool leaf = m_collecting;
    m_collecting = false;
    // An end tag with nothing open is ignored; going on would take m_depth below zero.
    if (m_depth == 0)
        return;
    OpenElement& element = m_open[--m_depth];
    std::string& text = element.text;
    // Trailing white space as isspace has it in the C locale; a loop, as the
    // set search would scan the set once per character at every end tag.
    size_t end = text.size();
    // Only the end is trimmed: "abc \n" shrinks from 5 characters to 3, while leading white space
    // stays.
    while (end > 0 && (text[end - 1] == ' ' || (text[end - 1] >= '\t' && text[end - 1] <= '\r')))
        --end;
    text.resize(end);
    // An element left without text delivers no value.
    if (!text.empty()) {
        // The host entry is tested first, so its text never goes to the client settings. After a
        // child has closed, the active element is still the child's, so a parent with text of its
        // own must be named again.
        if (m_inHostEntry) {
            // A leaf's start named the active element already, and nothing
            // since has changed it.
            if (!leaf || !element.hostElement)
                setHostEntryActiveElement(elementOfClass(nameClass), name);
            if (m_hostEntry != nullptr)
                m_hostEntry->setActiveElementValue(text);
        } else if (m_inClientInitialization) {
            // Named at every delivery, as no record is kept of whether the start tag did so.
            setHostInitActiveElement(name);
            m_hostInitSettings->setActiveElementValue(text);
        }
    }
    // The flags change only after delivery, because text held directly by a closing section is
    // still routed by that section's own flag.
    const Tag tag = tagOfClass(nameClass);
    if (tag == Tag::HostEntry) {
        m_inHostEntry = false;
        // The finished profile stays in the store; only the way to it is dropped.
        m_hostEntry = nullptr;
    } else if (!setSectionFlag(tag, false) && m_inClientInitialization && !m_inHostEntry) {
        // Reached for ordinary elements, empty ones included. Section end tags are used up by
        // setSectionFlag, so the end of ClientInitialization itself is not passed on.
        m_hostInitSettings->setEndElement(name);
    }
}
