/*
 * Parses URL text into protocol, host, port and location, and joins these parts again in several
 * forms. setURL does the parsing for the text constructors and for assignment from text. The
 * output methods build on one another: getHostFragment feeds getHostURL, which feeds getURL and
 * getNormalizedURL, and an empty result from getHostURL is passed on as "no URL". Protocol values
 * double as indexes into the two text tables, so the order of the enumerators and of the tables
 * must agree.
 */
#include "net/URL.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cstring>

#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"
#include "net/CIPAddr.h"
#include "net/TextNumber.h"

// The last two entries stand for "no scheme" and "not set". Being empty, the former lets a URL
// without a scheme print without a prefix. The port table ends at LDAP, so each lookup in it must
// first check for PROTOCOL_LDAP or below.
const char* const URL::sm_ptstrProtocol[6] = {"http://", "https://", "ldap://", "file://", "", ""};
const char* const URL::sm_ptstrDefaultPort[3] = {"80", "443", "389"};

URL::URL() : m_protocol(PROTOCOL_NOT_SET), m_location("/") {}

URL::URL(long& result, const std::string& text) : m_protocol(PROTOCOL_NOT_SET)
{
    result = setURL(text);
    if (result != 0)
        HVX_LOG_RC('E', "URL::setURL", result, "parameter=%s", text.c_str());
}

// The result code is dropped. After a failed parse the host is empty, so getURL returns an empty
// text.
URL::URL(const std::string& text) : m_protocol(PROTOCOL_NOT_SET)
{
    setURL(text);
}

URL& URL::operator=(const std::string& text)
{
    setURL(text);
    return *this;
}

long URL::setURL(const std::string& text)
{
    // Scheme and host are lower-cased and compared, and every part goes to
    // C-string interfaces, all of which would read only up to a NUL.
    if (CStringUtils::containsNul(text)) {
        HVX_LOG_DEBUG('E', "%s", "NUL byte in URL");
        return URL_ERROR_BAD_URL;
    }
    if (!text.empty() && text[0] == '/') {
        m_location = text;
        return 0;
    }
    clear();

    const size_t query = text.find('?');
    const size_t schemeEnd = text.substr(0, query).find("://");
    size_t hostStart = 0;
    if (schemeEnd == std::string::npos) {
        m_protocol = PROTOCOL_NO_SCHEME;
    } else {
        // The "://" is passed along because the table entries include it. It also keeps the lookup
        // from matching the two empty entries.
        const URL_PROTOCOL protocol = MapStringToProtocol(text.substr(0, schemeEnd + 3));
        if (protocol == PROTOCOL_NOT_SET) {
            HVX_LOG_DEBUG('E', "%s", "Unknown protocol");
            return URL_ERROR_BAD_PROTOCOL;
        }
        m_protocol = protocol;
        hostStart = schemeEnd + 3;
    }
    if (hostStart >= text.size())
        return URL_ERROR_BAD_URL;

    // The authority ends at the first '/' (the location runs from there to
    // the end, query included) or, without a path, at the first '?': a query
    // without a path is dropped.
    std::string authority;
    const size_t slash = text.find('/', hostStart);
    if (slash != std::string::npos) {
        // The location is stored before the host is checked, while host and port are stored only
        // at the very end. A failure in between therefore leaves the host empty.
        m_location = text.substr(slash);
        authority = text.substr(hostStart, slash - hostStart);
        authority = authority.substr(0, authority.find('?'));
    } else {
        authority = text.substr(hostStart, query == std::string::npos ? std::string::npos : query - hostStart);
    }
    if (authority.empty())
        return URL_ERROR_BAD_URL;

    std::string host;
    std::string port;
    // For "[::1]:8443" the bracket is at index 4, the port is the text from index 6, and the host
    // becomes "::1". An empty port, as in "[::1]:", fails isValidPort.
    const size_t bracket = authority.rfind(']');
    if (bracket != std::string::npos) {
        std::string bracketed;
        if (bracket == authority.size() - 1) {
            bracketed = authority;
        } else if (authority[bracket + 1] == ':') {
            port = authority.substr(bracket + 2);
            if (!isValidPort(port))
                return URL_ERROR_BAD_URL_PORT;
            bracketed = authority.substr(0, bracket + 1);
        } else {
            return URL_ERROR_BAD_URL;
        }
        if (bracketed[0] != '[')
            return URL_ERROR_BAD_URL;
        host = bracketed.substr(1, bracketed.size() - 2);
        if (!CIPAddr::IsIPv6Address(host.c_str())) {
            HVX_LOG_DEBUG('E', "Expected IPv6 address between brackets in URL %s", text.c_str());
            return URL_ERROR_BAD_URL;
        }
    } else if (authority.find(':') == std::string::npos) {
        host = authority;
    } else if (!CIPAddr::IsIPv6Address(authority.c_str())) {
        const size_t colon = authority.rfind(':');
        port = authority.substr(colon + 1);
        if (!isValidPort(port))
            return URL_ERROR_BAD_URL_PORT;
        host = authority.substr(0, colon);
        if (host.empty())
            return URL_ERROR_BAD_URL;
    } else {
        // An unbracketed IPv6 literal carries no port, unless "::" leaves it
        // open whether the last group is a port.
        const size_t doubleColon = authority.find("::");
        // In "fe80::1:443" another colon follows the "::", so 443 could be a group or a port, and
        // the text is refused. "fe80::1" passes, as does a literal with all its groups written
        // out.
        if (doubleColon != std::string::npos && authority.find(':', doubleColon + 2) != std::string::npos) {
            HVX_LOG_DEBUG('E', "Ambiguous host part in URL %s", text.c_str());
            return URL_ERROR_BAD_URL;
        }
        host = authority;
    }
    m_host = host;
    // An absent port stays empty instead of taking the scheme's default; getHostAndPort and
    // ReachedPort supply the default when it is needed.
    if (!port.empty())
        m_port = port;
    return 0;
}

void URL::setLocation(const std::string& location)
{
    if (CStringUtils::containsNul(location)) {
        HVX_LOG_DEBUG('E', "%s", "NUL byte in URL location; location unchanged");
        return;
    }
    if (!location.empty() && location[0] == '/') {
        m_location = location;
        return;
    }
    // The new text replaces what follows the last slash: "c" against "/a/b" gives "/a/c". Segments
    // such as ".." are kept as written. With an empty location, "c" becomes "/c".
    const size_t lastSlash = m_location.rfind('/');
    if (lastSlash == std::string::npos)
        m_location = "/" + location;
    else
        m_location = m_location.substr(0, lastSlash + 1) + location;
}

void URL::setPort(unsigned short port)
{
    m_port = std::to_string(port);
}

void URL::clear()
{
    // Clearing a string resets its length but can leave the characters in memory, so they are
    // overwritten first, by a call the compiler may not optimise away.
    if (!m_location.empty())
        explicit_bzero(m_location.data(), m_location.size());
    m_host.clear();
    m_port.clear();
    m_location.clear();
    m_protocol = PROTOCOL_NOT_SET;
}

std::string URL::getHostFragment() const
{
    if (CIPAddr::IsIPv6Address(m_host.c_str()))
        return "[" + m_host + "]";
    return m_host;
}

std::string URL::getHostURL(URL_PROTOCOL protocol) const
{
    // PROTOCOL_NOT_SET yields an empty text silently; for larger values MapProtocolToString is
    // called just for its log line. Either way the table is not indexed with them.
    // PROTOCOL_NO_SCHEME passes and adds no prefix.
    if (protocol >= PROTOCOL_NOT_SET || m_host.empty()) {
        if (protocol > PROTOCOL_NOT_SET)
            MapProtocolToString(protocol);
        return {};
    }
    std::string text = sm_ptstrProtocol[protocol] + getHostFragment();
    if (!m_port.empty())
        text += ":" + m_port;
    return text;
}

std::string URL::getURL(URL_PROTOCOL protocol) const
{
    std::string text = getHostURL(protocol);
    if (text.empty())
        return text;
    return text + m_location;
}

std::string URL::getStoredURL() const
{
    return getURL(m_protocol);
}

std::string URL::getNetworkLocation() const
{
    return getURL(m_protocol);
}

std::string URL::getNormalizedURL(URL_PROTOCOL protocol) const
{
    const std::string hostURL = getHostURL(protocol);
    if (hostURL.empty())
        return hostURL;
    return CStringUtils::toLower(hostURL) + m_location;
}

std::string URL::getNormalizedStoredURL() const
{
    return getNormalizedURL(m_protocol);
}

std::string URL::getHostAndPort(bool withDefaultPort) const
{
    // With an https URL for "h" and no port, the result is "h:443" if the default is wanted and
    // "h" otherwise. File and scheme-less URLs have no default to add.
    std::string text = getHostFragment();
    if (!m_port.empty())
        text += ":" + m_port;
    else if (withDefaultPort && m_protocol <= PROTOCOL_LDAP)
        text += std::string(":") + sm_ptstrDefaultPort[m_protocol];
    return text;
}

namespace {
bool SameHost(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && boost::algorithm::iequals(a, b);
}

// The port a URL reaches as a number's text: its own, else its scheme's
// default; empty when it has neither.
std::string ReachedPort(const URL& url)
{
    if (url.m_port.empty())
        return url.m_protocol <= URL::PROTOCOL_LDAP ? URL::sm_ptstrDefaultPort[url.m_protocol] : "";
    // Going through a number makes spellings of one port equal: "0443" becomes "443" and so
    // matches an https URL without a port.
    return URL::isValidPort(url.m_port) ? std::to_string(AtoiText(url.m_port.c_str())) : url.m_port;
}
} // namespace

bool URL::operator==(const URL& other) const
{
    return m_protocol == other.m_protocol && SameHost(m_host, other.m_host) && m_port == other.m_port &&
           m_location == other.m_location;
}

bool URL::isSameServer(const URL& other) const
{
    return m_protocol == other.m_protocol && SameHost(m_host, other.m_host) && ReachedPort(*this) == ReachedPort(other);
}

bool URL::isValidPort(const std::string& port)
{
    // AtoiText gives 0 for text without digits, so zero is accepted only in its exact spelling: ""
    // and "00" are refused, as is "70000" for its range.
    const int value = AtoiText(port.c_str());
    return (value >= 1 && value <= 65535) || port == "0";
}

URL::URL_PROTOCOL URL::MapStringToProtocol(std::string scheme)
{
    // Lower-casing ends at a NUL: a scheme that begins with one would become
    // the empty text and pass for "no scheme".
    if (CStringUtils::containsNul(scheme))
        return PROTOCOL_NOT_SET;
    scheme = CStringUtils::toLower(scheme);
    // The first match wins, so an empty scheme maps to PROTOCOL_NO_SCHEME and not to the equally
    // empty entry after it.
    for (uint32_t i = 0; i < 6; ++i)
        if (scheme == CStringUtils::toLower(sm_ptstrProtocol[i]))
            return static_cast<URL_PROTOCOL>(i);
    return PROTOCOL_NOT_SET;
}

std::string URL::MapProtocolToString(URL_PROTOCOL protocol)
{
    if (protocol > PROTOCOL_NOT_SET) {
        HVX_LOG_DEBUG('E', "Invalid protocol %u", static_cast<unsigned int>(protocol));
        return {};
    }
    return sm_ptstrProtocol[protocol];
}
