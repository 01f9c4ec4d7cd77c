/*
 * Collects trusted server records from parse events and turns them into preference entries and
 * back. A TrustedHttpsServer start event appends a record to m_hosts and points m_current at it;
 * value events fill that record until the end event closes it. Formatting joins the records, while
 * getTrustedServerDetails works on one entry alone and needs no list object.
 */
#include "config/SecureTNDServerList.h"

#include <cerrno>
#include <cstdlib>

#include "foundation/CStringUtils.h"

const std::string SecureTNDServerList::SecureTNDRuleDelimiter = "!";

namespace {

constexpr unsigned short kDefaultHttpsPort = 443;

// Only leading digits count: "8443" gives 8443, while "0", "70000" and text without a leading
// number give 443. errno is cleared first because strtol sets it on overflow but never resets it.
unsigned short PortOrDefault(const std::string& text)
{
    errno = 0;
    char* end = nullptr;
    const long port = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || port < 1 || port > 65535)
        return kDefaultHttpsPort;
    return static_cast<unsigned short>(port);
}

} // namespace

SecureTNDServerList::SecureTNDServerList(const SecureTNDServerList& other) { *this = other; }

SecureTNDServerList& SecureTNDServerList::operator=(const SecureTNDServerList& other)
{
    // Equality compares record addresses, so this catches self-assignment before m_hosts.clear()
    // could destroy the source's records. Two empty lists with the same active element also stop
    // here, with nothing to copy.
    if (*this == other)
        return *this;
    m_activeElement = other.m_activeElement;
    m_hosts.clear();
    m_current = nullptr;
    for (const auto& host : other.m_hosts) {
        m_hosts.push_back(std::make_unique<TrustedHttpsHost>(*host));
        // The copy of the record being read is the one being read here.
        if (host.get() == other.m_current)
            m_current = m_hosts.back().get();
    }
    return *this;
}

bool SecureTNDServerList::operator==(const SecureTNDServerList& other) const
{
    if (m_activeElement != other.m_activeElement || m_current != other.m_current ||
        m_hosts.size() != other.m_hosts.size())
        return false;
    auto mine = m_hosts.begin();
    for (const auto& theirs : other.m_hosts)
        if ((mine++)->get() != theirs.get())
            return false;
    return true;
}

void SecureTNDServerList::setActiveElement(const std::string& name)
{
    m_activeElement = name;
    if (name == "TrustedHttpsServer") {
        m_hosts.push_back(std::make_unique<TrustedHttpsHost>());
        m_current = m_hosts.back().get();
    }
}

void SecureTNDServerList::setActiveElementValue(const std::string& value)
{
    // Text outside an open TrustedHttpsServer has no record to go to and is dropped.
    if (m_activeElement.empty() || m_current == nullptr)
        return;
    if (m_activeElement == "Address")
        m_current->m_address = value;
    else if (m_activeElement == "Port")
        m_current->m_port = value;
    else if (m_activeElement == "CertificateHash")
        m_current->m_certificateHash = value;
}

void SecureTNDServerList::setEndElement(const std::string& name)
{
    if (name != "TrustedHttpsServer")
        return;
    // The record stays in m_hosts; only the pointer to it is dropped, so later values cannot
    // change it.
    m_current = nullptr;
    m_activeElement.clear();
}

std::string SecureTNDServerList::getFormattedPrefValue() const
{
    std::string value;
    // The port goes out as written, so an empty one gives "host!!hash", which
    // getTrustedServerDetails reads back as port 443.
    for (const auto& host : m_hosts)
        value += host->m_address + SecureTNDRuleDelimiter + host->m_port + SecureTNDRuleDelimiter +
                 host->m_certificateHash + ",";
    if (!value.empty())
        value.pop_back();
    return value;
}

void SecureTNDServerList::clearTrustedHttpHostList()
{
    // m_current points into m_hosts and would dangle once the records are destroyed.
    m_current = nullptr;
    m_hosts.clear();
}

bool SecureTNDServerList::getTrustedServerDetails(const std::string& entry, std::string& address,
                                                  unsigned short& port, std::string& certificateHash)
{
    if (entry.empty())
        return false;
    const size_t first = entry.find(SecureTNDRuleDelimiter);
    address = entry.substr(0, first);
    if (address.empty())
        return false;
    const size_t last = entry.rfind(SecureTNDRuleDelimiter);
    std::string portText;
    std::string hashText;
    if (first == std::string::npos) {
        portText = hashText = entry;
    } else if (first == last) {
        // With a single delimiter the rest serves as both port and hash: "host!ABCD" gives port
        // 443, since ABCD is no number, and hash "abcd".
        portText = hashText = entry.substr(first + 1);
    } else {
        portText = entry.substr(first + 1, last - first - 1);
        hashText = entry.substr(last + 1);
    }
    port = PortOrDefault(portText);
    certificateHash = CStringUtils::toLower(hashText);
    return true;
}
