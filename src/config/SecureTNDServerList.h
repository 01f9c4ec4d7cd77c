#pragma once
// The client profile's trusted HTTPS servers for trusted-network detection,
// read from its "TrustedHttpsServerList" element, and their form as one
// preference value: "address!port!hash" entries joined by ",".
#include <list>
#include <memory>
#include <string>

struct TrustedHttpsHost {
    std::string m_address;
    std::string m_port; // as written
    std::string m_certificateHash;
};

class SecureTNDServerList {
public:
    SecureTNDServerList() = default;
    SecureTNDServerList(const SecureTNDServerList& other);
    SecureTNDServerList& operator=(const SecureTNDServerList& other);
    ~SecureTNDServerList() = default;
    // Compares the records themselves (the same objects in the same order), not their content.
    bool operator==(const SecureTNDServerList& other) const;
    bool operator!=(const SecureTNDServerList& other) const { return !(*this == other); }

    // Parse events of everything inside the list element.
    void setActiveElement(const std::string& name);
    void setActiveElementValue(const std::string& value);
    void setEndElement(const std::string& name);

    std::string getFormattedPrefValue() const;
    void clearTrustedHttpHostList();
    const std::list<std::unique_ptr<TrustedHttpsHost>>& getHosts() const { return m_hosts; }

    // Splits one formatted entry; a port that is not 1 to 65535 reads as 443,
    // the hash comes back in lower case. False for an empty entry or address.
    static bool getTrustedServerDetails(const std::string& entry, std::string& address, unsigned short& port,
                                        std::string& certificateHash);

    static const std::string SecureTNDRuleDelimiter;

private:
    std::list<std::unique_ptr<TrustedHttpsHost>> m_hosts;
    // The record of the open TrustedHttpsServer element, inside m_hosts.
    TrustedHttpsHost* m_current = nullptr;
    std::string m_activeElement;
};
