/*
 * Holds the connection and certificate settings of one host as plain values. The constructor sets
 * them all, and there are getters but no setters, so a record changes only when another is
 * assigned to it. Strings are returned by value, which gives callers copies that outlive the
 * record.
 */
#pragma once
// A flat value record of one host offered to applications.
#include <cstdint>
#include <string>

#include "ipc/IpcMessageIds.h"
#include "net/CProtocolTranslator.h"

// How the client certificate of a host is chosen.
enum CertAuthMode : uint32_t {
    CERT_AUTH_MODE_AUTOMATIC = 0, // "Auto"
    CERT_AUTH_MODE_NONE = 1,      // "None"
    CERT_AUTH_MODE_MANUAL = 2,    // "Manual"
};

class HostEntry {
public:
    // The argument order differs from the field order.
    HostEntry(const std::string& name, const std::string& host, const std::string& userGroup,
              const std::string& profileName, const CertAuthMode& certAuthMode, const std::string& certHash,
              const std::string& certCommonName, const bool& activeOnImport,
              const ConnectProtocolType& connectionProtocol, const USER_AUTH_METHOD& ipsecAuthMethod,
              const std::string& ikeIdentity);
    // Copying is memberwise and duplicates the strings, so destroying or reassigning one record
    // leaves the strings of another intact.
    HostEntry(const HostEntry& other) = default;
    HostEntry& operator=(const HostEntry& other) = default;

    std::string getName() const { return m_name; }
    std::string getHost() const { return m_host; }
    std::string getUserGroup() const { return m_userGroup; }
    std::string getProfileName() const { return m_profileName; }
    CertAuthMode getCertAuthMode() const { return m_certAuthMode; }
    std::string getCertHash() const { return m_certHash; }
    std::string getCertCommonName() const { return m_certCommonName; }
    bool isActiveOnImport() const { return m_activeOnImport; }
    ConnectProtocolType getConnectionProtocol() const { return m_connectionProtocol; }
    std::string getIKEIdentity() const { return m_ikeIdentity; }
    USER_AUTH_METHOD getIPsecAuthMethod() const { return m_ipsecAuthMethod; }

private:
    // Declaration order is initialisation order, so keep the constructor's list in step when
    // adding or moving a field. The enum and bool fields have no default of their own.
    std::string m_profileName;
    std::string m_userGroup;
    std::string m_name;
    std::string m_host;
    CertAuthMode m_certAuthMode;
    std::string m_certHash;
    std::string m_certCommonName;
    bool m_activeOnImport;
    ConnectProtocolType m_connectionProtocol;
    std::string m_ikeIdentity;
    USER_AUTH_METHOD m_ipsecAuthMethod;
};
