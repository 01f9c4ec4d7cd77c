/*
 * Fills a host entry from parse events and gives its settings back as text. The reader names an
 * element, may pass attributes, then passes the text; the element code remembered between these
 * calls decides where the text goes, and storing it ends the element. Policy and protocol are held
 * as small codes, seldom-set texts in a block made on first write, and three lists packed into one
 * string, so several getters rebuild their result on each call. The entry store at the end hands
 * out references that later additions leave valid.
 */
#include "config/HostProfile.h"

#include <array>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

// The setters compare against these texts exactly and case-sensitively, and the getters return
// copies of them for the stored codes.
const std::string HostProfile::CertPolicyAuto = "Auto";
const std::string HostProfile::CertPolicyNone = "None";
const std::string HostProfile::CertPolicyManual = "Manual";
const std::string HostProfile::ProtocolSSL = "SSL";
const std::string HostProfile::ProtocolIPsec = "IPsec";
const std::string HostProfile::AuthMethodIKE_RSA = "IKE-RSA";
const std::string HostProfile::AuthMethodIKE_ECDSA = "IKE-ECDSA";
const std::string HostProfile::AuthMethodEAP_MD5 = "EAP-MD5";
const std::string HostProfile::AuthMethodEAP_MSCHAPv2 = "EAP-MSCHAPv2";
const std::string HostProfile::AuthMethodEAP_GTC = "EAP-GTC";

namespace {

// In the order of HostProfile::Element, from HostName on.
constexpr std::string_view kElementNames[] = {"HostName",
                                              "HostAddress",
                                              "UserGroup",
                                              "BackupServerList",
                                              "LoadBalancingServerList",
                                              "CertificatePinList",
                                              "CertificatePolicy",
                                              "ConnectOnDemand",
                                              "ActivateOnImport",
                                              "AlwaysConnectDomainList",
                                              "NeverConnectDomainList",
                                              "ConnectIfNeededDomainList",
                                              "AutomaticSCEPHost",
                                              "CAURL",
                                              "PrimaryProtocol",
                                              "StandardAuthenticationOnly",
                                              "AdditionalKeyExchange",
                                              "AuthMethodDuringIKENegotiation",
                                              "IKEIdentity"};

// Zero cannot mark a free slot, because index 0 is HostName.
constexpr uint8_t kNoElement = 0xFF;

// The names of each length, as indexes into kElementNames.
constexpr auto kByLength = [] {
    // Sized by the longest name, AuthMethodDuringIKENegotiation, with 30 characters. A name of 32
    // or more would index past the table and fail to compile.
    std::array<std::array<uint8_t, 2>, 32> table{};
    for (auto& slot : table)
        slot = {kNoElement, kNoElement};
    for (uint8_t i = 0; i < std::size(kElementNames); ++i) {
        // Names fill their length's slot in table order. Length 11 gets index 1 (HostAddress)
        // first and index 18 (IKEIdentity) second.
        auto& slot = table[kElementNames[i].size()];
        // A third name of one length fails the constant evaluation.
        slot[slot[0] == kNoElement ? 0 : slot[1] == kNoElement ? 1 : 2] = i;
    }
    return table;
}();

// The highest number is also the last index of m_additionalKeyExchange, which has 8 entries, so
// raising it means enlarging that array.
constexpr unsigned kFirstKeyExchange = 1;
constexpr unsigned kLastKeyExchange = 7;

} // namespace

// m_size alone tells which union member is live, so setting it to 0 also switches back to the
// inline buffer and a second call frees nothing.
void HostProfile::InlineText::release()
{
    if (m_size > kInline)
        delete[] m_heap;
    m_size = 0;
}

// 40 characters stay inline and 41 take a block. The block is allocated before any member changes,
// so a failed allocation leaves the old text intact. No terminator is stored, so readers must use
// the length.
void HostProfile::InlineText::assign(std::string_view text)
{
    // The old block goes last: text may lie in it.
    char* const old = m_size > kInline ? m_heap : nullptr;
    if (text.size() <= kInline) {
        // memmove, since text may overlap m_inline. This write also covers the bytes of m_heap,
        // which is why the old pointer was saved first.
        memmove(m_inline, text.data(), text.size());
    } else {
        char* const block = new char[text.size()];
        memcpy(block, text.data(), text.size());
        m_heap = block;
    }
    m_size = text.size();
    delete[] old;
}

// Takes other's text, leaving other empty; this holds no block of its own.
void HostProfile::InlineText::steal(InlineText& other) noexcept
{
    m_size = other.m_size;
    if (m_size > kInline)
        m_heap = other.m_heap;
    else
        memcpy(m_inline, other.m_inline, m_size);
    // Now other's destructor does not free the block that this object has taken over.
    other.m_size = 0;
}

// steal frees nothing, which is right here: m_size starts at 0, so there is no earlier block to
// lose.
HostProfile::InlineText::InlineText(InlineText&& other) noexcept { steal(other); }

HostProfile::InlineText& HostProfile::InlineText::operator=(const InlineText& other)
{
    if (this != &other)
        assign(other.view());
    return *this;
}

HostProfile::InlineText& HostProfile::InlineText::operator=(InlineText&& other) noexcept
{
    // Without this test, a self-move would free the text and then take over an empty one.
    if (this == &other)
        return *this;
    // Must come before steal, which overwrites the only pointer to the old block.
    release();
    steal(other);
    return *this;
}

HostProfile::HostProfile(bool hostInProfile) : m_hostInProfile(hostInProfile) {}

// Entries without a block share one constant empty Rare. A list pointer obtained from such an
// entry refers to that shared object, so it has to be fetched again after the first write to see
// new domains.
const HostProfile::Rare& HostProfile::rare() const
{
    static const Rare kNone;
    return m_rare != nullptr ? *m_rare : kNone;
}

HostProfile::Rare& HostProfile::rareForWrite()
{
    if (m_rare == nullptr)
        m_rare = std::make_unique<Rare>();
    return *m_rare;
}

// On an entry without a block, setting "" allocates nothing and still reads back as "". Once a
// block exists, "" overwrites the old text.
void HostProfile::setRareText(std::string Rare::*field, const std::string& value)
{
    if (m_rare != nullptr || !value.empty())
        rareForWrite().*field = value;
}

// The body relies on the assignment operator to copy the fields, so a new field must be added
// there or both kinds of copy will miss it.
HostProfile::HostProfile(const HostProfile& other) : IHostData(other), m_hostInProfile(other.m_hostInProfile)
{
    *this = other;
}

HostProfile& HostProfile::operator=(const HostProfile& other)
{
    if (this == &other)
        return *this;
    m_hostName = other.m_hostName;
    m_hostAddress = other.m_hostAddress;
    m_userGroup = other.m_userGroup;
    m_caURL = other.m_caURL;
    m_caThumbprint = other.m_caThumbprint;
    m_primaryProtocol = other.m_primaryProtocol;
    m_listed = other.m_listed;
    // A deep copy, so the entries never share a block. It also carries the text that
    // Protocol::Other refers to.
    m_rare = other.m_rare != nullptr ? std::make_unique<Rare>(*other.m_rare) : nullptr;
    m_activeElement = other.m_activeElement;
    m_certificatePolicy = other.m_certificatePolicy;
    m_promptForChallengePW = other.m_promptForChallengePW;
    m_connectOnDemand = other.m_connectOnDemand;
    m_activateOnImport = other.m_activateOnImport;
    m_standardAuthOnly = other.m_standardAuthOnly;
    // sizeof equals the number of entries only because a bool takes one byte here.
    for (unsigned i = 0; i < sizeof(m_additionalKeyExchange); ++i)
        m_additionalKeyExchange[i] = other.m_additionalKeyExchange[i];
    m_hostInProfile = other.m_hostInProfile;
    return *this;
}

// Reads through the interface, so fallbacks become stored values. A HostProfile source with a name
// but no address reports the name as its address, and that name is then kept here as the address.
HostProfile::HostProfile(const IHostData& other) : HostProfile(other.getHostInProfile())
{
    m_hostName = other.getHostName();
    m_hostAddress.assign(other.getHostAddress());
    setCertificatePolicy(other.getCertificatePolicy());
    setCertAuthHash(other.getCertAuthHash());
    setPrimaryProtocol(other.getPrimaryProtocol());
    m_standardAuthOnly = other.getStandardAuthOnly();
    for (unsigned i = kFirstKeyExchange; i <= kLastKeyExchange; ++i)
        m_additionalKeyExchange[i] = other.getAdditionalKeyExchange(i);
    setAuthMethodDuringIKENegotiation(other.getAuthMethodDuringIKENegotiation());
    setIKEIdentity(other.getIKEIdentity());
}

std::string HostProfile::getHostAddress() const { return std::string(getHostAddressRef()); }

std::string HostProfile::getCertificatePolicy() const
{
    switch (m_certificatePolicy) {
    case CertPolicy::None:
        return CertPolicyNone;
    case CertPolicy::Manual:
        return CertPolicyManual;
    case CertPolicy::Auto:
        break;
    }
    return CertPolicyAuto;
}

void HostProfile::setCertificatePolicy(const std::string& policy)
{
    if (policy == CertPolicyAuto) {
        m_certificatePolicy = CertPolicy::Auto;
    } else if (policy == CertPolicyNone) {
        m_certificatePolicy = CertPolicy::None;
    } else if (policy == CertPolicyManual) {
        m_certificatePolicy = CertPolicy::Manual;
    } else {
        // An empty text or a different case, such as "auto", also ends here.
        HVX_LOG_DEBUG('E', "Invalid certificate policy \"%s\" specified in profile. Defaulting to Automatic.",
                      policy.c_str());
        m_certificatePolicy = CertPolicy::Auto;
    }
}

void HostProfile::setCertificatePolicy(CertAuthMode mode)
{
    // Valid modes return from inside the switch, so the code after it runs only for a value
    // outside the three.
    switch (mode) {
    case CERT_AUTH_MODE_AUTOMATIC:
        m_certificatePolicy = CertPolicy::Auto;
        return;
    case CERT_AUTH_MODE_NONE:
        m_certificatePolicy = CertPolicy::None;
        return;
    case CERT_AUTH_MODE_MANUAL:
        m_certificatePolicy = CertPolicy::Manual;
        return;
    }
    HVX_LOG_DEBUG('E', "Invalid cert auth mode: %i. Defaulting to Automatic.", static_cast<int>(mode));
    m_certificatePolicy = CertPolicy::Auto;
}

// An empty text counts as Other too: it is stored and reads back as "", not as "SSL". Going back
// to a known protocol leaves the old text in the block, where the code keeps it from being read.
void HostProfile::setPrimaryProtocol(const std::string& protocol)
{
    if (protocol == ProtocolSSL) {
        m_primaryProtocol = Protocol::SSL;
    } else if (protocol == ProtocolIPsec) {
        m_primaryProtocol = Protocol::IPsec;
    } else {
        m_primaryProtocol = Protocol::Other;
        rareForWrite().otherProtocol = protocol;
    }
}

std::string HostProfile::getPrimaryProtocol() const
{
    switch (m_primaryProtocol) {
    case Protocol::IPsec:
        return ProtocolIPsec;
    case Protocol::Other:
        return rare().otherProtocol;
    case Protocol::SSL:
        break;
    }
    return ProtocolSSL;
}

void HostProfile::setPrimaryProtocol(ConnectProtocolType protocol)
{
    if (protocol == PROTOCOL_TYPE_SSL) {
        m_primaryProtocol = Protocol::SSL;
    } else if (protocol == PROTOCOL_TYPE_IPSEC) {
        m_primaryProtocol = Protocol::IPsec;
    } else {
        HVX_LOG_DEBUG('E', "Invalid ConnectProtocolType: %i. Defaulting to SSL.", static_cast<int>(protocol));
        m_primaryProtocol = Protocol::SSL;
    }
}

void HostProfile::setAdditionalKeyExchange(unsigned index, bool enabled)
{
    if (index >= kFirstKeyExchange && index <= kLastKeyExchange)
        m_additionalKeyExchange[index] = enabled;
}

bool HostProfile::getAdditionalKeyExchange(unsigned index) const
{
    // The range is tested before the array is read, so an index such as 8 gives false.
    return index >= kFirstKeyExchange && index <= kLastKeyExchange && m_additionalKeyExchange[index];
}

// Keeps the method text and the standard-only flag in step: a named method sets both, and
// USER_AUTH_METHOD_STANDARD clears both. The overload that takes a string changes the text alone.
void HostProfile::setAuthMethodDuringIKENegotiation(USER_AUTH_METHOD method)
{
    const std::string* text = nullptr;
    switch (method) {
    case USER_AUTH_METHOD_IKE_RSA:
        text = &AuthMethodIKE_RSA;
        break;
    case USER_AUTH_METHOD_IKE_ECDSA:
        text = &AuthMethodIKE_ECDSA;
        break;
    case USER_AUTH_METHOD_EAP_MD5:
        text = &AuthMethodEAP_MD5;
        break;
    case USER_AUTH_METHOD_EAP_MSCHAPV2:
        text = &AuthMethodEAP_MSCHAPv2;
        break;
    case USER_AUTH_METHOD_EAP_GTC:
        text = &AuthMethodEAP_GTC;
        break;
    case USER_AUTH_METHOD_STANDARD:
        // Tested directly rather than through rareForWrite, so clearing does not allocate a block
        // just to hold an empty text.
        if (m_rare != nullptr)
            m_rare->ikeAuthMethod.clear();
        m_standardAuthOnly = false;
        return;
    default:
        // An unknown method changes neither the text nor the flag.
        HVX_LOG_DEBUG('E', "Unexpected auth method: %i.", static_cast<int>(method));
        return;
    }
    rareForWrite().ikeAuthMethod = *text;
    m_standardAuthOnly = true;
}

// Adds to the numbers already set and clears none. "1, 3, x, 9" turns on 1 and 3: x is no number
// and 9 is out of range. Only the first seven pieces are looked at, so a valid number in eighth
// place is ignored.
void HostProfile::setAdditionalKeyExchanges(const std::string& value)
{
    const std::vector<std::string> pieces = CStringUtils::tokenize(value, ',');
    for (size_t i = 0; i < pieces.size() && i < kLastKeyExchange; ++i) {
        const std::string piece = CStringUtils::removeLeadingAndTrailingWhitespaces(pieces[i]);
        int number = 0;
        try {
            // stoi stops at the first character that is not a digit, so "3abc" counts as 3. It
            // throws when there is no leading number or the number does not fit an int.
            number = std::stoi(piece);
        } catch (const std::exception&) {
            continue; // not a number: skipped
        }
        if (number >= static_cast<int>(kFirstKeyExchange) && number <= static_cast<int>(kLastKeyExchange))
            m_additionalKeyExchange[number] = true;
    }
}

namespace {
// List code and length take 5 bytes, so the text "abc" makes a record of 8 bytes.
constexpr size_t kListedHeader = 1 + sizeof(uint32_t);

// Calls visit with every entry of one list in the store, in document order.
template <class Visit>
void ForEachListed(std::string_view store, uint8_t list, Visit visit)
{
    while (store.size() >= kListedHeader) {
        uint32_t length = 0;
        // Copied bytewise because the length follows a one-byte code and is generally not aligned.
        memcpy(&length, store.data() + 1, sizeof(length));
        if (static_cast<uint8_t>(store[0]) == list)
            visit(store.substr(kListedHeader, length));
        // Steps over the record whether or not it was visited. The length must not exceed what is
        // left, which holds because addListed writes whole records.
        store.remove_prefix(kListedHeader + length);
    }
}
} // namespace

// text must not point into m_listed, for instance a view from appendListed, because the first
// append may move the buffer.
void HostProfile::addListed(Element list, std::string_view text)
{
    // Room for a few entries at once, so a typical entry's lists take one block.
    constexpr size_t kFirstBlock = 64;
    if (m_listed.empty())
        m_listed.reserve(kFirstBlock);
    // The header and the append use this same narrowed length, so a record's header always matches
    // the bytes behind it.
    const auto length = static_cast<uint32_t>(text.size());
    char header[kListedHeader];
    header[0] = static_cast<char>(list);
    memcpy(header + 1, &length, sizeof(length));
    m_listed.append(header, sizeof(header));
    m_listed.append(text.data(), length);
}

std::list<std::string> HostProfile::listed(Element list) const
{
    std::list<std::string> texts;
    ForEachListed(m_listed, static_cast<uint8_t>(list), [&](std::string_view text) { texts.emplace_back(text); });
    return texts;
}

// Adds behind what the vector already holds, so several lists can be gathered in one. The views
// point into m_listed, and adding a list entry can invalidate them.
void HostProfile::appendListed(Element list, std::vector<std::string_view>& to) const
{
    ForEachListed(m_listed, static_cast<uint8_t>(list), [&](std::string_view text) { to.push_back(text); });
}

HostProfile::Element HostProfile::elementOf(const std::string& name)
{
    // The length picks at most two candidates, so a name is compared once or
    // twice and never hashed.
    if (name.size() < kByLength.size()) {
        // For "IKEIdentity" the candidates of length 11 are 1 and 18; the second matches and gives
        // code 1 + 18 = 19. The marker is tested before the name lookup because 255 lies outside
        // kElementNames.
        for (const uint8_t index : kByLength[name.size()]) {
            if (index != kNoElement && kElementNames[index] == name)
                return static_cast<Element>(static_cast<uint8_t>(Element::HostName) + index);
        }
    }
    return name.empty() ? Element::None : Element::Other;
}

void HostProfile::setActiveElement(Element element, const std::string& name)
{
    // For a known element, an older unknown name may remain in the block; getActiveElement reads
    // it only for Other.
    m_activeElement = element;
    // Only an unknown name is kept; an empty one need not make the rare block.
    if (element == Element::Other)
        rareForWrite().otherElement = name;
    else if (element == Element::None && m_rare != nullptr)
        m_rare->otherElement = name;
}

std::string HostProfile::getActiveElement() const
{
    if (m_activeElement == Element::None)
        return std::string();
    if (m_activeElement == Element::Other)
        return rare().otherElement;
    // Reverses elementOf: CAURL has code 14 and index 13. None and Other had to return earlier, as
    // they would give -1 and 19, both outside the 19 names.
    const auto index = static_cast<uint8_t>(m_activeElement) - static_cast<uint8_t>(Element::HostName);
    return std::string(kElementNames[index]);
}

// One text uses up the active element, so the reader must name the element again before each
// further list entry. A text that arrives with no element active is dropped.
void HostProfile::setActiveElementValue(const std::string& value)
{
    switch (m_activeElement) {
    case Element::HostName:
        m_hostName = value;
        break;
    case Element::HostAddress:
        m_hostAddress.assign(value);
        break;
    case Element::UserGroup:
        m_userGroup = value;
        break;
    case Element::BackupServerList:
    case Element::LoadBalancingServerList:
    case Element::CertificatePinList:
        // The element code doubles as the record's list tag, so renumbering Element changes both
        // sides together.
        addListed(m_activeElement, value);
        break;
    case Element::CertificatePolicy:
        setCertificatePolicy(value);
        break;
    case Element::ConnectOnDemand:
        // Any text other than exactly "true", "True" included, turns the flag off.
        m_connectOnDemand = value == "true";
        break;
    case Element::ActivateOnImport:
        m_activateOnImport = value == "true";
        break;
    case Element::AlwaysConnectDomainList:
        rareForWrite().alwaysConnectDomains.push_back(value);
        break;
    case Element::NeverConnectDomainList:
        rareForWrite().neverConnectDomains.push_back(value);
        break;
    case Element::ConnectIfNeededDomainList:
        rareForWrite().connectIfNeededDomains.push_back(value);
        break;
    case Element::AutomaticSCEPHost:
        rareForWrite().automaticSCEPHost = value;
        break;
    case Element::CAURL:
        m_caURL.assign(value);
        break;
    case Element::PrimaryProtocol:
        // Stricter than setPrimaryProtocol, which keeps unknown texts: here they are logged and
        // become SSL.
        if (value == ProtocolIPsec) {
            m_primaryProtocol = Protocol::IPsec;
        } else if (value == ProtocolSSL) {
            m_primaryProtocol = Protocol::SSL;
        } else {
            HVX_LOG_DEBUG('E', "Invalid PrimaryProtocol \"%s\" specified in profile. Defaulting to SSL.",
                          value.c_str());
            m_primaryProtocol = Protocol::SSL;
        }
        break;
    case Element::StandardAuthenticationOnly:
        m_standardAuthOnly = value == "true";
        break;
    case Element::AdditionalKeyExchange:
        setAdditionalKeyExchanges(value);
        break;
    case Element::AuthMethodDuringIKENegotiation:
        rareForWrite().ikeAuthMethod = value;
        break;
    case Element::IKEIdentity:
        rareForWrite().ikeIdentity = value;
        break;
    case Element::None:
    case Element::Other:
        return; // not a host element: the name stays
    }
    m_activeElement = Element::None;
}

void HostProfile::setAttribute(const std::string& name, const std::string& value)
{
    // Attributes count only while CAURL is active, and its text ends that state, so they must be
    // passed before the text.
    if (m_activeElement != Element::CAURL)
        return;
    // Views compare lengths first: most names differ there.
    const std::string_view attribute = name;
    if (attribute == std::string_view("PromptForChallengePW"))
        m_promptForChallengePW = value == std::string_view("true");
    else if (attribute == std::string_view("Thumbprint"))
        m_caThumbprint = value;
}

// Numbers 1 and 3 print as "1,3". Host shows the stored address without falling back to the name,
// so it is blank for an entry that has only a name.
std::string HostProfile::GetDescription() const
{
    std::string exchanges;
    for (unsigned i = kFirstKeyExchange; i <= kLastKeyExchange; ++i) {
        if (!m_additionalKeyExchange[i])
            continue;
        if (!exchanges.empty())
            exchanges += ",";
        exchanges += std::to_string(i);
    }
    const Rare& more = rare();
    return "Name=" + m_hostName + "\n" + "Host=" + std::string(m_hostAddress.view()) + "\n" +
           "CertPolicy=" + getCertificatePolicy() + "\n" + "CertHash=" + more.certAuthHash + "\n" +
           "StandardAuthOnly=" + (m_standardAuthOnly ? "1" : "0") + "\n" + "AdditionalKeyExchange=" + exchanges +
           "\n" + "IKEAuthMode=" + more.ikeAuthMethod + "\n" + "IKEIdentity=" + more.ikeIdentity + "\n" +
           "ProtocolType=" + getPrimaryProtocol() + "\n" + "HostinProfile=" + (m_hostInProfile ? "1" : "0") + "\n";
}

HostProfile& HostProfileStore::emplaceBack(bool hostInProfile)
{
    // The 65th entry opens a second block. Reserving the full capacity up front keeps a block from
    // reallocating, and when the outer vector grows it moves the inner vectors, whose buffers stay
    // where they are.
    if (m_blocks.empty() || m_blocks.back().size() == kBlockEntries)
        m_blocks.emplace_back().reserve(kBlockEntries);
    ++m_size;
    return m_blocks.back().emplace_back(hostInProfile);
}
