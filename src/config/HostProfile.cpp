#include "config/HostProfile.h"

#include <array>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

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

constexpr uint8_t kNoElement = 0xFF;

// The names of each length, as indexes into kElementNames.
constexpr auto kByLength = [] {
    std::array<std::array<uint8_t, 2>, 32> table{};
    for (auto& slot : table)
        slot = {kNoElement, kNoElement};
    for (uint8_t i = 0; i < std::size(kElementNames); ++i) {
        auto& slot = table[kElementNames[i].size()];
        // A third name of one length fails the constant evaluation.
        slot[slot[0] == kNoElement ? 0 : slot[1] == kNoElement ? 1 : 2] = i;
    }
    return table;
}();

constexpr unsigned kFirstKeyExchange = 1;
constexpr unsigned kLastKeyExchange = 7;

} // namespace

HostProfile::HostProfile(bool hostInProfile)
    : m_certificatePolicy(CertPolicyAuto), m_primaryProtocol(ProtocolSSL), m_hostInProfile(hostInProfile)
{
}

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
    m_activeElement = other.m_activeElement;
    m_otherElement = other.m_otherElement;
    m_automaticSCEPHost = other.m_automaticSCEPHost;
    m_caURL = other.m_caURL;
    m_caThumbprint = other.m_caThumbprint;
    m_promptForChallengePW = other.m_promptForChallengePW;
    m_connectOnDemand = other.m_connectOnDemand;
    m_activateOnImport = other.m_activateOnImport;
    m_certificatePolicy = other.m_certificatePolicy;
    m_alwaysConnectDomains = other.m_alwaysConnectDomains;
    m_neverConnectDomains = other.m_neverConnectDomains;
    m_connectIfNeededDomains = other.m_connectIfNeededDomains;
    m_primaryProtocol = other.m_primaryProtocol;
    m_standardAuthOnly = other.m_standardAuthOnly;
    m_ikeAuthMethod = other.m_ikeAuthMethod;
    m_ikeIdentity = other.m_ikeIdentity;
    m_certAuthHash = other.m_certAuthHash;
    for (unsigned i = 0; i < sizeof(m_additionalKeyExchange); ++i)
        m_additionalKeyExchange[i] = other.m_additionalKeyExchange[i];
    m_backupServers = other.m_backupServers;
    m_loadBalancingServers = other.m_loadBalancingServers;
    m_certificatePins = other.m_certificatePins;
    m_hostInProfile = other.m_hostInProfile;
    return *this;
}

HostProfile::HostProfile(const IHostData& other) : HostProfile(other.getHostInProfile())
{
    m_hostName = other.getHostName();
    m_hostAddress = other.getHostAddress();
    m_certificatePolicy = other.getCertificatePolicy();
    m_certAuthHash = other.getCertAuthHash();
    m_primaryProtocol = other.getPrimaryProtocol();
    m_standardAuthOnly = other.getStandardAuthOnly();
    for (unsigned i = kFirstKeyExchange; i <= kLastKeyExchange; ++i)
        m_additionalKeyExchange[i] = other.getAdditionalKeyExchange(i);
    m_ikeAuthMethod = other.getAuthMethodDuringIKENegotiation();
    m_ikeIdentity = other.getIKEIdentity();
}

std::string HostProfile::getHostAddress() const { return m_hostAddress.empty() ? m_hostName : m_hostAddress; }

void HostProfile::setCertificatePolicy(const std::string& policy)
{
    if (policy == CertPolicyAuto || policy == CertPolicyNone || policy == CertPolicyManual) {
        m_certificatePolicy = policy;
        return;
    }
    HVX_LOG_DEBUG('E', "Invalid certificate policy \"%s\" specified in profile. Defaulting to Automatic.",
                  policy.c_str());
    m_certificatePolicy = CertPolicyAuto;
}

void HostProfile::setCertificatePolicy(CertAuthMode mode)
{
    switch (mode) {
    case CERT_AUTH_MODE_AUTOMATIC:
        m_certificatePolicy = CertPolicyAuto;
        return;
    case CERT_AUTH_MODE_NONE:
        m_certificatePolicy = CertPolicyNone;
        return;
    case CERT_AUTH_MODE_MANUAL:
        m_certificatePolicy = CertPolicyManual;
        return;
    }
    HVX_LOG_DEBUG('E', "Invalid cert auth mode: %i. Defaulting to Automatic.", static_cast<int>(mode));
    m_certificatePolicy = CertPolicyAuto;
}

void HostProfile::setPrimaryProtocol(ConnectProtocolType protocol)
{
    if (protocol == PROTOCOL_TYPE_SSL) {
        m_primaryProtocol = ProtocolSSL;
    } else if (protocol == PROTOCOL_TYPE_IPSEC) {
        m_primaryProtocol = ProtocolIPsec;
    } else {
        HVX_LOG_DEBUG('E', "Invalid ConnectProtocolType: %i. Defaulting to SSL.", static_cast<int>(protocol));
        m_primaryProtocol = ProtocolSSL;
    }
}

void HostProfile::setAdditionalKeyExchange(unsigned index, bool enabled)
{
    if (index >= kFirstKeyExchange && index <= kLastKeyExchange)
        m_additionalKeyExchange[index] = enabled;
}

bool HostProfile::getAdditionalKeyExchange(unsigned index) const
{
    return index >= kFirstKeyExchange && index <= kLastKeyExchange && m_additionalKeyExchange[index];
}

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
        m_ikeAuthMethod.clear();
        m_standardAuthOnly = false;
        return;
    default:
        HVX_LOG_DEBUG('E', "Unexpected auth method: %i.", static_cast<int>(method));
        return;
    }
    m_ikeAuthMethod = *text;
    m_standardAuthOnly = true;
}

void HostProfile::setAdditionalKeyExchanges(const std::string& value)
{
    const std::vector<std::string> pieces = CStringUtils::tokenize(value, ',');
    for (size_t i = 0; i < pieces.size() && i < kLastKeyExchange; ++i) {
        const std::string piece = CStringUtils::removeLeadingAndTrailingWhitespaces(pieces[i]);
        int number = 0;
        try {
            number = std::stoi(piece);
        } catch (const std::exception&) {
            continue; // not a number: skipped
        }
        if (number >= static_cast<int>(kFirstKeyExchange) && number <= static_cast<int>(kLastKeyExchange))
            m_additionalKeyExchange[number] = true;
    }
}

HostProfile::Element HostProfile::elementOf(const std::string& name)
{
    // The length picks at most two candidates, so a name is compared once or
    // twice and never hashed.
    if (name.size() < kByLength.size()) {
        for (const uint8_t index : kByLength[name.size()]) {
            if (index != kNoElement && kElementNames[index] == name)
                return static_cast<Element>(static_cast<uint8_t>(Element::HostName) + index);
        }
    }
    return name.empty() ? Element::None : Element::Other;
}

void HostProfile::setActiveElement(Element element, const std::string& name)
{
    m_activeElement = element;
    if (element == Element::Other || element == Element::None)
        m_otherElement = name;
}

std::string HostProfile::getActiveElement() const
{
    if (m_activeElement == Element::None)
        return std::string();
    if (m_activeElement == Element::Other)
        return m_otherElement;
    const auto index = static_cast<uint8_t>(m_activeElement) - static_cast<uint8_t>(Element::HostName);
    return std::string(kElementNames[index]);
}

void HostProfile::setActiveElementValue(const std::string& value)
{
    switch (m_activeElement) {
    case Element::HostName:
        m_hostName = value;
        break;
    case Element::HostAddress:
        m_hostAddress = value;
        break;
    case Element::UserGroup:
        m_userGroup = value;
        break;
    case Element::BackupServerList:
        m_backupServers.push_back(value);
        break;
    case Element::LoadBalancingServerList:
        m_loadBalancingServers.push_back(value);
        break;
    case Element::CertificatePinList:
        m_certificatePins.push_back(value);
        break;
    case Element::CertificatePolicy:
        setCertificatePolicy(value);
        break;
    case Element::ConnectOnDemand:
        m_connectOnDemand = value == "true";
        break;
    case Element::ActivateOnImport:
        m_activateOnImport = value == "true";
        break;
    case Element::AlwaysConnectDomainList:
        m_alwaysConnectDomains.push_back(value);
        break;
    case Element::NeverConnectDomainList:
        m_neverConnectDomains.push_back(value);
        break;
    case Element::ConnectIfNeededDomainList:
        m_connectIfNeededDomains.push_back(value);
        break;
    case Element::AutomaticSCEPHost:
        m_automaticSCEPHost = value;
        break;
    case Element::CAURL:
        m_caURL = value;
        break;
    case Element::PrimaryProtocol:
        if (value == ProtocolIPsec || value == ProtocolSSL) {
            m_primaryProtocol = value;
        } else {
            HVX_LOG_DEBUG('E', "Invalid PrimaryProtocol \"%s\" specified in profile. Defaulting to SSL.",
                          value.c_str());
            m_primaryProtocol = ProtocolSSL;
        }
        break;
    case Element::StandardAuthenticationOnly:
        m_standardAuthOnly = value == "true";
        break;
    case Element::AdditionalKeyExchange:
        setAdditionalKeyExchanges(value);
        break;
    case Element::AuthMethodDuringIKENegotiation:
        m_ikeAuthMethod = value;
        break;
    case Element::IKEIdentity:
        m_ikeIdentity = value;
        break;
    case Element::None:
    case Element::Other:
        return; // not a host element: the name stays
    }
    m_activeElement = Element::None;
}

void HostProfile::setAttribute(const std::string& name, const std::string& value)
{
    if (m_activeElement != Element::CAURL)
        return;
    if (name == "PromptForChallengePW")
        m_promptForChallengePW = value == "true";
    else if (name == "Thumbprint")
        m_caThumbprint = value;
}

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
    return "Name=" + m_hostName + "\n" + "Host=" + m_hostAddress + "\n" + "CertPolicy=" + m_certificatePolicy +
           "\n" + "CertHash=" + m_certAuthHash + "\n" + "StandardAuthOnly=" + (m_standardAuthOnly ? "1" : "0") +
           "\n" + "AdditionalKeyExchange=" + exchanges + "\n" + "IKEAuthMode=" + m_ikeAuthMethod + "\n" +
           "IKEIdentity=" + m_ikeIdentity + "\n" + "ProtocolType=" + m_primaryProtocol + "\n" +
           "HostinProfile=" + (m_hostInProfile ? "1" : "0") + "\n";
}
