/*
 * Decides whether a certificate was issued for the server name in use. VerifyCertName first
 * classes the name as an address or a host name, which selects the list of candidates, then looks
 * for an exact match and only afterwards tries the wildcard candidates through
 * compareWildcardCertName. Common names are a fallback for host names when the certificate has no
 * DNS names. Letter case is ignored throughout.
 */
#include "crypto/CVerifyServerName.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "crypto/CertResultCodes.h"
#include "foundation/CAppLog.h"
#include "foundation/CStringUtils.h"

bool CVerifyServerName::isIPAddressLiteral(const std::string& text)
{
    // Sixteen bytes hold the result of either address family.
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return true;
    std::string address = text;
    const size_t slash = text.find('/');
    if (slash != std::string::npos) {
        const std::string prefix = text.substr(slash + 1);
        const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
        // The order of these tests matters: std::stoi throws on empty or non-numeric text and on
        // overflow, so it runs only on one to three digits. "2001:db8::/32" passes with prefix 32,
        // while "/129" is refused.
        if (prefix.empty() || prefix.size() > 3 || !std::all_of(prefix.begin(), prefix.end(), digit) ||
            std::stoi(prefix) > 128)
            return false;
        address = text.substr(0, slash);
    }
    return inet_pton(AF_INET6, address.c_str(), bytes) == 1;
}

long CVerifyServerName::VerifyCertName(const std::string& serverName, const CSubjectAltName& altNames,
                                       const std::list<std::string>& commonNames)
{
    if (serverName.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // E-mail names do not count here, since they are never compared with a server name.
    if (altNames.m_dnsNames.empty() && altNames.m_ipAddrs.empty() && commonNames.empty())
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // Compared as C strings, a name would end at its NUL and match a name it
    // only begins with.
    if (CStringUtils::containsNul(serverName)) {
        HVX_LOG_DEBUG('E', "Server name holds a NUL character");
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    }

    // An address is named only by the certificate's address entries: a DNS
    // name or a common name, wildcard or not, never stands for one.
    const bool address = isIPAddressLiteral(serverName);
    std::list<std::string> candidates = address ? altNames.m_ipAddrs : altNames.m_dnsNames;
    // An address without address entries keeps an empty candidate list and so ends in the name
    // failure below.
    if (candidates.empty() && !address)
        candidates = commonNames;

    const std::string server = CStringUtils::toLower(serverName);
    std::list<std::string> patterns;
    for (const std::string& candidate : candidates) {
        if (CStringUtils::containsNul(candidate))
            continue;
        const std::string lower = CStringUtils::toLower(candidate);
        // Wildcards are set aside until each exact candidate has been tried, so an exact match
        // wins wherever it stands in the list.
        if (lower.find('*') != std::string::npos)
            patterns.push_back(lower);
        else if (lower == server)
            return 0;
    }
    for (const std::string& pattern : patterns) {
        const long rc = compareWildcardCertName(serverName, pattern);
        if (rc == 0)
            return 0;
        if (rc != CERTIFICATE_ERROR_VERIFY_NAME_FAILED) {
            HVX_LOG_ERROR("CCapiCertUtils::matchCertName", rc);
            return rc;
        }
    }

    std::string detail = "Server Name:\n" + serverName + "\n";
    detail += commonNames.empty() || address ? "Subject Alternate Name(s):\n" : "Common Name(s):\n";
    bool first = true;
    for (const std::string& candidate : candidates) {
        if (!first)
            detail += ", ";
        detail += candidate.c_str();
        first = false;
    }
    HVX_LOG_DEBUG('E', "Certificate name verification has failed.\n\n%s", detail.c_str());
    return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
}

long CVerifyServerName::compareWildcardCertName(const std::string& serverName, const std::string& pattern)
{
    const std::string server = CStringUtils::toLower(serverName);
    const std::string wild = CStringUtils::toLower(pattern);
    const size_t star = wild.find('*');
    if (wild.empty() || star == std::string::npos)
        return CERTIFICATE_ERROR_BAD_PARAMETER;
    // Lower-cased, either text would end at its NUL.
    if (CStringUtils::containsNul(serverName) || CStringUtils::containsNul(pattern))
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    // With a single "*" allowed, the position test below covers the whole wildcard.
    if (wild.find('*', star + 1) != std::string::npos)
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    const size_t firstDot = wild.find('.');
    if (firstDot == std::string::npos || firstDot != star + 1)
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    // Two dots are the minimum, so "*.com" cannot cover a whole top-level domain.
    if (std::count(wild.begin(), wild.end(), '.') < 2)
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    if (!CStringUtils::compareWithWildStr(server, wild))
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    // The "*" must not reach past the left-most label, and that label must
    // not be empty: the server name has the pattern's dots and no more.
    const auto dots = [](const std::string& text) { return std::count(text.begin(), text.end(), '.'); };
    // Against "*.example.com" with two dots, "mail.example.com" also has two and passes, but
    // "a.mail.example.com" has three and is refused. ".example.com" has two as well, hence the
    // separate test of the first character.
    if (server[0] == '.' || dots(server) != dots(wild))
        return CERTIFICATE_ERROR_VERIFY_NAME_FAILED;
    return 0;
}
