#pragma once
// A parsed URL: scheme, host (name or address literal, without brackets),
// port text and location (path with any query). Hosts compare ignoring case.
#include <cstdint>
#include <string>

#include "foundation/ResultCodes.h"

HVX_DECLARE_COMMON_CODES(URL);
constexpr long URL_ERROR_BAD_URL = MakeResultCode(FACILITY_URL, 0x0A);
constexpr long URL_ERROR_BAD_URL_PORT = MakeResultCode(FACILITY_URL, 0x0B);
constexpr long URL_ERROR_BAD_PROTOCOL = MakeResultCode(FACILITY_URL, 0x0C);
constexpr long URL_ERROR_UNKNOWN = MakeResultCode(FACILITY_URL, 0x0D);

class URL {
public:
    enum URL_PROTOCOL : uint32_t {
        PROTOCOL_HTTP = 0,
        PROTOCOL_HTTPS = 1,
        PROTOCOL_LDAP = 2,
        PROTOCOL_FILE = 3,
        PROTOCOL_NO_SCHEME = 4,
        PROTOCOL_NOT_SET = 5,
    };

    URL();
    URL(long& result, const std::string& text);
    explicit URL(const std::string& text);
    URL(const URL& other) = default;
    URL& operator=(const URL& other) = default;
    URL& operator=(const std::string& text);
    ~URL() = default;

    // A text beginning with '/' replaces only the location; any other text is
    // parsed as a whole URL from a cleared state. Text holding a NUL byte is
    // refused (URL_ERROR_BAD_URL) and changes nothing.
    long setURL(const std::string& text);
    // Resolves a relative location against the current one; a location holding
    // a NUL byte is refused (logged) and the location stays as it was.
    void setLocation(const std::string& location);
    void setPort(unsigned short port);
    // Wipes the location (it may carry a query with form values) and unsets all.
    void clear();

    // The host, in brackets when it is an IPv6 literal.
    std::string getHostFragment() const;
    std::string getHostURL(URL_PROTOCOL protocol) const;
    std::string getURL(URL_PROTOCOL protocol) const;
    std::string getStoredURL() const;
    std::string getNetworkLocation() const;
    // Scheme, host and port lower-cased; the location as it is.
    std::string getNormalizedURL(URL_PROTOCOL protocol) const;
    std::string getNormalizedStoredURL() const;
    std::string getHostAndPort(bool withDefaultPort) const;
    bool operator==(const URL& other) const;
    // Whether both reach the same server: the same scheme, the same host
    // ignoring case, the same port (an absent one being the scheme's default).
    bool isSameServer(const URL& other) const;

    // atoi of the text in 1..65535, or exactly "0".
    static bool isValidPort(const std::string& port);
    // PROTOCOL_NOT_SET for an unknown scheme and for one holding a NUL byte.
    static URL_PROTOCOL MapStringToProtocol(std::string scheme);
    static std::string MapProtocolToString(URL_PROTOCOL protocol);

    static const char* const sm_ptstrProtocol[6];
    static const char* const sm_ptstrDefaultPort[3];

    URL_PROTOCOL m_protocol;
    std::string m_host;
    std::string m_port;
    std::string m_location;
};
